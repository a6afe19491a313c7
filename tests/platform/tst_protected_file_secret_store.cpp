// The file store behind the Windows secure store, with a stand-in protector.
#include "core/app_paths.h"
#include "core/json.h"
#include "platform/protected_file_secret_store.h"
#include "services/auth_session_storage.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

// Reversible stand-in for DPAPI: a marker and the bytes reversed.
ProtectedFileSecretStore::Protector fakeProtector(int *restricted = nullptr)
{
    // The three callbacks stand in for the platform's encryption and access control, so the
    // store's own file handling can be tested without either. The returned object owns copies of
    // the lambdas; just the counter is reached through a pointer.
    ProtectedFileSecretStore::Protector protector;
    // Puts the marker in front of the reversed bytes, so "ab" becomes "P1ba". Protection cannot
    // fail here, which is why the error argument is unnamed.
    protector.protect = [](const QByteArray &plain, QString *) -> std::optional<QByteArray> {
        QByteArray out = plain;
        std::reverse(out.begin(), out.end());
        return QByteArray("P1") + out;
    };
    // Undoes protect by checking the marker, dropping its two bytes and reversing the rest. The
    // error text is written without a null check, so the caller has to pass a valid pointer.
    protector.unprotect = [](const QByteArray &bytes, QString *error) -> std::optional<QByteArray> {
        if (!bytes.startsWith("P1")) {
            *error = QStringLiteral("not ours");
            return std::nullopt;
        }
        QByteArray out = bytes.mid(2);
        std::reverse(out.begin(), out.end());
        return out;
    };
    // Counts the calls when a counter was given. The lambda keeps the raw pointer, so the counter
    // must outlive the store that holds this protector.
    protector.restrictToOwner = [restricted](const QString &) {
        if (restricted)
            ++*restricted;
    };
    return protector;
}

// Worked out at each call instead of being kept in a constant, so that the path follows the
// support folder in force once a test has made its TestHome.
QString storeFile() { return AppPaths::join(AppPaths::applicationSupportDir(), QStringLiteral("secure.json")); }

} // namespace

class TstProtectedFileSecretStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roundTrip()
    {
        TestHome home;
        int restricted = 0;
        ProtectedFileSecretStore store(storeFile(), fakeProtector(&restricted));
        // An absent key is an empty optional and not a failure: awaitValue gets a value, and that
        // value holds nothing.
        QVERIFY(!awaitValue(store.read(QStringLiteral("k"))));
        awaitValue(store.remove(QStringLiteral("k"))); // nothing to remove, no file made
        QVERIFY(!QFile::exists(storeFile()));

        // Cyrillic next to ASCII checks that text survives the trip through bytes, reversal and
        // back.
        awaitValue(store.write(QStringLiteral("k"), QStringLiteral("секрет-value")));
        // The second key shares the file with the first, so the removal below can show that it
        // takes out one entry and leaves its neighbour.
        awaitValue(store.write(QStringLiteral("other"), QStringLiteral("o")));
        QCOMPARE(awaitValue(store.read(QStringLiteral("k"))), std::optional<QString>(QStringLiteral("секрет-value")));
        QVERIFY(!home.readFile(storeFile()).contains("value"));
        // Qt may report the current user's rights in the User flags beside the Owner flags, so
        // those two are masked out. What remains must be exactly owner read and write; a group or
        // other bit fails the comparison.
        QCOMPARE(QFileInfo(storeFile()).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // One call for each of the two writes. The reads, and the removal that found nothing, add
        // none.
        QCOMPARE(restricted, 2);

        awaitValue(store.remove(QStringLiteral("k")));
        QVERIFY(!awaitValue(store.read(QStringLiteral("k"))));
        QCOMPARE(awaitValue(store.read(QStringLiteral("other"))), std::optional<QString>(QStringLiteral("o")));
    }

    void damagedEntries_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("otherReadable");
        const QByteArray good = "\"other\":\"" + QByteArray("P1o").toBase64() + "\"";
        QTest::newRow("not base64") << QByteArray("{\"k\":\"%%%\"," + good + "}") << true;
        QTest::newRow("not a string") << QByteArray("{\"k\":5," + good + "}") << true;
        // Valid base64 of bytes without the marker, so decoding succeeds and the refusal comes
        // from unprotect.
        QTest::newRow("not ours") << QByteArray("{\"k\":\"" + QByteArray("XX").toBase64() + "\"," + good + "}") << true;
        // JSON cut short: no entry can be reached, so the other key fails as well.
        QTest::newRow("damaged file") << QByteArray("{\"k\":") << false;
    }
    void damagedEntries()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, otherReadable);
        TestHome home;
        home.writeSupportFile(QStringLiteral("secure.json"), file);
        ProtectedFileSecretStore store(storeFile(), fakeProtector());

        // A damaged entry must be a failure and not an empty optional, or the caller would take it
        // for a key that was never stored.
        const auto read = awaitOutcome(store.read(QStringLiteral("k")));
        QVERIFY(read.failed());
        QCOMPARE(awaitOutcome(store.read(QStringLiteral("other"))).failed(), !otherReadable);

        // A new value can still be stored; nothing readable is lost.
        awaitValue(store.write(QStringLiteral("k"), QStringLiteral("new")));
        QCOMPARE(awaitValue(store.read(QStringLiteral("k"))), std::optional<QString>(QStringLiteral("new")));
        // A file that parses keeps its good entry through the write. One that does not parse is
        // moved to a single backup holding the original bytes, and the new value goes into a fresh
        // file.
        if (otherReadable) {
            QCOMPARE(awaitValue(store.read(QStringLiteral("other"))), std::optional<QString>(QStringLiteral("o")));
        } else {
            const QStringList aside = QDir(home.supportDir()).entryList({QStringLiteral("secure.json.corrupt-*.bak")});
            QCOMPARE(aside.size(), 1);
            QCOMPARE(home.readFile(QDir(home.supportDir()).filePath(aside.first())), file);
        }
    }

    // The store as the application keeps it on Windows: each read sees the
    // file as it is now, so a file removed, or damaged and set aside, ends
    // the session at once rather than at the next start.
    void sessionFollowsTheFile_data()
    {
        // The change is a list of words that the test looks for one by one, so "damage, write"
        // runs two steps in that order.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("readFails");
        QTest::newRow("file removed") << "remove" << false;
        QTest::newRow("damaged file set aside by a write") << "damage, write" << false;
        QTest::newRow("damaged file") << "damage" << true;
    }
    void sessionFollowsTheFile()
    {
        QFETCH(QString, change);
        QFETCH(bool, readFails);
        TestHome home;
        const auto store = std::make_shared<ProtectedFileSecretStore>(storeFile(), fakeProtector());
        SecureStore::setForTesting(store);
        awaitValue(AuthSessionStorage::storeDeviceSession(
            Json({{"token", "file-access"}, {"refresh_token", "file-refresh"}, {"user_id", 5}})));
        QCOMPARE(awaitValue(AuthSessionStorage::readAccessToken()), std::optional<QString>(QStringLiteral("file-access")));
        QVERIFY(awaitValue(AuthSessionStorage::hasStoredAuth()));

        if (change.contains(QStringLiteral("remove")))
            QVERIFY(QFile::remove(storeFile()));
        if (change.contains(QStringLiteral("damage")))
            home.writeSupportFile(QStringLiteral("secure.json"), "{\"velinor.auth.access.v1\":");
        // Writes an unrelated key, so the session is not stored again by this step. The write sets
        // the damaged file aside, after which the tokens are absent rather than unreadable.
        if (change.contains(QStringLiteral("write"))) {
            awaitValue(store->write(QStringLiteral("velinor.external_connections.v1"), QStringLiteral("[]")));
            QCOMPARE(QDir(home.supportDir()).entryList({QStringLiteral("secure.json.corrupt-*.bak")}).size(), 1);
        }

        const auto access = awaitOutcome(AuthSessionStorage::readAccessToken());
        const auto refresh = awaitOutcome(AuthSessionStorage::readRefreshToken());
        QCOMPARE(access.failed(), readFails);
        QCOMPARE(refresh.failed(), readFails);
        // The outcome's value is itself an optional, so there are two levels: the outer one is
        // dereferenced after a read that succeeded, and the inner one is empty for a missing
        // token.
        if (!readFails) {
            QCOMPARE(*access.value, std::nullopt);
            QCOMPARE(*refresh.value, std::nullopt);
            QVERIFY(!awaitValue(AuthSessionStorage::hasStoredAuth()));
        }
    }

    // A plain file takes the place of the support folder, so the folder cannot be made and the
    // write has to fail. Unlike removed permissions, this also holds when the tests run as root.
    void unwritableFolderFails()
    {
        TestHome home;
        QDir().mkpath(home.root());
        QFile blocker(home.supportDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ProtectedFileSecretStore store(storeFile(), fakeProtector());
        QVERIFY(awaitOutcome(store.write(QStringLiteral("k"), QStringLiteral("v"))).failed());
    }
};

VELINOR_TEST_GUILESS(TstProtectedFileSecretStore)
#include "tst_protected_file_secret_store.moc"
