/*
 * Takes a stored sign-in through token rotation, device session replies, conditional changes,
 * sign-out and the move of a legacy token. Tokens sit in home.secrets and the user id in
 * StorageService, so a test seeds one or both, awaits a call of AuthSessionStorage and then looks
 * at what is left. Each case builds its own BackendTestHome before the first storage call, which
 * keeps the cases apart. Refused changes are compared with a copy of the secrets taken beforehand,
 * so a half-finished write would show.
 */
#include "core/format_error.h"
#include "services/auth_session_storage.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/session_keys.h"
#include "support/test_runner.h"

#include <QTest>

namespace {
// Returns the message of a FormatError, or a null string when the task ends well, so one
// comparison covers accepted and refused replies. An exception of another type is not caught here.
QString formatFailure(QCoro::Task<> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const FormatError &error) {
        return error.message();
    }
    return QString();
}
} // namespace

// The token storage the device session relies on.
class TstAuthSessionRotation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rotationProposesOneReplacement()
    {
        BackendTestHome home;
        QVERIFY(!awaitTask(AuthSessionStorage::prepareRefreshRotation()));
        QVERIFY(home.secrets->values.isEmpty());

        home.secrets->values.insert(kRefresh, "refresh-1");
        const auto first = awaitTask(AuthSessionStorage::prepareRefreshRotation());
        // No reply is stored between the two calls, as in a retry. The second has to find the
        // pending value the first one saved and propose it again.
        const auto second = awaitTask(AuthSessionStorage::prepareRefreshRotation());
        QVERIFY(first && second);
        QCOMPARE(first->refreshToken, QStringLiteral("refresh-1"));
        QCOMPARE(second->replacementToken, first->replacementToken);
        // After the prefix come 64 characters of the unpadded base64url alphabet; at 6 bits each
        // they can hold 48 bytes.
        QVERIFY(QRegularExpression("^fzt_e8\\.[A-Za-z0-9_-]{64}$").match(first->replacementToken).hasMatch());

        // A pending value equal to the current token is replaced.
        home.secrets->values.insert(kPending, "refresh-1");
        const auto third = awaitTask(AuthSessionStorage::prepareRefreshRotation());
        QVERIFY(third->replacementToken != QStringLiteral("refresh-1"));
        QCOMPARE(home.secrets->values.value(kPending), third->replacementToken);
    }

    void deviceSessionReplies_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("storedUser");
        QTest::newRow("numeric user") << "{\"token\":\" a \",\"refresh_token\":\"r\",\"user_id\":7}" << QString() << "7";
        // A number is accepted as the user id but not as the token: 5 is refused, not turned into
        // text.
        QTest::newRow("numeric token") << "{\"token\":5,\"refresh_token\":\"r\",\"user_id\":7}"
                                       << "Incomplete device session response" << QString();
        QTest::newRow("blank refresh") << "{\"token\":\"a\",\"refresh_token\":\"  \",\"user_id\":7}"
                                       << "Incomplete device session response" << QString();
        QTest::newRow("no user") << "{\"token\":\"a\",\"refresh_token\":\"r\"}" << "Incomplete device session response"
                                 << QString();
        // This reply is complete but names user 9 while 8 is stored, so it fails with a message of
        // its own and 8 stays.
        QTest::newRow("other user") << "{\"token\":\"a\",\"refresh_token\":\"r\",\"user_id\":\"9\"}"
                                    << "Device session user mismatch" << "8";
    }
    void deviceSessionReplies()
    {
        QFETCH(QString, reply);
        QFETCH(QString, error);
        QFETCH(QString, storedUser);
        BackendTestHome home;
        // The expected error also selects the setup: the mismatch row alone starts with a stored
        // user, so in the other rows the reply's id has nothing to clash with.
        if (error == "Device session user mismatch")
            StorageService::write("user_id", "8");
        home.secrets->values.insert(kPending, "pending");
        const auto before = home.secrets->values;
        QCOMPARE(formatFailure(AuthSessionStorage::storeDeviceSession(*json::parse(reply.toUtf8()))), error);
        if (!error.isEmpty()) {
            QCOMPARE(home.secrets->values, before);
        } else {
            QCOMPARE(home.secrets->values.value(kAccess), QStringLiteral("a"));
            QCOMPARE(home.secrets->values.value(kRefresh), QStringLiteral("r"));
            QVERIFY(!home.secrets->values.contains(kPending));
        }
        // An absent id becomes an empty string, which equals the null string of the refused rows
        // because QString compares null and empty as equal.
        QCOMPARE(StorageService::read("user_id").value_or(QString()), storedUser);
    }

    // A store or a sign-out that answers an earlier stored sign-in runs only
    // while that sign-in is still the stored one.
    void changesForAnEarlierSignIn_data()
    {
        QTest::addColumn<QString>("expectedRefresh");
        QTest::addColumn<QString>("expectedAccess");
        QTest::addColumn<bool>("applies");
        QTest::newRow("rotated token still stored") << "refresh-1" << QString() << true;
        QTest::newRow("rotated token replaced") << "refresh-0" << QString() << false;
        QTest::newRow("refused access token still stored") << QString() << "access-1" << true;
        QTest::newRow("refused access token replaced") << QString() << "access-0" << false;
        // The literal "" arrives as an empty string that is not null, so this row does set a
        // refresh expectation. It differs from the stored refresh-1, and the matching access-1
        // does not outweigh that.
        QTest::newRow("login token expected, session stored") << "" << "access-1" << false;
    }
    void changesForAnEarlierSignIn()
    {
        QFETCH(QString, expectedRefresh);
        QFETCH(QString, expectedAccess);
        QFETCH(bool, applies);
        StoredSignInExpectation expected;
        // Null means "leave the field unset", and an unset field is not compared: the first row
        // applies although it says nothing about access-1.
        if (!expectedRefresh.isNull())
            expected.refreshToken = expectedRefresh;
        if (!expectedAccess.isNull())
            expected.accessToken = expectedAccess;
        const Json reply = {{"token", "access-2"}, {"refresh_token", "refresh-2"}, {"user_id", 7}};
        // A store and a sign-out must decide alike for the same expectation. Each pass needs a
        // fresh home, since an applied change removes or replaces the tokens the next pass
        // expects.
        for (const bool signOut : {false, true}) {
            BackendTestHome home;
            home.secrets->values.insert(kAccess, "access-1");
            home.secrets->values.insert(kRefresh, "refresh-1");
            StorageService::write("user_id", "7");
            const auto before = home.secrets->values;
            const bool applied = signOut ? awaitTask(AuthSessionStorage::clearAuthIf(expected))
                                         : awaitTask(AuthSessionStorage::storeDeviceSessionIf(reply, expected));
            QCOMPARE(applied, applies);
            if (!applies)
                QCOMPARE(home.secrets->values, before);
            else if (signOut)
                QVERIFY(!home.secrets->values.contains(kAccess) && !StorageService::read("user_id"));
            else
                QCOMPARE(home.secrets->values.value(kRefresh), QStringLiteral("refresh-2"));
        }
    }

    void signOutKeepsInstallId()
    {
        BackendTestHome home;
        const QString id = awaitTask(AuthSessionStorage::getOrCreateDeviceId());
        QVERIFY(QRegularExpression("^install\\.[A-Za-z0-9_-]{32}$").match(id).hasMatch());
        awaitTask(AuthSessionStorage::storeLoginToken("access", "7"));
        QVERIFY(awaitTask(AuthSessionStorage::hasStoredAuth()));
        awaitTask(AuthSessionStorage::clearAuth());
        QVERIFY(!awaitTask(AuthSessionStorage::hasStoredAuth()));
        // The install id belongs to the device and not to the sign-in, so sign-out must leave it
        // in place.
        QCOMPARE(awaitTask(AuthSessionStorage::getOrCreateDeviceId()), id);
    }

    void legacyTokenMovesToSecureStore()
    {
        BackendTestHome home;
        StorageService::write("auth_token", "old-token");
        StorageService::write("user_id", "7");
        // This read performs the move: it returns the old token, saves it under kAccess and takes
        // the preference away.
        QCOMPARE(awaitTask(AuthSessionStorage::readAccessToken()), std::optional<QString>("old-token"));
        QCOMPARE(home.secrets->values.value(kAccess), QStringLiteral("old-token"));
        QVERIFY(!StorageService::read("auth_token"));
        QVERIFY(awaitTask(AuthSessionStorage::hasStoredAuth()));
    }
};

// A Q_OBJECT class declared in a .cpp file needs its generated .moc included in that same file,
// after the class.
VELINOR_TEST_GUILESS(TstAuthSessionRotation)
#include "tst_auth_session_rotation.moc"
