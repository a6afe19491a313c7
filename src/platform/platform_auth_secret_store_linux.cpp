// Linux secure store: the Secret Service (through QtKeychain), service "Velinor".
#include "platform/auth_secret_store.h"

#include <memory>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace {

const QString kService = QStringLiteral("Velinor");

// Runs a keychain job to its end. The job may finish inside start() (for example
// when no Secret Service is reachable), so the end is observed before starting.
QCoro::Task<> run(QKeychain::Job *job)
{
    job->setAutoDelete(false);
    bool finished = false;
    const auto connection = QObject::connect(job, &QKeychain::Job::finished, [&finished] { finished = true; });
    job->start();
    if (!finished)
        co_await qCoro(job, &QKeychain::Job::finished);
    QObject::disconnect(connection);
}

} // namespace

QCoro::Task<std::optional<QString>> PlatformAuthSecretStore::read(QString key)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(kService);
    job->setKey(key);
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw SecureStoreError(job->errorString());
    co_return job->textData();
}

QCoro::Task<> PlatformAuthSecretStore::write(QString key, QString value)
{
    auto job = std::make_unique<QKeychain::WritePasswordJob>(kService);
    job->setKey(key);
    job->setTextData(value);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError)
        throw SecureStoreError(job->errorString());
}

QCoro::Task<> PlatformAuthSecretStore::remove(QString key)
{
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(kService);
    job->setKey(key);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw SecureStoreError(job->errorString());
}
