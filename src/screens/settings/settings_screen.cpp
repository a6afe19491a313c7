/*
 * Lets the user pick a connection mode and a routing preset from tiles that are built anew when
 * the choice changes. A click starts a coroutine that first writes the choice to RoutingService
 * and only then updates _mode or _preset and rebuilds the list, so the highlighted tile follows
 * what was stored and not the click itself. The same rebuild serves the first load and preset
 * changes announced by the service's notifier. The coroutines hold a QPointer to the screen and
 * check it after waiting, because the screen may be gone by then.
 */
#include "screens/settings/settings_screen.h"

#include "core/async_tasks.h"
#include "core/router.h"
#include "core/theme.h"
#include "services/routing_service.h"
#include "services/theme_service.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

using namespace screen_kit;

namespace {

// One entry of the mode list. _buildModeTile() reads `icon` as Latin-1 and the two texts as UTF-8,
// so Cyrillic belongs in `title` and `description` only.
struct ModeRow {
    ConnectionMode mode;
    const char *title;
    const char *description;
    const char *icon;
};

// The list is built on the first call and kept from then on, so the returned reference stays
// valid. Row order is tile order, and a mode without a row here gets no tile.
const QList<ModeRow> &modeRows()
{
    static const QList<ModeRow> rows = {
        {ConnectionMode::tun, "VPN", "Полная защита с правилами для приложений, доменов и IP.", "vpn_lock"},
        {ConnectionMode::systemProxy, "Windows",
         "Браузеры и приложения, которые берут настройки Windows, идут через Velinor.", "public"},
        {ConnectionMode::proxy, "Ручная настройка",
         "Для приложений, где маршрут добавляется вручную. Технический адрес скрыт внутри настроек.",
         "settings_ethernet"},
    };
    return rows;
}

QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    QFont f = makeFont(13, 600);
    // The spacing has to be set before setFont(), which stores a copy of the font.
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    label->setFont(f);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(VelinorColors::textMuted())));
    return label;
}

} // namespace

// ---- SettingsTile ----

SettingsTile::SettingsTile(const QString &icon, const QString &glyph, const QString &title,
                           const QString &description, bool selected, QWidget *parent)
    : QAbstractButton(parent), _selected(selected)
{
    // setChecked() has no effect on a button that is not checkable, so the order matters. A click
    // does not toggle the state, as nextCheckState() is empty: a tile keeps its `selected` value
    // for life, and a new choice is shown by new tiles.
    setCheckable(true);
    setChecked(selected);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title + QStringLiteral(". ") + description);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(14);
    auto *leading = new QLabel(this);
    leading->setObjectName(QStringLiteral("tileLeading"));
    leading->setAlignment(Qt::AlignCenter);
    leading->setFixedSize(32, 32);
    // A non-empty icon name wins over the glyph. The icon changes colour with the selection, while
    // a glyph looks the same in both states.
    if (!icon.isEmpty()) {
        leading->setPixmap(VelinorIcons::pixmap(icon, 28, selected ? primaryColor() : VelinorColors::textMuted(),
                                                devicePixelRatioF()));
    } else {
        leading->setText(glyph);
        leading->setFont(makeFont(24, 400));
        leading->setStyleSheet(QStringLiteral("background: transparent;"));
    }
    row->addWidget(leading, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("tileTitle"));
    titleLabel->setTextFormat(Qt::PlainText); // a preset may come with the subscription
    titleLabel->setFont(makeFont(15, 600));
    titleLabel->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                                  .arg(css(selected ? textPrimary() : VelinorColors::textSecondary())));
    auto *descriptionLabel = new QLabel(description, this);
    descriptionLabel->setObjectName(QStringLiteral("tileDescription"));
    descriptionLabel->setTextFormat(Qt::PlainText);
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setFont(makeFont(12, 400));
    descriptionLabel->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(css(VelinorColors::textMuted())));
    texts->addWidget(titleLabel);
    texts->addWidget(descriptionLabel);
    // The stretch of 1 gives the texts all the spare width, which keeps the check mark at the
    // right edge.
    row->addLayout(texts, 1);

    _check = new QLabel(this);
    _check->setObjectName(QStringLiteral("tileCheck"));
    _check->setFixedSize(24, 24);
    _check->setPixmap(VelinorIcons::pixmap(QStringLiteral("check_circle"), 24, primaryColor(), devicePixelRatioF()));
    // A hidden widget takes no room in the layout, so an unselected tile leaves this width to its
    // texts.
    _check->setVisible(selected);
    row->addWidget(_check, 0, Qt::AlignVCenter);
    // Must come after the last label is made, since it covers only the children that exist now.
    // Mouse events over the labels then go to the button itself.
    for (QLabel *l : findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize SettingsTile::sizeHint() const { return layout()->sizeHint(); }
QSize SettingsTile::minimumSizeHint() const { return layout()->minimumSize(); }

void SettingsTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal border = _selected ? 2 : 1;
    // The pen is centred on the outline, so the rectangle shrinks by half the border on each side
    // to keep the stroke inside the widget. With a border of 2, a 300 by 70 tile gets an outline
    // from (1, 1) to (299, 69).
    const QRectF r = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    p.setPen(QPen(_selected ? primaryColor() : VelinorColors::border(), border));
    p.setBrush(_selected ? withAlpha(primaryColor(), 0.15) : VelinorColors::surface());
    p.drawRoundedRect(r, 16, 16);
}

// ---- SettingsScreen ----

SettingsScreen::SettingsScreen(QWidget *parent) : QWidget(parent), _preset(RoutingPreset::smartRu())
{
    setObjectName(QStringLiteral("settingsScreen"));
    // A QWidget subclass does not paint a style sheet background without this attribute. The
    // selector names the object so that child widgets do not take the background too.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#settingsScreen { background: %1; }").arg(css(VelinorColors::background())));

    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto *appBar = new QWidget(this);
    appBar->setObjectName(QStringLiteral("settingsAppBar"));
    appBar->setProperty("velinorRole", QStringLiteral("appBar"));
    appBar->setAttribute(Qt::WA_StyledBackground);
    appBar->setFixedHeight(56);
    auto *bar = new QHBoxLayout(appBar);
    bar->setContentsMargins(8, 0, 16, 0);
    auto *back = new QToolButton(appBar);
    back->setObjectName(QStringLiteral("settingsBack"));
    back->setIcon(VelinorIcons::icon(QStringLiteral("arrow_back"), 24, textPrimary()));
    back->setIconSize(QSize(24, 24));
    back->setAutoRaise(true);
    back->setAccessibleName(QStringLiteral("Назад"));
    back->setCursor(Qt::PointingHandCursor);
    back->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 8px; }"));
    connect(back, &QToolButton::clicked, this,
            [] { detachLogged(appRouter().go(QStringLiteral("/dashboard")), "settings.navigate"); });
    auto *title = new QLabel(QStringLiteral("Настройки"), appBar);
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setFont(makeFont(18, 700));
    title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(css(textPrimary())));
    bar->addWidget(back);
    bar->addSpacing(4);
    bar->addWidget(title, 1);
    page->addWidget(appBar);

    auto *scroll = pageScrollArea(QStringLiteral("settingsScroll"), this);
    _content = pageContent(QStringLiteral("settingsList"));
    _list = new QVBoxLayout(_content);
    _list->setContentsMargins(16, 16, 16, 24);
    _list->setSpacing(0);
    scroll->setWidget(_content);
    page->addWidget(scroll, 1);

    // Shows the default mode and preset at once, before the stored ones are known. The load comes
    // last because it may call rebuild(), which needs _content and _list. _presetListener owns the
    // subscription, so the callback holding `this` is removed along with the screen.
    rebuild();
    _presetListener = RoutingService::activePresetNotifier().addNotifier([this] { _syncPresetFromService(); });
    detachLogged(_loadSettings(), "settings.load_settings");
}

// Finds the tile by the object name set in _buildModeTile(), or returns null. The pointer should
// not be kept, since rebuild() replaces the tiles.
SettingsTile *SettingsScreen::modeTile(ConnectionMode mode) const
{
    return _content->findChild<SettingsTile *>(QStringLiteral("modeTile_") + connectionModeName(mode));
}

SettingsTile *SettingsScreen::presetTile(const QString &presetId) const
{
    return _content->findChild<SettingsTile *>(QStringLiteral("presetTile_") + presetId);
}

SettingsTile *SettingsScreen::_buildModeTile(ConnectionMode mode)
{
    for (const ModeRow &row : modeRows()) {
        if (row.mode != mode)
            continue;
        auto *tile = new SettingsTile(QString::fromLatin1(row.icon), QString(), QString::fromUtf8(row.title),
                                      QString::fromUtf8(row.description), _mode == mode, _content);
        tile->setObjectName(QStringLiteral("modeTile_") + connectionModeName(mode));
        connect(tile, &QAbstractButton::clicked, this,
                [this, mode] { detachLogged(_onModeChanged(mode), "settings.mode_changed"); });
        return tile;
    }
    // Reached only for a mode that has no row; rebuild() takes its modes from the rows, so it does
    // not get here.
    return nullptr;
}

SettingsTile *SettingsScreen::_buildPresetTile(const RoutingPreset &preset)
{
    auto *tile = new SettingsTile(QString(), preset.icon, preset.name, preset.description, preset.id == _preset.id,
                                  _content);
    tile->setObjectName(QStringLiteral("presetTile_") + preset.id);
    // The lambda holds its own copy of the preset, because the click comes long after the loop in
    // rebuild() that supplied the reference.
    connect(tile, &QAbstractButton::clicked, this,
            [this, preset] { detachLogged(_onPresetChanged(preset), "settings.preset_changed"); });
    return tile;
}

// Tiles take their selection when they are built, so a change of _mode or _preset shows only after
// a call to this method.
void SettingsScreen::rebuild()
{
    // The old tile may be the one whose click is being handled: it goes later.
    emptyLayout(_list);
    _list->addWidget(caption(QStringLiteral("Режим подключения"), _content));
    _list->addSpacing(12);
    // `first` puts the gap between tiles only: three modes get two gaps, and the space under the
    // caption stays at 12.
    bool first = true;
    for (const ModeRow &row : modeRows()) {
        if (!first)
            _list->addSpacing(12);
        first = false;
        _list->addWidget(_buildModeTile(row.mode));
    }
    _list->addSpacing(32);
    _list->addWidget(caption(QStringLiteral("Правила маршрутизации"), _content));
    _list->addSpacing(12);
    first = true;
    for (const RoutingPreset &preset : RoutingService::selectablePresets()) {
        if (!first)
            _list->addSpacing(12);
        first = false;
        _list->addWidget(_buildPresetTile(preset));
    }
    _list->addStretch(1);
}

QCoro::Task<> SettingsScreen::_loadSettings()
{
    QPointer<SettingsScreen> self(this);
    try {
        const ConnectionMode mode = co_await RoutingService::getActiveMode();
        // The result is dropped on purpose of the next step: the preset is read from the notifier
        // below, the same source the listener uses. No member is touched between the two waits, so
        // one check of `self` after them is enough.
        co_await RoutingService::getActivePreset();
        if (!self)
            co_return;
        self->_mode = mode;
        self->_preset = RoutingService::activePresetNotifier().value();
        self->rebuild();
    } catch (const std::exception &) {
        // The store answers with defaults; a failed write leaves the tiles as they are.
    }
}

QCoro::Task<> SettingsScreen::_onModeChanged(ConnectionMode mode)
{
    QPointer<SettingsScreen> self(this);
    // The service may turn the requested mode into another one, and it is this result that is
    // stored and highlighted.
    const ConnectionMode coerced = RoutingService::coerceConnectionMode(mode);
    try {
        co_await RoutingService::setActiveMode(coerced);
    } catch (const std::exception &) {
        // Nothing has been changed yet, so the old tile stays selected.
        co_return;
    }
    if (!self)
        co_return;
    self->_mode = coerced;
    self->rebuild();
}

QCoro::Task<> SettingsScreen::_onPresetChanged(RoutingPreset preset)
{
    QPointer<SettingsScreen> self(this);
    try {
        co_await RoutingService::setActivePreset(std::move(preset));
    } catch (const std::exception &) {
        co_return;
    }
    if (!self)
        co_return;
    // `preset` was moved from above and can't be used here, so the value is read back from the
    // service.
    self->_preset = RoutingService::activePresetNotifier().value();
    self->rebuild();
}

// Runs when the service announces a preset change, whoever made it. The mode has no such listener
// and is left alone.
void SettingsScreen::_syncPresetFromService()
{
    _preset = RoutingService::activePresetNotifier().value();
    rebuild();
}
