/*
 * Builds an ordered list of folders from the host's facts and picks the first path at which a tool
 * exists. toolDirs sets the order, toolPaths appends the file name, findTool probes, and the
 * engine and Wintun lookups build on these. The host and the existence check are passed in, so the
 * rules can run for a host other than the real one; current and fileExists supply the real facts.
 */
#include "platform/native_tools.h"

#include "platform/process_rights.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

namespace {
// Follows the host passed in, not the build, so Windows paths come out the same on another system.
QString separator(const NativeTools::Host &host) { return host.windows ? QStringLiteral("\\") : QStringLiteral("/"); }

QString folderOf(const NativeTools::Host &host, const QString &root)
{
    return root + separator(host) + QLatin1String(NativeTools::kInstallFolderName);
}
} // namespace

QString NativeTools::envValue(const Environment &environment, const QString &first, const QString &second)
{
    auto exact = [&environment](const QString &name) -> QString {
        for (const auto &entry : environment) {
            if (entry.first == name)
                return entry.second;
        }
        return QString();
    };
    // Exact spellings come before the pass that ignores case, so an entry in another spelling
    // cannot hide a non-empty exact one earlier or later in the list.
    if (const QString value = exact(first); !value.isEmpty())
        return value;
    if (const QString value = exact(second); !value.isEmpty())
        return value;
    for (const auto &entry : environment) {
        // An exact entry that was empty matches again here, so the result can be empty and callers
        // must allow for that.
        if (entry.first.compare(first, Qt::CaseInsensitive) == 0 || entry.first.compare(second, Qt::CaseInsensitive) == 0)
            return entry.second;
    }
    return QString();
}

QStringList NativeTools::toolDirs(const Host &host)
{
    // Position is priority: findTool takes the first hit, so a copy beside the application wins.
    QStringList dirs{host.applicationDir};
    if (host.windows) {
        if (host.elevated) {
            for (const QString &root : host.protectedRoots) {
                if (!root.isEmpty())
                    dirs << folderOf(host, root);
            }
        } else {
            const QString local = envValue(host.environment, QStringLiteral("LOCALAPPDATA"), QStringLiteral("LocalAppData"));
            if (!local.isEmpty())
                dirs << local + QStringLiteral("\\Programs\\") + QLatin1String(kInstallFolderName);
            const QString programs = envValue(host.environment, QStringLiteral("ProgramFiles"), QStringLiteral("PROGRAMFILES"));
            if (!programs.isEmpty())
                dirs << folderOf(host, programs);
            const QString programsX86 =
                envValue(host.environment, QStringLiteral("ProgramFiles(x86)"), QStringLiteral("PROGRAMFILES(X86)"));
            if (!programsX86.isEmpty())
                dirs << folderOf(host, programsX86);
        }
    } else if (!host.elevated) {
        // envValue takes two spellings; PATH has just one here, so it is given twice.
        const QString path = envValue(host.environment, QStringLiteral("PATH"), QStringLiteral("PATH"));
        for (const QString &entry : path.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            // Only absolute folders: a relative entry would name the working folder.
            if (entry.startsWith(QLatin1Char('/')))
                dirs << entry;
        }
    }
    // Keeps the first of equal folders, and with it the priority. The comparison is textual: on
    // Windows "C:\Tools" and "c:\tools" are one folder, but "C:\Tools\" is another.
    QStringList unique;
    const Qt::CaseSensitivity cs = host.windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (const QString &dir : dirs) {
        if (!unique.contains(dir, cs))
            unique << dir;
    }
    return unique;
}

QStringList NativeTools::toolPaths(const Host &host, const QString &fileName)
{
    QStringList paths;
    for (const QString &dir : toolDirs(host))
        paths << dir + separator(host) + fileName;
    return paths;
}

QString NativeTools::findTool(const Host &host, const QString &fileName, const Exists &exists)
{
    const QStringList paths = toolPaths(host, fileName);
    for (const QString &path : paths) {
        if (exists(path))
            return path;
    }
    // Without a hit this is still the path in the application folder, so a returned path does not
    // prove that the file exists.
    return paths.value(0);
}

QString NativeTools::engineFileName(const Host &host)
{
    return host.windows ? QStringLiteral("sing-box.exe") : QStringLiteral("sing-box");
}

QString NativeTools::singBoxPath(const Host &host, const Exists &exists)
{
    return findTool(host, engineFileName(host), exists);
}

QString NativeTools::wintunPath(const Host &host, const Exists &exists)
{
    if (!host.windows)
        return QString();
    // Searching beside the engine first pairs the two files, even when an earlier folder holds
    // another wintun.dll.
    const QString engine = singBoxPath(host, exists);
    // The + 1 keeps the backslash: in "C:\A\sing-box.exe" the last one is at index 4, so left(5)
    // gives "C:\A\".
    const QString beside = engine.left(engine.lastIndexOf(QLatin1Char('\\')) + 1) + QStringLiteral("wintun.dll");
    if (exists(beside))
        return beside;
    return findTool(host, QStringLiteral("wintun.dll"), exists);
}

NativeTools::Host NativeTools::current()
{
    Host host;
#ifdef Q_OS_WIN
    host.windows = true;
#endif
    const QString exe = QCoreApplication::applicationFilePath();
    // wintunPath searches for backslashes on Windows, so Qt's forward slashes are converted here.
    host.applicationDir = QDir::toNativeSeparators(QFileInfo(exe).absolutePath());
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : env.keys())
        host.environment.append({name, env.value(name)});
    host.elevated = process_rights::isEffectiveAdministrator();
    // Filled in whatever the rights are; toolDirs reads them only for an elevated Windows host.
    host.protectedRoots = protectedRoots();
    return host;
}

// isFile is false for a folder, so a directory with the tool's name is no hit.
bool NativeTools::fileExists(const QString &path) { return QFileInfo(path).isFile(); }
