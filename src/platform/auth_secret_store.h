// The secure key-value store of strings (the user's protected secrets).
#pragma once

#include "core/service_instance.h"

#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

// A failure of the secure store (locked keyring, no service, damaged entry).
class SecureStoreError : public std::runtime_error {
public:
    explicit SecureStoreError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

class AuthSecretStore {
public:
    virtual ~AuthSecretStore() = default;
    // The value under key, or nothing. Throws SecureStoreError on failure.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

// The platform's store: Secret Service on Linux, DPAPI-protected values on Windows.
class PlatformAuthSecretStore : public AuthSecretStore {
public:
    // The store as the application keeps it for the whole run: on Linux
    // behind a KeptSecretStore (each keyring read leaks); elsewhere this
    // store itself, so that every read sees what the store beneath holds.
    static std::shared_ptr<AuthSecretStore> forApplication();

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
};

// The one secure store of the process; tests replace it.
class SecureStore : public ServiceInstance<SecureStore> {
public:
    explicit SecureStore(std::shared_ptr<AuthSecretStore> store) : _store(std::move(store)) {}

    static std::shared_ptr<AuthSecretStore> shared() { return instance()._store; }
    static void setForTesting(std::shared_ptr<AuthSecretStore> store) { instance()._store = std::move(store); }

private:
    std::shared_ptr<AuthSecretStore> _store;
};
