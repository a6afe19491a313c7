// An in-memory secure store for tests; can be told to fail every call.
#pragma once

#include "platform/auth_secret_store.h"

#include <QMap>

class MemorySecretStore : public AuthSecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    QMap<QString, QString> values;
    bool failing = false;
    int reads = 0;
};
