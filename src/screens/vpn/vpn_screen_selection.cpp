#include "screens/vpn/vpn_screen_state.h"

// The saved server is not restored yet: the start-up selection (the automatic
// entry) stays.
QCoro::Task<> VpnScreenState::_restoreSelectedServerPreference()
{
    ++pendingPartCalls.restoreSelectedServer;
    co_return;
}

// Rules reconnects do not run yet: the next connect picks up the rules.
void VpnScreenState::_scheduleRoutingRulesReconnect() { ++pendingPartCalls.rulesReconnects; }
