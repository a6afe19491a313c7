/*
 * Draws the routing page and keeps its copies of the rules, saved sets, preset, mode and running
 * applications in step with RoutingService. The constructor shows a progress indicator and starts
 * _loadAll, which fills the members, calls buildPage and then queues the listing of applications.
 * An action changes a member or asks the service, redraws the affected parts and stores the result
 * in a detached coroutine. Coroutines that use the screen after an await check a QPointer first,
 * since the screen may be destroyed meanwhile. An application's shown route depends on both rules
 * and preset, so a change to either also redraws the applications.
 */
#include "screens/routing/routing_screen.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "screens/routing/application_picker.h"
#include "screens/routing/routing_controls.h"
#include "screens/routing/routing_rule_dialogs.h"
#include "services/diagnostic_log_service.h"
#include "services/routing_service.h"
#include "widgets/bottom_sheet.h"
#include "widgets/busy_indicator.h"
#include "widgets/routing_paint.h"
#include "widgets/routing_preset_card.h"
#include "widgets/snack_bar.h"
#include "widgets/velinor_icons.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <memory>

using namespace routing_paint;
using namespace routing_controls;
using routing_dialogs::EmptyHint;

namespace {

// Empties a layout for new content. The widgets go to retireWidget instead of being deleted on the
// spot, because a redraw can start inside a click handler of the very widget being replaced: a
// rule tile's delete action runs _removeRule, which redraws the list holding that tile. The layout
// item is not a widget and is deleted here.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        retireWidget(item->widget());
        delete item;
    }
}

// A failed store write leaves the screen's copy as it is; the stored data stays.
void logFailure(const char *action, const std::exception &error)
{
    DiagnosticLogService::instance().log(QStringLiteral("routing.screen.action_failed"),
                                         Json{{"action", action}, {"error", error.what()}});
}

// A flat button whose hover fill is its own text colour at 12% opacity. An empty icon name gives
// plain text, as on the button of the mode warning.
QPushButton *textButton(const QString &icon, const QString &text, const QColor &color, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    if (!icon.isEmpty())
        VelinorIcons::setButtonIcon(button, icon, 18, color, 6);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                         " border-radius: 10px; padding: 6px 10px; font-size: 13px; font-weight: 600; }"
                                         "QPushButton:hover { background: %2; }")
                              .arg(css(color), css(withAlpha(color, 0.12))));
    return button;
}


// The child is reparented to the new box by the layout, so it may be created without a parent.
QWidget *centred(QWidget *child, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->addWidget(child, 0, Qt::AlignCenter);
    return box;
}

// What the first draw takes from the loads. There is no field for the preset, because _loadAll
// reads that from the service's notifier.
struct StoredChoices {
    QList<CustomRoutingRule> rules;
    QList<SavedRoutingRuleSet> sets;
    ConnectionMode mode = ConnectionMode::tun;
};

// The four loads of the first draw, started together.
QCoro::Task<StoredChoices> loadStoredChoices()
{
    // A QCoro task begins to run when it is created, so making all four before the first co_await
    // lets them overlap. Awaiting each one where it is created would run them one after another.
    QCoro::Task<QList<CustomRoutingRule>> rules = RoutingService::loadRules();
    QCoro::Task<QList<SavedRoutingRuleSet>> sets = RoutingService::loadSavedRuleSets();
    QCoro::Task<RoutingPreset> preset = RoutingService::getActivePreset();
    QCoro::Task<ConnectionMode> mode = RoutingService::getActiveMode();
    StoredChoices choices;
    choices.rules = co_await std::move(rules);
    choices.sets = co_await std::move(sets);
    // Awaited only so that the load is finished before the page is drawn; the value is dropped,
    // and _loadAll takes the preset from the notifier.
    co_await std::move(preset);
    choices.mode = co_await std::move(mode);
    co_return choices;
}

} // namespace

// The title block and the two action buttons. From 620 wide one row: the title
// block takes the free width and the buttons (210 each) follow in a wrap aligned
// to the end, in two runs when the title needs the room. Narrower, a column with
// the buttons at full width. The width is the page's, never more.
class RoutingHeader : public QWidget {
public:
    static constexpr int kGap = 16;

    RoutingHeader(std::function<void()> onAddApp, std::function<void()> onAddDomain, QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("routingHeader"));
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // The subtitle wraps, so the height depends on the width, and the surrounding layout has
        // to ask heightForWidth for it.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        _titleBlock = new QWidget(this);
        auto *texts = new QVBoxLayout(_titleBlock);
        texts->setContentsMargins(0, 0, 0, 0);
        texts->setSpacing(4);
        auto *title = label(QStringLiteral("Маршрутизация"), makeFont(24, 800), Qt::white, _titleBlock);
        title->setObjectName(QStringLiteral("routingTitle"));
        auto *subtitle = label(QStringLiteral("Spotify и AI через Velinor, Steam и игры напрямую. Правила приложений "
                                              "работают в режиме всего трафика."),
                               makeFont(13, 400), VelinorColors::textMuted(), _titleBlock);
        subtitle->setObjectName(QStringLiteral("routingSubtitle"));
        subtitle->setWordWrap(true);
        texts->addWidget(title);
        texts->addWidget(subtitle);
        // The buttons take whatever width the arrangement gives them.
        const std::optional<int> fill(QWIDGETSIZE_MAX);
        auto *addApp = new HeaderActionButton(QStringLiteral("window"), QStringLiteral("Добавить приложение"),
                                              QStringLiteral("Spotify, Steam, chrome.exe"), primaryColor(), true, fill,
                                              std::move(onAddApp), this);
        addApp->setObjectName(QStringLiteral("addApplicationButton"));
        auto *addDomain = new HeaderActionButton(
            QStringLiteral("language"), QStringLiteral("Домен или IP"),
            routing_dialogs::exampleDomain() + QStringLiteral(", ") + routing_dialogs::exampleIpv4Cidr(),
            VelinorColors::cyan(), false, fill, std::move(onAddDomain), this);
        addDomain->setObjectName(QStringLiteral("addDomainButton"));
        // place() computes exactly two boxes and pairs them with this list by index, so the order
        // here is the order on screen and another button would need another box there.
        _buttons = {addApp, addDomain};
    }

    bool hasHeightForWidth() const override { return true; }
    // The same calculation as the real layout, with nothing moved. Sharing place() keeps the
    // announced height and the arrangement from drifting apart.
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override
    {
        // The preferred width has the title block at its own preferred width and both buttons side
        // by side.
        const int w = _titleBlock->sizeHint().width() + kGap + oneRunWidth();
        return QSize(w, heightForWidth(w));
    }
    QSize minimumSizeHint() const override
    {
        // The buttons are left out of the minimum, since they can stack below the title and take
        // any width.
        const int w = _titleBlock->minimumSizeHint().width();
        return QSize(w, heightForWidth(w));
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        // When the layout gave a height other than the one needed at this width, the layout is
        // asked to measure again. Without it a title that wraps onto more lines could be cut after
        // narrowing the window.
        if (place(width(), true) != height())
            updateGeometry();
    }

private:
    // Both buttons and the gap of 8 between them: with buttons 210 wide, 2 * 210 + 8 = 428.
    static int oneRunWidth() { return 2 * HeaderActionButton::kDefaultWidth + 8; }

    // Lays the parts out for `width` (when `apply`) and answers the height they need.
    int place(int width, bool apply) const
    {
        // The height of the first button is used for both, so they line up even if their own hints
        // differ.
        const int buttonHeight = _buttons.first()->sizeHint().height();
        const bool oneRow = width >= RoutingScreen::kWideHeaderWidth;
        QRect titleBox;
        int area = width;
        QPoint origin;
        int buttonWidth = width;
        if (oneRow) {
            buttonWidth = HeaderActionButton::kDefaultWidth;
            const int titleNeed = _titleBlock->minimumSizeHint().width();
            // Both buttons share a run only if the title still keeps its minimum width. At width
            // 700 with buttons of 210, 700 - 16 - 428 leaves 256: a title needing 250 gets those
            // 256 pixels beside one run. A title needing 300 makes the area one button wide, so
            // the buttons stack and the title gets 700 - 16 - 210 = 474.
            area = width - kGap - titleNeed >= oneRunWidth() ? oneRunWidth() : buttonWidth;
            const int titleWidth = width - kGap - area;
            titleBox = QRect(0, 0, titleWidth, _titleBlock->heightForWidth(titleWidth));
            origin = QPoint(width - area, 0);
        } else {
            titleBox = QRect(0, 0, width, _titleBlock->heightForWidth(width));
            // In the narrow form the buttons start 12 below the title. Each is as wide as the
            // area, so no two fit in one run and they come out one above the other.
            origin = QPoint(0, titleBox.height() + 12);
        }
        int buttonsHeight = 0;
        const QList<QRect> boxes = flowBoxes({QSize(buttonWidth, buttonHeight), QSize(buttonWidth, buttonHeight)}, area,
                                             8, 8, Qt::AlignRight, &buttonsHeight);
        if (apply) {
            _titleBlock->setGeometry(titleBox);
            // The boxes are relative to the button area and are shifted to where that area begins.
            for (qsizetype i = 0; i < _buttons.size(); ++i)
                _buttons[i]->setGeometry(boxes[i].translated(origin));
        }
        // Side by side, the taller part decides. Stacked, the origin already holds the title's
        // height and the gap, so adding the buttons gives the total.
        return oneRow ? std::max(titleBox.height(), buttonsHeight) : origin.y() + buttonsHeight;
    }

    QWidget *_titleBlock;
    QList<QWidget *> _buttons;
};

// The presets as cards in 2 to 4 columns from 680 wide, else as a column of
// quick tiles. Its height follows its width.
class PresetStrip : public QWidget {
public:
    using OnTap = std::function<void(const RoutingPreset &)>;
    static constexpr int kCardsWidth = 680;
    static constexpr int kCardGap = 12;
    static constexpr int kTileGap = 8;

    PresetStrip(OnTap onTap, QWidget *parent) : QWidget(parent), _onTap(std::move(onTap))
    {
        setObjectName(QStringLiteral("presetStrip"));
        // The vertical policy is fixed because relayout works out the height and sets it itself.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    // Gives 0 for the column of tiles. So 679 gives 0, 680 gives 2, 900 gives 3 and 1220 gives 4.
    static int columnsFor(int width)
    {
        if (width < kCardsWidth)
            return 0;
        return width >= 1220 ? 4 : (width >= 900 ? 3 : 2);
    }

    void setPresets(QList<RoutingPreset> presets, const QString &activeId)
    {
        _presets = std::move(presets);
        _activeId = activeId;
        // A full rebuild, because an item receives its preset and selected state in its
        // constructor and has no way here to be updated in place.
        relayout(true);
    }

    int columns() const { return _columns; }
    QList<QWidget *> items() const { return _items; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        relayout(false);
    }

private:
    // Builds anew when the kind of item changes; otherwise only moves and sizes them.
    void relayout(bool rebuild)
    {
        const int w = width();
        const int n = columnsFor(w);
        // The gaps are taken off before dividing: 680 with two columns gives (680 - 12) / 2 = 334.
        // The division rounds down, so a few pixels may stay free at the right edge.
        const int cardWidth = n > 0 ? (w - (n - 1) * kCardGap) / n : w;
        const auto density = cardWidth < 280 ? RoutingPresetCardDensity::compact : RoutingPresetCardDensity::comfortable;
        // 0 stands for tiles, the other values for cards of one density. The column count is not
        // part of it: going from 899 (two cards of 443) to 900 (three of 292) keeps kind 2, so the
        // existing cards are only resized and moved.
        const int kind = n == 0 ? 0 : (density == RoutingPresetCardDensity::compact ? 1 : 2);
        if (rebuild || kind != _kind) {
            // A focused item that goes away would hand focus on to the next
            // widget, and the page would scroll to that one: the new item of the
            // same preset takes the focus instead.
            QString focusedId;
            for (qsizetype i = 0; i < _items.size(); ++i) {
                if (_items[i]->hasFocus()) {
                    focusedId = _itemIds[i];
                    // The focus is dropped before the item is retired, while its id is remembered
                    // for the replacement.
                    _items[i]->clearFocus();
                }
                retireWidget(_items[i]);
            }
            _items.clear();
            _itemIds.clear();
            _kind = kind;
            bool first = true;
            for (const RoutingPreset &preset : std::as_const(_presets)) {
                const bool selected = preset.id == _activeId;
                // The preset is copied into the callback, since _presets may be replaced while an
                // item still exists.
                auto tap = [this, preset] {
                    if (_onTap)
                        _onTap(preset);
                };
                QWidget *item = n > 0 ? static_cast<QWidget *>(new RoutingPresetCard(preset, selected, tap,
                                                                                     std::max(1, cardWidth), density, this))
                                      : static_cast<QWidget *>(new RoutingPresetQuickTile(preset, selected, tap,
                                                                                          std::max(1, w), !first, this));
                // A child created after its parent became visible stays hidden until it is shown,
                // and no layout does that here.
                item->show();
                _items << item;
                _itemIds << preset.id;
                first = false;
                // If the focused preset is no longer in the list, no item matches and the focus is
                // not given to another one.
                if (!focusedId.isEmpty() && preset.id == focusedId)
                    item->setFocus(Qt::OtherFocusReason);
            }
        }
        _columns = n;
        int total = 0;
        if (n > 0) {
            // The cards of a row share the height of the tallest one.
            int y = 0;
            for (int rowStart = 0; rowStart < _items.size(); rowStart += n) {
                // The last row may be short: five presets in two columns give rows starting at 0,
                // 2 and 4, the last holding one card.
                const int rowEnd = std::min(int(_items.size()), rowStart + n);
                int rowHeight = 0;
                for (int i = rowStart; i < rowEnd; ++i) {
                    // The cast holds because cards exist exactly when n is above 0: moving between
                    // tiles and cards changes the kind, which rebuilds the items before this
                    // point.
                    auto *card = static_cast<RoutingPresetCard *>(_items[i]);
                    // The width has to be set before the height is asked for, because a narrower
                    // card wraps its text onto more lines.
                    card->setFixedWidth(std::max(1, cardWidth));
                    rowHeight = std::max(rowHeight, card->cardHeight());
                }
                for (int i = rowStart; i < rowEnd; ++i) {
                    _items[i]->setFixedHeight(rowHeight);
                    _items[i]->move((i - rowStart) * (cardWidth + kCardGap), y);
                }
                y += rowHeight + kCardGap;
            }
            // The loop leaves one gap too many after the last row. With no cards y is still 0, and
            // the clamp keeps the height from becoming -12.
            total = std::max(0, y - kCardGap);
        } else {
            int y = 0;
            for (QWidget *item : std::as_const(_items)) {
                item->setFixedWidth(std::max(1, w));
                item->move(0, y);
                y += item->height() + kTileGap;
            }
            total = _items.isEmpty() ? 0 : y - kTileGap;
        }
        // Setting the height can bring on another resize event and so another call of this method.
        // The width is then the same, the total comes out equal and the test ends the cycle.
        // minimumHeight is tested too, because a matching current height may come from the parent
        // and not from an earlier setFixedHeight.
        if (height() != total || minimumHeight() != total)
            setFixedHeight(total);
    }

    OnTap _onTap;
    // Kept so that a resize can rebuild the items without the screen handing the presets over
    // again.
    QList<RoutingPreset> _presets;
    QString _activeId;
    QList<QWidget *> _items;
    // Runs parallel to _items: entry i is the id of the preset shown by item i, which is how the
    // focus finds its way across a rebuild.
    QStringList _itemIds;
    // Starts at a value no layout produces, so the first relayout counts as a change.
    int _kind = -1;
    int _columns = 0;
};

// ---- RoutingScreen ----

RoutingScreen::RoutingScreen(QWidget *parent) : QWidget(parent), _preset(RoutingPreset::smartRu())
{
    setObjectName(QStringLiteral("routingScreen"));
    // A plain QWidget subclass does not paint a background from a style sheet without this
    // attribute.
    setAttribute(Qt::WA_StyledBackground);
    // The id in the selector limits the background to the screen itself; child widgets do not take
    // it over.
    setStyleSheet(QStringLiteral("QWidget#routingScreen { background: %1; }").arg(css(VelinorColors::background())));
    _root = new QVBoxLayout(this);
    _root->setContentsMargins(0, 0, 0, 0);
    _root->setSpacing(0);
    auto *spinner = new BusyIndicator(36, primaryColor(), this);
    _loadingView = centred(spinner, this);
    _loadingView->setObjectName(QStringLiteral("routingLoading"));
    _root->addWidget(_loadingView);
    // Registered before the loads start, so a preset change made during loading reaches the screen
    // as well.
    _presetListener = RoutingService::activePresetNotifier().addNotifier([this] { _syncPresetFromService(); });
    // Nobody awaits the load; the constructor returns while the progress indicator is showing.
    detachLogged(_loadAll(), "routing.load_all");
}

RoutingScreen::~RoutingScreen() = default;

// A new connection mode needs a case here and in the subtitle, icon and colour functions below,
// and an entry in the list of _buildModeSelector. Otherwise it would have no button, or one with
// empty text.
QString RoutingScreen::_modeTitle(ConnectionMode mode)
{
    switch (mode) {
    case ConnectionMode::tun:
        return QStringLiteral("VPN");
    case ConnectionMode::systemProxy:
        return QStringLiteral("Windows");
    case ConnectionMode::proxy:
        return QStringLiteral("Ручная настройка");
    }
    return QString();
}

QString RoutingScreen::_modeSubtitle(ConnectionMode mode)
{
    switch (mode) {
    case ConnectionMode::tun:
        return QStringLiteral("всё через Velinor");
    case ConnectionMode::systemProxy:
        return QStringLiteral("без прав администратора");
    case ConnectionMode::proxy:
        return QStringLiteral("для отдельного приложения");
    }
    return QString();
}

QString RoutingScreen::_modeIcon(ConnectionMode mode)
{
    switch (mode) {
    case ConnectionMode::tun:
        return QStringLiteral("vpn_lock");
    case ConnectionMode::systemProxy:
        return QStringLiteral("public");
    case ConnectionMode::proxy:
        return QStringLiteral("settings_ethernet");
    }
    return QString();
}

QColor RoutingScreen::_modeColor(ConnectionMode mode)
{
    switch (mode) {
    case ConnectionMode::tun:
        return VelinorColors::success();
    case ConnectionMode::systemProxy:
        return VelinorColors::cyan();
    case ConnectionMode::proxy:
        return VelinorColors::warning();
    }
    return VelinorColors::cyan();
}

// ---- loading ----

QCoro::Task<> RoutingScreen::_loadAll()
{
    // Becomes null when the screen is destroyed. It has to be made before the first co_await,
    // while the screen is certain to exist.
    QPointer<RoutingScreen> self(this);
    const qint64 started = Clock::elapsedMs();
    DiagnosticLogService::instance().log(QStringLiteral("routing.screen.load.start"), Json{{"platform", "windows"}});
    StoredChoices choices;
    try {
        choices = co_await loadStoredChoices();
    } catch (const std::exception &error) {
        // Only a failing preference store gets here; the progress indicator stays.
        logFailure("load", error);
        co_return;
    }
    // Nothing of the screen may be touched after the await until this check has passed; the other
    // coroutines follow the same rule.
    if (!self)
        co_return;
    _rules = choices.rules;
    _savedSets = choices.sets;
    // Read after the loads have finished and not taken from them, so a preset chosen in the
    // meantime is the one shown.
    _preset = RoutingService::activePresetNotifier().value();
    _mode = choices.mode;
    _loading = false;
    // Set before the page is built, so the applications area starts with a progress indicator and
    // does not flash the empty hint before the listing begins.
    _appsLoading = true;
    buildPage();
    DiagnosticLogService::instance().log(QStringLiteral("routing.screen.load.ready"),
                                         Json{{"elapsedMs", Clock::elapsedMs() - started},
                                              {"rules", _rules.size()},
                                              {"preset", json::toStd(_preset.id)},
                                              {"mode", json::toStd(connectionModeName(_mode))}});
    // After the first frame.
    QTimer::singleShot(0, this, [this] { detachLogged(_loadRunningApps(), "routing.load_running_apps"); });
}

QCoro::Task<> RoutingScreen::_loadRunningApps()
{
    QPointer<RoutingScreen> self(this);
    const qint64 started = Clock::elapsedMs();
    _appsLoading = true;
    // Puts the progress indicator in place of the old list at once, also on a refresh by the user.
    // The old entries stay in _apps until the new ones arrive.
    redrawApps();
    QList<RunningAppInfo> apps;
    try {
        apps = co_await RoutingService::loadRunningApps();
    } catch (const std::exception &error) {
        // The listing answers an empty list itself; this only keeps the screen alive.
        logFailure("apps", error);
        // On a failure the screen ends up with an empty list and its hint, and not with a progress
        // indicator that never stops.
        apps.clear();
    }
    if (!self)
        co_return;
    _apps = apps;
    _appsLoading = false;
    redrawApps();
    DiagnosticLogService::instance().log(
        QStringLiteral("routing.apps.load.done"),
        Json{{"elapsedMs", Clock::elapsedMs() - started}, {"count", _apps.size()}, {"platform", "windows"}});
}

void RoutingScreen::_syncPresetFromService()
{
    // The notifier may fire before the page has been built. The member is still updated, and the
    // redraw functions skip the parts that do not exist yet.
    _preset = RoutingService::activePresetNotifier().value();
    redrawPresets();
    redrawApps();
}

// ---- actions ----

QCoro::Task<> RoutingScreen::_selectMode(ConnectionMode mode)
{
    // The service may turn the requested mode into another one, so the comparison, the screen and
    // the store all use the result. Pressing the button of the active mode therefore writes
    // nothing.
    const ConnectionMode coerced = RoutingService::coerceConnectionMode(mode);
    if (coerced == _mode)
        co_return;
    _mode = coerced;
    redrawMode();
    try {
        // The buttons were already redrawn, so the screen answers at once and does not wait for
        // the write. After this await only the log is used, which is why no QPointer is kept.
        co_await RoutingService::setActiveMode(coerced);
    } catch (const std::exception &error) {
        logFailure("mode", error);
    }
}

QCoro::Task<> RoutingScreen::_selectPreset(RoutingPreset preset)
{
    QPointer<RoutingScreen> self(this);
    try {
        co_await RoutingService::setActivePreset(std::move(preset));
    } catch (const std::exception &error) {
        logFailure("preset", error);
    }
    if (!self)
        co_return;
    // The argument was moved away above, and a write may have failed, so the preset shown is the
    // one the service now reports.
    _preset = RoutingService::activePresetNotifier().value();
    redrawPresets();
    redrawApps();
}

QCoro::Task<> RoutingScreen::_applyRuleSet(SavedRoutingRuleSet set)
{
    // The set's rules replace the current ones; nothing is merged.
    _rules = set.rules;
    redrawRules();
    redrawApps();
    try {
        // The set is a parameter held by value in the coroutine, so it stays valid during the
        // write even if the chip it came from, or the screen, is gone.
        co_await RoutingService::saveRules(set.rules);
    } catch (const std::exception &error) {
        logFailure("apply_set", error);
    }
}

QCoro::Task<> RoutingScreen::_deleteRuleSet(SavedRoutingRuleSet set)
{
    QPointer<RoutingScreen> self(this);
    QList<SavedRoutingRuleSet> sets;
    try {
        co_await RoutingService::deleteRuleSet(set.id);
        // The list is read back after the deletion instead of being edited here. If either step
        // fails the screen keeps the list it had.
        sets = co_await RoutingService::loadSavedRuleSets();
    } catch (const std::exception &error) {
        logFailure("delete_set", error);
        co_return;
    }
    if (!self)
        co_return;
    _savedSets = sets;
    redrawRules();
}

void RoutingScreen::_removeRule(int index)
{
    // The index was fixed when the tile was built. The check covers a tile that outlives its place
    // in a list that has since become shorter.
    if (index < 0 || index >= _rules.size())
        return;
    _rules.removeAt(index);
    redrawRules();
    redrawApps();
    detachLogged(_saveRules(), "routing.save_rules");
}

// Writes the current rules and redraws afterwards, whether or not the write succeeded. Changing a
// route in a rule tile relies on this redraw, since that callback does none of its own.
QCoro::Task<> RoutingScreen::_saveRules()
{
    QPointer<RoutingScreen> self(this);
    try {
        co_await RoutingService::saveRules(_rules);
    } catch (const std::exception &error) {
        logFailure("save_rules", error);
    }
    if (!self)
        co_return;
    redrawRules();
    redrawApps();
}

QList<RoutingPreset> RoutingScreen::_orderedPresets() const
{
    // The active preset's id is passed so that the service can put it first; choosing a preset
    // therefore changes the order of the cards as well as the highlight.
    return RoutingService::selectablePresetsActiveFirst(_preset.id);
}

// Replaces the rule that has the same target and the same key, or puts a new one in front. With a
// domain rule for "chatgpt.com" present, " ChatGPT.com " as a domain replaces it where it stands,
// while the same text with the IP target becomes a separate first rule.
void RoutingScreen::_upsertRule(CustomRoutingRule rule)
{
    // The key is worked out for stored rules too, not just for the new one, so a stored value with
    // other letter case or spaces around it still matches. Process names also go through the
    // normalisation used by the manual dialog.
    const auto keyOf = [](const CustomRoutingRule &r) {
        return r.target == CustomRoutingTarget::process ? RoutingService::normalizeProcessName(r.value, true).toLower()
                                                        : r.value.trimmed().toLower();
    };
    const QString key = keyOf(rule);
    const auto found = std::find_if(_rules.begin(), _rules.end(), [&](const CustomRoutingRule &existing) {
        return existing.target == rule.target && keyOf(existing) == key;
    });
    if (found != _rules.end())
        *found = std::move(rule); // keeps its place and so its priority
    else
        _rules.prepend(std::move(rule));
    redrawRules();
    redrawApps();
    detachLogged(_saveRules(), "routing.save_rules");
}

void RoutingScreen::_showDomainRuleDialog()
{
    // The callback holds a guarded pointer, so a rule delivered after the screen is gone is
    // dropped.
    QPointer<RoutingScreen> self(this);
    auto *dialog = new routing_dialogs::DomainRuleDialog(this, [self](CustomRoutingRule rule) {
        if (self)
            self->_upsertRule(std::move(rule));
    });
    // The rule comes in through the callback, so the dialog's result is not used here.
    detachLogged(dialog->result(), "routing.domain_rule_dialog");
}

void RoutingScreen::_showManualAppRuleDialog(std::optional<RunningAppInfo> initialApp, const QString &initialValue)
{
    QPointer<RoutingScreen> self(this);
    auto *dialog = new routing_dialogs::ManualAppRuleDialog(this, std::move(initialApp), initialValue,
                                                            [self](CustomRoutingRule rule) {
                                                                if (self)
                                                                    self->_upsertRule(std::move(rule));
                                                            });
    detachLogged(dialog->result(), "routing.app_rule_dialog");
}

QCoro::Task<> RoutingScreen::_saveCurrentRulesAsSet()
{
    if (_rules.isEmpty()) {
        showSnackBar(this, QStringLiteral("Сначала добавьте хотя бы одно правило"), std::chrono::seconds(4));
        co_return;
    }
    QPointer<RoutingScreen> self(this);
    // A suggestion counted from the number of sets: with two saved it is "Мой набор 3". After
    // deletions it can repeat a name that is in use; the sets are told apart by id.
    const QString defaultName = QStringLiteral("Мой набор ") + QString::number(_savedSets.size() + 1);
    // Shared between this coroutine and the dialog's button handler, so the name can still be read
    // when the dialog has closed.
    auto outcome = std::make_shared<std::optional<QString>>();
    auto *dialog = new routing_dialogs::SaveRuleSetDialog(this, defaultName, outcome);
    co_await dialog->result();
    const QString name = outcome->value_or(QString()).trimmed();
    // An outcome that was never written, meaning a cancelled dialog, and a blank name both end
    // here with nothing saved.
    if (name.isEmpty() || !self)
        co_return;
    SavedRoutingRuleSet set;
    // The current time in microseconds as text. _deleteRuleSet later uses it to tell the service
    // which set to remove.
    set.id = QString::number(Clock::nowMicros());
    set.name = name;
    set.rules = _rules; // a copy: later edits do not change the set
    set.createdAt = Clock::now();
    QList<SavedRoutingRuleSet> sets;
    try {
        co_await RoutingService::saveRuleSet(set);
        // Read back from the store, so the chips show what was really saved.
        sets = co_await RoutingService::loadSavedRuleSets();
    } catch (const std::exception &error) {
        logFailure("save_set", error);
        co_return;
    }
    if (!self)
        co_return;
    _savedSets = sets;
    redrawRules();
}

void RoutingScreen::_showAppPickerDialog(const QString &initialQuery)
{
    // One picker at a time: while _pickerSheet is set, further requests are ignored, and it has to
    // read as null before the picker can open again.
    if (_pickerSheet)
        return;
    _pickerSheet = application_picker::ApplicationPicker::open(this, initialQuery);
}

// A blank query returns the list unchanged; otherwise the order is kept and letter case is
// ignored. Because the path is searched too, "steam" also finds a program whose own name lacks the
// word but which lies in a Steam folder.
QList<RunningAppInfo> RoutingScreen::_filterApps(const QList<RunningAppInfo> &apps, const QString &query)
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return apps;
    QList<RunningAppInfo> matching;
    for (const RunningAppInfo &app : apps) {
        if (app.processName.toLower().contains(q) || app.displayName().toLower().contains(q)
            || app.path.toLower().contains(q))
            matching << app;
    }
    return matching;
}

RoutingDecision RoutingScreen::decisionFor(const RunningAppInfo &app) const
{
    // Works on the screen's own rules and preset, not the stored ones, so a change shows in the
    // applications list before its write has finished.
    return RoutingService::decideProcessRoute(_rules, _preset, app.processName);
}

// ---- page ----

void RoutingScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only crossing kWideLayoutWidth rebuilds the page; within one form the layouts adapt by
    // themselves. During loading there is no page yet, and buildPage picks the form from the width
    // when it runs.
    if (!_loading && (width() >= kWideLayoutWidth) != _wide)
        buildPage();
}

void RoutingScreen::buildPage()
{
    // Everything below belongs to the old page, so its buttons are forgotten along with it. The
    // data and the search text live in members of the screen and survive the rebuild.
    retireWidget(_page);
    _modeButtons.clear();
    _loadingView->setVisible(_loading);
    if (_loading)
        return;
    _wide = width() >= kWideLayoutWidth;

    QPointer<RoutingScreen> self(this);
    auto *header = new RoutingHeader([this] { _showAppPickerDialog(); }, [this] { _showDomainRuleDialog(); }, nullptr);
    QWidget *modes = _buildModeSelector();
    // Built in every mode; redrawMode decides whether it is visible, so a change of mode does not
    // have to rebuild the page.
    _tunWarning = _buildTunWarning();
    _presetStrip = new PresetStrip(
        [this](const RoutingPreset &preset) { detachLogged(_selectPreset(preset), "routing.select_preset"); }, nullptr);
    // An empty holder that redrawRules fills. Replacing only its content leaves the rest of the
    // page in place when a rule changes.
    _rulesSlot = new QWidget;
    _rulesSlot->setObjectName(QStringLiteral("rulesSlot"));
    auto *rulesSlotLayout = new QVBoxLayout(_rulesSlot);
    rulesSlotLayout->setContentsMargins(0, 0, 0, 0);

    QWidget *page = nullptr;
    if (_wide) {
        auto *content = new QWidget;
        content->setObjectName(QStringLiteral("routingWidePage"));
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(24, 20, 24, 20);
        column->setSpacing(16);
        column->addWidget(header);
        column->addWidget(modes);
        column->addWidget(_tunWarning);
        column->addWidget(_presetStrip);
        auto *row = new QHBoxLayout;
        row->setSpacing(14);
        _appsPanel = _buildAppsPanel();
        // Spare width is shared 5 to 6: 1100 pixels split into 500 for the rules and 600 for the
        // applications, as long as neither needs more.
        row->addWidget(_rulesSlot, 5);
        row->addWidget(_appsPanel, 6);
        _rulesSlot->setMinimumHeight(kWidePanelsMinHeight);
        _appsPanel->setMinimumHeight(kWidePanelsMinHeight);
        column->addLayout(row, 1);
        // Fixed while the window is tall enough; a shorter window scrolls rather than clips.
        page = makeScrollArea(Qt::Vertical, content, this);
    } else {
        auto *content = new QWidget;
        content->setObjectName(QStringLiteral("routingList"));
        auto *column = new QVBoxLayout(content);
        column->setContentsMargins(16, 16, 16, 24);
        column->setSpacing(14);
        column->addWidget(header);
        column->addWidget(modes);
        column->addWidget(_tunWarning);
        column->addWidget(_presetStrip);
        column->addWidget(_rulesSlot);
        _appsPanel = _buildAppsLauncherPanel();
        // The narrow page is a scrolling column, so this panel gets a set height instead of a
        // share of the window.
        _appsPanel->setFixedHeight(354);
        column->addWidget(_appsPanel);
        column->addStretch(1);
        auto *scroll = makeScrollArea(Qt::Vertical, content, this);
        scroll->setObjectName(QStringLiteral("routingScroll"));
        page = scroll;
    }
    page->setObjectName(QStringLiteral("routingPage"));
    _page = page;
    _root->addWidget(page, 1);
    // The parts above are mostly empty shells. This call fills them from the members and sets the
    // selection and the visibility of the warning.
    redraw();
}

QWidget *RoutingScreen::_buildModeSelector()
{
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (const ConnectionMode mode : {ConnectionMode::tun, ConnectionMode::systemProxy, ConnectionMode::proxy}) {
        auto *button = new ModeButton(
            _modeTitle(mode), _modeSubtitle(mode), _modeIcon(mode), _modeColor(mode), mode == _mode, std::nullopt,
            [this, mode] { detachLogged(_selectMode(mode), "routing.select_mode"); }, content);
        button->setObjectName(QStringLiteral("modeButton_") + connectionModeName(mode));
        row->addWidget(button);
        // Kept by mode so that redrawMode can move the highlight without building the buttons
        // again.
        _modeButtons.insert(mode, button);
    }
    row->addStretch(1);
    // In a narrow window the row of buttons scrolls sideways instead of squeezing its texts.
    auto *strip = makeScrollArea(Qt::Horizontal, content, nullptr);
    strip->setObjectName(QStringLiteral("modeSelector"));
    strip->setFixedHeight(58 + 8);
    return strip;
}

QWidget *RoutingScreen::_buildTunWarning()
{
    const QColor warning = VelinorColors::warning();
    auto *box = new QFrame;
    box->setObjectName(QStringLiteral("tunWarning"));
    // The id in the selector keeps the frame on the box. A QLabel is a QFrame as well, so a bare
    // type selector would draw the border around the icon and the text too.
    box->setStyleSheet(QStringLiteral("QFrame#tunWarning { background: %1; border: 1px solid %2; border-radius: 14px; }")
                           .arg(css(withAlpha(warning, 0.10)), css(withAlpha(warning, 0.28))));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(14, 10, 8, 10);
    row->setSpacing(10);
    auto *icon = new QLabel(box);
    icon->setPixmap(VelinorIcons::pixmap(QStringLiteral("info"), 20, warning, devicePixelRatioF()));
    icon->setFixedSize(20, 20);
    icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    row->addWidget(icon);
    auto *text = label(QStringLiteral("Правила приложений работают в режиме всего трафика. Windows или ручную "
                                      "настройку оставьте для приложений, которые умеют брать системные настройки."),
                       makeFont(12, 400), VelinorColors::textSecondary(), box);
    text->setObjectName(QStringLiteral("tunWarningText"));
    text->setWordWrap(true);
    // Appended rather than assigned, so that what label() put into the sheet is kept.
    text->setStyleSheet(text->styleSheet() + QStringLiteral(" border: none;"));
    row->addWidget(text, 1);
    QPushButton *allTraffic = textButton(QString(), QStringLiteral("Весь трафик"), warning, box);
    allTraffic->setObjectName(QStringLiteral("tunWarningAllTraffic"));
    // Goes through _selectMode like the mode buttons, so the highlight moves and this warning
    // hides itself as part of the same redraw.
    connect(allTraffic, &QPushButton::clicked, this,
            [this] { detachLogged(_selectMode(ConnectionMode::tun), "routing.select_mode"); });
    row->addWidget(allTraffic);
    return box;
}

QWidget *RoutingScreen::_buildSavedRuleSets()
{
    auto *band = new QFrame;
    band->setObjectName(QStringLiteral("savedRuleSets"));
    band->setFixedHeight(86);
    band->setStyleSheet(QStringLiteral("QFrame#savedRuleSets { background: transparent; border: none;"
                                       " border-bottom: 1px solid %1; }")
                            .arg(css(VelinorColors::border())));
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    // The callbacks take a copy of the set, because _savedSets is replaced as a whole after saving
    // or deleting, when the chips may still exist.
    for (const SavedRoutingRuleSet &set : std::as_const(_savedSets)) {
        row->addWidget(new SavedRuleSetChip(
            set, [this, set] { detachLogged(_applyRuleSet(set), "routing.apply_rule_set"); },
            [this, set] { detachLogged(_deleteRuleSet(set), "routing.delete_rule_set"); }, content));
    }
    row->addStretch(1);
    auto *layout = new QVBoxLayout(band);
    // The single pixel at the bottom leaves the border line of the band uncovered.
    layout->setContentsMargins(0, 0, 0, 1);
    layout->addWidget(makeScrollArea(Qt::Horizontal, content, band));
    return band;
}

// Built anew by redrawRules on each change of the rules or sets. The tiles carry the index of
// their rule, so a change in the list's order or length has to be followed by such a redraw.
QWidget *RoutingScreen::_buildRulesPanel()
{
    auto *actions = new QWidget;
    auto *actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->setSpacing(4);
    // With no rules there is nothing to save, so the button is left out; _saveCurrentRulesAsSet
    // still makes the same check.
    if (!_rules.isEmpty()) {
        QPushButton *save = textButton(QStringLiteral("bookmark_add"), QStringLiteral("Сохранить"), primaryColor(), actions);
        save->setObjectName(QStringLiteral("saveRuleSetButton"));
        connect(save, &QPushButton::clicked, this,
                [this] { detachLogged(_saveCurrentRulesAsSet(), "routing.save_current_rules_as_set"); });
        actionRow->addWidget(save);
    }
    QPushButton *add = textButton(QStringLiteral("add"), QStringLiteral("Добавить"), primaryColor(), actions);
    add->setObjectName(QStringLiteral("addRuleButton"));
    connect(add, &QPushButton::clicked, this, [this] { _showDomainRuleDialog(); });
    actionRow->addWidget(add);

    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (!_savedSets.isEmpty())
        column->addWidget(_buildSavedRuleSets());
    if (_rules.isEmpty()) {
        column->addWidget(new EmptyHint(QStringLiteral("route"), QStringLiteral("Пока нет ручных правил"),
                                        QStringLiteral("Добавьте приложение, домен или IP поверх сценария"),
                                        window()->width() < 700, body),
                          1);
    } else {
        auto *list = new QWidget;
        auto *tiles = new QVBoxLayout(list);
        tiles->setContentsMargins(0, 4, 0, 4);
        tiles->setSpacing(0);
        for (int i = 0; i < _rules.size(); ++i) {
            if (i > 0)
                tiles->addWidget(divider(list));
            auto onRoute = [this, i](CustomRoutingType type) {
                // The tile can be pressed after the list has shrunk, so its index is checked
                // against the current rules.
                if (i >= _rules.size())
                    return;
                // Only the route changes; the value, target, label, path and icon of the rule are
                // carried over, and so is its place in the list.
                CustomRoutingRule changed = _rules[i];
                changed.type = type;
                _rules[i] = changed;
                detachLogged(_saveRules(), "routing.save_rules");
            };
            tiles->addWidget(new RuleTile(_rules[i], onRoute, [this, i] { _removeRule(i); }, list));
        }
        // Keeps a few rules at the top instead of spreading them over the height of the panel.
        tiles->addStretch(1);
        auto *scroll = makeScrollArea(Qt::Vertical, list, body);
        scroll->setObjectName(QStringLiteral("rulesList"));
        column->addWidget(scroll, 1);
    }
    auto *panel = new Panel(QStringLiteral("Ваши правила"), actions, body);
    panel->setObjectName(QStringLiteral("rulesPanel"));
    return panel;
}

QWidget *RoutingScreen::_buildAppsPanel()
{
    auto *actions = new QWidget;
    auto *row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    _appSearch = new QLineEdit(actions);
    _appSearch->setObjectName(QStringLiteral("appSearchField"));
    _appSearch->setFixedWidth(220);
    routing_dialogs::applyInputDecoration(_appSearch, QStringLiteral("Поиск процесса"), QStringLiteral("search"));
    // The text is restored before textChanged is connected. The other way round, rebuilding the
    // page with a search in progress would call redrawApps before the new content slot exists.
    _appSearch->setText(_appQuery);
    connect(_appSearch, &QLineEdit::textChanged, this, [this](const QString &text) {
        // The query is kept in the screen, so it outlives this field when the page switches
        // between its wide and narrow forms.
        _appQuery = text;
        redrawApps();
    });
    row->addWidget(_appSearch);
    QToolButton *refresh = makeIconButton(QStringLiteral("refresh"), VelinorColors::textSecondary(),
                                          QStringLiteral("Обновить"), actions);
    refresh->setObjectName(QStringLiteral("appsRefreshButton"));
    connect(refresh, &QToolButton::clicked, this,
            [this] { detachLogged(_loadRunningApps(), "routing.load_running_apps"); });
    row->addWidget(refresh);

    _appsContentSlot = new QWidget;
    _appsContentSlot->setObjectName(QStringLiteral("appsContent"));
    auto *slot = new QVBoxLayout(_appsContentSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    // The wide form has no status line. The label of the previous narrow page may still be alive,
    // and clearing the pointer stops redrawApps from writing to it.
    _appsStatus = nullptr;
    auto *panel = new Panel(QStringLiteral("Запущенные приложения"), actions, _appsContentSlot);
    panel->setObjectName(QStringLiteral("appsPanel"));
    return panel;
}

QWidget *RoutingScreen::_buildAppsLauncherPanel()
{
    QToolButton *refresh = makeIconButton(QStringLiteral("refresh"), VelinorColors::textSecondary(),
                                          QStringLiteral("Обновить список"), nullptr);
    refresh->setObjectName(QStringLiteral("appsRefreshButton"));
    connect(refresh, &QToolButton::clicked, this,
            [this] { detachLogged(_loadRunningApps(), "routing.load_running_apps"); });

    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    _appSearch = new QLineEdit(body);
    _appSearch->setObjectName(QStringLiteral("appSearchField"));
    routing_dialogs::applyInputDecoration(_appSearch, QStringLiteral("Поиск процесса"), QStringLiteral("search"));
    // Set before the connection below, for the same reason as in the wide panel.
    _appSearch->setText(_appQuery);
    connect(_appSearch, &QLineEdit::textChanged, this, [this](const QString &text) {
        _appQuery = text;
        redrawApps();
    });
    // The narrow page previews only two applications, so Enter opens the full picker with the text
    // typed so far.
    connect(_appSearch, &QLineEdit::returnPressed, this, [this] { _showAppPickerDialog(_appQuery); });
    column->addWidget(_appSearch);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    _appsStatus = new ElidedLabel(QString(), makeFont(12, 700), VelinorColors::textMuted(), body);
    _appsStatus->setObjectName(QStringLiteral("appsStatus"));
    statusRow->addWidget(_appsStatus, 1);
    QPushButton *open = textButton(QStringLiteral("open_in_full"), QStringLiteral("Открыть список"), primaryColor(), body);
    open->setObjectName(QStringLiteral("openAppListButton"));
    connect(open, &QPushButton::clicked, this, [this] { _showAppPickerDialog(_appQuery); });
    statusRow->addWidget(open);
    column->addLayout(statusRow);
    _appsContentSlot = new QWidget(body);
    _appsContentSlot->setObjectName(QStringLiteral("appsContent"));
    auto *slot = new QVBoxLayout(_appsContentSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_appsContentSlot, 1);

    auto *panel = new Panel(QStringLiteral("Запущенные приложения"), refresh, body);
    panel->setObjectName(QStringLiteral("appsPanel"));
    return panel;
}

// Returns a new widget without a parent; redrawApps puts it into the slot, whose layout takes it
// over. Loading is tested first, so a refresh shows the progress indicator even while older
// entries are held.
QWidget *RoutingScreen::buildAppsContent()
{
    if (_appsLoading)
        return centred(new BusyIndicator(32, primaryColor()), nullptr);
    const QList<RunningAppInfo> filtered = _filterApps(_apps, _appQuery);
    // The wide form lists every match, with a route choice on each tile; the narrow one shows a
    // short preview that leads to the picker.
    if (_wide) {
        if (filtered.isEmpty())
            return new EmptyHint(QStringLiteral("window"), QStringLiteral("Нет приложений в списке"),
                                 QStringLiteral("Откройте Spotify, Steam или добавьте процесс вручную"), false);
        auto *list = new QWidget;
        auto *tiles = new QVBoxLayout(list);
        tiles->setContentsMargins(12, 12, 12, 12);
        tiles->setSpacing(8);
        for (int i = 0; i < filtered.size(); ++i) {
            const RunningAppInfo &app = filtered[i];
            if (i > 0)
                tiles->addWidget(divider(list));
            tiles->addWidget(new application_picker::RunningAppTile(
                app, decisionFor(app),
                [this, app](CustomRoutingType type) { _upsertRule(application_picker::ruleForApp(app, type)); }, list));
        }
        tiles->addStretch(1);
        auto *scroll = makeScrollArea(Qt::Vertical, list, nullptr);
        scroll->setObjectName(QStringLiteral("appsList"));
        return scroll;
    }
    if (filtered.isEmpty())
        return new EmptyHint(QStringLiteral("apps"), QStringLiteral("Список пуст"),
                             QStringLiteral("Откройте приложение или добавьте процесс вручную"), true);
    auto *rows = new QWidget;
    auto *column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // mid() gives fewer rows when fewer match, so a single result needs no special case. The
    // status line above still counts all the matches.
    for (const RunningAppInfo &app : filtered.mid(0, 2)) {
        const QString name = app.displayName();
        column->addWidget(new AppPreviewRow(app, decisionFor(app), [this, name] { _showAppPickerDialog(name); }, rows));
    }
    column->addStretch(1);
    return rows;
}

// Used after a page has been built. Single changes call just the parts they affect.
void RoutingScreen::redraw()
{
    redrawMode();
    redrawPresets();
    redrawRules();
    redrawApps();
}

void RoutingScreen::redrawMode()
{
    for (auto it = _modeButtons.cbegin(); it != _modeButtons.cend(); ++it) {
        // The map can hold a pointer whose button is gone, so each one is tested before use.
        if (it.value())
            it.value()->setSelected(it.key() == _mode);
    }
    // The warning is about rules for applications not working outside the all-traffic mode, so it
    // is hidden in that mode.
    if (_tunWarning)
        _tunWarning->setVisible(_mode != ConnectionMode::tun);
}

void RoutingScreen::redrawPresets()
{
    if (_presetStrip)
        _presetStrip->setPresets(_orderedPresets(), _preset.id);
}

void RoutingScreen::redrawRules()
{
    if (!_rulesSlot)
        return;
    clearLayout(_rulesSlot->layout());
    _rulesPanel = _buildRulesPanel();
    _rulesSlot->layout()->addWidget(_rulesPanel);
    // The narrow page scrolls as a whole, so the rules get a set height, 230 for the empty hint
    // and 330 for a list that scrolls inside it. The wide form leaves the height to the row
    // layout.
    if (!_wide)
        _rulesSlot->setFixedHeight(_rules.isEmpty() ? 230 : 330);
}

// Runs on each change of the applications, search text, rules or preset, and builds the list anew
// from the members. The slot and the status line are tested separately, because the wide form has
// only the first and before loading ends there is neither.
void RoutingScreen::redrawApps()
{
    if (_appsContentSlot) {
        clearLayout(_appsContentSlot->layout());
        _appsContentSlot->layout()->addWidget(buildAppsContent());
    }
    if (_appsStatus) {
        QString status;
        // Loading takes precedence over a search, and a search over the plain count, so a number
        // from an outdated list is not shown during a refresh. A query of spaces counts as none,
        // as in _filterApps.
        if (_appsLoading)
            status = QStringLiteral("Обновляем список");
        else if (!_appQuery.trimmed().isEmpty())
            status = QString::number(_filterApps(_apps, _appQuery).size()) + QStringLiteral(" найдено");
        else
            status = russianCount(_apps.size(), QStringLiteral("приложение"), QStringLiteral("приложения"),
                                  QStringLiteral("приложений"));
        // The cast relies on _appsStatus being assigned only from the ElidedLabel made in
        // _buildAppsLauncherPanel, or null.
        static_cast<ElidedLabel *>(_appsStatus.data())->setFullText(status);
    }
    // Sent even when there is no page to redraw, and also for a change of rules, preset or search
    // text, so a receiver should not take it to mean that the list of processes itself is new.
    emit applicationsChanged();
}
