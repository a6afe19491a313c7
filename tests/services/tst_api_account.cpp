/*
 * Exercises ApiService's account calls against a scripted local backend: the profile fetch with
 * its cached fallback, plans, invoices, referral data, AI models and the streamed chat reply. A
 * test first builds its BackendTestHome, then puts tokens, user id or a cache entry in place,
 * scripts the replies, and runs the coroutine to its end with awaitTask. It then checks the
 * returned value, the contents of the secure store and the logged events, since a cache decision
 * often shows only in an event's reason. Clock is shared by the whole process, so it is reset
 * around the tests.
 */
#include "core/clock.h"
#include "platform/auth_secret_store.h"
#include "services/api_service.h"
#include "services/auth_session_storage.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/held_ports.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTcpServer>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// The same key is looked up in both stores: the entry must be in the secure one and absent from
// StorageService.
const QString kCache = ApiService::kCachedMeKey;

// A profile that getMe agrees to cache, because its subscription carries a non-empty sub_link. The
// user id 7 matches the one signIn and seedCache work with.
Json connectableProfile()
{
    return Json{{"user_id", 7},
                {"balance", 10},
                {"vpn_unlimited", false},
                {"subscription", Json{{"is_active", true}, {"days_left", 5}, {"sub_link", "https://sub.example/sub/abc"}}}};
}

// Every route refuses the connection.
void pointEndpointsAtClosedPort()
{
    // One port serves both URLs on two different loopback addresses, so moving from the first
    // route to the second finds no listener either.
    const quint16 port = quint16(heldFreePort());
    const QUrl url(QStringLiteral("https://localhost:%1").arg(port));
    pointEndpointsAt(url, QUrl(QStringLiteral("https://127.0.0.2:%1").arg(port)));
}

// Puts the tokens straight into the fake secure store and the user id into the plain preferences,
// so no sign-in request reaches the backend and request counts start at zero.
void signIn(BackendTestHome &home)
{
    home.secrets->values.insert(AuthSessionStorage::kAccessTokenKey, "access-1");
    home.secrets->values.insert(AuthSessionStorage::kRefreshTokenKey, "refresh-1");
    StorageService::write("user_id", "7");
}

// Stamps the entry with Clock's present time, so a test sets the entry's age by advancing the
// clock after this call. Advancing before it would leave the entry brand new.
void seedCache(BackendTestHome &home)
{
    Json entry{{"cached_at", Clock::isoLocal(Clock::nowMicros()).toStdString()}, {"user", connectableProfile()}};
    home.secrets->values.insert(kCache, QString::fromUtf8(json::dumpCompact(entry)));
}

Json lastEvent(const QString &name)
{
    // The lookup can also return events whose names merely start with the given text, so the name
    // is compared again in full. Walking from the end finds the newest event when a test calls the
    // API twice.
    const auto events = loggedEvents(name);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (QString::fromStdString((*it)["event"].get<std::string>()) == name)
            return (*it)["data"];
    // No such event gives a null Json, which differs from the values the tests expect.
    return Json();
}

} // namespace

class TstApiAccount : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Advanced time and a changed delay scale would otherwise carry over into the next test. Qt
    // Test runs cleanup even when a QVERIFY has left the test early.
    void init() { Clock::resetForTesting(); }
    void cleanup() { Clock::resetForTesting(); }

    void getMeCachesConnectableProfileInSecureStore()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        signIn(home);
        backend.server->on("GET", "/api/me", [](const RecordedRequest &) { return FakeReply::json(connectableProfile()); });

        ApiService api;
        const auto user = awaitTask(api.getMe());
        QVERIFY(user);
        QCOMPARE(user->userId, 7);
        QVERIFY(home.secrets->values.contains(kCache));
        QVERIFY(!StorageService::read(kCache)); // never in the plain preferences
        // Reads the entry back as raw text, which checks the stored format itself and not just
        // that ApiService can read its own output.
        const auto entry = json::parse(home.secrets->values.value(kCache).toUtf8());
        QVERIFY(entry && entry->is_object());
        QCOMPARE(entry->begin().key(), std::string("cached_at"));
        QCOMPARE((*entry)["user"]["user_id"].get<int>(), 7);
        QCOMPARE(lastEvent("api.get_me.success")["subscriptionHasLink"], Json(true));

        // The cached profile belongs to the sign-in, so clearing the sign-in must remove it from
        // the secure store as well.
        awaitTask(ApiService::clearStoredAuth("manual_logout"));
        QVERIFY(!home.secrets->values.contains(kCache));
    }

    void notConnectableProfileIsReturnedButNotCached_data()
    {
        // An empty byte array means that the profile has no "subscription" key at all; the other
        // row has the key, but with an empty link.
        QTest::addColumn<QByteArray>("subscription");
        QTest::newRow("no subscription") << QByteArray();
        QTest::newRow("empty link") << QByteArray("{\"sub_link\":\"\"}");
    }
    void notConnectableProfileIsReturnedButNotCached()
    {
        QFETCH(QByteArray, subscription);
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        signIn(home);
        // The store already holds a connectable entry for user 7. The reply for user 8 must reach
        // the caller without replacing that entry, which is why the stored text is compared before
        // and after.
        seedCache(home);
        const QString before = home.secrets->values.value(kCache);
        Json profile{{"user_id", 8}};
        if (!subscription.isEmpty())
            profile["subscription"] = *json::parse(subscription);
        backend.server->on("GET", "/api/me", [profile](const RecordedRequest &) { return FakeReply::json(profile); });

        ApiService api;
        const auto user = awaitTask(api.getMe());
        QVERIFY(user);
        QCOMPARE(user->userId, 8);
        QCOMPARE(home.secrets->values.value(kCache), before);
        QCOMPARE(loggedEventNames("api.get_me.cache_skip").size(), 1);
    }

    // Walks one cache entry across its age limit: at 47 hours it answers for the unreachable
    // backend, at 49 hours it no longer does.
    void backendDownAnswersCacheUntil48Hours()
    {
        BackendTestHome home;
        // Shrinks the clock's delays to a hundredth, so that waits between attempts cost the test
        // little real time.
        Clock::setDelayScaleForTesting(0.01);
        pointEndpointsAtClosedPort();
        signIn(home);
        seedCache(home);

        Clock::advanceForTesting(47h);
        ApiService api;
        const auto fresh = awaitTask(api.getMe());
        QVERIFY(fresh);
        QCOMPARE(fresh->userId, 7);
        // The failure must count as retryable, allow the cache and find an entry; with all three
        // true the cached user is returned.
        const Json error = lastEvent("api.get_me.error");
        QCOMPARE(error["retryable"], Json(true));
        QCOMPARE(error["canUseCached"], Json(true));
        QCOMPARE(error["hasCached"], Json(true));
        QVERIFY(!loggedEventNames("api.get_me.cached").isEmpty());

        // The two advances add up, 47 + 2 = 49 hours. The reported age must therefore lie from
        // 176400 up to, but not including, 176460 seconds.
        Clock::advanceForTesting(2h); // 49 hours
        const auto stale = awaitTask(api.getMe());
        QVERIFY(!stale);
        const Json miss = lastEvent("api.get_me.cache_miss");
        QCOMPARE(miss["reason"], Json("expired"));
        // A busy machine can meet a request limit before the refusal arrives;
        // on the virtual clock that wait counts whole, seconds at most.
        const qint64 age = miss["ageSeconds"].get<qint64>();
        QVERIFY2(age >= 49LL * 3600 && age < 49LL * 3600 + 60, qPrintable(QString::number(age)));
        QVERIFY(home.secrets->values.contains(kCache)); // a read never deletes
    }

    void failureDecidesCacheUse_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("cachedAnswer");
        QTest::addColumn<bool>("cacheKept");
        // Server errors fall back to the cache. A 404 is an answer in its own right, so no cached
        // user is returned, yet the entry stays. A 401 that cannot be recovered ends the sign-in,
        // and the cache goes with it.
        QTest::newRow("500") << 500 << true << true;
        QTest::newRow("503") << 503 << true << true;
        QTest::newRow("404") << 404 << false << true;
        QTest::newRow("401 without refresh") << 401 << false << false;
    }
    void failureDecidesCacheUse()
    {
        QFETCH(int, status);
        QFETCH(bool, cachedAnswer);
        QFETCH(bool, cacheKept);
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // Stores an access token without a refresh token, unlike signIn, so that the 401 row has
        // nothing to refresh with.
        home.secrets->values.insert(AuthSessionStorage::kAccessTokenKey, "access-1");
        StorageService::write("user_id", "7");
        seedCache(home);
        backend.server->script("GET", "/api/me", {FakeReply::error(status)});
        // Should a device exchange be tried, it fails with 503, so it cannot supply the missing
        // refresh token and turn the 401 row into a recovery.
        backend.server->script("POST", "/api/auth/device/exchange", {FakeReply::error(503)});

        ApiService api;
        const auto user = awaitTask(api.getMe());
        QCOMPARE(user.has_value(), cachedAnswer);
        QCOMPARE(home.secrets->values.contains(kCache), cacheKept);
        // The reason shows that the profile's own 401 caused the sign-out.
        if (status == 401) {
            QCOMPARE(lastEvent("api.auth.cleared")["reason"], Json("api_get_me_401"));
            QVERIFY(!home.secrets->values.contains(AuthSessionStorage::kAccessTokenKey));
        }
    }

    void cacheReadMisses_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("reason");
        QTest::newRow("absent") << QString() << "empty";
        QTest::newRow("list") << "[]" << "invalid_payload";
        QTest::newRow("numeric cached_at") << "{\"cached_at\":12}" << "invalid_cached_at";
        // This entry is old and also lacks a user, yet the reason is "expired": age is judged
        // before the user is looked at. The rows below use the year 2999 to get past the age check
        // and reach the checks on the user.
        QTest::newRow("no user") << "{\"cached_at\":\"2020-01-01T00:00:00\"}" << "expired";
        QTest::newRow("future, user not object") << "{\"cached_at\":\"2999-01-01T00:00:00\",\"user\":[]}"
                                                 << "invalid_user";
        QTest::newRow("future, not connectable")
            << "{\"cached_at\":\"2999-01-01T00:00:00\",\"user\":{\"user_id\":3}}" << "not_connectable";
    }
    void cacheReadMisses()
    {
        QFETCH(QString, stored);
        QFETCH(QString, reason);
        BackendTestHome home;
        // Only a null string means that nothing is stored; testing for empty would also skip a row
        // that stores an empty text.
        if (!stored.isNull())
            home.secrets->values.insert(kCache, stored);
        ApiService api;
        const auto user = awaitTask(api.getCachedMeForConnect());
        QVERIFY(!user);
        QCOMPARE(lastEvent("api.get_me.cache_miss")["reason"], Json(reason.toStdString()));
    }

    // Text that does not parse is logged as a failed read, whereas "[]" in the rows above parses
    // and is therefore logged as a miss with a reason.
    void brokenCacheIsReadFailureNotCrash()
    {
        BackendTestHome home;
        home.secrets->values.insert(kCache, "{not json");
        const auto user = awaitTask(ApiService::_readCachedMe(false));
        QVERIFY(!user);
        QCOMPARE(loggedEventNames("api.get_me.cache_read_failed").size(), 1);
        QVERIFY(loggedEventNames("api.get_me.cache_miss").isEmpty());
    }

    void accountEndpoints()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        signIn(home);
        backend.server->script("GET", "/api/plans",
                               {FakeReply::json(Json::array({Json{{"id", "m1"}, {"name", "Month"}, {"days", 30}}}))});
        backend.server->script("POST", "/api/create_invoice", {FakeReply::json(Json{{"payment_url", "https://pay"}})});
        backend.server->script("GET", "/api/referral/me", {FakeReply::json(Json::array())});
        // Three replies for the three getAiModels calls below, used in this order: a null list, a
        // bare array, then a proper object with one model.
        backend.server->script("GET", "/api/ai/models",
                               {FakeReply::json(Json{{"models", nullptr}}), FakeReply::json(Json::array()),
                                FakeReply::json(Json{{"models", Json::array({Json{{"id", "a"}, {"name", "A"}}})}})});

        ApiService api;
        const auto plans = awaitTask(api.getPlans());
        QCOMPARE(plans.size(), 1);
        QCOMPARE(plans.first().id, QStringLiteral("m1"));

        const auto invoice = awaitTask(api.createInvoice("sbp", "m1"));
        QVERIFY(invoice);
        // The body is compared byte by byte, so the order of its members counts too. The call
        // takes the method first, while the body starts with the plan.
        QCOMPARE(backend.server->requests("/api/create_invoice").first().body,
                 QByteArray("{\"plan_id\":\"m1\",\"method\":\"sbp\"}"));

        const auto referral = awaitTask(api.getReferralMe());
        QVERIFY(!referral); // a list is not the reply object

        QCOMPARE(awaitTask(api.getAiModels()).size(), 0); // "models": null
        QCOMPARE(awaitTask(api.getAiModels()).size(), 0); // a list
        QCOMPARE(awaitTask(api.getAiModels()).size(), 1);
    }

    void postStreamDeliversChunks()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        signIn(home);
        backend.server->script("POST", "/api/ai/chat",
                               {FakeReply::text("data: one\n\ndata: two\n\n", "text/event-stream")});
        ApiService api;
        // Chunks are joined before the comparison because the split depends on the network; the
        // blank lines between events must come through unchanged.
        QByteArray received;
        const auto response = awaitTask(api.postStream(Json{{"message", "hi"}},
                                                       [&received](const QByteArray &chunk) {
                                                           received += chunk;
                                                           return true;
                                                       }));
        QCOMPARE(response.statusCode, 200);
        QCOMPARE(received, QByteArray("data: one\n\ndata: two\n\n"));
        QCOMPARE(backend.server->requests("/api/ai/chat").first().json()["message"], Json("hi"));
    }

    void postStreamFailureBeforeDataPropagates()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        signIn(home);
        backend.server->script("POST", "/api/ai/chat", {FakeReply::error(429, "rate_limited")});
        ApiService api;
        // Two flags keep apart the two claims: the 429 reaches the caller as an exception, and the
        // reader is never handed the error body as data.
        bool called = false;
        bool failed = false;
        try {
            awaitTask(api.postStream(Json::object(), [&called](const QByteArray &) {
                called = true;
                return true;
            }));
        } catch (const HttpClientError &error) {
            failed = error.statusCode() == 429;
        }
        QVERIFY(failed);
        QVERIFY(!called);
    }

    // A reader that answers "stop" ends the reply at once; nothing more reaches it.
    void postStreamStopsWhenTheReaderSaysSo()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        signIn(home);
        // The body is sent slowly, so more data is still due when the reader answers false to its
        // first chunk. Without that, a count of one would prove nothing.
        backend.server->script("POST", "/api/ai/chat",
                               {FakeReply::dripping("data: one\ndata: two\n", 5ms)});
        ApiService api;
        int chunks = 0;
        // Stays empty if nothing is thrown, so a stream that ends normally fails the comparison
        // with cancel.
        std::optional<HttpErrorKind> kind;
        try {
            awaitTask(api.postStream(Json::object(), [&chunks](const QByteArray &) {
                ++chunks;
                return false;
            }));
        } catch (const StreamInterruptedError &error) {
            kind = error.cause().kind();
        }
        QCOMPARE(kind, std::optional<HttpErrorKind>(HttpErrorKind::cancel));
        QCOMPARE(chunks, 1);
        QCOMPARE(backend.server->count("/api/ai/chat"), 1); // no other route
    }
};

VELINOR_TEST_GUILESS(TstApiAccount)
#include "tst_api_account.moc"
