/*
 * Exercises how VpnServiceWindows talks to the local controller of a running engine: delay
 * measurement, the endpoint in use, game connections, readiness, the bearer token and traffic
 * polling. The tests that need an engine script a fake one, connect through the bench, wait for
 * the service's answers or signals, compare them with the logged events and disconnect. The others
 * call the service's parsing and emitting methods directly on hand-made Json, text or endpoints.
 * Scripts must be in place before the connect, and signal collectors too, because the first
 * endpoint signal comes early.
 */
#include "core/clock.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_backend.h"
#include "support/fake_powershell.h"
#include "support/fake_singbox.h"
#include "support/held_ports.h"
#include "support/loopback_exchange.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <vector>

namespace {
using namespace std::chrono_literals;

// A catalogue entry on the given endpoint.
VpnServer controllerTestServer(const QString &host, int port)
{
    // Host and port reappear in the logged delay events, so the tests choose them per member to
    // tell the entries apart.
    return VpnServer(QStringLiteral("Test"), QString(), QStringLiteral("VLESS"), QStringLiteral("VLESS_TCP_REALITY"),
                     false, host, port, QStringLiteral("tcp"));
}

// The delay test URL pointed at `url` for the life of the object.
struct DelayUrlOverride {
    // Copies the current deployment and changes only the delay URL, so every other setting keeps
    // its value while the object lives.
    explicit DelayUrlOverride(const QString &url)
    {
        VpnDeployment deployment = VpnDeployment::current();
        deployment.delayTestUrl = url;
        VpnDeployment::setForTesting(deployment);
    }
    // Hands over nullopt instead of the deployment that was current before, so an object nested
    // inside another does not bring the outer URL back. Overlapping objects should therefore end
    // together.
    ~DelayUrlOverride() { VpnDeployment::setForTesting(std::nullopt); }
};

// A bench whose engine runs the scenario, connected in proxy mode.
bool controllerConnect(FakeEngineBench &bench, const Json &run, bool group = true)
{
    // The script goes in before the connect so that the engine finds its run when it starts. The
    // run is wrapped in a list, as this connect uses one engine run.
    bench.engine.script({{"runs", {run}}});
    return awaitValue(bench.windows.connect(bench.document(group), 9, ConnectionMode::proxy, {}, std::nullopt));
}

// The group document of the bench with its members' servers on these loopback ports.
QString documentWithMembersOn(const FakeEngineBench &bench, const QList<int> &ports)
{
    // Parses the bench's group document, rewrites the members' endpoints and dumps it again. An
    // empty string means the document did not parse, which the caller has to check.
    std::optional<Json> document = json::parse(bench.document(true).toUtf8());
    if (!document)
        return QString();
    for (Json &outbound : (*document)["outbounds"]) {
        const QString tag = QString::fromStdString(outbound.value("tag", std::string()));
        // The text after the six characters of "proxy_" is the index into ports: "proxy_1" gives 1
        // and so ports.at(1). The plain tag "proxy" gives -1 and is left alone, as is a member
        // beyond the list. Suffixes must be numbers, since toInt() turns other text into 0.
        const int member = tag.startsWith(QStringLiteral("proxy_")) ? tag.mid(6).toInt() : -1;
        if (member < 0 || member >= ports.size())
            continue;
        outbound["server"] = "127.0.0.1";
        outbound["server_port"] = ports.at(member);
    }
    return QString::fromUtf8(json::dumpCompact(*document));
}

// A loopback port of the pool that accepts connections and closes them.
struct AcceptingPort {
    QTcpServer server;
    bool listen(int port)
    {
        // One newConnection signal can find several connections waiting, so the queue is drained
        // each time. Deleting the socket closes it; deleteLater() puts that off until the event
        // loop runs again.
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                socket->deleteLater();
        });
        // Returns false when the port cannot be bound, for example because something else already
        // listens on it.
        return server.listen(QHostAddress::LocalHost, quint16(port));
    }
};

} // namespace

// Qt Test runs a slot named with _data first, then calls the slot of the same name without the
// suffix once per row. The column names and types given to addColumn must match those in QFETCH.
class TstControllerClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function and each data row, failed ones included, so a
    // delay scale or an advanced clock set by one test does not carry over to the next.
    void cleanup() { Clock::resetForTesting(); }

    void delaysAsTheControllerGivesThem()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        // Measured before the connect, so no engine can answer: the result is -1 and no result
        // event is logged.
        QCOMPARE(awaitValue(bench.windows.measureProxyDelayForOutbound(QStringLiteral("proxy_0"), controllerTestServer("198.51.100.6", 443))), -1);
        // The delays 34 and 35 sit on either side of the lowest accepted value; the third is given
        // as text to show that a numeric string is read too.
        QVERIFY(controllerConnect(bench, {{"delays", {{"proxy_0", 34}, {"proxy_1", 35}, {"proxy_2", "120"}}}}));

        // The controller answers 34, but the caller gets -1, the same value as for a failed
        // measurement. Only the log tells the two apart.
        QCOMPARE(awaitValue(bench.windows.measureProxyDelayForOutbound(QStringLiteral("proxy_0"), controllerTestServer("198.51.100.6", 443))), -1);
        QCOMPARE(awaitValue(bench.windows.measureProxyDelayForOutbound(QStringLiteral("proxy_1"), controllerTestServer("198.51.100.7", 443))), 35);
        QCOMPARE(awaitValue(bench.windows.measureProxyDelayForOutbound(QStringLiteral("proxy_2"), controllerTestServer("198.51.100.8", 443))), 120);
        const QList<Json> results = loggedEvents(QStringLiteral("windows.proxy_delay.result"));
        // Four measurements but three results, because the one made before the connect left none.
        QCOMPARE(results.size(), 3);
        // The rejected result keeps both numbers: rawDelayMs is the controller's 34, delayMs the
        // -1 that the caller received.
        QCOMPARE(results[0]["data"], (Json{{"outbound", "proxy_0"}, {"host", "198.51.100.6"}, {"port", 443},
                                           {"transport", "tcp"}, {"rawDelayMs", 34}, {"delayMs", -1}, {"rejected", true}}));
        // The scripted "120" was text; the event holds the number 120, so the conversion happens
        // before logging.
        QCOMPARE(results[2]["data"]["rawDelayMs"], Json(120));

        // No such outbound in the running configuration.
        QVERIFY(!bench.windows.hasProxyOutbound(QStringLiteral("proxy_9")));
        QVERIFY(bench.windows.hasProxyOutbound(QStringLiteral("proxy_0")));
        // An outbound the configuration lacks is turned away with its own event. Port 8443 is used
        // nowhere else in this test, so the logged port must come from the server passed in. The
        // endpointCount of 3 matches the group's three members.
        QCOMPARE(awaitValue(bench.windows.measureProxyDelayForOutbound(QStringLiteral("proxy_9"), controllerTestServer("198.51.100.6", 8443))), -1);
        QCOMPARE(loggedEvents(QStringLiteral("windows.proxy_delay.no_outbound")).value(0)["data"],
                 (Json{{"outbound", "proxy_9"}, {"tag", "VLESS_TCP_REALITY"}, {"host", "198.51.100.6"}, {"port", 8443},
                       {"transport", "tcp"}, {"endpointCount", 3}}));
        awaitValue(bench.windows.disconnect());
    }

    void badDelayAnswers_data()
    {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<QString>("event");
        // Text and null still arrive in well-formed Json, so the measurement ends in an ordinary
        // result event, with -1 for the caller.
        QTest::newRow("text") << Json{{"delays", {{"proxy_0", "abc"}}}} << QStringLiteral("windows.proxy_delay.result");
        QTest::newRow("null") << Json{{"delays", {{"proxy_0", nullptr}}}} << QStringLiteral("windows.proxy_delay.result");
        // A body that is not Json, under a good status, ends in the failed event instead of a
        // result.
        QTest::newRow("HTML page")
            << Json{{"controller",
                     {{"/proxies/proxy_0/delay", {{"body", "<html><body>502</body></html>"}, {"contentType", "text/html"}}}}}}
            << QStringLiteral("windows.proxy_delay.failed");
        // The body holds a usable delay of 80, yet the expected value stays -1: the status is
        // judged before the body counts.
        QTest::newRow("status 500")
            << Json{{"controller", {{"/proxies/proxy_0/delay", {{"status", 500}, {"body", {{"delay", 80}}}}}}}}
            << QStringLiteral("windows.proxy_delay.http_error");
    }
    void badDelayAnswers()
    {
        QFETCH(Json, answer);
        QFETCH(QString, event);
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        QVERIFY(controllerConnect(bench, answer));
        QCOMPARE(awaitValue(bench.windows.measureProxyDelayForOutbound(QStringLiteral("proxy_0"), controllerTestServer("198.51.100.6", 443))), -1);
        // Exactly one event per measurement; a second would mean that the request was repeated or
        // logged twice.
        QCOMPARE(loggedEvents(event).size(), 1);
        awaitValue(bench.windows.disconnect());
    }

    void delayMeasuredThroughTheTestUrl()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        FakeBackend check;
        QVERIFY(check.listen(QHostAddress(QHostAddress::LocalHost)));
        // The 80 ms wait before the empty 204 reply gives the measured delay a known lower bound.
        check.on("GET", QStringLiteral("/generate_204"), [](const RecordedRequest &) {
            FakeReply reply = FakeReply::text(QByteArray(), "text/plain", 204);
            reply.delay = 80ms;
            return reply;
        });
        DelayUrlOverride url(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(check.port()));
        QVERIFY(controllerConnect(bench, Json::object()));

        const int delay = awaitValue(bench.windows.measureProxyDelayForOutbound(QStringLiteral("proxy_1"), controllerTestServer("198.51.100.7", 443)));
        // The delay cannot be shorter than the 80 ms the reply is held back. The upper limit is
        // loose so that a slow machine does not fail the test.
        QVERIFY2(delay >= 80 && delay < 2000, qPrintable(QString::number(delay)));
        // One measurement makes one request to the test URL.
        QCOMPARE(check.count(QStringLiteral("/generate_204")), 1);
        // The endpoint in use: the group's first member.
        const int active = awaitValue(bench.windows.measureActiveProxyDelay());
        QVERIFY2(active >= 80, qPrintable(QString::number(active)));
        // Measuring the endpoint in use logs "active" as the transport where a measurement of a
        // named outbound logs the server's, such as "tcp".
        QCOMPARE(loggedEvents(QStringLiteral("windows.proxy_delay.result")).last()["data"]["transport"], Json("active"));
        QCOMPARE(loggedEvents(QStringLiteral("windows.proxy_delay.result")).last()["data"]["outbound"], Json("proxy_0"));

        // A test URL nobody answers: the controller's 504.
        DelayUrlOverride closed(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(freeLoopbackPort()));
        QCOMPARE(awaitValue(bench.windows.measureProxyDelayForOutbound(QStringLiteral("proxy_1"), controllerTestServer("198.51.100.7", 443))), -1);
        QCOMPARE(loggedEvents(QStringLiteral("windows.proxy_delay.http_error")).value(0)["data"]["statusCode"], Json(504));
        awaitValue(bench.windows.disconnect());
        // After the disconnect there is no active endpoint left to measure, so the answer is -1
        // again.
        QCOMPARE(awaitValue(bench.windows.measureActiveProxyDelay()), -1);
    }

    void endpointInUse_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<Json>("run");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("endpoint");
        // The flag chooses the bench's document: false for a single outbound tagged "proxy", true
        // for the group. An empty run leaves the fake engine's own answers in place.
        QTest::newRow("single outbound, no \"now\"") << false << Json::object() << QStringLiteral("proxy")
                                                   << QStringLiteral("203.0.113.10:443");
        QTest::newRow("group, first member") << true << Json::object() << QStringLiteral("proxy_0")
                                             << QStringLiteral("198.51.100.6:443");
        // The spaces around the tag are trimmed before it is looked up, so " proxy_2 " finds the
        // third member's endpoint.
        QTest::newRow("group, scripted member") << true << Json{{"now", " proxy_2 "}} << QStringLiteral("proxy_2")
                                                << QStringLiteral("198.51.100.8:443");
        // A tag that the running configuration does not hold is passed over, and the single
        // outbound's own tag and endpoint are reported.
        QTest::newRow("\"now\" not a tag of the map") << false << Json{{"now", "proxy_9"}} << QStringLiteral("proxy")
                                                     << QStringLiteral("203.0.113.10:443");
        // In this row and the next an empty tag means that no endpoint may be reported; the test
        // takes a different path for them.
        QTest::newRow("group, \"now\" a number") << true << Json{{"now", 5}} << QString() << QString();
        QTest::newRow("group, HTML answer")
            << true << Json{{"controller", {{"/proxies/proxy", {{"body", "<html>now</html>"}, {"contentType", "text/html"}}}}}}
            << QString() << QString();
    }
    void endpointInUse()
    {
        QFETCH(bool, group);
        QFETCH(Json, run);
        QFETCH(QString, tag);
        QFETCH(QString, endpoint);
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        QList<std::optional<VpnActiveEndpoint>> seen;
        // Connected ahead of controllerConnect() so that the empty value sent before the first
        // observation is collected as well.
        QObject::connect(&bench.windows, &VpnServiceWindows::activeEndpointChanged,
                         [&seen](const std::optional<VpnActiveEndpoint> &value) { seen << value; });
        QVERIFY(controllerConnect(bench, run, group));
        if (tag.isEmpty()) {
            // The polling's first two reads of the group are answered; one
            // more read then runs to its end here.
            QTRY_VERIFY_WITH_TIMEOUT(bench.engine.controllerAnswers(QStringLiteral("/proxies/proxy")).size() >= 2, 30000);
            // Nothing is signalled for these answers, so there is no signal to wait for. Awaiting
            // a measurement that needs the endpoint gives a definite end point, and its -1
            // confirms that no tag was found.
            QCOMPARE(awaitValue(bench.windows.measureActiveProxyDelay()), -1);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 2, 30000);
        }
        // The first signal carries no endpoint. value(0) would also be empty for an empty list, so
        // the size checks below are what prove that the signal came.
        QVERIFY(!seen.value(0));
        if (tag.isEmpty()) {
            // Nothing is observed from those answers.
            QCOMPARE(seen.size(), 1);
        } else {
            // Observed once; the same endpoint again within 30 s is not repeated.
            QCOMPARE(seen.size(), 2);
            QCOMPARE(seen[1]->tag, tag);
            QCOMPARE(seen[1]->activeEndpoint, endpoint);
            QCOMPARE(loggedEvents(QStringLiteral("windows.auto_route.observed")).last()["data"],
                     (Json{{"state", "unknown_catalog_entry"}}));
        }
        awaitValue(bench.windows.disconnect());
    }

    // The engine's latency group runs the first member whose server answers:
    // the controller names it, else the first member; a member the scenario
    // names wins. Once the first member's server answers, the group runs it.
    void groupRunsTheMemberThatAnswers_data()
    {
        QTest::addColumn<QList<bool>>("answering");
        QTest::addColumn<Json>("run");
        QTest::addColumn<QString>("switchedTo"); // the tag "nowFile" holds
        QTest::addColumn<int>("member");
        QTest::newRow("first closed, second answers") << QList<bool>{false, true, true} << Json::object() << QString() << 1;
        QTest::newRow("only the third answers") << QList<bool>{false, false, true} << Json::object() << QString() << 2;
        QTest::newRow("every member answers") << QList<bool>{true, true, true} << Json::object() << QString() << 0;
        QTest::newRow("none answers") << QList<bool>{false, false, false} << Json::object() << QString() << 0;
        // Only member 1 answers in this row and the next, so the expected 2 can come only from the
        // scripted "now", and the expected 0 only from the file.
        QTest::newRow("\"now\" wins") << QList<bool>{false, true, false} << Json{{"now", "proxy_2"}} << QString() << 2;
        QTest::newRow("\"nowFile\" wins") << QList<bool>{false, true, false} << Json::object()
                                          << QStringLiteral("proxy_0") << 0;
    }
    void groupRunsTheMemberThatAnswers()
    {
        QFETCH(QList<bool>, answering);
        QFETCH(Json, run);
        QFETCH(QString, switchedTo);
        QFETCH(int, member);
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        QList<int> ports;
        std::vector<std::unique_ptr<AcceptingPort>> peers;
        // Each member gets a port whether it answers or not, so that a position in ports equals
        // the member's number. Only answering members get a listener, and peers keeps those
        // listeners open until the test ends.
        for (const bool answers : answering) {
            ports << heldFreePort();
            if (answers) {
                peers.push_back(std::make_unique<AcceptingPort>());
                QVERIFY(peers.back()->listen(ports.last()));
            }
        }
        if (!switchedTo.isEmpty()) {
            // The file object ends with this block, which flushes and closes the file before the
            // engine is started and can read it.
            const QString nowFile = bench.engine.folder() + QStringLiteral("/now");
            QFile file(nowFile);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(switchedTo.toUtf8()) > 0);
            run["nowFile"] = nowFile.toStdString();
        }
        QList<std::optional<VpnActiveEndpoint>> seen;
        QObject::connect(&bench.windows, &VpnServiceWindows::activeEndpointChanged,
                         [&seen](const std::optional<VpnActiveEndpoint> &value) { seen << value; });
        const QString document = documentWithMembersOn(bench, ports);
        QVERIFY(!document.isEmpty());
        // Scripted and connected here instead of through controllerConnect(), which would build
        // the bench's own document and lose the rewritten ports.
        bench.engine.script({{"runs", {run}}});
        QVERIFY(awaitValue(bench.windows.connect(document, 9, ConnectionMode::proxy, {}, std::nullopt)));
        QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 2, 30000);
        QVERIFY(!seen.value(0));
        QCOMPARE(seen[1]->tag, QStringLiteral("proxy_%1").arg(member));
        QCOMPARE(seen[1]->activeEndpoint, QStringLiteral("127.0.0.1:%1").arg(ports.at(member)));

        // The later switch to the first member makes sense only where its server is still closed
        // and the scenario names no member. That leaves the first, second and fourth rows.
        if (answering.first() || run.contains("now") || !switchedTo.isEmpty()) {
            awaitValue(bench.windows.disconnect());
            return;
        }
        AcceptingPort first;
        // The first member's port was reserved above but has no listener in these rows, so it can
        // be opened now, while the engine runs.
        QVERIFY(first.listen(ports.first()));
        // With members 1 or 2 in use this waits for the group to change over. In the row where
        // none answers, proxy_0 was already reported, so the condition holds at once.
        QTRY_VERIFY_WITH_TIMEOUT(seen.last() && seen.last()->tag == QStringLiteral("proxy_0"), 30000);
        QCOMPARE(seen.last()->activeEndpoint, QStringLiteral("127.0.0.1:%1").arg(ports.first()));
        awaitValue(bench.windows.disconnect());
    }

    void selectedTagInControllerAnswers_data()
    {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<QString>("tag");
        QTest::newRow("now") << Json{{"now", " proxy_1 "}} << QStringLiteral("proxy_1");
        QTest::newRow("Now") << Json{{"Now", "proxy_2"}} << QStringLiteral("proxy_2");
        QTest::newRow("now wins over Now") << Json{{"now", "a"}, {"Now", "b"}} << QStringLiteral("a");
        // A "now" of spaces is empty after trimming and counts as absent, so the search goes on to
        // the group's entry under "proxies".
        QTest::newRow("blank now, nested") << Json{{"now", " "}, {"proxies", {{"proxy", {{"now", "c"}}}}}}
                                           << QStringLiteral("c");
        QTest::newRow("Proxies / Proxy / Now") << Json{{"Proxies", {{"Proxy", {{"Now", "d"}}}}}} << QStringLiteral("d");
        // A number is not turned into the tag "5", unlike the delay, where text and number are
        // both read.
        QTest::newRow("now a number") << Json{{"now", 5}} << QString();
        QTest::newRow("not an object") << Json::array({"now"}) << QString();
    }
    void selectedTagInControllerAnswers()
    {
        QFETCH(Json, answer);
        QFETCH(QString, tag);
        // No tag is compared as an empty string, which is how the rows write that case.
        QCOMPARE(VpnServiceWindows::_selectedProxyTagFromControllerJson(answer).value_or(QString()), tag);
    }

    void sameEndpointWithinThirtySeconds()
    {
        TestHome home;
        VpnServiceWindows windows;
        QList<std::optional<VpnActiveEndpoint>> seen;
        QObject::connect(&windows, &VpnServiceWindows::activeEndpointChanged,
                         [&seen](const std::optional<VpnActiveEndpoint> &value) { seen << value; });
        // No engine runs here: endpoints are handed straight to _emitActiveEndpoint(), and the
        // clock is moved by hand.
        const VpnActiveEndpoint at{QStringLiteral("proxy"), QStringLiteral("198.51.100.1:443"), Clock::now()};
        windows._emitActiveEndpoint(at);
        // At 29 s the same tag and endpoint are held back, though the time stamp inside is new;
        // the list stays at one.
        Clock::advanceForTesting(29s);
        windows._emitActiveEndpoint(VpnActiveEndpoint{at.tag, at.activeEndpoint, Clock::now()});
        QCOMPARE(seen.size(), 1);
        // Now 31 s after the first signal, just past the 30 s span, so the endpoint is signalled
        // again.
        Clock::advanceForTesting(2s);
        windows._emitActiveEndpoint(VpnActiveEndpoint{at.tag, at.activeEndpoint, Clock::now()});
        QCOMPARE(seen.size(), 2);
        // Clearing is not held back like a repeated endpoint: two in a row bring the count from 2
        // to 4.
        windows._emitActiveEndpoint(std::nullopt);
        windows._emitActiveEndpoint(std::nullopt);
        QCOMPARE(seen.size(), 4);
        QCOMPARE(loggedEvents(QStringLiteral("windows.auto_route.observed")).last()["data"], (Json{{"state", "cleared"}}));

        // An endpoint the connect runs is named by the country and transport
        // of the entry it runs as; another is no entry of the catalogue, even
        // on the same host and port.
        const VpnServer server = VpnServer::pingCatalog().at(2);
        QVERIFY(server.host && server.port);
        const QString endpoint = *server.host + QLatin1Char(':') + QString::number(*server.port);
        // Looks at the tag alone, so the two emissions below share one endpoint and differ only in
        // whether an entry is found.
        windows._serverAt = [&server](const VpnActiveEndpoint &at) {
            return at.tag == QLatin1String("proxy_1") ? std::optional<VpnServer>(server) : std::nullopt;
        };
        windows._emitActiveEndpoint(VpnActiveEndpoint{QStringLiteral("proxy_1"), endpoint, Clock::now()});
        QCOMPARE(loggedEvents(QStringLiteral("windows.auto_route.observed")).last()["data"],
                 (Json{{"state", "confirmed"},
                       {"country", server.countryName().toStdString()},
                       {"transport", server.protocolChoiceName().toStdString()}}));
        // Same endpoint and no time passed, yet it is observed anew: the tag is part of what makes
        // two endpoints the same.
        windows._emitActiveEndpoint(VpnActiveEndpoint{QStringLiteral("proxy_0"), endpoint, Clock::now()});
        QCOMPARE(loggedEvents(QStringLiteral("windows.auto_route.observed")).last()["data"],
                 (Json{{"state", "unknown_catalog_entry"}}));
    }

    void directGameConnections_data()
    {
        QTest::addColumn<Json>("connection");
        QTest::addColumn<bool>("game");
        const Json steam = {{"processPath", "C:/Program Files (x86)/Steam/steamapps/common/Game/game.exe"}};
        QTest::newRow("Steam path with / on DIRECT") << Json{{"chains", {"DIRECT"}}, {"metadata", steam}} << true;
        // One proxy tag in the chain is enough to make the connection not direct, even beside
        // DIRECT.
        QTest::newRow("also on a proxy tag") << Json{{"chains", {"DIRECT", "proxy_0"}}, {"metadata", steam}} << false;
        QTest::newRow("proxied") << Json{{"chains", {"proxy"}}, {"metadata", steam}} << false;
        // Recognised by the file name alone, outside any Steam folder; upper case in the name and
        // in the keys makes no difference.
        QTest::newRow("listed executable, capitalised keys")
            << Json{{"Chains", {"direct"}}, {"Metadata", {{"ProcessPath", "D:\\Games\\CS2.EXE"}}}} << true;
        // The chain may also come as an object with its tags under "items", and the process path
        // as a bare file name.
        QTest::newRow("chains as items") << Json{{"chains", {{"items", {"direct"}}}}, {"metadata", {{"processPath", "r5apex.exe"}}}}
                                         << true;
        QTest::newRow("other program") << Json{{"chains", {"direct"}}, {"metadata", {{"processPath", "C:\\x\\chrome.exe"}}}}
                                       << false;
        QTest::newRow("no process path") << Json{{"chains", {"direct"}}, {"metadata", {{"processPath", nullptr}}}} << false;
        QTest::newRow("path \"null\"") << Json{{"chains", {"direct"}}, {"metadata", {{"processPath", "null"}}}} << false;
        QTest::newRow("no chains") << Json{{"metadata", steam}} << false;
    }
    void directGameConnections()
    {
        QFETCH(Json, connection);
        QFETCH(bool, game);
        QCOMPARE(VpnServiceWindows::_isDirectGameConnection(connection), game);
    }

    void gameConnectionsFromTheEngine_data()
    {
        QTest::addColumn<Json>("run");
        QTest::addColumn<bool>("game");
        const Json steam = {{"chains", {"DIRECT"}},
                            {"metadata", {{"processPath", "C:/Steam/steamapps/common/Dota 2/game/bin/win64/dota2.exe"}}}};
        QTest::newRow("a game on DIRECT") << Json{{"connections", {steam}}} << true;
        QTest::newRow("live connections only") << Json::object() << false;
        QTest::newRow("HTML answer")
            << Json{{"controller", {{"/connections", {{"body", "<html></html>"}, {"contentType", "text/html"}}}}}} << false;
        // The run does list a game on DIRECT, but the status 500 hides it, so a failed query
        // counts as no game.
        QTest::newRow("status 500") << Json{{"connections", {steam}}, {"controller", {{"/connections", {{"status", 500}}}}}}
                                    << false;
    }
    void gameConnectionsFromTheEngine()
    {
        QFETCH(Json, run);
        QFETCH(bool, game);
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        QVERIFY(controllerConnect(bench, run));
        QCOMPARE(awaitValue(bench.windows.hasActiveDirectGameConnections()), game);
        awaitValue(bench.windows.disconnect());
    }

    void controllerSecret()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        QVERIFY(controllerConnect(bench, Json::object()));
        QCOMPARE(bench.windows._controllerSecret.size(), 32);
        // Written by hand and sent over a plain socket, so that the client cannot add its token.
        // "Connection: close" lets the server end the exchange.
        const QByteArray request = "GET /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        QVERIFY(loopbackExchange(quint16(bench.controllerPort()), request).startsWith("HTTP/1.1 401 "));
        const QByteArray withToken = "GET /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
            + bench.windows._controllerSecret.toUtf8() + "\r\nConnection: close\r\n\r\n";
        QVERIFY(loopbackExchange(quint16(bench.controllerPort()), withToken).startsWith("HTTP/1.1 200 "));
        // The client's own requests carry it; the log never does.
        const auto readiness = awaitValue(bench.windows._localControllerReadiness());
        QVERIFY(readiness.ready);
        QCOMPARE(readiness.method, QStringLiteral("http"));
        awaitValue(bench.windows.disconnect());
        // Checked after the disconnect so that the log covers the whole session. The secret must
        // still be held at this point, since an empty one would be found in any log.
        QVERIFY(!home.diagnosticLog().contains(bench.windows._controllerSecret.toUtf8()));
    }

    void readinessByStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("probeError");
        QTest::newRow("404 counts as up") << 404 << QStringLiteral("http") << QString();
        // An answer of 500 does not settle readiness, but an open port does; the HTTP probe's
        // error is kept beside the method "tcp".
        QTest::newRow("500: the TCP probe decides") << 500 << QStringLiteral("tcp") << QStringLiteral("status=500");
    }
    void readinessByStatus()
    {
        QFETCH(int, status);
        QFETCH(QString, method);
        QFETCH(QString, probeError);
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        // The scripted status applies during the connect too, so the connect succeeds only if this
        // answer, or the TCP probe after it, counts as ready.
        QVERIFY(controllerConnect(bench, {{"controller", {{"/configs", {{"status", status}, {"body", "<html/>"}}}}}}));
        // The pass that found the controller ready is logged with its probes.
        const Json ready = loggedEvents(QStringLiteral("windows.controller.ready")).value(0)["data"];
        // Fails when the event was not logged, because value(0) then gives a null Json without any
        // keys.
        QVERIFY(ready.contains("method"));
        // Asked again with the engine surely listening: a pass of the connect
        // may have found the port still closed for the first probe and open
        // for the second.
        const auto readiness = awaitValue(bench.windows._localControllerReadiness());
        QVERIFY(readiness.ready);
        QCOMPARE(readiness.method, method);
        QCOMPARE(readiness.probeError.value_or(QString()), probeError);
        awaitValue(bench.windows.disconnect());
    }

    void trafficPayloads_data()
    {
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<double>("up");
        QTest::addColumn<double>("down");
        QTest::addColumn<bool>("fails");
        QTest::newRow("data: line") << QStringLiteral("data: {\"up\":10,\"down\":20}\n") << 10.0 << 20.0 << false;
        // Only the first complete line is used; the rates are not added up, so the result is 1 and
        // 2, not 4 and 6.
        QTest::newRow("two lines: the first") << QStringLiteral("{\"up\":1,\"down\":2}\n{\"up\":3,\"down\":4}\n") << 1.0
                                              << 2.0 << false;
        QTest::newRow("absent counts as 0") << QStringLiteral("{\"down\":7}") << 0.0 << 7.0 << false;
        QTest::newRow("embedded in noise") << QStringLiteral("event x {\"up\":5,\"down\":6} tail") << 5.0 << 6.0 << false;
        // The first line alone is not valid Json; it is skipped and the next one supplies 8 and 9.
        QTest::newRow("a broken line, then a good one") << QStringLiteral("{\"up\":\n{\"up\":8,\"down\":9}") << 8.0 << 9.0
                                                        << false;
        // Text is refused for a rate, and the whole payload fails with it although "down" is a
        // proper number.
        QTest::newRow("not a number") << QStringLiteral("{\"up\":\"10\",\"down\":1}") << 0.0 << 0.0 << true;
        QTest::newRow("HTML") << QStringLiteral("<html>502</html>") << 0.0 << 0.0 << true;
        QTest::newRow("empty") << QString() << 0.0 << 0.0 << true;
    }
    void trafficPayloads()
    {
        QFETCH(QString, chunk);
        QFETCH(double, up);
        QFETCH(double, down);
        QFETCH(bool, fails);
        try {
            const auto payload = VpnServiceWindows::_parseTrafficPayload(chunk);
            // Reached only when the parser did not throw. For failing rows the numbers in the
            // table are never compared.
            QVERIFY(!fails);
            QCOMPARE(payload.up, up);
            QCOMPARE(payload.down, down);
        } catch (const std::runtime_error &) {
            QVERIFY(fails);
        }
    }

    void pollFailuresReuseRecentRates()
    {
        TestHome home;
        FakeBackend controller;
        QVERIFY(controller.listen(QHostAddress(QHostAddress::LocalHost)));
        // The first poll gets rates; the later ones find the connection closed, which makes three
        // failures in a row.
        controller.script("GET", QStringLiteral("/traffic"),
                          {FakeReply::json({{"up", 10}, {"down", 20}}), FakeReply::close()});
        VpnServiceWindows windows;
        // There is no connect, so the port is set by hand and _pollTraffic() is called directly,
        // one poll per step of the clock.
        windows._controllerPort = controller.port();
        QList<VpnStats> samples;
        QObject::connect(&windows, &VpnServiceWindows::statsChanged, [&samples](const VpnStats &s) { samples << s; });
        auto rates = [&samples] {
            const VpnStats &s = samples.last();
            return QList<double>{s.upBps, s.downBps, s.totalUp, s.totalDown};
        };

        awaitValue(windows._pollTraffic());
        QCOMPARE(rates(), (QList<double>{10, 20, 10, 20}));
        Clock::advanceForTesting(2s);
        awaitValue(windows._pollTraffic());
        // The failure comes 2 s after the good sample, so its rates are shown again. The totals
        // stay at 10 and 20, as nothing new was counted.
        QCOMPARE(rates(), (QList<double>{10, 20, 10, 20}));
        Clock::advanceForTesting(2s);
        awaitValue(windows._pollTraffic());
        // At 4 s the sample is too old to reuse: the rates drop to 0 while the totals stay.
        QCOMPARE(rates(), (QList<double>{0, 0, 10, 20}));
        // One failure line per 20 s.
        QCOMPARE(loggedEvents(QStringLiteral("windows.stats.poll_failed")).size(), 1);
        // The clock stands at 24 s, 22 s after the first failure line, so a second line is due.
        Clock::advanceForTesting(20s);
        awaitValue(windows._pollTraffic());
        const QList<Json> failures = loggedEvents(QStringLiteral("windows.stats.poll_failed"));
        QCOMPARE(failures.size(), 2);
        // The count covers the failures at 2, 4 and 24 s, including the one at 4 s that had no
        // line of its own.
        QCOMPARE(failures[1]["data"]["failureCount"], Json(3));
        QCOMPARE(failures[1]["data"]["reusedLastSnapshot"], Json(false));
        // One sample per poll, the failed ones included.
        QCOMPARE(samples.size(), 4);
    }

    void trafficFromAnAwkwardController_data()
    {
        QTest::addColumn<Json>("traffic");
        QTest::addColumn<double>("upBps");
        QTest::addColumn<bool>("failed");
        QTest::newRow("silent stream") << Json{{"silent", true}} << 0.0 << true;
        // Unlike a delay answer, a traffic answer is judged by its body: the rates count in spite
        // of the status.
        QTest::newRow("status 500 with rates") << Json{{"status", 500}, {"body", "{\"up\":5,\"down\":6}\n"}} << 5.0 << false;
        QTest::newRow("HTML page") << Json{{"body", "<html>busy</html>"}, {"contentType", "text/html"}} << 0.0 << true;
    }
    void trafficFromAnAwkwardController()
    {
        QFETCH(Json, traffic);
        QFETCH(double, upBps);
        QFETCH(bool, failed);
        TestHome home;
        if (traffic.value("silent", false))
            VpnServiceWindows::setControllerLimitForTesting(nullptr); // the row is about the request's limit
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        QList<VpnStats> samples;
        QObject::connect(&bench.windows, &VpnServiceWindows::statsChanged, [&samples](const VpnStats &s) { samples << s; });
        QVERIFY(controllerConnect(bench, {{"controller", {{"/traffic", traffic}}}}));
        // A sample every second, whatever the controller does.
        QTRY_VERIFY_WITH_TIMEOUT(samples.size() >= 2, 5000);
        QCOMPARE(samples.last().upBps, upBps);
        // Several polls may have failed by now, but they fall within the 20 s between failure
        // lines, so one is logged.
        QCOMPARE(loggedEvents(QStringLiteral("windows.stats.poll_failed")).size(), failed ? 1 : 0);
        awaitValue(bench.windows.disconnect());
    }
};

// The class is declared in a .cpp file, so its moc output has to be included below for Qt Test to
// find the slots.
VELINOR_TEST_GUILESS(TstControllerClient)
#include "tst_controller_client.moc"
