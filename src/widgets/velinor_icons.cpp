#include "widgets/velinor_icons.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <functional>

namespace {

using Draw = std::function<void(QPainter &)>;

QPainterPath arcPath(QPointF c, qreal r, qreal startDeg, qreal spanDeg)
{
    QPainterPath p;
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    p.arcMoveTo(box, startDeg);
    p.arcTo(box, startDeg, spanDeg);
    return p;
}

void dot(QPainter &p, QPointF c, qreal r)
{
    p.save();
    p.setBrush(p.pen().color());
    p.setPen(Qt::NoPen);
    p.drawEllipse(c, r, r);
    p.restore();
}

void filled(QPainter &p, const QPainterPath &path)
{
    p.save();
    p.setBrush(p.pen().color());
    p.setPen(Qt::NoPen);
    p.drawPath(path);
    p.restore();
}

void globe(QPainter &p)
{
    p.drawEllipse(QPointF(12, 12), 9, 9);
    p.drawEllipse(QPointF(12, 12), 4, 9);
    p.drawLine(QPointF(3, 12), QPointF(21, 12));
}

void lock(QPainter &p, QPointF origin, qreal s)
{
    p.save();
    p.translate(origin);
    p.scale(s, s);
    filled(p, [] {
        QPainterPath body;
        body.addRoundedRect(QRectF(0, 4, 8, 6), 1, 1);
        return body;
    }());
    p.drawPath(arcPath(QPointF(4, 4), 2.4, 0, 180));
    p.restore();
}

const QHash<QString, Draw> &icons()
{
    static const QHash<QString, Draw> table = {
        {QStringLiteral("public"), globe},
        {QStringLiteral("language"), globe},
        {QStringLiteral("vpn_lock"),
         [](QPainter &p) {
             p.drawPath(arcPath(QPointF(11, 13), 8, 60, 270));
             p.drawEllipse(QPointF(11, 13), 3.5, 8);
             p.drawLine(QPointF(3, 13), QPointF(19, 13));
             lock(p, QPointF(15, 1.5), 0.85);
         }},
        {QStringLiteral("explore"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             QPainterPath needle;
             needle.moveTo(16, 8);
             needle.lineTo(13.4, 13.4);
             needle.lineTo(8, 16);
             needle.lineTo(10.6, 10.6);
             needle.closeSubpath();
             filled(p, needle);
         }},
        {QStringLiteral("health_and_safety"),
         [](QPainter &p) {
             QPainterPath shield;
             shield.moveTo(12, 2.5);
             shield.lineTo(19.5, 5.5);
             shield.cubicTo(19.5, 13, 17, 18.5, 12, 21.5);
             shield.cubicTo(7, 18.5, 4.5, 13, 4.5, 5.5);
             shield.closeSubpath();
             p.drawPath(shield);
             p.drawLine(QPointF(12, 8.5), QPointF(12, 15.5));
             p.drawLine(QPointF(8.5, 12), QPointF(15.5, 12));
         }},
        {QStringLiteral("auto_awesome"),
         [](QPainter &p) {
             const auto star = [&p](QPointF c, qreal r) {
                 QPainterPath s;
                 s.moveTo(c.x(), c.y() - r);
                 s.quadTo(c.x(), c.y(), c.x() + r, c.y());
                 s.quadTo(c.x(), c.y(), c.x(), c.y() + r);
                 s.quadTo(c.x(), c.y(), c.x() - r, c.y());
                 s.quadTo(c.x(), c.y(), c.x(), c.y() - r);
                 filled(p, s);
             };
             star(QPointF(10, 13), 7.5);
             star(QPointF(18.5, 5.5), 3.5);
             star(QPointF(18.5, 18.5), 2.8);
         }},
        {QStringLiteral("business_center"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(3, 7, 18, 13), 2, 2);
             p.drawRoundedRect(QRectF(9, 3.5, 6, 3.5), 1, 1);
             p.drawLine(QPointF(3, 13), QPointF(21, 13));
             dot(p, QPointF(12, 13), 1.4);
         }},
        {QStringLiteral("sports_esports"),
         [](QPainter &p) {
             QPainterPath pad;
             pad.moveTo(7, 6.5);
             pad.lineTo(17, 6.5);
             pad.cubicTo(21, 6.5, 23, 17, 20.5, 18.5);
             pad.cubicTo(18.5, 19.5, 16.5, 15.5, 15, 15);
             pad.lineTo(9, 15);
             pad.cubicTo(7.5, 15.5, 5.5, 19.5, 3.5, 18.5);
             pad.cubicTo(1, 17, 3, 6.5, 7, 6.5);
             p.drawPath(pad);
             p.drawLine(QPointF(6, 10.8), QPointF(10, 10.8));
             p.drawLine(QPointF(8, 8.8), QPointF(8, 12.8));
             dot(p, QPointF(15.5, 9.8), 1.1);
             dot(p, QPointF(17.5, 11.8), 1.1);
         }},
        {QStringLiteral("alt_route"),
         [](QPainter &p) {
             QPainterPath path;
             path.moveTo(12, 21);
             path.lineTo(12, 13);
             path.cubicTo(12, 9, 7, 9, 6, 4);
             path.moveTo(12, 13);
             path.cubicTo(12, 9, 17, 9, 18, 4);
             p.drawPath(path);
             p.drawLine(QPointF(3.5, 6), QPointF(6, 3.5));
             p.drawLine(QPointF(6, 3.5), QPointF(8.5, 6));
             p.drawLine(QPointF(15.5, 6), QPointF(18, 3.5));
             p.drawLine(QPointF(18, 3.5), QPointF(20.5, 6));
         }},
        {QStringLiteral("tune"),
         [](QPainter &p) {
             for (int i = 0; i < 3; ++i) {
                 const qreal y = 6 + i * 6;
                 const qreal knob = i == 1 ? 15 : (i == 0 ? 8 : 11);
                 p.drawLine(QPointF(3, y), QPointF(21, y));
                 p.save();
                 p.setBrush(p.pen().color());
                 p.drawRoundedRect(QRectF(knob - 1.5, y - 3, 3, 6), 1, 1);
                 p.restore();
             }
         }},
        {QStringLiteral("forum"),
         [](QPainter &p) {
             QPainterPath back;
             back.addRoundedRect(QRectF(8, 8, 13, 9), 2, 2);
             back.moveTo(17, 17);
             back.lineTo(19.5, 20.5);
             back.lineTo(19.5, 17);
             p.drawPath(back);
             QPainterPath front;
             front.addRoundedRect(QRectF(3, 3.5, 13, 9), 2, 2);
             front.moveTo(6, 12.5);
             front.lineTo(4, 16);
             front.lineTo(4, 12.5);
             p.save();
             p.setBrush(p.pen().color());
             p.drawPath(front);
             p.restore();
         }},
        {QStringLiteral("code"),
         [](QPainter &p) {
             p.drawPolyline(QPolygonF({QPointF(8.5, 6.5), QPointF(3, 12), QPointF(8.5, 17.5)}));
             p.drawPolyline(QPolygonF({QPointF(15.5, 6.5), QPointF(21, 12), QPointF(15.5, 17.5)}));
         }},
        {QStringLiteral("play_circle"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             QPainterPath tri;
             tri.moveTo(10, 8);
             tri.lineTo(16, 12);
             tri.lineTo(10, 16);
             tri.closeSubpath();
             filled(p, tri);
         }},
        {QStringLiteral("window"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(3.5, 3.5, 17, 17), 2, 2);
             p.drawLine(QPointF(12, 3.5), QPointF(12, 20.5));
             p.drawLine(QPointF(3.5, 12), QPointF(20.5, 12));
         }},
        {QStringLiteral("block"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawLine(QPointF(5.6, 5.6), QPointF(18.4, 18.4));
         }},
        {QStringLiteral("north_east"),
         [](QPainter &p) {
             p.drawLine(QPointF(6, 18), QPointF(18, 6));
             p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(18, 6), QPointF(18, 15)}));
         }},
        {QStringLiteral("bookmark"),
         [](QPainter &p) {
             QPainterPath path;
             path.moveTo(6, 3.5);
             path.lineTo(18, 3.5);
             path.lineTo(18, 20.5);
             path.lineTo(12, 16.5);
             path.lineTo(6, 20.5);
             path.closeSubpath();
             p.drawPath(path);
         }},
        {QStringLiteral("delete"),
         [](QPainter &p) {
             p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
             p.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9.5, 3.5), QPointF(14.5, 3.5), QPointF(15, 6.5)}));
             QPainterPath can;
             can.moveTo(6, 6.5);
             can.lineTo(7, 20.5);
             can.lineTo(17, 20.5);
             can.lineTo(18, 6.5);
             p.drawPath(can);
             p.drawLine(QPointF(10, 10), QPointF(10, 17));
             p.drawLine(QPointF(14, 10), QPointF(14, 17));
         }},
        {QStringLiteral("check"),
         [](QPainter &p) { p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19.5, 7)})); }},
        {QStringLiteral("chevron_right"),
         [](QPainter &p) { p.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)})); }},
        {QStringLiteral("arrow_back"),
         [](QPainter &p) {
             p.drawLine(QPointF(4.5, 12), QPointF(20, 12));
             p.drawPolyline(QPolygonF({QPointF(11, 5.5), QPointF(4.5, 12), QPointF(11, 18.5)}));
         }},
        {QStringLiteral("check_circle"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
             p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.5, 15.5), QPointF(16.5, 9)}));
         }},
        {QStringLiteral("settings_ethernet"),
         [](QPainter &p) {
             p.drawPolyline(QPolygonF({QPointF(7, 7), QPointF(2.5, 12), QPointF(7, 17)}));
             p.drawPolyline(QPolygonF({QPointF(17, 7), QPointF(21.5, 12), QPointF(17, 17)}));
             dot(p, QPointF(8.5, 12), 1.3);
             dot(p, QPointF(12, 12), 1.3);
             dot(p, QPointF(15.5, 12), 1.3);
         }},
        {QStringLiteral("dns"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(3.5, 4, 17, 6.5), 1.5, 1.5);
             p.drawRoundedRect(QRectF(3.5, 13.5, 17, 6.5), 1.5, 1.5);
             dot(p, QPointF(7, 7.25), 1.2);
             dot(p, QPointF(7, 16.75), 1.2);
         }},
        {QStringLiteral("telegram"),
         [](QPainter &p) {
             QPainterPath plane;
             plane.moveTo(21, 3.5);
             plane.lineTo(2.5, 11);
             plane.lineTo(9, 13.5);
             plane.lineTo(17.5, 6.5);
             plane.lineTo(11, 15);
             plane.lineTo(11, 20.5);
             plane.lineTo(14, 16.5);
             plane.lineTo(18, 19.5);
             plane.closeSubpath();
             filled(p, plane);
         }},
        {QStringLiteral("open_in_browser"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
             p.drawLine(QPointF(3, 8.5), QPointF(21, 8.5));
             p.drawLine(QPointF(12, 18), QPointF(12, 11.5));
             p.drawPolyline(QPolygonF({QPointF(9, 14.5), QPointF(12, 11.5), QPointF(15, 14.5)}));
         }},
        {QStringLiteral("content_copy"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(8.5, 7.5, 12, 14), 2, 2);
             p.drawPolyline(QPolygonF({QPointF(15.5, 3), QPointF(5.5, 3), QPointF(3.5, 5), QPointF(3.5, 17)}));
         }},
        {QStringLiteral("password"),
         [](QPainter &p) {
             const auto star = [&p](qreal x) {
                 p.drawLine(QPointF(x, 8), QPointF(x, 14));
                 p.drawLine(QPointF(x - 2.6, 9.5), QPointF(x + 2.6, 12.5));
                 p.drawLine(QPointF(x - 2.6, 12.5), QPointF(x + 2.6, 9.5));
             };
             star(5.5);
             star(12);
             star(18.5);
             p.drawLine(QPointF(2.5, 18.5), QPointF(21.5, 18.5));
         }},
    };
    return table;
}

} // namespace

bool VelinorIcons::has(const QString &name) { return icons().contains(name); }

void VelinorIcons::paint(QPainter &painter, const QRectF &box, const QString &name, const QColor &color)
{
    const auto it = icons().constFind(name);
    if (it == icons().constEnd() || box.isEmpty())
        return;
    const qreal side = std::min(box.width(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    it.value()(painter);
    painter.restore();
}

QPixmap VelinorIcons::pixmap(const QString &name, int size, const QColor &color, qreal devicePixelRatio)
{
    QPixmap pm(QSize(size, size) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter painter(&pm);
    paint(painter, QRectF(0, 0, size, size), name, color);
    return pm;
}

QIcon VelinorIcons::icon(const QString &name, int size, const QColor &color)
{
    QIcon icon;
    icon.addPixmap(pixmap(name, size, color, 1.0));
    icon.addPixmap(pixmap(name, size, color, 2.0));
    return icon;
}
