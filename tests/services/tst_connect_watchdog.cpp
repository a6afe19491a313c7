#include "core/clock.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace {
using namespace std::chrono_literals;

int watchdogReports() { return int(loggedEventNames(QStringLiteral("vpn.connect.watchdog_stuck")).size()); }

int watchdogUploads() { return int(OrchestratorBench::uploadReasons().count(QStringLiteral("connect_watchdog_stuck"))); }

} // namespace

class TstConnectWatchdog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup() { Clock::resetForTesting(); }

    // The attempt is held after its links arrive; what happens while it waits.
    // Before an event the clock is moved on (no timer runs meanwhile); after it
    // the hold waits on the scaled clock.
    void stuckAttempts_data()
    {
        QTest::addColumn<int>("firstSeconds");   // the clock moved on this far, then the event
        QTest::addColumn<QString>("event");      // "connected", "disconnect" or "none"
        QTest::addColumn<int>("thenSeconds");    // and held this long after it
        QTest::addColumn<int>("reports");
        QTest::addColumn<QString>("status");     // the status when the hold ends

        QTest::newRow("connected at 17 s") << 17 << QStringLiteral("connected") << 3 << 0 << QStringLiteral("connected");
        QTest::newRow("connecting at 18 s") << 0 << QStringLiteral("none") << 19 << 1 << QStringLiteral("connecting");
        QTest::newRow("disconnect at 10 s") << 10 << QStringLiteral("disconnect") << 10 << 0
                                            << QStringLiteral("disconnected");
    }
    void stuckAttempts()
    {
        QFETCH(int, firstSeconds);
        QFETCH(QString, event);
        QFETCH(int, thenSeconds);
        QFETCH(int, reports);
        QFETCH(QString, status);

        OrchestratorBench bench;
        // About the watchdog: its own delay.
        VpnService::setConnectWatchdogLimitForTesting(nullptr);
        QVERIFY(bench.api);
        bench.init();
        Clock::setDelayScaleForTesting(0.01);
        int reportsThen = -1;
        QString statusThen;
        bench.vpn.connectStageHookForTesting = [&](QString stage, qint64) -> QCoro::Task<> {
            if (stage != QLatin1String("subscription_links_loaded"))
                co_return;
            Clock::advanceForTesting(std::chrono::seconds(firstSeconds));
            if (event == QLatin1String("connected"))
                bench.vpn._syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("stream"));
            else if (event == QLatin1String("disconnect"))
                co_await bench.vpn.disconnect();
            co_await Clock::sleep(std::chrono::seconds(thenSeconds));
            reportsThen = watchdogReports();
            statusThen = vpnStatusName(bench.vpn.currentStatus());
        };

        // No links: once let go, the attempt ends at once without an engine.
        QVERIFY(!bench.connect(ConnectionMode::proxy, {}));
        QCOMPARE(reportsThen, reports);
        QCOMPARE(statusThen, status);
        QCOMPARE(watchdogUploads(), reports);
        if (reports) {
            const Json data = loggedEvents(QStringLiteral("vpn.connect.watchdog_stuck")).value(0)["data"];
            QCOMPARE(data["platform"], Json("windows"));
            QCOMPARE(data["status"], Json("connecting"));
            QVERIFY(data["elapsedSeconds"].get<qint64>() >= 18);
            QCOMPARE(data["serverTag"], Json("VLESS_TCP_REALITY"));
            QCOMPARE(data["preset"], Json(nullptr));
            QCOMPARE(data["requestedMode"], Json("proxy"));
            QVERIFY(data.contains("startedAt"));
        }
        // Nothing fires later either: a whole watchdog delay on.
        awaitValue(Clock::sleep(VpnService::kConnectWatchdogDelay));
        QCOMPARE(watchdogReports(), reports);
    }

    // A newer connect re-arms it: a report comes 18 s after the newer one, not the first.
    void newerConnectRestartsIt()
    {
        OrchestratorBench bench;
        // About the watchdog: its own delay.
        VpnService::setConnectWatchdogLimitForTesting(nullptr);
        QVERIFY(bench.api);
        bench.init();
        Clock::setDelayScaleForTesting(0.02);
        int reportsAtFirst18 = -1;
        bench.vpn.connectStageHookForTesting = [&](QString stage, qint64 attemptId) -> QCoro::Task<> {
            if (stage != QLatin1String("subscription_links_loaded"))
                co_return;
            if (attemptId == 1) {
                co_await Clock::sleep(10s);
                const QStringList none;
                const VpnServer server = OrchestratorBench::server();
                co_await bench.vpn.connect(none, ConnectionMode::proxy, std::nullopt, server, QString());
                co_return;
            }
            co_await Clock::sleep(9s);
            reportsAtFirst18 = watchdogReports();
            co_await Clock::sleep(10s);
        };
        QVERIFY(!bench.connect(ConnectionMode::proxy, {}));
        QCOMPARE(reportsAtFirst18, 0);
        QCOMPARE(watchdogReports(), 1);
    }
};

VELINOR_TEST(TstConnectWatchdog)
#include "tst_connect_watchdog.moc"
