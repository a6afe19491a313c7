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
#pragma once

#include "core/json.h"
#include "core/service_instance.h"
#include "models/routing_models.h"
#include "platform/bounded_process.h"
#include "platform/native_tools.h"
#include "services/sing_box_output.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class VpnServiceWindows : public ServiceInstance<VpnServiceWindows> {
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

    // ---- PowerShell, system proxy and elevation ----

    static QString _encodePowerShellScript(const QString &script);
    static QStringList _powerShellScriptArgs(const QString &script);
    // Trimmed text: blank gives null, JSON its value, anything else the text.
    static Json _safeJsonDecode(const QString &text);

    // Mixed inbound port of the current configuration (set by the rewrite).
    int _mixedInboundPort = 2080;

    // Records what it changes, then points the per-user proxy at
    // 127.0.0.1:_mixedInboundPort (3 s). Logs "windows.system_proxy.enable_done"
    // or "...enable_failed"; never throws.
    QCoro::Task<> _enableVelinorSystemProxyIfNeeded(qint64 connectAttemptId, qint64 generation);
    // With a record only, and only while the proxy is on and still ours:
    // puts back the previous values (1200 ms); success drops the record.
    // Without a record: "windows.system_proxy.cleanup_skipped", no script.
    QCoro::Task<> _disableVelinorSystemProxyIfNeeded();
    // The proxy settings now (1500 ms): the printed object; {"exitCode",
    // "raw"} for other JSON; {"exitCode", "empty": true}; {"error"}.
    QCoro::Task<Json> _readSystemProxySnapshot();

    // True when the process has administrator rights: on Windows a PowerShell
    // role check limited to 3 s; on Linux the effective user id is 0. Any
    // failure logs "windows.elevation.check_failed" and answers false.
    static QCoro::Task<bool> isRunningAsAdministrator();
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
    int _controllerPort = 9090;
    std::optional<QString> _tunInterfaceName;
    std::optional<QString> _tunAddress;
    std::optional<int> _cachedControllerPort;
    std::optional<int> _cachedMixedPort;
    // The controller's secret in the current configuration (32 hex digits,
    // new with every rewrite); empty when it has no controller. Never logged.
    QString _controllerSecret;

    // Preferred ports and fallback ranges (tests move them to ports they hold).
    int _preferredControllerPort = 9090;
    int _controllerFallbackStart = 19090;
    int _controllerFallbackCount = 40;
    int _defaultMixedPort = 2080;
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
    NativeTools::Host _toolHost() const;
    QString executablePath() const;

    QString _executablePath;
};
