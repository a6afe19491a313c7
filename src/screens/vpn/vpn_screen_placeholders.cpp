// Members of the home screen's views that are built elsewhere, inert until
// then: no sheets, no source controls.
#include "screens/vpn/vpn_screen_state.h"

#include <QWidget>

void VpnScreenState::_openRoutingPresetsSheet() {}

void VpnScreenState::_openConnectionModeSheet() {}

QWidget *VpnScreenState::_buildConnectionSourceStrip() { return nullptr; }

QWidget *VpnScreenState::_buildCompactConnectionSourceControls() { return nullptr; }

QWidget *VpnScreenState::_withPrivateTabs(QWidget *content) { return content; }

QWidget *VpnScreenState::_buildLaunchSettingsPanel(bool, CompactHomeDensity) { return nullptr; }
