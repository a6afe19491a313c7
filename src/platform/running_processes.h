// Running programs as the process file system (/proc) shows them, for systems
// without the Windows application listing.
#pragma once

#include "models/running_app_info.h"

#include <QList>
#include <QString>

class RunningProcesses {
public:
    // One entry per program name, sorted by name ignoring case: the name of the
    // executable (or the kernel's short name when the executable cannot be read),
    // its path when readable, and the name as title. Kernel threads are left out.
    static QList<RunningAppInfo> listFromProc(const QString &procRoot = QStringLiteral("/proc"));
};
