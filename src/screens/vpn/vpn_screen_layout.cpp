#include "screens/vpn/vpn_screen_state.h"

#include "core/theme.h"
#include "screens/vpn/home_views.h"
#include "widgets/screen_kit.h"

#include <QScrollArea>
#include <QVBoxLayout>

bool VpnScreenState::_shouldShowDiagnostic() const { return _diagnostic && _status != VpnStatus::connected; }

CompactHomeDensity VpnScreenState::_compactDensityFor(int height)
{
    if (height < 520)
        return CompactHomeDensity::tight;
    if (height < 620)
        return CompactHomeDensity::short_;
    return CompactHomeDensity::regular;
}

QWidget *VpnScreenState::_buildCompactDefaultContent(const QSize &size)
{
    const CompactHomeDensity density = _compactDensityFor(size.height());
    const int spacing = density == CompactHomeDensity::regular ? 14 : density == CompactHomeDensity::short_ ? 10 : 6;
    QScrollArea *scroll = screen_kit::pageScrollArea(QStringLiteral("home-scroll"), nullptr);
    scroll->setWidgetResizable(true);
    QWidget *content = screen_kit::pageContent(QStringLiteral("home-compact-content"));
    content->setProperty("density", density == CompactHomeDensity::regular  ? QStringLiteral("regular")
                                    : density == CompactHomeDensity::short_ ? QStringLiteral("short")
                                                                             : QStringLiteral("tight"));
    auto *column = new QVBoxLayout(content);
    const int margin = density == CompactHomeDensity::tight ? 8 : 12;
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(spacing);
    column->addWidget(_buildDefaultControlPanel(true, density));
    if (QWidget *launch = _buildLaunchSettingsPanel(true, density))
        column->addWidget(launch);
    if (_isRunningAsAdministrator.has_value() && !*_isRunningAsAdministrator)
        column->addWidget(_buildWindowsAdminNotice());
    if (_shouldShowDiagnostic())
        column->addWidget(_buildVpnDiagnosticCard(true));
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}
