// Members of the home screen's views that are built elsewhere, inert until
// then: no server picker.
#include "screens/vpn/vpn_screen_state.h"

#include <QWidget>

void VpnScreenState::_openServerPicker() {}
