// Server choice on the home screen, the reconnects it queues and the saved
// server: the real orchestrator on the fake engine (proxy mode), each engine
// check held so that later choices land inside a running reconnect.
#include "platform/bounded_process.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/signal_wait.h"
#include "platform/preference_store.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/routing_service.h"
#include "services/storage_service.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/fake_haptics.h"
#include "support/home_fixture.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"
#include "widgets/bottom_sheet.h"

#include <QDir>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QLabel>
#include <QPointer>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorosignal.h>

using namespace std::chrono_literals;

namespace {

const QString kLastServerKey = QStringLiteral("vpn_last_server");

QStringList uiEventNames(const QStringList &wanted)
{
    QStringList names;
    for (const QString &name : loggedEventNames(QStringLiteral("vpn.ui.")))
        if (wanted.contains(name))
            names << name;
    return names;
}

// "host:port" of a server, "" for none.
QString homeEndpoint(const std::optional<VpnServer> &server)
{
    if (!server || !server->host || !server->port)
        return QString();
    return *server->host + QLatin1Char(':') + QString::number(*server->port);
}

// A home screen on the fake engine whose every check takes a while.
struct QueueHome {
    HomeFixture home;
    VpnScreenState *state = nullptr;
    QList<VpnServer> servers;

    bool start()
    {
        // Reconnects here wait out runs that the fakes never end, and a held
        // take-back is let go by the test: the product's own limits.
        BoundedProcess::setLimitForTesting(nullptr);
        if (!home.bench.api)
            return false;
        QStringList links = json::stringList(home.profile["subscription"]["app_connection_links"]);
        for (int host = 1; host <= 3; ++host)
            links << OrchestratorBench::link(QStringLiteral("10.7.0.%1").arg(host), 443);
        home.profile["subscription"]["app_connection_links"] = json::fromStringList(links);
        if (!home.show())
            return false;
        state = home.state();
        if (!QTest::qWaitFor([this] { return !state->_userLoading; }, 20000))
            return false;
        // Each connect is held in its engine check until the test lets the
        // reconnects run; product delays keep their length, so no time limit
        // on the engine's real work is shortened.
        home.bench.engine.engine.script(
            {{"check", {{"goFile", home.bench.engine.engine.goFile(QStringLiteral("check")).toStdString()}}}});
        servers = concreteCatalogServers(*state);
        return servers.size() == 3;
    }

    int runs() const { return int(home.bench.engine.engine.calls(QStringLiteral("run")).size()); }

    // Chooses `server` while disconnected and connects with it.
    bool connectOn(const VpnServer &server)
    {
        state->_selectServer(server);
        home.bench.engine.engine.go(QStringLiteral("check"));
        const bool connected = awaitValue(state->_doConnect());
        hold();
        return connected;
    }

    // Waits until every reconnect, queued ones included, has ended.
    bool settle(int completedReconnects)
    {
        home.bench.engine.engine.go(QStringLiteral("check"));
        const auto holdAgain = qScopeGuard([this] { hold(); });
        return QTest::qWaitFor(
            [this, completedReconnects] {
                const qsizetype done =
                    loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_completed")).size()
                    + loggedEventData(QStringLiteral("vpn.ui.rules_changed_reconnect_completed")).size();
                return done >= completedReconnects && !state->_reconnectInFlight && !state->_connectActionInFlight
                    && state->_status == VpnStatus::connected;
            },
            30000);
    }

    // Engine checks wait again for the test.
    void hold() { QFile::remove(home.bench.engine.engine.goFile(QStringLiteral("check"))); }

    // Waits until the running reconnect has reached its connect.
    bool reachConnect()
    {
        return QTest::qWaitFor([this] { return state->_connectActionInFlight; }, 20000);
    }
};

} // namespace

class TstHomeReconnectQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup() { Clock::resetForTesting(); }

    // On A, B chosen, then C while B's reconnect runs: C is queued, drained
    // once B is up, and the engine ran three times in all.
    void latestChoiceWins()
    {
        QueueHome q;
        QVERIFY(q.start());
        const VpnServer a = q.servers[0], b = q.servers[1], c = q.servers[2];
        QVERIFY(q.connectOn(a));
        const int runsBefore = q.runs();
        QCOMPARE(runsBefore, 1);

        q.state->_selectServer(b);
        QVERIFY(q.state->_reconnectInFlight);
        QVERIFY(q.reachConnect());
        q.state->_selectServer(c);
        QVERIFY(q.settle(2));

        const QList<Json> queued = loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_queued"));
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued[0]["nextName"], Json(c.name.toStdString()));
        const QList<Json> drained = loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_drained"));
        QCOMPARE(drained.size(), 1);
        QCOMPARE(drained[0]["previousServer"], Json(b.serverTag.toStdString()));
        QCOMPARE(drained[0]["nextName"], Json(c.name.toStdString()));
        const QList<Json> completed = loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_completed"));
        QCOMPARE(completed.size(), 2);
        QCOMPARE(completed[0]["connected"], Json(true));
        QCOMPARE(completed[1]["selectedHost"], Json(c.host->toStdString()));
        QCOMPARE(q.runs(), 3);
        QVERIFY(q.home.bench.vpn.lastRequestedServer());
        QCOMPARE(q.home.bench.vpn.lastRequestedServer()->selectionKey(), c.selectionKey());
        QCOMPARE(StorageService::read(kLastServerKey), std::optional<QString>(c.selectionKey()));
    }

    // On C, A chosen, then B and A again while A's reconnect waits to connect:
    // the queued A is the server just connected, so nothing is drained.
    void sameServerQueuedIsNotDrained()
    {
        QueueHome q;
        QVERIFY(q.start());
        const VpnServer a = q.servers[0], b = q.servers[1], c = q.servers[2];
        QVERIFY(q.connectOn(c));

        q.state->_selectServer(a);
        QVERIFY(q.state->_reconnectInFlight);
        q.state->_selectServer(b);
        q.state->_selectServer(a);
        QVERIFY(q.settle(1));
        // A reconnect pause (600 ms of product time) on, nothing further began.
        awaitValue(Clock::sleep(std::chrono::milliseconds(600)));

        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_queued")).size(), 2);
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_drained")).isEmpty());
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect")).size(), 1);
        QCOMPARE(q.runs(), 2);
        QVERIFY(!q.state->_queuedReconnectServer);
        QCOMPARE(q.home.bench.vpn.lastRequestedServer()->selectionKey(), a.selectionKey());
    }

    // The same, with B and A chosen once the engine is already connecting to
    // A: A is the server in use, and the choice of A drops the queued B.
    void backToServerBeingConnectedDropsQueue()
    {
        QueueHome q;
        QVERIFY(q.start());
        const VpnServer a = q.servers[0], b = q.servers[1], c = q.servers[2];
        QVERIFY(q.connectOn(c));

        q.state->_selectServer(a);
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto requested = q.home.bench.vpn.lastRequestedServer();
                return q.state->_connectActionInFlight && requested
                       && requested->selectionKey() == a.selectionKey();
            },
            20000));
        q.state->_selectServer(b);
        QVERIFY(q.state->_queuedReconnectServer);
        q.state->_selectServer(a);
        QVERIFY(!q.state->_queuedReconnectServer);
        QVERIFY(q.settle(1));
        // A reconnect pause (600 ms of product time) on, nothing further began.
        awaitValue(Clock::sleep(std::chrono::milliseconds(600)));

        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_drained")).isEmpty());
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect")).size(), 1);
        QCOMPARE(q.runs(), 2);
        QCOMPARE(q.home.bench.vpn.lastRequestedServer()->selectionKey(), a.selectionKey());
        QCOMPARE(q.state->_selectedServer->selectionKey(), a.selectionKey());
    }

    // A rules change during a server reconnect waits for it, and for a
    // drained server too.
    void rulesAfterServerReconnect_data()
    {
        QTest::addColumn<bool>("secondChoice");
        QTest::newRow("one server") << false;
        QTest::newRow("drained server first") << true;
    }
    void rulesAfterServerReconnect()
    {
        QFETCH(bool, secondChoice);
        QueueHome q;
        QVERIFY(q.start());
        QVERIFY(q.connectOn(q.servers[0]));

        q.state->_selectServer(q.servers[1]);
        QVERIFY(q.reachConnect());
        if (secondChoice)
            q.state->_selectServer(q.servers[2]);
        q.state->_scheduleRoutingRulesReconnect();
        QVERIFY(q.state->_rulesReconnectQueued);
        QVERIFY(q.settle(secondChoice ? 3 : 2));

        QStringList expected = {"vpn.ui.server_changed_reconnect", "vpn.ui.rules_changed_reconnect_queued",
                                "vpn.ui.server_changed_reconnect_completed"};
        if (secondChoice)
            expected = QStringList{"vpn.ui.server_changed_reconnect", "vpn.ui.server_changed_reconnect_queued",
                                   "vpn.ui.rules_changed_reconnect_queued", "vpn.ui.server_changed_reconnect_completed",
                                   "vpn.ui.server_changed_reconnect_drained", "vpn.ui.server_changed_reconnect",
                                   "vpn.ui.server_changed_reconnect_completed"};
        expected << "vpn.ui.rules_changed_reconnect" << "vpn.ui.rules_changed_reconnect_completed";
        QCOMPARE(uiEventNames({"vpn.ui.server_changed_reconnect", "vpn.ui.server_changed_reconnect_queued",
                               "vpn.ui.server_changed_reconnect_completed", "vpn.ui.server_changed_reconnect_drained",
                               "vpn.ui.rules_changed_reconnect_queued", "vpn.ui.rules_changed_reconnect",
                               "vpn.ui.rules_changed_reconnect_completed"}),
                 expected);
        QCOMPARE(q.runs(), secondChoice ? 4 : 3);
        QVERIFY(!q.state->_rulesReconnectQueued);
    }

    // The server in use chosen again: the preference is written, nothing
    // reconnects. Chosen while disconnected: only the selection changes.
    void choiceWithoutReconnect()
    {
        QueueHome q;
        QVERIFY(q.start());
        // The picker over the screen closes with the choice; the sheet below it stays.
        QPointer<BottomSheet> lower = BottomSheet::open(q.home.screen(), new QLabel(QStringLiteral("lower")),
                                                        QStringLiteral("lowerSheet"));
        QPointer<BottomSheet> picker = BottomSheet::open(q.home.screen(), new QLabel(QStringLiteral("picker")),
                                                         QStringLiteral("pickerSheet"));
        q.state->_selectServer(q.servers[1]);
        QTRY_VERIFY(!picker || !picker->isVisible());
        QVERIFY(lower && lower->isVisible());
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.server_selected")).last()["reconnect"], Json(false));
        QVERIFY(q.connectOn(q.servers[0]));
        q.state->_selectServer(q.servers[0]);
        const QList<Json> selected = loggedEventData(QStringLiteral("vpn.ui.server_selected"));
        QCOMPARE(selected.last()["reconnect"], Json(false));
        QCOMPARE(selected.last()["previous"], Json(q.servers[0].selectionKey().toStdString()));
        QCOMPARE(selected.last()["host"], Json(q.servers[0].host->toStdString()));
        // The selection is stored after it was handled; by then no reconnect began.
        QTRY_COMPARE(loggedEventData(QStringLiteral("vpn.ui.server_selection_persisted")).size(), 3);
        QVERIFY(!q.state->_reconnectInFlight);
        QCOMPARE(q.runs(), 1);
    }

    // A preset or mode change while connected reconnects once; the mode it
    // already has changes nothing.
    void presetAndModeReconnect()
    {
        QueueHome q;
        QVERIFY(q.start());
        QVERIFY(q.connectOn(q.servers[0]));
        const int starts = HomeFixture::connectPhases().count(QStringLiteral("start_pressed"));

        RoutingPreset gaming = RoutingService::selectablePresets().last();
        awaitValue(q.state->_changeRouting(gaming));
        QCOMPARE(q.state->_activePreset.id, gaming.id);
        QCOMPARE(q.runs(), 2);
        QCOMPARE(HomeFixture::connectPhases().count(QStringLiteral("start_pressed")), starts + 1);
        QCOMPARE(q.state->_status, VpnStatus::connected);

        const auto haptics = FakeHaptics::install();
        awaitValue(q.state->_changeConnectionMode(ConnectionMode::proxy));
        QVERIFY(haptics->performed.isEmpty());
        QCOMPARE(HomeFixture::connectPhases().count(QStringLiteral("start_pressed")), starts + 1);

        awaitValue(q.state->_changeConnectionMode(ConnectionMode::systemProxy));
        QVERIFY(!haptics->performed.isEmpty());
        QCOMPARE(haptics->performed.first(), HapticFeedback::selectionClick);
        QCOMPARE(q.state->_connectionMode, ConnectionMode::systemProxy);
        QCOMPARE(HomeFixture::connectPhases().count(QStringLiteral("start_pressed")), starts + 2);
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect")).isEmpty());
    }

    // The Dutch white-list entry is stored with its selector and restored by
    // a new screen; the bare white-list key restores Finland.
    void savedServerRestored_data()
    {
        QTest::addColumn<int>("whitelistIndex");
        QTest::addColumn<QString>("stored");
        QTest::newRow("Netherlands") << 1 << "WHITELIST_XHTTP|||xhttp|Нидерланды";
        QTest::newRow("bare key") << 0 << "WHITELIST_XHTTP|||xhttp";
    }
    void savedServerRestored()
    {
        QFETCH(int, whitelistIndex);
        QFETCH(QString, stored);
        HomeFixture home;
        QVERIFY(home.bench.api);
        const VpnServer expected = VpnServer::whitelistXhttpServers().at(whitelistIndex);
        if (whitelistIndex == 1) {
            QVERIFY(home.show());
            home.state()->_selectServer(expected);
            QCOMPARE(StorageService::read(kLastServerKey), std::optional<QString>(stored));
            home.closeScreen();
        } else {
            QVERIFY(StorageService::write(kLastServerKey, stored));
        }
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, expected));
        QVERIFY(VpnScreenState::_sameServer(state._userSelectedServer, expected));
        const QList<Json> restored = loggedEventData(QStringLiteral("vpn.ui.server_selection_restored"));
        QCOMPARE(restored.size(), 1);
        QCOMPARE(restored[0]["profileSelector"], Json(expected.profileSelector.toStdString()));
    }

    // A stored key that names no entry leaves the automatic entry, logged
    // with its length only; an empty or blank one is not logged.
    void savedServerInvalid_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("logged");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank") << " \t " << false;
        QTest::newRow("gone server") << "VLESS_TCP_REALITY|203.0.113.77|443|tcp" << true;
        QTest::newRow("control characters") << QStringLiteral("VLESS_WS|\x01\x1b[2J|2096|ws\n") << true;
        QTest::newRow("1 MB") << QString(1 << 20, QLatin1Char('x')) << true;
    }
    void savedServerInvalid()
    {
        QFETCH(QString, stored);
        QFETCH(bool, logged);
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(StorageService::write(kLastServerKey, stored));
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QVERIFY(state._selectedServer);
        QCOMPARE(state._selectedServer->serverTag, QStringLiteral("MOBILE_RESCUE"));
        const QList<Json> invalid = loggedEventData(QStringLiteral("vpn.ui.server_selection_restore_invalid"));
        QCOMPARE(invalid.size(), logged ? 1 : 0);
        if (logged)
            QCOMPARE(invalid[0], (Json{{"storedLength", stored.size()}}));
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_selection_restored")).isEmpty());
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_selection_restore_failed")).isEmpty());
    }

    // A connection already running when the screen starts wins over the
    // stored key; one whose engine has ended by itself no longer does.
    void runningConnectionWins_data()
    {
        QTest::addColumn<int>("exitCode"); // how the engine ended; -1 while it runs
        QTest::newRow("running") << -1;
        QTest::newRow("engine ended cleanly") << 0;
        QTest::newRow("engine crashed") << 3;
    }
    void runningConnectionWins()
    {
        QFETCH(int, exitCode);
        QueueHome q;
        QVERIFY(q.start());
        FakeSingBox &engine = q.home.bench.engine.engine;
        if (exitCode >= 0)
            engine.script({{"check", {{"goFile", engine.goFile(QStringLiteral("check")).toStdString()}}},
                           {"runs", {{{"exitWhenFile", engine.goFile(QStringLiteral("exit")).toStdString()},
                                      {"exitCode", exitCode}}}}});
        QVERIFY(q.connectOn(q.servers[0]));
        VpnService &vpn = q.home.bench.vpn;
        QCOMPARE(vpn.currentStatus(), VpnStatus::connected);
        QCOMPARE(vpn.runningConnectServer()->selectionKey(), q.servers[0].selectionKey());
        q.home.closeScreen();
        if (exitCode >= 0) {
            // The engine that came up ends by itself.
            engine.go(QStringLiteral("exit"));
            const VpnStatus ended = exitCode == 0 ? VpnStatus::disconnected : VpnStatus::error;
            QVERIFY(QTest::qWaitFor([&] { return vpn.currentStatus() == ended; }, 30000));
            QVERIFY(!q.home.bench.anyEngineAlive());
        }
        QVERIFY(StorageService::write(kLastServerKey, q.servers[1].selectionKey()));
        QVERIFY(q.home.show());
        VpnScreenState &state = *q.home.state();
        QTRY_VERIFY(!state._userLoading);
        const VpnServer &expected = exitCode >= 0 ? q.servers[1] : q.servers[0];
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, expected));
        const QList<Json> synced = loggedEventData(QStringLiteral("vpn.ui.selection_synced_running_session"));
        const QList<Json> restored = loggedEventData(QStringLiteral("vpn.ui.server_selection_restored"));
        QCOMPARE(synced.size(), exitCode >= 0 ? 0 : 1);
        QCOMPARE(restored.size(), exitCode >= 0 ? 1 : 0);
        if (exitCode < 0)
            QCOMPARE(synced[0]["host"], Json(q.servers[0].host->toStdString()));
        else
            QCOMPARE(restored[0]["host"], Json(q.servers[1].host->toStdString()));
    }

    // A screen shown while a connect made elsewhere (a fallback, an automatic
    // reconnect) is stopping the engine before it shows the server of that
    // connect, not the stored choice, though the status reads disconnecting.
    void runningConnectWinsWhileItStopsTheEngineBefore()
    {
        QueueHome q;
        QVERIFY(q.start());
        FakeEngineBench &engines = q.home.bench.engine;
        // The first engine ignores the stop's signal and ends when the test
        // lets it: the stop of the engine before the next connect lasts as
        // long as the screen needs here.
        const QString before = engines.engine.goFile(QStringLiteral("engine-before"));
        engines.engine.script(
            {{"check", {{"goFile", engines.engine.goFile(QStringLiteral("check")).toStdString()}}},
             {"runs", {{{"ignoreTerm", true}, {"exitWhenFile", before.toStdString()}}, Json::object()}}});
        QVERIFY(q.connectOn(q.servers[0]));
        q.home.closeScreen();
        QVERIFY(StorageService::write(kLastServerKey, q.servers[1].selectionKey()));
        VpnService &vpn = q.home.bench.vpn;
        q.home.bench.engine.engine.go(QStringLiteral("check"));
        const QStringList links = json::stringList(q.home.profile["subscription"]["app_connection_links"]);
        // The stop's grace before it kills the engine is out of reach while held.
        const double scale = double(Clock::scaled(1000ms).count()) / 1000.0;
        Clock::setDelayScaleForTesting(scale * 100);
        QCoro::Task<bool> connect = vpn.connect(links, std::nullopt, std::nullopt, q.servers[2], QString());
        QVERIFY(QTest::qWaitFor([&] { return vpn.currentStatus() == VpnStatus::disconnecting; }, 30000));
        Clock::setDelayScaleForTesting(scale);

        QVERIFY(q.home.show());
        VpnScreenState *state = q.home.state();
        QVERIFY(QTest::qWaitFor([] {
            return !loggedEventData(QStringLiteral("vpn.ui.selection_synced_running_session")).isEmpty()
                || !loggedEventData(QStringLiteral("vpn.ui.server_selection_restored")).isEmpty();
        }, 20000));
        // Still the stop of the engine before: what the screen chose was chosen during it.
        QCOMPARE(vpn.currentStatus(), VpnStatus::disconnecting);
        QCOMPARE(engines.engine.calls(QStringLiteral("run")).size(), 1);
        engines.engine.go(QStringLiteral("engine-before"));
        QVERIFY(awaitValue(std::move(connect)));
        QCOMPARE(vpn.currentStatus(), VpnStatus::connected);
        QCOMPARE(vpn.runningConnectServer()->selectionKey(), q.servers[2].selectionKey());
        QVERIFY(VpnScreenState::_sameServer(state->_selectedServer, q.servers[2]));
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_selection_restored")).isEmpty());
    }

    // A preference file that cannot be written: the failure is logged and
    // the choice stands.
    void persistFailureLogged()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        const QString path = PreferenceStore::filePath();
        QFile::remove(path);
        QVERIFY(QDir().mkpath(path));
        const VpnServer netherlands = VpnServer::whitelistXhttpServers().at(1);
        state._selectServer(netherlands);
        QTRY_COMPARE(loggedEventData(QStringLiteral("vpn.ui.server_selection_persist_failed")).size(), 1);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.server_selection_persist_failed"))[0],
                 (Json{{"error", "preference file not written"}}));
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_selection_persisted")).isEmpty());
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, netherlands));
        QVERIFY(QDir(path).removeRecursively());
    }

    // A choice made while the stored key is being read stays.
    void choiceDuringRestoreStays()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        const VpnServer finland = VpnServer::whitelistXhttpServers().at(0);
        const VpnServer netherlands = VpnServer::whitelistXhttpServers().at(1);
        QVERIFY(StorageService::write(kLastServerKey, finland.selectionKey()));
        QCoro::Task<> restore = state._restoreSelectedServerPreference();
        state._selectServer(netherlands);
        awaitValue(std::move(restore));
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, netherlands));
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.server_selection_restored")).size(), 0);
    }

    // A connection that goes live, on another server's link than the one it
    // asked for, while the stored choice is being read: the screen names
    // what runs, the choice is the server that connection asked for, not the
    // one in its place, and comes back once the connection ends.
    void restoreWhileAReplacementGoesLive()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        const QString subLink = home.showBuiltInCatalogServingLoop(QStringLiteral("restore"));
        QVERIFY(!subLink.isEmpty());
        VpnScreenState &state = *home.state();
        const std::optional<VpnServer> usa = home.catalogEntry(QStringLiteral("США"));
        QVERIFY(usa);
        QVERIFY(StorageService::write(kLastServerKey, usa->selectionKey()));
        VpnService &vpn = home.bench.vpn;
        bool heldWhileLive = false;
        state.savedSelectionReadHookForTesting = [&]() -> QCoro::Task<> {
            co_await vpn.connect({}, ConnectionMode::proxy, std::nullopt, *usa, subLink);
            heldWhileLive = vpn.currentStatus() == VpnStatus::connected && vpn.replacedConnectServer().has_value();
        };
        awaitValue(state._restoreSelectedServerPreference());
        state.savedSelectionReadHookForTesting = nullptr;
        QVERIFY(heldWhileLive);
        QCOMPARE(homeEndpoint(state._selectedServer), QStringLiteral("127.0.0.5:443"));
        QCOMPARE(state._userSelectedServer->selectionKey(), usa->selectionKey());
        QVERIFY(state._selectionShowsRunning);

        awaitValue(state._doDisconnect());
        QTRY_COMPARE(state._status, VpnStatus::disconnected);
        QCOMPARE(state._selectedServer->selectionKey(), usa->selectionKey());
        QCOMPARE(StorageService::read(kLastServerKey), std::optional<QString>(usa->selectionKey()));
    }

    // On X, A chosen, then X again once A's connect has begun but before the
    // engine took A: X is queued behind A and drained, so the engine ends on
    // X, as the screen and the saved key say.
    void backToPreviousWhileConnecting()
    {
        QueueHome q;
        QVERIFY(q.start());
        const VpnServer x = q.servers[0], a = q.servers[1];
        QVERIFY(q.connectOn(x));
        bool chosen = false;
        std::optional<VpnServer> runningThen;
        q.home.bench.vpn.connectStageHookForTesting = [&](QString stage, qint64) -> QCoro::Task<> {
            if (chosen || stage != QLatin1String("subscription_links_loaded"))
                co_return;
            chosen = true;
            runningThen = q.home.bench.vpn.runningConnectServer();
            q.state->_selectServer(x);
        };
        q.state->_selectServer(a);
        QVERIFY(q.settle(2));
        q.home.bench.vpn.connectStageHookForTesting = nullptr;

        QVERIFY(chosen);
        QVERIFY(runningThen);
        QCOMPARE(runningThen->selectionKey(), a.selectionKey());
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.server_selected")).last()["reconnect"], Json(true));
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_drained")).size(), 1);
        QCOMPARE(q.runs(), 3);
        QCOMPARE(q.home.bench.vpn.runningConnectServer()->selectionKey(), x.selectionKey());
        QCOMPARE(q.home.bench.vpn.lastRequestedServer()->selectionKey(), x.selectionKey());
        QCOMPARE(q.state->_selectedServer->selectionKey(), x.selectionKey());
        QCOMPARE(StorageService::read(kLastServerKey), std::optional<QString>(x.selectionKey()));

        // A disconnect leaves no server in use.
        awaitValue(q.state->_doDisconnect());
        QVERIFY(!q.home.bench.vpn.runningConnectServer());
    }

    // The saved key names one of the profile's own servers and is read before
    // the profile is in (as on a fresh start): it is restored once the
    // catalogue holds that server, unless the user chose meanwhile.
    void savedServerWaitsForProfile_data()
    {
        QTest::addColumn<bool>("choiceMeanwhile");
        QTest::newRow("restored") << false;
        QTest::newRow("choice wins") << true;
    }
    void savedServerWaitsForProfile()
    {
        QFETCH(bool, choiceMeanwhile);
        QueueHome q;
        QVERIFY(q.start());
        VpnScreenState &state = *q.state;
        std::optional<VpnServer> saved;
        for (const VpnServer &server : VpnServer::pingCatalog())
            if (server.host == QStringLiteral("10.7.0.2"))
                saved = server;
        QVERIFY(saved);
        QVERIFY(StorageService::write(kLastServerKey, saved->selectionKey()));

        VpnServer::useSubscriptionLinks({});
        state._userLoading = true;
        state._resetSelection();
        awaitValue(state._restoreSelectedServerPreference());
        QCOMPARE(state._selectedServer->serverTag, QStringLiteral("MOBILE_RESCUE"));
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_selection_restored")).isEmpty());
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_selection_restore_invalid")).isEmpty());

        const VpnServer finland = VpnServer::whitelistXhttpServers().at(0);
        if (choiceMeanwhile)
            state._selectServer(finland);
        state._setUser(UserModel::fromJson(q.home.profile));
        state._userLoading = false;

        const VpnServer expected = choiceMeanwhile ? finland : *saved;
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, expected));
        QVERIFY(VpnScreenState::_sameServer(state._userSelectedServer, expected));
        const QList<Json> restored = loggedEventData(QStringLiteral("vpn.ui.server_selection_restored"));
        QCOMPARE(restored.size(), choiceMeanwhile ? 0 : 1);
        if (!choiceMeanwhile)
            QCOMPARE(restored[0]["host"], Json("10.7.0.2"));
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.server_selection_restore_invalid")).isEmpty());
        if (choiceMeanwhile)
            return;
        // The next connect goes to it.
        QVERIFY(awaitValue(state._doConnect()));
        QCOMPARE(q.home.bench.vpn.runningConnectServer()->selectionKey(), saved->selectionKey());
    }

    // The screen left while a reconnect the user asked for runs: the
    // reconnect still ends connected, as asked, and its state then goes.
    void reconnectOutlivesScreen_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("server") << "server";
        QTest::newRow("rules") << "rules";
        QTest::newRow("preset") << "preset";
        QTest::newRow("mode") << "mode";
    }
    void reconnectOutlivesScreen()
    {
        QFETCH(QString, kind);
        QueueHome q;
        QVERIFY(q.start());
        QVERIFY(q.connectOn(q.servers[0]));
        const int starts = HomeFixture::connectPhases().count(QStringLiteral("start_pressed"));
        const RoutingPreset gaming = RoutingService::selectablePresets().last();
        QPointer<VpnScreenState> state(q.state);
        if (kind == QLatin1String("server"))
            state->_selectServer(q.servers[1]);
        else if (kind == QLatin1String("rules"))
            state->_scheduleRoutingRulesReconnect();
        else if (kind == QLatin1String("preset"))
            detachLogged(state->_changeRouting(gaming), "test.change_routing");
        else
            detachLogged(state->_changeConnectionMode(ConnectionMode::systemProxy), "test.change_mode");
        q.home.closeScreen();
        QVERIFY(state);

        VpnService &vpn = q.home.bench.vpn;
        QVERIFY(QTest::qWaitFor(
            [&] {
                return HomeFixture::connectPhases().contains(QStringLiteral("connect_returned"))
                    && HomeFixture::connectPhases().count(QStringLiteral("connect_returned")) >= 2
                    && vpn.currentStatus() == VpnStatus::connected;
            },
            30000));
        QTRY_VERIFY_WITH_TIMEOUT(!state, 20000);
        QCOMPARE(HomeFixture::connectPhases().count(QStringLiteral("start_pressed")), starts + 1);
        QCOMPARE(q.runs(), 2);
        if (kind == QLatin1String("server")) {
            QCOMPARE(vpn.runningConnectServer()->selectionKey(), q.servers[1].selectionKey());
            const QList<Json> completed = loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_completed"));
            QCOMPARE(completed.size(), 1);
            QCOMPARE(completed[0]["connected"], Json(true));
        } else if (kind == QLatin1String("rules")) {
            const QList<Json> completed = loggedEventData(QStringLiteral("vpn.ui.rules_changed_reconnect_completed"));
            QCOMPARE(completed.size(), 1);
            QCOMPARE(completed[0]["connected"], Json(true));
        } else if (kind == QLatin1String("preset")) {
            QCOMPARE(vpn.lastRequestedPreset->id, gaming.id);
        } else {
            QCOMPARE(vpn.lastRequestedMode, std::optional<ConnectionMode>(ConnectionMode::systemProxy));
        }
    }

    // Left during a server reconnect and shown again at once: a choice on the
    // new screen waits for the old reconnect and is drained after it.
    void reenteredScreenQueuesBehindReconnect()
    {
        QueueHome q;
        QVERIFY(q.start());
        const VpnServer a = q.servers[0], b = q.servers[1], c = q.servers[2];
        QVERIFY(q.connectOn(a));
        // The old screen's reconnect is held in its engine connect until the
        // new screen is up and has a choice queued.
        QTimer gate;
        gate.setSingleShot(true);
        bool held = false;
        q.home.bench.vpn.connectStageHookForTesting = [&](QString stage, qint64) -> QCoro::Task<> {
            if (held || stage != QLatin1String("subscription_links_loaded"))
                co_return;
            held = true;
            co_await waitForSignal(&gate, &QTimer::timeout);
        };
        q.state->_selectServer(b);
        q.home.closeScreen();
        QVERIFY(q.home.show());
        VpnScreenState &state = *q.home.state();
        QVERIFY(state._reconnectInFlight);
        QVERIFY(state._isBusy());
        state._selectServer(c);
        QVERIFY(state._queuedReconnectServer);
        QVERIFY(QTest::qWaitFor([&] { return held; }, 20000));
        gate.start(0);

        QVERIFY(QTest::qWaitFor(
            [&] {
                return loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_completed")).size() >= 2
                    && !state._reconnectInFlight && !state._connectActionInFlight
                    && state._status == VpnStatus::connected;
            },
            30000));
        QCOMPARE(q.runs(), 3);
        QCOMPARE(q.home.bench.vpn.runningConnectServer()->selectionKey(), c.selectionKey());
        QCOMPARE(state._selectedServer->selectionKey(), c.selectionKey());
        const QList<Json> drained = loggedEventData(QStringLiteral("vpn.ui.server_changed_reconnect_drained"));
        QCOMPARE(drained.size(), 1);
        QCOMPARE(drained[0]["previousServer"], Json(b.serverTag.toStdString()));
        q.home.bench.vpn.connectStageHookForTesting = nullptr;
    }
};

VELINOR_TEST(TstHomeReconnectQueue)
#include "tst_home_reconnect_queue.moc"
