/*
 * Exercises the sign-in storage against fake secret stores that work, fail, stay silent or answer
 * slowly, and checks the secrets, the preferences and the critical state snapshot after each
 * change. Most cases seed the stores, run one call through awaitValue or awaitOutcome and compare
 * what is left. The timing cases start two calls side by side with authSettleInto and let the
 * event loop run, because changes of the sign-in wait for one another in a chain. A replacement
 * store has to be set after TestHome is built and before the first call that should meet it.
 */
#include "core/clock.h"
#include "core/json.h"
#include "platform/preference_store.h"
#include "services/auth_session_storage.h"
#include "services/critical_state_service.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/in_memory_secret_store.h"
#include "support/session_keys.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QRegularExpression>
#include <QTest>

namespace {
std::optional<QString> pref(const QString &key) { return PreferenceStore::instance().getString(key); }

// The protected values of the current snapshot file.
Json snapshotValues()
{
    // A missing snapshot gives a null Json, which is not equal to the empty object expected after
    // sign-out. A snapshot that was never written therefore cannot pass for a cleared one.
    auto snapshot = CriticalStateService::_readSnapshotFile(CriticalStateService::snapshotPath());
    return snapshot ? (*snapshot)["values"] : Json();
}

// Runs the task to its end beside the test: its outcome, and done.
QCoro::Task<> authSettleInto(QCoro::Task<> task, Outcome<void> &outcome, bool &done)
{
    // catching turns an exception into part of the outcome, so the next line runs after a failure
    // too and a waiting test does not hang until its timeout. Both results are written through
    // references, so the caller's variables must live until the task has ended.
    outcome = co_await catching(std::move(task));
    done = true;
}

// At least one character is required, so a prefix with nothing behind it fails. Padding with = is
// refused as well.
bool isBase64Url(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return pattern.match(text).hasMatch();
}
} // namespace

class TstAuthSessionStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readUserIdNormalises_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("expected"); // empty: nothing
        QTest::newRow("absent") << QVariant() << QString();
        QTest::newRow("blanks") << QVariant(QStringLiteral("   ")) << QString();
        QTest::newRow("padded") << QVariant(QStringLiteral("  42 ")) << QStringLiteral("42");
        // The number 42 is stored as an integer preference, which must read as no user id even
        // though the text "42" would be a valid one.
        QTest::newRow("not a string") << QVariant(42) << QString();
    }
    void readUserIdNormalises()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, expected);
        TestHome home;
        // The type of the stored value picks the setter. The invalid QVariant of the "absent" row
        // matches neither branch, so the key is not written at all.
        if (stored.typeId() == QMetaType::QString)
            PreferenceStore::instance().setString(QStringLiteral("user_id"), stored.toString());
        else if (stored.isValid())
            PreferenceStore::instance().setInt(QStringLiteral("user_id"), stored.toInt());
        // With an access token in place, the answer of hasStoredAuth depends on the user id alone,
        // and the last check can derive it from the expected id.
        home.secrets().values.insert(kAccess, QStringLiteral("access"));

        const auto userId = awaitValue(AuthSessionStorage::readUserId());
        QCOMPARE(userId.value_or(QString()), expected);
        QCOMPARE(awaitValue(AuthSessionStorage::hasStoredAuth()), !expected.isEmpty());
    }

    void storeDeviceSession_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("storedUser");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("userAfter");
        const QString incomplete = QStringLiteral("Incomplete device session response");
        QTest::newRow("numeric user id")
            << QByteArray("{\"token\":\" acc \",\"refresh_token\":\"ref\",\"user_id\":7}") << QString() << QString()
            << QStringLiteral("7");
        // A stored id does not block a reply for the same user: the text "7" matches the stored
        // "7", and the new tokens replace the old ones.
        QTest::newRow("same user as stored")
            << QByteArray("{\"token\":\"acc\",\"refresh_token\":\"ref\",\"user_id\":\"7\"}") << QStringLiteral("7")
            << QString() << QStringLiteral("7");
        QTest::newRow("numeric token") << QByteArray("{\"token\":5,\"refresh_token\":\"ref\",\"user_id\":7}")
                                       << QString() << incomplete << QString();
        QTest::newRow("blank refresh") << QByteArray("{\"token\":\"acc\",\"refresh_token\":\"  \",\"user_id\":7}")
                                       << QString() << incomplete << QString();
        // A null id counts as a missing one. The array in the next row has no fields to look up
        // and must end in the same error, not in a failure of another kind.
        QTest::newRow("null user id") << QByteArray("{\"token\":\"acc\",\"refresh_token\":\"ref\",\"user_id\":null}")
                                      << QString() << incomplete << QString();
        QTest::newRow("not an object") << QByteArray("[1]") << QString() << incomplete << QString();
        QTest::newRow("user mismatch")
            << QByteArray("{\"token\":\"acc\",\"refresh_token\":\"ref\",\"user_id\":7}") << QStringLiteral("8")
            << QStringLiteral("Device session user mismatch") << QStringLiteral("8");
    }
    void storeDeviceSession()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, storedUser);
        QFETCH(QString, error);
        QFETCH(QString, userAfter);
        TestHome home;
        auto &secrets = home.secrets();
        // All three tokens start with old values, so the test can tell a replaced token from one
        // left alone, and a removed pending value from one that was never there.
        secrets.values = {{kAccess, QStringLiteral("old-access")},
                          {kRefresh, QStringLiteral("old-refresh")},
                          {kPending, QStringLiteral("old-pending")}};
        if (!storedUser.isEmpty())
            StorageService::write(QStringLiteral("user_id"), storedUser);
        const auto before = secrets.values;

        const auto outcome = awaitOutcome(AuthSessionStorage::storeDeviceSession(*json::parse(reply)));

        // For an accepted reply the error column is null, so this line also checks that the call
        // did not fail.
        QCOMPARE(errorText(outcome.error), error);
        QCOMPARE(pref(QStringLiteral("user_id")).value_or(QString()), userAfter);
        if (!error.isEmpty()) {
            QCOMPARE(secrets.values, before); // nothing stored
            return;
        }
        QCOMPARE(secrets.values.value(kAccess), QStringLiteral("acc"));
        QCOMPARE(secrets.values.value(kRefresh), QStringLiteral("ref"));
        QVERIFY(!secrets.values.contains(kPending));
        // The snapshot has to follow the preference: the numeric 7 of the reply appears there as
        // the text "7".
        QCOMPARE(snapshotValues()["user_id"], Json(json::toStd(userAfter)));
    }

    void storeLoginToken_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<bool>("ok");
        // Both values are padded and must be stored trimmed, as "tok" and "12". In the next row
        // trimming leaves nothing, which counts as missing.
        QTest::newRow("complete") << QStringLiteral(" tok ") << QStringLiteral(" 12 ") << true;
        QTest::newRow("blank token") << QStringLiteral("  ") << QStringLiteral("12") << false;
        QTest::newRow("blank user") << QStringLiteral("tok") << QString() << false;
    }
    void storeLoginToken()
    {
        QFETCH(QString, token);
        QFETCH(QString, userId);
        QFETCH(bool, ok);
        TestHome home;
        auto &secrets = home.secrets();
        // These are the leftovers of an earlier device session. A plain login has no refresh
        // token, so kRefresh and kPending must go, while the device id has to stay.
        secrets.values = {{kRefresh, QStringLiteral("r")}, {kPending, QStringLiteral("p")}, {kDevice, QStringLiteral("d")}};
        StorageService::write(QStringLiteral("auth_token"), QStringLiteral("legacy"));
        const auto before = secrets.values;

        const auto outcome = awaitOutcome(AuthSessionStorage::storeLoginToken(token, userId));

        if (!ok) {
            // Incomplete input is refused before anything changes: the secrets and even the legacy
            // token are as they were.
            QCOMPARE(errorText(outcome.error), QStringLiteral("Incomplete authentication response"));
            QCOMPARE(secrets.values, before);
            QCOMPARE(pref(QStringLiteral("auth_token")), std::optional<QString>(QStringLiteral("legacy")));
            return;
        }
        QVERIFY(!outcome.failed());
        // Comparing the whole map also proves that no further key was written or left behind.
        QCOMPARE(secrets.values,
                 (QHash<QString, QString>{{kAccess, QStringLiteral("tok")}, {kDevice, QStringLiteral("d")}}));
        QCOMPARE(pref(QStringLiteral("user_id")), std::optional<QString>(QStringLiteral("12")));
        QVERIFY(!PreferenceStore::instance().contains(QStringLiteral("auth_token")));
        // Only the user id may remain among the protected values; a legacy token still listed in
        // the snapshot would make this comparison fail.
        QCOMPARE(snapshotValues(), Json({{"user_id", "12"}}));
        QCOMPARE(awaitValue(AuthSessionStorage::hasStoredAuth()), true);
    }

    void prepareRefreshRotation()
    {
        TestHome home;
        auto &secrets = home.secrets();

        // No refresh token: nothing, and the store is not written.
        QVERIFY(!awaitValue(AuthSessionStorage::prepareRefreshRotation()));
        // The counters catch what the values cannot show, such as a write followed by a removal.
        QVERIFY(secrets.writes.isEmpty() && secrets.removes.isEmpty());

        secrets.values.insert(kRefresh, QStringLiteral("current"));
        const auto first = awaitValue(AuthSessionStorage::prepareRefreshRotation());
        const auto second = awaitValue(AuthSessionStorage::prepareRefreshRotation());
        QVERIFY(first && second);
        QCOMPARE(first->refreshToken, QStringLiteral("current"));
        QCOMPARE(*second, *first); // every attempt proposes the same replacement
        QCOMPARE(secrets.values.value(kPending), first->replacementToken);
        const QString replacement = first->replacementToken;
        // The length is the 7 characters of the prefix plus 64 random-looking ones, which is why
        // the check below starts at position 7.
        QCOMPARE(replacement.size(), 71);
        QVERIFY(replacement.startsWith(QStringLiteral("fzt_e8.")));
        QVERIFY(isBase64Url(replacement.mid(7)));

        // A pending value equal to the current token is dropped and replaced.
        secrets.values.insert(kPending, QStringLiteral("current"));
        const auto third = awaitValue(AuthSessionStorage::prepareRefreshRotation());
        QVERIFY(third);
        QVERIFY(third->replacementToken != QStringLiteral("current"));
        // The earlier proposal was overwritten by the test, so a new one has to be generated;
        // getting the old text back would mean it was kept somewhere else.
        QVERIFY(third->replacementToken != replacement);
        // The count of one belongs to the equal value just dropped. The two calls before it reused
        // or created a proposal without removing one.
        QCOMPARE(secrets.removes.value(kPending), 1);
        QCOMPARE(secrets.values.value(kPending), third->replacementToken);
    }

    void deviceIdSurvivesSignOut()
    {
        TestHome home;
        auto &secrets = home.secrets();
        const QString id = awaitValue(AuthSessionStorage::getOrCreateDeviceId());
        // Here the prefix has 8 characters and the rest 32, which makes 40.
        QCOMPARE(id.size(), 40);
        QVERIFY(id.startsWith(QStringLiteral("install.")));
        QVERIFY(isBase64Url(id.mid(8)));
        QCOMPARE(awaitValue(AuthSessionStorage::getOrCreateDeviceId()), id);

        awaitValue(AuthSessionStorage::storeDeviceSession(
            Json({{"token", "a"}, {"refresh_token", "r"}, {"user_id", 3}})));
        // Storing the device session clears the pending value, so it is put back afterwards,
        // together with a legacy token. Sign-out then has every kind of leftover to remove.
        secrets.values.insert(kPending, QStringLiteral("p"));
        StorageService::write(QStringLiteral("auth_token"), QStringLiteral("legacy"));
        awaitValue(AuthSessionStorage::clearAuth());

        QCOMPARE(secrets.values, (QHash<QString, QString>{{kDevice, id}}));
        QVERIFY(!PreferenceStore::instance().contains(QStringLiteral("user_id")));
        QVERIFY(!PreferenceStore::instance().contains(QStringLiteral("auth_token")));
        // The snapshot is still written after sign-out, but with no values. An old user id left in
        // it could otherwise outlive the sign-out.
        QCOMPARE(snapshotValues(), Json::object());
        QCOMPARE(awaitValue(AuthSessionStorage::hasStoredAuth()), false);
        QCOMPARE(awaitValue(AuthSessionStorage::getOrCreateDeviceId()), id);
        // Two installs never share an id.
        secrets.values.clear();
        // Emptying the secrets stands for a new install, since the device id is kept there and
        // nowhere else that the call could find it.
        QVERIFY(awaitValue(AuthSessionStorage::getOrCreateDeviceId()) != id);
    }

    void clearAuthGoesOnAfterAStoreError()
    {
        TestHome home;
        // Removals fail for kAccess alone, the other keys behave normally. The error is thus met
        // in the middle of a sign-out that still has work to do.
        auto store = std::make_shared<FailingSecretStore>(FailingSecretStore::Remove);
        store->failingKeys = {kAccess};
        store->values = {{kAccess, QStringLiteral("a")}, {kRefresh, QStringLiteral("r")}, {kPending, QStringLiteral("p")}};
        SecureStore::setForTesting(store);
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("5"));

        const auto outcome = awaitOutcome(AuthSessionStorage::clearAuth());

        // The failure is reported to the caller, but after the remaining steps: the refresh token,
        // the pending value and the user id are gone, and just the access token that could not be
        // removed is left.
        QCOMPARE(errorText(outcome.error), QStringLiteral("keyring unavailable"));
        QCOMPARE(store->values, (QHash<QString, QString>{{kAccess, QStringLiteral("a")}}));
        QVERIFY(!PreferenceStore::instance().contains(QStringLiteral("user_id")));
    }

    // A keyring write that never answers (a prompt nobody sees) fails at its
    // limit and holds nothing up: the sign-out waiting behind it completes,
    // and a sign-in once the keyring answers again is stored.
    void silentWriteReleasesTheChain()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.01);  // 10 s of product time are 100 ms
        auto store = std::make_shared<SilentSecretStore>();
        store->values = {{kRefresh, QStringLiteral("r")}};
        SecureStore::setForTesting(store);
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("5"));

        Outcome<void> signIn, signOut;
        bool signInDone = false, signOutDone = false;
        // A QCoro::Task starts running when it is created, so the order of these two statements is
        // the order in the chain: the sign-in takes its turn and gets stuck in its write, and the
        // sign-out queues behind it.
        QCoro::Task<> first = authSettleInto(AuthSessionStorage::storeLoginToken(QStringLiteral("a"), QStringLiteral("5")),
                                     signIn, signInDone);
        QCoro::Task<> second = authSettleInto(AuthSessionStorage::clearAuth(), signOut, signOutDone);
        QTRY_VERIFY_WITH_TIMEOUT(signInDone && signOutDone, 30000);
        // The one write started is the sign-in's. It was not tried again after its limit, and the
        // sign-out got by without writing.
        QCOMPARE(store->writesStarted, 1);
        QCOMPARE(errorText(signIn.error), QStringLiteral("the secure store did not answer within 10 s"));
        QVERIFY2(!signOut.failed(), qPrintable(errorText(signOut.error)));
        QVERIFY(!store->values.contains(kRefresh));
        QVERIFY(!PreferenceStore::instance().contains(QStringLiteral("user_id")));

        // From here the store answers again. A new sign-in must go through although the write
        // given up on is still being held.
        store->silent = false;
        awaitValue(AuthSessionStorage::storeLoginToken(QStringLiteral("b"), QStringLiteral("6")));
        QCOMPARE(store->values.value(kAccess), QStringLiteral("b"));
        QCOMPARE(awaitValue(AuthSessionStorage::readUserId()), std::optional<QString>(QStringLiteral("6")));
        // The write given up on fails at last.
        store->failHeldWrites();
        // The held write of "a" ends long after "b" was stored. Waiting until the fake stores are
        // idle lets that late end take its effect before the last check.
        QTRY_VERIFY_WITH_TIMEOUT(!fakeSecretStoresBusy(), 30000);
        QCOMPARE(store->values.value(kAccess), QStringLiteral("b"));
    }

    // A change of the stored sign-in that outlives its own limit lets the
    // next one go.
    void turnPastItsLimitReleasesTheChain()
    {
        TestHome home;
        // Scaled delays a loaded machine cannot swap: 8 s of a call against
        // its 10 s limit are 200 ms apart.
        Clock::setDelayScaleForTesting(0.1);
        auto store = std::make_shared<InMemorySecretStore>();
        store->values = {{kRefresh, QStringLiteral("r")}};
        SecureStore::setForTesting(store);
        // Each call answers within its own limit; the four of a rotation
        // take longer than a turn may.
        store->answerDelay = std::chrono::milliseconds(8000);
        // Four calls of 8 s take 32 s, more than the 30 s of a turn; at scale 0.1 that is 3.2 s
        // against 3 s. A single call stays below its 10 s limit, so the error has to come from the
        // turn and not from the store.
        Outcome<void> slow, next;
        bool slowDone = false, nextDone = false;
        // authSettleInto takes a task without a value, so this small coroutine awaits the rotation
        // and drops its result. It captures nothing, hence the temporary lambda may go while the
        // coroutine runs on.
        QCoro::Task<> first = authSettleInto(
            []() -> QCoro::Task<> { co_await AuthSessionStorage::prepareRefreshRotation(); }(), slow, slowDone);
        QCoro::Task<> second = authSettleInto(AuthSessionStorage::clearAuth(), next, nextDone);
        // The delay may be lowered only after the first change has failed; done earlier, the
        // rotation could end within its turn and there would be no overrun to test.
        QTRY_VERIFY_WITH_TIMEOUT(slowDone, 30000);
        QCOMPARE(errorText(slow.error), QStringLiteral("the change of the stored sign-in did not end within 30 s"));
        // The next change has its whole turn: the store answers at once from here.
        store->answerDelay = std::chrono::milliseconds(0);
        QTRY_VERIFY_WITH_TIMEOUT(nextDone, 30000);
        QVERIFY2(!next.failed(), qPrintable(errorText(next.error)));
        // The overrun rotation ends on its own afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(!fakeSecretStoresBusy(), 30000);
    }

    void legacyTokenMigrates_data()
    {
        QTest::addColumn<QString>("secure");
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("expected");
        QTest::newRow("legacy only") << QString() << QStringLiteral(" old ") << QStringLiteral("old");
        // With both present the secure token is kept and the legacy one is still deleted, so an
        // outdated copy cannot come back later.
        QTest::newRow("both: secure wins") << QStringLiteral("new") << QStringLiteral("old") << QStringLiteral("new");
        QTest::newRow("secure only") << QStringLiteral("new") << QString() << QStringLiteral("new");
    }
    void legacyTokenMigrates()
    {
        QFETCH(QString, secure);
        QFETCH(QString, legacy);
        QFETCH(QString, expected);
        TestHome home;
        auto &secrets = home.secrets();
        if (!secure.isEmpty())
            secrets.values.insert(kAccess, secure);
        if (!legacy.isEmpty())
            StorageService::write(QStringLiteral("auth_token"), legacy);
        // The user id makes the migrated token count as a full sign-in, and it is the one value
        // the snapshot must still hold afterwards.
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("9"));

        QCOMPARE(awaitValue(AuthSessionStorage::readAccessToken()), std::optional<QString>(expected));
        QCOMPARE(secrets.values.value(kAccess), expected);
        QVERIFY(!PreferenceStore::instance().contains(QStringLiteral("auth_token")));
        QCOMPARE(snapshotValues(), Json({{"user_id", "9"}}));
        QCOMPARE(awaitValue(AuthSessionStorage::hasStoredAuth()), true);
        // Done once: later reads do not migrate again.
        const int reads = secrets.reads.value(kAccess);
        // Reading the refresh token runs the migration check too but has no need of the access key
        // itself. A higher count for kAccess would therefore come from a second migration.
        awaitValue(AuthSessionStorage::readRefreshToken());
        QCOMPARE(secrets.reads.value(kAccess), reads);
    }

    void concurrentReadersShareOneMigration()
    {
        TestHome home;
        auto &secrets = home.secrets();
        StorageService::write(QStringLiteral("auth_token"), QStringLiteral("legacy"));

        // The tasks are collected before one is awaited, so all six readers are under way
        // together. catching keeps a failure inside its outcome, where the loop below can check
        // it.
        std::vector<QCoro::Task<Outcome<std::optional<QString>>>> readers;
        for (int i = 0; i < 5; ++i)
            readers.push_back(catching(AuthSessionStorage::readAccessToken()));
        // This reader asks for another key, yet has to wait for the same migration. It adds
        // nothing to the reads of kAccess, which gives the sum 1 + 5 below.
        readers.push_back(catching(AuthSessionStorage::readRefreshToken()));
        for (auto &reader : readers) {
            const auto outcome = QCoro::waitFor(reader);
            QVERIFY(!outcome.failed());
        }
        // One migration: one read of the access key for it, one per access reader.
        QCOMPARE(secrets.reads.value(kAccess), 1 + 5);
        // A second migration running alongside would write the token again and raise this to two.
        QCOMPARE(secrets.writes.value(kAccess), 1);
        QCOMPARE(secrets.values.value(kAccess), QStringLiteral("legacy"));
    }

    void failedMigrationIsSharedAndRetried()
    {
        TestHome home;
        auto store = std::make_shared<FailingSecretStore>(FailingSecretStore::Write);
        SecureStore::setForTesting(store);
        StorageService::write(QStringLiteral("auth_token"), QStringLiteral("legacy"));

        // Both readers start before the first is awaited, so they share one attempt and both
        // receive its error.
        auto first = catching(AuthSessionStorage::readRefreshToken());
        auto second = catching(AuthSessionStorage::readRefreshToken());
        QCOMPARE(errorText(QCoro::waitFor(first).error), QStringLiteral("keyring unavailable"));
        QCOMPARE(errorText(QCoro::waitFor(second).error), QStringLiteral("keyring unavailable"));
        QCOMPARE(store->reads.value(kAccess), 1); // the second reader waited for the first
        // The legacy copy is not deleted until the secure write has succeeded; deleting it earlier
        // would lose the token here.
        QCOMPARE(pref(QStringLiteral("auth_token")), std::optional<QString>(QStringLiteral("legacy")));

        // Zero switches the failures off. A failed migration must not be remembered as done, so
        // the next read tries again, and that read itself finds no refresh token.
        store->failing = 0;
        QVERIFY(!awaitValue(AuthSessionStorage::readRefreshToken()));
        QCOMPARE(store->values.value(kAccess), QStringLiteral("legacy"));
        QVERIFY(!PreferenceStore::instance().contains(QStringLiteral("auth_token")));
    }

    void unsavedPreferencesAreReported()
    {
        TestHome home;
        // The support folder's place is taken by a file: no preference can be saved.
        QDir().mkpath(home.root());
        // A file with the folder's name keeps the folder from being created. Its parent must exist
        // first, because opening a file does not create directories.
        QFile blocker(home.supportDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        // The secret store of TestHome works, so the failures in this test come from the
        // preferences. They have to reach the caller and not be swallowed once the tokens are
        // written.
        QVERIFY(awaitOutcome(AuthSessionStorage::storeLoginToken(QStringLiteral("t"), QStringLiteral("1"))).failed());
        QVERIFY(awaitOutcome(AuthSessionStorage::storeDeviceSession(
                                 Json({{"token", "a"}, {"refresh_token", "r"}, {"user_id", 1}})))
                    .failed());
        QVERIFY(awaitOutcome(AuthSessionStorage::clearAuth()).failed());
        QVERIFY(!home.secrets().values.contains(kAccess)); // the secure part of sign-out still ran
    }

    void brokenStoreFallsBack_data()
    {
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("token");     // empty: the read fails
        QTest::addColumn<bool>("hasStoredAuth");
        QTest::newRow("legacy and user") << QStringLiteral("old") << QStringLiteral("1") << QStringLiteral("old") << true;
        QTest::newRow("legacy, no user") << QStringLiteral("old") << QString() << QStringLiteral("old") << false;
        QTest::newRow("user only") << QString() << QStringLiteral("1") << QString() << true;
        QTest::newRow("nothing") << QString() << QString() << QString() << false;
    }
    void brokenStoreFallsBack()
    {
        QFETCH(QString, legacy);
        QFETCH(QString, userId);
        QFETCH(QString, token);
        QFETCH(bool, hasStoredAuth);
        TestHome home;
        // Without an argument or failing keys the fake refuses the reads made here, so what can
        // still be answered comes from the preferences.
        SecureStore::setForTesting(std::make_shared<FailingSecretStore>());
        if (!legacy.isEmpty())
            StorageService::write(QStringLiteral("auth_token"), legacy);
        if (!userId.isEmpty())
            StorageService::write(QStringLiteral("user_id"), userId);

        const auto read = awaitOutcome(AuthSessionStorage::readAccessToken());
        // An empty token column stands for a failed read. With a legacy token at hand the same
        // broken store must not surface as an error.
        if (token.isEmpty()) {
            QCOMPARE(errorText(read.error), QStringLiteral("keyring unavailable"));
        } else {
            QVERIFY(!read.failed());
            QCOMPARE(*read.value, std::optional<QString>(token));
        }
        // While the store is broken the answer follows the user id: "user only" gives true
        // although its token could not be read, and "legacy, no user" gives false although a token
        // was found.
        QCOMPARE(awaitValue(AuthSessionStorage::hasStoredAuth()), hasStoredAuth);
        QVERIFY(awaitOutcome(AuthSessionStorage::readRefreshToken()).failed());
        // A device id that cannot be read or saved is an error; handing out a temporary one would
        // give the same install changing ids.
        QVERIFY(awaitOutcome(AuthSessionStorage::getOrCreateDeviceId()).failed());
        // The legacy copy stays readable while the store is broken.
        QCOMPARE(pref(QStringLiteral("auth_token")).value_or(QString()), legacy);
    }
};

VELINOR_TEST_GUILESS(TstAuthSessionStorage)
#include "tst_auth_session_storage.moc"
