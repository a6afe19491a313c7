/*
 * Hands out one process-wide store, created on first use; after setForTesting() with an empty
 * pointer, the next call creates the platform store again.
 */
#include "platform/auth_secret_store.h"

namespace {
std::shared_ptr<AuthSecretStore> &slot()
{
    static std::shared_ptr<AuthSecretStore> store;
    return store;
}
} // namespace

std::shared_ptr<AuthSecretStore> SecureStore::shared()
{
    auto &store = slot();
    if (!store)
        store = std::make_shared<PlatformAuthSecretStore>();
    return store;
}

void SecureStore::setForTesting(std::shared_ptr<AuthSecretStore> store) { slot() = std::move(store); }
