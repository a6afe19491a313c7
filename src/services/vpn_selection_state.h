// Which server the home screen shows as chosen when it starts.
#pragma once

#include "models/vpn_server.h"

#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

// Waits for the saved selection, then reads the status and the active server:
// while connected or connecting with an active server, that server; otherwise
// the saved selection (which may be nothing).
QCoro::Task<std::optional<VpnServer>> resolveSavedVpnSelection(
    std::function<VpnStatus()> currentStatus, std::function<std::optional<VpnServer>()> activeServer,
    QCoro::Task<std::optional<VpnServer>> savedSelection);
