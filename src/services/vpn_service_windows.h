// The Windows engine backend. The object the application context owns keeps
// the elevation hooks and the session flag; tests may make their own objects
// for everything else.
//
// vpn_service_windows.cpp: the administrator check, the TUN restore request,
// the elevated relaunch and the system proxy.
// vpn_service_windows_housekeeping.cpp: stale and foreign engines, TUN
// clean-up, the connect environment snapshot and the tool location.
// vpn_service_windows_runtime.cpp: the per-connect rewrite of the
// configuration, its file and the engine's check.
// vpn_service_windows_lifecycle.cpp: connect and disconnect, the engine's
// output and exit, the status and diagnostic.
// vpn_service_windows_controller.cpp: the engine's local controller: readiness,
// traffic, the endpoint in use, delays and direct game connections.
#pragma once

#include "core/async_tasks.h"
#include "core/in_flight.h"
#include "core/json.h"
#include "core/service_instance.h"
#include "models/routing_models.h"
#include "models/vpn_server.h"
#include "platform/bounded_process.h"
#include "platform/native_tools.h"
#include "services/sing_box_output.h"
#include "services/vpn_deployment.h"
#include "services/vpn_resource_pressure.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class EngineProcess;
class HttpClient;

// What the orchestrator hears of one engine start.
struct WindowsEngineCallbacks {
    std::function<void(const WindowsProxyChainFailure &)> onProxyChainFailure;
    std::function<void(const WindowsProxyConnectionClosed &)> onProxyConnectionClosed;
    std::function<void(const VpnResourcePressureSignal &)> onResourcePressure;
    // The entry the connect runs on an endpoint the engine reports (for the log).
    std::function<std::optional<VpnServer>(const VpnActiveEndpoint &)> serverAt;
};

struct WindowsConnectOptions {
    // A TUN start that fails on an adapter that "already exists" is tried once more.
    bool retryOnTunConflict = true;
    // Failed starts leave the status at connecting (the caller falls back).
    bool suppressErrorStatus = false;
};

class VpnServiceWindows : public QObject, public ServiceInstance<VpnServiceWindows> {
    Q_OBJECT
public:
    using Hook = std::function<QCoro::Task<>()>;

    static constexpr const char *kAdminTunRestoreKey = "windows_admin_tun_restore_requested";
    static constexpr const char *kHandoffArgument = "--velinor-elevated-handoff=";
    // What enabling the system proxy changed: {"server": ours, "previous":
    // {"ProxyEnable", "ProxyServer"}}, a previous value left out when it was
    // not set and "previous" left out while unknown.
    static constexpr const char *kSystemProxyRestoreKey = "windows_system_proxy_restore_v1";

    // `executablePath`: the running executable unless given (tests).
    explicit VpnServiceWindows(QString executablePath = QString());
    ~VpnServiceWindows() override;

    // ---- Engine lifecycle ----

    using EngineCallbacks = WindowsEngineCallbacks;
    using ConnectOptions = WindowsConnectOptions;

    // Logs "windows.init" with the tool locations.
    QCoro::Task<> init();

    // Starts the engine with the configuration: clean-ups, the runtime
    // rewrite, the file, the engine's check, the engine, and the wait for its
    // controller (500 ms passes, at most 12 s of engine life). True only when
    // the engine runs, its controller answered and the status is connected.
    // A newer connect or a disconnect ends an attempt at its next stage with
    // false. Errors before the engine's check throw; later ones are answers.
    QCoro::Task<bool> connect(QString configJson, qint64 connectAttemptId, ConnectionMode mode,
                              EngineCallbacks callbacks, std::optional<RoutingPreset> preset,
                              ConnectOptions options = {});
    // Stops the engine (terminate, 3 s, kill), takes the system proxy back,
    // cleans TUN state and the configuration files: disconnecting, then
    // disconnected (unless a newer connect or disconnect has begun meanwhile),
    // published on behalf of `forAttemptId` (0: a stop of its own).
    QCoro::Task<> disconnect(qint64 forAttemptId = 0);

    // An engine runs, or a connect is on its way to one (until a disconnect).
    bool engineRoadInUse() const { return !_process.isNull() || _activeMode.has_value(); }

    int controllerPort() const { return _controllerPort; }
    int mixedInboundPort() const { return _mixedInboundPort; }
    // No system-proxy change runs or waits for its turn.
    bool proxyChangesIdle() const;
    // Connects and disconnects under way (tests: what they started is over).
    int operationsInFlight() const { return _operationsInFlight.value(); }

    // TUN mode needs the Windows engine and driver; elsewhere a TUN connect
    // fails at once. Tests turn it on for the fake engine.
    static bool tunSupported();
    static void setTunSupportedForTesting(std::optional<bool> supported);

    // Tests: how long in wall time the start-up wait of the engine with this
    // pid goes on past the product's passes and deadline while its controller
    // stays silent (asked at each pass past them; nothing: not at all). A
    // loaded machine can spend the scaled passes before a real engine has
    // even opened its controller: a test keeps them out of reach unless it is
    // about them, and then holds its engine silent.
    using StartupLimitForTesting = std::function<std::chrono::milliseconds(qint64 pid)>;
    static void setStartupLimitForTesting(StartupLimitForTesting limit);
    // Tests: each limit of a request to the engine's controller (readiness
    // probes, delays, connections, traffic, the selected outbound, the
    // network lab's probes) as it runs, given the product's (nothing: that
    // one). A loaded machine can spend those fractions of a second before a
    // real engine answers, and the request would then end on its limit rather
    // than on the answer.
    using ControllerLimitForTesting = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;
    static void setControllerLimitForTesting(ControllerLimitForTesting limit);
    // A limit of a request to the engine's controller as it runs.
    static std::chrono::milliseconds controllerLimit(std::chrono::milliseconds limit);

    VpnStatus _status = VpnStatus::disconnected;
    // The last text given to _setDiagnostic; cleared when a connect begins.
    std::optional<QString> _lastDiagnostic;
    qint64 _currentGeneration = 0;
    // The generation of the connect whose enable last set the proxy.
    qint64 _proxySetGeneration = 0;
    std::optional<ConnectionMode> _activeMode;
    // A TUN attempt was refused because a foreign engine runs.
    bool lastForeignEngineConflict = false;
    QPointer<EngineProcess> _process;
    std::optional<QString> _configPath;
    SingBoxSignatureCounts _importantSignatures;
    ProxyEndpointMap _proxyEndpointByOutbound;
    SingBoxConnectionTracker _trackedConnections;
    std::function<void(const VpnResourcePressureSignal &)> _onResourcePressure;
    std::function<std::optional<VpnServer>(const VpnActiveEndpoint &)> _serverAt;

    // One connect attempt, shared by its start-up wait and its engine's handlers.
    struct _ConnectAttempt {
        qint64 generation = 0;
        qint64 connectAttemptId = 0;
        ConnectionMode mode = ConnectionMode::proxy;
        EngineCallbacks callbacks;
        bool suppressErrorStatus = false;
        qint64 startedMs = 0;  // Clock::elapsedMs() at the entry of connect
        bool fatalSeen = false;
        QPointer<EngineProcess> process;
        qint64 pid = 0;
        bool startupSignalSeen = false;
        std::optional<QString> lastFatalLine;
        // Output lines of each source not written to the log.
        int stdoutChunks = 0;
        int stderrChunks = 0;
        // Until the attempt listens (after its engine is registered), output
        // lines and the exit wait here in order.
        bool listening = false;
        QList<std::pair<QString, QString>> pendingOutput;
        std::optional<int> pendingExit;

        qint64 elapsedMs() const;
        // "generation", "connectAttemptId", "mode".
        Json logData() const;
    };
    std::shared_ptr<_ConnectAttempt> _currentAttempt;

    // Publishes the status on behalf of a connect attempt, or of a stop (0).
    void _updateStatus(VpnStatus status, qint64 connectAttemptId);
    // Whose status is being published: the connect attempt's id, or 0 for a stop.
    qint64 statusAttemptId() const { return _statusAttemptId; }
    qint64 _statusAttemptId = 0;
    void _setDiagnostic(const QString &text);
    bool _isProcessActiveForGeneration(const EngineProcess *process, qint64 generation) const;
    QCoro::Task<bool> _abortStaleConnect(qint64 generation, qint64 connectAttemptId, ConnectionMode mode, QString stage,
                                         std::optional<QString> configFile = std::nullopt,
                                         QPointer<EngineProcess> process = nullptr, qint64 pid = 0);
    static bool _isRecoverableTunConflict(const std::optional<QString> &text);

    // The engine's output lines (each whole, see EngineProcess), start-up
    // words and exit, for one attempt.
    void onOutput(const std::shared_ptr<_ConnectAttempt> &attempt, const QString &source, const QString &text);
    void onStarted(const std::shared_ptr<_ConnectAttempt> &attempt, const QString &source, const QString &text);
    void _onEngineExit(const std::shared_ptr<_ConnectAttempt> &attempt, int exitCode);

    // ---- Socket pressure of the running engine ----

    void _startSocketPressureMonitor();
    void _stopSocketPressureMonitor();
    QCoro::Task<> _sampleSocketPressure(QString source, bool hardSignal = false);
    SocketPressureMonitor &_socketPressureMonitor() { return *_socketPressure; }

    // ---- Local controller ----

    struct _ControllerReadiness {
        bool ready = false;
        QString method = QStringLiteral("none");  // "http", "tcp" or "none"
        std::optional<QString> probeError;
    };
    struct _ControllerProbe {
        bool ready = false;
        std::optional<QString> error;
    };
    struct _TrafficPayload {
        double up = 0;
        double down = 0;
    };

    // GET /configs (any status 200-499), else a TCP connect to the port.
    QCoro::Task<_ControllerReadiness> _localControllerReadiness();
    QCoro::Task<_ControllerProbe> _isLocalControllerHttpReady();
    QCoro::Task<_ControllerProbe> _isLocalControllerTcpReady();
    // A client of the controller at 127.0.0.1:_controllerPort: never a proxy,
    // the bearer secret of the current configuration.
    std::unique_ptr<HttpClient> _localApiClient(std::chrono::milliseconds connectTimeout) const;

    // Traffic polling every second while the engine runs.
    void _startStatsTimer();
    void _stopStatsTimer();
    QCoro::Task<> _pollTraffic();
    // The first data chunk of GET /traffic.
    QCoro::Task<QString> _readTrafficChunk();
    // The first JSON object line (after an optional "data:"), else the first
    // {..."up"...} in the chunk. Throws std::runtime_error ("bad traffic
    // payload", or a value that is not a number).
    static _TrafficPayload _parseTrafficPayload(const QString &chunk);

    // The endpoint the engine's group "proxy" uses.
    QCoro::Task<> _refreshActiveProxyEndpointFromController(bool force = false);
    QCoro::Task<std::optional<QString>> _readSelectedProxyTag();
    static std::optional<QString> _selectedProxyTagFromControllerJson(const Json &value);
    std::optional<QString> _activeProxyTag(const std::optional<QString> &selected) const;
    // Publishes the endpoint (none clears it); the same one again within 30 s is dropped.
    void _emitActiveEndpoint(const std::optional<VpnActiveEndpoint> &endpoint);

    // Delays in milliseconds through the controller; -1 when there is none.
    // An outbound is named by its tag, as the connect's decision names it
    // (VpnService::proxyOutboundTagFor); `server` only fills the log.
    QCoro::Task<int> measureProxyDelayForOutbound(QString tag, VpnServer server);
    QCoro::Task<int> measureActiveProxyDelay();
    bool hasProxyOutbound(const QString &tag) const;
    QCoro::Task<int> _measureProxyDelay(QString outboundTag, QString host, int port, QString transport);
    static std::optional<int> _controllerDelayFromJson(const Json &value);
    static int _sanitizeControllerDelay(std::optional<int> delay);

    // A game runs over a direct route (GET /connections); false on any failure.
    QCoro::Task<bool> hasActiveDirectGameConnections();
    static bool _isDirectGameConnection(const Json &connection);
    static bool _isGameProcessPath(const QString &path);

    std::optional<VpnActiveEndpoint> _lastEmittedEndpoint;
    std::optional<qint64> _lastEndpointRefreshMs;
    qint64 _pollingGeneration = 0;
    bool _pollInFlight = false;
    double _lastUpBps = 0;
    double _lastDownBps = 0;
    double _totalUp = 0;
    double _totalDown = 0;
    std::optional<qint64> _lastSuccessfulPollMs;
    std::optional<qint64> _lastPollFailureLogMs;
    int _pollFailureCount = 0;
    QTimer _statsTimer;

Q_SIGNALS:
    // Every published status, also one equal to the last.
    void statusChanged(VpnStatus status);
    void statsChanged(const VpnStats &stats);
    // A user-facing problem text: trimmed, never blank, at most 900 characters.
    void diagnosticChanged(const QString &text);
    void activeEndpointChanged(const std::optional<VpnActiveEndpoint> &endpoint);

public:

    // ---- PowerShell, system proxy and elevation ----

    static QString _encodePowerShellScript(const QString &script);
    static QStringList _powerShellScriptArgs(const QString &script);
    // Trimmed text: blank gives null, JSON its value, anything else the text.
    static Json _safeJsonDecode(const QString &text);

    // Mixed inbound port of the current configuration (set by the rewrite).
    int _mixedInboundPort = VpnDeployment::current().mixedInboundPort;

    enum class SystemProxyEnable {
        set,            // the proxy points at the mixed inbound
        noSystemProxy,  // this platform has no per-user proxy to set (no PowerShell)
        failed,         // it could not be set
    };
    static constexpr std::chrono::milliseconds kEnableLimit{3000};
    // The take-back's limit, then those of its retries after a time-out.
    static constexpr std::array<std::chrono::milliseconds, 3> kTakeBackLimits{
        std::chrono::milliseconds(1200), std::chrono::milliseconds(4000), std::chrono::milliseconds(4000)};

    // Reads the values now (3 s) and records what the take-back is to put
    // back, then points the per-user proxy at 127.0.0.1:_mixedInboundPort
    // (3 s); values that cannot be read leave the proxy alone. Logs
    // "windows.system_proxy.enable_done" or "...enable_failed"; never throws.
    QCoro::Task<SystemProxyEnable> _enableVelinorSystemProxyIfNeeded(qint64 connectAttemptId, qint64 generation);
    // Only while the proxy is on and still ours: with a record, puts back the
    // previous values and drops the record; without one (only when asked to
    // sweep), turns off and removes a proxy on 127.0.0.1 or localhost at
    // 2080-2099. Limited to 1200 ms; tried twice more with 4 s after a
    // time-out. Otherwise "windows.system_proxy.cleanup_skipped".
    // `forGeneration` (when not 0): skipped when a connect newer than that
    // has set its proxy by the take-back's turn.
    QCoro::Task<> _disableVelinorSystemProxyIfNeeded(bool sweepWithoutRecord = false, qint64 forGeneration = 0);
    // At start-up: the take-back of a run that ended with its proxy still set
    // (a crash, a take-back that never got through, a lost record).
    QCoro::Task<> takeBackLeftoverSystemProxy();
    // The proxy settings now (1500 ms): the printed object; {"exitCode",
    // "raw"} for other JSON; {"exitCode", "empty": true}; {"error"}.
    QCoro::Task<Json> _readSystemProxySnapshot();

    // True when the process has administrator rights: on Windows a PowerShell
    // role check limited to 3 s; on Linux the effective user id is 0. Any
    // failure logs "windows.elevation.check_failed" and answers false. With an
    // owner, a check still running when the owner goes ends then, unlogged (false).
    static QCoro::Task<bool> isRunningAsAdministrator(const QObject *owner = nullptr);
    // Reads the restore request, removes it when it was true; failures answer false.
    static QCoro::Task<bool> consumeAdminTunRestoreRequest();
    // true stores the request, false removes it.
    static void _setAdminTunRestoreRequest(bool requested);

    // Starts the own executable elevated with the hand-off argument. True only
    // when the elevated start was accepted; the caller then ends this process.
    // Where there is no way to elevate (Linux) it answers false at once.
    static QCoro::Task<bool> tryRelaunchElevated();

    // Set by start-up: release and re-take the single-instance lock.
    Hook singleInstanceReleaseHook;
    Hook singleInstanceReacquireHook;
    // Set at the first relaunch attempt, for the orchestrator's log.
    bool elevationOfferedThisSession = false;

    // The administrator check's reading of the script result.
    static bool _adminFromResult(const ProcessResult &result);

    // ---- Stale and foreign engines, TUN clean-up ----

    // Where engine configuration files go: the system temporary folder on
    // Windows, the per-user temporary folder elsewhere.
    static QString _engineConfigDir();
    // "<config dir><separator>velinor_singbox": every command line of an
    // engine we started holds it.
    static QString _engineConfigPattern();

    // Known engines that we did not start, except those beside the running
    // executable (1500 ms). Any failure: "windows.foreign_engine.check_failed", empty.
    QCoro::Task<QList<Json>> _readActiveForeignEngines(qint64 connectAttemptId);
    // A list as it is, an object as a list of one, else empty; entries with
    // "ProcessId", "Name" and (when set) "ExecutablePath"; nameless ones dropped.
    static QList<Json> _normalizeForeignEngineSnapshot(const Json &value);
    // sing-box.exe or xray.exe lying beside the executable.
    static bool isBundledEngine(const Json &entry, const QString &executablePath);
    // Up to three distinct names joined by ", ", then " +<others>"; "unknown".
    static QString _foreignEngineSummary(const QList<Json> &entries);

    // Stops our own engines left from earlier runs, once per application run
    // unless forced (2 s); a reported stop is followed by a 250 ms pause.
    QCoro::Task<> _killVelinorSingBox(bool force = false);
    bool _ownEnginesChecked = false;

    QCoro::Task<> _cleanupStaleTunBeforeConnect(qint64 connectAttemptId, ConnectionMode mode);
    // Ends a start that failed: this generation's engine stopped, stats off,
    // error published unless suppressed, our system proxy and TUN state cleaned.
    QCoro::Task<> _endFailedStart(QPointer<EngineProcess> engine, qint64 generation, bool suppressErrorStatus,
                                  ConnectionMode mode, QString reason, qint64 connectAttemptId);
    QCoro::Task<> _cleanupTunRoutesForMode(ConnectionMode mode, QString reason,
                                           std::optional<qint64> connectAttemptId = std::nullopt);
    // Removes leftover TUN routes and addresses (5 s); with `onlyIfLikelyStale`
    // only after the probe found an adapter.
    QCoro::Task<> _cleanupStaleTunRoutes(bool onlyIfLikelyStale, QString reason,
                                         std::optional<qint64> connectAttemptId = std::nullopt);
    // A leftover engine TUN adapter exists (500 ms); any failure answers false.
    QCoro::Task<bool> _hasPotentialStaleTunState(std::optional<qint64> connectAttemptId, QString reason);

    // Logs "windows.connect.environment" with both snapshots.
    QCoro::Task<> _logConnectEnvironmentSnapshot(qint64 connectAttemptId, qint64 generation, ConnectionMode mode);
    // Sockets on the engine's port ranges (1500 ms): {"exitCode", "items"} or {"error"}.
    QCoro::Task<Json> _readRuntimePortSnapshot();

    // ---- Runtime configuration and engine check ----

    struct _RuntimeTunConfig {
        QString interfaceName;
        QString address;
    };
    struct _SingBoxCheckResult {
        std::optional<int> exitCode;  // none when the check timed out
        QString stdoutText;
        QString stderrText;
        bool timedOut = false;
        // Standard error directly followed by standard output, trimmed;
        // "sing-box check exitCode=<code>" when that is empty.
        QString output() const;
    };

    // The ports and TUN values of the current configuration; the ports the
    // previous rewrite picked, kept for the life of the service.
    int _controllerPort = VpnDeployment::current().controllerPort;
    std::optional<QString> _tunInterfaceName;
    std::optional<QString> _tunAddress;
    std::optional<int> _cachedControllerPort;
    std::optional<int> _cachedMixedPort;
    // The controller's secret in the current configuration (32 hex digits,
    // new with every rewrite); empty when it has no controller. Never logged.
    QString _controllerSecret;

    // Preferred ports and fallback ranges (tests move them to ports they hold).
    int _preferredControllerPort = VpnDeployment::current().controllerPort;
    int _controllerFallbackStart = 19090;
    int _controllerFallbackCount = 40;
    int _defaultMixedPort = VpnDeployment::current().mixedInboundPort;
    int _mixedFallbackStart = 2081;
    int _mixedFallbackCount = 19;
    static constexpr std::chrono::milliseconds kSingBoxCheckTimeout{1500};

    // Moves the controller and the mixed inbound to free loopback ports, sets
    // the controller's secret and gives a TUN inbound (TUN mode only) a fresh
    // adapter name and address. Never fails: on any error the input comes back.
    QCoro::Task<QString> _prepareRuntimeConfig(QString configJson, qint64 connectAttemptId, ConnectionMode mode);
    // The cached port while free, else the preferred one while free, else the
    // first free fallback port, else the preferred one anyway.
    QCoro::Task<int> _pickLoopbackPort(int fallbackCount, std::optional<int> cachedPort, qint64 connectAttemptId,
                                       int fallbackStart, QString kind, int preferredPort);
    // A listening socket on 127.0.0.1 at the port can be opened.
    static QCoro::Task<bool> _isLoopbackPortFree(int port);
    // "velinor-tun-" + four digits and "198.18.<16..195>.1/30" from the time now.
    static _RuntimeTunConfig _nextRuntimeTunConfig();
    // Outbound tag to "server:port" of the outbounds with a server; empty on any error.
    static ProxyEndpointMap _proxyEndpointByOutboundFromConfig(const QString &configJson);
    // Runs the engine's check on the file (1500 ms, then killed). Never fails:
    // a check that cannot be run or prints bad UTF-8 gives exit code -1.
    QCoro::Task<_SingBoxCheckResult> _runSingBoxConfigCheck(QString configPath, qint64 connectAttemptId,
                                                            qint64 generation, ConnectionMode mode);

    // A new configuration file name in the engine configuration folder:
    // "velinor_singbox_<microseconds since the epoch>.json".
    static QString _newConfigFilePath();
    // Creates the file owner-only with the text as UTF-8. An existing file or
    // link at the path is neither followed nor overwritten. Throws
    // std::runtime_error when the file cannot be made.
    static void _writeConfigFile(const QString &path, const QString &text);
    // Deletes the configuration files in the folder; stops quietly at the
    // first one it cannot delete.
    static void _cleanupConfigFiles();

    // ---- Tool location ----

    QStringList _nativeToolDirs() const;
    static QString _envValue(const QString &first, const QString &second);
    QString _findNativeTool(const QString &fileName) const;
    QString _singBoxPath() const;
    QString _wintunPath() const;
    bool isAvailable() const;
    bool isWintunAvailable() const;

private:
    class _ProxyTurn;
    // The last system-proxy change asked for; each waits for the one before.
    std::shared_ptr<async_detail::Outcome<void>> _proxyTail;
    InFlightCount _operationsInFlight;

    NativeTools::Host _toolHost() const;
    QString executablePath() const;
    // Awaits the engine's stop (terminate, 3 s, kill), then lets it go.
    static QCoro::Task<> _stopEngine(QPointer<EngineProcess> engine);

    QString _executablePath;
    std::unique_ptr<SocketPressureMonitor> _socketPressure;
};
