#include "screens/vpn/vpn_screen_state.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/haptics.h"
#include "services/diagnostic_log_service.h"
#include "services/routing_service.h"
#include "services/storage_service.h"
#include "services/vpn_selection_state.h"
#include "services/vpn_service.h"
#include "widgets/bottom_sheet.h"

#include <QPointer>
#include <QWidget>
#include <exception>

using namespace std::chrono_literals;

namespace {

constexpr auto kReconnectPause = 600ms;
const QString kLastServerKey = QStringLiteral("vpn_last_server");

void logSelection(const char *event, const Json &data)
{
    DiagnosticLogService::instance().log(QLatin1String(event), data);
}

Json tagOf(const std::optional<VpnServer> &server)
{
    return server ? Json(server->serverTag.toStdString()) : Json(nullptr);
}

Json nameOf(const std::optional<VpnServer> &server)
{
    return server ? Json(server->name.toStdString()) : Json(nullptr);
}

// The stored selection key as an entry; the key itself goes to `stored`.
// Yields to the event loop first, as a read of the store may.
QCoro::Task<std::optional<VpnServer>> savedServerFromPreference(std::shared_ptr<std::optional<QString>> stored,
                                                                std::function<QCoro::Task<>()> hook)
{
    co_await Clock::sleep(0ms);
    if (hook)
        co_await hook();
    *stored = StorageService::read(kLastServerKey);
    co_return VpnServer::fromSelectionKey(*stored);
}

// The end of a server reconnect that went to `handled`: a queued server that
// differs from it starts the next reconnect, else a queued rules reconnect.
// True when another reconnect started.
bool drainServerReconnectQueue(VpnScreenState &state, const std::optional<VpnServer> &handled)
{
    std::optional<VpnServer> queued;
    state._setState([&state, &queued] {
        state._reconnectInFlight = false;
        queued = std::exchange(state._queuedReconnectServer, std::nullopt);
    });
    if (queued && !VpnScreenState::_sameServer(queued, handled)) {
        Json data = Json::object();
        data["previousServer"] = tagOf(handled);
        data["nextServer"] = queued->serverTag.toStdString();
        data["nextName"] = queued->name.toStdString();
        data["status"] = vpnStatusName(state._status).toStdString();
        data["preset"] = state._activePreset.id.toStdString();
        data["mode"] = connectionModeName(state._connectionMode).toStdString();
        logSelection("vpn.ui.server_changed_reconnect_drained", data);
        state._scheduleServerReconnect(*queued, handled);
        return true;
    }
    if (state._rulesReconnectQueued) {
        state._rulesReconnectQueued = false;
        state._scheduleRoutingRulesReconnect();
        return true;
    }
    return false;
}

// A state that outlived its view with a server or rules reconnect running,
// and the later screen's state that waits for it.
QPointer<VpnScreenState> g_outlivingReconnect;
QPointer<VpnScreenState> g_reconnectSuccessor;

// Closes the topmost sheet over `view`'s window, if any.
void closeTopmostSheet(QWidget *view)
{
    QWidget *window = view ? view->window() : nullptr;
    if (!window)
        return;
    const QObjectList children = window->children();
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        auto *sheet = qobject_cast<BottomSheet *>(*it);
        if (sheet && sheet->isVisible()) {
            sheet->dismiss();
            return;
        }
    }
}

} // namespace

// --- Choosing a server ------------------------------------------------------------------

void VpnScreenState::_selectServer(const VpnServer &server)
{
    const std::optional<VpnServer> previous = _selectedServer;
    VpnServer inUse = _selectedServer ? *_selectedServer : _currentAutoServer();
    if (_orchestratorIsLive())
        inUse = *_vpnService.runningConnectServer();
    const bool reconnect =
        (_status == VpnStatus::connected || _reconnectInFlight) && !_sameServer(server, inUse);

    ++_serverSelectionGeneration;
    _setState([this, &server] {
        _userSelectedServer = server;
        _selectedServer = server;
        _selectionShowsRunning = false;
    });
    detachLogged(_persistSelectedServerPreference(server), "vpn.ui.persist_selected_server");

    Json data = Json::object();
    data["previous"] = previous ? Json(previous->selectionKey().toStdString()) : Json(nullptr);
    data.update(_serverDiagnosticData(server));
    data["reconnect"] = reconnect;
    logSelection("vpn.ui.server_selected", data);

    closeTopmostSheet(_view);
    if (reconnect) {
        _scheduleServerReconnect(server, previous);
    } else if (_reconnectInFlight && _queuedReconnectServer) {
        // The running reconnect already goes to this server: an earlier
        // queued choice must not win over it.
        _queuedReconnectServer.reset();
    }
}

void VpnScreenState::_scheduleServerReconnect(const VpnServer &next, const std::optional<VpnServer> &previous)
{
    if (!_reconnectInFlight) {
        detachLogged(_reconnectWithSelectedServer(next, previous), "vpn.ui.server_reconnect");
        return;
    }
    _queuedReconnectServer = next;
    Json data = Json::object();
    data["previousServer"] = tagOf(previous);
    data["nextServer"] = next.serverTag.toStdString();
    data["nextName"] = next.name.toStdString();
    data["status"] = vpnStatusName(_status).toStdString();
    data["preset"] = _activePreset.id.toStdString();
    data["mode"] = connectionModeName(_connectionMode).toStdString();
    logSelection("vpn.ui.server_changed_reconnect_queued", data);
}

// Disconnect, the pause, connect. A failure clears the in-flight flag and
// propagates; once the state is gone nothing more happens and nothing is thrown.
QCoro::Task<bool> VpnScreenState::_disconnectPauseConnect()
{
    QPointer<VpnScreenState> self(this);
    bool connected = false;
    std::exception_ptr failure;
    try {
        co_await _doDisconnect();
        if (self)
            co_await Clock::sleep(kReconnectPause);
        if (self)
            connected = co_await _doConnect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    if (failure) {
        _setState([this] { _reconnectInFlight = false; });
        std::rethrow_exception(failure);
    }
    co_return connected;
}

QCoro::Task<> VpnScreenState::_reconnectWithSelectedServer(VpnServer next, std::optional<VpnServer> previous)
{
    QPointer<VpnScreenState> self(this);
    const ReconnectHold hold(this);
    _setState([this] { _reconnectInFlight = true; });
    {
        Json data = Json::object();
        data["previousServer"] = tagOf(previous);
        data["previousName"] = nameOf(previous);
        data["nextServer"] = next.serverTag.toStdString();
        data["nextName"] = next.name.toStdString();
        data["status"] = vpnStatusName(_status).toStdString();
        data["preset"] = _activePreset.id.toStdString();
        data["mode"] = connectionModeName(_connectionMode).toStdString();
        logSelection("vpn.ui.server_changed_reconnect", data);
    }

    const bool connected = co_await _disconnectPauseConnect();
    if (!self)
        co_return;

    {
        const std::optional<VpnServer> selected = _selectedServer;
        Json data = Json::object();
        data["previousServer"] = tagOf(previous);
        data["previousName"] = nameOf(previous);
        data["nextServer"] = next.serverTag.toStdString();
        data["nextName"] = next.name.toStdString();
        data["nextHost"] = next.host ? Json(next.host->toStdString()) : Json(nullptr);
        data["nextPort"] = next.port ? Json(*next.port) : Json(nullptr);
        data["nextTransport"] = next.transport ? Json(next.transport->toStdString()) : Json(nullptr);
        data["selectedServer"] = tagOf(selected);
        data["selectedName"] = nameOf(selected);
        data["selectedHost"] = selected && selected->host ? Json(selected->host->toStdString()) : Json(nullptr);
        data["selectedPort"] = selected && selected->port ? Json(*selected->port) : Json(nullptr);
        data["selectedTransport"] =
            selected && selected->transport ? Json(selected->transport->toStdString()) : Json(nullptr);
        data["connected"] = connected;
        data["statusAfter"] = vpnStatusName(_status).toStdString();
        data["preset"] = _activePreset.id.toStdString();
        data["mode"] = connectionModeName(_connectionMode).toStdString();
        logSelection("vpn.ui.server_changed_reconnect_completed", data);
    }

    if (!drainServerReconnectQueue(*this, next))
        _handOverReconnects(next);
}

// --- Rules reconnects ---------------------------------------------------------------------

void VpnScreenState::_scheduleRoutingRulesReconnect()
{
    if (!_reconnectInFlight) {
        detachLogged(_reconnectForRoutingRulesChanged(), "vpn.ui.rules_reconnect");
        return;
    }
    _rulesReconnectQueued = true;
    Json data = Json::object();
    data["status"] = vpnStatusName(_status).toStdString();
    data["preset"] = _activePreset.id.toStdString();
    data["mode"] = connectionModeName(_connectionMode).toStdString();
    data["serverTag"] = tagOf(_selectedServer);
    logSelection("vpn.ui.rules_changed_reconnect_queued", data);
}

QCoro::Task<> VpnScreenState::_reconnectForRoutingRulesChanged()
{
    QPointer<VpnScreenState> self(this);
    const ReconnectHold hold(this);
    _setState([this] { _reconnectInFlight = true; });
    {
        Json data = Json::object();
        data["status"] = vpnStatusName(_status).toStdString();
        data["preset"] = _activePreset.id.toStdString();
        data["mode"] = connectionModeName(_connectionMode).toStdString();
        data["serverTag"] = tagOf(_selectedServer);
        data["serverName"] = nameOf(_selectedServer);
        logSelection("vpn.ui.rules_changed_reconnect", data);
    }

    const bool connected = co_await _disconnectPauseConnect();
    if (!self)
        co_return;

    {
        Json data = Json::object();
        data["connected"] = connected;
        data["statusAfter"] = vpnStatusName(_status).toStdString();
        data["preset"] = _activePreset.id.toStdString();
        data["mode"] = connectionModeName(_connectionMode).toStdString();
        data["serverTag"] = tagOf(_selectedServer);
        data["serverName"] = nameOf(_selectedServer);
        logSelection("vpn.ui.rules_changed_reconnect_completed", data);
    }

    std::optional<VpnServer> queued;
    _setState([this, &queued] {
        _reconnectInFlight = false;
        queued = std::exchange(_queuedReconnectServer, std::nullopt);
    });
    if (queued) {
        _scheduleServerReconnect(*queued, std::nullopt);
        co_return;
    }
    if (_rulesReconnectQueued) {
        _rulesReconnectQueued = false;
        _scheduleRoutingRulesReconnect();
        co_return;
    }
    _handOverReconnects(std::nullopt);
}

// --- Reconnects that outlive the view -----------------------------------------------------

VpnScreenState::ReconnectHold::ReconnectHold(VpnScreenState *state) : _state(state) { ++state->_reconnectHolds; }

VpnScreenState::ReconnectHold::~ReconnectHold()
{
    if (!_state || --_state->_reconnectHolds > 0 || !_state->_viewGone)
        return;
    if (g_outlivingReconnect == _state)
        _state->_handOverReconnects(std::nullopt);
    _state->deleteLater();
}

void VpnScreenState::_noteOutlivingReconnect() { g_outlivingReconnect = this; }

void VpnScreenState::_joinOutlivingReconnect()
{
    if (!g_outlivingReconnect || !g_outlivingReconnect->_reconnectInFlight)
        return;
    _reconnectInFlight = true;
    g_reconnectSuccessor = this;
}

void VpnScreenState::_handOverReconnects(const std::optional<VpnServer> &justHandled)
{
    if (g_outlivingReconnect != this)
        return;
    g_outlivingReconnect = nullptr;
    QPointer<VpnScreenState> successor = std::exchange(g_reconnectSuccessor, nullptr);
    if (successor && successor != this)
        successor->_takeOverReconnects(justHandled);
}

void VpnScreenState::_takeOverReconnects(const std::optional<VpnServer> &justHandled)
{
    // What the engine runs now: a queued choice of the same server needs no reconnect.
    std::optional<VpnServer> handled = justHandled;
    if (_orchestratorIsLive())
        handled = _vpnService.runningConnectServer();
    if (drainServerReconnectQueue(*this, handled) || !_orchestratorIsLive())
        return;
    // Nothing queued here: the screen shows what the reconnect it waited for
    // left running, whatever it synced to while that reconnect ran.
    if (_sameServer(_vpnService.runningConnectServer(), _selectedServer))
        return;
    _adoptRunningSession();
}

void VpnScreenState::_adoptRunningSession()
{
    const VpnServer running = *_vpnService.runningConnectServer();
    const std::optional<VpnServer> asked = _vpnService.replacedConnectServer();
    _setState([this, &running, &asked] {
        _userSelectedServer = asked.value_or(running);
        _selectedServer = running;
        _selectionShowsRunning = asked.has_value();
    });
    logSelection("vpn.ui.selection_synced_running_session", _serverDiagnosticData(running));
}

void VpnScreenState::_followReplacedServer()
{
    if (_disposed)
        return;
    if (!_orchestratorIsLive()) {
        // The connection ended: the selection is the user's choice again.
        if (_selectionShowsRunning)
            _setState([this] {
                _selectionShowsRunning = false;
                if (_userSelectedServer)
                    _selectedServer = _userSelectedServer;
            });
        return;
    }
    const VpnServer running = *_vpnService.runningConnectServer();
    const std::optional<VpnServer> asked = _vpnService.replacedConnectServer();
    if (!asked) {
        // A group runs the server asked for again.
        if (_selectionShowsRunning)
            _setState([this, &running] {
                _selectedServer = running;
                _selectionShowsRunning = false;
            });
        return;
    }
    // The choice the user made stays theirs; the screen names what runs
    // while it runs, and follows a group from member to member.
    if (_selectionShowsRunning ? _sameServer(_selectedServer, running) : !_sameServer(_selectedServer, asked))
        return;
    _setState([this, &running] {
        _selectedServer = running;
        _selectionShowsRunning = true;
    });
    logSelection("vpn.ui.selection_synced_running_session", _serverDiagnosticData(running));
}

QString VpnScreenState::_replacedServerMessage(const VpnServer &asked, const VpnServer &running, bool byGroup)
{
    // Each named by what tells them apart: the name, and the kind of link
    // where that differs too.
    QString askedName = asked.pickerName();
    QString runningName = running.pickerName();
    if (asked.protocolTechnicalLabel() != running.protocolTechnicalLabel()) {
        askedName += QStringLiteral(" · ") + asked.protocolTechnicalLabel();
        runningName += QStringLiteral(" · ") + running.protocolTechnicalLabel();
    } else if (askedName == runningName && running.host) {
        runningName += QStringLiteral(" · ") + *running.host;
    }
    if (byGroup)
        return QStringLiteral("Баланс выбрал «%1» вместо «%2».").arg(runningName, askedName);
    return QStringLiteral("Для «%1» в подписке нет подходящего входа. Подключено через «%2».").arg(askedName, runningName);
}

void VpnScreenState::_onConnectServerReplaced(const VpnServer &asked, const VpnServer &running, bool byGroup)
{
    _followReplacedServer();
    _showMessage(_replacedServerMessage(asked, running, byGroup), true);
}

QString VpnScreenState::_unprotectedServerMessage(const VpnServer &asked, const VpnServer &running)
{
    const QString runs = running.pickerName() + QStringLiteral(" · ") + running.protocolTechnicalLabel();
    if (asked.hasTag(VpnServer::kTagMobileRescue))
        return QStringLiteral("В подписке нет защищённых входов: «Авто» подключился через «%1» без шифрования.").arg(runs);
    if (asked.selectionKey() == running.selectionKey())
        return QStringLiteral("«%1» подключён без шифрования: в подписке для него только вход «%2».")
            .arg(asked.name, running.protocolTechnicalLabel());
    return QStringLiteral("Для «%1» в подписке нет защищённого входа. Подключено без шифрования через «%2».")
        .arg(asked.pickerName() + QStringLiteral(" · ") + asked.protocolTechnicalLabel(), runs);
}

void VpnScreenState::_onConnectRunsUnprotected(const VpnServer &asked, const VpnServer &running)
{
    _followReplacedServer();
    _showMessage(_unprotectedServerMessage(asked, running), true);
}

// --- The saved server ----------------------------------------------------------------------

QCoro::Task<> VpnScreenState::_persistSelectedServerPreference(VpnServer server)
{
    QString error;
    try {
        if (!StorageService::write(kLastServerKey, server.selectionKey()))
            error = QStringLiteral("preference file not written");
    } catch (...) {
        error = exceptionText(std::current_exception());
    }
    if (error.isEmpty()) {
        logSelection("vpn.ui.server_selection_persisted", _serverDiagnosticData(server));
    } else {
        Json data = Json::object();
        data["error"] = error.toStdString();
        logSelection("vpn.ui.server_selection_persist_failed", data);
    }
    co_return;
}

QCoro::Task<> VpnScreenState::_restoreSelectedServerPreference()
{
    QPointer<VpnScreenState> self(this);
    if (_orchestratorIsLive()) {
        _adoptRunningSession();
        co_return;
    }

    const int generation = _serverSelectionGeneration;
    auto stored = std::make_shared<std::optional<QString>>();
    std::optional<VpnServer> entry;
    QString error;
    try {
        // The service may be gone when the stored key has been read.
        QPointer<VpnService> vpn = &_vpnService;
        QCoro::Task<std::optional<VpnServer>> resolving = resolveSavedVpnSelection(
            [vpn] { return vpn ? vpn->currentStatus() : VpnStatus::disconnected; },
            [vpn] { return vpn ? vpn->runningConnectServer() : std::nullopt; },
            savedServerFromPreference(stored, savedSelectionReadHookForTesting));
        entry = co_await std::move(resolving);
    } catch (...) {
        error = exceptionText(std::current_exception());
    }
    if (!self)
        co_return;
    if (!error.isEmpty()) {
        Json data = Json::object();
        data["error"] = error.toStdString();
        logSelection("vpn.ui.server_selection_restore_failed", data);
        co_return;
    }
    if (_serverSelectionGeneration != generation)
        co_return;
    // The connection went live while the choice was read: the screen names
    // what runs, and the server that connection asked for stays the choice
    // (the one that runs may be in its place).
    if (_orchestratorIsLive()) {
        _adoptRunningSession();
        co_return;
    }
    if (!entry) {
        const QString text = stored->value_or(QString());
        if (text.trimmed().isEmpty())
            co_return;
        if (_userLoading) {
            // The profile's servers are not in the catalogue yet.
            _pendingSavedServerKey = text;
            _pendingSavedServerGeneration = generation;
            _pendingSavedServerInvalidLogged = false;
            co_return;
        }
        Json data = Json::object();
        data["storedLength"] = text.size();
        logSelection("vpn.ui.server_selection_restore_invalid", data);
        co_return;
    }
    const VpnServer restored = *entry;
    _setState([this, &restored] {
        _userSelectedServer = restored;
        _selectedServer = restored;
    });
    logSelection("vpn.ui.server_selection_restored", _serverDiagnosticData(restored));
}

void VpnScreenState::_restorePendingSavedServer()
{
    if (!_pendingSavedServerKey)
        return;
    if (_serverSelectionGeneration != _pendingSavedServerGeneration) {
        _pendingSavedServerKey.reset();
        return;
    }
    // A user-added source or a connection under way keeps the selection it has.
    if (_externalSource || _status != VpnStatus::disconnected || _orchestratorIsLive())
        return;
    const std::optional<VpnServer> entry = VpnServer::fromSelectionKey(_pendingSavedServerKey);
    if (!entry) {
        if (!_pendingSavedServerInvalidLogged) {
            _pendingSavedServerInvalidLogged = true;
            Json data = Json::object();
            data["storedLength"] = _pendingSavedServerKey->size();
            logSelection("vpn.ui.server_selection_restore_invalid", data);
        }
        return;
    }
    _pendingSavedServerKey.reset();
    _userSelectedServer = *entry;
    _selectedServer = *entry;
    _scheduleRebuild();
    logSelection("vpn.ui.server_selection_restored", _serverDiagnosticData(*entry));
}

// --- Preset and mode -------------------------------------------------------------------------

QCoro::Task<> VpnScreenState::_changeRouting(RoutingPreset preset)
{
    QPointer<VpnScreenState> self(this);
    const ReconnectHold hold(this);
    co_await RoutingService::setActivePreset(preset);
    if (!self)
        co_return;
    _setState([this] { _activePreset = RoutingService::activePresetNotifier().value(); });
    if (_status != VpnStatus::connected)
        co_return;
    co_await _doDisconnect();
    if (!self)
        co_return;
    co_await Clock::sleep(kReconnectPause);
    if (!self)
        co_return;
    co_await _doConnect();
}

QCoro::Task<> VpnScreenState::_changeConnectionMode(ConnectionMode mode)
{
    QPointer<VpnScreenState> self(this);
    const ConnectionMode coerced = RoutingService::coerceConnectionMode(mode);
    if (coerced == _connectionMode || !_isConnectionModeAvailable(coerced))
        co_return;
    const ReconnectHold hold(this);
    Haptics::selectionClick();
    _setState([this, coerced] { _connectionMode = coerced; });
    co_await RoutingService::setActiveMode(coerced);
    if (!self)
        co_return;
    if (_status != VpnStatus::connected)
        co_return;
    co_await _doDisconnect();
    if (!self)
        co_return;
    co_await Clock::sleep(kReconnectPause);
    if (!self)
        co_return;
    co_await _doConnect();
}
