// An in-memory secure store whose operations can be made to fail.
#pragma once

#include "platform/auth_secret_store.h"

#include <QMap>
#include <QSet>

class FakeSecretStore : public AuthSecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (failReads || failingKeys.contains(key))
            throw SecureStoreError(QStringLiteral("secure store read failed"));
        if (!values.contains(key))
            co_return std::nullopt;
        co_return values.value(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        if (failWrites || failingKeys.contains(key))
            throw SecureStoreError(QStringLiteral("secure store write failed"));
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<> remove(QString key) override
    {
        if (failRemoves || failingKeys.contains(key))
            throw SecureStoreError(QStringLiteral("secure store delete failed"));
        values.remove(key);
        co_return;
    }

    QMap<QString, QString> values;
    QSet<QString> failingKeys;
    bool failReads = false;
    bool failWrites = false;
    bool failRemoves = false;
};
