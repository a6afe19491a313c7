// Windows secure store: each value is protected with the current user's
// data-protection key and kept, base64-encoded, in one owner-only JSON file in the
// application-support folder.
#include "platform/auth_secret_store.h"

#include "core/app_paths.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/dpapi_win32.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr auto kFileName = "velinor_secure_store_v1.json";

QString storePath() { return AppPaths::join(AppPaths::applicationSupportDir(), QLatin1String(kFileName)); }

[[noreturn]] void fail(const QString &what, unsigned long code = 0)
{
    QString message = what;
    if (code != 0)
        message += QStringLiteral(" (Windows error %1)").arg(code);
    throw SecureStoreError(message);
}

// The stored entries; an absent file is an empty store. A damaged file fails
// reads; `forWrite` sets it aside instead so that a new value can be stored.
Json loadEntries(bool forWrite)
{
    const QString path = storePath();
    QFile file(path);
    if (!file.exists())
        return Json::object();
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("secure store unreadable: ") + file.errorString());
    auto parsed = json::parse(file.readAll());
    file.close();
    if (parsed && parsed->is_object())
        return std::move(*parsed);
    if (!forWrite)
        fail(QStringLiteral("secure store damaged"));
    QString stamp = Clock::isoLocal(Clock::nowMicros());
    stamp.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('.'), QLatin1Char('-'));
    const QString aside = path + QStringLiteral(".corrupt-") + stamp + QStringLiteral(".bak");
    if (!QFile::rename(path, aside))
        fail(QStringLiteral("secure store damaged and cannot be set aside"));
    return Json::object();
}

void saveEntries(const Json &entries)
{
    const QString path = storePath();
    if (!AppPaths::ensureDir(QFileInfo(path).absolutePath()))
        fail(QStringLiteral("cannot create the application folder"));
    QString error;
    if (!AppPaths::writeFileAtomically(path, json::dumpCompact(entries), &error))
        fail(QStringLiteral("cannot write the secure store: ") + error);
    unsigned long code = 0;
    if (!dpapi::restrictToCurrentUser(QDir::toNativeSeparators(path).toStdWString(), &code))
        fail(QStringLiteral("cannot restrict the secure store to its owner"), code);
}

dpapi::Bytes bytesOf(const QByteArray &bytes) { return dpapi::Bytes(bytes.begin(), bytes.end()); }

} // namespace

QCoro::Task<std::optional<QString>> PlatformAuthSecretStore::read(QString key)
{
    const Json entries = loadEntries(false);
    const auto it = entries.find(json::toStd(key));
    if (it == entries.end())
        co_return std::nullopt;
    if (!it->is_string())
        fail(QStringLiteral("secure store entry damaged"));
    const QByteArray encoded = QByteArray::fromStdString(it->get<std::string>());
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        fail(QStringLiteral("secure store entry damaged"));
    dpapi::Bytes plain;
    unsigned long code = 0;
    if (!dpapi::unprotect(bytesOf(*decoded), plain, &code))
        fail(QStringLiteral("cannot unprotect a secure store entry"), code);
    QString value = QString::fromUtf8(reinterpret_cast<const char *>(plain.data()), qsizetype(plain.size()));
    std::fill(plain.begin(), plain.end(), 0);
    co_return value;
}

QCoro::Task<> PlatformAuthSecretStore::write(QString key, QString value)
{
    Json entries = loadEntries(true);
    dpapi::Bytes protectedBytes;
    unsigned long code = 0;
    if (!dpapi::protect(bytesOf(value.toUtf8()), protectedBytes, &code))
        fail(QStringLiteral("cannot protect a secure store entry"), code);
    const QByteArray encoded =
        QByteArray(reinterpret_cast<const char *>(protectedBytes.data()), qsizetype(protectedBytes.size())).toBase64();
    entries[json::toStd(key)] = encoded.toStdString();
    saveEntries(entries);
    co_return;
}

QCoro::Task<> PlatformAuthSecretStore::remove(QString key)
{
    if (!QFile::exists(storePath()))
        co_return;
    Json entries = loadEntries(true);
    if (entries.erase(json::toStd(key)) == 0)
        co_return;
    saveEntries(entries);
}
