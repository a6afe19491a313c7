// Small line icons of the navigation shell, drawn with the painter.
#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

enum class ShellIcon {
    power,
    route,
    sparkles,
    receipt,
    person,
    giftCard,
    headset,
    moreDots,
    download,
    systemUpdate,
    installDesktop,
    arrowForward,
    checkCircle,
    chevron,
};

void paintShellIcon(QPainter &painter, ShellIcon icon, const QRectF &box, const QColor &color);
