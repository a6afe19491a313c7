// Which catalogue entry the engine's active endpoint is, while the automatic
// entry is connected.
#pragma once

#include "models/vpn_server.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

enum class AutoRouteSelectionState { pending, stale, confirmed };

// "AutoRouteSelectionState." and the value's name.
QString autoRouteSelectionStateText(AutoRouteSelectionState state);

struct AutoRouteSelection {
    AutoRouteSelectionState state = AutoRouteSelectionState::pending;
    std::optional<VpnServer> server;
    std::optional<QDateTime> observedAt;

    // The one pending value: no server, no time.
    static const AutoRouteSelection &pending();
};

// The entry that runs on an endpoint the engine reports, as the connect's
// decision names it (VpnService::serverRunningAt); none when it runs nothing
// there.
using RunningServerLookup = std::function<std::optional<VpnServer>(const VpnActiveEndpoint &)>;

// Pending without an endpoint or without an entry running on it; stale when
// the endpoint was seen more than 45 s before `now`; else confirmed with the
// entry `runningAt` names for it (never the automatic one).
AutoRouteSelection resolveAutoRouteSelection(const RunningServerLookup &runningAt,
                                             const std::optional<VpnActiveEndpoint> &activeEndpoint,
                                             const QDateTime &now);
