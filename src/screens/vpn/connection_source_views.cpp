/*
 * Builds the home screen's controls for seeing, switching, refreshing and adding connection
 * sources, and the dialog that lists them. A click starts a task on the shared VpnScreenState and
 * leaves the widgets' selection as it is; the state's changed() signal then leads to sync(), which
 * copies the state into chips, labels and buttons. An empty source stands for the account's own
 * subscription throughout, and becomes an empty id inside the picker. The strip, the compact
 * controls and the tabs frame hold the state through a QPointer, so a sync or click after its
 * destruction does nothing.
 */
#include "screens/vpn/connection_source_views.h"

#include "core/async_tasks.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "screens/profile/connection_sources_card.h"
#include "screens/vpn/vpn_screen_state.h"
#include "widgets/busy_indicator.h"
#include "widgets/routing_paint.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

using namespace screen_kit;
using routing_paint::ElidedLabel;

namespace {

// Fixed chip height; the painted outline derives its rounded ends from it.
constexpr int kChipHeight = 34;
constexpr int kChipGlyph = 16;
// Cap on the chip's text in the compact controls. With a glyph the chip is then at most 132 + 22 +
// 28 = 182 pixels wide.
constexpr int kCompactChipTextWidth = 132;

QString ownSourceName() { return QStringLiteral("Velinor"); }

QString sourceName(const std::optional<ExternalConnectionSource> &source)
{
    return source ? source->name : ownSourceName();
}

// The accent of the source in use: cyan for the account's own subscription, violet otherwise.
QColor sourceAccent(const std::optional<ExternalConnectionSource> &source)
{
    return source ? primaryColor() : VelinorColors::cyan();
}

QString sourceGlyph(const std::optional<ExternalConnectionSource> &source)
{
    return source ? QStringLiteral("link") : QStringLiteral("hub");
}

// The source picker opens only while no source action, catalogue load or connection change runs.
bool canPickSource(const VpnScreenState &state)
{
    // All three flags must be clear. The catalogue flag counts here but not for the tabs, which
    // stay enabled while a catalogue loads.
    return !state._sourceActionInFlight && !state._externalCatalogLoading && !state._isBusy();
}

void startPicker(const QPointer<VpnScreenState> &state)
{
    // The pointer is tested at click time. A click handler cannot await, so the coroutine is
    // handed to detachLogged along with a label for it.
    if (state)
        detachLogged(state->_showConnectionSourcePicker(), "vpn.ui.source_picker");
}

void startRefresh(const QPointer<VpnScreenState> &state)
{
    if (state)
        detachLogged(state->_refreshConnectionSource(), "vpn.ui.source_refresh");
}

void startAdd(const QPointer<VpnScreenState> &state)
{
    if (state)
        detachLogged(state->_showAddExternalSourceDialog(), "vpn.ui.source_add");
}

// Builds the tabs wired to the state's tab switch.
PrivateConnectionTabs *makeTabs(VpnScreenState &state, QWidget *parent)
{
    // The callback lives as long as the tabs, which may outlast the state, so it holds a guarded
    // pointer instead of the reference.
    QPointer<VpnScreenState> self(&state);
    auto *tabs = new PrivateConnectionTabs(
        false, false,
        [self](bool privateTab) {
            if (!self)
                return;
            // Looked up on each click, not when the tabs are built, so the id handed on is the one
            // current at that moment.
            const std::optional<ExternalConnectionSource> managed =
                ExternalConnectionService::instance().managedPrivateSource();
            // Stays empty for the shared tab, which selects the account's own subscription.
            std::optional<QString> id;
            if (privateTab) {
                // Without this return a click on the private tab with no managed source would go
                // on with an empty id and select the account's own subscription instead.
                if (!managed)
                    return;
                id = managed->id;
            }
            detachLogged(self->_selectPrivateTab(id), "vpn.ui.private_tab");
        },
        false, parent);
    return tabs;
}

// Brings the tabs to the state; false when the account has no private source (tabs hidden).
bool syncTabs(PrivateConnectionTabs *tabs, const VpnScreenState &state)
{
    // Tab visibility depends on the account having a managed source, not on which source is
    // active. When there is none, the chips keep their last fields while hidden.
    const std::optional<ExternalConnectionSource> managed = ExternalConnectionService::instance().managedPrivateSource();
    tabs->setVisible(managed.has_value());
    if (!managed)
        return false;
    // Compared by id. If the active source is some other external one, both flags are false and
    // neither chip is highlighted; with no external source, only the shared one is.
    const bool privateSelected = state._externalSource && state._externalSource->id == managed->id;
    const bool sharedSelected = !state._externalSource;
    tabs->setFields(privateSelected, sharedSelected, !state._sourceActionInFlight && !state._isBusy());
    return true;
}

QToolButton *smallIconButton(const QString &glyph, const QString &tooltip, const QColor &color, int iconSize,
                             QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(VelinorIcons::icon(glyph, iconSize, color));
    button->setIconSize(QSize(iconSize, iconSize));
    button->setToolTip(tooltip);
    // The button has no text, so the tooltip doubles as the name a screen reader announces.
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 5px;"
                                         " border-radius: 9px; } QToolButton:hover { background: %1; }")
                              .arg(css(withAlpha(color, 0.14))));
    return button;
}

// The title and state text of the strip: one button that opens the source picker.
class SourceSelectButton : public QAbstractButton {
public:
    // A clickable area without looks of its own: the strip puts a layout with two labels on it,
    // and those draw the text.
    explicit SourceSelectButton(QWidget *parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setFocusPolicy(Qt::StrongFocus);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    // The width floor is a fixed 60 pixels rather than the layout's, so a long title cannot force
    // the strip wider. The height still follows the labels.
    QSize minimumSizeHint() const override { return QSize(60, layout() ? layout()->minimumSize().height() : 0); }

protected:
    // QAbstractButton leaves paintEvent pure virtual, so an override is required even though there
    // is nothing to draw.
    void paintEvent(QPaintEvent *) override {}
};

} // namespace

// ---- SourceChoiceChip ----

SourceChoiceChip::SourceChoiceChip(const QString &text, const QColor &accent, QWidget *parent)
    : QAbstractButton(parent), _text(text), _accent(accent)
{
    // Needed for setChecked() to take effect. The class's empty nextCheckState() keeps a click
    // from toggling the chip, so the highlight changes through setSelected() alone.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
    setFont(makeFont(13, 600));
}

// Keeps _selected, which painting reads, and Qt's checked state, which accessibility tools read,
// in step. Both start false, so skipping an equal value cannot leave them apart.
void SourceChoiceChip::setSelected(bool selected)
{
    if (_selected == selected)
        return;
    _selected = selected;
    setChecked(selected);
    update();
}

void SourceChoiceChip::setGlyph(const QString &glyph)
{
    if (_glyph == glyph)
        return;
    _glyph = glyph;
    // Gaining or losing the glyph changes the width hint by 22 pixels, so the layout has to
    // measure the chip again; swapping one glyph for another keeps the width.
    updateGeometry();
    update();
}

void SourceChoiceChip::setLabel(const QString &text, int maxTextWidth)
{
    // Both values are compared because a new limit alone can change the width of an unchanged
    // text.
    if (_text == text && _maxTextWidth == maxTextWidth)
        return;
    _text = text;
    _maxTextWidth = maxTextWidth;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void SourceChoiceChip::setAccent(const QColor &accent)
{
    if (_accent == accent)
        return;
    _accent = accent;
    // Colour has no part in the size hint, so a repaint is enough.
    update();
}

// The width is text, optional glyph with its 6 pixel gap, and 14 pixels of padding on both sides,
// the same figures paintEvent() uses. A text 70.3 wide with a glyph gives 71 + 22 + 28 = 121.
// Change the paddings in both places together, or the text is cut or off balance.
QSize SourceChoiceChip::sizeHint() const
{
    const QFontMetricsF metrics(font());
    qreal textWidth = metrics.horizontalAdvance(_text);
    // A limit of zero leaves the text at its full width.
    if (_maxTextWidth > 0)
        textWidth = qMin<qreal>(textWidth, _maxTextWidth);
    const int glyph = _glyph.isEmpty() ? 0 : kChipGlyph + 6;
    // Rounded up, since dropping the fraction would leave the text slightly too little room and
    // bring on the ellipsis.
    return QSize(int(std::ceil(textWidth)) + glyph + 28, kChipHeight);
}

QSize SourceChoiceChip::minimumSizeHint() const { return QSize(48, kChipHeight); }

void SourceChoiceChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    // Inset by half of the 1.5 pixel selected outline so that its outer edge is not clipped by the
    // widget. At a height of 34 the box is 32.5 tall and the radius 16.25, which makes the ends
    // half circles.
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    const qreal radius = box.height() / 2;
    if (_selected) {
        p.setPen(QPen(withAlpha(_accent, enabled ? 0.85 : 0.45), 1.5));
        p.setBrush(withAlpha(_accent, enabled ? 0.18 : 0.1));
    } else {
        p.setPen(QPen(VelinorColors::border(), 1));
        // The hover fill appears only on an unselected, enabled chip; a selected one keeps its
        // accent tint.
        p.setBrush(underMouse() && enabled ? VelinorColors::surfaceLight() : VelinorColors::surface());
    }
    p.drawRoundedRect(box, radius, radius);

    QColor ink = _selected ? _accent.lighter(125) : VelinorColors::textSecondary();
    if (!enabled)
        ink = withAlpha(ink, 0.55);
    qreal x = 14;
    if (!_glyph.isEmpty()) {
        VelinorIcons::paint(p, QRectF(x, (height() - kChipGlyph) / 2.0, kChipGlyph, kChipGlyph), _glyph,
                            _selected ? _accent : ink);
        x += kChipGlyph + 6;
    }
    p.setPen(ink);
    // The text gets whatever is left between the glyph and the right padding, and is elided there
    // if the layout gave less than the size hint or the label has a limit.
    routing_paint::drawElided(p, QRectF(x, 0, width() - x - 14, height()), _text, font());
}

// ---- PrivateConnectionTabs ----

PrivateConnectionTabs::PrivateConnectionTabs(bool privateSelected, bool sharedSelected,
                                             std::function<void(bool)> onSelect, bool enabled, QWidget *parent)
    : QWidget(parent), _onSelect(std::move(onSelect))
{
    setObjectName(QStringLiteral("privateConnectionTabs"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    _shared = new SourceChoiceChip(QStringLiteral("Все серверы"), VelinorColors::cyan(), this);
    _shared->setObjectName(QStringLiteral("connection-tab-shared"));
    _private = new SourceChoiceChip(QStringLiteral("Наш сервер"), VelinorColors::success(), this);
    _private->setObjectName(QStringLiteral("connection-tab-private"));
    row->addWidget(_shared);
    row->addWidget(_private);
    row->addStretch(1);
    // A click only reports the wanted tab. The highlight moves later, when the owner calls
    // setFields() with the new state, so a switch that does not happen leaves the old tab marked.
    connect(_shared, &QAbstractButton::clicked, this, [this] {
        if (_onSelect)
            _onSelect(false);
    });
    connect(_private, &QAbstractButton::clicked, this, [this] {
        if (_onSelect)
            _onSelect(true);
    });
    _privateSelected = !privateSelected; // forces the first setFields through
    setFields(privateSelected, sharedSelected, enabled);
}

// The private chip wins when both flags are true: it is highlighted and the shared one is not,
// though sharedSelected() still returns the flag as given. Both flags may also be false.
void PrivateConnectionTabs::setFields(bool privateSelected, bool sharedSelected, bool enabled)
{
    _privateSelected = privateSelected;
    _sharedSelected = sharedSelected;
    _shared->setSelected(sharedSelected && !privateSelected);
    _private->setSelected(privateSelected);
    // The lock gives way to a check mark while the private source is selected.
    _private->setGlyph(privateSelected ? QStringLiteral("check_circle") : QStringLiteral("lock"));
    _shared->setEnabled(enabled);
    _private->setEnabled(enabled);
}

// ---- ConnectionSourcePickerDialog ----

namespace {
constexpr int kPickerWidth = 440;
constexpr int kPickerListMaxHeight = 420;
} // namespace

QString ConnectionSourcePickerDialog::subtitleFor(const ExternalConnectionSource &source)
{
    // The id prefix is tested before the kind, so a managed source gets its own line whether it is
    // a subscription or a set of keys.
    if (source.id.startsWith(QLatin1String(ExternalConnectionService::kManagedIdPrefix)))
        return QStringLiteral("Нидерланды · только для вас двоих");
    return source.kind == ExternalConnectionKind::subscription ? QStringLiteral("Внешняя подписка")
                                                               : QStringLiteral("Сохранённые ключи");
}

ConnectionSourcePickerDialog::ConnectionSourcePickerDialog(QWidget *parent,
                                                           const QList<ExternalConnectionSource> &sources,
                                                           const std::optional<QString> &activeSourceId,
                                                           bool vpnConnected)
    : VelinorDialog(parent, QStringLiteral("Источник подключения"), QStringLiteral("connection-source-picker"))
{
    setFixedWidth(kPickerWidth);
    auto *intro = label(vpnConnected ? QStringLiteral("При смене источника VPN отключится. Затем подключись к "
                                                      "выбранному источнику.")
                                     : QStringLiteral("На главной будут показаны серверы выбранного источника."),
                        13, 400, VelinorColors::textSecondary(), this, QStringLiteral("connection-source-picker-intro"));
    intro->setWordWrap(true);
    body()->addWidget(intro);

    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("connection-source-picker-list"));
    list->setStyleSheet(QStringLiteral("QWidget#connection-source-picker-list { background: transparent; }"));
    auto *column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 4, 0);
    column->setSpacing(8);
    // No active source becomes an empty string, which equals the id of the first option, so the
    // account's own subscription is marked as current.
    const QString activeId = activeSourceId.value_or(QString());
    // Capturing activeId by reference is fine because this helper runs only inside the
    // constructor. The click handler below outlives it and therefore copies the id.
    const auto addOption = [this, list, column, &activeId](const QString &id, const QString &title,
                                                            const QString &subtitle, const QString &glyph) {
        auto *option = new ConnectionSourceTile(title, subtitle, id == activeId, glyph, {}, list, 2);
        // The own subscription has an empty id, so its object name gets a fixed suffix instead.
        option->setObjectName(QStringLiteral("connection-source-option-")
                              + (id.isEmpty() ? QStringLiteral("velinor") : id));
        connect(option, &QAbstractButton::clicked, this, [this, id] {
            // Must be set before accept(), which emits finished(); choose() reads _chosen in its
            // handler for that signal.
            _chosen = id;
            accept();
        });
        column->addWidget(option);
    };
    addOption(QString(), ownSourceName(), QStringLiteral("Основная подписка"), QStringLiteral("hub"));
    for (const ExternalConnectionSource &source : sources)
        addOption(source.id, source.name, subtitleFor(source), QStringLiteral("link"));
    // The note goes under the account's own option, which is added in either case, so the list is
    // not blank.
    if (sources.isEmpty()) {
        auto *note = label(QStringLiteral("Других источников пока нет. Используй «Добавить ключ» на главной."), 12, 400,
                           VelinorColors::textMuted(), list, QStringLiteral("connection-source-picker-empty"));
        note->setWordWrap(true);
        column->addWidget(note);
    }
    column->addStretch(1);

    auto *scroll = routing_paint::makeScrollArea(Qt::Vertical, list, this);
    const int margins = layout()->contentsMargins().left() + layout()->contentsMargins().right();
    // Applies style and fonts before measuring; otherwise the heights below could be taken with
    // the wrong metrics.
    list->ensurePolished();
    // The largest of three estimates is used, because word-wrapped text makes height depend on
    // width and totalHeightForWidth() returns -1 when no item has such a dependency. A largest
    // estimate of 300 gives a fixed 306 pixels, while 500 gives 506, is capped at 420 and scrolls.
    const int listHeight =
        std::max({column->totalHeightForWidth(kPickerWidth - margins), column->totalSizeHint().height(),
              column->totalMinimumSize().height()}) + 6;
    scroll->setFixedHeight(qMin(listHeight, kPickerListMaxHeight));
    // A list that fits shows no bar (the tiles' estimate runs a few pixels short).
    if (listHeight <= kPickerListMaxHeight)
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body()->addWidget(scroll);

    QPushButton *close = addAction(QStringLiteral("Закрыть"), ActionRole::Secondary,
                                   QStringLiteral("connection-source-picker-close"));
    // Rejecting leaves the result of choose() empty, which callers must tell apart from an empty
    // id, a real choice.
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

QCoro::Task<std::optional<QString>> ConnectionSourcePickerDialog::choose()
{
    QPointer<ConnectionSourcePickerDialog> self(this);
    // Lives in the coroutine frame, so the handler's reference stays valid while choose() is
    // suspended below.
    std::optional<QString> chosen;
    // Picked up before result() lets the dialog go.
    connect(this, &QDialog::finished, this, [this, &chosen](int code) {
        if (code == QDialog::Accepted)
            chosen = _chosen;
    });
    // The returned code is not needed, as the handler has already stored the choice. After this
    // point only the local is read, since the dialog may be gone.
    co_await result();
    co_return chosen;
}

// ---- SourceRefreshButton ----

SourceRefreshButton::SourceRefreshButton(const QColor &color, int iconSize, QWidget *parent)
    : QToolButton(parent), _color(color), _iconSize(iconSize)
{
    setIcon(VelinorIcons::icon(QStringLiteral("refresh"), iconSize, color));
    setIconSize(QSize(iconSize, iconSize));
    setToolTip(QStringLiteral("Обновить источник"));
    setAccessibleName(toolTip());
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 5px;"
                                 " border-radius: 9px; } QToolButton:hover { background: %1; }")
                      .arg(css(withAlpha(color, 0.14))));
    // Four pixels smaller than the icon it stands in for: 16 in the regular strip, 14 in the
    // compact controls.
    _spinner = new BusyIndicator(iconSize - 4, color, this);
    _spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    _spinner->hide();
}

// The owners pass the flag for any source action in flight, so the spinner also turns during
// actions this button did not start. The button is disabled meanwhile, which blocks a second
// refresh from here.
void SourceRefreshButton::setBusy(bool busy)
{
    if (_busy == busy)
        return;
    _busy = busy;
    setEnabled(!busy);
    setIcon(busy ? QIcon() : VelinorIcons::icon(QStringLiteral("refresh"), _iconSize, _color));
    _spinner->setVisible(busy);
}

void SourceRefreshButton::resizeEvent(QResizeEvent *event)
{
    QToolButton::resizeEvent(event);
    const QSize size = _spinner->sizeHint();
    // The spinner is in no layout and has to be centred by hand. A 16 pixel spinner in a 30 pixel
    // button lands at (7, 7).
    _spinner->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
}

// ---- ConnectionSourceStrip ----

ConnectionSourceStrip::ConnectionSourceStrip(VpnScreenState &state, QWidget *parent) : QWidget(parent), _state(&state)
{
    setObjectName(QStringLiteral("home-connection-source-strip"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    _tabs = makeTabs(state, this);
    column->addWidget(_tabs);

    _body = new QWidget(this);
    _body->setObjectName(QStringLiteral("home-connection-source-body"));
    auto *row = new QHBoxLayout(_body);
    row->setContentsMargins(14, 10, 10, 10);
    row->setSpacing(10);
    _icon = new QLabel(_body);
    _icon->setFixedSize(36, 36);
    _icon->setAlignment(Qt::AlignCenter);
    row->addWidget(_icon);

    _select = new SourceSelectButton(_body);
    _select->setObjectName(QStringLiteral("home-connection-source-select"));
    auto *texts = new QVBoxLayout(_select);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    _title = new ElidedLabel(QString(), makeFont(14, 700), textPrimary(), _select);
    _title->setObjectName(QStringLiteral("home-connection-source-title"));
    _caption = new ElidedLabel(QString(), makeFont(12), VelinorColors::textMuted(), _select);
    _caption->setObjectName(QStringLiteral("home-connection-source-caption"));
    for (QLabel *text : {static_cast<QLabel *>(_title), static_cast<QLabel *>(_caption)}) {
        // The labels cover the select button, so they must let mouse events through or clicks on
        // the text would not reach it.
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Ignoring the labels' width hints lets them shrink and elide instead of stretching the
        // row to fit a long name or error.
        text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(text);
    }
    row->addWidget(_select, 1);
    connect(_select, &QAbstractButton::clicked, this, [this] { startPicker(_state); });

    _refresh = new SourceRefreshButton(VelinorColors::textSecondary(), 20, _body);
    _refresh->setObjectName(QStringLiteral("home-connection-source-refresh"));
    connect(_refresh, &QAbstractButton::clicked, this, [this] { startRefresh(_state); });
    row->addWidget(_refresh);

    auto *add = new QPushButton(QStringLiteral("Добавить ключ"), _body);
    _add = add;
    add->setObjectName(QStringLiteral("home-connection-source-add"));
    add->setCursor(Qt::PointingHandCursor);
    add->setMinimumHeight(36);
    add->setFont(makeFont(13, 700));
    VelinorIcons::setButtonIcon(add, QStringLiteral("add"), 16, VelinorColors::background(), 6);
    add->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
                                      " padding: 6px 14px; }")
                           .arg(css(primaryColor()), css(VelinorColors::background())));
    connect(add, &QAbstractButton::clicked, this, [this] { startAdd(_state); });
    row->addWidget(add);
    column->addWidget(_body);

    connect(&state, &VpnScreenState::changed, this, &ConnectionSourceStrip::sync);
    // changed() reports later updates only, so the first fill is done by hand. It comes last
    // because sync() touches the widgets created above.
    sync();
}

// Safe to call repeatedly: it reads the whole state afresh and writes only differences.
void ConnectionSourceStrip::sync()
{
    if (!_state)
        return;
    const VpnScreenState &state = *_state;
    const bool tabsShown = syncTabs(_tabs, state);
    const bool privateActive = state._isPrivateSource();
    _body->setVisible(!privateActive);
    // The strip stays for the tabs alone while the private source is active, and disappears only
    // when there is neither a tab row nor a body to show.
    setVisible(tabsShown || !privateActive);
    // The hidden body keeps its old texts; the next sync that shows it brings them up to date.
    if (privateActive)
        return;

    const std::optional<ExternalConnectionSource> &source = state._externalSource;
    const QColor accent = sourceAccent(source);
    // _accent starts as an invalid colour, so the first sync takes this branch. paintEvent() reads
    // it for the card's fill and outline, hence the repaint.
    if (accent != _accent) {
        _accent = accent;
        update();
    }
    // Only what changed is set: an equal picture, style or text would still lay out and repaint.
    const QString iconKey = sourceGlyph(source) + QLatin1Char('|') + accent.name(QColor::HexArgb) + QLatin1Char('|')
        + QString::number(devicePixelRatioF());
    // A rendered picture is awkward to compare, so the key records what it was made from. It
    // includes the pixel ratio: going from a ratio of 1 to 2 changes the key, and the next sync
    // renders a sharper picture.
    if (_icon->property("iconKey").toString() != iconKey) {
        _icon->setProperty("iconKey", iconKey);
        _icon->setPixmap(VelinorIcons::pixmap(sourceGlyph(source), 20, accent, devicePixelRatioF()));
    }
    const QString iconStyle =
        QStringLiteral("QLabel { background: %1; border-radius: 11px; }").arg(css(withAlpha(accent, 0.16)));
    if (_icon->styleSheet() != iconStyle)
        _icon->setStyleSheet(iconStyle);
    const QString title = QStringLiteral("Источник: ") + sourceName(source) + QStringLiteral(" ▾");
    if (_title->fullText() != title)
        _title->setFullText(title);

    QString caption;
    // An error replaces the whole caption, including the hint about switching, whichever source is
    // active.
    if (state._externalCatalogError) {
        caption = *state._externalCatalogError;
    } else {
        QString stateText;
        // The own subscription is tested first, so its caption is fixed even while a catalogue
        // loads. For an external source the entry count appears only once loading has ended;
        // before that it could show a stale or partial number.
        if (!source)
            stateText = QStringLiteral("Основная подписка");
        else if (state._externalCatalogLoading)
            stateText = QStringLiteral("Загружаем серверы…");
        else
            stateText = (source->kind == ExternalConnectionKind::subscription ? QStringLiteral("Подписка")
                                                                              : QStringLiteral("Ключи"))
                + QStringLiteral(" · ") + russianEntries(state._externalEndpoints.size());
        caption = stateText + QStringLiteral(" · Сменить");
    }
    if (_caption->fullText() != caption)
        _caption->setFullText(caption);
    const QString captionStyle =
        QStringLiteral("QLabel { color: %1; background: transparent; }")
            .arg(css(state._externalCatalogError ? VelinorColors::error() : VelinorColors::textMuted()));
    if (_caption->styleSheet() != captionStyle)
        _caption->setStyleSheet(captionStyle);
    _select->setEnabled(canPickSource(state));
    // The select button has no text of its own, so both lines are joined into the name a screen
    // reader announces.
    const QString accessible = _title->fullText() + QLatin1Char(' ') + caption;
    if (_select->accessibleName() != accessible)
        _select->setAccessibleName(accessible);
    _refresh->setBusy(state._sourceActionInFlight);
}

void ConnectionSourceStrip::paintEvent(QPaintEvent *)
{
    // With the body hidden only the tabs remain, and they need no card behind them.
    if (!_body->isVisible())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The card is painted by the strip beneath its child, using the body's geometry in strip
    // coordinates. The half pixel inset centres the 1 pixel outline on whole pixels.
    const QRectF box = QRectF(_body->geometry()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient fill(box.topLeft(), box.topRight());
    fill.setColorAt(0, routing_paint::mix(VelinorColors::surface(), _accent, 0.10));
    fill.setColorAt(1, VelinorColors::surface());
    p.setPen(QPen(withAlpha(_accent, 0.35), 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, 16, 16);
}

// ---- CompactConnectionSourceControls ----

CompactConnectionSourceControls::CompactConnectionSourceControls(VpnScreenState &state, QWidget *parent)
    : QWidget(parent), _state(&state)
{
    // The object names of the strip, select, refresh and add widgets match those of the regular
    // layout, so a lookup by name works with either one.
    setObjectName(QStringLiteral("home-connection-source-strip"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    _select = new SourceChoiceChip(QString(), VelinorColors::cyan(), this);
    _select->setObjectName(QStringLiteral("home-connection-source-select"));
    // Selected for good, which keeps the chip in the accent of the current source. It acts as a
    // plain button here, since clicks do not toggle it.
    _select->setSelected(true);
    _select->setFont(makeFont(12, 600));
    connect(_select, &QAbstractButton::clicked, this, [this] { startPicker(_state); });
    row->addWidget(_select);
    _refresh = new SourceRefreshButton(VelinorColors::textSecondary(), 18, this);
    _refresh->setObjectName(QStringLiteral("home-connection-source-refresh"));
    connect(_refresh, &QAbstractButton::clicked, this, [this] { startRefresh(_state); });
    row->addWidget(_refresh);
    _add = smallIconButton(QStringLiteral("add"), QStringLiteral("Добавить подписку или ключ"), primaryColor(), 18, this);
    _add->setObjectName(QStringLiteral("home-connection-source-add"));
    connect(_add, &QAbstractButton::clicked, this, [this] { startAdd(_state); });
    row->addWidget(_add);

    connect(&state, &VpnScreenState::changed, this, &CompactConnectionSourceControls::sync);
    sync();
}

// Shows the same source, accent and busy state as the regular strip, but without a caption, so
// loading and catalogue errors are not spelled out here.
void CompactConnectionSourceControls::sync()
{
    if (!_state)
        return;
    const VpnScreenState &state = *_state;
    const bool privateActive = state._isPrivateSource();
    // Hides the whole row, the add button included, while the private source is active.
    setVisible(!privateActive);
    if (privateActive)
        return;
    const QColor accent = sourceAccent(state._externalSource);
    _select->setAccent(accent);
    _select->setGlyph(sourceGlyph(state._externalSource));
    _select->setLabel(sourceName(state._externalSource) + QStringLiteral(" ▾"), kCompactChipTextWidth);
    _select->setEnabled(canPickSource(state));
    _refresh->setBusy(state._sourceActionInFlight);
}

// ---- PrivateTabsFrame ----

PrivateTabsFrame::PrivateTabsFrame(VpnScreenState &state, QWidget *content, QWidget *parent)
    : QWidget(parent), _state(&state), _content(content)
{
    setObjectName(QStringLiteral("home-private-tabs-frame"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    _tabs = makeTabs(state, this);
    column->addWidget(_tabs, 0, Qt::AlignLeft);
    // The content may be null, leaving just the tabs. Otherwise adding it to the layout makes this
    // frame its parent, so it is destroyed with the frame.
    if (content)
        column->addWidget(content, 1);
    connect(&state, &VpnScreenState::changed, this, &PrivateTabsFrame::sync);
    sync();
}

void PrivateTabsFrame::sync()
{
    // The result is ignored: the tabs hide themselves when there is no private source, and the
    // content stays visible either way.
    if (_state)
        syncTabs(_tabs, *_state);
}
