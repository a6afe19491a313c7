#include "services/auth_session_storage.h"

#include "core/format_error.h"
#include "platform/auth_secret_store.h"
#include "services/storage_service.h"

#include <QFuture>
#include <QPromise>
#include <QRandomGenerator>
#include <qcoro/qcorofuture.h>

namespace {

bool g_migrationDone = false;
std::optional<QFuture<void>> g_migration;
quint64 g_migrationGeneration = 0;

QString randomBase64Url(int bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(data.data()),
                                         reinterpret_cast<quint32 *>(data.data() + bytes));
    return QString::fromLatin1(data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QCoro::Task<std::optional<QString>> readSecure(const char *key)
{
    auto store = SecureStore::shared();
    co_return AuthSessionStorage::_nonEmpty(co_await store->read(QString::fromLatin1(key)));
}

QString textOf(const Json &value)
{
    if (value.is_string())
        return json::toQ(value.get<std::string>());
    if (value.is_null())
        return QString();
    return json::toQ(value.dump());
}

} // namespace

std::optional<QString> AuthSessionStorage::_nonEmpty(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QString AuthSessionStorage::_newRefreshToken() { return QStringLiteral("fzt_e8.") + randomBase64Url(48); }
QString AuthSessionStorage::_newDeviceId() { return QStringLiteral("install.") + randomBase64Url(24); }

void AuthSessionStorage::resetForTesting()
{
    g_migrationDone = false;
    g_migration.reset();
    ++g_migrationGeneration;
}

QCoro::Task<std::optional<QString>> AuthSessionStorage::readUserId()
{
    co_return _nonEmpty(StorageService::read(QString::fromLatin1(kUserIdPreference)));
}

void AuthSessionStorage::_removeLegacyTokenCopy()
{
    const QString key = QString::fromLatin1(kLegacyTokenPreference);
    if (StorageService::read(key).has_value())
        StorageService::remove(key);
}

QCoro::Task<> AuthSessionStorage::_migrateLegacyToken()
{
    const auto secure = co_await readSecure(kAccessTokenKey);
    const auto legacy = _nonEmpty(StorageService::read(QString::fromLatin1(kLegacyTokenPreference)));
    if (!secure && legacy)
        co_await SecureStore::shared()->write(QString::fromLatin1(kAccessTokenKey), *legacy);
    if (secure || legacy)
        _removeLegacyTokenCopy();
}

QCoro::Task<> AuthSessionStorage::_ensureLegacyTokenMigrated()
{
    if (g_migrationDone)
        co_return;
    QFuture<void> migration;
    if (g_migration) {
        migration = *g_migration;
    } else {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        migration = promise->future();
        g_migration = migration;
        const quint64 generation = ++g_migrationGeneration;
        [](std::shared_ptr<QPromise<void>> promise, quint64 generation) -> QCoro::Task<> {
            try {
                co_await _migrateLegacyToken();
                if (generation == g_migrationGeneration)
                    g_migrationDone = true;
            } catch (...) {
                promise->setException(std::current_exception());
            }
            if (generation == g_migrationGeneration)
                g_migration.reset();
            promise->finish();
        }(promise, generation);
    }
    co_await migration; // rethrows the migration's failure
}

QCoro::Task<std::optional<QString>> AuthSessionStorage::readAccessToken()
{
    try {
        co_await _ensureLegacyTokenMigrated();
        co_return co_await readSecure(kAccessTokenKey);
    } catch (...) {
        if (auto legacy = _nonEmpty(StorageService::read(QString::fromLatin1(kLegacyTokenPreference))))
            co_return legacy;
        throw;
    }
}

QCoro::Task<std::optional<QString>> AuthSessionStorage::readRefreshToken()
{
    co_await _ensureLegacyTokenMigrated();
    co_return co_await readSecure(kRefreshTokenKey);
}

QCoro::Task<bool> AuthSessionStorage::hasStoredAuth()
{
    try {
        const auto token = co_await readAccessToken();
        const auto userId = co_await readUserId();
        co_return token.has_value() && userId.has_value();
    } catch (...) {
    }
    co_return (co_await readUserId()).has_value();
}

QCoro::Task<QString> AuthSessionStorage::getOrCreateDeviceId()
{
    if (auto stored = co_await readSecure(kDeviceIdKey))
        co_return *stored;
    const QString id = _newDeviceId();
    co_await SecureStore::shared()->write(QString::fromLatin1(kDeviceIdKey), id);
    co_return id;
}

QCoro::Task<> AuthSessionStorage::storeLoginToken(QString accessToken, QString userId)
{
    const auto token = _nonEmpty(accessToken);
    const auto user = _nonEmpty(userId);
    if (!token || !user)
        throw FormatError(QStringLiteral("Incomplete authentication response"));
    auto store = SecureStore::shared();
    co_await store->remove(QString::fromLatin1(kRefreshTokenKey));
    co_await store->remove(QString::fromLatin1(kPendingRefreshTokenKey));
    co_await store->write(QString::fromLatin1(kAccessTokenKey), *token);
    StorageService::write(QString::fromLatin1(kUserIdPreference), *user);
    _removeLegacyTokenCopy();
    g_migrationDone = true;
}

QCoro::Task<> AuthSessionStorage::storeDeviceSession(Json reply)
{
    const auto token = _nonEmpty(json::string(reply, "token"));
    const auto refresh = _nonEmpty(json::string(reply, "refresh_token"));
    std::optional<QString> user;
    if (reply.is_object() && reply.contains("user_id"))
        user = _nonEmpty(textOf(reply["user_id"]));
    if (!token || !refresh || !user)
        throw FormatError(QStringLiteral("Incomplete device session response"));
    const auto storedUser = co_await readUserId();
    if (storedUser && *storedUser != *user)
        throw FormatError(QStringLiteral("Device session user mismatch"));
    auto store = SecureStore::shared();
    co_await store->write(QString::fromLatin1(kRefreshTokenKey), *refresh);
    co_await store->write(QString::fromLatin1(kAccessTokenKey), *token);
    co_await store->remove(QString::fromLatin1(kPendingRefreshTokenKey));
    StorageService::write(QString::fromLatin1(kUserIdPreference), *user);
    _removeLegacyTokenCopy();
    g_migrationDone = true;
}

QCoro::Task<std::optional<PendingRefreshRotation>> AuthSessionStorage::prepareRefreshRotation()
{
    const auto current = co_await readRefreshToken();
    if (!current)
        co_return std::nullopt;
    auto store = SecureStore::shared();
    auto pending = co_await readSecure(kPendingRefreshTokenKey);
    if (pending && *pending == *current) {
        co_await store->remove(QString::fromLatin1(kPendingRefreshTokenKey));
        pending.reset();
    }
    const QString replacement = pending ? *pending : _newRefreshToken();
    co_await store->write(QString::fromLatin1(kPendingRefreshTokenKey), replacement);
    co_return PendingRefreshRotation{*current, replacement};
}

QCoro::Task<> AuthSessionStorage::clearAuth()
{
    auto store = SecureStore::shared();
    std::exception_ptr firstError;
    for (const char *key : {kAccessTokenKey, kRefreshTokenKey, kPendingRefreshTokenKey}) {
        try {
            co_await store->remove(QString::fromLatin1(key));
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    StorageService::remove(QString::fromLatin1(kLegacyTokenPreference));
    StorageService::remove(QString::fromLatin1(kUserIdPreference));
    g_migrationDone = true;
    if (firstError)
        std::rethrow_exception(firstError);
}
