/*
 * Draws named line icons with vector strokes on a 24 by 24 grid and hands them out as pixmaps,
 * icons and padded button icons. A static table maps a name to a drawing function; paint() looks
 * the name up, scales the grid to the target box and sets the pen, so the drawings hold neither
 * size nor colour of their own. Solid parts take their fill from the pen's colour, which is why
 * the helpers read it before switching the pen off. pixmap() and setButtonIcon() both render
 * through paint() and keep the outcome in the global QPixmapCache under separate key prefixes.
 */
#include "widgets/velinor_icons.h"

#include <QAbstractButton>

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QtMath>
#include <functional>

namespace {

using Draw = std::function<void(QPainter &)>;

// Outline mirrored about x = 12, with shoulders at x 4.5 and 19.5 and the tip at y 21.5.
// closeSubpath draws the last edge, from the left shoulder up to the top point. Several icons put
// a symbol inside it, so a change here moves them together.
QPainterPath shieldPath()
{
    QPainterPath shield;
    shield.moveTo(12, 2.5);
    shield.lineTo(19.5, 5.5);
    shield.cubicTo(19.5, 13, 17, 18.5, 12, 21.5);
    shield.cubicTo(7, 18.5, 4.5, 13, 4.5, 5.5);
    shield.closeSubpath();
    return shield;
}

// Angles are in degrees, counted counterclockwise from three o'clock as Qt does, though y grows
// downwards. A start of 0 with a span of 180 is therefore the upper half of the circle, and 180
// with 180 the lower half.
QPainterPath arcPath(QPointF c, qreal r, qreal startDeg, qreal spanDeg)
{
    QPainterPath p;
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    // Moves to the arc's start first; arcTo alone would draw a line there from the path's current
    // position, (0, 0).
    p.arcMoveTo(box, startDeg);
    p.arcTo(box, startDeg, spanDeg);
    return p;
}

// A path through `points` in order, closed back to the first when `closed`.
QPainterPath polyPath(std::initializer_list<QPointF> points, bool closed = false)
{
    QPainterPath path;
    for (const QPointF &point : points) {
        // The first point has to be a move, otherwise the path would begin with a line from the
        // origin.
        if (path.elementCount() == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    // Closing joins the last corner like the others, where an open path ends in two caps.
    if (closed)
        path.closeSubpath();
    return path;
}

// A solid disc of exactly radius r: the outline is off, because the usual 2-unit pen would add 1
// unit all round.
void dot(QPainter &p, QPointF c, qreal r)
{
    p.save();
    // Reads the colour before the pen is replaced, since setPen(Qt::NoPen) installs a fresh pen
    // that has lost it.
    p.setBrush(p.pen().color());
    p.setPen(Qt::NoPen);
    p.drawEllipse(c, r, r);
    p.restore();
}

// Fills a path in the pen's colour with no outline, so the shape keeps its exact coordinates. Save
// and restore give the following strokes their pen and empty brush back.
void filled(QPainter &p, const QPainterPath &path)
{
    p.save();
    p.setBrush(p.pen().color());
    p.setPen(Qt::NoPen);
    p.drawPath(path);
    p.restore();
}

// A circle of radius 9, a narrow ellipse as the meridian and an equator from x 3 to 21, the
// circle's own edges. Two table names share it.
void globe(QPainter &p)
{
    p.drawEllipse(QPointF(12, 12), 9, 9);
    p.drawEllipse(QPointF(12, 12), 4, 9);
    p.drawLine(QPointF(3, 12), QPointF(21, 12));
}

// An open eye: the lid outline and the pupil.
void eye(QPainter &p)
{
    // The curves do not reach their control points: with controls at y 5 the lid peaks at (12 + 15
    // + 15 + 12) / 8 = 6.75, and the lower one bottoms out at 17.25.
    QPainterPath lid;
    lid.moveTo(2, 12);
    lid.cubicTo(6, 5, 18, 5, 22, 12);
    lid.cubicTo(18, 19, 6, 19, 2, 12);
    p.drawPath(lid);
    p.drawEllipse(QPointF(12, 12), 3, 3);
}

// A small padlock for use as a badge, with its top left at `origin` and sizes multiplied by `s`.
// The scale applies to the pen too, so at 0.85 the shackle's 2-unit stroke becomes 1.7. There the
// body covers x 15 to 21.8 and y 4.9 to 10 for an origin of (15, 1.5).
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

// The table is built on the first call and stays unchanged, so references and iterators into it
// remain valid. A drawing may assume a 24-unit grid, a round 2-unit pen in the icon's colour and
// no brush, which paint() sets up. Names must be unique, as a hash keeps one value per key.
const QHash<QString, Draw> &icons()
{
    static const QHash<QString, Draw> table = {
        {QStringLiteral("public"), globe},
        {QStringLiteral("language"), globe},
        {QStringLiteral("vpn_lock"),
         [](QPainter &p) {
             // The arc runs from 60 to 330 degrees, leaving the right and upper right open for the
             // padlock drawn last.
             p.drawPath(arcPath(QPointF(11, 13), 8, 60, 270));
             p.drawEllipse(QPointF(11, 13), 3.5, 8);
             p.drawLine(QPointF(3, 13), QPointF(19, 13));
             lock(p, QPointF(15, 1.5), 0.85);
         }},
        {QStringLiteral("explore"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             // The needle's corners mirror through the centre: (16, 8) faces (8, 16), and (13.4,
             // 13.4) faces (10.6, 10.6).
             filled(p, polyPath({QPointF(16, 8), QPointF(13.4, 13.4), QPointF(8, 16), QPointF(10.6, 10.6)}, true));
         }},
        {QStringLiteral("health_and_safety"),
         [](QPainter &p) {
             p.drawPath(shieldPath());
             p.drawLine(QPointF(12, 8.5), QPointF(12, 15.5));
             p.drawLine(QPointF(8.5, 12), QPointF(15.5, 12));
         }},
        // Account screens.
        {QStringLiteral("verified_user"),
         [](QPainter &p) {
             p.drawPath(shieldPath());
             p.drawPolyline(QPolygonF({QPointF(8.5, 12), QPointF(11, 14.5), QPointF(15.5, 9.5)}));
         }},
        {QStringLiteral("shield"),
         [](QPainter &p) {
             p.drawPath(shieldPath());
         }},
        {QStringLiteral("person_outline"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 8), 4, 4);
             // The curve peaks at y 16.375, below the head, which ends at y 12; closing the path
             // adds the flat base at y 20.5.
             p.drawPath([] {
                 QPainterPath body;
                 body.moveTo(4, 20.5);
                 body.cubicTo(4, 15, 20, 15, 20, 20.5);
                 body.closeSubpath();
                 return body;
             }());
         }},
        {QStringLiteral("shopping_bag"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(4, 7.5, 16, 13), 2, 2);
             // The upper half circle stands on the bag's top edge from x 8.5 to 15.5. The one
             // below starts at 180 degrees and so sags, down to y 14.5.
             p.drawPath(arcPath(QPointF(12, 7.5), 3.5, 0, 180));
             p.drawPath(arcPath(QPointF(12, 11), 3.5, 180, 180));
         }},
        {QStringLiteral("card_giftcard"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(3, 7.5, 18, 13), 2, 2);
             p.drawLine(QPointF(3, 12.5), QPointF(21, 12.5));
             p.drawLine(QPointF(12, 7.5), QPointF(12, 20.5));
             // Both loops of the bow rest on the box's top edge, 5.5 + 2 = 7.5, and touch at x =
             // 12.
             p.drawEllipse(QPointF(9.5, 5.5), 2.5, 2);
             p.drawEllipse(QPointF(14.5, 5.5), 2.5, 2);
         }},
        {QStringLiteral("headset_mic"),
         [](QPainter &p) {
             // The band ends at (4, 12) and (20, 12), on the top edges of the two ear cups, so it
             // needs no connecting lines.
             p.drawPath(arcPath(QPointF(12, 12), 8, 0, 180));
             p.drawRoundedRect(QRectF(3, 12, 4, 6.5), 1.5, 1.5);
             p.drawRoundedRect(QRectF(17, 12, 4, 6.5), 1.5, 1.5);
             QPainterPath mic;
             // Starts at the bottom middle of the right cup and curves in under the chin.
             mic.moveTo(19, 18.5);
             mic.cubicTo(19, 21, 16, 21.5, 13, 21.5);
             p.drawPath(mic);
         }},
        {QStringLiteral("info_outline"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawLine(QPointF(12, 11), QPointF(12, 17));
             // The stem's round cap reaches up to y 10 and the dot ends at 8.8, so 1.2 units keep
             // them apart.
             dot(p, QPointF(12, 7.5), 1.3);
         }},
        {QStringLiteral("rocket_launch"),
         [](QPainter &p) {
             // The hull runs out from the nose and back to the same point, so it looks closed
             // without closeSubpath; the round caps cover the meeting point.
             QPainterPath body;
             body.moveTo(20.5, 3.5);
             body.cubicTo(14, 3.5, 9.5, 8, 8, 14);
             body.lineTo(10, 16);
             body.cubicTo(16, 14.5, 20.5, 10, 20.5, 3.5);
             p.drawPath(body);
             p.drawEllipse(QPointF(15, 9), 1.6, 1.6);
             // The two fins are open polylines whose ends sit on or near the hull, leaving the
             // hull's stroke to close them.
             p.drawPolyline(QPolygonF({QPointF(9, 10), QPointF(5, 10.5), QPointF(3.5, 13.5), QPointF(8, 13.5)}));
             p.drawPolyline(QPolygonF({QPointF(14, 15), QPointF(13.5, 19), QPointF(10.5, 20.5), QPointF(10.5, 16)}));
             p.drawLine(QPointF(6.5, 17.5), QPointF(4, 20));
         }},
        {QStringLiteral("system_update"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(6, 2.5, 12, 19), 2, 2);
             p.drawLine(QPointF(12, 7), QPointF(12, 15));
             p.drawPolyline(QPolygonF({QPointF(9, 12), QPointF(12, 15), QPointF(15, 12)}));
         }},
        {QStringLiteral("logout"),
         [](QPainter &p) {
             // The frame is open on its right side so that the arrow can start inside at x 9.5 and
             // leave at x 20.5.
             p.drawPolyline(QPolygonF({QPointF(12, 4), QPointF(4.5, 4), QPointF(4.5, 20), QPointF(12, 20)}));
             p.drawLine(QPointF(9.5, 12), QPointF(20.5, 12));
             p.drawPolyline(QPolygonF({QPointF(16.5, 8), QPointF(20.5, 12), QPointF(16.5, 16)}));
         }},
        {QStringLiteral("key"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(7.5, 12), 4, 4);
             // The shaft starts at 7.5 + 4 = 11.5, the ring's right edge, so no line crosses the
             // hole.
             p.drawLine(QPointF(11.5, 12), QPointF(21, 12));
             p.drawLine(QPointF(17.5, 12), QPointF(17.5, 15.5));
             p.drawLine(QPointF(20.5, 12), QPointF(20.5, 15));
         }},
        {QStringLiteral("qr_code"),
         [](QPainter &p) {
             p.drawRect(QRectF(3.5, 3.5, 6.5, 6.5));
             p.drawRect(QRectF(14, 3.5, 6.5, 6.5));
             p.drawRect(QRectF(3.5, 14, 6.5, 6.5));
             // The first three dots sit at the centres of their squares, such as 3.5 + 6.5 / 2 =
             // 6.75. The other five fill the free quarter as a cross-shaped group around (17.25,
             // 17.25).
             dot(p, QPointF(6.75, 6.75), 1.2);
             dot(p, QPointF(17.25, 6.75), 1.2);
             dot(p, QPointF(6.75, 17.25), 1.2);
             dot(p, QPointF(15, 15), 1.2);
             dot(p, QPointF(19.5, 15), 1.2);
             dot(p, QPointF(15, 19.5), 1.2);
             dot(p, QPointF(19.5, 19.5), 1.2);
             dot(p, QPointF(17.25, 17.25), 1.2);
         }},
        {QStringLiteral("share"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(17.5, 5.5), 2.5, 2.5);
             p.drawEllipse(QPointF(6.5, 12), 2.5, 2.5);
             p.drawEllipse(QPointF(17.5, 18.5), 2.5, 2.5);
             // The links stop at the circles' edges: (8.7, 10.7) lies about 2.56 from the centre
             // (6.5, 12), whose radius is 2.5. Lines between centres would show inside the rings.
             p.drawLine(QPointF(8.7, 10.7), QPointF(15.3, 6.8));
             p.drawLine(QPointF(8.7, 13.3), QPointF(15.3, 17.2));
         }},
        {QStringLiteral("live_tv"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(2.5, 6.5, 19, 14), 2, 2);
             p.drawPolyline(QPolygonF({QPointF(8, 2.5), QPointF(12, 6.5), QPointF(16, 2.5)}));
             filled(p, polyPath({QPointF(10, 10.5), QPointF(15, 13.5), QPointF(10, 16.5)}, true));
         }},
        {QStringLiteral("input"),
         [](QPainter &p) {
             // The frame's left side is missing between y 5 and 19, which lets the arrow enter at
             // y 12.
             p.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(9, 3.5), QPointF(20.5, 3.5), QPointF(20.5, 20.5),
                                       QPointF(9, 20.5), QPointF(9, 19)}));
             p.drawLine(QPointF(3, 12), QPointF(15, 12));
             p.drawPolyline(QPolygonF({QPointF(11.5, 8.5), QPointF(15, 12), QPointF(11.5, 15.5)}));
         }},
        {QStringLiteral("hub"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 2.5, 2.5);
             const QPointF ends[] = {QPointF(12, 3.5), QPointF(4.5, 17), QPointF(19.5, 17)};
             for (const QPointF &end : ends) {
                 p.drawEllipse(end, 2, 2);
                 // Trims the spoke at both circles by stepping along the direction d / len. For
                 // the top end d is (0, -8.5) and len 8.5, so the line runs from y 12 - 2.5 = 9.5
                 // to y 3.5 + 2 = 5.5. An end placed on the centre would divide by zero.
                 const QPointF d = end - QPointF(12, 12);
                 const qreal len = std::hypot(d.x(), d.y());
                 p.drawLine(QPointF(12, 12) + d * (2.5 / len), end - d * (2 / len));
             }
         }},
        {QStringLiteral("add_circle_outline"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawLine(QPointF(12, 7.5), QPointF(12, 16.5));
             p.drawLine(QPointF(7.5, 12), QPointF(16.5, 12));
         }},
        {QStringLiteral("link"),
         [](QPainter &p) {
             // A corner radius of 4 is half the height of 8, which turns the ends into half
             // circles. The two links overlap by one unit, x 11.5 to 12.5.
             p.drawRoundedRect(QRectF(2.5, 8, 10, 8), 4, 4);
             p.drawRoundedRect(QRectF(11.5, 8, 10, 8), 4, 4);
         }},
        {QStringLiteral("visibility"), eye},
        {QStringLiteral("visibility_off"),
         [](QPainter &p) {
             // Reuses the open eye and adds the slash, so the pair keeps its shape when the icon
             // is toggled.
             eye(p);
             p.drawLine(QPointF(4, 3.5), QPointF(20, 20.5));
         }},
        {QStringLiteral("expand_more"),
         [](QPainter &p) { p.drawPolyline(QPolygonF({QPointF(6, 9.5), QPointF(12, 15.5), QPointF(18, 9.5)})); }},
        {QStringLiteral("auto_awesome"),
         [](QPainter &p) {
             // The centre serves as the control point of the four curves, which pulls the sides
             // inwards. The middle of a side lies r / 4 from the centre on both axes, 1.875 for
             // the largest star.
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
             // The outline is mirrored about x = 12, so a change to a point at x needs its partner
             // at 24 - x changed as well. It ends on its starting point.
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
             // A second subpath goes back to the fork at (12, 13), so the right branch leaves the
             // same stem as the left one.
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
                 // Rows lie at y 6, 12 and 18, with their knobs at x 8, 15 and 11 so that the
                 // sliders look set differently.
                 const qreal knob = i == 1 ? 15 : (i == 0 ? 8 : 11);
                 p.drawLine(QPointF(3, y), QPointF(21, y));
                 p.save();
                 // Unlike in filled(), the pen stays on here, so a 3 by 6 knob comes out 5 by 8
                 // with its stroke.
                 p.setBrush(p.pen().color());
                 p.drawRoundedRect(QRectF(knob - 1.5, y - 3, 3, 6), 1, 1);
                 p.restore();
             }
         }},
        {QStringLiteral("forum"),
         [](QPainter &p) {
             // The order matters: the front bubble is painted solid afterwards and covers the
             // lines of this one where they overlap, x 8 to 16 and y 8 to 12.5.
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
             // Fill and stroke are both wanted, hence the brush is set by hand and put back for
             // the sake of later drawing.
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
             // The triangle's centre of mass is at ((10 + 16 + 10) / 3, 12) = (12, 12), so it
             // looks centred in the ring though its box is not.
             filled(p, polyPath({QPointF(10, 8), QPointF(16, 12), QPointF(10, 16)}, true));
         }},
        // Account screens: payment methods, features, actions.
        {QStringLiteral("credit_card"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(2.5, 5, 19, 14), 2, 2);
             p.drawLine(QPointF(2.5, 9.5), QPointF(21.5, 9.5));
             p.drawLine(QPointF(6, 15), QPointF(10, 15));
         }},
        {QStringLiteral("bolt"),
         [](QPainter &p) {
             // The six corners mirror through (12, 12): (13.5, 2.5) faces (10.5, 21.5), for
             // example. Moving one means moving its partner.
             filled(p, polyPath({QPointF(13.5, 2.5), QPointF(5.5, 13.5), QPointF(11.5, 13.5), QPointF(10.5, 21.5),
                                 QPointF(18.5, 10.5), QPointF(12.5, 10.5)}, true));
         }},
        {QStringLiteral("currency_bitcoin"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
             QPainterPath b;
             // Three subpaths: upper bowl, lower bowl and the upright. The lower bowl bulges to
             // about x 16, the upper to about 15.5, as in the letter.
             b.moveTo(9.5, 7.5);
             b.lineTo(13.5, 7.5);
             b.cubicTo(16.2, 7.5, 16.2, 11.7, 13.5, 11.7);
             b.lineTo(9.5, 11.7);
             b.moveTo(13.5, 11.7);
             b.cubicTo(16.8, 11.7, 16.8, 16.5, 13.5, 16.5);
             b.lineTo(9.5, 16.5);
             b.moveTo(9.5, 7.5);
             b.lineTo(9.5, 16.5);
             p.drawPath(b);
             p.drawLine(QPointF(11, 5.5), QPointF(11, 7.5));
             p.drawLine(QPointF(11, 16.5), QPointF(11, 18.5));
         }},
        {QStringLiteral("all_inclusive"),
         [](QPainter &p) {
             QPainterPath loop;
             // One stroke that passes the centre twice. Its control points, (9, 7) with (15, 17)
             // and (9, 17) with (15, 7), lie on straight lines through (12, 12), so the crossing
             // has no kink.
             loop.moveTo(12, 12);
             loop.cubicTo(9, 7, 3, 7.5, 3, 12);
             loop.cubicTo(3, 16.5, 9, 17, 12, 12);
             loop.cubicTo(15, 7, 21, 7.5, 21, 12);
             loop.cubicTo(21, 16.5, 15, 17, 12, 12);
             p.drawPath(loop);
         }},
        {QStringLiteral("autorenew"),
         [](QPainter &p) {
             // The arcs cover 100 to 250 and 280 to 430 degrees, the latter being 70 after a full
             // turn, which leaves two gaps of 30 degrees. The second arrowhead is the first one
             // turned by half a circle.
             p.drawPath(arcPath(QPointF(12, 12), 7.5, 100, 150));
             p.drawPath(arcPath(QPointF(12, 12), 7.5, 280, 150));
             p.drawPolyline(QPolygonF({QPointF(4.2, 10.2), QPointF(5.3, 13.8), QPointF(8.5, 11.8)}));
             p.drawPolyline(QPolygonF({QPointF(19.8, 13.8), QPointF(18.7, 10.2), QPointF(15.5, 12.2)}));
         }},
        {QStringLiteral("settings"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 3, 3);
             // Eight teeth, 45 degrees apart, run from the inner ring at radius 6.5 out to radius
             // 9. The first goes from (18.5, 12) to (21, 12).
             for (int i = 0; i < 8; ++i) {
                 const qreal a = qDegreesToRadians(45.0 * i);
                 p.drawLine(QPointF(12 + 6.5 * qCos(a), 12 + 6.5 * qSin(a)), QPointF(12 + 9 * qCos(a), 12 + 9 * qSin(a)));
             }
             p.drawEllipse(QPointF(12, 12), 6.5, 6.5);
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
             // The bar's ends are 6.4 from the centre on both axes, about 9.05 along the diagonal,
             // and so land on the ring of radius 9.
             p.drawLine(QPointF(5.6, 5.6), QPointF(18.4, 18.4));
         }},
        {QStringLiteral("info"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
             dot(p, QPointF(12, 7.8), 1.2);
         }},
        {QStringLiteral("add"),
         [](QPainter &p) {
             p.drawLine(QPointF(12, 5), QPointF(12, 19));
             p.drawLine(QPointF(5, 12), QPointF(19, 12));
         }},
        {QStringLiteral("bookmark_add"),
         [](QPainter &p) {
             // The ribbon is left open at its upper right corner, between (13, 3.5) and (17, 11),
             // to make room for the plus.
             p.drawPath(polyPath({QPointF(13, 3.5), QPointF(5, 3.5), QPointF(5, 20.5), QPointF(11, 16.5),
                                  QPointF(17, 20.5), QPointF(17, 11)}));
             p.drawLine(QPointF(19, 2.5), QPointF(19, 8.5));
             p.drawLine(QPointF(16, 5.5), QPointF(22, 5.5));
         }},
        {QStringLiteral("route"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(6, 18.5), 2.5, 2.5);
             p.drawEllipse(QPointF(18, 5.5), 2.5, 2.5);
             QPainterPath path;
             // The path starts at 6 + 2.5 = 8.5 and ends at 18 - 2.5 = 15.5, the edges of the two
             // end circles, so it does not cut into them.
             path.moveTo(8.5, 18.5);
             path.lineTo(15, 18.5);
             path.cubicTo(19, 18.5, 19, 12, 15, 12);
             path.lineTo(9, 12);
             path.cubicTo(5, 12, 5, 5.5, 9, 5.5);
             path.lineTo(15.5, 5.5);
             p.drawPath(path);
         }},
        {QStringLiteral("search"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(10, 10), 6, 6);
             p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
         }},
        {QStringLiteral("refresh"),
         [](QPainter &p) {
             // Runs from 60 degrees round to 360, leaving the upper right sixth open. The arc
             // starts near (15.75, 5.5), where the arrowhead's corner sits.
             p.drawPath(arcPath(QPointF(12, 12), 7.5, 60, 300));
             p.drawPolyline(QPolygonF({QPointF(15, 3.5), QPointF(16, 5.5), QPointF(13.5, 7)}));
         }},
        {QStringLiteral("apps"),
         [](QPainter &p) {
             // Columns and rows fall at 5.5, 12 and 18.5, which centres the nine dots on the grid.
             for (int row = 0; row < 3; ++row) {
                 for (int col = 0; col < 3; ++col)
                     dot(p, QPointF(5.5 + col * 6.5, 5.5 + row * 6.5), 1.9);
             }
         }},
        {QStringLiteral("open_in_full"),
         [](QPainter &p) {
             p.drawPolyline(QPolygonF({QPointF(14, 4), QPointF(20, 4), QPointF(20, 10)}));
             p.drawLine(QPointF(20, 4), QPointF(13.5, 10.5));
             p.drawPolyline(QPolygonF({QPointF(10, 20), QPointF(4, 20), QPointF(4, 14)}));
             p.drawLine(QPointF(4, 20), QPointF(10.5, 13.5));
         }},
        {QStringLiteral("menu"),
         [](QPainter &p) {
             for (qreal y : {6.5, 12.0, 17.5})
                 p.drawLine(QPointF(4, y), QPointF(20, y));
         }},
        {QStringLiteral("send"),
         [](QPainter &p) {
             // The fourth corner, (5.5, 12), is set in from the left edge at x 3 and makes the
             // notch in the tail.
             filled(p, polyPath({QPointF(3, 4), QPointF(21, 12), QPointF(3, 20), QPointF(5.5, 12)}, true));
         }},
        {QStringLiteral("attach_file"),
         [](QPainter &p) {
             QPainterPath clip;
             // A single wire coiling inwards through half circles 9, 6 and 3 units wide. Negative
             // spans turn clockwise on screen: the first arc goes from (16.5, 16.5) under to (7.5,
             // 16.5). Where a line stops short of the next arc, as at y 6 before 5.5, arcTo joins
             // them.
             clip.moveTo(16.5, 7);
             clip.lineTo(16.5, 16.5);
             clip.arcTo(QRectF(7.5, 12, 9, 9), 0, -180);
             clip.lineTo(7.5, 6);
             clip.arcTo(QRectF(7.5, 2.5, 6, 6), 180, -180);
             clip.lineTo(13.5, 16);
             clip.arcTo(QRectF(10.5, 14.5, 3, 3), 0, -180);
             clip.lineTo(10.5, 7);
             p.drawPath(clip);
         }},
        {QStringLiteral("hourglass_empty"),
         [](QPainter &p) {
             p.drawLine(QPointF(6, 3), QPointF(18, 3));
             p.drawLine(QPointF(6, 21), QPointF(18, 21));
             // The left and right walls are separate paths that meet at the waist, (12, 12); the
             // two bars close top and bottom.
             p.drawPath(polyPath({QPointF(7.5, 3), QPointF(7.5, 7), QPointF(12, 12), QPointF(7.5, 17),
                                  QPointF(7.5, 21)}));
             p.drawPath(polyPath({QPointF(16.5, 3), QPointF(16.5, 7), QPointF(12, 12), QPointF(16.5, 17),
                                  QPointF(16.5, 21)}));
         }},
        {QStringLiteral("download"),
         [](QPainter &p) {
             p.drawLine(QPointF(12, 3.5), QPointF(12, 15));
             p.drawPolyline(QPolygonF({QPointF(7, 10), QPointF(12, 15), QPointF(17, 10)}));
             p.drawLine(QPointF(5, 20), QPointF(19, 20));
         }},
        {QStringLiteral("lock"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(5, 10.5, 14, 10), 2, 2);
             // Left leg, arc and right leg are separate strokes that share end points at x 8 and
             // 16, y 7; round caps hide the joints.
             p.drawPath(polyPath({QPointF(8, 10.5), QPointF(8, 7)}));
             p.drawPath(arcPath(QPointF(12, 7), 4, 0, 180));
             p.drawLine(QPointF(16, 7), QPointF(16, 10.5));
             dot(p, QPointF(12, 15.5), 1.4);
         }},
        {QStringLiteral("broken_image"),
         [](QPainter &p) {
             // The upper and lower pieces have the same zigzag, 4.5 units apart: y 11 against 15.5
             // at the edges, 14 against 18.5 at x 8. Keep both in step to keep the crack even.
             p.drawPath(polyPath({QPointF(4, 12), QPointF(4, 4), QPointF(20, 4), QPointF(20, 11), QPointF(16, 14),
                                  QPointF(12, 11), QPointF(8, 14), QPointF(4, 11)}));
             p.drawPath(polyPath({QPointF(4, 15.5), QPointF(8, 18.5), QPointF(12, 15.5), QPointF(16, 18.5),
                                  QPointF(20, 15.5), QPointF(20, 20), QPointF(4, 20), QPointF(4, 15.5)}));
         }},
        {QStringLiteral("chat_bubble_outline"),
         [](QPainter &p) {
             QPainterPath bubble;
             bubble.addRoundedRect(QRectF(3.5, 4, 17, 12.5), 2.5, 2.5);
             p.drawPath(bubble);
             // The tail starts and ends on the bubble's lower edge, y 16.5, and the edge itself
             // serves as its third side.
             p.drawPath(polyPath({QPointF(7, 16.5), QPointF(7, 20.5), QPointF(11.5, 16.5)}));
         }},
        {QStringLiteral("close"),
         [](QPainter &p) {
             p.drawLine(QPointF(6, 6), QPointF(18, 18));
             p.drawLine(QPointF(18, 6), QPointF(6, 18));
         }},
        {QStringLiteral("folder_open"),
         [](QPainter &p) {
             // The back of the folder stays open and stops at y 10.5, where the slanted front flap
             // begins.
             p.drawPath(polyPath({QPointF(3, 19), QPointF(3, 5), QPointF(9, 5), QPointF(11, 7.5), QPointF(19, 7.5),
                                  QPointF(19, 10.5)}));
             p.drawPath(polyPath({QPointF(3, 19), QPointF(6, 10.5), QPointF(21.5, 10.5), QPointF(18.5, 19)}, true));
         }},
        {QStringLiteral("edit"),
         [](QPainter &p) {
             p.drawPath(polyPath({QPointF(4, 20), QPointF(5, 15.5), QPointF(15.5, 5), QPointF(19, 8.5),
                                  QPointF(8.5, 19)}, true));
             p.drawLine(QPointF(13, 7.5), QPointF(16.5, 11));
         }},
        {QStringLiteral("north_east"),
         [](QPainter &p) {
             p.drawLine(QPointF(6, 18), QPointF(18, 6));
             p.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(18, 6), QPointF(18, 15)}));
         }},
        {QStringLiteral("bookmark"),
         [](QPainter &p) {
             p.drawPath(polyPath({QPointF(6, 3.5), QPointF(18, 3.5), QPointF(18, 20.5), QPointF(12, 16.5),
                                  QPointF(6, 20.5)}, true));
         }},
        {QStringLiteral("delete"),
         [](QPainter &p) {
             p.drawLine(QPointF(4, 6.5), QPointF(20, 6.5));
             p.drawPolyline(QPolygonF({QPointF(9, 6.5), QPointF(9.5, 3.5), QPointF(14.5, 3.5), QPointF(15, 6.5)}));
             // The bin is open at the top because the lid's line at y 6.5 already closes it.
             p.drawPath(polyPath({QPointF(6, 6.5), QPointF(7, 20.5), QPointF(17, 20.5), QPointF(18, 6.5)}));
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
             // The two units are 6.5 high and the dots sit at their mid-heights, 4 + 3.25 = 7.25
             // and 13.5 + 3.25 = 16.75.
             p.drawRoundedRect(QRectF(3.5, 4, 17, 6.5), 1.5, 1.5);
             p.drawRoundedRect(QRectF(3.5, 13.5, 17, 6.5), 1.5, 1.5);
             dot(p, QPointF(7, 7.25), 1.2);
             dot(p, QPointF(7, 16.75), 1.2);
         }},
        // Server picker: latency checks and an unreachable source.
        {QStringLiteral("network_check"),
         [](QPainter &p) {
             // Both scale arcs are centred on straight up: 20 + 140 / 2 and 30 + 120 / 2 give 90
             // degrees.
             p.drawPath(arcPath(QPointF(12, 15), 10, 20, 140));
             p.drawPath(arcPath(QPointF(12, 15), 6, 30, 120));
             p.drawLine(QPointF(12, 15.5), QPointF(16.5, 8.5));
             dot(p, QPointF(12, 15.5), 1.6);
             p.drawLine(QPointF(5, 20.5), QPointF(19, 20.5));
         }},
        {QStringLiteral("cloud_off"),
         [](QPainter &p) {
             QPainterPath cloud;
             // The outline is left open along its base between x 9 and 19; the slash crosses the
             // base's height at x 18.5, inside that opening.
             cloud.moveTo(9, 18.5);
             cloud.lineTo(6.5, 18.5);
             cloud.cubicTo(2.5, 18.5, 2.5, 12.5, 6.5, 12.2);
             cloud.cubicTo(7, 6, 15.5, 5, 17.2, 10.3);
             cloud.cubicTo(21.5, 10.6, 22, 16.5, 19, 18);
             p.drawPath(cloud);
             p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
         }},
        // Home screen: connect control, cards and presets.
        {QStringLiteral("power_settings_new"),
         [](QPainter &p) {
             // From 125 degrees a span of 290 ends at 415, which is 55. The gap of 70 degrees is
             // thus centred on 90, where the upright line passes through.
             p.drawPath(arcPath(QPointF(12, 13), 8, 125, 290));
             p.drawLine(QPointF(12, 3), QPointF(12, 12));
         }},
        {QStringLiteral("stop"),
         [](QPainter &p) {
             filled(p, [] {
                 QPainterPath square;
                 square.addRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
                 return square;
             }());
         }},
        {QStringLiteral("cloud"),
         [](QPainter &p) {
             QPainterPath cloud;
             cloud.moveTo(7, 19);
             cloud.cubicTo(3.5, 19, 2.5, 14, 6.2, 12.8);
             cloud.cubicTo(6.5, 7.5, 13.5, 5.5, 16, 10.2);
             cloud.cubicTo(20.5, 10, 22.5, 15.5, 19.5, 18.2);
             cloud.cubicTo(19, 18.8, 18.3, 19, 17.5, 19);
             // Adds the flat base from x 17.5 back to 7, unlike the struck-out cloud, whose base
             // stays open.
             cloud.closeSubpath();
             p.drawPath(cloud);
         }},
        {QStringLiteral("troubleshoot"),
         [](QPainter &p) {
             p.drawEllipse(QPointF(10, 10), 6.5, 6.5);
             p.drawLine(QPointF(14.8, 14.8), QPointF(20.5, 20.5));
             // The pulse line spans x 5.5 to 14.5 and so stays within the lens, which reaches from
             // 3.5 to 16.5.
             p.drawPolyline(QPolygonF({QPointF(5.5, 10.5), QPointF(7.5, 10.5), QPointF(9, 7.5), QPointF(11, 13),
                                       QPointF(12.5, 10.5), QPointF(14.5, 10.5)}));
         }},
        {QStringLiteral("lan"),
         [](QPainter &p) {
             p.drawRect(QRectF(9, 3, 6, 5));
             p.drawRect(QRectF(3, 16, 6, 5));
             p.drawRect(QRectF(15, 16, 6, 5));
             // The bracket joins the tops of the lower boxes at y 16 with a rail at y 12; the stem
             // below meets that rail from the upper box.
             p.drawPolyline(QPolygonF({QPointF(6, 16), QPointF(6, 12), QPointF(18, 12), QPointF(18, 16)}));
             p.drawLine(QPointF(12, 8), QPointF(12, 12));
         }},
        {QStringLiteral("admin_panel_settings"),
         [](QPainter &p) {
             p.drawPath(shieldPath());
             p.drawEllipse(QPointF(12, 10), 2.2, 2.2);
             p.drawPath([] {
                 QPainterPath body;
                 body.moveTo(8, 16.5);
                 body.cubicTo(8.5, 13.5, 15.5, 13.5, 16, 16.5);
                 return body;
             }());
         }},
        {QStringLiteral("filter_alt"),
         [](QPainter &p) {
             p.drawPath(polyPath({QPointF(3.5, 4.5), QPointF(20.5, 4.5), QPointF(14, 12.5), QPointF(14, 19.5),
                                  QPointF(10, 17.5), QPointF(10, 12.5)}, true));
         }},
        {QStringLiteral("travel_explore"),
         [](QPainter &p) {
             // The globe is open for 60 degrees on its right side, and the equator stops at x 12,
             // which leaves space for the magnifier.
             p.drawPath(arcPath(QPointF(10.5, 10.5), 7.5, 30, 300));
             p.drawEllipse(QPointF(10.5, 10.5), 3, 7.5);
             p.drawLine(QPointF(3, 10.5), QPointF(12, 10.5));
             p.drawEllipse(QPointF(16.5, 16.5), 3, 3);
             p.drawLine(QPointF(18.7, 18.7), QPointF(21.5, 21.5));
         }},
        {QStringLiteral("science"),
         [](QPainter &p) {
             p.drawPath(polyPath({QPointF(9.5, 3.5), QPointF(9.5, 9.5), QPointF(4.2, 18.3), QPointF(5.4, 20.5),
                                  QPointF(18.6, 20.5), QPointF(19.8, 18.3), QPointF(14.5, 9.5), QPointF(14.5, 3.5)}));
             p.drawLine(QPointF(8, 3.5), QPointF(16, 3.5));
             // The liquid reuses the flask's four bottom corners, so both lists have to change
             // together. Its surface starts at x 7.3, a little inside the wall, whose centre line
             // is near 6.2 at y 15.
             filled(p, polyPath({QPointF(7.3, 15), QPointF(16.7, 15), QPointF(19.8, 18.3), QPointF(18.6, 20.5),
                                 QPointF(5.4, 20.5), QPointF(4.2, 18.3)}, true));
         }},
        {QStringLiteral("telegram"),
         [](QPainter &p) {
             // One closed polygon: the edge from (17.5, 6.5) back to (11, 15) cuts the fold
             // between wing and body out of the solid shape.
             filled(p, polyPath({QPointF(21, 3.5), QPointF(2.5, 11), QPointF(9, 13.5), QPointF(17.5, 6.5),
                                 QPointF(11, 15), QPointF(11, 20.5), QPointF(14, 16.5), QPointF(18, 19.5)}, true));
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
             // The sheet behind shows just its top and left edges, so there are no hidden lines to
             // cover up.
             p.drawPolyline(QPolygonF({QPointF(15.5, 3), QPointF(5.5, 3), QPointF(3.5, 5), QPointF(3.5, 17)}));
         }},
        {QStringLiteral("password"),
         [](QPainter &p) {
             // Three strokes cross at (x, 11). The slanted ones reach 2.6 across and 1.5 down, a
             // length of about 3, which matches the vertical arms and gives six equal rays.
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
        // The home screen's launch settings and routing sheets.
        {QStringLiteral("call_made"),
         [](QPainter &p) {
             p.drawLine(QPointF(6, 18), QPointF(17.5, 6.5));
             p.drawPath(polyPath({QPointF(8, 6), QPointF(18, 6), QPointF(18, 16)}));
         }},
        {QStringLiteral("auto_mode"),
         [](QPainter &p) {
             p.drawPath(arcPath(QPointF(12, 12), 8.5, 60, 280));
             p.drawPath(polyPath({QPointF(16.5, 2.8), QPointF(16.4, 5.1), QPointF(18.6, 6)}));
             p.drawPath(polyPath({QPointF(9, 16), QPointF(12, 8), QPointF(15, 16)}));
             // The bar of the letter ends just inside the slanted legs, whose centre line is at
             // about x 10.05 at this height.
             p.drawLine(QPointF(10.2, 13.2), QPointF(13.8, 13.2));
         }},
        {QStringLiteral("signal_cellular_alt"),
         [](QPainter &p) {
             // Wide bars need their own pen. The flat cap ends them exactly at the given y, where
             // a round one would add 1.5 units; heights are 6, 11 and 16. The changed pen does not
             // leak out, because paint() restores the painter after the drawing.
             QPen pen = p.pen();
             pen.setWidthF(3);
             pen.setCapStyle(Qt::FlatCap);
             p.setPen(pen);
             p.drawLine(QPointF(6, 20), QPointF(6, 14));
             p.drawLine(QPointF(12, 20), QPointF(12, 9));
             p.drawLine(QPointF(18, 20), QPointF(18, 4));
         }},
        {QStringLiteral("rule"),
         [](QPainter &p) {
             p.drawPath(polyPath({QPointF(3, 7), QPointF(5.5, 9.5), QPointF(10, 5)}));
             p.drawPath(polyPath({QPointF(3, 16), QPointF(5.5, 18.5), QPointF(10, 14)}));
             p.drawLine(QPointF(13, 7.5), QPointF(21, 7.5));
             p.drawLine(QPointF(13, 16.5), QPointF(21, 16.5));
         }},
        {QStringLiteral("desktop_windows"),
         [](QPainter &p) {
             p.drawRoundedRect(QRectF(2.5, 4, 19, 12.5), 1.5, 1.5);
             p.drawLine(QPointF(12, 16.5), QPointF(12, 20));
             p.drawLine(QPointF(7.5, 20.5), QPointF(16.5, 20.5));
         }},
        {QStringLiteral("http"),
         [](QPainter &p) {
             // A thinner pen than the usual 2 units keeps four letters legible side by side;
             // paint() puts the painter's state back afterwards.
             QPen pen = p.pen();
             pen.setWidthF(1.6);
             p.setPen(pen);
             // h
             p.drawLine(QPointF(1.5, 8), QPointF(1.5, 16));
             p.drawPath(polyPath({QPointF(1.5, 12), QPointF(4.5, 12), QPointF(4.5, 16)}));
             // t t
             for (const qreal x : {8.0, 13.0}) {
                 p.drawLine(QPointF(x, 9), QPointF(x, 16));
                 p.drawLine(QPointF(x - 1.5, 11), QPointF(x + 1.5, 11));
             }
             // p
             p.drawLine(QPointF(17.5, 11), QPointF(17.5, 19));
             p.drawRoundedRect(QRectF(17.5, 11, 4.5, 4.5), 1.5, 1.5);
         }},
    };
    return table;
}

} // namespace

// Matches the exact, case-sensitive name. Useful before painting, since an unknown name draws
// nothing and reports no error.
bool VelinorIcons::has(const QString &name) { return icons().contains(name); }

// Draws the icon as large as fits and centred in `box`, in the painter's current coordinates. The
// caller's pen, brush, transform and render hints are as before on return.
void VelinorIcons::paint(QPainter &painter, const QRectF &box, const QString &name, const QColor &color)
{
    const auto it = icons().constFind(name);
    // An unknown name or a box without area returns before the painter is touched, so the scale
    // below is above zero.
    if (it == icons().constEnd() || box.isEmpty())
        return;
    const qreal side = std::min(box.width(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Moves to the corner of the centred square before scaling, while units are still the
    // caller's. A box of 48 by 24 at the origin gives side 24, an offset of (12, 0) and a scale of
    // 1.
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    // The width is in grid units and scales with the icon: 2 units come out as 1.5 at side 18 and
    // as 4 at side 48.
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    // Without this, a brush set by the caller would fill the outlined shapes.
    painter.setBrush(Qt::NoBrush);
    it.value()(painter);
    painter.restore();
}

// `size` is in logical pixels; the ratio decides how many real ones back it, so 20 at ratio 2 is a
// 40 by 40 pixmap. Whatever affects the picture must be in the key, including the colour's alpha,
// or callers would get one another's icons. An unknown name yields a transparent pixmap.
QPixmap VelinorIcons::pixmap(const QString &name, int size, const QColor &color, qreal devicePixelRatio)
{
    // Lists make the same few icons over and over: each is drawn once.
    const QString key = QStringLiteral("velinor-icon/%1/%2/%3/%4")
                            .arg(name)
                            .arg(size)
                            .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                            .arg(devicePixelRatio);
    QPixmap pm;
    // The cache may drop entries when it is full, so a miss just means drawing again.
    if (QPixmapCache::find(key, &pm))
        return pm;
    pm = QPixmap(QSize(size, size) * devicePixelRatio);
    // Set before painting: the painter then works in logical units, and a box of `size` covers the
    // whole pixmap.
    pm.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's content is undefined, and the drawings cover just part of it.
    pm.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is put in the cache and returned; a
        // pixmap should not be copied while it is painted on.
        QPainter painter(&pm);
        paint(painter, QRectF(0, 0, size, size), name, color);
    }
    QPixmapCache::insert(key, pm);
    return pm;
}

// Holds renderings for ratios 1 and 2, from which QIcon picks by screen. On other ratios, such as
// 1.5, it has to make do with one of these.
QIcon VelinorIcons::icon(const QString &name, int size, const QColor &color)
{
    QIcon icon;
    icon.addPixmap(pixmap(name, size, color, 1.0));
    icon.addPixmap(pixmap(name, size, color, 2.0));
    return icon;
}

// Puts the space between icon and text into the picture itself, as a transparent strip `gap` wide
// on the right. With size 18 and gap 8 the icon is 26 by 18, and its pixmap at ratio 2 measures 52
// by 36.
void VelinorIcons::setButtonIcon(QAbstractButton *button, const QString &name, int size, const QColor &color, int gap)
{
    QIcon icon;
    for (const qreal ratio : {1.0, 2.0}) {
        // The same pixmaps for every button that shows this icon: a screen
        // built anew adds nothing that the icons' caches keep.
        const QString key = QStringLiteral("velinor-button-icon/%1/%2/%3/%4/%5")
                                .arg(name)
                                .arg(size)
                                .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                                .arg(gap)
                                .arg(ratio);
        QPixmap padded;
        if (!QPixmapCache::find(key, &padded)) {
            padded = QPixmap(QSize(size + gap, size) * ratio);
            padded.setDevicePixelRatio(ratio);
            padded.fill(Qt::transparent);
            QPainter painter(&padded);
            // Paints into the left square alone; passing the full width would centre the icon and
            // split the gap over both sides.
            paint(painter, QRectF(0, 0, size, size), name, color);
            // The painter is still in scope here, so it is ended by hand before the pixmap is
            // copied into the cache.
            painter.end();
            QPixmapCache::insert(key, padded);
        }
        icon.addPixmap(padded);
    }
    button->setIcon(icon);
    // Has to include the gap: with a plain `size` square the button would shrink the wider pixmap
    // to fit.
    button->setIconSize(QSize(size + gap, size));
}
