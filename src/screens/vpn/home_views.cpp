/*
 * Draws and lays out the home screen's controls, with widgets that keep repaints and layout passes
 * low by comparing new state with what they already show. Callers push state in through setters
 * such as setLook and setContent, which store it and ask for a repaint or place child labels. The
 * containers take their arrangement from their own width: heightForWidth answers the parent
 * layout's question, and resizeEvent applies the result. When an arrangement changes they call
 * updateGeometry, so that the parent measures them again. The namespace helpers serve these
 * widgets: scaled fonts, label updates that skip equal values, and removal of replaced content.
 */
#include "screens/vpn/home_views.h"

#include <QEvent>

#include "core/theme.h"
#include "platform/text_scale.h"
#include "screens/profile/profile_widgets.h"
#include "widgets/routing_paint.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QBoxLayout>
#include <QConicalGradient>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVariantAnimation>

using namespace screen_kit;

namespace home_views {

// The scale is read at the time of the call, so the returned font keeps that size: 16 at a factor
// of 1.25 gives 20 pixels.
QFont font(qreal pixelSize, int weight) { return makeFont(pixelSize * TextScale::factor(), weight); }

void setLabel(QLabel *label, const QString &text, const QColor &color)
{
    if (!label)
        return;
    // An elided label takes its text through setFullText, so it has to be recognised before the
    // plain QLabel branch.
    if (auto *elidedLabel = dynamic_cast<routing_paint::ElidedLabel *>(label)) {
        if (elidedLabel->fullText() != text)
            elidedLabel->setFullText(text);
    } else if (label->text() != text) {
        label->setText(text);
    }
    // Colour travels in the style sheet. Setting one makes Qt polish the label again even when the
    // string is equal, hence the comparison.
    const QString style = QStringLiteral("color: %1; background: transparent;").arg(css(color));
    if (label->styleSheet() != style)
        label->setStyleSheet(style);
}

QLabel *clampedText(const QString &text, int maxLines, const QFont &font, const QColor &color,
                    const QString &objectName, QWidget *parent)
{
    auto *label = new ClampedLabel(text, maxLines, parent);
    label->setObjectName(objectName);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(color)));
    return label;
}

void retire(QWidget *widget)
{
    if (!widget)
        return;
    widget->hide();
    // deleteLater leaves the widget alive until control returns to the event loop. Until then a
    // lookup by name could still find it or a widget at any depth below it, so the names go now.
    widget->setObjectName(QString());
    for (QWidget *child : widget->findChildren<QWidget *>())
        child->setObjectName(QString());
    widget->deleteLater();
}

} // namespace home_views

// --- Connect control -------------------------------------------------------------------

HomeConnectControl::HomeConnectControl(int side, QVariantAnimation *motion, QWidget *parent)
    : QAbstractButton(parent), _side(side), _motion(motion), _color(VelinorColors::cyan())
{
    setObjectName(QStringLiteral("home-connect-control"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(side, side);
    // The control is the context object, so the connection ends with it. Ticks that arrive while
    // it is not busy cause no repaint, and the animation may keep running for other users.
    if (motion)
        connect(motion, &QVariantAnimation::valueChanged, this, [this] {
            if (_busy)
                update();
        });
}

void HomeConnectControl::setLook(const QColor &color, bool connected, bool busy, bool mutedIcon, bool pressed)
{
    // An equal look returns before update(), so this can be called on every refresh. The cached
    // pixmap is not dropped here; paintEvent notices a new look by its key.
    if (color == _color && connected == _connected && busy == _busy && mutedIcon == _mutedIcon && pressed == _pressed)
        return;
    _color = color;
    _connected = connected;
    _busy = busy;
    _mutedIcon = mutedIcon;
    _pressed = pressed;
    setCursor(busy ? Qt::ArrowCursor : Qt::PointingHandCursor);
    update();
}

// Only the inscribed circle reacts, not the square's corners. With a side of 200 the radius is
// 100: a click at (10, 10) lies (-90, -90) from the centre, and 16200 is more than 10000, so it
// misses.
bool HomeConnectControl::hitButton(const QPoint &pos) const
{
    if (_busy)
        return false;
    const QPointF centre = QRectF(rect()).center();
    const QPointF d = QPointF(pos) - centre;
    return d.x() * d.x() + d.y() * d.y() <= (_side / 2.0) * (_side / 2.0);
}

void HomeConnectControl::keyPressEvent(QKeyEvent *event)
{
    if (_busy) {
        // Ignoring the event lets Qt offer the key to the parent widget.
        event->ignore();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void HomeConnectControl::keyReleaseEvent(QKeyEvent *event)
{
    // If the control turned busy while a key held it down, the release still goes to the base
    // class; otherwise the button would stay down.
    if (_busy && !isDown()) {
        event->ignore();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

void HomeConnectControl::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The busy ring differs from frame to frame, so it is painted directly and leaves the resting
    // pixmap and its key untouched.
    if (_busy) {
        paintLook(painter);
        return;
    }
    // At rest the control looks the same until its look changes: drawn once,
    // then copied whenever a neighbour's repaint reaches it.
    const qreal ratio = devicePixelRatioF();
    // The key joins size, pixel ratio, look and the theme's surface colour, so a change in one of
    // them redraws the pixmap. The three flags are packed as bits: connected and pressed without a
    // muted icon gives 1 + 4 = 5.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6")
                            .arg(size().width())
                            .arg(size().height())
                            .arg(ratio)
                            .arg(_color.name(QColor::HexArgb))
                            .arg(int(_connected) | int(_mutedIcon) << 1 | int(_pressed) << 2)
                            .arg(int(VelinorColors::surface().rgba()));
    if (key != _restKey) {
        // The pixmap is sized in device pixels, while the ratio set on it keeps painting in
        // logical ones: a side of 200 at ratio 1.5 gives 300 pixels. It must be filled first,
        // since a new QPixmap holds undefined content.
        QPixmap rest(size() * ratio);
        rest.setDevicePixelRatio(ratio);
        rest.fill(Qt::transparent);
        QPainter restPainter(&rest);
        paintLook(restPainter);
        _rest = rest;
        _restKey = key;
    }
    painter.drawPixmap(0, 0, _rest);
}

// Draws from the outside in, for the screen or for the resting pixmap, with sizes derived from the
// side. A side of 200 at rest gives outer 96, ring 7 and disc 96 - 7 - 10 = 79. When pressed,
// outer shrinks to 91.68 and the disc follows, while the ring keeps its width.
void HomeConnectControl::paintLook(QPainter &painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal scale = _pressed ? 0.955 : 1.0;
    const QPointF centre = QRectF(rect()).center();
    const qreal outer = (_side / 2.0 - 4) * scale;
    const qreal ring = qMax<qreal>(4, _side * 0.035);
    const qreal disc = outer - ring - _side * 0.05;

    // Busy: a turning gradient ring; otherwise a thin halo.
    if (_busy) {
        // One unit of the animation's value is a full turn. Conical angles run counter-clockwise
        // in Qt, so the minus sign turns the ring clockwise: 0.25 gives -90 degrees. If the
        // animation has been deleted, the QPointer is null and the ring stands still.
        const qreal turn = _motion ? _motion->currentValue().toDouble() : 0.0;
        QConicalGradient sweep(centre, -turn * 360.0);
        sweep.setColorAt(0.0, _color);
        sweep.setColorAt(0.55, withAlpha(_color, 0.15));
        // The last stop repeats the first colour, so the ring shows no seam where the gradient
        // closes.
        sweep.setColorAt(1.0, _color);
        painter.setPen(QPen(QBrush(sweep), ring, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its path, so half its width is taken off the radius: with outer 96
        // and ring 7 the stroke covers 89 to 96.
        painter.drawEllipse(centre, outer - ring / 2, outer - ring / 2);
    } else {
        QRadialGradient halo(centre, outer);
        // The glow is clear up to three quarters of the radius, peaks at 0.92 and fades out at the
        // rim, so it has no hard edge.
        halo.setColorAt(0.75, withAlpha(_color, 0.0));
        halo.setColorAt(0.92, withAlpha(_color, 0.22));
        halo.setColorAt(1.0, withAlpha(_color, 0.0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(halo);
        painter.drawEllipse(centre, outer, outer);
        painter.setPen(QPen(_color, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, outer - ring, outer - ring);
    }

    // The gradient's centre sits up and to the left of the disc's, which makes the light seem to
    // fall from that side.
    QRadialGradient fill(centre - QPointF(disc * 0.3, disc * 0.35), disc * 1.4);
    fill.setColorAt(0, VelinorColors::surfaceLight());
    fill.setColorAt(1, VelinorColors::surface());
    painter.setPen(QPen(withAlpha(_color, 0.75), 2));
    painter.setBrush(fill);
    painter.drawEllipse(centre, disc, disc);

    const QColor glyph = _mutedIcon ? VelinorColors::textMuted() : _color;
    const qreal g = disc * 0.95;
    VelinorIcons::paint(painter, QRectF(centre.x() - g / 2, centre.y() - g / 2, g, g),
                        _connected ? QStringLiteral("stop") : QStringLiteral("power_settings_new"), glyph);
}

// --- Metric tile ----------------------------------------------------------------------------

HomeMetricTile::HomeMetricTile(const QString &objectName, bool compact, QWidget *parent)
    : QAbstractButton(parent), _compact(compact)
{
    setObjectName(objectName);
    setFocusPolicy(Qt::NoFocus);
    // The height is fixed to sizeHint, so a change of the number of lines has to be announced with
    // updateGeometry, as setContent does.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    using routing_paint::ElidedLabel;
    _glyph = new QLabel(this);
    _label = new ElidedLabel(QString(), home_views::font(compact ? 11 : 12, 500), VelinorColors::textMuted(), this);
    _value = new ElidedLabel(QString(), home_views::font(compact ? 14 : 16, 700), VelinorColors::textMuted(), this);
    _second = new ElidedLabel(QString(), home_views::font(11), VelinorColors::textSecondary(), this);
    _refreshMark = new QLabel(this);
    for (QLabel *label : {_glyph, _label, _value, _second, _refreshMark}) {
        label->setTextFormat(Qt::PlainText);
        // Mouse events pass through the labels to the tile, which would otherwise miss clicks that
        // land on its text.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    _refreshMark->setPixmap(VelinorIcons::pixmap(QStringLiteral("refresh"), 14, VelinorColors::textMuted(), 2.0));
    _refreshMark->hide();
    _second->hide();
    // Connected once; the action is looked up at each click, so setTapAction can swap it without
    // touching the connection. The check covers a click made from code, which does not go through
    // hitButton.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_tap)
            _tap();
    });
}

QString HomeMetricTile::value() const { return static_cast<routing_paint::ElidedLabel *>(_value)->fullText(); }

QString HomeMetricTile::second() const { return static_cast<routing_paint::ElidedLabel *>(_second)->fullText(); }

void HomeMetricTile::setContent(const QString &icon, const QString &label, const QString &value,
                                const QString &second, const QColor &color)
{
    // Must run before _color is overwritten below, because the glyph is drawn again only when its
    // icon or colour differs from the stored one.
    if (icon != _icon || color != _color) {
        _icon = icon;
        _glyph->setPixmap(VelinorIcons::pixmap(icon, _compact ? 16 : 18, color, 2.0));
    }
    _color = color;
    home_views::setLabel(_label, label, VelinorColors::textMuted());
    home_views::setLabel(_value, value, color);
    home_views::setLabel(_second, second, VelinorColors::textSecondary());
    // Only the second line's coming or going changes the tile's height; new text in an existing
    // line asks for no layout.
    if (_hasSecond != !second.isEmpty()) {
        _hasSecond = !second.isEmpty();
        _second->setVisible(_hasSecond);
        updateGeometry();
    }
    const QString accessible = label + QLatin1Char(' ') + value;
    if (accessibleName() != accessible)
        setAccessibleName(accessible);
    place();
}

void HomeMetricTile::setBadge(QWidget *badge)
{
    // Passing the current badge again must do nothing, since the delete below would destroy the
    // very widget being set.
    if (_badge == badge)
        return;
    delete _badge;
    _badge = badge;
    if (_badge) {
        // setParent hides a widget, so it has to be shown again afterwards. The badge should come
        // with its own size: place() reads its width and moves it but never resizes it.
        _badge->setParent(this);
        _badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        _badge->show();
    }
    _glyph->setVisible(!_badge);
    place();
}

void HomeMetricTile::setTapAction(std::function<void()> action)
{
    const bool had = bool(_tap);
    _tap = std::move(action);
    // Replacing one action with another ends here, because cursor, focus and refresh mark depend
    // only on whether there is an action.
    if (had == bool(_tap))
        return;
    setCursor(_tap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(_tap ? Qt::StrongFocus : Qt::NoFocus);
    _refreshMark->setVisible(bool(_tap));
    place();
}

bool HomeMetricTile::hitButton(const QPoint &pos) const { return _tap && QAbstractButton::hitButton(pos); }

// Adds up the same paddings and line steps as place(), so the two must change together. In a wide
// tile, lines of 15 and 20 give 20 + 15 + 2 + 20 = 57; a second line of 14 adds 16. _hasSecond is
// used rather than isVisible(), which is false as long as the parent is hidden.
QSize HomeMetricTile::sizeHint() const
{
    const int lineValue = _value->fontMetrics().height();
    const int lineLabel = _label->fontMetrics().height();
    const int lineSecond = _hasSecond ? _second->fontMetrics().height() + 2 : 0;
    const int pad = _compact ? 8 : 10;
    return QSize(120, pad * 2 + lineLabel + 2 + lineValue + lineSecond);
}

QSize HomeMetricTile::minimumSizeHint() const { return QSize(60, sizeHint().height()); }

void HomeMetricTile::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    place();
}

// Sets the children's geometry by hand, as the tile has no layout. A tappable, non-compact tile
// 160 wide without a badge has its text from 36, with 160 - 36 - 10 - 16 = 98 pixels, and the
// refresh mark from 136 to 150, the right padding's edge.
void HomeMetricTile::place()
{
    const int pad = _compact ? 8 : 10;
    const int iconSide = _badge ? _badge->width() : (_compact ? 16 : 18);
    const int markSide = _tap ? 16 : 0;
    const int textLeft = pad + iconSide + 8;
    const int textWidth = qMax(10, width() - textLeft - pad - markSide);
    const int lineLabel = _label->fontMetrics().height();
    const int lineValue = _value->fontMetrics().height();
    const int lineSecond = _second->fontMetrics().height();
    int y = pad;
    if (_badge)
        _badge->move(pad, qMax(pad, (height() - _badge->height()) / 2));
    _glyph->setGeometry(pad, pad, iconSide, iconSide);
    _label->setGeometry(textLeft, y, textWidth, lineLabel);
    y += lineLabel + 2;
    _value->setGeometry(textLeft, y, textWidth, lineValue);
    y += lineValue + 2;
    _second->setGeometry(textLeft, y, textWidth, lineSecond);
    _refreshMark->setGeometry(width() - pad - markSide + 2, pad, 14, 14);
}

void HomeMetricTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel of inset puts the one-pixel border on pixel centres and inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // No colour is set before the first setContent, so the theme's border colour stands in.
    painter.setPen(QPen(withAlpha(_color.isValid() ? _color : VelinorColors::border(), isDown() ? 0.55 : 0.22), 1));
    painter.setBrush(withAlpha(VelinorColors::surfaceLight(), underMouse() && _tap ? 0.75 : 0.45));
    painter.drawRoundedRect(box, 12, 12);
}

// --- Tile grid -------------------------------------------------------------------------------

HomeTileGrid::HomeTileGrid(int threshold, int wideColumns, int narrowColumns, int spacing, QWidget *parent)
    : QWidget(parent), _threshold(threshold), _wide(wideColumns), _narrow(narrowColumns), _spacing(spacing)
{
    setAttribute(Qt::WA_TranslucentBackground);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void HomeTileGrid::addTile(QWidget *tile)
{
    tile->setParent(this);
    _tiles << tile;
    // setParent hides the tile, so it needs an explicit show.
    tile->show();
    updateGeometry();
}

// Shared by measuring (apply false) and moving tiles (apply true), so the reported height and the
// real rows cannot differ. A row is as high as its tallest tile's hint. Width 400 with three
// columns and spacing 10 gives cells of 380 / 3 = 126, placed at 0, 136 and 272.
int HomeTileGrid::place(int width, bool apply) const
{
    // At least one column, so that the division below and the loop's step stay valid.
    const int columns = qMax(1, columnsFor(width));
    const int cellWidth = qMax(1, (width - _spacing * (columns - 1)) / columns);
    int y = 0;
    for (int start = 0; start < _tiles.size(); start += columns) {
        int rowHeight = 0;
        for (int i = start; i < qMin(start + columns, int(_tiles.size())); ++i)
            rowHeight = qMax(rowHeight, _tiles[i]->sizeHint().height());
        if (apply) {
            for (int i = start; i < qMin(start + columns, int(_tiles.size())); ++i)
                _tiles[i]->setGeometry((i - start) * (cellWidth + _spacing), y, cellWidth, rowHeight);
        }
        y += rowHeight + _spacing;
    }
    // Each row added a gap after itself; the last one is taken back. Three rows of 50 with spacing
    // 10 reach 180 and return 170.
    return _tiles.isEmpty() ? 0 : y - _spacing;
}

int HomeTileGrid::heightForWidth(int width) const { return place(width, false); }

QSize HomeTileGrid::sizeHint() const { return QSize(qMax(width(), _threshold), place(qMax(width(), 1), false)); }

QSize HomeTileGrid::minimumSizeHint() const { return QSize(120, 0); }

void HomeTileGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // width() is already the new one here, so the property is what remembers the earlier column
    // count. It is unset before the first resize and reads as 0.
    const int before = property("columns").toInt();
    place(width(), true);
    setProperty("columns", columns());
    if (before != columns())
        updateGeometry();
}

// --- Adaptive frame ---------------------------------------------------------------------------

HomeAdaptiveFrame::HomeAdaptiveFrame(const QString &objectName, Arrangement arrangementFor, Builder build,
                                     int initialInnerWidth, QWidget *parent)
    : QFrame(parent), _arrangementFor(std::move(arrangementFor)), _build(std::move(build))
{
    setObjectName(objectName);
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The builder already runs inside the constructor, so it must not count on the caller holding
    // a pointer to this frame yet.
    arrange(initialInnerWidth);
}

bool HomeAdaptiveFrame::hasHeightForWidth() const { return true; }

// Measures the content that exists now; nothing is built for the width asked about. With frame
// margins of 12 on both sides, a width of 300 leaves 276 for the content.
int HomeAdaptiveFrame::heightForWidth(int width) const
{
    if (!_content)
        return 0;
    const QMargins m = contentsMargins() + _layout->contentsMargins();
    const int inner = width - m.left() - m.right();
    const int h = _content->hasHeightForWidth() ? _content->heightForWidth(inner) : _content->sizeHint().height();
    return h + m.top() + m.bottom();
}

QSize HomeAdaptiveFrame::sizeHint() const
{
    const int w = qMax(width(), 200);
    return QSize(w, heightForWidth(w));
}

QSize HomeAdaptiveFrame::minimumSizeHint() const { return QSize(100, 0); }

void HomeAdaptiveFrame::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    const QMargins m = contentsMargins() + _layout->contentsMargins();
    arrange(width() - m.left() - m.right());
}

void HomeAdaptiveFrame::arrange(int innerWidth)
{
    const int next = _arrangementFor(innerWidth);
    // The content check forces the first build whatever number is picked, and a new one if the
    // content was deleted elsewhere, which sets the QPointer to null.
    if (next == _arrangement && _content)
        return;
    // Stored before the build, so a resize during it that picks the same arrangement finds nothing
    // to do while the old content is still there.
    _arrangement = next;
    setProperty("arrangement", next);
    QWidget *old = _content;
    _content = _build(next);
    // Comes after the build: widgets the builder moved into the new content are no longer children
    // of the old one and keep their names and lives. On the first build the pointer is null, which
    // retire accepts.
    home_views::retire(old);
    _layout->addWidget(_content);
    updateGeometry();
}

// --- Row or column ------------------------------------------------------------------------------

HomeRowOrColumn::HomeRowOrColumn(int threshold, QWidget *parent) : QFrame(parent), _threshold(threshold)
{
    _layout = new QBoxLayout(QBoxLayout::TopToBottom, this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

bool HomeRowOrColumn::isRow() const { return _layout->direction() == QBoxLayout::LeftToRight; }

int HomeRowOrColumn::heightForWidth(int width) const
{
    const bool row = width >= _threshold;
    // The layout already runs in the direction this width calls for, so it can be measured as it
    // stands.
    if (row == isRow())
        return _layout->totalHeightForWidth(width);
    // Measured in the other direction, then put back.
    _layout->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    const int height = _layout->totalHeightForWidth(width);
    // This branch is reached only when the current direction is the opposite of the wanted one, so
    // the inverse choice restores it. Without that, a mere question about height would turn the
    // visible layout.
    _layout->setDirection(row ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    return height;
}

void HomeRowOrColumn::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    arrange(width());
}

void HomeRowOrColumn::arrange(int width)
{
    const bool row = width >= _threshold;
    if (row == isRow())
        return;
    _layout->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // The property is written only on a switch, so it stays unset while the frame has never left
    // its initial column.
    setProperty("row", row);
    updateGeometry();
}

// --- Steady text -------------------------------------------------------------------------------

HomeSteadyText::HomeSteadyText(QLabel *label, QWidget *parent) : QWidget(parent), _label(label)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // The label becomes a direct child without a layout in between, so its layout requests arrive
    // at this widget's event().
    _label->setParent(this);
    QSizePolicy policy = _label->sizePolicy();
    // Read once from the label, so word wrap and similar settings belong on it before it is
    // wrapped here.
    policy.setHeightForWidth(_label->hasHeightForWidth());
    setSizePolicy(policy);
    _label->show();
}

bool HomeSteadyText::hasHeightForWidth() const { return _label->hasHeightForWidth(); }

// The label's own bounds hold as if it stood in the layout itself.
int HomeSteadyText::heightForWidth(int width) const
{
    return std::min(_label->heightForWidth(width), _label->maximumHeight());
}

QSize HomeSteadyText::sizeHint() const { return _label->sizeHint().boundedTo(_label->maximumSize()); }

QSize HomeSteadyText::minimumSizeHint() const { return _label->minimumSizeHint().boundedTo(_label->maximumSize()); }

bool HomeSteadyText::event(QEvent *event)
{
    // The label asks for a new layout at every text: passed on only when
    // what the layout around uses of it changed.
    if (event->type() == QEvent::LayoutRequest) {
        // Height is judged at the current width for a wrapping label and by the size hint
        // otherwise. A wider preferred width alone passes nothing on.
        const int height = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
        const QSize minimum = minimumSizeHint();
        if (height != _shownHeight || minimum != _shownMinimum) {
            _shownHeight = height;
            _shownMinimum = minimum;
            updateGeometry();
        }
        // Reported as handled in both cases; a real change has already gone to the parent layout
        // through updateGeometry.
        return true;
    }
    return QWidget::event(event);
}

void HomeSteadyText::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // With no layout here, this is what gives the label its size.
    _label->setGeometry(rect());
    // Records what the present size shows, so the next layout request is compared with the current
    // state and not with an older width's.
    _shownHeight = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
    _shownMinimum = minimumSizeHint();
}
