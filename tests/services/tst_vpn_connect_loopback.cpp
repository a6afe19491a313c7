#include "core/clock.h"
#include "services/routing_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "platform/preference_store.h"
#include "support/await.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTest>

namespace {

// A GET through the mixed inbound with the given kind of proxy; the body, or the error text.
QByteArray loopbackProxiedGet(QNetworkProxy::ProxyType type, int proxyPort, const QUrl &url)
{
    // The manager is declared before the reply, so the reply is destroyed first, while its manager
    // still exists.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(type, QStringLiteral("127.0.0.1"), quint16(proxyPort)));
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    // qWaitFor keeps the event loop running, which both the request and the servers in this
    // process need. A timeout returns a marker text, so the caller's QCOMPARE fails and shows the
    // cause.
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 10000))
        return QByteArrayLiteral("<timed out>");
    return reply->error() == QNetworkReply::NoError ? reply->readAll() : reply->errorString().toUtf8();
}

// Scripted as engine output in tunFailureFallsBackToSystemProxy, where its inbound/tun text has to
// lead to the tunDriver diagnostic.
const char *kTunFatal = "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: Access is denied.\n";

QList<qint64> loopbackAttemptIds(const QString &event)
{
    // Collects one id per logged event, in log order. An event without an id yields -1, so the
    // list keeps the same length as the event list.
    QList<qint64> ids;
    for (const Json &entry : loggedEvents(event))
        ids << entry["data"].value("connectAttemptId", qint64(-1));
    return ids;
}

} // namespace

class TstVpnConnectLoopback : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup()
    {
        // QTest calls this after a failed test as well, so a test that stops early at a QVERIFY
        // does not hand its overrides to the next one.
        Clock::resetForTesting();
        VpnServiceWindows::setTunSupportedForTesting(std::nullopt);
    }

    void subscriptionToTrafficAndBack()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        bench.init();
        OrchestratorWatch watch(bench.vpn);
        FakeBackend web;
        QVERIFY(web.listen(QHostAddress(QHostAddress::LocalHost)));
        const QByteArray page(32 * 1024, 'o');
        web.on("GET", QStringLiteral("/page"), [&page](const RecordedRequest &) {
            return FakeReply::text(page, "application/octet-stream");
        });
        const QString subLink = bench.serveSubscription(QStringLiteral("tok-loop"), {OrchestratorBench::link()});

        // The link list is empty and the server's link comes through subLink, so the connection
        // depends on the subscription being fetched. The request count of 1 below shows that one
        // connect fetches it once.
        QVERIFY(awaitValue(bench.vpn.connect({}, ConnectionMode::proxy, std::nullopt, OrchestratorBench::server(), subLink)));
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected")}));
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);
        QCOMPARE(bench.vpn.lastRequestedMode, ConnectionMode::proxy);
        QCOMPARE(bench.api->count(QStringLiteral("/sub/tok-loop")), 1);
        // One readiness sequence and one engine run mean that the connection came up on its first
        // start, without a hidden retry.
        QCOMPARE(loggedEvents(QStringLiteral("vpn.readiness.sequence_started")).size(), 1);
        QCOMPARE(bench.engine.engine.calls(QStringLiteral("run")).size(), 1);

        // Traffic through the engine's mixed inbound, as SOCKS5 and as HTTP CONNECT.
        const int mixed = bench.engine.windows.mixedInboundPort();
        QCOMPARE(mixed, bench.engine.mixedPort());
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/page").arg(web.port()));
        // Both protocols use the same port, and the whole 32 KiB body is compared, so a truncated
        // reply or an error text fails here.
        QCOMPARE(loopbackProxiedGet(QNetworkProxy::Socks5Proxy, mixed, url), page);
        QCOMPARE(loopbackProxiedGet(QNetworkProxy::HttpProxy, mixed, url), page);
        // The counters reach the watch after the transfer, so the check polls for a nonzero
        // download total instead of reading it once.
        QTRY_VERIFY_WITH_TIMEOUT(!watch.stats.isEmpty() && watch.stats.last().totalDown > 0, 10000);

        // The endpoint in use is the link's.
        QTRY_VERIFY_WITH_TIMEOUT(!watch.endpoints.isEmpty() && watch.endpoints.last(), 5000);
        QCOMPARE(watch.endpoints.last()->activeEndpoint, QStringLiteral("127.0.0.5:443"));
        QCOMPARE(bench.vpn.localControllerPort(), bench.engine.controllerPort());

        awaitValue(bench.vpn.disconnect());
        // The first two statuses belong to the connect checked above, and mid(2) leaves those that
        // the disconnect added.
        QCOMPARE(watch.statuses.mid(2), (QStringList{QStringLiteral("disconnecting"), QStringLiteral("disconnected")}));
        // A disconnect must publish an empty endpoint, end the engine process, remove its
        // configuration files and bring the connected time back to 0.
        QVERIFY(!watch.endpoints.last());
        QVERIFY(!bench.anyEngineAlive());
        QCOMPARE(OrchestratorBench::configFiles(), QStringList());
        QCOMPARE(bench.vpn.connectedSeconds(), 0);
        QVERIFY(OrchestratorBench::uploadReasons().isEmpty());
    }

    void tunWithoutAdministratorUsesSystemProxy()
    {
        // This bench is built with false, the tun tests below with true. That switch is what leads
        // to the no-admin fallback here.
        OrchestratorBench bench(false);
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        // Tun support is forced on, so missing support cannot be the reason for the change of
        // mode.
        VpnServiceWindows::setTunSupportedForTesting(true);
        bench.init();
        OrchestratorWatch watch(bench.vpn);

        QVERIFY(bench.connect(ConnectionMode::tun));
        // The stored mode changed before the configuration was built, which is in system-proxy form.
        const QList<Json> events = loggedEvents(QStringLiteral("vpn."));
        // The indexes are positions in the common log order and -1 means not seen. Requiring
        // fallbackAt >= 0 as well keeps a missing fallback event from passing as "earlier than the
        // configuration".
        qsizetype fallbackAt = -1, configAt = -1;
        for (qsizetype i = 0; i < events.size(); ++i) {
            const std::string name = events[i].value("event", std::string());
            if (name == "vpn.windows.no_admin_mode_fallback")
                fallbackAt = i;
            if (name == "vpn.config.generated")
                configAt = i;
        }
        QVERIFY(fallbackAt >= 0 && configAt > fallbackAt);
        QCOMPARE(events[configAt]["data"]["mode"], Json("systemProxy"));
        QCOMPARE(PreferenceStore::instance().getString(QStringLiteral("active_connection_mode")),
                 std::optional<QString>(QStringLiteral("systemProxy")));
        QCOMPARE(RoutingService::activeModeNotifier().value(), ConnectionMode::systemProxy);
        QCOMPARE(bench.vpn.lastRequestedMode, ConnectionMode::systemProxy);
        // The mode changed before the engine started, so there is a single run, unlike the
        // fallback after a failed start in the next test.
        QCOMPARE(bench.engine.engine.calls(QStringLiteral("run")).size(), 1);
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected")}));
        awaitValue(bench.vpn.disconnect());
        QVERIFY(!bench.anyEngineAlive());
    }

    void tunFailureFallsBackToSystemProxy()
    {
        OrchestratorBench bench(true);
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        VpnServiceWindows::setTunSupportedForTesting(true);
        // Run scripts are taken in order. The first run opens no controller and prints the fatal
        // line after 100 ms; the second is an empty object, which leaves the fake engine at its
        // default behaviour.
        bench.engine.engine.script(
            {{"runs", {{{"listenController", false}, {"lines", {{{"afterMs", 100}, {"text", kTunFatal}}}}}, Json::object()}}});
        bench.init();
        OrchestratorWatch watch(bench.vpn);

        QVERIFY(bench.connect(ConnectionMode::tun));
        const QList<Json> runs = bench.engine.engine.calls(QStringLiteral("run"));
        QCOMPARE(runs.size(), 2);
        // The failed engine has to be gone once the fallback is up, and the process of the second
        // run is the one that serves the connection.
        QVERIFY(!isLiveProcess(runs[0]["pid"].get<qint64>()));
        QVERIFY(isLiveProcess(runs[1]["pid"].get<qint64>()));
        // Both starts belong to one attempt.
        const QList<qint64> starts = loopbackAttemptIds(QStringLiteral("windows.connect.start"));
        QCOMPARE(starts.size(), 2);
        QCOMPARE(starts[0], starts[1]);
        QCOMPARE(loggedEvents(QStringLiteral("windows.connect.start"))[1]["data"]["mode"], Json("systemProxy"));
        // Connecting all along, never error.
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected")}));
        // Neighbouring repeats are folded, so publishing tunDriver twice in a row still counts as
        // one step. The order of the steps is what matters.
        QStringList kinds;
        for (const QString &kind : watch.diagnosticKinds)
            if (kinds.isEmpty() || kinds.last() != kind)
                kinds << kind;
        QCOMPARE(kinds, (QStringList{QStringLiteral("tunDriver"), QStringLiteral("systemProxyFallback"),
                                     QStringLiteral("none")}));
        // The failed tun start does not begin a readiness sequence, so the one event belongs to
        // the system-proxy run.
        QCOMPARE(loggedEvents(QStringLiteral("vpn.readiness.sequence_started")).size(), 1);
        QCOMPARE(RoutingService::activeModeNotifier().value(), ConnectionMode::systemProxy);
        QCOMPARE(bench.vpn.lastRequestedMode, ConnectionMode::systemProxy);
        QCOMPARE(OrchestratorBench::uploadReasons(), QStringList{QStringLiteral("windows_tun_failed_before_fallback")});
        awaitValue(bench.vpn.disconnect());
        QVERIFY(!bench.anyEngineAlive());
    }

    void foreignEngineRefusesTunWithoutFallback()
    {
        OrchestratorBench bench(true);
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        VpnServiceWindows::setTunSupportedForTesting(true);
        // The reported process list holds an engine running from another folder. It is set before
        // init() so that the service finds it when it connects.
        bench.powershell.setState(Json{{"admin", true},
                                       {"processes",
                                        {{{"ProcessId", 4242},
                                          {"Name", "sing-box.exe"},
                                          {"ExecutablePath", "C:\\Other\\sing-box.exe"},
                                          {"CommandLine", "sing-box.exe run -c C:\\Other\\config.json"}}}}});
        bench.init();
        OrchestratorWatch watch(bench.vpn);

        QVERIFY(!bench.connect(ConnectionMode::tun));
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::error);
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("error")}));
        QVERIFY(bench.vpn.lastDiagnostic());
        QCOMPARE(bench.vpn.lastDiagnostic()->kind, VpnDiagnosticKind::foreignEngineConflict);
        // The conflict is detected before the engine is launched, so no run is recorded. The
        // missing fallback.start event shows that this error ends the attempt instead of moving on
        // to system-proxy mode.
        QVERIFY(bench.engine.engine.calls(QStringLiteral("run")).isEmpty());
        QCOMPARE(OrchestratorBench::uploadReasons(), QStringList{QStringLiteral("windows_foreign_engine_conflict")});
        QCOMPARE(loggedEvents(QStringLiteral("vpn.windows.fallback.start")).size(), 0);
    }
};

VELINOR_TEST(TstVpnConnectLoopback)
#include "tst_vpn_connect_loopback.moc"
