// Windows half of LaunchAtStartup: the Qt side of the registry layer.
#include "platform/launch_at_startup.h"

#ifdef Q_OS_WIN
#include "platform/launch_at_startup_win32.h"

bool LaunchAtStartup::isEnabled()
{
    // Only the name is looked up, so a value with a different command line still counts as
    // enabled.
    return !appName().isEmpty() && launch_at_startup_win32::runValueExists(appName().toStdString());
}

bool LaunchAtStartup::enable()
{
    // An empty name would address the key's default value.
    if (appName().isEmpty() || appPath().isEmpty())
        return false;
    return launch_at_startup_win32::setRunValue(appName().toStdString(), commandLine().toStdString());
}

bool LaunchAtStartup::disable()
{
    // enable refuses an empty name, so without one there is nothing to remove.
    return appName().isEmpty() || launch_at_startup_win32::deleteRunValue(appName().toStdString());
}
#endif
