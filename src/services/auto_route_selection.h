// Which catalogue entry the engine's active endpoint is, while the automatic
// entry is connected.
#pragma once

#include "models/vpn_server.h"

#include <QDateTime>
#include <QList>
#include <QString>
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

// Pending without an endpoint or without a matching entry; stale when the
// endpoint was seen more than 45 s before `now`; else confirmed with the first
// entry (never the automatic one) on the endpoint's host and port.
AutoRouteSelection resolveAutoRouteSelection(const QList<VpnServer> &catalog,
                                             const std::optional<VpnActiveEndpoint> &activeEndpoint,
                                             const QDateTime &now);
