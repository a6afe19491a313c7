// The Linux secure-store layer without any Secret Service: every operation fails
// promptly with SecureStoreError, and the session storage falls back.
#include "platform/auth_secret_store.h"
#include "services/auth_session_storage.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QElapsedTimer>
#include <QTest>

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
        PlatformAuthSecretStore store;
        QElapsedTimer timer;
        timer.start();
        const auto read = awaitOutcome(store.read(QStringLiteral("velinor.auth.access.v1")));
        const auto write = awaitOutcome(store.write(QStringLiteral("velinor.auth.access.v1"), QStringLiteral("v")));
        const auto remove = awaitOutcome(store.remove(QStringLiteral("velinor.auth.access.v1")));
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(read.failed() && write.failed() && remove.failed());
        QVERIFY(!errorText(read.error).isEmpty());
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
