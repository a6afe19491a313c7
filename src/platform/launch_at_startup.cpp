/*
 * Holds the declared name, path and arguments and builds from them the command line that the
 * platform halves store. setup must come first, since the other methods read what it declared.
 */
#include "platform/launch_at_startup.h"

namespace {
QString quoted(const QString &part)
{
    QString escaped = part;
    // Backslashes go first, or the one added before a quote would be doubled too: a"b must become
    // a\"b, not a\\"b.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
#ifndef Q_OS_WIN
    // Desktop entries also expand '$' and '`' inside quotes.
    escaped.replace(QLatin1Char('$'), QStringLiteral("\\$")).replace(QLatin1Char('`'), QStringLiteral("\\`"));
#endif
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}
} // namespace

void LaunchAtStartup::setup(const QString &appName, const QString &appPath, const QStringList &arguments)
{
    // Replaces all three parts, so leaving out the arguments clears earlier ones.
    declared() = Declared{appName, appPath, arguments};
}

QString LaunchAtStartup::appName() { return declared().name; }
QString LaunchAtStartup::appPath() { return declared().path; }

QString LaunchAtStartup::commandLine()
{
    QStringList parts;
#ifdef Q_OS_WIN
    // Windows command lines keep backslashes in paths as they are.
    parts << QLatin1Char('"') + declared().path + QLatin1Char('"');
    for (const QString &argument : declared().arguments)
        parts << quoted(argument);
#else
    parts << quoted(declared().path);
    for (const QString &argument : declared().arguments)
        parts << quoted(argument);
#endif
    return parts.join(QLatin1Char(' '));
}
