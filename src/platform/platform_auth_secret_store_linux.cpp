// Linux secure store: the Secret Service (through QtKeychain), service "Velinor".
#include "platform/auth_secret_store.h"

#include "core/async_tasks.h"
#include "platform/kept_secret_store.h"

#include <memory>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>
#include <qt6keychain/keychain.h>

namespace {

const QString kService = QStringLiteral("Velinor");

// Jobs are deleted from the event loop, never inside their own signal emission.
struct LaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};
template <typename JobT>
using JobPtr = std::unique_ptr<JobT, LaterDeleter>;

constexpr std::chrono::milliseconds kKeyringLimit{10000};

QCoro::Task<> finishedOf(QKeychain::Job *job) { co_await qCoro(job, &QKeychain::Job::finished); }

// Runs a keychain job to its end, for at most 10 s: a keyring that waits for
// a prompt nobody sees (to create or unlock its collection) fails the call.
// A job given up on runs on and deletes itself when it ends. The job may
// finish inside start() (for example when no Secret Service is reachable), so
// the end is observed before starting.
template <typename JobT>
QCoro::Task<> run(JobPtr<JobT> &job)
{
    job->setAutoDelete(false);
    bool finished = false;
    const auto connection = QObject::connect(job.get(), &QKeychain::Job::finished, [&finished] { finished = true; });
    job->start();
    QObject::disconnect(connection);
    if (!finished) {
        const bool answered = co_await withTimeout(finishedOf(job.get()), kKeyringLimit, u"keyring.job");
        if (!answered) {
            job.release()->setAutoDelete(true);
            throw SecureStoreError(QStringLiteral("the keyring did not answer within %1 s")
                                       .arg(kKeyringLimit.count() / 1000));
        }
    }
    // Resumed from inside the job's "finished" emission: leave it before the
    // caller goes on (and perhaps starts or drops jobs).
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

} // namespace

std::shared_ptr<AuthSecretStore> PlatformAuthSecretStore::forApplication()
{
    return std::make_shared<KeptSecretStore>(std::make_shared<PlatformAuthSecretStore>());
}

QCoro::Task<std::optional<QString>> PlatformAuthSecretStore::read(QString key)
{
    JobPtr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(kService));
    job->setKey(key);
    co_await run(job);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw SecureStoreError(job->errorString());
    co_return job->textData();
}

QCoro::Task<> PlatformAuthSecretStore::write(QString key, QString value)
{
    JobPtr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(kService));
    job->setKey(key);
    job->setTextData(value);
    co_await run(job);
    if (job->error() != QKeychain::NoError)
        throw SecureStoreError(job->errorString());
}

QCoro::Task<> PlatformAuthSecretStore::remove(QString key)
{
    JobPtr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(kService));
    job->setKey(key);
    co_await run(job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw SecureStoreError(job->errorString());
}
