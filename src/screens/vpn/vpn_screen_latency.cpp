#include "screens/vpn/vpn_screen_state.h"

// Latency samples are not measured yet; the requests are counted.
QCoro::Task<> VpnScreenState::_refreshVisibleLatencySample()
{
    pendingPartCalls.visibleLatencySamples << _connectedSeconds;
    co_return;
}

// Nothing is measured yet, so nothing is shown.
std::optional<int> VpnScreenState::_displayPingAt(int, const VpnServer &) const { return std::nullopt; }

// No sweep runs yet, so there is no handle to cancel.
void VpnScreenState::_cancelSweepHandleQuietly() {}
void VpnScreenState::_cancelLatencySweep() {}
