/*
 * Derives the per-user folders from environment variables with fallbacks, and writes files that
 * are limited to their owner. The three folder methods look at g_testRoot first, so setting it
 * moves them together. They only compute paths; creating a folder is left to ensureDir(). Both
 * write methods turn down a path that is not a regular file before opening it, and report failure
 * through the result and the optional error text.
 */
#include "core/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
QString g_testRoot;

constexpr auto kOrg = "Velinor";
constexpr auto kApp = "VELInOr";

// Unset, empty and blank values all give an empty string, which the callers take as the cue for
// their default. Other values are normalised: "/data//x/../y/" becomes "/data/y".
QString envPath(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    return value.trimmed().isEmpty() ? QString() : QDir::cleanPath(value);
}

QString underHome(const char *relative)
{
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + QLatin1String(relative));
}

constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
} // namespace

QString AppPaths::join(const QString &a, const QString &b)
{
    // An empty first piece returns the second alone; adding a separator would turn a relative path
    // into one from the root.
    if (a.isEmpty())
        return QDir::toNativeSeparators(b);
    QString left = QDir::toNativeSeparators(a);
    if (left.endsWith(QDir::separator()))
        left.chop(1);
    return left + QDir::separator() + QDir::toNativeSeparators(b);
}

QString AppPaths::join(const QString &a, const QString &b, const QString &c) { return join(join(a, b), c); }

QString AppPaths::applicationSupportDir()
{
    if (!g_testRoot.isEmpty())
        return join(g_testRoot, QStringLiteral("support"));
#ifdef Q_OS_WIN
    QString base = envPath("APPDATA");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
    QString base = envPath("XDG_DATA_HOME");
    if (base.isEmpty())
        base = underHome(".local/share");
#endif
    return join(base, QLatin1String(kOrg), QLatin1String(kApp));
}

QString AppPaths::localDataDir()
{
    if (!g_testRoot.isEmpty())
        return join(g_testRoot, QStringLiteral("local"));
#ifdef Q_OS_WIN
    QString base = envPath("LOCALAPPDATA");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
    QString base = envPath("XDG_STATE_HOME");
    if (base.isEmpty())
        base = underHome(".local/state");
#endif
    return join(base, QLatin1String(kOrg), QLatin1String(kApp));
}

QString AppPaths::temporaryDir()
{
    if (!g_testRoot.isEmpty())
        return join(g_testRoot, QStringLiteral("tmp"));
#ifdef Q_OS_WIN
    // %TEMP% is already per user on Windows.
    return join(QDir::tempPath(), QStringLiteral("Velinor"));
#else
    const QString runtime = envPath("XDG_RUNTIME_DIR");
    // The runtime folder is used only if it exists and is writable; otherwise the cache folder
    // takes its place.
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir() && QFileInfo(runtime).isWritable())
        return join(runtime, QStringLiteral("velinor"));
    QString cache = envPath("XDG_CACHE_HOME");
    if (cache.isEmpty())
        cache = underHome(".cache");
    return join(cache, QLatin1String(kOrg), QStringLiteral("tmp"));
#endif
}

bool AppPaths::ensureDir(const QString &path)
{
    if (path.isEmpty())
        return false;
    // An existing folder is accepted with its permissions unchanged; anything else at that path is
    // a failure.
    QFileInfo info(path);
    if (info.isDir())
        return true;
    if (info.exists())
        return false;
    if (!QDir().mkpath(path))
        return false;
    QFile::setPermissions(path, kOwnerDir);
    return QFileInfo(path).isDir();
}

bool AppPaths::isRegularFileOrAbsent(const QString &path)
{
    const QFileInfo info(path);
    // Tested first because exists() and isFile() follow links: a dangling link would pass as
    // absent, and a link to a file as regular.
    if (info.isSymLink())
        return false;
    return !info.exists() || info.isFile();
}

namespace {
bool refuseNonRegular(const QString &path, QString *error)
{
    if (AppPaths::isRegularFileOrAbsent(path))
        return false;
    if (error)
        *error = QStringLiteral("%1 is not a regular file").arg(path);
    return true;
}
} // namespace

bool AppPaths::writeFileAtomically(const QString &path, const QByteArray &bytes, QString *error)
{
    if (refuseNonRegular(path, error))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // Applied while the data still goes to the temporary file, so the content is already
    // restricted when commit() renames it into place.
    file.setPermissions(kOwnerFile);
    if (file.write(bytes) != bytes.size()) {
        if (error)
            *error = file.errorString();
        // After a short write the temporary file is dropped and the target keeps its old content.
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool AppPaths::appendToFile(const QString &path, const QByteArray &bytes, QString *error)
{
    if (refuseNonRegular(path, error))
        return false;
    QFile file(path);
    // Must be read before open(), which creates the file. A file that was already there keeps its
    // permissions.
    const bool existed = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, kOwnerFile)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (!existed)
        file.setPermissions(kOwnerFile);
    const bool ok = file.write(bytes) == bytes.size();
    if (!ok && error)
        *error = file.errorString();
    file.close();
    return ok;
}

void AppPaths::makeOwnerOnly(const QString &path) { QFile::setPermissions(path, kOwnerFile); }

void AppPaths::setRootForTesting(const QString &root) { g_testRoot = root; }
