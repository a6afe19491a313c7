// The Linux secure-store layer without any Secret Service: every operation fails
// promptly with SecureStoreError, and the session storage falls back.
#include "platform/auth_secret_store.h"
#include "services/auth_session_storage.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QTest>
#include <memory>

namespace {
struct UnavailableStoreOutcomes {
    Outcome<std::optional<QString>> read;
    Outcome<void> write;
    Outcome<void> remove;
    bool done = false;
};
} // namespace

class TstSecretStoreUnavailable : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
#ifndef Q_OS_LINUX
        QSKIP("Secret Service layer is Linux only");
#endif
        // A session bus that does not exist.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velinor-test-bus");
        qunsetenv("DISPLAY");
    }

    void operationsFailPromptly()
    {
        // Held by the run, so that a run that hangs past the guard touches nothing gone.
        auto store = std::make_shared<PlatformAuthSecretStore>();
        auto seen = std::make_shared<UnavailableStoreOutcomes>();
        auto run = [](std::shared_ptr<PlatformAuthSecretStore> store,
                      std::shared_ptr<UnavailableStoreOutcomes> seen) -> QCoro::Task<> {
            const QString key = QStringLiteral("velinor.auth.access.v1");
            seen->read = co_await catching(store->read(key));
            seen->write = co_await catching(store->write(key, QStringLiteral("v")));
            seen->remove = co_await catching(store->remove(key));
            seen->done = true;
        }(store, seen);
        QTRY_VERIFY_WITH_TIMEOUT(seen->done, 10000);  // a guard: a missing bus must not hang
        QVERIFY(seen->read.failed() && seen->write.failed() && seen->remove.failed());
        QVERIFY(!errorText(seen->read.error).isEmpty());
    }

    void sessionFallsBackToPreferences()
    {
        TestHome home;
        SecureStore::setForTesting(std::make_shared<PlatformAuthSecretStore>());
        StorageService::write(QStringLiteral("auth_token"), QStringLiteral("legacy"));
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("3"));
        QCOMPARE(awaitValue(AuthSessionStorage::readAccessToken()), std::optional<QString>(QStringLiteral("legacy")));
        QCOMPARE(awaitValue(AuthSessionStorage::hasStoredAuth()), true);
        QVERIFY(awaitOutcome(AuthSessionStorage::getOrCreateDeviceId()).failed());
        QCOMPARE(StorageService::read(QStringLiteral("auth_token")), std::optional<QString>(QStringLiteral("legacy")));
    }
};

VELINOR_TEST_GUILESS(TstSecretStoreUnavailable)
#include "tst_secret_store_unavailable.moc"
