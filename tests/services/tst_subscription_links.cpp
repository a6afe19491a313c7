/*
 * Checks how VpnService turns a subscription URL into connection links, through its network
 * routes, the lab and stable forms of a URL, the cache in the secret store and the bootstrap
 * links. Most tests serve known bodies from a local HTTPS backend, call the fetch and compare
 * three traces: the links returned, the requests the server recorded, and the logged events with
 * the stored entries. A fetch can answer from the cache while a refresh runs on, so several tests
 * wait for its closing event. The clock and the deployment are shared by the process and are put
 * back around each test.
 */
#include "core/clock.h"
#include "core/iso_date_time.h"
#include "services/fallback_route_client.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/held_ports.h"
#include "support/subscription_bodies.h"
#include "support/test_runner.h"

#include <QFile>
#include <QFloat16>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

using namespace std::chrono_literals;


namespace {

// 4,194,305 bytes, one more than the limit named in the error text of refusedAnswers_data.
const QByteArray kBigBody(4 * 1024 * 1024 + 1, 'x');

// The subscription bodies over HTTPS on 127.0.0.1 and 127.0.0.2 at one port,
// with the backend's primary host ("localhost") on it as the update host and
// 127.0.0.2 as the fixed address.
struct SubscriptionServer {
    std::unique_ptr<FakeBackend> server = startHttpsBackend();
    // If the backend did not start, server stays null and the endpoints are left alone. A
    // constructor cannot end the test that called it, so each test checks server before using the
    // object.
    SubscriptionServer()
    {
        if (!server)
            return;
        subscription_bodies::serve(*server);
        pointEndpointsAt(server->baseUrl(QStringLiteral("localhost")), server->baseUrl(QStringLiteral("127.0.0.2")));
    }
    // The path is appended as plain text, without going through QUrl, so a malformed one such as
    // /sub/tok%zz-plain reaches the code under test unchanged.
    QString url(const QString &path, const QString &host = QStringLiteral("localhost")) const
    {
        return server->baseUrl(host).toString() + path;
    }
    // Every request reached 127.0.0.1.
    bool noneOnFixedAddress() const
    {
        // With no requests at all this is true, so a caller also has to check how many arrived.
        for (const RecordedRequest &request : server->requests())
            if (request.localAddress != QHostAddress(QStringLiteral("127.0.0.1")))
                return false;
        return true;
    }
};

// Waits for the links alone. A refresh the service started in the background may still be running
// when this returns.
QStringList fetch(const QString &subLink, const QStringList &bootstrap = {})
{
    return awaitValue(VpnService::_fetchSubscriptionLinks(subLink, bootstrap));
}

// Searches from the newest event and compares the full name, as loggedEvents also yields longer
// names that begin with the one asked for. No such event gives a null Json, while an event without
// data gives an empty object.
Json lastData(const QString &name)
{
    const QList<Json> events = loggedEvents(name);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (json::string(*it, "event") == name)
            return it->value("data", Json::object());
    return Json();
}

// Counts exact matches, so fallback_attempt is not counted as fallback.
int eventCount(const QString &name) { return int(loggedEventNames(name).count(name)); }

// A missing key and an empty text look the same here; cacheAge uses that to expect "" where no
// cache event was logged.
QString textOf(const Json &data, const char *key) { return json::string(data, key).value_or(QString()); }

// No logged error names an address or a link.
bool errorsQuoteNoAddress()
{
    // Looks at the error texts for "://" and for "tok-", so a test that relies on this needs a
    // token that begins with tok-.
    for (const Json &event : loggedEvents(QStringLiteral("vpn.subscription."))) {
        const QString error = textOf(event.value("data", Json::object()), "error");
        if (error.contains(QLatin1String("://")) || error.contains(QLatin1String("tok-")))
            return false;
    }
    return true;
}

QString cacheKey(const QString &subLink) { return VpnService::_subscriptionCacheKey(subLink); }

// Works on its own copy of the reply and adds the header after those already there.
FakeReply withHeader(FakeReply reply, const QByteArray &name, const QByteArray &value)
{
    reply.headers.append({name, value});
    return reply;
}

} // namespace

class TstSubscriptionLinks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // If this fails, Qt Test runs none of the other tests, as they need the certificates for
    // HTTPS.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void init() { Clock::resetForTesting(); }
    // Qt Test calls this even after a failed check, so a frozen or scaled clock and a changed
    // deployment do not reach the next test.
    void cleanup()
    {
        Clock::resetForTesting();
        VpnDeployment::setForTesting(std::nullopt);
    }

    void forms_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("form");
        QTest::newRow("plain") << "tok-plain" << "plain";
        QTest::newRow("crlf") << "tok-crlf" << "crlf";
        QTest::newRow("base64") << "tok-base64" << "base64";
        QTest::newRow("html") << "tok-html" << "html";
        QTest::newRow("other token") << "trial" << "base64";
    }
    void forms()
    {
        QFETCH(QString, token);
        QFETCH(QString, form);
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        const QString url = sub.url("/sub/" + token);

        QCOMPARE(fetch(url), subscription_bodies::readableLinks());
        // A single request: links on the primary route lead to no fallback and no alternate form.
        QCOMPARE(sub.server->requests().size(), 1);
        const QString key = cacheKey(url);
        // The entry holds the body as it was received, apart from surrounding white space, and not
        // the parsed links. A base64 answer therefore stays base64 in the store and is decoded
        // again when it is read.
        QCOMPARE(home.secrets->values.value(key), QString::fromUtf8(subscription_bodies::body(form)).trimmed());
        QVERIFY(isodate::parse(home.secrets->values.value(key + "_saved_at")));
        // The whole object is compared, so an added field, such as one that quotes a link, would
        // fail here.
        QCOMPARE(lastData("vpn.subscription.cache.saved"),
                 Json({{"count", subscription_bodies::readableLinks().size()}, {"route", "primary"}}));
        // The link appears as a fingerprint, which lets log lines be matched without showing the
        // token.
        QCOMPARE(lastData("vpn.subscription.http.start"),
                 Json({{"subLinkHash", VpnService::_subscriptionLinkFingerprint(url).toStdString()},
                       {"cacheKey", key.toStdString()},
                       {"route", "primary"}}));

        // The entry reads back as the same links; the preference file holds none of it.
        QCOMPARE(awaitValue(VpnService::_loadCachedLinks(key)), subscription_bodies::readableLinks());
        QFile prefs(home.prefsFile());
        // A preference file that was never written counts as empty.
        const QByteArray stored = prefs.open(QIODevice::ReadOnly) ? prefs.readAll() : QByteArray();
        QVERIFY(!stored.contains("vpn_sub_links") && !stored.contains("://"));
    }

    void emptyAnswer_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("alternateRequests");
        // localhost is the update host and so a managed one. An answer without links from it leads
        // to one try of the same path under /sub-lab/.
        QTest::newRow("managed: the lab form is tried") << "localhost" << "/sub/tok-empty" << 1;
        QTest::newRow("not managed") << "127.0.0.1" << "/sub/tok-empty" << 0;
        // A 404 is a failure and not an empty answer, and a failure does not lead to the alternate
        // form.
        QTest::newRow("failed, managed: no alternate") << "localhost" << "/sub/gone" << 0;
    }
    void emptyAnswer()
    {
        QFETCH(QString, host);
        QFETCH(QString, path);
        QFETCH(int, alternateRequests);
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        sub.server->script("GET", "/sub/gone", {FakeReply::error(404)});

        QCOMPARE(fetch(sub.url(path, host)), QStringList());
        QCOMPARE(sub.server->count(path), 1);
        QCOMPARE(sub.server->count(QString(path).replace("/sub/", "/sub-lab/")), alternateRequests);
        QCOMPARE(eventCount("vpn.subscription.http.alternate_attempt"), alternateRequests);
        QVERIFY(home.secrets->values.isEmpty());
    }

    // Answers that end the fetch on the primary route: one request, nothing cached.
    void refusedAnswers_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("error");
        QTest::newRow("404") << FakeReply::error(404) << "bad status";
        // 204 lies in the 2xx range and is still refused as a bad status.
        QTest::newRow("204") << FakeReply::text(QByteArray(), "text/plain", 204) << "bad status";
        // A redirect from https to http is not followed, so the 302 itself is what gets judged.
        QTest::newRow("redirect to http")
            << withHeader(FakeReply::text(QByteArray(), "text/plain", 302), "Location", "http://localhost/sub/tok-plain")
            << "bad status";
        const QString tooLong = "HTTP request failed: unknown: the reply is longer than the 4194304 bytes expected";
        QTest::newRow("4 MiB + 1") << FakeReply::text(kBigBody, "text/plain") << tooLong;
        // The length counts before the status: the oversized 500 page is reported as too long and
        // not as a bad status.
        QTest::newRow("4 MiB + 1 error page") << FakeReply::text(kBigBody, "text/html", 500) << tooLong;
        // The bytes ff and fe never occur in UTF-8. Because the reply names its charset, there is
        // no second try as Latin-1, unlike the row without a charset in acceptedAnswers_data.
        QTest::newRow("invalid UTF-8 in a UTF-8 body")
            << FakeReply::text(subscription_bodies::body("plain") + "\xff\xfe\n", "text/plain; charset=UTF-8")
            << "The subscription body does not match its charset";
    }
    void refusedAnswers()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QString, error);
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        sub.server->script("GET", "/sub/tok-refused", {reply});

        QCOMPARE(fetch(sub.url("/sub/tok-refused")), QStringList());
        // The server did answer, so the fixed address is not tried. That route is for failures to
        // connect or to finish, as in fallbackRouteToFixedAddress and
        // bytesDrippingPastTheDeadline.
        QCOMPARE(sub.server->requests().size(), 1);
        QCOMPARE(textOf(lastData("vpn.subscription.http.error"), "error"), error);
        QCOMPARE(textOf(lastData("vpn.subscription.http.error"), "route"), QStringLiteral("primary"));
        // Asked by prefix, this covers fallback_attempt and fallback_failed as well.
        QVERIFY(loggedEventNames("vpn.subscription.http.fallback").isEmpty());
        QVERIFY(home.secrets->values.isEmpty());
        QVERIFY(errorsQuoteNoAddress());
    }

    void acceptedAnswers_data()
    {
        QTest::addColumn<FakeReply>("reply");
        const QByteArray plain = subscription_bodies::body("plain");
        // The relative Location resolves against the https URL, so the redirect stays on https and
        // is followed.
        QTest::newRow("https redirect followed")
            << withHeader(FakeReply::text(QByteArray(), "text/plain", 302), "Location", "/sub/tok-plain");
        // Every byte has a meaning in Latin-1, so the stray bytes in the remark line cannot spoil
        // the links above it.
        QTest::newRow("invalid UTF-8 without charset: Latin-1")
            << FakeReply::text(plain + "# caf\xe9 \xff\n", "text/plain");
        QTest::newRow("Latin-1 named") << FakeReply::text(plain + "# caf\xe9\n", "text/plain; charset=\"ISO-8859-1\"");
        // The content type does not choose the parser: plain links announced as JSON are still
        // read as links.
        QTest::newRow("JSON type, not JSON") << FakeReply::text(plain, "application/json");
        // The '#' turns the padding into a remark line. With a plain body of 300 bytes, exact
        // first holds 301; 4,194,002 times x and the newline bring it to 4,194,304, the largest
        // size accepted.
        QByteArray exact = plain + '#';
        exact += QByteArray(4 * 1024 * 1024 - exact.size() - 1, 'x') + '\n';
        QTest::newRow("exactly 4 MiB") << FakeReply::text(exact, "text/plain");
    }
    void acceptedAnswers()
    {
        QFETCH(FakeReply, reply);
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        sub.server->script("GET", "/sub/tok-accepted", {reply});
        QCOMPARE(fetch(sub.url("/sub/tok-accepted")), subscription_bodies::readableLinks());
        QVERIFY(home.secrets->values.contains(cacheKey(sub.url("/sub/tok-accepted"))));
    }

    void badSubscriptionUrls_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty host") << "https:///sub/tok-plain";
        QTest::newRow("bad escape") << "/sub/tok%zz-plain";
        QTest::newRow("not http") << "ftp://localhost/sub/tok-plain";
        QTest::newRow("not a URL") << "https://local host/sub/tok-plain";
    }
    void badSubscriptionUrls()
    {
        QFETCH(QString, path);
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        // Rows that begin with a slash are put on the running server; the others are complete URLs
        // and used as they stand.
        const QString url = path.startsWith('/') ? sub.url(path) : path;
        QCOMPARE(fetch(url), QStringList());
        // These URLs are turned down before a connection is made, so the server sees nothing.
        QVERIFY(sub.server->requests().isEmpty());
        QVERIFY(home.secrets->values.isEmpty());
    }

    void fallbackRouteToFixedAddress_data()
    {
        QTest::addColumn<bool>("otherName");
        QTest::newRow("certificate for the update host") << false;
        QTest::newRow("certificate for another name") << true;
    }
    void fallbackRouteToFixedAddress()
    {
        QFETCH(bool, otherName);
        BackendTestHome home;
        // Only 127.0.0.2 listens: the primary route is refused.
        FakeBackend server;
        // With otherName the certificate is made out to a name other than the update host's.
        server.useTls(TestPki::shared().serverConfiguration(otherName));
        const quint16 port = quint16(heldFreePort()); // nothing listens on it on 127.0.0.1
        QVERIFY(port != 0);
        QCOMPARE(server.listen(QHostAddress(QStringLiteral("127.0.0.2")), port), port);
        subscription_bodies::serve(server);
        pointEndpointsAt(httpsUrl("localhost", port), httpsUrl("127.0.0.2", port));
        const QString url = httpsUrl("localhost", port).toString() + "/sub/tok-plain";

        const QStringList links = fetch(url);
        // With the wrong certificate the TLS handshake fails, so no HTTP request reaches the
        // server, although the attempt itself is logged in both rows.
        QCOMPARE(server.requests().size(), otherName ? 0 : 1);
        QCOMPARE(eventCount("vpn.subscription.http.fallback_attempt"), 1);
        QCOMPARE(eventCount("vpn.subscription.http.standard_https_attempt"), 0);
        QVERIFY(textOf(lastData("vpn.subscription.http.fallback_attempt"), "error").contains("connectionError"));
        if (otherName) {
            QCOMPARE(links, QStringList());
            QVERIFY(textOf(lastData("vpn.subscription.http.fallback_failed"), "error").contains("badCertificate"));
            QVERIFY(home.secrets->values.isEmpty());
            // What follows describes a fetch that brought links.
            return;
        }
        QCOMPARE(links, subscription_bodies::readableLinks());
        const RecordedRequest request = server.requests().first();
        QCOMPARE(request.localAddress, QHostAddress(QStringLiteral("127.0.0.2")));
        // The request still names localhost and its port, although it was sent to the fixed
        // address.
        QCOMPARE(request.header("Host"), QByteArray("localhost:") + QByteArray::number(port));
        QCOMPARE(lastData("vpn.subscription.cache.saved"),
                 Json({{"count", subscription_bodies::readableLinks().size()}, {"route", "fallback"}}));
        QVERIFY(home.secrets->values.contains(cacheKey(url)));
    }

    void aliasGoesToUpdateHost()
    {
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        VpnDeployment deployment = VpnDeployment::current();
        deployment.subscriptionAddresses = {QStringLiteral("127.0.0.3"), QStringLiteral("192.0.2.42")};
        VpnDeployment::setForTesting(deployment);
        // Nothing listens on 127.0.0.3.
        const QString url = sub.url("/sub/tok-crlf?x=1", QStringLiteral("127.0.0.3"));

        QCOMPARE(fetch(url), subscription_bodies::readableLinks());
        QCOMPARE(sub.server->requests().size(), 1);
        QVERIFY(sub.noneOnFixedAddress());
        const RecordedRequest request = sub.server->requests().first();
        // The links came from the update host, asked for under its own name; the path and the
        // query of the alias URL were kept.
        QCOMPARE(request.header("Host"), QByteArray("localhost:") + QByteArray::number(sub.server->port()));
        QCOMPARE(request.query.queryItemValue("x"), QStringLiteral("1"));
        // Of the attempts and failures this route logs one event, so the fixed address was not
        // tried.
        QCOMPARE(loggedEventNames("vpn.subscription.http.")
                     .filter(QRegularExpression("attempt|failed")),
                 QStringList{"vpn.subscription.http.standard_https_attempt"});
        // Every route writes the entry of the URL asked for.
        QVERIFY(home.secrets->values.contains(cacheKey(url)));
        QVERIFY(errorsQuoteNoAddress());
    }

    void bytesDrippingPastTheDeadline()
    {
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        // The limit of 5000 ms then passes in half a second of real time.
        Clock::setDelayScaleForTesting(0.1);
        // Bytes keep arriving, so a limit on silence alone would never end this fetch. What ends
        // it is the limit on the whole answer.
        sub.server->script("GET", "/sub/tok-drip",
                           {FakeReply::dripping(subscription_bodies::body("plain"), 20ms)});
        QCOMPARE(fetch(sub.url("/sub/tok-drip")), QStringList());
        // Both routes of a URL on the update host ran out of time; nothing was kept.
        QCOMPARE(sub.server->requests().size(), 2);
        // The fallback_attempt event carries the error that ended the primary route, and
        // fallback_failed that of the fallback.
        QVERIFY(textOf(lastData("vpn.subscription.http.fallback_attempt"), "error").contains("receiveTimeout"));
        QVERIFY(textOf(lastData("vpn.subscription.http.fallback_failed"), "error").contains("did not end within 5000 ms"));
        QVERIFY(home.secrets->values.isEmpty());
    }

    void cacheAge_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("savedAt");
        QTest::addColumn<bool>("fullMatrix");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<bool>("waits");
        // An age of exactly 3600 s is still fresh. The cached links are returned without a wait
        // and the refresh goes on behind them; one second more and the server gets its grace
        // first.
        QTest::newRow("3600 s: used at once") << "/sub/tok-slow" << "3600" << true << "background" << "" << false << false;
        QTest::newRow("3601 s: the grace for a slow server")
            << "/sub/tok-slow" << "3601" << true << "in_flight" << "http_slow_or_failed" << false << true;
        QTest::newRow("no save time, full matrix: used at once")
            << "/sub/tok-slow" << "" << true << "background" << "missing_saved_at_full_matrix" << false << false;
        // A save time that cannot be parsed is treated like a missing one. With a complete set of
        // links the cache is then used at once.
        QTest::newRow("garbage save time, full matrix: used at once")
            << "/sub/tok-slow" << "yesterday" << true << "background" << "missing_saved_at_full_matrix" << false << false;
        // Freshness does not make up for missing links: an incomplete entry gives the server the
        // grace even at 10 s of age.
        QTest::newRow("fresh, incomplete: the grace")
            << "/sub/tok-slow" << "10" << false << "in_flight" << "http_slow_or_failed" << false << true;
        QTest::newRow("no save time, incomplete: the grace")
            << "/sub/tok-slow" << "" << false << "in_flight" << "http_slow_or_failed" << false << true;
        // The empty answer ends the grace early, so the cache is used after no measured wait and
        // with a reason of its own.
        QTest::newRow("stale, empty answer within the grace")
            << "/sub/tok-empty" << "7200" << true << "in_flight" << "http_empty" << false << false;
        // The server's links win over the stale ones. No use of the cache is logged, hence the
        // empty refresh and reason.
        QTest::newRow("stale, links within the grace") << "/sub/tok-plain" << "7200" << true << "" << "" << true << false;
    }
    void cacheAge()
    {
        QFETCH(QString, path);
        QFETCH(QString, savedAt);
        QFETCH(bool, fullMatrix);
        QFETCH(QString, refresh);
        QFETCH(QString, reason);
        QFETCH(bool, fetched);
        QFETCH(bool, waits);
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        sub.server->script("GET", "/sub/tok-slow", {FakeReply::hang()});
        // Slow answers in a tenth of the time; for a quick answer the grace is a guard ten times its length.
        Clock::setDelayScaleForTesting(path == "/sub/tok-slow" ? 0.1 : 10.0);
        Clock::setNowForTesting(QDateTime(QDate(2025, 6, 15), QTime(12, 0)).toMSecsSinceEpoch() * 1000);
        // Frozen, so that 3600 s does not turn into 3601 s while the test runs, and so that the
        // wait can be compared with exactly 700 or 0 ms.
        Clock::freezeForTesting();

        // The cache holds all but the Hysteria2 link (and, when incomplete, but one stable link).
        QStringList cached = subscription_bodies::readableLinks();
        // The cache now differs from what the server sends, which lets the returned list show
        // where it came from.
        cached.removeIf([](const QString &link) { return link.startsWith("hy2://"); });
        if (!fullMatrix)
            cached.removeAt(3);
        const QString url = sub.url(path);
        home.secrets->values.insert(cacheKey(url), cached.join('\n'));
        bool isAge = false;
        // "3601" is a number and becomes a moment that many seconds ago. "yesterday" is none and
        // is stored as it stands, and an empty text stores no save time at all.
        const int age = savedAt.toInt(&isAge);
        if (isAge)
            home.secrets->values.insert(cacheKey(url) + "_saved_at",
                                        Clock::isoLocal(Clock::nowMicros() - qint64(age) * 1000000));
        else if (!savedAt.isEmpty())
            home.secrets->values.insert(cacheKey(url) + "_saved_at", savedAt);

        const qint64 before = Clock::elapsedMs();
        const QStringList links = fetch(url);
        const qint64 waited = Clock::elapsedMs() - before;
        QCOMPARE(links, fetched ? subscription_bodies::readableLinks() : cached);
        QCOMPARE(waited, qint64(waits ? 700 : 0));
        const Json used = lastData("vpn.subscription.cache.used");
        QCOMPARE(textOf(used, "refresh"), refresh);
        QCOMPARE(textOf(used, "reason"), reason);
        // Asking a null Json for a value throws, so the grace is read just in the rows that expect
        // the event.
        if (refresh == "in_flight")
            QCOMPARE(used.value("graceMs", 0), 700);
        if (savedAt == "3601")
            QCOMPARE(lastData("vpn.subscription.cache.stale"),
                     Json({{"count", cached.size()}, {"hasSavedAt", true}, {"ageSeconds", 3601}, {"maxAgeSeconds", 3600}}));

        // The fetch runs on in the background; a slow one fails on both routes and keeps nothing.
        if (path == "/sub/tok-slow") {
            // The refresh outlives the fetch. Waiting for its last event keeps it from running
            // into cleanup, and shows that the failed refresh left the stored entry alone.
            QTRY_VERIFY_WITH_TIMEOUT(eventCount("vpn.subscription.http.fallback_failed") == 1, 10000);
            QCOMPARE(home.secrets->values.value(cacheKey(url)), cached.join('\n'));
        }
        if (path == "/sub/tok-empty")
            QCOMPARE(home.secrets->values.value(cacheKey(url)), cached.join('\n'));
    }

    void bootstrapLinks_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("refreshEvent");
        QTest::newRow("unreachable") << "127.0.0.3" << "vpn.subscription.bootstrap.refresh_failed";
        QTest::newRow("reachable") << "localhost" << "vpn.subscription.cache.saved";
    }
    void bootstrapLinks()
    {
        QFETCH(QString, host);
        QFETCH(QString, refreshEvent);
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        const QString url = sub.url("/sub/tok-plain", host);
        const QStringList readable = subscription_bodies::readableLinks();
        const QStringList bootstrap = {readable[0] + " remark", readable[1], "vmess://abc", readable[0]};

        QCOMPARE(fetch(url, bootstrap), (QStringList{readable[0], readable[1]}));
        QCOMPARE(lastData("vpn.subscription.bootstrap.hit"),
                 Json({{"subLinkHash", VpnService::_subscriptionLinkFingerprint(url).toStdString()},
                       {"count", 2},
                       {"includeExperimental", false}}));
        // The bootstrap links replace the entry; a background fetch that brings links replaces them again.
        const bool reachable = host == "localhost";
        // cache.saved comes twice when the server is reachable, for the bootstrap links and for
        // the refresh. The refresh_failed event comes once.
        QTRY_VERIFY_WITH_TIMEOUT(eventCount(refreshEvent) == (reachable ? 2 : 1), 10000);
        QStringList savedBy;
        for (const Json &event : loggedEvents("vpn.subscription.cache.saved"))
            savedBy << textOf(event["data"], "route");
        QCOMPARE(savedBy, reachable ? QStringList({"bootstrap", "primary"}) : QStringList({"bootstrap"}));
        // After a refresh the entry is the server's body as received; without one it is the two
        // cleaned links, one on each line.
        QCOMPARE(home.secrets->values.value(cacheKey(url)),
                 reachable ? QString::fromUtf8(subscription_bodies::body("plain")).trimmed()
                           : readable[0] + '\n' + readable[1]);
        QVERIFY(errorsQuoteNoAddress());
    }

    void noSubscriptionUrl()
    {
        BackendTestHome home;
        const QStringList readable = subscription_bodies::readableLinks();
        // A URL of nothing but white space counts as none. The bootstrap links are still filtered
        // and freed of repeats, but there is no URL to cache or log them under.
        QCOMPARE(fetch(QStringLiteral(" \t"), {readable[2], readable[2], "trojan://x@h:1"}), QStringList{readable[2]});
        QCOMPARE(fetch(QString(), {}), QStringList());
        QVERIFY(loggedEventNames("vpn.subscription.").isEmpty());
        QVERIFY(home.secrets->values.isEmpty());
    }

    void labUrlFromStableCache()
    {
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        // 127.0.0.1 is no managed host: no alternate is tried.
        const QString lab = sub.url("/sub-lab/tok-plain", QStringLiteral("127.0.0.1"));
        const QString stable = sub.url("/sub/tok-plain", QStringLiteral("127.0.0.1"));
        QCOMPARE(VpnService::_stableSubscriptionLinkForLab(lab), std::optional(stable));
        // Only the stable URL has an entry. The lab URL has none, so its links have to be derived.
        home.secrets->values.insert(cacheKey(stable), subscription_bodies::readableLinks().join('\n'));

        const QStringList links = fetch(lab);
        QCOMPARE(links, VpnService::_synthesizeRigaLabLinksFromStableLinks(subscription_bodies::readableLinks()));
        QCOMPARE(links.size(), 3);
        // The lab URL was asked once and brought no links; the stable URL was read from the cache
        // and not from the server.
        QCOMPARE(sub.server->requests().size(), 1);
        QCOMPARE(lastData("vpn.subscription.lab.synthetic_cache"),
                 Json({{"sourceCount", subscription_bodies::readableLinks().size()}, {"labCount", 3}, {"labHost", VpnDeployment::current().labServer.toStdString()}}));
    }

    void managedLabUrlUsesStableAlternate()
    {
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        const QString lab = sub.url("/sub-lab/tok-plain");
        const QString stable = sub.url("/sub/tok-plain");

        // Unlike in labUrlFromStableCache, the stable links come over the network here, as
        // localhost is a managed host. They are turned into lab links in the same way.
        QCOMPARE(fetch(lab), VpnService::_synthesizeRigaLabLinksFromStableLinks(subscription_bodies::readableLinks()));
        QCOMPARE(sub.server->count("/sub-lab/tok-plain"), 1);
        QCOMPARE(sub.server->count("/sub/tok-plain"), 1);
        QCOMPARE(lastData("vpn.subscription.http.alternate_attempt"),
                 Json({{"fromHash", VpnService::_subscriptionLinkFingerprint(lab).toStdString()},
                       {"toHash", VpnService::_subscriptionLinkFingerprint(stable).toStdString()},
                       {"fromLab", true},
                       {"toLab", false}}));
        // The stable answer is cached under the stable URL; the empty lab answer nowhere.
        QVERIFY(home.secrets->values.contains(cacheKey(stable)));
        QVERIFY(!home.secrets->values.contains(cacheKey(lab)));
    }

    void urlForms_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("lab");
        QTest::addColumn<QString>("stable");
        QTest::addColumn<QString>("alternate");
        const QString none;
        QTest::newRow("sub") << "https://h.example/sub/abc" << false << none << "https://h.example/sub-lab/abc";
        // White space around the URL is cut off, and the query survives the change of path.
        QTest::newRow("sub-lab") << " https://h.example/sub-lab/abc?x=1 " << true << "https://h.example/sub/abc?x=1"
                                 << "https://h.example/sub/abc?x=1";
        // When the profile was the only parameter the question mark goes with it, while the
        // fragment stays.
        QTest::newRow("profile=lab only") << "https://h.example/s?profile=lab#f" << true << "https://h.example/s#f"
                                          << "https://h.example/s#f";
        // The value is matched without regard to case. The other parameters keep their order and
        // their encoding, so %20 is not rewritten.
        QTest::newRow("profile=Protocol-Lab among others")
            << "https://h.example/s?a=1&profile=Protocol-Lab&b=%20" << true << "https://h.example/s?a=1&b=%20"
            << "https://h.example/s?a=1&b=%20";
        // A profile with another value is left alone: the URL is no lab link and gets no
        // alternate, since adding profile=lab would contradict it.
        QTest::newRow("other profile") << "https://h.example/s?profile=main" << false << none << none;
        QTest::newRow("no marker: profile=lab added") << "https://h.example/s?a=1" << false << none
                                                      << "https://h.example/s?a=1&profile=lab";
        QTest::newRow("no query") << "https://h.example:8443/s" << false << none << "https://h.example:8443/s?profile=lab";
        QTest::newRow("not a URL") << "https://[h.example/sub/x" << false << none << none;
    }
    void urlForms()
    {
        QFETCH(QString, url);
        QFETCH(bool, lab);
        QFETCH(QString, stable);
        QFETCH(QString, alternate);
        QCOMPARE(VpnService::_isLabSubscriptionLink(url), lab);
        // No result is turned into an empty text so that one column can hold both outcomes.
        QCOMPARE(VpnService::_stableSubscriptionLinkForLab(url).value_or(QString()), stable);
        QCOMPARE(VpnService::_alternateSubscriptionLink(url).value_or(QString()), alternate);
    }

    void hostsOfTheService()
    {
        BackendTestHome home;
        pointEndpointsAt(QUrl("https://update.velinor.example"), QUrl("https://192.0.2.10"));
        VpnDeployment deployment;
        deployment.apiHost = "api.velinor.example";
        deployment.bareDomain = "velinor.example";
        deployment.secondDomain = "velinor.example.net";
        deployment.subscriptionAddresses = {"192.0.2.41", "192.0.2.42"};
        VpnDeployment::setForTesting(deployment);

        // Host names are compared as a whole and without regard to case, and the blank before the
        // second URL does no harm.
        for (const char *managed : {"https://API.velinor.example/sub/x", " https://update.velinor.example/sub/x",
                                    "https://velinor.example/sub/x", "https://velinor.example.net/sub/x"})
            QVERIFY2(VpnService::_isManagedVelinorSubscriptionLink(managed), managed);
        for (const char *other : {"http://api.velinor.example/sub/x", "https://192.0.2.41/sub/x",
                                  "https://x.velinor.example/sub/x", "https://[api.velinor.example"})
            QVERIFY2(!VpnService::_isManagedVelinorSubscriptionLink(other), other);

        auto onUpdateHost = [](const char *url) {
            return VpnService::_standardHttpsSubscriptionFallbackUri(QUrl(url)).value_or(QUrl()).toString();
        };
        // Host and port are taken from the update endpoint, so 8443 disappears; the path and the
        // query are carried over.
        QCOMPARE(onUpdateHost("https://API.velinor.example:8443/sub/x?profile=lab"),
                 QStringLiteral("https://update.velinor.example/sub/x?profile=lab"));
        // Here a listed address does count: it is sent to the update host, although the managed
        // check above refuses such addresses.
        QCOMPARE(onUpdateHost("https://192.0.2.42/sub/x"), QStringLiteral("https://update.velinor.example/sub/x"));
        QCOMPARE(onUpdateHost("http://velinor.example/sub/x"), QString());
        // The update host has no standard fallback, which would be itself.
        QCOMPARE(onUpdateHost("https://update.velinor.example/sub/x"), QString());
        QCOMPARE(onUpdateHost("https://192.0.2.43/sub/x"), QString());
    }

    void cacheStoreFailures_data()
    {
        QTest::addColumn<int>("failing");
        QTest::addColumn<QString>("errorEvent");
        QTest::newRow("writes fail") << int(FailingSecretStore::Write) << "vpn.subscription.cache.error";
        QTest::newRow("reads fail") << int(FailingSecretStore::Read) << "vpn.subscription.cache.error";
    }
    void cacheStoreFailures()
    {
        QFETCH(int, failing);
        QFETCH(QString, errorEvent);
        BackendTestHome home;
        // Set before the fetch, so that its first access to the store already fails.
        home.secrets->failing = failing;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        // A failing store costs the cache, never the links.
        QCOMPARE(fetch(sub.url("/sub/tok-plain")), subscription_bodies::readableLinks());
        QVERIFY(eventCount(errorEvent) >= 1);
        // A failed write names the route whose links could not be kept. For reads just the event
        // itself is checked.
        if (failing == FailingSecretStore::Write)
            QCOMPARE(textOf(lastData(errorEvent), "source"), QStringLiteral("primary"));
    }

    void probeLinksShareOneLoad()
    {
        BackendTestHome home;
        SubscriptionServer sub;
        QVERIFY(sub.server);
        VpnService &vpn = VpnService::instance();
        const QString url = sub.url("/sub/tok-plain");

        QCoro::Task<QStringList> first = vpn._loadServerProbeLinks(url);
        // Both loads are started before either is awaited. The second joins the first, which the
        // single request below shows.
        QCoro::Task<QStringList> second = vpn._loadServerProbeLinks(url);
        QCOMPARE(awaitValue(std::move(first)), subscription_bodies::readableLinks());
        QCOMPARE(awaitValue(std::move(second)), subscription_bodies::readableLinks());
        QCOMPARE(sub.server->requests().size(), 1);
        // Kept for five minutes.
        Clock::advanceForTesting(300s);
        QCOMPARE(awaitValue(vpn._loadServerProbeLinks(url)), subscription_bodies::readableLinks());
        QCOMPARE(sub.server->requests().size(), 1);
        // After that the cache answers (fresh and complete), refreshed in the background.
        Clock::advanceForTesting(1s);
        QCOMPARE(awaitValue(vpn._loadServerProbeLinks(url)), subscription_bodies::readableLinks());
        // The links come from the cache at once and the request follows in the background, so it
        // has to be waited for.
        QTRY_COMPARE(sub.server->requests().size(), 2);

        // The last connect's bootstrap links serve a load for its URL.
        const QString other = sub.url("/sub/tok-crlf");
        // The links of the last connect count for this URL alone, so both fields are set together.
        vpn._lastSubLink = other;
        vpn._lastAppConnectionLinks = {subscription_bodies::readableLinks().first()};
        // One link and not the full list shows that the answer came from those links and not from
        // the server.
        QCOMPARE(awaitValue(vpn._loadServerProbeLinks(other)), QStringList{subscription_bodies::readableLinks().first()});
        QTRY_COMPARE(sub.server->count("/sub/tok-crlf"), 1);
        // The four saves are the first load, its refresh after five minutes, the bootstrap link
        // and the refresh for the other URL. Waiting for the last one leaves no fetch running when
        // the server is destroyed.
        QTRY_COMPARE(eventCount("vpn.subscription.cache.saved"), 4);
    }
};

VELINOR_TEST(TstSubscriptionLinks)
#include "tst_subscription_links.moc"
