/*
 * Draws a faint full ring and over it a brighter arc that turns once a second. An endless
 * animation writes the angle and requests a repaint; it runs only between the show and hide
 * events, so a hidden indicator causes no repaints.
 */
#include "widgets/busy_indicator.h"

#include <QPainter>
#include <QVariantAnimation>

BusyIndicator::BusyIndicator(int diameter, const QColor &color, QWidget *parent)
    : QWidget(parent), _diameter(diameter), _color(color)
{
    setObjectName(QStringLiteral("busyIndicator"));
    setFixedSize(diameter, diameter);
    // Clicks go to whatever lies beneath the indicator.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _spin = new QVariantAnimation(this);
    _spin->setStartValue(0.0);
    _spin->setEndValue(360.0);
    _spin->setDuration(1000);
    _spin->setLoopCount(-1);
    connect(_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _angle = value.toReal();
        update();
    });
}

void BusyIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A diameter of 36 gives a stroke of 4; from 18 down it stays at 2. The box shrinks by half a
    // stroke because the pen is centred on the outline.
    const qreal stroke = qMax(2.0, _diameter / 9.0);
    const QRectF box = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    QColor track = _color;
    track.setAlphaF(0.2);
    p.setPen(QPen(track, stroke));
    p.drawEllipse(box);
    p.setPen(QPen(_color, stroke, Qt::SolidLine, Qt::RoundCap));
    // Qt counts sixteenths of a degree, counterclockwise from three o'clock. Angle 0 therefore
    // starts at twelve and angle 90 at three, and the negative span runs 100 degrees clockwise.
    p.drawArc(box, int((90 - _angle) * 16), int(-100 * 16));
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _spin->start();
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    _spin->stop();
}
