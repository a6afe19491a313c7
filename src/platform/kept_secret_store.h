// A secure store that keeps in memory what the process read from or wrote to
// the store beneath it, so each entry is read there at most once while only
// this process changes it. Every read of the Secret Service through libsecret
// 0.20 (Debian 12) leaves the body of its GetSecrets reply allocated, about
// 1.4 KB a read, and the client reads its sign-in on every navigation. Only
// the Linux store is kept (PlatformAuthSecretStore::forApplication): a change
// that another program makes beneath it is seen at the next start.
#pragma once

#include "platform/auth_secret_store.h"

#include <QHash>
#include <QString>
#include <memory>
#include <optional>

class KeptSecretStore : public AuthSecretStore {
public:
    explicit KeptSecretStore(std::shared_ptr<AuthSecretStore> store);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    struct Entry {
        // The value as the store holds it, once known.
        std::optional<std::optional<QString>> known;
        // Writes and removes started, and those not ended yet.
        quint64 changes = 0;
        int changing = 0;
    };
    struct State {
        std::shared_ptr<AuthSecretStore> store;
        QHash<QString, Entry> entries;
    };
    static QCoro::Task<> change(std::shared_ptr<State> state, QString key, std::optional<QString> value);

    // Shared with calls still running when the store is replaced.
    std::shared_ptr<State> _state;
};
