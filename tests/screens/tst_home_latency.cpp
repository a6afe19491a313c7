// Latency probes of the home screen and how their values are kept, shown and
// coloured: the state on the home fixture, the plain TCP road against loopback
// listeners, and held probes through the measuring seam.
#include "core/clock.h"
#include "core/signal_wait.h"
#include "core/theme.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/held_ports.h"
#include "support/home_fixture.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QPointer>
#include <QTcpServer>
#include <QTest>
#include <climits>
#include <memory>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Everything but the host and tag is fixed. In samples() the rows differ by host alone, so when 12
// ms is kept for one row and refused for another, the address is the reason.
VpnServer latencyServer(const QString &host, const QString &tag = QStringLiteral("VLESS_TCP_REALITY"))
{
    return VpnServer(QStringLiteral("Probe"), QStringLiteral("🇫🇮"), QStringLiteral("VLESS"), tag, false, host, 443,
                     QStringLiteral("tcp"));
}

// A probe that answers `value` once `gate` is gone.
QCoro::Task<ServerPingMeasurement> heldLatencyProbe(QPointer<QObject> gate, int value)
{
    // A null gate answers at once, which callers use for probes that should not wait. The check
    // comes before the wait because a gate already gone would not emit destroyed again. The
    // parameters are taken by value, so they live in the coroutine frame for as long as the probe
    // is held.
    if (gate)
        co_await waitForSignal(gate.data(), &QObject::destroyed);
    co_return ServerPingMeasurement::success(value);
}

// heldLatencyProbe(), counting in `answered` the probes that have answered.
QCoro::Task<ServerPingMeasurement> countedLatencyProbe(QPointer<QObject> gate, int value, std::shared_ptr<int> answered)
{
    const ServerPingMeasurement measured = co_await heldLatencyProbe(gate, value);
    // Counted after the inner probe has answered, so a held probe is missing from the count. The
    // counter is shared because the probe may resume after the object that asked for it is gone.
    ++*answered;
    co_return measured;
}

// Where a task left to run ended, and how.
struct TaskEnd {
    // Stays false while the task is suspended, so a test can tell a task that is still waiting
    // from one that has ended without error.
    bool done = false;
    QString failure;
};

// Runs `task` unawaited and notes its end in `end`.
QCoro::Task<> noteEnd(QCoro::Task<> task, std::shared_ptr<TaskEnd> end)
{
    // Callers drop the task that noteEnd() returns. A QCoro task starts at once and runs on
    // without its handle, and moving `task` into this frame keeps it alive until it ends. An
    // exception becomes part of the outcome here, as nobody awaits noteEnd() to receive it.
    const Outcome<void> outcome = co_await catching(std::move(task));
    end->failure = errorText(outcome.error);
    // Set last, so whoever sees `done` also finds the final `failure` text.
    end->done = true;
}

QCoro::Task<ServerPingMeasurement> failingLatencyProbe()
{
    throw std::runtime_error("probe broke");
    // Not reached, but a co_return is what makes this function a coroutine. The exception is
    // therefore stored in the task and thrown where the task is awaited, as with a real probe that
    // breaks midway, and not at the call.
    co_return ServerPingMeasurement::success(1);
}

// The first catalogue entry on this loopback port.
std::optional<VpnServer> entryOnPort(const VpnScreenState &state, int port)
{
    // Port is optional, and an entry without one compares unequal to any number. The MOBILE_RESCUE
    // entry is passed over even if its port matches, so the result comes from the links the test
    // put into the profile.
    for (const VpnServer &server : state._pingCatalog())
        if (server.port == port && server.serverTag != QStringLiteral("MOBILE_RESCUE"))
            return server;
    return std::nullopt;
}

std::optional<VpnServer> firstConcreteEntry(const VpnScreenState &state)
{
    // Host and port are tested for presence, so the entry returned can be dereferenced for both.
    // Entries without an address of their own are skipped. Callers must check for an empty result,
    // since the catalogue may hold no such entry.
    for (const VpnServer &server : state._pingCatalog())
        if (server.host && server.port && server.serverTag != QStringLiteral("MOBILE_RESCUE"))
            return server;
    return std::nullopt;
}

} // namespace

// Each test builds its own HomeFixture and calls the methods of VpnScreenState directly. Where a
// test needs to control a probe it sets measurePingForTesting after the profile has loaded, then
// opens a gate object when the answer may come. plainTcpRoad() leaves the seam unset and makes
// real connections. Results are read from the state's maps, from the labels and from the logged
// events.
class TstHomeLatency : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failure here makes Qt Test skip every test function of the class, so missing certificates
    // are reported once.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    // Runs after each test function and each data row, also after a failed check has returned
    // early. The delay scale set by heldProbeDeadline() therefore cannot reach the next test.
    void cleanup() { Clock::resetForTesting(); }

    // Samples recorded for one index: what is kept, shown and written.
    void samples_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QList<int>>("samples");
        // -1 stands for a recorded failure and is a value of its own, shown as "нет ответа".
        QTest::addColumn<int>("shown"); // INT_MIN: nothing
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("historySize");
        QTest::addColumn<QString>("failure");
        // Seven samples go in and the oldest, 30, falls out. The rest, 32 to 42, have 36 and 38 in
        // the middle, which gives 37. The label rounds to the nearest multiple of five, so 37
        // reads as 35.
        QTest::newRow("last six") << "10.0.0.5" << QList<int>{30, 32, 34, 36, 38, 40, 42} << 37 << "≈35 ms" << 6 << "";
        // 40 and 45 meet at 42.5, which goes up to 43. The label is rounded from that stored
        // value: 43 is nearer to 45 than to 40.
        QTest::newRow("even count") << "10.0.0.5" << QList<int>{40, 45} << 43 << "≈45 ms" << 2 << "";
        QTest::newRow("102") << "10.0.0.5" << QList<int>{100, 103} << 102 << "≈100 ms" << 2 << "";
        QTest::newRow("public 12 ms") << "93.184.216.34" << QList<int>{12} << -1 << "нет ответа" << 0 << "noResponse";
        QTest::newRow("private 12 ms") << "10.1.2.3" << QList<int>{12} << 12 << "≈10 ms" << 1 << "";
        QTest::newRow("172.16 12 ms") << "172.20.0.1" << QList<int>{12} << 12 << "≈10 ms" << 1 << "";
        // A small value rounds up to 5 and not down to 0.
        QTest::newRow("loopback 3 ms") << "127.0.0.1" << QList<int>{3} << 3 << "≈5 ms" << 1 << "";
        // One failure discards the earlier 40 and 50, so the old values cannot be averaged into
        // what is shown afterwards.
        QTest::newRow("failure drops history") << "10.0.0.5" << QList<int>{40, 50, -1} << -1 << "нет ответа" << 0
                                               << "noResponse";
        // Zero counts as a failure just like a negative sample, so a successful probe has to
        // report at least 1 ms.
        QTest::newRow("zero") << "10.0.0.5" << QList<int>{0} << -1 << "нет ответа" << 0 << "noResponse";
        QTest::newRow("negative") << "10.0.0.5" << QList<int>{-7} << -1 << "нет ответа" << 0 << "noResponse";
        // A success removes the failure noted before it, and the history starts again with this
        // one sample.
        QTest::newRow("success after failure") << "10.0.0.5" << QList<int>{-1, 60} << 60 << "≈60 ms" << 1 << "";
        // The sum of these two does not fit into an int, so the middle value has to be computed in
        // a wider type or without adding. The label rounds down to 2147483645, as the next
        // multiple of five is beyond INT_MAX.
        QTest::newRow("INT_MAX twice") << "10.0.0.5" << QList<int>{INT_MAX, INT_MAX} << INT_MAX << "≈2147483645 ms"
                                       << 2 << "";
    }
    void samples()
    {
        QFETCH(QString, host);
        QFETCH(QList<int>, samples);
        QFETCH(int, shown);
        QFETCH(QString, label);
        QFETCH(int, historySize);
        QFETCH(QString, failure);
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        const VpnServer server = latencyServer(host);
        // All samples go to one index in order, so each row tests what a sequence leaves behind
        // and not just a single call. No failure kind is passed, which leaves the choice of
        // noResponse to the state.
        for (const int sample : samples)
            state._recordPingSample(7, server, sample, std::nullopt);
        const std::optional<int> value = state._displayPingAt(7, server);
        QCOMPARE(value, shown == INT_MIN ? std::nullopt : std::optional<int>(shown));
        QCOMPARE(state._latencyDisplayLabel(value), label);
        QCOMPARE(int(state._serverPingHistory.value(7).size()), historySize);
        // The failure entry must be absent after a success, not just overruled by the value.
        QCOMPARE(state._serverPingFailures.contains(7), !failure.isEmpty());
        if (!failure.isEmpty())
            QCOMPARE(serverPingFailureName(state._serverPingFailures.value(7)),
                     QStringLiteral("ServerPingFailure.") + failure);
    }

    void colours_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QColor>("colour");
        // The rows sit on both sides of each border: negative is muted, 0 to 119 is success, 120
        // to 699 is warning, and 700 and above is error.
        QTest::newRow("failed") << -1 << VelinorColors::textMuted();
        QTest::newRow("0") << 0 << VelinorColors::success();
        QTest::newRow("119") << 119 << VelinorColors::success();
        QTest::newRow("120") << 120 << VelinorColors::warning();
        QTest::newRow("699") << 699 << VelinorColors::warning();
        QTest::newRow("700") << 700 << VelinorColors::error();
        QTest::newRow("INT_MAX") << INT_MAX << VelinorColors::error();
    }
    void colours()
    {
        QFETCH(int, value);
        QFETCH(QColor, colour);
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        QCOMPARE(home.state()->_pingColor(value), colour);
    }

    // The automatic entry: 67 ms while a connection is live and unconfirmed,
    // nothing while disconnected; confirmed on a server without samples, the
    // best automatic value, which a candidate that did not answer makes -1
    // (a check that failed by itself gives no value).
    void automaticEntry()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        // The links go into the profile before show(), so that the catalogue loaded with it holds
        // three addresses: one to confirm and two to give samples to.
        home.profile["subscription"]["app_connection_links"] =
            json::fromStringList({OrchestratorBench::link(QStringLiteral("10.8.0.1"), 443),
                                  OrchestratorBench::link(QStringLiteral("10.8.0.2"), 443),
                                  OrchestratorBench::link(QStringLiteral("10.8.0.3"), 443)});
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const VpnServer automatic = state._currentAutoServer();
        QCOMPARE(state._displayPingFor(automatic), std::nullopt);
        QCOMPARE(state._latencyDisplayLabel(state._displayPingFor(automatic)), QStringLiteral("-- ms"));
        // No endpoint is known yet, so this alone switches the automatic entry from no value to
        // 67.
        state._status = VpnStatus::connected;
        QCOMPARE(state._displayPingFor(automatic), std::optional<int>(67));
        QCOMPARE(state._latencyDisplayLabel(67), QStringLiteral("≈65 ms"));
        QCOMPARE(state._pingColor(67), VelinorColors::success());

        const std::optional<VpnServer> confirmed = firstConcreteEntry(state);
        QVERIFY(confirmed);
        decideAutomaticOnCatalog(state);
        // The endpoint is written as host:port of the confirmed entry. From here on the fixed 67
        // no longer applies, and with no samples recorded the value is empty again.
        state._activeEndpoint = VpnActiveEndpoint{QStringLiteral("proxy"),
                                                  *confirmed->host + QLatin1Char(':') + QString::number(*confirmed->port),
                                                  Clock::now()};
        QCOMPARE(state._displayPingFor(automatic), std::nullopt);
        // The confirmed server is left out, so the values below come from the other candidates and
        // not from the route in use.
        QList<VpnServer> others;
        for (const VpnServer &server : state._serverCatalog())
            if (state._isAutoPingCandidate(server) && !VpnScreenState::_sameServer(server, confirmed))
                others << server;
        QVERIFY(others.size() >= 2);
        state._recordPingSample(state._serverIndex(others[0]), others[0], 80, std::nullopt);
        QCOMPARE(state._displayPingFor(automatic), std::optional<int>(80));
        // A timeout is no verdict on the server, so the best value stays at 80. The same sample of
        // -1 recorded as noResponse changes it to -1, even though the other candidate still has
        // its 80.
        state._recordPingSample(state._serverIndex(others[1]), others[1], -1, ServerPingFailure::timeout);
        QCOMPARE(state._bestAutoPing(), std::optional<int>(80));
        state._recordPingSample(state._serverIndex(others[1]), others[1], -1, ServerPingFailure::noResponse);
        QCOMPARE(state._bestAutoPing(), std::optional<int>(-1));
        QCOMPARE(state._latencyDisplayLabel(state._displayPingFor(automatic)), QStringLiteral("нет ответа"));
        state._status = VpnStatus::disconnected;
    }

    // The plain TCP road of the orchestrator: no subscription link, servers
    // on loopback; a listener answers, a closed port does not.
    void plainTcpRoad()
    {
        QTcpServer listener;
        // Listening without a port number lets the system choose a free one, which is then written
        // into the profile link.
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        const int closedPort = heldFreePort();

        HomeFixture home;
        QVERIFY(home.bench.api);
        home.profile["subscription"]["sub_link"] = "";
        home.profile["subscription"]["app_connection_links"] =
            json::fromStringList({OrchestratorBench::link(QStringLiteral("127.0.0.1"), listener.serverPort()),
                                  OrchestratorBench::link(QStringLiteral("127.0.0.1"), closedPort)});
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const std::optional<VpnServer> open = entryOnPort(state, listener.serverPort());
        const std::optional<VpnServer> shut = entryOnPort(state, closedPort);
        QVERIFY(open && shut);

        int changes = 0;
        awaitValue(state._refreshServerPing(*open, [&changes] { ++changes; }));
        awaitValue(state._refreshServerPing(*shut, [&changes] { ++changes; }));
        // Two refreshes give four calls of the callback, so the caller can repaint more than once
        // per probe.
        QCOMPARE(changes, 4);
        const int openIndex = state._serverIndex(*open);
        const int shutIndex = state._serverIndex(*shut);
        // A loopback connection can take less than a millisecond. It must still be stored as at
        // least 1, because 0 would be recorded as a failure.
        QVERIFY(state._serverPings.value(openIndex) >= 1);
        // The time differs from run to run, so only the sign in front of the number is checked.
        QVERIFY(state._latencyDisplayLabel(state._displayPingFor(*open)).startsWith(QStringLiteral("≈")));
        QCOMPARE(state._serverPings.value(shutIndex), -1);
        QCOMPARE(state._serverPingFailures.value(shutIndex), ServerPingFailure::noResponse);
        QCOMPARE(state._latencyDisplayLabel(state._displayPingFor(*shut)), QStringLiteral("нет ответа"));
        QVERIFY(state._pingingServerIndexes.isEmpty());
        const QList<Json> refreshed = loggedEventData(QStringLiteral("vpn.ping.refresh_server"));
        QCOMPARE(refreshed.size(), 2);
        QCOMPARE(refreshed[0]["index"], Json(openIndex));
        // A successful refresh logs no failure key at all, while the refused one names its kind in
        // the second event.
        QVERIFY(!refreshed[0].contains("probeFailure"));
        QCOMPARE(refreshed[1]["probeFailure"], Json("no_response"));
    }

    // A probe held past 20 s ends as a timeout with "vpn.ping.server_deadline".
    void heldProbeDeadline()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        // Not opened during the test: the probe is still held when the deadline ends the refresh.
        // The gate is declared after the fixture and so is destroyed before it.
        QObject gate;
        state.measurePingForTesting = [&gate](VpnServer, bool) { return heldLatencyProbe(&gate, 30); };
        const std::optional<VpnServer> server = firstConcreteEntry(state);
        QVERIFY(server);
        // At one hundredth, the 20 s deadline takes about 200 ms of real time. Clock::elapsedMs()
        // must still report the full 20000, so code that measures by this clock sees unscaled
        // time.
        Clock::setDelayScaleForTesting(0.01);
        const qint64 started = Clock::elapsedMs();
        awaitValue(state._refreshServerPing(*server, {}));
        QVERIFY(Clock::elapsedMs() - started >= 20000);
        const QList<Json> deadline = loggedEventData(QStringLiteral("vpn.ping.server_deadline"));
        QCOMPARE(deadline.size(), 1);
        QCOMPARE(deadline[0]["timeoutMs"], Json(20000));
        QCOMPARE(deadline[0]["host"], Json(server->host->toStdString()));
        const int index = state._serverIndex(*server);
        QCOMPARE(state._serverPingFailures.value(index), ServerPingFailure::timeout);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.refresh_server"))[0]["probeFailure"], Json("timeout"));
    }

    // Two quick presses of a tile's ping control start one probe; the tile
    // is in probe until its answer.
    void doubleTilePress()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        auto gate = std::make_unique<QObject>();
        int calls = 0;
        // The lambda returns the helper's task and is no coroutine itself. It reads gate.get()
        // when called, so a probe asked for after the gate is reset receives null and answers at
        // once.
        state.measurePingForTesting = [&gate, &calls](VpnServer, bool) {
            ++calls;
            return heldLatencyProbe(gate.get(), 44);
        };
        const std::optional<VpnServer> server = firstConcreteEntry(state);
        QVERIFY(server);
        // The call runs up to its first wait, so the index is already marked as in probe when the
        // second call is made on the next line.
        QCoro::Task<> first = state._refreshServerPing(*server, {});
        QCoro::Task<> second = state._refreshServerPing(*server, {});
        // This returns while the gate is still closed, which shows that the second press neither
        // starts a probe nor waits for the first.
        awaitValue(std::move(second));
        QCOMPARE(calls, 1);
        const int index = state._serverIndex(*server);
        QVERIFY(state._pingingServerIndexes.contains(index));
        QCOMPARE(state._serverGroupStatusLabel({*server}, true), QStringLiteral("проверка"));
        gate.reset();
        awaitValue(std::move(first));
        QVERIFY(!state._pingingServerIndexes.contains(index));
        QCOMPARE(state._displayPingAt(index, *server), std::optional<int>(44));
    }

    // A probe that throws: the tile records a native failure and lets the
    // error through; the selected refresh clears its flag.
    void failingProbe()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        state.measurePingForTesting = [](VpnServer, bool) { return failingLatencyProbe(); };
        const std::optional<VpnServer> server = firstConcreteEntry(state);
        QVERIFY(server);
        const auto tile = awaitOutcome(state._refreshServerPing(*server, {}));
        QCOMPARE(errorText(tile.error), QStringLiteral("probe broke"));
        const int index = state._serverIndex(*server);
        QCOMPARE(state._serverPingFailures.value(index), ServerPingFailure::nativeFailure);
        // The index has to be removed on the error path too. If it stayed, later presses on this
        // tile would be taken for a second press and ignored.
        QVERIFY(state._pingingServerIndexes.isEmpty());

        state._selectedServer = server;
        const auto selected = awaitOutcome(state._refreshSelectedPing(index));
        QVERIFY(selected.failed());
        // A flag left set would keep the labels at "проверка", as selectedRefresh() shows.
        QVERIFY(!state._selectedPingRefreshing);
    }

    // The user's refresh of the selected server: every label reads
    // "проверка" while it runs; the result is kept for the given index.
    void selectedRefresh()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        auto gate = std::make_unique<QObject>();
        state.measurePingForTesting = [&gate](VpnServer, bool) { return heldLatencyProbe(gate.get(), 150); };
        const std::optional<VpnServer> server = firstConcreteEntry(state);
        QVERIFY(server);
        state._selectedServer = server;
        const int index = state._serverIndex(*server);
        QCoro::Task<> refresh = state._refreshSelectedPing(index);
        QVERIFY(state._selectedPingRefreshing);
        // The running refresh overrides the value passed in, so even a known 40 is hidden. With
        // the second argument set, the short form "..." is used instead.
        QCOMPARE(state._latencyDisplayLabel(40), QStringLiteral("проверка"));
        QCOMPARE(state._latencyDisplayLabel(std::nullopt, true), QStringLiteral("..."));
        gate.reset();
        awaitValue(std::move(refresh));
        QVERIFY(!state._selectedPingRefreshing);
        // The result is recorded like any other sample and can be read back by the index given to
        // the refresh.
        QCOMPARE(state._displayPingAt(index, *server), std::optional<int>(150));
        const QList<Json> logged = loggedEventData(QStringLiteral("vpn.ping.refresh_selected"));
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged[0]["selectedIndex"], Json(index));
        QCOMPARE(logged[0]["pingMs"], Json(150));
        QVERIFY(!logged[0].contains("selectedIsAuto"));
    }

    // While a connect or reconnect is in flight, or the status is between
    // states, no probe and no sweep starts.
    void busyScreenProbesNothing_data()
    {
        QTest::addColumn<int>("busy");
        QTest::newRow("connect in flight") << 0;
        QTest::newRow("reconnect in flight") << 1;
        QTest::newRow("connecting") << 2;
        QTest::newRow("disconnecting") << 3;
    }
    void busyScreenProbesNothing()
    {
        QFETCH(int, busy);
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        int calls = 0;
        // A null gate answers at once, so a probe started by mistake would be counted and would
        // not hang the test.
        state.measurePingForTesting = [&calls](VpnServer, bool) {
            ++calls;
            return heldLatencyProbe(nullptr, 10);
        };
        const std::optional<VpnServer> server = firstConcreteEntry(state);
        QVERIFY(server);
        state._selectedServer = server;
        const int index = state._serverIndex(*server);
        // Each row sets exactly one condition. For busy 2 both flags are false and only the status
        // is connecting, so every condition has to block probes by itself.
        state._connectActionInFlight = busy == 0;
        state._reconnectInFlight = busy == 1;
        if (busy >= 2)
            state._status = busy == 2 ? VpnStatus::connecting : VpnStatus::disconnecting;
        // All four ways to start a probe are awaited. They must return by themselves, without
        // probing and without leaving a mark in the set or the flag.
        awaitValue(state._refreshServerPing(*server, {}));
        awaitValue(state._refreshSelectedPing(index));
        awaitValue(state._measureAllPings(true));
        awaitValue(state._refreshVisibleLatencySample());
        QCOMPARE(calls, 0);
        QVERIFY(loggedEventData(QStringLiteral("vpn.ping.measure_all.start")).isEmpty());
        QVERIFY(state._pingingServerIndexes.isEmpty() && !state._selectedPingRefreshing);
        state._connectActionInFlight = false;
        state._reconnectInFlight = false;
        state._status = VpnStatus::disconnected;
    }

    // The selected automatic entry without a confirmed route: the refresh runs
    // a whole sweep and keeps nothing of its own.
    void selectedAutomaticRunsSweep()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        auto gate = std::make_unique<QObject>();
        // Probes already running wait for the gate. Those the sweep starts after the reset get a
        // null gate and answer at once, so the sweep can finish however many it runs side by side.
        state.measurePingForTesting = [&gate](VpnServer, bool) { return heldLatencyProbe(gate.get(), 90); };
        state._selectedServer = state._currentAutoServer();
        QCoro::Task<> refresh = state._refreshSelectedPing(0);
        QVERIFY(state._selectedPingRefreshing);
        QVERIFY(state._pingSweepRunning);
        // A single catalogue entry reads as in probe while the sweep is held.
        QCOMPARE(state._serverGroupStatusLabel(state._pingCatalog().mid(1, 1), true), QStringLiteral("проверка"));
        gate.reset();
        awaitValue(std::move(refresh));
        QVERIFY(!state._selectedPingRefreshing);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.measure_all.done")).size(), 1);
        // The sweep logs its own end. The refresh adds no event, because no single measurement
        // belongs to the automatic entry.
        QVERIFY(loggedEventData(QStringLiteral("vpn.ping.refresh_selected")).isEmpty());
        QCOMPARE(state._pingSweepCompleted, state._pingSweepTotal);
    }

    // A white-list server without a profile link fails at once as
    // link_missing, which is no value.
    void whitelistWithoutLink()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const VpnServer whitelist = VpnServer::whitelistXhttp();
        QCOMPARE(awaitValue(state._measureServerPingWithAttribution(whitelist)),
                 ServerPingMeasurement::failed(ServerPingFailure::linkMissing));
        awaitValue(state._refreshServerPing(whitelist, {}));
        const int index = state._serverIndex(whitelist);
        // The failure kind is kept but no -1 is stored. The tile therefore shows no value, where a
        // server that did not answer would show "нет ответа".
        QVERIFY(!state._serverPings.contains(index));
        QCOMPARE(state._serverPingFailures.value(index), ServerPingFailure::linkMissing);
        QCOMPARE(state._displayPingAt(index, whitelist), std::nullopt);
    }

    // Answers that come after the screen closed touch nothing.
    void answerAfterClose()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        auto gate = std::make_unique<QObject>();
        auto asked = std::make_shared<int>(0);
        auto answered = std::make_shared<int>(0);
        // The counters are captured as shared pointers because the probes are answered after the
        // screen has closed. `asked` counts starts and `answered` counts ends, so equal counts
        // mean no probe is still held.
        state.measurePingForTesting = [&gate, asked, answered](VpnServer, bool) {
            ++*asked;
            return countedLatencyProbe(gate.get(), 20, answered);
        };
        const std::optional<VpnServer> server = firstConcreteEntry(state);
        QVERIFY(server);
        state._selectedServer = server;
        const auto tile = std::make_shared<TaskEnd>();
        const auto sample = std::make_shared<TaskEnd>();
        noteEnd(state._refreshServerPing(*server, {}), tile);
        // The tile's probe was started while disconnected. The visible sample is asked for as
        // connected, and the status is put back before the screen closes.
        state._status = VpnStatus::connected;
        noteEnd(state._refreshVisibleLatencySample(), sample);
        QVERIFY(state._visibleSampleInFlight);
        state._status = VpnStatus::disconnected;
        // The screen must close before the gate opens. In the other order the answers would arrive
        // while it is still open and the test would prove nothing. `state` is not used after this
        // line.
        home.closeScreen();
        gate.reset();
        // Every probe has answered, and both have ended.
        QTRY_VERIFY(*answered == *asked && tile->done && sample->done);
        // Both the tile and the visible sample must have had a probe in flight, otherwise the
        // empty logs below would pass without any late answer.
        QVERIFY(*asked >= 2);
        QCOMPARE(tile->failure, QString());
        QCOMPARE(sample->failure, QString());
        // The tasks end without an error and without a log entry: a late answer is dropped quietly
        // and not reported as a failure.
        QVERIFY(loggedEventData(QStringLiteral("vpn.ping.refresh_server")).isEmpty());
        QVERIFY(loggedEventData(QStringLiteral("vpn.ping.visible_sample")).isEmpty());
        QVERIFY(loggedEvents(QStringLiteral("app.task_failed")).isEmpty());
    }

    // Samples of the shown server asked for while one is in flight: none runs
    // beside it, and one more is taken once it has answered, of the server
    // shown then.
    void sampleAskedDuringAnotherFollowsIt_data()
    {
        QTest::addColumn<int>("asks");
        QTest::addColumn<bool>("reselect"); // another entry is selected meanwhile
        QTest::newRow("once, same server") << 1 << false;
        QTest::newRow("once, another server") << 1 << true;
        // Requests are not queued one by one. Three asks while the first sample is held lead to
        // two probes in all, not four.
        QTest::newRow("three times, one follows") << 3 << false;
    }
    void sampleAskedDuringAnotherFollowsIt()
    {
        QFETCH(int, asks);
        QFETCH(bool, reselect);
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QList<VpnServer> concrete;
        for (const VpnServer &server : state._pingCatalog())
            if (server.host && server.port && server.serverTag != QStringLiteral("MOBILE_RESCUE"))
                concrete << server;
        QVERIFY(concrete.size() >= 2);
        const VpnServer first = concrete.at(0);
        const VpnServer then = reselect ? concrete.at(1) : first;
        // The first probe answers 30 once its gate goes; any later one 40 at once.
        auto gate = std::make_unique<QObject>();
        QList<VpnServer> probed;
        // The server is appended before the size is read, so a size of 1 means the first call. The
        // list also records which server each probe was for.
        state.measurePingForTesting = [&gate, &probed](VpnServer server, bool) {
            probed << server;
            return probed.size() == 1 ? heldLatencyProbe(gate.get(), 30) : heldLatencyProbe(nullptr, 40);
        };
        state._selectedServer = first;
        state._status = VpnStatus::connected;
        const auto sample = std::make_shared<TaskEnd>();
        noteEnd(state._refreshVisibleLatencySample(), sample);
        QVERIFY(state._visibleSampleInFlight);
        state._selectedServer = then;
        // Each ask returns although the first probe is still held, so awaiting them here cannot
        // block. They only leave a wish for one more sample.
        for (int i = 0; i < asks; ++i)
            awaitValue(state._refreshVisibleLatencySample());
        QCOMPARE(probed.size(), 1);
        QVERIFY(!sample->done);

        gate.reset();
        // The follow-up sample may still be running when the first task is done, so the second
        // probe, its log entry and the cleared flag are waited for separately.
        QTRY_VERIFY(sample->done);
        QTRY_COMPARE(probed.size(), 2);
        QTRY_VERIFY(loggedEventData(QStringLiteral("vpn.ping.visible_sample")).size() == 2
                    && !state._visibleSampleInFlight);
        QCOMPARE(sample->failure, QString());
        // Checked again once everything has settled, to catch a third probe.
        QCOMPARE(probed.size(), 2);
        QCOMPARE(probed.at(0).selectionKey(), first.selectionKey());
        QCOMPARE(probed.at(1).selectionKey(), then.selectionKey());
        const QList<Json> logged = loggedEventData(QStringLiteral("vpn.ping.visible_sample"));
        QCOMPARE(logged[0]["index"], Json(state._serverIndex(first)));
        QCOMPARE(logged[0]["pingMs"], Json(30));
        QCOMPARE(logged[1]["index"], Json(state._serverIndex(then)));
        QCOMPARE(logged[1]["pingMs"], Json(40));
        // The follow-up reads the selection when it starts. With another entry selected, 30 and 40
        // land in separate histories. With the same entry both are in one, oldest first.
        if (reselect) {
            QCOMPARE(state._serverPingHistory.value(state._serverIndex(first)), QList<int>{30});
            QCOMPARE(state._serverPingHistory.value(state._serverIndex(then)), QList<int>{40});
        } else {
            QCOMPARE(state._serverPingHistory.value(state._serverIndex(first)), (QList<int>{30, 40}));
        }
        QVERIFY(loggedEvents(QStringLiteral("app.task_failed")).isEmpty());
        state._status = VpnStatus::disconnected;
    }

    // The status word and colour of a group header.
    void groupStatus()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QList<VpnServer> group;
        for (const VpnServer &server : state._pingCatalog())
            if (server.host && server.port && server.serverTag != QStringLiteral("MOBILE_RESCUE") && group.size() < 2)
                group << server;
        QVERIFY(group.size() == 2);
        const QColor accent(0x20, 0x60, 0xa0);

        // The second argument decides first: without it the group is unavailable, whatever its
        // servers have recorded. With it and no samples the group counts as not checked.
        QCOMPARE(state._serverGroupStatusLabel(group, false), QStringLiteral("недоступно"));
        QCOMPARE(state._serverGroupStatusColor(QStringLiteral("недоступно"), accent, true), VelinorColors::textMuted());
        QCOMPARE(state._serverGroupStatusLabel(group, true), QStringLiteral("не проверен"));
        QCOMPARE(state._serverGroupStatusColor(QStringLiteral("не проверен"), accent, true),
                 VelinorColors::textSecondary());

        // A check that timed out says so; a server that did not answer is "нет ответа".
        state._recordPingSample(state._serverIndex(group[0]), group[0], -1, ServerPingFailure::timeout);
        QCOMPARE(state._serverGroupStatusLabel(group, true), QStringLiteral("таймаут"));
        QCOMPARE(state._serverGroupStatusColor(QStringLiteral("таймаут"), accent, true), VelinorColors::textSecondary());
        // The sample is -1 as before, and only the failure kind changes the word and the colour. A
        // timeout keeps the neutral colour, while no answer is shown as an error.
        state._recordPingSample(state._serverIndex(group[0]), group[0], -1, ServerPingFailure::noResponse);
        QCOMPARE(state._serverGroupStatusLabel(group, true), QStringLiteral("нет ответа"));
        QCOMPARE(state._serverGroupStatusColor(QStringLiteral("нет ответа"), accent, true), VelinorColors::error());

        // One answer is enough for the group: the 130 of the second server outweighs the failure
        // of the first.
        state._recordPingSample(state._serverIndex(group[1]), group[1], 130, std::nullopt);
        const QString best = state._serverGroupStatusLabel(group, true);
        QCOMPARE(best, QStringLiteral("лучший ≈130ms"));
        // The colour follows the number in the label, and 130 lies in the warning band. A label
        // without a number, as on the next line, gets the success colour.
        QCOMPARE(state._serverGroupStatusColor(best, accent, true), VelinorColors::warning());
        QCOMPARE(state._serverGroupStatusColor(QStringLiteral("лучший"), accent, true), VelinorColors::success());
        // With the last argument false the header is muted even though the group has a good value.
        QCOMPARE(state._serverGroupStatusColor(best, accent, false), VelinorColors::textMuted());

        // A running probe takes precedence over the best value already known.
        state._pingingServerIndexes.insert(state._serverIndex(group[0]));
        QCOMPARE(state._serverGroupStatusLabel(group, true), QStringLiteral("проверка"));
        const QColor lighter = state._serverGroupStatusColor(QStringLiteral("проверка"), accent, true);
        // The accent moves 18 percent of the way to white. Red goes from 32 to 32 + 223 * 0.18,
        // which is 72, and blue from 160 to 177.
        QCOMPARE(lighter.red(), qRound(0x20 + (255 - 0x20) * 0.18));
        QCOMPARE(lighter.blue(), qRound(0xa0 + (255 - 0xa0) * 0.18));
        state._pingingServerIndexes.clear();
        // The refresh of the selected server hides only the number, while a probe of a group
        // member replaces the whole label. The set is cleared first because that probe would win.
        state._selectedPingRefreshing = true;
        QCOMPARE(state._serverGroupStatusLabel(group, true), QStringLiteral("лучший ..."));
        QCOMPARE(state._serverGroupStatusColor(QStringLiteral("лучший ..."), accent, true), VelinorColors::success());
        state._selectedPingRefreshing = false;
    }
};

VELINOR_TEST(TstHomeLatency)
#include "tst_home_latency.moc"
