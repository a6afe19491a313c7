/*
 * Draws each icon from a few strokes or filled shapes in the caller's colour, at whatever size the
 * box gives. paintShellIcon() saves the painter, maps a 24-unit square onto the box and sets a
 * round-ended pen with no fill; the switch then draws the chosen icon in those units. Icons made
 * of solid shapes replace the pen with a brush inside their own case. The closing restore gives
 * the caller back its pen, brush and transform, so every case has to end in break rather than
 * return.
 */
#include "widgets/shell_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace {
// Builds a four-pointed star with tips at distance r from c. Each side is a quadratic curve with c
// as its control point, which pulls the sides inward between the tips.
QPainterPath star(QPointF c, double r)
{
    QPainterPath path;
    path.moveTo(c.x(), c.y() - r);
    path.quadTo(c, QPointF(c.x() + r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() + r));
    path.quadTo(c, QPointF(c.x() - r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() - r));
    return path;
}
} // namespace

void paintShellIcon(QPainter &painter, ShellIcon icon, const QRectF &box, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Work in a 24-unit square centred in the box.
    const double side = qMin(box.width(), box.height());
    // A box of 40 by 20 gives a side of 20, so the drawing starts 10 in from the left and keeps
    // its proportions.
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    // The pen is scaled with the drawing: in a 20-pixel box its 2 units come out about 1.7 pixels
    // wide. Strokes keep to coordinates 2 to 22, so half the pen width still fits inside the
    // square.
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (icon) {
    case ShellIcon::power:
        // Arc angles are in sixteenths of a degree, counter-clockwise from three o'clock. Starting
        // at 120 and sweeping 300 degrees ends at 60, which leaves a gap at the top for the stem.
        painter.drawArc(QRectF(4, 5, 16, 16), 120 * 16, 300 * 16);
        painter.drawLine(QPointF(12, 3), QPointF(12, 12));
        break;
    case ShellIcon::route:
        painter.drawLine(QPointF(12, 3), QPointF(12, 21));
        painter.drawPolygon(QPolygonF({QPointF(12, 5), QPointF(20, 5), QPointF(22, 7.5), QPointF(20, 10), QPointF(12, 10)}));
        painter.drawPolygon(QPolygonF({QPointF(12, 12), QPointF(4, 12), QPointF(2, 14.5), QPointF(4, 17), QPointF(12, 17)}));
        break;
    case ShellIcon::sparkles:
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        painter.drawPath(star(QPointF(10, 13), 8));
        painter.drawPath(star(QPointF(19, 5), 3.5));
        painter.drawPath(star(QPointF(19, 19), 2.5));
        break;
    case ShellIcon::receipt:
        painter.drawPolygon(QPolygonF({QPointF(5, 3), QPointF(19, 3), QPointF(19, 21), QPointF(16.5, 19.5), QPointF(14, 21),
                                       QPointF(12, 19.5), QPointF(10, 21), QPointF(7.5, 19.5), QPointF(5, 21)}));
        painter.drawLine(QPointF(8.5, 8), QPointF(15.5, 8));
        painter.drawLine(QPointF(8.5, 12), QPointF(15.5, 12));
        painter.drawLine(QPointF(8.5, 16), QPointF(12.5, 16));
        break;
    case ShellIcon::person:
        painter.drawEllipse(QRectF(8, 3, 8, 8));
        // Only the upper half of the ellipse is drawn, so the shoulders end at y = 20 although the
        // rectangle reaches 27.
        painter.drawArc(QRectF(4, 13, 16, 14), 0, 180 * 16);
        break;
    case ShellIcon::giftCard:
        painter.drawRoundedRect(QRectF(3, 6, 18, 14), 2, 2);
        painter.drawLine(QPointF(3, 11), QPointF(21, 11));
        painter.drawLine(QPointF(12, 6), QPointF(12, 20));
        // The two loops of the bow each leave out the lower quarter facing the middle: this one
        // its lower right, the next its lower left.
        painter.drawArc(QRectF(7, 2, 5, 5), 0, 270 * 16);
        painter.drawArc(QRectF(12, 2, 5, 5), -90 * 16, 270 * 16);
        break;
    case ShellIcon::headset:
        painter.drawArc(QRectF(4, 4, 16, 16), 0, 180 * 16);
        painter.drawRoundedRect(QRectF(3, 12, 4, 7), 1.5, 1.5);
        painter.drawRoundedRect(QRectF(17, 12, 4, 7), 1.5, 1.5);
        painter.drawArc(QRectF(9, 13, 10, 9), 270 * 16, 90 * 16);
        // With the round cap, a single point shows as a dot as wide as the pen.
        painter.drawPoint(QPointF(13, 22));
        break;
    case ShellIcon::moreDots:
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        for (double x : {5.0, 12.0, 19.0})
            painter.drawEllipse(QPointF(x, 12), 2.2, 2.2);
        break;
    case ShellIcon::download:
        painter.drawLine(QPointF(12, 3), QPointF(12, 15));
        painter.drawPolyline(QPolygonF({QPointF(7, 10), QPointF(12, 15), QPointF(17, 10)}));
        painter.drawLine(QPointF(5, 20), QPointF(19, 20));
        break;
    case ShellIcon::systemUpdate:
        painter.drawRoundedRect(QRectF(6, 2, 12, 20), 2, 2);
        painter.drawLine(QPointF(12, 7), QPointF(12, 15));
        painter.drawPolyline(QPolygonF({QPointF(9, 12), QPointF(12, 15), QPointF(15, 12)}));
        break;
    case ShellIcon::installDesktop:
        painter.drawRoundedRect(QRectF(2, 4, 20, 13), 2, 2);
        painter.drawLine(QPointF(8, 21), QPointF(16, 21));
        painter.drawLine(QPointF(12, 7), QPointF(12, 13));
        painter.drawPolyline(QPolygonF({QPointF(9.5, 10.5), QPointF(12, 13), QPointF(14.5, 10.5)}));
        break;
    case ShellIcon::arrowForward:
        painter.drawLine(QPointF(4, 12), QPointF(20, 12));
        painter.drawPolyline(QPolygonF({QPointF(13, 5), QPointF(20, 12), QPointF(13, 19)}));
        break;
    case ShellIcon::checkCircle:
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(2, 2, 20, 20));
        // The pen was switched off for the disc, so the tick needs a new one; it is white whatever
        // colour the caller passes.
        painter.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF({QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 9)}));
        break;
    case ShellIcon::chevron:
        painter.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(16, 12), QPointF(9, 19)}));
        break;
    }
    painter.restore();
}
