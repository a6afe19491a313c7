// Server delays with the reason of a failure, on the real pieces: the
// white-list service on the in-process fake core, the Windows backend on the
// fake engine and its controller, subscriptions from the HTTPS test backend,
// and plain TCP pings of loopback listeners.
#include "core/clock.h"
#include "services/server_ping_attribution.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_backend.h"
#include "support/fake_native_core.h"
#include "support/fake_powershell.h"
#include "support/orchestrator_bench.h"
#include "support/readiness_peers.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"

#include <QCoreApplication>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QRegularExpression>
#include <QTest>

namespace {
using namespace std::chrono_literals;
using PingAnswer = FakeNativeCore::Answer;

const QString kPingProfileToken = QStringLiteral("PINGPROFILE42");

QList<Json> pingEvents(const QString &name)
{
    QList<Json> out;
    for (const Json &event : loggedEvents(name))
        if (event.value("event", std::string()) == name.toStdString())
            out << event["data"];
    return out;
}

VpnServer pingTagServer(const char *tag, bool isUs = false, std::optional<QString> host = std::nullopt,
                        std::optional<int> port = std::nullopt)
{
    return VpnServer(QStringLiteral("Server"), QStringLiteral("🏳"), QStringLiteral("VLESS"), QString::fromLatin1(tag),
                     isUs, std::move(host), port, QStringLiteral("tcp"));
}

// The orchestrator on the fake engine with a fresh core and a white-list
// profile on the test backend; a check URL on loopback that the engine's
// controller measures delays with.
struct PingBench {
    OrchestratorBench bench;
    std::shared_ptr<FakeNativeCore> core = FakeNativeCore::install();
    FakeBackend check;
    VpnService &vpn = bench.vpn;

    PingBench()
    {
        Clock::setDelayScaleForTesting(0.25);
        check.listen(QHostAddress(QHostAddress::LocalHost));
        check.on("GET", QStringLiteral("/generate_204"), [](const RecordedRequest &) {
            FakeReply reply = FakeReply::text(QByteArray(), "text/plain", 204);
            reply.delay = 60ms;
            return reply;
        });
        VpnDeployment deployment = VpnDeployment::current();
        deployment.delayTestUrl = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(check.port());
        deployment.fallbackDelayTestUrl = deployment.delayTestUrl + QStringLiteral("?fallback=1");
        VpnDeployment::setForTesting(deployment);
        bench.api->script("GET", QStringLiteral("/wlp/") + kPingProfileToken,
                          {FakeReply::text(whitelistXhttpProfileBody(), "application/json")});
        core->eventsAfter(QStringLiteral("startVless"), {FakeNativeCore::status(QStringLiteral("CONNECTED"))});
        core->eventsAfter(QStringLiteral("stopVless"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED"))});
        core->script(QStringLiteral("getConnectedServerDelay"), {PingAnswer::of(42)});
        bench.init();
    }
    ~PingBench() { VpnDeployment::setForTesting(std::nullopt); }

    static VpnServer whitelistServer()
    {
        return VpnServer(QStringLiteral("БС"), QStringLiteral("🏳"), QStringLiteral("XHTTP"),
                         QString::fromLatin1(VpnServer::kTagWhitelistXhttp), false, std::nullopt, std::nullopt,
                         std::nullopt, QStringLiteral("finland"));
    }

    bool connectWhitelist()
    {
        const QString profile = bench.api->baseUrl().toString() + QStringLiteral("/wlp/") + kPingProfileToken;
        return awaitValue(vpn.connect({}, std::nullopt, std::nullopt, whitelistServer(), QString(), false,
                                      profile));
    }

    ServerPingMeasurement measure(const VpnServer &server, const QString &subLink = QString(), bool fallback = true)
    {
        return awaitValue(vpn.measureServerDelayWithAttribution(server, fallback, subLink));
    }
};

// Moves the clock by a fixed step at the first socket event of the process
// after arm(): a loopback connect then takes that long by the clock.
class SocketEventClockStep : public QObject {
public:
    explicit SocketEventClockStep(std::chrono::milliseconds step) : _step(step)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~SocketEventClockStep() override { QCoreApplication::instance()->removeEventFilter(this); }
    void arm() { _armed = true; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (_armed && event->type() == QEvent::SockAct) {
            _armed = false;
            Clock::advanceForTesting(_step);
        }
        return false;
    }

private:
    std::chrono::milliseconds _step;
    bool _armed = false;
};

} // namespace

class TstServerPing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        VpnService::setPingHostCountedPublicForTesting(std::nullopt);
        Clock::resetForTesting();
    }

    void failureNames()
    {
        QCOMPARE(serverPingFailureName(ServerPingFailure::linkMissing), QStringLiteral("ServerPingFailure.linkMissing"));
        QCOMPARE(serverPingFailureName(ServerPingFailure::notStarted), QStringLiteral("ServerPingFailure.notStarted"));
        QCOMPARE(ServerPingMeasurement::failed(ServerPingFailure::timeout).pingMs, -1);
    }

    void endpointByTag_data()
    {
        vpn_test::useTestDeployment();
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("isUs");
        QTest::addColumn<QString>("ownHost"); // null: none
        QTest::addColumn<int>("ownPort");     // 0: none
        QTest::addColumn<QString>("host");    // empty: no endpoint
        QTest::addColumn<int>("port");
        const QString primary = vpn_test::primary();
        const QString none;
        QTest::newRow("automatic") << QStringLiteral("MOBILE_RESCUE") << false << none << 0 << primary << 443;
        QTest::newRow("TCP Reality") << QStringLiteral("VLESS_TCP_REALITY") << false << none << 0 << primary << 443;
        QTest::newRow("TCP Reality, US") << QStringLiteral("VLESS_TCP_REALITY") << true << none << 0 << vpn_test::usAlternate() << 443;
        QTest::newRow("TCP Reality alt") << QStringLiteral("VLESS_TCP_REALITY_ALT") << false << none << 0 << primary << 4443;
        QTest::newRow("WS") << QStringLiteral("VLESS_WS") << false << none << 0 << primary << 2096;
        QTest::newRow("Shadowsocks") << QStringLiteral("SHADOWSOCKS_TCP") << false << none << 0 << primary << 4434;
        QTest::newRow("Hysteria2") << QStringLiteral("HYSTERIA2") << false << none << 0 << primary << 4433;
        QTest::newRow("gRPC Reality") << QStringLiteral("VLESS_GRPC_REALITY") << false << none << 0 << primary << 2083;
        QTest::newRow("night") << QStringLiteral("VELINOR_NIGHT") << false << none << 0 << QString() << 0;
        QTest::newRow("white-list") << QStringLiteral("WHITELIST_XHTTP") << false << none << 0 << QString() << 0;
        QTest::newRow("own host and port") << QStringLiteral("VELINOR_NIGHT") << false << QStringLiteral("203.0.113.4") << 8443
                                           << QStringLiteral("203.0.113.4") << 8443;
        QTest::newRow("blank host") << QStringLiteral("VLESS_WS") << false << QStringLiteral("  ") << 8443 << primary << 2096;
        QTest::newRow("host without port") << QStringLiteral("HYSTERIA2") << false << QStringLiteral("203.0.113.4") << 0 << primary << 4433;
    }
    void endpointByTag()
    {
        QFETCH(QString, tag);
        QFETCH(bool, isUs);
        QFETCH(QString, ownHost);
        QFETCH(int, ownPort);
        QFETCH(QString, host);
        QFETCH(int, port);
        vpn_test::useTestDeployment();
        const VpnServer server(QStringLiteral("Server"), QStringLiteral("🏳"), QStringLiteral("VLESS"), tag, isUs,
                               ownHost.isNull() ? std::nullopt : std::optional<QString>(ownHost),
                               ownPort ? std::optional<int>(ownPort) : std::nullopt, QStringLiteral("tcp"));
        const auto endpoint = VpnService::_pingEndpointForServer(server);
        if (host.isEmpty()) {
            QVERIFY(!endpoint);
            // No endpoint: -1 at once, no connection tried.
            TestHome home;
            QCOMPARE(awaitValue(VpnService::pingVpnServer(server)), -1);
            return;
        }
        QVERIFY(endpoint);
        QCOMPARE(endpoint->first, host);
        QCOMPARE(endpoint->second, port);
    }

    void suspiciousValues_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("ms");
        QTest::addColumn<bool>("suspicious");
        QTest::newRow("public IPv4, 5 ms") << QStringLiteral("203.0.113.5") << 5 << true;
        QTest::newRow("host name, 5 ms") << QStringLiteral("edge.example.com") << 5 << true;
        QTest::newRow("public IPv6, 5 ms") << QStringLiteral("2001:db8::7") << 5 << true;
        QTest::newRow("public, 1 ms") << QStringLiteral("203.0.113.5") << 1 << true;
        QTest::newRow("public, 17 ms") << QStringLiteral("203.0.113.5") << 17 << true;
        QTest::newRow("public, 18 ms") << QStringLiteral("203.0.113.5") << 18 << false;
        QTest::newRow("public, 0 ms") << QStringLiteral("203.0.113.5") << 0 << false;
        QTest::newRow("192.168.1.10") << QStringLiteral("192.168.1.10") << 5 << false;
        QTest::newRow("10.1.2.3") << QStringLiteral("10.1.2.3") << 5 << false;
        QTest::newRow("172.16.9.9") << QStringLiteral("172.16.9.9") << 5 << false;
        QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << 5 << false;
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << 5 << false;
        QTest::newRow("localhost") << QStringLiteral("LocalHost") << 5 << false;
        QTest::newRow("link-local") << QStringLiteral("169.254.1.1") << 5 << false;
    }
    void suspiciousValues()
    {
        QFETCH(QString, host);
        QFETCH(int, ms);
        QFETCH(bool, suspicious);
        QCOMPARE(VpnService::_isSuspiciousTcpPing(host, ms), suspicious);
    }

    // A loopback connect that takes `stepMs` by the clock; with the seam,
    // 127.0.0.1 counts as a public host.
    void pingOfLoopbackListener_data()
    {
        QTest::addColumn<int>("stepMs");
        QTest::addColumn<bool>("countedPublic");
        QTest::addColumn<int>("expected");
        QTest::newRow("5 ms, private") << 5 << false << 5;
        QTest::newRow("5 ms, counted public") << 5 << true << -1;
        QTest::newRow("18 ms, counted public") << 18 << true << 18;
        QTest::newRow("0 ms gives 1") << 0 << false << 1;
    }
    void pingOfLoopbackListener()
    {
        QFETCH(int, stepMs);
        QFETCH(bool, countedPublic);
        QFETCH(int, expected);
        TestHome home;
        ScriptedReplyServer listener;
        if (countedPublic)
            VpnService::setPingHostCountedPublicForTesting(QStringLiteral("127.0.0.1"));
        // Readings move only by the step: the connect's own time is not measured.
        Clock::freezeForTesting();
        SocketEventClockStep step{std::chrono::milliseconds(stepMs)};
        step.arm();
        const int ms = awaitValue(VpnService::pingServer(QStringLiteral("127.0.0.1"), listener.port()));
        const QList<Json> rejected = pingEvents(QStringLiteral("vpn.ping.suspicious_rejected"));
        if (expected == -1) {
            QCOMPARE(ms, -1);
            QCOMPARE(rejected.size(), 1);
            QCOMPARE(rejected[0]["host"], Json("127.0.0.1"));
            QCOMPARE(rejected[0]["port"], Json(listener.port()));
            QCOMPARE(rejected[0]["pingMs"], Json(stepMs));
        } else {
            QCOMPARE(ms, expected);
            QVERIFY(rejected.isEmpty());
        }
    }

    void pingFailures_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("closed port") << QStringLiteral("127.0.0.1") << closedLoopbackPort();
        QTest::newRow("port 0") << QStringLiteral("127.0.0.1") << 0;
        QTest::newRow("port 70000") << QStringLiteral("127.0.0.1") << 70000;
        QTest::newRow("blank host") << QStringLiteral(" ") << 443;
    }
    void pingFailures()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        TestHome home;
        QCOMPARE(awaitValue(VpnService::pingServer(host, port)), -1);
        QVERIFY(loggedEvents(QStringLiteral("vpn.ping.")).isEmpty());
    }

    // Without a subscription link (blanks count as none) the plain ping runs.
    void blankLinkPingsTheServer_data()
    {
        QTest::addColumn<QString>("subLink");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks") << QStringLiteral("  \t ");
    }
    void blankLinkPingsTheServer()
    {
        QFETCH(QString, subLink);
        PingBench ping;
        ScriptedReplyServer listener;
        const ServerPingMeasurement open =
            ping.measure(pingTagServer(VpnServer::kTagTcpReality, false, QStringLiteral("127.0.0.1"), listener.port()), subLink);
        QVERIFY(open.ok());
        QVERIFY(open.pingMs >= 1);
        const ServerPingMeasurement closed = ping.measure(
            pingTagServer(VpnServer::kTagTcpReality, false, QStringLiteral("127.0.0.1"), closedLoopbackPort()), subLink);
        QCOMPARE(closed, ServerPingMeasurement::failed(ServerPingFailure::noResponse));
        QVERIFY(pingEvents(QStringLiteral("vpn.ping.windows_non_active_outbound")).isEmpty());
        QCOMPARE(ping.core->count(QStringLiteral("getServerDelay")), 0);
    }

    // The white-list core runs the white-list server: its connected delay.
    void activeWhitelistRoute_data()
    {
        QTest::addColumn<PingAnswer>("answer");
        QTest::addColumn<int>("pingMs");
        QTest::addColumn<int>("loggedMs");
        QTest::newRow("a delay") << PingAnswer::of(57) << 57 << 57;
        QTest::newRow("zero") << PingAnswer::of(0) << -1 << -1;
        QTest::newRow("core error") << PingAnswer::failing(QStringLiteral("E"), QStringLiteral("probe failed")) << -1 << -1;
    }
    void activeWhitelistRoute()
    {
        QFETCH(PingAnswer, answer);
        QFETCH(int, pingMs);
        QFETCH(int, loggedMs);
        PingBench ping;
        QVERIFY(ping.connectWhitelist());
        QCOMPARE(ping.vpn.currentStatus(), VpnStatus::connected);
        ping.core->script(QStringLiteral("getConnectedServerDelay"), {answer});

        const VpnServer server = PingBench::whitelistServer();
        const ServerPingMeasurement result = ping.measure(server, QStringLiteral("https://sub.example/never"));
        if (pingMs > 0)
            QCOMPARE(result, ServerPingMeasurement::success(pingMs));
        else
            QCOMPARE(result, ServerPingMeasurement::failed(ServerPingFailure::nativeFailure));
        const QList<Json> logged = pingEvents(QStringLiteral("vpn.ping.active_xhttp_route"));
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged[0]["serverTag"], Json("WHITELIST_XHTTP"));
        QCOMPARE(logged[0]["pingMs"], Json(loggedMs));
        QCOMPARE(logged[0]["probe"], Json("active-xray-generate-204"));
        QCOMPARE(ping.core->count(QStringLiteral("getServerDelay")), 0);
    }

    // With the white-list transport connected, another server goes on to the
    // engine case (no outbound there) and then to the plain ping.
    void whitelistActiveOtherServer()
    {
        PingBench ping;
        QVERIFY(ping.connectWhitelist());
        ScriptedReplyServer listener;
        const VpnServer server = pingTagServer(VpnServer::kTagTcpReality, false, QStringLiteral("127.0.0.1"), listener.port());
        const ServerPingMeasurement result = ping.measure(server);
        QVERIFY(result.ok());
        QVERIFY(pingEvents(QStringLiteral("vpn.ping.active_xhttp_route")).isEmpty());
        QCOMPARE(pingEvents(QStringLiteral("vpn.ping.windows_non_active_outbound")),
                 (QList<Json>{Json{{"serverTag", "VLESS_TCP_REALITY"}, {"host", "127.0.0.1"}, {"port", listener.port()},
                                   {"transport", "tcp"}}}));
    }

    // The engine has an outbound for the server: the delay its controller
    // measured through the check URL.
    void engineOutboundDelay()
    {
        PingBench ping;
        QVERIFY(ping.bench.connect(ConnectionMode::proxy));
        const ServerPingMeasurement result =
            ping.measure(OrchestratorBench::server(), QStringLiteral("https://sub.example/not-used"));
        QVERIFY(result.ok());
        const QList<Json> measured = pingEvents(QStringLiteral("windows.proxy_delay.result"));
        QCOMPARE(measured.size(), 1);
        QCOMPARE(measured[0]["outbound"], Json("proxy"));
        QCOMPARE(result.pingMs, measured[0]["delayMs"].get<int>());
        QVERIFY2(result.pingMs >= 60, qPrintable(QString::number(result.pingMs)));
        QCOMPARE(ping.check.count(QStringLiteral("/generate_204")), 1);
        QVERIFY(pingEvents(QStringLiteral("vpn.ping.windows_non_active_outbound")).isEmpty());
        QCOMPARE(ping.core->count(QStringLiteral("getServerDelay")), 0);
    }

    // The engine's controller answers a delay below 1.
    void engineOutboundNoDelay()
    {
        PingBench ping;
        ping.bench.engine.engine.script({{"runs", {{{"delays", {{"proxy", 0}}}}}}});
        QVERIFY(ping.bench.connect(ConnectionMode::proxy));
        QCOMPARE(ping.measure(OrchestratorBench::server()), ServerPingMeasurement::failed(ServerPingFailure::nativeFailure));
    }

    // No outbound of the engine for the server: logged, then the probe of the
    // server's link from the subscription through the core.
    void linkProbe_data()
    {
        QTest::addColumn<bool>("engineConnected");
        QTest::addColumn<QList<PingAnswer>>("answers");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<int>("pingMs");
        QTest::addColumn<int>("probes");
        QTest::newRow("nothing connected") << false << QList<PingAnswer>{PingAnswer::of(77)} << true << 77 << 1;
        QTest::newRow("engine connected") << true << QList<PingAnswer>{PingAnswer::of(77)} << true << 77 << 1;
        QTest::newRow("second URL") << false << QList<PingAnswer>{PingAnswer::of(0), PingAnswer::of(81)} << true << 81 << 2;
        QTest::newRow("no fallback") << false << QList<PingAnswer>{PingAnswer::of(0), PingAnswer::of(81)} << false << -1 << 1;
        QTest::newRow("core error") << false << QList<PingAnswer>{PingAnswer::failing(QStringLiteral("E"), QStringLiteral("x"))}
                                    << false << -1 << 1;
    }
    void linkProbe()
    {
        QFETCH(bool, engineConnected);
        QFETCH(QList<PingAnswer>, answers);
        QFETCH(bool, fallback);
        QFETCH(int, pingMs);
        QFETCH(int, probes);
        PingBench ping;
        if (engineConnected)
            QVERIFY(ping.bench.connect(ConnectionMode::proxy));
        ping.core->script(QStringLiteral("getServerDelay"), answers);
        const QString subLink = ping.bench.serveSubscription(
            QStringLiteral("pingsub"), {OrchestratorBench::link(QStringLiteral("127.0.0.9"), 8443)});
        const VpnServer server = OrchestratorBench::server(QStringLiteral("127.0.0.9"), 8443);

        const ServerPingMeasurement result = ping.measure(server, QStringLiteral(" ") + subLink + QStringLiteral(" "), fallback);
        if (pingMs > 0)
            QCOMPARE(result, ServerPingMeasurement::success(pingMs));
        else
            QCOMPARE(result, ServerPingMeasurement::failed(ServerPingFailure::nativeFailure));
        QCOMPARE(ping.core->count(QStringLiteral("getServerDelay")), probes);
        QCOMPARE(pingEvents(QStringLiteral("vpn.ping.windows_non_active_outbound")).size(), engineConnected ? 1 : 0);

        const QList<Json> logged = pingEvents(QStringLiteral("vpn.ping.route_probe"));
        QCOMPARE(logged.size(), 1);
        const Json &data = logged[0];
        QVERIFY(QRegularExpression(QStringLiteral("^\\d+-\\d+$"))
                    .match(QString::fromStdString(data["probeGroupId"].get<std::string>()))
                    .hasMatch());
        QCOMPARE(data["serverTag"], Json("VLESS_TCP_REALITY"));
        QCOMPARE(data["host"], Json("127.0.0.9"));
        QCOMPARE(data["port"], Json(8443));
        QCOMPARE(data["transport"], Json("tcp"));
        QCOMPARE(data["pingMs"], Json(pingMs));
        QCOMPARE(data["probe"], Json("xray-generate-204"));
        // The core's probe records carry the same group.
        for (const Json &record : pingEvents(QStringLiteral("vpn.ping.native_probe")))
            QCOMPARE(record["probeGroupId"], data["probeGroupId"]);
    }

    void linkMissing()
    {
        PingBench ping;
        const QString subLink = ping.bench.serveSubscription(
            QStringLiteral("pingsubother"), {OrchestratorBench::link(QStringLiteral("127.0.0.9"), 8443)});
        const VpnServer server = pingTagServer(VpnServer::kTagWs, false, QStringLiteral("127.0.0.8"), 2096);
        QCOMPARE(ping.measure(server, subLink), ServerPingMeasurement::failed(ServerPingFailure::linkMissing));
        QCOMPARE(pingEvents(QStringLiteral("vpn.ping.route_probe_link_missing")),
                 (QList<Json>{Json{{"serverTag", "VLESS_WS"}, {"host", "127.0.0.8"}, {"port", 2096}, {"transport", "tcp"}}}));
        QCOMPARE(ping.core->count(QStringLiteral("getServerDelay")), 0);
    }

    // A link that cannot be read whole (its scheme in capitals) is no link of
    // the server: neither the engine nor the core's probe is given it.
    void refusedLinkIsNoServerLink()
    {
        PingBench ping;
        QString link = OrchestratorBench::link(QStringLiteral("127.0.0.9"), 8443);
        link.replace(0, 5, QStringLiteral("VLESS"));
        const QString subLink = ping.bench.serveSubscription(QStringLiteral("pingsubbad"), {link});
        const VpnServer server = OrchestratorBench::server(QStringLiteral("127.0.0.9"), 8443);
        QCOMPARE(ping.measure(server, subLink), ServerPingMeasurement::failed(ServerPingFailure::linkMissing));
        QCOMPARE(pingEvents(QStringLiteral("vpn.ping.route_probe_link_missing")).size(), 1);
        QVERIFY(pingEvents(QStringLiteral("vpn.ping.route_probe_failed")).isEmpty());
        QCOMPARE(ping.core->count(QStringLiteral("getServerDelay")), 0);
    }

    // The white-list service's own delay, its errors included.
    void whitelistProfileDelay()
    {
        PingBench ping;
        ping.core->script(QStringLiteral("getServerDelay"), {PingAnswer::of(64)});
        const QString profile = ping.bench.api->baseUrl().toString() + QStringLiteral("/wlp/") + kPingProfileToken;
        QCOMPARE(awaitValue(ping.vpn.measureWhitelistXhttpDelay(profile, QString())), 64);
        QVERIFY(awaitOutcome(ping.vpn.measureWhitelistXhttpDelay(QString(), QString())).failed());
    }
};

VELINOR_TEST(TstServerPing)
#include "tst_server_ping.moc"
