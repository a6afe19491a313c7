/*
 * Exercises how ApiService keeps a sign-in alive and how it ends one. A request carries the stored
 * access token; a 401 starts a device refresh that proposes a replacement token, and on success
 * the request is repeated once with the new access token. On failure the caller gets the 401 with
 * a mark telling how the recovery went. A login token without a refresh token is traded for a
 * device session by ensureDeviceSession. The refresh in flight, the secret store and the
 * preferences are shared by ApiService instances, so several tests hold replies back to make
 * callers, refreshes and sign-outs overlap.
 */
#include "core/clock.h"
#include "platform/auth_secret_store.h"
#include "services/api_service.h"
#include "services/auth_session_storage.h"
#include "services/external_connection_service.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/session_backend.h"
#include "support/session_keys.h"
#include "support/test_runner.h"

#include <QTest>

namespace {
// Leaves the refresh key absent when the refresh argument is empty, which makes the state "login
// token only". The install id and the plain cached_me_v1 entry are there for the sign-out checks:
// the first must survive, the second must go.
void storeDeviceSession(BackendTestHome &home, const QString &access, const QString &refresh, const QString &user)
{
    home.secrets->values.insert(kAccess, access);
    if (!refresh.isEmpty())
        home.secrets->values.insert(kRefresh, refresh);
    home.secrets->values.insert(kDevice, "install.keep-me");
    StorageService::write("user_id", user);
    StorageService::write("cached_me_v1", "{\"user_id\":7}");
}

// /api/me answers 200 only to the given access token.
void serveProfileFor(FakeBackend &server, const QByteArray &access)
{
    // The handler runs after this function has returned, so it holds its own copy of the token. A
    // token that is never issued, such as "never", makes each profile request end in 401.
    server.on("GET", "/api/me", [access](const RecordedRequest &request) {
        if (request.header("Authorization") != "Bearer " + access)
            return FakeReply::error(401, "unauthorized");
        return FakeReply::json({{"user_id", 7}});
    });
}

// Runs the task and hands back its HTTP error, or nothing if it succeeded. Exceptions of other
// types pass through, so they are not mistaken for the expected failure.
std::optional<HttpClientError> failureOf(QCoro::Task<Json> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const HttpClientError &error) {
        return error;
    }
    return std::nullopt;
}

// Reads the recovery outcome that ApiService leaves in the extra options of the error. The result
// is an empty string when no recovery was tried.
QString mark(const HttpClientError &error)
{
    return error.options().extra.value(ApiService::kAuthRecoveryKey).toString();
}

// GET /api/me that counts the 401s it receives before the recovery sees them.
ApiService::RequestFunction countedProfileRequest(std::shared_ptr<int> unauthorized)
{
    // The counter pointer lives in the lambda object and not in the coroutine's frame, so the
    // function object must outlive the calls it has started.
    return [unauthorized](HttpClient &client) -> QCoro::Task<HttpResponse> {
        HttpRequestOptions options;
        options.path = QStringLiteral("/api/me");
        try {
            co_return co_await client.request(std::move(options));
        } catch (const HttpClientError &error) {
            // The error is counted and then thrown on unchanged, since the recovery in
            // _requestWithRoute needs to see the 401 to start a refresh.
            if (error.statusCode() == 401)
                ++*unauthorized;
            throw;
        }
    };
}

// A secure store that tells before each write begins.
class WatchedSecretStore : public InMemorySecretStore {
public:
    // May be empty. It runs inside the write, before the value reaches the map, so a test can
    // start a competing action at exactly that point.
    std::function<void(const QString &key)> beforeWrite;
    // Key and value are taken by value, so they stay alive in the coroutine's frame while the
    // write is suspended.
    QCoro::Task<> write(QString key, QString value) override
    {
        if (beforeWrite)
            beforeWrite(key);
        co_await InMemorySecretStore::write(key, value);
    }
};

// Neither a whole sign-in nor any part of one is stored.
bool signInAbsent(const InMemorySecretStore &store)
{
    // The pending replacement counts as part of a sign-in, because it could be proposed again
    // later. The install id is not checked, as a sign-out keeps it.
    return !store.values.contains(kAccess) && !store.values.contains(kRefresh) && !store.values.contains(kPending)
        && !StorageService::read("user_id");
}

} // namespace

class TstApiAuth : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failed check in init makes Qt Test skip the test function, so unusable test certificates
    // show up here and not as puzzling request failures.
    void init() { QVERIFY(TestPki::shared().isValid()); }

    // Every request reads the token anew; without one there is no header.
    void bearerReadPerRequest()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // This single scripted reply answers all three calls below.
        backend.server->script("GET", "/api/plans", {FakeReply::json(Json::array())});
        ApiService api;
        awaitTask(api.get("/api/plans"));
        // The spaces around the stored token must be trimmed: " token-a " has to become "Bearer
        // token-a".
        home.secrets->values.insert(kAccess, " token-a ");
        awaitTask(api.get("/api/plans"));
        home.secrets->values.insert(kAccess, "token-b");
        // The number 2 is sent as the text "2", and the space in "a b" has to survive encoding,
        // hence the decoded comparison below.
        awaitTask(api.get("/api/plans", Json{{"page", 2}, {"q", "a b"}}));
        const auto requests = backend.server->requests("/api/plans");
        QCOMPARE(requests.size(), 3);
        QVERIFY(requests[0].header("Authorization").isEmpty());
        QCOMPARE(requests[1].header("Authorization"), QByteArray("Bearer token-a"));
        QCOMPARE(requests[2].header("Authorization"), QByteArray("Bearer token-b"));
        QCOMPARE(requests[2].query.queryItemValue("page"), QStringLiteral("2"));
        QCOMPARE(requests[2].query.queryItemValue("q", QUrl::FullyDecoded), QStringLiteral("a b"));
    }

    // Two requests of two callers of the process's ApiService get 401 at once:
    // one refresh, each repeated once.
    void concurrentUnauthorizedShareOneRefresh()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        storeDeviceSession(home, "access-1", "refresh-1", "7");
        serveProfileFor(*backend.server, "access-2");
        backend.server->on("POST", "/api/auth/device/refresh", [](const RecordedRequest &request) {
            // Returns the proposed replacement as the new refresh token. ApiService treats any
            // other value as a rejection, as the "wrong replacement" row further down shows.
            FakeReply reply = FakeReply::json({{"token", "access-2"},
                                               {"refresh_token", request.json()["replacement_token"]},
                                               {"user_id", 7}});
            // Keeps the refresh open long enough for the second 401 to arrive and join it.
            reply.delay = std::chrono::milliseconds(150);
            return reply;
        });
        ApiService &api = ApiService::instance();
        // QCoro tasks start running when they are called, so both requests are under way before
        // the first co_await. Awaiting each call directly would run them one after the other.
        auto both = [](ApiService &a, ApiService &b) -> QCoro::Task<std::pair<Json, Json>> {
            auto one = a.get("/api/me");
            auto two = b.get("/api/me");
            Json r1 = co_await std::move(one);
            Json r2 = co_await std::move(two);
            co_return std::pair<Json, Json>{r1, r2};
        };
        const auto [r1, r2] = awaitTask(both(api, api));
        QCOMPARE(r1["user_id"].get<int>(), 7);
        QCOMPARE(r2["user_id"].get<int>(), 7);
        QCOMPARE(backend.server->count("/api/auth/device/refresh"), 1);
        // Two requests refused with 401 plus two repeats with the new token make four.
        QCOMPARE(backend.server->count("/api/me"), 4);

        const Json refreshBody = backend.server->requests("/api/auth/device/refresh").first().json();
        QCOMPARE(QString::fromStdString(refreshBody["refresh_token"].get<std::string>()), QStringLiteral("refresh-1"));
        const QString replacement = QString::fromStdString(refreshBody["replacement_token"].get<std::string>());
        // The prefix has 7 characters, so a length of 71 leaves 64 for the rest of the token.
        QVERIFY(replacement.startsWith("fzt_e8.") && replacement.size() == 71);
        QCOMPARE(home.secrets->values.value(kAccess), QStringLiteral("access-2"));
        QCOMPARE(home.secrets->values.value(kRefresh), replacement);
        // Once the replacement has become the refresh token, the pending copy must be gone, or it
        // would be proposed again at the next refresh.
        QVERIFY(!home.secrets->values.contains(kPending));
        QCOMPARE(loggedEventNames("api.auth."), QStringList{"api.auth.device_refresh.success"});
    }

    // The application's ApiService and a screen's own one both get 401 while the
    // refresh is still unanswered: one refresh for the process, both repeat.
    void twoInstancesShareOneRefresh()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        SessionBackend session(*backend.server);
        storeDeviceSession(home, "access-1", "refresh-1", "7");
        // The backend knows this session, but then stops accepting its access token. Requests get
        // 401 while refresh-1 is still good, and the reply to the refresh is held back until the
        // test lets it go.
        session.setSession("access-1", "refresh-1");
        session.expireAccess();
        session.holdRefreshes = true;

        ApiService screenApi;
        // Shared by both request functions, so it reaches 2 only when both callers have seen their
        // 401.
        auto unauthorized = std::make_shared<int>(0);
        BackgroundTask<ApiResponseWithRoute> one(
            ApiService::instance()._requestWithRoute(countedProfileRequest(unauthorized), "api.get_me"));
        BackgroundTask<ApiResponseWithRoute> two(
            screenApi._requestWithRoute(countedProfileRequest(unauthorized), "api.get_me"));
        // Both 401s must be in before the refresh is answered. Otherwise the second caller could
        // simply pick up the new token, and the test would pass without any sharing.
        QTRY_COMPARE_WITH_TIMEOUT(*unauthorized, 2, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(backend.server->heldCount(SessionBackend::kRefreshPath) >= 1, 60000);
        QVERIFY(ApiService::refreshInFlight());
        session.holdRefreshes = false;
        // The comma expression releases held replies at each poll and only then asks whether both
        // tasks are done, so a reply that is held late cannot block the wait.
        QTRY_VERIFY_WITH_TIMEOUT((backend.server->releaseHeld(), one.done() && two.done()), 60000);

        QCOMPARE(backend.server->count(SessionBackend::kRefreshPath), 1);
        // The total alone would not show an overlap, so the backend's own peak of simultaneous
        // refreshes is checked as well.
        QCOMPARE(session.mostRefreshesAtOnce, 1);
        for (const auto *task : {&one, &two}) {
            QVERIFY2(!(*task->outcome)->failed(), qPrintable(errorText((*task->outcome)->error)));
            QCOMPARE((*task->outcome)->value->response.statusCode, 200);
        }
        QVERIFY(!ApiService::refreshInFlight());
        // The stored pair must equal the pair the backend now accepts, which shows that the tokens
        // were saved and not just used for the repeats.
        QCOMPARE(home.secrets->values.value(kAccess), session.access);
        QCOMPARE(home.secrets->values.value(kRefresh), session.refresh);
        QCOMPARE(StorageService::read("user_id"), std::optional<QString>("7"));
        QVERIFY(loggedEvents("api.auth.cleared").isEmpty());
    }

    // A sign-out that comes while an accepted refresh is being stored leaves
    // nothing of the sign-in behind.
    void signOutDuringRefreshStoreLeavesNothing()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        SessionBackend session(*backend.server);
        auto store = std::make_shared<WatchedSecretStore>();
        // Replaces the store that BackendTestHome provides, so the checks below look at this store
        // and not at home.secrets.
        AuthSessionStorage::setSecretStoreForTesting(store);
        store->values.insert(kAccess, "access-1");
        store->values.insert(kRefresh, "refresh-1");
        StorageService::write("user_id", "7");
        session.setSession("access-1", "refresh-1");

        std::optional<BackgroundTask<void>> signOut;
        // Starts the sign-out when the refresh token is about to be written, in the middle of
        // storing the new session. The check on signOut makes it happen once, even if the key is
        // written again.
        store->beforeWrite = [&signOut](const QString &key) {
            if (key == kRefresh && !signOut)
                signOut.emplace(ApiService::clearStoredAuth("manual_logout"));
        };
        ApiService api;
        // The backend did accept the refresh, so the outcome remains "refreshed" although the
        // sign-out overtakes the storing.
        QCOMPARE(awaitTask(api._refreshDeviceSession()), AuthRefreshOutcome::refreshed);
        QVERIFY(signOut);
        QTRY_VERIFY_WITH_TIMEOUT(signOut->done(), 60000);
        QVERIFY(!(*signOut->outcome)->failed());
        // Writes may still be running after both tasks have ended. Looking at the store sooner
        // could miss a token that lands late.
        QTRY_VERIFY_WITH_TIMEOUT(!fakeSecretStoresBusy(), 60000);
        QVERIFY2(signInAbsent(*store), qPrintable(QStringList(store->values.keys()).join(',')));
    }

    // A refusal that answers a token of an earlier sign-in, arriving after the
    // user signed out and in again, leaves the new sign-in alone.
    void lateRefusalOfOldTokenKeepsNewSignIn_data()
    {
        // Names the request whose refusal is kept back until the user has signed in again.
        QTest::addColumn<QString>("late");
        QTest::newRow("refresh refused") << QString::fromLatin1(SessionBackend::kRefreshPath);
        QTest::newRow("profile refused") << QString::fromLatin1(SessionBackend::kProfilePath);
    }
    void lateRefusalOfOldTokenKeepsNewSignIn()
    {
        QFETCH(QString, late);
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        SessionBackend session(*backend.server);
        storeDeviceSession(home, "access-1", "refresh-1", "7");
        // The backend has moved on: neither token of the stored session counts.
        session.setSession("access-9", "refresh-9");
        // Both kinds of reply are held at first, so the test decides which one stays open across
        // the sign-out.
        session.holdRefreshes = true;
        session.holdProfiles = true;

        ApiService api;
        BackgroundTask<std::optional<UserModel>> fetch(api.getMe());
        // For the profile row the first request itself is kept waiting, and later profile replies
        // are no longer held. For the refresh row the profile's 401 must be let through first,
        // because it is what makes ApiService send the refresh that is then held.
        if (late == SessionBackend::kProfilePath) {
            QTRY_VERIFY_WITH_TIMEOUT(backend.server->heldCount(late) == 1, 60000);
            session.holdProfiles = false;
        } else {
            session.holdProfiles = false;
            backend.server->releaseHeld();
            QTRY_VERIFY_WITH_TIMEOUT(backend.server->heldCount(late) == 1, 60000);
        }
        // The sign-out and the new login both finish while the old reply is still held, so the
        // refusal released below answers a token that is no longer stored.
        awaitTask(ApiService::clearStoredAuth("manual_logout"));
        const QString login = session.issueLogin();
        awaitTask(AuthSessionStorage::storeLoginToken(login, "7"));

        session.holdRefreshes = false;
        QTRY_VERIFY_WITH_TIMEOUT((backend.server->releaseHeld(), fetch.done()), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!fakeSecretStoresBusy(), 60000);
        // The user id is 7 before and after, so it cannot tell the two sign-ins apart; the access
        // token can.
        QCOMPARE(home.secrets->values.value(kAccess), login);
        QCOMPARE(StorageService::read("user_id"), std::optional<QString>("7"));
        const auto cleared = loggedEventData("api.auth.cleared");
        // The single event is the test's own sign-out. A second one would mean that the late
        // refusal had cleared the new login.
        QCOMPARE(cleared.size(), 1);
        QCOMPARE(cleared[0]["reason"], Json("manual_logout"));
    }

    // Outcomes of a refresh for replies good and bad.
    void refreshOutcomes_data()
    {
        // A 401, or a 200 whose content is not the expected object, is final and signs the user
        // out. A 503, cut-off JSON, a lost connection or silence says nothing about the token and
        // leaves the sign-in in place. The last column is empty for rejections, which log no
        // deferred event.
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("deferredType");
        // Correct in every field but one: the refresh token is not the replacement that was
        // proposed.
        const Json wrong = {{"token", "access-2"}, {"refresh_token", "not-the-replacement"}, {"user_id", 7}};
        QTest::newRow("wrong replacement") << FakeReply::json(wrong) << "rejected" << QString();
        QTest::newRow("401") << FakeReply::error(401, "invalid_refresh_token") << "rejected" << QString();
        QTest::newRow("HTML page 200") << FakeReply::html(200) << "rejected" << QString();
        QTest::newRow("list") << FakeReply::json(Json::array({1})) << "rejected" << QString();
        QTest::newRow("empty body") << FakeReply::text("", "application/json") << "rejected" << QString();
        QTest::newRow("HTML 503") << FakeReply::html(503) << "transientFailure" << "badResponse";
        QTest::newRow("broken JSON") << FakeReply::text("{", "application/json") << "transientFailure" << "unknown";
        QTest::newRow("dropped connection") << FakeReply::close() << "transientFailure" << "unknown";
        QTest::newRow("silent") << FakeReply::hang() << "transientFailure" << "receiveTimeout";
    }
    void refreshOutcomes()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QString, outcome);
        QFETCH(QString, deferredType);
        BackendTestHome home;
        // Five limits of 1.5 seconds make 7.5 seconds; at a scale of 0.1 the silent row waits
        // about 0.75 seconds. The other rows keep normal timing.
        if (reply.action == FakeReply::Action::hang)
            Clock::setDelayScaleForTesting(0.1); // five 1.5-second receive limits
        RoutedBackend backend;
        QVERIFY(backend.server);
        storeDeviceSession(home, "access-1", "refresh-1", "7");
        ExternalConnectionService::instance().setManagedPrivateSource(QString("7"), "https://nl.example.test/sub/x");
        serveProfileFor(*backend.server, "access-2");
        backend.server->script("POST", "/api/auth/device/refresh", {reply});

        ApiService api;
        const auto failure = failureOf(api.get("/api/me"));
        QVERIFY(failure);
        // The caller sees the 401 of its own request, even when the refresh failed with a 503 or
        // without any status. What became of the refresh is told by the mark alone.
        QCOMPARE(failure->statusCode(), std::optional<int>(401));
        QCOMPARE(mark(*failure), outcome);
        // Without a new token a repeat would be pointless, so the profile is requested just once.
        QCOMPARE(backend.server->count("/api/me"), 1);

        if (outcome == "rejected") {
            // Signed out: tokens, user id and profile cache gone, install id kept.
            QVERIFY(!home.secrets->values.contains(kAccess));
            QVERIFY(!home.secrets->values.contains(kRefresh));
            QVERIFY(!home.secrets->values.contains(kPending));
            QCOMPARE(home.secrets->values.value(kDevice), QStringLiteral("install.keep-me"));
            QVERIFY(!StorageService::read("user_id"));
            QVERIFY(!StorageService::read("cached_me_v1"));
            // The source was set for user 7 at the start, and it must not outlast that user's
            // sign-in.
            QVERIFY(!ExternalConnectionService::instance().managedPrivateSource());
            const auto cleared = loggedEvents("api.auth.cleared");
            QCOMPARE(cleared.size(), 1);
            // Comparing the whole object as text also catches a field that should not be logged.
            QCOMPARE(QString::fromUtf8(json::dumpCompact(cleared[0]["data"])),
                     QStringLiteral("{\"reason\":\"device_refresh_rejected\",\"secureDeleteSucceeded\":true}"));
            QVERIFY(loggedEvents("api.auth.device_refresh.deferred").isEmpty());
            return;
        }
        // Nothing cleared; the pending replacement stays and is proposed again.
        QCOMPARE(home.secrets->values.value(kAccess), QStringLiteral("access-1"));
        QCOMPARE(home.secrets->values.value(kRefresh), QStringLiteral("refresh-1"));
        // After a lost reply the client cannot know whether the backend took the replacement.
        // Keeping it lets the next attempt propose the same token, so both sides can still agree.
        const QString pending = home.secrets->values.value(kPending);
        QVERIFY(pending.startsWith("fzt_e8."));
        QCOMPARE(StorageService::read("user_id"), std::optional<QString>("7"));
        const auto deferred = loggedEvents("api.auth.device_refresh.deferred");
        QCOMPARE(deferred.size(), 1);
        QCOMPARE(json::string(deferred[0]["data"], "type").value_or(QString()), deferredType);
        QVERIFY(loggedEvents("api.auth.cleared").isEmpty());

        // The second refresh succeeds by returning the pending token. Here user_id is the text "7"
        // instead of a number, and it must be accepted as the same user.
        backend.server->script("POST", "/api/auth/device/refresh",
                               {FakeReply::json({{"token", "access-2"}, {"refresh_token", pending.toStdString()}, {"user_id", "7"}})});
        QCOMPARE(awaitTask(api.get("/api/me"))["user_id"].get<int>(), 7);
        const auto refreshes = backend.server->requests("/api/auth/device/refresh");
        // The last refresh must carry the token saved during the failed one, not a newly made one.
        QCOMPARE(refreshes.last().json()["replacement_token"].get<std::string>(), pending.toStdString());
        QCOMPARE(home.secrets->values.value(kRefresh), pending);
    }

    // A 401 with only a login token: nothing is sent, the mark is "unavailable".
    void loginTokenOnlyIsUnavailable()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // The empty refresh argument leaves just the access token, so there is nothing to refresh
        // with.
        storeDeviceSession(home, "login-token", QString(), "7");
        serveProfileFor(*backend.server, "never");
        ApiService api;
        const auto failure = failureOf(api.get("/api/me"));
        QVERIFY(failure);
        QCOMPARE(mark(*failure), QStringLiteral("unavailable"));
        QCOMPARE(backend.server->count("/api/auth/device/refresh"), 0);
        // An impossible refresh is not a rejected one: the login token stays stored.
        QCOMPARE(home.secrets->values.value(kAccess), QStringLiteral("login-token"));
    }

    // The repeat after a refresh fails again: marked "rejected", no second refresh.
    void repeatFailsOnce()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        storeDeviceSession(home, "access-1", "refresh-1", "7");
        serveProfileFor(*backend.server, "never");
        // The refresh itself succeeds, but the profile accepts only "never", so the repeat with
        // access-2 is refused as well.
        backend.server->on("POST", "/api/auth/device/refresh", [](const RecordedRequest &request) {
            return FakeReply::json({{"token", "access-2"}, {"refresh_token", request.json()["replacement_token"]}, {"user_id", 7}});
        });
        ApiService api;
        const auto failure = failureOf(api.get("/api/me"));
        QVERIFY(failure);
        QCOMPARE(failure->statusCode(), std::optional<int>(401));
        QCOMPARE(mark(*failure), QStringLiteral("rejected"));
        QCOMPARE(backend.server->count("/api/auth/device/refresh"), 1);
        // The first request and one repeat. A third would mean that recovery had started again
        // from the repeat's own 401.
        QCOMPARE(backend.server->count("/api/me"), 2);
        QCOMPARE(backend.server->requests("/api/me").last().header("Authorization"), QByteArray("Bearer access-2"));
    }

    // Other statuses pass through without a refresh.
    void otherStatusNoRecovery()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        storeDeviceSession(home, "access-1", "refresh-1", "7");
        backend.server->script("GET", "/api/me", {FakeReply::error(403)});
        ApiService api;
        const auto failure = failureOf(api.get("/api/me"));
        QVERIFY(failure);
        QCOMPARE(failure->statusCode(), std::optional<int>(403));
        // The key must be missing altogether; mark() would return an empty string both for a
        // missing key and for an empty value.
        QVERIFY(!failure->options().extra.contains(ApiService::kAuthRecoveryKey));
        QCOMPARE(backend.server->count("/api/auth/device/refresh"), 0);
    }

    void exchangeStoresDeviceSession()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        storeDeviceSession(home, "login-token", QString(), "7");
        // Version and build are joined with a plus sign, so "1.3.2" and "45" become "1.3.2+45" in
        // the request body below.
        ApiService::setPackageInfoForTesting(std::pair<QString, QString>("1.3.2", "45"));
        FakeReply reply = FakeReply::json({{"token", "access-1"}, {"refresh_token", "refresh-1"}, {"user_id", 7}});
        // Holds the first exchange open so that the second call meets it in flight and shares its
        // result.
        reply.delay = std::chrono::milliseconds(100);
        backend.server->script("POST", "/api/auth/device/exchange", {reply});

        ApiService &api = ApiService::instance();
        auto both = [](ApiService &a, ApiService &b) -> QCoro::Task<std::pair<bool, bool>> {
            // Both calls are started before either is awaited, so they overlap; a single exchange
            // request must satisfy the two of them.
            auto one = a.ensureDeviceSession();
            auto two = b.ensureDeviceSession();
            const bool r1 = co_await std::move(one);
            const bool r2 = co_await std::move(two);
            co_return std::pair<bool, bool>{r1, r2};
        };
        const auto [r1, r2] = awaitTask(both(api, api));
        QVERIFY(r1 && r2);
        const auto exchanges = backend.server->requests("/api/auth/device/exchange");
        QCOMPARE(exchanges.size(), 1);
        QCOMPARE(exchanges[0].header("Authorization"), QByteArray("Bearer login-token"));
        // The exact text fixes the order of the fields and shows that the stored install id is
        // sent as device_id.
        QCOMPARE(exchanges[0].body, QByteArray("{\"device_id\":\"install.keep-me\",\"platform\":\"windows\",\"app_version\":\"1.3.2+45\"}"));
        QCOMPARE(home.secrets->values.value(kRefresh), QStringLiteral("refresh-1"));
        QCOMPARE(home.secrets->values.value(kAccess), QStringLiteral("access-1"));
        QCOMPARE(loggedEventNames("api.auth."), QStringList{"api.auth.device_exchange.success"});
        QCOMPARE(json::string(loggedEvents("api.auth.")[0]["data"], "route").value_or(QString()), QStringLiteral("primary"));

        // With a device session stored, nothing more is sent.
        QVERIFY(awaitTask(api.ensureDeviceSession()));
        QCOMPARE(backend.server->count("/api/auth/device/exchange"), 1);
    }

    // A failed exchange never signs out.
    void exchangeDeferred_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("type");
        // Holds the status as JSON text, so one column covers both a number such as 503 and the
        // null logged when the HTTP exchange itself went well.
        QTest::addColumn<QString>("statusCode");
        // The reply is well formed but belongs to user 8 while user 7 is signed in. Storing it
        // would mix two accounts.
        QTest::newRow("other user") << FakeReply::json({{"token", "a"}, {"refresh_token", "r"}, {"user_id", 8}})
                                    << "FormatError" << "null";
        QTest::newRow("numeric token") << FakeReply::json({{"token", 5}, {"refresh_token", "r"}, {"user_id", 7}})
                                       << "FormatError" << "null";
        QTest::newRow("HTML page 200") << FakeReply::html(200) << "FormatError" << "null";
        QTest::newRow("HTML 503") << FakeReply::html(503) << "badResponse" << "503";
        QTest::newRow("401") << FakeReply::error(401) << "badResponse" << "401";
    }
    void exchangeDeferred()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QString, type);
        QFETCH(QString, statusCode);
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        storeDeviceSession(home, "login-token", QString(), "7");
        backend.server->script("POST", "/api/auth/device/exchange", {reply});
        ApiService api;
        QVERIFY(!awaitTask(api.ensureDeviceSession()));
        QCOMPARE(backend.server->count("/api/auth/device/refresh"), 0);
        // Even after a 401 the login token stays and no refresh token appears, so a later call can
        // try the exchange again.
        QCOMPARE(home.secrets->values.value(kAccess), QStringLiteral("login-token"));
        QVERIFY(!home.secrets->values.contains(kRefresh));
        QCOMPARE(StorageService::read("user_id"), std::optional<QString>("7"));
        const auto deferred = loggedEvents("api.auth.device_exchange.deferred");
        QCOMPARE(deferred.size(), 1);
        QCOMPARE(json::string(deferred[0]["data"], "type").value_or(QString()), type);
        QCOMPARE(QString::fromStdString(deferred[0]["data"]["statusCode"].dump()), statusCode);
    }

    void exchangeWithoutLoginSendsNothing()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        ApiService api;
        QVERIFY(!awaitTask(api.ensureDeviceSession()));
        // Called without a path, so a request to any route would be counted.
        QCOMPARE(backend.server->requests().size(), 0);
    }

    // Sign-out with a failing secure store still drops the cache and logs.
    void clearStoredAuthWithBrokenStore()
    {
        BackendTestHome home;
        storeDeviceSession(home, "access-1", "refresh-1", "7");
        awaitTask(ExternalConnectionService::instance().setManagedPrivateSource(QString("7"), "https://nl.example.test/s"));
        // Set after the session and the source are in place, so that the failure strikes the
        // sign-out and not the preparation.
        home.secrets->failing = FailingSecretStore::Remove;
        bool failed = false;
        try {
            awaitTask(ApiService::clearStoredAuth("manual_logout"));
        } catch (const SecureStoreError &) {
            failed = true;
        }
        // The error of the secure store must still reach the caller, but only after the plain
        // preferences and the managed source have been dropped, as the next checks show.
        QVERIFY(failed);
        QVERIFY(!StorageService::read("cached_me_v1"));
        QVERIFY(!StorageService::read("user_id"));
        QVERIFY(!ExternalConnectionService::instance().managedPrivateSource());
        const auto cleared = loggedEvents("api.auth.cleared");
        QCOMPARE(cleared.size(), 1);
        // The event is logged even though an exception is thrown, and false tells that tokens may
        // remain in the secure store.
        QCOMPARE(QString::fromUtf8(json::dumpCompact(cleared[0]["data"])),
                 QStringLiteral("{\"reason\":\"manual_logout\",\"secureDeleteSucceeded\":false}"));
    }
};

VELINOR_TEST_GUILESS(TstApiAuth)
#include "tst_api_auth.moc"
