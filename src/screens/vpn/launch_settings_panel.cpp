/*
 * Shows the server, routing preset and connection mode as three clickable cards and keeps them in
 * step with the screen state. The panel builds the cards once, places them in a grid, then fills
 * them from the state at construction and again after each `changed()`. Values flow from the state
 * through the sync methods into the card setters, while clicks go back to the state, which opens a
 * sheet or asks for administrator rights. Compact tiles carry one chip each; wide cards carry a
 * row of badges, can hold a footer and change their column count with the width.
 */
#include "screens/vpn/launch_settings_panel.h"

#include "core/async_tasks.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "screens/profile/profile_widgets.h"
#include "screens/routing/routing_screen.h"
#include "services/auto_route_selection.h"
#include "services/routing_service.h"
#include "widgets/busy_indicator.h"
#include "widgets/routing_paint.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

using namespace screen_kit;
using routing_paint::ElidedLabel;
using routing_paint::WrapBox;
using routing_sheets::LaneBadge;

namespace launch_settings {

namespace {

// Fixed texts that take precedence over a preset's own wording. They are plain char literals, so
// the Cyrillic ones must go through fromUtf8, while the ids are compared as Latin-1.
struct RouteTexts {
    const char *id;
    const char *caption;
    const char *proxy;  // nullptr: the preset's VPN lane label
    const char *direct; // nullptr: the preset's direct lane label
};

// The first row with a matching id wins. A preset whose id is absent here is still shown, with its
// own description and lane labels.
const RouteTexts kRouteTexts[] = {
    {"stable_split_v1", "RU-сервисы и игры напрямую, остальное через Velinor", nullptr, nullptr},
    {"white_list", "Только нужные сервисы через Velinor, остальное напрямую", "Только выбранные сервисы",
     "Остальное напрямую"},
    {"mobile_rescue", "Подберёт лучший сервер", "Авто вход", nullptr},
    {"smart_ru", "AI и медиа через Velinor, RU и игры напрямую", "Открывает AI и медиа", "RU и игры напрямую"},
    {"work_ru", "Рабочие сервисы напрямую, AI и видео через Velinor", "AI и видео через Velinor",
     "Банки и RU напрямую"},
    {"gaming", "RU и игры напрямую, AI и Discord через Velinor", "AI и Discord через Velinor", "RU и игры напрямую"},
    {"gaming_proxy", "Игровые сервисы через Velinor, RU напрямую", "Игровые сервисы через Velinor",
     "RU-сайты напрямую"},
    {"round_robin", "Авто вход и запасной сервер без ручного выбора", "Авто вход", nullptr},
    {"full", "Весь трафик идёт через Velinor", "Всё через Velinor", nullptr},
};

// "Проверяет 2 входа в 2 странах".
QString checksEntriesText(qint64 entries, qint64 countries)
{
    // The country word follows "в", so it takes the prepositional case, where the few and many
    // forms coincide: 1 стране, 2 странах, 5 странах.
    return QStringLiteral("Проверяет %1 в %2 %3")
        .arg(russianEntries(entries))
        .arg(countries)
        .arg(russianPlural(countries, QStringLiteral("стране"), QStringLiteral("странах"), QStringLiteral("странах")));
}

QString countriesText(qint64 countries)
{
    // Here the word stands right after its number, so three different forms are needed: 1 страна,
    // 2 страны, 5 стран.
    return russianCount(countries, QStringLiteral("страна"), QStringLiteral("страны"), QStringLiteral("стран"));
}

QString rulesText(qint64 rules)
{
    return russianCount(rules, QStringLiteral("правило"), QStringLiteral("правила"), QStringLiteral("правил"));
}

// The result points into the static table, so it stays valid and must not be freed. Null means the
// preset has no row, and each caller has to handle that.
const RouteTexts *routeTextsFor(const RoutingPreset &preset)
{
    for (const RouteTexts &texts : kRouteTexts)
        if (preset.id == QLatin1String(texts.id))
            return &texts;
    return nullptr;
}

} // namespace

QString routeCaption(const RoutingPreset &preset)
{
    const RouteTexts *texts = routeTextsFor(preset);
    return texts ? QString::fromUtf8(texts->caption) : preset.description;
}

QString routeProxyBadge(const RoutingPreset &preset)
{
    // Falls back in two steps: a missing row or a null proxy text gives the preset's own VPN lane
    // label, and a preset without that label gives an empty string.
    const RouteTexts *texts = routeTextsFor(preset);
    return texts && texts->proxy ? QString::fromUtf8(texts->proxy) : preset.vpnLaneLabel().value_or(QString());
}

std::optional<QString> routeDirectBadge(const RoutingPreset &preset)
{
    // Unlike the proxy badge, a missing label stays an empty optional, which lets syncRoute leave
    // the badge out instead of drawing one without text.
    const RouteTexts *texts = routeTextsFor(preset);
    if (texts && texts->direct)
        return QString::fromUtf8(texts->direct);
    return preset.directLaneLabel();
}

QString routeCaptionShown(const RoutingPreset &preset, int ruleCount)
{
    // A preset such as "full" with a count of 0 shows its description even though the table has a
    // caption for it.
    return ruleCount == 0 ? preset.description : routeCaption(preset);
}

// The routing screen words the modes the same way.
QString modeCaption(ConnectionMode mode) { return RoutingScreen::_modeSubtitle(mode); }

QString modeSign(ConnectionMode mode)
{
    // The proxy case leaves the switch to reach the shared return, which also gives a value
    // outside the enumerators a defined sign.
    switch (mode) {
    case ConnectionMode::tun:
        return QStringLiteral("ALL");
    case ConnectionMode::systemProxy:
        return QStringLiteral("WIN");
    case ConnectionMode::proxy:
        break;
    }
    return QStringLiteral("APP");
}

// Both limits are inclusive: 720 gives three columns, 719 and 520 give two, 519 gives one.
int columnsFor(int width) { return width >= 720 ? 3 : width >= 520 ? 2 : 1; }

} // namespace launch_settings

namespace {

constexpr int kWideBadgeSize = 34;
constexpr int kCompactBadgeSize = 28;

// Padding and gaps of the compact tiles, from the most room to the least.
int tilePadding(CompactHomeDensity density)
{
    // A density other than regular and short_ falls through to the tightest value, here and in
    // tileGap.
    return density == CompactHomeDensity::regular ? 14 : density == CompactHomeDensity::short_ ? 11 : 8;
}

int tileGap(CompactHomeDensity density)
{
    return density == CompactHomeDensity::regular ? 10 : density == CompactHomeDensity::short_ ? 7 : 5;
}

// The entry is recognised by its server tag alone, so its name, flag or country play no part in
// the test.
bool isAutomaticEntry(const VpnServer &server) { return server.serverTag == QLatin1String(VpnServer::kTagMobileRescue); }

} // namespace

// ---- LaunchSettingCard ----

LaunchSettingCard::LaunchSettingCard(const QString &step, bool compact, QWidget *parent)
    : QAbstractButton(parent), _compact(compact)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    // Both forms of the card use this horizontal row as their top layout. setDensity casts to it,
    // and the wide form also depends on what its first item is.
    auto *row = new QHBoxLayout(this);
    row->setSpacing(10);
    _step = new QLabel(step, this);
    _step->setObjectName(QStringLiteral("launch-setting-step"));
    _step->setTextFormat(Qt::PlainText);
    _step->setAlignment(Qt::AlignCenter);
    _step->setFixedSize(22, 22);
    _step->setFont(makeFont(11.5, 800));
    _pictureSlot = new QWidget(this);
    auto *pictureLayout = new QHBoxLayout(_pictureSlot);
    pictureLayout->setContentsMargins(0, 0, 0, 0);
    // The fixed slot keeps the texts in place when setPicture swaps one picture for another. The
    // glyph square takes its size from this width.
    _pictureSlot->setFixedSize(compact ? 36 : 40, compact ? 36 : 40);

    _texts = new QVBoxLayout;
    _texts->setSpacing(3);
    _label = new ElidedLabel(QString(), makeFont(12, 700), textPrimary(), this);
    _label->setObjectName(QStringLiteral("launch-setting-label"));
    _title = new ElidedLabel(QString(), makeFont(compact ? 14.5 : 16, 700), textPrimary(), this);
    _title->setObjectName(QStringLiteral("launch-setting-title"));
    _caption = new ClampedLabel(QString(), 2, this);
    _caption->setObjectName(QStringLiteral("launch-setting-caption"));
    _caption->setFont(makeFont(12));
    _caption->setStyleSheet(
        QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(VelinorColors::textSecondary())));
    // With the horizontal hint ignored, a long label or title cannot widen the card; it is cut to
    // the room the layout gives it.
    for (QLabel *text : {static_cast<QLabel *>(_label), static_cast<QLabel *>(_title)})
        text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto *chevron = new QLabel(this);
    chevron->setPixmap(VelinorIcons::pixmap(QStringLiteral("chevron_right"), 20, VelinorColors::textMuted(),
                                            devicePixelRatioF()));
    chevron->setFixedSize(20, 20);

    if (compact) {
        // One row: step, picture, then label / title with its chip / caption, and the chevron.
        row->addWidget(_step, 0, Qt::AlignVCenter);
        row->addWidget(_pictureSlot, 0, Qt::AlignVCenter);
        _texts->addWidget(_label);
        auto *titleLine = new QHBoxLayout;
        titleLine->setSpacing(8);
        titleLine->addWidget(_title, 1);
        // Created for the compact tile only. In the wide card the pointer stays null, and setChip
        // relies on that to do nothing.
        _chip = new GlyphChip(QString(), QString(), VelinorColors::cyan(), this);
        _chip->setObjectName(QStringLiteral("launch-setting-chip"));
        titleLine->addWidget(_chip, 0, Qt::AlignVCenter);
        _texts->addLayout(titleLine);
        _texts->addWidget(_caption);
        row->addLayout(_texts, 1);
        row->addWidget(chevron, 0, Qt::AlignVCenter);
    } else {
        // The step and the picture over the label and title, then caption, badges and footer.
        auto *column = new QVBoxLayout;
        column->setSpacing(10);
        auto *top = new QHBoxLayout;
        top->setSpacing(10);
        top->addWidget(_step, 0, Qt::AlignTop);
        top->addWidget(_pictureSlot, 0, Qt::AlignTop);
        auto *heading = new QVBoxLayout;
        heading->setSpacing(2);
        heading->addWidget(_label);
        heading->addWidget(_title);
        top->addLayout(heading, 1);
        top->addWidget(chevron, 0, Qt::AlignTop);
        column->addLayout(top);
        _texts->addWidget(_caption);
        column->addLayout(_texts);
        // Created for the wide card only, so a null box is how setBadges knows it is on a compact
        // tile.
        _badgeBox = new WrapBox(6, 6, this);
        _badgeBox->setObjectName(QStringLiteral("launch-setting-badges"));
        column->addWidget(_badgeBox);
        // This stretch has to stay the last item of the column, because setFooter inserts the
        // footer just before the last item.
        column->addStretch(1);
        // The column has to stay item 0 of the row: setBadges and setFooter both reach it by that
        // index.
        row->addLayout(column, 1);
    }
    // Clicks and hover must land on the card, which is the button, and not on the labels over it.
    // This covers only the labels that exist now; setPicture and setBadges set the attribute on
    // what they add later.
    for (QLabel *l : findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    setDensity(CompactHomeDensity::regular);
}

void LaunchSettingCard::setDensity(CompactHomeDensity density)
{
    // The density matters to the compact tile only; the wide card keeps a padding of 16 and a
    // spacing of 10.
    const int pad = _compact ? tilePadding(density) : 16;
    layout()->setContentsMargins(pad, pad, pad, pad);
    static_cast<QHBoxLayout *>(layout())->setSpacing(_compact ? tileGap(density) : 10);
}

void LaunchSettingCard::setContent(const QString &label, const QString &title, const QString &caption,
                                   const QColor &color)
{
    // Only what changed is set: an equal text or style would still lay out and repaint.
    if (_label->fullText() != label)
        _label->setFullText(label);
    // The label's colour lives in its style sheet, so comparing the sheet text is also the
    // comparison of the colour.
    const QString labelStyle = QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(color));
    if (_label->styleSheet() != labelStyle)
        _label->setStyleSheet(labelStyle);
    if (_title->fullText() != title)
        _title->setFullText(title);
    // The caption can take one or two lines, so a new text may change the height the card needs
    // and the layout has to be told.
    if (_caption->text() != caption) {
        _caption->setText(caption);
        _caption->updateGeometry();
    }
    if (_color != color) {
        // The new colour must be stored before setPicture runs below, since the glyph square is
        // drawn with it.
        _color = color;
        _step->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 11px; }")
                                 .arg(css(color), css(withAlpha(color, 0.16))));
        // A glyph square has its colour fixed when it is built, so it is rebuilt for the new one.
        // A widget supplied by the caller keeps its look, and before the first setPicture the
        // glyph is empty and there is nothing to rebuild.
        if (!_glyph.isEmpty() && !_picture)
            setPicture(_glyph);
        // The border and the background gradient are painted from the colour, so they need a
        // repaint even if no text changed.
        update();
    }
    const QString accessible = label + QLatin1Char(' ') + title;
    if (accessibleName() != accessible)
        setAccessibleName(accessible);
}

void LaunchSettingCard::setPicture(const QString &glyph, QWidget *visual)
{
    _glyph = glyph;
    QLayout *slot = _pictureSlot->layout();
    // takeAt hands the layout item over, so it is deleted here, while the widget it held is
    // retired separately.
    while (QLayoutItem *item = slot->takeAt(0)) {
        if (QWidget *old = item->widget())
            routing_paint::retireWidget(old);
        delete item;
    }
    // Stays null when a glyph is drawn, so picture() tells a supplied widget from a glyph square.
    // The test for recolouring in setContent depends on this.
    _picture = visual;
    QWidget *shown = visual;
    if (!shown) {
        // The colour is invalid until the first setContent with a colour, and the primary colour
        // is used until then.
        auto *square = profileui::iconSquare(glyph, _color.isValid() ? _color : primaryColor(),
                                             _pictureSlot->width(), _compact ? 20 : 22, _pictureSlot);
        shown = square;
    }
    shown->setParent(_pictureSlot);
    shown->setAttribute(Qt::WA_TransparentForMouseEvents);
    slot->addWidget(shown);
    slot->setAlignment(shown, Qt::AlignCenter);
    // A widget becomes hidden when it is given a new parent, so it has to be shown explicitly.
    shown->show();
}

void LaunchSettingCard::setBadges(const QList<LaneBadge> &badges)
{
    // The whole box is rebuilt on a change, so an equal list returns early and repeated syncs
    // create no new widgets.
    if (!_badgeBox || badges == _badges)
        return;
    _badges = badges;
    auto *box = new WrapBox(6, 6, this);
    box->setObjectName(QStringLiteral("launch-setting-badges"));
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    for (const LaneBadge &badge : badges)
        box->addWidget(new GlyphChip(badge.glyph, badge.text, badge.color, box));
    // The box is a direct child of the card, so its parent's layout is the card's row and item 0
    // of that is the column.
    auto *column = static_cast<QVBoxLayout *>(_badgeBox->parentWidget()->layout()->itemAt(0)->layout());
    // The index is read while the old box is still in the column. Inserting the new box there
    // keeps the order of caption, badges, footer and stretch.
    const int index = column->indexOf(_badgeBox);
    // Clearing the name first means that a lookup by name finds the new box even if the old one
    // still exists for a while.
    _badgeBox->setObjectName(QString());
    routing_paint::retireWidget(_badgeBox);
    column->insertWidget(index, box);
    _badgeBox = box;
    updateGeometry();
}

void LaunchSettingCard::setChip(const LaneBadge &chip)
{
    if (!_chip)
        return;
    // The value is kept only so that chip() can return it; the visible chip holds its own copy and
    // ignores an equal one.
    _chipValue = chip;
    _chip->set(chip.glyph, chip.text, chip.color);
}

void LaunchSettingCard::setFooter(QWidget *footer)
{
    // Callers may pass the same footer at each sync, and null when there is none already; both
    // return here without touching the layout.
    if (_footer == footer)
        return;
    // The old footer is hidden but stays in the column and is not deleted, so the same widget can
    // be set again later.
    if (_footer)
        _footer->hide();
    _footer = footer;
    if (!footer)
        return;
    // A non-null footer needs the wide form, since in a compact tile item 0 is the step label and
    // not a layout.
    auto *column = static_cast<QVBoxLayout *>(layout()->itemAt(0)->layout());
    // The footer is inserted once and afterwards only shown or hidden. With the heading, texts,
    // badges and stretch the count is 4, so it goes in at index 3, above the stretch.
    if (column->indexOf(footer) < 0)
        column->insertWidget(column->count() - 1, footer);
    footer->show();
}

QString LaunchSettingCard::label() const { return _label->fullText(); }
QString LaunchSettingCard::title() const { return _title->fullText(); }
QString LaunchSettingCard::caption() const { return _caption->text(); }

QSize LaunchSettingCard::sizeHint() const { return layout()->sizeHint(); }
// The width is a fixed 160 whatever the texts are, so a narrow grid can shrink the card; only the
// height follows the layout.
QSize LaunchSettingCard::minimumSizeHint() const { return QSize(160, layout()->minimumSize().height()); }
// The caption wraps and the badges flow onto new lines, so the height depends on the width. The
// total includes the layout's margins.
int LaunchSettingCard::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

void LaunchSettingCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset puts the centre of the 1 pixel border on pixel centres, so it stays
    // sharp and is not cut at the edges.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    // Hover shows as a stronger tint at the top left, 0.14 instead of 0.08, and keyboard focus as
    // a stronger border below.
    fill.setColorAt(0, routing_paint::mix(VelinorColors::surface(), _color, underMouse() ? 0.14 : 0.08));
    fill.setColorAt(1, VelinorColors::surface());
    p.setPen(QPen(withAlpha(_color, hasFocus() ? 0.8 : 0.3), 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, _compact ? 16 : 20, _compact ? 16 : 20);
}

// ---- LaunchSettingsPanel ----

LaunchSettingsPanel::LaunchSettingsPanel(VpnScreenState &state, bool compact, CompactHomeDensity density,
                                         QWidget *parent)
    : QWidget(parent), _state(&state), _compact(compact), _density(density)
{
    setObjectName(QStringLiteral("launch-settings-panel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(compact ? tileGap(density) : 12);
    auto *heading = label(QStringLiteral("Настройки запуска"), compact ? 15 : 17, 700, textPrimary(), this,
                          QStringLiteral("launch-settings-heading"));
    column->addWidget(heading);
    _grid = new QGridLayout;
    const int gap = compact ? tileGap(density) : 12;
    _grid->setHorizontalSpacing(gap);
    _grid->setVerticalSpacing(gap);
    column->addLayout(_grid);

    const auto makeCard = [this, &state, compact, density](const QString &step, const QString &key) {
        auto *card = new LaunchSettingCard(step, compact, this);
        card->setObjectName(key);
        card->setDensity(density);
        return card;
    };
    _server = makeCard(QStringLiteral("1"), QStringLiteral("launch-setting-server"));
    _route = makeCard(QStringLiteral("2"), QStringLiteral("launch-setting-route"));
    _mode = makeCard(QStringLiteral("3"), QStringLiteral("launch-setting-mode"));

    // The clicks capture a guarded pointer, because the state can be destroyed before the panel; a
    // click after that does nothing.
    QPointer<VpnScreenState> self(&state);
    connect(_server, &QAbstractButton::clicked, this, [self] {
        if (self)
            self->_openServerPicker();
    });
    connect(_route, &QAbstractButton::clicked, this, [self] {
        if (self)
            self->_openRoutingPresetsSheet();
    });
    connect(_mode, &QAbstractButton::clicked, this, [self, this] {
        if (!self)
            return;
        // The compact tile asks for the rights while the administrator hint holds.
        if (_compact && self->_shouldShowWindowsAdminNotice())
            detachLogged(self->_openAsAdministrator(), "vpn.ui.open_as_administrator");
        else
            self->_openConnectionModeSheet();
    });

    // The button belongs to the wide mode card and stays hidden until syncMode sets it as the
    // footer. As a child button it takes its own clicks, so pressing it does not also open the
    // mode sheet.
    if (!compact) {
        _admin = new QPushButton(_mode);
        _admin->setObjectName(QStringLiteral("launch-setting-admin"));
        _admin->setCursor(Qt::PointingHandCursor);
        _admin->setMinimumHeight(36);
        _admin->setFont(makeFont(13, 700));
        _admin->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                             " border-radius: 10px; padding: 6px 12px; }"
                                             "QPushButton:disabled { color: %4; }")
                                  .arg(css(withAlpha(VelinorColors::warning(), 0.16)), css(VelinorColors::warning()),
                                       css(withAlpha(VelinorColors::warning(), 0.5)),
                                       css(withAlpha(VelinorColors::warning(), 0.75))));
        _adminSpinner = new BusyIndicator(14, VelinorColors::warning(), _admin);
        _adminSpinner->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The spinner is placed by hand, outside any layout, over the gap that the leading spaces
        // of the "Открываем..." text leave in syncMode.
        _adminSpinner->move(14, 11);
        _adminSpinner->hide();
        _admin->hide();
        connect(_admin, &QPushButton::clicked, this, [self] {
            if (self)
                detachLogged(self->_openAsAdministrator(), "vpn.ui.open_as_administrator");
        });
    }
    // The width is not settled yet, so at least 560 is assumed, which gives two columns;
    // resizeEvent corrects it later. The columns must be set before sync, because syncRoute reads
    // them.
    arrange(compact ? 1 : launch_settings::columnsFor(qMax(width(), 560)));
    connect(&state, &VpnScreenState::changed, this, &LaunchSettingsPanel::sync);
    sync();
}

void LaunchSettingsPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only a change of the column count matters. Going from 700 to 730 moves from two columns to
    // three, and sync must follow because the route card then drops its rule count badge.
    if (!_compact && launch_settings::columnsFor(event->size().width()) != _columns) {
        arrange(launch_settings::columnsFor(event->size().width()));
        sync();
    }
}

void LaunchSettingsPanel::arrange(int columns)
{
    _columns = columns;
    for (LaunchSettingCard *card : {_server, _route, _mode})
        _grid->removeWidget(card);
    // Three columns share one height; fewer let each card keep its own.
    const Qt::Alignment align = columns == 3 ? Qt::Alignment() : Qt::AlignTop;
    const QList<LaunchSettingCard *> cards = {_server, _route, _mode};
    // Cards fill the grid row by row. With two columns the mode card has i = 2 and lands in row 1,
    // column 0.
    for (int i = 0; i < cards.size(); ++i)
        _grid->addWidget(cards[i], i / columns, i % columns, align);
    // All three columns are reset each time, otherwise a column used by an earlier arrangement
    // would keep its stretch and take up empty width.
    for (int c = 0; c < 3; ++c)
        _grid->setColumnStretch(c, c < columns ? 1 : 0);
}

void LaunchSettingsPanel::sync()
{
    // Once the state is gone the cards keep what they last showed.
    if (!_state)
        return;
    VpnScreenState &state = *_state;
    syncServer(state);
    syncRoute(state);
    syncMode(state);
}

void LaunchSettingsPanel::syncServer(VpnScreenState &state)
{
    const QList<VpnServer> catalog = state._serverCatalog();
    // Without an explicit choice the first catalog entry stands in, and with an empty catalog the
    // first default server, so there is a server to show in each case.
    const VpnServer selected =
        state._selectedServer ? *state._selectedServer : (catalog.isEmpty() ? VpnServer::defaults().first() : catalog.first());
    const VpnServer displayed = state._displayServerFor(selected);
    const bool automatic = isAutomaticEntry(selected);
    // True when the automatic entry is selected but the state displays a concrete server for it.
    // The compact tile then names that server instead of counting entries.
    const bool autoConfirmed = automatic && !isAutomaticEntry(displayed);
    const std::optional<int> ping = state._displayPingFor(selected);
    // A missing and a negative ping are treated alike. The test also guards the dereferences of
    // the optional further down.
    const bool noPing = !ping || *ping < 0;
    const QColor color = state._serverAccent(selected);
    const int countries = state._countryCount();

    QString caption;
    if (_compact) {
        if (!automatic)
            caption = displayed.countryName() + QStringLiteral(" · ") + displayed.choiceHint();
        else if (autoConfirmed)
            caption = QStringLiteral("Сейчас: ") + displayed.flag + QLatin1Char(' ') + displayed.countryName()
                + QStringLiteral(" · ") + displayed.protocolLabel();
        else
            caption = launch_settings::checksEntriesText(state._entryCount(), countries);
    } else {
        caption = automatic
            ? launch_settings::checksEntriesText(state._autoEligibleServers().size(), countries)
            : QStringLiteral("Страна и тип подключения выбраны вручную");
    }
    _server->setContent(QStringLiteral("Сервер"), state._selectedServerDisplayValue(selected), caption, color);

    // The automatic entry's flags follow the source.
    const QString pictureKey = displayed.selectionKey() + QLatin1Char('|') + displayed.flag + QLatin1Char('|')
        + state._serverCountryCodes().join(QLatin1Char(','));
    // Each build creates new widgets, so it happens only when the key differs, or on the first
    // sync when the card has no picture yet.
    if (pictureKey != _pictureKey || !_server->picture()) {
        _pictureKey = pictureKey;
        // The glyph name is only stored here: while a widget is supplied, the card draws that and
        // not the glyph.
        _server->setPicture(QStringLiteral("travel_explore"),
                            state._buildServerCode(displayed, true, _compact ? kCompactBadgeSize : kWideBadgeSize));
    }

    if (_compact) {
        if (noPing)
            _server->setChip({QStringLiteral("public"),
                              autoConfirmed ? displayed.protocolLabel() : launch_settings::countriesText(countries),
                              color});
        else
            _server->setChip({QStringLiteral("signal_cellular_alt"), state._latencyDisplayLabel(ping, true),
                              state._pingColor(*ping)});
        return;
    }
    QList<LaneBadge> badges;
    badges << LaneBadge{QStringLiteral("auto_mode"),
                        automatic ? QStringLiteral("авто") : state._selectedServerDisplayHelper(selected), color};
    // The second badge is the ping when there is a usable one, and the number of countries
    // otherwise.
    if (noPing)
        badges << LaneBadge{QStringLiteral("public"), launch_settings::countriesText(countries), primaryColor()};
    else
        badges << LaneBadge{QStringLiteral("signal_cellular_alt"), state._latencyDisplayLabel(ping, true),
                            state._pingColor(*ping)};
    if (automatic)
        badges << LaneBadge{QStringLiteral("dns"), russianEntries(state._autoEligibleServers().size()),
                            VelinorColors::cyan()};
    _server->setBadges(badges);
}

void LaunchSettingsPanel::syncRoute(VpnScreenState &state)
{
    const RoutingPreset &preset = state._activePreset;
    const int rules = state._activeRouteRuleCount();
    const QColor color = state._presetAccent(preset);
    _route->setContent(QStringLiteral("Маршрут"), preset.name, launch_settings::routeCaptionShown(preset, rules), color);
    const QString glyph = state._presetIcon(preset);
    // The card does not expose its glyph, so the last one is remembered in a dynamic property. A
    // change of colour alone is handled by setContent, which redraws the glyph square.
    if (!_route->picture() && glyph != _route->property("glyph").toString()) {
        _route->setProperty("glyph", glyph);
        _route->setPicture(glyph);
    }
    if (_compact) {
        _route->setChip(
            {QStringLiteral("rule"), rules == 0 ? QStringLiteral("активен") : launch_settings::rulesText(rules), color});
        return;
    }
    QList<LaneBadge> badges;
    badges << LaneBadge{QStringLiteral("shield"), launch_settings::routeProxyBadge(preset), primaryColor()};
    if (const std::optional<QString> direct = launch_settings::routeDirectBadge(preset))
        badges << LaneBadge{QStringLiteral("call_made"), *direct, VelinorColors::success()};
    // The rule count appears only below three columns, which ties this badge to the layout as well
    // as to the state.
    if (_columns < 3 && rules > 0)
        badges << LaneBadge{QStringLiteral("rule"), launch_settings::rulesText(rules), VelinorColors::cyan()};
    _route->setBadges(badges);
}

void LaunchSettingsPanel::syncMode(VpnScreenState &state)
{
    const bool adminHint = state._shouldShowWindowsAdminNotice();
    const QColor color = adminHint ? VelinorColors::warning() : VelinorColors::success();
    _mode->setContent(_compact ? QStringLiteral("Режим") : QStringLiteral("Режим защиты"),
                      RoutingService::connectionModeTitle(state._connectionMode),
                      launch_settings::modeCaption(state._connectionMode), color);
    // The glyph is the same for each mode, so it is set once; later switches between the warning
    // and success colours redraw it through setContent.
    if (_mode->property("glyph").toString() != QStringLiteral("shield")) {
        _mode->setProperty("glyph", QStringLiteral("shield"));
        _mode->setPicture(QStringLiteral("shield"));
    }
    const QString sign = launch_settings::modeSign(state._connectionMode);
    if (_compact) {
        if (adminHint)
            _mode->setChip({QStringLiteral("admin_panel_settings"),
                            state._elevationInProgress ? QStringLiteral("Открываем...") : QStringLiteral("С правами"),
                            color});
        else
            _mode->setChip({QStringLiteral("desktop_windows"), sign, color});
        return;
    }
    _mode->setBadges({LaneBadge{QStringLiteral("desktop_windows"), sign, color},
                      adminHint ? LaneBadge{QStringLiteral("http"), QStringLiteral("системный прокси"), color}
                                : LaneBadge{QStringLiteral("route"), QStringLiteral("все приложения"), color}});
    if (!adminHint) {
        // Hides the administrator button without destroying it, ready for the next time the hint
        // applies.
        _mode->setFooter(nullptr);
        return;
    }
    const bool elevating = state._elevationInProgress;
    // During elevation the icon is removed and the leading spaces make room for the spinner, which
    // takes the icon's place.
    _admin->setText(elevating ? QStringLiteral("      Открываем...") : QStringLiteral("Открыть с правами"));
    if (elevating)
        _admin->setIcon(QIcon());
    else
        VelinorIcons::setButtonIcon(_admin, QStringLiteral("admin_panel_settings"), 16, VelinorColors::warning(), 6);
    // A disabled button keeps a second click from starting another elevation while one is running.
    _admin->setEnabled(!elevating);
    _adminSpinner->setVisible(elevating);
    _mode->setFooter(_admin);
}

// ---- the screen's members ----

int VpnScreenState::_activeRouteRuleCount() const
{
    // With 3 proxy domains, 2 direct domains, 1 proxy process and no direct ones the count is 6. A
    // result of 0 makes the route card show the preset's description, and the compact chip
    // "активен".
    return int(_activePreset.proxyDomains.size() + _activePreset.directDomains.size()
               + _activePreset.proxyProcesses.size() + _activePreset.directProcesses.size());
}

QWidget *VpnScreenState::_buildLaunchSettingsPanel(bool compact, CompactHomeDensity density)
{
    // The panel is returned without a parent, so the caller has to place it in a layout or give it
    // one.
    return new LaunchSettingsPanel(*this, compact, density);
}
