#include "screens/vpn/vpn_screen_state.h"

#include "services/bounded_latency_sweep.h"
#include "services/diagnostic_log_service.h"

// Latency samples are not measured yet; the requests are counted.
QCoro::Task<> VpnScreenState::_refreshVisibleLatencySample()
{
    pendingPartCalls.visibleLatencySamples << _connectedSeconds;
    co_return;
}

// Nothing is measured yet, so nothing is shown.
std::optional<int> VpnScreenState::_displayPingAt(int, const VpnServer &) const { return std::nullopt; }

void VpnScreenState::_cancelSweepHandleQuietly()
{
    if (_pingSweepCancellation)
        _pingSweepCancellation->cancel();
}

void VpnScreenState::_cancelLatencySweep()
{
    if (!_pingSweepCancellation || _pingSweepCancellation->cancelled)
        return;
    _pingSweepCancellation->cancel();
    Json data = Json::object();
    data["completed"] = _pingSweepCompleted;
    data["total"] = _pingSweepTotal;
    DiagnosticLogService::instance().log(QStringLiteral("vpn.ping.sweep_cancel_requested"), data);
}
