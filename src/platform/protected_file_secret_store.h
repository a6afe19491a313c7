// A secure store kept in one owner-only JSON file: every value is passed through
// a protector (the user's data-protection key on Windows) and stored base64-encoded
// under its key. The Windows PlatformAuthSecretStore is this store with DPAPI.
#pragma once

#include "platform/auth_secret_store.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

class ProtectedFileSecretStore : public AuthSecretStore {
public:
    struct Protector {
        // Each returns nothing on failure and may set *error.
        std::function<std::optional<QByteArray>(const QByteArray &plain, QString *error)> protect;
        std::function<std::optional<QByteArray>(const QByteArray &protectedBytes, QString *error)> unprotect;
        // Restricts the file to the current user beyond its permission bits; optional.
        std::function<void(const QString &path)> restrictToOwner;
    };

    ProtectedFileSecretStore(QString path, Protector protector);

    // Reads fail with SecureStoreError when the file or the entry is damaged or
    // cannot be unprotected. A write or removal sets a damaged file aside as
    // "<file>.corrupt-<stamp>.bak" and starts a new one; other entries are kept.
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString _path;
    Protector _protector;
};
