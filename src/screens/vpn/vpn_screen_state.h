// The home screen's state: one object per shown home screen, holding every
// field of the screen and the operations that change them. The view redraws
// on `changed()`, emitted at most once per event-loop turn.
//
// vpn_screen_state.cpp: start-up, subscriptions, profile loading, activity, tear-down.
// vpn_screen_catalog.cpp: the server catalogue and its look-ups.
// vpn_screen_connect.cpp: connect, disconnect and the elevated relaunch.
// vpn_screen_panel.cpp: the control panel's texts.
// vpn_screen_selection.cpp: server selection and queued reconnects.
// vpn_screen_sources.cpp: the connection sources and their catalogue refresh.
// vpn_screen_latency.cpp: latency probes, samples and their display.
// vpn_screen_sweep.cpp: the ping-all sweep and the group recommendation.
// vpn_screen_subscription.cpp: the subscription bar and the white-list usage.
// vpn_screen_badges.cpp: the server code badge and the country flags.
// vpn_screen_cards.cpp: the diagnostic card and the administrator notice.
// vpn_screen_layout.cpp: the screen's arrangement (vpn_screen.cpp holds the view).
// server_picker_sheet.cpp: the server picker; server_ping_all_indicator.cpp: its ping-all button.
#pragma once

#include "core/async_tasks.h"
#include "core/json.h"
#include "models/account_models.h"
#include "models/routing_models.h"
#include "models/vpn_server.h"
#include "platform/app_lifecycle.h"
#include "services/auto_route_selection.h"
#include "services/bounded_latency_sweep.h"
#include "services/external_connection_service.h"
#include "services/server_ping_attribution.h"
#include "services/vpn_diagnostic.h"

#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantAnimation>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ApiService;
class VpnService;
class QWidget;

// The white-list usage size text: "0 МБ", "<1 МБ", "1.5 МБ", "150 МБ", "1.5 ГБ", "12 ГБ".
QString formatWhitelistUsageBytes(qint64 bytes);

// The recommended protocol group, defined with the group recommendation.
struct ServerGroupRecommendation;

// The density of the compact layout, from the most room to the least.
enum class CompactHomeDensity { regular, short_ /* short */, tight };

// A connection mode as the launch settings and the mode sheet show it.
struct ConnectionModeSpec {
    ConnectionMode mode;
    QString title;
    QString description;
    QString icon;
    QColor color;
};

class VpnScreenState : public QObject {
    Q_OBJECT
public:
    // `view` is the screen the state draws and shows its message bars on.
    explicit VpnScreenState(QWidget *view);
    ~VpnScreenState() override;

    // --- State and lifecycle ------------------------------------------------

    std::shared_ptr<ApiService> _apiService;
    VpnService &_vpnService;
    VpnStatus _status = VpnStatus::disconnected;
    RoutingPreset _activePreset;
    ConnectionMode _connectionMode = ConnectionMode::tun;
    VpnDiagnostic::Ptr _diagnostic;
    std::optional<bool> _isRunningAsAdministrator;
    qint64 _connectedSeconds = 0;
    std::unique_ptr<QTimer> _sessionClockTimer;
    std::unique_ptr<QTimer> _usageRefreshTimer;
    double _uploadSpeed = 0;
    double _downloadSpeed = 0;
    double _uploadedBytes = 0;
    double _downloadedBytes = 0;
    std::optional<UserModel> _currentUser;
    bool _userLoading = true;
    // The profile request in flight, shared by every caller.
    SharedTask<std::optional<UserModel>> _userLoadFuture;
    QMetaObject::Connection _statusSubscription;
    QMetaObject::Connection _statsSubscription;
    QMetaObject::Connection _activeEndpointSubscription;
    QMetaObject::Connection _replacedServerSubscription;
    QMetaObject::Connection _unprotectedServerSubscription;
    QMetaObject::Connection _runningServerSubscription;
    std::optional<VpnActiveEndpoint> _activeEndpoint;
    bool _desktopWindowVisible = true;
    // The application's lifecycle state as last told; none counts as active.
    std::optional<AppLifecycle::State> _lifecycleState;

    // Connect flow.
    bool _connectActionInFlight = false;
    bool _elevationInProgress = false;

    // Selection and reconnects.
    std::optional<VpnServer> _selectedServer;
    std::optional<VpnServer> _userSelectedServer;
    // The selection names a server that runs in place of the user's choice.
    bool _selectionShowsRunning = false;
    int _serverSelectionGeneration = 0;
    std::optional<VpnServer> _queuedReconnectServer;
    bool _rulesReconnectQueued = false;
    bool _reconnectInFlight = false;

    // Connection sources.
    std::optional<ExternalConnectionSource> _externalSource;
    QList<ExternalConnectionEndpoint> _externalEndpoints;
    bool _externalCatalogLoading = false;
    SharedTask<QList<ExternalConnectionEndpoint>> _externalCatalogRefresh;
    // Bumped whenever the endpoints are replaced or a refresh begins.
    int _externalCatalogGeneration = 0;
    std::optional<QString> _externalCatalogError;
    bool _sourceActionInFlight = false;

    // Picker.
    QSet<QString> _expandedServerGroups;

    // Latency. A server that did not answer has the value -1; a check that
    // failed by itself (no link, the core, its limit, the sweep) leaves a
    // failure and no value.
    QHash<int, int> _serverPings;
    QHash<int, QList<int>> _serverPingHistory;
    QHash<int, ServerPingFailure> _serverPingFailures;
    // The latency of a server that runs outside the catalogue (a link in
    // place of the one asked for): its selection key and last value (-1: no
    // answer).
    std::optional<std::pair<QString, int>> _runningServerPing;
    QSet<int> _pingingServerIndexes;
    bool _visibleSampleInFlight = false;
    bool _visibleSampleAgain = false;
    bool _selectedPingRefreshing = false;
    bool _pingSweepRunning = false;
    int _pingSweepCompleted = 0;
    int _pingSweepTotal = 0;
    int _pingSweepTimeouts = 0;
    int _pingSweepCancelled = 0;
    int _pingSweepNotStarted = 0;
    std::optional<QString> _pingSweepCurrentLabel;
    bool _pingSweepRerunRequested = false;
    bool _pingSweepRerunForceFresh = false;
    SharedTask<> _pingSweepFuture;
    std::shared_ptr<LatencySweepCancellation> _pingSweepCancellation;
    std::shared_ptr<const ServerGroupRecommendation> _serverGroupRecommendation;

    // Control panel.
    bool _vpnButtonPressed = false;

    // Animation controllers, made once: the connect control's motion and the
    // ping-all indicator.
    QVariantAnimation _vpnButtonMotionController;
    QVariantAnimation _serverPingRefreshController;

    // A connect or reconnect is in flight, or the status is connecting or disconnecting.
    bool _isBusy() const;

    // After the first frame: the silent update check.
    void _afterFirstFrame();
    void _onLifecycleStateChanged(AppLifecycle::State state);
    QCoro::Task<> _initVpn();
    QCoro::Task<> _refreshWindowsAdminState();
    QCoro::Task<> _loadUser();
    QCoro::Task<std::optional<UserModel>> _sharedUserLoad();
    // The `_user` setter: stores a profile and adapts the catalogue to it.
    void _setUser(const std::optional<UserModel> &user);
    // The latency data go and the selection maps into the catalogue that changed.
    void _adaptToNewCatalog();
    QCoro::Task<> _refreshAdvancedPresetForUser(std::optional<UserModel> user);
    void _refreshWhitelistXhttpForUser(const std::optional<UserModel> &user);
    void _syncStatusFromService(VpnStatus status);
    void _syncActiveEndpoint(const std::optional<VpnActiveEndpoint> &endpoint);
    std::optional<VpnServer> _serverForActiveEndpoint(const std::optional<VpnActiveEndpoint> &endpoint) const;
    void _syncRoutingFromPreset(const RoutingPreset &preset);
    void _syncModeFromService(ConnectionMode mode);
    // Applies `change`, with a rebuild when the screen is active.
    void _setStateWhenUiActive(const std::function<void()> &change);
    // Applies `change` and rebuilds.
    void _setState(const std::function<void()> &change);
    bool _isUiActive() const;
    bool _canRunVerifiedLatencyChecks() const;
    void _onPresetChanged();
    void _onModeChanged();
    void _onCustomRulesChanged();
    void _onDiagnosticChanged();
    void _onExternalConnectionSourceChanged();
    void _onDesktopWindowVisibilityChanged();
    void _clearSourcePings();
    void _pauseVisualWork();
    void _cancelLatencySweep();
    void _onSessionClockTick();
    void _onUsageRefreshTick();

    // --- Server catalogue ---------------------------------------------------

    bool _isPrivateSource() const;
    QList<VpnServer> _serverCatalog() const;
    QList<VpnServer> _pingCatalog() const;
    static QList<VpnServer> _externalServers(const QList<ExternalConnectionEndpoint> &endpoints);
    // The servers of `_externalEndpoints`, converted once per published list.
    QList<VpnServer> _externalServerEntries() const;
    // Converts `endpoints` a slice per event-loop turn; nothing once the screen
    // is gone or a newer catalogue generation has begun.
    QCoro::Task<std::optional<QList<VpnServer>>> _externalServersInSlices(QList<ExternalConnectionEndpoint> endpoints,
                                                                          int generation);
    // Converts and publishes a source's endpoints; false when overtaken.
    QCoro::Task<bool> _publishExternalEndpoints(QList<ExternalConnectionEndpoint> endpoints, int generation);
    static VpnServer _externalServer(const ExternalConnectionEndpoint &endpoint);
    static QString _externalEndpointTag(const ExternalConnectionEndpoint &endpoint);
    static QString _externalEndpointProtocol(const ExternalConnectionEndpoint &endpoint);
    static QString _externalEndpointFlag(const QString &name);
    static bool _externalEndpointIsUs(const QString &name);
    static bool _sameServer(const std::optional<VpnServer> &a, const std::optional<VpnServer> &b);
    int _serverIndex(const VpnServer &server) const;
    VpnServer _currentAutoServer() const;
    AutoRouteSelection _autoRouteSelection() const;
    VpnServer _displayServerFor(const VpnServer &server) const;
    bool _usesTcpRealityOnlyAuto() const;
    bool _isAutoEligibleServer(const VpnServer &server) const;
    QList<VpnServer> _autoEligibleServers() const;
    int _entryCount() const;
    int _countryCount() const;
    static QWidget *_serverBadge(const QString &text, const QColor &color);
    // Look-ups of the catalogues, made again only when a catalogue changes.
    struct CatalogMemo;
    mutable std::shared_ptr<CatalogMemo> _catalogMemo;
    CatalogMemo &_catalogLookups() const;

    // --- Connecting and disconnecting --------------------------------------

    void _handlePrimaryVpnAction();
    void _toggleVpn();
    QCoro::Task<bool> _doConnect();
    // The steps of a connect once it is accepted; the caller clears the busy flag.
    QCoro::Task<bool> _runConnect(qint64 startedMs);
    QCoro::Task<> _doDisconnect();
    QCoro::Task<std::optional<UserModel>> _userForConnect();
    QCoro::Task<> _applyFreshProfileAfterCachedConnect(QCoro::Task<std::optional<UserModel>> live);
    static QStringList _connectionLinksForPreset(const SubscriptionModel &subscription, const RoutingPreset &preset);
    static QString _subscriptionLinkForPreset(const SubscriptionModel &subscription, const RoutingPreset &preset);
    QCoro::Task<> _openAsAdministrator();
    // The cached connect profile, tried under a phase prefix; none when missing.
    QCoro::Task<std::optional<UserModel>> _tryCachedConnectProfile(QString prefix, qint64 startedMs);
    // Applies a profile that a connect settled on: `_user`, the stable split, the white-list prefetch.
    QCoro::Task<> _applyConnectProfile(UserModel user);
    // Logs "vpn.ui.connect.phase" with "phase", "elapsedMs" and `data`.
    static void _logConnectPhase(const QString &phase, qint64 startedMs, const Json &data = Json::object());
    static Json _profileSummary(const UserModel &user);
    // The failure diagnostics of the connect flow.
    void _publishConnectDiagnostic(VpnDiagnosticKind kind, const QString &title, const QString &message,
                                   const QString &suggestion);
    // A message bar over the screen; `warning` draws it orange.
    void _showMessage(const QString &text, bool warning = false);
    // Ends the process for the elevated copy (exit code 0).
    static QCoro::Task<> _exitForElevatedCopy();
    // How the process ends for the elevated copy; the application sets its
    // exit path. Without one the event loop ends with code 0.
    using ElevatedExit = std::function<QCoro::Task<>()>;
    static void setElevatedExit(ElevatedExit exit);

    // --- Control panel ------------------------------------------------------

    QString _statusLabel() const;
    QString _sessionTime() const;
    QColor _statusColor() const;
    QString _sessionTrafficLabel() const;
    QString _sessionTrafficHelper() const;
    QString _uploadSpeedLabel() const;
    QString _downloadSpeedLabel() const;
    static QString _fmtBytes(double bytes);
    static QString _fmtSpeed(double bytesPerSecond);
    void _setVpnButtonPressed(bool pressed);
    QString _selectedServerDisplayValue(const VpnServer &server) const;
    QString _selectedServerDisplayHelper(const VpnServer &server) const;
    QString _inboundDisplayValue(const VpnServer &server) const;
    QColor _serverAccent(const VpnServer &server) const;
    QColor _presetAccent(const RoutingPreset &preset) const;
    static QString _presetIcon(const RoutingPreset &preset);
    QWidget *_buildDefaultControlPanel(bool compact = false, CompactHomeDensity density = CompactHomeDensity::regular);
    QWidget *_buildConnectButton(bool compact, CompactHomeDensity density = CompactHomeDensity::regular);

    // --- Server selection, queued reconnects, the saved server -------------

    void _selectServer(const VpnServer &server);
    void _scheduleServerReconnect(const VpnServer &next, const std::optional<VpnServer> &previous);
    QCoro::Task<> _reconnectWithSelectedServer(VpnServer next, std::optional<VpnServer> previous);
    void _scheduleRoutingRulesReconnect();
    QCoro::Task<> _reconnectForRoutingRulesChanged();
    QCoro::Task<bool> _disconnectPauseConnect();
    QCoro::Task<> _persistSelectedServerPreference(VpnServer server);
    QCoro::Task<> _restoreSelectedServerPreference();
    // A stored key that named no entry before the profile's servers were in:
    // restored once the catalogue holds it, unless the user chose meanwhile.
    std::optional<QString> _pendingSavedServerKey;
    int _pendingSavedServerGeneration = 0;
    bool _pendingSavedServerInvalidLogged = false;
    void _restorePendingSavedServer();
    QCoro::Task<> _changeRouting(RoutingPreset preset);
    QCoro::Task<> _changeConnectionMode(ConnectionMode mode);

    // A reconnect the user asked for (server, rules, preset, mode, private
    // tab) holds the state while it runs: when the view goes meanwhile, the
    // state stays, without a view, until its last held reconnect has ended.
    class ReconnectHold {
    public:
        explicit ReconnectHold(VpnScreenState *state);
        ~ReconnectHold();
        ReconnectHold(const ReconnectHold &) = delete;
        ReconnectHold &operator=(const ReconnectHold &) = delete;

    private:
        QPointer<VpnScreenState> _state;
    };
    int _reconnectHolds = 0;
    // The view went while a reconnect held the state.
    bool _viewGone = false;
    // Called by the view as it goes: false when the state may go with it;
    // true when it stays for its reconnects and ends itself after them.
    bool _outliveView();
    // A later screen's state waits for the reconnect of one that outlived its
    // view; when that ends, the later one drains its own queue.
    void _joinOutlivingReconnect();
    void _noteOutlivingReconnect();
    void _handOverReconnects(const std::optional<VpnServer> &justHandled);
    void _takeOverReconnects(const std::optional<VpnServer> &justHandled);
    // Another server's link runs for the server the connection asked for:
    // where the screen names the one asked for, it names the one that runs
    // (a group's member as it switches), and once the connection ends the
    // user's choice again.
    void _followReplacedServer();
    // The selection of the session that runs: the server that runs, the
    // user's choice the one it asked for.
    void _adoptRunningSession();
    // Tells the user once that the server asked for does not run and which
    // one does: the group's choice, or the server in its place, named by
    // what differs from the one asked for.
    void _onConnectServerReplaced(const VpnServer &asked, const VpnServer &running, bool byGroup);
    static QString _replacedServerMessage(const VpnServer &asked, const VpnServer &running, bool byGroup);
    // Tells the user once that an unprotected link runs although the words
    // of the server asked for name a protection.
    void _onConnectRunsUnprotected(const VpnServer &asked, const VpnServer &running);
    static QString _unprotectedServerMessage(const VpnServer &asked, const VpnServer &running);

    // --- Connection sources -------------------------------------------------

    QCoro::Task<> _loadExternalConnectionSource();
    QCoro::Task<QList<ExternalConnectionEndpoint>> _refreshExternalCatalog(bool announce);
    QCoro::Task<QList<ExternalConnectionEndpoint>> _runRefreshExternalCatalog(bool announce);
    QCoro::Task<> _selectPrivateTab(std::optional<QString> id);
    QCoro::Task<> _refreshConnectionSource();
    QCoro::Task<> _showConnectionSourcePicker();
    QCoro::Task<> _showAddExternalSourceDialog();
    QWidget *_buildConnectionSourceStrip();
    QWidget *_buildCompactConnectionSourceControls();
    QWidget *_withPrivateTabs(QWidget *content);
    // The orchestrator is connected or connecting and names the server of its connection.
    bool _orchestratorIsLive() const;
    // Sets the selection and the explicit selection to the automatic entry.
    void _resetSelection();

    // --- Latency probes, sweep, group recommendation ------------------------

    QCoro::Task<> _refreshVisibleLatencySample();
    // Connected and the latency tile's server (the one that runs) has no value yet: one sample.
    void _sampleShownServerIfUnmeasured();
    std::optional<int> _displayPingAt(int index, const VpnServer &server) const;
    std::optional<int> _displayPingFor(const VpnServer &server) const;
    std::optional<int> _bestAutoPing() const;
    bool _isAutoPingCandidate(const VpnServer &server) const;
    QString _latencyDisplayLabel(std::optional<int> value, bool compact = false) const;
    QColor _pingColor(int value) const;
    QCoro::Task<> _refreshServerPing(VpnServer server, std::function<void()> onChange);
    QCoro::Task<> _refreshSelectedPing(int index);
    Json _serverDiagnosticData(const VpnServer &server) const;
    Json _safePingServerDiagnosticData(const VpnServer &server) const;
    Json _activeEndpointDiagnosticState() const;
    QCoro::Task<> _measureAllPings(bool forceFreshDisplay = false, std::function<void()> onServerMeasured = {});
    QCoro::Task<> _runMeasureAllPings(bool forceFresh, std::function<void()> onServerMeasured);
    bool _isServerPingCandidate(const VpnServer &server) const;
    int _pingFailureCount(ServerPingFailure failure) const;
    QString _pingSweepStatusText() const;
    Json _pingSummaryData() const;
    QString _serverGroupStatusLabel(const QList<VpnServer> &servers, bool available) const;
    QColor _serverGroupStatusColor(const QString &status, const QColor &accent, bool available) const;
    QString _whitelistGroupDescription() const;
    // Cancels the running sweep's handle without a log line.
    void _cancelSweepHandleQuietly();
    // One probe of a server, bounded by 20 s (a `timeout` measurement then).
    QCoro::Task<ServerPingMeasurement> _measureServerPingWithAttribution(VpnServer server,
                                                                         bool allowProbeFallback = true);
    bool _isDisplayablePingForServer(const VpnServer &server, std::optional<int> value) const;
    void _recordPingSample(int index, const VpnServer &server, int latencyMs, std::optional<ServerPingFailure> failure);
    // The index has a value or a failure of its last check.
    bool _hasPingResult(int index) const { return _serverPings.contains(index) || _serverPingFailures.contains(index); }
    // The server runs now and is not in the catalogue: its latency has a slot of its own.
    bool _isRunningOutsideCatalog(const VpnServer &server) const;
    std::shared_ptr<const ServerGroupRecommendation> _computeServerGroupRecommendation() const;
    // The picker's line under its header: progress, the last sweep's status or the default text.
    QString _pingSweepStatusLine() const;
    // The label of a value: "проверка" while refreshing, "-- ms", "нет ответа" or "≈N ms".
    static QString _latencyLabelText(std::optional<int> value, bool compact, bool refreshing);
    // The value a label shows: steps of 5 ms, at least 5; 0 for 0.
    static qint64 _roundedLatency(qint64 value);
    // The batches of a sweep: the engine's candidates first, then the others, in candidate order.
    static QList<QList<int>> planLatencySweepBatches(const QSet<int> &runtimeIndexes, const QList<int> &candidates);
    static QString _pingSweepStatusTextFor(int completed, int total, int timeouts, int cancelled, int notStarted,
                                           int linkMissing, int nativeFailure, int noResponse);
    // "link_missing", "native_failure", ...: the log text of a failure kind.
    static QString _pingFailureLogText(ServerPingFailure failure);

    // --- Views of later parts ------------------------------------------------

    // A square badge of side `size`: the server's flag, or "AUTO" (with the
    // flags of the automatic choice from size 34 up).
    QWidget *_buildServerCode(const VpnServer &server, bool highlighted, double size);
    QStringList _serverCountryCodes() const;
    static QWidget *_buildFlagArt(const QString &code, double height, double width);
    static QString _countryNameByCode(const QString &code);
    static QString _serverCountryCode(const VpnServer &server);
    QWidget *_buildAutoCountryGrid(double size);
    QWidget *_buildSubBar();
    QWidget *_buildWhitelistUsageHomeStrip();
    QWidget *_buildServerPingAllButton(const QColor &accent, std::function<void()> start, bool expanded = false);
    void _openServerPicker();
    // The server picker's parts. `rebuild` redraws the open sheet and does
    // nothing once the sheet is gone; widths are the space a part is given.
    using SheetRebuild = std::function<void()>;
    QWidget *_buildServerPickerSheet(QWidget *window);
    QWidget *_buildExternalServerPickerPanel();
    QWidget *_buildExternalServerTile(const VpnServer &server, const std::optional<VpnServer> &current);
    static QWidget *_buildExternalCatalogMessage(const QString &icon, const QString &text);
    QWidget *_buildGroupedProtocolPicker(const SheetRebuild &rebuild, int width);
    QWidget *_buildCompactAutoShortcut(const VpnServer &autoServer);
    QWidget *_buildServerGroupAccordion(const QColor &accent, bool enabled, const QString &description, bool expanded,
                                        const QString &tag, int width, const QString &name, const SheetRebuild &rebuild,
                                        bool selectedGroup, const QList<VpnServer> &servers, const QString &technical);
    // `showKind`: the tile names the server's kind too (its group holds more than one).
    QWidget *_buildProtocolCountryTile(const VpnServer &server, const SheetRebuild &rebuild, int width,
                                       bool showKind = false);
    // The picker's start action of the ping-all button.
    QCoro::Task<> _refreshPings(SheetRebuild rebuild);
    QWidget *_buildLaunchSettingsPanel(bool compact = false, CompactHomeDensity density = CompactHomeDensity::regular);
    void _openRoutingPresetsSheet();
    void _openConnectionModeSheet();
    QWidget *_buildVpnDiagnosticCard(bool compact = false);
    QWidget *_buildWindowsAdminNotice();
    bool _shouldShowDiagnostic() const;
    // The compact arrangement for a content area of `size`.
    QWidget *_buildCompactDefaultContent(const QSize &size);
    static CompactHomeDensity _compactDensityFor(int height);
    // The subscription bar's renew action stands on a line of its own.
    static bool _isNarrowSubBar(int windowWidth, double textScale);
    // Runs `refresh` now and after every change, while `context` lives: views
    // update in place instead of being rebuilt.
    void _bindRefresh(QObject *context, std::function<void()> refresh);
    bool _shouldShowWindowsAdminNotice() const;

    // --- Launch settings, routing preset and connection mode sheets ---------

    int _activeRouteRuleCount() const;
    QList<ConnectionModeSpec> _connectionModeSpecs() const;
    ConnectionModeSpec _connectionModeSpecFor(ConnectionMode mode) const;
    // TUN needs the platform's tunnel driver; the other modes are always there.
    static bool _isConnectionModeAvailable(ConnectionMode mode);
    // The selectable presets, the active one first.
    QList<RoutingPreset> _orderedRoutingPresets() const;
    QWidget *_buildRoutingPresetsSheet();
    QWidget *_buildRouteSheetOption(const RoutingPreset &preset);
    QWidget *_buildConnectionModeSheet();

    // --- Subscription bar ---------------------------------------------------

    std::optional<WhitelistXhttpUsage> _whitelistXhttpUsage() const;
    bool _hasWhitelistXhttpProfile() const;

    // --- Test seams ---------------------------------------------------------

    // The measuring call of one probe (the VpnService roads when unset).
    using PingMeasurer = std::function<QCoro::Task<ServerPingMeasurement>(VpnServer server, bool allowProbeFallback)>;
    PingMeasurer measurePingForTesting;
    // Awaited by the start-up's restore of the stored choice right before it
    // reads the store: a test holds the restore there.
    std::function<QCoro::Task<>()> savedSelectionReadHookForTesting;
    // Rebuilds (`changed()` emissions) so far.
    int rebuilds = 0;
    // States made while set skip the start-up's loads, the engine side, the
    // timers and the application's lifecycle and visibility (nothing reaches
    // the network; the test alone changes the state).
    static void skipStartUpForTesting(bool skip);

Q_SIGNALS:
    // The state changed and the screen should be redrawn.
    void changed();

private:
    void _scheduleRebuild();

    QPointer<QWidget> _view;
    bool _rebuildPending = false;
    bool _disposed = false;
    bool _startUpSkipped = false;
    QPropertyNotifier _diagnosticHandler;
    QPropertyNotifier _activeSourceHandler;
    QPropertyNotifier _presetHandler;
    QPropertyNotifier _modeHandler;
    QPropertyNotifier _customRulesHandler;
    QMetaObject::Connection _visibilitySubscription;
    QMetaObject::Connection _lifecycleSubscription;
};
