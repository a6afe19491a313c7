/*
 * Checks sign-in from text parsing to logout: pulling a session id out of pasted text, creating a
 * session, polling it, redeeming an activation code and clearing what was stored. Tests that need
 * the network script replies on a fake server, build an AuthService over the shared ApiService,
 * wait for the returned task and then compare the result, the request sent and the stored state.
 * The token sits in the secret store while the user id goes through StorageService, so both places
 * matter when a sign-in succeeds, fails or ends. Expected failures travel as exceptions inside the
 * task outcome and are unpacked into a code and a message.
 */
#include "services/api_service.h"
#include "services/auth_service.h"
#include "services/auth_session_storage.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"
#include "core/clock.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace {

// Turns a task's stored error into a value the tests can compare. The result is empty both when
// there was no error and when the error has another type, so a QVERIFY on it proves that an
// AuthSessionException was raised.
std::optional<AuthSessionException> authFailure(std::exception_ptr error)
{
    try {
        // Rethrowing a null exception_ptr is undefined behaviour, and a task that succeeded may
        // carry one.
        if (error)
            std::rethrow_exception(error);
    } catch (const AuthSessionException &e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

// Qt Test runs the private slots as test cases and pairs each with the slot of the same name plus
// "_data", whose rows it runs one by one. A renamed test therefore needs its data slot renamed
// too.
class TstAuthService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so no row
    // starts with clock changes left by an earlier one.
    void init() { Clock::resetForTesting(); }

    // An empty expected value means the text must be rejected. The accepted ids have "auth_"
    // followed by 8 to 64 lower-case hex digits: the rows try 7 and 65 digits to fail just outside
    // the range, and 8 and 64 to pass on its edges.
    void extractSessionId_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString id = "auth_0123abcd";
        QTest::newRow("bare") << "  auth_0123abcd " << id;
        QTest::newRow("velinor path") << "velinor://auth/auth_0123abcd" << id;
        QTest::newRow("velinor query") << "velinor://auth?session_id=auth_0123abcd" << id;
        QTest::newRow("web page") << "https://api.example/api/auth/app/auth_0123abcd" << id;
        // A bare path is accepted with or without its leading slash, but only under api/auth/app;
        // the same id under api/auth/web yields nothing.
        QTest::newRow("path without scheme") << "/api/auth/app/auth_0123abcd" << id;
        QTest::newRow("relative path") << "api/auth/app/auth_0123abcd" << id;
        QTest::newRow("path without scheme, other segments") << "/api/auth/web/auth_0123abcd" << QString();
        QTest::newRow("upper-case hex") << "auth_0123ABCD" << QString();
        QTest::newRow("seven digits") << "auth_0123abc" << QString();
        QTest::newRow("65 digits") << "auth_" + QString(65, QLatin1Char('a')) << QString();
        QTest::newRow("64 digits") << "auth_" + QString(64, QLatin1Char('a')) << "auth_" + QString(64, QLatin1Char('a'));
        QTest::newRow("other velinor host") << "velinor://login/auth_0123abcd" << QString();
        QTest::newRow("other web path") << "https://api.example/api/auth/web/auth_0123abcd" << QString();
        // The whole text has to be an id or a known link. A valid id followed by anything else is
        // refused, not cut out of the text.
        QTest::newRow("trailing text") << "auth_0123abcd; rm" << QString();
    }
    void extractSessionId()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // A missing id becomes an empty string here, which is how the rejection rows match.
        const auto found = extractAuthSessionId(QVariant(text));
        QCOMPARE(found.value_or(QString()), expected);
    }

    void extractIgnoresNonText() { QVERIFY(!extractAuthSessionId(QVariant(42))); }

    void createSession()
    {
        BackendTestHome home;
        RoutedBackend backend;
        // QVERIFY returns from the test function when it fails, so the server pointer is not
        // dereferenced if the backend did not start.
        QVERIFY(backend.server);
        // The three replies answer the three createAuthSession calls below in this order, so
        // moving a call changes which case it tests.
        backend.server->script("POST", "/api/auth/session",
                               {FakeReply::json({{"session_id", "auth_0123abcd"},
                                                 {"auth_url", " https://bridge.example/a "},
                                                 {"telegram_deep_link", ""},
                                                 {"telegram_web_link", 5}}),
                                FakeReply::json({{"session_id", "sess_0123abcd"}}), FakeReply::error(500)});
        AuthService auth(ApiService::instance());
        const auto session = awaitTask(auth.createAuthSession());
        QVERIFY(session);
        QCOMPARE(session->sessionId, QStringLiteral("auth_0123abcd"));
        // The blanks around the scripted address are trimmed before it is parsed. The optional
        // links are lenient: an empty string or a number leaves that link unset and the session
        // still succeeds.
        QCOMPARE(session->authUrl.value_or(QUrl()), QUrl("https://bridge.example/a"));
        QVERIFY(!session->telegramDeepLink);
        QVERIFY(!session->telegramWebLink);
        QVERIFY(!awaitTask(auth.createAuthSession())); // id without "auth_"
        QVERIFY(!awaitTask(auth.createAuthSession())); // server error
    }

    void pollOutcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code"); // empty: pending
        QTest::addColumn<QString>("message");
        QTest::newRow("pending") << 200 << QByteArray("{\"status\":\"pending\"}") << QString() << QString();
        // A successful reply that is no JSON object counts as still pending, so polling can go on
        // instead of ending the sign-in.
        QTest::newRow("not an object") << 200 << QByteArray("[]") << QString() << QString();
        QTest::newRow("consumed") << 200 << QByteArray("{\"status\":\"consumed\"}") << "consumed"
                                  << "Эта ссылка входа уже использована. Начни вход заново.";
        QTest::newRow("unknown status") << 200 << QByteArray("{\"status\":\"weird\"}") << "weird"
                                        << "Не получилось завершить вход. Начни вход заново.";
        QTest::newRow("404 no_session_id") << 404 << QByteArray("{\"error\":\"no_session_id\"}") << "no_session_id"
                                           << "Сессия входа не передалась. Начни вход заново.";
        // For this code the server's own message replaces the built-in text used in the row above.
        QTest::newRow("404 with message") << 404 << QByteArray("{\"error\":\"no_session_id\",\"message\":\"Нет\"}")
                                          << "no_session_id" << "Нет";
        // With no "error" field in the body, the failure code comes from "status".
        QTest::newRow("410 expired status") << 410 << QByteArray("{\"status\":\"expired\"}") << "expired"
                                            << "Ссылка входа истекла. Начни вход заново.";
        // An authorized reply lacking its token is reported as a network failure, and the user id
        // it does carry must not be stored.
        QTest::newRow("authorized without token") << 200 << QByteArray("{\"status\":\"authorized\",\"user_id\":7}")
                                                  << "network"
                                                  << "Не получилось проверить вход. Проверь интернет и попробуй ещё раз.";
        QTest::newRow("html error") << 502 << QByteArray() << "network"
                                    << "Не получилось проверить вход. Проверь интернет и попробуй ещё раз.";
    }
    void pollOutcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        QFETCH(QString, message);
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // An empty body in a row selects an HTML reply with that status, standing for an error
        // page that is not JSON.
        backend.server->script("GET", "/api/auth/session",
                               {body.isEmpty() ? FakeReply::html(status) : FakeReply::text(body, "application/json", status)});
        AuthService auth(ApiService::instance());
        const auto outcome = awaitOutcome(auth.pollAuthSession("auth_0123abcd"));
        QCOMPARE(backend.server->requests("/api/auth/session").first().query.queryItemValue("session_id"),
                 QStringLiteral("auth_0123abcd"));
        if (code.isEmpty()) {
            QVERIFY(!outcome.failed());
            // Two layers are checked: the task finished without an error, and the optional sign-in
            // inside its value is empty, which means pending.
            QVERIFY(!*outcome.value);
        } else {
            const auto failure = authFailure(outcome.error);
            QVERIFY(failure);
            QCOMPARE(failure->code(), code);
            QCOMPARE(failure->message(), message);
        }
        QVERIFY(!home.secrets->values.contains(AuthSessionStorage::kAccessTokenKey)); // nothing stored
        QVERIFY(!StorageService::read("user_id"));
    }

    void pollAuthorizedStoresSignIn()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        backend.server->script("GET", "/api/auth/session",
                               {FakeReply::json({{"status", "authorized"}, {"token", "tok-1"}, {"user_id", 42}})});
        AuthService auth(ApiService::instance());
        const auto result = awaitTask(auth.pollAuthSession("auth_0123abcd"));
        QVERIFY(result);
        QCOMPARE(result->token, QStringLiteral("tok-1"));
        // The user id keeps its JSON type in the result, is stored as the text "42", and getUserId
        // reads it back as the integer 42.
        QCOMPARE(result->userId, Json(42));
        QCOMPARE(home.secrets->values.value(AuthSessionStorage::kAccessTokenKey), QStringLiteral("tok-1"));
        QCOMPARE(StorageService::read("user_id").value_or(QString()), QStringLiteral("42"));
        QCOMPARE(awaitTask(AuthService::getUserId()).value_or(0), 42);
    }

    // Hyphens and blanks are dropped before the code is checked, and exactly eight digits must
    // remain. Letters are not dropped: "12345678a" is refused although it contains eight digits.
    void redeemCode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent"); // empty: rejected without a request
        QTest::newRow("hyphen") << "1234-5678" << "12345678";
        QTest::newRow("blank") << " 1234 5678 " << "12345678";
        QTest::newRow("seven digits") << "1234567" << QString();
        QTest::newRow("letter") << "12345678a" << QString();
        QTest::newRow("letters") << "abcdefgh" << QString();
    }
    void redeemCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        backend.server->script("POST", "/api/auth/activation",
                               {FakeReply::json({{"status", "authorized"}, {"token", "tok-2"}, {"user_id", "9"}})});
        AuthService auth(ApiService::instance());
        const auto outcome = awaitOutcome(auth.redeemActivationCode(typed));
        if (sent.isEmpty()) {
            const auto failure = authFailure(outcome.error);
            QVERIFY(failure);
            QCOMPARE(failure->code(), QStringLiteral("invalid_activation_code"));
            QCOMPARE(failure->message(), QStringLiteral("Введите 8 цифр из сообщения бота."));
            // A reply is scripted for the refused rows as well, so a count of zero shows that the
            // check happens before any request is sent.
            QCOMPARE(backend.server->count("/api/auth/activation"), 0);
            // Without this return, the code below would take the first of an empty list of
            // requests.
            return;
        }
        QVERIFY(!outcome.failed());
        // The body is compared byte for byte, so added spaces or further fields in the JSON would
        // fail the test.
        QCOMPARE(backend.server->requests("/api/auth/activation").first().body,
                 QByteArray("{\"code\":\"") + sent.toUtf8() + "\"}");
        // Here the server sends the user id as a string, while the polling test sends a number;
        // both forms end up stored as plain text.
        QCOMPARE(StorageService::read("user_id").value_or(QString()), QStringLiteral("9"));
    }

    void redeemFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // Unlike the polling row with a message, the server's "x" is ignored here and the built-in
        // text is shown.
        QTest::newRow("rate limited") << 429 << QByteArray("{\"error\":\"activation_rate_limited\",\"message\":\"x\"}")
                                      << "activation_rate_limited"
                                      << "Слишком много попыток. Подождите 15 минут и запросите новый код.";
        QTest::newRow("no user id") << 200 << QByteArray("{\"status\":\"authorized\",\"token\":\"t\"}")
                                    << "invalid_response" << "Сервер вернул некорректный ответ. Попробуйте ещё раз.";
        QTest::newRow("non-JSON error") << 500 << QByteArray() << "network"
                                        << "Не получилось проверить код. Проверьте интернет и попробуйте ещё раз.";
    }
    void redeemFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        QFETCH(QString, message);
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        backend.server->script("POST", "/api/auth/activation",
                               {body.isEmpty() ? FakeReply::html(status) : FakeReply::text(body, "application/json", status)});
        AuthService auth(ApiService::instance());
        // The code is well formed, so the local digit check passes and the failure has to come
        // from the scripted reply.
        const auto failure = authFailure(awaitOutcome(auth.redeemActivationCode("12345678")).error);
        QVERIFY(failure);
        QCOMPARE(failure->code(), code);
        QCOMPARE(failure->message(), message);
        // This matters most for the row without a user id: its reply does contain a token, which
        // must not be kept from an incomplete sign-in.
        QVERIFY(!home.secrets->values.contains(AuthSessionStorage::kAccessTokenKey));
    }

    // Fills all three places by hand, without signing in first, so the test depends on logout
    // alone: the token and the cached profile in the secret store, and the user id in
    // StorageService.
    void logoutClearsEverything()
    {
        BackendTestHome home;
        home.secrets->values.insert(AuthSessionStorage::kAccessTokenKey, "a");
        home.secrets->values.insert(ApiService::kCachedMeKey, "{}");
        StorageService::write("user_id", "7");
        AuthService auth(ApiService::instance());
        awaitTask(auth.logout());
        QVERIFY(!home.secrets->values.contains(AuthSessionStorage::kAccessTokenKey));
        QVERIFY(!home.secrets->values.contains(ApiService::kCachedMeKey));
        QVERIFY(!StorageService::read("user_id"));
        QCOMPARE(lastReason(), QStringLiteral("manual_logout"));
    }

private:
    // Reads the reason from the newest "api.auth.cleared" event. With no such event it returns an
    // empty string, so the comparison fails cleanly instead of reading from an empty list.
    static QString lastReason()
    {
        const auto events = loggedEvents("api.auth.cleared");
        return events.isEmpty() ? QString() : QString::fromStdString(events.last()["data"]["reason"].get<std::string>());
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included below, after
// the class definition.
VELINOR_TEST_GUILESS(TstAuthService)
#include "tst_auth_service.moc"
