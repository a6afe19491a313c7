// Members of the home screen's views that are built elsewhere, inert until
// then: no picker or sheets, no launch settings.
#include "screens/vpn/vpn_screen_state.h"

#include <QWidget>

void VpnScreenState::_openServerPicker() {}

void VpnScreenState::_openRoutingPresetsSheet() {}

void VpnScreenState::_openConnectionModeSheet() {}

QWidget *VpnScreenState::_buildLaunchSettingsPanel(bool, CompactHomeDensity) { return nullptr; }
