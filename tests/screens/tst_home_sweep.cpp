// The home screen's ping-all sweep: its deadline and per-probe limits in
// virtual time, cancellation, coalesced requests, tear-down and catalogue
// changes under a running sweep (held probes through the measuring seam),
// and real probes of loopback listeners.
#include "core/clock.h"
#include "core/signal_wait.h"
#include "platform/xray_process_core.h"
#include "screens/vpn/home_views.h"
#include "screens/vpn/server_group_recommendation.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/fake_backend.h"
#include "support/held_ports.h"
#include "support/home_fixture.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"
#include "widgets/bottom_sheet.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QLabel>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>

using namespace std::chrono_literals;

namespace {

QCoro::Task<ServerPingMeasurement> heldSweepProbe(QPointer<QObject> gate, int value)
{
    if (gate)
        co_await waitForSignal(gate.data(), &QObject::destroyed);
    co_return ServerPingMeasurement::success(value);
}

// `count` links on private addresses, none reachable.
QStringList sweepLinks(int count, int firstHost = 1)
{
    QStringList links;
    for (int i = 0; i < count; ++i)
        links << OrchestratorBench::link(QStringLiteral("10.9.0.%1").arg(firstHost + i), 443);
    return links;
}

struct SweepHome {
    HomeFixture home;
    VpnScreenState *state = nullptr;

    bool start(const QStringList &links)
    {
        if (!home.bench.api)
            return false;
        home.profile["subscription"]["app_connection_links"] = json::fromStringList(links);
        if (!home.show())
            return false;
        state = home.state();
        return QTest::qWaitFor([this] { return !state->_userLoading; }, 20000);
    }

    QList<Json> results() const { return loggedEventData(QStringLiteral("vpn.ping.result")); }
};

} // namespace

class TstHomeSweep : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup() { Clock::resetForTesting(); }

    // Twelve hanging candidates, one at a time: timeouts after 12, 24 and
    // 30 s, the third cut by the deadline; the other nine never start.
    void deadline()
    {
        SweepHome s;
        QVERIFY(s.start(sweepLinks(12)));
        VpnScreenState &state = *s.state;
        // Each probe hangs until the sweep has recorded it as timed out; the
        // record answers it. Left hanging, its own 20 s limit would run beside
        // the next probe and, when a busy machine starts that probe late, end
        // before it and carry the clock past the deadline.
        std::unique_ptr<QObject> gate;
        state.measurePingForTesting = [&gate](VpnServer, bool) {
            gate = std::make_unique<QObject>();
            return heldSweepProbe(gate.get(), 40);
        };
        Clock::setDelayScaleForTesting(0.05);
        // Readings move with product waits only, however long the machine
        // takes to run the steps between them.
        Clock::freezeForTesting();
        const qint64 started = Clock::elapsedMs();
        awaitValue(state._measureAllPings(false, [&gate] { gate.reset(); }));
        const qint64 took = Clock::elapsedMs() - started;
        // At least the deadline; the screen's own timers move product time
        // too, so the end is shown by the deadline record below, not by a sum.
        QVERIFY2(took >= 30000, qPrintable(QString::number(took)));

        const QList<Json> results = s.results();
        QCOMPARE(results.size(), 3);
        const QList<qint64> limits = {12000, 12000, 6000};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(results[i]["outcome"], Json("timeout"));
            QCOMPARE(results[i]["probeFailure"], Json("timeout"));
            QCOMPARE(results[i]["pingMs"], Json(-1));
            QCOMPARE(results[i]["deadlineLimited"], Json(i == 2));
            const qint64 budget = results[i]["effectiveBudgetMs"].get<qint64>();
            QVERIFY2(budget <= limits[i] && budget > limits[i] - 150, qPrintable(QString::number(budget)));
            const qint64 elapsed = results[i]["elapsedMs"].get<qint64>();
            QVERIFY2(elapsed >= budget && elapsed < budget + 500, qPrintable(QString::number(elapsed)));
        }
        const QList<Json> deadline = loggedEventData(QStringLiteral("vpn.ping.sweep_deadline"));
        QCOMPARE(deadline.size(), 1);
        QCOMPARE(deadline[0], (Json{{"notStarted", 9}, {"completed", 3}, {"overallDeadlineMs", 30000},
                                    {"activeWindowsRuntimeCount", 0}}));
        QCOMPARE(state._pingSweepStatusText(),
                 QStringLiteral("Последняя проверка: 3/12; таймаутов: 3, отменено: 0, не начато по лимиту: 9."));
        QCOMPARE(state._pingSweepStatusLine(), state._pingSweepStatusText());
        QCOMPARE(state._pingFailureCount(ServerPingFailure::notStarted), 9);
        QVERIFY(!state._pingSweepRunning);
        QVERIFY(!state._serverGroupRecommendation);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.runtime_evidence_paused")).size(), 1);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.runtime_evidence_resumed")).size(), 1);

        const QList<Json> start = loggedEventData(QStringLiteral("vpn.ping.measure_all.start"));
        QCOMPARE(start.size(), 1);
        QCOMPARE(start[0]["serverCount"], Json(state._pingCatalog().size()));
        QCOMPARE(start[0]["perProbeDeadlineMs"], Json(12000));
        QCOMPARE(start[0]["activeEndpoint"], (Json{{"state", "unavailable"}}));
        const QList<Json> done = loggedEventData(QStringLiteral("vpn.ping.measure_all.done"));
        QCOMPARE(done.size(), 1);
        QCOMPARE(done[0]["outcomes"]["notStarted"], Json(9));
        QCOMPARE(done[0]["outcomes"]["timeout"], Json(3));
        QCOMPARE(done[0]["measuredCount"], Json(12));
        QVERIFY(!done[0].contains("recommendedGroup"));
    }

    // Stop pressed while the third of ten probes runs: that one is
    // cancelled, the rest get nothing and are not marked not started.
    void stopDuringThird()
    {
        SweepHome s;
        QVERIFY(s.start(sweepLinks(10)));
        VpnScreenState &state = *s.state;
        auto gate = std::make_unique<QObject>();
        int calls = 0;
        state.measurePingForTesting = [&](VpnServer, bool) {
            ++calls;
            if (calls != 3)
                return heldSweepProbe(nullptr, 30 + calls);
            QTimer::singleShot(0, s.state, [&] {
                state._cancelLatencySweep();
                gate.reset();
            });
            return heldSweepProbe(gate.get(), 33);
        };
        awaitValue(state._measureAllPings());

        QCOMPARE(calls, 3);
        const QList<Json> results = s.results();
        QCOMPARE(results.size(), 3);
        QCOMPARE(results[2]["outcome"], Json("cancelled"));
        QCOMPARE(results[2]["probeFailure"], Json("cancelled"));
        QCOMPARE(state._pingSweepStatusText(),
                 QStringLiteral("Последняя проверка: 3/10; таймаутов: 0, отменено: 1, не начато по лимиту: 0."));
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.sweep_cancel_requested")),
                 (QList<Json>{Json{{"completed", 2}, {"total", 10}}}));
        QVERIFY(loggedEventData(QStringLiteral("vpn.ping.sweep_deadline")).isEmpty());
        QCOMPARE(state._pingFailureCount(ServerPingFailure::notStarted), 0);
        // The cancelled check leaves its failure and no value.
        QCOMPARE(state._serverPings.size(), 2);
        QCOMPARE(state._pingFailureCount(ServerPingFailure::cancelled), 1);
        QVERIFY(!state._pingSweepCancellation);
        // Two answered fast servers of one group: recommended.
        QVERIFY(state._serverGroupRecommendation);
        QCOMPARE(state._serverGroupRecommendation->successfulServers, 2);
    }

    // Two further requests while a sweep runs: it is cancelled and exactly one
    // rerun follows, force-fresh because one request asked for it.
    void coalescedRequests()
    {
        SweepHome s;
        QVERIFY(s.start(sweepLinks(4)));
        VpnScreenState &state = *s.state;
        auto gate = std::make_unique<QObject>();
        state.measurePingForTesting = [&gate](VpnServer, bool) { return heldSweepProbe(gate.get(), 70); };
        int measured = 0;
        QCoro::Task<> first = state._measureAllPings(false, [&measured] { ++measured; });
        QVERIFY(state._pingSweepRunning);
        QCoro::Task<> second = state._measureAllPings(true);
        QCoro::Task<> third = state._measureAllPings(false);
        QVERIFY(state._pingSweepRerunRequested);
        QVERIFY(state._pingSweepRerunForceFresh);
        gate.reset();
        awaitValue(std::move(first));
        awaitValue(std::move(second));
        awaitValue(std::move(third));

        const QList<Json> starts = loggedEventData(QStringLiteral("vpn.ping.measure_all.start"));
        QCOMPARE(starts.size(), 2);
        QCOMPARE(starts[0]["forceFreshDisplay"], Json(false));
        QCOMPARE(starts[1]["forceFreshDisplay"], Json(true));
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.measure_all.done")).size(), 2);
        // The first sweep's one probe (cancelled) and the rerun's four.
        QCOMPARE(measured, 5);
        QCOMPARE(state._pingSweepCompleted, 4);
        QCOMPARE(state._pingSweepCancelled, 0);
        QVERIFY(!state._pingSweepRerunRequested);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.runtime_evidence_resumed")).size(), 2);
    }

    // A force-fresh sweep shows every candidate in probe from the start; the
    // automatic entry keeps its value.
    void forceFreshShowsProgress()
    {
        SweepHome s;
        QVERIFY(s.start(sweepLinks(3)));
        VpnScreenState &state = *s.state;
        const QList<VpnServer> catalog = state._pingCatalog();
        for (int index = 0; index < catalog.size(); ++index)
            state._recordPingSample(index, catalog[index], 90, std::nullopt);
        auto gate = std::make_unique<QObject>();
        state.measurePingForTesting = [&gate](VpnServer, bool) { return heldSweepProbe(gate.get(), 20); };
        QCoro::Task<> sweep = state._measureAllPings(true);
        QCOMPARE(state._pingSweepTotal, 3);
        QCOMPARE(state._pingingServerIndexes.size(), 3);
        QCOMPARE(state._serverPings.value(0), 90); // the automatic entry
        QCOMPARE(state._serverPings.size(), catalog.size() - 3);
        // The first probe may let the event loop turn before it names itself.
        QTRY_VERIFY(state._pingSweepCurrentLabel.has_value());
        QCOMPARE(state._pingSweepStatusLine(), QStringLiteral("Сейчас: ") + *state._pingSweepCurrentLabel
                                                   + QStringLiteral(" — проверяем выход через VPN."));
        gate.reset();
        awaitValue(std::move(sweep));
        QVERIFY(state._pingingServerIndexes.isEmpty());
        QCOMPARE(state._pingSweepCompleted, 3);
        QCOMPARE(state._displayPingAt(1, catalog[1]), std::optional<int>(20));
    }

    // The screen goes away mid-sweep: the engine still hears the sweep's end.
    void closedMidSweep()
    {
        SweepHome s;
        QVERIFY(s.start(sweepLinks(3)));
        auto gate = std::make_unique<QObject>();
        s.state->measurePingForTesting = [&gate](VpnServer, bool) { return heldSweepProbe(gate.get(), 20); };
        detachLogged(s.state->_measureAllPings(true), "test.sweep");
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.runtime_evidence_paused")).size(), 1);
        s.home.closeScreen();
        gate.reset();
        QTRY_COMPARE(loggedEventData(QStringLiteral("vpn.ping.runtime_evidence_resumed")).size(), 1);
        QVERIFY(loggedEventData(QStringLiteral("vpn.ping.measure_all.done")).isEmpty());
        QVERIFY(loggedEventData(QStringLiteral("vpn.ping.result")).isEmpty());
        QVERIFY(loggedEvents(QStringLiteral("app.task_failed")).isEmpty());
    }

    // A result for an index whose entry changed meanwhile is dropped.
    void catalogueChangedMidSweep()
    {
        SweepHome s;
        QVERIFY(s.start(sweepLinks(3)));
        VpnScreenState &state = *s.state;
        auto gate = std::make_unique<QObject>();
        state.measurePingForTesting = [&gate](VpnServer, bool) { return heldSweepProbe(gate.get(), 20); };
        int measured = 0;
        QCoro::Task<> sweep = state._measureAllPings(false, [&measured] { ++measured; });
        Json profile = s.home.profile;
        profile["subscription"]["app_connection_links"] = json::fromStringList(sweepLinks(3, 100));
        state._setUser(UserModel::fromJson(profile));
        gate.reset();
        awaitValue(std::move(sweep));
        QCOMPARE(measured, 0);
        QCOMPARE(state._pingSweepCompleted, 0);
        QVERIFY(s.results().isEmpty());
        QVERIFY(state._serverPings.isEmpty());
    }

    // No candidate: the sweep starts and ends at once with total 0.
    void noCandidates()
    {
        SweepHome s;
        QVERIFY(s.start({}));
        VpnScreenState &state = *s.state;
        int calls = 0;
        state.measurePingForTesting = [&calls](VpnServer, bool) {
            ++calls;
            return heldSweepProbe(nullptr, 1);
        };
        // The built-in catalogue's hosts are candidates; an empty ping catalogue has none.
        ExternalConnectionSource source;
        source.id = QStringLiteral("private-nl-100001");
        source.kind = ExternalConnectionKind::subscription;
        state._externalSource = source;
        QCOMPARE(state._pingCatalog().size(), 1);
        awaitValue(state._measureAllPings(true));
        QCOMPARE(calls, 0);
        QCOMPARE(state._pingSweepTotal, 0);
        QCOMPARE(state._pingSweepStatusLine(),
                 QStringLiteral("Проверка открывает контрольный адрес через VPN, а не только порт."));
        QVERIFY(!state._serverGroupRecommendation);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.measure_all.done")).size(), 1);
        state._externalSource.reset();
    }

    // Ten loopback listeners on the plain TCP road: ten successes, each
    // stored as it comes, and the fast group recommended.
    void loopbackListeners()
    {
        QList<std::shared_ptr<QTcpServer>> listeners;
        QStringList links;
        for (int i = 0; i < 10; ++i) {
            auto listener = std::make_shared<QTcpServer>();
            QVERIFY(listener->listen(QHostAddress::LocalHost));
            links << OrchestratorBench::link(QStringLiteral("127.0.0.1"), listener->serverPort());
            listeners << listener;
        }
        SweepHome s;
        s.home.profile["subscription"]["sub_link"] = "";
        QVERIFY(s.start(links));
        VpnScreenState &state = *s.state;
        QList<int> completedAtCallback;
        awaitValue(state._measureAllPings(true, [&] { completedAtCallback << state._pingSweepCompleted; }));

        QCOMPARE(completedAtCallback, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        const QList<Json> results = s.results();
        QCOMPARE(results.size(), 10);
        for (const Json &result : results)
            QCOMPARE(result["outcome"], Json("success"));
        QCOMPARE(state._pingSweepStatusLine(),
                 QStringLiteral("Проверка открывает контрольный адрес через VPN, а не только порт."));
        QVERIFY(state._serverGroupRecommendation);
        QCOMPARE(state._serverGroupRecommendation->tag, QStringLiteral("VLESS_TCP_REALITY"));
        QCOMPARE(state._serverGroupRecommendation->successfulServers, 10);
        const Json done = loggedEventData(QStringLiteral("vpn.ping.measure_all.done")).first();
        QCOMPARE(done["measuredCount"], Json(10));
        QCOMPARE(done["recommendedGroup"]["label"], Json("Быстрый"));
    }

    // Six hundred probes that answer at once are all measured; the summary
    // line lists the first 500 and counts the rest.
    void manyInstantProbes()
    {
        QStringList links;
        for (int i = 0; i < 600; ++i)
            links << OrchestratorBench::link(QStringLiteral("10.9.%1.%2").arg(1 + i / 200).arg(1 + i % 200), 443);
        SweepHome s;
        QVERIFY(s.start(links));
        VpnScreenState &state = *s.state;
        state.measurePingForTesting = [](VpnServer, bool) {
            return []() -> QCoro::Task<ServerPingMeasurement> { co_return ServerPingMeasurement::success(40); }();
        };
        awaitValue(state._measureAllPings(true));
        QCOMPARE(state._pingSweepCompleted, 600);
        QCOMPARE(state._pingSweepTotal, 600);
        QCOMPARE(state._pingSweepNotStarted, 0);
        const Json done = loggedEventData(QStringLiteral("vpn.ping.measure_all.done")).first();
        QCOMPARE(done["measuredCount"], Json(600));
        QCOMPARE(done["measuredOmitted"], Json(100));
        QCOMPARE(done["measured"].size(), std::size_t(500));
        QCOMPARE(done["measured"].back()["index"], Json(500));
        QCOMPARE(s.results().size(), 600);
    }

    // A sweep whose every check fails in the core itself (no Xray core, as in
    // the local trial) leaves each server its failure and no value: the
    // picker's sections name the failure, the automatic entry has no best
    // value, and a connection that follows measures the server it runs at
    // once instead of reading "нет".
    void checksThatFailLeaveNoValue()
    {
        SweepHome s;
        QVERIFY(s.home.bench.api);
        s.home.trustTestCa();
        const QStringList links = sweepLinks(3);
        s.home.profile["subscription"]["sub_link"] =
            s.home.bench.serveSubscription(QStringLiteral("sweep"), links).toStdString();
        native_core::install(std::make_shared<XrayProcessCore>(QString()));
        const auto coreBack = qScopeGuard([] { native_core::install(nullptr); });
        Json delays = Json::object();
        for (const char *tag : {"proxy", "proxy_0", "proxy_1", "proxy_2"})
            delays[tag] = 57;
        s.home.bench.engine.engine.script(Json{{"runs", {Json{{"delays", delays}}}}});
        QVERIFY(s.start(links));
        VpnScreenState &state = *s.state;

        awaitValue(state._measureAllPings(true));
        const QList<Json> results = s.results();
        QCOMPARE(results.size(), 3);
        for (const Json &result : results)
            QCOMPARE(result["probeFailure"], Json("native_failure"));
        const QList<Json> failed = loggedEventData(QStringLiteral("vpn.ping.route_probe_failed"));
        QCOMPARE(failed.size(), 3);
        QVERIFY2(json::text(failed[0]["error"]).contains(QStringLiteral("Xray core not found")), failed[0].dump().c_str());
        QVERIFY(state._serverPings.isEmpty());
        QCOMPARE(state._pingFailureCount(ServerPingFailure::nativeFailure), 3);
        QCOMPARE(state._bestAutoPing(), std::nullopt);

        state._openServerPicker();
        BottomSheet *picker = nullptr;
        QTRY_VERIFY((picker = s.home.window->findChild<BottomSheet *>(QStringLiteral("server-picker-sheet")))
                    && picker->isVisible());
        QStringList sections;
        for (const QLabel *label : picker->findChildren<QLabel *>())
            if (label->objectName().startsWith(QStringLiteral("server-group-status-")))
                sections << label->text();
        QVERIFY2(sections.contains(QStringLiteral("сбой проверки")), qPrintable(sections.join(u',')));
        QVERIFY2(!sections.contains(QStringLiteral("нет ответа")), qPrintable(sections.join(u',')));
        QPointer<BottomSheet> closing(picker);
        QTest::keyClick(picker, Qt::Key_Escape);
        QTRY_VERIFY(!closing || !closing->isVisible());

        // The automatic entry connects; the server it runs is measured through
        // the engine as soon as it is known.
        state._selectServer(state._currentAutoServer());
        auto *latency = s.home.screen()->findChild<HomeMetricTile *>(QStringLiteral("home-metric-latency"));
        QVERIFY(latency);
        QVERIFY(awaitValue(state._doConnect()));
        QTRY_COMPARE(state._status, VpnStatus::connected);
        QTRY_VERIFY_WITH_TIMEOUT(state._autoRouteSelection().state == AutoRouteSelectionState::confirmed, 30000);
        QVERIFY(latency->value() != QStringLiteral("нет"));
        QTRY_COMPARE_WITH_TIMEOUT(latency->value(), QStringLiteral("≈55ms"), 30000);
        awaitValue(state._doDisconnect());
    }

    // Servers that do not answer (closed loopback ports, plain TCP) keep -1:
    // their section reads "нет ответа" and the automatic entry's best value is -1.
    void unansweredServersKeepMinusOne()
    {
        SweepHome s;
        s.home.profile["subscription"]["sub_link"] = "";
        const int closed = heldFreePort();
        QVERIFY(s.start({OrchestratorBench::link(QStringLiteral("127.0.0.1"), closed),
                         OrchestratorBench::link(QStringLiteral("127.0.0.2"), closed)}));
        VpnScreenState &state = *s.state;

        awaitValue(state._measureAllPings(true));
        const QList<Json> results = s.results();
        QCOMPARE(results.size(), 2);
        QList<VpnServer> servers;
        for (const Json &result : results) {
            QCOMPARE(result["probeFailure"], Json("no_response"));
            const int index = result["index"].get<int>();
            QCOMPARE(state._serverPings.value(index), -1);
            servers << state._pingCatalog().at(index);
        }
        QCOMPARE(state._bestAutoPing(), std::optional<int>(-1));
        QCOMPARE(state._serverGroupStatusLabel(servers, true), QStringLiteral("нет ответа"));
    }

    // Connected through the fake engine: the candidates it carries go first,
    // all at once through its controller (their checks overlap at the test's
    // 204 server), then the others one by one.
    void engineCandidatesFirst()
    {
        // While the sweep's first checks arrive, none is answered: they can
        // only all come if they overlap.
        FakeBackend check;
        QVERIFY(check.listen(QHostAddress(QHostAddress::LocalHost)));
        bool holdChecks = false;
        check.on("GET", QStringLiteral("/generate_204"), [&holdChecks](const RecordedRequest &) {
            FakeReply reply = FakeReply::text(QByteArray(), "text/plain", 204);
            reply.delay = 600ms;
            reply.held = holdChecks;
            return reply;
        });
        HomeFixture home;
        QVERIFY(home.bench.api);
        // The check the engine's controller measures with, on loopback (the bench set its deployment first).
        VpnDeployment deployment = VpnDeployment::current();
        deployment.delayTestUrl = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(check.port());
        VpnDeployment::setForTesting(deployment);
        const auto restoreDeployment = qScopeGuard([] { VpnDeployment::setForTesting(std::nullopt); });
        QStringList links = json::stringList(home.profile["subscription"]["app_connection_links"]);
        links << sweepLinks(4);
        home.profile["subscription"]["app_connection_links"] = json::fromStringList(links);
        // The white-list entries are candidates the engine never carries.
        home.profile["subscription"]["whitelist_xhttp_profile_enabled"] = true;
        home.profile["subscription"]["whitelist_xhttp_profile_link"] =
            (home.bench.api->baseUrl(QStringLiteral("localhost")).toString() + QStringLiteral("/wlp/none")).toStdString();
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QVERIFY(awaitValue(state._doConnect()));
        QTRY_COMPARE(state._status, VpnStatus::connected);

        VpnServiceWindows *backend = home.bench.vpn.windowsBackend();
        QVERIFY(backend);
        const QList<VpnServer> catalog = state._pingCatalog();
        QList<int> runtime;
        QList<int> rest;
        for (int index = 0; index < catalog.size(); ++index) {
            if (state._isServerPingCandidate(catalog[index]))
            {
                const std::optional<QString> tag = home.bench.vpn.proxyOutboundTagFor(catalog[index]);
                (tag && backend->hasProxyOutbound(*tag) ? runtime : rest) << index;
            }
        }
        QVERIFY2(runtime.size() >= 2 && !rest.isEmpty(),
                 qPrintable(QStringLiteral("%1 on the engine, %2 not").arg(runtime.size()).arg(rest.size())));

        const int overlapping = int(qMin<qsizetype>(runtime.size(), 4));
        holdChecks = true;
        auto sweep = state._measureAllPings(true);
        QTRY_VERIFY_WITH_TIMEOUT(check.heldCount(QStringLiteral("/generate_204")) >= overlapping, 30000);
        holdChecks = false;
        // Answered some time later, as a server abroad would: an answer at
        // once would be taken for one that never left the machine.
        QTimer::singleShot(600ms, &check, [&check] { check.releaseHeld(); });
        awaitValue(std::move(sweep));
        QList<int> order;
        for (const Json &result : loggedEventData(QStringLiteral("vpn.ping.result")))
            order << result["index"].get<int>();
        QCOMPARE(order.size(), runtime.size() + rest.size());
        QList<int> first = order.mid(0, runtime.size());
        std::sort(first.begin(), first.end());
        QCOMPARE(first, runtime);
        QCOMPARE(order.mid(runtime.size()), rest);
        for (const int index : runtime)
            QVERIFY2(state._serverPings.value(index) >= 1, qPrintable(QString::number(index)));

        QVERIFY(check.count(QStringLiteral("/generate_204")) >= runtime.size());
        const QList<Json> deadline = loggedEventData(QStringLiteral("vpn.ping.sweep_deadline"));
        QVERIFY(deadline.isEmpty());
        awaitValue(state._doDisconnect());
    }
};

VELINOR_TEST(TstHomeSweep)
#include "tst_home_sweep.moc"
