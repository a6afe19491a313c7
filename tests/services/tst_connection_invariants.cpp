// Seeded interleavings of connects, disconnects, reconnects, white-list starts,
// engine faults, slow, failing or overlapping proxy scripts, a white-list start
// turned off and on again while the core stops, a late event of the white-list
// core, a keyring that holds its writes, 401s to two API clients at once and
// a home screen left during its reconnect, on the fake engine, the fake
// PowerShell registry, the fake native core and the fake backend, in virtual
// time. A quiet point comes once nothing the seed started is in flight
// (operations, engine exits, proxy scripts, core calls, timers); there, and
// for a settle period after it, what the client says must be what the machine
// does: the engine, the proxy, the white-list core, the stored sign-in and
// the server the screen shows against the document the engine runs. Each
// seed counts what it reached; a batch that reaches a state too seldom fails.
// Every tenth seed runs the fake engine and the fake PowerShell as programs;
// the others serve them in process (same record, scenario and registry
// model), on a shorter product time, with the fakes' delays drawn from the
// seed, so that a replay replays the interleaving.
//
// Each seed runs on a rig of its own (a fresh home, services and fakes, the
// clock reset), so that it does not depend on the seeds run before it, and
// within a bound of wall time: a seed that does not settle in it fails with
// its schedule, what is in flight and the state, and the batch goes on.
//
// VELINOR_INVARIANT_SEEDS=N runs N seeds (300 by default; 0 none), from
// VELINOR_INVARIANT_FIRST (1); VELINOR_INVARIANT_SEED=S replays one. A
// failing seed prints its schedule and how to replay it, alone and in its
// batch. CTest runs the 300 in entries of 50.
#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/bounded_process.h"
#include "platform/preference_store.h"
#include "platform/sing_box_engine.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/api_service.h"
#include "services/diagnostic_log_service.h"
#include "services/routing_service.h"
#include "services/storage_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "services/whitelist_xhttp_vpn_service.h"
#include "support/account_backend.h"
#include "support/await.h"
#include "support/fake_native_core.h"
#include "support/home_fixture.h"
#include "support/in_memory_secret_store.h"
#include "support/in_process_fakes.h"
#include "support/orchestrator_bench.h"
#include "support/session_backend.h"
#include "support/session_keys.h"
#include "support/subscription_bodies.h"
#include "support/test_runner.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <functional>
#include <qcoro/qcorotimer.h>
#include <random>
#include <set>

namespace {
using namespace std::chrono_literals;

const Json kInvUserProxy{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}};
const QString kInvProfileToken = QStringLiteral("INVWLTOKEN");
// Product delays run at this share of their length: the scripts' limits stay
// well above what a fake PowerShell run takes on a busy machine.
const double kInvDelayScale = qEnvironmentVariableIsSet("VELINOR_INVARIANT_SCALE") ? qEnvironmentVariable("VELINOR_INVARIANT_SCALE").toDouble() : 0.1;
// With the programs served in process no limit races a process start; the
// limits on loopback requests stay a few milliseconds at the least.
const double kInvInProcessScale = 0.02;
// How long (product time) the invariants must keep holding after a quiet point.
constexpr auto kInvSettle = 3000ms;
// The wall time a seed may take to run its schedule and reach its quiet
// points, and then to end what it started (its holds released). A batch of
// 50 seeds takes about two minutes on a busy machine: with a seed that never
// settles it still ends well inside QtTest's function limit.
constexpr int kInvSeedBoundMs = 60000;
constexpr int kInvEndBoundMs = 20000;
// Less than this left of a batch's time starts no more seeds.
constexpr int kInvLeastBoundMs = 15000;

// Seeds that run the fake engine and the fake PowerShell as programs.
bool invRealPrograms(quint32 seed) { return seed % 10 == 0; }

VpnServer invWhitelistServer()
{
    return VpnServer(QStringLiteral("БС"), QStringLiteral("🏳"), QStringLiteral("XHTTP"),
                     QString::fromLatin1(VpnServer::kTagWhitelistXhttp), false, std::nullopt, std::nullopt,
                     std::nullopt, QStringLiteral("finland"));
}

const QStringList kInvHosts{QStringLiteral("127.0.0.5"), QStringLiteral("127.0.0.6")};
const ConnectionMode kInvModes[] = {ConnectionMode::proxy, ConnectionMode::systemProxy, ConnectionMode::tun};

// Stages of the two roads where a step can land, and two moments of the
// machine: the backend stopping a running engine, the white-list core asked
// to stop.
const QStringList kInvEngineStages{QStringLiteral("connect_requested"),        QStringLiteral("subscription_links_loaded"),
                                   QStringLiteral("custom_rules_loaded"),      QStringLiteral("custom_rule_ip_hints_resolved"),
                                   QStringLiteral("windows_admin_checked"),    QStringLiteral("platform_backend_starting"),
                                   QStringLiteral("windows_connect_return"),   QStringLiteral("windows_fallback_return")};
const QStringList kInvWhitelistStages{QStringLiteral("whitelist_starting"), QStringLiteral("whitelist_connect_return"),
                                      QStringLiteral("whitelist_route_ready")};
const QString kInvWhitelistStopped = QStringLiteral("whitelist_stopped");
const QString kInvEngineStopping = QStringLiteral("engine_stopping");
const QString kInvCoreStopping = QStringLiteral("core_stopping");
// The white-list profile asked of the backend; the enable script of a
// system-proxy connect started (served in process only).
const QString kInvProfileLoading = QStringLiteral("profile_loading");
const QString kInvProxyEnabling = QStringLiteral("proxy_enabling");
// A start that answers false stops its engine (served in process only).
const QString kInvStartFailing = QStringLiteral("start_failing");
// The backend's start clears engines of ours left running, before its own
// starts (served in process only; met by fixed rows, never drawn).
const QString kInvOwnedEnginesClearing = QStringLiteral("owned_engines_clearing");
// A take-back script of the system proxy started (served in process only;
// fixed rows only).
const QString kInvTakeBackRunning = QStringLiteral("take_back_running");

struct InvariantRig;

// Runs the event loop until the condition holds (polled every `pollMs`) or the
// guard ends; whether it holds. Unlike QTest::qWaitFor it never sleeps between
// polls, so the engine's and the scripts' events are handled as they come.
bool invWaitUntil(const std::function<bool()> &condition, int guardMs = 120000, int pollMs = 1)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(pollMs);
    guard.start(guardMs);
    loop.exec();
    return condition();
}

// Runs the task on its own and the event loop until it ends or the guard
// does; whether it ended. One that never ends is left running.
bool invAwaitFor(QCoro::Task<> task, int guardMs)
{
    auto ended = std::make_shared<bool>(false);
    detachLogged([](QCoro::Task<> task, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
        }
        *ended = true;
    }(std::move(task), ended), "invariant_end");
    return invWaitUntil([ended] { return *ended; }, guardMs);
}

// One kind of operation: what it does with its parameter.
struct InvariantOp {
    const char *name;
    int weight;
    int params;  // the parameter is drawn from [0, params)
    std::function<QCoro::Task<>(InvariantRig &, int)> run;
    std::function<QString(int)> describe;
};

const QList<InvariantOp> &invariantOps();

// When a step's operation starts.
enum class InvTrigger {
    now,     // at once, beside whatever runs
    quiet,   // once everything has settled (the invariants are checked first)
    stage,   // when an attempt reaches a stage (or the machine a moment), else once everything settled
    pause,   // after a virtual pause
};

struct InvariantStep {
    int op = 0;
    int param = 0;
    InvTrigger trigger = InvTrigger::now;
    QString stage;
    int pauseMs = 0;
};

QString invTriggerText(const InvariantStep &step)
{
    switch (step.trigger) {
    case InvTrigger::now:
        return QStringLiteral("now");
    case InvTrigger::quiet:
        return QStringLiteral("after quiet");
    case InvTrigger::stage:
        return QStringLiteral("at stage ") + step.stage;
    case InvTrigger::pause:
        return QStringLiteral("after %1 ms").arg(step.pauseMs);
    }
    return QString();
}

// The least count of `trials` tries, each reaching a state with chance
// `share`, that falls short only with a chance of at most one in a million.
int invChanceFloor(int trials, double share)
{
    constexpr double kFalseAlarm = 1e-6;
    if (trials <= 0 || share <= 0)
        return 0;
    if (share >= 1)
        return trials;
    // The binomial's lower tail, term by term in logarithms (long runs).
    const double n = trials;
    double below = 0;
    int k = 0;
    for (; k < trials; ++k) {
        const double logTerm = std::lgamma(n + 1) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1) + k * std::log(share)
                               + (n - k) * std::log1p(-share);
        below += std::exp(logTerm);
        if (below > kFalseAlarm)
            break;
    }
    return k;
}

// What one seed, or a batch of seeds, reached.
struct InvReached {
    int engineConnected = 0;   // connected by an engine
    int whitelistActive = 0;   // connected on the white-list road
    int systemProxySet = 0;    // the registry pointed at our engine
    int error = 0;             // the status error
    int refreshInFlight = 0;   // a device-session refresh ran
    int startDuringStop = 0;   // a white-list start began while a stop of the core ran
    int enableOvertaken = 0;   // a disconnect or a connect came while an enable script ran
    int startFailing = 0;      // a start answering false stopped its engine
    int startThrowing = 0;     // ... one whose start raised
    int stagesDrawn = 0;       // steps waiting for a stage or moment
    int stagesMet = 0;         // ... that met it

    void add(const InvReached &seed)
    {
        engineConnected += seed.engineConnected > 0;
        whitelistActive += seed.whitelistActive > 0;
        systemProxySet += seed.systemProxySet > 0;
        error += seed.error > 0;
        refreshInFlight += seed.refreshInFlight > 0;
        startDuringStop += seed.startDuringStop > 0;
        enableOvertaken += seed.enableOvertaken > 0;
        startFailing += seed.startFailing > 0;
        startThrowing += seed.startThrowing > 0;
        stagesDrawn += seed.stagesDrawn;
        stagesMet += seed.stagesMet;
    }
    // Another batch's totals.
    void merge(const InvReached &batch)
    {
        engineConnected += batch.engineConnected;
        whitelistActive += batch.whitelistActive;
        systemProxySet += batch.systemProxySet;
        error += batch.error;
        refreshInFlight += batch.refreshInFlight;
        startDuringStop += batch.startDuringStop;
        enableOvertaken += batch.enableOvertaken;
        startFailing += batch.startFailing;
        startThrowing += batch.startThrowing;
        stagesDrawn += batch.stagesDrawn;
        stagesMet += batch.stagesMet;
    }
    Json toJson() const
    {
        return Json{{"engineConnected", engineConnected}, {"whitelistActive", whitelistActive},
                    {"systemProxySet", systemProxySet},   {"error", error},
                    {"refreshInFlight", refreshInFlight}, {"startDuringStop", startDuringStop},
                    {"enableOvertaken", enableOvertaken}, {"startFailing", startFailing},
                    {"startThrowing", startThrowing},     {"stagesDrawn", stagesDrawn},
                    {"stagesMet", stagesMet}};
    }
    static InvReached fromJson(const Json &data)
    {
        InvReached out;
        out.engineConnected = data.value("engineConnected", 0);
        out.whitelistActive = data.value("whitelistActive", 0);
        out.systemProxySet = data.value("systemProxySet", 0);
        out.error = data.value("error", 0);
        out.refreshInFlight = data.value("refreshInFlight", 0);
        out.startDuringStop = data.value("startDuringStop", 0);
        out.enableOvertaken = data.value("enableOvertaken", 0);
        out.startFailing = data.value("startFailing", 0);
        out.startThrowing = data.value("startThrowing", 0);
        out.stagesDrawn = data.value("stagesDrawn", 0);
        out.stagesMet = data.value("stagesMet", 0);
        return out;
    }
    QString text(int seeds) const
    {
        return QStringLiteral("%1 seeds reached: connected by engine %2, white-list active %3, system proxy set %4, "
                              "error %5, refresh in flight %6, white-list start during a core stop %7, "
                              "enable overtaken %8, start answering false %9 (raising %10); stage triggers met %11 of %12")
            .arg(seeds)
            .arg(engineConnected)
            .arg(whitelistActive)
            .arg(systemProxySet)
            .arg(error)
            .arg(refreshInFlight)
            .arg(startDuringStop)
            .arg(enableOvertaken)
            .arg(startFailing)
            .arg(startThrowing)
            .arg(stagesMet)
            .arg(stagesDrawn);
    }
    // The states the mix is written to reach. Each floor is the count a
    // healthy batch falls under by chance only once in a million batches
    // (the lower tail of the binomial for the share the mix reaches), so a
    // long run of batches does not trip it by chance, while a mix that
    // stops reaching a state fails. Empty when every floor holds. A white-
    // list start during a core stop, an overtaken enable and a start that
    // raised are counted only.
    QStringList belowFloors(int seeds) const
    {
        QStringList out;
        auto floor = [&](const char *name, int count, int trials, double share) {
            const int least = invChanceFloor(trials, share);
            if (count < least)
                out << QStringLiteral("%1 reached %2 times in %3 tries, under its floor of %4")
                           .arg(QLatin1String(name))
                           .arg(count)
                           .arg(trials)
                           .arg(least);
        };
        // Shares well under what an idle machine reaches: a loaded one
        // reaches fewer stages and connects in time less often. Over the
        // 300 seeds of a run's entries each floor is above nought (error 12,
        // refresh 5, start answering false 5, stage triggers 15 of 196).
        floor("connected by engine", engineConnected, seeds, 0.3);
        floor("white-list active", whitelistActive, seeds, 0.25);
        floor("system proxy set", systemProxySet, seeds, 0.25);
        floor("error", error, seeds, 0.12);
        floor("refresh in flight", refreshInFlight, seeds, 0.08);
        floor("start answering false", startFailing, seeds, 0.08);
        floor("stage triggers met", stagesMet, stagesDrawn, 0.2);
        return out;
    }
};

// The bench, the faults it can be given and what it saw.
struct InvariantRig {
    OrchestratorBench bench{true};
    std::shared_ptr<FakeNativeCore> core = FakeNativeCore::install();
    InProcessFakes fakes{bench.engine.engine, bench.powershell};
    VpnService &vpn = bench.vpn;
    VpnServiceWindows &backend = bench.engine.windows;
    // The device session on the backend, and a second API client beside the
    // application's (a screen's own).
    std::unique_ptr<SessionBackend> session;
    std::unique_ptr<ApiService> secondApi;
    // The home screen, shown once an operation needs it; the state of one
    // left while its reconnect runs.
    Json screenProfile;
    std::unique_ptr<QWidget> window;
    QPointer<VpnScreen> screen;
    QPointer<VpnScreenState> leftState;
    // The operations that run now, by name.
    int running = 0;
    QStringList runningOps;
    // The seed's wall time: every wait of the seed ends with it.
    int boundMs = kInvSeedBoundMs;
    QDeadlineTimer deadline;
    // Fake PowerShell scripts a step holds on their go files.
    QStringList heldScripts;
    std::optional<InvariantStep> pendingAtStage;
    // A step an operation lands at a stage or moment of its own.
    std::optional<InvariantStep> opAtStage;
    std::function<void(const InvariantStep &)> launch;
    // Engines by pid, with the attempt that started them.
    QHash<qint64, qint64> attemptOfPid;
    qint64 logOffset = 0;
    // Connect requests, disconnects and engine starts in log order.
    qint64 logLines = 0;
    qint64 lastDisconnectLine = 0;
    QHash<qint64, qint64> requestedAtLine;
    qsizetype coreCallsAtStart = 0;
    // The core runs: a start or a stop takes effect as it is answered.
    bool coreUp = false;
    int stopsRunning = 0;
    // The core reported itself up after its last stop (a late event).
    bool lateCoreUp = false;
    // Stages that hold an attempt for a virtual pause: stage -> ms.
    QHash<QString, int> holds;
    // The next white-list profile comes after this (product time); later ones
    // after a jitter.
    std::chrono::milliseconds nextProfileDelay{0};
    int profilesAsked = 0;
    // Whether the white-list profile is cached as the seed begins, when not
    // drawn from the seed (a fixed row that needs a start to load it).
    std::optional<bool> profileCached;
    // Fixed rows: a step that waits for a stage is armed before the step
    // ahead of it is launched, so that a stage that step reaches at once is met.
    bool armStagesEarly = false;
    // The share of product delays this seed runs at.
    double seedScale = kInvInProcessScale;
    // Steps that run part of a seed at a slower scale; they can overlap, and
    // the slowest held wins until the last of them ends.
    std::multiset<double> heldScales;
    void beginScale(double scale)
    {
        heldScales.insert(scale);
        Clock::setDelayScaleForTesting(*heldScales.rbegin());
    }
    void endScale(double scale)
    {
        if (const auto held = heldScales.find(scale); held != heldScales.end())
            heldScales.erase(held);
        Clock::setDelayScaleForTesting(heldScales.empty() ? seedScale : *heldScales.rbegin());
    }
    [[nodiscard]] auto holdScale(double scale)
    {
        beginScale(scale);
        return qScopeGuard([this, scale] { endScale(scale); });
    }
    void beginOp(const QString &name)
    {
        ++running;
        runningOps << name;
    }
    void endOp(const QString &name)
    {
        --running;
        runningOps.removeOne(name);
    }
    // Runs the event loop until the condition holds or the seed's time is up.
    bool waitUntil(const std::function<bool()> &condition, int pollMs = 1)
    {
        return invWaitUntil(condition, int(qBound(qint64(0), deadline.remainingTime(), qint64(boundMs))), pollMs);
    }
    bool outOfTime() const { return deadline.hasExpired(); }
    // Told (on the next turn) when the next enable script starts.
    std::function<void()> onEnableStart;
    // The core's next stop is held: answered once the core is asked to start
    // again, or after this long (product time).
    std::optional<std::chrono::milliseconds> holdStop;
    QTimer stopRelease;
    // The fakes' delays, drawn from the seed.
    std::mt19937 timing;
    // The proxy the user set: a take-back without a record can only turn
    // ours off, so after one the user's own is none.
    Json userProxy = kInvUserProxy;
    InvReached reached;
    // Named states the seed reached beside the counts (what the fixed rows
    // are written for): "<operation> at <stage or moment>" for a step landed
    // there, "<operation> during <what ran>" for one begun while it ran, and
    // a few of the machine's own.
    QSet<QString> marks;
    // White-list profile requests whose reply has not gone out yet.
    int profilesLoading = 0;
    // Stages that hold an attempt until a condition holds (within the seed's bound).
    QHash<QString, std::function<bool()>> holdUntil;
    // What broke at the moment a status was published.
    QStringList published;
    QObject seedContext;
    QTimer watch;

    InvariantRig()
    {
        Clock::setDelayScaleForTesting(kInvDelayScale);
        VpnServiceWindows::setTunSupportedForTesting(true);
        // Seeds reach the start-up limit and the watchdog on purpose, with
        // engines served in process too: the product's own. An engine given a
        // start-up fault raises there, inside the start. A real program is
        // held to it only when it keeps its controller silent: one that is
        // merely slow on a busy machine is waited for.
        VpnServiceWindows::setStartupLimitForTesting([this](qint64 pid) {
            if (fakes.startupFails(pid))
                throw std::runtime_error("the engine's start-up check raised");
            if (pid < InProcessFakes::kFirstPid && !FakeSingBox::holdsPastStartup(pid))
                return kProgramLimitOutOfReach;
            return std::chrono::milliseconds(0);
        });
        VpnService::setConnectWatchdogLimitForTesting(nullptr);
        VpnService::setWhitelistCoreAwayLimitForTesting(nullptr);
        core->eventsAfter(QStringLiteral("startVless"), {FakeNativeCore::status(QStringLiteral("CONNECTED"))});
        core->eventsAfter(QStringLiteral("stopVless"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED"))});
        core->script(QStringLiteral("getConnectedServerDelay"), {FakeNativeCore::Answer::of(42)});
        bench.init();
        launch = [this](const InvariantStep &step) { detachLogged(runStep(step), "invariant_step"); };
        // What runs at the moment a status is published.
        QObject::connect(&vpn, &VpnService::statusChanged, &seedContext, [this](VpnStatus status) { onPublished(status); });
        // A step waiting for the backend to stop a running engine, or for the
        // core to be asked to stop, lands right then.
        QObject::connect(&backend, &VpnServiceWindows::statusChanged, &seedContext, [this](VpnStatus status) {
            if (status == VpnStatus::disconnecting && backend._process)
                meetMoment(kInvEngineStopping);
        });
        core->onCall = [this](const QString &method) {
            if (method == QLatin1String("stopVless")) {
                ++stopsRunning;
                if (holdStop)
                    Clock::start(stopRelease, *std::exchange(holdStop, std::nullopt));
                meetMoment(kInvCoreStopping);
            } else if (method == QLatin1String("startVless")) {
                // Only for the attempt that holds the white-list road: a
                // disconnect or an engine connect took it from every start before.
                if (vpn.whitelistRoadAttemptId() == 0)
                    published << QStringLiteral("the white-list core was asked to start after its road was taken "
                                                "(active attempt %1)").arg(vpn.activeConnectAttemptId());
                if (core->hangingCalls > 0)
                    QTimer::singleShot(0, &seedContext, [this] { releaseStop(); });
            }
        };
        // A stop reports the core down only when it was up, or when the
        // service took it for up (its start call may not have arrived yet).
        core->onAnswer = [this](const QString &method) {
            const WhitelistXhttpVpnService *service = whitelistService();
            const bool wasUp = coreUp || lateCoreUp || (service && service->nativeActive());
            if (method == QLatin1String("stopVless")) {
                --stopsRunning;
                if (profilesLoading > 0)
                    marks << QStringLiteral("a core stop ended during a profile load");
            }
            if (method == QLatin1String("startVless") || method == QLatin1String("stopVless")) {
                coreUp = method == QLatin1String("startVless");
                lateCoreUp = false;
            }
            return method != QLatin1String("stopVless") || wasUp;
        };
        stopRelease.setSingleShot(true);
        QObject::connect(&stopRelease, &QTimer::timeout, &seedContext, [this] { core->releaseHanging(); });
        fakes.onScriptStart = [this](const QString &script) {
            if (script == QLatin1String("kill-owned-singbox"))
                meetMoment(kInvOwnedEnginesClearing);
            if (script == QLatin1String("system-proxy-disable"))
                meetMoment(kInvTakeBackRunning);
            if (script != QLatin1String("system-proxy-enable"))
                return;
            if (onEnableStart)
                QTimer::singleShot(0, &seedContext, std::exchange(onEnableStart, nullptr));
            meetMoment(kInvProxyEnabling);
        };
        // The backend's current attempt stops its own engine: its start is
        // answering false (a start-up time-out, a fatal line, a raised error).
        fakes.onTerminate = [this](qint64 pid) {
            const auto &attempt = backend._currentAttempt;
            if (attempt && attempt->pid == pid && attempt->generation == backend._currentGeneration && !backend._process) {
                reached.startFailing = 1;
                if (fakes.startupFails(pid)) {
                    reached.startThrowing = 1;
                    // That engine ignores the stop: its stop waits the whole
                    // grace at full product time (the wait is timed as it
                    // starts), so a connect landing now sets its proxy before
                    // the raised start goes on.
                    beginScale(1.0);
                    QTimer::singleShot(0, &seedContext, [this] { endScale(1.0); });
                }
                meetMoment(kInvStartFailing);
            }
        };
        // A core that reports itself down after a late up event (one that
        // came while a stop was on its way) is down.
        QObject::connect(vpn.whitelistXhttpService.get(), &WhitelistTransport::statusChanged, &seedContext,
                         [this](const VlessStatus &status) {
                             if (status.connectionState().value() == VlessConnectionState::disconnected)
                                 lateCoreUp = false;
                         });
        QObject::connect(&watch, &QTimer::timeout, &seedContext, [this] {
            if (ApiService::refreshInFlight())
                reached.refreshInFlight = 1;
            if (bench.home.secrets->heldWrites() > 0)
                marks << QStringLiteral("a keyring write held");
        });
        watch.setInterval(1);
        if (!bench.api)
            return;
        // Signed in, with a profile whose subscription the home screen lists.
        session = std::make_unique<SessionBackend>(*bench.api);
        signIn();
        subscription_bodies::serve(*bench.api);
        screenProfile = trialProfile(bench.api->baseUrl(QStringLiteral("localhost")).toString(),
                                     QDateTime(QDate(2027, 12, 31), QTime(0, 0), Qt::UTC), 365);
        QStringList screenLinks = json::stringList(screenProfile["subscription"]["app_connection_links"]);
        for (int host = 1; host <= 3; ++host)
            screenLinks << OrchestratorBench::link(QStringLiteral("10.7.0.%1").arg(host), 443);
        screenProfile["subscription"]["app_connection_links"] = json::fromStringList(screenLinks);
        // The profile for the current access token; 401 for any other.
        bench.api->on("GET", QString::fromLatin1(SessionBackend::kProfilePath), [this](const RecordedRequest &request) {
            const QByteArray bearer = request.header("Authorization");
            const bool valid = !session->access.isEmpty() && bearer == "Bearer " + session->access.toUtf8();
            FakeReply reply = valid ? FakeReply::json(screenProfile) : FakeReply::error(401, "unauthorized");
            reply.held = session->holdProfiles;
            return reply;
        });
        secondApi = std::make_unique<ApiService>();
        // The white-list profile.
        bench.api->on("GET", QStringLiteral("/wlp/") + kInvProfileToken, [this](const RecordedRequest &) {
            FakeReply reply = FakeReply::text(whitelistXhttpProfileBody(), "application/json");
            reply.delay = Clock::scaled(std::exchange(nextProfileDelay, jitter()));
            ++profilesAsked;
            // A start loads its profile when none is cached (else this is
            // the quiet refresh beside a start from the cache) until its
            // reply goes out.
            if (!bench.home.secrets->values.contains(profileCacheKey())) {
                ++profilesLoading;
                QTimer::singleShot(reply.delay, &seedContext, [this] { --profilesLoading; });
            }
            meetMoment(kInvProfileLoading);
            return reply;
        });
        awaitValue(RoutingService::setActiveMode(ConnectionMode::proxy));
    }
    ~InvariantRig()
    {
        VpnServiceWindows::setStartupLimitForTesting(nullptr);
        core->onCall = nullptr;
        core->onAnswer = nullptr;
        fakes.onScriptStart = nullptr;
        fakes.onTerminate = nullptr;
    }

    bool screenSettled() const
    {
        if (leftState)
            return false;
        if (!screen)
            return true;
        const VpnScreenState &state = *screen->state();
        return !state._userLoading && !state._reconnectInFlight && !state._connectActionInFlight;
    }
    void showScreen() { screen = showHomeScreenIn(window); }
    // The screen goes; its state stays while a reconnect of it runs.
    void leaveScreen()
    {
        if (screen)
            leftState = screen->state();
        window.reset();
    }

    QString profileLink() const
    {
        return bench.api->baseUrl().toString() + QStringLiteral("/wlp/") + kInvProfileToken;
    }
    // The next profile comes after `delay`, a product delay.
    void serveProfile(std::chrono::milliseconds delay = 0ms) { nextProfileDelay = delay; }
    static QStringList links()
    {
        QStringList out;
        for (const QString &host : kInvHosts)
            out << OrchestratorBench::link(host);
        return out;
    }
    // A delay of a fake, drawn from the seed: none half of the time, else up
    // to 400 ms of product time (under the shortest script limit).
    std::chrono::milliseconds jitter()
    {
        const quint32 draw = timing();
        return draw % 2 ? 0ms : std::chrono::milliseconds(1 + (draw >> 1) % 400);
    }
    // Whether the white-list profile is cached when the seed begins comes
    // from the seed, not from the seeds run before it in the process: three
    // in four start with it cached (a start then reaches the core at once).
    void primeProfileCache(quint32 seed)
    {
        QHash<QString, QString> &stored = bench.home.secrets->values;
        for (auto it = stored.begin(); it != stored.end();)
            it = it.key().startsWith(QLatin1String(WhitelistXhttpVpnService::kCacheKeyPrefix)) ? stored.erase(it) : ++it;
        if (!profileCached.value_or(std::mt19937(seed ^ 0x5bd1e995u)() % 4 != 2))
            return;
        stored.insert(profileCacheKey(),
                      WhitelistXhttpVpnService::extractConfig(QString::fromUtf8(whitelistXhttpProfileBody()),
                                                              invWhitelistServer().profileSelector));
    }
    QString profileCacheKey() const
    {
        return WhitelistXhttpVpnService::_cacheKey(profileLink(), invWhitelistServer().profileSelector);
    }
    // The core's next stops answer after `delay` (product time), then the
    // core reports itself down.
    void scriptCoreStop(std::chrono::milliseconds delay)
    {
        core->script(QStringLiteral("stopVless"), {FakeNativeCore::Answer::of(Json(), delay)});
    }
    // The core's next stop is answered once the core is asked to start again,
    // or after `atMost` (product time); later ones after a jitter.
    void holdCoreStop(std::chrono::milliseconds atMost)
    {
        core->script(QStringLiteral("stopVless"), {FakeNativeCore::Answer::hanging(), FakeNativeCore::Answer::of(Json(), jitter())});
        holdStop = atMost;
    }
    void releaseStop()
    {
        stopRelease.stop();
        core->releaseHanging();
    }

    // A fresh start for a seed: nothing runs, the user's own proxy is set.
    // `realPrograms`: the fake engine and PowerShell run as programs.
    void beginSeed(quint32 seed = 1, bool realPrograms = true)
    {
        deadline.setRemainingTime(boundMs);
        fakes.setEnabled(!realPrograms);
        seedScale = realPrograms ? kInvDelayScale : kInvInProcessScale;
        heldScales.clear();
        Clock::setDelayScaleForTesting(seedScale);
        timing.seed(seed * 2654435761u + 17);
        fakes.jitter = [this] { return jitter(); };
        userProxy = kInvUserProxy;
        bench.powershell.setState(Json{{"admin", true}, {"registry", userProxy}});
        PreferenceStore::instance().remove(QLatin1String(VpnServiceWindows::kSystemProxyRestoreKey));
        bench.engine.engine.script(Json::object());
        primeProfileCache(seed);
        serveProfile(jitter());
        scriptCoreStop(jitter());
        core->eventsAfter(QStringLiteral("startVless"), {FakeNativeCore::status(QStringLiteral("CONNECTED"))}, jitter());
        holds.clear();
        holdUntil.clear();
        marks.clear();
        profilesLoading = 0;
        holdStop.reset();
        stopRelease.stop();
        onEnableStart = nullptr;
        stopsRunning = 0;
        pendingAtStage.reset();
        opAtStage.reset();
        attemptOfPid.clear();
        requestedAtLine.clear();
        logLines = lastDisconnectLine = 0;
        published.clear();
        reached = InvReached();
        lateCoreUp = false;
        awaitValue(DiagnosticLogService::instance().flush());
        logOffset = QFileInfo(DiagnosticLogService::instance()._logFile()).size();
        coreCallsAtStart = core->calls.size();
        StorageService::remove(QStringLiteral("vpn_last_server"));  // the screen's saved choice
        if (session) {
            session->mostRefreshesAtOnce = 0;
            // A refresh whose reply was lost to its limit (a busy machine) is
            // refused when repeated, and that signs the user out.
            if (storedSignInProblem(*bench.home.secrets, false).isEmpty())
                signIn();
        }
        vpn.connectStageHookForTesting = [this](QString stage, qint64) -> QCoro::Task<> {
            if (stage == QLatin1String("whitelist_starting") && stopsRunning > 0)
                reached.startDuringStop = 1;
            if (stage == QLatin1String("whitelist_route_ready")) {
                marks << QStringLiteral("white-list route reached");
                if (backendEngineRuns())
                    marks << QStringLiteral("an engine up as the white-list route is reached");
            }
            if (pendingAtStage && pendingAtStage->stage == stage) {
                const InvariantStep step = *std::exchange(pendingAtStage, std::nullopt);
                ++reached.stagesMet;
                markLanding(step);
                launch(step);
            }
            if (opAtStage && opAtStage->stage == stage) {
                const InvariantStep step = *std::exchange(opAtStage, std::nullopt);
                markLanding(step);
                launch(step);
            }
            if (const int hold = holds.value(stage); hold > 0)
                co_await Clock::sleep(std::chrono::milliseconds(hold));
            if (const std::function<bool()> until = holdUntil.value(stage)) {
                while (!until() && !outOfTime())
                    co_await QCoro::sleepFor(1ms);
            }
        };
        watch.start();
    }

    // A step waiting for a moment of the machine starts on the next turn of
    // the event loop: not inside the signal or the call that marks it. It
    // starts on a timer, not a posted call: a busy machine may find a fake's
    // own timer due in the same turn, and timers run in the order they fall
    // due, so the moment cannot be over before the step begins.
    void launchNextTurn(const InvariantStep &step)
    {
        auto *timer = new QTimer(&seedContext);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, &seedContext, [this, step, timer] {
            timer->deleteLater();
            launch(step);
        });
        timer->start(0);
    }
    void meetMoment(const QString &moment)
    {
        if (opAtStage && opAtStage->stage == moment) {
            const InvariantStep step = *std::exchange(opAtStage, std::nullopt);
            markLanding(step);
            launchNextTurn(step);
        }
        if (!pendingAtStage || pendingAtStage->stage != moment)
            return;
        const InvariantStep step = *std::exchange(pendingAtStage, std::nullopt);
        ++reached.stagesMet;
        markLanding(step);
        launchNextTurn(step);
    }
    void markLanding(const InvariantStep &step)
    {
        marks << QStringLiteral("%1 at %2").arg(QLatin1String(invariantOps()[step.op].name), step.stage);
    }
    // What ran as an operation began.
    void markStart(const QString &op)
    {
        if (profilesLoading > 0)
            marks << op + QStringLiteral(" during a profile load");
        if (stopsRunning > 0)
            marks << op + QStringLiteral(" during a core stop");
        if (backendEngineRuns())
            marks << op + QStringLiteral(" beside a running engine");
        if (fakes.scriptsRunning(QStringLiteral("system-proxy-disable")) > 0)
            marks << op + QStringLiteral(" during a take-back");
    }
    // The marks and the counts of the seed as names.
    QSet<QString> allMarks() const
    {
        QSet<QString> out = marks;
        const std::pair<int, const char *> counted[] = {
            {reached.engineConnected, "connected by engine"}, {reached.whitelistActive, "white-list active"},
            {reached.systemProxySet, "system proxy set"},     {reached.error, "error"},
            {reached.refreshInFlight, "refresh in flight"},   {reached.startDuringStop, "white-list start during a core stop"},
            {reached.enableOvertaken, "enable overtaken"},    {reached.startFailing, "start answering false"},
            {reached.startThrowing, "start raising"},
        };
        for (const auto &[count, name] : counted)
            if (count > 0)
                out << QString::fromLatin1(name);
        return out;
    }

    QCoro::Task<> runStep(InvariantStep step);

    // A stored device session the backend knows.
    void signIn()
    {
        bench.home.secrets->values.insert(kAccess, QStringLiteral("access-0"));
        bench.home.secrets->values.insert(kRefresh, QStringLiteral("refresh-0"));
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("7"));
        session->setSession(QStringLiteral("access-0"), QStringLiteral("refresh-0"));
    }

    // The engines that run now.
    QList<qint64> liveEngines() const
    {
        QList<qint64> live;
        for (const Json &call : bench.engine.engine.calls(QStringLiteral("run"))) {
            const qint64 pid = call["pid"].get<qint64>();
            if (fakes.isLive(pid) && !live.contains(pid))
                live << pid;
        }
        return live;
    }
    // The document an engine was started with.
    Json documentOf(qint64 pid) const
    {
        for (const Json &call : bench.engine.engine.calls(QStringLiteral("run"))) {
            if (call["pid"].get<qint64>() != pid)
                continue;
            const Json args = call.value("args", Json::array());
            if (args.size() < 3 || !args[2].is_string())
                return Json();
            QFile file(QString::fromStdString(args[2].get<std::string>()));
            if (!file.open(QIODevice::ReadOnly))
                return Json();
            return json::parse(file.readAll()).value_or(Json());
        }
        return Json();
    }
    bool coreAlive() const { return coreUp || lateCoreUp; }
    WhitelistXhttpVpnService *whitelistService() const
    {
        return dynamic_cast<WhitelistXhttpVpnService *>(vpn.whitelistXhttpService.get());
    }
    // The backend's engine, when it runs.
    bool backendEngineRuns() const { return backend._process && backend._process->isRunning(); }

    // At the moment a status goes out, the engines and the road agree with it.
    void onPublished(VpnStatus status)
    {
        if (status == VpnStatus::error)
            reached.error = 1;
        // Only an attempt that is still the active one goes on to connect.
        if (status == VpnStatus::connecting && vpn.activeConnectAttemptId() == 0)
            published << QStringLiteral("connecting went out with no active attempt (after a disconnect)");
        if (status != VpnStatus::connected)
            return;
        if (vpn.whitelistRoadActive()) {
            reached.whitelistActive = 1;
            if (backendEngineRuns())
                published << QStringLiteral("the white-list road reported connected while an engine of attempt %1 runs")
                                 .arg(backend._currentAttempt ? backend._currentAttempt->connectAttemptId : -1);
            return;
        }
        reached.engineConnected = 1;
        const qint64 owner = backend._currentAttempt ? backend._currentAttempt->connectAttemptId : -1;
        if (!backendEngineRuns() || owner != vpn.activeConnectAttemptId())
            published << QStringLiteral("connected went out without an engine of the active attempt %1 (engine %2 of attempt %3)")
                             .arg(vpn.activeConnectAttemptId())
                             .arg(backendEngineRuns() ? QStringLiteral("running") : QStringLiteral("gone"))
                             .arg(owner);
    }

    // Engine starts and proxy changes logged since the seed began.
    void readLog()
    {
        awaitValue(DiagnosticLogService::instance().flush());
        const QString path = DiagnosticLogService::instance()._logFile();
        QByteArray bytes;
        if (QFileInfo(path).size() < logOffset) {  // rotated meanwhile
            QFile rotated(path + QStringLiteral(".1"));
            if (rotated.open(QIODevice::ReadOnly) && rotated.size() >= logOffset) {
                rotated.seek(logOffset);
                bytes = rotated.readAll();
            }
            logOffset = 0;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        file.seek(logOffset);
        bytes += file.readAll();
        logOffset += file.pos() - logOffset;
        for (const QByteArray &line : bytes.split('\n')) {
            if (line.contains("\"windows.system_proxy.enable_done\"") && line.contains("\"exitCode\":0"))
                reached.systemProxySet = 1;
            if (line.contains("\"windows.system_proxy.cleanup_retry\""))
                marks << QStringLiteral("a take-back past its limit");
            if (line.contains("\"windows.system_proxy.enable_failed\""))
                marks << QStringLiteral("an enable that could not read the proxy");
            if (line.contains("\"windows.connect.environment\"") && line.contains("timed out"))
                marks << QStringLiteral("a snapshot read past its limit");
            const bool started = line.contains("\"windows.sing_box.process.started\"");
            const bool requested = line.contains("\"vpn.connect.requested\"");
            if (line.contains("\"vpn.disconnect.requested\""))
                lastDisconnectLine = ++logLines;
            if (!started && !requested)
                continue;
            const auto event = json::parse(line);
            if (!event || !event->is_object() || !(*event)["data"].is_object())
                continue;
            ++logLines;
            const Json &data = (*event)["data"];
            const qint64 attempt = data.value("connectAttemptId", qint64(0));
            if (requested) {
                requestedAtLine.insert(attempt, logLines);
                continue;
            }
            attemptOfPid.insert(data.value("pid", qint64(0)), attempt);
            // A disconnect ends everything asked for before it.
            if (requestedAtLine.value(attempt, logLines) < lastDisconnectLine)
                published << QStringLiteral("an engine of attempt %1 started after a later disconnect").arg(attempt);
        }
    }

    // What the seed still has in flight; empty once nothing is.
    QString inFlight() const { return inFlightAll().value(0); }
    QStringList inFlightAll() const
    {
        QStringList out;
        if (running > 0)
            out << QStringLiteral("%1 operations (%2)").arg(running).arg(runningOps.join(QStringLiteral(", ")));
        if (!screenSettled()) {
            const VpnScreenState *state = screen ? screen->state() : nullptr;
            out << QStringLiteral("the screen (a left screen's state %1; loading %2, reconnect %3, connect %4)")
                       .arg(leftState ? QStringLiteral("alive") : QStringLiteral("gone"))
                       .arg(state && state->_userLoading)
                       .arg(state && state->_reconnectInFlight)
                       .arg(state && state->_connectActionInFlight);
        }
        // Ended as the system sees it (a zombie not yet reaped counts) but
        // not yet as the event loop has seen it: its exit is on its way.
        if (backend._process && (!backend._process->isRunning() || !fakes.isLive(backend._process->pid())))
            out << QStringLiteral("an engine exit");
        if (!backend.proxyChangesIdle())
            out << QStringLiteral("a proxy change");
        if (fakes.powershellRunning() > 0)
            out << QStringLiteral("a PowerShell run");
        if (const WhitelistXhttpVpnService *service = whitelistService(); service && service->busy())
            out << QStringLiteral("a white-list start or stop");
        if (core->hangingCalls > 0)
            out << QStringLiteral("a core call");
        if (vpn.autoReconnectInProgress())
            out << QStringLiteral("an automatic reconnect");
        if (bench.home.secrets->heldWrites() > 0)
            out << QStringLiteral("a held keyring write");
        return out;
    }

    // The machine and the client as the failure messages show them.
    QString stateText() const
    {
        const QList<qint64> live = liveEngines();
        QStringList owners;
        for (qint64 pid : live)
            owners << QStringLiteral("%1(attempt %2)").arg(pid).arg(attemptOfPid.value(pid, -1));
        const Json machine = bench.powershell.state();
        const Json registry = machine.is_object() ? machine.value("registry", Json::object()) : Json();
        const std::optional<ConnectionMode> engineMode = backend._activeMode;
        return QStringLiteral("status %1, active attempt %2, engines [%3] in %4 mode, white-list %5, core %6, registry %7")
            .arg(vpnStatusName(vpn.currentStatus()))
            .arg(vpn.activeConnectAttemptId())
            .arg(owners.join(QStringLiteral(", ")))
            .arg(engineMode ? connectionModeName(*engineMode) : QStringLiteral("no"))
            .arg(vpn.whitelistRoadActive())
            .arg(coreAlive())
            .arg(QString::fromStdString(registry.dump()));
    }
    // A seed that did not reach a quiet point, or did not keep one for the
    // settle period, within its bound.
    QString unsettled(const QString &waiting)
    {
        readLog();
        const QStringList busy = inFlightAll();
        return QStringLiteral("did not settle within its bound of %1 s (%2); in flight: %3 — %4")
            .arg(boundMs / 1000.0)
            .arg(waiting, busy.isEmpty() ? QStringLiteral("nothing now, but never quiet for a whole settle period")
                                         : busy.join(QStringLiteral("; ")),
                 stateText());
    }

    // What the client says against what runs; empty when they agree.
    QStringList violations()
    {
        try {
            return violationsOf();
        } catch (const std::exception &error) {
            return {QStringLiteral("the machine's state could not be read: ") + QString::fromUtf8(error.what())};
        }
    }
    QStringList violationsOf()
    {
        readLog();
        QStringList out = published;
        const VpnStatus status = vpn.currentStatus();
        const qint64 active = vpn.activeConnectAttemptId();
        const QList<qint64> live = liveEngines();
        const Json machine = bench.powershell.state();
        if (!machine.is_object())
            return {QStringLiteral("the registry model is being written")};
        const Json registry = machine.value("registry", Json::object());
        const bool whitelist = vpn.whitelistRoadActive();
        const bool coreRuns = coreAlive();
        const std::optional<ConnectionMode> engineMode = backend._activeMode;
        const QString state = stateText();
        auto fail = [&](const QString &what) { out << what + QStringLiteral(" — ") + state; };
        const Json ourProxy{{"ProxyEnable", 1},
                            {"ProxyServer", QStringLiteral("127.0.0.1:%1").arg(backend.mixedInboundPort()).toStdString()}};
        const bool showsOurProxy = registry.value("ProxyEnable", Json()) == ourProxy["ProxyEnable"]
                                   && registry.value("ProxyServer", Json()) == ourProxy["ProxyServer"];

        switch (status) {
        case VpnStatus::connecting:
        case VpnStatus::disconnecting:
            fail(QStringLiteral("still between states"));
            break;
        case VpnStatus::connected:
            if (whitelist) {
                if (!live.isEmpty())
                    fail(QStringLiteral("an engine runs beside the white-list transport"));
            } else if (live.size() != 1 || attemptOfPid.value(live[0], -1) != active) {
                fail(QStringLiteral("connected without exactly one engine of the active attempt"));
            } else if (engineMode == ConnectionMode::systemProxy && !showsOurProxy) {
                fail(QStringLiteral("connected in system-proxy mode but the registry does not show our proxy"));
            } else if (engineMode != ConnectionMode::systemProxy && registry != userProxy) {
                fail(QStringLiteral("connected in proxy or TUN mode but the proxy is not the user's own"));
            }
            break;
        case VpnStatus::disconnected:
            if (!live.isEmpty())
                fail(QStringLiteral("disconnected with an engine alive"));
            break;
        case VpnStatus::error:
            for (qint64 pid : live)
                if (attemptOfPid.value(pid, -1) != active)
                    fail(QStringLiteral("error with an engine of an earlier attempt alive"));
            break;
        }
        if (live.isEmpty() && registry != userProxy)
            fail(QStringLiteral("no engine runs but the proxy is not the user's own"));
        // A core that came up late with the road off goes at the next
        // disconnect; before one, only the road's own core is held to it.
        if (coreRuns != whitelist && !(lateCoreUp && !whitelist))
            fail(QStringLiteral("the white-list core and the white-list road disagree"));
        if (whitelist && status != VpnStatus::connected)
            fail(QStringLiteral("the white-list road is active but not connected"));
        if (session && session->mostRefreshesAtOnce > 1)
            fail(QStringLiteral("%1 refresh requests in flight at once").arg(session->mostRefreshesAtOnce));
        // Whole or absent.
        if (const QString stored = storedSignInProblem(*bench.home.secrets, true);
            !stored.isEmpty() && !storedSignInProblem(*bench.home.secrets, false).isEmpty())
            fail(stored);
        if (screen && status == VpnStatus::connected && !whitelist && live.size() == 1)
            if (const QString shown = screenAgainstEngine(documentOf(live[0])); !shown.isEmpty())
                fail(shown);
        return out;
    }

    // A screen whose catalogue holds what the engine runs shows that server:
    // the engine's own document says what it runs (one endpoint, or a
    // latency-tested group of them for an automatic choice).
    QString screenAgainstEngine(const Json &document)
    {
        const VpnScreenState &state = *screen->state();
        if (!document.is_object())
            return QStringLiteral("the document of the running engine cannot be read");
        const Json outbounds = document.value("outbounds", Json::array());
        const Json *proxy = nullptr;
        for (const Json &outbound : outbounds)
            if (outbound.is_object() && outbound.value("tag", Json()) == Json("proxy"))
                proxy = &outbound;
        if (!proxy)
            return QString();
        auto endpointOf = [](const VpnServer &server) {
            return server.host && server.port ? QStringLiteral("%1:%2").arg(*server.host).arg(*server.port) : QString();
        };
        const QString shown = state._selectedServer ? state._selectedServer->selectionKey() : QStringLiteral("nothing");
        const QString shownEndpoint = state._selectedServer ? endpointOf(*state._selectedServer) : QString();
        if (proxy->contains("server")) {
            const QString running = QStringLiteral("%1:%2").arg(QString::fromStdString(proxy->value("server", std::string())))
                                        .arg(proxy->value("server_port", 0));
            const bool fromScreen = std::any_of(state._serverCatalog().cbegin(), state._serverCatalog().cend(),
                                                [&](const VpnServer &server) { return endpointOf(server) == running; });
            if (fromScreen && shownEndpoint != running)
                return QStringLiteral("the screen shows %1 while the engine runs %2").arg(shown, running);
            if (vpn.replacedConnectServer() && shownEndpoint == running)
                marks << QStringLiteral("the screen names the server that runs for one without a link");
            return QString();
        }
        // A group: an automatic or country choice, never one host the screen names.
        if (!shownEndpoint.isEmpty())
            return QStringLiteral("the screen shows %1 while the engine runs a group of %2")
                .arg(shown, QString::fromStdString(proxy->value("outbounds", Json::array()).dump()));
        return QString();
    }

    // Waits until nothing the seed started is in flight; then the invariants
    // must hold at once and keep holding for the settle period (restarted
    // when something starts meanwhile, as a due timer may). Empty when they
    // hold; a seed out of time fails with what is in flight.
    QStringList quietCheck()
    {
        while (true) {
            if (!waitUntil([this] { return inFlight().isEmpty(); }))
                return {unsettled(QStringLiteral("waiting for a quiet point"))};
            // Reading the state runs the event loop (the log's flush): what
            // started meanwhile is not a quiet point yet.
            if (QStringList found = violations(); !found.isEmpty()) {
                if (!inFlight().isEmpty())
                    continue;
                return found;
            }
            bool settled = false;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, [&settled] { settled = true; });
            Clock::start(timer, kInvSettle);
            QStringList found;
            bool restarted = false;
            waitUntil([&] {
                if (!inFlight().isEmpty()) {
                    restarted = true;
                    return true;
                }
                found = violations();
                if (!found.isEmpty() && !inFlight().isEmpty()) {
                    found.clear();
                    restarted = true;
                    return true;
                }
                return settled || !found.isEmpty();
            }, 5);
            if (!found.isEmpty())
                return QStringList{QStringLiteral("during the settle period:")} + found;
            if (settled && !restarted)
                return {};
            if (outOfTime())
                return {unsettled(QStringLiteral("holding a quiet point for the settle period"))};
        }
    }

    void pause(int ms)
    {
        bool fired = false;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&fired] { fired = true; });
        Clock::start(timer, std::chrono::milliseconds(ms));
        waitUntil([&fired] { return fired; });
    }

    // Runs a schedule; the violations of the first quiet point that has any.
    QStringList runSchedule(const QList<InvariantStep> &steps, quint32 seed = 1, bool realPrograms = true)
    {
        beginSeed(seed, realPrograms);
        bool armed = false;
        for (int index = 0; index < steps.size(); ++index) {
            const InvariantStep &step = steps[index];
            if (outOfTime())
                return {unsettled(QStringLiteral("before step %1").arg(index + 1))};
            // Launches this step; with early arming, the next one's stage first.
            auto launchArming = [&] {
                const bool arm = armStagesEarly && index + 1 < steps.size() && steps[index + 1].trigger == InvTrigger::stage;
                if (arm) {
                    ++reached.stagesDrawn;
                    pendingAtStage = steps[index + 1];
                }
                launch(step);
                return arm;
            };
            const bool wasArmed = std::exchange(armed, false);
            switch (step.trigger) {
            case InvTrigger::now:
                armed = launchArming();
                break;
            case InvTrigger::quiet:
                if (QStringList found = quietCheck(); !found.isEmpty())
                    return found;
                armed = launchArming();
                break;
            case InvTrigger::stage:
                if (!wasArmed) {
                    ++reached.stagesDrawn;
                    pendingAtStage = step;
                }
                waitUntil([this] { return !pendingAtStage || inFlight().isEmpty(); });
                if (pendingAtStage) {
                    pendingAtStage.reset();
                    armed = launchArming();
                }
                break;
            case InvTrigger::pause:
                pause(step.pauseMs);
                armed = launchArming();
                break;
            }
        }
        if (QStringList found = quietCheck(); !found.isEmpty())
            return found;
        // The user ends the session: nothing of ours may stay.
        launch(InvariantStep{kDisconnectOp, 0, InvTrigger::now, QString(), 0});
        if (QStringList found = quietCheck(); !found.isEmpty())
            return found;
        if (coreAlive())
            return {QStringLiteral("after the user's disconnect the white-list core still runs")};
        return {};
    }

    // Ends what the seed started: its holds released, its operations run out,
    // the user's disconnect and the reset of the services, all within their
    // own bound. What did not end; empty when everything did.
    QStringList endSeed()
    {
        const QDeadlineTimer end(kInvEndBoundMs);
        auto left = [&end] { return int(qMax<qint64>(0, end.remainingTime())); };
        watch.stop();
        pendingAtStage.reset();
        opAtStage.reset();
        onEnableStart = nullptr;
        holds.clear();
        holdStop.reset();
        releaseStop();
        bench.home.secrets->releaseHeldWrites();
        if (session)
            session->holdExchanges = session->holdRefreshes = session->holdProfiles = false;
        bench.api->releaseHeld();
        for (const QString &script : std::exchange(heldScripts, {}))
            bench.powershell.release(script);
        QStringList out;
        if (!invWaitUntil([this] { return running == 0 && screenSettled(); }, left()))
            out << inFlightAll();
        window.reset();
        if (!invWaitUntil([this] { return !leftState; }, left()))
            out << QStringLiteral("the state of a left screen");
        if (!invAwaitFor(vpn.disconnect(), left()))
            out << QStringLiteral("the user's disconnect");
        if (!invAwaitFor(vpn.resetForTesting(), left()))
            out << QStringLiteral("the reset of the connection service");
        if (!invWaitUntil([this] { return backend.proxyChangesIdle() && fakes.powershellRunning() == 0; }, left()))
            out << QStringLiteral("a proxy change");
        bench.vpn.readinessProbingEnabled = false;
        fakes.jitter = nullptr;
        if (out.isEmpty())
            return {};
        return {QStringLiteral("what it started did not end within %1 s of its holds being released: %2 — %3")
                    .arg(kInvEndBoundMs / 1000)
                    .arg(out.join(QStringLiteral("; ")), stateText())};
    }

    // What the ended seed left behind: an engine, or a proxy that is not the
    // user's own. Read before the next seed resets the machine, so that what
    // a seed leaves is laid at its door.
    QStringList leftovers()
    {
        readLog();
        QStringList out;
        if (const QList<qint64> live = liveEngines(); !live.isEmpty())
            out << QStringLiteral("after the seed ended an engine still runs (%1)").arg(live.size());
        const Json machine = bench.powershell.state();
        const Json registry = machine.is_object() ? machine.value("registry", Json::object()) : Json();
        if (registry != userProxy)
            out << QStringLiteral("after the seed ended the proxy is not the user's own: %1")
                       .arg(QString::fromStdString(registry.dump()));
        return out;
    }

    static constexpr int kDisconnectOp = 2;
};

QCoro::Task<> invEngineConnect(InvariantRig &rig, int param)
{
    const ConnectionMode mode = kInvModes[param % 3];
    const QString host = kInvHosts[param / 3 % 2];
    co_await rig.vpn.connect(InvariantRig::links(), mode, std::nullopt, OrchestratorBench::server(host), QString());
}

QCoro::Task<> invWhitelistConnect(InvariantRig &rig, int)
{
    // A caller leaving an engine server stops its engine first.
    if (rig.bench.engine.windows._process)
        co_await rig.vpn.disconnect();
    co_await rig.vpn.connect({}, std::nullopt, std::nullopt, invWhitelistServer(), QString(), false,
                             rig.profileLink());
}

// The service's reconnect for a new choice: disconnect, a pause, connect.
QCoro::Task<> invReconnect(InvariantRig &rig, int param, std::optional<RoutingPreset> preset)
{
    co_await rig.vpn.disconnect();
    co_await Clock::sleep(500ms);
    const ConnectionMode mode = kInvModes[param % 3];
    const QString host = kInvHosts[param / 3 % 2];
    co_await rig.vpn.connect(InvariantRig::links(), mode, preset, OrchestratorBench::server(host), QString());
}

// The application's client and a second one fetch the profile at once with
// an access token the backend no longer takes: one refresh serves both. 1:
// the refresh reply comes late.
QCoro::Task<> invTwoClients401(InvariantRig &rig, int param)
{
    if (!rig.session)
        co_return;
    rig.session->expireAccess();
    rig.session->holdRefreshes = param == 1;
    QCoro::Task<std::optional<UserModel>> first = ApiService::instance().getMe();
    QCoro::Task<std::optional<UserModel>> second = rig.secondApi->getMe();
    if (param == 1) {
        co_await Clock::sleep(150ms);
        rig.session->holdRefreshes = false;
        rig.bench.api->releaseHeld();
    }
    try {
        co_await std::move(first);
    } catch (...) {
    }
    try {
        co_await std::move(second);
    } catch (...) {
    }
}

// The keyring holds its writes (an unlock prompt nobody sees) while a 401
// makes the session refresh and store the rotated tokens; it answers after
// a short or a long while.
QCoro::Task<> invHeldKeyring(InvariantRig &rig, int param)
{
    InMemorySecretStore &store = *rig.bench.home.secrets;
    store.holdWrites = true;
    const auto heldFor = param == 0 ? 300ms : 20000ms;
    auto release = [](InMemorySecretStore *held, std::chrono::milliseconds after) -> QCoro::Task<> {
        co_await Clock::sleep(after);
        held->releaseHeldWrites();
    };
    // Counted as an operation: the quiet point waits for the keyring to answer.
    rig.beginOp(QStringLiteral("keyring release"));
    detachLogged([](InvariantRig *rig, QCoro::Task<> released) -> QCoro::Task<> {
        co_await std::move(released);
        rig->endOp(QStringLiteral("keyring release"));
    }(&rig, release(&store, heldFor)), "invariant_keyring_release");
    co_await invTwoClients401(rig, 0);
}

// On the home screen (shown first when none is), connected through it, the
// user chooses another server and leaves the screen during the reconnect's
// pause, then comes back to it.
QCoro::Task<> invScreenLeft(InvariantRig &rig, int param)
{
    if (!rig.bench.api)
        co_return;
    if (!rig.screen)
        rig.showScreen();
    while (rig.screen && rig.screen->state()->_userLoading)
        co_await QCoro::sleepFor(1ms);
    if (!rig.screen)
        co_return;
    QPointer<VpnScreenState> state = rig.screen->state();
    if (rig.vpn.currentStatus() != VpnStatus::connected && !state->_connectActionInFlight && !state->_reconnectInFlight)
        co_await state->_doConnect();
    if (!state)
        co_return;
    const QList<VpnServer> servers = concreteCatalogServers(*state);
    if (param < servers.size())
        state->_selectServer(servers[param]);
    co_await Clock::sleep(100ms);
    if (!state || rig.screen.data() != state->parent())
        co_return;
    if (state->_reconnectInFlight)
        rig.marks << QStringLiteral("the screen left during its reconnect");
    rig.leaveScreen();
    co_await Clock::sleep(50ms);
    if (!rig.screen)
        rig.showScreen();
}

// The engine that runs ends on its own: 0 a clean exit, 1 a crash. One that
// is still starting is waited for (a while).
QCoro::Task<> invEngineExit(InvariantRig &rig, int param)
{
    for (int wait = 0; wait < 100 && rig.liveEngines().isEmpty() && rig.vpn.currentStatus() == VpnStatus::connecting; ++wait)
        co_await Clock::sleep(50ms);
    const QList<qint64> live = rig.liveEngines();
    if (live.isEmpty())
        co_return;
    rig.fakes.end(live.last(), param == 1);
    rig.marks << QStringLiteral("an engine ended on its own");
    // A signal takes effect in its own time: the step lasts until the engine
    // is gone as the system sees it (the client's part is then in flight).
    QElapsedTimer guard;
    guard.start();
    while (rig.fakes.isLive(live.last()) && guard.elapsed() < 30000)
        co_await QCoro::sleepFor(1ms);
}

// The next proxy script of a kind is slow (once), or the snapshot reads fail
// or run past their limit. Served in process only: the programs' seeds keep
// the scripts as they are.
struct InvProxyFault {
    const char *script;
    Json behaviour;
    const char *text;
};
const InvProxyFault kInvProxyFaults[] = {
    {"system-proxy-disable", Json{{"productDelayMs", 800}, {"once", true}}, "take-back 800 ms"},
    {"system-proxy-disable", Json{{"productDelayMs", 2500}, {"once", true}}, "take-back past its limit"},
    // Every later read of the seed: the connect's environment log reads it too.
    {"system-proxy-snapshot", Json{{"productDelayMs", 1}, {"stdout", ""}, {"exitCode", 1}}, "snapshot reads fail"},
    {"system-proxy-snapshot", Json{{"productDelayMs", 2000}}, "snapshot reads past 1.5 s"},
    {"system-proxy-enable", Json{{"productDelayMs", 800}, {"once", true}}, "enable 800 ms"},
};

int invOpIndex(const char *name);

// Awaits every task; the first failure is thrown once all have ended.
QCoro::Task<> invAwaitAll(std::vector<QCoro::Task<>> tasks)
{
    std::exception_ptr failure;
    for (QCoro::Task<> &task : tasks) {
        try {
            co_await std::move(task);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The user turns a white-list start off while its profile still loads, and on
// again while the core stops: 0 the stop is answered only once the core is
// asked to start (at most 2 s later, a quarter of the stop's limit, so a busy
// machine does not reach the limit), 1 after 1.5 s;
// 2 not on again, and the profile comes once the stop has ended.
QCoro::Task<> invWhitelistOffAndOn(InvariantRig &rig, int param)
{
    if (!rig.bench.api)
        co_return;
    // From a machine where neither road runs.
    if (rig.vpn.whitelistRoadActive() || rig.whitelistService()->nativeActive() || rig.backend._process)
        co_await rig.vpn.disconnect();
    // Product time as the programs get it: the stop under way outlasts the
    // next start's profile load.
    const auto restore = rig.holdScale(kInvDelayScale);
    rig.serveProfile(param == 2 ? 3000ms : 1500ms);
    if (param == 0)
        rig.holdCoreStop(2000ms);
    else
        rig.scriptCoreStop(param == 1 ? 1500ms : rig.jitter());
    const int asked = rig.profilesAsked;
    QCoro::Task<> first = invWhitelistConnect(rig, 0);
    const qint64 attempt = rig.vpn.activeConnectAttemptId();
    // Off once its profile is asked for (unless another step took the road).
    for (int guard = 0; guard < 20000 && !first.isReady() && rig.profilesAsked == asked
                        && rig.vpn.activeConnectAttemptId() == attempt; ++guard)
        co_await QCoro::sleepFor(1ms);
    const int stops = rig.core->count(QStringLiteral("stopVless"));
    if (rig.profilesLoading > 0)
        rig.marks << QStringLiteral("white-list turned off during a profile load");
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(std::move(first));
    tasks.push_back(rig.vpn.disconnect());
    if (param != 2) {
        // On again once the core is asked to stop.
        for (int guard = 0; guard < 20000 && !tasks.back().isReady()
                            && rig.core->count(QStringLiteral("stopVless")) == stops && rig.vpn.activeConnectAttemptId() == 0;
             ++guard)
            co_await QCoro::sleepFor(1ms);
        tasks.push_back(invWhitelistConnect(rig, 0));
    }
    co_await invAwaitAll(std::move(tasks));
}

// A system-proxy connect whose enable script is slow, overtaken the moment that
// script starts: 0 by a disconnect, 1 by a white-list connect; both stop its
// engine and take the proxy back. The enable acts once its engine is gone, or
// right after a take-back that runs by then has acted (else after 2.5 s).
// Served in process only; with the programs the two just overlap.
QCoro::Task<> invOvertakeEnable(InvariantRig &rig, int param)
{
    QCoro::Task<> overtaking = param == 0 ? rig.vpn.disconnect() : invWhitelistConnect(rig, 0);
    for (int guard = 0; guard < 20000 && !overtaking.isReady() && rig.backend._process; ++guard)
        co_await QCoro::sleepFor(1ms);
    rig.fakes.letAct(QStringLiteral("system-proxy-enable"));
    co_await std::move(overtaking);
}

QCoro::Task<> invOvertakenEnable(InvariantRig &rig, int param)
{
    if (!rig.fakes.enabled()) {
        std::vector<QCoro::Task<>> tasks;
        tasks.push_back(invEngineConnect(rig, 1));
        tasks.push_back(invOvertakeEnable(rig, param));
        co_await invAwaitAll(std::move(tasks));
        co_return;
    }
    rig.bench.powershell.setScriptBehaviour(
        "system-proxy-enable", Json{{"productDelayMs", 2500}, {"once", true}, {"actsAfter", "system-proxy-disable"}});
    // Product time as the programs get it while the enable runs: its limit
    // stays out of reach of a busy machine.
    const auto restore = rig.holdScale(kInvDelayScale);
    rig.onEnableStart = [&rig, param] {
        rig.reached.enableOvertaken = 1;
        // Counted as an operation of its own.
        rig.beginOp(QStringLiteral("overtaking the enable"));
        detachLogged([](InvariantRig *rig, int param) -> QCoro::Task<> {
            try {
                co_await invOvertakeEnable(*rig, param);
            } catch (...) {
            }
            rig->endOp(QStringLiteral("overtaking the enable"));
        }(&rig, param), "invariant_overtake_enable");
    };
    co_await invEngineConnect(rig, 1);
}

// The next engine start goes wrong: 0 it dies at once, 1 its controller
// never answers, 2 it ignores the request to stop (killed after the limit).
const Json kInvEngineFaults[] = {
    Json{{"runs", Json::array({Json{{"listenController", false}, {"exitAfterMs", 20}, {"exitCode", 1}}, Json::object()})}},
    Json{{"runs", Json::array({Json{{"listenController", false}}, Json::object()})}},
    Json{{"runs", Json::array({Json{{"ignoreTerm", true}}, Json::object()})}},
    Json{{"runs", Json::array({Json{{"listenController", false}, {"ignoreTerm", true}}, Json::object()})}},
};
const char *const kInvEngineFaultText[] = {"dies at once", "controller silent", "ignores stop",
                                           "controller silent, ignores stop"};

// A start whose engine never answers its controller and ignores the stop
// answers false slowly; as it stops its engine, 0 a disconnect, 1 a
// system-proxy connect, 3 a white-list connect lands; 2: the start is of
// system-proxy mode and a proxy connect lands. `raising`: the start raises
// at its start-up limit instead. Met in process only.
QCoro::Task<> invStartFailingOvertaken(InvariantRig &rig, int param, bool raising)
{
    static const char *const landing[] = {"disconnect", "engine connect", "engine connect", "white-list connect"};
    static const int landingParam[] = {0, 1, 3, 0};
    Json fault = kInvEngineFaults[3];
    // One that raises lets go of its ports as it is asked to stop: the
    // connect that lands then binds them while its exit is still late.
    if (raising) {
        fault["runs"][0]["startupFault"] = true;
        fault["runs"][0]["closeOnTerm"] = true;
    }
    rig.bench.engine.engine.script(fault);
    rig.opAtStage = InvariantStep{invOpIndex(landing[param]), landingParam[param], InvTrigger::stage, kInvStartFailing, 0};
    co_await invEngineConnect(rig, param == 2 ? 1 : 0);
    if (rig.opAtStage && rig.opAtStage->stage == kInvStartFailing)
        rig.opAtStage.reset();
}

// An engine comes up while a newer connect (to the other host, same mode)
// waits for its links: the older engine does not speak for the newer attempt.
QCoro::Task<> invOlderEngineUp(InvariantRig &rig, int param)
{
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(invEngineConnect(rig, param));
    for (int guard = 0; guard < 20000 && !tasks.back().isReady() && !rig.backend._process; ++guard)
        co_await QCoro::sleepFor(1ms);
    rig.holds.insert(QStringLiteral("subscription_links_loaded"), 3000);
    tasks.push_back(invEngineConnect(rig, param + 3));
    co_await invAwaitAll(std::move(tasks));
}

// An engine connect leaves the white-list road: 0 a disconnect, 1 a newer
// engine connect lands as the white-list stop returns.
QCoro::Task<> invWhitelistRoadLeft(InvariantRig &rig, int param)
{
    if (!rig.vpn.whitelistRoadActive())
        co_await invWhitelistConnect(rig, 0);
    if (!rig.vpn.whitelistRoadActive())
        co_return;
    rig.opAtStage = InvariantStep{invOpIndex(param == 0 ? "disconnect" : "engine connect"), param == 0 ? 0 : 4,
                                  InvTrigger::stage, kInvWhitelistStopped, 0};
    co_await invEngineConnect(rig, 1);
    if (rig.opAtStage && rig.opAtStage->stage == kInvWhitelistStopped)
        rig.opAtStage.reset();
}

// A white-list connect overtakes an engine connect inside the backend's
// start, before its engine runs: that engine comes up all the same, and its
// attempt lingers at its return until the white-list start has reached its
// route, which waits for that engine to be up. Served in process only.
QCoro::Task<> invWhitelistBesideOvertakenEngine(InvariantRig &rig, int)
{
    rig.opAtStage = InvariantStep{invOpIndex("white-list connect"), 0, InvTrigger::stage, kInvOwnedEnginesClearing, 0};
    rig.holdUntil.insert(QStringLiteral("whitelist_connect_return"), [&rig] { return rig.backendEngineRuns(); });
    rig.holdUntil.insert(QStringLiteral("windows_connect_return"),
                         [&rig] { return rig.marks.contains(QStringLiteral("white-list route reached")); });
    co_await invEngineConnect(rig, 0);
    if (rig.opAtStage && rig.opAtStage->stage == kInvOwnedEnginesClearing)
        rig.opAtStage.reset();
}

// The client went away with its system proxy set (a crash, a power cut) and
// starts again over the proxy of that run on one of our loopback ports, 0
// with its record, 1 without one. Only once nothing else runs: a restart
// ends every operation of the run before.
QCoro::Task<> invClientRestarts(InvariantRig &rig, int param)
{
    if (rig.vpn.currentStatus() != VpnStatus::disconnected || rig.backend._process || rig.vpn.whitelistRoadActive())
        co_await rig.vpn.disconnect();
    if (rig.running != 1 || rig.backend._process || !rig.backend.proxyChangesIdle())
        co_return;
    Json machine = rig.bench.powershell.state();
    if (!machine.is_object())
        co_return;
    const std::string server = QStringLiteral("127.0.0.1:%1").arg(2080 + rig.timing() % 20).toStdString();
    machine["registry"] = Json{{"ProxyEnable", 1}, {"ProxyServer", server}};
    const QLatin1String key(VpnServiceWindows::kSystemProxyRestoreKey);
    if (param == 0) {
        PreferenceStore::instance().setString(
            key, QString::fromStdString(Json{{"server", server}, {"previous", rig.userProxy}}.dump()));
    } else {
        PreferenceStore::instance().remove(key);
        rig.userProxy = Json{{"ProxyEnable", 0}};
    }
    // The PowerShell of the run before, slow or failing, is not the one the
    // new client meets.
    if (param == 1 && machine.contains("scripts") && machine["scripts"].is_object())
        machine["scripts"].erase("system-proxy-disable");
    rig.bench.powershell.setState(machine);
    // The sweep's limits (1.2 s, then 4 s twice) on the seed's short scale:
    // a busy machine can reach them all before the script has acted (and then
    // the proxy stays, as the product says); at half product time it does not.
    const auto restore = rig.holdScale(0.5);
    co_await rig.backend.takeBackLeftoverSystemProxy();
}

const QList<InvariantOp> &invariantOps()
{
    static const QList<InvariantOp> ops = {
        {"engine connect", 6, 6, invEngineConnect,
         [](int p) { return connectionModeName(kInvModes[p % 3]) + QStringLiteral(" to ") + kInvHosts[p / 3 % 2]; }},
        {"white-list connect", 3, 1, invWhitelistConnect, [](int) { return QString(); }},
        {"disconnect", 3, 1, [](InvariantRig &rig, int) -> QCoro::Task<> { co_await rig.vpn.disconnect(); },
         [](int) { return QString(); }},
        {"server choice", 2, 6, [](InvariantRig &rig, int p) { return invReconnect(rig, p, std::nullopt); },
         [](int p) { return connectionModeName(kInvModes[p % 3]) + QStringLiteral(" to ") + kInvHosts[p / 3 % 2]; }},
        {"preset change", 2, 6,
         [](InvariantRig &rig, int p) { return invReconnect(rig, p, RoutingPreset::builtIn().value(p % 2)); },
         [](int p) { return connectionModeName(kInvModes[p % 3]) + QStringLiteral(", preset %1").arg(p % 2); }},
        {"engine exit", 2, 2, invEngineExit, [](int p) { return p == 0 ? QStringLiteral("clean") : QStringLiteral("crash"); }},
        {"slow engine check", 1, 6,
         [](InvariantRig &rig, int p) -> QCoro::Task<> {
             // The check outlives its limit now and then; the engine starts anyway.
             const int delayMs = 1000 + 1000 * (p % 3);  // the limit is 1500 ms
             rig.bench.engine.engine.script(rig.fakes.enabled() ? Json{{"check", {{"delayMs", delayMs}}}}
                                                                : Json{{"check", {{"sleepMs", int(Clock::scaled(std::chrono::milliseconds(delayMs)).count())}}}});
             co_await invEngineConnect(rig, p);
         },
         [](int p) { return connectionModeName(kInvModes[p % 3]); }},
        {"slow white-list stop", 1, 3,
         [](InvariantRig &rig, int p) -> QCoro::Task<> {
             // The core confirms its next stops late (a product delay).
             rig.scriptCoreStop(std::chrono::milliseconds(500 + 1000 * p));
             co_return;
         },
         [](int p) { return QStringLiteral("%1 ms").arg(500 + 1000 * p); }},
        {"401 on two profile fetches", 1, 2, invTwoClients401,
         [](int p) { return p == 1 ? QStringLiteral("late refresh reply") : QString(); }},
        {"screen left and re-entered", 1, 3, invScreenLeft,
         [](int p) { return QStringLiteral("server %1").arg(p); }},
        {"slow white-list profile", 1, 3,
         [](InvariantRig &rig, int p) -> QCoro::Task<> {
             rig.serveProfile(std::chrono::milliseconds(1000 + 2000 * p));
             co_await invWhitelistConnect(rig, 0);
         },
         [](int p) { return QStringLiteral("%1 ms").arg(1000 + 2000 * p); }},
        {"late core event", 1, 1,
         [](InvariantRig &rig, int) -> QCoro::Task<> {
             // The core reports itself up after a stop went out: a start
             // that came late, or a stray event.
             rig.lateCoreUp = true;
             rig.core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
             co_return;
         },
         [](int) { return QStringLiteral("CONNECTED"); }},
        {"proxy script fault", 2, int(std::size(kInvProxyFaults)),
         [](InvariantRig &rig, int p) -> QCoro::Task<> {
             if (rig.fakes.enabled())
                 rig.bench.powershell.setScriptBehaviour(kInvProxyFaults[p].script, kInvProxyFaults[p].behaviour);
             co_return;
         },
         [](int p) { return QString::fromLatin1(kInvProxyFaults[p].text); }},
        {"engine start fault", 1, 12,
         [](InvariantRig &rig, int p) -> QCoro::Task<> {
             rig.bench.engine.engine.script(kInvEngineFaults[p % 4]);
             co_await invEngineConnect(rig, p / 4);
         },
         [](int p) {
             return QString::fromLatin1(kInvEngineFaultText[p % 4]) + QStringLiteral(", ") + connectionModeName(kInvModes[p / 4]);
         }},
        {"start answering false overtaken", 2, 4, [](InvariantRig &rig, int p) { return invStartFailingOvertaken(rig, p, false); },
         [](int p) {
             return QList<QString>{QStringLiteral("by a disconnect"), QStringLiteral("by a system-proxy connect"),
                                   QStringLiteral("by a proxy connect"), QStringLiteral("by a white-list connect")}[p];
         }},
        {"white-list road left", 2, 2, invWhitelistRoadLeft,
         [](int p) { return p == 0 ? QStringLiteral("disconnect as its core stops") : QStringLiteral("engine connect as its core stops"); }},
        {"connect with no usable link", 2, 2,
         [](InvariantRig &rig, int p) -> QCoro::Task<> {
             // 1: right after a system-proxy connect, whose engine it ends.
             if (p == 1)
                 co_await invEngineConnect(rig, 1);
             QStringList broken;
             broken << QStringLiteral("vless://broken");
             co_await rig.vpn.connect(broken, ConnectionMode::proxy, std::nullopt, OrchestratorBench::server(), QString());
         },
         [](int p) { return p == 1 ? QStringLiteral("after a system-proxy connect") : QString(); }},
        {"start raising overtaken", 1, 4, [](InvariantRig &rig, int p) { return invStartFailingOvertaken(rig, p, true); },
         [](int p) {
             return QList<QString>{QStringLiteral("by a disconnect"), QStringLiteral("by a system-proxy connect"),
                                   QStringLiteral("by a proxy connect"), QStringLiteral("by a white-list connect")}[p];
         }},
        {"older engine up during a newer connect", 1, 3, invOlderEngineUp,
         [](int p) { return connectionModeName(kInvModes[p % 3]); }},
        {"system proxy not set", 1, 1,
         [](InvariantRig &rig, int) -> QCoro::Task<> {
             // The next enable script fails (served in process only), then a
             // system-proxy connect.
             if (rig.fakes.enabled())
                 rig.bench.powershell.setScriptBehaviour(
                     "system-proxy-enable", Json{{"productDelayMs", 1}, {"stdout", ""}, {"exitCode", 1}, {"once", true}});
             co_await invEngineConnect(rig, 1);
         },
         [](int) { return QString(); }},
        {"client restarts", 1, 2, invClientRestarts,
         [](int p) { return p == 0 ? QStringLiteral("proxy left with its record") : QStringLiteral("proxy left without a record"); }},
        {"slow stage", 1, 8,
         [](InvariantRig &rig, int p) -> QCoro::Task<> {
             // An attempt lingers at a stage of its road (a slow log, a slow
             // machine) while others overtake it.
             static const QStringList stages{QStringLiteral("platform_backend_starting"), QStringLiteral("windows_connect_return"),
                                             QStringLiteral("subscription_links_loaded"), QStringLiteral("whitelist_connect_return")};
             rig.holds.insert(stages[p % 4], p < 4 ? 800 : 3000);
             co_return;
         },
         [](int p) {
             static const char *const stages[] = {"platform_backend_starting", "windows_connect_return",
                                                  "subscription_links_loaded", "whitelist_connect_return"};
             return QStringLiteral("%1 for %2 ms").arg(QLatin1String(stages[p % 4])).arg(p < 4 ? 800 : 3000);
         }},
        {"keyring holds writes", 1, 2, invHeldKeyring,
         [](int p) { return p == 0 ? QStringLiteral("300 ms") : QStringLiteral("20 s"); }},
        {"white-list off and on", 2, 3, invWhitelistOffAndOn,
         [](int p) {
             return QList<QString>{QStringLiteral("core stop held until the next start"), QStringLiteral("core stop 1.5 s"),
                                   QStringLiteral("not on again")}[p];
         }},
        {"slow enable overtaken", 2, 2, invOvertakenEnable,
         [](int p) { return p == 0 ? QStringLiteral("by a disconnect") : QStringLiteral("by a white-list connect"); }},
        // Never drawn (fixed rows only).
        {"white-list connect beside an overtaken engine", 0, 1, invWhitelistBesideOvertakenEngine,
         [](int) { return QString(); }},
        // Never drawn: the test of a seed that does not settle. The next
        // enable script waits on its go file with every program's limit out
        // of reach, then a system-proxy connect.
        {"proxy script held without end", 0, 1,
         [](InvariantRig &rig, int) -> QCoro::Task<> {
             BoundedProcess::setLimitForTesting(
                 [](const BoundedProcessOptions &, std::chrono::milliseconds) { return std::chrono::milliseconds(3600000); });
             rig.bench.powershell.setScriptBehaviour("system-proxy-enable", Json{{"hold", true}});
             rig.heldScripts << QStringLiteral("system-proxy-enable");
             co_await invEngineConnect(rig, 1);
         },
         [](int) { return QString(); }},
    };
    return ops;
}

QCoro::Task<> InvariantRig::runStep(InvariantStep step)
{
    const QString name = QString::fromLatin1(invariantOps()[step.op].name);
    markStart(name);
    beginOp(name);
    try {
        co_await invariantOps()[step.op].run(*this, step.param);
    } catch (...) {
        // A failed white-list stop reaches the caller; the state still has to agree.
    }
    endOp(name);
}

int invOpIndex(const char *name);

QList<InvariantStep> invariantSchedule(quint32 seed)
{
    std::mt19937 rng(seed);
    auto below = [&rng](int n) { return int(rng() % quint32(n)); };
    const QList<InvariantOp> &ops = invariantOps();
    int total = 0;
    for (const InvariantOp &op : ops)
        total += op.weight;
    static const QStringList engineRoad{QStringLiteral("engine connect"), QStringLiteral("server choice"),
                                        QStringLiteral("preset change"), QStringLiteral("slow engine check"),
                                        QStringLiteral("engine start fault"), QStringLiteral("screen left and re-entered"),
                                        QStringLiteral("slow enable overtaken"), QStringLiteral("start answering false overtaken"),
                                        QStringLiteral("connect with no usable link"), QStringLiteral("start raising overtaken"),
                                        QStringLiteral("older engine up during a newer connect"),
                                        QStringLiteral("system proxy not set")};
    static const QStringList whitelistRoad{QStringLiteral("white-list connect"), QStringLiteral("slow white-list profile"),
                                           QStringLiteral("white-list off and on"), QStringLiteral("white-list road left")};
    // The stages a step can meet: those of the roads that steps before it take.
    QStringList stages;
    QList<InvariantStep> steps;
    const int count = 2 + below(4);
    for (int i = 0; i < count; ++i) {
        InvariantStep step;
        int pick = below(total);
        while (pick >= ops[step.op].weight)
            pick -= ops[step.op++].weight;
        step.param = below(ops[step.op].params);
        switch (i == 0 ? 0 : below(6)) {
        case 0:
            step.trigger = InvTrigger::now;
            break;
        case 1:
            step.trigger = InvTrigger::quiet;
            break;
        case 2:
        case 3:
            if (!stages.isEmpty()) {
                step.trigger = InvTrigger::stage;
                step.stage = stages[below(int(stages.size()))];
                // A disconnect lands at every stage of both roads; at the core's
                // stop, a white-list start as often.
                if (below(2) == 0) {
                    step.op = invOpIndex(step.stage == kInvCoreStopping && below(2) ? "white-list connect" : "disconnect");
                    step.param = 0;
                }
                break;
            }
            [[fallthrough]];
        default:
            step.trigger = InvTrigger::pause;
            step.pauseMs = QList<int>{50, 200, 500, 1000, 2000}[below(5)];
            break;
        }
        const QString name = QString::fromLatin1(ops[step.op].name);
        if (engineRoad.contains(name)) {
            for (const QString &stage : kInvEngineStages + QStringList{kInvEngineStopping, kInvProxyEnabling, kInvStartFailing})
                if (!stages.contains(stage))
                    stages << stage;
            if (stages.contains(kInvCoreStopping) && !stages.contains(kInvWhitelistStopped))
                stages << kInvWhitelistStopped;
        } else if (whitelistRoad.contains(name)) {
            for (const QString &stage : kInvWhitelistStages + QStringList{kInvCoreStopping, kInvProfileLoading})
                if (!stages.contains(stage))
                    stages << stage;
        }
        steps << step;
    }
    return steps;
}

QString invScheduleText(const QList<InvariantStep> &steps)
{
    QStringList lines;
    for (const InvariantStep &step : steps) {
        const InvariantOp &op = invariantOps()[step.op];
        const QString detail = op.describe(step.param);
        lines << QStringLiteral("  %1: %2%3").arg(invTriggerText(step), QString::fromLatin1(op.name),
                                                  detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')');
    }
    return lines.join(u'\n');
}

int invOpIndex(const char *name)
{
    const QList<InvariantOp> &ops = invariantOps();
    for (int i = 0; i < ops.size(); ++i)
        if (qstrcmp(ops[i].name, name) == 0)
            return i;
    return -1;
}

InvariantStep invStep(const char *op, int param, InvTrigger trigger = InvTrigger::now, const QString &stage = QString(),
                      int pauseMs = 0)
{
    return InvariantStep{invOpIndex(op), param, trigger, stage, pauseMs};
}

// What a batch of seeds ran into.
struct InvBatch {
    int seedsRun = 0;
    QList<quint32> failed;
    QStringList reports;
    InvReached reached;
};

// The limit QtTest puts on each test function (ms).
qint64 invFunctionLimitMs()
{
    bool set = false;
    const int limit = qEnvironmentVariableIntValue("QTEST_FUNCTION_TIMEOUT", &set);
    return set && limit > 0 ? limit : 300000;
}

// Runs the seeds first..last, each on a rig of its own within `boundMs`. A
// failing seed is printed at once and the batch goes on; it stops at a seed
// whose leftovers could not be ended (no later seed would start clean). A
// seed's bound is cut to what is left of nine tenths of the function limit
// once that is less, and no seed starts with less than kInvLeastBoundMs left.
InvBatch invRunBatch(quint32 first, quint32 last, const std::function<QList<InvariantStep>(quint32)> &scheduleOf,
                     int boundMs)
{
    InvBatch batch;
    QElapsedTimer took;
    took.start();
    const qint64 budgetMs = invFunctionLimitMs() * 9 / 10;
    auto report = [&batch](const QString &text) {
        // At once, past QtTest's cap on messages: a batch that later runs
        // out of time still shows it.
        std::fputs(qPrintable(text + u'\n'), stderr);
        std::fflush(stderr);
        batch.reports << text;
    };
    for (quint32 seed = first; seed <= last; ++seed) {
        const qint64 leftMs = budgetMs - took.elapsed() - kInvEndBoundMs;
        if (leftMs < kInvLeastBoundMs) {
            report(QStringLiteral("seeds %1-%2 not run: after %3 s the batch has no room for another seed's bound")
                       .arg(seed)
                       .arg(last)
                       .arg(took.elapsed() / 1000));
            break;
        }
        const QList<InvariantStep> steps = scheduleOf(seed);
        QElapsedTimer seedTook;
        seedTook.start();
        QStringList found;
        QStringList notEnded;
        {
            InvariantRig rig;
            rig.boundMs = int(qMin<qint64>(boundMs, leftMs));
            if (!rig.bench.api) {
                found << QStringLiteral("the fake backend did not start");
            } else {
                found = rig.runSchedule(steps, seed, invRealPrograms(seed));
                batch.reached.add(rig.reached);
                notEnded = rig.endSeed();
                if (found.isEmpty())
                    found = rig.leftovers();
                found << notEnded;
            }
        }
        ++batch.seedsRun;
        if (qEnvironmentVariableIsSet("VELINOR_INVARIANT_TIMES"))
            qInfo().noquote() << QStringLiteral("seed %1: %2 ms\n%3").arg(seed).arg(seedTook.elapsed()).arg(invScheduleText(steps));
        if (found.isEmpty())
            continue;
        batch.failed << seed;
        report(QStringLiteral("seed %1 (alone: VELINOR_INVARIANT_SEED=%1; in its batch: VELINOR_INVARIANT_FIRST=%2 "
                              "VELINOR_INVARIANT_SEEDS=%3; %4):\n%5\n  broken: %6")
                   .arg(seed)
                   .arg(first)
                   .arg(seed - first + 1)
                   .arg(invRealPrograms(seed) ? QStringLiteral("programs") : QStringLiteral("in process"),
                        invScheduleText(steps), found.join(QStringLiteral("\n          "))));
        if (!notEnded.isEmpty() && seed < last) {
            report(QStringLiteral("seeds %1-%2 not run: what seed %3 started could not be ended, so no later seed "
                                  "would start from a clean state")
                       .arg(seed + 1)
                       .arg(last)
                       .arg(seed));
            break;
        }
    }
    return batch;
}

// One row of the seeded test: the seeds first..last (none when last < first).
struct InvBatchRange {
    quint32 first = 1;
    quint32 last = 0;
    QString tag() const
    {
        if (last < first)
            return QStringLiteral("no seeds");
        return first == last && qEnvironmentVariableIsSet("VELINOR_INVARIANT_SEED")
                   ? QStringLiteral("seed %1").arg(first)
                   : QStringLiteral("seeds %1-%2").arg(first).arg(last);
    }
};

// The rows the environment asks for: VELINOR_INVARIANT_SEED replays one
// seed; otherwise VELINOR_INVARIANT_SEEDS seeds (300 by default, 0 for the
// fixed rows alone) from VELINOR_INVARIANT_FIRST, in batches of 50.
QList<InvBatchRange> invBatchRanges()
{
    bool one = false;
    const quint32 replay = quint32(qEnvironmentVariableIntValue("VELINOR_INVARIANT_SEED", &one));
    if (one)
        return {{replay, replay}};
    bool given = false;
    const int requested = qEnvironmentVariableIntValue("VELINOR_INVARIANT_SEEDS", &given);
    const quint32 count = quint32(given ? qMax(0, requested) : 300);
    if (count == 0)
        return {{1, 0}};
    const quint32 start = quint32(qMax(1, qEnvironmentVariableIntValue("VELINOR_INVARIANT_FIRST")));
    constexpr quint32 kBatch = 50;
    QList<InvBatchRange> ranges;
    for (quint32 first = start; first < start + count; first += kBatch)
        ranges << InvBatchRange{first, qMin(start + count - 1, first + kBatch - 1)};
    return ranges;
}

} // namespace

Q_DECLARE_METATYPE(QList<InvariantStep>)

class TstConnectionInvariants : public QObject {
    Q_OBJECT

public:
    // A batch may take most of the function limit: each runs in a QTest run
    // of its own, so that a long run of many batches is timed batch by batch.
    static QByteArray rowsApart() { return "seededInterleavings"; }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates");
        QCOMPARE(InvariantRig::kDisconnectOp, invOpIndex("disconnect"));
    }
    void cleanup()
    {
        Clock::resetForTesting();
        VpnServiceWindows::setTunSupportedForTesting(std::nullopt);
    }

    // Seeds in batches of 50, each on rigs of its own.
    void seededInterleavings_data()
    {
        QTest::addColumn<quint32>("first");
        QTest::addColumn<quint32>("last");
        for (const InvBatchRange &range : invBatchRanges())
            QTest::newRow(qPrintable(range.tag())) << range.first << range.last;
    }
    void seededInterleavings()
    {
        QFETCH(quint32, first);
        QFETCH(quint32, last);
        if (last < first)
            QSKIP("no seeds asked for");
        const InvBatch batch = invRunBatch(first, last, invariantSchedule, kInvSeedBoundMs);
        const int seeds = batch.seedsRun;
        qInfo().noquote() << QStringLiteral("%1 seeds, %2 failed").arg(seeds).arg(batch.failed.size());
        qInfo().noquote() << batch.reached.text(seeds);
        if (!batch.reports.isEmpty())
            QFAIL(qPrintable(batch.reports.join(u'\n')));
        // A mix that no longer reaches what it is written for proves nothing:
        // judged on every batch this process ran so far, so that the rarer
        // states bite on longer runs.
        _reached.merge(batch.reached);
        _seeds += seeds;
        // For the floors over all the entries of a run (reachFloorsOfTheEntries).
        if (const QString folder = qEnvironmentVariable("VELINOR_INVARIANT_REACH_DIR"); !folder.isEmpty()) {
            QDir().mkpath(folder);
            QFile file(QStringLiteral("%1/seeds-%2-%3.json").arg(folder).arg(first).arg(last));
            Json totals = batch.reached.toJson();
            totals["seeds"] = seeds;
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(file.write(QByteArray::fromStdString(totals.dump())) > 0);
        }
        if (_seeds > seeds)
            qInfo().noquote() << _reached.text(_seeds);
        if (const QStringList below = _reached.belowFloors(_seeds); !below.isEmpty())
            QFAIL(qPrintable(below.join(u'\n')));
    }

    // The floors over every seed entry of a run: an entry of 50 seeds cannot
    // hold the rarer states to a floor above nought, so the entries leave
    // their counts in VELINOR_INVARIANT_REACH_DIR and this entry, run after
    // them, judges the sum.
    void reachFloorsOfTheEntries()
    {
        const QString folder = qEnvironmentVariable("VELINOR_INVARIANT_REACH_DIR");
        if (folder.isEmpty())
            QSKIP("no folder of seed entries given (VELINOR_INVARIANT_REACH_DIR)");
        InvReached total;
        int seeds = 0;
        const QFileInfoList entries = QDir(folder).entryInfoList({QStringLiteral("seeds-*.json")}, QDir::Files);
        for (const QFileInfo &entry : entries) {
            QFile file(entry.filePath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const std::optional<Json> data = json::parse(file.readAll());
            QVERIFY2(data && data->is_object(), qPrintable(entry.fileName()));
            total.merge(InvReached::fromJson(*data));
            seeds += data->value("seeds", 0);
        }
        if (seeds == 0)
            QSKIP("no seed entry left its counts");
        qInfo().noquote() << QStringLiteral("%1 entries: ").arg(entries.size()) + total.text(seeds);
        if (const QStringList below = total.belowFloors(seeds); !below.isEmpty())
            QFAIL(qPrintable(below.join(u'\n')));
    }

    // A seed held from settling (a proxy script held on its go file, its
    // limit out of reach) fails by name within its bound, with what is in
    // flight and the state; the seeds after it still run, each from a rig of
    // its own, and pass.
    void seedThatNeverSettlesFailsAndTheBatchGoesOn()
    {
        constexpr int kBoundMs = 8000;
        const auto schedule = [](quint32 seed) {
            if (seed != 2)
                return QList<InvariantStep>{invStep("engine connect", 0), invStep("disconnect", 0, InvTrigger::quiet)};
            return QList<InvariantStep>{invStep("proxy script held without end", 0)};
        };
        const InvBatch batch = invRunBatch(1, 3, schedule, kBoundMs);
        QCOMPARE(batch.seedsRun, 3);
        QCOMPARE(batch.failed, QList<quint32>{2});
        const QString report = batch.reports.value(0);
        QVERIFY2(report.startsWith(QLatin1String("seed 2 (alone: VELINOR_INVARIANT_SEED=2; in its batch: "
                                                 "VELINOR_INVARIANT_FIRST=1 VELINOR_INVARIANT_SEEDS=2")),
                 qPrintable(report));
        for (const QString &part : {QStringLiteral("now: proxy script held without end"),
                                    QStringLiteral("did not settle within its bound of 8 s (waiting for a quiet point)"),
                                    QStringLiteral("1 operations (proxy script held without end)"),
                                    QStringLiteral("a proxy change"), QStringLiteral("status connecting")})
            QVERIFY2(report.contains(part), qPrintable(part + QStringLiteral(" not in:\n") + report));
        // The seed after it reached what it was written for.
        QCOMPARE(batch.reached.engineConnected, 2);
    }

    // Fixed schedules that once left the client and the machine apart.
    void regressions_data()
    {
        QTest::addColumn<QList<InvariantStep>>("steps");
        QTest::addColumn<bool>("programs");
        // The states the row is written for: each must be reached, or the
        // row proves nothing.
        QTest::addColumn<QStringList>("reaches");
        // 2: a disconnect, or an engine connect, while a white-list start loads its profile.
        QTest::newRow("disconnect during the white-list profile load")
            << QList<InvariantStep>{invStep("slow white-list profile", 1),
                                    invStep("disconnect", 0, InvTrigger::stage, kInvProfileLoading)} << true
            << QStringList{QStringLiteral("disconnect at profile_loading"), QStringLiteral("disconnect during a profile load")};
        QTest::newRow("engine connect during the white-list profile load")
            << QList<InvariantStep>{invStep("slow white-list profile", 1),
                                    invStep("engine connect", 0, InvTrigger::stage, kInvProfileLoading)} << true
            << QStringList{QStringLiteral("engine connect at profile_loading"), QStringLiteral("engine connect during a profile load")};
        // 3: a disconnect while an engine connect stops the white-list transport.
        QTest::newRow("disconnect during the white-list stop of an engine connect")
            << QList<InvariantStep>{invStep("white-list connect", 0), invStep("slow white-list stop", 1, InvTrigger::quiet),
                                    invStep("engine connect", 0),
                                    invStep("disconnect", 0, InvTrigger::pause, QString(), 500)} << true
            << QStringList{QStringLiteral("white-list active"), QStringLiteral("disconnect during a core stop")};
        // 5: a connect that fails before the backend, an earlier engine running.
        QTest::newRow("failed connect after a running engine")
            << QList<InvariantStep>{invStep("engine connect", 1), invStep("engine connect", 0, InvTrigger::quiet)} << true
            << QStringList{QStringLiteral("connected by engine"), QStringLiteral("error")};
        // 7: the engine of system-proxy mode ends on its own while connected.
        QTest::newRow("system-proxy engine crashes")
            << QList<InvariantStep>{invStep("engine connect", 1), invStep("engine exit", 1, InvTrigger::quiet)} << true
            << QStringList{QStringLiteral("system proxy set"), QStringLiteral("an engine ended on its own")};
        QTest::newRow("system-proxy engine exits cleanly")
            << QList<InvariantStep>{invStep("engine connect", 1), invStep("engine exit", 0, InvTrigger::quiet)} << true
            << QStringList{QStringLiteral("system proxy set"), QStringLiteral("an engine ended on its own")};
        // A screen re-entered during a reconnect of the screen it replaced, and
        // another connect that the reconnect overtakes: the screen ends on
        // the server that runs.
        QTest::newRow("re-entered screen after an overtaken connect")
            << QList<InvariantStep>{invStep("engine connect", 3), invStep("screen left and re-entered", 0, InvTrigger::quiet),
                                    invStep("engine connect", 2, InvTrigger::stage, QStringLiteral("whitelist_connect_return"))} << true
            << QStringList{QStringLiteral("connected by engine"), QStringLiteral("the screen left during its reconnect")};
        QTest::newRow("re-entered screen after an overtaken white-list connect")
            << QList<InvariantStep>{invStep("engine connect", 5), invStep("engine exit", 0, InvTrigger::quiet),
                                    invStep("screen left and re-entered", 1, InvTrigger::quiet),
                                    invStep("white-list connect", 0, InvTrigger::stage, QStringLiteral("whitelist_connect_return"))} << true
            << QStringList{QStringLiteral("an engine ended on its own"), QStringLiteral("the screen left during its reconnect")};
        // The screen comes while a connect to a server outside the account's
        // subscription runs, and connects the server it adopted: no link for
        // it, another server's link runs and the screen names that server.
        QTest::newRow("screen connect for a server without a link")
            << QList<InvariantStep>{invStep("engine connect", 0),
                                    invStep("screen left and re-entered", 99, InvTrigger::stage,
                                            QStringLiteral("custom_rules_loaded"))} << true
            << QStringList{QStringLiteral("screen left and re-entered at custom_rules_loaded"),
                           QStringLiteral("the screen names the server that runs for one without a link")};
        // A disconnect, or a newer connect, while the connect request is logged.
        QTest::newRow("disconnect during the request log")
            << QList<InvariantStep>{invStep("engine connect", 0),
                                    invStep("disconnect", 0, InvTrigger::stage, QStringLiteral("connect_requested"))} << false
            << QStringList{QStringLiteral("disconnect at connect_requested")};
        QTest::newRow("newer connect during the request log")
            << QList<InvariantStep>{invStep("engine connect", 1),
                                    invStep("engine connect", 3, InvTrigger::stage, QStringLiteral("connect_requested"))} << false
            << QStringList{QStringLiteral("engine connect at connect_requested"), QStringLiteral("connected by engine")};
        // A disconnect while a connect stops the engine that runs: the connect gives up.
        QTest::newRow("disconnect while a connect stops the running engine")
            << QList<InvariantStep>{invStep("engine connect", 0), invStep("engine connect", 3, InvTrigger::quiet),
                                    invStep("disconnect", 0, InvTrigger::stage, QStringLiteral("engine_stopping"))} << false
            << QStringList{QStringLiteral("connected by engine"), QStringLiteral("disconnect at engine_stopping")};
        QTest::newRow("newer connect while a connect stops an engine that ignores the stop")
            << QList<InvariantStep>{invStep("engine connect", 0), invStep("engine start fault", 2, InvTrigger::quiet),
                                    invStep("engine connect", 3, InvTrigger::quiet),
                                    invStep("engine connect", 4, InvTrigger::stage, QStringLiteral("engine_stopping"))} << false
            << QStringList{QStringLiteral("connected by engine"), QStringLiteral("engine connect at engine_stopping")};
        // A white-list start overtakes an engine attempt that lingers after its
        // start: the road reports connected only once that engine is gone.
        QTest::newRow("white-list start overtakes an engine start")
            << QList<InvariantStep>{invStep("slow stage", 5), invStep("engine connect", 0),
                                    invStep("white-list connect", 0, InvTrigger::stage, QStringLiteral("platform_backend_starting"))} << false
            << QStringList{QStringLiteral("white-list connect at platform_backend_starting"), QStringLiteral("white-list active")};
        // A white-list start while the disconnect's stop of the core still runs.
        QTest::newRow("white-list start during the disconnect's slow core stop")
            << QList<InvariantStep>{invStep("white-list connect", 0), invStep("slow white-list stop", 1, InvTrigger::quiet),
                                    invStep("disconnect", 0),
                                    invStep("white-list connect", 0, InvTrigger::stage, kInvCoreStopping)} << false
            << QStringList{QStringLiteral("white-list connect at core_stopping"), QStringLiteral("white-list start during a core stop"), QStringLiteral("white-list active")};
        // Two proxy changes whose scripts overlap: the engine's exit takes the
        // proxy back slowly while the next system-proxy connect sets it.
        QTest::newRow("system-proxy connect during a slow take-back")
            << QList<InvariantStep>{invStep("engine connect", 1), invStep("proxy script fault", 0, InvTrigger::quiet),
                                    invStep("engine exit", 1), invStep("engine connect", 1, InvTrigger::stage, kInvTakeBackRunning)} << false
            << QStringList{QStringLiteral("system proxy set"), QStringLiteral("an engine ended on its own"), QStringLiteral("engine connect at take_back_running"),
                           QStringLiteral("engine connect during a take-back")};
        // The faults of the outside world the proxy rule must survive.
        QTest::newRow("take-back past its limit")
            << QList<InvariantStep>{invStep("engine connect", 1), invStep("proxy script fault", 1, InvTrigger::quiet),
                                    invStep("disconnect", 0)} << false
            << QStringList{QStringLiteral("system proxy set"), QStringLiteral("a take-back past its limit")};
        QTest::newRow("snapshot read fails")
            << QList<InvariantStep>{invStep("proxy script fault", 2), invStep("engine connect", 1)} << false
            << QStringList{QStringLiteral("an enable that could not read the proxy"), QStringLiteral("error")};
        QTest::newRow("snapshot read past its limit")
            << QList<InvariantStep>{invStep("proxy script fault", 3), invStep("engine connect", 1)} << false
            << QStringList{QStringLiteral("a snapshot read past its limit"), QStringLiteral("system proxy set")};
        // The core reports itself up after its stop, while an engine runs.
        QTest::newRow("late core event beside an engine")
            << QList<InvariantStep>{invStep("white-list connect", 0), invStep("engine connect", 1, InvTrigger::quiet),
                                    invStep("late core event", 0, InvTrigger::quiet)} << false
            << QStringList{QStringLiteral("white-list active"), QStringLiteral("connected by engine"), QStringLiteral("late core event beside a running engine")};
        // A white-list start turned off while its profile loads and on again
        // while the core stops: the second start waits for that stop, and
        // the stop leaves the road to it.
        QTest::newRow("white-list start during a held core stop")
            << QList<InvariantStep>{invStep("white-list off and on", 0)} << true
            << QStringList{QStringLiteral("white-list turned off during a profile load"), QStringLiteral("white-list start during a core stop"), QStringLiteral("white-list active")};
        QTest::newRow("white-list start during a slow core stop")
            << QList<InvariantStep>{invStep("white-list off and on", 1)} << true
            << QStringList{QStringLiteral("white-list turned off during a profile load"), QStringLiteral("white-list start during a core stop"), QStringLiteral("white-list active")};
        // The turned-off start's profile comes after the stop: its core never starts.
        QTest::newRow("called-off white-list start whose profile comes late")
            << QList<InvariantStep>{invStep("white-list off and on", 2)} << true
            << QStringList{QStringLiteral("white-list turned off during a profile load"), QStringLiteral("a core stop ended during a profile load")};
        // The called-off start returns as the held stop ends and the second
        // start brings the core up: a disconnect right then stops that core.
        QTest::newRow("disconnect as a called-off white-list start returns")
            << QList<InvariantStep>{invStep("white-list off and on", 0),
                                    invStep("disconnect", 0, InvTrigger::stage, QStringLiteral("whitelist_connect_return"))}
            << false
            << QStringList{QStringLiteral("white-list start during a core stop"), QStringLiteral("disconnect at whitelist_connect_return")};
        // Two proxy changes whose scripts overlap, the first one slow: they
        // act in the order asked.
        QTest::newRow("disconnect during a slow enable")
            << QList<InvariantStep>{invStep("slow enable overtaken", 0)} << false
            << QStringList{QStringLiteral("enable overtaken")};
        QTest::newRow("white-list connect during a slow enable")
            << QList<InvariantStep>{invStep("slow enable overtaken", 1)} << false
            << QStringList{QStringLiteral("enable overtaken"), QStringLiteral("white-list active")};
        // A start that answers false (its engine silent, slow to stop) is
        // overtaken while it stops its engine: only the attempt that took
        // the backend speaks for it and owns the proxy.
        QTest::newRow("disconnect while a start answers false")
            << QList<InvariantStep>{invStep("start answering false overtaken", 0)} << false
            << QStringList{QStringLiteral("start answering false"), QStringLiteral("disconnect at start_failing")};
        QTest::newRow("system-proxy connect while a start answers false")
            << QList<InvariantStep>{invStep("start answering false overtaken", 1)} << false
            << QStringList{QStringLiteral("start answering false"), QStringLiteral("engine connect at start_failing"), QStringLiteral("system proxy set")};
        QTest::newRow("proxy connect while a system-proxy start answers false")
            << QList<InvariantStep>{invStep("start answering false overtaken", 2)} << false
            << QStringList{QStringLiteral("start answering false"), QStringLiteral("engine connect at start_failing"), QStringLiteral("connected by engine")};
        QTest::newRow("white-list connect while a start answers false")
            << QList<InvariantStep>{invStep("start answering false overtaken", 3)} << false
            << QStringList{QStringLiteral("start answering false"), QStringLiteral("white-list connect at start_failing"), QStringLiteral("white-list active")};
        // The same while a start that raised stops its engine.
        QTest::newRow("disconnect while a start raises")
            << QList<InvariantStep>{invStep("start raising overtaken", 0)} << false
            << QStringList{QStringLiteral("start raising"), QStringLiteral("disconnect at start_failing")};
        QTest::newRow("system-proxy connect while a start raises")
            << QList<InvariantStep>{invStep("start raising overtaken", 1)} << false
            << QStringList{QStringLiteral("start raising"), QStringLiteral("engine connect at start_failing"), QStringLiteral("system proxy set")};
        QTest::newRow("proxy connect while a system-proxy start raises")
            << QList<InvariantStep>{invStep("start raising overtaken", 2)} << false
            << QStringList{QStringLiteral("start raising"), QStringLiteral("engine connect at start_failing"), QStringLiteral("connected by engine")};
        QTest::newRow("white-list connect while a start raises")
            << QList<InvariantStep>{invStep("start raising overtaken", 3)} << false
            << QStringList{QStringLiteral("start raising"), QStringLiteral("white-list connect at start_failing"), QStringLiteral("white-list active")};
        // A white-list start overtakes an engine start inside the backend,
        // before its engine runs: that engine comes up as the white-list
        // route is reached, and goes before the road reports connected.
        QTest::newRow("white-list route reached while an overtaken engine is up")
            << QList<InvariantStep>{invStep("white-list connect beside an overtaken engine", 0)} << false
            << QStringList{QStringLiteral("white-list connect at owned_engines_clearing"),
                           QStringLiteral("an engine up as the white-list route is reached"),
                           QStringLiteral("white-list active")};
        // The keyring holds the rotated tokens' write past any limit.
        QTest::newRow("keyring holds the refresh's write")
            << QList<InvariantStep>{invStep("engine connect", 0), invStep("keyring holds writes", 1)} << false
            << QStringList{QStringLiteral("connected by engine"), QStringLiteral("refresh in flight"), QStringLiteral("a keyring write held")};
    }

    void regressions()
    {
        QFETCH(QList<InvariantStep>, steps);
        QFETCH(bool, programs);
        QFETCH(QStringList, reaches);
        InvariantRig rig;
        QVERIFY(rig.bench.api);
        const QStringList found = runRegression(rig, steps, programs);
        QStringList reached = rig.allMarks().values();
        reached.sort();
        const QStringList notEnded = rig.endSeed();
        QVERIFY2(found.isEmpty(), qPrintable(invScheduleText(steps) + u'\n' + found.join(u'\n')));
        QVERIFY2(notEnded.isEmpty(), qPrintable(notEnded.join(u'\n')));
        QStringList missing;
        for (const QString &state : reaches)
            if (!reached.contains(state))
                missing << state;
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("the row did not reach: %1\nit reached: %2")
                                                   .arg(missing.join(QStringLiteral("; ")), reached.join(QStringLiteral("; ")))));
    }

    // An older attempt's engine that comes up while a newer attempt runs
    // neither becomes the status nor disarms the newer attempt's watchdog.
    void olderEngineDoesNotSpeakForNewerAttempt()
    {
        InvariantRig rig;
        QVERIFY(rig.bench.api);
        rig.beginSeed(1, false);
        OrchestratorWatch watch(rig.vpn);
        rig.launch(invStep("engine connect", 0));
        QVERIFY(invWaitUntil([&rig] { return !rig.bench.engine.windows._process.isNull(); }));
        // The newer attempt waits on its links long enough for its watchdog.
        rig.holds.insert(QStringLiteral("subscription_links_loaded"), 25000);
        const qsizetype before = watch.statuses.size();
        rig.launch(invStep("engine connect", 3));
        QVERIFY(invWaitUntil([&rig] { return rig.running == 0; }));
        const QStringList during = watch.statuses.mid(before);
        QCOMPARE(during.value(0), QStringLiteral("connecting"));
        // Connected comes once, from the newer attempt's own engine at its end.
        QVERIFY2(during.count(QStringLiteral("connected")) == 1 && during.last() == QLatin1String("connected"),
                 qPrintable(during.join(u' ')));
        QCOMPARE(loggedEventNames(QStringLiteral("vpn.connect.watchdog_stuck")).size(), 1);
        QCOMPARE(rig.quietCheck(), QStringList());
        rig.endSeed();
    }

    // A connect that replaces a running engine and then stalls is reported,
    // whether its watchdog fires while its own engine waits or while the
    // older engine is still stopping (the status then is not "connecting").
    void replacingConnectThatStallsIsReported_data()
    {
        QTest::addColumn<bool>("duringTheStop");
        QTest::newRow("fired while the new engine waits") << false;
        QTest::newRow("fired while the older engine stops") << true;
    }
    void replacingConnectThatStallsIsReported()
    {
        QFETCH(bool, duringTheStop);
        InvariantRig rig;
        QVERIFY(rig.bench.api);
        rig.beginSeed(1, false);
        // The watchdog fires only when the row fires it; the second engine
        // never opens its controller and its start-up wait holds until then.
        VpnService::setConnectWatchdogLimitForTesting([](std::chrono::milliseconds) { return kProgramLimitOutOfReach; });
        const auto unlimit = qScopeGuard([] { VpnService::setConnectWatchdogLimitForTesting(nullptr); });
        QTimer &watchdog = rig.vpn._connectWatchdogTimer;
        bool fired = false;
        const auto fire = [&watchdog, &fired] {
            if (!std::exchange(fired, true))
                Clock::start(watchdog, VpnService::kConnectWatchdogDelay, std::chrono::milliseconds(0));
        };
        std::optional<VpnStatus> statusAtFire;
        QObject::connect(&watchdog, &QTimer::timeout, &rig.seedContext, [&rig, &statusAtFire] {
            statusAtFire = rig.vpn.currentStatus();
        });
        rig.bench.engine.engine.script(Json{{"runs", {Json::object(), {{"listenController", false}}}}});
        bool replacing = false;
        VpnServiceWindows::setStartupLimitForTesting([&watchdog, &fire, &statusAtFire, &replacing](qint64) {
            if (statusAtFire)
                return std::chrono::milliseconds(0);
            if (replacing && watchdog.isActive())
                fire();
            return kProgramLimitOutOfReach;
        });
        rig.launch(invStep("engine connect", 0));
        QCOMPARE(rig.quietCheck(), QStringList());
        QCOMPARE(rig.vpn.currentStatus(), VpnStatus::connected);
        if (duringTheStop)
            QObject::connect(&rig.backend, &VpnServiceWindows::statusChanged, &rig.seedContext,
                             [&rig, &fire](VpnStatus status) {
                                 if (status == VpnStatus::disconnecting && rig.backend._process)
                                     fire();
                             });
        replacing = true;
        rig.launch(invStep("engine connect", 3));
        QVERIFY(invWaitUntil([&rig] { return rig.running == 0; }));
        QVERIFY(statusAtFire);
        QCOMPARE(*statusAtFire == VpnStatus::connecting, !duringTheStop);
        QCOMPARE(loggedEventNames(QStringLiteral("vpn.connect.watchdog_stuck")).size(), 1);
        QCOMPARE(rig.quietCheck(), QStringList());
        rig.endSeed();
    }

    // System-proxy mode end to end on the registry model: pointed at the
    // engine while connected, the user's own proxy again however it ends.
    void systemProxyFollowsTheEngine_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("disconnect") << QStringLiteral("disconnect");
        QTest::newRow("the engine exits") << QStringLiteral("exit");
        QTest::newRow("the engine crashes") << QStringLiteral("crash");
        QTest::newRow("the start fails") << QStringLiteral("failed start");
    }
    void systemProxyFollowsTheEngine()
    {
        QFETCH(QString, end);
        InvariantRig rig;
        QVERIFY(rig.bench.api);
        // At full product time: the proxy scripts' limits (1.2 s) are what a
        // real PowerShell run gets, however slow the build or the machine.
        rig.beginSeed();
        Clock::setDelayScaleForTesting(1.0);
        if (end == QLatin1String("failed start"))  // it dies before its controller answers
            rig.bench.engine.engine.script(Json{{"runs", {{{"listenController", false}, {"exitAfterMs", 20}, {"exitCode", 1}}}}});
        const bool connected = awaitValue(rig.vpn.connect(InvariantRig::links(), ConnectionMode::systemProxy,
                                                          std::nullopt, OrchestratorBench::server(), QString()));
        QCOMPARE(connected, end != QLatin1String("failed start"));
        if (connected) {
            const Json registry = rig.bench.powershell.state()["registry"];
            QCOMPARE(registry["ProxyEnable"], Json(1));
            QCOMPARE(registry["ProxyServer"],
                     Json(QStringLiteral("127.0.0.1:%1").arg(rig.bench.engine.windows.mixedInboundPort()).toStdString()));
            if (end == QLatin1String("disconnect"))
                awaitValue(rig.vpn.disconnect());
            else
                rig.fakes.end(rig.liveEngines().value(0), end != QLatin1String("exit"));
        } else {
            QVERIFY(rig.bench.powershell.runsOf(QStringLiteral("system-proxy-enable")) >= 1);
        }
        QVERIFY(invWaitUntil([&rig] { return rig.liveEngines().isEmpty(); }));
        QVERIFY(invWaitUntil([&rig] {
            const Json machine = rig.bench.powershell.state();
            // The record of what to put back goes once the take-back is done.
            return machine.is_object() && machine.value("registry", Json()) == kInvUserProxy
                   && !PreferenceStore::instance().getString(QLatin1String(VpnServiceWindows::kSystemProxyRestoreKey));
        }, 20000, 5));
        rig.endSeed();
    }

private:
    // What the batches of this process reached, added up.
    InvReached _reached;
    int _seeds = 0;

    // The second connect of the "failed connect" row finds no usable link.
    static QStringList runRegression(InvariantRig &rig, const QList<InvariantStep> &steps, bool programs)
    {
        // A row that needs its seed's draws: the profile not cached, the second
        // start's profile first.
        const quint32 seed = QTest::currentDataTag() == QLatin1String("disconnect as a called-off white-list start returns") ? 1512 : 1;
        rig.armStagesEarly = true;
        // Rows about a white-list start that loads its profile.
        static const QStringList loading{
            QStringLiteral("disconnect during the white-list profile load"),
            QStringLiteral("engine connect during the white-list profile load"),
            QStringLiteral("white-list start during a held core stop"), QStringLiteral("white-list start during a slow core stop"),
            QStringLiteral("called-off white-list start whose profile comes late")};
        if (loading.contains(QString::fromLatin1(QTest::currentDataTag())))
            rig.profileCached = false;
        if (QTest::currentDataTag() != QLatin1String("failed connect after a running engine"))
            return rig.runSchedule(steps, seed, programs);
        rig.beginSeed(1, programs);
        rig.launch(steps[0]);
        if (QStringList found = rig.quietCheck(); !found.isEmpty())
            return found;
        // No usable link: the attempt ends before it reaches the backend.
        awaitValue(rig.vpn.connect({QStringLiteral("vless://broken")}, ConnectionMode::proxy, std::nullopt,
                                   OrchestratorBench::server(), QString()));
        if (rig.vpn.currentStatus() != VpnStatus::error)
            return {QStringLiteral("the connect did not fail: ") + vpnStatusName(rig.vpn.currentStatus())};
        return rig.quietCheck();
    }
};

VELINOR_TEST(TstConnectionInvariants)
#include "tst_connection_invariants.moc"
