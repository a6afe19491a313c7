#include "screens/vpn/vpn_screen_state.h"

#include "core/theme.h"

QString VpnScreenState::_statusLabel() const
{
    switch (_status) {
    case VpnStatus::disconnected:
        return QStringLiteral("Нажми для подключения");
    case VpnStatus::connecting:
        return QStringLiteral("Подключение...");
    case VpnStatus::connected:
        return QStringLiteral("Подключено");
    case VpnStatus::disconnecting:
        return QStringLiteral("Отключение...");
    case VpnStatus::error:
        return QStringLiteral("Ошибка");
    }
    return QString();
}

QColor VpnScreenState::_statusColor() const
{
    switch (_status) {
    case VpnStatus::disconnected:
        return VelinorColors::textMuted();
    case VpnStatus::connecting:
    case VpnStatus::disconnecting:
        return VelinorColors::warning();
    case VpnStatus::connected:
        return VelinorColors::success();
    case VpnStatus::error:
        return QColor(Qt::red);
    }
    return VelinorColors::textMuted();
}

QString VpnScreenState::_sessionTime() const
{
    const qint64 seconds = qMax<qint64>(_connectedSeconds, 0);
    const auto two = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    return two(seconds / 3600) + QLatin1Char(':') + two((seconds % 3600) / 60) + QLatin1Char(':') + two(seconds % 60);
}
