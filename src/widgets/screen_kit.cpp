/*
 * Supplies the screens with theme-coloured fonts, labels, lines and page containers, and with
 * helpers that cut text, fade widgets in and clear a layout. Colours are written into each
 * widget's own style sheet when it is made, so existing widgets do not follow a later theme change
 * by themselves. Widgets belong to the parent passed in, except the page content, which starts
 * without one. The only state kept between calls is the elision observer, which elided() reports
 * to.
 */
#include "widgets/screen_kit.h"

#include "core/clock.h"
#include "core/theme.h"
#include "services/theme_service.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QSequentialAnimationGroup>
#include <algorithm>

namespace screen_kit {

QColor primaryColor() { return ThemeService::instance().currentTheme().primary; }
QColor textPrimary() { return ThemeService::instance().currentTheme().textPrimary; }

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    return color;
}

QString css(const QColor &color) { return VelinorTheme::cssColor(color); }

namespace {
// A function-local static gives elided() and the setter one shared slot; while it holds an empty
// function, nothing is reported.
std::function<void(const QString &)> &elisionObserver()
{
    static std::function<void(const QString &)> observer;
    return observer;
}
} // namespace

QString elided(const QFontMetricsF &metrics, const QString &text, qreal width)
{
    const QString shown = metrics.elidedText(text, Qt::ElideRight, width);
    // The observer receives the full text, not the shortened one, and a text that fits unchanged
    // is not reported.
    if (shown != text && elisionObserver())
        elisionObserver()(text);
    return shown;
}

void setElisionObserverForTesting(std::function<void(const QString &text)> observer)
{
    elisionObserver() = std::move(observer);
}

QFont makeFont(qreal pixelSize, int weight)
{
    QFont f = VelinorTheme::baseFont();
    // QFont takes whole pixels, so 13.4 becomes 13 and 13.5 becomes 14.
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(QFont::Weight(weight));
    return f;
}

QLabel *label(const QString &text, int pixelSize, int weight, const QColor &color, QWidget *parent,
              const QString &objectName)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    if (!objectName.isEmpty())
        l->setObjectName(objectName);
    l->setFont(makeFont(pixelSize, weight));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    return l;
}

QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    // QLabel is a QFrame, so an ancestor's QFrame border rule would also match it; "border: none"
    // keeps such a border off the label.
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; border: none; }").arg(css(color)));
    return l;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("listDivider"));
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("QFrame { background: %1; border: none; }").arg(css(VelinorColors::border())));
    return line;
}

void fadeIn(QWidget *widget, std::chrono::milliseconds delay, std::chrono::milliseconds duration)
{
    auto *effect = new QGraphicsOpacityEffect(widget);
    // Set to zero before the group starts, so the widget is already invisible during the pause.
    effect->setOpacity(0.0);
    widget->setGraphicsEffect(effect);
    auto *group = new QSequentialAnimationGroup(widget);
    if (Clock::scaled(delay).count() > 0)
        group->addPause(int(Clock::scaled(delay).count()));
    auto *fade = new QPropertyAnimation(effect, "opacity");
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setDuration(int(Clock::scaled(duration).count()));
    fade->setEasingCurve(QEasingCurve::OutCubic);
    group->addAnimation(fade);
    QPointer<QWidget> target(widget);
    QObject::connect(group, &QAbstractAnimation::finished, widget, [target] {
        // Passing null makes the widget delete the effect it owns.
        if (target)
            target->setGraphicsEffect(nullptr);
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

QScrollArea *pageScrollArea(const QString &objectName, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    if (!objectName.isEmpty())
        scroll->setObjectName(objectName);
    // The content follows the viewport's width; with the horizontal bar off, it has to be able to
    // shrink that far to be seen whole.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: %1; }").arg(css(VelinorColors::background())));
    transparentViewport(scroll);
    return scroll;
}

void transparentViewport(QAbstractScrollArea *scroll)
{
    QWidget *viewport = scroll->viewport();
    // The selector names the viewport itself, so the transparent background does not cascade to
    // the page inside it.
    viewport->setStyleSheet(QStringLiteral("QWidget#%1 { background: transparent; }").arg(viewport->objectName()));
}

QWidget *pageContent(const QString &objectName)
{
    auto *content = new QWidget;
    content->setObjectName(objectName);
    content->setAttribute(Qt::WA_StyledBackground);
    // The rule matches by object name, so the name must not be empty, and renaming the widget
    // later would lose its background.
    content->setStyleSheet(QStringLiteral("QWidget#%1 { background: %2; }").arg(objectName, css(VelinorColors::background())));
    return content;
}

void emptyLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->setObjectName(QString());
            w->hide();
            w->deleteLater();
        }
        // Deleting a layout item leaves its widget alive, which is why the widget is disposed of
        // separately above.
        delete item;
    }
}

} // namespace screen_kit
