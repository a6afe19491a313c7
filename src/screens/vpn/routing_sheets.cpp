/*
 * Builds the bottom sheets for choosing a routing preset or a connection mode, along with the chip
 * and the option row they are made of. Each open method builds fresh content from the current
 * state and hands it to BottomSheet. A tap on an option first dismisses the sheet it sits in, then
 * starts the asynchronous change on the state, if that still exists. The chips and their badge
 * records are shared with the launch settings cards.
 */
#include "screens/vpn/routing_sheets.h"

#include "core/async_tasks.h"
#include "core/theme.h"
#include "platform/haptics.h"
#include "screens/profile/profile_widgets.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/routing_service.h"
#include "services/vpn_service_windows.h"
#include "widgets/bottom_sheet.h"
#include "widgets/busy_indicator.h"
#include "widgets/routing_paint.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

using namespace screen_kit;
using routing_paint::ElidedLabel;
using routing_paint::WrapBox;

namespace {

constexpr double kPresetsSheetHeight = 0.84;
constexpr double kModeSheetHeight = 0.72;
// The icon size and the chip height are used by the size hints, the painting and the spinner's
// position alike, so a change here moves them together.
constexpr int kGlyphChipIcon = 14;
constexpr int kGlyphChipHeight = 24;
// Replaces the description of a mode that cannot be used. TUN is the only mode that
// _isConnectionModeAvailable can refuse, so the text speaks of the driver.
const QString kTunUnavailableReason = QStringLiteral("Недоступно: на этом компьютере нет драйвера VPN-режима.");

QLabel *glyphLabel(const QString &glyph, int size, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedSize(size, size);
    // The pixmap is made for the parent's pixel ratio so that it stays sharp on a scaled screen;
    // without a parent the ratio is 1.
    label->setPixmap(VelinorIcons::pixmap(glyph, size, color, parent ? parent->devicePixelRatioF() : 1.0));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setStyleSheet(QStringLiteral("background: transparent;"));
    return label;
}

// The glyph in a rounded square tinted with its colour.
QLabel *glyphTile(const QString &glyph, const QColor &color, QWidget *parent)
{
    QLabel *tile = profileui::iconSquare(glyph, color, 40, 22, parent);
    tile->setAttribute(Qt::WA_TransparentForMouseEvents);
    return tile;
}

// The sheet's heading: a glyph, a title and a line under it.
QWidget *sheetHeader(const QString &glyph, const QColor &glyphColor, const QString &title, QWidget *subtitle,
                     QWidget *parent)
{
    auto *header = new QWidget(parent);
    // The header's layout has to stay a horizontal row: _buildRoutingPresetsSheet casts to it to
    // add the close button at the end.
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 4);
    row->setSpacing(12);
    row->addWidget(glyphTile(glyph, glyphColor, header), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(title, 18, 700, textPrimary(), header));
    // The subtitle is created by the caller without a parent and belongs to the header from here
    // on.
    subtitle->setParent(header);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    return header;
}

QWidget *sheetColumn(const QString &objectName, QVBoxLayout **column)
{
    auto *content = new QWidget;
    content->setObjectName(objectName + QStringLiteral("-content"));
    // The selector names this one widget, so the transparent background does not spread to the
    // rows and labels inside it.
    content->setStyleSheet(QStringLiteral("QWidget#%1 { background: transparent; }").arg(content->objectName()));
    *column = new QVBoxLayout(content);
    (*column)->setContentsMargins(20, 4, 20, 20);
    (*column)->setSpacing(10);
    // Returned without a parent, with the column passed back through the pointer for the caller to
    // fill.
    return content;
}

// The row's contents: the glyph, the title line, the description (at most two
// lines), optional badges, and at the end a check mark when selected, else a
// chevron unless the row takes no tap.
QHBoxLayout *optionRow(SheetOptionButton *button, const QString &glyph, const QColor &accent, bool selected,
                       QVBoxLayout **texts, bool tappable = true)
{
    auto *row = new QHBoxLayout(button);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(12);
    row->addWidget(glyphTile(glyph, accent, button), 0, Qt::AlignTop);
    *texts = new QVBoxLayout;
    (*texts)->setSpacing(4);
    // The text column is still empty at this point; the caller receives it through `texts` and
    // adds the title and description itself.
    row->addLayout(*texts, 1);
    // Being selected comes first, so a selected row that takes no tap still shows its check mark.
    // A row that is neither selected nor tappable ends without a mark.
    if (selected || tappable) {
        const QString mark = selected ? QStringLiteral("check_circle") : QStringLiteral("chevron_right");
        QLabel *end = glyphLabel(mark, 22, selected ? accent : VelinorColors::textMuted(), button);
        end->setObjectName(QStringLiteral("sheet-option-") + mark);
        row->addWidget(end, 0, Qt::AlignVCenter);
    }
    return row;
}

ClampedLabel *descriptionLabel(const QString &text, QWidget *parent)
{
    auto *description = new ClampedLabel(text, 2, parent);
    description->setFont(makeFont(12.5));
    description->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(VelinorColors::textSecondary())));
    // Lets a tap on the text reach the option button under it.
    description->setAttribute(Qt::WA_TransparentForMouseEvents);
    return description;
}

} // namespace

// ---- GlyphChip ----

GlyphChip::GlyphChip(const QString &glyph, const QString &text, const QColor &color, QWidget *parent)
    : QWidget(parent), _glyph(glyph), _text(text), _color(color)
{
    setFont(makeFont(11.5, 600));
    // The size hint is the upper limit for the width: the chip never stretches in a wide row, and
    // in a narrow one it shrinks and its text is cut.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(text);
}

void GlyphChip::set(const QString &glyph, const QString &text, const QColor &color)
{
    // The launch settings panel calls this at each sync, so equal values must not cause a new
    // layout or repaint.
    if (_glyph == glyph && _text == text && _color == color)
        return;
    _glyph = glyph;
    _text = text;
    _color = color;
    setAccessibleName(text);
    if (_spinner)
        static_cast<BusyIndicator *>(_spinner)->setColor(color);
    // The width hint depends on the text, so the layout has to ask for it again.
    updateGeometry();
    update();
}

void GlyphChip::setSpinning(bool spinning)
{
    if (spinning == (_spinner && _spinner->isVisible()))
        return;
    // The spinner is created on first use and then only shown or hidden, so a chip that never
    // spins has none.
    if (!_spinner) {
        _spinner = new BusyIndicator(kGlyphChipIcon - 2, _color, this);
        // The spinner is 12 wide at x = 9 and the glyph 14 wide at x = 8, so both are centred on x
        // = 15. Vertically it sits at (24 - 12) / 2 = 6.
        _spinner->setGeometry(9, (kGlyphChipHeight - (kGlyphChipIcon - 2)) / 2, kGlyphChipIcon - 2, kGlyphChipIcon - 2);
    }
    _spinner->setVisible(spinning);
    update();
}

QSize GlyphChip::sizeHint() const
{
    // Rounding up keeps a fraction of a pixel from cutting the text. A text of 40.2 counts as 41
    // and gives a width of 8 + 14 + 5 + 41 + 10 = 78.
    const int textWidth = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(_text)));
    return QSize(8 + kGlyphChipIcon + 5 + textWidth + 10, kGlyphChipHeight);
}

// Leaves 24 pixels after the glyph whatever the text is, which makes 51 in all; the painted text
// is cut to fit.
QSize GlyphChip::minimumSizeHint() const { return QSize(8 + kGlyphChipIcon + 5 + 24, kGlyphChipHeight); }

void GlyphChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(withAlpha(_color, 0.35), 1));
    p.setBrush(withAlpha(_color, 0.12));
    p.drawRoundedRect(box, 8, 8);
    // The glyph is left out while the spinner shows, because both occupy the same place.
    if (!(_spinner && _spinner->isVisible()))
        VelinorIcons::paint(p, QRectF(8, (height() - kGlyphChipIcon) / 2.0, kGlyphChipIcon, kGlyphChipIcon), _glyph, _color);
    p.setPen(_color.lighter(120));
    // The text starts at 27 and stops 8 before the right edge. At the hinted width of 78 it gets
    // 43 pixels for a text of 41, so it is not cut.
    routing_paint::drawElided(p, QRectF(8 + kGlyphChipIcon + 5, 0, width() - (8 + kGlyphChipIcon + 5) - 8, height()), _text,
                              font());
}

// ---- SheetOptionButton ----

SheetOptionButton::SheetOptionButton(const QColor &accent, bool selected, const QString &accessibleName,
                                     QWidget *parent)
    : QAbstractButton(parent), _accent(accent), _selected(selected)
{
    // The checked state tells assistive tools which option is chosen. Painting uses `_selected`
    // instead, so the toggle caused by a click does not change the row's look.
    setCheckable(true);
    setChecked(selected);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(accessibleName);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// The layout is installed after construction, by optionRow, so the size methods need fixed answers
// for a button that has none yet.
QSize SheetOptionButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(320, 72); }
QSize SheetOptionButton::minimumSizeHint() const { return layout() ? layout()->minimumSize() : QSize(200, 60); }
bool SheetOptionButton::hasHeightForWidth() const { return layout() && layout()->hasHeightForWidth(); }
int SheetOptionButton::heightForWidth(int width) const
{
    return layout() ? layout()->totalHeightForWidth(width) : QAbstractButton::heightForWidth(width);
}

void SheetOptionButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal border = _selected ? 1.5 : 1;
    // Insetting by half the pen width keeps the whole stroke inside the widget, for the 1.5 border
    // as well as for the 1 pixel one.
    const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    if (_selected) {
        p.setPen(QPen(withAlpha(_accent, 0.85), border));
        p.setBrush(routing_paint::mix(VelinorColors::surfaceLight(), _accent, 0.16));
    } else {
        p.setPen(QPen(VelinorColors::border(), border));
        // Only an unselected row reacts to hover; a selected one keeps its accent tint.
        p.setBrush(underMouse() ? VelinorColors::surfaceLight() : VelinorColors::surface());
    }
    p.drawRoundedRect(box, 16, 16);
}

// ---- helpers ----

namespace routing_sheets {

void popSheetOf(QWidget *widget)
{
    // Walks up from the widget itself and dismisses the nearest enclosing sheet. If no ancestor is
    // a sheet, nothing happens.
    for (QObject *at = widget; at; at = at->parent()) {
        if (auto *sheet = qobject_cast<BottomSheet *>(at)) {
            sheet->dismiss();
            return;
        }
    }
}

QList<LaneBadge> laneBadges(const RoutingPreset &preset)
{
    QList<LaneBadge> badges;
    // The VPN lane badge is added for each preset, with nothing after the colon if there is no
    // label; the direct one appears only when the preset has that lane.
    badges << LaneBadge{QStringLiteral("shield"), QStringLiteral("Velinor: ") + preset.vpnLaneLabel().value_or(QString()),
                        primaryColor()};
    if (const std::optional<QString> direct = preset.directLaneLabel())
        badges << LaneBadge{QStringLiteral("call_made"), QStringLiteral("Напрямую: ") + *direct, VelinorColors::success()};
    // The ids exclude each other, so a preset gets at most one of the auto and lock badges. "full"
    // ends with its strict lane label under a lock.
    if (preset.id == QLatin1String("round_robin"))
        badges << LaneBadge{QStringLiteral("auto_mode"), QStringLiteral("Авто: лучший сервер"), VelinorColors::cyan()};
    else if (preset.id == QLatin1String(RoutingPreset::kStableSplitId) || preset.id == QLatin1String("mobile_rescue"))
        badges << LaneBadge{QStringLiteral("auto_mode"), QStringLiteral("Авто: сервер"), VelinorColors::cyan()};
    if (preset.id == QLatin1String("full"))
        badges << LaneBadge{QStringLiteral("lock"), preset.strictLaneLabel().value_or(QString()), VelinorColors::warning()};
    return badges;
}

} // namespace routing_sheets

// ---- the sheets ----

QList<RoutingPreset> VpnScreenState::_orderedRoutingPresets() const
{
    return RoutingService::selectablePresetsActiveFirst(_activePreset.id);
}

void VpnScreenState::_openRoutingPresetsSheet()
{
    // Without a view there is nothing to attach the sheet to, so the call does nothing, not even
    // the haptic click.
    if (!_view)
        return;
    Haptics::selectionClick();
    BottomSheet::open(_view, _buildRoutingPresetsSheet(), QStringLiteral("routing-presets-sheet"), kPresetsSheetHeight);
}

QWidget *VpnScreenState::_buildRoutingPresetsSheet()
{
    QVBoxLayout *column = nullptr;
    QWidget *content = sheetColumn(QStringLiteral("routing-presets-sheet"), &column);

    auto *current = new ElidedLabel(QStringLiteral("Сейчас выбран: ") + _activePreset.name, makeFont(13),
                                    VelinorColors::textSecondary());
    current->setObjectName(QStringLiteral("routing-presets-current"));
    current->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QWidget *header = sheetHeader(QStringLiteral("route"), primaryColor(), QStringLiteral("Все пресеты"), current, content);
    auto *close = routing_paint::makeIconButton(QStringLiteral("close"), VelinorColors::textSecondary(),
                                                QStringLiteral("Закрыть"), header);
    close->setObjectName(QStringLiteral("routing-presets-close"));
    // The button is its own connection context, so the handler goes away together with the sheet's
    // content.
    QObject::connect(close, &QToolButton::clicked, close, [close] { routing_sheets::popSheetOf(close); });
    static_cast<QHBoxLayout *>(header->layout())->addWidget(close, 0, Qt::AlignTop);
    column->addWidget(header);

    for (const RoutingPreset &preset : _orderedRoutingPresets())
        column->addWidget(_buildRouteSheetOption(preset));
    // Takes up spare height below the last option, so that the rows stay together at the top.
    column->addStretch(1);
    return content;
}

QWidget *VpnScreenState::_buildRouteSheetOption(const RoutingPreset &preset)
{
    // Presets are compared by id only, so an active preset whose other fields differ is still
    // marked as selected.
    const bool selected = preset.id == _activePreset.id;
    const QColor accent = _presetAccent(preset);
    auto *option = new SheetOptionButton(accent, selected, preset.name + QStringLiteral(". ") + preset.description);
    option->setObjectName(QStringLiteral("routing-preset-") + preset.id);
    QVBoxLayout *texts = nullptr;
    optionRow(option, _presetIcon(preset), accent, selected, &texts);

    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto *name = new ElidedLabel(preset.name, makeFont(15, 700), textPrimary(), option);
    name->setObjectName(QStringLiteral("routing-preset-name"));
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // As wide as the name needs, so that the badge follows it; cut when the row is short.
    name->setMaximumWidth(int(std::ceil(QFontMetricsF(name->font()).horizontalAdvance(preset.name))) + 2);
    // The name takes the stretch up to its maximum width, and the empty stretch at the end absorbs
    // the rest, which keeps the badge right behind the name.
    titleRow->addWidget(name, 1);
    if (selected) {
        QWidget *badge = _serverBadge(QStringLiteral("выбрано"), accent);
        badge->setParent(option);
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        titleRow->addWidget(badge, 0, Qt::AlignVCenter);
    }
    titleRow->addStretch(0);
    texts->addLayout(titleRow);
    texts->addWidget(descriptionLabel(preset.description, option));

    auto *lanes = new WrapBox(6, 6, option);
    lanes->setObjectName(QStringLiteral("routing-preset-lanes"));
    lanes->setAttribute(Qt::WA_TransparentForMouseEvents);
    for (const routing_sheets::LaneBadge &lane : routing_sheets::laneBadges(preset))
        lanes->addWidget(new GlyphChip(lane.glyph, lane.text, lane.color, lanes));
    texts->addWidget(lanes);

    QPointer<VpnScreenState> self(this);
    // The preset is captured by value, because the list it comes from is gone once the sheet has
    // been built.
    QObject::connect(option, &QAbstractButton::clicked, option, [self, option, preset] {
        // The sheet is dismissed first and in each case; the change of route runs on its own
        // afterwards and does not hold the sheet open.
        routing_sheets::popSheetOf(option);
        if (self)
            detachLogged(self->_changeRouting(preset), "vpn.ui.change_routing");
    });
    return option;
}

void VpnScreenState::_openConnectionModeSheet()
{
    // The sheet needs a real choice, so it opens only with two or more modes. An unavailable mode
    // still counts, since it is listed too.
    if (!_view || _connectionModeSpecs().size() <= 1)
        return;
    Haptics::selectionClick();
    BottomSheet::open(_view, _buildConnectionModeSheet(), QStringLiteral("connection-mode-sheet"), kModeSheetHeight);
}

QWidget *VpnScreenState::_buildConnectionModeSheet()
{
    QVBoxLayout *column = nullptr;
    QWidget *content = sheetColumn(QStringLiteral("connection-mode-sheet"), &column);
    auto *subtitle = new ClampedLabel(QStringLiteral("Выбери, как Velinor подключает приложения к сети"), 2);
    subtitle->setFont(makeFont(13));
    subtitle->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(VelinorColors::textSecondary())));
    column->addWidget(sheetHeader(QStringLiteral("shield"), VelinorColors::success(),
                                  QStringLiteral("Как защищать устройство"), subtitle, content));

    QPointer<VpnScreenState> self(this);
    for (const ConnectionModeSpec &spec : _connectionModeSpecs()) {
        const bool selected = spec.mode == _connectionMode;
        const bool unavailable = !_isConnectionModeAvailable(spec.mode);
        // The reason takes the place of the description in the accessible name as well as in the
        // visible text.
        const QString description = unavailable ? kTunUnavailableReason : spec.description;
        auto *option = new SheetOptionButton(spec.color, selected, spec.title + QStringLiteral(". ") + description);
        option->setObjectName(QStringLiteral("connection-mode-") + connectionModeName(spec.mode));
        // An unavailable row is drawn faded through its colours: a graphics
        // effect here left the home screen's card undrawn after the sheet closed.
        const qreal fade = unavailable ? 0.55 : 1.0;
        QVBoxLayout *texts = nullptr;
        // An unavailable mode counts as not tappable, so it gets no chevron.
        optionRow(option, spec.icon, withAlpha(spec.color, fade), selected, &texts, !unavailable);
        auto *title = new ElidedLabel(spec.title, makeFont(15, 700), withAlpha(textPrimary(), fade), option);
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(title);
        ClampedLabel *details = descriptionLabel(description, option);
        // descriptionLabel has already set the full colour, so its style is replaced with the
        // faded one.
        if (unavailable) {
            details->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                                       .arg(css(withAlpha(VelinorColors::textSecondary(), fade))));
        }
        texts->addWidget(details);
        if (unavailable) {
            // A disabled button emits no click, so the handler connected below cannot run for this
            // row.
            option->setEnabled(false);
            option->setProperty("unavailable", true);
        }
        // The mode is copied because `spec` refers into a temporary list that does not outlive the
        // loop.
        const ConnectionMode mode = spec.mode;
        QObject::connect(option, &QAbstractButton::clicked, option, [self, option, mode] {
            routing_sheets::popSheetOf(option);
            if (self)
                detachLogged(self->_changeConnectionMode(mode), "vpn.ui.change_connection_mode");
        });
        column->addWidget(option);
    }
    column->addStretch(1);
    return content;
}

// ---- connection mode records ----

bool VpnScreenState::_isConnectionModeAvailable(ConnectionMode mode)
{
    // Only TUN depends on the computer; the system proxy and manual modes are available in each
    // case.
    return mode != ConnectionMode::tun || VpnServiceWindows::tunSupported();
}

QList<ConnectionModeSpec> VpnScreenState::_connectionModeSpecs() const
{
    // The order of this list is the order of the rows in the mode sheet.
    return {_connectionModeSpecFor(ConnectionMode::tun), _connectionModeSpecFor(ConnectionMode::systemProxy),
            _connectionModeSpecFor(ConnectionMode::proxy)};
}

ConnectionModeSpec VpnScreenState::_connectionModeSpecFor(ConnectionMode mode) const
{
    switch (mode) {
    case ConnectionMode::tun:
        return {mode, QStringLiteral("VPN"), QStringLiteral("Полная защита с правилами для приложений, доменов и IP."),
                QStringLiteral("shield"), VelinorColors::success()};
    case ConnectionMode::systemProxy:
        return {mode, QStringLiteral("Windows"),
                QStringLiteral("Браузеры и приложения, которые берут настройки Windows, идут через Velinor."),
                QStringLiteral("lan"), VelinorColors::cyan()};
    case ConnectionMode::proxy:
        break;
    }
    // Names the proxy mode explicitly instead of passing `mode` on, so a value outside the
    // enumerators also yields a consistent proxy record.
    return {ConnectionMode::proxy, QStringLiteral("Ручная настройка"),
            QStringLiteral("Для приложений, где маршрут добавляется вручную. Технический адрес скрыт внутри настроек."),
            QStringLiteral("settings_ethernet"), VelinorColors::warning()};
}
