// The white-list road of the orchestrator: a connect on the native core with
// its route check through the tunnel, the core's status events, and the
// white-list stop of a disconnect.
#include "core/async_tasks.h"
#include "core/clock.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "services/whitelist_xhttp_vpn_service.h"

namespace {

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
        throw WlRoadUnconfirmedStart(QStringLiteral("XHTTP не подтвердил подключение за отведённое время."));

    const int delay = co_await whitelistXhttpService->waitUntilRouteReady();
    const bool routeActive = co_await _whitelistAttemptActive(attemptId, QStringLiteral("whitelist_route_ready"));
    if (!routeActive)
        co_return false;
    Json data = Json::object();
    data["connectAttemptId"] = attemptId;
    data["ready"] = delay > 0;
    data["delayMs"] = delay;
    wlRoadLog().log(QStringLiteral("vpn.whitelist_xhttp.route_ready"), data);
    if (delay < 1)
        throw WhitelistXhttpProfileException(
            QStringLiteral("XHTTP запустился локально, но не открыл контрольный адрес через VPN."));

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
    if (state == VlessConnectionState::disconnected || errorText)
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
    if (!next || *next == _currentStatus)
        return;
    // An up event speaks only for the active attempt that holds the road: once
    // a disconnect or an engine connect has taken the road (a stop it gave up
    // on leaves the flags until the core is down), it speaks for nobody.
    const bool roadOfActiveAttempt = _activeConnectAttemptId != 0 && _whitelistRoadAttemptId == _activeConnectAttemptId;
    if (!roadOfActiveAttempt && (*next == VpnStatus::connecting || *next == VpnStatus::connected))
        return;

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
