#include "screens/account/account_widgets.h"

#include "core/build_settings.h"
#include "core/theme.h"
#include "services/theme_service.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVariantAnimation>

namespace AccountUi {

QFont font(int pixelSize, int weight)
{
    QFont f = VelinorTheme::baseFont();
    f.setPixelSize(pixelSize);
    f.setWeight(QFont::Weight(weight));
    return f;
}

QString css(const QColor &color) { return VelinorTheme::cssColor(color); }

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

QColor primary() { return ThemeService::instance().currentTheme().primary; }
QColor textPrimary() { return ThemeService::instance().currentTheme().textPrimary; }

QLabel *label(const QString &text, int pixelSize, int weight, const QColor &color, QWidget *parent,
              const QString &objectName)
{
    auto *l = new QLabel(text, parent);
    if (!objectName.isEmpty())
        l->setObjectName(objectName);
    l->setFont(font(pixelSize, weight));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    return l;
}

namespace {

QString botPage(const char *handle)
{
    return QStringLiteral("https://%1/%2").arg(QString::fromUtf8(velinor::build::kMessengerWebHost), QString::fromUtf8(handle));
}

} // namespace

QString supportBotLink() { return botPage(velinor::build::kSupportBotHandle); }
QString serviceBotLink() { return botPage(velinor::build::kBotHandle); }

void fadeIn(QWidget *widget, int delayMs, int durationMs)
{
    auto *effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0);
    widget->setGraphicsEffect(effect);
    auto *animation = new QPropertyAnimation(effect, "opacity", effect);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(durationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<QWidget> target(widget);
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [target] {
        if (target)
            target->setGraphicsEffect(nullptr); // deletes the effect and its animation
    });
    QTimer::singleShot(delayMs, animation, [animation] { animation->start(); });
}

} // namespace AccountUi

BusySpinner::BusySpinner(int size, QColor color, QWidget *parent) : QWidget(parent), _size(size), _color(color)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _spin = new QVariantAnimation(this);
    _spin->setStartValue(0.0);
    _spin->setEndValue(360.0);
    _spin->setDuration(900);
    _spin->setLoopCount(-1);
    connect(_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _angle = value.toReal();
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = qMax(1.5, _size / 8.0);
    const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    p.setPen(QPen(AccountUi::withAlpha(_color, 0.2), stroke));
    p.drawEllipse(box);
    p.setPen(QPen(_color, stroke, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(box, int(-_angle * 16), 100 * 16);
}

void BusySpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _spin->start();
}

void BusySpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    _spin->stop();
}
