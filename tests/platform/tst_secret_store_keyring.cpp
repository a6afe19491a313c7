// The Linux secure-store layer against a real gnome-keyring (run through
// tests/support/run_with_keyring.sh in a private D-Bus session).
#include "platform/auth_secret_store.h"
#include "services/auth_session_storage.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

// All tests share the one keyring of the session, so what a test leaves there is visible to the
// next one. The round trip therefore removes its keys, and the session test clears its tokens.
class TstSecretStoreKeyring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A skip raised here skips every test of the class, so both conditions are checked before a
    // store is opened.
    void initTestCase()
    {
#ifndef Q_OS_LINUX
        QSKIP("Secret Service layer is Linux only");
#endif
        // Never touch the developer's own keyring.
        if (qEnvironmentVariable("VELINOR_PRIVATE_KEYRING") != QLatin1String("1"))
            QSKIP("needs the private keyring session of run_with_keyring.sh");
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("access") << QStringLiteral("velinor.auth.access.v1") << QStringLiteral("acc.ess-token_1");
        QTest::newRow("unicode") << QStringLiteral("velinor.auth.device.v1") << QStringLiteral("устройство ✓");
        // 70000 characters is more than 64 KiB (65536), so a value limit of that size on the way
        // to the keyring would show up here.
        QTest::newRow("long") << QStringLiteral("velinor.external_connections.v1") << QString(70000, QLatin1Char('k'));
    }
    void roundTrip()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        PlatformAuthSecretStore store;
        // The key must be absent at the start, which relies on each row ending with its own
        // removal.
        QCOMPARE(awaitValue(store.read(key)), std::nullopt);
        awaitValue(store.write(key, value));
        QCOMPARE(awaitValue(store.read(key)), std::optional<QString>(value));
        // Writing to an existing key replaces its value; a second entry beside the first could
        // make the next read return the old text.
        awaitValue(store.write(key, value + QStringLiteral("2")));
        QCOMPARE(awaitValue(store.read(key)), std::optional<QString>(value + QStringLiteral("2")));
        // The stored key is a prefix of this one, so a lookup by partial match would wrongly find
        // a value.
        QCOMPARE(awaitValue(store.read(key + QStringLiteral(".other"))), std::nullopt);
        awaitValue(store.remove(key));
        QCOMPARE(awaitValue(store.read(key)), std::nullopt);
        awaitValue(store.remove(key)); // removing an absent key is not an error
    }

    void sessionOverTheKeyring()
    {
        TestHome home;
        SecureStore::setForTesting(std::make_shared<PlatformAuthSecretStore>());
        // Kept to the end of the test, where the same id has to come back after the sign-out.
        const QString deviceId = awaitValue(AuthSessionStorage::getOrCreateDeviceId());
        awaitValue(AuthSessionStorage::storeDeviceSession(
            Json({{"token", "keyring-access-secret"}, {"refresh_token", "keyring-refresh-secret"}, {"user_id", 11}})));
        QCOMPARE(awaitValue(AuthSessionStorage::readAccessToken()),
                 std::optional<QString>(QStringLiteral("keyring-access-secret")));
        // Two preparations in a row without a completed refresh must give equal results, so a
        // repeated attempt carries on with the same rotation instead of beginning another.
        const auto first = awaitValue(AuthSessionStorage::prepareRefreshRotation());
        const auto second = awaitValue(AuthSessionStorage::prepareRefreshRotation());
        QVERIFY(first && second && *first == *second);
        QCOMPARE(awaitValue(AuthSessionStorage::hasStoredAuth()), true);

        // Nothing of the secrets lies in the clear in the keyring's files.
        const QString keyrings = QDir::homePath() + QStringLiteral("/.local/share/keyrings");
        // Walks subfolders too, since the test does not depend on how the keyring lays out its
        // files.
        QDirIterator files(keyrings, QDir::Files, QDirIterator::Subdirectories);
        // Without the count, an empty or wrong folder would let the loop pass without having
        // looked at a single file.
        int count = 0;
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY(!bytes.contains("keyring-access-secret") && !bytes.contains("keyring-refresh-secret"));
            ++count;
        }
        QVERIFY(count > 0);

        // Clearing ends the session but keeps the device's identity: the tokens are gone, while
        // the id read below equals the one made at the start.
        awaitValue(AuthSessionStorage::clearAuth());
        QCOMPARE(awaitValue(AuthSessionStorage::readAccessToken()), std::nullopt);
        QCOMPARE(awaitValue(AuthSessionStorage::hasStoredAuth()), false);
        QCOMPARE(awaitValue(AuthSessionStorage::getOrCreateDeviceId()), deviceId);
    }

    // The application reads each keyring entry once a run: a change that
    // another program makes to the keyring is seen at the next start.
    void otherProgramsChangeSeenAtNextStart()
    {
        // Two stores of the same type play two programs. The plain one reads the keyring afresh,
        // and the one from forApplication remembers what it has read.
        const QString key = QStringLiteral("velinor.auth.refresh.v1");
        PlatformAuthSecretStore otherProgram;
        awaitValue(otherProgram.write(key, QStringLiteral("first")));
        const std::shared_ptr<AuthSecretStore> running = PlatformAuthSecretStore::forApplication();
        // This read matters beyond its check: it is what makes the running store remember "first",
        // so the later change goes unseen.
        QCOMPARE(awaitValue(running->read(key)), std::optional<QString>(QStringLiteral("first")));

        awaitValue(otherProgram.write(key, QStringLiteral("second")));
        QCOMPARE(awaitValue(otherProgram.read(key)), std::optional<QString>(QStringLiteral("second")));
        QCOMPARE(awaitValue(running->read(key)), std::optional<QString>(QStringLiteral("first")));
        // A second call gives a store that has remembered nothing yet, which is how the test
        // stands in for a restart.
        const std::shared_ptr<AuthSecretStore> nextStart = PlatformAuthSecretStore::forApplication();
        QCOMPARE(awaitValue(nextStart->read(key)), std::optional<QString>(QStringLiteral("second")));

        // Its own changes it sees at once.
        awaitValue(running->remove(key));
        // The removal must reach both the remembered value and the keyring, hence one read through
        // each store.
        QCOMPARE(awaitValue(running->read(key)), std::nullopt);
        QCOMPARE(awaitValue(otherProgram.read(key)), std::nullopt);
    }
};

VELINOR_TEST_GUILESS(TstSecretStoreKeyring)
#include "tst_secret_store_keyring.moc"
