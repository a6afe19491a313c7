// The connection orchestrator: connect and disconnect, the process-wide
// connection status with the engine backend's relays, the connect watchdog,
// plus the share links of a connect: the link reader that makes sing-box
// outbounds, subscription bodies, and the subscription fetch with its routes
// and cache.
//
// vpn_service.cpp: init, the relays, status, endpoint, stats, disconnect.
// vpn_service_connect.cpp: the connect road and its log summaries.
// vpn_service_watchdog.cpp: the connect watchdog.
// vpn_service_readiness.cpp: readiness targets of a connect.
// vpn_service_readiness_probe.cpp: readiness probes, verdict and recovery.
// vpn_service_endpoint_health.cpp: failure evidence, quarantine, failover.
// vpn_service_auto_reconnect.cpp: automatic reconnects, socket-pressure repair.
// vpn_service_whitelist.cpp: the white-list road, its status events and stop.
// vpn_service_latency.cpp: server delays with the reason of a failure, TCP pings.
#pragma once

#include "core/async_tasks.h"
#include "core/json.h"
#include "core/proxy_link_shape.h"
#include "core/service_instance.h"
#include "models/routing_models.h"
#include "models/vpn_server.h"
#include "services/server_ping_attribution.h"
#include "services/vpn_diagnostic.h"
#include "services/whitelist_transport.h"
#include "vardel_vless/share_link_uri.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QProperty>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

class HostResolver;
class HttpClient;
class VpnServiceWindows;
struct VpnResourcePressureSignal;
struct WindowsEngineCallbacks;
struct WindowsProxyChainFailure;
struct WindowsProxyConnectionClosed;

// A connect that cannot go on as asked: no usable link, or the chosen profile is gone.
class VpnStateError : public std::logic_error {
public:
    explicit VpnStateError(const QString &message) : std::logic_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// A link kind or transport the orchestrator's link reader does not take.
class UnsupportedLinkError : public std::runtime_error {
public:
    explicit UnsupportedLinkError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// How a cached subscription may be used: no older than maxAge (a save
// time is then required unless allowMissingSavedAt), and only with every
// stable endpoint of the catalogue when requireFullStableMatrix.
struct SubscriptionCacheReadOptions {
    std::optional<std::chrono::seconds> maxAge;
    bool requireFullStableMatrix = false;
    bool allowMissingSavedAt = false;
};

class VpnService : public QObject, public ServiceInstance<VpnService> {
    Q_OBJECT
public:
    // Host names are looked up through the operating system's resolver.
    VpnService();
    explicit VpnService(std::shared_ptr<HostResolver> resolver);
    ~VpnService() override;

    VpnStatus currentStatus() const { return _currentStatus; }
    // The attempt allowed to publish status; 0 after a disconnect.
    qint64 activeConnectAttemptId() const { return _activeConnectAttemptId; }
    // The white-list transport owns the connection.
    bool whitelistRoadActive() const { return _whitelistXhttpActive; }
    // The white-list attempt that holds that road; 0 once a disconnect or an
    // engine connect has taken it.
    qint64 whitelistRoadAttemptId() const { return _whitelistRoadAttemptId; }

    // --- Orchestrator ---------------------------------------------------------

    // Once: the quarantine store, the white-list transport and the engine
    // backend with its relays. A second call returns at once.
    QCoro::Task<> init();

    // One connect request; true when the connection came up for this attempt.
    // `mode` none means the stored active mode. Failures of the engine road are
    // answers (false); only a failed stop of a running white-list transport
    // throws, before anything else happened.
    QCoro::Task<bool> connect(QStringList appConnectionLinks, std::optional<ConnectionMode> mode,
                              std::optional<RoutingPreset> preset, VpnServer server, QString subLink,
                              bool privateSource = false, QString whitelistXhttpProfileLink = QString());

    // Ends any running attempt and stops the active engine or white-list
    // transport. A failed white-list stop reaches the caller.
    QCoro::Task<> disconnect();

    // Whole seconds connected; 0 unless connected (and when the clock went back).
    qint64 connectedSeconds() const;
    // The engine backend's controller port; the deployment's without a backend.
    int localControllerPort() const;
    // The bearer secret of that controller; empty without a backend.
    QString localControllerSecret() const;
    // The server of the last recorded connect request (the one in use while
    // connected or connecting).
    std::optional<VpnServer> lastRequestedServer() const { return _lastServer; }
    // The server of the connect under way or up (its record's): set when a
    // connect starts, none after a disconnect, once the connect that set it
    // failed, or once the engine or core it brought up ended. A server
    // without a link of its own gives way, once the connect has chosen the
    // link that runs in its place, to the server of that link (its catalogue
    // entry, else an entry made from it).
    std::optional<VpnServer> runningConnectServer() const
    {
        return _connectRecord ? std::optional<VpnServer>(_connectRecord->running) : std::nullopt;
    }
    // The server the connect under way or up asked for while another
    // server's link runs in its place; none otherwise.
    std::optional<VpnServer> replacedConnectServer() const;
    // The endpoint the engine reports as in use, or none.
    std::optional<VpnActiveEndpoint> activeEndpoint() const { return _activeEndpoint; }

    // The mode the last request used (after the fallbacks) and its preset.
    std::optional<ConnectionMode> lastRequestedMode;
    std::optional<RoutingPreset> lastRequestedPreset;

    // The white-list transport, made with the orchestrator.
    std::unique_ptr<WhitelistTransport> whitelistXhttpService;

    // Applies a status the backend or the connect road accepted: logs and
    // publishes a change, starts readiness on connected, clears the endpoint
    // on disconnected or error, the diagnostic on connected or disconnected,
    // and ends the watchdog for anything but connecting.
    // `endsAttempt` false (a stop's status while an attempt runs) leaves the watchdog armed.
    void _syncBackendAcceptedStatus(VpnStatus status, const QString &source, bool endsAttempt = true);
    // Stores the status and the connected time; returns the previous status.
    VpnStatus _setCurrentStatus(VpnStatus status);
    // Publishes the endpoint; the same one again within 30 s is dropped.
    void _setActiveEndpoint(const std::optional<VpnActiveEndpoint> &endpoint);
    void _publishStats(const VpnStats &stats);
    // Logs "vpn.connect.stale_ignored"; false.
    bool _ignoreStaleConnectAttempt(qint64 attemptId, qint64 elapsedMs, const QString &stage,
                                    const Json &data = Json::object());

    // Engine callbacks of every start; endpoint health and pressure repair hook in here.
    void _noteProxyChainFailure(const WindowsProxyChainFailure &failure);
    void _noteProxyConnectionClosed(const WindowsProxyConnectionClosed &closed);
    void _handleResourcePressure(const VpnResourcePressureSignal &signal);

    // Log summaries of the connect road.
    Json _presetSummary(const std::optional<RoutingPreset> &preset) const;
    static Json _customRuleSummary(const CustomRoutingRule &rule);
    static Json _connectRequestedServerSummary(const VpnServer &server);
    static Json _connectGeneratedProxySummary(const QString &config);
    static QStringList _outboundTags(const Json &value);
    static Json _outboundEndpointSummary(const Json &outbound);

    // --- Connect watchdog -----------------------------------------------------

    static constexpr std::chrono::seconds kConnectWatchdogDelay{18};
    // Tests: the watchdog's wait as it runs, given the product's delay as
    // scaled (nothing: that one). A loaded machine can spend a scaled 18 s
    // on real programs (engine, check, PowerShell) before a connect ends: a
    // test keeps the watchdog out of reach unless it is about it.
    using WatchdogLimitForTesting = std::function<std::chrono::milliseconds(std::chrono::milliseconds)>;
    static void setConnectWatchdogLimitForTesting(WatchdogLimitForTesting limit);
    void _startConnectWatchdog(const std::optional<RoutingPreset> &preset, std::optional<ConnectionMode> mode,
                               const VpnServer &server);
    void _cancelConnectWatchdog();
    QTimer _connectWatchdogTimer;
    qint64 _connectWatchdogGeneration = 0;
    // The white-list road's core away once the road was up has the connect's
    // own wait for its core, from when it went and again once it is back;
    // tests set its wait as it runs as the watchdog's.
    static void setWhitelistCoreAwayLimitForTesting(WatchdogLimitForTesting limit);
    QTimer _whitelistCoreAwayTimer;

    // --- Readiness ------------------------------------------------------------

    // One readiness probe target; with connectHost the probe asks the engine's
    // mixed inbound at host:port for a CONNECT tunnel there.
    struct _ReadinessProbeTarget {
        QString role;
        QString host;
        int port = 0;
        std::optional<QString> connectHost;
        std::optional<int> connectPort;

        // "role", "host", "port", then "connectHost" and "connectPort" when set.
        Json toJson() const;
        bool operator==(const _ReadinessProbeTarget &) const = default;
    };
    static std::optional<_ReadinessProbeTarget> _readinessEndpointTargetForLink(const std::optional<QString> &link);
    // Begins a readiness sequence for a connected status (a new generation).
    void _startReadinessProbeSequence(const QString &source);

    // --- Readiness probing, endpoint health, automatic reconnect ------------
    // vpn_service_readiness_probe.cpp, vpn_service_endpoint_health.cpp,
    // vpn_service_auto_reconnect.cpp.

    struct _ReadinessProbeResult {
        _ReadinessProbeTarget target;
        bool ok = false;
        qint64 ms = 0;
        std::optional<QString> error;

        // The target's keys, then "ok", "ms" and "error" when set.
        Json toJson() const;
    };
    static constexpr std::chrono::milliseconds kReadinessProbeLimit{1800};
    // Tests: one probe's wait as it runs, given the limit as scaled.
    static void setReadinessProbeLimitForTesting(WatchdogLimitForTesting limit);
    static constexpr int kMaxReadinessRecoveryAttempts = 2;

    // Test seam: the fixed targets' ports (8443 for the API, 443 for the
    // others), and a host that, when set, replaces every fixed host.
    struct ReadinessTargetOverride {
        int apiPort = 8443;
        int webPort = 443;
        std::optional<QString> host;
    };
    static void setReadinessTargetOverrideForTesting(std::optional<ReadinessTargetOverride> targets);
    // Test seam: false lets a connected status start no probes (the sequence
    // is still logged). Back to true with resetForTesting.
    bool readinessProbingEnabled = true;

    // The fixed targets of a mode: five for proxy and system proxy, 23 for TUN.
    static QList<_ReadinessProbeTarget> _readinessTargetsForMode(ConnectionMode mode, int mixedInboundPort);
    QCoro::Task<> _runReadinessProbeSequence(qint64 generation, ConnectionMode mode, std::optional<RoutingPreset> preset,
                                             std::optional<VpnServer> server, QString source, qint64 startMicros,
                                             QList<_ReadinessProbeTarget> targets);
    // Never fails: every error is a result that is not ok.
    static QCoro::Task<_ReadinessProbeResult> _probeReadinessTarget(_ReadinessProbeTarget target);
    // Every target at once; the results in target order.
    static QCoro::Task<QList<_ReadinessProbeResult>> _probeReadinessTargets(QList<_ReadinessProbeTarget> targets);
    static bool _isReadinessReady(const QList<_ReadinessProbeResult> &results, ConnectionMode mode,
                                  const std::optional<RoutingPreset> &preset);
    // "control", "direct", "proxy", "proxyAi", "serverEndpoint",
    // "serverEndpointExpected", "tunMode".
    static Json _readinessReachability(const QList<_ReadinessProbeResult> &results, ConnectionMode mode);
    static bool _roleReachable(const QList<_ReadinessProbeResult> &results, const QSet<QString> &roles);
    static bool _roleExpected(const QList<_ReadinessProbeResult> &results, const QSet<QString> &roles);
    // "readiness_unready generation=<g> mode=<mode> reachability={control: true, ...}".
    static QString _readinessTechnicalText(qint64 generation, ConnectionMode mode, const Json &reachability);
    QCoro::Task<> _handleReadinessFailure(qint64 elapsedMs, qint64 generation, ConnectionMode mode,
                                          std::optional<RoutingPreset> preset, Json reachability,
                                          QList<_ReadinessProbeResult> results, std::optional<VpnServer> server,
                                          QString source);
    void _noteReadinessEndpointFailures(qint64 generation, const std::optional<RoutingPreset> &preset,
                                        const QList<_ReadinessProbeResult> &results,
                                        const std::optional<VpnServer> &server);
    void _noteReadinessEndpointRecovery(const QList<_ReadinessProbeResult> &results);
    // A record's "host" as text (trimmed, lower case) and its "port" (an
    // integer, or text parsed) as an endpoint key; none without both.
    static std::optional<QString> _endpointRecordKey(const Json &record);
    // Keys of the failed "server-endpoint" records, in first-seen order.
    static QStringList _failedReadinessEndpointKeysFromRecords(const QList<Json> &records);

    enum class _ProxyEndpointFailureEvidenceSource { runtime, readiness };
    static QString _evidenceSourceName(_ProxyEndpointFailureEvidenceSource source);
    struct _ProxyEndpointFailureEvidence {
        qint64 firstSeenAt = 0;
        std::optional<qint64> lastCountedAt;
        QSet<QString> connectionIds;
        // The sources of every sample seen: bit 1 << source.
        unsigned sources = 0;
        int count = 0;

        bool isReadinessOnly() const;
    };
    struct _ProxyEndpointFailureSample {
        bool counted = false;
        bool reset = false;
        int count = 0;
        int distinctConnectionIds = 0;
        std::optional<qint64> previousCountedAt;
        QString reason;

        // "counted", "reset", "count", "distinctConnectionIds", "reason".
        Json toJson() const;
    };
    static constexpr qint64 kEvidenceWindowMicros = 30LL * 1000 * 1000;
    static constexpr qint64 kAnonymousCoalesceMicros = 2LL * 1000 * 1000;
    static constexpr int kQuarantineThreshold = 3;
    static constexpr qint64 kRuntimeQuarantineMicros = 1800LL * 1000 * 1000;
    static constexpr qint64 kLabDegradedMicros = 7200LL * 1000 * 1000;
    static constexpr qint64 kLabFailedMicros = 43200LL * 1000 * 1000;
    static constexpr qint64 kFailoverWindowMicros = 300LL * 1000 * 1000;
    static constexpr int kFailoverBudget = 2;

    // Endpoint key -> pending evidence.
    QHash<QString, _ProxyEndpointFailureEvidence> _proxyEndpointFailureEvidence;
    QHash<QString, qint64> _windowsEndpointLastFailoverAt;
    QList<qint64> _windowsEndpointFailoverAttempts;
    QSet<QString> _endpointConfirmationsInFlight;
    int _userLatencySweepDepth = 0;

    _ProxyEndpointFailureSample _recordProxyEndpointFailureEvidence(const QString &key, qint64 now,
                                                                    const std::optional<QString> &connectionId,
                                                                    _ProxyEndpointFailureEvidenceSource source);
    void _expirePendingProxyEndpointFailureEvidence(qint64 now, const std::optional<QString> &exceptEndpoint);
    static bool _shouldPenalizeProxyEndpoint(const WindowsProxyChainFailure &failure);
    static WindowsProxyChainFailure _proxyFailureFromConnectionClosed(const WindowsProxyConnectionClosed &closed);
    QCoro::Task<> _maybeReconnectAfterProxyEndpointDegraded(QString key, WindowsProxyChainFailure failure, int count);
    QCoro::Task<> _clearProxyEndpointDegradationAfterActiveProbe(QString key);
    void _pruneWindowsEndpointFailoverAttempts(qint64 now);
    // Quarantines a key until the expiry, replacing an expiry it had.
    void _setDegradedProxyEndpoint(const QString &key, qint64 expiryMicros);
    // Removes a key from the store; true when it was there.
    bool _removeDegradedProxyEndpoint(const QString &key);
    // The developer lab's verdicts: one map per endpoint with "host", "port", "verdict".
    QCoro::Task<> applyMultiTargetEndpointHealth(QList<Json> records);

    // The home screen announces its latency sweep; runtime failures are not
    // held against endpoints while one is open.
    void beginUserLatencySweep();
    void endUserLatencySweep();

    // --- Latency measurement ---------------------------------------------------

    static constexpr std::chrono::milliseconds kPingTimeout{4000};
    // One delay of a catalogue server: through the white-list core while it
    // runs that server, through the engine when it has an outbound for it, a
    // TCP ping without a subscription link, else a probe of the server's link
    // through the core. Failures are answers; only an error of the engine's
    // delay call reaches the caller.
    QCoro::Task<ServerPingMeasurement> measureServerDelayWithAttribution(VpnServer server, bool allowProbeFallback,
                                                                         QString subLink);
    // The white-list service's delay of the profile, errors included.
    QCoro::Task<int> measureWhitelistXhttpDelay(QString profileLink, QString profileSelector);
    // A TCP ping of the server's endpoint; -1 for every failure.
    static QCoro::Task<int> pingVpnServer(VpnServer server);
    // The endpoint pingVpnServer measures: the entry's own host and port, else
    // the service's address for its tag; none for the night tag and unknown tags.
    static std::optional<std::pair<QString, int>> _pingEndpointForServer(const VpnServer &server);
    // Milliseconds to open a TCP connection (at least 1), within 4 s; -1 for a
    // failure or a suspicious value.
    static QCoro::Task<int> pingServer(QString host, int port);
    // 1 to 17 ms to a public host cannot be a real round trip.
    static bool _isSuspiciousTcpPing(const QString &host, qint64 ms);
    // Test seam: one more host that counts as public for the check above.
    static void setPingHostCountedPublicForTesting(std::optional<QString> host);

    // A reconnect is scheduled or running.
    bool autoReconnectInProgress() const { return _autoReconnectInProgress; }
    // Asks for one reconnect with the last request, 2 s from now.
    void _scheduleAutoReconnect(const QString &reason, const QStringList &results);
    void _startAutoReconnectTimer(const QString &event, const QString &reason, const QStringList &results);
    QCoro::Task<> _runAutoReconnect(QString reason);
    QCoro::Task<bool> _shouldDeferWindowsEndpointReconnectForGame(QString reason);
    QCoro::Task<> _handleResourcePressureAsync(VpnResourcePressureSignal signal);
    QCoro::Task<> _loadResourceRepairAttempts();
    QCoro::Task<> _persistResourceRepairAttempts();
    static constexpr const char *kResourceRepairAttemptsKey = "vpn_resource_repair_attempts_v1";
    static constexpr std::chrono::milliseconds kAutoReconnectDelay{2000};
    static constexpr std::chrono::milliseconds kAutoReconnectPause{500};
    static constexpr std::chrono::seconds kResourcePressureRetryDelay{120};

    QTimer _autoReconnectTimer;
    std::optional<QString> _pendingAutoReconnectReason;
    QTimer _resourcePressureRetryTimer;
    // The signal a pending pressure retry evaluates again.
    std::shared_ptr<VpnResourcePressureSignal> _resourcePressureRetrySignal;
    // When pressure repairs were made (UTC), at most 24 hours back.
    QList<QDateTime> _resourceRepairAttempts;
    // Every disconnect call; a reconnect's own one counts too.
    qint64 _disconnectCalls = 0;
    void _onAutoReconnectTimer();
    void _onResourcePressureRetryTimer();
    // The fields of this section back to their start (resetForTesting).
    void _resetConnectionHealthForTesting();

    // --- Test seams -------------------------------------------------------------

    // The backend init attaches (before init); the application's one otherwise.
    void useWindowsBackendForTesting(VpnServiceWindows *backend);
    // Tests: a connect of `server` is under way on what the decision for
    // `links` runs, without an engine.
    void decideForTesting(const VpnServer &server, const QStringList &links,
                          const std::optional<RoutingPreset> &preset = std::nullopt);
    VpnServiceWindows *windowsBackend() const;
    // Awaited by a connect right before each of its staleness tests.
    std::function<QCoro::Task<>(QString stage, qint64 connectAttemptId)> connectStageHookForTesting;
    // Every field of a connection back to its start (init's attachments stay);
    // an engine left running is stopped.
    QCoro::Task<> resetForTesting();

    // --- User-facing diagnostic ----------------------------------------------

    // The current diagnostic, or null. Listeners hear of a different object
    // only: the same fixed diagnostic set twice notifies once.
    QProperty<VpnDiagnostic::Ptr> diagnosticNotifier;
    VpnDiagnostic::Ptr lastDiagnostic() const { return diagnosticNotifier.value(); }
    // Logs "vpn.diagnostic.set", then publishes it. A null diagnostic clears.
    void setDiagnostic(VpnDiagnostic::Ptr diagnostic);
    // Logs "vpn.diagnostic.clear" and publishes null; nothing when none is set.
    void clearDiagnostic();

    // The text of a failure for logs and diagnostics: line breaks become
    // blanks, trimmed, at most 160 characters.
    static QString _shortDiagnosticError(const QString &text);
    static QString _shortDiagnosticError(const std::exception_ptr &error);
    static QString _shortDiagnosticError(const std::exception &error);

    // --- Share links as sing-box outbounds ---------------------------------

    // One proxy outbound (tag "proxy") for a "vless://", "ss://", "hy2://" or
    // "hysteria2://" link. Throws FormatError for a malformed link and
    // UnsupportedLinkError for another scheme or VLESS transport.
    static Json _parseOutbound(const QString &link);
    static Json _parseVless(const QString &link);
    // The outbound of a link as read once (ProxyLinkShape::read); throws as
    // _parseOutbound does for a link the engine refuses.
    static Json _outboundOf(const ProxyLinkShape &shape);
    // Throws FormatError "Invalid Shadowsocks link" for a link it cannot read.
    static Json _parseShadowsocks(const QString &link);
    static Json _parseHysteria2(const QString &link);
    // Base64 (either alphabet, "=" optional) of UTF-8 text; throws FormatError.
    static QString _decodeBase64ToString(const QString &text);
    static QString _padBase64(const QString &text);

    // Link reading that never fails.
    static std::optional<ShareLinkUri> _tryUri(const QString &link);
    // The text before the first "://" in lower case; "" when there is none.
    static QString _linkScheme(const QString &link);
    static QString _linkHost(const QString &link);
    // The port the link's outbound dials: the written one, 443 for a vless or
    // Hysteria2 link without one (ProxyLinkShape); 0 otherwise.
    static int _linkPort(const QString &link);
    // The query read as form data; a repeated name keeps its last value.
    static QHash<QString, QString> _linkParams(const QString &link);
    // The whole text percent-decoded and lower-cased (lower-cased only when it
    // does not decode).
    static QString _decodedLower(const QString &link);
    // "(scheme host:port)" for logs; "" for no link.
    static QString _describeProxyLink(const std::optional<QString> &link);

    // --- Subscription bodies, stable endpoint matrix, lab links ------------

    // The vless, ss, hy2 and hysteria2 links of a body: lines, else a pattern
    // search, else the same after a base64 decode. In order, without duplicates.
    static QStringList _parseSubscriptionBody(const QString &text);
    static std::optional<QString> _decodeMaybeBase64(const QString &text);
    static QStringList _extractProxyLinks(const QString &text);
    static bool _isStableVelinorLink(const QString &link);
    // "host:port" of each stable link.
    static QSet<QString> _stableVelinorEndpoints(const QStringList &links);
    // "host:port" of each catalogue server but the automatic one.
    static QSet<QString> _expectedStableVelinorEndpoints();
    static bool _hasFullStableVelinorMatrix(const QStringList &links);
    // Up to three links to the lab server made from stable Reality links.
    static QStringList _synthesizeRigaLabLinksFromStableLinks(const QStringList &links);
    static QString _cloneVlessLabEndpoint(const QString &link, int port, const QString &label);
    static QString _buildRigaLabXhttpLink(const QString &link);

    // --- Subscription links: fetch, routes and cache -----------------------

    using HttpClientFactory = std::function<std::unique_ptr<HttpClient>()>;
    using CacheReadOptions = SubscriptionCacheReadOptions;
    static constexpr std::chrono::seconds kCacheFastPathMaxAge{3600};
    static constexpr std::chrono::milliseconds kCacheGrace{700};
    static constexpr std::chrono::milliseconds kRouteTimeout{5000};
    static constexpr qint64 kMaxSubscriptionBodyBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::seconds kProbeLinksMaxAge{300};

    // The first 24 hexadecimal digits of the SHA-256 of the text's UTF-8 bytes.
    static QString _subscriptionLinkFingerprint(const QString &text);
    static QString _subscriptionCacheKey(const QString &subLink);
    static bool _isLabSubscriptionUri(const ShareLinkUri &uri);
    static bool _isLabSubscriptionLink(const QString &text);
    static bool _isManagedVelinorSubscriptionLink(const QString &text);

    // The links of a connect: bootstrap links, the cache or the network. Never fails.
    static QCoro::Task<QStringList> _fetchSubscriptionLinks(QString subLink, QStringList bootstrapLinks);
    // The same for delay probes, shared and kept for five minutes. Never fails.
    QCoro::Task<QStringList> _loadServerProbeLinks(QString subLink);
    // The links of the first route that answers; caches what has links.
    static QCoro::Task<QStringList> _fetchFromHttp(QString subLink, QString cacheKey);
    static QCoro::Task<QStringList> _fetchFromHttpRoute(QUrl url, QString cacheKey, HttpClientFactory factory,
                                                        QString route);
    // The URL on the update host for a standard-HTTPS alias.
    static std::optional<QUrl> _standardHttpsSubscriptionFallbackUri(const QUrl &url);
    static QCoro::Task<QStringList> _fetchAlternateSubscriptionLinks(QString subLink);
    static std::optional<QString> _alternateSubscriptionLink(const QString &subLink);
    static std::optional<QString> _stableSubscriptionLinkForLab(const QString &subLink);
    static ShareLinkUri _subscriptionUriWithoutQuery(const ShareLinkUri &uri);
    static QCoro::Task<QStringList> _loadCachedLinks(QString cacheKey, CacheReadOptions options = {});
    static QCoro::Task<> _saveSubscriptionLinksToCache(QString cacheKey, QStringList links);
    static QCoro::Task<QStringList> _loadSyntheticLabLinksFromStableCache(QString subLink);
    static QStringList _parseBootstrapSubscriptionLinks(const QStringList &links);
    static bool _hasUsableBootstrapSubscriptionLinks(const QStringList &links);

    // --- Link scoring and server selection ----------------------------------

    // The automatic entry's candidates after the filters, with what narrowed them.
    struct AutoCandidateSummary {
        int sourceCandidateCount = 0;
        QStringList candidates;
        // "service_compatibility", "tcp_reality_policy", "runtime_degraded_endpoint",
        // "no_eligible_link", in the order applied.
        QStringList filters;

        // {"candidateCount", "sourceCandidateCount", "filters"}.
        Json toDiagnosticData() const;
    };

    // A link's score for a catalogue entry: -1 does not fit, 1 or more
    // qualifies, 1000 is the entry's exact profile.
    static int _scoreLinkForServer(const QString &link, const VpnServer &server);
    // The first link with the highest score of 1 or more; without one, the
    // first of the entry's own endpoint links.
    static std::optional<QString> _findLinkForServer(const QStringList &links, const VpnServer &server);
    // The one link the engine document runs for a server: its best link,
    // else, of the links whose protection is what the server's words name,
    // with the Reality preference the first Reality link, else the first that
    // parses. None when no link is usable.
    static std::optional<QString> _runLinkFor(const QStringList &links, const VpnServer &server,
                                              const std::optional<RoutingPreset> &preset);
    // A VLESS link that the engine reads, to the host, port and transport of
    // a catalogue entry without a profile selector whose kind names a
    // transport and security, of that kind.
    static bool _isOwnEndpointLink(const QString &link, const VpnServer &server);
    // The entry's connect could run this link: the link the entry carries, or
    // for an entry without one a link that scores or is of the entry's own endpoint.
    static bool _linkServesServer(const QString &link, const VpnServer &server);
    // What the engine runs of a link: its outbound without the tag (scheme,
    // client id, endpoint, transport, security and every parameter the
    // engine uses), compact; none for a link the engine refuses.
    static std::optional<std::string> _linkIdentity(const QString &link);
    // Two readings are one link: equal texts, or equal identities (a label
    // cut or kept, parameters written in another order or case).
    static bool _sameLink(const QString &a, const QString &b);
    // The automatic score takes links of this kind (a plain link of it, on
    // an address of its own, without telling words in its label).
    static bool _automaticTakesKind(const QString &tag);
    // The entry, carrying the reading of `link` when it carries none.
    static VpnServer _withLink(const VpnServer &server, const QString &link);
    // The entry's words name a protection (its kind protects, link_kinds.h).
    static bool _namesProtection(const VpnServer &server);
    // The link runs and carries its traffic encrypted (link_kinds::protects).
    static bool _isProtectedLink(const QString &link);
    // The links that may run in the entry's place: every link, or for an
    // entry whose words name a protection the protected ones.
    static QStringList _linksFitFor(const QStringList &links, const VpnServer &server);
    // A link's score as a candidate of the automatic entry.
    static int _mobileRescueScore(const QString &link);
    static bool _looksLikeUsLink(const QString &link);
    static bool _looksLikeCdnWsLabLink(const QString &link);
    static bool _looksLikeNightLink(const QString &link);
    static bool _containsAny(const QString &text, const QStringList &words);
    static bool _transportMatches(const QString &serverTransport, const QString &linkType);
    static bool _requiresExactProfileSelector(const VpnServer &server);
    // Links the engine takes with an automatic score, best first, one per host,
    // port, type and security.
    static QStringList _findMobileRescueLinks(const QStringList &links);
    // The candidates narrowed by service compatibility, the preset's TCP Reality
    // policy and endpoint health (the quarantine store).
    AutoCandidateSummary _summarizeAutoCandidates(const QStringList &links,
                                                  const std::optional<RoutingPreset> &preset);
    QStringList _findAvailableMobileRescueLinks(const QStringList &links, const std::optional<RoutingPreset> &preset);
    static QStringList _filterAutoServiceIncompatibleEndpoints(const QStringList &links);
    QStringList _filterDegradedProxyEndpoints(const QStringList &links);
    QStringList _availableNonDegradedProxyEndpoints(const QStringList &links);
    static bool _usesTcpRealityOnlyAuto(const std::optional<RoutingPreset> &preset);
    static bool _isConservativeTcpRealityLink(const QString &link);
    static std::optional<QString> _findRealityLink(const QStringList &links);
    static std::optional<QString> _firstParseableLink(const QStringList &links);

    // --- Endpoint quarantine store -------------------------------------------

    static constexpr const char *kDegradedEndpointsKey = "vpn_degraded_proxy_endpoints_v1";
    // Host in lower case, ":" and the port.
    static QString _endpointKey(const QString &host, int port);
    bool _isProxyEndpointDegraded(const QString &host, int port);
    // Drops entries whose expiry has come; persists (unawaited) when any went.
    void _pruneDegradedProxyEndpoints(bool persist = true);
    QCoro::Task<> _persistDegradedProxyEndpoints();
    // Reads the stored list; entries that are malformed or expired are dropped
    // and the list is then written again. Never fails.
    QCoro::Task<> _loadDegradedProxyEndpoints();

    // Quarantined endpoint keys with their expiry (microseconds since the
    // epoch), in insertion order.
    QList<std::pair<QString, qint64>> _degradedProxyEndpoints;

    // --- sing-box configuration ----------------------------------------------

    // The engine's document for a connect: _singboxConfigFor of what
    // _decideWhatRuns decides. Throws VpnStateError when the entry's profile
    // is gone or no link is usable; a chosen link that does not parse fails
    // with its parser's error.
    QString _generateSingboxConfig(const QStringList &links, const VpnServer &server,
                                   const std::optional<RoutingPreset> &preset,
                                   const QList<CustomRoutingRule> &customRules, ConnectionMode mode);
    static QString _generateWindowsConfig(const Json &mainOutbound, const QList<Json> &extraOutbounds,
                                          const std::optional<RoutingPreset> &preset,
                                          const QList<CustomRoutingRule> &customRules, ConnectionMode mode,
                                          const std::optional<Json> &usOutbound);
    static Json _buildCustomRules(const QList<CustomRoutingRule> &rules);
    static Json _buildCustomDnsRules(const QList<CustomRoutingRule> &rules);
    static Json _buildDnsServers(const QString &detour);
    static Json _proxyDnsServer(const QString &detour);
    static Json _directDnsServer();
    static QString _proxyDnsDetourFor(const Json &mainOutbound);
    static QStringList _vpnEndpointDirectCidrsFor(const QList<Json> &outbounds);
    static bool _isIpv4Literal(const QString &text);
    static QStringList _expandProcessNames(const QStringList &names);
    static QStringList _directIpCidrsForPreset(const std::optional<RoutingPreset> &preset);

    // --- Custom routing IP hints ---------------------------------------------

    static constexpr std::chrono::milliseconds kIpHintLookupLimit{900};
    static constexpr int kIpHintsPerDomain = 6;
    // "localhost" and *.localhost, loopback, link-local, multicast and private
    // IPv4 ranges are not public; other addresses and any other name are.
    static bool _isPublicInternetEndpoint(const QString &host);
    // An IP rule per public IPv4 address of each proxy or direct domain rule,
    // looked up one after another. Never fails.
    QCoro::Task<QList<CustomRoutingRule>> _resolveCustomRoutingIpHintRules(QList<CustomRoutingRule> rules,
                                                                          qint64 connectAttemptId);
    static QStringList _customRoutingDomainsToResolve(const QList<CustomRoutingRule> &rules);
    // `resolved`: domain -> its public addresses, in the order looked up.
    static QList<CustomRoutingRule> _customRoutingIpHintRulesFromResolved(
        const QList<CustomRoutingRule> &rules, const QList<std::pair<QString, QStringList>> &resolved);

    // The subscription URL and share links of the last recorded connect request.
    std::optional<QString> _lastSubLink;
    QStringList _lastAppConnectionLinks;

Q_SIGNALS:
    // Every published status, also a repeated connecting.
    void statusChanged(VpnStatus status);
    void statsChanged(const VpnStats &stats);
    // None clears it.
    void activeEndpointChanged(const std::optional<VpnActiveEndpoint> &endpoint);
    // Once an attempt is connected on another server's link than the server
    // it asked for: the two servers, and whether a latency group chose it
    // (else the asked server has no link that may run). Once per attempt; an
    // automatic reconnect that lands where the last one told of stays silent.
    void connectServerReplaced(const VpnServer &asked, const VpnServer &running, bool byGroup);
    // The server that runs changed while the connection is up: the member a
    // latency group runs now.
    void runningServerChanged(const VpnServer &running);
    // Once an attempt is connected on an unprotected link although the words
    // of the server asked for name a protection (no protected link left):
    // the server asked for and the entry that runs.
    void connectRunsUnprotected(const VpnServer &asked, const VpnServer &running);

private:
    struct _ConnectRun;

    // Steps of connect from the connecting status on; failures throw.
    QCoro::Task<bool> _connectEngine(std::shared_ptr<_ConnectRun> run);
    // The TUN start failed without a foreign engine: once more in system-proxy mode.
    QCoro::Task<bool> _connectSystemProxyFallback(std::shared_ptr<_ConnectRun> run);
    // The orchestrator's handlers of one engine start.
    WindowsEngineCallbacks _engineCallbacks();
    // A superseded attempt stops the engine it started, unless the backend has
    // been taken by a newer start or a stop since.
    QCoro::Task<> _releaseSupersededEngine(std::shared_ptr<_ConnectRun> run);
    // Before an engine attempt ends in error: stops the backend's engine, this
    // attempt's or an earlier one's. False when the attempt went stale
    // meanwhile (logged with `staleData`).
    QCoro::Task<bool> _releaseEarlierEngine(std::shared_ptr<_ConnectRun> run, Json staleData = Json::object());
    // An exception of the engine road: stops this attempt's engine, then error.
    QCoro::Task<bool> _failConnect(std::shared_ptr<_ConnectRun> run, std::exception_ptr error);
    // False when the attempt is stale (logged); the test seam runs first.
    QCoro::Task<bool> _stillActive(std::shared_ptr<_ConnectRun> run, QString stage, Json data = Json::object());
    // A connect of a white-list server: the native core, then the route check
    // through it. Failures are answers (false with a diagnostic).
    QCoro::Task<bool> _connectWhitelistXhttp(QStringList links, qint64 attemptId, std::optional<RoutingPreset> preset,
                                             QString profileLink, VpnServer server, QString subLink);
    // Start and route check: true when connected, false when the attempt went
    // stale on the way; throws for a failure.
    QCoro::Task<bool> _runWhitelistXhttp(qint64 attemptId, QString profileLink, QString profileSelector);
    // The test seam, then whether the attempt is still the active one.
    QCoro::Task<bool> _whitelistAttemptActive(qint64 attemptId, QString stage);
    // Unless a newer white-list attempt owns the road: stops the core (after a
    // failure only when it runs or `mayRun`: a start it took but never
    // confirmed) and, while this attempt owns the road, clears the flags (a
    // stale attempt before its stop). A failed stop is logged.
    QCoro::Task<> _releaseWhitelistRoad(qint64 attemptId, bool stale, bool mayRun = false);
    QCoro::Task<bool> _failWhitelistXhttp(qint64 attemptId, qint64 startedMs, std::exception_ptr error);
    void _onWhitelistXhttpStatus(const VlessStatus &status);
    // The road's core, once the road came up, went down or between states,
    // or is back (`back`) with its route to be checked: its wait starts
    // (again) now.
    void _boundWhitelistCoreAway(bool back);
    // Back after going down: the route through it is checked as the connect
    // does; connected with the running server it had, else error.
    QCoro::Task<> _checkWhitelistReturn(qint64 attemptId, qint64 generation);
    // The wait ended: a core between states or back without a route ends in
    // error, one that stayed down lets the road go.
    void _onWhitelistCoreAwayLimit();
    QCoro::Task<> _endWhitelistCoreAway(qint64 attemptId, bool returned, qint64 sinceMs);
    // No core away any more (back, ended, or the road taken).
    void _forgetWhitelistCoreAway();
    QCoro::Task<> _stopWhitelistForDisconnect();
    // Stops the white-list core; its failure, if any.
    QCoro::Task<std::optional<std::exception_ptr>> _tryStopWhitelistCore();
    void _clearWhitelistFlags();
    void _publishStatus(VpnStatus status);
    void _cancelAutoReconnectTimer();
    void _cancelResourcePressureRetry();
    void _onConnectWatchdogFired();
    void _uploadAuto(const QString &reason, const Json &data, int logTailLines = 1400);

    QPointer<VpnServiceWindows> _windowsBackend;
    QPointer<VpnServiceWindows> _backendForInit;
    bool _whitelistXhttpActive = false;
    bool _whitelistXhttpRouteReady = false;
    // The white-list attempt that owns the road; 0 once a disconnect, an
    // engine connect or its own end took it back.
    qint64 _whitelistRoadAttemptId = 0;
    // The road's core away after the road came up: the road's attempt, when
    // it went, whether it is back with its route being checked, and the
    // running server the road had.
    struct _WhitelistCoreAway {
        qint64 attemptId = 0;
        qint64 sinceMs = 0;
        bool checking = false;
        std::optional<VpnServer> server;
    };
    std::optional<_WhitelistCoreAway> _whitelistCoreAway;
    // Moves on whenever the core goes again, comes back or the wait ends: a
    // route check of an earlier return speaks for nothing.
    qint64 _whitelistReturnGeneration = 0;
    std::optional<VpnActiveEndpoint> _activeEndpoint;
    std::optional<qint64> _connectedSinceMicros;
    bool _initialized = false;
    std::optional<VpnStats> _lastStats;
    std::optional<qint64> _lastStatsAtMicros;
    bool _resourcePressureRetryPending = false;
    struct _WatchdogArm {
        qint64 generation = 0;
        std::optional<RoutingPreset> preset;
        std::optional<ConnectionMode> mode;
        QString serverTag;
        qint64 startedMicros = 0;
        // Fired while the attempt showed another status (a running engine's
        // stop before its own start): reported once it is connecting again.
        bool overdue = false;
    };
    std::optional<_WatchdogArm> _watchdogArm;
    // The active attempt's engine says it is connecting.
    void _connectWatchdogSeesConnecting();
    // "vpn.connect.watchdog_stuck" and its upload.
    void _reportConnectStuck(const _WatchdogArm &arm, qint64 elapsedMicros);
    qint64 _readinessGeneration = 0;
    qint64 _connectAttemptSerial = 0;
    qint64 _readinessRecoveryAttempts = 0;
    std::optional<VpnServer> _lastServer;
    // The end of the connect that came up (its record's `up`), from a status
    // the engine or the core published for `attemptId`.
    void _endRunningConnect(qint64 attemptId);
public:
    // What a connect runs, decided once when its links are known
    // (_decideWhatRuns): one link, or a latency group of links, with the US
    // outbound beside it; the engine document is written from it
    // (_singboxConfigFor), and readiness targets, quarantine evidence, the
    // running server, the screen and reconnects read it.
    //
    // The record is also the one owner of the running server: a connect
    // holds one from its start (before the decision it runs the server asked
    // for; the white-list road keeps it so, having no links), it is `up`
    // once the connect came up, and it goes when the connect fails, is
    // overtaken or disconnected, or the engine or core it brought up ends.
    struct _ConnectRecord {
        _ConnectRecord(qint64 id, const VpnServer &server) : attemptId(id), asked(server), running(server) {}
        qint64 attemptId = 0;
        VpnServer asked;
        // The connect came up with this record.
        bool up = false;
        // The link of the entry asked for: its own, else its best; none when it has none.
        std::optional<QString> askedLink;
        // One link, the outbound "proxy"; none for a group.
        std::optional<QString> link;
        Json outbound;
        // A group "proxy" over its members in order, each with its outbound
        // tagged "proxy_<n>"; the engine's endpoint says which of them runs.
        struct Member {
            QString link;
            Json outbound;
            // The entry this member runs as: the entry asked for while it is
            // that entry's own link, else the catalogue entry of the same
            // link, else the entry the link makes; it carries the link.
            std::optional<VpnServer> server;
        };
        QList<Member> members;
        QString groupInterval;
        // The entry the one link runs as, found as a member's is.
        std::optional<VpnServer> linkServer;
        std::optional<QString> usLink;
        std::optional<Json> usOutbound;
        // What stops the document: no usable link, the profile gone, a chosen
        // link the engine refuses.
        std::exception_ptr failure;
        // The server that runs: the one asked for when its link runs (the
        // automatic entry for whatever it runs), else the server of the link
        // that runs in its place; for a group the member the engine runs. It
        // carries the link it runs, so that its words are that link's.
        VpnServer running;

        // The member last followed (its tag and endpoint); empty until the
        // engine reports one.
        QString groupEndpoint;
        // The wait for that report is over.
        bool memberWaitOver = false;
        bool told = false;

        bool isGroup() const { return !members.isEmpty(); }
        bool isAutomatic() const { return asked.hasTag(VpnServer::kTagMobileRescue); }
        // Another server's link runs in place of the one asked for (never
        // for the automatic entry, whose choice is what runs).
        bool replaced() const;
        // The entry that runs on the engine's outbound `tag` dialing
        // host:port: a group's member, else the one link's entry.
        std::optional<VpnServer> serverAt(const QString &tag, const QString &host, int port) const;
        // The outbound tag that runs `server`: the member or link whose
        // entry is that server; none when it does not run.
        std::optional<QString> outboundTagOf(const VpnServer &server) const;
        // The entry that runs an unprotected link although the words of the
        // entry asked for name a protection (no protected link was left);
        // none otherwise, and none while a group's member is not known.
        std::optional<VpnServer> unprotectedRunning() const;
        // The first member whose outbound has this tag, else whose outbound
        // dials host:port; nothing when none does.
        const Member *memberRunning(const QString &tag, const QString &host, int port) const;
    };
    // Decides what a connect for `server` with `links` runs, as the engine
    // document will: the automatic entry's candidates (a group of two or
    // more), the "round_robin" preset's group, else one link (the entry's
    // own or best, else one in its place whose protection is what the entry
    // names). A failure is kept in the record for the document to throw.
    _ConnectRecord _decideWhatRuns(qint64 attemptId, const VpnServer &server, const QStringList &links,
                                   const std::optional<RoutingPreset> &preset);
    // The card of a record whose decision found no link for the entry asked
    // for (none fits it, its profile is gone, the engine refuses its link),
    // naming the entry as the picker does; `technical` is the failure's text.
    // None for a record without such a failure.
    static VpnDiagnostic::Ptr _linkChoiceDiagnostic(const _ConnectRecord &record);
    // The document of what a record runs; throws the record's failure.
    static QString _singboxConfigFor(const _ConnectRecord &record, const std::optional<RoutingPreset> &preset,
                                     const QList<CustomRoutingRule> &customRules, ConnectionMode mode);
    // The readiness server endpoints of a record: a group's first four
    // members, else the endpoint of the link that runs and of its server.
    QList<_ReadinessProbeTarget> _readinessEndpointTargetsFor(const _ConnectRecord &record);

    // The entry the connect up or under way runs on the engine's active
    // endpoint (its outbound tag, else host and port among what the
    // decision runs): the member of a group, the automatic entry's choice;
    // none without a decision or for an endpoint it does not run.
    std::optional<VpnServer> serverRunningAt(const VpnActiveEndpoint &endpoint) const;
    // The engine outbound that runs `server` in the connect up or under way.
    std::optional<QString> proxyOutboundTagFor(const VpnServer &server) const;
private:
    std::optional<_ConnectRecord> _connectRecord;
    // The record of the connect up or under way, once it decided on a link; else none.
    const _ConnectRecord *_runningDecision() const;
    // The pair of servers last told of ("<asked key> <running key>").
    QString _lastToldReplacement;
    // A group's running server, from the member the engine runs (its
    // outbound tag, else host in any case and port).
    void _followRunningEndpoint(const QString &tag, const QString &host, int port);
    // Tells of the replacement, or of an unprotected link under words that
    // name a protection, once the attempt is connected. A group's
    // replacement names the member the engine runs: it waits for the
    // engine's first report of one, up to kMemberReportWait.
    void _tellReplacedServer();
    static constexpr std::chrono::milliseconds kMemberReportWait{5000};
    QTimer _memberReportTimer;
    // The attempt the timer waits for.
    qint64 _memberReportAttemptId = 0;
    // _serverOfLink for a link at the endpoint its outbound dials; none when
    // the outbound names no host and port.
    static std::optional<VpnServer> _serverOfOutbound(const QString &link, const Json &outbound);
    // The server of a link that runs as host:port: the first catalogue entry
    // on that endpoint whose connect takes the link (an entry that carries
    // its link: the same link), else the entry the link makes. The entry
    // found carries the link.
    static VpnServer _serverOfLink(const QString &link, const QString &host, int port);
    QString _lastWhitelistXhttpProfileLink;
    bool _lastPrivateSource = false;
    QList<_ReadinessProbeTarget> _readinessEndpointTargets;
    bool _autoReconnectTimerPending = false;
    bool _autoReconnectInProgress = false;

    // Where failure evidence of endpoint health joins a prune of the store:
    // before it, and with the keys it removed.
    void _beforeDegradedEndpointsPrune();
    void _afterDegradedEndpointsPrune(const QStringList &removedKeys);

    std::shared_ptr<HostResolver> _hostResolver;

    VpnStatus _currentStatus = VpnStatus::disconnected;
    qint64 _activeConnectAttemptId = 0;
    // A disconnect runs and no connect was asked for since: a newer connect
    // takes it back, so that what the disconnect silences is only its own.
    bool _manualDisconnectInProgress = false;
    // While a disconnect stops the engine: the connect serial it began at
    // (-1 none). Once a connect is asked for after it, the stop's statuses
    // are not that connect's.
    qint64 _disconnectStopSerial = -1;

    // One probe-link load: records its links in the memo while the memo is
    // still for this URL, and ends the memo's load in flight when it is this one.
    static QCoro::Task<QStringList> _runServerProbeLinksLoad(QPointer<VpnService> self, QString subLink,
                                                             QStringList bootstrap,
                                                             std::weak_ptr<SharedTask<QStringList>> load);

    // The probe-link memo.
    QString _serverProbeLinksSubLink;
    QStringList _serverProbeLinks;
    std::optional<qint64> _serverProbeLinksAtMs;
    std::shared_ptr<SharedTask<QStringList>> _serverProbeLinksLoad;
};
