// The white-list XHTTP transport over a fake profile server and the in-process
// fake core: profile choice and cache, local ports, connect and stop.
#include "core/clock.h"
#include "core/format_error.h"
#include "services/whitelist_xhttp_vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_native_core.h"
#include "support/test_runner.h"
#include "vardel_vless/vless_errors.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QFloat16>
#include <QTest>

namespace {

// Part of the profile links the tests use, and distinctive enough that a search for it in an error
// text shows whether the link leaked.
const QString kWlToken = QStringLiteral("SECRETTOKEN42");

// Builds one profile entry. `nameKey` chooses the field that holds the display name, since a
// profile may use "ps" instead of "remarks"; network and protocol decide whether the entry counts
// as a match.
Json wlEntry(const QString &name, const QString &network = QStringLiteral("xhttp"),
             const QString &protocol = QStringLiteral("vless"), const char *nameKey = "remarks")
{
    Json entry = Json::object();
    entry[nameKey] = name.toStdString();
    entry["log"] = {{"loglevel", "warning"}};
    // Fixed ports and an address open to all interfaces, so a test can tell whether the service
    // moved both inbounds to loopback and to other ports.
    entry["inbounds"] = Json::parse(R"([{"tag":"socks","port":10808,"listen":"0.0.0.0","protocol":"socks"},
                                       {"tag":"http","port":10809,"listen":"0.0.0.0","protocol":"http"}])");
    // The proxy has to stay the first outbound: the tests read and change its address through
    // index 0.
    entry["outbounds"] = Json::array(
        {{{"tag", "proxy"},
          {"protocol", protocol.toStdString()},
          {"settings", {{"vnext", Json::array({{{"address", "198.51.100.5"}, {"port", 443},
                                                {"users", Json::array({{{"id", "u"}, {"encryption", "none"}}})}}})}}},
          {"streamSettings", {{"network", network.toStdString()}, {"security", "tls"}}}},
         {{"tag", "direct"}, {"protocol", "freedom"}}});
    return entry;
}

// Starts from an explicit array and appends, so each entry stays one list element and an empty
// list gives "[]".
QByteArray wlBody(const QList<Json> &entries)
{
    Json list = Json::array();
    for (const Json &entry : entries)
        list.push_back(entry);
    return QByteArray::fromStdString(list.dump());
}

// An exception_ptr can be inspected only by throwing it again. It must not be null, so callers
// pass the error of an outcome that failed. The two service exceptions give their bare message,
// anything else goes through errorText().
QString wlErrorText(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WhitelistXhttpProfileException &e) {
        return e.message();
    } catch (const VlessArgumentError &e) {
        return e.message();
    } catch (...) {
        return errorText(error);
    }
}

// A profile server over HTTPS, the secure store that can fail, and a fresh fake core.
struct WhitelistServiceHome : BackendTestHome {
    // Initialised before the constructor body runs, which needs the server's address.
    std::unique_ptr<FakeBackend> backend = startHttpsBackend();
    std::shared_ptr<FakeNativeCore> core = FakeNativeCore::install();

    // The two endpoints get different loopback addresses, both from the same backend.
    WhitelistServiceHome() { pointEndpointsAt(backend->baseUrl(), backend->baseUrl(QStringLiteral("127.0.0.2"))); }
    // The path is appended as plain text and has to begin with a slash. serve() uses the same
    // default path, so link() and serve() without a path belong together.
    QString link(const QString &path = QStringLiteral("/wl/") + kWlToken) const
    {
        return backend->baseUrl().toString() + path;
    }
    void serve(const QByteArray &body, const QString &path = QStringLiteral("/wl/") + kWlToken)
    {
        backend->script("GET", path, {FakeReply::text(body, "application/json")});
    }
    // Without this the core accepts a start but does not report itself connected, which the
    // timeout test relies on.
    void connectsOnStart() { core->eventsAfter(QStringLiteral("startVless"), {FakeNativeCore::status(QStringLiteral("CONNECTED"))}); }
    // Without this a stop of an active connection is not confirmed, which the test of the
    // unconfirmed stop relies on.
    void stopsOnStop() { core->eventsAfter(QStringLiteral("stopVless"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED"))}); }
    // One profile entry; the core reports itself up on a start and down on a stop.
    void serveAnsweringCore()
    {
        serve(wlBody({wlEntry("Finland 1")}));
        connectsOnStart();
        stopsOnStop();
    }
};

// Uses an external program so that the expected digest does not come from the hashing code under
// test. If sha256sum cannot be run, the result is empty and the comparison fails.
QString sha256Of(const QByteArray &bytes)
{
    QProcess process;
    process.start(QStringLiteral("sha256sum"), {});
    process.waitForStarted();
    process.write(bytes);
    // sha256sum reads to the end of its input, so without this it would not finish.
    process.closeWriteChannel();
    process.waitForFinished();
    // The output is the digest, blanks and a file mark; the part before the first blank is the
    // digest.
    return QString::fromLatin1(process.readAllStandardOutput().split(' ').front());
}

} // namespace

// Each test makes its own service object, unless it calls only static functions, and a fresh home
// whenever it needs the server, the store or the core.
class TstWhitelistXhttpService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rows set either chosenAddress or error, not both. The address tells which entry was taken,
    // since wlEntry() gives all of them the same one.
    void profileEntryChoice_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("chosenAddress");  // "" when an error is expected
        QTest::addColumn<QString>("error");

        // Takes the entry by value, so it changes and returns its own copy.
        const auto with = [](Json entry, const char *address) {
            entry["outbounds"][0]["settings"]["vnext"][0]["address"] = address;
            return entry;
        };
        // Both entries contain "finland" once the selector is trimmed and case is ignored; the
        // first in the list wins.
        QTest::newRow("selector inside blanks, first match") << wlBody({with(wlEntry("Finland 1"), "fi1"), with(wlEntry("Finland 2"), "fi2")})
                                                             << " FINLAND " << "fi1" << "";
        // With no selector the ws entry is passed over, although it comes first.
        QTest::newRow("empty selector, first XHTTP entry")
            << wlBody({with(wlEntry("Netherlands", "ws"), "nl"), with(wlEntry("Finland 2"), "fi2")}) << "" << "fi2" << "";
        QTest::newRow("upper-case protocol and network") << wlBody({with(wlEntry("X", "XHTTP", "VLESS"), "up")}) << "x"
                                                         << "up" << "";
        QTest::newRow("name from ps") << wlBody({with(wlEntry("Germany", "xhttp", "vless", "ps"), "de")}) << "germ" << "de"
                                      << "";
        // The body may be one entry without a list around it.
        QTest::newRow("a single object") << QByteArray::fromStdString(with(wlEntry("Solo"), "solo").dump()) << "" << "solo" << "";
        // A number, a text and a null before the entry must not stop the search.
        QTest::newRow("non-object items skipped") << QByteArray(R"([1, "x", null, )") + QByteArray::fromStdString(with(wlEntry("A"), "a").dump()) + "]"
                                                  << "" << "a" << "";
        // Without a selector the message says that nothing is compatible; once a selector is
        // given, the failure is reported as a missing selected entry.
        QTest::newRow("only ws") << wlBody({wlEntry("Finland", "ws")}) << "" << ""
                                 << "В профиле нет совместимого XHTTP-входа.";
        QTest::newRow("selector matches nothing") << wlBody({wlEntry("Finland 1")}) << "Austria" << ""
                                                  << "В профиле нет выбранного БС-входа.";
        // One entry has the right name and the other the right network. Both have to hold for the
        // same entry, so neither is taken.
        QTest::newRow("XHTTP entry of another selector") << wlBody({wlEntry("Finland", "ws"), wlEntry("Austria")}) << "finland" << ""
                                                         << "В профиле нет выбранного БС-входа.";
        // Valid JSON, so this is not the parse error of the next rows but a profile without
        // entries.
        QTest::newRow("a number") << QByteArray("42") << "" << "" << "В профиле нет совместимого XHTTP-входа.";
        QTest::newRow("html") << QByteArray("<html><body>503</body></html>") << "" << ""
                              << "The white-list profile is not valid JSON";
        // The brackets balance and would be valid JSON; 100 levels are more than the parser here
        // accepts.
        QTest::newRow("nesting too deep") << QByteArray(100, '[') + QByteArray(100, ']') << "" << ""
                                          << "The white-list profile is not valid JSON";
    }

    void profileEntryChoice()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, selector);
        QFETCH(QString, chosenAddress);
        QFETCH(QString, error);
        // Entries that cannot be used and text that is not JSON raise different exception types,
        // so both are caught and compared with the same column.
        try {
            const Json chosen = Json::parse(WhitelistXhttpVpnService::extractConfig(QString::fromUtf8(body), selector).toStdString());
            // Fails a row that expected an error but got a configuration. The reverse case fails
            // below, where the message is compared with an empty text.
            QVERIFY2(error.isEmpty(), "no error was raised");
            QCOMPARE(QString::fromStdString(chosen["outbounds"][0]["settings"]["vnext"][0]["address"].get<std::string>()),
                     chosenAddress);
            // The display name is removed from the configuration that goes on to the cache and the
            // core, whichever key held it.
            for (const char *key : {"remarks", "remark", "ps"})
                QVERIFY(!chosen.contains(key));
        } catch (const WhitelistXhttpProfileException &e) {
            QCOMPARE(e.message(), error);
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), error);
        }
    }

    // The key is a fixed prefix and the SHA-256 of the trimmed link, a newline and the trimmed,
    // lower-case selector. Two ways of writing the same selector therefore share one cache entry.
    void cacheKeysAgainstAnIndependentDigest()
    {
        const QString link = QStringLiteral(" https://a.example/wl/AbC ");
        const QString key = WhitelistXhttpVpnService::_cacheKey(link, QStringLiteral(" Netherlands "));
        QCOMPARE(key, QStringLiteral("whitelist_xhttp_profile_v1_") + sha256Of("https://a.example/wl/AbC\nnetherlands"));
        QCOMPARE(WhitelistXhttpVpnService::_cacheKey(link, QStringLiteral("netherlands")), key);
        // The case of the link counts: /wl/AbC and /wl/abc may be different profiles, so they must
        // not share a key.
        QVERIFY(WhitelistXhttpVpnService::_cacheKey(QStringLiteral("https://a.example/wl/abc"), QStringLiteral("netherlands")) != key);
    }

    void downloadIsCachedInTheSecureStoreOnly()
    {
        WhitelistServiceHome home;
        home.serve(wlBody({wlEntry("Finland 1")}));
        WhitelistXhttpVpnService service;
        // prewarm() downloads, picks the entry and stores it, and reports success as true.
        QVERIFY(awaitValue(service.prewarm(home.link(), QStringLiteral("finland"))));

        const QString key = WhitelistXhttpVpnService::_cacheKey(home.link(), QStringLiteral("finland"));
        QVERIFY(home.secrets->values.contains(key));
        QVERIFY(!home.secrets->values.value(key).contains(QLatin1String("Finland 1")));
        // The time of saving is a second value beside the profile, under the same key with a
        // suffix, written in UTC.
        const QString savedAt = home.secrets->values.value(key + QStringLiteral("_saved_at"));
        QVERIFY2(savedAt.endsWith(QLatin1Char('Z')) && QDateTime::fromString(savedAt, Qt::ISODateWithMs).isValid(),
                 qPrintable(savedAt));
        QFile prefs(home.prefsFile());
        // The ordinary settings file may be missing altogether; if it is there, it must hold no
        // trace of the cached profile.
        QVERIFY(!prefs.open(QIODevice::ReadOnly) || !prefs.readAll().contains("whitelist_xhttp"));

        // A cached copy comes without the network; the refresh runs behind.
        home.backend->clearRequests();
        // The selector differs in case from the one used for prewarm(), yet finds the same copy.
        const QString cached = awaitValue(service.loadConfig(home.link(), QStringLiteral("FINLAND")));
        QCOMPARE(cached, home.secrets->values.value(key));
        // Polled, because loadConfig() returns the copy without waiting for the refresh. The list
        // was cleared above, so the one request is the refresh.
        QTRY_COMPARE(home.backend->requests().size(), 1);
    }

    // The enum values go through an int column, so no metatype for the enum is needed.
    void aFailingStoreIsACacheMiss_data()
    {
        QTest::addColumn<int>("failing");
        QTest::newRow("read") << int(FailingSecretStore::Read);
        QTest::newRow("write") << int(FailingSecretStore::Write);
        QTest::newRow("everything") << int(FailingSecretStore::All);
    }

    void aFailingStoreIsACacheMiss()
    {
        QFETCH(int, failing);
        WhitelistServiceHome home;
        home.serve(wlBody({wlEntry("Finland 1")}));
        home.secrets->failing = failing;
        WhitelistXhttpVpnService service;
        // With no usable store the profile still comes from the network, and a failed write does
        // not turn the finished download into an error.
        const QString config = awaitValue(service.loadConfig(home.link(), QString()));
        QVERIFY(config.contains(QLatin1String("xhttp")));
        // prewarm() counts the download as success, even if nothing could be kept.
        QVERIFY(awaitValue(service.prewarm(home.link(), QString())));
    }

    void anUnreadableCacheIsForgottenAndDownloadedAgain()
    {
        WhitelistServiceHome home;
        home.serve(wlBody({wlEntry("Finland 1")}));
        const QString key = WhitelistXhttpVpnService::_cacheKey(home.link(), QString());
        // Valid JSON but without an XHTTP outbound, so the cached copy cannot be used although it
        // parses.
        home.secrets->values.insert(key, QStringLiteral("{\"outbounds\": []}"));
        home.secrets->values.insert(key + QStringLiteral("_saved_at"), QStringLiteral("2020-01-01T00:00:00.000Z"));
        WhitelistXhttpVpnService service;
        const QString config = awaitValue(service.loadConfig(home.link(), QString()));
        QVERIFY(config.contains(QLatin1String("xhttp")));
        // One request in all: the replacement download takes the place of the refresh that would
        // follow a usable copy.
        QCOMPARE(home.backend->requests().size(), 1);
        QCOMPARE(home.secrets->values.value(key), config);
        // The bad copy is removed from the store and not just overwritten, so it would not come
        // back if the download failed.
        QVERIFY(home.secrets->removes.value(key) >= 1);
    }

    // Each row ends the download in another way. The messages carry the HTTP status or a fixed
    // text, so the link with its token has no place in them.
    void downloadFailuresNeverQuoteTheLink_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("message");
        QTest::newRow("503 page") << "/wl/" + kWlToken << FakeReply::html(503) << "Профиль БС временно недоступен: HTTP 503.";
        QTest::newRow("404 json") << "/wl/" + kWlToken << FakeReply::error(404) << "Профиль БС временно недоступен: HTTP 404.";
        // A 204 is a success code, but it brings no profile, so it is reported like the failing
        // ones.
        QTest::newRow("204 empty") << "/wl/" + kWlToken << FakeReply::text(QByteArray(), "text/plain", 204)
                                   << "Профиль БС временно недоступен: HTTP 204.";
        // The limit is 4 × 1024 × 1024 = 4194304 bytes; this body has 4194305.
        QTest::newRow("4 MiB + 1") << "/wl/" + kWlToken
                                   << FakeReply::text(QByteArray(4 * 1024 * 1024 + 1, ' '), "application/json")
                                   << "Профиль БС слишком большой.";
        QTest::newRow("connection dropped") << "/wl/" + kWlToken << FakeReply::close()
                                            << "White-list profile download failed: unknown";
    }

    void downloadFailuresNeverQuoteTheLink()
    {
        QFETCH(QString, path);
        QFETCH(FakeReply, reply);
        QFETCH(QString, message);
        WhitelistServiceHome home;
        home.backend->script("GET", path, {reply});
        // Called directly, so no cached copy can hide the failed download.
        const auto outcome = awaitOutcome(WhitelistXhttpVpnService::_fetchAndCache(home.link(path), QString()));
        QVERIFY(outcome.failed());
        const QString text = wlErrorText(outcome.error);
        QCOMPARE(text, message);
        // Checked on the general error text as well, because that is what a log or a caller
        // without knowledge of the special types would show.
        QVERIFY(!errorText(outcome.error).contains(kWlToken));
    }

    void theDownloadEndsAtEightSeconds()
    {
        WhitelistServiceHome home;
        // The server takes the request and does not answer, so the time limit is the only way out.
        home.backend->script("GET", "/wl/" + kWlToken, {FakeReply::hang()});
        Clock::setDelayScaleForTesting(0.05);
        // With the clock frozen, elapsed time moves only by the delays waited for, which allows an
        // exact comparison below.
        Clock::freezeForTesting();
        const qint64 before = Clock::elapsedMs();
        const auto outcome = awaitOutcome(WhitelistXhttpVpnService::_fetchAndCache(home.link(), QString()));
        QVERIFY(outcome.failed());
        QCOMPARE(Clock::elapsedMs() - before, qint64(8000));  // the 8 s limit, run in 400 ms
        QVERIFY2(errorText(outcome.error).startsWith(QLatin1String("White-list profile download failed: ")),
                 qPrintable(errorText(outcome.error)));
        QVERIFY(!errorText(outcome.error).contains(kWlToken));
    }

    // The links cover a wrong scheme, a missing host, a missing scheme and a host with a blank in
    // it.
    void brokenLinksAreRefusedWithoutARequest_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("http") << "http://a.example/wl/x";
        QTest::newRow("hostless") << "https:///wl/x";
        QTest::newRow("no scheme") << "a.example/wl/x";
        QTest::newRow("bad characters") << "https://a b.example/wl";
    }

    void brokenLinksAreRefusedWithoutARequest()
    {
        QFETCH(QString, link);
        WhitelistServiceHome home;
        WhitelistXhttpVpnService service;
        // The two calls report the same bad link differently: prewarm() runs ahead of need and
        // answers false, while loadConfig() fails with a message for the user.
        QVERIFY(!awaitValue(service.prewarm(link, QString())));
        const auto outcome = awaitOutcome(service.loadConfig(link, QString()));
        QCOMPARE(wlErrorText(outcome.error), QStringLiteral("Ссылка профиля БС повреждена."));
        QVERIFY(!awaitValue(service.prewarm(QStringLiteral("   "), QString())));
        // Checked last, so it covers all three calls: the link is refused before anything is sent.
        QVERIFY(home.backend->requests().isEmpty());
    }

    void localProxyInboundsMoveToFreshPortsInOrder()
    {
        // The inbounds cover a socks entry, an upper-case HTTP entry without a listen address, a
        // protocol that is no local proxy and an item that is no object.
        const QString config = QStringLiteral(R"({"inbounds":[
            {"tag":"s","protocol":"socks","port":10808,"listen":"0.0.0.0"},
            {"tag":"h","protocol":"HTTP","port":10809},
            {"tag":"d","protocol":"dokodemo-door","port":53,"listen":"0.0.0.0"},
            "not an object"],
          "outbounds":[{"protocol":"freedom"}]})");
        const Json moved = Json::parse(WhitelistXhttpVpnService::_prepareWindowsSocksConfig(config).toStdString());
        const Json &inbounds = moved["inbounds"];
        QCOMPARE(inbounds[0]["listen"], Json("127.0.0.1"));
        // This inbound had no listen address; loopback is added, not just replaced.
        QCOMPARE(inbounds[1]["listen"], Json("127.0.0.1"));
        const int socksPort = inbounds[0]["port"].get<int>();
        const int httpPort = inbounds[1]["port"].get<int>();
        // The two ports have to differ from each other as well as from the old ones, otherwise the
        // second inbound could not listen.
        QVERIFY(socksPort > 0 && httpPort > 0 && socksPort != httpPort && socksPort != 10808 && httpPort != 10809);
        // Moved neither to another port nor to loopback: other protocols keep their settings
        // whole.
        QCOMPARE(inbounds[2], Json::parse(R"({"tag":"d","protocol":"dokodemo-door","port":53,"listen":"0.0.0.0"})"));
        QCOMPARE(inbounds[3], Json("not an object"));
        // Fresh ports for every call.
        const Json again = Json::parse(WhitelistXhttpVpnService::_prepareWindowsSocksConfig(config).toStdString());
        QVERIFY(again["inbounds"][0]["port"].get<int>() > 0);
    }

    // The port list is given from outside here, so it can be wrong in ways the normal path does
    // not produce. It has to hold one valid port for each local proxy inbound, no more and no
    // fewer.
    void portRewriteFailures_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QList<int>>("ports");
        QTest::addColumn<QString>("message");
        // Two local proxy inbounds, so exactly two ports are right.
        const QString socksAndHttp = QStringLiteral(R"({"inbounds":[{"protocol":"socks"},{"protocol":"http"}]})");
        // The port count fits, but the probe needs a SOCKS inbound and an HTTP one does not
        // replace it.
        QTest::newRow("only http") << R"({"inbounds":[{"protocol":"http","port":1}]})" << QList<int>{5000}
                                   << "Windows route probe requires a local SOCKS inbound.";
        QTest::newRow("no inbounds") << R"({"outbounds":[]})" << QList<int>{} << "Windows route probe requires a local SOCKS inbound.";
        QTest::newRow("a list") << "[]" << QList<int>{} << "Windows route probe requires an Xray configuration object.";
        QTest::newRow("not json") << "{" << QList<int>{} << "Windows route probe requires an Xray configuration object.";
        // The second port is valid, so one bad value is enough to refuse the list; the valid range
        // is 1 to 65535, and this row and the next lie just outside it.
        QTest::newRow("port 0") << socksAndHttp << QList<int>{0, 5001} << "must contain valid TCP ports";
        QTest::newRow("port 65536") << socksAndHttp << QList<int>{65536, 5001} << "must contain valid TCP ports";
        QTest::newRow("too few") << socksAndHttp << QList<int>{5000} << "does not cover every local proxy inbound";
        QTest::newRow("too many") << socksAndHttp << QList<int>{5000, 5001, 5002} << "contains unused local proxy ports";
    }

    void portRewriteFailures()
    {
        QFETCH(QString, config);
        QFETCH(QList<int>, ports);
        QFETCH(QString, message);
        try {
            WhitelistXhttpVpnService::_rewriteLocalProxyPorts(config, ports);
            QFAIL("the rewrite passed");
        } catch (const VlessArgumentError &e) {
            QCOMPARE(e.message(), message);
            // Bad port lists name the argument at fault. Configurations that cannot be used may
            // raise the profile exception instead, which has no argument to name.
            QCOMPARE(e.name().value_or(QString()), QStringLiteral("ports"));
        } catch (const WhitelistXhttpProfileException &e) {
            QCOMPARE(e.message(), message);
        }
    }

    void connectStartsTheCoreOnFreshPorts()
    {
        WhitelistServiceHome home;
        home.serve(wlBody({wlEntry("Finland 1")}));
        home.connectsOnStart();
        WhitelistXhttpVpnService service;
        // Created before connect(), so it records the status the core sends during the start.
        QSignalSpy statuses(&service, &WhitelistXhttpVpnService::statusChanged);
        QVERIFY(awaitValue(service.connect(home.link(), QStringLiteral("Finland"))));
        QVERIFY(service.nativeActive());
        QCOMPARE(statuses.size(), 1);
        // No init() was called here: connect() initialises the core itself.
        QCOMPARE(home.core->count(QStringLiteral("initializeVless")), 1);
        // The core receives the configuration as a text inside its arguments, so it is parsed
        // again to look at what was really sent.
        const Json sent = Json::parse(home.core->arguments(QStringLiteral("startVless")).front()["config"].get<std::string>());
        QCOMPARE(sent["inbounds"][0]["listen"], Json("127.0.0.1"));
        QVERIFY(sent["inbounds"][0]["port"] != Json(10808) && sent["inbounds"][1]["port"] != Json(10809));
        QVERIFY(!sent.contains("remarks"));
    }

    void connectWithABlankLinkCallsNothing()
    {
        WhitelistServiceHome home;
        WhitelistXhttpVpnService service;
        // Blanks and a tab count as no link at all, with a message of their own, and the check
        // comes before the core is even initialised.
        const auto outcome = awaitOutcome(service.connect(QStringLiteral(" \t "), QString()));
        QCOMPARE(wlErrorText(outcome.error), QStringLiteral("Сервер не вернул профиль БС."));
        QVERIFY(home.core->calls.isEmpty());
    }

    void connectEndsFalseAfterTwentyFourSeconds()
    {
        WhitelistServiceHome home;
        home.serve(wlBody({wlEntry("Finland 1")}));
        WhitelistXhttpVpnService service;
        // Puts the profile into the cache first, so the time measured below is the wait for the
        // core and not a download.
        QVERIFY(awaitValue(service.prewarm(home.link(), QString())));
        // 24 s of waiting take about 240 ms.
        Clock::setDelayScaleForTesting(0.01);
        Clock::freezeForTesting();
        const qint64 before = Clock::elapsedMs();
        // No status event was scripted, so the wait runs out. That gives false, not an exception.
        QVERIFY(!awaitValue(service.connect(home.link(), QString())));
        QCOMPARE(Clock::elapsedMs() - before, qint64(24000));
        // Active until a status says otherwise.
        QVERIFY(service.nativeActive());
        home.core->emitEvent(FakeNativeCore::status(QStringLiteral("DISCONNECTED")));
        // The late DISCONNECTED is still handled, although no connect is waiting for it any more.
        QVERIFY(!service.nativeActive());
    }

    // States are free text from the core: the rows mix upper and lower case, a word inside a
    // longer message and blanks around the state.
    void failingStatesEndAPendingConnect_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("failed text") << "Connection failed";
        QTest::newRow("error text") << "ERROR: xray exited";
        QTest::newRow("disconnected") << " disconnected ";
    }

    void failingStatesEndAPendingConnect()
    {
        QFETCH(QString, state);
        WhitelistServiceHome home;
        home.serve(wlBody({wlEntry("Finland 1")}));
        // CONNECTING comes first and must not end the wait; the state after it does.
        home.core->eventsAfter(QStringLiteral("startVless"),
                               {FakeNativeCore::status(QStringLiteral("CONNECTING")), FakeNativeCore::status(state)});
        WhitelistXhttpVpnService service;
        QVERIFY(!awaitValue(service.connect(home.link(), QString())));
        QVERIFY(!service.nativeActive());
    }

    void aCoreThatRefusesTheStartFailsTheConnect()
    {
        WhitelistServiceHome home;
        home.serve(wlBody({wlEntry("Finland 1")}));
        // The start call itself fails here, unlike a start that is accepted and then reported as
        // failed.
        home.core->script(QStringLiteral("startVless"),
                          {FakeNativeCore::Answer::failing(QStringLiteral("START"), QStringLiteral("refused"))});
        WhitelistXhttpVpnService service;
        const auto outcome = awaitOutcome(service.connect(home.link(), QString()));
        // The core's own exception reaches the caller unchanged, so a refused start can be told
        // apart from a connection that did not come up, which gives false.
        QVERIFY_THROWS_EXCEPTION(PlatformException, std::rethrow_exception(outcome.error));
        QVERIFY(!service.nativeActive());
    }

    // Before init() a stop must not touch the core. After it, the stop is passed on even while
    // inactive, since nothing guarantees that the core is idle.
    void stopBeforeInitAndWhileInactive()
    {
        WhitelistServiceHome home;
        WhitelistXhttpVpnService service;
        awaitValue(service.stop());
        QVERIFY(home.core->calls.isEmpty());
        awaitValue(service.init());
        // Inactive: one stop call, no wait for an event.
        Clock::setDelayScaleForTesting(0.01);
        Clock::freezeForTesting();
        const qint64 before = Clock::elapsedMs();
        awaitValue(service.stop());
        QCOMPARE(home.core->count(QStringLiteral("stopVless")), 1);
        // No virtual time passed, so the stop did not wait for a DISCONNECTED that an idle core
        // has no reason to send.
        QCOMPARE(Clock::elapsedMs() - before, qint64(0));
    }

    void twoStopsShareOneCoreCall()
    {
        WhitelistServiceHome home;
        home.serve(wlBody({wlEntry("Finland 1")}));
        home.connectsOnStart();
        // The 50 ms delay keeps the first stop unfinished while the second is asked.
        home.core->eventsAfter(QStringLiteral("stopVless"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED"))},
                               std::chrono::milliseconds(50));
        WhitelistXhttpVpnService service;
        QVERIFY(awaitValue(service.connect(home.link(), QString())));
        // The service is a parameter and not a capture: captures live in the lambda object, while
        // parameters are kept in the coroutine's own frame.
        auto both = [](WhitelistXhttpVpnService &s) -> QCoro::Task<> {
            // QCoro tasks start running when they are called, so both stops are under way before
            // the first co_await.
            auto first = s.stop();
            auto second = s.stop();
            co_await std::move(first);
            co_await std::move(second);
        };
        awaitValue(both(service));
        QCOMPARE(home.core->count(QStringLiteral("stopVless")), 1);
        QVERIFY(!service.nativeActive());
    }

    // The core reports itself down before it answers the stop; a start that
    // waited for that stop brings the core up again. A stop asked then is not
    // the ended one: it reaches the core.
    void aStopAfterAnEndedStopLetAStartThroughStopsTheCore()
    {
        WhitelistServiceHome home;
        home.serveAnsweringCore();
        WhitelistXhttpVpnService service;
        QVERIFY(awaitValue(service.connect(home.link(), QString())));
        // The first stop call gets no answer until it is released; the second is answered at once.
        home.core->script(QStringLiteral("stopVless"), {FakeNativeCore::Answer::hanging(), FakeNativeCore::Answer::of(Json())});
        QCoro::Task<> first = service.stop();
        // Lets the hanging call end if a check below returns early. Declared after `first`, it
        // runs before that task is destroyed.
        const auto release = qScopeGuard([&] { home.core->releaseHanging(); });
        // The event must not be sent before the stop has reached the core, otherwise it would not
        // fall into the time when the call is open.
        QVERIFY(QTest::qWaitFor([&] { return home.core->hangingCalls == 1; }, 10000));
        home.core->emitEvent(FakeNativeCore::status(QStringLiteral("DISCONNECTED")));
        QVERIFY(!service.nativeActive());
        // The service is already inactive, so this start goes through while the first stop call is
        // still unanswered.
        QVERIFY(awaitValue(service.connect(home.link(), QString())));
        QCOMPARE(home.core->hangingCalls, 1);
        awaitValue(service.stop());
        // Two calls: the second stop was not joined to the old, still open one.
        QCOMPARE(home.core->count(QStringLiteral("stopVless")), 2);
        QVERIFY(!service.nativeActive());
        home.core->releaseHanging();
        // Waits for the first stop to finish, so it does not run on while the service is being
        // destroyed.
        awaitValue(std::move(first));
    }

    void anUnconfirmedStopFailsAfterEightSecondsAndKeepsTheCoreFromStarting()
    {
        WhitelistServiceHome home;
        home.serve(wlBody({wlEntry("Finland 1")}));
        // Only the start is confirmed; the core accepts the stop call but sends no DISCONNECTED.
        home.connectsOnStart();
        WhitelistXhttpVpnService service;
        QVERIFY(awaitValue(service.connect(home.link(), QString())));
        Clock::setDelayScaleForTesting(0.01);
        Clock::freezeForTesting();
        const qint64 before = Clock::elapsedMs();
        // A connect on an active service stops it first, and it is this inner stop that waits 8 s,
        // about 80 ms of real time here.
        const auto outcome = awaitOutcome(service.connect(home.link(), QString()));
        QCOMPARE(wlErrorText(outcome.error),
                 QStringLiteral("VPN-движок не подтвердил остановку. Повторное подключение отменено."));
        QCOMPARE(Clock::elapsedMs() - before, qint64(8000));
        QCOMPARE(home.core->count(QStringLiteral("stopVless")), 1);
        // Still the one start from the first connect: without a confirmed stop the core must not
        // be started on top of a running one.
        QCOMPARE(home.core->count(QStringLiteral("startVless")), 1);
    }

    // The counterpart of the test above: the second connect sees the stop confirmed, so there are
    // two starts with one stop between them, and the core is initialised just once for both.
    void aConfirmedStopLetsTheNextConnectStart()
    {
        WhitelistServiceHome home;
        home.serveAnsweringCore();
        WhitelistXhttpVpnService service;
        QVERIFY(awaitValue(service.connect(home.link(), QString())));
        QVERIFY(awaitValue(service.connect(home.link(), QString())));
        QCOMPARE(home.core->count(QStringLiteral("stopVless")), 1);
        QCOMPARE(home.core->count(QStringLiteral("startVless")), 2);
        QCOMPARE(home.core->count(QStringLiteral("initializeVless")), 1);
    }
};

VELINOR_TEST(TstWhitelistXhttpService)
#include "tst_whitelist_xhttp_service.moc"
