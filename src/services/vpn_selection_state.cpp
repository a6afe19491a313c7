/*
 * Settles the home screen's starting choice between a stored server and the one in use.
 */
#include "services/vpn_selection_state.h"

QCoro::Task<std::optional<VpnServer>> resolveSavedVpnSelection(
    std::function<VpnStatus()> currentStatus, std::function<std::optional<VpnServer>()> activeServer,
    QCoro::Task<std::optional<VpnServer>> savedSelection)
{
    std::optional<VpnServer> saved = co_await std::move(savedSelection);
    // Read after the wait, so a connection that began meanwhile is seen.
    const VpnStatus status = currentStatus();
    if (status == VpnStatus::connected || status == VpnStatus::connecting) {
        if (std::optional<VpnServer> active = activeServer())
            co_return active;
    }
    co_return saved;
}
