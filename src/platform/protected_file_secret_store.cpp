/*
 * Keeps secrets as base64 text in one JSON file, with no copy of the entries in memory between
 * calls. Each call loads the file; a change edits one entry and writes the whole document back. A
 * value goes through UTF-8, the protector and base64 when written, and the same steps backwards
 * when read. Failures are thrown as SecureStoreError inside the coroutine and reach the caller
 * that awaits it.
 */
#include "platform/protected_file_secret_store.h"

#include "core/app_paths.h"
#include "core/clock.h"
#include "core/json.h"

#include <QFile>
#include <QFileInfo>

namespace {

[[noreturn]] void fail(const QString &what) { throw SecureStoreError(what); }

// The stored entries; an absent file is an empty store. A damaged file fails a
// read; before a change it is set aside so that nothing readable is overwritten.
Json loadEntries(const QString &path, bool forChange)
{
    QFile file(path);
    if (!file.exists())
        return Json::object();
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("secure store unreadable: ") + file.errorString());
    auto parsed = json::parse(file.readAll());
    file.close();
    if (parsed && parsed->is_object())
        return std::move(*parsed);
    if (!forChange)
        fail(QStringLiteral("secure store damaged"));
    QString stamp = Clock::isoLocal(Clock::nowMicros());
    stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
    // The rename frees the path, so the change starts from an empty object. If it fails, the
    // change stops before the damaged file could be overwritten.
    if (!QFile::rename(path, path + QStringLiteral(".corrupt-") + stamp + QStringLiteral(".bak")))
        fail(QStringLiteral("secure store damaged and cannot be set aside"));
    return Json::object();
}

} // namespace

ProtectedFileSecretStore::ProtectedFileSecretStore(QString path, Protector protector)
    : _path(std::move(path)), _protector(std::move(protector))
{
}

QCoro::Task<std::optional<QString>> ProtectedFileSecretStore::read(QString key)
{
    const Json entries = loadEntries(_path, false);
    const auto it = entries.find(json::toStd(key));
    if (it == entries.end())
        co_return std::nullopt;
    if (!it->is_string())
        fail(QStringLiteral("secure store entry damaged"));
    // The default decoding skips invalid characters and would pass altered bytes to the protector;
    // this mode reports them instead.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(it->get<std::string>()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        fail(QStringLiteral("secure store entry damaged"));
    QString error;
    auto plain = _protector.unprotect(*decoded, &error);
    if (!plain)
        fail(QStringLiteral("cannot unprotect a secure store entry: ") + error);
    const QString value = QString::fromUtf8(*plain);
    // Overwrites the decrypted bytes before their memory is released. The QString made above is a
    // separate copy and keeps its text.
    plain->fill('\0');
    co_return value;
}

QCoro::Task<> ProtectedFileSecretStore::write(QString key, QString value)
{
    Json entries = loadEntries(_path, true);
    QString error;
    // Done before the file is written, so a failure here leaves the entries of a readable file as
    // they were.
    const auto protectedBytes = _protector.protect(value.toUtf8(), &error);
    if (!protectedBytes)
        fail(QStringLiteral("cannot protect a secure store entry: ") + error);
    entries[json::toStd(key)] = protectedBytes->toBase64().toStdString();

    if (!AppPaths::ensureDir(QFileInfo(_path).absolutePath()))
        fail(QStringLiteral("cannot create the secure store's folder"));
    if (!AppPaths::writeFileAtomically(_path, json::dumpCompact(entries), &error))
        fail(QStringLiteral("cannot write the secure store: ") + error);
    if (_protector.restrictToOwner)
        _protector.restrictToOwner(_path);
    co_return;
}

QCoro::Task<> ProtectedFileSecretStore::remove(QString key)
{
    // Without this check a missing file would pass the test below and an empty store would be
    // created.
    if (!QFile::exists(_path))
        co_return;
    Json entries = loadEntries(_path, true);
    // If loading has just set a damaged file aside, the path no longer exists; the code then goes
    // on and writes a new, empty store.
    if (entries.erase(json::toStd(key)) == 0 && QFile::exists(_path))
        co_return;
    QString error;
    if (!AppPaths::writeFileAtomically(_path, json::dumpCompact(entries), &error))
        fail(QStringLiteral("cannot write the secure store: ") + error);
    if (_protector.restrictToOwner)
        _protector.restrictToOwner(_path);
}
