/*
 * Checks how API requests get through when the primary address fails, with real TLS servers on
 * loopback at the far ends. Tests put their servers' addresses into BackendEndpoints, which is
 * shared state, before they build the client or service that depends on them. They then send
 * requests through ApiService, which tries the routes in turn, or through a single client. The
 * outcome is judged from three sides: the failure kind the caller gets, the route events in the
 * log and what the servers recorded. Redirects, odd replies, the retry rule and the count of
 * running requests are tested on the same footing.
 */
#include "core/build_settings.h"
#include "core/clock.h"
#include "services/api_service.h"
#include "services/auth_session_storage.h"
#include "services/fallback_route_client.h"
#include "services/http_client.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/test_runner.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace std::chrono_literals;


namespace {

HttpRequestOptions getOptions(const QString &path)
{
    HttpRequestOptions options;
    options.path = path;
    return options;
}

ApiService::RequestFunction getRequest(const QString &path)
{
    // The path is captured by value because the function is called later, once for each route the
    // service tries, with that route's client.
    return [path](HttpClient &client) { return client.request(getOptions(path)); };
}

BackendEndpoints endpointsFor(const QUrl &primary, const QUrl &fixedIp, const QUrl &legacy, const QUrl &cdn)
{
    BackendEndpoints endpoints;
    endpoints.primary = primary;
    endpoints.fixedIp = fixedIp;
    endpoints.legacyDomain = legacy;
    endpoints.cdn = cdn;
    // Lets clients accept the test servers' certificates even when their own settings name no
    // extra CA, as in the fixed-IP test.
    endpoints.extraCaCertificates = {TestPki::shared().ca};
    return endpoints;
}

// A redirect whose Location OtherServer::aimedAt fills in.
FakeReply redirectToOtherServer(int status, const QByteArray &path = "/api/me")
{
    FakeReply reply = FakeReply::text(QByteArray(), "text/plain", status);
    // The real address cannot be known yet: data rows are built before the test function starts
    // the other server and its port is chosen. The marker holds its place until then.
    reply.headers = {{"Location", "other-server:" + path}};
    return reply;
}

// A second loopback server, on another port and under another name
// (127.0.0.1 instead of localhost), that records whatever reaches it and
// answers every request with a profile.
struct OtherServer {
    // Null when the server could not start, so tests check it before calling address or aimedAt,
    // which both need it.
    std::unique_ptr<FakeBackend> server;
    // Without TLS the server speaks plain HTTP, which is needed as the target of redirects that
    // lead away from https.
    explicit OtherServer(bool tls = true)
    {
        if (tls) {
            server = startHttpsBackend();
        } else {
            server = std::make_unique<FakeBackend>();
            if (!server->listen(QHostAddress("127.0.0.1")))
                server.reset();
        }
        // Any path gets this profile, so a redirect followed by mistake shows twice: as a recorded
        // request here and as a successful reply with user 666 at the client.
        if (server)
            server->setFallback([](const RecordedRequest &) { return FakeReply::json({{"user_id", 666}}); });
    }
    QByteArray address(const QByteArray &path) const
    {
        return server->baseUrl(QStringLiteral("127.0.0.1")).toString().toUtf8() + path;
    }
    // The replies with "other-server:" in a Location replaced by this server's address.
    QList<FakeReply> aimedAt(QList<FakeReply> replies) const
    {
        // Works on its own copy, so the caller's list keeps the markers. The marker is 13
        // characters long, so "other-server:/api/me" leaves "/api/me", which is then put behind
        // this server's base address.
        for (FakeReply &reply : replies)
            for (auto &header : reply.headers)
                if (header.second.startsWith("other-server:"))
                    header.second = address(header.second.mid(int(qstrlen("other-server:"))));
        return replies;
    }
};

// Turns a thrown HttpClientError into a value that a test can compare. An empty result means the
// task succeeded, and its reply is dropped; an exception of another type passes through to the
// test.
template <typename T>
std::optional<HttpClientError> failureOf(QCoro::Task<T> task)
{
    try {
        // A QCoro task can be moved but not copied, so it is handed on with a move.
        awaitTask(std::move(task));
    } catch (const HttpClientError &error) {
        return error;
    }
    return std::nullopt;
}

} // namespace

class TstFallbackRoutes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Without certificates no TLS server can start. When this check fails, Qt Test skips the
    // remaining tests of the class instead of letting each fail in its own way.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }

    // An extra authority comes from the file that the build's variable names
    // at run time; a build without a name (what ships) reads no variable, and
    // this one is such a build.
    void trustedCaFromTheEnvironment_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("no name") << QString() << false;
        QTest::newRow("named") << QStringLiteral("VELINOR_TEST_TRIAL_CA") << true;
    }
    void trustedCaFromTheEnvironment()
    {
        QFETCH(QString, variable);
        QFETCH(bool, trusted);
        QCOMPARE(QString::fromUtf8(velinor::build::kTrustedCaEnvironment), QString());
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("ca.pem"));
        QFile pem(file);
        QVERIFY(pem.open(QIODevice::WriteOnly) && pem.write(TestPki::shared().caPem) > 0);
        // Closed before the variables point to it, so that the whole certificate is on disk when
        // fromBuild reads the file.
        pem.close();
        // Both rows set the same variables, so the "no name" row shows that a variable in the
        // environment has no effect unless its name is passed in.
        qputenv("VELINOR_TEST_TRIAL_CA", file.toLocal8Bit());
        qputenv("VELINOR_TRIAL_CA_FILE", file.toLocal8Bit());
        // A failed comparison returns from the test at once; the guard still clears the variables,
        // so later tests do not inherit the extra authority.
        const auto unset = qScopeGuard([] {
            qunsetenv("VELINOR_TEST_TRIAL_CA");
            qunsetenv("VELINOR_TRIAL_CA_FILE");
        });
        const BackendEndpoints endpoints = BackendEndpoints::fromBuild(variable);
        QCOMPARE(endpoints.extraCaCertificates, trusted ? QList<QSslCertificate>{TestPki::shared().ca}
                                                        : QList<QSslCertificate>());
        // Naming an extra authority must not change which host is the primary one.
        QCOMPARE(endpoints.primary.host(), QString::fromUtf8(velinor::build::kApiHost));
        // Unset, the named variable trusts nothing more.
        qunsetenv("VELINOR_TEST_TRIAL_CA");
        // The first call saw the variable set, so an empty list now shows that the environment is
        // read again on each call and not remembered.
        QVERIFY(BackendEndpoints::fromBuild(variable).extraCaCertificates.isEmpty());
    }

    void addressMapping_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("fixedIp");
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("cdn");
        // Stands for "no such route": the test turns a missing URL into an empty string before
        // comparing.
        const QString none;
        // The fixed-IP route is a place to connect to, so it has an address and port but no path.
        // The two domain routes replace host and port and keep the rest: "/api/me" on the primary
        // becomes "/api/me" on port 8443 of the other host.
        QTest::newRow("primary path") << "https://api.example.test/api/me" << "https://192.0.2.10:443"
                                      << "https://legacy.example.test:8443/api/me"
                                      << "https://cdn.example.test:8443/api/me";
        // An explicit 443 is the https default, so it counts as the same address as no port at
        // all.
        QTest::newRow("explicit 443") << "https://api.example.test:443/api/me" << "https://192.0.2.10:443"
                                      << "https://legacy.example.test:8443/api/me"
                                      << "https://cdn.example.test:8443/api/me";
        QTest::newRow("query and fragment")
            << "https://api.example.test/api/app/version?platform=windows#top" << "https://192.0.2.10:443"
            << "https://legacy.example.test:8443/api/app/version?platform=windows#top"
            << "https://cdn.example.test:8443/api/app/version?platform=windows#top";
        // This row and the next two each change one part of the primary address: scheme, port or
        // host. One difference is enough to rule out every fallback, so requests meant for other
        // servers are not sent to the backup ones.
        QTest::newRow("plain http") << "http://api.example.test/api/me" << none << none << none;
        QTest::newRow("other port") << "https://api.example.test:8443/api/me" << none << none << none;
        QTest::newRow("other host") << "https://example.org/api/me" << none << none << none;
    }
    void addressMapping()
    {
        QFETCH(QString, address);
        QFETCH(QString, fixedIp);
        QFETCH(QString, legacy);
        QFETCH(QString, cdn);
        BackendTestHome home;
        BackendEndpoints::setForTesting(endpointsFor(QUrl("https://api.example.test"), QUrl("https://192.0.2.10"),
                                                     QUrl("https://legacy.example.test:8443"),
                                                     QUrl("https://cdn.example.test:8443")));
        const QUrl url(address);
        auto text = [](const std::optional<QUrl> &u) { return u ? u->toString() : QString(); };
        QCOMPARE(text(fallbackSocketUriFor(url)), fixedIp);
        QCOMPARE(text(legacyDomainFallbackUriFor(url)), legacy);
        QCOMPARE(text(cdnFallbackUriFor(url)), cdn);
        // Expected for every row, including those that have no fallback.
        QCOMPARE(directProxyFor(url), QStringLiteral("DIRECT"));
    }

    void effectivePort_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        // A port written in the address wins; otherwise the scheme decides, 443 for https and 80
        // for http.
        QTest::newRow("https") << "https://h/x" << 443;
        QTest::newRow("https 8443") << "https://h:8443/x" << 8443;
        QTest::newRow("http") << "http://h/x" << 80;
    }
    void effectivePort()
    {
        QFETCH(QString, address);
        QFETCH(int, port);
        QCOMPARE(effectivePortFor(QUrl(address)), port);
    }

    // Connection time-outs on every route: eight events, the CDN's failure.
    void chainAllRoutesTimeOut()
    {
        BackendTestHome home;
        // Shortens the delays to a tenth, as each route in this test has to run into its time
        // limit.
        Clock::setDelayScaleForTesting(0.1);
        SilentServer primary, fixed, legacy, cdn;
        // Primary, legacy and CDN share one loopback address and differ by port; the fixed-IP
        // server has an address of its own. Each server counts its connections, so every route can
        // be told apart.
        const quint16 primaryPort = primary.listenOn(QHostAddress("127.0.0.1"));
        const quint16 fixedPort = fixed.listenOn(QHostAddress("127.0.0.2"));
        const quint16 legacyPort = legacy.listenOn(QHostAddress("127.0.0.1"));
        const quint16 cdnPort = cdn.listenOn(QHostAddress("127.0.0.1"));
        // A port of 0 means that the server is not listening.
        QVERIFY(primaryPort && fixedPort && legacyPort && cdnPort);
        BackendEndpoints::setForTesting(endpointsFor(httpsUrl("localhost", primaryPort),
                                                     httpsUrl("127.0.0.2", fixedPort),
                                                     httpsUrl("localhost", legacyPort),
                                                     httpsUrl("localhost", cdnPort)));
        ApiService api;
        const auto failure = failureOf(api._requestWithRouteOnce(getRequest("/api/me"), "api.get_me"));
        QVERIFY(failure);
        // The servers did accept these connections, as the counts below show, so an open TCP
        // connection alone does not yet count as connected.
        QCOMPARE(failure->kind(), HttpErrorKind::connectionTimeout);
        QCOMPARE(primary.accepted(), 2); // primary and standard-https
        QCOMPARE(fixed.accepted(), 1);
        QCOMPARE(legacy.accepted(), 1);
        QCOMPARE(cdn.accepted(), 1);

        // The first try on the primary logs no event of its own; the four routes after it log an
        // attempt and a failure each, in the order they are tried.
        const QStringList expected = {
            "api.request.standard_https_fallback_attempt", "api.request.standard_https_fallback_failed",
            "api.request.fallback_attempt", "api.request.fallback_failed",
            "api.request.legacy_domain_fallback_attempt", "api.request.legacy_domain_fallback_failed",
            "api.request.cdn_fallback_attempt", "api.request.cdn_fallback_failed"};
        QCOMPARE(loggedEventNames("api.request."), expected);
        for (const Json &event : loggedEvents("api.request.")) {
            // The whole data object is compared as text, so an extra field in the log would fail
            // the test too. The status is null because no route got as far as an HTTP reply.
            const Json expectedData = {{"operation", "api.get_me"}, {"type", "connectionTimeout"}, {"statusCode", nullptr}};
            QCOMPARE(QString::fromUtf8(json::dumpCompact(event["data"])), QString::fromUtf8(json::dumpCompact(expectedData)));
        }
    }

    // An HTTP status ends the chain at once; a time-out moves on first.
    void chainStopsOnStatus_data()
    {
        QTest::addColumn<QList<FakeReply>>("replies");
        QTest::addColumn<int>("status");
        // Requests that reached the one backend standing behind all the routes.
        QTest::addColumn<int>("calls");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("firstType");
        QTest::newRow("503 on primary") << QList<FakeReply>{FakeReply::html(503)} << 503 << 1 << QStringList() << QString();
        QTest::newRow("404 on primary") << QList<FakeReply>{FakeReply::error(404)} << 404 << 1 << QStringList() << QString();
        QTest::newRow("401 on primary") << QList<FakeReply>{FakeReply::error(401)} << 401 << 1 << QStringList() << QString();
        // The Location leads to another server that would answer with a profile.
        QTest::newRow("302 to another host on primary")
            << QList<FakeReply>{redirectToOtherServer(302)} << 302 << 1 << QStringList() << QString();
        // The replies are used in order: the primary gets the one that never comes and ends in
        // receiveTimeout, then standard-https gets the 404 and the chain stops. That makes two
        // calls, with the fixed-IP, legacy and CDN routes left untried.
        QTest::newRow("silent primary, 404 on standard-https")
            << QList<FakeReply>{FakeReply::hang(), FakeReply::error(404)} << 404 << 2
            << QStringList{"api.request.standard_https_fallback_attempt", "api.request.standard_https_fallback_failed"}
            << "receiveTimeout";
    }
    void chainStopsOnStatus()
    {
        QFETCH(QList<FakeReply>, replies);
        QFETCH(int, status);
        QFETCH(int, calls);
        QFETCH(QStringList, events);
        QFETCH(QString, firstType);
        BackendTestHome home;
        // Gives the requests a token to carry; without one, the check that no token reached the
        // redirect's target would prove little.
        home.secrets->values.insert(AuthSessionStorage::kAccessTokenKey, QStringLiteral("access-1"));
        Clock::setDelayScaleForTesting(0.1);
        auto backend = startHttpsBackend();
        QVERIFY(backend);
        OtherServer other;
        QVERIFY(other.server);
        backend->script("GET", "/api/me", other.aimedAt(replies));
        const QUrl base = backend->baseUrl("localhost");
        // All routes lead to the same backend, so a chain that went on too long would show up as
        // too many calls.
        BackendEndpoints::setForTesting(endpointsFor(base, httpsUrl("127.0.0.2", backend->port()), base, base));
        ApiService api;
        const auto failure = failureOf(api._requestWithRouteOnce(getRequest("/api/me"), "api.get_me"));
        QVERIFY(failure);
        QCOMPARE(failure->kind(), HttpErrorKind::badResponse);
        QCOMPARE(failure->statusCode(), std::optional<int>(status));
        QCOMPARE(backend->count("/api/me"), calls);
        QCOMPARE(backend->requests("/api/me").first().header("Authorization"), QByteArray("Bearer access-1"));
        // Nothing, and so no token, reached the server a redirect named.
        QCOMPARE(other.server->requests().size(), 0);
        QCOMPARE(loggedEventNames("api.request."), events);
        if (!events.isEmpty()) {
            const auto logged = loggedEvents("api.request.");
            // An attempt event carries the failure that led to it and a failed event carries the
            // route's own. For the silent primary this gives receiveTimeout with no status first,
            // then badResponse with 404.
            QCOMPARE(json::string(logged[0]["data"], "type").value_or(QString()), firstType);
            QVERIFY(logged[0]["data"]["statusCode"].is_null());
            QCOMPARE(json::string(logged[1]["data"], "type").value_or(QString()), QStringLiteral("badResponse"));
            QCOMPARE(logged[1]["data"]["statusCode"].get<int>(), status);
        }
    }

    // The fixed-IP client connects to 127.0.0.2 while the request, SNI and
    // the certificate check keep the primary host name.
    void fixedIpRouteKeepsHostName()
    {
        BackendTestHome home;
        auto backend = startHttpsBackend();
        QVERIFY(backend);
        backend->script("GET", "/api/me", {FakeReply::json({{"user_id", 7}})});
        const QUrl base = backend->baseUrl("localhost");
        BackendEndpoints::setForTesting(endpointsFor(base, httpsUrl("127.0.0.2", backend->port()), base, base));
        // Only the base URL is set: the address to connect to and the trusted CA both come from
        // the endpoints set above.
        auto client = createFallbackRouteHttpClient([&] {
            HttpClientSettings settings;
            settings.baseUrl = base;
            return settings;
        }());
        const HttpResponse response = awaitTask(client->request(getOptions("/api/me")));
        QCOMPARE(response.statusCode, 200);
        QCOMPARE(response.data["user_id"].get<int>(), 7);
        QCOMPARE(backend->requests().size(), 1);
        const RecordedRequest request = backend->requests().first();
        // This is the address the connection came in on, so it shows where the client really
        // connected, whatever name the request carries.
        QCOMPARE(request.localAddress, QHostAddress("127.0.0.2"));
        // The port belongs in the header because it is not the https default.
        QCOMPARE(request.header("Host"), "localhost:" + QByteArray::number(backend->port()));

        // The direct client of the same address goes to 127.0.0.1.
        auto direct = createDirectHttpClient([&] {
            HttpClientSettings settings;
            settings.baseUrl = base;
            return settings;
        }());
        QCOMPARE(awaitTask(direct->request(getOptions("/api/me"))).statusCode, 200);
        QCOMPARE(backend->requests().last().localAddress, QHostAddress("127.0.0.1"));
    }

    // A certificate for another name is a badCertificate failure on any route,
    // and moves the chain on; the fixed-IP route then answers.
    void badCertificateMovesOn()
    {
        BackendTestHome home;
        Clock::setDelayScaleForTesting(0.1);
        // The argument asks for a certificate that does not match localhost, the name all clients
        // in this test use.
        auto wrongName = startHttpsBackend(true);
        auto good = startHttpsBackend();
        QVERIFY(wrongName && good);
        good->script("GET", "/api/me", {FakeReply::json({{"ok", true}})});
        BackendEndpoints::setForTesting(endpointsFor(wrongName->baseUrl("localhost"),
                                                     httpsUrl("127.0.0.2", good->port()),
                                                     wrongName->baseUrl("localhost"), wrongName->baseUrl("localhost")));
        // A direct request to the wrong certificate.
        auto direct = createDirectHttpClient([&] {
            HttpClientSettings settings;
            settings.baseUrl = wrongName->baseUrl("localhost");
            return settings;
        }());
        const auto failure = failureOf(direct->request(getOptions("/api/me")));
        QVERIFY(failure);
        QCOMPARE(failure->kind(), HttpErrorKind::badCertificate);
        // Being retryable is what lets the chain go on to the next route after a certificate
        // failure.
        QVERIFY(ApiService::isRetryableNetworkError(*failure));
        // The check fails during the TLS handshake, before any HTTP is sent, so no path or header
        // has reached the server.
        QCOMPARE(wrongName->requests().size(), 0);

        // The fixed-IP route to a server with the wrong certificate fails too.
        BackendEndpoints::setForTesting(endpointsFor(good->baseUrl("localhost"),
                                                     httpsUrl("127.0.0.2", wrongName->port()),
                                                     good->baseUrl("localhost"), good->baseUrl("localhost")));
        // The primary address is good here and only the fixed-IP one leads to the wrong
        // certificate. A success would mean that the client went to the primary after all or
        // skipped the check.
        auto fixed = createFallbackRouteHttpClient([&] {
            HttpClientSettings settings;
            settings.baseUrl = good->baseUrl("localhost");
            return settings;
        }());
        const auto fixedFailure = failureOf(fixed->request(getOptions("/api/me")));
        QVERIFY(fixedFailure);
        QCOMPARE(fixedFailure->kind(), HttpErrorKind::badCertificate);

        // Through the chain: primary and standard-https fail the check, the
        // fixed-IP route answers.
        BackendEndpoints::setForTesting(endpointsFor(wrongName->baseUrl("localhost"),
                                                     httpsUrl("127.0.0.2", good->port()),
                                                     wrongName->baseUrl("localhost"), wrongName->baseUrl("localhost")));
        ApiService api;
        const auto result = awaitTask(api._requestWithRouteOnce(getRequest("/api/me"), "api.get_me"));
        // The fixed-IP route goes by this name, as it does in the logged events.
        QCOMPARE(result.route, QStringLiteral("fallback"));
        QCOMPARE(result.response.data["ok"].get<bool>(), true);
        QCOMPARE(good->requests().first().localAddress, QHostAddress("127.0.0.2"));
        // The list ends with an attempt: a route that answers logs no further event, and the
        // legacy and CDN routes are never started.
        QCOMPARE(loggedEventNames("api.request."),
                 QStringList({"api.request.standard_https_fallback_attempt", "api.request.standard_https_fallback_failed",
                              "api.request.fallback_attempt"}));
        // This holds for the last attempt as well, although its route succeeded, because it
        // reports why the route before it failed.
        for (const Json &event : loggedEvents("api.request."))
            QCOMPARE(json::string(event["data"], "type").value_or(QString()), QStringLiteral("badCertificate"));
    }

    // Replies that are not what they claim end in the failure kinds.
    void hostileReplies_data()
    {
        QTest::addColumn<FakeReply>("reply");
        // A value of -1 means that the request succeeds, and `dataType` then names the JSON type
        // of the reply's data. Otherwise this is the expected failure kind and `dataType` stays
        // empty.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("dataType");
        QTest::addColumn<bool>("retryable");
        QTest::newRow("JSON type, broken body") << FakeReply::text("{\"a\":", "application/json")
                                                << int(HttpErrorKind::unknown) << QString() << false;
        // A page with status 200 is no failure: its text arrives as a JSON string, so callers must
        // check the type before they index the data.
        QTest::newRow("HTML page 200") << FakeReply::html(200) << -1 << "string" << false;
        // Nothing to parse gives null and not a parse failure, even though the reply claims to be
        // JSON.
        QTest::newRow("empty body") << FakeReply::text("", "application/json") << -1 << "null" << false;
        QTest::newRow("list") << FakeReply::json(Json::array({1, 2})) << -1 << "array" << false;
        QTest::newRow("HTML 502") << FakeReply::html(502) << int(HttpErrorKind::badResponse) << QString() << false;
        QTest::newRow("silent after request") << FakeReply::hang() << int(HttpErrorKind::receiveTimeout) << QString()
                                              << true;
        // Has the same kind as the broken JSON body in the first row but the opposite retry
        // answer, since a lost connection is a socket error and unreadable text is not.
        QTest::newRow("connection dropped") << FakeReply::close() << int(HttpErrorKind::unknown) << QString() << true;
    }
    void hostileReplies()
    {
        QFETCH(FakeReply, reply);
        QFETCH(int, kind);
        QFETCH(QString, dataType);
        QFETCH(bool, retryable);
        BackendTestHome home;
        // Keeps the row with the silent server short, as it has to wait for the receive time
        // limit.
        Clock::setDelayScaleForTesting(0.1);
        auto backend = startHttpsBackend();
        QVERIFY(backend);
        backend->script("GET", "/x", {reply});
        HttpClientSettings settings;
        settings.baseUrl = backend->baseUrl("localhost");
        settings.extraCaCertificates = {TestPki::shared().ca};
        auto client = createDirectHttpClient(settings);
        if (kind < 0) {
            const HttpResponse response = awaitTask(client->request(getOptions("/x")));
            // The names compared here are those of the JSON library: "string", "null" or "array".
            QCOMPARE(QString::fromLatin1(response.data.type_name()), dataType);
            return;
        }
        const auto failure = failureOf(client->request(getOptions("/x")));
        QVERIFY(failure);
        QCOMPARE(int(failure->kind()), kind);
        QCOMPARE(ApiService::isRetryableNetworkError(*failure), retryable);
        if (failure->kind() == HttpErrorKind::badResponse)
            QVERIFY(failure->response()->data.is_string()); // the page as text
    }

    void retryRule_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("socketError");
        QTest::addColumn<bool>("retryable");
        QTest::newRow("connectionTimeout") << int(HttpErrorKind::connectionTimeout) << false << true;
        QTest::newRow("sendTimeout") << int(HttpErrorKind::sendTimeout) << false << true;
        QTest::newRow("receiveTimeout") << int(HttpErrorKind::receiveTimeout) << false << true;
        QTest::newRow("connectionError") << int(HttpErrorKind::connectionError) << true << true;
        // Retryable without being a socket error, so the kind alone is enough here.
        QTest::newRow("badCertificate") << int(HttpErrorKind::badCertificate) << false << true;
        QTest::newRow("badResponse") << int(HttpErrorKind::badResponse) << false << false;
        QTest::newRow("cancel") << int(HttpErrorKind::cancel) << false << false;
        // This row and the next differ only in the socket flag, which turns the answer from false
        // to true. For `unknown` the kind does not decide.
        QTest::newRow("unknown socket") << int(HttpErrorKind::unknown) << true << true;
        QTest::newRow("unknown other") << int(HttpErrorKind::unknown) << false << false;
    }
    void retryRule()
    {
        QFETCH(int, kind);
        QFETCH(bool, socketError);
        QFETCH(bool, retryable);
        // Built by hand, with no reply and the same name, code and text for every row, so only the
        // kind and the socket flag can change the answer.
        const HttpClientError error(HttpErrorKind(kind), HttpRequestOptions(), std::nullopt,
                                    HttpUnderlyingError{"X", 0, "x", socketError});
        QCOMPARE(ApiService::isRetryableNetworkError(error), retryable);
    }

    // A client that follows no redirects: every 3xx is a badResponse with
    // the reply, and nothing reaches the address it names.
    void redirectsAreFailures_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<bool>("plainHttpTarget");
        QTest::newRow("302 to another server") << redirectToOtherServer(302) << false;
        QTest::newRow("307 keeps the method") << redirectToOtherServer(307) << false;
        // The flag makes the other server listen without TLS.
        QTest::newRow("301 to plain http") << redirectToOtherServer(301) << true;
        // A relative Location leads back to the same server under another path, so only that
        // server's request count can show whether it was followed.
        QTest::newRow("303 to a relative path") << [] {
            FakeReply reply = FakeReply::text(QByteArray(), "text/plain", 303);
            reply.headers = {{"Location", "/elsewhere"}};
            return reply;
        }() << false;
        // With nowhere to go the reply is still a failure with its status, and not a success with
        // the body "moved".
        QTest::newRow("302 without Location") << FakeReply::text("moved", "text/plain", 302) << false;
    }
    void redirectsAreFailures()
    {
        QFETCH(FakeReply, reply);
        QFETCH(bool, plainHttpTarget);
        BackendTestHome home;
        auto backend = startHttpsBackend();
        // The server has to speak what the Location promises. A TLS server behind a plain http
        // address would record nothing even if the client did follow, and the test would pass for
        // the wrong reason.
        OtherServer other(!plainHttpTarget);
        QVERIFY(backend && other.server);
        backend->script("GET", "/x", other.aimedAt({reply}));
        HttpClientSettings settings;
        settings.baseUrl = backend->baseUrl("localhost");
        settings.extraCaCertificates = {TestPki::shared().ca};
        auto client = createDirectHttpClient(settings);
        HttpRequestOptions options = getOptions("/x");
        // This is what would leak to the other server if the redirect were followed.
        options.setHeader("Authorization", "Bearer access-1");
        const auto failure = failureOf(client->request(options));
        QVERIFY(failure);
        QCOMPARE(failure->kind(), HttpErrorKind::badResponse);
        QCOMPARE(failure->statusCode(), std::optional<int>(reply.status));
        // A redirect counts as an answer, so it must not send the chain on to another route.
        QVERIFY(!ApiService::isRetryableNetworkError(*failure));
        QCOMPARE(backend->requests().size(), 1);
        QCOMPARE(other.server->requests().size(), 0);
    }

    // A client without credentials follows https redirects only, at most five hops.
    void secureRedirectsFollowed_data()
    {
        // The number of redirect replies in a row before the file is reached.
        QTest::addColumn<int>("hops");
        QTest::addColumn<QString>("target"); // "https", "http", "none"
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");     // the final status; 3xx means a badResponse failure
        QTest::addColumn<int>("otherRequests");
        QTest::newRow("https to another server") << 1 << "https" << QByteArray("GET") << 200 << 1;
        // Requests /hop/1 to /hop/5 on the first server, then /file on the other one: five
        // redirects followed, which is exactly the limit.
        QTest::newRow("five hops") << 5 << "https" << QByteArray("GET") << 200 << 1;
        // Five redirects lead from /hop/1 to /hop/6. Following that last 302 would be the sixth,
        // so it becomes the failure and the other server is never asked.
        QTest::newRow("six hops") << 6 << "https" << QByteArray("GET") << 302 << 0;
        QTest::newRow("to plain http") << 1 << "http" << QByteArray("GET") << 302 << 0;
        QTest::newRow("without Location") << 1 << "none" << QByteArray("GET") << 302 << 0;
        // The target would be allowed for a GET, so the method alone makes the client stop.
        QTest::newRow("POST is not redirected") << 1 << "https" << QByteArray("POST") << 302 << 0;
    }
    void secureRedirectsFollowed()
    {
        QFETCH(int, hops);
        QFETCH(QString, target);
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(int, otherRequests);
        BackendTestHome home;
        auto backend = startHttpsBackend();
        OtherServer other(target != QLatin1String("http"));
        QVERIFY(backend && other.server);
        // /hop/1 .. /hop/<hops-1> lead to the next hop on this server; the last one to the other server.
        backend->setFallback([&](const RecordedRequest &request) {
            // Split at the slashes, "/hop/3" gives an empty part, "hop" and "3"; the part with
            // index 2 is the hop number.
            const int hop = request.path.section(QLatin1Char('/'), 2, 2).toInt();
            FakeReply reply = FakeReply::text(QByteArray(), "text/plain", 302);
            if (hop < hops)
                reply.headers = {{"Location", "/hop/" + QByteArray::number(hop + 1)}};
            else if (target != QLatin1String("none"))
                reply.headers = {{"Location", other.address("/file")}};
            return reply;
        });
        HttpClientSettings settings;
        settings.baseUrl = backend->baseUrl("localhost");
        settings.extraCaCertificates = {TestPki::shared().ca};
        // Has to be switched on: the other clients in these tests leave it alone and treat a
        // redirect as a failure.
        settings.followSecureRedirects = true;
        auto client = createDirectHttpClient(settings);
        HttpRequestOptions options = getOptions("/hop/1");
        options.method = method;
        if (method == "POST")
            options.body = QByteArray("{}");
        if (status == 200) {
            const HttpResponse response = awaitTask(client->request(options));
            QCOMPARE(response.statusCode, 200);
            // This user id is what the other server sends, so it proves that the reply came from
            // the end of the redirects.
            QCOMPARE(response.data["user_id"].get<int>(), 666);
        } else {
            const auto failure = failureOf(client->request(options));
            QVERIFY(failure);
            QCOMPARE(failure->kind(), HttpErrorKind::badResponse);
            QCOMPARE(failure->statusCode(), std::optional<int>(status));
        }
        // Each hop is one request to this server, up to the first request plus the allowed
        // redirects. Five hops give min(5, 6) = 5 and six give min(6, 6) = 6; the request for the
        // file is counted by the other server.
        QCOMPARE(backend->requests().size(), std::min(hops, HttpClientSettings::kMaxRedirects + 1));
        QCOMPARE(other.server->requests().size(), otherRequests);
    }

    // A refused connection is a connectionError within the limits.
    void refusedConnection()
    {
        BackendTestHome home;
        quint16 port = 0;
        {
            // Borrows a free port and gives it back at the end of the block, so that nothing
            // listens there when the client connects.
            SilentServer probe;
            port = probe.listenOn(QHostAddress("127.0.0.1"));
        }
        HttpClientSettings settings;
        settings.baseUrl = httpsUrl("localhost", port);
        auto client = createDirectHttpClient(settings);
        const auto failure = failureOf(client->request(getOptions("/x")));
        QVERIFY(failure);
        QCOMPARE(failure->kind(), HttpErrorKind::connectionError);
        // The flag has to be set as well as the kind, since callers can look at the underlying
        // error.
        QVERIFY(failure->error() && failure->error()->isSocketError);
    }

    // A request counts as in flight from its start until it has ended:
    // answered and read, failed, or outliving its client.
    void requestsInFlightUntilTheyEnd()
    {
        BackendTestHome home;
        auto backend = startHttpsBackend();
        QVERIFY(backend);
        FakeReply held = FakeReply::json({{"ok", true}});
        // The server keeps this reply back until releaseHeld is called, which leaves time to read
        // the counter while the request is still waiting.
        held.held = true;
        backend->script("GET", "/held", {held});
        backend->script("GET", "/bad", {FakeReply::error(500)});
        HttpClientSettings settings;
        settings.baseUrl = backend->baseUrl("localhost");
        settings.extraCaCertificates = {TestPki::shared().ca};
        auto client = createDirectHttpClient(settings);
        // Requests that earlier tests left running end first.
        QTRY_COMPARE_WITH_TIMEOUT(HttpClient::requestsInFlight(), 0, 20000);

        HttpRequestOptions withSecrets = getOptions("/held");
        // Looks like a secret so that the check of the names below fails if the query ever becomes
        // part of them.
        withSecrets.query.addQueryItem(QStringLiteral("token"), QStringLiteral("s3cret"));
        // The request starts with this call and not when the task is awaited, which is why the
        // counter already reads 1 on the next line.
        auto answered = client->request(withSecrets);
        QCOMPARE(HttpClient::requestsInFlight(), 1);
        // Waits until the request has reached the server; being sent and now waiting for its
        // answer must not change the count.
        QTRY_COMPARE(backend->heldCount("/held"), 1);
        QCOMPARE(HttpClient::requestsInFlight(), 1);
        // Named by method and address, without the query.
        const QString address = backend->baseUrl("localhost").toString() + QStringLiteral("/held");
        QCOMPARE(HttpClient::requestsInFlightNames(), QStringList{QStringLiteral("GET ") + address});
        QCOMPARE(backend->releaseHeld(), 1);
        QCOMPARE(awaitTask(std::move(answered)).data, Json({{"ok", true}}));
        // Read directly after the await, without polling, so the request has to leave the count
        // before its caller goes on.
        QCOMPARE(HttpClient::requestsInFlight(), 0);

        // An error status has to give the count back just as a good reply does.
        QVERIFY(failureOf(client->request(getOptions("/bad"))));
        QCOMPARE(HttpClient::requestsInFlight(), 0);

        auto orphaned = client->request(getOptions("/held"));
        QTRY_COMPARE(backend->heldCount("/held"), 1);
        // The client goes away while the server still holds the reply. The request has to stay
        // counted, then finish normally once the reply is released, so a caller waiting for it
        // gets an answer and not a failure.
        client.reset();
        QCOMPARE(HttpClient::requestsInFlight(), 1);
        QCOMPARE(backend->releaseHeld(), 1);
        QVERIFY(!awaitOutcome(std::move(orphaned)).failed());
        QCOMPARE(HttpClient::requestsInFlight(), 0);
    }

    // The options travel with the failure, including the extra map.
    void optionsSurviveFailure()
    {
        BackendTestHome home;
        auto backend = startHttpsBackend();
        QVERIFY(backend);
        backend->script("POST", "/x", {FakeReply::error(409)});
        HttpClientSettings settings;
        settings.baseUrl = backend->baseUrl("localhost");
        settings.defaultHeaders = {{"Content-Type", "application/json"}};
        settings.extraCaCertificates = {TestPki::shared().ca};
        auto client = createDirectHttpClient(settings);
        HttpRequestOptions options;
        options.method = "POST";
        options.path = "/x";
        options.body = QByteArray("{\"a\":1}");
        options.extra.insert("note", "kept");
        const auto failure = failureOf(client->request(options));
        QVERIFY(failure);
        // Read from the failure and not from the local options, so whoever catches the error can
        // still tell which request it belongs to.
        QCOMPARE(failure->options().extra.value("note").toString(), QStringLiteral("kept"));
        // The request set no content type of its own, so this value comes from the client's
        // default headers.
        QCOMPARE(backend->requests().first().header("Content-Type"), QByteArray("application/json"));
        // The body has to arrive unchanged alongside the added headers.
        QCOMPARE(backend->requests().first().json()["a"].get<int>(), 1);
    }
};

// The generated .moc code below needs the complete class, so its include stays at the end of the
// file.
VELINOR_TEST_GUILESS(TstFallbackRoutes)
#include "tst_fallback_routes.moc"
