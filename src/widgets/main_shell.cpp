/*
 * Frames a screen with the app's navigation: a sidebar when wide, a bottom bar of five slots when
 * narrow. Crossing the width limit or changing the theme builds a new frame, into which the same
 * screen widget is moved. Clicks and sideways swipes lead either to navigate, which logs and hands
 * the path to the router, or to the more sheet; swipes are recognised by an application-wide event
 * filter feeding two drag trackers. One MainShellState, shared by the shells and kept while at
 * least one is attached, repeats the update check on a timer and when the app resumes.
 */
#include "widgets/main_shell.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/router.h"
#include "core/theme.h"
#include "platform/app_lifecycle.h"
#include "services/api_service.h"
#include "services/diagnostic_log_service.h"
#include "services/theme_service.h"
#include "services/update_service.h"
#include "widgets/bottom_sheet.h"
#include "widgets/screen_kit.h"
#include "widgets/update_sidebar_action.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Serves here as the logged path when a body swipe opens the more sheet; it is not passed to the
// router.
const QString kMore = QString::fromLatin1(MainShell::kMorePath);

QColor withAlphaByte(QColor color, int alpha)
{
    color.setAlpha(alpha);
    return color;
}

QIcon logoIcon()
{
    const QString asset = ThemeService::instance().currentTheme().logoAsset;
    QIcon icon(QStringLiteral(":/velinor/") + asset);
    // An empty size list alone does not prove that the logo failed to load, so a small trial
    // rendering must come out null too before the default logo replaces it.
    if (icon.availableSizes().isEmpty() && icon.pixmap(16).isNull())
        icon = QIcon(QStringLiteral(":/velinor/assets/logo.svg"));
    return icon;
}

QLabel *logoLabel(int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Drawn once per theme logo and size: every icon made anew would leave
    // its own rendering in the icon cache, one per shell.
    const QString key = QStringLiteral("velinor-shell-logo/%1/%2")
                            .arg(ThemeService::instance().currentTheme().logoAsset)
                            .arg(size);
    QPixmap logo;
    // The pixmap cache may drop entries at any time, so a miss is normal and simply draws the logo
    // again.
    if (!QPixmapCache::find(key, &logo)) {
        logo = logoIcon().pixmap(size, size);
        QPixmapCache::insert(key, logo);
    }
    label->setPixmap(logo);
    label->setFixedSize(size, size);
    return label;
}

// "Velinor" painted with the brand gradient.
class BrandTitle : public QWidget {
public:
    explicit BrandTitle(int pixelSize, QWidget *parent) : QWidget(parent)
    {
        // The font is fixed here because the widget's size is measured from it; paintEvent must
        // use the same font or the text would not fit.
        _font = font();
        _font.setPixelSize(pixelSize);
        _font.setWeight(QFont::Black);
        const QFontMetrics metrics(_font);
        setFixedSize(metrics.horizontalAdvance(QStringLiteral("Velinor")) + 4, metrics.height());
        setAccessibleName(QStringLiteral("Velinor"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // addText takes the baseline, so the ascent moves the top of the text to the widget's
        // upper edge.
        path.addText(0, QFontMetrics(_font).ascent(), _font, QStringLiteral("Velinor"));
        QLinearGradient gradient = VelinorColors::brandGradient();
        // Object mode measures the gradient against the bounds of the filled path, so it follows
        // the text at either title size.
        gradient.setCoordinateMode(QGradient::ObjectMode);
        painter.fillPath(path, gradient);
    }

private:
    QFont _font;
};

QWidget *shellDivider(Qt::Orientation orientation, QWidget *parent)
{
    auto *line = new QWidget(parent);
    line->setObjectName(QStringLiteral("shellDivider"));
    line->setAttribute(Qt::WA_StyledBackground);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(VelinorTheme::cssColor(VelinorColors::border())));
    if (orientation == Qt::Horizontal)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    return line;
}

// A sidebar entry.
class NavItemButton : public QAbstractButton {
public:
    NavItemButton(const ShellNavItem &item, bool active, QWidget *parent) : QAbstractButton(parent), _item(item)
    {
        setObjectName(QStringLiteral("navItem:") + item.path);
        setCheckable(true);
        // The checked flag stands for the current page and is what paintEvent reads. Clicks cannot
        // toggle it, because nextCheckState does nothing.
        setChecked(active);
        setText(item.label);
        setAccessibleName(item.label);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(56);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {kSidebarInner, 56}; }

protected:
    void mousePressEvent(QMouseEvent *event) override { QAbstractButton::mousePressEvent(event); }
    void nextCheckState() override {} // the location decides

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = QColor::fromRgba(_item.accent);
        const bool active = isChecked();
        const QRectF box = QRectF(rect()).adjusted(1, 2, -1, -2);
        if (active) {
            painter.setPen(QPen(withAlphaByte(accent, 110), 1));
            painter.setBrush(withAlphaByte(accent, 36));
            painter.drawRoundedRect(box, 12, 12);
        } else if (underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlphaByte(VelinorColors::surfaceLight(), 160));
            painter.drawRoundedRect(box, 12, 12);
        }
        // Sized so that the longest subtitle fits whole in the sidebar.
        const QRectF iconBox(box.left() + 6, box.center().y() - 16, 32, 32);
        painter.setPen(Qt::NoPen);
        painter.setBrush(active ? withAlphaByte(accent, 52) : withAlphaByte(VelinorColors::surfaceLight(), 200));
        painter.drawRoundedRect(iconBox, 10, 10);
        paintShellIcon(painter, _item.icon, iconBox.adjusted(8, 8, -8, -8),
                       active ? accent : VelinorColors::textSecondary());

        const double textLeft = iconBox.right() + 10;
        // At the hinted width of 196 the box runs from 1 to 195, the icon from 7 to 39 and the
        // text starts at 49, which leaves 140 for the text.
        const int textWidth = int(box.right() - textLeft - 6);
        QFont label = font();
        label.setPixelSize(14);
        // Made bold before measuring, since the elision below uses this font and bold text is
        // wider.
        label.setBold(active);
        painter.setFont(label);
        painter.setPen(active ? accent : VelinorColors::textSecondary());
        painter.drawText(QRectF(textLeft, box.top() + 9, textWidth, 20), Qt::AlignLeft | Qt::AlignVCenter,
                         screen_kit::elided(QFontMetricsF(label), _item.label, textWidth));
        QFont sub = font();
        sub.setPixelSize(11);
        painter.setFont(sub);
        painter.setPen(VelinorColors::textMuted());
        painter.drawText(QRectF(textLeft, box.top() + 29, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                         screen_kit::elided(QFontMetricsF(sub), _item.subtitle, textWidth));
    }

private:
    static constexpr int kSidebarInner = 196;
    ShellNavItem _item;
};

// One slot of the bottom bar.
class MobilePill : public QAbstractButton {
public:
    MobilePill(int slot, ShellIcon icon, const QString &label, QColor accent, bool selected, QWidget *parent)
        : QAbstractButton(parent), _icon(icon), _accent(accent)
    {
        // The slot number goes only into the object name; the click handler in buildBottomNav
        // captures its own copy.
        setObjectName(QStringLiteral("navPill:%1").arg(slot));
        setCheckable(true);
        setChecked(selected);
        setText(label);
        setAccessibleName(label);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(54);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {60, 54}; }

protected:
    // As in the sidebar, a click must not change the highlight by itself.
    void nextCheckState() override {}
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool selected = isChecked();
        const QRectF box = QRectF(rect()).adjusted(3, 2, -3, -2);
        if (selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlphaByte(_accent, 40));
            painter.drawRoundedRect(box, 16, 16);
        }
        const QColor color = selected ? _accent : VelinorColors::textMuted();
        paintShellIcon(painter, _icon, QRectF(box.center().x() - 11, box.top() + 6, 22, 22), color);
        QFont label = font();
        label.setPixelSize(11);
        label.setBold(selected);
        painter.setFont(label);
        painter.setPen(color);
        // At the hinted width of 60 the box is 54 wide and the label gets 50; longer text ends in
        // an ellipsis.
        const int width = int(box.width()) - 4;
        painter.drawText(QRectF(box.left() + 2, box.top() + 31, width, 16), Qt::AlignCenter,
                         QFontMetrics(label).elidedText(text(), Qt::ElideRight, width));
    }

private:
    ShellIcon _icon;
    QColor _accent;
};

// Position dots above the pills.
class MobileNavDots : public QWidget {
public:
    // The selected index must lie in 0 to 4, which is the range selectedMobileSlot returns;
    // another value would leave every dot small and the row off centre.
    MobileNavDots(int selected, QColor active, QWidget *parent) : QWidget(parent), _selected(selected), _active(active)
    {
        setObjectName(QStringLiteral("navDots"));
        setFixedHeight(10);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const double gap = 6, small = 6, wide = 18;
        // Four small dots, one wide one and four gaps make 24 + 18 + 24 = 66, so in a widget 300
        // wide the row starts at 117.
        const double total = 4 * small + wide + 4 * gap;
        double x = (width() - total) / 2;
        for (int i = 0; i < 5; ++i) {
            const double w = i == _selected ? wide : small;
            painter.setBrush(i == _selected ? _active : withAlphaByte(VelinorColors::textMuted(), 110));
            painter.drawRoundedRect(QRectF(x, 2, w, 6), 3, 3);
            x += w + gap;
        }
    }

private:
    int _selected;
    QColor _active;
};

// An entry of the more sheet.
class MoreItemButton : public QAbstractButton {
public:
    MoreItemButton(const ShellNavItem &item, bool active, QWidget *parent) : QAbstractButton(parent), _item(item)
    {
        setObjectName(QStringLiteral("moreItem:") + item.path);
        setCheckable(true);
        // Fixed at construction; showMoreSheet builds new buttons each time it opens the sheet.
        setChecked(active);
        setText(item.label);
        setAccessibleName(item.label);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(62);
    }

protected:
    void nextCheckState() override {}
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = QColor::fromRgba(_item.accent);
        const bool active = isChecked();
        const QRectF box = QRectF(rect()).adjusted(1, 3, -1, -3);
        painter.setPen(QPen(active ? withAlphaByte(accent, 110) : VelinorColors::border(), 1));
        painter.setBrush(active ? withAlphaByte(accent, 34) : VelinorColors::surfaceLight());
        painter.drawRoundedRect(box, 14, 14);
        const QRectF iconBox(box.left() + 10, box.center().y() - 18, 36, 36);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlphaByte(accent, 46));
        painter.drawRoundedRect(iconBox, 11, 11);
        paintShellIcon(painter, _item.icon, iconBox.adjusted(8, 8, -8, -8), accent);
        const double textLeft = iconBox.right() + 12;
        // The text stops 40 before the box's right edge and the trailing icon begins 32 before it,
        // which keeps 8 between them.
        const int textWidth = int(box.right() - textLeft - 40);
        QFont label = font();
        label.setPixelSize(14);
        label.setBold(true);
        painter.setFont(label);
        painter.setPen(active ? accent : VelinorColors::textSecondary());
        // Without a subtitle the label gets the full height of the box and is centred in it,
        // instead of sitting in the upper line.
        const bool hasSubtitle = !_item.subtitle.isEmpty();
        painter.drawText(QRectF(textLeft, hasSubtitle ? box.top() + 10 : box.top(), textWidth,
                                hasSubtitle ? 20 : box.height()),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         screen_kit::elided(QFontMetricsF(label), _item.label, textWidth));
        if (hasSubtitle) {
            QFont sub = font();
            sub.setPixelSize(11);
            painter.setFont(sub);
            painter.setPen(VelinorColors::textMuted());
            painter.drawText(QRectF(textLeft, box.top() + 30, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                             screen_kit::elided(QFontMetricsF(sub), _item.subtitle, textWidth));
        }
        const QRectF trail(box.right() - 32, box.center().y() - 10, 20, 20);
        // The current page shows a check mark, the others a chevron.
        paintShellIcon(painter, active ? ShellIcon::checkCircle : ShellIcon::chevron, trail,
                       active ? accent : VelinorColors::textMuted());
    }

private:
    ShellNavItem _item;
};

// The modal bottom sheet: a scrim over the window and a panel at its bottom.

void logNav(const char *event, const QString &path, const QString &label, const char *surface)
{
    Json data = Json::object();
    data["path"] = json::toStd(path);
    data["label"] = json::toStd(label);
    data["surface"] = surface;
    DiagnosticLogService::instance().log(QString::fromLatin1(event), data);
}

// The state shared by the shells: created by the first attach, cleared by the last detach. Code
// that runs later must compare itself with this pointer, as _checkUpdate does.
MainShellState *g_state = nullptr;

} // namespace

// ---------------------------------------------------------------- drag tracker

void HorizontalDragTracker::press(QPointF global)
{
    // Starts a new measurement and forgets an unfinished one. Sample times count from this moment.
    _pressed = true;
    _dragging = false;
    _start = global;
    _distance = 0;
    _samples.clear();
    _clock.start();
}

void HorizontalDragTracker::move(QPointF global)
{
    // Moves without a preceding press, such as hovering, are ignored.
    if (!_pressed)
        return;
    const QPointF delta = global - _start;
    // An offset of (20, 5) starts a drag; (20, 25) does not, being mostly vertical, and neither
    // does (10, 0). After the start, vertical movement no longer matters.
    if (!_dragging) {
        // A drag starts once the pointer has moved clearly sideways.
        if (std::abs(delta.x()) < 18 || std::abs(delta.x()) < std::abs(delta.y()))
            return;
        _dragging = true;
        _distance = 0; // summed from the start of the drag
        _samples.clear();
    }
    // The full sideways offset from the press point, so the stretch covered before the drag was
    // recognised counts too. Positive means to the right.
    _distance = delta.x();
    _samples.append({global.x(), _clock.elapsed()});
    // Keeps roughly the last 100 ms, so the speed reflects the end of the gesture, but at least
    // two samples, since a speed needs two. With samples at 0, 60 and 120 ms the one at 0 is
    // dropped.
    while (_samples.size() > 2 && _samples.last().ms - _samples.first().ms > 100)
        _samples.removeFirst();
}

std::optional<std::pair<double, double>> HorizontalDragTracker::release(QPointF global)
{
    // Read before the final move, so a press that never became a drag yields nothing, however far
    // away the release is. For a real drag the release point is added as the last sample.
    const bool dragging = _dragging;
    if (_pressed && dragging)
        move(global);
    _pressed = false;
    _dragging = false;
    if (!dragging)
        return std::nullopt;
    // Pixels per second with a sign: 30 pixels to the right within 50 ms give 600. A single
    // sample, or samples of the same millisecond, give 0 and avoid a division by zero.
    double velocity = 0;
    if (_samples.size() >= 2) {
        const Sample &first = _samples.first();
        const Sample &last = _samples.last();
        if (last.ms > first.ms)
            velocity = (last.x - first.x) * 1000.0 / double(last.ms - first.ms);
    }
    return std::make_pair(_distance, velocity);
}

// ---------------------------------------------------------------- shell state

MainShellState::MainShellState()
{
    _timer.setSingleShot(false);
    // The timer and the resume signal can fire close together; _checkRunning inside _checkUpdate
    // keeps their checks from overlapping.
    connect(&_timer, &QTimer::timeout, this, [this] { detachLogged(_checkUpdate(), "shell.check_update"); });
    connect(&AppLifecycle::instance(), &AppLifecycle::resumed, this,
            [this] { detachLogged(_checkUpdate(), "shell.check_update"); });
}

MainShellState::~MainShellState()
{
    _timer.stop();
    // After detach the pointer is already cleared and may name a newer state by the time this one
    // is deleted, so only its own entry is reset.
    if (g_state == this)
        g_state = nullptr;
}

MainShellState *MainShellState::current() { return g_state; }

void MainShellState::attach(QWidget *shell)
{
    // Created on demand, so a session without a visible shell runs no update schedule.
    if (!g_state)
        g_state = new MainShellState();
    g_state->_shells.append(shell);
    g_state->start();
}

void MainShellState::detach(QWidget *shell)
{
    if (!g_state)
        return;
    g_state->_shells.removeAll(shell);
    // Null entries are cleared as well, because a leftover one would keep the list from becoming
    // empty and the timer from stopping.
    g_state->_shells.removeAll(nullptr);
    if (g_state->_shells.isEmpty()) {
        // The last shell went away (sign-out): the schedule ends with it.
        MainShellState *state = g_state;
        // Cleared at once, while the object itself is deleted later. A shell attached in between
        // gets a fresh state, and a check still queued for the old one ends at its first test.
        g_state = nullptr;
        state->_timer.stop();
        state->deleteLater();
    }
}

void MainShellState::start()
{
    // Every attach calls this, but the schedule must be set up only once per state.
    if (_started)
        return;
    _started = true;
    // The first check after the first frame, then every 60 seconds.
    QTimer::singleShot(0, this, [this] { detachLogged(_checkUpdate(), "shell.check_update"); });
    Clock::start(_timer, std::chrono::duration_cast<std::chrono::milliseconds>(kCheckInterval));
    // The lambda captures nothing, because the lambda object is gone at the end of this statement
    // while its coroutine may still be waiting. A failed refresh is swallowed and does not affect
    // the update schedule.
    detachLogged([]() -> QCoro::Task<> {
        try {
            co_await ThemeService::instance().refreshAccess();
        } catch (...) {
        }
    }(), "shell.theme_access");
}

QCoro::Task<> MainShellState::_checkUpdate()
{
    // Stops a state that is no longer the shared one, and a second check while the first still
    // waits for its answer.
    if (g_state != this || _checkRunning)
        co_return;
    _checkRunning = true;
    ++_checksStarted;
    // The state can be deleted during the wait below, so afterwards members are touched only
    // through this guarded pointer.
    QPointer<MainShellState> self(this);
    try {
        UpdateService service(ApiService::instance());
        co_await service.checkForUpdate();
    } catch (...) {
    }
    if (self)
        self->_checkRunning = false;
}

// ---------------------------------------------------------------- shell

const QList<ShellNavItem> &MainShell::sidebarItems()
{
    // Built once, so the returned reference stays valid. Each path is both the router target and
    // the text compared with the current path to highlight an entry.
    static const QList<ShellNavItem> items = {
        {ShellIcon::power, QStringLiteral("Главная"), QStringLiteral("/vpn"), QStringLiteral("Серверы и быстрый старт"), 0xFF43E477},
        {ShellIcon::route, QStringLiteral("Маршрутизация"), QStringLiteral("/routing"), QStringLiteral("Правила трафика"), 0xFF25D7C4},
        {ShellIcon::sparkles, QStringLiteral("AI Чат"), QStringLiteral("/ai"), QStringLiteral("Помощник"), 0xFFFF5DA8},
        {ShellIcon::receipt, QStringLiteral("Подписка"), QStringLiteral("/plans"), QStringLiteral("Тариф и оплата"), 0xFFF6C85F},
        {ShellIcon::person, QStringLiteral("Профиль"), QStringLiteral("/profile"), QStringLiteral("Аккаунт"), 0xFF7C5CFF},
        {ShellIcon::giftCard, QStringLiteral("Рефералы"), QStringLiteral("/referral"), QStringLiteral("Бонусы"), 0xFFFF8A3D},
        {ShellIcon::headset, QStringLiteral("Помощь"), QStringLiteral("/support"), QStringLiteral("Диагностика"), 0xFF2F80FF},
    };
    return items;
}

const QList<ShellNavItem> &MainShell::mobileMainItems()
{
    // The position in this list is the slot number in the bottom bar. The number 4 is written out
    // as the more slot in the slot, swipe and drawing code, so a change in length must be carried
    // through there and in MobileNavDots.
    static const QList<ShellNavItem> items = {
        {ShellIcon::power, QStringLiteral("Главная"), QStringLiteral("/vpn"), QStringLiteral("Серверы и быстрый старт"), 0xFF43E477},
        {ShellIcon::route, QStringLiteral("Маршрут"), QStringLiteral("/routing"), QStringLiteral("Правила трафика"), 0xFF25D7C4},
        {ShellIcon::receipt, QStringLiteral("Тариф"), QStringLiteral("/plans"), QStringLiteral("Оплата"), 0xFFF6C85F},
        {ShellIcon::person, QStringLiteral("Профиль"), QStringLiteral("/profile"), QStringLiteral("Аккаунт"), 0xFF7C5CFF},
    };
    return items;
}

const QList<ShellNavItem> &MainShell::mobileMoreItems()
{
    // Together with the main slots these cover the same seven paths as the sidebar; a page added
    // to one layout needs its place in the other.
    static const QList<ShellNavItem> items = {
        {ShellIcon::sparkles, QStringLiteral("AI Чат"), QStringLiteral("/ai"), QStringLiteral("Помощник"), 0xFFFF5DA8},
        {ShellIcon::giftCard, QStringLiteral("Рефералы"), QStringLiteral("/referral"), QStringLiteral("Бонусы"), 0xFFFF8A3D},
        {ShellIcon::headset, QStringLiteral("Помощь"), QStringLiteral("/support"), QStringLiteral("Диагностика"), 0xFF2F80FF},
    };
    return items;
}

QString MainShell::_navComparablePath(const QString &path)
{
    // The payment page has no entry of its own and lights up the plans entry. Only the current
    // path is mapped, so item paths must be given in their final form.
    return path == QLatin1String("/payment") ? QStringLiteral("/plans") : path;
}

bool MainShell::_isNavActive(const QString &currentPath, const QString &itemPath)
{
    return _navComparablePath(currentPath) == itemPath;
}

std::optional<ShellNavItem> MainShell::_activeMoreNavItemForPath(const QString &currentPath)
{
    // A filled result means that the current page lives in the more sheet; buildBottomNav then
    // shows that entry in the fifth slot.
    for (const ShellNavItem &item : mobileMoreItems())
        if (_isNavActive(currentPath, item.path))
            return item;
    return std::nullopt;
}

MainShell::MainShell(QWidget *screen, QString currentPath, QWidget *parent)
    : QWidget(parent), _screen(screen), _currentPath(std::move(currentPath))
{
    setObjectName(QStringLiteral("mainShell"));
    setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The shell adopts the screen, so the screen is deleted with the shell.
    if (_screen)
        _screen->setParent(this);
    // Package metadata is built in; an empty version stays hidden.
    _versionText = ApiService::packageVersionAndBuild().first.trimmed();
    connect(&ThemeService::instance(), &ThemeService::changed, this, &MainShell::rebuild);
    // Mouse events go to the innermost widgets of the screen, not to the shell, so swipes can only
    // be observed from the application object.
    qApp->installEventFilter(this);
    // No resize has arrived yet, so this first build gives the wide layout; a narrow first size
    // makes resizeEvent build again.
    rebuild();
}

MainShell::~MainShell()
{
    qApp->removeEventFilter(this);
    // The sheet lies on the window, not on the shell: it goes with the shell.
    closeMoreSheet();
    // Only a shell that was shown at least once has been counted.
    if (_attached)
        MainShellState::detach(this);
}

void MainShell::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Attached on the first show and kept until destruction, so hiding and showing again neither
    // stops the update schedule nor counts the shell twice.
    if (!_attached) {
        _attached = true;
        MainShellState::attach(this);
    }
}

void MainShell::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Hidden under another page (not with the whole window): the sheet goes.
    if (window() != this && !isVisibleTo(window()))
        closeMoreSheet();
}

void MainShell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _sized = true;
    // Ordinary resizing is left to the layouts; a rebuild happens only when the width crosses the
    // limit in either direction.
    if ((width() < kNarrowBelow) != _narrow)
        rebuild();
}

void MainShell::rebuild()
{
    // Before the first size is known the width counts as undefined: wide.
    _narrow = _sized && width() < kNarrowBelow;
    setStyleSheet(QStringLiteral("QWidget#mainShell { background: %1; }")
                      .arg(VelinorTheme::cssColor(VelinorColors::background())));
    // The screen must leave the old frame before that is deleted, or it would be deleted along
    // with it as its child.
    if (_screen)
        _screen->setParent(this);
    // The sheet was built with the previous theme and layout, so it does not outlive them.
    closeMoreSheet();
    if (_frame)
        delete _frame;
    _frame = new QWidget(this);
    _frame->setObjectName(_narrow ? QStringLiteral("shellNarrow") : QStringLiteral("shellWide"));
    layout()->addWidget(_frame);
    if (!_narrow) {
        auto *row = new QHBoxLayout(_frame);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        row->addWidget(buildSidebar());
        row->addWidget(shellDivider(Qt::Vertical, _frame));
        if (_screen)
            row->addWidget(_screen, 1);
        // The old surfaces were deleted with the old frame; null makes the event filter skip them.
        _body = nullptr;
        _bottomNav = nullptr;
    } else {
        auto *column = new QVBoxLayout(_frame);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto *swipe = new QWidget(_frame);
        swipe->setObjectName(QStringLiteral("mobileSwipeSurface"));
        auto *swipeLayout = new QVBoxLayout(swipe);
        swipeLayout->setContentsMargins(0, 0, 0, 0);
        if (_screen)
            swipeLayout->addWidget(_screen);
        // This inner widget, not the update surface around it, is what the event filter treats as
        // the area for body swipes.
        _body = swipe;
        // The stretch gives the screen all the height that the bottom bar leaves.
        column->addWidget(new MobileUpdateSurface(swipe, _frame), 1);
        column->addWidget(buildBottomNav());
    }
    // Changing a widget's parent hides it, so the screen has to be shown again after every
    // rebuild.
    if (_screen)
        _screen->show();
    _frame->show();
}

QWidget *MainShell::buildSidebar()
{
    const AppThemeData &theme = ThemeService::instance().currentTheme();
    auto *sidebar = new QWidget(_frame);
    sidebar->setObjectName(QStringLiteral("shellSidebar"));
    sidebar->setAttribute(Qt::WA_StyledBackground);
    QString background = VelinorTheme::cssColor(theme.surface);
    // The image joins the colour in a single background value, so the colour still fills whatever
    // the image does not cover.
    if (theme.backgroundImage)
        background += QStringLiteral(" url(%1)").arg(*theme.backgroundImage);
    sidebar->setStyleSheet(QStringLiteral("QWidget#shellSidebar { background: %1; }").arg(background));
    sidebar->setFixedWidth(kSidebarWidth);
    auto *column = new QVBoxLayout(sidebar);
    column->setContentsMargins(12, 18, 12, 14);
    column->setSpacing(4);

    auto *header = new QHBoxLayout();
    header->setContentsMargins(6, 0, 0, 8);
    header->setSpacing(10);
    header->addWidget(logoLabel(36, sidebar));
    auto *titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(new BrandTitle(22, sidebar));
    auto *beta = new QLabel(QStringLiteral("BETA"), sidebar);
    beta->setObjectName(QStringLiteral("shellBeta"));
    beta->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px; padding: 1px 6px;"
                                       " font-size: 9px; font-weight: 700; letter-spacing: 1px; }")
                            .arg(VelinorTheme::cssColor(theme.primary),
                                 VelinorTheme::cssColor(withAlphaByte(theme.primary, 40))));
    // Keeps the badge as wide as its text instead of stretching it across the column.
    beta->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    titles->addWidget(beta, 0, Qt::AlignLeft);
    header->addLayout(titles);
    header->addStretch();
    column->addLayout(header);
    column->addWidget(shellDivider(Qt::Horizontal, sidebar));
    column->addSpacing(8);

    for (const ShellNavItem &item : sidebarItems()) {
        auto *button = new NavItemButton(item, _isNavActive(_currentPath, item.path), sidebar);
        // The entry is captured by value, so the handler does not depend on the loop variable.
        connect(button, &QAbstractButton::clicked, this, [this, item] { navigate(item, "sidebar"); });
        column->addWidget(button);
    }
    column->addSpacing(8);
    column->addWidget(new CompactUpdateSlot(sidebar));
    // Pushes the version line to the lower edge of the sidebar.
    column->addStretch(1);
    if (!_versionText.isEmpty()) {
        column->addWidget(shellDivider(Qt::Horizontal, sidebar));
        auto *version = new QLabel(QStringLiteral("v") + _versionText, sidebar);
        version->setObjectName(QStringLiteral("shellVersion"));
        version->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; padding: 8px 6px 0 6px;")
                                   .arg(VelinorTheme::cssColor(VelinorColors::textMuted())));
        column->addWidget(version);
    }
    return sidebar;
}

int MainShell::selectedMobileSlot() const
{
    // A path that no main item matches counts as slot 4, even one unknown to the more list,
    // because the bar needs some slot to highlight. bodySlot differs in exactly that case.
    const QList<ShellNavItem> &main = mobileMainItems();
    for (int i = 0; i < main.size(); ++i)
        if (_isNavActive(_currentPath, main.at(i).path))
            return i;
    return 4;
}

std::optional<int> MainShell::bodySlot() const
{
    const QList<ShellNavItem> &main = mobileMainItems();
    for (int i = 0; i < main.size(); ++i)
        if (_isNavActive(_currentPath, main.at(i).path))
            return i;
    // "/ai" gives 4 here as well, but a path outside both lists gives nothing, and bodySwipeEnded
    // then ignores the swipe.
    if (_activeMoreNavItemForPath(_currentPath))
        return 4;
    return std::nullopt;
}

QWidget *MainShell::buildBottomNav()
{
    const int selected = selectedMobileSlot();
    const std::optional<ShellNavItem> activeMore = _activeMoreNavItemForPath(_currentPath);
    // The dots take the accent of the page they stand for: that of the main slot, else that of the
    // matching more entry, else the theme's primary colour for a page in neither list.
    const QColor activeColor = selected < 4 ? QColor::fromRgba(mobileMainItems().at(selected).accent)
        : activeMore                         ? QColor::fromRgba(activeMore->accent)
                                             : ThemeService::instance().currentTheme().primary;

    auto *outer = new QWidget(_frame);
    outer->setObjectName(QStringLiteral("shellBottomNavArea"));
    auto *outerLayout = new QVBoxLayout(outer);
    outerLayout->setContentsMargins(12, 6, 12, 12);
    auto *bar = new QWidget(outer);
    bar->setObjectName(QStringLiteral("shellBottomNav"));
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("QWidget#shellBottomNav { background: %1; border: 1px solid %2;"
                                      " border-radius: 24px; }")
                           .arg(VelinorTheme::cssColor(VelinorColors::surface()),
                                VelinorTheme::cssColor(VelinorColors::border())));
    auto *column = new QVBoxLayout(bar);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(2);
    column->addWidget(new MobileNavDots(selected, activeColor, bar));
    auto *row = new QHBoxLayout();
    row->setSpacing(2);
    for (int slot = 0; slot < 5; ++slot) {
        MobilePill *pill = nullptr;
        if (slot < 4) {
            const ShellNavItem &item = mobileMainItems().at(slot);
            pill = new MobilePill(slot, item.icon, item.label, QColor::fromRgba(item.accent), slot == selected, bar);
        } else if (activeMore) {
            // On "/ai" the fifth pill carries that entry's icon and label, yet a tap on it still
            // opens the more sheet, since the handler goes by slot number.
            pill = new MobilePill(slot, activeMore->icon, activeMore->label, QColor::fromRgba(activeMore->accent),
                                  selected == 4, bar);
        } else {
            pill = new MobilePill(slot, ShellIcon::moreDots, QStringLiteral("Ещё"), activeColor, selected == 4, bar);
        }
        connect(pill, &QAbstractButton::clicked, this, [this, slot] { goToMobileSlot(slot); });
        row->addWidget(pill, 1);
    }
    column->addLayout(row);
    outerLayout->addWidget(bar);
    // Only the inner bar counts for swipes; the margins around it belong to the outer widget.
    _bottomNav = bar;
    return outer;
}

void MainShell::navigate(const ShellNavItem &item, const char *surface, const char *event)
{
    // Logged before the router runs, so the attempt is recorded even when the navigation fails.
    logNav(event, item.path, item.label, surface);
    detachLogged(appRouter().go(item.path), "shell.navigate");
}

void MainShell::goToMobileSlot(int slot)
{
    // Selection feedback is a no-op on the desktop.
    if (slot == 4) {
        showMoreSheet();
        return;
    }
    if (slot < 0 || slot >= mobileMainItems().size())
        return;
    navigate(mobileMainItems().at(slot), "mobile_bottom");
}

void MainShell::barSwipeEnded(double distance, double velocity)
{
    // Either enough distance or enough speed will do: a slow drag of 30 pixels passes, and so does
    // a flick of 20 pixels at 200 pixels per second.
    if (std::abs(distance) < 28 && std::abs(velocity) < 180)
        return;
    // A fast flick decides the direction even against the distance: distance 40 with velocity -300
    // counts as leftward.
    const double direction = std::abs(velocity) >= 180 ? velocity : distance;
    const int selected = selectedMobileSlot();
    // A swipe to the right goes one slot back, to the left one forward: from slot 1 to 0 or 2. At
    // the ends the clamp returns the same slot and nothing happens; from slot 3 leftward the more
    // sheet opens.
    const int next = std::clamp(selected + (direction > 0 ? -1 : 1), 0, 4);
    if (next != selected)
        goToMobileSlot(next);
}

void MainShell::bodySwipeEnded(double distance, double velocity)
{
    // Both limits are higher than those of the bar, since the body holds content with drags of its
    // own.
    if (std::abs(distance) < 42 && std::abs(velocity) < 260)
        return;
    const std::optional<int> current = bodySlot();
    if (!current)
        return;
    const double direction = std::abs(velocity) >= 260 ? velocity : distance;
    // Same direction rule as on the bar, counted from the page's own slot. From a page of the more
    // list, slot 4, a swipe to the right leads to the profile page in slot 3.
    const int next = std::clamp(*current + (direction > 0 ? -1 : 1), 0, 4);
    if (next == *current)
        return;
    if (next < 4) {
        navigate(mobileMainItems().at(next), "mobile_body", "shell.nav.swiped");
        return;
    }
    // Logged here because opening the sheet does not pass through navigate, which would otherwise
    // write the entry.
    logNav("shell.nav.swiped", kMore, QStringLiteral("Ещё"), "mobile_body");
    showMoreSheet();
}

bool MainShell::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // The filter sees the events of the whole application, so the cheap tests come first. In the
    // wide layout there is nothing to swipe.
    if (!_narrow || (type != QEvent::MouseButtonPress && type != QEvent::MouseMove
                     && type != QEvent::MouseButtonRelease))
        return QWidget::eventFilter(watched, event);
    // Mouse events also pass through window objects that are not widgets; skipping those leaves
    // the delivery to the widget itself.
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || !widget->isWidgetType())
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    const QPointF global = mouse->globalPosition();
    // Only observed: the screen's own gestures keep working.
    for (auto [surface, tracker, isBar] : {std::tuple<QWidget *, HorizontalDragTracker *, bool>{_bottomNav, &_barDrag, true},
                                           std::tuple<QWidget *, HorizontalDragTracker *, bool>{_body, &_bodyDrag, false}}) {
        // Matches the surface or anything inside it. The more sheet is a child of the window, so
        // drags on it move neither tracker.
        if (!surface || (widget != surface && !surface->isAncestorOf(widget)))
            continue;
        // A drag on the bar is a swipe, never also a tap on the pill under the pointer.
        auto *pill = isBar ? qobject_cast<QAbstractButton *>(widget) : nullptr;
        if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
            // An event that a widget ignores is offered to its parents and arrives here again. A
            // repeated press just restarts at the same point, and a repeated release finds no
            // drag, so one gesture is reported once.
            tracker->press(global);
        } else if (type == QEvent::MouseMove) {
            tracker->move(global);
            if (pill && tracker->isDragging()) {
                // Releasing the pill cancels its pending click. The move is swallowed as well,
                // because the button would set itself down again on seeing the pointer inside its
                // area.
                pill->setDown(false);
                return true;
            }
        } else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
            // Empty for a plain click, which then reaches the pill or the screen untouched.
            if (const auto ended = tracker->release(global)) {
                if (pill)
                    pill->setDown(false);
                const double distance = ended->first;
                const double velocity = ended->second;
                const bool bar = isBar;
                // Navigation can replace widgets that are still handling this release, so it waits
                // for the event to finish. With the shell as context, the call is dropped if the
                // shell is deleted first.
                QTimer::singleShot(0, this, [this, bar, distance, velocity] {
                    if (bar)
                        barSwipeEnded(distance, velocity);
                    else
                        bodySwipeEnded(distance, velocity);
                });
            }
        }
    }
    // Everything except a drag on a pill continues to its receiver.
    return false;
}

void MainShell::showMoreSheet()
{
    if (!window())
        return;
    // At most one sheet per shell; an older one is dismissed first.
    closeMoreSheet();
    // Created without a parent; BottomSheet::open hands it to the sheet's scroll area, which then
    // owns it.
    auto *content = new QWidget();
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(18, 0, 18, 18);
    column->setSpacing(6);
    auto *header = new QHBoxLayout();
    header->setSpacing(10);
    header->addWidget(logoLabel(30, content));
    header->addWidget(new BrandTitle(20, content));
    header->addStretch();
    if (!_versionText.isEmpty()) {
        auto *chip = new QLabel(QStringLiteral("v") + _versionText, content);
        chip->setObjectName(QStringLiteral("shellVersionChip"));
        chip->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 9px; padding: 2px 8px;"
                                           " font-size: 11px; }")
                                .arg(VelinorTheme::cssColor(VelinorColors::textSecondary()),
                                     VelinorTheme::cssColor(VelinorColors::surfaceLight())));
        header->addWidget(chip);
    }
    column->addLayout(header);
    auto *caption = new QLabel(QStringLiteral("Ещё разделы"), content);
    caption->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding-top: 6px;")
                               .arg(VelinorTheme::cssColor(VelinorColors::textMuted())));
    column->addWidget(caption);
    for (const ShellNavItem &item : mobileMoreItems()) {
        auto *button = new MoreItemButton(item, _isNavActive(_currentPath, item.path), content);
        // The button being clicked lies inside the sheet that is closed here. That works because
        // dismiss only hides the sheet and defers its deletion until this handler has returned.
        connect(button, &QAbstractButton::clicked, this, [this, item] {
            closeMoreSheet();
            navigate(item, "mobile_more");
        });
        column->addWidget(button);
    }
    column->addWidget(new CompactUpdateSlot(content));
    BottomSheet *sheet = BottomSheet::open(this, content, QStringLiteral("shellMoreSheet"));
    _moreSheet = sheet;
    connect(sheet, &BottomSheet::dismissed, this, [this, sheet] {
        // The comparison keeps the signal of an older sheet from clearing the pointer to a newer
        // one.
        if (_moreSheet == sheet)
            _moreSheet = nullptr;
    });
}

void MainShell::closeMoreSheet()
{
    // The guarded pointer reads null once the sheet is deleted, so calling this without an open
    // sheet does nothing. dismiss emits its signal before returning, and the handler above has
    // then already cleared the pointer.
    if (auto *sheet = qobject_cast<BottomSheet *>(_moreSheet.data()))
        sheet->dismiss();
    _moreSheet = nullptr;
}
