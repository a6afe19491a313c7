// Members of the home screen's views that are built elsewhere, inert until
// then: no latency value, no picker or sheets, no source controls.
#include "screens/vpn/vpn_screen_state.h"

#include "core/theme.h"

#include <QWidget>

std::optional<int> VpnScreenState::_displayPingFor(const VpnServer &) const { return std::nullopt; }

QString VpnScreenState::_latencyDisplayLabel(std::optional<int> value, bool compact) const
{
    if (!value)
        return compact ? QStringLiteral("--") : QStringLiteral("-- ms");
    return QString::number(*value) + QStringLiteral(" ms");
}

QColor VpnScreenState::_pingColor(int) const { return VelinorColors::textMuted(); }

QCoro::Task<> VpnScreenState::_refreshSelectedPing(int) { co_return; }

QCoro::Task<> VpnScreenState::_changeConnectionMode(ConnectionMode) { co_return; }

void VpnScreenState::_openServerPicker() {}

void VpnScreenState::_openRoutingPresetsSheet() {}

void VpnScreenState::_openConnectionModeSheet() {}

QWidget *VpnScreenState::_buildConnectionSourceStrip() { return nullptr; }

QWidget *VpnScreenState::_buildCompactConnectionSourceControls() { return nullptr; }

QWidget *VpnScreenState::_withPrivateTabs(QWidget *content) { return content; }

QWidget *VpnScreenState::_buildLaunchSettingsPanel(bool, CompactHomeDensity) { return nullptr; }
