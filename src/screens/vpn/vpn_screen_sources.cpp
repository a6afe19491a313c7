#include "screens/vpn/vpn_screen_state.h"

#include "services/vpn_service.h"

#include <exception>

bool VpnScreenState::_orchestratorIsLive() const
{
    const VpnStatus status = _vpnService.currentStatus();
    return (status == VpnStatus::connected || status == VpnStatus::connecting)
        && _vpnService.lastRequestedServer().has_value();
}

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
    const QString knownId = _externalSource ? _externalSource->id : QString();
    const QString loadedId = source ? source->id : QString();
    const bool changed = knownId != loadedId;
    _setState([this, source, changed] {
        _externalSource = source;
        if (!source) {
            _externalEndpoints.clear();
            _externalCatalogError.reset();
        }
        if (changed && !_orchestratorIsLive())
            _resetSelection();
    });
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
        failure = std::current_exception();
    }
    if (self) {
        const std::optional<QString> current =
            _externalSource ? std::optional<QString>(_externalSource->id) : std::nullopt;
        if (failure) {
            _setState([this] {
                _externalCatalogError = QStringLiteral("Не удалось загрузить серверы. Проверь сеть и обнови ещё раз.");
            });
        } else if (current == noted) {
            const QList<VpnServer> mapped = _externalServers(endpoints);
            _setState([this, endpoints, mapped] {
                _externalEndpoints = endpoints;
                if (_orchestratorIsLive())
                    return;
                bool keep = _selectedServer && _selectedServer->serverTag == QLatin1String(VpnServer::kTagMobileRescue);
                for (const VpnServer &server : mapped) {
                    if (keep)
                        break;
                    keep = _sameServer(server, _selectedServer);
                }
                if (!keep)
                    _resetSelection();
            });
            if (announce)
                _showMessage(QStringLiteral("Загружено входов: ") + QString::number(endpoints.size()));
        }
        _setState([this] { _externalCatalogLoading = false; });
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return endpoints;
}
