/*
 * Holds the state behind the VPN screen: it mirrors status, traffic, endpoint, routing, profile
 * and source from the services into its fields and tells the views when to refresh. The
 * constructor registers the early observers and starts the loads; _initVpn subscribes to the
 * engine's signals only once service, preset, mode and saved server have been read. Changes run
 * through _setState or _setStateWhenUiActive, and _scheduleRebuild folds a burst of them into one
 * changed signal. A hidden window still gets its values updated, but without rebuilds. While a
 * reconnect is held, _outliveView lets the state go on without its view.
 */
#include "screens/vpn/vpn_screen_state.h"

#include "core/clock.h"
#include "core/route_paths.h"
#include "core/router.h"
#include "platform/app_lifecycle.h"
#include "platform/haptics.h"
#include "services/api_service.h"
#include "services/app_visibility_service.h"
#include "services/auth_session_storage.h"
#include "services/diagnostic_log_service.h"
#include "services/routing_service.h"
#include "services/update_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "services/whitelist_xhttp_vpn_service.h"

#include <QCoreApplication>
#include <QWidget>

using namespace std::chrono_literals;

namespace {

constexpr auto kSessionClockPeriod = 1s;
// The tick reloads the profile only while a whitelist XHTTP server is selected and connected or
// connecting.
constexpr auto kUsageRefreshPeriod = 60s;
constexpr auto kButtonMotionDuration = 1400ms;
constexpr auto kPingRefreshDuration = 840ms;

void logUi(const QString &event, const Json &data) { DiagnosticLogService::instance().log(event, data); }

// A fingerprint of the catalogue that _setUser compares before and after a change. Order counts:
// keys a, b and b, a differ, as they must, because latency is looked up by list index.
QString selectionKeys(const QList<VpnServer> &servers)
{
    QStringList keys;
    for (const VpnServer &server : servers)
        keys << server.selectionKey();
    return keys.join(QLatin1Char('\n'));
}

// Runs the silent update check on its own client reference, so that the
// check may outlive the screen that started it.
QCoro::Task<> silentHomeUpdateCheck(std::shared_ptr<ApiService> api)
{
    UpdateService updates(*api);
    co_await updates.checkForUpdate();
}

// A failed catalogue refresh is shown by the source views.
QCoro::Task<> loadSourceQuietly(QPointer<VpnScreenState> self)
{
    try {
        // self is not tested because a QCoro task starts running at the call, while the caller
        // that passed this is still alive. A caller that delays the start would have to test it.
        QCoro::Task<> loading = self->_loadExternalConnectionSource();
        co_await std::move(loading);
    } catch (...) {
    }
}

QCoro::Task<> refreshCatalogQuietly(QPointer<VpnScreenState> self)
{
    try {
        QCoro::Task<QList<ExternalConnectionEndpoint>> refresh = self->_refreshExternalCatalog(false);
        co_await std::move(refresh);
    } catch (...) {
    }
}

// Each constructor copies this into _startUpSkipped, so a change affects only states created
// afterwards.
bool g_skipStartUp = false;

// The controller's value runs from 0 to 1 over the scaled duration; it is only prepared here, not
// started.
void setUpController(QVariantAnimation &controller, std::chrono::milliseconds duration)
{
    controller.setStartValue(0.0);
    controller.setEndValue(1.0);
    controller.setDuration(int(Clock::scaled(duration).count()));
}

} // namespace

// The view is the QObject parent, so this state is deleted with it unless _outliveView has moved
// it away first.
VpnScreenState::VpnScreenState(QWidget *view)
    : QObject(view), _apiService(std::make_shared<ApiService>()), _vpnService(VpnService::instance()),
      _activePreset(RoutingPreset::smartRu()), _view(view)
{
    _startUpSkipped = g_skipStartUp;
    // 1. Lifecycle observer. A state whose start-up was skipped follows
    // neither the lifecycle nor the window's visibility: a resume would load
    // the profile and measure latency, a shown window would read the engine side.
    if (!_startUpSkipped)
        _lifecycleSubscription = connect(&AppLifecycle::instance(), &AppLifecycle::stateChanged, this,
                                         [this](AppLifecycle::State state) { _onLifecycleStateChanged(state); });
    // 2. The two animation controllers.
    setUpController(_vpnButtonMotionController, kButtonMotionDuration);
    setUpController(_serverPingRefreshController, kPingRefreshDuration);
    // 3. Window visibility.
    _desktopWindowVisible = AppVisibilityService::isDesktopWindowVisible();
    if (!_startUpSkipped)
        _visibilitySubscription = connect(&AppVisibilityService::instance(),
                                          &AppVisibilityService::desktopWindowVisibleChanged, this,
                                          [this](bool) { _onDesktopWindowVisibilityChanged(); });
    // 4. The orchestrator's diagnostic.
    _diagnostic = _vpnService.lastDiagnostic();
    _diagnosticHandler = _vpnService.diagnosticNotifier.addNotifier([this] { _onDiagnosticChanged(); });
    // 5. The active connection source.
    _activeSourceHandler = ExternalConnectionService::instance().activeSource.addNotifier(
        [this] { _onExternalConnectionSourceChanged(); });
    // 6. The source as stored; a failed catalogue refresh is shown by the source views.
    if (!_startUpSkipped)
        detachLogged(loadSourceQuietly(this), "vpn.ui.load_external_source");
    // 7. The automatic entry.
    _selectedServer = _currentAutoServer();
    _userSelectedServer = _selectedServer;
    // A skipped start-up ends here with the automatic entry selected. The diagnostic and active
    // source handlers above are registered all the same; the engine, the profile and the usage
    // timer are left out.
    if (_startUpSkipped)
        return;
    _joinOutlivingReconnect();
    // 8. The engine side, the administrator check, the profile.
    detachLogged(_initVpn(), "vpn.ui.init_vpn");
    // These detached tasks overlap and may finish in any order, so none of them may count on the
    // results of another.
    detachLogged(_refreshWindowsAdminState(), "vpn.ui.admin_state");
    detachLogged(_loadUser(), "vpn.ui.load_user");
    // 9. The usage refresh.
    _usageRefreshTimer = std::make_unique<QTimer>();
    connect(_usageRefreshTimer.get(), &QTimer::timeout, this, &VpnScreenState::_onUsageRefreshTick);
    Clock::start(*_usageRefreshTimer, kUsageRefreshPeriod);
}

VpnScreenState::~VpnScreenState()
{
    // Set first, so that a handler called during the teardown returns at its _disposed check.
    _disposed = true;
    disconnect(_lifecycleSubscription);
    disconnect(_visibilitySubscription);
    // The handlers capture this, while the notifiers belong to services that live on, so they are
    // let go before the fields go away.
    _presetHandler = {};
    _modeHandler = {};
    _customRulesHandler = {};
    _diagnosticHandler = {};
    _activeSourceHandler = {};
    _sessionClockTimer.reset();
    _usageRefreshTimer.reset();
    _cancelSweepHandleQuietly();
    // Done by hand because ~QObject would cut the connections only after this class's own fields
    // have been destroyed.
    disconnect(_statusSubscription);
    disconnect(_statsSubscription);
    disconnect(_activeEndpointSubscription);
    disconnect(_replacedServerSubscription);
    disconnect(_unprotectedServerSubscription);
    disconnect(_runningServerSubscription);
    _vpnButtonMotionController.stop();
    _serverPingRefreshController.stop();
}

// Returns false when nothing holds the state, and changes nothing then. On true the state no
// longer belongs to the view; it keeps following status, endpoint, preset, mode and source, but
// drives no timers or animations.
bool VpnScreenState::_outliveView()
{
    if (_reconnectHolds == 0)
        return false;
    // What the view drove stops; the reconnect and what it reads stay.
    _viewGone = true;
    if (_view)
        disconnect(this, nullptr, _view, nullptr);
    _view = nullptr;
    // A QObject deletes its children, so without a new parent the view would take this state down
    // with it.
    setParent(QCoreApplication::instance());
    disconnect(_lifecycleSubscription);
    disconnect(_visibilitySubscription);
    // A rule change must no longer start a reconnect from here; the preset and mode handlers stay.
    _customRulesHandler = {};
    _sessionClockTimer.reset();
    _usageRefreshTimer.reset();
    _cancelSweepHandleQuietly();
    _vpnButtonMotionController.stop();
    _serverPingRefreshController.stop();
    // A hold may also exist without a reconnect in flight, and then there is nothing to note.
    if (_reconnectInFlight)
        _noteOutlivingReconnect();
    return true;
}

void VpnScreenState::skipStartUpForTesting(bool skip) { g_skipStartUp = skip; }

void VpnScreenState::_afterFirstFrame()
{
    if (_disposed || _startUpSkipped)
        return;
    detachLogged(silentHomeUpdateCheck(_apiService), "vpn.ui.update_check");
}

// --- Rebuilds ------------------------------------------------------------------

void VpnScreenState::_scheduleRebuild()
{
    // Three changes in one event handler yield one changed signal: the first sets the flag and the
    // other two return here.
    if (_rebuildPending || _disposed || _viewGone)
        return;
    _rebuildPending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the signal goes out, so that a change made by a slot of changed can
        // schedule the next rebuild.
        _rebuildPending = false;
        ++rebuilds;
        Q_EMIT changed();
    });
}

void VpnScreenState::_bindRefresh(QObject *context, std::function<void()> refresh)
{
    // Runs once at the call, so the widget is filled before the first changed signal. It has to
    // come before the move below, which empties refresh. The connection ends with context.
    refresh();
    connect(this, &VpnScreenState::changed, context, std::move(refresh));
}

void VpnScreenState::_setState(const std::function<void()> &change)
{
    // Runs before the call returns, so change may capture locals by reference and the caller can
    // read the new values straight after.
    change();
    _scheduleRebuild();
}

// The values are stored even while the window is hidden; only the rebuild is left out. The return
// of the window syncs status and endpoint again.
void VpnScreenState::_setStateWhenUiActive(const std::function<void()> &change)
{
    if (_disposed)
        return;
    change();
    if (_isUiActive())
        _scheduleRebuild();
}

bool VpnScreenState::_isUiActive() const
{
    if (!_desktopWindowVisible || _viewGone)
        return false;
    // Before the first lifecycle report the UI counts as active; of the reported states only
    // hidden and paused make it inactive.
    return !_lifecycleState
        || (*_lifecycleState != AppLifecycle::State::hidden && *_lifecycleState != AppLifecycle::State::paused);
}

bool VpnScreenState::_isBusy() const
{
    return _connectActionInFlight || _reconnectInFlight || _status == VpnStatus::connecting
        || _status == VpnStatus::disconnecting;
}

bool VpnScreenState::_canRunVerifiedLatencyChecks() const
{
    // True exactly when _isBusy is false, so disconnected, connected and error all allow the
    // checks.
    return !_connectActionInFlight && !_reconnectInFlight && _status != VpnStatus::connecting
        && _status != VpnStatus::disconnecting;
}

// --- Engine side -----------------------------------------------------------------

QCoro::Task<> VpnScreenState::_initVpn()
{
    // Each await may outlast the screen, so self is tested after every one of them before a field
    // is touched.
    QPointer<VpnScreenState> self(this);
    co_await _vpnService.init();
    if (!self)
        co_return;
    co_await RoutingService::getActivePreset();
    if (!self)
        co_return;
    co_await RoutingService::getActiveMode();
    if (!self)
        co_return;
    co_await _restoreSelectedServerPreference();
    if (!self)
        co_return;

    // Takes the present value by hand and then subscribes. No await lies in between, so no change
    // made on this thread can slip through the gap; status and endpoint below follow the same
    // pattern.
    _syncRoutingFromPreset(RoutingService::activePresetNotifier().value());
    _presetHandler = RoutingService::activePresetNotifier().addNotifier([this] { _onPresetChanged(); });
    _syncModeFromService(RoutingService::activeModeNotifier().value());
    _modeHandler = RoutingService::activeModeNotifier().addNotifier([this] { _onModeChanged(); });
    _customRulesHandler = RoutingService::customRulesVersionNotifier().addNotifier([this] { _onCustomRulesChanged(); });

    _syncStatusFromService(_vpnService.currentStatus());
    _syncActiveEndpoint(_vpnService.activeEndpoint());

    // The connections end with this object.
    _statusSubscription = connect(&_vpnService, &VpnService::statusChanged, this,
                                  [this](VpnStatus status) { _syncStatusFromService(status); });
    _statsSubscription = connect(&_vpnService, &VpnService::statsChanged, this, [this](const VpnStats &stats) {
        _setStateWhenUiActive([this, stats] {
            _uploadSpeed = stats.upBps;
            _downloadSpeed = stats.downBps;
            _uploadedBytes = stats.totalUp;
            _downloadedBytes = stats.totalDown;
        });
    });
    _activeEndpointSubscription = connect(
        &_vpnService, &VpnService::activeEndpointChanged, this,
        [this](const std::optional<VpnActiveEndpoint> &endpoint) { _syncActiveEndpoint(endpoint); });
    _replacedServerSubscription = connect(&_vpnService, &VpnService::connectServerReplaced, this,
                                          &VpnScreenState::_onConnectServerReplaced);
    _unprotectedServerSubscription = connect(&_vpnService, &VpnService::connectRunsUnprotected, this,
                                             &VpnScreenState::_onConnectRunsUnprotected);
    _runningServerSubscription = connect(&_vpnService, &VpnService::runningServerChanged, this, [this] {
        _followReplacedServer();
        _sampleShownServerIfUnmeasured();
    });
}

QCoro::Task<> VpnScreenState::_refreshWindowsAdminState()
{
    QPointer<VpnScreenState> self(this);
    const bool admin = co_await VpnServiceWindows::isRunningAsAdministrator(this);
    if (!self)
        co_return;
    _setState([this, admin] { _isRunningAsAdministrator = admin; });
}

// --- Profile ---------------------------------------------------------------------

QCoro::Task<std::optional<UserModel>> VpnScreenState::_sharedUserLoad()
{
    // The request holds its own reference to the client and can finish after this state has gone.
    // Resume, usage tick and status changes may all ask for the profile at once, and they share
    // one load.
    std::shared_ptr<ApiService> api = _apiService;
    return _userLoadFuture.run([api] { return api->getMe(); });
}

// Has three outcomes: a loaded profile is taken over, a missing one with stored sign-in data keeps
// the present user, and a missing one without such data clears the user and goes to the login
// page.
QCoro::Task<> VpnScreenState::_loadUser()
{
    QPointer<VpnScreenState> self(this);
    std::optional<UserModel> loaded;
    loaded = co_await _sharedUserLoad();
    if (!self)
        co_return;
    const bool signedIn = co_await AuthSessionStorage::hasStoredAuth();
    if (!self)
        co_return;

    // Example: the load yields nothing but sign-in data is stored. _setUser then gets the user
    // already held, and nobody is sent to the login page.
    if (loaded || signedIn) {
        _setState([this, loaded] {
            _setUser(loaded ? loaded : _currentUser);
            _userLoading = false;
        });
        std::optional<QString> userId;
        QString privateLink;
        if (_currentUser) {
            userId = QString::number(_currentUser->userId);
            if (_currentUser->subscription)
                privateLink = _currentUser->subscription->privateNlLink;
        }
        co_await ExternalConnectionService::instance().setManagedPrivateSource(userId, privateLink);
        if (!self)
            co_return;
        _scheduleRebuild();
        // A copy, because another load may replace _currentUser during the await; both refreshes
        // then work from the same user.
        const std::optional<UserModel> user = _currentUser;
        co_await _refreshAdvancedPresetForUser(user);
        if (!self)
            co_return;
        _refreshWhitelistXhttpForUser(user);
        co_return;
    }

    const std::optional<QString> noUser;
    const QString noLink;
    co_await ExternalConnectionService::instance().setManagedPrivateSource(noUser, noLink);
    if (!self)
        co_return;
    _setState([this] {
        _setUser(std::nullopt);
        _userLoading = false;
    });
    // A state that has outlived its view must not move the router, since the user may be on
    // another page by now.
    if (!_viewGone)
        detachLogged(appRouter().go(route_paths::kLogin), "vpn.ui.navigate_login");
}

// The links are shared through VpnServer's static functions, so the old catalogue has to be
// captured before they are replaced.
void VpnScreenState::_setUser(const std::optional<UserModel> &user)
{
    const QString before = selectionKeys(VpnServer::pingCatalog());
    _currentUser = user;
    VpnServer::useSubscriptionLinks(user && user->subscription ? user->subscription->appConnectionLinks
                                                               : QStringList());
    // Without this comparison each profile reload, such as the one every 60 seconds of the usage
    // timer, would throw away all measured latencies.
    if (selectionKeys(VpnServer::pingCatalog()) != before)
        _adaptToNewCatalog();
    _restorePendingSavedServer();
}

void VpnScreenState::_adaptToNewCatalog()
{
    // Latency data refers to positions in the old list; kept, it could show one server's value
    // beside another.
    _cancelSweepHandleQuietly();
    _serverPings.clear();
    _serverPingHistory.clear();
    _serverPingFailures.clear();
    _pingingServerIndexes.clear();
    _serverGroupRecommendation.reset();

    // The selection then names an entry of an external source or the server of a connection not
    // fully down, so it is left alone.
    if (_externalSource || _status != VpnStatus::disconnected)
        return;
    const auto remap = [](std::optional<VpnServer> &server) {
        if (!server)
            return;
        // Finds the entry with the same key in the new catalogue. A key that is gone falls back to
        // the first default entry, so defaults() must not be empty; an unset selection stays
        // unset.
        std::optional<VpnServer> mapped = VpnServer::fromSelectionKey(server->selectionKey());
        server = mapped ? *mapped : VpnServer::defaults().first();
    };
    remap(_selectedServer);
    remap(_userSelectedServer);
}

QCoro::Task<> VpnScreenState::_refreshAdvancedPresetForUser(std::optional<UserModel> user)
{
    std::optional<SubscriptionModel> subscription;
    // With no user the subscription stays empty and is still passed on, so the entitlement is
    // worked out anew after a sign-out.
    if (user)
        subscription = user->subscription;
    co_await RoutingService::updateStableSplitEntitlement(subscription);
}

void VpnScreenState::_refreshWhitelistXhttpForUser(const std::optional<UserModel> &user)
{
    if (!user || !user->subscription || !user->subscription->whitelistXhttpProfileEnabled)
        return;
    const QString link = user->subscription->whitelistXhttpProfileLink.trimmed();
    if (link.isEmpty())
        return;
    auto *transport = qobject_cast<WhitelistXhttpVpnService *>(_vpnService.whitelistXhttpService.get());
    if (!transport)
        return;
    // One prewarm for each server, all with the same link and differing in the profile selector.
    // They are not awaited, so a slow one holds up neither the others nor the caller.
    for (const VpnServer &server : VpnServer::whitelistXhttpServers())
        detachLogged(transport->prewarm(link, server.profileSelector), "vpn.ui.whitelist_prewarm");
}

// --- Status, endpoint, preset, mode --------------------------------------------------

void VpnScreenState::_syncStatusFromService(VpnStatus status)
{
    if (_disposed)
        return;
    // Taken before the new status is stored, because the steps below act on the change and not on
    // the status alone.
    const bool wasConnected = _status == VpnStatus::connected;
    const qint64 seconds = status == VpnStatus::connected ? _vpnService.connectedSeconds() : 0;
    _setStateWhenUiActive([this, status, seconds] {
        _status = status;
        _connectedSeconds = seconds;
    });
    // Read before _followReplacedServer, which may change the selection, so that the answer is
    // about the server selected when the status came in.
    const bool whitelistSelected =
        _selectedServer && _selectedServer->serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp);
    _followReplacedServer();

    if (_viewGone)
        return;
    // The timer doubles as a mark of the running session: while it exists, a repeated connected
    // report does not start the clock or the sample again.
    if (status == VpnStatus::connected && !_sessionClockTimer) {
        // Only a connection that has just come up is felt. If the screen opens on a session 300
        // seconds old, wasConnected is false but 300 is more than 1, so there is no haptic.
        if (_isUiActive() && !wasConnected && seconds <= 1)
            Haptics::heavyImpact();
        _sessionClockTimer = std::make_unique<QTimer>();
        connect(_sessionClockTimer.get(), &QTimer::timeout, this, &VpnScreenState::_onSessionClockTick);
        Clock::start(*_sessionClockTimer, kSessionClockPeriod);
        if (_isUiActive())
            detachLogged(_refreshVisibleLatencySample(), "vpn.ui.latency_sample");
        if (!wasConnected && whitelistSelected)
            detachLogged(_loadUser(), "vpn.ui.load_user");
    }
    if (status == VpnStatus::disconnected || status == VpnStatus::error) {
        _vpnButtonMotionController.stop();
        // Stopping leaves the animation where it was; this takes it back to its start value.
        _vpnButtonMotionController.setCurrentTime(0);
        _sessionClockTimer.reset();
        // Only the speeds drop to zero; the byte totals of the session stay.
        _setStateWhenUiActive([this] {
            _uploadSpeed = 0;
            _downloadSpeed = 0;
        });
        if (wasConnected && whitelistSelected)
            detachLogged(_loadUser(), "vpn.ui.load_user");
    }
}

void VpnScreenState::_onSessionClockTick()
{
    if (_disposed)
        return;
    // Read from the service and not counted here, so late or missed ticks cause no drift.
    const qint64 seconds = _vpnService.connectedSeconds();
    if (!_isUiActive()) {
        _connectedSeconds = seconds;
        return;
    }
    _setState([this, seconds] { _connectedSeconds = seconds; });
    // Samples at 60, 120, 180 and so on; second 0 also divides by 60 and is kept out by the first
    // test. If a late tick skips second 60, the next chance is 120.
    if (seconds > 0 && seconds % 60 == 0)
        detachLogged(_refreshVisibleLatencySample(), "vpn.ui.latency_sample");
}

void VpnScreenState::_onUsageRefreshTick()
{
    // The profile is reloaded only for a visible screen with a whitelist XHTTP server selected and
    // its connection up or coming up; otherwise the tick costs no request.
    if (_disposed || !_isUiActive() || !_hasWhitelistXhttpProfile())
        return;
    if (!_selectedServer || _selectedServer->serverTag != QLatin1String(VpnServer::kTagWhitelistXhttp))
        return;
    if (_status != VpnStatus::connected && _status != VpnStatus::connecting)
        return;
    detachLogged(_loadUser(), "vpn.ui.load_user");
}

void VpnScreenState::_syncActiveEndpoint(const std::optional<VpnActiveEndpoint> &endpoint)
{
    if (_disposed)
        return;
    bool needsSample = false;
    // needsSample can be captured by reference because the change runs before the call returns.
    // The return inside leaves only the lambda, with the endpoint already stored.
    _setStateWhenUiActive([this, &endpoint, &needsSample] {
        _activeEndpoint = endpoint;
        const std::optional<VpnServer> server = _serverForActiveEndpoint(endpoint);
        if (!server)
            return;
        const int index = _serverIndex(*server);
        // An index below zero means the server is not in the shown catalogue, so there is no row
        // to measure for.
        needsSample = index >= 0 && !_displayPingAt(index, *server);
    });
    if (needsSample && _isUiActive())
        detachLogged(_refreshVisibleLatencySample(), "vpn.ui.latency_sample");
    _followReplacedServer();
}

std::optional<VpnServer> VpnScreenState::_serverForActiveEndpoint(const std::optional<VpnActiveEndpoint> &endpoint) const
{
    if (!endpoint)
        return std::nullopt;
    std::optional<VpnServer> running = _vpnService.serverRunningAt(*endpoint);
    // Only a private source needs the search below; in the other cases the service's own answer
    // stands.
    if (!running || !running->link || !_isPrivateSource())
        return running;
    // A source of the user's: its own entry of the same link (its name and key).
    for (const VpnServer &server : _serverCatalog()) {
        // Port and host are compared first, and the full link comparison runs only for entries
        // that agree on both. Without a match the service's entry is returned.
        if (server.link && server.link->port == running->link->port && server.link->host == running->link->host
            && VpnService::_sameLink(server.link->text, running->link->text))
            return server;
    }
    return running;
}

void VpnScreenState::_syncRoutingFromPreset(const RoutingPreset &preset)
{
    _setState([this, &preset] {
        _activePreset = preset;
        if (_userSelectedServer) {
            // A preset change puts the user's own choice back on show; _followReplacedServer after
            // it may move the display to the server that is really running.
            _selectedServer = _userSelectedServer;
            _selectionShowsRunning = false;
        } else if (!_selectedServer) {
            _selectedServer = _currentAutoServer();
        }
    });
    _followReplacedServer();
}

void VpnScreenState::_syncModeFromService(ConnectionMode mode)
{
    _setState([this, mode] { _connectionMode = mode; });
}

void VpnScreenState::_onPresetChanged()
{
    if (!_disposed)
        _syncRoutingFromPreset(RoutingService::activePresetNotifier().value());
}

void VpnScreenState::_onModeChanged()
{
    if (!_disposed)
        _syncModeFromService(RoutingService::activeModeNotifier().value());
}

void VpnScreenState::_onCustomRulesChanged()
{
    // Changed rules call for a reconnect only while connected; in any other status nothing happens
    // here.
    if (!_disposed && _status == VpnStatus::connected)
        _scheduleRoutingRulesReconnect();
}

void VpnScreenState::_onDiagnosticChanged()
{
    if (_disposed)
        return;
    _setState([this] { _diagnostic = _vpnService.lastDiagnostic(); });
}

void VpnScreenState::_onExternalConnectionSourceChanged()
{
    if (_disposed)
        return;
    _clearSourcePings();
    const std::optional<ExternalConnectionSource> source = ExternalConnectionService::instance().activeSource.value();
    _setState([this, &source] {
        _externalSource = source;
        // Outdates the number held by a refresh that began under the previous source.
        ++_externalCatalogGeneration;
        _externalEndpoints.clear();
        _externalCatalogError.reset();
        // When the source is removed the selection is not touched here; the tab and picker
        // switches reset it themselves.
        if (source)
            _resetSelection();
    });
    if (!source)
        return;
    detachLogged(refreshCatalogQuietly(this), "vpn.ui.refresh_external_catalog");
}

// --- Activity ------------------------------------------------------------------------

void VpnScreenState::_onDesktopWindowVisibilityChanged()
{
    if (_disposed)
        return;
    const bool visible = AppVisibilityService::isDesktopWindowVisible();
    if (visible == _desktopWindowVisible)
        return;
    // Set before the syncs below, since _isUiActive reads it and would otherwise hold back their
    // rebuilds.
    _desktopWindowVisible = visible;
    Json data = Json::object();
    if (visible) {
        _syncStatusFromService(_vpnService.currentStatus());
        _syncActiveEndpoint(_vpnService.activeEndpoint());
        if (_status == VpnStatus::connected)
            detachLogged(_refreshVisibleLatencySample(), "vpn.ui.latency_sample");
        data["status"] = vpnStatusName(_status).toStdString();
        logUi(QStringLiteral("vpn.ui.window_visible"), data);
        return;
    }
    _pauseVisualWork();
    // Called directly because the UI already counts as inactive and _setStateWhenUiActive would
    // skip it; the views get one last refresh.
    _scheduleRebuild();
    data["status"] = vpnStatusName(_status).toStdString();
    logUi(QStringLiteral("vpn.ui.window_hidden"), data);
}

void VpnScreenState::_onLifecycleStateChanged(AppLifecycle::State state)
{
    if (_disposed)
        return;
    // Stored first for the same reason: the syncs on resume ask _isUiActive.
    _lifecycleState = state;
    if (state == AppLifecycle::State::resumed) {
        _syncStatusFromService(_vpnService.currentStatus());
        _syncActiveEndpoint(_vpnService.activeEndpoint());
        if (_status == VpnStatus::connected)
            detachLogged(_refreshVisibleLatencySample(), "vpn.ui.latency_sample");
        detachLogged(_loadUser(), "vpn.ui.load_user");
    } else if (state == AppLifecycle::State::hidden || state == AppLifecycle::State::paused) {
        _pauseVisualWork();
        // Going to the background also ends a latency sweep, whereas hiding the window only pauses
        // the animations.
        _cancelLatencySweep();
    }
}

// Drops what was measured for the old source, since the next one fills the same list positions
// with other servers. The selection is left to the caller.
void VpnScreenState::_clearSourcePings()
{
    _cancelSweepHandleQuietly();
    _serverPings.clear();
    _serverPingHistory.clear();
    _serverPingFailures.clear();
    _pingingServerIndexes.clear();
    _serverGroupRecommendation.reset();
}

void VpnScreenState::_pauseVisualWork()
{
    // Qt warns when a stopped animation is paused, hence the test. A paused one keeps its
    // position, and nothing here starts it again.
    if (_vpnButtonMotionController.state() == QAbstractAnimation::Running)
        _vpnButtonMotionController.pause();
    if (_serverPingRefreshController.state() == QAbstractAnimation::Running)
        _serverPingRefreshController.pause();
}
