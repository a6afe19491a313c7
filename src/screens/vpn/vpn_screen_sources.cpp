/*
 * Moves the VPN screen between its own server catalogue and the user's external connection
 * sources, and loads the endpoints of the active source. A switch claims _sourceActionInFlight,
 * takes a live connection down, checks with the service that it is down, sets the active source
 * and only then resets the selection. Catalogue refreshes share one running download, and a
 * generation number tells an older run from a newer one. The coroutines test a QPointer to the
 * state after they resume, because the screen may be gone by then.
 */
#include "screens/vpn/vpn_screen_state.h"

#include "screens/profile/connection_sources_card.h"
#include "screens/vpn/connection_source_views.h"
#include "services/vpn_service.h"

#include <QDialog>
#include <QWidget>
#include <exception>
#include <stdexcept>

// Needs both a running server and a status other than error; the status connected alone is not
// enough. _loadExternalConnectionSource keeps the selection while this holds.
bool VpnScreenState::_orchestratorIsLive() const
{
    // A connect under way is live even while the status it passes through
    // says otherwise (the stop of the engine before it: disconnecting,
    // disconnected); one that failed has no running server any more.
    return _vpnService.runningConnectServer().has_value() && _vpnService.currentStatus() != VpnStatus::error;
}

// Both fields must move together: _syncRoutingFromPreset copies _userSelectedServer back over
// _selectedServer, so a reset of the shown one alone would be undone by the next preset change.
void VpnScreenState::_resetSelection()
{
    _selectedServer = _currentAutoServer();
    _userSelectedServer = _selectedServer;
}

QCoro::Task<> VpnScreenState::_loadExternalConnectionSource()
{
    QPointer<VpnScreenState> self(this);
    std::optional<ExternalConnectionSource> source;
    source = co_await ExternalConnectionService::instance().loadActiveSource();
    if (!self)
        co_return;
    // No source counts as an empty id, so none to none is no change, while none to "a" or "a" to
    // "b" is one.
    const QString knownId = _externalSource ? _externalSource->id : QString();
    const QString loadedId = source ? source->id : QString();
    const bool changed = knownId != loadedId;
    _setState([this, source, changed] {
        _externalSource = source;
        if (changed || !source)
            ++_externalCatalogGeneration;
        if (!source) {
            _externalEndpoints.clear();
            _externalCatalogError.reset();
        }
        // With a server still running, the selection stays on it instead of jumping to the
        // automatic entry.
        if (changed && !_orchestratorIsLive())
            _resetSelection();
    });
    // A failed refresh throws through here to the caller. Nothing touches the object after this
    // await, so no further check of self is needed.
    if (source)
        co_await _refreshExternalCatalog(false);
}

QCoro::Task<QList<ExternalConnectionEndpoint>> VpnScreenState::_refreshExternalCatalog(bool announce)
{
    // A caller that joins a running refresh gets its outcome; its own announce flag is dropped.
    return _externalCatalogRefresh.run([this, announce] { return _runRefreshExternalCatalog(announce); });
}

QCoro::Task<QList<ExternalConnectionEndpoint>> VpnScreenState::_runRefreshExternalCatalog(bool announce)
{
    QPointer<VpnScreenState> self(this);
    // If the counter stood at 4, this run holds 5; a source change during the download makes it 6,
    // and the run's number is then out of date.
    const int generation = ++_externalCatalogGeneration;
    // The id is noted before the download. If the user moves from "a" to "b" meanwhile, the ids
    // differ below and the list for "a" is returned but not published.
    const std::optional<QString> noted = _externalSource ? std::optional<QString>(_externalSource->id) : std::nullopt;
    _setState([this] {
        _externalCatalogLoading = true;
        _externalCatalogError.reset();
    });

    QList<ExternalConnectionEndpoint> endpoints;
    std::exception_ptr failure;
    try {
        endpoints = co_await ExternalConnectionService::instance().refreshActiveSource();
    } catch (...) {
        // Kept rather than rethrown at once, so that the loading flag is cleared first.
        failure = std::current_exception();
    }
    if (self) {
        const std::optional<QString> current =
            _externalSource ? std::optional<QString>(_externalSource->id) : std::nullopt;
        if (failure) {
            // Only the error is set; endpoints from an earlier successful load stay listed beside
            // it.
            _setState([this] {
                _externalCatalogError = QStringLiteral("Не удалось загрузить серверы. Проверь сеть и обнови ещё раз.");
            });
        } else if (current == noted) {
            QCoro::Task<bool> publishing = _publishExternalEndpoints(endpoints, generation);
            const bool published = co_await std::move(publishing);
            if (published && announce)
                _showMessage(QStringLiteral("Загружено входов: ") + QString::number(endpoints.size()));
        }
        // Publishing suspends too, so the state has to be checked again before the flag is
        // cleared.
        if (self)
            _setState([this] { _externalCatalogLoading = false; });
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return endpoints;
}

// --- Switching and refreshing ---------------------------------------------------------

namespace {

// The orchestrator still has a connection up or changing.
bool connectionStillLive(VpnStatus status)
{
    // error and disconnected count as down here. _selectPrivateTab is stricter and accepts
    // disconnected only.
    return status == VpnStatus::connected || status == VpnStatus::connecting || status == VpnStatus::disconnecting;
}

// The step the add dialog runs before the service: nothing while the screen is
// busy; a connection goes down first, and one that stays up fails the addition.
QCoro::Task<bool> prepareSourceAddition(QPointer<VpnScreenState> self)
{
    if (!self || self->_isBusy())
        co_return false;
    if (self->_status == VpnStatus::connected)
        co_await self->_doDisconnect();
    if (!self)
        co_return false;
    // Asks the service rather than _status, which is the screen's copy and may lag behind it.
    if (connectionStillLive(self->_vpnService.currentStatus()))
        throw std::runtime_error("the connection is still up");
    co_return true;
}

} // namespace

// A missing or empty id selects the screen's own catalogue. Unlike the picker, this connects again
// after the switch if the VPN was up before it.
QCoro::Task<> VpnScreenState::_selectPrivateTab(std::optional<QString> id)
{
    const QString wanted = id.value_or(QString());
    const QString current = _externalSource ? _externalSource->id : QString();
    if (_sourceActionInFlight || _isBusy() || wanted == current)
        co_return;
    QPointer<VpnScreenState> self(this);
    // Stays in scope until the coroutine ends, so one hold spans the disconnect, the switch and
    // the connect.
    const ReconnectHold hold(this);
    // Read before the first await: after _doDisconnect the status no longer tells that there was a
    // connection to bring back.
    const bool wasConnected = _status == VpnStatus::connected;
    _setState([this] { _sourceActionInFlight = true; });
    try {
        if (wasConnected)
            co_await _doDisconnect();
        if (!self)
            co_return;
        if (_vpnService.currentStatus() != VpnStatus::disconnected)
            throw std::runtime_error("the connection is not down");
        const std::optional<QString> target = wanted.isEmpty() ? std::nullopt : std::optional<QString>(wanted);
        co_await ExternalConnectionService::instance().setActive(target);
        if (!self)
            co_return;
        // Needed for the way back to no source: _onExternalConnectionSourceChanged resets only
        // when there is a source, and the load below only when the id differs from the known one.
        _setState([this] { _resetSelection(); });
        co_await _loadExternalConnectionSource();
        // If the load throws, this is skipped: the VPN stays down and the message is shown.
        if (wasConnected && self)
            co_await _doConnect();
    } catch (...) {
        if (self)
            _showMessage(QStringLiteral("Не удалось переключить вкладку. Попробуй ещё раз."));
    }
    if (self)
        _setState([this] { _sourceActionInFlight = false; });
}

QCoro::Task<> VpnScreenState::_showConnectionSourcePicker()
{
    if (_sourceActionInFlight || _externalCatalogLoading || _isBusy())
        co_return;
    QPointer<VpnScreenState> self(this);
    const QList<ExternalConnectionSource> sources = co_await ExternalConnectionService::instance().loadSources();
    if (!self || !_view)
        co_return;
    const std::optional<QString> activeId =
        _externalSource ? std::optional<QString>(_externalSource->id) : std::nullopt;
    auto *dialog = new ConnectionSourcePickerDialog(_view, sources, activeId, _status == VpnStatus::connected);
    const std::optional<QString> chosen = co_await dialog->choose();
    if (!chosen || !self)
        co_return;
    // Checked again because the dialog may have been open for long, with the source changed or a
    // connect begun meanwhile.
    if (*chosen == (_externalSource ? _externalSource->id : QString()) || _isBusy())
        co_return;

    _setState([this] { _sourceActionInFlight = true; });
    try {
        if (_status == VpnStatus::connected)
            co_await _doDisconnect();
        if (!self)
            co_return;
        if (connectionStillLive(_vpnService.currentStatus()))
            throw std::runtime_error("the connection is still up");
        // An empty id from the dialog stands for the screen's own catalogue, which the service
        // takes as no value.
        const std::optional<QString> target = chosen->isEmpty() ? std::nullopt : chosen;
        co_await ExternalConnectionService::instance().setActive(target);
        if (!self)
            co_return;
        _setState([this] { _resetSelection(); });
        _showMessage(QStringLiteral("Источник выбран. Нажми подключение, чтобы включить VPN."));
    } catch (...) {
        if (self)
            _showMessage(QStringLiteral("Не удалось переключить источник. Отключи VPN и попробуй ещё раз."));
    }
    if (self)
        _setState([this] { _sourceActionInFlight = false; });
}

QCoro::Task<> VpnScreenState::_refreshConnectionSource()
{
    if (_sourceActionInFlight)
        co_return;
    QPointer<VpnScreenState> self(this);
    _setState([this] { _sourceActionInFlight = true; });
    try {
        if (!_externalSource) {
            // With no external source the servers come from the profile's subscription links, so a
            // profile reload is the refresh.
            co_await _loadUser();
        } else {
            // Joins a refresh already running. It is not announced, as this method shows its own
            // message.
            QCoro::Task<QList<ExternalConnectionEndpoint>> refresh = _refreshExternalCatalog(false);
            co_await std::move(refresh);
        }
        if (self)
            _showMessage(QStringLiteral("Источник подключения обновлён"));
    } catch (...) {
        if (self)
            _showMessage(QStringLiteral("Не удалось обновить источник. Проверь сеть и ссылку."), true);
    }
    if (self)
        _setState([this] { _sourceActionInFlight = false; });
}

QCoro::Task<> VpnScreenState::_showAddExternalSourceDialog()
{
    if (!_view)
        co_return;
    QPointer<VpnScreenState> self(this);
    AddConnectionSourceDialog::Options options;
    options.intro = QStringLiteral("Вставь HTTPS-ссылку подписки или ключи VLESS, Shadowsocks, Hysteria2.");
    options.note = _status == VpnStatus::connected
        ? QStringLiteral("При добавлении VPN отключится. Данные хранятся только на устройстве.")
        : QStringLiteral("Данные хранятся только в защищённом хранилище устройства.");
    options.objectNamePrefix = QStringLiteral("home-external-source");
    // Captures the QPointer and not this, since the dialog may call it after the state has gone.
    options.beforeAdd = [self] { return prepareSourceAddition(self); };
    options.fallbackError = QStringLiteral("Не удалось добавить источник. Отключи VPN и попробуй ещё раз.");
    auto *dialog = new AddConnectionSourceDialog(_view, std::move(options));
    const int code = co_await dialog->result();
    if (!self || code != QDialog::Accepted)
        co_return;
    // Reads the active source again, as the addition may have changed it; a dialog closed any
    // other way leaves the screen as it was.
    co_await _loadExternalConnectionSource();
}

// --- Views ---------------------------------------------------------------------------------

QWidget *VpnScreenState::_buildConnectionSourceStrip() { return new ConnectionSourceStrip(*this); }

// Like its neighbours, gives the view a reference to this state, which must exist for as long as
// the view uses it.
QWidget *VpnScreenState::_buildCompactConnectionSourceControls() { return new CompactConnectionSourceControls(*this); }

QWidget *VpnScreenState::_withPrivateTabs(QWidget *content) { return new PrivateTabsFrame(*this, content); }
