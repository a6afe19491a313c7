// Running programs as the process file system (/proc) shows them, for systems
// without the Windows application listing.
#pragma once

#include <QList>
#include <QString>

struct RunningProcess {
    QString name; // the executable's file name, or the kernel's short name when it cannot be read
    QString path; // the executable's full path, or empty
};

class RunningProcesses {
public:
    // One entry per program name, sorted by name ignoring case. Kernel threads
    // are left out.
    static QList<RunningProcess> listFromProc(const QString &procRoot = QStringLiteral("/proc"));
};
