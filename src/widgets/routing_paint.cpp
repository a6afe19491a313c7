/*
 * Shared drawing and layout helpers: elided text, round icon buttons, slim scroll areas and boxes
 * that wrap their children. Wrapping rests on flowBoxes, which is pure geometry. WrapBox::place
 * feeds it the children's sizes, and either reports the height or also moves the children. Height
 * queries and real layout therefore use the same calculation and agree for a given width.
 * ElidedLabel keeps its full text apart from the shown text and cuts it anew when its width
 * changes.
 */
#include "widgets/routing_paint.h"

#include "core/theme.h"
#include "services/theme_service.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <algorithm>

namespace routing_paint {

QColor mix(const QColor &a, const QColor &b, qreal t) { return VelinorTheme::mix(a, b, t); }

void drawElided(QPainter &painter, const QRectF &box, const QString &text, const QFont &font, Qt::Alignment align)
{
    // The font stays set on the painter after the call, and the text is measured with that same
    // font.
    painter.setFont(font);
    painter.drawText(box, align, elided(QFontMetricsF(font), text, box.width()));
}

QToolButton *makeIconButton(const QString &icon, const QColor &color, const QString &tooltip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(VelinorIcons::icon(icon, 18, color));
    button->setIconSize(QSize(18, 18));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(30, 30);
    // The radius is half the fixed 30-pixel side, so the hover tint is a circle.
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 15px; background: transparent; }"
                                         "QToolButton:hover { background: %1; }")
                              .arg(VelinorTheme::cssColor(withAlpha(color, 0.14))));
    return button;
}

QScrollArea *makeScrollArea(Qt::Orientation orientation, QWidget *content, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    if (orientation == Qt::Horizontal) {
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    } else {
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Never wider than the viewport: what does not fit must wrap or shrink,
        // since nothing scrolls sideways.
        QSizePolicy policy = content->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        content->setSizePolicy(policy);
    }
    const QString bar = QStringLiteral("QScrollBar { background: transparent; border: none; }"
                                       "QScrollBar:horizontal { height: 6px; } QScrollBar:vertical { width: 6px; }"
                                       "QScrollBar::handle { background: %1; border-radius: 3px; min-width: 24px;"
                                       " min-height: 24px; }"
                                       "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
                                       "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
                            .arg(VelinorTheme::cssColor(VelinorColors::border()));
    scroll->horizontalScrollBar()->setStyleSheet(bar);
    scroll->verticalScrollBar()->setStyleSheet(bar);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    screen_kit::transparentViewport(scroll);
    content->setAttribute(Qt::WA_TranslucentBackground);
    // The scroll area takes ownership of the content here.
    scroll->setWidget(content);
    return scroll;
}

void retireWidget(QWidget *widget)
{
    if (!widget)
        return;
    // Deletion waits for the event loop, so until then the widget must neither be seen nor be
    // found under its old name, which a replacement may already carry.
    widget->setObjectName(QString());
    widget->hide();
    widget->deleteLater();
}

// ---- ElidedLabel ----

ElidedLabel::ElidedLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
    : QLabel(parent), _full(text)
{
    setTextFormat(Qt::PlainText);
    setFont(font);
    setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(VelinorTheme::cssColor(color)));
    // The width comes from the layout, not from the text, so changing the shown text during a
    // resize cannot alter the width again.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumWidth(0);
    setFixedHeight(QFontMetrics(font).height());
    QLabel::setText(_full);
}

void ElidedLabel::setFullText(const QString &text)
{
    _full = text;
    QLabel::setText(elided(QFontMetricsF(font()), _full, width()));
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    // Cut from the full text, not from what is shown, so widening the label brings hidden words
    // back.
    QLabel::setText(elided(QFontMetricsF(font()), _full, width()));
    QLabel::resizeEvent(event);
}

// ---- WrapBox ----

WrapBox::WrapBox(int spacing, int runSpacing, QWidget *parent)
    : QWidget(parent), _spacing(spacing), _runSpacing(runSpacing)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrapBox::addWidget(QWidget *widget)
{
    // Reparenting hides a widget, hence the explicit show below.
    widget->setParent(this);
    _items << widget;
    widget->show();
    updateGeometry();
}

// Fills runs from left to right, giving one box per size in the same order. With width 100,
// spacing 10, run spacing 6 and three 40×20 items, the first two sit at x 0 and 50; the third
// would end at 140, so it starts a new run at y 26 and the height is 46.
QList<QRect> flowBoxes(const QList<QSize> &sizes, int width, int spacing, int runSpacing, Qt::Alignment align,
                       int *height)
{
    QList<QRect> boxes;
    int y = 0;
    int line = 0;
    qsizetype runStart = 0;
    int x = 0;
    // Moves the finished run to the right edge when asked.
    const auto closeRun = [&](qsizetype end) {
        // The second test also guards boxes[end - 1] when there are no sizes at all.
        if (!(align & Qt::AlignRight) || end == runStart)
            return;
        // QRect::right() is left + width - 1, hence the extra 1: a last box at 50 of width 40 has
        // right 89, so in width 100 the run moves by 10.
        const int shift = std::max(0, width - boxes[end - 1].right() - 1);
        for (qsizetype i = runStart; i < end; ++i)
            boxes[i].translate(shift, 0);
    };
    for (const QSize &size : sizes) {
        const int w = std::min(size.width(), std::max(0, width));
        // An item too wide for the box was cut to its width above, and x > 0 keeps it from opening
        // an empty run before itself.
        if (x > 0 && x + w > width) {
            closeRun(boxes.size());
            runStart = boxes.size();
            x = 0;
            y += line + runSpacing;
            line = 0;
        }
        boxes << QRect(x, y, w, size.height());
        x += w + spacing;
        line = std::max(line, size.height());
    }
    closeRun(boxes.size());
    if (height)
        *height = y + line;
    return boxes;
}

int WrapBox::place(int width, bool apply) const
{
    QList<QSize> sizes;
    // The maximum is applied last, so it wins over the minimum. Hidden items still take up room.
    for (QWidget *item : _items)
        sizes << item->sizeHint().expandedTo(item->minimumSize()).boundedTo(item->maximumSize());
    int height = 0;
    const QList<QRect> boxes = flowBoxes(sizes, width, _spacing, _runSpacing, Qt::AlignLeft, &height);
    // A height query must leave the children where they are; only a resize moves them.
    if (apply) {
        for (qsizetype i = 0; i < _items.size(); ++i)
            _items[i]->setGeometry(boxes[i]);
    }
    return height;
}

int WrapBox::heightForWidth(int width) const { return place(width, false); }

QSize WrapBox::sizeHint() const
{
    int w = 0;
    int h = 0;
    for (QWidget *item : _items) {
        const QSize hint = item->sizeHint();
        // The preferred width is one unbroken run, with gaps only between items: 40 and 60 with
        // spacing 8 give 108.
        w += (w > 0 ? _spacing : 0) + hint.width();
        h = std::max(h, hint.height());
    }
    return QSize(w, h);
}

QSize WrapBox::minimumSizeHint() const
{
    int w = 0;
    for (QWidget *item : _items)
        w = std::max(w, item->minimumSizeHint().width());
    // At the width of the widest minimum the items may need several runs, so the height is worked
    // out for that width.
    return QSize(w, heightForWidth(w));
}

void WrapBox::resizeEvent(QResizeEvent *)
{
    place(width(), true);
    // Asks the layout again only when the given height does not suit this width, so the requests
    // stop once the two match.
    if (height() != heightForWidth(width()))
        updateGeometry();
}

} // namespace routing_paint
