#include "services/auto_route_selection.h"

QString autoRouteSelectionStateText(AutoRouteSelectionState state)
{
    switch (state) {
    case AutoRouteSelectionState::pending: return QStringLiteral("AutoRouteSelectionState.pending");
    case AutoRouteSelectionState::stale: return QStringLiteral("AutoRouteSelectionState.stale");
    case AutoRouteSelectionState::confirmed: return QStringLiteral("AutoRouteSelectionState.confirmed");
    }
    return QString();
}

const AutoRouteSelection &AutoRouteSelection::pending()
{
    static const AutoRouteSelection value;
    return value;
}

AutoRouteSelection resolveAutoRouteSelection(const QList<VpnServer> &catalog,
                                             const std::optional<VpnActiveEndpoint> &activeEndpoint,
                                             const QDateTime &now)
{
    if (!activeEndpoint)
        return AutoRouteSelection::pending();
    if (activeEndpoint->observedAt.msecsTo(now) > 45 * 1000)
        return {AutoRouteSelectionState::stale, std::nullopt, activeEndpoint->observedAt};
    const QString host = activeEndpoint->host();
    const std::optional<int> port = activeEndpoint->port();
    if (host.isEmpty() || !port || *port <= 0)
        return AutoRouteSelection::pending();
    for (const VpnServer &server : catalog) {
        if (server.serverTag != QLatin1String(VpnServer::kTagMobileRescue) && server.host == host
            && server.port == port)
            return {AutoRouteSelectionState::confirmed, server, activeEndpoint->observedAt};
    }
    return AutoRouteSelection::pending();
}
