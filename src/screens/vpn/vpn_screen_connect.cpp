#include "screens/vpn/vpn_screen_state.h"

#include "core/clock.h"
#include "platform/haptics.h"
#include "services/api_service.h"
#include "services/diagnostic_log_service.h"
#include "services/routing_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "widgets/snack_bar.h"

#include <QCoreApplication>
#include <QWidget>
#include <exception>

using namespace std::chrono_literals;

namespace {

constexpr auto kLiveProfileGrace = 900ms;
constexpr auto kMessageDuration = 4s;
constexpr auto kElevationDisconnectLimit = 2s;

void logConnectEvent(const QString &event, const Json &data) { DiagnosticLogService::instance().log(event, data); }

Json textOrNull(const std::optional<VpnServer> &server)
{
    return server ? Json(server->serverTag.toStdString()) : Json(nullptr);
}

bool isWhitelist(const VpnServer &server) { return server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp); }
bool isAutomatic(const VpnServer &server) { return server.serverTag == QLatin1String(VpnServer::kTagMobileRescue); }

} // namespace

void VpnScreenState::_logConnectPhase(const QString &phase, qint64 startedMs, const Json &data)
{
    Json entry = Json::object();
    entry["phase"] = phase.toStdString();
    entry["elapsedMs"] = Clock::elapsedMs() - startedMs;
    for (auto it = data.begin(); it != data.end(); ++it)
        entry[it.key()] = it.value();
    logConnectEvent(QStringLiteral("vpn.ui.connect.phase"), entry);
}

Json VpnScreenState::_profileSummary(const UserModel &user)
{
    Json data = Json::object();
    data["userId"] = user.userId;
    const std::optional<SubscriptionModel> &subscription = user.subscription;
    data["hasSubscription"] = subscription.has_value();
    data["subscriptionActive"] = subscription ? Json(subscription->isActive) : Json(nullptr);
    data["subscriptionHasLink"] = subscription ? Json(!subscription->subLink.isEmpty()) : Json(nullptr);
    data["subscriptionLinkSource"] = subscription ? Json(subscription->subLinkSource.toStdString()) : Json(nullptr);
    data["vpnUnlimited"] = user.vpnUnlimited;
    return data;
}

void VpnScreenState::_publishConnectDiagnostic(VpnDiagnosticKind kind, const QString &title, const QString &message,
                                               const QString &suggestion)
{
    _vpnService.setDiagnostic(std::make_shared<const VpnDiagnostic>(kind, title, message, suggestion));
}

void VpnScreenState::_showMessage(const QString &text, bool warning)
{
    if (_view)
        showSnackBar(_view, text, kMessageDuration, warning ? SnackBarTone::warning : SnackBarTone::neutral);
}

// --- The connect control ---------------------------------------------------------------

void VpnScreenState::_handlePrimaryVpnAction() { _toggleVpn(); }

void VpnScreenState::_toggleVpn()
{
    const bool accepted =
        !_connectActionInFlight && _status != VpnStatus::connecting && _status != VpnStatus::disconnecting;
    if (!accepted) {
        Json data = Json::object();
        data["status"] = vpnStatusName(_status).toStdString();
        data["connectActionInFlight"] = _connectActionInFlight;
        logConnectEvent(QStringLiteral("vpn.ui.toggle.ignored_busy"), data);
        return;
    }
    if (_status == VpnStatus::connected) {
        Haptics::selectionClick();
        detachLogged(_doDisconnect(), "vpn.ui.disconnect");
        return;
    }
    Haptics::mediumImpact();
    detachLogged(_doConnect(), "vpn.ui.connect");
}

QCoro::Task<> VpnScreenState::_doDisconnect() { co_await _vpnService.disconnect(); }

// --- Connect -----------------------------------------------------------------------------

QCoro::Task<bool> VpnScreenState::_doConnect()
{
    if (_connectActionInFlight) {
        Json data = Json::object();
        data["status"] = vpnStatusName(_status).toStdString();
        data["preset"] = _activePreset.id.toStdString();
        data["mode"] = connectionModeName(_connectionMode).toStdString();
        logConnectEvent(QStringLiteral("vpn.ui.connect.ignored_in_flight"), data);
        co_return false;
    }
    QPointer<VpnScreenState> self(this);
    _setState([this] { _connectActionInFlight = true; });
    const qint64 startedMs = Clock::elapsedMs();
    {
        Json data = Json::object();
        data["status"] = vpnStatusName(_status).toStdString();
        data["preset"] = _activePreset.id.toStdString();
        data["mode"] = connectionModeName(_connectionMode).toStdString();
        data["selectedServer"] = textOrNull(_selectedServer);
        _logConnectPhase(QStringLiteral("start_pressed"), startedMs, data);
    }

    bool connected = false;
    std::exception_ptr failure;
    try {
        connected = co_await _runConnect(startedMs);
    } catch (...) {
        failure = std::current_exception();
    }
    // A state that went away is not touched again.
    if (self) {
        _setState([this] { _connectActionInFlight = false; });
        _sampleShownServerIfUnmeasured();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return connected;
}

QCoro::Task<bool> VpnScreenState::_runConnect(qint64 startedMs)
{
    QPointer<VpnScreenState> self(this);

    std::optional<ExternalConnectionSource> loadedSource;
    loadedSource = co_await ExternalConnectionService::instance().loadActiveSource();
    if (!self)
        co_return false;
    const QString loadedId = loadedSource ? loadedSource->id : QString();
    const QString knownId = _externalSource ? _externalSource->id : QString();
    if (loadedId != knownId)
        _setState([this, loadedSource] { _externalSource = loadedSource; });

    const std::optional<ExternalConnectionSource> source = _externalSource;
    std::optional<UserModel> user;
    if (source) {
        user = _currentUser;
    } else {
        user = co_await _userForConnect();
        if (!self)
            co_return false;
    }

    {
        Json data = Json::object();
        data["connectionSource"] = source ? "local" : "velinor";
        data["hasUser"] = user.has_value();
        if (user) {
            const std::optional<SubscriptionModel> &subscription = user->subscription;
            data["hasSubscription"] = subscription.has_value();
            data["subscriptionActive"] = subscription ? Json(subscription->isActive) : Json(nullptr);
            data["subscriptionHasLink"] = subscription ? Json(!subscription->subLink.isEmpty()) : Json(nullptr);
            data["vpnUnlimited"] = user->vpnUnlimited;
        }
        _logConnectPhase(QStringLiteral("profile_ready_for_connect"), startedMs, data);
    }

    if (!source && !user) {
        _publishConnectDiagnostic(
            VpnDiagnosticKind::subscriptionFetch, QStringLiteral("Не удалось проверить аккаунт"),
            QStringLiteral("Сеть или сервер временно не ответили, поэтому Velinor не стал считать подписку отсутствующей."),
            QStringLiteral("Попробуй запустить ещё раз через несколько секунд. Если уже подключался раньше, приложение "
                           "использует сохранённый ключ."));
        _showMessage(QStringLiteral("Не удалось проверить аккаунт. Попробуй ещё раз."), true);
        co_return false;
    }
    if (!source && (!user->subscription || user->subscription->subLink.isEmpty())) {
        Json data = Json::object();
        data["hasSubscription"] = user->subscription.has_value();
        data["vpnUnlimited"] = user->vpnUnlimited;
        _logConnectPhase(QStringLiteral("subscription_link_missing"), startedMs, data);
        _publishConnectDiagnostic(VpnDiagnosticKind::missingKey, QStringLiteral("Нет ключей подключения"),
                                  QStringLiteral("Аккаунт есть, но сервер не вернул ключ подключения."),
                                  QStringLiteral("Напиши в поддержку, чтобы мы перевыпустили ключ для аккаунта."));
        _showMessage(QStringLiteral("Нет ключей для подключения. Обратитесь в поддержку."), true);
        co_return false;
    }
    const std::optional<SubscriptionModel> subscription = user ? user->subscription : std::nullopt;
    if (!source) {
        co_await RoutingService::updateStableSplitEntitlement(subscription);
        if (!self)
            co_return false;
    }

    RoutingPreset preset = RoutingPreset::smartRu();
    preset = co_await RoutingService::getActivePreset();
    if (!self)
        co_return false;
    if (_isPrivateSource())
        preset = preset.forPrivateConnection();
    {
        Json data = Json::object();
        data["preset"] = preset.id.toStdString();
        _logConnectPhase(QStringLiteral("preset_loaded"), startedMs, data);
    }

    QList<ExternalConnectionEndpoint> endpoints = _externalEndpoints;
    if (source && endpoints.isEmpty()) {
        bool refreshFailed = false;
        try {
            endpoints = co_await _refreshExternalCatalog(false);
        } catch (...) {
            refreshFailed = true;
        }
        if (!self)
            co_return false;
        if (refreshFailed) {
            _showMessage(QStringLiteral("Не удалось получить серверы выбранного источника."), true);
            co_return false;
        }
        if (endpoints.isEmpty()) {
            _publishConnectDiagnostic(VpnDiagnosticKind::missingKey, QStringLiteral("В источнике нет серверов"),
                                      QStringLiteral("Подписка загрузилась, но поддерживаемые входы не найдены."),
                                      QStringLiteral("Обнови источник или проверь его в другом клиенте."));
            co_return false;
        }
    }

    const VpnServer automatic = _currentAutoServer();
    VpnServer server = automatic;
    if (!source) {
        if (_selectedServer)
            server = *_selectedServer;
    } else if (_selectedServer) {
        bool offered = isAutomatic(*_selectedServer);
        const QList<VpnServer> offers =
            endpoints.isSharedWith(_externalEndpoints) ? _externalServerEntries() : _externalServers(endpoints);
        for (const VpnServer &entry : offers) {
            if (offered)
                break;
            offered = _sameServer(entry, _selectedServer);
        }
        if (offered)
            server = *_selectedServer;
    }

    if (!source && isWhitelist(server)) {
        if (!subscription || !subscription->whitelistXhttpProfileEnabled
            || subscription->whitelistXhttpProfileLink.trimmed().isEmpty()) {
            _publishConnectDiagnostic(VpnDiagnosticKind::missingKey, QStringLiteral("Профиль БС не выдан"),
                                      QStringLiteral("Для этого аккаунта профиль БС пока недоступен."),
                                      QStringLiteral("Обнови аккаунт или напиши в поддержку."));
            co_return false;
        }
        if (_isRunningAsAdministrator == false) {
            _publishConnectDiagnostic(VpnDiagnosticKind::tunDriver, QStringLiteral("Нужны права администратора"),
                                      QStringLiteral("Режим БС на Windows работает через системное VPN-подключение."),
                                      QStringLiteral("Открой Velinor с правами администратора."));
            co_return false;
        }
    }

    if (!_selectedServer)
        _setState([this, server] { _selectedServer = server; });
    {
        Json data = Json::object();
        data["serverTag"] = server.serverTag.toStdString();
        data["serverIsAuto"] = isAutomatic(server);
        data["mode"] = connectionModeName(_connectionMode).toStdString();
        data["preset"] = preset.id.toStdString();
        _logConnectPhase(QStringLiteral("server_ready"), startedMs, data);
    }

    QStringList links;
    QString subLink;
    QString whitelistLink;
    if (!source) {
        links = _connectionLinksForPreset(*subscription, preset);
        subLink = _subscriptionLinkForPreset(*subscription, preset);
        whitelistLink = subscription->whitelistXhttpProfileLink;
    } else {
        for (const ExternalConnectionEndpoint &endpoint : endpoints)
            links << endpoint.uri;
    }
    const std::optional<ConnectionMode> mode = isWhitelist(server) ? ConnectionMode::tun : _connectionMode;
    const std::optional<RoutingPreset> connectPreset = preset;
    const bool privateSource = _isPrivateSource();

    const bool connected =
        co_await _vpnService.connect(links, mode, connectPreset, server, subLink, privateSource, whitelistLink);
    if (!self)
        co_return connected;
    {
        Json data = Json::object();
        data["connected"] = connected;
        data["status"] = vpnStatusName(_status).toStdString();
        data["mode"] = connectionModeName(_connectionMode).toStdString();
        data["preset"] = preset.id.toStdString();
        data["serverTag"] = server.serverTag.toStdString();
        _logConnectPhase(QStringLiteral("connect_returned"), startedMs, data);
    }
    co_return connected;
}

QStringList VpnScreenState::_connectionLinksForPreset(const SubscriptionModel &subscription, const RoutingPreset &preset)
{
    if (preset.id == QLatin1String(RoutingPreset::kWhiteListId))
        return subscription.effectiveLabConnectionLinks();
    return subscription.appConnectionLinks;
}

QString VpnScreenState::_subscriptionLinkForPreset(const SubscriptionModel &subscription, const RoutingPreset &preset)
{
    if (preset.id == QLatin1String(RoutingPreset::kWhiteListId)) {
        const QString lab = subscription.effectiveLabSubscriptionLink();
        if (!lab.isEmpty())
            return lab;
    }
    return subscription.subLink;
}

// --- The profile of a connect ----------------------------------------------------------------

QCoro::Task<std::optional<UserModel>> VpnScreenState::_userForConnect()
{
    QPointer<VpnScreenState> self(this);
    const qint64 startedMs = Clock::elapsedMs();

    // A copy: co_return moves from a member it is given.
    if (_currentUser && ApiService::cachedUserCanConnectForTest(*_currentUser))
        co_return std::optional<UserModel>(std::as_const(_currentUser));
    if (_currentUser) {
        _logConnectPhase(QStringLiteral("current_profile_not_connectable"), startedMs, _profileSummary(*_currentUser));
        std::optional<UserModel> cached;
        const QString prefix = QStringLiteral("current_profile");
        cached = co_await _tryCachedConnectProfile(prefix, startedMs);
        if (!self || cached)
            co_return cached;
    }

    {
        Json data = Json::object();
        data["liveGraceMs"] = 900;
        data["hasInFlightLoad"] = _userLoadFuture.isRunning();
        _logConnectPhase(QStringLiteral("profile_wait_started"), startedMs, data);
    }
    QCoro::Task<std::optional<UserModel>> liveLoad = _sharedUserLoad();
    std::optional<std::optional<UserModel>> inTime;
    inTime = co_await withTimeout(std::move(liveLoad), kLiveProfileGrace, u"vpn.ui.profile_live");
    if (!self)
        co_return std::nullopt;

    std::optional<UserModel> live;
    if (inTime) {
        live = *inTime;
        Json data = Json::object();
        data["hasUser"] = live.has_value();
        _logConnectPhase(QStringLiteral("profile_live_ready"), startedMs, data);
    } else {
        _logConnectPhase(QStringLiteral("profile_live_slow"), startedMs);
        // Joins the request still in flight: no second one starts.
        QCoro::Task<std::optional<UserModel>> lateLoad = _sharedUserLoad();
        std::optional<UserModel> cached;
        const QString prefix = QStringLiteral("profile");
        cached = co_await _tryCachedConnectProfile(prefix, startedMs);
        if (!self)
            co_return std::nullopt;
        if (cached) {
            detachLogged(_applyFreshProfileAfterCachedConnect(std::move(lateLoad)), "vpn.ui.profile_refresh");
            co_return cached;
        }
        live = co_await std::move(lateLoad);
        if (!self)
            co_return std::nullopt;
        Json data = Json::object();
        data["hasUser"] = live.has_value();
        _logConnectPhase(QStringLiteral("profile_live_after_wait"), startedMs, data);
    }

    if (live && !ApiService::cachedUserCanConnectForTest(*live)) {
        _logConnectPhase(QStringLiteral("profile_live_not_connectable"), startedMs, _profileSummary(*live));
        std::optional<UserModel> cached;
        const QString prefix = QStringLiteral("profile_live");
        cached = co_await _tryCachedConnectProfile(prefix, startedMs);
        if (!self || cached)
            co_return cached;
    }
    if (live) {
        co_await _applyConnectProfile(*live);
        if (!self)
            co_return std::nullopt;
    }
    co_return live;
}

QCoro::Task<std::optional<UserModel>> VpnScreenState::_tryCachedConnectProfile(QString prefix, qint64 startedMs)
{
    QPointer<VpnScreenState> self(this);
    std::shared_ptr<ApiService> api = _apiService;
    std::optional<UserModel> cached;
    cached = co_await api->getCachedMeForConnect();
    if (!cached) {
        _logConnectPhase(prefix + QStringLiteral("_cache_missing"), startedMs);
        co_return std::nullopt;
    }
    _logConnectPhase(prefix + QStringLiteral("_cache_used"), startedMs, _profileSummary(*cached));
    if (self)
        co_await _applyConnectProfile(*cached);
    co_return cached;
}

QCoro::Task<> VpnScreenState::_applyConnectProfile(UserModel user)
{
    QPointer<VpnScreenState> self(this);
    _setState([this, user] {
        _setUser(user);
        _userLoading = false;
    });
    const std::optional<UserModel> applied = user;
    co_await _refreshAdvancedPresetForUser(applied);
    if (self)
        _refreshWhitelistXhttpForUser(applied);
}

QCoro::Task<> VpnScreenState::_applyFreshProfileAfterCachedConnect(QCoro::Task<std::optional<UserModel>> live)
{
    QPointer<VpnScreenState> self(this);
    std::optional<UserModel> fresh;
    fresh = co_await std::move(live);
    Json data = Json::object();
    data["hasUser"] = fresh.has_value();
    if (fresh) {
        const Json summary = _profileSummary(*fresh);
        for (auto it = summary.begin(); it != summary.end(); ++it)
            data[it.key()] = it.value();
    }
    logConnectEvent(QStringLiteral("vpn.ui.connect.profile_refresh_done"), data);
    if (fresh && self)
        co_await _applyConnectProfile(*fresh);
}

// --- Elevated relaunch --------------------------------------------------------------------------

QCoro::Task<> VpnScreenState::_openAsAdministrator()
{
    if (_elevationInProgress)
        co_return;
    QPointer<VpnScreenState> self(this);
    Haptics::selectionClick();
    _setState([this] { _elevationInProgress = true; });
    const bool started = co_await VpnServiceWindows::tryRelaunchElevated();
    if (!self) {
        if (started)
            co_await _exitForElevatedCopy();
        co_return;
    }
    if (!started) {
        _setState([this] { _elevationInProgress = false; });
        _showMessage(QStringLiteral("Запуск с правами администратора отменен. Можно продолжить в режиме Windows."));
        co_return;
    }
    _showMessage(QStringLiteral("Открываем Velinor с правами администратора..."));
    if (_status != VpnStatus::disconnected) {
        try {
            QCoro::Task<> disconnecting = _doDisconnect();
            co_await withTimeout(std::move(disconnecting), kElevationDisconnectLimit, u"vpn.ui.elevation_disconnect");
        } catch (...) {
            // The elevated copy takes over whatever the disconnect left.
        }
    }
    co_await _exitForElevatedCopy();
}

namespace {
VpnScreenState::ElevatedExit &elevatedExit()
{
    static VpnScreenState::ElevatedExit exit;
    return exit;
}
} // namespace

void VpnScreenState::setElevatedExit(ElevatedExit exit) { elevatedExit() = std::move(exit); }

QCoro::Task<> VpnScreenState::_exitForElevatedCopy()
{
    if (!elevatedExit()) {
        QCoreApplication::exit(0);
        co_return;
    }
    QCoro::Task<> exiting = elevatedExit()();
    co_await std::move(exiting);
}
