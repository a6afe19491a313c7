// The local trial as scripts/run.sh lays it out, headless: the trial backend
// in a process of its own, the test engine put beside the client by
// scripts/trial-engine.sh, and the readiness targets of the "trial" preset.
#include "core/clock.h"
#include "core/json.h"
#include "platform/xray_process_core.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/fallback_route_client.h"
#include "services/routing_service.h"
#include "services/vpn_service_windows.h"
#include "services/vpn_deployment.h"
#include "services/whitelist_probe_service.h"
#include "screens/vpn/home_views.h"
#include "support/await.h"
#include "support/fake_backend.h"
#include "support/fake_host_resolver.h"
#include "support/held_ports.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"
#include "support/test_home.h"
#include "support/trial_road.h"
#include "widgets/bottom_sheet.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QHostAddress>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace std::chrono_literals;

namespace {

QString trialRepoPath(const QString &relative) { return QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/../") + relative; }

// The cache variables of the "trial" configure preset.
Json trialPresetVariables()
{
    QFile file(trialRepoPath(QStringLiteral("CMakePresets.json")));
    if (!file.open(QIODevice::ReadOnly))
        return Json::object();
    const auto presets = json::parse(file.readAll());
    if (!presets || !presets->is_object())
        return Json::object();
    for (const Json &preset : presets->value("configurePresets", Json::array()))
        if (preset.value("name", std::string()) == "trial")
            return preset.value("cacheVariables", Json::object());
    return Json::object();
}

QString presetText(const Json &variables, const char *name)
{
    return QString::fromStdString(variables.value(name, std::string()));
}

QStringList presetList(const Json &variables, const char *name)
{
    return presetText(variables, name).split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

// The preset's delay-test address on the trial backend's check port, as
// scripts/run.sh starts it there; empty unless the preset names the check
// port of run.sh on loopback.
QString trialDelayTestUrl(const Json &variables, const char *name, int checkPort)
{
    QUrl url(presetText(variables, name));
    QFile script(trialRepoPath(QStringLiteral("scripts/run.sh")));
    if (!script.open(QIODevice::ReadOnly))
        return QString();
    const auto runPort = QRegularExpression(QStringLiteral("\\nCHECK_PORT=(\\d+)\\n")).match(QString::fromUtf8(script.readAll()));
    if (url.scheme() != QLatin1String("http") || !QHostAddress(url.host()).isLoopback() || !runPort.hasMatch()
        || url.port() != runPort.captured(1).toInt())
        return QString();
    url.setPort(checkPort);
    return url.toString();
}

// The trial build's deployment as its preset sets it, on the ports of
// `backend`: readiness probes at its port, delay tests at its check address
// (empty where the preset names another).
VpnDeployment trialDeployment(const Json &preset, const TrialBackendProcess &backend)
{
    VpnDeployment::setForTesting(std::nullopt);
    VpnDeployment deployment = VpnDeployment::current();
    deployment.apiHost = presetText(preset, "VELINOR_SERVICE_API_HOST");
    deployment.readinessPortalHost = presetText(preset, "VELINOR_READINESS_PORTAL_HOST");
    deployment.readinessMarketplaceHosts = presetList(preset, "VELINOR_READINESS_MARKETPLACE_HOSTS");
    deployment.readinessMediaHosts = presetList(preset, "VELINOR_READINESS_MEDIA_HOSTS");
    deployment.readinessSteamHosts = presetList(preset, "VELINOR_READINESS_STEAM_HOSTS");
    deployment.readinessChatHost = presetText(preset, "VELINOR_READINESS_CHAT_HOST");
    deployment.readinessAiHosts = presetList(preset, "VELINOR_READINESS_AI_HOSTS");
    deployment.readinessApiPort = backend.port;
    deployment.readinessWebPort = backend.port;
    // Delay tests fetch the backend's check address, through the server.
    deployment.delayTestUrl = trialDelayTestUrl(preset, "VELINOR_DELAY_TEST_URL", backend.checkPort);
    deployment.fallbackDelayTestUrl = trialDelayTestUrl(preset, "VELINOR_FALLBACK_DELAY_TEST_URL", backend.checkPort);
    return deployment;
}

// Whether a target or a resolved address is this machine.
bool isLoopbackHost(const QString &host)
{
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

struct TrialEngineResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// scripts/trial-engine.sh for a client in `clientDir`, with a PATH that holds
// only the tools the script uses (so no sing-box of this machine).
TrialEngineResult runTrialEngineScript(const QString &clientDir)
{
    QTemporaryDir bin;
    for (const char *tool : {"readlink", "rm", "ln", "id", "cat"})
        QFile::link(QStringLiteral("/usr/bin/") + QLatin1String(tool), bin.filePath(QLatin1String(tool)));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), bin.path());
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("/bin/bash"),
                  {trialRepoPath(QStringLiteral("scripts/trial-engine.sh")), clientDir, FakeSingBox::toolPath()});
    TrialEngineResult result;
    if (!process.waitForFinished(60000))
        return result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// The stand-in engine alone beside the client, as run.sh places it, and the
// proxy mode the trial runs in; false when the script fails.
bool placeTrialEngine(const QString &folder)
{
    QFile::remove(QDir(folder).filePath(QStringLiteral("sing-box")));
    if (runTrialEngineScript(folder).exitCode != 0)
        return false;
    awaitValue(RoutingService::setActiveMode(ConnectionMode::proxy));
    return true;
}

} // namespace

class TstTrialRoad : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Where no engine lies beside the client, the script links the test engine
    // there and says so; an engine of the user's own is left alone.
    void engineBesideTheClient_data()
    {
        QTest::addColumn<QString>("present");
        QTest::addColumn<bool>("standIn");
        QTest::newRow("nothing") << QString() << true;
        QTest::newRow("a link of an earlier run") << QStringLiteral("stand-in link") << true;
        QTest::newRow("an engine file") << QStringLiteral("file") << false;
        QTest::newRow("a link to another engine") << QStringLiteral("other link") << false;
    }

    void engineBesideTheClient()
    {
        QFETCH(QString, present);
        QFETCH(bool, standIn);
        QTemporaryDir client;
        const QString engine = client.filePath(QStringLiteral("sing-box"));
        if (present == QLatin1String("stand-in link")) {
            QVERIFY(QFile::link(FakeSingBox::toolPath(), engine));
        } else if (present == QLatin1String("file")) {
            QFile file(engine);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n");
            file.close();
            QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
        } else if (present == QLatin1String("other link")) {
            QVERIFY(QFile::link(QStringLiteral("/bin/true"), engine));
        }

        const TrialEngineResult result = runTrialEngineScript(client.path());
        QCOMPARE(result.exitCode, 0);
        if (standIn) {
            QCOMPARE(result.out, engine);
            QCOMPARE(QFileInfo(engine).canonicalFilePath(), QFileInfo(FakeSingBox::toolPath()).canonicalFilePath());
            QVERIFY2(result.err.contains(QStringLiteral("velinor-fake-singbox in its place")),
                     qPrintable(result.err));
            QVERIFY(result.err.contains(QStringLiteral("loopback")));
        } else {
            QCOMPARE(result.out, QString());
            QCOMPARE(result.err, QStringLiteral("engine: %1\n").arg(engine));
            QCOMPARE(QFileInfo(engine).isSymLink(), present == QLatin1String("other link"));
            QVERIFY(QFileInfo(engine).canonicalFilePath() != QFileInfo(FakeSingBox::toolPath()).canonicalFilePath());
        }
    }

    // Signed in with the one-time code on the trial backend, the home screen
    // connects through the stand-in engine, passes readiness against the
    // trial's targets and stays connected, carries a page from a loopback
    // server, and disconnects leaving no engine behind.
    void signInConnectStayConnected()
    {
        const Json preset = trialPresetVariables();
        QVERIFY(!preset.empty());
        // The preset gives the readiness probes the backend's own port.
        QCOMPARE(presetText(preset, "VELINOR_READINESS_API_PORT"), presetText(preset, "VELINOR_API_PORT"));
        QCOMPARE(presetText(preset, "VELINOR_READINESS_WEB_PORT"), presetText(preset, "VELINOR_API_PORT"));

        OrchestratorBench bench;
        TrialBackendProcess backend;
        QVERIFY(backend.start());
        Clock::setDelayScaleForTesting(0.5);

        // The trial build's deployment as its preset sets it, on this backend's port.
        VpnDeployment deployment = trialDeployment(preset, backend);
        QVERIFY(!deployment.delayTestUrl.isEmpty());
        QVERIFY(!deployment.fallbackDelayTestUrl.isEmpty());
        VpnDeployment::setForTesting(deployment);
        VpnService::setReadinessTargetOverrideForTesting(std::nullopt);
        bench.vpn.readinessProbingEnabled = true;
        // Every target answers through the engine: its answer, not the probe's
        // limit, ends each probe.
        VpnService::setReadinessProbeLimitForTesting(limitOutOfReach);

        // The engine as run.sh arranges it: nothing beside the client but the stand-in.
        const QString engine = QDir(bench.engine.engine.folder()).filePath(QStringLiteral("sing-box"));
        QFile::remove(engine);
        const TrialEngineResult arranged = runTrialEngineScript(bench.engine.engine.folder());
        QCOMPARE(arranged.exitCode, 0);
        QCOMPARE(arranged.out, engine);

        // Proxy mode; the system-proxy mode probes the same fixed targets.
        awaitValue(RoutingService::setActiveMode(ConnectionMode::proxy));

        TrialHomeWindow home;
        home.signInWithCode();
        if (QTest::currentTestFailed())
            return;
        QLabel *title = home.title;
        QAbstractButton *control = home.control;
        VpnScreenState *state = home.screen->state();

        QTest::mouseClick(control, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(title->text().startsWith(QStringLiteral("Подключено")), 30000);
        const QList<Json> starts = loggedEventData(QStringLiteral("windows.connect.start"));
        QVERIFY(!starts.isEmpty());
        QCOMPARE(starts.last()["singBoxPath"], Json(engine.toStdString()));
        QCOMPARE(starts.last()["isAvailable"], Json(true));
        QVERIFY(bench.anyEngineAlive());

        // Readiness passes against the trial's targets, every one of them answering.
        QTRY_VERIFY_WITH_TIMEOUT(!loggedEventData(QStringLiteral("vpn.readiness.ready")).isEmpty()
                                     || !loggedEventData(QStringLiteral("vpn.readiness.recovery.start")).isEmpty(),
                                 60000);
        const QList<Json> ready = loggedEventData(QStringLiteral("vpn.readiness.ready"));
        QVERIFY2(!ready.isEmpty(), loggedEventData(QStringLiteral("vpn.readiness.not_ready")).value(0).dump().c_str());
        for (const Json &result : ready.first()["targets"])
            QVERIFY2(result["ok"] == Json(true), result.dump().c_str());

        // The connected server shows a measured latency on the home screen and
        // on its tile in the picker.
        auto *latency = home.screen->findChild<HomeMetricTile *>(QStringLiteral("home-metric-latency"));
        QVERIFY(latency);
        const auto delayEvents = [latency] {
            QStringList lines{latency->value()};
            for (const char *prefix : {"vpn.ping", "windows.proxy_delay"})
                for (const Json &event : loggedEvents(QLatin1String(prefix)))
                    lines << QString::fromStdString(event.dump());
            return lines.join(QLatin1Char('\n'));
        };
        const QRegularExpression measured(QStringLiteral("^≈\\d+ ?ms$"));
        QTRY_VERIFY2_WITH_TIMEOUT(measured.match(latency->value()).hasMatch(), qPrintable(delayEvents()), 60000);
        QVERIFY(state->_selectedServer);
        const VpnServer connected = state->_displayServerFor(*state->_selectedServer);
        QVERIFY(!connected.hasTag(VpnServer::kTagMobileRescue));
        state->_openServerPicker();
        BottomSheet *picker = nullptr;
        QTRY_VERIFY((picker = home.window.findChild<BottomSheet *>(QStringLiteral("server-picker-sheet")))
                    && picker->isVisible());
        QPointer<QWidget> tile =
            picker->findChild<QWidget *>(QStringLiteral("protocol-country-") + connected.selectionKey());
        QVERIFY(tile);
        QTRY_VERIFY2_WITH_TIMEOUT(tile && measured.match(tile->property("latencyText").toString()).hasMatch(),
                                  qPrintable(delayEvents()), 60000);
        QPointer<BottomSheet> closing(picker);
        QTest::keyClick(picker, Qt::Key_Escape);
        QTRY_VERIFY(!closing || !closing->isVisible());


        // Past the whole readiness window (about 33 s) the connection is still up.
        Clock::setDelayScaleForTesting(0.02);
        awaitValue(Clock::sleep(40s));
        QVERIFY(title->text().startsWith(QStringLiteral("Подключено")));
        QCOMPARE(state->_status, VpnStatus::connected);
        QVERIFY(loggedEventData(QStringLiteral("vpn.readiness.recovery.start")).isEmpty());
        QVERIFY(OrchestratorBench::uploadReasons().isEmpty());
        QVERIFY(bench.anyEngineAlive());
        Clock::setDelayScaleForTesting(0.5);

        // A page from a loopback server through the engine's mixed inbound.
        FakeBackend page;
        page.on("GET", QStringLiteral("/trial-page"), [](const RecordedRequest &) {
            return FakeReply::text("<p>через движок</p>", "text/html; charset=utf-8");
        });
        const quint16 pagePort = page.listen(QHostAddress::LocalHost);
        QVERIFY(pagePort != 0);
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                       quint16(bench.engine.windows.mixedInboundPort())));
        std::unique_ptr<QNetworkReply> reply(
            network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/trial-page").arg(pagePort)))));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 30000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(QString::fromUtf8(reply->readAll()), QStringLiteral("<p>через движок</p>"));

        QTest::mouseClick(control, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(title->text() == QStringLiteral("Нажми для подключения"), 30000);
        QTRY_VERIFY(!bench.anyEngineAlive());
        QVERIFY(OrchestratorBench::configFiles().isEmpty());
    }

    // A scenario bundled with the trial backend (--serve with a file of its
    // examples): with the routing preset chosen, the first entry of the
    // picker chosen and connected through the stand-in engine, the server
    // that runs, the home tile and the message name the entry the row
    // expects; the connection passes readiness, and once it ends the choice
    // is the user's again.
    void bundledScenario_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("presetId");
        QTest::addColumn<QString>("presetName");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("runs");
        QTest::addColumn<QString>("runsAt"); // "{port}": the backend's port
        QTest::addColumn<QString>("told");
        QTest::newRow("balance, the first endpoint closed")
            << QStringLiteral("balance.json") << QStringLiteral("round_robin") << QStringLiteral("Баланс")
            << QStringLiteral("Нидерланды") << QStringLiteral("Финляндия") << QStringLiteral("127.0.0.6:{port}")
            << QStringLiteral("Баланс выбрал «Финляндия» вместо «Нидерланды».");
    }

    void bundledScenario()
    {
        QFETCH(QString, file);
        QFETCH(QString, presetId);
        QFETCH(QString, presetName);
        QFETCH(QString, chosen);
        QFETCH(QString, runs);
        QFETCH(QString, runsAt);
        QFETCH(QString, told);
        const Json preset = trialPresetVariables();
        QVERIFY(!preset.empty());

        OrchestratorBench bench;
        TrialBackendProcess backend;
        const QString served = trialRepoPath(QStringLiteral("tests/support/tools/velinor-fake-backend/examples/") + file);
        QVERIFY(QFileInfo::exists(served));
        QVERIFY(backend.start({QStringLiteral("--serve"), served}));
        runsAt.replace(QLatin1String("{port}"), QString::number(backend.port));
        Clock::setDelayScaleForTesting(0.5);
        VpnDeployment deployment = trialDeployment(preset, backend);
        QVERIFY(!deployment.delayTestUrl.isEmpty());
        VpnDeployment::setForTesting(deployment);
        VpnService::setReadinessTargetOverrideForTesting(std::nullopt);
        bench.vpn.readinessProbingEnabled = true;
        VpnService::setReadinessProbeLimitForTesting(limitOutOfReach);
        QVERIFY(placeTrialEngine(bench.engine.engine.folder()));

        TrialHomeWindow home;
        home.signInWithCode();
        if (QTest::currentTestFailed())
            return;
        VpnScreenState *state = home.screen->state();

        // The preset, by the name the user picks it by.
        std::optional<RoutingPreset> routing;
        for (const RoutingPreset &each : RoutingService::selectablePresets())
            if (each.id == presetId)
                routing = each;
        QVERIFY(routing);
        QCOMPARE(routing->name, presetName);
        awaitValue(state->_changeRouting(*routing));
        QCOMPARE(state->_activePreset.id, presetId);

        // The first entry of the picker, chosen on its tile.
        std::optional<VpnServer> first;
        for (const VpnServer &server : state->_serverCatalog())
            if (!first && !server.hasTag(VpnServer::kTagMobileRescue))
                first = server;
        QVERIFY(first);
        QCOMPARE(first->name, chosen);
        state->_openServerPicker();
        BottomSheet *picker = nullptr;
        QTRY_VERIFY((picker = home.window.findChild<BottomSheet *>(QStringLiteral("server-picker-sheet")))
                    && picker->isVisible());
        QPointer<BottomSheet> closing(picker);
        auto *tile = picker->findChild<QAbstractButton *>(QStringLiteral("protocol-country-") + first->selectionKey());
        QVERIFY(tile);
        QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(20, tile->height() / 2));
        QTRY_VERIFY(!closing || !closing->isVisible());
        QVERIFY(state->_selectedServer);
        QCOMPARE(state->_selectedServer->selectionKey(), first->selectionKey());

        QStringList toldNow;
        QObject context;
        QObject::connect(&bench.vpn, &VpnService::connectServerReplaced, &context, [&home, &toldNow] {
            const auto *bar = home.window.findChild<QLabel *>(QStringLiteral("snackBar"));
            toldNow << (bar ? bar->text() : QString());
        });
        auto *serverTile = home.screen->findChild<HomeMetricTile *>(QStringLiteral("home-metric-server"));
        QVERIFY(serverTile);

        QTest::mouseClick(home.control, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title->text().startsWith(QStringLiteral("Подключено")), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(bench.vpn.activeEndpoint().value_or(VpnActiveEndpoint{}).activeEndpoint, runsAt,
                                  30000);
        QVERIFY(bench.vpn.runningConnectServer());
        QCOMPARE(bench.vpn.runningConnectServer()->name, runs);
        QTRY_COMPARE(serverTile->value(), runs);
        QCOMPARE(state->_selectedServer->name, runs);
        QCOMPARE(toldNow, QStringList{told});

        // Readiness passes: the member that runs answers.
        QTRY_VERIFY_WITH_TIMEOUT(!loggedEventData(QStringLiteral("vpn.readiness.ready")).isEmpty()
                                     || !loggedEventData(QStringLiteral("vpn.readiness.recovery.start")).isEmpty(),
                                 60000);
        QVERIFY2(!loggedEventData(QStringLiteral("vpn.readiness.ready")).isEmpty(),
                 loggedEventData(QStringLiteral("vpn.readiness.not_ready")).value(0).dump().c_str());
        QCOMPARE(bench.vpn.activeEndpoint().value_or(VpnActiveEndpoint{}).activeEndpoint, runsAt);
        QCOMPARE(serverTile->value(), runs);
        QCOMPARE(toldNow.size(), 1);

        QTest::mouseClick(home.control, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title->text() == QStringLiteral("Нажми для подключения"), 30000);
        QTRY_VERIFY(!bench.anyEngineAlive());
        QCOMPARE(state->_selectedServer->selectionKey(), first->selectionKey());
        QTRY_COMPARE(serverTile->value(), chosen);
    }

    // "Проверить все" on the trial: a server the engine does not run is
    // checked through the Xray core, which the trial has not (nor could one
    // reach its servers: they are the backend's HTTPS port, no VLESS
    // servers). Disconnected, every tile and section names the failed check
    // and no server has a value; connected to one server, the engine measures
    // that one and the others keep the failed check.
    void checkAllOnTheTrial()
    {
        const Json preset = trialPresetVariables();
        QVERIFY(!preset.empty());
        OrchestratorBench bench;
        TrialBackendProcess backend;
        QVERIFY(backend.start());
        VpnDeployment deployment = trialDeployment(preset, backend);
        QVERIFY(!deployment.delayTestUrl.isEmpty());
        VpnDeployment::setForTesting(deployment);
        // The trial client's core, with no executable to run.
        native_core::install(std::make_shared<XrayProcessCore>(QString()));
        const auto coreBack = qScopeGuard([] { native_core::install(nullptr); });
        QVERIFY(placeTrialEngine(bench.engine.engine.folder()));

        TrialHomeWindow home;
        home.signInWithCode();
        if (QTest::currentTestFailed())
            return;
        VpnScreenState *state = home.screen->state();
        // Each check-all from the picker: what its tiles and sections read, by
        // server ("<selection key> <tile>") and in a set.
        const auto checkAll = [&home, state](QMap<QString, QString> &tiles, QSet<QString> &sections) {
            const qsizetype before = loggedEventData(QStringLiteral("vpn.ping.measure_all.done")).size();
            state->_openServerPicker();
            BottomSheet *picker = nullptr;
            QTRY_VERIFY((picker = home.window.findChild<BottomSheet *>(QStringLiteral("server-picker-sheet")))
                        && picker->isVisible());
            auto *button = picker->findChild<QAbstractButton *>(QStringLiteral("server-ping-all"));
            QVERIFY(button);
            QTest::mouseClick(button, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.ping.measure_all.done")).size() > before,
                                     60000);
            QTRY_VERIFY(!state->_pingSweepRunning);
            for (const VpnServer &server : state->_pingCatalog()) {
                if (!state->_isServerPingCandidate(server))
                    continue;
                QWidget *tile = picker->findChild<QWidget *>(QStringLiteral("protocol-country-") + server.selectionKey());
                tiles.insert(server.selectionKey(), tile ? tile->property("latencyText").toString() : QStringLiteral("<none>"));
            }
            for (const QLabel *label : picker->findChildren<QLabel *>())
                if (label->objectName().startsWith(QStringLiteral("server-group-status-")))
                    sections.insert(label->text());
            QPointer<BottomSheet> closing(picker);
            QTest::keyClick(picker, Qt::Key_Escape);
            QTRY_VERIFY(!closing || !closing->isVisible());
        };

        QMap<QString, QString> tiles;
        QSet<QString> sections;
        checkAll(tiles, sections);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!tiles.isEmpty());
        for (auto it = tiles.cbegin(); it != tiles.cend(); ++it)
            QVERIFY2(it.value() == QStringLiteral("сбой проверки"), qPrintable(it.key() + u' ' + it.value()));
        QVERIFY2(sections.contains(QStringLiteral("сбой проверки")) && !sections.contains(QStringLiteral("нет ответа")),
                 qPrintable(QStringList(sections.cbegin(), sections.cend()).join(u',')));
        QVERIFY(state->_serverPings.isEmpty());
        for (const Json &failed : loggedEventData(QStringLiteral("vpn.ping.route_probe_failed")))
            QVERIFY2(json::text(failed["error"]).contains(QStringLiteral("Xray core not found")), failed.dump().c_str());

        // One server chosen: the engine runs it alone.
        std::optional<VpnServer> chosen;
        for (const VpnServer &server : state->_pingCatalog())
            if (!chosen && state->_isServerPingCandidate(server))
                chosen = server;
        QVERIFY(chosen);
        state->_selectServer(*chosen);
        QTest::mouseClick(home.control, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title->text().startsWith(QStringLiteral("Подключено")), 30000);
        VpnServiceWindows *backendOfEngine = bench.vpn.windowsBackend();
        QVERIFY(backendOfEngine);
        tiles.clear();
        sections.clear();
        checkAll(tiles, sections);
        if (QTest::currentTestFailed())
            return;
        const QRegularExpression measured(QStringLiteral("^≈\\d+ ?ms$"));
        int runs = 0;
        for (const VpnServer &server : state->_pingCatalog()) {
            if (!tiles.contains(server.selectionKey()))
                continue;
            const QString tile = tiles.value(server.selectionKey());
            const std::optional<QString> outbound = VpnService::instance().proxyOutboundTagFor(server);
            if (outbound && backendOfEngine->hasProxyOutbound(*outbound)) {
                ++runs;
                QVERIFY2(measured.match(tile).hasMatch(), qPrintable(server.selectionKey() + u' ' + tile));
            } else {
                QVERIFY2(tile == QStringLiteral("сбой проверки"), qPrintable(server.selectionKey() + u' ' + tile));
            }
        }
        QCOMPARE(runs, 1);
        QVERIFY(tiles.size() > runs);
        QVERIFY(measured.match(tiles.value(chosen->selectionKey())).hasMatch());
        QVERIFY(!sections.contains(QStringLiteral("нет ответа")));

        QTest::mouseClick(home.control, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title->text() == QStringLiteral("Нажми для подключения"), 30000);
        QTRY_VERIFY(!bench.anyEngineAlive());
    }

    // The white-list scan takes the trial backend's target list and probes
    // this machine only: no public address, no name that resolves elsewhere.
    void whitelistScanStaysOnLoopback()
    {
        TestHome home;
        TrialBackendProcess backend;
        QVERIFY(backend.start());
        // The probes' limits out of a loaded machine's reach: the backend is a process of its own.
        Clock::setDelayScaleForTesting(20);

        const WhitelistProbeTargetCatalog catalog = awaitValue(WhitelistProbeService::instance().loadTargetCatalog());
        QCOMPARE(catalog.source, QStringLiteral("remote"));
        QVERIFY(catalog.targets.size() >= 4);
        const WhitelistProbeSnapshot snapshot =
            awaitValue(WhitelistProbeService::instance().runScan({}, catalog));
        QCOMPARE(snapshot.results.size(), catalog.targets.size());
        QStringList reachable;
        for (const WhitelistProbeResult &result : snapshot.results) {
            const WhitelistProbeTarget &target = result.target;
            QVERIFY2(isLoopbackHost(target.host), qPrintable(target.host));
            QVERIFY(!target.dnsHost || isLoopbackHost(*target.dnsHost));
            for (const QString &address : result.resolvedIps)
                QVERIFY2(QHostAddress(address).isLoopback(), qPrintable(address));
            if (result.reachable())
                reachable << target.id;
        }
        // Everything answers but the closed port.
        QVERIFY2(reachable.contains(QStringLiteral("trial-api-domain")), qPrintable(reachable.join(u' ')));
        QVERIFY(reachable.contains(QStringLiteral("trial-check-http")));
        QCOMPARE(reachable.size(), snapshot.results.size() - 1);
        QVERIFY(!reachable.contains(QStringLiteral("trial-closed-port")));
    }

    // The trial's settings hold nothing of the user who configures it: the
    // backend's CA file comes at run time, from scripts/run.sh, in the variable
    // the preset names (so another home neither reconfigures nor rebuilds).
    void caFileHandedAtRunTime()
    {
        const Json preset = trialPresetVariables();
        QVERIFY(!preset.empty());
        for (auto it = preset.begin(); it != preset.end(); ++it) {
            const QString value = QString::fromStdString(it.value().get<std::string>());
            QVERIFY2(!value.contains(QStringLiteral("env{")), it.key().c_str());
        }
        const QString variable = presetText(preset, "VELINOR_TRUSTED_CA_ENV");
        QVERIFY(!variable.isEmpty());
        QFile script(trialRepoPath(QStringLiteral("scripts/run.sh")));
        QVERIFY(script.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(script.readAll());
        QVERIFY2(text.contains(QStringLiteral("\nexport %1=\"$CA_FILE\"\n").arg(variable)), qPrintable(variable));
        QVERIFY(text.contains(QStringLiteral("--ca-out \"$CA_FILE\"")));
    }

    // With the trial backend refusing, or silent past the list's limit, the
    // scan falls back to the built-in list, which the trial build puts on
    // loopback: every probe and every name looked up is this machine.
    void whitelistScanWithTheBackendDown_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("refused") << false;
        QTest::newRow("silent past the limit") << true;
    }
    void whitelistScanWithTheBackendDown()
    {
        QFETCH(bool, silent);
        TestHome home;
        const auto clockBack = qScopeGuard([] { Clock::resetForTesting(); });
        const QString onlyHost = presetText(trialPresetVariables(), "VELINOR_WHITELIST_BUILTIN_HOST");
        QVERIFY2(isLoopbackHost(onlyHost), qPrintable(onlyHost));
        // The trial build's built-in list (this build's own is the shipped one).
        WhitelistProbeService::setBuiltInTargetsForTesting(WhitelistProbeService::builtInTargets(onlyHost));
        const auto listBack = qScopeGuard([] { WhitelistProbeService::setBuiltInTargetsForTesting(std::nullopt); });
        const auto resolver = std::make_shared<FakeHostResolver>();
        resolver->answer(onlyHost, {onlyHost});
        WhitelistProbeService::instance().setHostResolver(resolver);
        const auto resolverBack = qScopeGuard([] { WhitelistProbeService::instance().resetForTesting(); });

        // The trial's backend routes on a port where it is down: nothing listens,
        // or something takes the connection and never answers.
        QTcpServer silentBackend;
        std::vector<std::unique_ptr<QTcpSocket>> held;
        int port = 0;
        if (silent) {
            QVERIFY(silentBackend.listen(QHostAddress::LocalHost, 0));
            QObject::connect(&silentBackend, &QTcpServer::newConnection, &silentBackend, [&] {
                while (QTcpSocket *socket = silentBackend.nextPendingConnection())
                    held.emplace_back(socket);
            });
            port = silentBackend.serverPort();
            // The list's limit passes in a moment.
            Clock::setDelayScaleForTesting(0.02);
        } else {
            port = heldFreePort();
        }
        BackendEndpoints endpoints;
        endpoints.primary = QUrl(QStringLiteral("https://localhost:%1").arg(port));
        endpoints.fixedIp = QUrl(QStringLiteral("https://127.0.0.2:%1").arg(port));
        endpoints.legacyDomain = endpoints.primary;
        endpoints.cdn = endpoints.primary;
        BackendEndpoints::setForTesting(endpoints);
        const auto endpointsBack = qScopeGuard([] { BackendEndpoints::setForTesting(std::nullopt); });

        const WhitelistProbeTargetCatalog catalog = awaitValue(WhitelistProbeService::instance().loadTargetCatalog());
        QCOMPARE(catalog.source, QStringLiteral("builtin"));
        QCOMPARE(catalog.targets.size(), WhitelistProbeService::builtInTargets().size());
        if (silent)
            QVERIFY(!held.empty()); // the list was asked for and not answered
        const WhitelistProbeSnapshot snapshot = awaitValue(WhitelistProbeService::instance().runScan({}, catalog));
        QCOMPARE(snapshot.results.size(), catalog.targets.size());
        for (const WhitelistProbeResult &result : snapshot.results) {
            const WhitelistProbeTarget &target = result.target;
            QVERIFY2(isLoopbackHost(target.host), qPrintable(target.id + u' ' + target.host));
            for (const std::optional<QString> &name : {target.dnsHost, target.tlsServerName, target.httpHost})
                QVERIFY2(!name || isLoopbackHost(*name), qPrintable(target.id));
            for (const QString &address : result.resolvedIps)
                QVERIFY2(QHostAddress(address).isLoopback(), qPrintable(address));
        }
        for (const QString &name : resolver->lookups)
            QVERIFY2(isLoopbackHost(name), qPrintable(name));
    }
};

VELINOR_TEST(TstTrialRoad)
#include "tst_trial_road.moc"
