// The orchestrator's white-list road on the real white-list service: a profile
// server on loopback and the in-process fake core, in scaled time.
#include "core/clock.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "services/whitelist_xhttp_vpn_service.h"
#include "support/await.h"
#include "support/fake_native_core.h"
#include "support/orchestrator_bench.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>
#include <QTimer>
#include <optional>
#include <tuple>

namespace {
using namespace std::chrono_literals;
using WlPathAnswer = FakeNativeCore::Answer;

const QString kWlPathToken = QStringLiteral("WLPATHTOKEN77");
const QString kWlPathNoRoute = QStringLiteral("XHTTP запустился локально, но не открыл контрольный адрес через VPN.");
const QString kWlPathNotConfirmed = QStringLiteral("XHTTP не подтвердил подключение за отведённое время.");
const QString kWlPathStopUnconfirmed =
    QStringLiteral("VPN-движок не подтвердил остановку. Повторное подключение отменено.");

QList<Json> wlPathEvents(const QString &name)
{
    QList<Json> out;
    for (const Json &event : loggedEvents(name))
        if (event.value("event", std::string()) == name.toStdString())
            out << event;
    return out;
}

Json wlPathStatusEvent(const QString &state, qint64 upSpeed = 0, qint64 downSpeed = 0, qint64 up = 0, qint64 down = 0)
{
    return Json{{"duration", 1},        {"uploadSpeed", upSpeed}, {"downloadSpeed", downSpeed},
                {"upload", up},         {"download", down},       {"state", state.toStdString()}};
}

// The orchestrator with its engine bench, a profile server and a fresh core
// that confirms starts and stops and answers route probes with 42 ms.
// Product delays run at `scale`, but for the profile download: its limits
// race the loopback server, so a white-list start runs at a scale that keeps
// them out of reach until the core is asked to start (or the start ends).
struct WlPathBench {
    static constexpr double kProfileOutOfReach = 10;
    OrchestratorBench bench;
    std::shared_ptr<FakeNativeCore> core = FakeNativeCore::install();
    VpnService &vpn = bench.vpn;
    double scale = 0.1;

    WlPathBench()
    {
        useScale(scale);
        core->onCall = [this](const QString &method) {
            if (method == QLatin1String("startVless"))
                Clock::setDelayScaleForTesting(scale);
        };
        bench.api->script("GET", QStringLiteral("/wlp/") + kWlPathToken,
                          {FakeReply::text(whitelistXhttpProfileBody(), "application/json")});
        core->eventsAfter(QStringLiteral("startVless"), {FakeNativeCore::status(QStringLiteral("CONNECTED"))});
        core->eventsAfter(QStringLiteral("stopVless"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED"))});
        core->script(QStringLiteral("getConnectedServerDelay"), {WlPathAnswer::of(42)});
        bench.init();
    }

    // A row that returned early may leave core calls hanging: they are
    // answered, and the white-list start or stop ends before the bench goes.
    ~WlPathBench()
    {
        waitUntilEnded(
            [this] {
                QStringList running;
                if (core->hangingCalls > 0) {
                    core->releaseHanging();
                    running << QStringLiteral("a core call");
                }
                const auto *service = dynamic_cast<const WhitelistXhttpVpnService *>(vpn.whitelistXhttpService.get());
                if (service && service->busy())
                    running << QStringLiteral("a white-list start or stop");
                return running;
            },
            "the white-list bench");
    }

    void useScale(double next)
    {
        scale = next;
        Clock::setDelayScaleForTesting(scale);
    }

    QString profileLink() const { return bench.api->baseUrl().toString() + QStringLiteral("/wlp/") + kWlPathToken; }

    static VpnServer server()
    {
        return VpnServer(QStringLiteral("БС"), QStringLiteral("🏳"), QStringLiteral("XHTTP"),
                         QString::fromLatin1(VpnServer::kTagWhitelistXhttp), false, std::nullopt, std::nullopt,
                         std::nullopt, QStringLiteral("finland"));
    }

    QCoro::Task<bool> start(std::optional<QString> link = std::nullopt)
    {
        Clock::setDelayScaleForTesting(kProfileOutOfReach);
        const bool connected =
            co_await vpn.connect({}, std::nullopt, std::nullopt, server(), QString(), false, link.value_or(profileLink()));
        Clock::setDelayScaleForTesting(scale);
        co_return connected;
    }
    bool connect(std::optional<QString> link = std::nullopt) { return awaitValue(start(link)); }

    // Lets queued core events arrive: turns of the event loop, however long they take.
    static void settle()
    {
        for (int turn = 0; turn < 20; ++turn) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }
};

} // namespace

class TstVpnWhitelistPath : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { Clock::resetForTesting(); }

    void blankProfileLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks") << QStringLiteral(" \t\n ");
    }
    void blankProfileLink()
    {
        QFETCH(QString, link);
        WlPathBench wl;
        OrchestratorWatch watch(wl.vpn);

        QVERIFY(!wl.connect(link));
        QCOMPARE(watch.statuses, QStringList{QStringLiteral("error")});
        const VpnDiagnostic::Ptr diagnostic = wl.vpn.lastDiagnostic();
        QVERIFY(diagnostic);
        QCOMPARE(diagnostic->kind, VpnDiagnosticKind::missingKey);
        QCOMPARE(diagnostic->title, QStringLiteral("Профиль БС не выдан"));
        QCOMPARE(diagnostic->message, QStringLiteral("В подписке пока нет отдельного профиля БС."));
        QVERIFY(!diagnostic->technical);
        QCOMPARE(wl.core->count(QStringLiteral("startVless")), 0);
        QCOMPARE(wl.bench.api->requests().size(), 0);
        QVERIFY(wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.starting")).isEmpty());
        QVERIFY(!wl.vpn.lastRequestedMode);
    }

    // The core's connected shows as connecting until the route probe answers;
    // then connected once, and the same state again changes nothing.
    void connectedOnlyAfterRouteProbe()
    {
        WlPathBench wl;
        wl.core->script(QStringLiteral("getConnectedServerDelay"), {WlPathAnswer::of(0), WlPathAnswer::of(0), WlPathAnswer::of(57)});
        OrchestratorWatch watch(wl.vpn);
        QStringList atConnectReturn;
        wl.vpn.connectStageHookForTesting = [&](QString stage, qint64) -> QCoro::Task<> {
            if (stage == QLatin1String("whitelist_connect_return"))
                atConnectReturn = watch.statuses;
            co_return;
        };

        QVERIFY(wl.connect());
        // The core's CONNECTED had arrived by then and left the status connecting.
        QCOMPARE(atConnectReturn, QStringList{QStringLiteral("connecting")});
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected")}));
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connected);
        QVERIFY(!wl.vpn.lastDiagnostic());
        QCOMPARE(wl.vpn.lastRequestedMode, std::optional<ConnectionMode>(ConnectionMode::tun));
        QVERIFY(!watch.endpoints.isEmpty() && !watch.endpoints.last());

        const QList<Json> ready = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.route_ready"));
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready[0]["data"]["ready"], Json(true));
        QCOMPARE(ready[0]["data"]["delayMs"], Json(57));
        const QList<Json> starting = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.starting"));
        QCOMPARE(starting.size(), 1);
        QCOMPARE(starting[0]["data"]["profileLinkHash"],
                 Json(VpnService::_subscriptionLinkFingerprint(wl.profileLink()).toStdString()));

        const qsizetype statsBefore = watch.stats.size();
        wl.core->emitEvent(wlPathStatusEvent(QStringLiteral("CONNECTED"), 5, 6, 700, 800));
        WlPathBench::settle();
        QCOMPARE(watch.statuses.size(), 2);
        QCOMPARE(watch.stats.size(), statsBefore + 1);
        QCOMPARE(watch.stats.last().upBps, 5.0);
        QCOMPARE(watch.stats.last().downBps, 6.0);
        QCOMPARE(watch.stats.last().totalUp, 700.0);
        QCOMPARE(watch.stats.last().totalDown, 800.0);

        // The account's token reaches no log line.
        for (const Json &event : loggedEvents())
            QVERIFY(!QString::fromStdString(event.dump()).contains(kWlPathToken));
    }

    void failures_data()
    {
        QTest::addColumn<QList<WlPathAnswer>>("startAnswers");
        QTest::addColumn<bool>("confirms");     // the core reports connected after the start
        QTest::addColumn<int>("routeDelay");    // what every route probe answers
        QTest::addColumn<bool>("stopConfirms"); // the core confirms a stop
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("technical");
        QTest::addColumn<int>("stops");

        const QList<WlPathAnswer> starts{WlPathAnswer::of(Json())};
        QTest::newRow("no route through the tunnel") << starts << true << 0 << true << "backendStart" << kWlPathNoRoute << 1;
        QTest::newRow("connected not confirmed in 24 s") << starts << false << 42 << true << "backendStart"
                                                         << kWlPathNotConfirmed << 1;
        QTest::newRow("the stop after it fails too") << starts << true << -1 << false << "backendStart" << kWlPathNoRoute << 1;
        QTest::newRow("xray not found") << QList<WlPathAnswer>{WlPathAnswer::failing("UNAVAILABLE", "Xray core not found")}
                                        << false << 42 << true << "backendMissing"
                                        << "PlatformException(UNAVAILABLE, Xray core not found)" << 0;
        QTest::newRow("tun2socks") << QList<WlPathAnswer>{WlPathAnswer::failing("START", "TUN2SOCKS.exe is missing")}
                                   << false << 42 << true << "backendMissing"
                                   << "PlatformException(START, TUN2SOCKS.exe is missing)" << 0;
        QTest::newRow("xray without not found") << QList<WlPathAnswer>{WlPathAnswer::failing("START", "xray exited with code 1")}
                                                << false << 42 << true << "backendStart"
                                                << "PlatformException(START, xray exited with code 1)" << 0;
    }
    void failures()
    {
        QFETCH(QList<WlPathAnswer>, startAnswers);
        QFETCH(bool, confirms);
        QFETCH(int, routeDelay);
        QFETCH(bool, stopConfirms);
        QFETCH(QString, kind);
        QFETCH(QString, technical);
        QFETCH(int, stops);

        WlPathBench wl;
        wl.core->script(QStringLiteral("startVless"), startAnswers);
        if (!confirms)
            wl.core->eventsAfter(QStringLiteral("startVless"), {});
        if (!stopConfirms)
            wl.core->eventsAfter(QStringLiteral("stopVless"), {});
        wl.core->script(QStringLiteral("getConnectedServerDelay"), {WlPathAnswer::of(routeDelay)});
        OrchestratorWatch watch(wl.vpn);

        QVERIFY(!wl.connect());
        QCOMPARE(watch.statuses.last(), QStringLiteral("error"));
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::error);
        const VpnDiagnostic::Ptr diagnostic = wl.vpn.lastDiagnostic();
        QVERIFY(diagnostic);
        QVERIFY2(vpnDiagnosticKindName(diagnostic->kind) == kind,
                 qPrintable(vpnDiagnosticKindName(diagnostic->kind) + QStringLiteral(": ")
                            + diagnostic->technical.value_or(QString())));
        QCOMPARE(diagnostic->technical.value_or(QString()), technical);
        if (kind == QLatin1String("backendMissing"))
            QCOMPARE(diagnostic->title, QStringLiteral("Не найден компонент БС"));
        else
            QCOMPARE(diagnostic->title, QStringLiteral("Режим БС не подключился"));
        QCOMPARE(wl.core->count(QStringLiteral("stopVless")), stops);

        const QList<Json> failed = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.failed"));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0]["data"]["error"], Json(technical.toStdString()));
        const QList<Json> ready = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.route_ready"));
        QCOMPARE(ready.size(), technical == kWlPathNoRoute ? 1 : 0);
        if (!ready.isEmpty())
            QCOMPARE(ready[0]["data"]["ready"], Json(false));
        const QList<Json> stopFailed = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.stop_after_failure"));
        QCOMPARE(stopFailed.size(), stopConfirms ? 0 : 1);
        if (!stopConfirms)
            QCOMPARE(stopFailed[0]["data"]["error"], Json(kWlPathStopUnconfirmed.toStdString()));

        // The road has let go: the core's events no longer drive the status.
        const qsizetype statuses = watch.statuses.size();
        const qsizetype stats = watch.stats.size();
        wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
        WlPathBench::settle();
        QCOMPARE(watch.statuses.size(), statuses);
        QCOMPARE(watch.stats.size(), stats);
    }

    // Native states on a connected road: the status each one leaves, and
    // whether the next CONNECTED is connected at once (route ready kept) or
    // only once the route answered again.
    void nativeEvents_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("status");     // "" when the status stays
        QTest::addColumn<bool>("routeChecked");  // a CONNECTED then probes the route again

        QTest::newRow("disconnected") << "DISCONNECTED" << "disconnected" << true;
        QTest::newRow("disconnecting") << "disconnecting" << "disconnecting" << false;
        QTest::newRow("connecting") << " CONNECTING " << "connecting" << false;
        QTest::newRow("unknown text") << "RECONFIGURING" << "" << false;
        QTest::newRow("fail in any letter case") << "Handshake Failed" << "error" << true;
        QTest::newRow("error text") << "ERROR: socks inbound closed" << "error" << true;
        QTest::newRow("empty text") << "" << "" << false;
    }
    void nativeEvents()
    {
        QFETCH(QString, state);
        QFETCH(QString, status);
        QFETCH(bool, routeChecked);

        WlPathBench wl;
        QVERIFY(wl.connect());
        OrchestratorWatch watch(wl.vpn);
        wl.vpn._setActiveEndpoint(VpnActiveEndpoint{QStringLiteral("proxy"), QStringLiteral("198.51.100.7:443"), Clock::now()});
        watch.endpoints.clear();

        wl.core->emitEvent(wlPathStatusEvent(state, 1, 2, 3, 4));
        WlPathBench::settle();
        QCOMPARE(watch.stats.size(), 1);
        QCOMPARE(watch.statuses, status.isEmpty() ? QStringList() : QStringList{status});
        const QList<Json> logged = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.status"));
        QCOMPARE(logged.size(), status.isEmpty() ? 0 : 1);
        if (!status.isEmpty()) {
            QCOMPARE(logged[0]["data"]["status"], Json(status.toStdString()));
            QCOMPARE(logged[0]["data"]["previousStatus"], Json("connected"));
            QCOMPARE(logged[0]["data"]["nativeState"], Json(state.toStdString()));
        }
        const bool endsEndpoint = status == QLatin1String("disconnected") || status == QLatin1String("error");
        QCOMPARE(watch.endpoints.size(), endsEndpoint ? 1 : 0);

        // A status the event left still belongs to the road: CONNECTED again.
        const int probes = wl.core->count(QStringLiteral("getConnectedServerDelay"));
        wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
        if (routeChecked)
            QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connecting);
        QTRY_COMPARE_WITH_TIMEOUT(wl.vpn.currentStatus(), VpnStatus::connected, 60000);
        WlPathBench::settle();
        QCOMPARE(wl.core->count(QStringLiteral("getConnectedServerDelay")) > probes, routeChecked);
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connected);
    }

    // A core that reports itself down during a session ends the running
    // server with the road's status.
    void coreDownEndsTheRunningServer_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("status");
        QTest::newRow("down") << QStringLiteral("DISCONNECTED") << QStringLiteral("disconnected");
        QTest::newRow("error") << QStringLiteral("ERROR: socks inbound closed") << QStringLiteral("error");
    }
    void coreDownEndsTheRunningServer()
    {
        QFETCH(QString, state);
        QFETCH(QString, status);

        WlPathBench wl;
        QVERIFY(wl.connect());
        // Up: connected on the road, the white-list server running.
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connected);
        QVERIFY(wl.vpn.whitelistRoadActive());
        QVERIFY(wl.vpn.whitelistXhttpService->nativeActive());
        QVERIFY(wl.vpn.runningConnectServer());
        QCOMPARE(wl.vpn.runningConnectServer()->serverTag, QString::fromLatin1(VpnServer::kTagWhitelistXhttp));

        wl.core->emitEvent(wlPathStatusEvent(state));
        WlPathBench::settle();
        QCOMPARE(vpnStatusName(wl.vpn.currentStatus()), status);
        QVERIFY(!wl.vpn.runningConnectServer());
        awaitValue(wl.vpn.disconnect());
    }

    // A core that stops answering: the connect ends in error after its 24 s
    // limit, a disconnect raises after the stop's 8 s and the road ends once
    // the core reports itself down.
    void coreThatNeverAnswers()
    {
        WlPathBench wl;
        wl.core->script(QStringLiteral("startVless"), {WlPathAnswer::hanging(), WlPathAnswer::of(Json())});
        QVERIFY(!wl.connect());
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::error);
        QCOMPARE(wl.vpn.lastDiagnostic()->technical.value_or(QString()), kWlPathNotConfirmed);
        QCOMPARE(wl.core->count(QStringLiteral("stopVless")), 1);

        QVERIFY(wl.connect());
        wl.core->script(QStringLiteral("stopVless"), {WlPathAnswer::hanging()});
        const Outcome<void> outcome = awaitOutcome(wl.vpn.disconnect());
        QVERIFY(outcome.failed());
        QCOMPARE(errorText(outcome.error), kWlPathStopUnconfirmed);
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connected);
        QVERIFY(wl.vpn.whitelistRoadActive());

        // The core goes down late: the road the disconnect gave up on ends with it.
        wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("DISCONNECTED")));
        WlPathBench::settle();
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
        QVERIFY(!wl.vpn.whitelistXhttpService->nativeActive());
        QVERIFY(!wl.vpn.whitelistRoadActive());

        wl.core->eventsAfter(QStringLiteral("startVless"), {});
        wl.core->eventsAfter(QStringLiteral("stopVless"), {});
        wl.core->releaseHanging();
        WlPathBench::settle();
    }

    // Events of any shape on a connected road: dropped, or read as the core's
    // record reads them; never a crash.
    void oddEventShapes_data()
    {
        QTest::addColumn<QString>("event"); // JSON text
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("stats");

        QTest::newRow("number") << "42" << "connected" << 0;
        QTest::newRow("text") << "\"CONNECTED\"" << "connected" << 0;
        QTest::newRow("null") << "null" << "connected" << 0;
        QTest::newRow("empty map") << "{}" << "disconnected" << 1;
        QTest::newRow("numeric state") << R"({"state": 5})" << "connected" << 1;
        QTest::newRow("text counters") << R"({"state": "CONNECTED", "uploadSpeed": "fast", "download": [1]})"
                                       << "connected" << 1;
        QTest::newRow("list with an error") << R"([1, 2, 3, 4, 5, "socks ERROR"])" << "error" << 1;
        QTest::newRow("short list") << "[7]" << "disconnected" << 1;
    }
    void oddEventShapes()
    {
        QFETCH(QString, event);
        QFETCH(QString, status);
        QFETCH(int, stats);

        WlPathBench wl;
        QVERIFY(wl.connect());
        OrchestratorWatch watch(wl.vpn);
        wl.core->emitEvent(Json::parse(event.toStdString()));
        WlPathBench::settle();
        QCOMPARE(vpnStatusName(wl.vpn.currentStatus()), status);
        QCOMPARE(watch.stats.size(), stats);
    }

    void eventsIgnoredWithoutRoad()
    {
        WlPathBench wl;
        OrchestratorWatch watch(wl.vpn);
        wl.core->emitEvent(wlPathStatusEvent(QStringLiteral("CONNECTED"), 9, 9, 9, 9));
        wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("ERROR: boom")));
        WlPathBench::settle();
        QVERIFY(watch.statuses.isEmpty());
        QVERIFY(watch.stats.isEmpty());
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
    }

    void disconnectWhileRunning()
    {
        WlPathBench wl;
        QVERIFY(wl.connect());
        // The core confirms the stop but sends no state event of its own.
        wl.core->eventsAfter(QStringLiteral("stopVless"), {});
        wl.core->script(QStringLiteral("stopVless"), {WlPathAnswer::of(Json())});
        OrchestratorWatch watch(wl.vpn);
        const Outcome<void> outcome = awaitOutcome(wl.vpn.disconnect());
        QVERIFY2(outcome.failed(), "an unconfirmed stop reaches the caller");
        QCOMPARE(errorText(outcome.error), kWlPathStopUnconfirmed);
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connected);

        // A confirming stop: disconnected at once, once.
        wl.core->eventsAfter(QStringLiteral("stopVless"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED"))});
        awaitValue(wl.vpn.disconnect());
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
        QCOMPARE(watch.statuses.count(QStringLiteral("disconnected")), 1);
        const QList<Json> settled = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.stop_settled"));
        QCOMPARE(settled.size(), 1);
        QCOMPARE(settled[0]["data"]["nativeActive"], Json(false));
        QVERIFY(!wl.vpn.whitelistXhttpService->nativeActive());

        // The road is gone: a late event changes nothing.
        const qsizetype statuses = watch.statuses.size();
        wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
        WlPathBench::settle();
        QCOMPARE(watch.statuses.size(), statuses);
    }

    // A disconnect ends both roads: a core that says CONNECTED late, beside an
    // engine in system-proxy mode, keeps neither the engine nor its proxy up.
    void disconnectEndsBothRoads()
    {
        WlPathBench wl;
        wl.useScale(4);  // the proxy scripts' limits out of reach of a busy machine
        wl.bench.powershell.setState(Json{{"registry", {{"ProxyEnable", 0}}}});
        QVERIFY(wl.connect());
        QVERIFY(wl.bench.connect(ConnectionMode::systemProxy));
        QVERIFY(wl.bench.anyEngineAlive());
        QCOMPARE(wl.bench.powershell.state()["registry"]["ProxyEnable"], Json(1));
        wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
        WlPathBench::settle();
        QVERIFY(wl.vpn.whitelistXhttpService->nativeActive());

        awaitValue(wl.vpn.disconnect());
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
        QVERIFY(!wl.bench.anyEngineAlive());
        QCOMPARE(wl.bench.powershell.state()["registry"], (Json{{"ProxyEnable", 0}}));
        QVERIFY(!wl.vpn.whitelistXhttpService->nativeActive());
    }

    // A disconnect still stopping the engine road when a white-list connect
    // comes up leaves that connect's road and core alone.
    void slowDisconnectLeavesANewerWhitelistRoad()
    {
        WlPathBench wl;
        wl.useScale(4);  // the held script's limit out of reach of the white-list connect
        VpnServiceWindows *backend = wl.vpn.windowsBackend();
        awaitValue(backend->_killVelinorSingBox());
        wl.bench.powershell.setScriptBehaviour("kill-owned-singbox", Json{{"hold", true}});
        QCoro::Task<> disconnect = wl.vpn.disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(wl.bench.powershell.runsOf(QStringLiteral("kill-owned-singbox")) >= 2, 60000);

        QVERIFY(wl.connect());
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connected);
        wl.bench.powershell.release(QStringLiteral("kill-owned-singbox"));
        awaitValue(std::move(disconnect));
        WlPathBench::settle();

        QCOMPARE(wl.core->count(QStringLiteral("stopVless")), 0);
        QVERIFY(wl.vpn.whitelistXhttpService->nativeActive());
        QVERIFY(wl.vpn.whitelistRoadActive());
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connected);

        awaitValue(wl.vpn.disconnect());
        QVERIFY(!wl.vpn.whitelistXhttpService->nativeActive());
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
    }

    // An engine connect whose stop of the white-list core is never confirmed
    // ends in error with the stop's message and raises it; the road stays
    // claimed only while the service still takes its core for up.
    void engineConnectWhoseStopFails_data()
    {
        QTest::addColumn<bool>("coreUp");
        QTest::newRow("road connected") << true;
        QTest::newRow("profile still loading") << false;
    }
    void engineConnectWhoseStopFails()
    {
        QFETCH(bool, coreUp);
        WlPathBench wl;
        FakeReply held = FakeReply::text(whitelistXhttpProfileBody(), "application/json");
        held.held = !coreUp;
        wl.bench.api->script("GET", QStringLiteral("/wlp/") + kWlPathToken, {held});
        std::optional<QCoro::Task<bool>> start;
        if (coreUp) {
            QVERIFY(wl.connect());
        } else {
            start.emplace(wl.start());
            QTRY_COMPARE(wl.bench.api->count(QStringLiteral("/wlp/") + kWlPathToken), 1);
            QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connecting);
            // The held download's limits are set; the stop's run at the test's scale.
            wl.useScale(wl.scale);
        }
        wl.core->script(QStringLiteral("stopVless"), {WlPathAnswer::hanging()});

        const Outcome<bool> outcome =
            awaitOutcome(wl.vpn.connect({OrchestratorBench::link()}, ConnectionMode::tun, std::nullopt,
                                        OrchestratorBench::server(), QString()));
        QVERIFY(outcome.failed());
        QCOMPARE(errorText(outcome.error), kWlPathStopUnconfirmed);
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::error);
        QVERIFY(wl.vpn.lastDiagnostic());
        QVERIFY(wl.vpn.lastDiagnostic()->technical.value_or(QString()).contains(kWlPathStopUnconfirmed));
        QVERIFY(!wl.bench.anyEngineAlive());
        QCOMPARE(wl.vpn.whitelistXhttpService->nativeActive(), coreUp);
        QCOMPARE(wl.vpn.whitelistRoadActive(), coreUp);
        // A late up event of the core still taken for up speaks for no
        // attempt: the failed engine connect stays in error.
        if (coreUp) {
            wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
            WlPathBench::settle();
            QCOMPARE(wl.vpn.currentStatus(), VpnStatus::error);
        }

        if (start) {
            wl.bench.api->releaseHeld();
            QVERIFY(!awaitValue(std::move(*start)));
            QCOMPARE(wl.vpn.currentStatus(), VpnStatus::error);
        }
        wl.core->eventsAfter(QStringLiteral("stopVless"), {});
        wl.core->releaseHanging();
        WlPathBench::settle();
    }

    // A start whose profile is still loading when a disconnect's stop has
    // come and gone never brings the core up.
    void lateStartAfterDisconnect()
    {
        WlPathBench wl;
        FakeReply held = FakeReply::text(whitelistXhttpProfileBody(), "application/json");
        held.held = true;
        wl.bench.api->script("GET", QStringLiteral("/wlp/") + kWlPathToken, {held});
        OrchestratorWatch watch(wl.vpn);
        QCoro::Task<bool> start = wl.start();
        QTRY_COMPARE(wl.bench.api->count(QStringLiteral("/wlp/") + kWlPathToken), 1);
        awaitValue(wl.vpn.disconnect());
        QCOMPARE(wl.core->count(QStringLiteral("stopVless")), 1);
        wl.bench.api->releaseHeld();
        QVERIFY(!awaitValue(std::move(start)));
        WlPathBench::settle();

        QCOMPARE(wl.core->count(QStringLiteral("startVless")), 0);
        QVERIFY(!wl.vpn.whitelistXhttpService->nativeActive());
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
        QVERIFY(!watch.statuses.contains(QStringLiteral("error")));
    }

    // A white-list attempt overtaken while it waits: it ends quietly and
    // leaves what the newer request made alone.
    void supersededAttempt_data()
    {
        QTest::addColumn<QString>("holdAt");
        QTest::addColumn<QString>("overtaker"); // "whitelist", "disconnect", "blank" (a newer request without a profile)
        QTest::addColumn<QString>("status");    // the status left behind
        QTest::addColumn<bool>("nativeActive"); // the core runs afterwards
        QTest::addColumn<int>("stops");         // stopVless calls in all

        for (const char *stage : {"whitelist_connect_return", "whitelist_route_ready"}) {
            QTest::addRow("%s, newer white-list connect", stage) << stage << "whitelist" << "connected" << true << 1;
            // The disconnect's stop, then the superseded start's own: its core
            // may have come up after the disconnect's stop went out.
            QTest::addRow("%s, disconnect", stage) << stage << "disconnect" << "disconnected" << false << 2;
            QTest::addRow("%s, newer request still being logged", stage) << stage << "blank" << "error" << false << 1;
        }
        QTest::newRow("before it starts, newer white-list connect") << "whitelist_starting" << "whitelist" << "connected" << true << 0;
    }
    void supersededAttempt()
    {
        QFETCH(QString, holdAt);
        QFETCH(QString, overtaker);
        QFETCH(QString, status);
        QFETCH(bool, nativeActive);
        QFETCH(int, stops);

        WlPathBench wl;
        OrchestratorWatch watch(wl.vpn);
        bool held = false;
        std::optional<QCoro::Task<bool>> blank;
        wl.vpn.connectStageHookForTesting = [&](QString stage, qint64 attemptId) -> QCoro::Task<> {
            if (held || attemptId != 1 || stage != holdAt)
                co_return;
            held = true;
            if (overtaker == QLatin1String("whitelist")) {
                const bool newer = co_await wl.start();
                if (!newer)
                    throw std::runtime_error("the newer connect failed");
            } else if (overtaker == QLatin1String("disconnect")) {
                co_await wl.vpn.disconnect();
            } else {
                // Runs up to its request log and waits there.
                blank.emplace(wl.start(QString()));
            }
        };

        QVERIFY(!wl.connect());
        QVERIFY(held);
        if (blank)
            QVERIFY(!awaitValue(std::move(*blank)));
        WlPathBench::settle();

        QCOMPARE(vpnStatusName(wl.vpn.currentStatus()), status);
        QCOMPARE(wl.vpn.whitelistXhttpService->nativeActive(), nativeActive);
        QCOMPARE(wl.core->count(QStringLiteral("stopVless")), stops);
        QVERIFY(wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.failed")).isEmpty());
        if (overtaker != QLatin1String("blank"))
            QVERIFY(!watch.statuses.contains(QStringLiteral("error")));
        else // the stale attempt's own stop publishes nothing
            QVERIFY(!watch.statuses.contains(QStringLiteral("disconnected")));

        // The newer road still owns the core's events.
        if (overtaker == QLatin1String("whitelist")) {
            wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("DISCONNECTED")));
            WlPathBench::settle();
            QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
        }
    }

    // A down event ends the wait for the start (an earlier stop's, arriving
    // late) and the core reports itself up just after: the failed start
    // still stops the core it asked for, so nothing runs beside the error.
    void unconfirmedStartStopsItsCore()
    {
        WlPathBench wl;
        wl.core->eventsAfter(QStringLiteral("startVless"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED")),
                                                             FakeNativeCore::status(QStringLiteral("CONNECTED"))});
        QVERIFY(!wl.connect());
        WlPathBench::settle();
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::error);
        QCOMPARE(wl.vpn.lastDiagnostic()->technical.value_or(QString()), kWlPathNotConfirmed);
        QCOMPARE(wl.core->count(QStringLiteral("stopVless")), 1);
        QCOMPARE(wl.core->calls.last().method, QStringLiteral("stopVless"));
        QVERIFY(!wl.vpn.whitelistXhttpService->nativeActive());
        QVERIFY(!wl.vpn.whitelistRoadActive());
    }

    // The first start fails late, after a newer white-list connect has the
    // core running: the failure is the stale attempt's own.
    void supersededAttemptFailsLate()
    {
        WlPathBench wl;
        WlPathAnswer late = WlPathAnswer::failing("START", "xray start failed");
        late.delay = 5s;
        wl.core->script(QStringLiteral("startVless"), {late, WlPathAnswer::of(Json())});
        OrchestratorWatch watch(wl.vpn);

        QCoro::Task<bool> first = wl.start();
        QTRY_COMPARE(wl.core->count(QStringLiteral("startVless")), 1);
        QVERIFY(wl.connect());
        QVERIFY(!awaitValue(std::move(first)));
        WlPathBench::settle();

        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connected);
        QVERIFY(!watch.statuses.contains(QStringLiteral("error")));
        QVERIFY(!wl.vpn.lastDiagnostic());
        QVERIFY(wl.vpn.whitelistXhttpService->nativeActive());
        QCOMPARE(wl.core->count(QStringLiteral("stopVless")), 1);
        QVERIFY(wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.failed")).isEmpty());
        const QList<Json> stale = wlPathEvents(QStringLiteral("vpn.connect.stale_ignored"));
        QCOMPARE(stale.size(), 1);
        QCOMPARE(stale[0]["data"]["stage"], Json("exception"));
        QCOMPARE(stale[0]["data"]["error"], Json("PlatformException(START, xray start failed)"));

        wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("DISCONNECTED")));
        WlPathBench::settle();
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
    }

    // The road's core goes after the road came up (a mobile network that
    // drops) and comes back on its own, or not: each case ends within the
    // connect's own wait for the core in a state the user can leave, never
    // between states, and a drop is no stuck connect: nothing is uploaded.
    void coreAwayAndBack_data()
    {
        QTest::addColumn<QString>("away");                 // the core's state as it goes
        QTest::addColumn<QString>("awayStatus");           // the status that shows then
        QTest::addColumn<int>("backAfter");                // seconds until CONNECTED follows, -1 never
        QTest::addColumn<QList<WlPathAnswer>>("probes");   // what the route probes answer then
        QTest::addColumn<QString>("status");               // where it ends
        QTest::addColumn<QString>("technical");            // the diagnostic's, "" for none
        QTest::addColumn<bool>("byLimit");                 // the wait ends it
        QTest::addColumn<int>("stops");                    // stopVless calls
        QTest::addColumn<int>("againAfter");               // seconds until the same state comes again, -1 never

        const QList<WlPathAnswer> answers{WlPathAnswer::of(42)};
        const QList<WlPathAnswer> failing{WlPathAnswer::of(0)};
        // Each probe and its fallback answer just inside their own limit: the
        // check outlasts the wait.
        const QList<WlPathAnswer> slow{WlPathAnswer::of(0, 11s)};
        const QString down = QStringLiteral("DISCONNECTED");
        const QString error = QStringLiteral("ERROR: socks inbound closed");
        const QString between = QStringLiteral(" CONNECTING ");
        QTest::newRow("down and up, the route answers")
            << down << "disconnected" << 0 << answers << "connected" << "" << false << 0 << -1;
        QTest::newRow("down and up, the route fails")
            << down << "disconnected" << 0 << failing << "error" << kWlPathNoRoute << false << 1 << -1;
        QTest::newRow("down and never back") << down << "disconnected" << -1 << answers << "disconnected" << "" << true << 1 << -1;
        QTest::newRow("error and up, the route answers")
            << error << "error" << 0 << answers << "connected" << "" << false << 0 << -1;
        QTest::newRow("error and never back") << error << "error" << -1 << answers << "error" << "" << true << 1 << -1;
        QTest::newRow("down and up, the route slower than the limit")
            << down << "disconnected" << 0 << slow << "error" << kWlPathNoRoute << true << 1 << -1;
        QTest::newRow("connecting and never up")
            << between << "connecting" << -1 << answers << "error" << kWlPathNotConfirmed << true << 1 << -1;
        QTest::newRow("disconnecting and never down")
            << "DISCONNECTING" << "disconnecting" << -1 << answers << "disconnected" << "" << true << 1 << -1;
        // Back past the connect watchdog's 18 s, inside the core's own 24 s.
        QTest::newRow("down and up after 20 s, the route answers")
            << down << "disconnected" << 20 << answers << "connected" << "" << false << 0 << -1;
        QTest::newRow("connecting and up after 20 s, the route answers")
            << between << "connecting" << 20 << answers << "connected" << "" << false << 0 << -1;
        // Reported away again while away: the wait runs on from the first report.
        QTest::newRow("down, down again after 10 s, never back")
            << down << "disconnected" << -1 << answers << "disconnected" << "" << true << 1 << 10;
    }
    void coreAwayAndBack()
    {
        QFETCH(QString, away);
        QFETCH(QString, awayStatus);
        QFETCH(int, backAfter);
        QFETCH(QList<WlPathAnswer>, probes);
        QFETCH(QString, status);
        QFETCH(QString, technical);
        QFETCH(bool, byLimit);
        QFETCH(int, stops);
        QFETCH(int, againAfter);

        int awayLimits = 0;
        WlPathBench wl;
        // The connect watchdog runs at its own limit: it has no say in a drop.
        // The core's wait runs at its own in a case it ends, and in a case it
        // comes back late for as long as it is away (the core has the
        // connect's whole wait); the others, and the route's check after a
        // return, keep it out of reach.
        VpnService::setConnectWatchdogLimitForTesting(nullptr);
        if (byLimit)
            VpnService::setWhitelistCoreAwayLimitForTesting(nullptr);
        else if (backAfter > 0)
            VpnService::setWhitelistCoreAwayLimitForTesting([&awayLimits](std::chrono::milliseconds limit) {
                return awayLimits++ == 0 ? limit : limitOutOfReach(limit);
            });
        const bool up = status == QLatin1String("connected");
        QVERIFY(wl.connect());
        const auto *service = dynamic_cast<WhitelistXhttpVpnService *>(wl.vpn.whitelistXhttpService.get());
        QVERIFY(service);
        const QString probe = QStringLiteral("getConnectedServerDelay");
        wl.core->script(probe, probes);
        const int probesBefore = wl.core->count(probe);
        int probesAnswered = 0;
        wl.core->onAnswer = [&](const QString &method) {
            probesAnswered += method == probe;
            return true;
        };
        OrchestratorWatch watch(wl.vpn);

        // The core's later reports come on product delays started before it
        // goes: each is due ahead of the core's wait, however late the
        // test's own turns come.
        const bool wentDown = awayStatus == QLatin1String("disconnected") || awayStatus == QLatin1String("error");
        const auto comeBack = [&] {
            wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
            // A core that went down has its route checked again first.
            return wl.vpn.currentStatus() == (wentDown ? VpnStatus::connecting : VpnStatus::connected);
        };
        QTimer again;
        again.setSingleShot(true);
        bool reportedAgain = false;
        QObject::connect(&again, &QTimer::timeout, &again, [&] {
            wl.core->emitEvent(wlPathStatusEvent(away));
            reportedAgain = true;
        });
        QTimer lateReturn;
        lateReturn.setSingleShot(true);
        std::optional<std::tuple<QString, bool, qint64, bool>> atReturn; // status, road held, time away, status after
        const qint64 wentMs = Clock::elapsedMs();
        QObject::connect(&lateReturn, &QTimer::timeout, &lateReturn, [&] {
            atReturn.emplace(vpnStatusName(wl.vpn.currentStatus()), wl.vpn.whitelistRoadActive(),
                             Clock::elapsedMs() - wentMs, false);
            std::get<3>(*atReturn) = comeBack();
        });
        if (againAfter >= 0)
            Clock::start(again, std::chrono::seconds(againAfter));
        if (backAfter > 0)
            Clock::start(lateReturn, std::chrono::seconds(backAfter));
        wl.core->emitEvent(wlPathStatusEvent(away));
        WlPathBench::settle();
        // Away: what shows, the road still held, and a core that went down
        // no longer runs the server.
        QCOMPARE(vpnStatusName(wl.vpn.currentStatus()), awayStatus);
        QVERIFY(wl.vpn.whitelistRoadActive());
        QCOMPARE(bool(wl.vpn.runningConnectServer()), !wentDown);
        if (backAfter > 0) {
            QTRY_VERIFY_WITH_TIMEOUT(atReturn, 60000);
            // Still away when it came back, the time gone by.
            const auto [statusThen, roadThen, awayMs, checkedThen] = *atReturn;
            QCOMPARE(statusThen, awayStatus);
            QVERIFY(roadThen);
            QVERIFY(awayMs >= backAfter * 1000);
            QVERIFY(checkedThen);
            // The away's limit ran, then the check's of a core that went down.
            QCOMPARE(awayLimits, wentDown ? 2 : 1);
        } else if (backAfter == 0) {
            QVERIFY(comeBack());
        }

        const auto where = [&] {
            return QStringLiteral("status %1, road %2, service busy %3, probes %4 of %5 answered")
                .arg(vpnStatusName(wl.vpn.currentStatus()))
                .arg(wl.vpn.whitelistRoadActive())
                .arg(service->busy())
                .arg(probesAnswered)
                .arg(wl.core->count(probe) - probesBefore);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(vpnStatusName(wl.vpn.currentStatus()) == status && wl.vpn.whitelistRoadActive() == up
                                      && !service->busy() && probesAnswered == wl.core->count(probe) - probesBefore,
                                  qPrintable(where()), 60000);
        WlPathBench::settle();
        QCOMPARE(vpnStatusName(wl.vpn.currentStatus()), status);
        QCOMPARE(watch.statuses.last(), status);
        QCOMPARE(wl.core->count(QStringLiteral("stopVless")), stops);
        QCOMPARE(service->nativeActive(), up);
        QVERIFY(loggedEventNames(QStringLiteral("vpn.connect.watchdog_stuck")).isEmpty());
        QCOMPARE(OrchestratorBench::uploadReasons(), QStringList());
        QVERIFY(loggedEventNames(QStringLiteral("vpn.auto_reconnect.")).isEmpty());
        QVERIFY(!wl.vpn.autoReconnectInProgress());
        const VpnDiagnostic::Ptr diagnostic = wl.vpn.lastDiagnostic();
        QCOMPARE(bool(diagnostic), !technical.isEmpty());
        if (diagnostic) {
            QCOMPARE(diagnostic->kind, VpnDiagnosticKind::backendStart);
            QCOMPARE(diagnostic->title, QStringLiteral("Режим БС не подключился"));
            QCOMPARE(diagnostic->technical.value_or(QString()), technical);
        }
        const QList<Json> ended = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.core_away_ended"));
        QCOMPARE(ended.size(), byLimit ? 1 : 0);
        if (byLimit) {
            const bool back = backAfter >= 0;
            QCOMPARE(ended[0]["data"]["returned"], Json(back));
            QCOMPARE(ended[0]["data"]["status"], Json(back ? "connecting" : awayStatus.toStdString()));
            // The core had the connect's whole wait, counted from its first report.
            const qint64 awayMs = ended[0]["data"]["elapsedMs"].get<qint64>();
            QVERIFY(awayMs >= WhitelistXhttpVpnService::kConnectTimeout.count());
            if (againAfter >= 0) {
                QVERIFY(reportedAgain);
                QVERIFY2(awayMs < WhitelistXhttpVpnService::kConnectTimeout.count() + againAfter * 1000,
                         qPrintable(QStringLiteral("away %1 ms").arg(awayMs)));
            }
        }

        if (up) {
            // Back with its server, as before it went.
            QVERIFY(wl.vpn.runningConnectServer());
            QCOMPARE(wl.vpn.runningConnectServer()->serverTag, QString::fromLatin1(VpnServer::kTagWhitelistXhttp));
            const QList<Json> ready = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.route_ready"));
            QCOMPARE(ready.size(), wentDown ? 2 : 1);
            QCOMPARE(ready.last()["data"]["ready"], Json(true));
            QCOMPARE(ready.last()["data"]["connectAttemptId"], Json(wl.vpn.activeConnectAttemptId()));
            awaitValue(wl.vpn.disconnect());
            QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
            return;
        }
        QVERIFY(!wl.vpn.runningConnectServer());
        // The road has let go: the core that was stopped reporting itself up
        // changes nothing, and the user connects again.
        const qsizetype published = watch.statuses.size();
        wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
        WlPathBench::settle();
        QCOMPARE(watch.statuses.size(), published);
        wl.core->script(probe, {WlPathAnswer::of(42)});
        QVERIFY(wl.connect());
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::connected);
    }

    // A newer request while the core is away or its route is checked again
    // owns the status: the return of the older road publishes nothing and
    // ends nothing of what the newer one made.
    void coreAwayOvertaken_data()
    {
        QTest::addColumn<bool>("back");         // the core came back and its route is being checked
        QTest::addColumn<QString>("overtaker"); // "disconnect", "whitelist", or "held whitelist" (held as it starts
                                                // until the older road's limit has passed)
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("stops");

        QTest::newRow("disconnect while the core is down") << false << "disconnect" << "disconnected" << 1;
        QTest::newRow("white-list connect while the core is down") << false << "whitelist" << "connected" << 0;
        QTest::newRow("disconnect while the route is checked") << true << "disconnect" << "disconnected" << 1;
        // The newer start stops the core that came back before it starts it.
        QTest::newRow("white-list connect while the route is checked") << true << "whitelist" << "connected" << 1;
        // The older road's limit passes while the newer connect shows
        // connecting: that connect is not the one reported stuck.
        QTest::newRow("white-list connect starting at the limit") << true << "held whitelist" << "connected" << 1;
    }
    void coreAwayOvertaken()
    {
        QFETCH(bool, back);
        QFETCH(QString, overtaker);
        QFETCH(QString, status);
        QFETCH(int, stops);

        WlPathBench wl;
        VpnService::setConnectWatchdogLimitForTesting(nullptr);
        VpnService::setWhitelistCoreAwayLimitForTesting(nullptr);
        QVERIFY(wl.connect());
        const qint64 road = wl.vpn.activeConnectAttemptId();
        const auto overtake = [&]() -> QCoro::Task<> {
            if (overtaker == QLatin1String("disconnect"))
                co_await wl.vpn.disconnect();
            else if (!co_await wl.start())
                throw std::runtime_error("the newer connect failed");
        };
        std::optional<VpnStatus> atHold;
        bool overtaken = false;
        std::optional<std::pair<bool, bool>> limitArmedAndPassed;
        wl.vpn.connectStageHookForTesting = [&](QString stage, qint64 attemptId) -> QCoro::Task<> {
            if (overtaker == QLatin1String("held whitelist") && attemptId != road && !limitArmedAndPassed
                && stage == QLatin1String("whitelist_starting")) {
                const bool armed = wl.vpn._whitelistCoreAwayTimer.isActive();
                // Product time runs as the test's while held; the profile's
                // limits stay out of reach once it goes on.
                Clock::setDelayScaleForTesting(wl.scale);
                co_await Clock::sleep(30s);
                Clock::setDelayScaleForTesting(WlPathBench::kProfileOutOfReach);
                limitArmedAndPassed.emplace(armed, !wl.vpn._whitelistCoreAwayTimer.isActive()
                                                       && wl.vpn.currentStatus() == VpnStatus::connecting);
            }
            if (atHold || attemptId != road || stage != QLatin1String("whitelist_return_route_ready"))
                co_return;
            atHold = wl.vpn.currentStatus();
            co_await overtake();
            overtaken = true;
        };

        wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("DISCONNECTED")));
        WlPathBench::settle();
        QCOMPARE(wl.vpn.currentStatus(), VpnStatus::disconnected);
        if (back) {
            wl.core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
            QTRY_VERIFY_WITH_TIMEOUT(overtaken, 60000);
            QCOMPARE(*atHold, VpnStatus::connecting);
        } else {
            awaitValue(overtake());
        }
        const qint64 newer = wl.vpn.activeConnectAttemptId();
        QVERIFY(newer != road);
        if (overtaker == QLatin1String("held whitelist"))
            QCOMPARE(limitArmedAndPassed, std::optional(std::pair(true, true)));
        // Past the older road's limit: nothing of it acts any more.
        awaitValue(Clock::sleep(30s));
        WlPathBench::settle();

        QCOMPARE(vpnStatusName(wl.vpn.currentStatus()), status);
        QCOMPARE(wl.vpn.activeConnectAttemptId(), newer);
        QCOMPARE(wl.core->count(QStringLiteral("stopVless")), stops);
        QCOMPARE(wl.vpn.whitelistRoadActive(), overtaker != QLatin1String("disconnect"));
        QCOMPARE(wl.vpn.whitelistXhttpService->nativeActive(), overtaker != QLatin1String("disconnect"));
        QVERIFY(!wl.vpn.lastDiagnostic());
        QVERIFY(loggedEventNames(QStringLiteral("vpn.connect.watchdog_stuck")).isEmpty());
        QVERIFY(wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.core_away_ended")).isEmpty());
        QVERIFY(wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.failed")).isEmpty());
        // Only the newer connect's route check was logged after the first one.
        const QList<Json> ready = wlPathEvents(QStringLiteral("vpn.whitelist_xhttp.route_ready"));
        QCOMPARE(ready.size(), overtaker == QLatin1String("disconnect") ? 1 : 2);
        for (const Json &event : ready)
            QVERIFY(event["data"]["connectAttemptId"] != Json(road) || event == ready.first());
    }
};

VELINOR_TEST(TstVpnWhitelistPath)
#include "tst_vpn_whitelist_path.moc"
