/*
 * Builds the sheet in which the user picks a running application and gives it a route.
 * ApplicationPicker::open creates the content, hands it to a BottomSheet and redraws it whenever
 * the screen reports a changed application list. The list is rebuilt from the screen's
 * applications and the current query, one tile per match, and each tile holds a row of route
 * buttons that wraps on narrow widths. Tapping a route stores a rule through the screen and closes
 * the sheet; browsing for an executable or typing a name closes it and opens the screen's manual
 * dialog instead. The picker holds the screen and the sheet weakly, so either is checked before
 * use.
 */
#include "screens/routing/application_picker.h"

#include "core/async_tasks.h"
#include "core/theme.h"
#include "screens/routing/routing_controls.h"
#include "screens/routing/routing_rule_dialogs.h"
#include "screens/routing/routing_screen.h"
#include "services/routing_service.h"
#include "widgets/bottom_sheet.h"
#include "widgets/busy_indicator.h"
#include "widgets/routing_paint.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace application_picker {

using namespace routing_paint;
using routing_controls::RouteBadge;

namespace {

// Used both for the button's own size and for the row arithmetic in place(), so the two stay in
// step.
constexpr int kButtonHeight = 36;
constexpr int kSpacing = 8;

// Built on first call rather than at program start. Measuring, eliding and painting share this
// font; a different one in any of them would make captions overflow or be cut early.
const QFont &captionFont()
{
    static const QFont f = makeFont(13, 600);
    return f;
}

} // namespace

// The rule matches by process name; the display name, path and icon travel along as extra data.
CustomRoutingRule ruleForApp(const RunningAppInfo &app, CustomRoutingType type)
{
    CustomRoutingRule rule(app.processName, type, CustomRoutingTarget::process);
    rule.label = app.displayName();
    rule.path = app.path;
    rule.iconBase64 = app.iconBase64;
    return rule;
}

// ---- RouteActionButton ----

RouteActionButton::RouteActionButton(CustomRoutingType type, bool selected, std::function<void()> onTap,
                                     QWidget *parent)
    : QAbstractButton(parent), _type(type), _selected(selected), _expand(false), _onTap(std::move(onTap))
{
    setObjectName(QStringLiteral("routeAction_") + customRoutingTypeName(type));
    // A click toggles the checked state, but paintEvent draws from _selected, so the look does not
    // follow the click.
    setCheckable(true);
    setChecked(selected);
    setCursor(Qt::PointingHandCursor);
    setText(routing_dialogs::routeLabel(type));
    setAccessibleName(text());
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onTap)
            _onTap();
    });
}

// Sums padding, icon, gap, caption and padding. A caption 50.3 wide is rounded up to 51, giving 12
// + 16 + 6 + 51 + 12 = 97, then raised to kMinWidth if that is larger. Rounding down could elide a
// caption that should just fit.
QSize RouteActionButton::sizeHint() const
{
    const int content = 12 + 16 + 6 + qCeil(QFontMetricsF(captionFont()).horizontalAdvance(text())) + 12;
    return QSize(std::max(kMinWidth, content), kButtonHeight);
}

QSize RouteActionButton::minimumSizeHint() const { return QSize(kMinWidth, kButtonHeight); }

// Draws icon and caption as one centred group. At width 100 the caption may take 100 - 24 - 16 - 6
// = 54; if it needs 40, the group is 62 wide, the icon starts at 19 and the text at 41.
void RouteActionButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = RouteBadge::routeColor(_type);
    const QColor ink = _selected ? color : VelinorColors::textMuted();
    QColor fill = _selected ? mix(VelinorColors::surface(), color, 0.18) : VelinorColors::surfaceLight();
    // Pressed is tested before hover because a button held down is normally under the mouse too.
    if (isDown())
        fill = mix(fill, color, 0.2);
    else if (underMouse())
        fill = mix(fill, color, 0.08);
    p.setPen(QPen(_selected ? withAlpha(color, 0.6) : VelinorColors::border(), 1));
    p.setBrush(fill);
    // The half-pixel inset puts the 1 px outline on pixel centres and keeps it inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    const QFontMetricsF fm(captionFont());
    // Clamped because a width below 46 would make the space for the caption negative.
    const qreal available = std::max<qreal>(0, width() - 24 - 16 - 6);
    const QString caption = fm.elidedText(text(), Qt::ElideRight, available);
    const qreal contentW = 16 + 6 + fm.horizontalAdvance(caption);
    const qreal x = (width() - contentW) / 2;
    VelinorIcons::paint(p, QRectF(x, (height() - 16) / 2.0, 16, 16), RouteBadge::routeIcon(_type), ink);
    p.setPen(ink);
    p.setFont(captionFont());
    p.drawText(QRectF(x + 22, 0, width() - x - 22, height()), Qt::AlignLeft | Qt::AlignVCenter, caption);
}

// ---- RouteButtonRow ----

RouteButtonRow::RouteButtonRow(CustomRoutingType selected, std::function<void(CustomRoutingType)> onRoute,
                               QWidget *parent)
    : QWidget(parent), _selected(selected), _onRoute(std::move(onRoute))
{
    setObjectName(QStringLiteral("routeButtons"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Layouts ask for heightForWidth only when the policy carries this flag; without it a wrapped
    // second line of buttons would get no room.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    for (const CustomRoutingType type : {CustomRoutingType::proxy, CustomRoutingType::direct, CustomRoutingType::block}) {
        _buttons << new RouteActionButton(type, type == selected, [this, type] {
            if (_onRoute)
                _onRoute(type);
        }, this);
    }
}

// Computes the layout for a width and returns its height. With apply false it only measures and
// touches no button, which lets heightForWidth and resizeEvent share the same arithmetic.
int RouteButtonRow::place(int width, bool apply)
{
    if (width >= kRowWidth) {
        // Equal thirds with two gaps between them. Integer division may leave a pixel or two free
        // on the right: 320 gives (320 - 16) / 3 = 101 for each button.
        const int each = (width - 2 * kSpacing) / 3;
        for (int i = 0; i < _buttons.size(); ++i) {
            if (apply) {
                _buttons[i]->setExpands(true);
                _buttons[i]->setGeometry(i * (each + kSpacing), 0, each, kButtonHeight);
            }
        }
        return kButtonHeight;
    }
    int x = 0;
    int y = 0;
    for (RouteActionButton *button : _buttons) {
        // A button wider than the row is cut to the row's width, and its caption is then elided
        // when painted.
        const int w = std::min(button->sizeHint().width(), std::max(0, width));
        // The x > 0 test keeps the first button of a line in place, so no empty line appears. With
        // width 200 and buttons of 90, the second ends at 188 and fits, while the third would end
        // at 286 and moves to y = 44, for a height of 80.
        if (x > 0 && x + w > width) {
            x = 0;
            y += kButtonHeight + kSpacing;
        }
        if (apply) {
            button->setExpands(false);
            button->setGeometry(x, y, w, kButtonHeight);
        }
        x += w + kSpacing;
    }
    return y + kButtonHeight;
}

// The const_cast is harmless as place() changes nothing when apply is false.
int RouteButtonRow::heightForWidth(int width) const { return const_cast<RouteButtonRow *>(this)->place(width, false); }

QSize RouteButtonRow::sizeHint() const { return QSize(kRowWidth, kButtonHeight); }

QSize RouteButtonRow::minimumSizeHint() const
{
    // Reserves the height of the narrowest case. With kMinWidth below kRowWidth each button takes
    // a line of its own: 3 * 36 + 2 * 8 = 124.
    return QSize(RouteActionButton::kMinWidth, heightForWidth(RouteActionButton::kMinWidth));
}

// Places the buttons for the real width, then asks the parent layout for a new height if the
// current one does not match the wrapping.
void RouteButtonRow::resizeEvent(QResizeEvent *)
{
    place(width(), true);
    if (height() != heightForWidth(width()))
        updateGeometry();
}

// ---- RunningAppTile ----

RunningAppTile::RunningAppTile(const RunningAppInfo &app, const RoutingDecision &decision,
                               std::function<void(CustomRoutingType)> onRoute, QWidget *parent)
    : QFrame(parent), _app(app)
{
    setObjectName(QStringLiteral("runningAppTile"));
    // Lets a tile be told apart by its process, since all tiles share one object name.
    setProperty("processName", app.processName);
    const QString name = app.displayName();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(new routing_controls::AppAvatar(app.iconBase64, name, 36, this));
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    auto *title = new ElidedLabel(name, makeFont(14, 600), textPrimary(), this);
    title->setObjectName(QStringLiteral("appName"));
    auto *process = new ElidedLabel(app.processName, makeFont(12, 400), VelinorColors::textMuted(), this);
    process->setObjectName(QStringLiteral("appProcess"));
    names->addWidget(title);
    names->addWidget(process);
    row->addLayout(names, 1);
    column->addLayout(row);
    // The badge shows the decision now in force and its source; the same type preselects the
    // button below.
    column->addWidget(new RouteBadge(decision.type, decision.source, this), 0, Qt::AlignLeft);
    _routeButtons = new RouteButtonRow(decision.type, std::move(onRoute), this);
    column->addWidget(_routeButtons);
}

// Returns null for a type that has no button in the row, so callers must check.
RouteActionButton *RunningAppTile::routeButton(CustomRoutingType type) const
{
    for (RouteActionButton *button : _routeButtons->buttons()) {
        if (button->type() == type)
            return button;
    }
    return nullptr;
}

void RunningAppTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(VelinorColors::border(), 1));
    p.setBrush(mix(VelinorColors::surface(), VelinorColors::surfaceLight(), 0.5));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

// ---- ApplicationPicker ----

BottomSheet *ApplicationPicker::open(RoutingScreen *screen, const QString &initialQuery)
{
    // Created without a parent, so until a sheet takes it this function has to delete it, as it
    // does when no sheet opens.
    auto *picker = new ApplicationPicker(screen, initialQuery);
    BottomSheet::Options options;
    options.maxHeightFraction = kHeightFraction;
    options.maxPanelWidth = kMaxWidth;
    options.fillHeight = true;
    BottomSheet *sheet = BottomSheet::open(screen, picker, QStringLiteral("applicationPicker"), options);
    if (!sheet) {
        delete picker;
        return nullptr;
    }
    // Set only now because the sheet does not exist while the constructor runs; until then close()
    // does nothing.
    picker->_sheet = sheet;
    // Follows the screen's list, e.g. when the first listing ends while it is open.
    connect(screen, &RoutingScreen::applicationsChanged, picker, &ApplicationPicker::redraw);
    picker->_search->setFocus(Qt::OtherFocusReason);
    return sheet;
}

ApplicationPicker::ApplicationPicker(RoutingScreen *screen, const QString &initialQuery, QWidget *parent)
    : QWidget(parent), _screen(screen), _query(initialQuery)
{
    setObjectName(QStringLiteral("applicationPickerContent"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 4, 20, 16);
    column->setSpacing(12);

    auto *titleRow = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Добавить приложение"), this);
    title->setObjectName(QStringLiteral("pickerTitle"));
    title->setWordWrap(true);
    title->setFont(makeFont(20, 800));
    // Limits the wrapped title to two lines.
    title->setMaximumHeight(QFontMetrics(title->font()).height() * 2);
    title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(VelinorTheme::cssColor(textPrimary())));
    titleRow->addWidget(title, 1);
    QToolButton *closeButton = makeIconButton(QStringLiteral("close"), VelinorColors::textMuted(),
                                              QStringLiteral("Закрыть"), this);
    closeButton->setObjectName(QStringLiteral("pickerClose"));
    connect(closeButton, &QToolButton::clicked, this, [this] { close(); });
    titleRow->addWidget(closeButton);
    column->addLayout(titleRow);

    _search = new QLineEdit(this);
    _search->setObjectName(QStringLiteral("pickerSearchField"));
    routing_dialogs::applyInputDecoration(_search, QStringLiteral("Поиск: spotify.exe, steam.exe, chrome.exe"),
                                          QStringLiteral("search"));
    // Filled in before textChanged is connected, as redraw() needs _listSlot, which is created
    // further down. The initial query is applied by the redraw() at the end.
    _search->setText(_query);
    connect(_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        _query = text;
        redraw();
    });
    column->addWidget(_search);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    auto *browse = new QPushButton(VelinorIcons::icon(QStringLiteral("folder_open"), 18, primaryColor()),
                                   QStringLiteral("Выбрать .exe"), this);
    browse->setObjectName(QStringLiteral("pickExecutable"));
    browse->setCursor(Qt::PointingHandCursor);
    browse->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                         " border-radius: 12px; padding: 8px 14px; font-size: 14px; font-weight: 600; }"
                                         "QPushButton:hover { background: %3; }")
                              .arg(VelinorTheme::cssColor(primaryColor()), VelinorTheme::cssColor(withAlpha(primaryColor(), 0.5)),
                                   VelinorTheme::cssColor(withAlpha(primaryColor(), 0.1))));
    // A click handler cannot await, so the coroutine is started detached, with a name to log it
    // under.
    connect(browse, &QPushButton::clicked, this,
            [this] { detachLogged(browseForExecutable(), "app_picker.browse_for_executable"); });
    actions->addWidget(browse, 1);
    QToolButton *edit = makeIconButton(QStringLiteral("edit"), VelinorColors::textSecondary(),
                                       QStringLiteral("Ввести имя процесса"), this);
    edit->setObjectName(QStringLiteral("enterProcessName"));
    connect(edit, &QToolButton::clicked, this, [this] { enterManually(); });
    actions->addWidget(edit);
    QToolButton *reload = makeIconButton(QStringLiteral("refresh"), VelinorColors::textSecondary(),
                                         QStringLiteral("Обновить список"), this);
    reload->setObjectName(QStringLiteral("pickerRefresh"));
    connect(reload, &QToolButton::clicked, this, [this] { detachLogged(refresh(), "app_picker.refresh"); });
    actions->addWidget(reload);
    column->addLayout(actions);

    _listSlot = new QVBoxLayout;
    _listSlot->setContentsMargins(0, 0, 0, 0);
    column->addLayout(_listSlot, 1);
    redraw();
}

// The search is recursive, since the tiles sit inside the scroll area's content. It gives an empty
// list while the busy indicator or the empty hint is shown.
QList<RunningAppTile *> ApplicationPicker::tiles() const
{
    return _list ? _list->findChildren<RunningAppTile *>() : QList<RunningAppTile *>{};
}

// Rebuilds the whole list area in one of three states: busy, empty hint or tiles. Tiles are not
// reused, so pointers from tiles() must not be kept across a call.
void ApplicationPicker::redraw()
{
    retireWidget(_list);
    QWidget *list = nullptr;
    // A destroyed screen is treated like a loading one, so nothing below dereferences it.
    if (!_screen || _screen->appsLoading()) {
        list = new QWidget(this);
        auto *center = new QVBoxLayout(list);
        center->addWidget(new BusyIndicator(32, primaryColor(), list), 0, Qt::AlignCenter);
    } else {
        // The result is also empty when applications are running but none matches the query, and
        // the same hint is shown then.
        const QList<RunningAppInfo> filtered = RoutingScreen::_filterApps(_screen->runningApps(), _query);
        if (filtered.isEmpty()) {
            list = new routing_dialogs::EmptyHint(QStringLiteral("apps"),
                                                  QStringLiteral("Запущенные приложения не найдены"),
                                                  QStringLiteral("Можно ввести имя процесса вручную: spotify.exe"),
                                                  false, this);
        } else {
            auto *content = new QWidget;
            auto *tilesColumn = new QVBoxLayout(content);
            tilesColumn->setContentsMargins(0, 0, 0, 0);
            tilesColumn->setSpacing(8);
            for (const RunningAppInfo &app : filtered) {
                // The callback captures its own copy of app, because filtered is gone by the time
                // a route is tapped.
                tilesColumn->addWidget(new RunningAppTile(app, _screen->decisionFor(app),
                                                          [this, app](CustomRoutingType type) {
                                                              if (_screen)
                                                                  _screen->_upsertRule(ruleForApp(app, type));
                                                              // Comes after the rule is stored and runs even if
                                                              // the screen is gone, so a tap closes the sheet in
                                                              // either case.
                                                              close();
                                                          },
                                                          content));
            }
            // Takes up spare height so that a few tiles stay at the top instead of spreading out.
            tilesColumn->addStretch(1);
            list = makeScrollArea(Qt::Vertical, content, this);
        }
    }
    // All three states use the same name, so the list can be found whichever is shown.
    list->setObjectName(QStringLiteral("pickerList"));
    _list = list;
    _listSlot->addWidget(list, 1);
}

void ApplicationPicker::close()
{
    if (_sheet)
        _sheet->dismiss();
}

QCoro::Task<> ApplicationPicker::browseForExecutable()
{
    // The picker may be destroyed while the file dialog is awaited; after that only self, not
    // this, may be used.
    QPointer<ApplicationPicker> self(this);
    std::optional<RunningAppInfo> picked;
    try {
        picked = co_await RoutingService::pickWindowsExecutable();
    } catch (const std::exception &) {
        // A failure is turned into the same empty result as a cancelled choice.
        picked.reset();
    }
    // Cancelled or failed: the picker stays. Closed meanwhile: nothing opens.
    if (!picked || !self || !self->_sheet)
        co_return;
    // Copied before closing, since the picker's members may not outlive the sheet.
    QPointer<RoutingScreen> screen = self->_screen;
    self->close();
    // Delayed to the next pass of the event loop, so the dialog opens after this coroutine and the
    // dismissal call have returned. The lambda owns its copy of the chosen application.
    QTimer::singleShot(0, screen, [screen, app = *picked] {
        if (screen)
            screen->_showManualAppRuleDialog(app);
    });
}

// Opens the manual dialog with no application but with the search text, so a name already typed
// there need not be entered again. Both values are copied before close(), and without a screen the
// sheet just closes.
void ApplicationPicker::enterManually()
{
    QPointer<RoutingScreen> screen = _screen;
    const QString typed = _query;
    close();
    if (!screen)
        return;
    QTimer::singleShot(0, screen, [screen, typed] {
        if (screen)
            screen->_showManualAppRuleDialog(std::nullopt, typed);
    });
}

// Has the screen load its applications again and redraws when that ends. The picker may be closed
// during the wait, so it is checked again before the redraw; the load itself belongs to the
// screen.
QCoro::Task<> ApplicationPicker::refresh()
{
    QPointer<ApplicationPicker> self(this);
    QPointer<RoutingScreen> screen = _screen;
    if (!screen)
        co_return;
    co_await screen->_loadRunningApps();
    if (self)
        self->redraw();
}

} // namespace application_picker
