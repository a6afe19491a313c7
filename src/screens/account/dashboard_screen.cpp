/*
 * Draws the account's landing page from two backend answers, the user and the list of plans, and
 * leads on to other pages through the router. The constructor builds a fixed app bar and a
 * scrolling list, and the first show starts _load and queues the update check. Everything in the
 * list is thrown away and built again by rebuild, which reads _user, _plans and _loading, so a
 * change to these fields becomes visible when rebuild runs next. The app bar outlives rebuilds:
 * its balance pill is restyled in place and its refresh button follows the _refreshing counter.
 * Coroutines started here can outlast the widget, so they check a QPointer after each wait.
 */
#include "screens/account/dashboard_screen.h"

#include "core/async_tasks.h"
#include "core/router.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "screens/account/account_widgets.h"
#include "services/api_service.h"
#include "services/theme_service.h"
#include "services/update_service.h"
#include "widgets/busy_indicator.h"
#include "widgets/velinor_icons.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

using namespace AccountUi;
using namespace std::chrono_literals;

namespace {

// Starts the router's coroutine and hands it to detachLogged, so that a click handler, which can't
// wait, may call it as a plain function. The string is the tag passed along with the task.
void goTo(const QString &path) { detachLogged(appRouter().go(path), "dashboard.navigate"); }

// The silent update check owns its service for as long as it runs. The
// dashboard that starts it gets nothing back.
QCoro::Task<> silentUpdateCheck(QPointer<QWidget>)
{
    // The try covers both building the service and waiting for it, so an exception from either
    // ends here and doesn't travel on to detachLogged.
    try {
        UpdateService updates(ApiService::instance());
        co_await updates.checkForUpdate();
    } catch (...) {
        // The check reports its own failures.
    }
}

// A rounded card filled with a gradient and framed by a border.
class GradientCard : public QWidget {
public:
    GradientCard(QLinearGradient gradient, QColor border, qreal borderWidth, QWidget *parent)
        : QWidget(parent), _gradient(std::move(gradient)), _border(border), _borderWidth(borderWidth)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A pen is centred on its path, so half of the stroke would fall outside the widget and be
        // cut off. Moving the path in by half the width keeps it whole: a border of 1.4 moves each
        // side in by 0.7.
        const qreal half = _borderWidth / 2;
        const QRectF r = QRectF(rect()).adjusted(half, half, -half, -half);
        // _buildNoPlanCard asks for no frame with a transparent colour and a width of 0. Qt draws
        // a pen of width 0 as a one-pixel line, so it is the transparent colour that hides the
        // frame, not the width.
        p.setPen(QPen(_border, _borderWidth));
        p.setBrush(QBrush(_gradient));
        p.drawRoundedRect(r, 20, 20);
    }

private:
    QLinearGradient _gradient;
    QColor _border;
    qreal _borderWidth;
};

// The title painted with the theme's accent gradient.
class DashboardTitle : public QWidget {
public:
    DashboardTitle(const QString &text, QWidget *parent) : QWidget(parent), _text(text)
    {
        setObjectName(QStringLiteral("dashboardTitle"));
        setAccessibleName(text);
        // The widget's size is measured with the same font that paintEvent draws with. The size
        // and weight passed to makeFont must be changed in both places together, or the text is
        // cut off or leaves a gap. The 4 added pixels leave room to the right of the text.
        const QFontMetrics metrics(makeFont(26, 900));
        setFixedSize(metrics.horizontalAdvance(text) + 4, metrics.height());
    }
    QString text() const { return _text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, width(), height());
        // The theme is read on each paint, so nothing has to be stored here when it changes. Only
        // the colour stops are taken from it; the direction is set above, corner to corner over
        // this widget's own size.
        const QLinearGradient accent = ThemeService::instance().currentTheme().accentGradient;
        gradient.setStops(accent.stops());
        QPainterPath path;
        const QFont f = makeFont(26, 900);
        // addText places the baseline, not the top, at the given y. Passing the ascent puts the
        // top of the line at 0. The text becomes a path so that it can be filled with a gradient.
        path.addText(0, QFontMetrics(f).ascent(), f, _text);
        p.fillPath(path, gradient);
    }

private:
    QString _text;
};

} // namespace

// ---- _StatusProgress ----

_StatusProgress::_StatusProgress(double progress, QWidget *parent) : QWidget(parent), _progress(progress)
{
    setObjectName(QStringLiteral("statusProgress"));
    setFixedHeight(6);
}

void _StatusProgress::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(Qt::white, 0.1));
    p.drawRoundedRect(QRectF(rect()), 3, 3);
    // At zero only the pale track is drawn. Without this return the minimum width below would show
    // a green dot for a subscription with no days left.
    if (_progress <= 0)
        return;
    QRectF filled = QRectF(rect());
    // The fill never gets narrower than 6, twice the corner radius of 3, so its ends stay round.
    // On a bar 150 wide, one day of 30 gives 150 / 30 = 5, which is raised to 6. There is no upper
    // limit here: the caller must pass at most 1, as _buildStatusCard does with qBound.
    filled.setWidth(qMax(6.0, filled.width() * _progress));
    p.setBrush(VelinorColors::success());
    p.drawRoundedRect(filled, 3, 3);
}

// ---- _PlanTile ----

QString _PlanTile::daysText(qint64 days)
{
    return russianDays(days) + QStringLiteral(" безлимит");
}

QString _PlanTile::usdtText(double value)
{
    // The shortest form drops the fraction of a whole number, so 2 prints as "2" and gets ".0"
    // added below, while 1.5 already has its point and stays as it is. Infinity, NaN and text in
    // exponent form are left as printed, since a suffix would garble them.
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

// Copies what it shows into labels and keeps no reference to the plan, so the list of plans may be
// replaced while the tile still exists. The object name carries the plan's id, which tells the
// tiles apart.
_PlanTile::_PlanTile(const PlanModel &plan, QWidget *parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("planTile_") + plan.id);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(plan.name);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    auto *left = new QVBoxLayout;
    left->setSpacing(3);
    left->addWidget(label(plan.name, 15, 700, textPrimary(), this, QStringLiteral("planTileName")));
    left->addWidget(label(daysText(plan.days), 12, 400, VelinorColors::textMuted(), this, QStringLiteral("planTileDays")));
    row->addLayout(left, 1);
    auto *right = new QVBoxLayout;
    right->setSpacing(3);
    // The rouble price is cut, not rounded: 299.9 shows as "299 ₽". This differs from balanceText,
    // which rounds.
    auto *rub = label(QString::number(std::trunc(plan.priceRub), 'f', 0) + QStringLiteral(" ₽"), 16, 800, textPrimary(),
                      this, QStringLiteral("planTileRub"));
    rub->setAlignment(Qt::AlignRight);
    auto *usdt = label(usdtText(plan.priceUsdt) + QStringLiteral(" USDT"), 12, 500, VelinorColors::cyan(), this,
                       QStringLiteral("planTileUsdt"));
    usdt->setAlignment(Qt::AlignRight);
    right->addWidget(rub);
    right->addWidget(usdt);
    row->addLayout(right);
    // Labels cover most of the button, so they are made transparent to the mouse and presses reach
    // the button itself. The loop finds the labels that exist at this moment, so a label added
    // later in the constructor must come before it.
    for (QLabel *l : findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Whichever tile is clicked, the same page opens; the chosen plan isn't passed along.
    connect(this, &QAbstractButton::clicked, this, [] { goTo(QStringLiteral("/plans")); });
}

void _PlanTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The hover state is asked for while painting and isn't stored, so the border is right for the
    // moment of each repaint. The rectangle below is moved in by 0.5, half of this pen's width, to
    // keep the line inside the widget.
    p.setPen(QPen(underMouse() ? primaryColor() : VelinorColors::border(), 1));
    p.setBrush(VelinorColors::surface());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// ---- _QuickAction ----

_QuickAction::_QuickAction(const QString &emoji, const QString &text, QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(text);
    // A minimum and not a fixed height lets the grid stretch the buttons and lets a larger font
    // make them grow.
    setMinimumHeight(96);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 14, 8, 14);
    column->setSpacing(6);
    auto *icon = new QLabel(emoji, this);
    icon->setObjectName(QStringLiteral("quickActionEmoji"));
    icon->setFont(makeFont(28));
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *caption = label(text, 13, 600, textPrimary(), this, QStringLiteral("quickActionLabel"));
    caption->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addWidget(caption);
    // As in _PlanTile, the labels let the mouse through to the button, so this must run after both
    // of them are created.
    for (QLabel *l : findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void _QuickAction::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(underMouse() ? primaryColor() : VelinorColors::border(), 1));
    p.setBrush(VelinorColors::surface());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
}

// ---- _ShimmerCard ----

_ShimmerCard::_ShimmerCard(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("plansShimmer"));
    setFixedHeight(80);
    // The animation is a child of the card and ends with it, so the endless loop needs no stop
    // call when rebuild replaces the card with tiles.
    auto *animation = new QVariantAnimation(this);
    // The phase runs past both ends of the card on purpose of the pause: it covers 2.0 in 1400 ms,
    // so it is inside 0 to 1 for the middle 700 ms and outside for 350 ms before and after. The
    // clamp in paintEvent holds the highlight at an end during that time.
    animation->setStartValue(-0.5);
    animation->setEndValue(1.5);
    animation->setDuration(1400);
    animation->setLoopCount(-1);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _phase = value.toReal();
        update();
    });
    animation->start();
}

void _ShimmerCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient shine(0, 0, width(), 0);
    const QColor base = VelinorColors::surface();
    const QColor light = VelinorColors::surfaceLight();
    // The order of the three stops matters, because setting a stop at a position already taken
    // replaces its colour. With a phase of -0.5 the highlight is clamped to 0 and replaces the
    // base colour there, so the left edge glows. With 1.2 it is clamped to 1 and the last line
    // replaces it, so the card is plain.
    shine.setColorAt(0, base);
    shine.setColorAt(qBound(0.0, _phase, 1.0), light);
    shine.setColorAt(1, base);
    p.setPen(Qt::NoPen);
    p.setBrush(shine);
    p.drawRoundedRect(QRectF(rect()), 16, 16);
}

// ---- DashboardScreen ----

QString DashboardScreen::balanceText(const std::optional<UserModel> &user)
{
    // A missing user, before the first answer or after a failed request, reads as a zero balance
    // and gives "0 ₽".
    const double balance = user ? user->balance : 0.0;
    return QString::number(std::round(balance), 'f', 0) + QStringLiteral(" ₽");
}

DashboardScreen::DashboardScreen(QWidget *parent) : QWidget(parent), _api(ApiService::instance())
{
    setObjectName(QStringLiteral("dashboardScreen"));
    // A QWidget subclass doesn't paint a style sheet background by itself; this attribute turns
    // that on. The selector names this one object, so the background isn't inherited by the
    // widgets inside.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#dashboardScreen { background: %1; }").arg(css(VelinorColors::background())));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    // The app bar must exist before rebuild is called at the end, since rebuild writes to the
    // _balance label created there. _content and _list are needed by then as well.
    page->addWidget(_buildAppBar());

    auto *scroll = pageScrollArea(QStringLiteral("dashboardScroll"), this);
    _content = pageContent(QStringLiteral("dashboardList"));
    _list = new QVBoxLayout(_content);
    _list->setContentsMargins(20, 8, 20, 24);
    _list->setSpacing(16);
    scroll->setWidget(_content);
    page->addWidget(scroll, 1);
    // The first build runs with no user and _loading set, so the page has its full layout at once:
    // a zero balance, the card for no subscription and a shimmer in place of the plans.
    rebuild();
}

DashboardScreen::~DashboardScreen() = default;

void DashboardScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A widget is shown again each time it returns from being hidden. The flag keeps the load and
    // the update check to the first show; later reloads come from the refresh button.
    if (_started)
        return;
    _started = true;
    detachLogged(_load(), "dashboard.load");
    // After the first frame: the silent update check, its messages over this screen.
    QTimer::singleShot(0, this, [this] {
        detachLogged(silentUpdateCheck(QPointer<QWidget>(this)), "dashboard.silent_update_check");
    });
}

// Asks for the user and then for the plans, one after the other, and shows both in a single
// rebuild. Each request has its own try, so a failed user request doesn't stop the plans from
// being loaded. An empty value stands for a failure.
QCoro::Task<> DashboardScreen::_load()
{
    // This lives in the coroutine's own frame and becomes null when the widget is destroyed. After
    // a wait, "this" may point to freed memory, so self must be checked before any member is
    // touched.
    QPointer<DashboardScreen> self(this);
    std::optional<UserModel> user;
    QList<PlanModel> plans;
    try {
        user = co_await _api.getMe();
    } catch (...) {
        user.reset();
    }
    if (!self)
        co_return;
    try {
        plans = co_await self->_api.getPlans();
    } catch (...) {
        plans.clear();
    }
    if (!self)
        co_return;
    // The fields change together, with no wait between them and rebuild, so the page is never
    // drawn with a new user beside old plans. _loading isn't set again by a refresh, so the
    // shimmer belongs to the first load.
    self->_user = std::move(user);
    self->_plans = std::move(plans);
    self->_loading = false;
    self->rebuild();
}

QCoro::Task<> DashboardScreen::_refresh()
{
    QPointer<DashboardScreen> self(this);
    // A counter and not a flag, because _refresh is public and calls may overlap. With two running
    // it goes to 2, the first to finish takes it to 1, and the control stays busy until the second
    // brings it to 0.
    ++_refreshing;
    updateRefreshControl();
    try {
        co_await _load();
    } catch (...) {
        // _load turns every failure into an empty result.
    }
    // The screen may have been destroyed during the load; then there is neither a counter nor a
    // button left to update.
    if (!self)
        co_return;
    --self->_refreshing;
    self->updateRefreshControl();
}

void DashboardScreen::updateRefreshControl()
{
    // Keeps three things in step with the counter: a busy button can't be clicked, loses its icon
    // and shows the spinner in the icon's place. Call it after each change of _refreshing.
    const bool busy = _refreshing > 0;
    _refreshButton->setEnabled(!busy);
    _refreshButton->setIcon(busy ? QIcon() : VelinorIcons::icon(QStringLiteral("refresh"), 20, textPrimary()));
    _refreshSpinner->setVisible(busy);
}

// Runs once, from the constructor, and fills _balance, _refreshButton and _refreshSpinner. The
// pill gets no text or colours here; rebuild sets them from the user.
QWidget *DashboardScreen::_buildAppBar()
{
    auto *appBar = new QWidget(this);
    appBar->setObjectName(QStringLiteral("dashboardAppBar"));
    auto *row = new QHBoxLayout(appBar);
    row->setContentsMargins(20, 16, 16, 8);
    row->setSpacing(10);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(new DashboardTitle(QStringLiteral("Velinor"), appBar));
    titles->addWidget(label(QStringLiteral("Ваш аккаунт"), 13, 500, VelinorColors::textSecondary(), appBar,
                            QStringLiteral("dashboardSubtitle")));
    row->addLayout(titles, 1);
    _balance = new QLabel(appBar);
    _balance->setObjectName(QStringLiteral("balancePill"));
    _balance->setFont(makeFont(14, 700));
    _balance->setAlignment(Qt::AlignCenter);
    _balance->setMinimumHeight(34);
    row->addWidget(_balance, 0, Qt::AlignVCenter);
    // Makes the two round buttons alike. The radius of 19 in the style is half of the fixed size
    // of 38, which turns the square into a circle; change the two numbers together.
    const auto roundButton = [appBar](const char *name, const char *icon, const QString &title) {
        auto *button = new QToolButton(appBar);
        button->setObjectName(QString::fromLatin1(name));
        button->setIcon(VelinorIcons::icon(QString::fromLatin1(icon), 20, textPrimary()));
        button->setIconSize(QSize(20, 20));
        button->setFixedSize(38, 38);
        button->setAccessibleName(title);
        button->setToolTip(title);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 1px solid %2; border-radius: 19px; }")
                                  .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
        return button;
    };
    // Reloads in place (the desktop's pull to refresh).
    _refreshButton = roundButton("dashboardRefresh", "refresh", QStringLiteral("Обновить"));
    // A layout on the button itself keeps the spinner centred over the place where the icon is
    // drawn. The spinner is hidden until updateRefreshControl shows it.
    auto *spinnerLayout = new QHBoxLayout(_refreshButton);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    _refreshSpinner = new BusyIndicator(18, primaryColor(), _refreshButton);
    _refreshSpinner->setObjectName(QStringLiteral("dashboardRefreshProgress"));
    _refreshSpinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    _refreshSpinner->hide();
    spinnerLayout->addWidget(_refreshSpinner, 0, Qt::AlignCenter);
    connect(_refreshButton, &QToolButton::clicked, this, [this] { detachLogged(_refresh(), "dashboard.refresh"); });
    row->addWidget(_refreshButton, 0, Qt::AlignVCenter);
    auto *settings = roundButton("dashboardSettings", "settings", QStringLiteral("Настройки"));
    connect(settings, &QToolButton::clicked, this, [] { goTo(QStringLiteral("/settings")); });
    row->addWidget(settings, 0, Qt::AlignVCenter);
    return appBar;
}

// Redraws all that depends on the loaded data. The cards in the list are new objects each time, so
// no pointer to one may be kept across a call; the app bar's widgets stay and are only updated.
void DashboardScreen::rebuild()
{
    const bool positive = _user && _user->balance > 0;
    const QColor pillColor = positive ? VelinorColors::success() : VelinorColors::textSecondary();
    _balance->setText(balanceText(_user));
    // A balance above zero gets green text on a faint green fill with a half-transparent border;
    // zero, a debt or a missing user gets the neutral colours. The radius of 17 is half of the
    // minimum height of 34 set in _buildAppBar, which rounds the ends fully.
    _balance->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3;"
                                           " border-radius: 17px; padding: 0 14px; }")
                                .arg(css(pillColor), css(withAlpha(positive ? pillColor : VelinorColors::surface(),
                                                                   positive ? 0.14 : 1.0)),
                                     css(positive ? withAlpha(pillColor, 0.5) : VelinorColors::border())));

    // The old cards have to leave the layout first, or each refresh would add a second set below
    // them.
    emptyLayout(_list);
    const std::optional<SubscriptionModel> subscription = _user ? _user->subscription : std::nullopt;
    // Active needs both a subscription and its flag, so a subscription that has run out is treated
    // like none and brings the offer card back.
    const bool active = subscription && subscription->isActive;

    QWidget *status = _buildStatusCard(active, subscription);
    _list->addWidget(status);
    // The delays of 0, 100, 200 and 300 ms make the blocks appear from top to bottom. They are
    // fixed for each block, so without the offer card the plans still wait 200 ms.
    fadeIn(status, 0ms, 500ms);
    if (!active) {
        QWidget *noPlan = _buildNoPlanCard();
        _list->addWidget(noPlan);
        fadeIn(noPlan, 100ms, 400ms);
    }
    QWidget *plans = _buildPlansSection();
    _list->addWidget(plans);
    fadeIn(plans, 200ms, 400ms);
    QWidget *actions = _buildQuickActionsGrid();
    _list->addWidget(actions);
    fadeIn(actions, 300ms, 400ms);
    // Takes up the spare height, so on a tall window the blocks stay at the top and aren't spread
    // apart.
    _list->addStretch(1);
}

// Builds the card in one of two forms. The caller derives active from the same subscription, so an
// active card has a subscription. The top row is filled first and then added to the column once in
// either branch; the days box, progress bar and bottom row exist only when active.
QWidget *DashboardScreen::_buildStatusCard(bool active, const std::optional<SubscriptionModel> &subscription)
{
    const QColor accent = primaryColor();
    auto *card = new GradientCard(VelinorColors::cardGradient(), active ? accent : VelinorColors::border(),
                                  active ? 1.4 : 1.0, _content);
    card->setObjectName(QStringLiteral("statusCard"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(20, 18, 20, 18);
    column->setSpacing(12);

    auto *top = new QHBoxLayout;
    auto *state = new QVBoxLayout;
    state->setSpacing(6);
    state->addWidget(label(QStringLiteral("Статус подписки"), 13, 500, VelinorColors::textSecondary(), card,
                           QStringLiteral("statusCaption")));
    auto *stateRow = new QHBoxLayout;
    stateRow->setSpacing(8);
    const QColor stateColor = active ? VelinorColors::success() : VelinorColors::error();
    auto *dot = new QLabel(card);
    dot->setObjectName(QStringLiteral("statusDot"));
    dot->setFixedSize(10, 10);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(css(stateColor)));
    stateRow->addWidget(dot, 0, Qt::AlignVCenter);
    stateRow->addWidget(label(active ? QStringLiteral("✅ Активна") : QStringLiteral("❌ Нет подписки"), 18, 800,
                              stateColor, card, QStringLiteral("statusState")));
    stateRow->addStretch(1);
    state->addLayout(stateRow);
    top->addLayout(state, 1);

    if (active) {
        // Unlimited access is a property of the user, not of the subscription. It overrides the
        // day count in the number, the caption, the progress bar and the bottom line alike.
        const bool unlimited = _user && _user->vpnUnlimited;
        const qint64 days = subscription ? subscription->daysLeft : 0;
        auto *box = new QFrame(card);
        box->setObjectName(QStringLiteral("statusDaysBox"));
        box->setStyleSheet(QStringLiteral("QFrame#statusDaysBox { background: %1; border-radius: 14px; }")
                               .arg(css(withAlpha(accent, 0.14))));
        auto *boxColumn = new QVBoxLayout(box);
        boxColumn->setContentsMargins(14, 8, 14, 8);
        boxColumn->setSpacing(0);
        auto *value = label(unlimited ? QStringLiteral("∞") : QString::number(days), 26, 900, textPrimary(), box,
                            QStringLiteral("statusDaysValue"));
        value->setAlignment(Qt::AlignCenter);
        const QString dayWord =
            russianPlural(days, QStringLiteral("день"), QStringLiteral("дня"), QStringLiteral("дней"));
        auto *unit = label(unlimited ? QStringLiteral("безлим") : dayWord, 11, 600,
                           VelinorColors::textSecondary(), box, QStringLiteral("statusDaysCaption"));
        unit->setAlignment(Qt::AlignCenter);
        boxColumn->addWidget(value);
        boxColumn->addWidget(unit);
        top->addWidget(box, 0, Qt::AlignTop);
        column->addLayout(top);

        // A full bar stands for 30 days: 15 days give 0.5, and 45 days give 1.5, which is cut to
        // 1. A negative count becomes 0. The cast matters, since dividing whole numbers would give
        // 0 for anything under 30.
        const double progress = unlimited ? 1.0 : qBound(0.0, double(days) / 30.0, 1.0);
        column->addWidget(new _StatusProgress(progress, card));

        auto *bottom = new QHBoxLayout;
        if (unlimited) {
            // Reading _user is valid here because unlimited can be true only when there is a user.
            // A missing label and an empty one are treated alike and give the general text.
            const QString vip = _user->vipLabel.value_or(QString());
            const QString text = vip.isEmpty() ? QStringLiteral("♾️ Безлимит · Навсегда")
                                               : QStringLiteral("♾️ ") + vip + QStringLiteral(" · Навсегда");
            bottom->addWidget(label(text, 13, 600, VelinorColors::success(), card, QStringLiteral("statusUntil")));
        } else if (subscription && subscription->expiryDate) {
            bottom->addWidget(label(QStringLiteral("До ") + accountDateText(*subscription->expiryDate), 13, 500,
                                    VelinorColors::textSecondary(), card, QStringLiteral("statusUntil")));
        }
        // An active subscription without an expiry date adds no text to this row. The stretch
        // keeps the link at the right edge in that case too.
        bottom->addStretch(1);
        auto *connectLink = new QPushButton(QStringLiteral("Подключиться →"), card);
        connectLink->setObjectName(QStringLiteral("statusConnect"));
        connectLink->setCursor(Qt::PointingHandCursor);
        connectLink->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                                  " font-size: 14px; font-weight: 700; padding: 4px 0; }")
                                       .arg(css(accent)));
        connect(connectLink, &QPushButton::clicked, this, [] { goTo(QStringLiteral("/vpn")); });
        bottom->addWidget(connectLink);
        column->addLayout(bottom);
    } else {
        column->addLayout(top);
    }
    return card;
}

QWidget *DashboardScreen::_buildNoPlanCard()
{
    auto *card = new GradientCard(VelinorColors::brandGradient(), Qt::transparent, 0, _content);
    card->setObjectName(QStringLiteral("noPlanCard"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(20, 16, 16, 16);
    row->setSpacing(14);
    auto *rocket = new QLabel(QStringLiteral("🚀"), card);
    rocket->setFont(makeFont(32));
    rocket->setStyleSheet(QStringLiteral("background: transparent;"));
    row->addWidget(rocket);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(QStringLiteral("Попробуй Velinor"), 17, 800, Qt::white, card, QStringLiteral("noPlanTitle")));
    texts->addWidget(label(QStringLiteral("Быстрый интернет от 50 ₽/сутки"), 13, 500, withAlpha(Qt::white, 0.85), card,
                           QStringLiteral("noPlanText")));
    row->addLayout(texts, 1);
    auto *buy = new QPushButton(QStringLiteral("Купить"), card);
    buy->setObjectName(QStringLiteral("noPlanBuy"));
    buy->setCursor(Qt::PointingHandCursor);
    buy->setStyleSheet(QStringLiteral("QPushButton { background: white; color: #0B1220; border: none; border-radius: 12px;"
                                      " font-size: 14px; font-weight: 800; padding: 10px 18px; }"));
    connect(buy, &QPushButton::clicked, this, [] { goTo(QStringLiteral("/plans")); });
    row->addWidget(buy, 0, Qt::AlignVCenter);
    return card;
}

QWidget *DashboardScreen::_buildPlansSection()
{
    auto *section = new QWidget(_content);
    section->setObjectName(QStringLiteral("plansSection"));
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto *header = new QHBoxLayout;
    header->addWidget(label(QStringLiteral("Тарифы"), 17, 800, textPrimary(), section, QStringLiteral("plansSectionTitle")));
    header->addStretch(1);
    auto *all = new QPushButton(QStringLiteral("Все →"), section);
    all->setObjectName(QStringLiteral("plansSectionAll"));
    all->setCursor(Qt::PointingHandCursor);
    all->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                      " font-size: 14px; font-weight: 700; padding: 4px 0; }")
                           .arg(css(primaryColor())));
    connect(all, &QPushButton::clicked, this, [] { goTo(QStringLiteral("/plans")); });
    header->addWidget(all);
    column->addLayout(header);
    // After the first load the tiles come from _plans. An empty list, also the result of a failed
    // request, leaves the heading and its link with nothing below.
    if (_loading) {
        column->addWidget(new _ShimmerCard(section));
    } else {
        for (const PlanModel &plan : std::as_const(_plans))
            column->addWidget(new _PlanTile(plan, section));
    }
    return section;
}

QWidget *DashboardScreen::_buildQuickActionsGrid()
{
    auto *section = new QWidget(_content);
    section->setObjectName(QStringLiteral("quickActions"));
    auto *column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(label(QStringLiteral("Быстрые действия"), 17, 800, textPrimary(), section,
                            QStringLiteral("quickActionsTitle")));
    auto *grid = new QGridLayout;
    grid->setSpacing(12);
    struct Action {
        const char *emoji;
        const char *label;
        const char *path;
        const char *name;
    };
    // Emoji and labels hold text beyond ASCII and are read as UTF-8 below, while paths and object
    // names are plain ASCII and are read as Latin-1. A new entry must keep to this.
    static const Action actions[] = {
        {"🛡️", "Подключиться", "/vpn", "quickAction_vpn"},
        {"👤", "Профиль", "/profile", "quickAction_profile"},
        {"🎁", "Рефералка", "/referral", "quickAction_referral"},
        {"🆘", "Поддержка", "/support", "quickAction_support"},
    };
    // The bound is written out and must match the number of table entries: a longer table would
    // lose its last entries, a shorter one would be read past its end.
    for (int i = 0; i < 4; ++i) {
        auto *action = new _QuickAction(QString::fromUtf8(actions[i].emoji), QString::fromUtf8(actions[i].label), section);
        action->setObjectName(QString::fromLatin1(actions[i].name));
        // The handler runs long after the loop has ended, so it captures its own copy of the path.
        const QString path = QString::fromLatin1(actions[i].path);
        connect(action, &QAbstractButton::clicked, this, [path] { goTo(path); });
        // Fills two columns row by row: entry 1 goes to row 0, column 1, and entry 2 to row 1,
        // column 0.
        grid->addWidget(action, i / 2, i % 2);
    }
    column->addLayout(grid);
    return section;
}
