// The white-list road of the orchestrator: a connect on the native core with
// its route check through the tunnel, the core's status events, and the
// white-list stop of a disconnect.
#include "core/async_tasks.h"
#include "core/clock.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "services/whitelist_xhttp_vpn_service.h"

#include <QTimer>

namespace {

VpnService::WatchdogLimitForTesting g_coreAwayLimitForTesting;

DiagnosticLogService &wlRoadLog() { return DiagnosticLogService::instance(); }

std::string wlRoadStatusText(VpnStatus status) { return vpnStatusName(status).toStdString(); }

// No profile link: one fixed object.
const VpnDiagnostic::Ptr &wlRoadMissingKey()
{
    static const VpnDiagnostic::Ptr diagnostic = std::make_shared<const VpnDiagnostic>(
        VpnDiagnosticKind::missingKey, QStringLiteral("Профиль БС не выдан"),
        QStringLiteral("В подписке пока нет отдельного профиля БС."),
        QStringLiteral("Обнови аккаунт или напиши в поддержку."));
    return diagnostic;
}

// A failed start: a missing component when the text names one, else a start failure.
VpnDiagnostic::Ptr wlRoadFailure(const QString &technical)
{
    const QString lower = technical.toLower();
    const bool missing = (lower.contains(QLatin1String("xray")) && lower.contains(QLatin1String("not found")))
                         || lower.contains(QLatin1String("tun2socks"));
    if (missing)
        return std::make_shared<const VpnDiagnostic>(
            VpnDiagnosticKind::backendMissing, QStringLiteral("Не найден компонент БС"),
            QStringLiteral("В сборке Windows нет Xray или tun2socks."),
            QStringLiteral("Установи свежую сборку Velinor целиком."), technical);
    return std::make_shared<const VpnDiagnostic>(
        VpnDiagnosticKind::backendStart, QStringLiteral("Режим БС не подключился"),
        QStringLiteral("Отдельный XHTTP-вход не подтвердил соединение."),
        QStringLiteral("Повтори запуск. Если профиль ещё не сохранялся, сначала открой приложение в обычной сети."),
        technical);
}

// The route check through the core: the delay of its answer, below 1 when none came.
void logWlRouteReady(qint64 attemptId, int delay)
{
    Json data = Json::object();
    data["connectAttemptId"] = attemptId;
    data["ready"] = delay > 0;
    data["delayMs"] = delay;
    wlRoadLog().log(QStringLiteral("vpn.whitelist_xhttp.route_ready"), data);
}

const QString &wlRoadNoRouteText()
{
    static const QString text = QStringLiteral("XHTTP запустился локально, но не открыл контрольный адрес через VPN.");
    return text;
}

const QString &wlRoadUnconfirmedText()
{
    static const QString text = QStringLiteral("XHTTP не подтвердил подключение за отведённое время.");
    return text;
}

// The core took the start but never confirmed it (a down event of an earlier
// stop ends the wait as well): it may come up yet.
class WlRoadUnconfirmedStart : public WhitelistXhttpProfileException {
public:
    using WhitelistXhttpProfileException::WhitelistXhttpProfileException;
};

bool wlRoadUnconfirmed(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WlRoadUnconfirmedStart &) {
        return true;
    } catch (...) {
        return false;
    }
}

bool wlRoadErrorText(const QString &state)
{
    const QString upper = state.toUpper();
    return upper.contains(QLatin1String("ERROR")) || upper.contains(QLatin1String("FAIL"));
}

} // namespace

// --- Connect ---------------------------------------------------------------------

QCoro::Task<bool> VpnService::_connectWhitelistXhttp(QStringList links, qint64 attemptId,
                                                     std::optional<RoutingPreset> preset, QString profileLink,
                                                     VpnServer server, QString subLink)
{
    const qint64 startedMs = Clock::elapsedMs();
    // Superseded while the request was logged: the newer one has the road.
    const bool current = co_await _whitelistAttemptActive(attemptId, QStringLiteral("whitelist_starting"));
    if (!current)
        co_return false;
    if (profileLink.trimmed().isEmpty()) {
        setDiagnostic(wlRoadMissingKey());
        _setCurrentStatus(VpnStatus::error);
        _publishStatus(VpnStatus::error);
        co_return false;
    }

    clearDiagnostic();
    _forgetWhitelistCoreAway();
    _whitelistXhttpActive = true;
    _whitelistXhttpRouteReady = false;
    _whitelistRoadAttemptId = attemptId;
    _setCurrentStatus(VpnStatus::connecting);
    _publishStatus(VpnStatus::connecting);

    _lastServer = server;
    lastRequestedPreset = preset;
    _lastSubLink = subLink;
    _lastAppConnectionLinks = links;
    lastRequestedMode = ConnectionMode::tun;
    _lastWhitelistXhttpProfileLink = profileLink;
    _readinessEndpointTargets.clear();
    _setActiveEndpoint(std::nullopt);

    Json data = Json::object();
    data["connectAttemptId"] = attemptId;
    data["platform"] = "windows";
    data["profileLinkHash"] = _subscriptionLinkFingerprint(profileLink).toStdString();
    wlRoadLog().log(QStringLiteral("vpn.whitelist_xhttp.starting"), data);

    bool connected = false;
    std::exception_ptr failure;
    try {
        connected = co_await _runWhitelistXhttp(attemptId, profileLink, server.profileSelector);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const bool failed = co_await _failWhitelistXhttp(attemptId, startedMs, failure);
        co_return failed;
    }
    if (!connected) {
        // Stale: a superseded start leaves no core of its own running.
        co_await _releaseWhitelistRoad(attemptId, true);
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> VpnService::_runWhitelistXhttp(qint64 attemptId, QString profileLink, QString profileSelector)
{
    const bool started = co_await whitelistXhttpService->connect(profileLink, profileSelector);
    const bool startActive = co_await _whitelistAttemptActive(attemptId, QStringLiteral("whitelist_connect_return"));
    if (!startActive)
        co_return false;
    if (!started)
        throw WlRoadUnconfirmedStart(wlRoadUnconfirmedText());

    const int delay = co_await whitelistXhttpService->waitUntilRouteReady();
    const bool routeActive = co_await _whitelistAttemptActive(attemptId, QStringLiteral("whitelist_route_ready"));
    if (!routeActive)
        co_return false;
    logWlRouteReady(attemptId, delay);
    if (delay < 1)
        throw WhitelistXhttpProfileException(wlRoadNoRouteText());

    // The white-list transport runs alone: an engine that an overtaken
    // attempt brought up meanwhile goes before the road reports connected.
    if (QPointer<VpnServiceWindows> backend = _windowsBackend; backend && backend->_process) {
        const qint64 owner = backend->_currentAttempt ? backend->_currentAttempt->connectAttemptId : 0;
        co_await backend->disconnect(owner);
        if (_activeConnectAttemptId != attemptId)
            co_return false;
    }

    _whitelistXhttpRouteReady = true;
    if (_currentStatus != VpnStatus::connected) {
        _setCurrentStatus(VpnStatus::connected);
        _publishStatus(VpnStatus::connected);
    }
    clearDiagnostic();
    co_return true;
}

QCoro::Task<bool> VpnService::_whitelistAttemptActive(qint64 attemptId, QString stage)
{
    const auto hook = connectStageHookForTesting;
    if (hook)
        co_await hook(stage, attemptId);
    co_return _activeConnectAttemptId == attemptId;
}

QCoro::Task<> VpnService::_releaseWhitelistRoad(qint64 attemptId, bool stale, bool mayRun)
{
    // A newer white-list attempt has the road: the core and the flags are its own.
    const bool owner = _whitelistRoadAttemptId == attemptId;
    if (!owner && _whitelistRoadAttemptId != 0)
        co_return;
    // A stale owner lets go first, so the events of its stop reach no status.
    // Without an owner (a disconnect or an engine connect took the road) the
    // flags are the taker's, but a core this start may have brought up goes.
    if (stale && owner)
        _clearWhitelistFlags();
    // Stale, the start may have brought the core up after the taker's stop
    // went out: it is stopped again, whatever the service believes; so is a
    // core whose start was never confirmed.
    if (stale || mayRun || whitelistXhttpService->nativeActive()) {
        if (const std::optional<std::exception_ptr> stopFailure = co_await _tryStopWhitelistCore()) {
            Json data = Json::object();
            data["error"] = _shortDiagnosticError(*stopFailure).toStdString();
            wlRoadLog().log(QStringLiteral("vpn.whitelist_xhttp.stop_after_failure"), data);
        }
    }
    if (owner && _whitelistRoadAttemptId == attemptId)
        _clearWhitelistFlags();
}

QCoro::Task<bool> VpnService::_failWhitelistXhttp(qint64 attemptId, qint64 startedMs, std::exception_ptr error)
{
    const QString text = _shortDiagnosticError(error);
    // Already superseded: let go quietly, as a stale end does.
    const bool staleAtFailure = _activeConnectAttemptId != attemptId;
    co_await _releaseWhitelistRoad(attemptId, staleAtFailure, wlRoadUnconfirmed(error));
    if (_activeConnectAttemptId != attemptId) {
        Json data = Json::object();
        data["error"] = text.toStdString();
        co_return _ignoreStaleConnectAttempt(attemptId, Clock::elapsedMs() - startedMs, QStringLiteral("exception"),
                                             data);
    }
    setDiagnostic(wlRoadFailure(text));
    _setCurrentStatus(VpnStatus::error);
    _publishStatus(VpnStatus::error);
    Json data = Json::object();
    data["connectAttemptId"] = attemptId;
    data["error"] = text.toStdString();
    wlRoadLog().log(QStringLiteral("vpn.whitelist_xhttp.failed"), data);
    co_return false;
}

QCoro::Task<std::optional<std::exception_ptr>> VpnService::_tryStopWhitelistCore()
{
    std::optional<std::exception_ptr> failure;
    try {
        co_await whitelistXhttpService->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

void VpnService::_clearWhitelistFlags()
{
    _whitelistXhttpActive = false;
    _whitelistXhttpRouteReady = false;
    _whitelistRoadAttemptId = 0;
    _forgetWhitelistCoreAway();
}

// --- Status events of the native core ---------------------------------------------

void VpnService::_onWhitelistXhttpStatus(const VlessStatus &status)
{
    // Only while the white-list road owns the connection.
    if (!_whitelistXhttpActive)
        return;
    VpnStats stats;
    stats.upBps = double(status.uploadSpeed());
    stats.downBps = double(status.downloadSpeed());
    stats.totalUp = double(status.upload());
    stats.totalDown = double(status.download());
    _publishStats(stats);

    const VlessConnectionState::Value state = status.connectionState().value();
    const bool errorText = wlRoadErrorText(status.state());
    const bool down = state == VlessConnectionState::disconnected || errorText;
    const bool routeWasReady = _whitelistXhttpRouteReady;
    if (down)
        _whitelistXhttpRouteReady = false;
    // A stop taken by a disconnect or an engine connect that gave up on it
    // (not confirmed in time) ends the road once the core is down.
    if (state == VlessConnectionState::disconnected && _whitelistRoadAttemptId == 0)
        _whitelistXhttpActive = false;

    std::optional<VpnStatus> next;
    switch (state) {
    case VlessConnectionState::connected:
        next = _whitelistXhttpRouteReady ? VpnStatus::connected : VpnStatus::connecting;
        break;
    case VlessConnectionState::connecting:
        next = VpnStatus::connecting;
        break;
    case VlessConnectionState::disconnected:
        next = VpnStatus::disconnected;
        break;
    case VlessConnectionState::disconnecting:
        next = VpnStatus::disconnecting;
        break;
    case VlessConnectionState::unknown:
        if (errorText)
            next = VpnStatus::error;
        break;
    }
    // An up event speaks only for the active attempt that holds the road: once
    // a disconnect or an engine connect has taken the road (a stop it gave up
    // on leaves the flags until the core is down), it speaks for nobody.
    const bool roadOfActiveAttempt = _activeConnectAttemptId != 0 && _whitelistRoadAttemptId == _activeConnectAttemptId;

    // Once the road is up its core may go and come back on its own (a mobile
    // network that drops): every way out of connected is bounded, and a core
    // back from down has its route checked again.
    bool back = false;
    const bool away = _whitelistCoreAway && _whitelistCoreAway->attemptId == _whitelistRoadAttemptId;
    if (roadOfActiveAttempt && (routeWasReady || away)) {
        if (state == VlessConnectionState::connected) {
            if (_whitelistXhttpRouteReady && away)
                _forgetWhitelistCoreAway();
            else if (away && !_whitelistCoreAway->checking)
                back = true;
        } else if (down || (!away && next && *next != VpnStatus::connected)) {
            _boundWhitelistCoreAway(false);
        }
        if (back)
            _boundWhitelistCoreAway(true);
    }

    if (next && *next != _currentStatus
        && (roadOfActiveAttempt || (*next != VpnStatus::connecting && *next != VpnStatus::connected))) {
        const VpnStatus previous = _setCurrentStatus(*next);
        if (*next == VpnStatus::connected) {
            clearDiagnostic();
            _cancelConnectWatchdog();
        }
        if (*next == VpnStatus::disconnected || *next == VpnStatus::error) {
            _setActiveEndpoint(std::nullopt);
            _endRunningConnect(_whitelistRoadAttemptId);
        }
        _publishStatus(*next);
        Json data = Json::object();
        data["status"] = wlRoadStatusText(*next);
        data["previousStatus"] = wlRoadStatusText(previous);
        data["nativeState"] = status.state().toStdString();
        wlRoadLog().log(QStringLiteral("vpn.whitelist_xhttp.status"), data);
    }
    // The service takes its core for up once this event has passed through.
    if (back)
        QTimer::singleShot(0, this, [this, attemptId = _whitelistRoadAttemptId, generation = _whitelistReturnGeneration] {
            detachLogged(_checkWhitelistReturn(attemptId, generation), "vpn.whitelist_xhttp.return_check");
        });
}

// --- The core away and back ---------------------------------------------------------

void VpnService::_boundWhitelistCoreAway(bool back)
{
    const qint64 road = _whitelistRoadAttemptId;
    if (!_whitelistCoreAway || _whitelistCoreAway->attemptId != road) {
        _WhitelistCoreAway away;
        away.attemptId = road;
        away.sinceMs = Clock::elapsedMs();
        // Kept for its return: a core that went down ends the running server.
        if (_connectRecord && _connectRecord->up && _connectRecord->attemptId == road)
            away.server = _connectRecord->running;
        _whitelistCoreAway = std::move(away);
    } else if (!back && !_whitelistCoreAway->checking && _whitelistCoreAwayTimer.isActive()) {
        // Still away, reported again: its wait runs on.
        return;
    }
    _whitelistCoreAway->checking = back;
    ++_whitelistReturnGeneration;
    // The connect's own wait for the core: a stuck connect is another matter.
    constexpr std::chrono::milliseconds limit = WhitelistXhttpVpnService::kConnectTimeout;
    const auto scaled = Clock::scaled(limit);
    Clock::start(_whitelistCoreAwayTimer, limit, g_coreAwayLimitForTesting ? g_coreAwayLimitForTesting(scaled) : scaled);
}

void VpnService::setWhitelistCoreAwayLimitForTesting(WatchdogLimitForTesting limit)
{
    g_coreAwayLimitForTesting = std::move(limit);
}

void VpnService::_forgetWhitelistCoreAway()
{
    ++_whitelistReturnGeneration;
    _whitelistCoreAway.reset();
    _whitelistCoreAwayTimer.stop();
}

QCoro::Task<> VpnService::_checkWhitelistReturn(qint64 attemptId, qint64 generation)
{
    // Gone again, ended by its wait, or overtaken by a newer connect or a
    // disconnect: the check speaks for nothing.
    const auto current = [this, attemptId, generation] {
        return generation == _whitelistReturnGeneration && _whitelistCoreAway
               && _whitelistCoreAway->attemptId == attemptId && _whitelistRoadAttemptId == attemptId
               && _activeConnectAttemptId == attemptId;
    };
    if (!current())
        co_return;
    QPointer<VpnService> self(this);
    const int delay = co_await whitelistXhttpService->waitUntilRouteReady();
    if (!self)
        co_return;
    const bool active = co_await _whitelistAttemptActive(attemptId, QStringLiteral("whitelist_return_route_ready"));
    if (!self || !active || !current())
        co_return;
    logWlRouteReady(attemptId, delay);
    if (delay < 1) {
        const qint64 sinceMs = _whitelistCoreAway->sinceMs;
        _forgetWhitelistCoreAway();
        co_await _failWhitelistXhttp(attemptId, sinceMs,
                                     std::make_exception_ptr(WhitelistXhttpProfileException(wlRoadNoRouteText())));
        co_return;
    }

    // Up again: the server it ran is the running one again.
    const std::optional<VpnServer> server = _whitelistCoreAway->server;
    _forgetWhitelistCoreAway();
    _whitelistXhttpRouteReady = true;
    if (server) {
        _connectRecord.emplace(attemptId, *server);
        _connectRecord->up = true;
    }
    if (_currentStatus != VpnStatus::connected) {
        _setCurrentStatus(VpnStatus::connected);
        _publishStatus(VpnStatus::connected);
    }
    clearDiagnostic();
}

void VpnService::_onWhitelistCoreAwayLimit()
{
    if (!_whitelistCoreAway)
        return;
    const _WhitelistCoreAway away = *_whitelistCoreAway;
    _forgetWhitelistCoreAway();
    // A disconnect or a newer connect has taken the road since.
    if (_manualDisconnectInProgress || away.attemptId != _whitelistRoadAttemptId
        || away.attemptId != _activeConnectAttemptId)
        return;
    detachLogged(_endWhitelistCoreAway(away.attemptId, away.checking, away.sinceMs), "vpn.whitelist_xhttp.core_away");
}

QCoro::Task<> VpnService::_endWhitelistCoreAway(qint64 attemptId, bool returned, qint64 sinceMs)
{
    const VpnStatus status = _currentStatus;
    Json data = Json::object();
    data["connectAttemptId"] = attemptId;
    data["status"] = wlRoadStatusText(status);
    data["returned"] = returned;
    data["elapsedMs"] = Clock::elapsedMs() - sinceMs;
    wlRoadLog().log(QStringLiteral("vpn.whitelist_xhttp.core_away_ended"), data);
    _endRunningConnect(attemptId);
    if (status == VpnStatus::connecting) {
        // Back without a route in time, or never back up: an error the user
        // can leave; the core is stopped, whatever the service believes.
        const std::exception_ptr failure =
            returned ? std::make_exception_ptr(WhitelistXhttpProfileException(wlRoadNoRouteText()))
                     : std::make_exception_ptr(WlRoadUnconfirmedStart(wlRoadUnconfirmedText()));
        co_await _failWhitelistXhttp(attemptId, sinceMs, failure);
        co_return;
    }
    // Down for good, as an engine that ended: the road lets go first, so the
    // stop's events reach no status, and the core is stopped so that it does
    // not come back on its own.
    co_await _releaseWhitelistRoad(attemptId, true);
    if (status == VpnStatus::disconnecting && _activeConnectAttemptId == attemptId
        && _currentStatus == VpnStatus::disconnecting) {
        _setCurrentStatus(VpnStatus::disconnected);
        _setActiveEndpoint(std::nullopt);
        _publishStatus(VpnStatus::disconnected);
    }
}

// --- Disconnect ------------------------------------------------------------------

QCoro::Task<> VpnService::_stopWhitelistForDisconnect()
{
    // The disconnect takes the road: an attempt it ends leaves the stop to it.
    _whitelistRoadAttemptId = 0;
    const qint64 startedMs = Clock::elapsedMs();
    co_await whitelistXhttpService->stop();
    Json data = Json::object();
    data["elapsedMs"] = Clock::elapsedMs() - startedMs;
    data["nativeActive"] = whitelistXhttpService->nativeActive();
    wlRoadLog().log(QStringLiteral("vpn.whitelist_xhttp.stop_settled"), data);
    // A white-list start that began during the stop owns the road and the
    // status now; a connect of another kind owns the status.
    if (_whitelistRoadAttemptId != 0)
        co_return;
    _clearWhitelistFlags();
    if (_activeConnectAttemptId == 0 && _currentStatus != VpnStatus::disconnected) {
        _setCurrentStatus(VpnStatus::disconnected);
        _publishStatus(VpnStatus::disconnected);
    }
}
