// Server choice on the home screen, the reconnects it queues and the saved
// server: the real orchestrator on the fake engine (proxy mode), each engine
// check held so that later choices land inside a running reconnect.
#include "core/clock.h"
#include "platform/preference_store.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/routing_service.h"
#include "services/storage_service.h"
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

using namespace std::chrono_literals;

namespace {

const QString kLastServerKey = QStringLiteral("vpn_last_server");

// Three distinct concrete entries of the home catalogue.
QList<VpnServer> queueServers(const VpnScreenState &state)
{
    QList<VpnServer> servers;
    for (const VpnServer &server : state._serverCatalog()) {
        if (server.serverTag == QStringLiteral("MOBILE_RESCUE") || !server.host || !server.port)
            continue;
        servers << server;
        if (servers.size() == 3)
            break;
    }
    return servers;
}

QStringList uiEventNames(const QStringList &wanted)
{
    QStringList names;
    for (const QString &name : loggedEventNames(QStringLiteral("vpn.ui.")))
        if (wanted.contains(name))
            names << name;
    return names;
}

// A home screen on the fake engine whose every check takes a while.
struct QueueHome {
    HomeFixture home;
    VpnScreenState *state = nullptr;
    QList<VpnServer> servers;

    bool start()
    {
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
        servers = queueServers(*state);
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
        QTest::qWait(200);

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
        QTest::qWait(200);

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
        QTest::qWait(300);
        QVERIFY(!q.state->_reconnectInFlight);
        QCOMPARE(q.runs(), 1);
        QTRY_COMPARE(loggedEventData(QStringLiteral("vpn.ui.server_selection_persisted")).size(), 3);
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
    // stored key.
    void runningConnectionWins()
    {
        QueueHome q;
        QVERIFY(q.start());
        QVERIFY(q.connectOn(q.servers[0]));
        q.home.closeScreen();
        QVERIFY(StorageService::write(kLastServerKey, q.servers[1].selectionKey()));
        QVERIFY(q.home.show());
        VpnScreenState &state = *q.home.state();
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, q.servers[0]));
        const QList<Json> synced = loggedEventData(QStringLiteral("vpn.ui.selection_synced_running_session"));
        QCOMPARE(synced.size(), 1);
        QCOMPARE(synced[0]["host"], Json(q.servers[0].host->toStdString()));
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
};

VELINOR_TEST(TstHomeReconnectQueue)
#include "tst_home_reconnect_queue.moc"
