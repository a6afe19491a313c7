/*
 * Supplies simple versions of the display helpers and state members that deal with server colours,
 * pings and status texts. The launch settings panel draws its server card with several of them.
 * Both ping coroutines finish at once without measuring or calling their callback.
 */
#include "screens/vpn/picker_interim.h"

#include "core/theme.h"
#include "screens/vpn/vpn_screen_state.h"
#include "widgets/bottom_sheet.h"

#include <QLabel>

double pickerTextScale() { return 1.0; }

// Divides by 1024 * 1024 and keeps one decimal, so 1572864 bytes give "1.5 МБ".
QString pickerUsageBytes(double bytes) { return QStringLiteral("%1 МБ").arg(bytes / 1048576.0, 0, 'f', 1); }

QString pickerRecommendationLabel(const VpnScreenState &) { return QString(); }

QString pickerSweepStatusLine(const VpnScreenState &state)
{
    if (state._pingSweepRunning)
        return QStringLiteral("Готовим ограниченную проверку…");
    return QStringLiteral("Проверка открывает контрольный адрес через VPN, а не только порт.");
}

QColor VpnScreenState::_serverAccent(const VpnServer &) const { return VelinorColors::cyan(); }

QWidget *VpnScreenState::_buildServerCode(const VpnServer &server, bool, double size)
{
    // Has no parent; the caller takes ownership, as LaunchSettingCard::setPicture does.
    auto *label = new QLabel(server.flag);
    label->setFixedSize(int(size), int(size));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

void VpnScreenState::_selectServer(const VpnServer &server)
{
    _setState([this, server] { _selectedServer = server; });
    if (_view) {
        // The choice is stored first, then only the last sheet found in the window is dismissed.
        const QList<BottomSheet *> sheets = _view->window()->findChildren<BottomSheet *>();
        if (!sheets.isEmpty())
            sheets.last()->dismiss();
    }
}

QString VpnScreenState::_latencyDisplayLabel(std::optional<int> value, bool compact) const
{
    // No value means not measured and a negative one means no answer. A ping of 42 gives "≈42ms"
    // compact and "≈42 ms" otherwise.
    if (!value)
        return compact ? QStringLiteral("--") : QStringLiteral("-- ms");
    if (*value < 0)
        return compact ? QStringLiteral("нет") : QStringLiteral("нет ответа");
    return QStringLiteral("≈%1%2").arg(*value).arg(compact ? QStringLiteral("ms") : QStringLiteral(" ms"));
}

QColor VpnScreenState::_pingColor(int) const { return VelinorColors::success(); }

QCoro::Task<> VpnScreenState::_refreshServerPing(VpnServer, std::function<void()>) { co_return; }

QCoro::Task<> VpnScreenState::_measureAllPings(bool, std::function<void()>) { co_return; }

QString VpnScreenState::_serverGroupStatusLabel(const QList<VpnServer> &, bool available) const
{
    return available ? QStringLiteral("не проверен") : QStringLiteral("недоступно");
}

QColor VpnScreenState::_serverGroupStatusColor(const QString &, const QColor &, bool) const
{
    return VelinorColors::textSecondary();
}
