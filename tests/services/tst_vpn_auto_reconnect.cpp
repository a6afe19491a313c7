/*
 * Exercises the automatic reconnect of VpnService and the socket-pressure repair that feeds it, on
 * a bench with a fake engine, by calling the service directly and reading back its logged events.
 * _scheduleAutoReconnect() either logs why it ignores a request or arms a timer; the reconnect
 * then checks status and open connections, disconnects, pauses and connects, and its outcome is
 * logged as completed, canceled or deferred. _handleResourcePressureAsync() weighs a signal
 * against current traffic and the stored list of repairs before it schedules such a reconnect. The
 * number of engine process ids shows how often the engine was really started.
 */
#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/iso_date_time.h"
#include "platform/preference_store.h"
#include "services/vpn_resource_pressure.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>
#include <QTimer>

namespace {
using namespace std::chrono_literals;

// The DIRECT chain together with a game's process path is what makes the endpoint failover wait.
// The doubled braces matter: with a single pair, Json would turn the inner name and value into an
// array of two texts instead of an object.
const Json kReconnectDirectGame = Json{{"chains", {"DIRECT"}},
                              {"metadata", {{"processPath", "C:/Steam/steamapps/common/Dota 2/game/bin/win64/dota2.exe"}}}};

// Connected on the fake engine (system proxy mode, the loopback server).
bool connectReconnectBench(OrchestratorBench &bench, const Json &run = Json::object())
{
    // The script is set before init() and connect(), so the first engine start already runs with
    // it.
    bench.engine.engine.script({{"runs", {run}}});
    bench.init();
    return bench.connect(ConnectionMode::proxy);
}

// The observation time comes from the product clock and a signal grows too old to act on, so each
// call to the handler gets a newly built one.
VpnResourcePressureSignal hardPressureSignal()
{
    VpnResourcePressureSignal signal;
    signal.observedAt = Clock::now();
    signal.source = QStringLiteral("wsaenobufs_log");
    signal.hard = true;
    signal.totalSockets = 900;
    signal.closeWaitSockets = 40;
    return signal;
}

// Goes through the service's own publishing step, so the pressure check finds a known traffic
// rate; an unknown rate defers a repair just as a busy one does.
void publishTrafficSample(VpnService &vpn, double bytesPerSecond)
{
    VpnStats stats;
    stats.downBps = bytesPerSecond;
    vpn._publishStats(stats);
}

} // namespace

class TstVpnAutoReconnect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failure here makes QtTest skip the test functions, so missing certificates show up once
    // and not as many failed connects.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup() { Clock::resetForTesting(); }

    void twoRequestsMakeOneReconnect()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        QVERIFY(connectReconnectBench(bench));
        // Both requests are made before the event loop runs again, so the timer of the first
        // cannot have fired and the second is sure to find it pending.
        bench.vpn._scheduleAutoReconnect(QStringLiteral("endpoint_degraded"), {QStringLiteral("198.51.100.6:443")});
        bench.vpn._scheduleAutoReconnect(QStringLiteral("resource_pressure"), {QStringLiteral("windowsSockets"), QStringLiteral("periodic")});
        const Json ignored = loggedEventData(QStringLiteral("vpn.auto_reconnect.ignored")).value(0);
        // The logged reason joins the refused request's own reason with the cause, while
        // pendingReason names the request that holds the slot.
        QCOMPARE(ignored["reason"], Json("resource_pressure_already_reconnecting"));
        QCOMPARE(ignored["pendingReason"], Json("endpoint_degraded"));
        QCOMPARE(ignored["results"], (Json{"windowsSockets", "periodic"}));
        const Json scheduled = loggedEventData(QStringLiteral("vpn.auto_reconnect.scheduled")).value(0);
        // The delay is logged in product time. With the scale at 0.5, the 2000 ms take about one
        // real second.
        QCOMPARE(scheduled["delayMs"], Json(2000));
        QCOMPARE(scheduled["serverTag"], Json("VLESS_TCP_REALITY"));

        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.auto_reconnect.completed")).size(), 1, 15000);
        const Json done = loggedEventData(QStringLiteral("vpn.auto_reconnect.completed")).value(0);
        QCOMPARE(done["reason"], Json("endpoint_degraded"));
        QCOMPARE(done["connected"], Json(true));
        QCOMPARE(done["statusAfter"], Json("connected"));
        // One process belongs to the first connect and one to the reconnect; a third would mean
        // that the ignored request ran as well.
        QCOMPARE(bench.enginePids().size(), 2);
        QVERIFY(!bench.vpn.autoReconnectInProgress());
        // The reason has to be cleared at the end, or later requests would be taken for duplicates
        // and ignored.
        QVERIFY(!bench.vpn._pendingAutoReconnectReason);
    }

    void noRecordedConnect()
    {
        OrchestratorBench bench;
        bench.init();
        // The bench is initialised but never connected, so there is no recorded server to go back
        // to. The request is refused at once and arms nothing.
        bench.vpn._scheduleAutoReconnect(QStringLiteral("readiness_unready"), {});
        const Json ignored = loggedEventData(QStringLiteral("vpn.auto_reconnect.ignored")).value(0);
        QCOMPARE(ignored["reason"], Json("readiness_unready_missing_last_connection"));
        QCOMPARE(ignored["hasLastServer"], Json(false));
        QVERIFY(!bench.vpn.autoReconnectInProgress());
    }

    void userDisconnectCancelsSilently()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        QVERIFY(connectReconnectBench(bench));
        bench.vpn._scheduleAutoReconnect(QStringLiteral("endpoint_degraded"), {});
        awaitValue(bench.vpn.disconnect());
        // The user's disconnect stops the timer itself and does not leave it to fire and find the
        // status changed.
        QVERIFY(!bench.vpn._autoReconnectTimer.isActive());
        QVERIFY(!bench.vpn.autoReconnectInProgress());
        // Past the moment the reconnect was due, on the same product time.
        awaitValue(Clock::sleep(VpnService::kAutoReconnectDelay + VpnService::kAutoReconnectPause));
        // The full list is compared, so a canceled or ignored event would fail here too: a user's
        // disconnect drops the pending reconnect without a log entry.
        QCOMPARE(loggedEventNames(QStringLiteral("vpn.auto_reconnect.")), QStringList{"vpn.auto_reconnect.scheduled"});
        QCOMPARE(bench.enginePids().size(), 1);
    }

    // A user's disconnect or connect while the reconnect is between its own
    // disconnect and connect wins: the reconnect does not connect.
    void userActionDuringTheReconnect_data()
    {
        QTest::addColumn<bool>("userConnects");
        QTest::newRow("disconnect") << false;
        QTest::newRow("connect") << true;
    }
    void userActionDuringTheReconnect()
    {
        QFETCH(bool, userConnects);
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        QVERIFY(connectReconnectBench(bench));
        bool acted = false;
        // Declared after the values the handlers refer to and thus destroyed before them, which
        // also drops the connection and a pending single shot.
        QObject context;
        QObject::connect(&bench.vpn, &VpnService::statusChanged, &context, [&](VpnStatus status) {
            // Only the disconnect made by the reconnect itself counts, and only once; the user's
            // own disconnect may report the same status again.
            if (status != VpnStatus::disconnected || acted || !bench.vpn.autoReconnectInProgress())
                return;
            acted = true;
            // The zero timer lets the status signal return first. The user's action then falls
            // into the pause between the reconnect's disconnect and its connect, not inside the
            // disconnect.
            QTimer::singleShot(0, &context, [&bench, userConnects] {
                if (userConnects)
                    detachLogged(bench.vpn.connect({OrchestratorBench::link()}, ConnectionMode::proxy, std::nullopt,
                                                   OrchestratorBench::server(), QString()),
                                 "test.user_connect");
                else
                    detachLogged(bench.vpn.disconnect(), "test.user_disconnect");
            });
        });
        bench.vpn._scheduleAutoReconnect(QStringLiteral("endpoint_degraded"), {});
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.auto_reconnect.canceled")).size(), 1, 15000);
        QVERIFY(acted);
        const Json canceled = loggedEventData(QStringLiteral("vpn.auto_reconnect.canceled")).value(0);
        QCOMPARE(canceled["reason"], Json("endpoint_degraded_user_action"));
        // This is the status from before the reconnect began its own disconnect, not the one at
        // the moment of canceling.
        QCOMPARE(canceled["statusBefore"], Json("connected"));
        // The flag may be cleared only after the event is logged, so it is polled instead of
        // checked once.
        QTRY_VERIFY(!bench.vpn.autoReconnectInProgress());
        QCOMPARE(loggedEventData(QStringLiteral("vpn.auto_reconnect.completed")).size(), 0);
        if (userConnects) {
            QTRY_COMPARE_WITH_TIMEOUT(bench.vpn.currentStatus(), VpnStatus::connected, 10000);
            QCOMPARE(bench.enginePids().size(), 2); // the user's connect only
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(bench.vpn.currentStatus(), VpnStatus::disconnected, 10000);
            // A whole pause later the canceled reconnect has not come back.
            awaitValue(Clock::sleep(VpnService::kAutoReconnectPause * 2));
            QCOMPARE(bench.vpn.currentStatus(), VpnStatus::disconnected);
            // Still the first process alone: neither the reconnect nor the disconnect started
            // another engine.
            QCOMPARE(bench.enginePids().size(), 1);
        }
    }

    // With a game on a direct route, only the endpoint failover waits.
    void directGameConnection_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("deferred");
        QTest::newRow("endpoint_degraded") << QStringLiteral("endpoint_degraded") << true;
        QTest::newRow("resource_pressure") << QStringLiteral("resource_pressure") << false;
        QTest::newRow("readiness_unready") << QStringLiteral("readiness_unready") << false;
    }
    void directGameConnection()
    {
        QFETCH(QString, reason);
        QFETCH(bool, deferred);
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        QVERIFY(connectReconnectBench(bench, Json{{"connections", {kReconnectDirectGame}}}));
        // A readiness reconnect goes ahead only from the error status; without this line the row
        // would end as canceled, as in statusGuard().
        if (reason == QLatin1String("readiness_unready"))
            bench.vpn._syncBackendAcceptedStatus(VpnStatus::error, QStringLiteral("readiness_unready"));
        bench.vpn._scheduleAutoReconnect(reason, {});
        // The wait is for the end of the reconnect and not for a certain event, since the rows end
        // in different ones.
        QTRY_VERIFY_WITH_TIMEOUT(!bench.vpn.autoReconnectInProgress(), 15000);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.auto_reconnect.deferred")).size(), deferred ? 1 : 0);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.auto_reconnect.completed")).size(), deferred ? 0 : 1);
        if (deferred) {
            const Json data = loggedEventData(QStringLiteral("vpn.auto_reconnect.deferred")).value(0);
            QCOMPARE(data["deferReason"], Json("active_direct_game_connections"));
            QCOMPARE(data["statusBefore"], Json("connected"));
            // The check comes before the disconnect, so a deferred reconnect leaves the running
            // engine and its connections untouched.
            QCOMPARE(bench.enginePids().size(), 1);
        }
    }

    void statusGuard()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        QVERIFY(connectReconnectBench(bench));
        // A readiness reconnect needs the error the readiness failure set.
        bench.vpn._scheduleAutoReconnect(QStringLiteral("readiness_unready"), {});
        QTRY_VERIFY_WITH_TIMEOUT(!bench.vpn.autoReconnectInProgress(), 15000);
        const Json canceled = loggedEventData(QStringLiteral("vpn.auto_reconnect.canceled")).value(0);
        // The bench is still connected, which is not the status this reason requires, so the
        // reconnect gives up before it disconnects.
        QCOMPARE(canceled["reason"], Json("readiness_unready_status_changed"));
        QCOMPARE(bench.enginePids().size(), 1);
    }

    // --- Socket pressure ---------------------------------------------------------------

    void busyTrafficDefersTheRepair()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        QVERIFY(connectReconnectBench(bench));
        // The connect ran at the roomier scale. From here on the 120 s retry takes 2.4 real
        // seconds, well within the 10 s wait below.
        Clock::setDelayScaleForTesting(0.02);
        publishTrafficSample(bench.vpn, 200000);
        awaitValue(bench.vpn._handleResourcePressureAsync(hardPressureSignal()));
        const Json evaluated = loggedEventData(QStringLiteral("vpn.resource_pressure.evaluated")).value(0);
        // Even a hard signal does not override busy traffic: 200000 bytes per second are enough to
        // hold the repair back.
        QCOMPARE(evaluated["canRepair"], Json(false));
        QCOMPARE(evaluated["trafficBytesPerSecond"], Json(200000));
        QCOMPARE(evaluated["source"], Json("wsaenobufs_log"));
        QCOMPARE(evaluated["activeDirectGame"], Json(false));
        const Json deferred = loggedEventData(QStringLiteral("vpn.resource_pressure.deferred")).value(0);
        QCOMPARE(deferred["reason"], Json("active_or_unknown_traffic"));
        QCOMPARE(deferred["retryInSeconds"], Json(120));
        QVERIFY(bench.vpn._resourcePressureRetryTimer.isActive());

        // 120 s later the same signal is too old: evaluated, neither repaired nor deferred again.
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.resource_pressure.evaluated")).size(), 2, 10000);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.resource_pressure.evaluated")).value(1)["canRepair"], Json(false));
        QTRY_COMPARE(loggedEventData(QStringLiteral("vpn.resource_pressure.deferred")).size(), 1);
        // The retry is not armed again, so an outdated signal cannot keep the evaluation going for
        // ever.
        QVERIFY(!bench.vpn._resourcePressureRetryTimer.isActive());
        QCOMPARE(loggedEventData(QStringLiteral("vpn.auto_reconnect.scheduled")).size(), 0);
    }

    void twoRepairsADayAcrossARestart()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        QVERIFY(connectReconnectBench(bench));
        for (int repair = 1; repair <= 2; ++repair) {
            // A new sample goes out in each round, as the clock moves on in between; 1000 bytes
            // per second is low enough to permit a repair.
            publishTrafficSample(bench.vpn, 1000);
            awaitValue(bench.vpn._handleResourcePressureAsync(hardPressureSignal()));
            QCOMPARE(loggedEventData(QStringLiteral("vpn.resource_pressure.evaluated")).last()["canRepair"], Json(true));
            // The completed events add up over the loop, so the expected count equals the number
            // of the round.
            QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.auto_reconnect.completed")).size(), repair, 15000);
            QCOMPARE(loggedEventData(QStringLiteral("vpn.auto_reconnect.scheduled")).last()["results"],
                     (Json{"windowsSockets", "wsaenobufs_log"}));
            // Moves product time on between the repairs. Two steps make 62 minutes, so both
            // repairs still lie within the same 24 hours.
            Clock::advanceForTesting(31min);
        }
        const Json stored = PreferenceStore::instance().value(QLatin1String(VpnService::kResourceRepairAttemptsKey)).value_or(Json());
        QCOMPARE(stored.size(), 2u);
        for (const Json &text : stored) {
            // The stored times end in Z, for UTC, so a change of the local time zone between runs
            // does not shift them.
            QVERIFY(QString::fromStdString(text.get<std::string>()).endsWith(QLatin1Char('Z')));
            QVERIFY(isodate::parseMicros(QString::fromStdString(text.get<std::string>())));
        }

        // A restart: the list comes back from the preference.
        awaitValue(bench.vpn.resetForTesting());
        // The reset empties the list in memory only. The preference survives, and loading it has
        // to bring back both entries.
        QVERIFY(bench.vpn._resourceRepairAttempts.isEmpty());
        awaitValue(bench.vpn._loadResourceRepairAttempts());
        QCOMPARE(bench.vpn._resourceRepairAttempts.size(), 2);
        // Connected again and with low traffic, the service has the same conditions as in the
        // loop; what differs is the count of two repairs.
        QVERIFY(bench.connect(ConnectionMode::proxy));
        publishTrafficSample(bench.vpn, 1000);
        awaitValue(bench.vpn._handleResourcePressureAsync(hardPressureSignal()));
        const Json third = loggedEventData(QStringLiteral("vpn.resource_pressure.evaluated")).last();
        QCOMPARE(third["canRepair"], Json(false));
        QCOMPARE(third["repairsIn24h"], Json(2));
    }

    void storedRepairList_data()
    {
        QTest::addColumn<QString>("stored"); // JSON text of the preference value
        QTest::addColumn<int>("kept");
        const qint64 now = Clock::nowMicros();
        // Turns hours into microseconds. A negative argument gives a time ahead, so at(-2) lies
        // two hours in the future.
        const auto at = [now](qint64 hoursAgo) { return Clock::isoUtc(now - hoursAgo * 3600LL * 1000 * 1000); };
        QTest::newRow("not a list") << QStringLiteral(R"({"a":1})") << 0;
        QTest::newRow("a text") << QStringLiteral(R"("2026-01-01T00:00:00Z")") << 0;
        QTest::newRow("broken JSON") << QStringLiteral(R"([)") << 0;
        // Bad entries are dropped one by one when all of them are texts: of the four, only the one
        // from an hour ago remains.
        QTest::newRow("unparsable, future, older than 24 h") << QStringLiteral(R"(["%1", "yesterday", "%2", "%3"])").arg(at(1), at(-2), at(25)) << 1;
        // An entry that is not a text discards the whole list, including the valid time in front
        // of it.
        QTest::newRow("not all texts") << QStringLiteral(R"(["%1", 17, null])").arg(at(1)) << 0;
        QTest::newRow("two recent") << QStringLiteral(R"(["%1", "%2"])").arg(at(2), at(23)) << 2;
    }
    // The row's text is pasted unquoted as the value, so the broken JSON row makes the whole
    // preference file unreadable. In the file the key carries a prefix that callers of the store
    // leave out.
    void storedRepairList()
    {
        QFETCH(QString, stored);
        QFETCH(int, kept);
        TestHome home;
        VpnService &vpn = VpnService::instance();
        // Written into the file as another program might have left it.
        home.writeSupportFile(QString::fromLatin1(PreferenceStore::kFileName),
                              "{\"vardel." + QByteArray(VpnService::kResourceRepairAttemptsKey) + "\":" + stored.toUtf8() + "}");
        // Drops what the store may already hold in memory, so the next read comes from the file
        // just written.
        PreferenceStore::instance().resetForTesting();
        // An entry is put in beforehand to show that loading replaces the list: the rows that keep
        // nothing must end at 0, not 1.
        vpn._resourceRepairAttempts << Clock::nowUtc();
        awaitValue(vpn._loadResourceRepairAttempts());
        QCOMPARE(vpn._resourceRepairAttempts.size(), kept);
    }
};

VELINOR_TEST(TstVpnAutoReconnect)
#include "tst_vpn_auto_reconnect.moc"
