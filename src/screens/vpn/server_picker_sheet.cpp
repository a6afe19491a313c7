#include "screens/vpn/server_picker_sheet.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/russian_plural.h"
#include "core/text_cut.h"
#include "core/theme.h"
#include "models/link_kinds.h"
#include "platform/haptics.h"
#include "platform/text_scale.h"
#include "screens/profile/profile_widgets.h"
#include "screens/vpn/home_views.h"
#include "screens/vpn/server_group_recommendation.h"
#include "screens/vpn/server_ping_all_indicator.h"
#include "screens/vpn/vpn_screen_state.h"
#include "widgets/bottom_sheet.h"
#include "widgets/busy_indicator.h"
#include "widgets/routing_paint.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

using namespace screen_kit;

// --- Sizing rules and tables ---------------------------------------------------------

namespace server_picker {

bool isWide(int windowWidth) { return windowWidth >= kWideWindowWidth; }

bool isNarrow(int windowWidth) { return windowWidth <= 360; }

bool isCompact(int windowWidth, double textScale) { return windowWidth <= 330 || textScale >= 1.2; }

bool showsHeaderIcon(int windowWidth, double textScale) { return isCompact(windowWidth, textScale) || windowWidth >= 440; }

int sheetMaxHeight(int windowWidth, int windowHeight, int topInset)
{
    if (isWide(windowWidth))
        return int(std::floor(windowHeight * 0.94));
    const double fraction = windowHeight >= 700 ? 0.86 : 0.88;
    const int belowInset = std::max(windowHeight - topInset - 16, 0);
    return std::min(int(std::floor(windowHeight * fraction)), belowInset);
}

int sheetMaxWidth(int windowWidth) { return isWide(windowWidth) ? int(std::floor(windowWidth * 0.94)) : windowWidth; }

int gridColumns(int width, int servers, double textScale)
{
    if (width < 296 || textScale >= 1.3)
        return 1;
    const int most = width >= 760 ? 5 : width >= 500 ? 3 : 2;
    return std::clamp(servers, 1, most);
}

double tileWidth(int width, int columns)
{
    columns = std::max(columns, 1);
    return (std::max(width - 24, 0) - 7.0 * (columns - 1)) / columns;
}

bool stackedGroupHeader(int width, double textScale) { return width < 420 || textScale >= 1.2; }

QString failureLabel(ServerPingFailure failure)
{
    switch (failure) {
    case ServerPingFailure::linkMissing:
        return QStringLiteral("нет входа");
    case ServerPingFailure::nativeFailure:
        return QStringLiteral("сбой проверки");
    case ServerPingFailure::noResponse:
        return QStringLiteral("нет ответа");
    case ServerPingFailure::timeout:
        return QStringLiteral("таймаут");
    case ServerPingFailure::cancelled:
        return QStringLiteral("отменено");
    case ServerPingFailure::notStarted:
        return QStringLiteral("не проверен");
    }
    return QString();
}

QString groupKeyOf(const VpnServer &server)
{
    const LinkGroup *group = link_kinds::groupOf(server.serverTag);
    return group ? group->idText() : QString();
}

QString groupTechnicalLabel(const QList<VpnServer> &servers)
{
    QStringList labels;
    for (const VpnServer &server : servers) {
        const QString label = server.protocolTechnicalLabel();
        if (!labels.contains(label))
            labels << label;
    }
    return labels.join(QStringLiteral(" / "));
}

} // namespace server_picker

namespace {

bool pickerIsTag(const VpnServer &server, const char *tag) { return server.serverTag == QLatin1String(tag); }

// Outside text on one line: line breaks and tabs become spaces.
QString pickerOneLine(QString text)
{
    for (QChar &c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return text;
}

// A tooltip that shows outside text as it is: escaped inside a rich-text frame.
QString pickerPlainTooltip(const QString &text) { return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>"); }

QLabel *pickerClamped(const QString &text, int maxLines, const QFont &font, const QColor &color)
{
    QLabel *label = home_views::clampedText(text, maxLines, font, color, QString(), nullptr);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// One line cut with an ellipsis; `fitted` asks for its text's width instead
// of all the room there is, and still gives way down to nothing.
routing_paint::ElidedLabel *pickerLine(const QString &text, const QFont &font, const QColor &color,
                                       bool fitted = false)
{
    auto *label = new routing_paint::ElidedLabel(pickerOneLine(text), font, color);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (fitted)
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return label;
}

QLabel *pickerIcon(const QString &name, int size, const QColor &color, bool flipped = false)
{
    auto *label = new QLabel;
    QPixmap pixmap = VelinorIcons::pixmap(name, size, color, 2.0);
    if (flipped)
        pixmap = pixmap.transformed(QTransform().rotate(180));
    pixmap.setDevicePixelRatio(2.0);
    label->setPixmap(pixmap);
    label->setFixedSize(size, size);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// What assistive technology is told about a surface beyond its name.
enum class PickerMark {
    none,
    selectable, // a choice: selected or not
    expandable, // a group: expanded or collapsed
};

// A rounded box tinted and outlined in one colour; clickable when something
// listens to `clicked`. Children laid out inside it take no clicks of their own.
class PickerSurface : public QAbstractButton {
public:
    PickerSurface(const QString &objectName, const QColor &fill, const QColor &outline, qreal radius,
                  QWidget *parent = nullptr)
        : QAbstractButton(parent), _fill(fill), _outline(outline), _radius(radius)
    {
        setObjectName(objectName);
    }

    void setHoverable(bool hoverable)
    {
        _hoverable = hoverable;
        setCursor(hoverable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setAttribute(Qt::WA_Hover, hoverable);
    }

    // Marks the surface selected or expanded (by `kind`); assistive technology
    // hears of a change. The description says it in words.
    void setMark(PickerMark kind, bool on, QAccessible::Role role)
    {
        const bool changed = _markKind == kind && _marked != on;
        _markKind = kind;
        _marked = on;
        _role = role;
        QString description;
        if (kind == PickerMark::selectable)
            description = on ? QStringLiteral("выбран") : QString();
        else if (kind == PickerMark::expandable)
            description = on ? QStringLiteral("группа развёрнута") : QStringLiteral("группа свёрнута");
        if (accessibleDescription() != description)
            setAccessibleDescription(description);
        if (changed && QAccessible::isActive()) {
            QAccessible::State states;
            if (kind == PickerMark::selectable) {
                states.selected = true;
            } else {
                states.expanded = true;
                states.collapsed = true;
            }
            QAccessibleStateChangeEvent event(this, states);
            QAccessible::updateAccessibility(&event);
        }
    }
    PickerMark markKind() const { return _markKind; }
    bool marked() const { return _marked; }
    QAccessible::Role accessibleRole() const { return _role; }

    QSize sizeHint() const override { return layout() ? layout()->totalSizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->totalMinimumSize() : QSize(); }
    bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
    int heightForWidth(int width) const override { return layout() ? layout()->totalHeightForWidth(width) : -1; }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QColor fill = _fill;
        if (_hoverable && underMouse())
            fill = routing_paint::mix(fill, QColor(255, 255, 255, 40), 0.35);
        if (fill.alpha() == 0 && _outline.alpha() == 0)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(fill);
        painter.setPen(_outline.alpha() > 0 ? QPen(_outline, 1) : QPen(Qt::NoPen));
        // A group can be thousands of rows tall: only the band that is painted
        // is drawn, its ends pushed past the band so that their corners stay out.
        QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal reach = _radius + 2;
        shape.setTop(std::max(shape.top(), event->rect().top() - reach));
        shape.setBottom(std::min(shape.bottom(), event->rect().bottom() + 1 + reach));
        painter.drawRoundedRect(shape, _radius, _radius);
    }

private:
    QColor _fill;
    QColor _outline;
    qreal _radius;
    bool _hoverable = false;
    PickerMark _markKind = PickerMark::none;
    bool _marked = false;
    QAccessible::Role _role = QAccessible::Button;
};

// A marked surface as assistive technology sees it: its role, its name and
// description, the selected or expanded state, and a press for a button.
class PickerSurfaceAccessible : public QAccessibleWidget {
public:
    explicit PickerSurfaceAccessible(PickerSurface *surface)
        : QAccessibleWidget(surface, surface->accessibleRole())
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State states = QAccessibleWidget::state();
        const auto *surface = static_cast<const PickerSurface *>(widget());
        if (surface->markKind() == PickerMark::selectable) {
            states.selectable = true;
            states.selected = surface->marked();
        } else if (surface->markKind() == PickerMark::expandable) {
            states.expandable = true;
            states.expanded = surface->marked();
            states.collapsed = !surface->marked();
        }
        return states;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (role() == QAccessible::Button)
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString &name) override
    {
        if (name == pressAction() && role() == QAccessible::Button)
            static_cast<PickerSurface *>(widget())->click();
        else
            QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface *pickerAccessibleFactory(const QString &, QObject *object)
{
    auto *surface = dynamic_cast<PickerSurface *>(object);
    if (!surface || surface->markKind() == PickerMark::none)
        return nullptr;
    return new PickerSurfaceAccessible(surface);
}

// Marks `surface`; the accessibility factory is installed on first use.
void pickerMark(PickerSurface *surface, PickerMark kind, bool on, QAccessible::Role role = QAccessible::Button)
{
    static const bool installed = [] {
        QAccessible::installFactory(pickerAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    surface->setMark(kind, on, role);
}

QWidget *pickerIconBox(const QString &icon, const QColor &color, int side, int iconSize)
{
    auto *box = new PickerSurface(QString(), withAlpha(color, 0.14), withAlpha(color, 0.28), 10);
    box->setFixedSize(side, side);
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pickerIcon(icon, iconSize, color), 0, Qt::AlignCenter);
    return box;
}

// What a vertical list area shows: never wider than the area, drawn over the sheet.
void pickerFitToViewport(QWidget *content)
{
    QSizePolicy policy = content->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    content->setSizePolicy(policy);
    content->setAttribute(Qt::WA_TranslucentBackground);
}

// The group whose body grows in when the sheet is next built.
QString &pickerOpeningGroup()
{
    static QString tag;
    return tag;
}

// Animates a group body's height; `done` runs at the end.
void pickerResizeBody(QWidget *body, int from, int to, std::function<void()> done)
{
    auto *animation = new QVariantAnimation(body);
    animation->setStartValue(from);
    animation->setEndValue(std::max(to, 0));
    animation->setDuration(int(Clock::scaled(std::chrono::milliseconds(180)).count()));
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(animation, &QVariantAnimation::valueChanged, body,
                     [body](const QVariant &value) { body->setMaximumHeight(value.toInt()); });
    QObject::connect(animation, &QVariantAnimation::finished, body, [body, done = std::move(done)] {
        body->setMaximumHeight(QWIDGETSIZE_MAX);
        if (done)
            done();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

BottomSheet *pickerSheetOf(QWidget *widget)
{
    for (QObject *p = widget; p; p = p->parent()) {
        if (auto *sheet = qobject_cast<BottomSheet *>(p))
            return sheet;
    }
    return nullptr;
}

// --- Tiles made as they come into view ------------------------------------------------------

// A grid of equal tiles, `columns` to a row, of which only those near the
// scrolling list's visible part exist: a group of thousands of servers costs
// what a screenful costs. Tiles far out of view are let go again.
class PickerTileGrid : public QWidget {
public:
    using Factory = std::function<QWidget *(int item)>;
    static constexpr int kGap = 7;
    // A grid of at most this many tiles makes them all at once; a larger one
    // makes its first ones once it is shown and knows where it stands.
    static constexpr int kFirstTiles = 48;

    PickerTileGrid(int count, int columns, int tileWidth, int tileHeight, Factory factory)
        : _count(count), _columns(std::max(columns, 1)), _tileWidth(tileWidth), _tileHeight(tileHeight),
          _factory(std::move(factory))
    {
        setObjectName(QStringLiteral("server-tile-grid"));
        setAttribute(Qt::WA_TranslucentBackground);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(rows() > 0 ? rows() * _tileHeight + (rows() - 1) * kGap : 0);
        if (_count <= kFirstTiles)
            makeRows(0, rows());
    }

    int count() const { return _count; }
    QWidget *tileAt(int item) const { return _tiles.value(item); }
    QList<QWidget *> tiles() const { return _tiles.values(); }

    // Makes the tiles that the list shows or is about to show.
    void fillVisible()
    {
        QAbstractScrollArea *area = scrollArea();
        if (!area || !isVisible())
            return;
        QWidget *viewport = area->viewport();
        const QRect shown(mapFrom(viewport, QPoint(0, 0)), viewport->size());
        const int margin = std::max(viewport->height() / 2, 200);
        const int rowStep = _tileHeight + kGap;
        const int first = std::max((shown.top() - margin) / rowStep, 0);
        const int last = std::min((shown.bottom() + margin) / rowStep + 1, rows());
        makeRows(first, last);
        // Rows beyond three margins go; what is near stays made.
        const int keepFirst = std::max((shown.top() - 3 * margin) / rowStep, 0);
        const int keepLast = (shown.bottom() + 3 * margin) / rowStep + 1;
        for (auto it = _tiles.begin(); it != _tiles.end();) {
            const int row = it.key() / _columns;
            if (row >= keepFirst && row < keepLast) {
                ++it;
                continue;
            }
            home_views::retire(it.value());
            it = _tiles.erase(it);
        }
    }

    QSize sizeHint() const override
    {
        return QSize(_columns * _tileWidth + (_columns - 1) * kGap, height());
    }

protected:
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        if (!_watching) {
            if (QAbstractScrollArea *area = scrollArea()) {
                _watching = true;
                connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { fillVisible(); });
                connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { fillVisible(); });
            }
        }
        fillVisible();
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        fillVisible();
    }
    void moveEvent(QMoveEvent *event) override
    {
        QWidget::moveEvent(event);
        fillVisible();
    }

private:
    int rows() const { return (_count + _columns - 1) / _columns; }

    QAbstractScrollArea *scrollArea() const
    {
        for (QWidget *p = parentWidget(); p; p = p->parentWidget()) {
            if (auto *area = qobject_cast<QAbstractScrollArea *>(p))
                return area;
        }
        return nullptr;
    }

    void makeRows(int firstRow, int lastRow)
    {
        for (int item = firstRow * _columns; item < std::min(lastRow * _columns, _count); ++item) {
            if (_tiles.contains(item))
                continue;
            QWidget *tile = _factory(item);
            tile->setParent(this);
            tile->setGeometry((item % _columns) * (_tileWidth + kGap), (item / _columns) * (_tileHeight + kGap),
                              _tileWidth, _tileHeight);
            tile->setFixedSize(_tileWidth, _tileHeight);
            tile->show();
            _tiles.insert(item, tile);
        }
    }

    int _count;
    int _columns;
    int _tileWidth;
    int _tileHeight;
    Factory _factory;
    QMap<int, QWidget *> _tiles;
    bool _watching = false;
};

// The height of every tile of a grid: room for a name of two lines.
int pickerTileHeight(int width)
{
    if (width >= server_picker::kRowTileWidth) {
        const int name = 2 * QFontMetrics(home_views::font(12.5, 700)).height();
        return std::max({27, name, 30}) + 14;
    }
    const int texts = 2 * QFontMetrics(home_views::font(11.5, 700)).height() + 2
        + QFontMetrics(home_views::font(9, 800)).height();
    return std::max({27, texts, 30}) + 14;
}

// The parts of a server tile that a probe changes.
struct PickerTileLook {
    QString latencyText;
    QColor latencyColor;
    bool inProbe = false;
    bool canCheck = false;

    bool operator==(const PickerTileLook &) const = default;
};

PickerTileLook pickerTileLook(const VpnScreenState &state, const VpnServer &server, int index)
{
    PickerTileLook look;
    look.canCheck = state._canRunVerifiedLatencyChecks();
    if (index < 0) {
        look.latencyColor = VelinorColors::textMuted();
        return look;
    }
    const std::optional<int> latency = state._displayPingAt(index, server);
    std::optional<ServerPingFailure> failure;
    if (const auto found = state._serverPingFailures.constFind(index); found != state._serverPingFailures.constEnd())
        failure = *found;
    look.inProbe = state._pingingServerIndexes.contains(index)
        || (state._pingSweepRunning && !state._hasPingResult(index));
    if (!look.inProbe) {
        if (!latency)
            look.latencyText = failure ? server_picker::failureLabel(*failure) : QString();
        else if (*latency < 1)
            look.latencyText = failure ? server_picker::failureLabel(*failure) : QStringLiteral("нет ответа");
        else
            look.latencyText = state._latencyDisplayLabel(latency, true);
    }
    look.latencyColor = !latency || *latency < 1 ? VelinorColors::textMuted() : state._pingColor(*latency);
    return look;
}

// A server tile that shows each probe's progress and result in place: the
// tile, its ping control and what it says stay the same widgets, so a press
// that spans a result still lands.
class PickerServerTile : public PickerSurface {
public:
    using PickerSurface::PickerSurface;

    void setParts(routing_paint::ElidedLabel *latency, QWidget *pingBox, QToolButton *ping, bool fitted,
                  QString accessibleBase, QString key, QColor accent)
    {
        _latency = latency;
        _pingBox = pingBox;
        _ping = ping;
        _fitted = fitted;
        _accessibleBase = std::move(accessibleBase);
        _key = std::move(key);
        _accent = accent;
    }

    void apply(const PickerTileLook &look)
    {
        if (_applied && look == _look)
            return;
        _applied = true;
        _look = look;
        setProperty("latencyText", look.latencyText);
        setProperty("inProbe", look.inProbe);
        QString accessible = _accessibleBase;
        if (!look.latencyText.isEmpty())
            accessible += QStringLiteral(", проверка: ") + look.latencyText;
        setAccessibleName(pickerOneLine(accessible));

        home_views::setLabel(_latency, look.latencyText, look.latencyColor);
        if (_fitted) {
            const int most = std::max(width() / 3, 40);
            _latency->setMaximumWidth(most);
            _latency->setMinimumWidth(
                std::min(QFontMetrics(_latency->font()).horizontalAdvance(look.latencyText) + 2, most));
        }
        _latency->setVisible(!look.latencyText.isEmpty());

        if (look.inProbe && !_ring) {
            _ring = new BusyIndicator(14, _accent, _pingBox);
            _ring->setObjectName(QStringLiteral("server-ping-progress-") + _key);
            _ring->setGeometry(8, 8, 14, 14);
            _ring->show();
        } else if (!look.inProbe && _ring) {
            delete _ring.data();
        }
        // The control is hidden, not replaced, while its probe runs.
        _ping->setVisible(!look.inProbe);
        _ping->setObjectName(look.inProbe ? QString() : QStringLiteral("server-ping-") + _key);
        _ping->setEnabled(look.canCheck);
    }

private:
    routing_paint::ElidedLabel *_latency = nullptr;
    QWidget *_pingBox = nullptr;
    QToolButton *_ping = nullptr;
    QPointer<BusyIndicator> _ring;
    bool _fitted = false;
    QString _accessibleBase;
    QString _key;
    QColor _accent;
    PickerTileLook _look;
    bool _applied = false;
};

// --- The grouped sheet -------------------------------------------------------------------

// The grouped sheet's content: its header part and the scrolling picker are
// built anew by rebuild(), which keeps the list's scroll position.
class GroupedPickerSheet : public QWidget {
public:
    GroupedPickerSheet(VpnScreenState *state, QWidget *host, int width) : _state(state), _host(host), _width(width)
    {
        setObjectName(QStringLiteral("server-picker-content"));
        _column = new QVBoxLayout(this);
        _list = routing_paint::makeScrollArea(Qt::Vertical, new QWidget, this);
        _list->setObjectName(QStringLiteral("grouped-protocol-picker"));
        connect(_list->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
            if (_wantedScroll < 0)
                return;
            _list->verticalScrollBar()->setValue(std::min(_wantedScroll, max));
            if (max >= _wantedScroll)
                _wantedScroll = -1;
        });
        _column->addWidget(_list, 1);
        connect(state, &VpnScreenState::changed, this, [this] { checkStructure(); });
        rebuild();
    }

    // What the builders are given: the header follows at once (its controls
    // stay the same widgets); the rest is checked once the event loop turns,
    // and built again only when what it is built from changed.
    VpnScreenState::SheetRebuild rebuildFunction()
    {
        QPointer<GroupedPickerSheet> self(this);
        return [self] {
            if (self)
                self->refresh();
        };
    }

    void markClosed() { _closed = true; }

    void refresh()
    {
        if (_closed || !_state)
            return;
        if (_topRefresh)
            _topRefresh();
        if (_checkQueued)
            return;
        _checkQueued = true;
        QTimer::singleShot(0, this, [this] {
            if (_checkQueued)
                checkStructure();
        });
    }

    void rebuild()
    {
        _checkQueued = false;
        if (_closed || !_state || !_host)
            return;
        _builtStructure = structure();
        _builtCatalog = _state->_serverCatalog();
        const bool narrow = server_picker::isNarrow(_host->width());
        const int side = narrow ? 12 : 18;
        _column->setContentsMargins(side, 2, side, narrow ? 10 : 14);
        _column->setSpacing(8);
        const int listWidth = listWidthNow();

        if (_top)
            home_views::retire(_top);
        _top = buildTop();
        _column->insertWidget(0, _top);

        const int scroll = _list->verticalScrollBar()->value();
        if (QWidget *old = _list->takeWidget())
            home_views::retire(old);
        QWidget *inner = _state->_buildGroupedProtocolPicker(rebuildFunction(), listWidth);
        pickerFitToViewport(inner);
        _list->setWidget(inner);
        _builtListWidth = listWidth;
        _wantedScroll = scroll;
        _list->verticalScrollBar()->setValue(scroll);
        updateGeometry();
        if (BottomSheet *sheet = pickerSheetOf(this))
            sheet->updatePlacement();
    }

    QSize sizeHint() const override
    {
        const QMargins m = _column->contentsMargins();
        int height = m.top() + m.bottom();
        if (_top)
            height += _top->hasHeightForWidth() ? _top->heightForWidth(std::max(_width, 1)) : _top->sizeHint().height();
        if (QWidget *inner = _list->widget()) {
            height += _column->spacing();
            height += inner->hasHeightForWidth() ? inner->heightForWidth(_builtListWidth) : inner->sizeHint().height();
        }
        return QSize(_width, height);
    }

    // The list scrolls by itself, so the sheet's own scroll area is asked for
    // no more than the header and the list's least: were the whole list
    // counted, that area's scroll bar would come and go with every build at
    // the width it leaves, and each change of width would build the list again.
    int heightForWidth(int width) const override
    {
        const QMargins m = _column->contentsMargins();
        int height = m.top() + m.bottom() + _list->minimumSizeHint().height();
        if (_top) {
            const int inner = std::max(width - m.left() - m.right(), 1);
            height += _column->spacing()
                + (_top->hasHeightForWidth() ? _top->heightForWidth(inner) : _top->sizeHint().height());
        }
        return height;
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        _width = event->size().width();
        if (_rebuildQueued)
            return;
        _rebuildQueued = true;
        QTimer::singleShot(0, this, [this] {
            _rebuildQueued = false;
            if (listWidthNow() != _builtListWidth)
                rebuild();
        });
    }

private:
    // What the sheet is built from; the rest of what it shows is updated in place.
    QString structure() const
    {
        const VpnScreenState &state = *_state;
        QStringList groups(state._expandedServerGroups.cbegin(), state._expandedServerGroups.cend());
        groups.sort();
        QStringList parts;
        parts << groups.join(QLatin1Char(','))
              << (state._selectedServer ? state._selectedServer->selectionKey() + QLatin1Char('\x1f')
                          + state._selectedServer->flag
                                        : QString())
              << QString::number(state._isBusy()) << QString::number(state._hasWhitelistXhttpProfile())
              << QString::number(state._isPrivateSource()) << QString::number(state._usesTcpRealityOnlyAuto())
              << state._whitelistGroupDescription() << QString::number(_host ? _host->width() : 0)
              << QString::number(TextScale::factor());
        return parts.join(QLatin1Char('\x1d'));
    }

    void checkStructure()
    {
        _checkQueued = false;
        if (_closed || !_state || !_host)
            return;
        if (structure() != _builtStructure || !_builtCatalog.isSharedWith(_state->_serverCatalog()))
            rebuild();
    }

    // The list's width less its scroll bar's, shown or not: the bar coming
    // and going as the content grows does not make the list again (and takes
    // no control from under the mouse).
    int listWidthNow() const
    {
        const QMargins m = _column->contentsMargins();
        const int area = _list->isVisible() && _list->width() > 0 ? _list->width()
                                                                    : _width - m.left() - m.right();
        return std::max(area - _list->verticalScrollBar()->sizeHint().width(), 0);
    }

    QWidget *buildTop();

    QPointer<VpnScreenState> _state;
    QPointer<QWidget> _host; // the window the sheet opens over
    QVBoxLayout *_column = nullptr;
    QWidget *_top = nullptr;
    QScrollArea *_list = nullptr;
    int _width = 0;
    int _builtListWidth = 0;
    int _wantedScroll = -1;
    bool _closed = false;
    bool _rebuildQueued = false;
    bool _checkQueued = false;
    QString _builtStructure;
    QList<VpnServer> _builtCatalog;
    std::function<void()> _topRefresh;
};

QString pickerCurrentLabel(const VpnServer &server)
{
    if (pickerIsTag(server, VpnServer::kTagMobileRescue))
        return QStringLiteral("Автовыбор");
    if (pickerIsTag(server, VpnServer::kTagWhitelistXhttp))
        return server.countryName() + QStringLiteral(" · БС");
    return server.countryName() + QStringLiteral(" · ") + server.protocolChoiceName();
}

QWidget *GroupedPickerSheet::buildTop()
{
    VpnScreenState &state = *_state;
    const int windowWidth = _host->width();
    const double scale = TextScale::factor();
    const bool compact = server_picker::isCompact(windowWidth, scale);
    const QList<VpnServer> catalog = state._serverCatalog();
    const VpnServer current = state._selectedServer ? *state._selectedServer : catalog.first();
    const QColor accent = state._serverAccent(current);
    const VpnScreenState::SheetRebuild rebuild = rebuildFunction();
    QPointer<VpnScreenState> owner(&state);
    const auto start = [owner, rebuild] {
        if (owner)
            detachLogged(owner->_refreshPings(rebuild), "vpn.ui.refresh_pings");
    };

    auto *top = new QWidget(this);
    auto *column = new QVBoxLayout(top);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    if (server_picker::showsHeaderIcon(windowWidth, scale))
        header->addWidget(pickerIconBox(QStringLiteral("dns"), accent, 40, 22), 0, Qt::AlignTop);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(pickerClamped(QStringLiteral("Выбор сервера"), compact ? 4 : 2, home_views::font(18, 800),
                                    textPrimary()));
    titles->addWidget(pickerClamped(QStringLiteral("Сейчас: ") + pickerOneLine(pickerCurrentLabel(current)), 2,
                                    home_views::font(12, 500), VelinorColors::textSecondary()));
    header->addLayout(titles, 1);
    QList<QPointer<QWidget>> pingAll;
    if (!state._isBusy() && !compact) {
        pingAll << state._buildServerPingAllButton(accent, start);
        header->addWidget(pingAll.last(), 0, Qt::AlignVCenter);
    }
    QToolButton *close = routing_paint::makeIconButton(QStringLiteral("close"), VelinorColors::textSecondary(),
                                                       QStringLiteral("Закрыть"), top);
    close->setObjectName(QStringLiteral("server-picker-close"));
    QPointer<GroupedPickerSheet> self(this);
    connect(close, &QToolButton::clicked, this, [self] {
        if (BottomSheet *sheet = self ? pickerSheetOf(self) : nullptr)
            sheet->dismiss();
    });
    header->addWidget(close, 0, Qt::AlignTop);
    column->addLayout(header);

    if (compact && state._canRunVerifiedLatencyChecks()) {
        pingAll << state._buildServerPingAllButton(accent, start, true);
        column->addWidget(pingAll.last());
    }

    QPointer<QLabel> status = pickerClamped(state._pingSweepStatusLine(), compact ? 6 : 4,
                                            home_views::font(11.5, 500), VelinorColors::textSecondary());
    status->setObjectName(QStringLiteral("server-picker-sweep-status"));
    auto *statusBlock = new QVBoxLayout;
    statusBlock->setSpacing(4);
    statusBlock->addWidget(status);
    column->addLayout(statusBlock);

    // The progress, the status line and the recommendation change in place.
    auto line = std::make_shared<QPointer<QLabel>>();
    _topRefresh = [owner, pingAll, status, statusBlock, line, accent] {
        if (!owner || !status)
            return;
        for (const QPointer<QWidget> &button : pingAll)
            refreshServerPingAllButton(button);
        const QString text = owner->_pingSweepStatusLine();
        if (status->text() != text) {
            status->setText(text);
            // The line never gives back height: a server name one word longer
            // does not move the whole list up and down while a sweep runs.
            if (status->width() > 0)
                status->setMinimumHeight(std::max(status->minimumHeight(), status->heightForWidth(status->width())));
        }
        const QString recommendation =
            owner->_serverGroupRecommendation ? owner->_serverGroupRecommendation->label : QString();
        const bool shown = !owner->_pingSweepRunning && owner->_pingSweepTotal > 0
            && owner->_pingSweepTotal == owner->_pingSweepCompleted && !recommendation.isEmpty();
        const QString wanted = shown ? QStringLiteral("Лучше: ") + recommendation : QString();
        if (*line && (*line)->text() != wanted) {
            home_views::retire(*line);
            *line = nullptr;
        }
        if (shown && !*line) {
            *line = pickerClamped(wanted, 2, home_views::font(10.5, 900), accent);
            (*line)->setObjectName(QStringLiteral("server-group-recommendation"));
            statusBlock->addWidget(*line);
        }
    };
    state._bindRefresh(top, _topRefresh);
    return top;
}

// --- The external sheet ------------------------------------------------------------------

// What the external panel shows; the panel is built anew only when it changes.
// The endpoint list is compared by identity: the signature holds a shared copy,
// so a list that was replaced or changed has other data, and a source with
// thousands of endpoints costs nothing to compare on every state change.
struct ExternalPanelSignature {
    QString head;
    QList<ExternalConnectionEndpoint> endpoints;

    static ExternalPanelSignature of(const VpnScreenState &state)
    {
        QStringList parts;
        parts << (state._externalSource ? state._externalSource->id + QLatin1Char('\x1f') + state._externalSource->name
                                        : QString());
        parts << QString::number(state._externalCatalogLoading);
        parts << state._externalCatalogError.value_or(QStringLiteral("\x1e"));
        parts << (state._selectedServer ? state._selectedServer->selectionKey() : QString());
        return {parts.join(QLatin1Char('\x1d')), state._externalEndpoints};
    }

    bool sameAs(const VpnScreenState &state) const
    {
        const ExternalPanelSignature now = of(state);
        return head == now.head && endpoints.size() == now.endpoints.size()
            && (endpoints.isEmpty() || endpoints.constData() == now.endpoints.constData());
    }
};

class ExternalPickerSheet : public QWidget {
public:
    explicit ExternalPickerSheet(VpnScreenState *state) : _state(state)
    {
        setObjectName(QStringLiteral("external-server-picker-content"));
        _column = new QVBoxLayout(this);
        _column->setContentsMargins(0, 0, 0, 0);
        connect(state, &VpnScreenState::changed, this, [this] {
            if (_state && !_signature.sameAs(*_state))
                rebuild();
        });
        rebuild();
    }

    void markClosed() { _closed = true; }

private:
    void rebuild()
    {
        if (_closed || !_state)
            return;
        _signature = ExternalPanelSignature::of(*_state);
        if (_panel)
            home_views::retire(_panel);
        _panel = _state->_buildExternalServerPickerPanel();
        _column->addWidget(_panel, 1);
    }

    QPointer<VpnScreenState> _state;
    QVBoxLayout *_column = nullptr;
    QWidget *_panel = nullptr;
    ExternalPanelSignature _signature;
    bool _closed = false;
};

} // namespace

// --- Opening ---------------------------------------------------------------------------------

void VpnScreenState::_openServerPicker()
{
    QWidget *window = _view ? _view->window() : nullptr;
    if (!window || _disposed)
        return;
    Haptics::selectionClick();
    const bool wide = server_picker::isWide(window->width());
    const QList<VpnServer> catalog = _serverCatalog();
    const VpnServer shown = _displayServerFor(_selectedServer ? *_selectedServer : catalog.first());
    _setState([this, wide, &shown] {
        if (wide) {
            for (const LinkGroup *group : link_kinds::groups())
                _expandedServerGroups.insert(group->idText());
        }
        if (!pickerIsTag(shown, VpnServer::kTagMobileRescue))
            _expandedServerGroups.insert(server_picker::groupKeyOf(shown));
    });

    const bool external = _externalSource && !_isPrivateSource();
    BottomSheet::Options options;
    options.maxPanelWidth = server_picker::sheetMaxWidth(window->width());
    if (external) {
        options.maxHeightFraction = 0.82;
        options.fillHeight = true;
    } else {
        const int height = std::max(window->height(), 1);
        options.maxHeightFraction = double(server_picker::sheetMaxHeight(window->width(), height, 0)) / height;
    }
    QWidget *content = _buildServerPickerSheet(window);
    BottomSheet *sheet =
        BottomSheet::open(_view, content,
                          external ? QStringLiteral("external-server-picker-sheet") : QStringLiteral("server-picker-sheet"),
                          options);
    if (!sheet)
        return;
    QPointer<QWidget> body(content);
    connect(sheet, &BottomSheet::dismissed, content, [body] {
        if (auto *grouped = dynamic_cast<GroupedPickerSheet *>(body.data()))
            grouped->markClosed();
        else if (auto *flat = dynamic_cast<ExternalPickerSheet *>(body.data()))
            flat->markClosed();
    });
}

QWidget *VpnScreenState::_buildServerPickerSheet(QWidget *window)
{
    if (_externalSource && !_isPrivateSource())
        return new ExternalPickerSheet(this);
    return new GroupedPickerSheet(this, window, server_picker::sheetMaxWidth(window->width()));
}

// --- The grouped picker ------------------------------------------------------------------------

QWidget *VpnScreenState::_buildGroupedProtocolPicker(const SheetRebuild &rebuild, int width)
{
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("grouped-protocol-list"));
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    const QList<VpnServer> catalog = _serverCatalog();
    VpnServer autoServer = catalog.first();
    for (const VpnServer &server : catalog) {
        if (pickerIsTag(server, VpnServer::kTagMobileRescue)) {
            autoServer = server;
            break;
        }
    }
    column->addWidget(_buildCompactAutoShortcut(autoServer));

    // One section a group, its servers in catalogue order.
    QHash<QString, QList<VpnServer>> byGroup;
    for (const VpnServer &server : catalog) {
        const QString key = server_picker::groupKeyOf(server);
        if (!key.isEmpty())
            byGroup[key] << server;
    }
    for (const LinkGroup *group : link_kinds::groups()) {
        const QString key = group->idText();
        const bool whitelist = group->isWhitelist();
        QList<VpnServer> servers;
        if (whitelist) {
            if (!_isPrivateSource())
                servers = VpnServer::whitelistXhttpServers();
        } else {
            servers = byGroup.value(key);
        }
        if (servers.isEmpty())
            continue;
        const bool enabled = whitelist ? _hasWhitelistXhttpProfile() : true;
        const bool expanded = _expandedServerGroups.contains(key);
        const bool selectedGroup = _selectedServer && server_picker::groupKeyOf(*_selectedServer) == key;
        const QString description = whitelist ? _whitelistGroupDescription()
                                               : russianEntries(servers.size())
                + QStringLiteral(" · ") + group->descriptionText();
        column->addWidget(_buildServerGroupAccordion(_serverAccent(servers.first()), enabled, description, expanded,
                                                     key, width, group->titleText(), rebuild, selectedGroup, servers,
                                                     server_picker::groupTechnicalLabel(servers)));
    }
    column->addStretch(1);
    return list;
}

QWidget *VpnScreenState::_buildCompactAutoShortcut(const VpnServer &autoServer)
{
    const bool selected = !_selectedServer || _sameServer(_selectedServer, autoServer);
    const QColor cyan = VelinorColors::cyan();
    const int eligible = int(_autoEligibleServers().size());
    const QString subtitle =
        QStringLiteral("Подберёт лучший из %1 %2").arg(eligible).arg(russianEntriesAfterOf(eligible));

    auto *tile = new PickerSurface(QStringLiteral("server-auto-shortcut"),
                                   selected ? withAlpha(cyan, 0.12) : withAlpha(VelinorColors::surfaceLight(), 0.55),
                                   selected ? withAlpha(cyan, 0.6) : withAlpha(VelinorColors::border(), 0.8), 14);
    // Marked first: assistive technology may look at it as soon as it is named.
    pickerMark(tile, PickerMark::selectable, selected);
    tile->setHoverable(true);
    tile->setProperty("selected", selected);
    tile->setAccessibleName(QStringLiteral("Автовыбор. ") + subtitle);
    auto *row = new QHBoxLayout(tile);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    row->addWidget(pickerIconBox(QStringLiteral("auto_awesome"), cyan, 36, 20));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(pickerLine(QStringLiteral("Автовыбор"), home_views::font(14, 800), selected ? cyan : textPrimary()));
    texts->addWidget(pickerLine(subtitle, home_views::font(11.5, 500), VelinorColors::textSecondary()));
    row->addLayout(texts, 1);
    row->addWidget(pickerIcon(selected ? QStringLiteral("check_circle") : QStringLiteral("chevron_right"), 20,
                              selected ? cyan : VelinorColors::textMuted()));
    QPointer<VpnScreenState> self(this);
    connect(tile, &QAbstractButton::clicked, tile, [self, autoServer] {
        if (self)
            self->_selectServer(autoServer);
    });
    return tile;
}

QWidget *VpnScreenState::_buildServerGroupAccordion(const QColor &accent, bool enabled, const QString &description,
                                                    bool expanded, const QString &tag, int width, const QString &name,
                                                    const SheetRebuild &rebuild, bool selectedGroup,
                                                    const QList<VpnServer> &servers, const QString &technical)
{
    const double scale = TextScale::factor();
    const int columns = server_picker::gridColumns(width, int(servers.size()), scale);
    const int tileSide = std::max(int(std::floor(server_picker::tileWidth(width, columns))), 0);
    // The catalogue indexes, looked up once per build.
    QList<std::pair<int, VpnServer>> indexed;
    indexed.reserve(servers.size());
    for (const VpnServer &server : servers)
        indexed.append({_serverIndex(server), server});
    const QString status = server_picker::groupStatusLabel(*this, indexed, enabled);
    const QColor statusColor = _serverGroupStatusColor(status, accent, enabled);
    const bool stacked = server_picker::stackedGroupHeader(width, scale);
    const QColor muted = VelinorColors::textMuted();

    auto *group = new PickerSurface(QStringLiteral("server-group-") + tag,
                                    selectedGroup ? withAlpha(accent, 0.09) : withAlpha(VelinorColors::surfaceLight(), 0.45),
                                    selectedGroup ? withAlpha(accent, 0.55) : withAlpha(VelinorColors::border(), 0.8), 16);
    group->setFixedWidth(std::max(width, 0));
    group->setProperty("expanded", expanded);
    // The body shows only for an enabled group; a disabled one reads as closed.
    const bool open = expanded && enabled;
    pickerMark(group, PickerMark::expandable, open, QAccessible::Grouping);
    auto *column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new PickerSurface(QStringLiteral("server-group-header-") + tag, Qt::transparent, Qt::transparent, 16);
    header->setHoverable(enabled);
    pickerMark(header, PickerMark::expandable, open);
    // Screen readers hear whether the group is open: in the header's name too.
    header->setAccessibleName(name + QStringLiteral(", ") + header->accessibleDescription());
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(12, 11, 10, 11);
    row->setSpacing(10);
    const LinkGroup *kindGroup = link_kinds::groupOf(servers.first().serverTag);
    const QString icon = kindGroup ? QString::fromLatin1(kindGroup->icon) : QStringLiteral("route");
    row->addWidget(pickerIconBox(icon, enabled ? accent : muted, 34, 18),
                   0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    nameRow->addWidget(pickerLine(name, home_views::font(14.5, 800), enabled ? textPrimary() : muted, !stacked), stacked ? 1 : 0);
    if (!stacked) {
        QWidget *badge = _serverBadge(technical, accent);
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        nameRow->addWidget(badge, 0, Qt::AlignVCenter);
        nameRow->addStretch(1);
    }
    texts->addLayout(nameRow);
    QLabel *statusLabel = nullptr;
    if (stacked) {
        // One text, the status word in its own colour; every part is our own text.
        statusLabel = new QLabel;
        statusLabel->setTextFormat(Qt::RichText);
        statusLabel->setWordWrap(true);
        statusLabel->setFont(home_views::font(11, 600));
        statusLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        statusLabel->setMaximumHeight(3 * QFontMetrics(statusLabel->font()).lineSpacing() + 2);
        texts->addWidget(statusLabel);
    } else {
        texts->addWidget(pickerClamped(description, 2, home_views::font(11.5, 500), VelinorColors::textSecondary()));
    }
    row->addLayout(texts, 1);
    if (!stacked) {
        auto *line = pickerLine(status, home_views::font(11.5, 800), statusColor, true);
        line->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        line->setMaximumWidth(130);
        row->addWidget(line, 0, Qt::AlignVCenter);
        statusLabel = line;
    }
    statusLabel->setObjectName(QStringLiteral("server-group-status-") + tag);
    row->addWidget(pickerIcon(QStringLiteral("expand_more"), 20, enabled ? VelinorColors::textSecondary() : muted,
                              expanded),
                   0, Qt::AlignVCenter);
    column->addWidget(header);

    // The status follows the probes in place.
    const auto showStatus = [group, statusLabel, stacked, name, technical, description](
                                const QString &text, const QColor &color) {
        if (statusLabel->property("statusText").toString() == text && statusLabel->property("statusColor") == color)
            return;
        statusLabel->setProperty("statusText", text);
        statusLabel->setProperty("statusColor", color);
        if (stacked) {
            statusLabel->setText(
                QStringLiteral("<span style=\"color:%1\">%2 · %3 · </span><span style=\"color:%4\">%5</span>")
                    .arg(css(VelinorColors::textSecondary()), technical.toHtmlEscaped(), description.toHtmlEscaped(),
                         css(color), text.toHtmlEscaped()));
        } else {
            auto *line = static_cast<routing_paint::ElidedLabel *>(statusLabel);
            home_views::setLabel(line, text, color);
            line->setMinimumWidth(std::min(QFontMetrics(line->font()).horizontalAdvance(text) + 2, 130));
        }
        group->setAccessibleName(QStringList{name, technical, description, text}.join(QStringLiteral(", ")));
    };
    showStatus(status, statusColor);
    QPointer<VpnScreenState> owner(this);
    _bindRefresh(group, [owner, indexed, enabled, accent, showStatus] {
        if (!owner)
            return;
        const QString text = server_picker::groupStatusLabel(*owner, indexed, enabled);
        showStatus(text, owner->_serverGroupStatusColor(text, accent, enabled));
    });

    QPointer<QWidget> body;
    if (open) {
        body = new QWidget;
        auto *bodyLayout = new QVBoxLayout(body);
        bodyLayout->setContentsMargins(12, 0, 12, 12);
        QPointer<VpnScreenState> self(this);
        // A group of more than one kind names each server's kind on its tile.
        const bool mixed = std::any_of(servers.cbegin(), servers.cend(), [&servers](const VpnServer &server) {
            return server.protocolTechnicalLabel() != servers.first().protocolTechnicalLabel();
        });
        auto *grid = new PickerTileGrid(int(servers.size()), columns, tileSide, pickerTileHeight(tileSide),
                                        [self, servers, rebuild, tileSide, mixed](int item) -> QWidget * {
                                            if (!self)
                                                return new QWidget;
                                            return self->_buildProtocolCountryTile(servers.at(item), rebuild, tileSide,
                                                                                   mixed);
                                        });
        bodyLayout->addWidget(grid);
        column->addWidget(body);
        if (pickerOpeningGroup() == tag) {
            pickerOpeningGroup().clear();
            body->setMaximumHeight(0);
            QWidget *grown = body;
            const int height = bodyLayout->contentsMargins().bottom() + grid->height();
            pickerResizeBody(body, 0, height, [grown] {
                if (BottomSheet *sheet = pickerSheetOf(grown))
                    sheet->updatePlacement();
            });
        }
    }

    QPointer<VpnScreenState> self(this);
    connect(header, &QAbstractButton::clicked, header, [self, enabled, tag, rebuild, body] {
        if (!self || !enabled)
            return;
        Haptics::selectionClick();
        if (self->_expandedServerGroups.contains(tag)) {
            self->_expandedServerGroups.remove(tag);
            if (body)
                pickerResizeBody(body, body->height(), 0, rebuild);
            else
                rebuild();
            return;
        }
        self->_expandedServerGroups.insert(tag);
        pickerOpeningGroup() = tag;
        rebuild();
    });
    return group;
}

QWidget *VpnScreenState::_buildProtocolCountryTile(const VpnServer &server, const SheetRebuild &rebuild, int width,
                                                   bool showKind)
{
    const bool selected = _selectedServer && _sameServer(*_selectedServer, server);
    const int index = _serverIndex(server);
    const QColor accent = _serverAccent(server);
    const QString key = server.selectionKey();

    auto *tile = new PickerServerTile(QStringLiteral("protocol-country-") + key,
                                      selected ? withAlpha(accent, 0.14) : withAlpha(VelinorColors::surface(), 0.9),
                                      selected ? withAlpha(accent, 0.7) : withAlpha(VelinorColors::border(), 0.7), 12);
    pickerMark(tile, PickerMark::selectable, selected);
    tile->setHoverable(true);
    tile->setFixedWidth(width);
    tile->setProperty("selected", selected);

    // The ping control, always 30 x 30; a ring stands in for it while its probe runs.
    auto *ping = new QWidget;
    ping->setFixedSize(30, 30);
    QToolButton *button = routing_paint::makeIconButton(QStringLiteral("network_check"),
                                                        VelinorColors::textSecondary(), QString(), ping);
    button->setIcon(VelinorIcons::icon(QStringLiteral("network_check"), 17, VelinorColors::textSecondary()));
    button->setIconSize(QSize(17, 17));
    button->setToolTip(pickerPlainTooltip(QStringLiteral("Проверить ") + server.countryName()));
    button->setAccessibleName(pickerOneLine(QStringLiteral("Проверить ") + server.countryName()));
    button->move(0, 0);
    QPointer<VpnScreenState> self(this);
    connect(button, &QToolButton::clicked, button, [self, server, rebuild] {
        if (self)
            detachLogged(self->_refreshServerPing(server, rebuild), "vpn.ui.refresh_server_ping");
    });

    const QString name = pickerOneLine(showKind ? server.pickerName() + QStringLiteral(" · ") + server.protocolTechnicalLabel()
                                                : server.pickerName());
    const QColor nameColor = selected ? accent : textPrimary();
    const bool oneRow = width >= server_picker::kRowTileWidth;
    auto *row = new QHBoxLayout(tile);
    row->setContentsMargins(oneRow ? 8 : 6, 7, oneRow ? 4 : 2, 7);
    row->setSpacing(oneRow ? 7 : 5);
    QWidget *badge = _buildServerCode(server, selected, 27);
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(badge, 0, Qt::AlignVCenter);
    routing_paint::ElidedLabel *latencyLabel = nullptr;
    if (oneRow) {
        row->addWidget(pickerClamped(name, 2, home_views::font(12.5, 700), nameColor), 1);
        if (selected)
            row->addWidget(pickerIcon(QStringLiteral("check"), 16, accent), 0, Qt::AlignVCenter);
        latencyLabel = pickerLine(QString(), home_views::font(9, 800), VelinorColors::textMuted(), true);
        row->addWidget(latencyLabel, 0, Qt::AlignVCenter);
    } else {
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *nameRow = new QHBoxLayout;
        nameRow->setSpacing(4);
        nameRow->addWidget(pickerClamped(name, 2, home_views::font(11.5, 700), nameColor), 1);
        if (selected)
            nameRow->addWidget(pickerIcon(QStringLiteral("check"), 12, accent), 0, Qt::AlignTop);
        texts->addLayout(nameRow);
        latencyLabel = pickerLine(QString(), home_views::font(9, 800), VelinorColors::textMuted());
        texts->addWidget(latencyLabel);
        row->addLayout(texts, 1);
    }
    latencyLabel->setObjectName(QStringLiteral("server-latency"));
    row->addWidget(ping, 0, Qt::AlignVCenter);
    tile->setParts(latencyLabel, ping, button, oneRow,
                   QStringList{server.countryName(), server.protocolChoiceName(), server.protocolTechnicalLabel()}
                       .join(QStringLiteral(", ")),
                   key, accent);

    // What a probe changes is shown in place at every change of the state.
    QPointer<PickerServerTile> shown(tile);
    _bindRefresh(tile, [self, shown, server, index] {
        if (!self || !shown)
            return;
        shown->apply(pickerTileLook(*self, server, index));
    });

    connect(tile, &QAbstractButton::clicked, tile, [self, server] {
        if (self)
            self->_selectServer(server);
    });
    return tile;
}

QString VpnScreenState::_whitelistGroupDescription() const
{
    if (!_hasWhitelistXhttpProfile())
        return QStringLiteral("Недоступно для аккаунта");
    const std::optional<WhitelistXhttpUsage> usage = _whitelistXhttpUsage();
    if (!usage || usage->quotaBytes < 1)
        return QStringLiteral("2 страны · мобильная сеть");
    return QStringLiteral("2 страны · осталось ") + formatWhitelistUsageBytes(usage->remainingBytes);
}

// --- The external panel -------------------------------------------------------------------------

namespace {

// A tile's flag. Colour emoji are decoded from their bitmaps on every text
// measurement, so the size hints are measured once per text, font and width
// bounds (every flag is set up alike otherwise).
class ExternalFlagLabel : public QLabel {
public:
    QSize sizeHint() const override { return _hints().first; }
    QSize minimumSizeHint() const override { return _hints().second; }

private:
    std::pair<QSize, QSize> _hints() const
    {
        static QHash<QString, std::pair<QSize, QSize>> measured;
        const QString key = text() + QLatin1Char('\n') + font().key() + QLatin1Char('\n')
            + QString::number(minimumWidth()) + QLatin1Char('-') + QString::number(maximumWidth());
        if (const auto found = measured.constFind(key); found != measured.cend())
            return *found;
        if (measured.size() >= 256)
            measured.clear();
        return *measured.insert(key, {QLabel::sizeHint(), QLabel::minimumSizeHint()});
    }
};

QString externalMoreText(qsizetype left)
{
    return QStringLiteral("Показать ещё ") + QString::number(std::min<qsizetype>(left, server_picker::kExternalTilesPerPage))
        + QStringLiteral(" · осталось ") + QString::number(left);
}

// Puts the tiles of a page into the list a slice at a time, one slice a turn
// of the event loop, so that no page holds the window up at once; the row
// under them that adds the next page is hidden while a page comes in. Lives
// as long as the list.
class ExternalTileFeed : public QObject {
public:
    ExternalTileFeed(VpnScreenState *state, QWidget *list, QVBoxLayout *rows, QList<VpnServer> servers,
                     std::optional<VpnServer> current)
        : QObject(list)
        , _state(state)
        , _list(list)
        , _rows(rows)
        , _servers(std::move(servers))
        , _current(std::move(current))
        , _insertAt(rows->count())
    {
    }

    // Adds the next page: its first slice now, the rest on later turns.
    void nextPage()
    {
        if (_target > _shown)
            return;
        _target = std::min<qsizetype>(_servers.size(), _shown + server_picker::kExternalTilesPerPage);
        if (_more)
            _more->hide();
        slice();
    }

private:
    void slice()
    {
        if (!_state)
            return;
        for (const qsizetype end = std::min(_target, _shown + server_picker::kExternalTilesPerSlice); _shown < end;
             ++_shown)
            _rows->insertWidget(_insertAt++, _state->_buildExternalServerTile(_servers[_shown], _current));
        if (_shown < _target) {
            QTimer::singleShot(0, this, [this] { slice(); });
            return;
        }
        if (_shown < _servers.size())
            showMore();
        else if (_more)
            _more->deleteLater();
    }

    void showMore()
    {
        if (!_more) {
            _more = new PickerSurface(QStringLiteral("external-servers-more"),
                                      withAlpha(VelinorColors::surfaceLight(), 0.3),
                                      withAlpha(VelinorColors::border(), 0.7), 14, _list);
            auto *row = new QHBoxLayout(_more);
            row->setContentsMargins(12, 10, 12, 10);
            _moreText = pickerLine(QString(), home_views::font(12.5, 700), VelinorColors::cyan());
            _moreText->setObjectName(QStringLiteral("external-servers-more-text"));
            _moreText->setAlignment(Qt::AlignCenter);
            _moreText->setAttribute(Qt::WA_TransparentForMouseEvents);
            row->addWidget(_moreText, 1);
            connect(_more, &QAbstractButton::clicked, this, [this] { nextPage(); });
            _rows->insertWidget(_insertAt, _more);
        }
        _moreText->setText(externalMoreText(_servers.size() - _shown));
        _more->setAccessibleName(_moreText->text());
        _more->show();
    }

    QPointer<VpnScreenState> _state;
    QWidget *_list;
    QVBoxLayout *_rows;
    const QList<VpnServer> _servers;
    const std::optional<VpnServer> _current;
    qsizetype _insertAt;
    qsizetype _shown = 0;
    qsizetype _target = 0;
    QPointer<PickerSurface> _more;
    QLabel *_moreText = nullptr;
};

} // namespace

QWidget *VpnScreenState::_buildExternalServerPickerPanel()
{
    const QList<VpnServer> servers = _externalServerEntries();
    const std::optional<VpnServer> current = _selectedServer ? _selectedServer : std::optional(_currentAutoServer());

    auto *panel = new QWidget;
    panel->setObjectName(QStringLiteral("external-server-picker-panel"));
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(18, 2, 18, 12);
    column->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(pickerIconBox(QStringLiteral("hub"), VelinorColors::cyan(), 38, 20), 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    const QString sourceName = _externalSource && !_externalSource->name.trimmed().isEmpty()
        ? _externalSource->name
        : QStringLiteral("Внешний источник");
    auto *title = pickerLine(sourceName, home_views::font(16, 800), textPrimary());
    title->setObjectName(QStringLiteral("external-server-source-name"));
    titles->addWidget(title);
    titles->addWidget(pickerLine(_externalCatalogLoading
                                     ? QStringLiteral("Загружаем серверы…")
                                     : russianEntries(servers.size())
                                         + QStringLiteral(" · выбери нужный или Автовыбор"),
                                 home_views::font(11.5, 500), VelinorColors::textSecondary()));
    header->addLayout(titles, 1);
    QToolButton *refresh = routing_paint::makeIconButton(QStringLiteral("refresh"), VelinorColors::textSecondary(),
                                                         QStringLiteral("Обновить серверы"), panel);
    refresh->setObjectName(QStringLiteral("external-server-refresh"));
    if (_externalCatalogLoading) {
        refresh->setEnabled(false);
        refresh->setIcon(QIcon());
        auto *spinner = new BusyIndicator(14, VelinorColors::textSecondary(), refresh);
        spinner->setGeometry(8, 8, 14, 14);
    }
    QPointer<VpnScreenState> self(this);
    connect(refresh, &QToolButton::clicked, refresh, [self] {
        if (self)
            detachLogged(self->_refreshExternalCatalog(true), "vpn.ui.refresh_external_catalog");
    });
    header->addWidget(refresh, 0, Qt::AlignVCenter);
    column->addLayout(header);
    column->addWidget(divider(panel));

    if (_externalCatalogError && servers.isEmpty()) {
        column->addWidget(_buildExternalCatalogMessage(QStringLiteral("cloud_off"), *_externalCatalogError), 1);
    } else if (!servers.isEmpty()) {
        auto *list = new QWidget;
        list->setObjectName(QStringLiteral("external-server-list"));
        auto *rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(8);
        rows->addWidget(_buildExternalServerTile(_currentAutoServer(), current));
        // Tiles come a page at a time, and a page a slice at a time: a source
        // can hold thousands of endpoints.
        auto *feed = new ExternalTileFeed(this, list, rows, servers, current);
        rows->addStretch(1);
        feed->nextPage();
        column->addWidget(routing_paint::makeScrollArea(Qt::Vertical, list, panel), 1);
    } else {
        column->addWidget(_buildExternalCatalogMessage(QStringLiteral("dns"),
                                                       _externalCatalogLoading
                                                           ? QStringLiteral("Получаем список серверов…")
                                                           : QStringLiteral("В этом источнике пока нет поддерживаемых серверов.")),
                          1);
    }
    return panel;
}

QWidget *VpnScreenState::_buildExternalServerTile(const VpnServer &server, const std::optional<VpnServer> &current)
{
    const bool isAuto = pickerIsTag(server, VpnServer::kTagMobileRescue);
    const QString transport = server.transport.value_or(QString()).toLower();
    const bool choosable = transport != QLatin1String("xhttp") && transport != QLatin1String("splithttp");
    const bool selected = _sameServer(server, current);
    const QColor accent = _serverAccent(server);

    auto *tile = new PickerSurface(QStringLiteral("external-server-") + server.selectionKey(),
                                   selected ? withAlpha(accent, 0.14) : withAlpha(VelinorColors::surfaceLight(), 0.45),
                                   selected ? withAlpha(accent, 0.7) : withAlpha(VelinorColors::border(), 0.7), 14);
    tile->setHoverable(choosable);
    tile->setProperty("selected", selected);
    tile->setProperty("choosable", choosable);
    auto *row = new QHBoxLayout(tile);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(10);
    auto *flag = new ExternalFlagLabel;
    flag->setObjectName(QStringLiteral("external-server-flag"));
    flag->setTextFormat(Qt::PlainText);
    flag->setText(leftWhole(pickerOneLine(server.flag), 8));
    flag->setFont(home_views::font(20, 400));
    flag->setFixedWidth(30);
    flag->setAlignment(Qt::AlignCenter);
    flag->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(flag, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    const QString title = isAuto ? QStringLiteral("Автовыбор") : server.name;
    texts->addWidget(pickerLine(title, home_views::font(13.5, 800), selected ? accent : textPrimary()));
    const QString subtitle = isAuto   ? QStringLiteral("Выберет рабочий вход из этого источника")
        : choosable                   ? server.protocol
                                      : QStringLiteral("XHTTP пока не поддерживается · выберите другой вход");
    texts->addWidget(pickerClamped(pickerOneLine(subtitle), 2, home_views::font(11.5, 500),
                                   choosable ? VelinorColors::textSecondary() : VelinorColors::warning()));
    row->addLayout(texts, 1);
    if (selected)
        row->addWidget(pickerIcon(QStringLiteral("check_circle"), 20, accent), 0, Qt::AlignVCenter);
    tile->setAccessibleName(pickerOneLine(title + QStringLiteral(", ") + subtitle));

    if (choosable) {
        QPointer<VpnScreenState> self(this);
        connect(tile, &QAbstractButton::clicked, tile, [self, server] {
            if (self)
                self->_selectServer(server);
        });
    }
    return tile;
}

QWidget *VpnScreenState::_buildExternalCatalogMessage(const QString &icon, const QString &text)
{
    auto *message = new QWidget;
    message->setObjectName(QStringLiteral("external-server-message"));
    auto *column = new QVBoxLayout(message);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(10);
    column->addStretch(1);
    column->addWidget(pickerIcon(icon, 40, VelinorColors::textMuted()), 0, Qt::AlignHCenter);
    QLabel *label = pickerClamped(text, 6, home_views::font(13, 500), VelinorColors::textSecondary());
    label->setObjectName(QStringLiteral("external-server-message-text"));
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    column->addStretch(1);
    return message;
}
