#include "core/clock.h"
#include "core/format_error.h"
#include "platform/bounded_process.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/orchestrator_bench.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"

#include <QDir>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QScopeGuard>
#include <QTest>

namespace {

// A script held on its go file holds the operation whatever the time: its
// limit, and every other program's, stays out of reach however long the rest
// of the row takes on a busy machine.
void keepHeldScriptsPastTheirLimits()
{
    BoundedProcess::setLimitForTesting(
        [](const BoundedProcessOptions &, std::chrono::milliseconds limit) { return limitOutOfReach(limit); });
}

using namespace std::chrono_literals;

const char *kServiceTunFatal = "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: denied\n";

QList<Json> serviceEventsOf(const QString &name)
{
    QList<Json> out;
    for (const Json &event : loggedEvents(name))
        if (event.value("event", std::string()) == name.toStdString())
            out << event;
    return out;
}

// Pids of every engine the backend started, from its log.
QList<qint64> serviceStartedPids()
{
    QList<qint64> pids;
    for (const Json &event : serviceEventsOf(QStringLiteral("windows.sing_box.process.started")))
        pids << event["data"].value("pid", qint64(0));
    return pids;
}

VpnActiveEndpoint serviceEndpoint(const QString &endpoint)
{
    return VpnActiveEndpoint{QStringLiteral("proxy"), endpoint, Clock::now()};
}

// "name|flag|selection key", "none" for no server.
QString serviceServerText(const std::optional<VpnServer> &server)
{
    return server ? server->name + QLatin1Char('|') + server->flag + QLatin1Char('|') + server->selectionKey()
                  : QStringLiteral("none");
}

} // namespace

class TstVpnService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup()
    {
        Clock::resetForTesting();
        VpnServiceWindows::setTunSupportedForTesting(std::nullopt);
    }

    // A connect overtaken at each of its awaits stops there and does nothing more.
    void staleAttempts_data()
    {
        QTest::addColumn<QString>("holdAt");    // the stage whose staleness test is held
        QTest::addColumn<QString>("stage");     // the stage the stale attempt logs
        QTest::addColumn<QString>("overtaker"); // "disconnect" or "connect"
        QTest::addColumn<bool>("tun");          // the attempt asks for TUN (with the rights)
        QTest::addColumn<bool>("tunFails");     // its TUN engine fails: the fallback runs
        QTest::addColumn<bool>("throws");       // the held step then fails

        const QStringList overtakers{QStringLiteral("disconnect"), QStringLiteral("connect")};
        for (const QString &overtaker : overtakers) {
            const auto row = [&overtaker](const char *holdAt, const char *stage, bool tun, bool tunFails, bool throws) {
                QTest::addRow("%s, %s", stage, qPrintable(overtaker))
                    << QString::fromLatin1(holdAt) << QString::fromLatin1(stage) << overtaker << tun << tunFails << throws;
            };
            row("subscription_links_loaded", "subscription_links_loaded", false, false, false);
            row("custom_rules_loaded", "custom_rules_loaded", false, false, false);
            row("custom_rule_ip_hints_resolved", "custom_rule_ip_hints_resolved", false, false, false);
            row("windows_admin_checked", "windows_admin_checked", true, false, false);
            row("platform_backend_starting", "platform_backend_starting", false, false, false);
            row("windows_connect_return", "windows_connect_return", false, false, false);
            row("windows_fallback_return", "windows_fallback_return", true, true, false);
            row("platform_backend_starting", "exception", false, false, true);
        }
    }
    void staleAttempts()
    {
        QFETCH(QString, holdAt);
        QFETCH(QString, stage);
        QFETCH(QString, overtaker);
        QFETCH(bool, tun);
        QFETCH(bool, tunFails);
        QFETCH(bool, throws);

        OrchestratorBench bench(true);
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        VpnServiceWindows::setTunSupportedForTesting(true);
        Json runs = Json::array();
        if (tunFails)
            runs.push_back({{"listenController", false}, {"lines", {{{"afterMs", 100}, {"text", kServiceTunFatal}}}}});
        for (int i = 0; i < 3; ++i)
            runs.push_back(Json::object());
        bench.engine.engine.script({{"runs", runs}});
        bench.init();
        OrchestratorWatch watch(bench.vpn);

        // What there was when the held attempt was overtaken.
        bool held = false;
        qsizetype statusesThen = 0, kindsThen = 0, uploadsThen = 0, runsThen = 0;
        bench.vpn.connectStageHookForTesting = [&](QString reached, qint64 attemptId) -> QCoro::Task<> {
            if (held || attemptId != 1 || reached != holdAt)
                co_return;
            held = true;
            if (overtaker == QLatin1String("disconnect")) {
                co_await bench.vpn.disconnect();
            } else {
                const QStringList links(OrchestratorBench::link());
                const VpnServer server = OrchestratorBench::server();
                const bool newer =
                    co_await bench.vpn.connect(links, ConnectionMode::proxy, std::nullopt, server, QString());
                if (!newer)
                    throw std::runtime_error("the newer connect failed");
            }
            statusesThen = watch.statuses.size();
            kindsThen = watch.diagnosticKinds.size();
            uploadsThen = OrchestratorBench::uploadReasons().size();
            runsThen = bench.engine.engine.calls(QStringLiteral("run")).size();
            if (throws)
                throw std::runtime_error("failure after the attempt was overtaken");
        };

        const std::optional<ConnectionMode> mode = tun ? ConnectionMode::tun : ConnectionMode::proxy;
        QVERIFY(!bench.connect(mode));
        QVERIFY(held);

        const QList<Json> stale = serviceEventsOf(QStringLiteral("vpn.connect.stale_ignored"));
        QCOMPARE(stale.size(), 1);
        QCOMPARE(stale[0]["data"]["connectAttemptId"], Json(1));
        QCOMPARE(stale[0]["data"]["stage"], Json(stage.toStdString()));
        QCOMPARE(stale[0]["data"]["activeConnectAttemptId"], Json(overtaker == QLatin1String("connect") ? 2 : 0));

        // Nothing published, uploaded or started by the stale attempt after it was overtaken.
        QCOMPARE(watch.statuses.size(), statusesThen);
        QCOMPARE(watch.diagnosticKinds.size(), kindsThen);
        QCOMPARE(OrchestratorBench::uploadReasons().size(), uploadsThen);
        QCOMPARE(bench.engine.engine.calls(QStringLiteral("run")).size(), runsThen);
        QCOMPARE(serviceEventsOf(QStringLiteral("vpn.connect.exception")).size(), 0);
        if (overtaker == QLatin1String("connect")) {
            QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);
            QCOMPARE(watch.statuses.last(), QStringLiteral("connected"));
        } else {
            QCOMPARE(bench.vpn.currentStatus(), VpnStatus::disconnected);
            QVERIFY(!bench.anyEngineAlive());
        }
    }

    // Every failed connect ends in error with its diagnostic, and no engine it started runs on.
    void failuresLeaveNoEngine_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<Json>("scenario");
        QTest::addColumn<bool>("tun");
        QTest::addColumn<bool>("failModeWrite"); // the stored mode cannot be written after a good fallback
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("technical");
        QTest::addColumn<QStringList>("uploads");
        QTest::addColumn<int>("runs");
        QTest::addColumn<double>("scale");

        const QStringList usable{OrchestratorBench::link()};
        const Json fatal = {{"listenController", false},
                            {"lines", {{{"afterMs", 100}, {"text", "FATAL[0000] start service: bad\n"}}}}};
        const Json tunFatal = {{"listenController", false}, {"lines", {{{"afterMs", 100}, {"text", kServiceTunFatal}}}}};
        const QString fatalText = QStringLiteral("FATAL[0000] start service: bad");

        QTest::newRow("no links") << QStringList() << Json::object() << false << false
                                  << QStringLiteral("emptySubscription") << QString()
                                  << QStringList{QStringLiteral("empty_subscription")} << 0 << 0.5;
        QTest::newRow("no usable link") << QStringList{QStringLiteral("trojan://secret@127.0.0.5:443#t")} << Json::object()
                                        << false << false << QStringLiteral("emptySubscription") << QString()
                                        << QStringList{QStringLiteral("empty_subscription")} << 0 << 0.5;
        QTest::newRow("check failed")
            << usable << Json{{"check", {{"exitCode", 1}, {"stderr", "FATAL[0000] decode config: outbound not found\n"}}}}
            << false << false << QStringLiteral("config")
            << QStringLiteral("Проверка конфигурации не прошла: FATAL[0000] decode config: outbound not found")
            << QStringList() << 0 << 0.5;
        QTest::newRow("fatal, proxy mode") << usable << Json{{"runs", {fatal}}} << false << false
                                           << QStringLiteral("backendStart") << fatalText << QStringList() << 1 << 0.5;
        QTest::newRow("TUN fatal, then fallback fatal")
            << usable << Json{{"runs", {tunFatal, fatal}}} << true << false << QStringLiteral("backendStart") << fatalText
            << QStringList{QStringLiteral("windows_tun_failed_before_fallback"),
                           QStringLiteral("windows_fallback_connect_failed")}
            << 2 << 0.5;
        QTest::newRow("start-up time-out")
            << usable << Json{{"runs", {{{"listenController", false}}}}} << false << false << QStringLiteral("backendStart")
            << QStringLiteral("Проверка запуска не прошла: sing-box did not report a ready state") << QStringList() << 1
            << 0.15;
        QTest::newRow("exception after a good fallback")
            << usable << Json{{"runs", {tunFatal, Json::object()}}} << true << true << QStringLiteral("unknown")
            << QStringLiteral("preference write failed")
            << QStringList{QStringLiteral("windows_tun_failed_before_fallback"), QStringLiteral("connect_exception")} << 2
            << 0.5;
    }
    void failuresLeaveNoEngine()
    {
        QFETCH(QStringList, links);
        QFETCH(Json, scenario);
        QFETCH(bool, tun);
        QFETCH(bool, failModeWrite);
        QFETCH(QString, kind);
        QFETCH(QString, technical);
        QFETCH(QStringList, uploads);
        QFETCH(int, runs);
        QFETCH(double, scale);

        OrchestratorBench bench(true);
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(scale);
        VpnServiceWindows::setTunSupportedForTesting(true);
        bench.engine.engine.script(scenario);
        bench.init();
        OrchestratorWatch watch(bench.vpn);
        if (failModeWrite) {
            bench.vpn.connectStageHookForTesting = [&bench](QString reached, qint64) -> QCoro::Task<> {
                if (reached != QLatin1String("windows_fallback_return"))
                    co_return;
                // The preference file becomes a folder: the next write of the stored mode fails.
                const QString prefs = bench.home.prefsFile();
                QFile::remove(prefs);
                QDir().mkpath(prefs);
                co_return;
            };
        }

        QVERIFY(!bench.connect(tun ? ConnectionMode::tun : ConnectionMode::proxy, links));
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::error);
        QCOMPARE(watch.statuses.last(), QStringLiteral("error"));
        QVERIFY(bench.vpn.lastDiagnostic());
        QCOMPARE(vpnDiagnosticKindName(bench.vpn.lastDiagnostic()->kind), kind);
        if (!technical.isEmpty())
            QCOMPARE(bench.vpn.lastDiagnostic()->technical.value_or(QString()), technical);
        QCOMPARE(OrchestratorBench::uploadReasons().join(u','), uploads.join(u','));
        QCOMPARE(bench.engine.engine.calls(QStringLiteral("run")).size(), runs);
        // No engine outlives the failure, and the watchdog is off.
        const QList<qint64> pids = serviceStartedPids();
        QCOMPARE(pids.size(), runs);
        for (qint64 pid : pids)
            QVERIFY2(!isLiveProcess(pid), qPrintable(QString::number(pid)));
        QVERIFY(!bench.vpn._connectWatchdogTimer.isActive());
        if (failModeWrite) {
            QDir().rmdir(bench.home.prefsFile());
            QCOMPARE(serviceEventsOf(QStringLiteral("vpn.connect.exception")).size(), 1);
        }
    }

    // A diagnostic of an earlier start does not stand for a later one's failure.
    void laterFailureHasItsOwnText()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        bench.engine.engine.script(
            {{"runs",
              {{{"listenController", false}, {"lines", {{{"afterMs", 100}, {"text", "FATAL[0000] start service: bad\n"}}}}},
               {{"listenController", false}, {"exitAfterMs", 0}, {"exitCode", 3}}}}});
        bench.init();
        QVERIFY(!bench.connect(ConnectionMode::proxy));
        QCOMPARE(bench.vpn.lastDiagnostic()->technical, std::optional<QString>(QStringLiteral("FATAL[0000] start service: bad")));
        QVERIFY(!bench.connect(ConnectionMode::proxy));
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::error);
        QCOMPARE(bench.vpn.lastDiagnostic()->technical, std::optional<QString>(QStringLiteral("sing-box exited with code 3")));
        QVERIFY(!bench.anyEngineAlive());
    }

    // Before init there is no backend: the attempt ends in error instead of staying connecting.
    void withoutBackendEndsInError()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        OrchestratorWatch watch(bench.vpn);
        bench.vpn.setDiagnostic(VpnDiagnostic::emptySubscription());
        QVERIFY(!bench.connect(ConnectionMode::proxy));
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("error")}));
        // The earlier diagnostic went when the attempt began.
        QCOMPARE(watch.diagnosticKinds, (QStringList{QStringLiteral("emptySubscription"), QStringLiteral("none")}));
        QVERIFY(!bench.vpn._connectWatchdogTimer.isActive());
        QCOMPARE(bench.vpn.lastRequestedMode, ConnectionMode::proxy);
        QVERIFY(bench.engine.engine.calls().isEmpty());
    }

    void repeatedConnectedIsOneChange()
    {
        OrchestratorBench bench;
        OrchestratorWatch watch(bench.vpn);
        bench.vpn._syncBackendAcceptedStatus(VpnStatus::connecting, QStringLiteral("stream"));
        bench.vpn._syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("connect_return"));
        bench.vpn._syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("stream"));
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected")}));
        int connectedLines = 0;
        for (const Json &event : serviceEventsOf(QStringLiteral("vpn_service.status")))
            connectedLines += event["data"]["status"] == Json("connected") ? 1 : 0;
        QCOMPARE(connectedLines, 1);
        QCOMPARE(serviceEventsOf(QStringLiteral("vpn.readiness.sequence_started")).size(), 1);
    }

    void sameEndpointRepublishedEveryThirtySeconds()
    {
        OrchestratorBench bench;
        OrchestratorWatch watch(bench.vpn);
        Clock::setNowForTesting(Clock::nowMicros());
        for (int second = 0; second <= 61; ++second) {
            bench.vpn._setActiveEndpoint(serviceEndpoint(QStringLiteral("127.0.0.5:443")));
            Clock::advanceForTesting(1s);
        }
        // At 0, 30 and 60 seconds.
        QCOMPARE(watch.endpoints.size(), 3);
        // A change at once; none every time.
        bench.vpn._setActiveEndpoint(serviceEndpoint(QStringLiteral("127.0.0.6:443")));
        bench.vpn._setActiveEndpoint(std::nullopt);
        bench.vpn._setActiveEndpoint(std::nullopt);
        QCOMPARE(watch.endpoints.size(), 6);
        QCOMPARE(watch.endpoints[3]->activeEndpoint, QStringLiteral("127.0.0.6:443"));
        QVERIFY(!watch.endpoints[4] && !watch.endpoints[5]);
    }

    void connectedSeconds()
    {
        OrchestratorBench bench;
        Clock::setNowForTesting(Clock::nowMicros());
        bench.vpn._syncBackendAcceptedStatus(VpnStatus::connecting, QStringLiteral("stream"));
        Clock::advanceForTesting(3s);
        QCOMPARE(bench.vpn.connectedSeconds(), 0);
        bench.vpn._syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("stream"));
        Clock::advanceForTesting(5500ms);
        QCOMPARE(bench.vpn.connectedSeconds(), 5);
        // A repeated connected keeps the start.
        bench.vpn._syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("stream"));
        QCOMPARE(bench.vpn.connectedSeconds(), 5);
        Clock::setNowForTesting(Clock::nowMicros() - 60 * 1000000LL);
        QCOMPARE(bench.vpn.connectedSeconds(), 0);
        bench.vpn._syncBackendAcceptedStatus(VpnStatus::disconnecting, QStringLiteral("stream"));
        QCOMPARE(bench.vpn.connectedSeconds(), 0);
        bench.vpn._syncBackendAcceptedStatus(VpnStatus::error, QStringLiteral("stream"));
        QCOMPARE(bench.vpn.connectedSeconds(), 0);
    }

    void serverEndpointTargets()
    {
        OrchestratorBench bench;
        const QString chosen = OrchestratorBench::link(QStringLiteral("127.0.0.5"), 443);
        const auto targetsOf = [&bench](const VpnServer &server, const QStringList &links) {
            return bench.vpn._readinessEndpointTargetsFor(bench.vpn._decideWhatRuns(1, server, links, std::nullopt));
        };
        // The entry's own host and port equal the chosen link's: one target.
        auto targets = targetsOf(OrchestratorBench::server(QStringLiteral("127.0.0.5")), {chosen});
        QCOMPARE(targets.size(), 1);
        QCOMPARE(targets[0].toJson(), (Json{{"role", "server-endpoint"}, {"host", "127.0.0.5"}, {"port", 443}}));
        // Hosts compare exactly: another letter case is another target.
        const QString named = OrchestratorBench::link(QStringLiteral("edge.test"), 443);
        targets = targetsOf(OrchestratorBench::server(QStringLiteral("EDGE.test")), {named});
        QCOMPARE(targets.size(), 2);
        QCOMPARE(targets[1].host, QStringLiteral("EDGE.test"));
        // No link runs: the entry alone.
        targets = targetsOf(OrchestratorBench::server(QStringLiteral("127.0.0.7"), 8443), {});
        QCOMPARE(targets.size(), 1);
        QCOMPARE(targets[0].port, 8443);
        // The optional keys come last and only when set.
        VpnService::_ReadinessProbeTarget viaInbound{QStringLiteral("proxy-route"), QStringLiteral("127.0.0.1"), 2080,
                                                     QStringLiteral("chat.test"), std::nullopt};
        QCOMPARE(viaInbound.toJson(), (Json{{"role", "proxy-route"}, {"host", "127.0.0.1"}, {"port", 2080},
                                            {"connectHost", "chat.test"}}));
    }

    void generatedProxySummary_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<Json>("expected");
        QTest::newRow("not JSON") << QStringLiteral("{oops")
                                  << Json{{"error", "not valid JSON at byte 2"}};
        QTest::newRow("not an object") << QStringLiteral("[]") << Json{{"error", "config_not_object"}};
        QTest::newRow("no outbounds") << QStringLiteral("{\"outbounds\":{}}") << Json{{"error", "outbounds_missing"}};
        QTest::newRow("no proxy") << QStringLiteral("{\"outbounds\":[{\"tag\":\"direct\",\"type\":\"direct\"}]}")
                                  << Json{{"error", "proxy_missing"}};
        QTest::newRow("one proxy")
            << QStringLiteral("{\"outbounds\":[{\"tag\":\"proxy\",\"type\":\"vless\",\"server\":\"127.0.0.5\","
                              "\"server_port\":443}]}")
            << Json{{"tag", "proxy"}, {"type", "vless"}, {"endpoint", {{"server", "127.0.0.5"}, {"port", 443}, {"type", "vless"}}}};
        QTest::newRow("group")
            << QStringLiteral("{\"outbounds\":[{\"tag\":\"proxy\",\"type\":\"urltest\",\"url\":\"u\",\"outbounds\":"
                              "[\"proxy_0\",\"proxy_1\",\"proxy_9\"]},{\"tag\":\"proxy_1\",\"type\":\"trojan\",\"server\":"
                              "\"b\",\"server_port\":2},{\"tag\":\"proxy_0\",\"type\":\"vless\",\"server\":\"a\","
                              "\"server_port\":1,\"transport\":{\"type\":\"ws\"}}]}")
            << Json{{"tag", "proxy"},
                    {"type", "urltest"},
                    {"url", "u"},
                    {"candidateCount", 3},
                    {"candidates",
                     {{"proxy_1", {{"server", "b"}, {"port", 2}, {"type", "trojan"}}},
                      {"proxy_0", {{"server", "a"}, {"port", 1}, {"transport", {{"type", "ws"}}}, {"type", "vless"}}}}}};
    }
    void generatedProxySummary()
    {
        QFETCH(QString, config);
        QFETCH(Json, expected);
        const Json summary = VpnService::_connectGeneratedProxySummary(config);
        if (expected.contains("error") && config == QLatin1String("{oops"))
            QVERIFY(summary.contains("error") && summary.size() == 1);
        else
            QCOMPARE(summary, expected);
    }

    // A disconnect that is still looking for engines when a newer
    // system-proxy connect sets its proxy leaves that proxy in place.
    void slowDisconnectLeavesANewerProxy()
    {
        OrchestratorBench bench;
        keepHeldScriptsPastTheirLimits();
        const Json userProxy{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}};
        bench.powershell.setState(Json{{"registry", userProxy}});
        bench.init();
        VpnServiceWindows *backend = bench.vpn.windowsBackend();
        awaitValue(backend->_killVelinorSingBox());  // the connect's own check is behind it
        bench.powershell.setScriptBehaviour("kill-owned-singbox", Json{{"hold", true}});
        QCoro::Task<> disconnect = bench.vpn.disconnect();

        QVERIFY(bench.connect(ConnectionMode::systemProxy));
        const Json ourProxy{{"ProxyEnable", 1},
                            {"ProxyServer", QStringLiteral("127.0.0.1:%1").arg(backend->mixedInboundPort()).toStdString()}};
        QCOMPARE(bench.powershell.state()["registry"], ourProxy);
        bench.powershell.release(QStringLiteral("kill-owned-singbox"));
        awaitValue(std::move(disconnect));

        QCOMPARE(bench.powershell.state()["registry"], ourProxy);
        QVERIFY(bench.anyEngineAlive());
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);

        // The connect's own end puts the user's proxy back.
        awaitValue(bench.vpn.disconnect());
        QCOMPARE(bench.powershell.state()["registry"], userProxy);
    }

    // An engine that came up and then ends by itself, cleanly or not, ends
    // the running server with it; a TUN start that fails on the way to its
    // fallback does not.
    void engineEndEndsTheRunningServer_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("tunFirst"); // a TUN start fails before the fallback comes up

        QTest::newRow("clean exit") << 0 << false;
        QTest::newRow("crash") << 3 << false;
        QTest::newRow("clean exit of a fallback") << 0 << true;
    }
    void engineEndEndsTheRunningServer()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, tunFirst);

        OrchestratorBench bench(true);
        Clock::setDelayScaleForTesting(0.5);
        VpnServiceWindows::setTunSupportedForTesting(true);
        const Json up{{"exitWhenFile", bench.engine.engine.goFile(QStringLiteral("exit")).toStdString()},
                      {"exitCode", exitCode}};
        Json runs = Json::array();
        if (tunFirst)
            runs.push_back({{"listenController", false}, {"lines", {{{"afterMs", 100}, {"text", kServiceTunFatal}}}}});
        runs.push_back(up);
        bench.engine.engine.script({{"runs", runs}});
        bench.init();

        QVERIFY(bench.connect(tunFirst ? ConnectionMode::tun : ConnectionMode::proxy));
        // Up: connected on its own engine, the server running.
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);
        QCOMPARE(bench.vpn.lastRequestedMode, tunFirst ? ConnectionMode::systemProxy : ConnectionMode::proxy);
        QCOMPARE(serviceStartedPids().size(), tunFirst ? 2 : 1);
        QVERIFY(isLiveProcess(serviceStartedPids().last()));
        QVERIFY(bench.vpn.runningConnectServer());
        QCOMPARE(bench.vpn.runningConnectServer()->selectionKey(), OrchestratorBench::server().selectionKey());

        bench.engine.engine.go(QStringLiteral("exit"));
        const VpnStatus ended = exitCode == 0 ? VpnStatus::disconnected : VpnStatus::error;
        QTRY_COMPARE_WITH_TIMEOUT(bench.vpn.currentStatus(), ended, 60000);
        QVERIFY(!bench.anyEngineAlive());
        QVERIFY(!bench.vpn.runningConnectServer());
        awaitValue(bench.vpn.disconnect());
    }

    // A connect for a server without a link of its own in the links runs
    // another server's link: from the moment it is known which link runs,
    // the running server is that link's catalogue entry, else an entry made
    // from the link, and once connected the orchestrator tells of it once. A
    // server imported from the account's own link runs that link, whatever
    // its security, and nothing is told.
    void serverWithoutALinkGivesWay_data()
    {
        QTest::addColumn<QStringList>("catalogue"); // the account's links the catalogue imports
        QTest::addColumn<QString>("askedHost");     // the catalogue's TCP entry there, else a server of its own
        QTest::addColumn<QStringList>("links");     // the connect's links
        QTest::addColumn<QString>("runs");          // the engine's proxy
        QTest::addColumn<QString>("running");       // serviceServerText of the running server
        QTest::addColumn<bool>("told");

        const QString netherlands = vpn_test::reality(QStringLiteral("127.0.0.5"), 443, QStringLiteral("Netherlands"));
        const QString germanyTls = vpn_test::vless(QStringLiteral("127.0.0.6"), 443,
                                                   QStringLiteral("type=tcp&security=tls&sni=de.example"),
                                                   QStringLiteral("Germany"));
        QTest::newRow("built-in США, the subscription holds an unlisted server")
            << QStringList{} << VpnServer::countryHost(QStringLiteral("US"))
            << QStringList{OrchestratorBench::link(QStringLiteral("127.0.0.5"))} << "127.0.0.5:443"
            << QStringLiteral("loop|🌐|VLESS_TCP_REALITY|127.0.0.5|443|tcp") << true;
        QTest::newRow("the catalogue holds the server that runs")
            << QStringList{netherlands} << "127.0.0.9" << QStringList{netherlands}
            << "127.0.0.5:443" << QStringLiteral("Netherlands|🇳🇱|VLESS_TCP_REALITY|127.0.0.5|443|tcp") << true;
        QTest::newRow("the account's own TCP TLS link")
            << QStringList{netherlands, germanyTls} << "127.0.0.6" << QStringList{netherlands, germanyTls}
            << "127.0.0.6:443" << QStringLiteral("Germany|🇩🇪|VLESS_TCP_TLS|127.0.0.6|443|tcp") << false;
    }
    void serverWithoutALinkGivesWay()
    {
        QFETCH(QStringList, catalogue);
        QFETCH(QString, askedHost);
        QFETCH(QStringList, links);
        QFETCH(QString, runs);
        QFETCH(QString, running);
        QFETCH(bool, told);

        OrchestratorBench bench;
        bench.init();
        VpnServer::useSubscriptionLinks(catalogue);
        const auto restoreCatalogue = qScopeGuard([] { VpnServer::useSubscriptionLinks({}); });
        std::optional<VpnServer> asked;
        for (const VpnServer &server : VpnServer::defaults())
            if (server.host == askedHost && server.port == 443 && server.transport == QStringLiteral("tcp"))
                asked = server;
        if (!asked)
            asked = OrchestratorBench::server(askedHost);
        QStringList tells; // "asked key > running key"
        QObject context;
        QObject::connect(&bench.vpn, &VpnService::connectServerReplaced, &context,
                         [&tells](const VpnServer &from, const VpnServer &to) {
                             tells << from.selectionKey() + QStringLiteral(" > ") + to.selectionKey();
                         });

        QVERIFY(awaitValue(bench.vpn.connect(links, ConnectionMode::proxy, std::nullopt, *asked, QString())));
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);
        QCOMPARE(bench.runningProxy(), runs);
        QCOMPARE(serviceServerText(bench.vpn.runningConnectServer()), running);
        QCOMPARE(serviceServerText(bench.vpn.replacedConnectServer()), told ? serviceServerText(asked) : QStringLiteral("none"));
        const QStringList toldOnce{asked->selectionKey() + QStringLiteral(" > ")
                                   + bench.vpn.runningConnectServer()->selectionKey()};
        QCOMPARE(tells, told ? toldOnce : QStringList());
        if (told) {
            const QList<Json> replaced = loggedEventData(QStringLiteral("vpn.server_link.replaced"));
            QCOMPARE(replaced.size(), 1);
            QCOMPARE(replaced[0]["endpoint"], Json(runs.toStdString()));
            QCOMPARE(replaced[0]["runningServer"]["host"], Json("127.0.0.5"));
        }
        // The engine names its endpoint, now and again later: the same server, told once.
        QTRY_VERIFY_WITH_TIMEOUT(bench.vpn.activeEndpoint(), 60000);
        QCOMPARE(bench.vpn.activeEndpoint()->activeEndpoint, runs);
        Clock::advanceForTesting(31s);
        bench.vpn._setActiveEndpoint(serviceEndpoint(runs));
        QCOMPARE(serviceServerText(bench.vpn.runningConnectServer()), running);
        QCOMPARE(tells, told ? toldOnce : QStringList());

        awaitValue(bench.vpn.disconnect());
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::disconnected);
        QVERIFY(!bench.vpn.runningConnectServer());
        QVERIFY(!bench.vpn.replacedConnectServer());
    }

    // A server without a link whose links hold none that runs: the connect
    // ends in error and says why, and no server is named as running.
    void serverWithoutALinkAndNoLinkThatRuns()
    {
        OrchestratorBench bench;
        bench.init();
        int tells = 0;
        QObject context;
        QObject::connect(&bench.vpn, &VpnService::connectServerReplaced, &context, [&tells] { ++tells; });
        const VpnServer asked = OrchestratorBench::server(QStringLiteral("127.0.0.9"));
        const QStringList links = {QStringLiteral("vless://127.0.0.5:443?security=reality#broken")};

        QVERIFY(!awaitValue(bench.vpn.connect(links, ConnectionMode::proxy, std::nullopt, asked, QString())));
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::error);
        QVERIFY(bench.vpn.lastDiagnostic());
        const QList<Json> failures = loggedEventData(QStringLiteral("vpn.connect.exception"));
        QCOMPARE(failures.size(), 1);
        QVERIFY(json::text(failures[0]["error"]).contains(QLatin1String("No supported proxy links in subscription")));
        QVERIFY(!bench.vpn.runningConnectServer());
        QVERIFY(!bench.vpn.replacedConnectServer());
        QVERIFY(loggedEventData(QStringLiteral("vpn.server_link.replaced")).isEmpty());
        QCOMPARE(tells, 0);
        QVERIFY(!bench.anyEngineAlive());
    }

    // A connect whose decision finds no link to run for the entry asked for
    // starts no engine; its card says why, names the entry as the picker does
    // and never sends the user to the Windows mode; the details keep the
    // failure's own text, as its log line does.
    void noLinkRunsForTheEntry_data()
    {
        QTest::addColumn<VpnServer>("asked");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QString>("technical");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("suggestion");

        const QString noLinks = QStringLiteral("No supported proxy links in subscription");
        const QString gone = QStringLiteral("Selected profile is no longer present in the subscription");
        const QString pickAnother = QStringLiteral("Обнови подписку или выбери другой сервер либо «Автовыбор».");
        const QString refusedAdvice =
            QStringLiteral("Выбери другой сервер или «Автовыбор». Если повторится, напиши в поддержку.");
        const VpnServer germany(QStringLiteral("Германия"), QStringLiteral("🇩🇪"), QStringLiteral("VLESS Reality"),
                                QString::fromLatin1(VpnServer::kTagTcpReality), false, QStringLiteral("127.0.0.9"), 443,
                                QStringLiteral("tcp"));
        const QString plain = vpn_test::vless(QStringLiteral("127.0.0.5"), 443, QStringLiteral("type=tcp&security=none"),
                                              QStringLiteral("plain"));
        const QString broken = QStringLiteral("vless://127.0.0.5:443?security=reality#broken");

        QTest::newRow("no link fits the entry")
            << germany << QStringList{plain} << noLinks << QStringLiteral("Нет входа для сервера")
            << QStringLiteral("В подписке нет рабочего входа для «Германия · TCP Reality».") << pickAnother;
        const VpnServer automatic(QStringLiteral("Автовыбор"), QStringLiteral("🛟"), QStringLiteral("Auto Reality"),
                                  QString::fromLatin1(VpnServer::kTagMobileRescue), false);
        QTest::newRow("no link runs for the automatic choice")
            << automatic << QStringList{broken} << noLinks << QStringLiteral("Нет входа для сервера")
            << QStringLiteral("В подписке нет рабочего входа для «Автовыбор».")
            << QStringLiteral("Обнови подписку или выбери сервер вручную. Если не поможет, напиши в поддержку.");

        VpnServer frankfurt = germany;
        frankfurt.host = QStringLiteral("127.0.0.5");
        frankfurt.profileSelector = QStringLiteral("Frankfurt");
        QTest::newRow("the entry's profile is gone")
            << frankfurt << QStringList{vpn_test::reality(QStringLiteral("127.0.0.5"), 443, QStringLiteral("Amsterdam"))}
            << gone << QStringLiteral("Сервера больше нет в подписке")
            << QStringLiteral("Входа «Германия · TCP Reality» больше нет в подписке.") << pickAnother;

        // Entries that carry their own link, which the engine refuses.
        const QString xhttp = vpn_test::vless(QStringLiteral("127.0.0.5"), 443,
                                              QStringLiteral("type=xhttp&security=tls&sni=de.example"),
                                              QStringLiteral("Germany"));
        QTest::newRow("own link of a transport the engine lacks")
            << VpnServer::fromShareLink(xhttp, QStringLiteral("127.0.0.5"), 443) << QStringList{xhttp} << noLinks
            << QStringLiteral("Вход не запускается")
            << QStringLiteral("Ссылку из подписки для «Германия · VLESS» приложение запустить не может.") << refusedAdvice;
        const QString xtls = vpn_test::vless(QStringLiteral("127.0.0.5"), 443,
                                             QStringLiteral("type=tcp&security=xtls&sni=de.example"),
                                             QStringLiteral("Германия"));
        VpnServer named = VpnServer::fromShareLink(xtls, QStringLiteral("127.0.0.5"), 443);
        named.profileSelector = QStringLiteral("Германия");
        QTest::newRow("own link of a security the engine lacks, on a named profile")
            << named << QStringList{xtls, plain} << gone << QStringLiteral("Вход не запускается")
            << QStringLiteral("Ссылку из подписки для «Германия · TCP без TLS» приложение запустить не может.")
            << refusedAdvice;
    }
    void noLinkRunsForTheEntry()
    {
        QFETCH(VpnServer, asked);
        QFETCH(QStringList, links);
        QFETCH(QString, technical);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QString, suggestion);

        OrchestratorBench bench;
        QVERIFY(bench.api);
        bench.init();
        QVERIFY(!awaitValue(bench.vpn.connect(links, ConnectionMode::tun, std::nullopt, asked, QString())));
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::error);
        const VpnDiagnostic::Ptr diagnostic = bench.vpn.lastDiagnostic();
        QVERIFY(diagnostic);
        QCOMPARE(diagnostic->title, title);
        QCOMPARE(diagnostic->message, message);
        QCOMPARE(diagnostic->suggestion, suggestion);
        QCOMPARE(diagnostic->technical, std::optional<QString>(technical));
        // Its card offers another server and no Windows mode.
        QCOMPARE(diagnostic->kind, VpnDiagnosticKind::emptySubscription);
        for (const QString &text : {diagnostic->title, diagnostic->message, diagnostic->suggestion})
            QVERIFY2(!text.contains(QStringLiteral("Windows")), qPrintable(text));
        // The failure's log line is as it was.
        const QList<Json> failures = loggedEventData(QStringLiteral("vpn.connect.exception"));
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures[0]["error"], Json(technical.toStdString()));
        // No engine was checked or started.
        QVERIFY(bench.engine.engine.calls().isEmpty());
        QVERIFY(serviceStartedPids().isEmpty());
        QVERIFY(!bench.vpn._connectWatchdogTimer.isActive());
    }

    // The engine's reader refusing the link chosen for the entry gives the
    // card of a link that cannot run, its text kept as the details; another
    // failure of the decision is left to the general rules.
    void refusedChosenLinkCard_data()
    {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("format");
        QTest::newRow("malformed VLESS") << QStringLiteral("Invalid VLESS link") << true;
        QTest::newRow("VLESS security") << QStringLiteral("Unsupported VLESS security: xtls") << false;
        QTest::newRow("VLESS transport") << QStringLiteral("Unsupported VLESS transport: xhttp") << false;
        QTest::newRow("malformed Hysteria2") << QStringLiteral("Invalid Hysteria2 link") << true;
        QTest::newRow("malformed Shadowsocks") << QStringLiteral("Invalid Shadowsocks link") << true;
        QTest::newRow("scheme") << QStringLiteral("Unsupported proxy link: trojan") << false;
    }
    void refusedChosenLinkCard()
    {
        QFETCH(QString, refusal);
        QFETCH(bool, format);
        const VpnServer finland(QStringLiteral("Финляндия"), QStringLiteral("🇫🇮"), QStringLiteral("VLESS Reality"),
                                QString::fromLatin1(VpnServer::kTagTcpReality), false, QStringLiteral("127.0.0.5"), 443,
                                QStringLiteral("tcp"));
        VpnService::_ConnectRecord record(1, finland);
        record.failure = format ? std::make_exception_ptr(FormatError(refusal))
                                : std::make_exception_ptr(UnsupportedLinkError(refusal));
        const VpnDiagnostic::Ptr card = VpnService::_linkChoiceDiagnostic(record);
        QVERIFY(card);
        QCOMPARE(card->kind, VpnDiagnosticKind::emptySubscription);
        QCOMPARE(card->title, QStringLiteral("Вход не запускается"));
        QCOMPARE(card->message,
                 QStringLiteral("Ссылку из подписки для «Финляндия · TCP Reality» приложение запустить не может."));
        QCOMPARE(card->technical, std::optional<QString>(refusal));

        record.failure = std::make_exception_ptr(std::runtime_error("preference write failed"));
        QVERIFY(!VpnService::_linkChoiceDiagnostic(record));
        record.failure = nullptr;
        QVERIFY(!VpnService::_linkChoiceDiagnostic(record));
    }

    // A disconnect held in its engine search while a newer connect comes up
    // or fails: its watchdog is not silenced by the disconnect, and when the
    // disconnect ends, that connect keeps its endpoint, its diagnostic and
    // its headline.
    void slowDisconnectLeavesANewerAttempt_data()
    {
        QTest::addColumn<QString>("newer");
        QTest::newRow("comes up") << QStringLiteral("up");
        QTest::newRow("stalls before it comes up (watchdog)") << QStringLiteral("stalls");
        QTest::newRow("white-list start without a profile") << QStringLiteral("no profile");
        QTest::newRow("engine check fails") << QStringLiteral("check fails");
        QTest::newRow("system proxy cannot be set") << QStringLiteral("proxy not set");
    }
    void slowDisconnectLeavesANewerAttempt()
    {
        QFETCH(QString, newer);

        OrchestratorBench bench;
        keepHeldScriptsPastTheirLimits();
        if (newer == QLatin1String("check fails"))
            bench.engine.engine.script(
                {{"check", {{"exitCode", 1}, {"stderr", "FATAL[0000] decode config: outbound not found\n"}}}});
        if (newer == QLatin1String("proxy not set"))
            bench.powershell.setScriptBehaviour("system-proxy-enable", Json{{"exitCode", 1}, {"stderr", "Access denied"}});
        bench.init();
        VpnServiceWindows *backend = bench.vpn.windowsBackend();
        awaitValue(backend->_killVelinorSingBox()); // the connect's own search is behind it
        bench.powershell.setScriptBehaviour("kill-owned-singbox", Json{{"hold", true}});
        QCoro::Task<> disconnect = bench.vpn.disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(bench.powershell.runsOf(QStringLiteral("kill-owned-singbox")) >= 2, 60000);

        // The newer connect's watchdog fires at once, its 18 s past on the
        // clock; the connect waits at its links until it has fired.
        int watchdogReportsAtLinks = -1;
        if (newer == QLatin1String("stalls")) {
            auto armed = std::make_shared<bool>(false);
            VpnService::setConnectWatchdogLimitForTesting([armed](std::chrono::milliseconds) -> std::chrono::milliseconds {
                if (std::exchange(*armed, true))
                    return 1h;
                Clock::advanceForTesting(19s);
                return 0ms;
            });
            bench.vpn.connectStageHookForTesting = [&](QString stage, qint64) -> QCoro::Task<> {
                if (stage != QLatin1String("subscription_links_loaded"))
                    co_return;
                co_await Clock::sleep(10ms); // the watchdog's timer is due before this one
                watchdogReportsAtLinks = int(loggedEventNames(QStringLiteral("vpn.connect.watchdog_stuck")).size());
            };
        }
        if (newer == QLatin1String("up") || newer == QLatin1String("stalls")) {
            QVERIFY(bench.connect(ConnectionMode::proxy));
            if (newer == QLatin1String("stalls"))
                QCOMPARE(watchdogReportsAtLinks, 1); // not silenced by the disconnect still held
            QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);
            QTRY_VERIFY_WITH_TIMEOUT(bench.vpn.activeEndpoint(), 60000);
            QCOMPARE(bench.vpn.activeEndpoint()->activeEndpoint, QStringLiteral("127.0.0.5:443"));
        } else if (newer == QLatin1String("no profile")) {
            const VpnServer whitelist(QStringLiteral("БС"), QStringLiteral("🏳"), QStringLiteral("XHTTP"),
                                      QString::fromLatin1(VpnServer::kTagWhitelistXhttp), false, std::nullopt,
                                      std::nullopt, std::nullopt, QStringLiteral("finland"));
            QVERIFY(!awaitValue(bench.vpn.connect({}, std::nullopt, std::nullopt, whitelist, QString(), false, QString())));
        } else {
            QVERIFY(!bench.connect(newer == QLatin1String("check fails") ? ConnectionMode::proxy : ConnectionMode::systemProxy));
        }
        const QString kind = newer == QLatin1String("up") || newer == QLatin1String("stalls") ? QString()
                             : newer == QLatin1String("no profile") ? QStringLiteral("missingKey")
                             : newer == QLatin1String("check fails") ? QStringLiteral("config")
                                                                      : QStringLiteral("backendStart");
        const VpnStatus status = kind.isEmpty() ? VpnStatus::connected : VpnStatus::error;
        const auto check = [&] {
            QCOMPARE(bench.vpn.currentStatus(), status);
            if (kind.isEmpty()) {
                QVERIFY(!bench.vpn.lastDiagnostic());
                QVERIFY(bench.vpn.activeEndpoint());
                QCOMPARE(bench.vpn.activeEndpoint()->activeEndpoint, QStringLiteral("127.0.0.5:443"));
            } else {
                QVERIFY(bench.vpn.lastDiagnostic());
                QCOMPARE(vpnDiagnosticKindName(bench.vpn.lastDiagnostic()->kind), kind);
                if (newer == QLatin1String("proxy not set"))
                    QCOMPARE(bench.vpn.lastDiagnostic()->title, QStringLiteral("Системный прокси не включился"));
            }
        };
        // The newer connect ended while the disconnect was still held in its search.
        check();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!disconnect.isReady());
        QCOMPARE(serviceEventsOf(QStringLiteral("windows.kill_owned_singbox.done")).size(), 1);

        bench.powershell.release(QStringLiteral("kill-owned-singbox"));
        awaitValue(std::move(disconnect));
        QCOMPARE(serviceEventsOf(QStringLiteral("windows.kill_owned_singbox.done")).size(), 2);
        check();
        awaitValue(bench.vpn.disconnect());
    }

    // A row that returns (a failure, say) while a disconnect or a connect it
    // started is held: the bench lets the hold go, and what it started ends
    // before the engine's backend and the services go, its program runs with it.
    void benchEndsWhatARowLeftHeld_data()
    {
        QTest::addColumn<QString>("held");
        QTest::newRow("disconnect in its engine search") << QStringLiteral("kill-owned-singbox");
        QTest::newRow("disconnect taking the system proxy back") << QStringLiteral("system-proxy-disable");
        QTest::newRow("connect in its engine check") << QStringLiteral("check");
    }
    void benchEndsWhatARowLeftHeld()
    {
        QFETCH(QString, held);
        std::optional<QCoro::Task<>> disconnect;
        std::optional<QCoro::Task<bool>> connect;
        {
            OrchestratorBench bench;
            // Held until the bench ends: no limit ends the run before it
            // has begun on a busy machine.
            keepHeldScriptsPastTheirLimits();
            bench.init();
            if (held == QLatin1String("check")) {
                bench.engine.engine.script({{"check", {{"goFile", bench.engine.engine.goFile(held).toStdString()}}}});
                connect.emplace(bench.vpn.connect({OrchestratorBench::link()}, ConnectionMode::proxy, std::nullopt,
                                                  OrchestratorBench::server(), QString()));
                QTRY_COMPARE_WITH_TIMEOUT(bench.engine.engine.calls(held).size(), 1, 60000);
            } else {
                if (held == QLatin1String("system-proxy-disable"))
                    QVERIFY(bench.connect(ConnectionMode::systemProxy));
                else
                    awaitValue(bench.vpn.windowsBackend()->_killVelinorSingBox());
                const int before = bench.powershell.runsOf(held);
                bench.powershell.setScriptBehaviour(held.toLatin1().constData(), Json{{"hold", true}});
                disconnect.emplace(bench.vpn.disconnect());
                QTRY_COMPARE_WITH_TIMEOUT(bench.powershell.runsOf(held), before + 1, 60000);
            }
            // Held in a program run, as the row meant (others of the connect may run beside it).
            QVERIFY(BoundedProcess::runsInFlight() >= 1);
            QVERIFY(!(disconnect ? disconnect->isReady() : connect->isReady()));
        }
        QVERIFY(disconnect ? disconnect->isReady() : connect->isReady());
        QCOMPARE(BoundedProcess::runsInFlight(), 0);
    }

    // A TUN connect held in its foreign-engine check is overtaken by a
    // system-proxy connect that brings its engine up; when the first comes
    // back it leaves the running engine's configuration alone.
    void overtakenConnectLeavesTheNewerConfiguration()
    {
        OrchestratorBench bench(true);
        keepHeldScriptsPastTheirLimits();
        VpnServiceWindows::setTunSupportedForTesting(true);
        bench.init();
        VpnServiceWindows *backend = bench.vpn.windowsBackend();
        bench.powershell.setScriptBehaviour("foreign-engines", Json{{"hold", true}});
        QCoro::Task<bool> first
            = bench.vpn.connect({OrchestratorBench::link()}, ConnectionMode::tun, std::nullopt, OrchestratorBench::server(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(bench.powershell.runsOf(QStringLiteral("foreign-engines")) >= 1, 60000);

        QVERIFY(bench.connect(ConnectionMode::systemProxy));
        QVERIFY(backend->_configPath);
        const QString running = *backend->_configPath;
        QVERIFY(QFile::exists(running));
        bench.powershell.release(QStringLiteral("foreign-engines"));
        QVERIFY(!awaitValue(std::move(first)));

        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);
        QVERIFY(QFile::exists(running));
        awaitValue(bench.vpn.disconnect());
    }
};

VELINOR_TEST(TstVpnService)
#include "tst_vpn_service.moc"
