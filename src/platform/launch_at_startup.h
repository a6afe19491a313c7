// Launch at login: the per-user Run value on Windows, an XDG autostart entry on Linux.
#pragma once

#include "core/service_instance.h"

#include <QString>
#include <QStringList>

class LaunchAtStartup : public ServiceInstance<LaunchAtStartup> {
public:
    // Declares what would be started; changes nothing on disk.
    static void setup(const QString &appName, const QString &appPath, const QStringList &arguments = {});
    static QString appName();
    static QString appPath();

    static bool isEnabled();
    // Each returns false when the entry could not be written or removed.
    static bool enable();
    static bool disable();

    // The command line stored in the entry, each part quoted.
    static QString commandLine();

private:
    struct Declared {
        QString name;
        QString path;
        QStringList arguments;
    };
    static Declared &declared() { return instance()._declared; }

    Declared _declared;
};
