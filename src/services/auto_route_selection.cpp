/*
 * Decides in a fixed order what to report for the active endpoint: absence first, then age, then
 * usable host and port, then a lookup of the entry running there. The first check that fails
 * settles the result, so the lookup sees only a recent, complete endpoint.
 */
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

AutoRouteSelection resolveAutoRouteSelection(const RunningServerLookup &runningAt,
                                             const std::optional<VpnActiveEndpoint> &activeEndpoint,
                                             const QDateTime &now)
{
    if (!activeEndpoint)
        return AutoRouteSelection::pending();
    // Exactly 45000 ms still passes, 45001 ms is stale. Checked before host and port, so an old
    // endpoint without a port reports stale, not pending.
    if (activeEndpoint->observedAt.msecsTo(now) > 45 * 1000)
        return {AutoRouteSelectionState::stale, std::nullopt, activeEndpoint->observedAt};
    const QString host = activeEndpoint->host();
    const std::optional<int> port = activeEndpoint->port();
    if (host.isEmpty() || !port || *port <= 0)
        return AutoRouteSelection::pending();
    // Calling an empty std::function would throw, so a missing lookup counts as no entry.
    std::optional<VpnServer> server = runningAt ? runningAt(*activeEndpoint) : std::nullopt;
    if (!server || server->hasTag(VpnServer::kTagMobileRescue))
        return AutoRouteSelection::pending();
    return {AutoRouteSelectionState::confirmed, std::move(server), activeEndpoint->observedAt};
}
