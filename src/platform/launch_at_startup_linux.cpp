/*
 * Represents launch at login by one .desktop file in the user's autostart folder: enabling writes
 * it, disabling deletes it, and the query checks that it exists without reading it. The three
 * agree only while the declared name stays the same, because the file name is derived from it.
 */
#include "platform/launch_at_startup.h"

#include "core/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {
QString autostartFile()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME").trimmed();
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    QString name = LaunchAtStartup::appName();
    // A slash is replaced too, so the name stays one path component: "My App/2" gives
    // "My_App_2.desktop".
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    if (name.isEmpty())
        name = QStringLiteral("velinor");
    return QDir::cleanPath(base + QStringLiteral("/autostart/") + name + QStringLiteral(".desktop"));
}

// A line break inside a value would start a new line in the entry, so it becomes a space.
QString singleLine(QString text) { return text.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' ')); }
} // namespace

bool LaunchAtStartup::isEnabled()
{
    if (appPath().isEmpty())
        return false;
    return QFile::exists(autostartFile());
}

bool LaunchAtStartup::enable()
{
    if (appPath().isEmpty())
        return false;
    const QString file = autostartFile();
    if (!AppPaths::ensureDir(QFileInfo(file).absolutePath()))
        return false;
    // One arg call with two values fills both places in a single pass, so a "%2" inside the name
    // stays as it is.
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nX-GNOME-Autostart-enabled=true\n")
                              .arg(singleLine(appName()), singleLine(commandLine()));
    return AppPaths::writeFileAtomically(file, entry.toUtf8());
}

bool LaunchAtStartup::disable()
{
    const QString file = autostartFile();
    // An entry already gone counts as disabled.
    return !QFile::exists(file) || QFile::remove(file);
}
