// Seeded interleavings of connects, disconnects, reconnects, white-list starts,
// engine faults, 401s to two API clients at once and a home screen left
// during its reconnect, on the fake engine, the fake PowerShell registry, the
// fake native core and the fake backend, in virtual time. At every quiet
// point what the client says must be what the machine does: the engine, the
// proxy, the white-list core, the stored sign-in and the server the screen
// shows. The screen is shown in the seeds that draw it. Every tenth seed
// runs the fake engine and the fake PowerShell as programs; the others serve
// them in process (same record, scenario and registry model), on a shorter
// product time.
//
// VELINOR_INVARIANT_SEEDS=N runs N seeds (300 by default), from
// VELINOR_INVARIANT_FIRST (1); VELINOR_INVARIANT_SEED=S replays one. A
// failing seed prints its schedule.
#include "core/async_tasks.h"
#include "core/clock.h"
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
#include "support/account_backend.h"
#include "support/await.h"
#include "support/fake_native_core.h"
#include "support/home_fixture.h"
#include "support/in_process_fakes.h"
#include "support/orchestrator_bench.h"
#include "support/session_backend.h"
#include "support/session_keys.h"
#include "support/subscription_bodies.h"
#include "support/test_runner.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <qcoro/qcorotimer.h>
#include <random>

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

// One kind of operation: what it does with its parameter.
struct InvariantOp {
    const char *name;
    int weight;
    int params;  // the parameter is drawn from [0, params)
    std::function<QCoro::Task<>(InvariantRig &, int)> run;
    std::function<QString(int)> describe;
};

// When a step's operation starts.
enum class InvTrigger {
    now,     // at once, beside whatever runs
    quiet,   // once everything has settled (the invariants are checked first)
    stage,   // when an attempt reaches a stage of the connect road (or everything settled)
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

// The bench, the faults it can be given and what it saw.
struct InvariantRig {
    OrchestratorBench bench{true};
    std::shared_ptr<FakeNativeCore> core = FakeNativeCore::install();
    InProcessFakes fakes{bench.engine.engine, bench.powershell};
    VpnService &vpn = bench.vpn;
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
    int running = 0;
    std::optional<InvariantStep> pendingAtStage;
    std::function<void(const InvariantStep &)> launch;
    // Engines by pid, with the attempt that started them.
    QHash<qint64, qint64> attemptOfPid;
    qint64 logOffset = 0;
    bool proxyScriptFailed = false;
    qsizetype coreCallsAtStart = 0;
    // Stages that hold an attempt for a virtual pause: stage -> ms.
    QHash<QString, int> holds;

    InvariantRig()
    {
        Clock::setDelayScaleForTesting(kInvDelayScale);
        VpnServiceWindows::setTunSupportedForTesting(true);
        core->eventsAfter(QStringLiteral("startVless"), {FakeNativeCore::status(QStringLiteral("CONNECTED"))});
        core->eventsAfter(QStringLiteral("stopVless"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED"))});
        core->script(QStringLiteral("getConnectedServerDelay"), {FakeNativeCore::Answer::of(42)});
        bench.init();
        launch = [this](const InvariantStep &step) { detachLogged(runStep(step), "invariant_step"); };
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
        awaitValue(RoutingService::setActiveMode(ConnectionMode::proxy));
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
    // `delay` is a product delay.
    void serveProfile(std::chrono::milliseconds delay = 0ms)
    {
        FakeReply reply = FakeReply::text(whitelistXhttpProfileBody(), "application/json");
        reply.delay = Clock::scaled(delay);
        bench.api->script("GET", QStringLiteral("/wlp/") + kInvProfileToken, {reply});
    }
    static QStringList links()
    {
        QStringList out;
        for (const QString &host : kInvHosts)
            out << OrchestratorBench::link(host);
        return out;
    }

    // A fresh start for a seed: nothing runs, the user's own proxy is set.
    // `realPrograms`: the fake engine and PowerShell run as programs.
    void beginSeed(bool realPrograms = true)
    {
        fakes.setEnabled(!realPrograms);
        Clock::setDelayScaleForTesting(realPrograms ? kInvDelayScale : kInvInProcessScale);
        bench.powershell.setState(Json{{"admin", true}, {"registry", kInvUserProxy}});
        PreferenceStore::instance().remove(QLatin1String(VpnServiceWindows::kSystemProxyRestoreKey));
        bench.engine.engine.script(Json::object());
        serveProfile();
        core->script(QStringLiteral("stopVless"), {FakeNativeCore::Answer::of(Json())});
        holds.clear();
        pendingAtStage.reset();
        attemptOfPid.clear();
        proxyScriptFailed = false;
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
            if (pendingAtStage && pendingAtStage->stage == stage) {
                const InvariantStep step = *std::exchange(pendingAtStage, std::nullopt);
                launch(step);
            }
            if (const int hold = holds.value(stage); hold > 0)
                co_await Clock::sleep(std::chrono::milliseconds(hold));
        };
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
    bool coreAlive() const
    {
        for (qsizetype i = core->calls.size() - 1; i >= 0; --i) {
            const QString &method = core->calls[i].method;
            if (method == QLatin1String("startVless"))
                return true;
            if (method == QLatin1String("stopVless"))
                return false;
        }
        return false;
    }
    // Engine starts logged since the seed began.
    void readEngineStarts()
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
            // A script that outlived its limit on a busy machine: what it was
            // to change is unknown, the proxy rule cannot be held to.
            if (line.contains("\"windows.system_proxy.cleanup_failed\"")
                || line.contains("\"windows.system_proxy.enable_failed\""))
                proxyScriptFailed = true;
            if (!line.contains("windows.sing_box.process.started"))
                continue;
            if (const auto event = json::parse(line)) {
                const Json &data = (*event)["data"];
                attemptOfPid.insert(data.value("pid", qint64(0)), data.value("connectAttemptId", qint64(0)));
            }
        }
    }

    // What the client says against what runs; empty when they agree.
    QStringList violations()
    {
        readEngineStarts();
        QStringList out;
        const VpnStatus status = vpn.currentStatus();
        const qint64 active = vpn.activeConnectAttemptId();
        const QList<qint64> live = liveEngines();
        const Json machine = bench.powershell.state();
        if (!machine.is_object())
            return {QStringLiteral("the registry model is being written")};
        const Json registry = machine.value("registry", Json::object());
        const bool whitelist = vpn.whitelistRoadActive();
        const bool coreRuns = coreAlive();
        QStringList owners;
        for (qint64 pid : live)
            owners << QStringLiteral("%1(attempt %2)").arg(pid).arg(attemptOfPid.value(pid, -1));
        const QString state = QStringLiteral("status %1, active attempt %2, engines [%3], white-list %4, core %5, registry %6")
                                  .arg(vpnStatusName(status))
                                  .arg(active)
                                  .arg(owners.join(QStringLiteral(", ")))
                                  .arg(whitelist)
                                  .arg(coreRuns)
                                  .arg(QString::fromStdString(registry.dump()));
        auto fail = [&](const QString &what) { out << what + QStringLiteral(" — ") + state; };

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
        if (status != VpnStatus::connected && status != VpnStatus::error && !live.isEmpty())
            fail(QStringLiteral("an engine runs while the client is not connected"));
        if (live.isEmpty() && registry != kInvUserProxy && !proxyScriptFailed)
            fail(QStringLiteral("no engine runs but the proxy is not the user's own"));
        if (coreRuns != whitelist)
            fail(QStringLiteral("the white-list core and the white-list road disagree"));
        if (whitelist && status != VpnStatus::connected)
            fail(QStringLiteral("the white-list road is active but not connected"));
        if (session && session->mostRefreshesAtOnce > 1)
            fail(QStringLiteral("%1 refresh requests in flight at once").arg(session->mostRefreshesAtOnce));
        // Whole or absent.
        if (const QString stored = storedSignInProblem(*bench.home.secrets, true);
            !stored.isEmpty() && !storedSignInProblem(*bench.home.secrets, false).isEmpty())
            fail(stored);
        // A screen that shows a server of its own catalogue while the engine
        // runs a connect made from it shows the server that engine runs.
        if (screen && status == VpnStatus::connected && !whitelist) {
            const VpnScreenState &state = *screen->state();
            const std::optional<VpnServer> running = vpn.runningConnectServer();
            const bool fromScreen = running && std::any_of(state._serverCatalog().cbegin(), state._serverCatalog().cend(),
                                                           [&running](const VpnServer &server) {
                                                               return server.selectionKey() == running->selectionKey();
                                                           });
            if (fromScreen && (!state._selectedServer || state._selectedServer->selectionKey() != running->selectionKey()))
                fail(QStringLiteral("the screen shows %1 while the engine runs %2")
                         .arg(state._selectedServer ? state._selectedServer->selectionKey() : QStringLiteral("nothing"),
                              running->selectionKey()));
        }
        return out;
    }

    // Waits for everything to settle; then the invariants, with room for the
    // last events to arrive. Empty when they hold.
    QStringList quietCheck()
    {
        if (!invWaitUntil([this] { return running == 0 && screenSettled(); }, 60000)) {
            const VpnScreenState *state = screen ? screen->state() : nullptr;
            return {QStringLiteral("operations still running after the guard: %1 operations, a left screen's state %2, "
                                   "screen: loading %3, reconnect %4, connect %5, status %6")
                        .arg(running)
                        .arg(leftState ? QStringLiteral("alive") : QStringLiteral("gone"))
                        .arg(state && state->_userLoading)
                        .arg(state && state->_reconnectInFlight)
                        .arg(state && state->_connectActionInFlight)
                        .arg(vpnStatusName(vpn.currentStatus()))};
        }
        QStringList last;
        invWaitUntil([&] {
            last = violations();
            return last.isEmpty();
        }, 10000, 5);
        return last;
    }

    void pause(int ms)
    {
        bool fired = false;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&fired] { fired = true; });
        Clock::start(timer, std::chrono::milliseconds(ms));
        invWaitUntil([&fired] { return fired; });
    }

    // Runs a schedule; the violations of the first quiet point that has any.
    QStringList runSchedule(const QList<InvariantStep> &steps, bool realPrograms = true)
    {
        beginSeed(realPrograms);
        for (const InvariantStep &step : steps) {
            switch (step.trigger) {
            case InvTrigger::now:
                launch(step);
                break;
            case InvTrigger::quiet:
                if (QStringList found = quietCheck(); !found.isEmpty())
                    return found;
                launch(step);
                break;
            case InvTrigger::stage:
                pendingAtStage = step;
                invWaitUntil([this] { return !pendingAtStage || running == 0; });
                if (pendingAtStage) {
                    pendingAtStage.reset();
                    launch(step);
                }
                break;
            case InvTrigger::pause:
                pause(step.pauseMs);
                launch(step);
                break;
            }
        }
        if (QStringList found = quietCheck(); !found.isEmpty())
            return found;
        // The user ends the session: nothing of ours may stay.
        launch(InvariantStep{kDisconnectOp, 0, InvTrigger::now, QString(), 0});
        return quietCheck();
    }

    void endSeed()
    {
        // Shorter guards: a seed that never settled has been reported already.
        invWaitUntil([this] { return running == 0 && screenSettled(); }, 30000);
        window.reset();
        invWaitUntil([this] { return !leftState; }, 30000);
        try {
            awaitTask(vpn.disconnect());
        } catch (...) {
        }
        awaitValue(vpn.resetForTesting());
        bench.vpn.readinessProbingEnabled = false;
    }

    // What the ended seed left behind: an engine, or a proxy that is not the
    // user's own. Read before the next seed resets the machine, so that what
    // a seed leaves is laid at its door.
    QStringList leftovers()
    {
        readEngineStarts();
        QStringList out;
        if (const QList<qint64> live = liveEngines(); !live.isEmpty())
            out << QStringLiteral("after the seed ended an engine still runs (%1)").arg(live.size());
        const Json machine = bench.powershell.state();
        const Json registry = machine.is_object() ? machine.value("registry", Json::object()) : Json();
        if (registry != kInvUserProxy && !proxyScriptFailed)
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
    co_await std::move(second);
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
    rig.leaveScreen();
    co_await Clock::sleep(50ms);
    if (!rig.screen)
        rig.showScreen();
}

// The engine that runs ends on its own: 0 a clean exit, 1 a crash.
QCoro::Task<> invEngineExit(InvariantRig &rig, int param)
{
    const QList<qint64> live = rig.liveEngines();
    if (!live.isEmpty())
        rig.fakes.end(live.last(), param == 1);
    co_return;
}

const QList<InvariantOp> &invariantOps()
{
    static const QList<InvariantOp> ops = {
        {"engine connect", 6, 6, invEngineConnect,
         [](int p) { return connectionModeName(kInvModes[p % 3]) + QStringLiteral(" to ") + kInvHosts[p / 3 % 2]; }},
        {"white-list connect", 2, 1, invWhitelistConnect, [](int) { return QString(); }},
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
             rig.core->script(QStringLiteral("stopVless"),
                              {FakeNativeCore::Answer::of(Json(), std::chrono::milliseconds(500 + 1000 * p))});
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
    };
    return ops;
}

QCoro::Task<> InvariantRig::runStep(InvariantStep step)
{
    ++running;
    try {
        co_await invariantOps()[step.op].run(*this, step.param);
    } catch (...) {
        // A failed white-list stop reaches the caller; the state still has to agree.
    }
    --running;
}

const QStringList kInvStages{QStringLiteral("connect_requested"),        QStringLiteral("whitelist_stopped"),
                             QStringLiteral("subscription_links_loaded"), QStringLiteral("custom_rules_loaded"),
                             QStringLiteral("windows_admin_checked"),     QStringLiteral("platform_backend_starting"),
                             QStringLiteral("windows_connect_return"),    QStringLiteral("whitelist_starting"),
                             QStringLiteral("whitelist_connect_return"),  QStringLiteral("whitelist_route_ready")};

QList<InvariantStep> invariantSchedule(quint32 seed)
{
    std::mt19937 rng(seed);
    auto below = [&rng](int n) { return int(rng() % quint32(n)); };
    const QList<InvariantOp> &ops = invariantOps();
    int total = 0;
    for (const InvariantOp &op : ops)
        total += op.weight;
    QList<InvariantStep> steps;
    const int count = 2 + below(4);
    for (int i = 0; i < count; ++i) {
        InvariantStep step;
        int pick = below(total);
        while (pick >= ops[step.op].weight)
            pick -= ops[step.op++].weight;
        step.param = below(ops[step.op].params);
        switch (below(6)) {
        case 0:
            step.trigger = InvTrigger::now;
            break;
        case 1:
            step.trigger = InvTrigger::quiet;
            break;
        case 2:
        case 3:
            step.trigger = InvTrigger::stage;
            step.stage = kInvStages[below(int(kInvStages.size()))];
            break;
        default:
            step.trigger = InvTrigger::pause;
            step.pauseMs = QList<int>{50, 200, 500, 1000, 2000}[below(5)];
            break;
        }
        if (i == 0)
            step.trigger = InvTrigger::now;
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

} // namespace

Q_DECLARE_METATYPE(QList<InvariantStep>)

class TstConnectionInvariants : public QObject {
    Q_OBJECT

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

    // Seeds in batches of 50, each on a bench of its own.
    void seededInterleavings_data()
    {
        QTest::addColumn<quint32>("first");
        QTest::addColumn<quint32>("last");
        bool one = false;
        const quint32 replay = qEnvironmentVariableIntValue("VELINOR_INVARIANT_SEED", &one);
        if (one) {
            QTest::addRow("seed %u", replay) << replay << replay;
            return;
        }
        bool given = false;
        const int requested = qEnvironmentVariableIntValue("VELINOR_INVARIANT_SEEDS", &given);
        const quint32 count = quint32(given ? qMax(1, requested) : 300);
        // VELINOR_INVARIANT_FIRST moves the range, to share a long run out.
        const quint32 start = quint32(qMax(1, qEnvironmentVariableIntValue("VELINOR_INVARIANT_FIRST")));
        constexpr quint32 kBatch = 50;
        for (quint32 first = start; first < start + count; first += kBatch) {
            const quint32 last = qMin(start + count - 1, first + kBatch - 1);
            QTest::addRow("seeds %u-%u", first, last) << first << last;
        }
    }
    void seededInterleavings()
    {
        QFETCH(quint32, first);
        QFETCH(quint32, last);
        InvariantRig rig;
        QVERIFY(rig.bench.api);
        int failed = 0;
        QStringList reports;
        for (quint32 seed = first; seed <= last; ++seed) {
            const QList<InvariantStep> steps = invariantSchedule(seed);
            QElapsedTimer took;
            took.start();
            QStringList found = rig.runSchedule(steps, invRealPrograms(seed));
            rig.endSeed();
            if (found.isEmpty())
                found = rig.leftovers();
            if (qEnvironmentVariableIsSet("VELINOR_INVARIANT_TIMES"))
                qInfo().noquote() << QStringLiteral("seed %1: %2 ms\n%3").arg(seed).arg(took.elapsed()).arg(invScheduleText(steps));
            if (found.isEmpty())
                continue;
            ++failed;
            const QString report = QStringLiteral("seed %1 (VELINOR_INVARIANT_SEED=%1, %4):\n%2\n  broken: %3")
                                       .arg(seed)
                                       .arg(invScheduleText(steps), found.join(QStringLiteral("\n          ")),
                                            invRealPrograms(seed) ? QStringLiteral("programs") : QStringLiteral("in process"));
            // At once, past QtTest's cap on messages: a batch that later runs
            // out of time still shows it.
            std::fputs(qPrintable(report + u'\n'), stderr);
            std::fflush(stderr);
            reports << report;
            // What one seed left behind can break every seed after it.
            break;
        }
        qInfo().noquote() << QStringLiteral("%1 seeds, %2 failed").arg(last - first + 1).arg(failed);
        if (failed)
            QFAIL(qPrintable(reports.join(u'\n')));
    }

    // Fixed schedules that once left the client and the machine apart.
    void regressions_data()
    {
        QTest::addColumn<QList<InvariantStep>>("steps");
        // 2: a disconnect, or an engine connect, while a white-list start loads its profile.
        QTest::newRow("disconnect during the white-list profile load")
            << QList<InvariantStep>{invStep("slow white-list profile", 1),
                                    invStep("disconnect", 0, InvTrigger::pause, QString(), 50)};
        QTest::newRow("engine connect during the white-list profile load")
            << QList<InvariantStep>{invStep("slow white-list profile", 1),
                                    invStep("engine connect", 0, InvTrigger::pause, QString(), 50)};
        // 3: a disconnect while an engine connect stops the white-list transport.
        QTest::newRow("disconnect during the white-list stop of an engine connect")
            << QList<InvariantStep>{invStep("white-list connect", 0), invStep("slow white-list stop", 1, InvTrigger::quiet),
                                    invStep("engine connect", 0),
                                    invStep("disconnect", 0, InvTrigger::pause, QString(), 500)};
        // 5: a connect that fails before the backend, an earlier engine running.
        QTest::newRow("failed connect after a running engine")
            << QList<InvariantStep>{invStep("engine connect", 1), invStep("engine connect", 0, InvTrigger::quiet)};
        // 7: the engine of system-proxy mode ends on its own while connected.
        QTest::newRow("system-proxy engine crashes")
            << QList<InvariantStep>{invStep("engine connect", 1), invStep("engine exit", 1, InvTrigger::quiet)};
        QTest::newRow("system-proxy engine exits cleanly")
            << QList<InvariantStep>{invStep("engine connect", 1), invStep("engine exit", 0, InvTrigger::quiet)};
        // A screen re-entered during a reconnect of the screen it replaced, and
        // another connect that the reconnect overtakes: the screen ends on
        // the server that runs.
        QTest::newRow("re-entered screen after an overtaken connect")
            << QList<InvariantStep>{invStep("engine connect", 3), invStep("screen left and re-entered", 0),
                                    invStep("engine connect", 2, InvTrigger::stage, QStringLiteral("whitelist_connect_return"))};
        QTest::newRow("re-entered screen after an overtaken white-list connect")
            << QList<InvariantStep>{invStep("engine connect", 5), invStep("engine exit", 0, InvTrigger::quiet),
                                    invStep("screen left and re-entered", 1),
                                    invStep("white-list connect", 0, InvTrigger::stage, QStringLiteral("whitelist_connect_return"))};
    }
    void regressions()
    {
        QFETCH(QList<InvariantStep>, steps);
        InvariantRig rig;
        QVERIFY(rig.bench.api);
        const QStringList found = runRegression(rig, steps);
        rig.endSeed();
        QVERIFY2(found.isEmpty(), qPrintable(invScheduleText(steps) + u'\n' + found.join(u'\n')));
    }

    // An older attempt's engine that comes up while a newer attempt runs
    // neither becomes the status nor disarms the newer attempt's watchdog.
    void olderEngineDoesNotSpeakForNewerAttempt()
    {
        InvariantRig rig;
        QVERIFY(rig.bench.api);
        rig.beginSeed(false);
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

    // A connect that replaces a running engine and then stalls is reported:
    // the stop of the older engine does not disarm its watchdog.
    void replacingConnectThatStallsIsReported()
    {
        InvariantRig rig;
        QVERIFY(rig.bench.api);
        rig.beginSeed(false);
        // The second engine never opens its controller.
        rig.bench.engine.engine.script(Json{{"runs", {Json::object(), {{"listenController", false}}}}});
        rig.launch(invStep("engine connect", 0));
        QCOMPARE(rig.quietCheck(), QStringList());
        QCOMPARE(rig.vpn.currentStatus(), VpnStatus::connected);
        rig.holds.insert(QStringLiteral("platform_backend_starting"), 12000);
        rig.launch(invStep("engine connect", 3));
        QVERIFY(invWaitUntil([&rig] { return rig.running == 0; }));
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
    // The second connect of the "failed connect" row finds no usable link.
    static QStringList runRegression(InvariantRig &rig, const QList<InvariantStep> &steps)
    {
        if (QTest::currentDataTag() != QLatin1String("failed connect after a running engine"))
            return rig.runSchedule(steps);
        rig.beginSeed();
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
