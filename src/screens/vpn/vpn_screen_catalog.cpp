#include "screens/vpn/vpn_screen_state.h"

#include "core/clock.h"
#include "core/theme.h"
#include "models/link_kinds.h"
#include "services/vpn_service.h"
#include "widgets/screen_kit.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QMultiHash>
#include <QSet>
#include <chrono>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;

namespace {

bool isTag(const VpnServer &server, const char *tag) { return server.serverTag == QLatin1String(tag); }

// Equal for servers that `_sameServer` counts as the same (a null text and
// an empty one hash alike, as they compare alike).
size_t catalogHash(const VpnServer &server)
{
    return qHashMulti(0, server.serverTag, server.flag, server.host.has_value(), server.host.value_or(QString()),
                      server.port.has_value(), server.port.value_or(0), server.transport.has_value(),
                      server.transport.value_or(QString()), server.profileSelector);
}

// Endpoints converted per event-loop turn.
constexpr qsizetype kExternalServersPerTurn = 500;

// Makes servers of endpoints; the texts many servers repeat (flag, protocol,
// tag) are kept once for all of them.
class ExternalServerMaker {
public:
    VpnServer make(const ExternalConnectionEndpoint &endpoint)
    {
        VpnServer server = VpnScreenState::_externalServer(endpoint);
        server.flag = intern(server.flag);
        server.protocol = intern(server.protocol);
        server.serverTag = intern(server.serverTag);
        return server;
    }

private:
    QString intern(const QString &text) { return *_texts.insert(text); }

    QSet<QString> _texts;
};

} // namespace

// The memo keeps a copy of each list it was made from: a replaced or changed
// list never shares its data with the copy, so a stale memo is never used.
struct VpnScreenState::CatalogMemo {
    bool privateMade = false;
    QList<ExternalConnectionEndpoint> endpoints;
    QList<VpnServer> privateCatalog;
    bool indexMade = false;
    QList<VpnServer> indexed;
    QMultiHash<size_t, int> index;
    bool serversMade = false;
    QList<ExternalConnectionEndpoint> serversFrom;
    QList<VpnServer> servers;
    // The automatic choice's servers and their countries, for one catalogue
    // and one TCP-Reality-only rule.
    bool eligibleMade = false;
    bool eligibleTcpOnly = false;
    QList<VpnServer> eligibleFrom;
    QList<VpnServer> eligible;
    int eligibleCountries = 0;
};

VpnScreenState::CatalogMemo &VpnScreenState::_catalogLookups() const
{
    if (!_catalogMemo)
        _catalogMemo = std::make_shared<CatalogMemo>();
    return *_catalogMemo;
}

bool VpnScreenState::_isPrivateSource() const
{
    return _externalSource && _externalSource->id.startsWith(QLatin1String(ExternalConnectionService::kManagedIdPrefix));
}

QList<VpnServer> VpnScreenState::_serverCatalog() const
{
    const QList<VpnServer> defaults = VpnServer::defaults();
    if (!_isPrivateSource())
        return defaults;
    CatalogMemo &memo = _catalogLookups();
    if (memo.privateMade && memo.endpoints.isSharedWith(_externalEndpoints))
        return memo.privateCatalog;
    QList<VpnServer> catalog;
    for (const VpnServer &server : defaults) {
        if (isTag(server, VpnServer::kTagMobileRescue)) {
            catalog << server;
            break;
        }
    }
    catalog << _externalServerEntries();
    memo.privateMade = true;
    memo.endpoints = _externalEndpoints;
    memo.privateCatalog = catalog;
    return catalog;
}

QList<VpnServer> VpnScreenState::_pingCatalog() const
{
    return _isPrivateSource() ? _serverCatalog() : VpnServer::pingCatalog();
}

QList<VpnServer> VpnScreenState::_externalServers(const QList<ExternalConnectionEndpoint> &endpoints)
{
    ExternalServerMaker maker;
    QList<VpnServer> servers;
    servers.reserve(endpoints.size());
    for (const ExternalConnectionEndpoint &endpoint : endpoints)
        servers << maker.make(endpoint);
    return servers;
}

QList<VpnServer> VpnScreenState::_externalServerEntries() const
{
    CatalogMemo &memo = _catalogLookups();
    if (!memo.serversMade || !memo.serversFrom.isSharedWith(_externalEndpoints)) {
        memo.serversFrom = _externalEndpoints;
        memo.servers = _externalServers(_externalEndpoints);
        memo.serversMade = true;
    }
    return memo.servers;
}

QCoro::Task<std::optional<QList<VpnServer>>>
VpnScreenState::_externalServersInSlices(QList<ExternalConnectionEndpoint> endpoints, int generation)
{
    QPointer<VpnScreenState> self(this);
    ExternalServerMaker maker;
    QList<VpnServer> servers;
    servers.reserve(endpoints.size());
    for (qsizetype i = 0; i < endpoints.size(); ++i) {
        if (i > 0 && i % kExternalServersPerTurn == 0) {
            co_await QCoro::sleepFor(0ms);
            if (!self || generation != _externalCatalogGeneration)
                co_return std::nullopt;
        }
        servers << maker.make(endpoints.at(i)); // at(): operator[] would detach the shared list
    }
    co_return servers;
}

QCoro::Task<bool> VpnScreenState::_publishExternalEndpoints(QList<ExternalConnectionEndpoint> endpoints, int generation)
{
    QPointer<VpnScreenState> self(this);
    // (Named steps: GCC 12 mishandles temporaries in a co_await.)
    QCoro::Task<std::optional<QList<VpnServer>>> converting = _externalServersInSlices(endpoints, generation);
    const std::optional<QList<VpnServer>> mapped = co_await std::move(converting);
    if (!self || !mapped || generation != _externalCatalogGeneration)
        co_return false;
    _setState([this, &endpoints, &mapped] {
        _externalEndpoints = endpoints;
        CatalogMemo &memo = _catalogLookups();
        memo.serversFrom = endpoints;
        memo.servers = *mapped;
        memo.serversMade = true;
        if (_orchestratorIsLive())
            return;
        bool keep = _selectedServer && _selectedServer->serverTag == QLatin1String(VpnServer::kTagMobileRescue);
        for (const VpnServer &server : *mapped) {
            if (keep)
                break;
            keep = _sameServer(server, _selectedServer);
        }
        if (!keep)
            _resetSelection();
    });
    co_return true;
}

namespace {

// The kind of an endpoint's link as the connect reads it; an endpoint whose
// text reads as no link is of the kind its fields name.
const LinkKind &externalKind(const ExternalConnectionEndpoint &endpoint, const std::optional<ProxyLinkShape> &shape)
{
    if (shape)
        return link_kinds::of(*shape);
    return link_kinds::of(endpoint.scheme.toLower(), ProxyLinkShape::transportOf(endpoint.type),
                          ProxyLinkShape::securityOf(endpoint.security));
}

} // namespace

VpnServer VpnScreenState::_externalServer(const ExternalConnectionEndpoint &endpoint)
{
    std::optional<ProxyLinkShape> shape = ProxyLinkShape::read(endpoint.uri);
    const LinkKind &kind = externalKind(endpoint, shape);
    VpnServer server(endpoint.name, _externalEndpointFlag(endpoint.name), QString::fromUtf8(kind.protocol),
                     kind.tagText(), _externalEndpointIsUs(endpoint.name), endpoint.host, endpoint.port, endpoint.type,
                     endpoint.name);
    // The entry runs the endpoint's own link, read as the connect reads it.
    if (shape)
        server.link = std::make_shared<const ProxyLinkShape>(std::move(*shape));
    return server;
}

QString VpnScreenState::_externalEndpointTag(const ExternalConnectionEndpoint &endpoint)
{
    return externalKind(endpoint, ProxyLinkShape::read(endpoint.uri)).tagText();
}

QString VpnScreenState::_externalEndpointProtocol(const ExternalConnectionEndpoint &endpoint)
{
    return QString::fromUtf8(externalKind(endpoint, ProxyLinkShape::read(endpoint.uri)).protocol);
}

QString VpnScreenState::_externalEndpointFlag(const QString &name)
{
    static const QStringList flags = {
        QStringLiteral("🇦🇹"), QStringLiteral("🇳🇱"), QStringLiteral("🇩🇪"), QStringLiteral("🇫🇮"),
        QStringLiteral("🇺🇸"), QStringLiteral("🇬🇧"), QStringLiteral("🇫🇷"), QStringLiteral("🇨🇭"),
        QStringLiteral("🇸🇪"), QStringLiteral("🇵🇱"), QStringLiteral("🇨🇦"),
    };
    for (const QString &flag : flags) {
        if (name.contains(flag))
            return flag;
    }
    struct CountryWords {
        const char *first;
        const char *second;
        const char *flag;
    };
    static const CountryWords words[] = {
        {"netherlands", "нидерланд", "🇳🇱"}, {"germany", "герман", "🇩🇪"},     {"finland", "финлян", "🇫🇮"},
        {"austria", "австри", "🇦🇹"},        {"united states", "сша", "🇺🇸"},
    };
    const QString lower = name.toLower();
    for (const CountryWords &entry : words) {
        if (lower.contains(QString::fromUtf8(entry.first)) || lower.contains(QString::fromUtf8(entry.second)))
            return QString::fromUtf8(entry.flag);
    }
    return QStringLiteral("🌐");
}

bool VpnScreenState::_externalEndpointIsUs(const QString &name)
{
    if (name.contains(QStringLiteral("🇺🇸")))
        return true;
    const QString lower = name.toLower();
    return lower.contains(QLatin1String(" usa")) || lower.contains(QLatin1String(" us "));
}

bool VpnScreenState::_sameServer(const std::optional<VpnServer> &a, const std::optional<VpnServer> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->serverTag == b->serverTag && a->flag == b->flag && a->host == b->host && a->port == b->port
        && a->transport == b->transport && a->profileSelector == b->profileSelector;
}

int VpnScreenState::_serverIndex(const VpnServer &server) const
{
    const QList<VpnServer> catalog = _pingCatalog();
    CatalogMemo &memo = _catalogLookups();
    if (!memo.indexMade || !memo.indexed.isSharedWith(catalog)) {
        memo.index.clear();
        memo.index.reserve(catalog.size());
        for (int i = 0; i < catalog.size(); ++i)
            memo.index.insert(catalogHash(catalog[i]), i);
        memo.indexMade = true;
        memo.indexed = catalog;
    }
    // Of equal servers the first one's index counts.
    int found = -1;
    const auto range = memo.index.equal_range(catalogHash(server));
    for (auto it = range.first; it != range.second; ++it) {
        if ((found < 0 || *it < found) && _sameServer(catalog[*it], server))
            found = *it;
    }
    return found;
}

VpnServer VpnScreenState::_currentAutoServer() const
{
    const QList<VpnServer> catalog = _serverCatalog();
    for (const VpnServer &server : catalog) {
        if (isTag(server, VpnServer::kTagMobileRescue))
            return server;
    }
    return catalog.first();
}

AutoRouteSelection VpnScreenState::_autoRouteSelection() const
{
    const auto runningAt = [this](const VpnActiveEndpoint &endpoint) { return _serverForActiveEndpoint(endpoint); };
    return resolveAutoRouteSelection(runningAt, _activeEndpoint, Clock::now());
}

VpnServer VpnScreenState::_displayServerFor(const VpnServer &server) const
{
    if (!isTag(server, VpnServer::kTagMobileRescue)) {
        // While it runs, the entry is named by the link it runs.
        const std::optional<VpnServer> running = _vpnService.runningConnectServer();
        return _orchestratorIsLive() && _sameServer(running, server) ? *running : server;
    }
    const AutoRouteSelection selection = _autoRouteSelection();
    if (selection.state == AutoRouteSelectionState::confirmed && selection.server)
        return *selection.server;
    return server;
}

bool VpnScreenState::_usesTcpRealityOnlyAuto() const
{
    return !_isPrivateSource() && _activePreset.tcpRealityOnlyAuto
        && _activePreset.id != QLatin1String(RoutingPreset::kStableSplitId);
}

bool VpnScreenState::_isAutoEligibleServer(const VpnServer &server) const
{
    if (isTag(server, VpnServer::kTagMobileRescue) || isTag(server, VpnServer::kTagWhitelistXhttp)
        || server.isEmergencyCdn())
        return false;
    // Only kinds that the automatic choice runs.
    if (!VpnService::_automaticTakesKind(server.serverTag))
        return false;
    return !_usesTcpRealityOnlyAuto() || isTag(server, VpnServer::kTagTcpReality);
}

QList<VpnServer> VpnScreenState::_autoEligibleServers() const
{
    const QList<VpnServer> catalog = _serverCatalog();
    const bool tcpOnly = _usesTcpRealityOnlyAuto();
    CatalogMemo &memo = _catalogLookups();
    if (memo.eligibleMade && memo.eligibleTcpOnly == tcpOnly && memo.eligibleFrom.isSharedWith(catalog))
        return memo.eligible;
    QList<VpnServer> eligible;
    QSet<QString> countries;
    for (const VpnServer &server : catalog) {
        if (_isAutoEligibleServer(server)) {
            eligible << server;
            countries.insert(server.countryName());
        }
    }
    memo.eligibleMade = true;
    memo.eligibleTcpOnly = tcpOnly;
    memo.eligibleFrom = catalog;
    memo.eligible = eligible;
    memo.eligibleCountries = int(countries.size());
    return eligible;
}

int VpnScreenState::_entryCount() const { return int(_autoEligibleServers().size()); }

int VpnScreenState::_countryCount() const
{
    _autoEligibleServers();
    return _catalogLookups().eligibleCountries;
}

QWidget *VpnScreenState::_serverBadge(const QString &text, const QColor &color)
{
    auto *badge = new QLabel;
    badge->setObjectName(QStringLiteral("homeServerBadge"));
    badge->setTextFormat(Qt::PlainText);
    badge->setFont(screen_kit::makeFont(10.5, 700));
    badge->setText(screen_kit::elided(QFontMetricsF(badge->font()), text, 120));
    badge->setToolTip(text);
    badge->setStyleSheet(QStringLiteral("QLabel#homeServerBadge { color: %1; background: %2; border: 1px solid %3;"
                                        " border-radius: 9px; padding: 2px 8px; }")
                             .arg(screen_kit::css(color.lighter(135)), screen_kit::css(screen_kit::withAlpha(color, 0.12)),
                                  screen_kit::css(screen_kit::withAlpha(color, 0.35))));
    return badge;
}
