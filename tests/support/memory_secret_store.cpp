/*
 * Keeps secrets in a plain map that tests may fill or inspect directly; the failure switch is
 * looked at on each call, before the map is touched.
 */
#include "support/memory_secret_store.h"

QCoro::Task<std::optional<QString>> MemorySecretStore::read(QString key)
{
    // Counted before the failure check, so failed reads count too.
    ++reads;
    if (failing)
        throw SecureStoreError(QStringLiteral("secure store unavailable"));
    // A stored empty string is thus told apart from a missing key.
    if (!values.contains(key))
        co_return std::nullopt;
    co_return values.value(key);
}

QCoro::Task<> MemorySecretStore::write(QString key, QString value)
{
    if (failing)
        throw SecureStoreError(QStringLiteral("secure store unavailable"));
    values.insert(key, value);
    co_return;
}

QCoro::Task<> MemorySecretStore::remove(QString key)
{
    if (failing)
        throw SecureStoreError(QStringLiteral("secure store unavailable"));
    values.remove(key);
    co_return;
}
