#include "services/auth_session_storage.h"

#include "platform/auth_secret_store.h"
#include "services/storage_service.h"

std::optional<QString> AuthSessionStorage::_nonEmpty(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QCoro::Task<std::optional<QString>> AuthSessionStorage::readUserId()
{
    co_return _nonEmpty(StorageService::read(QLatin1String(kUserIdKey)));
}

QCoro::Task<std::optional<QString>> AuthSessionStorage::readAccessToken()
{
    try {
        auto store = SecureStore::shared();
        co_return _nonEmpty(co_await store->read(QLatin1String(kAccessTokenKey)));
    } catch (const std::exception &) {
        if (auto legacy = _nonEmpty(StorageService::read(QLatin1String(kLegacyTokenKey))))
            co_return legacy;
        throw;
    }
}

QCoro::Task<bool> AuthSessionStorage::hasStoredAuth()
{
    // Without a user id the answer is no whatever the token read gives, so the
    // secure store is not asked.
    const auto userId = co_await readUserId();
    if (!userId)
        co_return false;
    try {
        const auto token = co_await readAccessToken();
        co_return token.has_value();
    } catch (const std::exception &) {
        co_return true;
    }
}
