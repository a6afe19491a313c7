/*
 * Shows the user's account: subscription, keys, connection sources and a menu. The constructor
 * puts up a progress bar and starts three coroutines. _load fetches the user and builds the page;
 * the other two store their results in members and update the matching widget if it exists, so
 * they may finish before or after it. _rebuildBody discards the page and makes it again from those
 * members, so state that has to survive a reload, such as _qrShown, lives in the screen.
 * Coroutines that touch the screen after a wait hold a QPointer to it and test it first, since the
 * screen may be destroyed meanwhile.
 */
#include "screens/profile/profile_screen.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/format_error.h"
#include "core/router.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "platform/clipboard.h"
#include "platform/launch_at_startup.h"
#include "platform/url_launcher.h"
#include "screens/profile/connection_sources_card.h"
#include "screens/profile/profile_widgets.h"
#include "screens/profile/subscription_keys_card.h"
#include "services/api_service.h"
#include "services/auth_service.h"
#include "services/theme_service.h"
#include "services/update_service.h"
#include "widgets/snack_bar.h"
#include "widgets/velinor_dialog.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

using namespace profileui;
using namespace std::chrono_literals;

namespace {

// Callers are plain click handlers that can't await, so the navigation runs detached.
void go(const QString &path) { detachLogged(appRouter().go(path), "profile.navigate"); }

QString dayCount(qint64 days) { return russianDays(days); }

// The chip and the detail line both take their wording from here, so they agree. Without a user or
// a label the general word for unlimited access is used.
QString vipText(const std::optional<UserModel> &user)
{
    return user && user->vipLabel ? *user->vipLabel : QStringLiteral("Безлимит");
}

// `background` is a style sheet value rather than a QColor, so that a caller can pass a gradient,
// as the unlimited chip does. The plain text format keeps a label that comes with the account from
// being read as markup.
QLabel *chip(const QString &text, const QString &background, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(makeFont(12, 600));
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; padding: 4px 10px; }")
                         .arg(css(color), background));
    return l;
}

// Changes the painter's pen and brush when the pointer is over the row and leaves them so; callers
// set their own before drawing further.
void paintRowBase(QAbstractButton *row, QPainter &p)
{
    if (row->underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(VelinorColors::surfaceLight(), 0.7));
        p.drawRoundedRect(QRectF(row->rect()), 12, 12);
    }
}

// Draws the icon square at the left edge. In a row 56 pixels high it starts (56 - 36) / 2 = 10
// pixels down and spans x from 12 to 48, which leaves a gap of 12 before the titles at 60. The
// icon is inset by 8 on each side and so is 20 pixels wide.
void paintRowLead(QPainter &p, const QString &icon, const QColor &color, int height)
{
    const QRectF square(12, (height - 36) / 2.0, 36, 36);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(color, 0.15));
    p.drawRoundedRect(square, 10, 10);
    VelinorIcons::paint(p, square.adjusted(8, 8, -8, -8), icon, color);
}

} // namespace

// ---- ToggleSwitch ----

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    // A click just asks for the opposite value. The switch keeps its position until the owner
    // calls setValue, so a change that fails needs no undoing here.
    connect(this, &QAbstractButton::clicked, this, [this] { Q_EMIT changeRequested(!_value); });
}

// Emits nothing, so the owner can call it while handling changeRequested without starting a loop.
void ToggleSwitch::setValue(bool value)
{
    _value = value;
    // The position is painted by hand, so the description is what tells assistive tools whether
    // the switch is on.
    setAccessibleDescription(value ? QStringLiteral("on") : QStringLiteral("off"));
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
    p.setPen(_value ? Qt::NoPen : QPen(VelinorColors::border(), 1));
    p.setBrush(_value ? primaryColor() : VelinorColors::surfaceLight());
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob keeps 3 pixels to the track on each side. In a switch 28 pixels high the track is
    // 22 and the knob 22 - 6 = 16; it sits against the left end when off and against the right end
    // when on.
    const qreal d = track.height() - 6;
    const qreal x = _value ? track.right() - 3 - d : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(_value ? QColor(Qt::white) : VelinorColors::textMuted());
    p.drawEllipse(QRectF(x, track.top() + 3, d, d));
}

// ---- ProfileMenuItem ----

ProfileMenuItem::ProfileMenuItem(const QString &icon, const QString &title, std::function<void()> action,
                                 const QColor &color, QWidget *parent)
    : QAbstractButton(parent), _title(title), _icon(icon), _color(color)
{
    // paintEvent draws _title itself; the button's text and accessible name carry the same words
    // for whoever queries the widget.
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // Repaints the row when the pointer enters or leaves. Without it the highlight, which is drawn
    // from underMouse(), could stay behind or come late.
    setAttribute(Qt::WA_Hover);
    connect(this, &QAbstractButton::clicked, this, [action] {
        if (action)
            action();
    });
}

QSize ProfileMenuItem::sizeHint() const { return QSize(280, 56); }

void ProfileMenuItem::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintRowBase(this, p);
    const QColor color = _color;
    paintRowLead(p, _icon, color, height());
    // Rows in the accent colour keep white titles; the others (sign-out) take their colour.
    p.setPen(color == primaryColor() ? textPrimary() : color);
    p.setFont(makeFont(15, 500));
    // The title starts at 60, past the icon square, and stops 40 pixels before the right edge. In
    // a row 400 wide it spans 60 to 360 and the chevron 366 to 386, so they can't overlap; a
    // longer title ends in an ellipsis.
    const QRect textBox(60, 0, width() - 60 - 40, height());
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(p.font()).elidedText(_title, Qt::ElideRight, textBox.width()));
    VelinorIcons::paint(p, QRectF(width() - 34, (height() - 20) / 2.0, 20, 20), QStringLiteral("chevron_right"),
                        VelinorColors::textMuted());
}

// ---- ProfileSwitchMenuItem ----

ProfileSwitchMenuItem::ProfileSwitchMenuItem(bool value, std::function<void(bool)> onChanged, const QColor &color,
                                             QWidget *parent)
    : QAbstractButton(parent), _color(color)
{
    setText(QStringLiteral("Запускать при старте Windows"));
    setAccessibleName(text());
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    _switch = new ToggleSwitch(this);
    _switch->setObjectName(QStringLiteral("profile-startup-switch"));
    _switch->setValue(value);
    // The switch is a child that takes its own clicks, and the handler below covers the rest of
    // the row. Both lead to the same callback, and one click reaches just one of them.
    connect(_switch, &ToggleSwitch::changeRequested, this, [onChanged](bool wanted) {
        if (onChanged)
            onChanged(wanted);
    });
    // Reads the switch at the moment of the click, so the request is the opposite of what the user
    // sees.
    connect(this, &QAbstractButton::clicked, this, [this, onChanged] {
        if (onChanged)
            onChanged(!_switch->value());
    });
}

void ProfileSwitchMenuItem::setValue(bool value) { _switch->setValue(value); }

QSize ProfileSwitchMenuItem::sizeHint() const { return QSize(280, 56); }

void ProfileSwitchMenuItem::paintEvent(QPaintEvent *)
{
    // The row has no layout, so the switch is placed here from the current size, 12 pixels from
    // the right edge and centred vertically.
    _switch->move(width() - _switch->width() - 12, (height() - _switch->height()) / 2);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintRowBase(this, p);
    paintRowLead(p, QStringLiteral("rocket_launch"), _color, height());
    p.setPen(textPrimary());
    p.setFont(makeFont(15, 500));
    // Ends 12 pixels before the switch. With a row of 400 and a switch of 44 the text stops at 332
    // and the switch starts at 344.
    const QRect textBox(60, 0, width() - 60 - _switch->width() - 24, height());
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(p.font()).elidedText(text(), Qt::ElideRight, textBox.width()));
}

// ---- ProfileScreen ----

ProfileScreen::ProfileScreen(QWidget *parent) : QWidget(parent), _api(ApiService::instance())
{
    setObjectName(QStringLiteral("profileScreen"));
    // A QWidget subclass doesn't paint the background of its style sheet unless this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#profileScreen { background: %1; }").arg(css(VelinorColors::background())));

    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    _stack = new QStackedWidget(this);
    page->addWidget(_stack);

    _progress = new QWidget(_stack);
    auto *centre = new QVBoxLayout(_progress);
    auto *bar = new QProgressBar(_progress);
    bar->setObjectName(QStringLiteral("profileLoading"));
    // An empty range turns the bar into a busy indicator that runs without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(120, 4);
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                      "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                           .arg(css(VelinorColors::surfaceLight()), css(primaryColor())));
    centre->addStretch(1);
    centre->addWidget(bar, 0, Qt::AlignHCenter);
    centre->addStretch(1);
    _stack->addWidget(_progress);

    _scroll = pageScrollArea(QStringLiteral("profileScroll"), _stack);
    _stack->addWidget(_scroll);
    // The scroll area has no content yet; _load switches to it after _rebuildBody has filled it.
    _stack->setCurrentWidget(_progress);

    // The three opening steps run side by side; each applies only its own results.
    detachLogged(_load(), "profile.load");
    detachLogged(_loadExternalSources(), "profile.load_external_sources");
    detachLogged(_loadStartupStatus(), "profile.load_startup_status");
}

ProfileScreen::~ProfileScreen() = default;

// Picks the line under the subscription's title, first match wins: an active, limited subscription
// shows its date and daysLeft; an active, unlimited one reads as permanent; unlimited access
// without an active subscription shows vpnExpiry. The remaining cases, among them an active,
// limited subscription without a date, give an empty string, and the card then leaves the line
// out. `now` is an argument, so the result depends on nothing but its input.
QString ProfileScreen::detailLine(const std::optional<UserModel> &user, const QDateTime &now)
{
    const std::optional<SubscriptionModel> subscription = user ? user->subscription : std::nullopt;
    const bool active = subscription && subscription->isActive;
    const bool unlimited = user && user->vpnUnlimited;
    if (active && !unlimited && subscription->expiryDate)
        return QStringLiteral("До ") + accountDateText(*subscription->expiryDate) + QStringLiteral("  ·  ")
            + dayCount(subscription->daysLeft);
    if (active && unlimited)
        return QStringLiteral("♾️ ") + vipText(user) + QStringLiteral(" · Навсегда");
    // Here the days are counted from the date, as daysLeft belongs to a subscription. An expiry 36
    // hours ahead is 129,600,000 ms and gives 1 day; one that passed 12 hours ago gives 0, and one
    // that passed 36 hours ago gives -1.
    if (!active && unlimited && user->vpnExpiry) {
        // Whole days, truncated toward zero; negative once the date has passed.
        const qint64 days = now.msecsTo(*user->vpnExpiry) / 86'400'000;
        return QStringLiteral("Доступ до ") + accountDateText(*user->vpnExpiry) + QStringLiteral("  ·  ")
            + dayCount(days);
    }
    return QString();
}

// Worked out anew from _user on each call, so copying and sharing follow the latest load. Both
// callers treat an empty result as nothing to do.
QString ProfileScreen::_recommendedSubscriptionLink() const
{
    return SubscriptionKeysCard::recommendedLink(_user ? _user->subscription : std::nullopt);
}

// Builds the whole page from _user, _sources, _activeSourceId, _qrShown and _launchAtStartup. It
// doesn't bring the page to the front: that is left to _load, which switches the stack afterwards.
void ProfileScreen::_rebuildBody(bool animate)
{
    // takeWidget hands the old page back to the caller. It is deleted later rather than at once,
    // because it holds the refresh button whose click may have led here.
    if (QWidget *old = _scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    auto *content = pageContent(QStringLiteral("profileContent"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 28);
    column->setSpacing(16);
    _content = content;

    const std::optional<SubscriptionModel> subscription = _user ? _user->subscription : std::nullopt;
    // `active` implies that a subscription is present. The code below and _buildSubCard rely on
    // that when they read its fields.
    const bool active = subscription && subscription->isActive;
    const bool unlimited = _user && _user->vpnUnlimited;

    column->addWidget(_buildHeader());
    QWidget *subCard = _buildSubCard(subscription, active, unlimited);
    subCard->setParent(content);
    column->addWidget(subCard);
    QWidget *keys = nullptr;
    // The keys card depends on a subscription being there, not on its being active.
    if (subscription) {
        SubscriptionKeysCard::Actions actions;
        actions.toggleQr = [this] { _toggleQr(); };
        actions.copyMain = [this] { _copySubLink(); };
        actions.shareMain = [this] { detachLogged(_shareSubLink(), "profile.share_link"); };
        actions.copyLink = [this](const QString &link, const QString &label) { _copyLink(link, label); };
        // Passing _qrShown in keeps an opened QR code open across a reload.
        auto *card = new SubscriptionKeysCard(*subscription, _qrShown, actions, content);
        _keysCard = card;
        keys = card;
        column->addWidget(card);
    } else {
        // The previous card went away with the old page, so the pointer is dropped; _toggleQr
        // tests it before use.
        _keysCard = nullptr;
    }
    ConnectionSourcesCard *sources = _buildConnectionSourcesCard();
    sources->setParent(content);
    column->addWidget(sources);
    QWidget *menu = _buildMenu(active);
    menu->setParent(content);
    column->addWidget(menu);
    // Takes up spare height, so the cards stay packed at the top of a tall window.
    column->addStretch(1);

    // Called once the content has its layout, because QScrollArea would not show a widget whose
    // layout is added later. The scroll area owns the content from here on.
    _scroll->setWidget(content);
    if (animate) {
        // The second argument grows from 0 to 200 ms down the page while the third stays at 400
        // ms, so the cards appear one after another. The keys card takes part when there is one.
        fadeIn(subCard, 0ms, 400ms);
        if (keys)
            fadeIn(keys, 100ms, 400ms);
        fadeIn(sources, 150ms, 400ms);
        fadeIn(menu, 200ms, 400ms);
    }
}

QWidget *ProfileScreen::_buildHeader()
{
    auto *header = new QWidget;
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto *title = label(QStringLiteral("Профиль"), makeFont(26, 800), textPrimary(), header);
    title->setObjectName(QStringLiteral("profileTitle"));
    row->addWidget(title, 1);
    auto *refresh = new QToolButton(header);
    refresh->setObjectName(QStringLiteral("profileRefresh"));
    refresh->setIcon(VelinorIcons::icon(QStringLiteral("refresh"), 22, textPrimary()));
    refresh->setIconSize(QSize(22, 22));
    refresh->setToolTip(QStringLiteral("Обновить"));
    refresh->setAccessibleName(QStringLiteral("Обновить"));
    refresh->setCursor(Qt::PointingHandCursor);
    refresh->setAutoRaise(true);
    refresh->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 8px;"
                                          " border-radius: 10px; } QToolButton:hover { background: %1; }")
                               .arg(css(VelinorColors::surfaceLight())));
    // Reloads along the same path as the first opening: the progress page comes up and the whole
    // body, this button included, is made again.
    connect(refresh, &QToolButton::clicked, this, [this] { detachLogged(_load(), "profile.load"); });
    row->addWidget(refresh);
    return header;
}

// `active` must not be true without a subscription, since the title then reads its username.
// Balance, unlimited access and the detail line come from _user, which may be empty after a failed
// load.
QWidget *ProfileScreen::_buildSubCard(const std::optional<SubscriptionModel> &subscription, bool active,
                                      bool unlimited)
{
    // Qualified because the variable being declared already hides the function of the same name
    // within its own initialiser.
    QFrame *card = profileui::card(QStringLiteral("subscriptionCard"), active, nullptr);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(10);

    auto *top = new QHBoxLayout;
    top->setSpacing(14);
    auto *avatar = new QLabel(card);
    avatar->setObjectName(QStringLiteral("subscriptionAvatar"));
    avatar->setFixedSize(56, 56);
    avatar->setAlignment(Qt::AlignCenter);
    // A pixmap doesn't tell which icon it was made from, so the name is kept as a property, and
    // the pixmap is drawn from that same value.
    avatar->setProperty("avatarIcon", active ? QStringLiteral("verified_user") : QStringLiteral("person_outline"));
    avatar->setPixmap(VelinorIcons::pixmap(avatar->property("avatarIcon").toString(), 28,
                                           active ? QColor(Qt::white) : VelinorColors::textSecondary(),
                                           devicePixelRatioF()));
    avatar->setStyleSheet(active ? QStringLiteral("QLabel { border-radius: 28px; background: qlineargradient(x1:0, y1:0,"
                                                  " x2:1, y2:1, stop:0 %1, stop:1 %2); }")
                                       .arg(css(VelinorColors::cyan()), css(primaryColor()))
                                 : QStringLiteral("QLabel { border-radius: 28px; background: %1; }")
                                       .arg(css(VelinorColors::surfaceLight())));
    top->addWidget(avatar, 0, Qt::AlignTop);

    auto *right = new QVBoxLayout;
    right->setSpacing(8);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    // Without an active subscription the title falls back to the user id: 42 gives "Велинор #42".
    // That id may be the locally stored one if the account could not be fetched.
    const QString titleText = active ? QStringLiteral("Velinor · ") + subscription->username
                                     : QStringLiteral("Велинор #") + QString::number(_userId);
    auto *title = new ClampedLabel(titleText, 1, card);
    title->setObjectName(QStringLiteral("subscriptionTitle"));
    title->setFont(makeFont(18, 700));
    title->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(textPrimary())));
    titleRow->addWidget(title, 1);
    auto *pill = new QPushButton(active ? QStringLiteral("+ Продлить") : QStringLiteral("Купить"), card);
    pill->setObjectName(QStringLiteral("subscriptionPlanButton"));
    pill->setCursor(Qt::PointingHandCursor);
    pill->setFont(makeFont(13, 700));
    pill->setStyleSheet(QStringLiteral("QPushButton { color: white; background: qlineargradient(x1:0, y1:0, x2:1, y2:1,"
                                       " stop:0 %1, stop:1 %2); border: none; border-radius: 14px; padding: 6px 14px; }")
                            .arg(css(VelinorColors::cyan()), css(primaryColor())));
    connect(pill, &QPushButton::clicked, this, [] { go(QStringLiteral("/plans")); });
    titleRow->addWidget(pill, 0, Qt::AlignVCenter);
    right->addLayout(titleRow);

    auto *chips = new WrapRow(8, card);
    chips->setObjectName(QStringLiteral("subscriptionChips"));
    if (active)
        chips->add(chip(QStringLiteral("✅  Активная"), css(withAlpha(VelinorColors::success(), 0.15)),
                        VelinorColors::success(), chips));
    else
        chips->add(chip(QStringLiteral("❌  Нет подписки"), css(withAlpha(VelinorColors::error(), 0.15)),
                        VelinorColors::error(), chips));
    if (unlimited) {
        // Both ends of the gradient derive from one colour, 15 % brighter on the left and a fifth
        // darker on the right. The text is white darkened by a factor of four, a dark grey of
        // about 64 per channel that stands out on it.
        const QColor gold = VelinorColors::warning();
        chips->add(chip(QStringLiteral("♾️ ") + vipText(_user),
                        QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2)")
                            .arg(css(gold.lighter(115)), css(gold.darker(125))),
                        QColor(0xFF, 0xFF, 0xFF).darker(400), chips));
    }
    right->addWidget(chips);
    top->addLayout(right, 1);
    column->addLayout(top);

    const QString detail = detailLine(_user, Clock::now());
    if (!detail.isEmpty()) {
        // The same condition as the permanent branch of detailLine; if one changes, the other has
        // to follow, or the emphasis lands on the wrong text.
        const bool permanent = active && unlimited;
        auto *line = label(detail, makeFont(14, permanent ? 600 : 500),
                           permanent ? VelinorColors::success() : VelinorColors::textSecondary(), card);
        line->setObjectName(QStringLiteral("subscriptionDetail"));
        line->setWordWrap(true);
        column->addWidget(line);
    }
    if (_user && _user->balance > 0) {
        // Fractions are cut off, not rounded: 199.99 shows as 199. The cap of 1e15 bounds the
        // length of the text and stays below 2^53, up to which a double holds whole numbers
        // exactly.
        const double whole = std::trunc(std::min(_user->balance, 1e15));
        auto *balance = label(QStringLiteral("Баланс: ") + QString::number(whole, 'f', 0) + QStringLiteral(" ₽"),
                              makeFont(14, 600), textPrimary(), card);
        balance->setObjectName(QStringLiteral("subscriptionBalance"));
        column->addWidget(balance);
    }
    return card;
}

// Clicks on the card end in coroutines of this screen, which reload the list when they succeed.
// The card itself doesn't change its selection.
ConnectionSourcesCard *ProfileScreen::_buildConnectionSourcesCard()
{
    ConnectionSourcesCard::Actions actions;
    actions.add = [this] { detachLogged(_showAddExternalSourceDialog(), "profile.add_external_source"); };
    actions.select = [this](std::optional<QString> id) {
        detachLogged(_selectExternalSource(std::move(id)), "profile.select_external_source");
    };
    actions.remove = [this](const ExternalConnectionSource &source) {
        detachLogged(_removeExternalSource(source), "profile.remove_external_source");
    };
    auto *card = new ConnectionSourcesCard(actions);
    // A rebuild shows the list from the last load without asking the service again. On the first
    // build it may still be empty; _loadExternalSources then fills the card through _sourcesCard.
    card->setSources(_sources, _activeSourceId);
    _sourcesCard = card;
    return card;
}

QWidget *ProfileScreen::_buildMenu(bool active)
{
    QFrame *card = profileui::card(QStringLiteral("profileMenu"), false, nullptr);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(0);
    const QColor accent = primaryColor();
    bool first = true;
    // Puts a divider ahead of each row but the first, so the buy row can be left out without a
    // stray line at the top. The captures by reference are sound because the lambda is used within
    // this function alone.
    const auto add = [&](QWidget *row, const char *name) {
        row->setObjectName(QString::fromLatin1(name));
        if (!first)
            column->addWidget(divider(card));
        first = false;
        column->addWidget(row);
    };
    // Added just when there is no active subscription; with one, the button in the subscription
    // card is the way to the same page.
    if (!active)
        add(new ProfileMenuItem(QStringLiteral("shopping_bag"), QStringLiteral("Купить подписку"),
                                [] { go(QStringLiteral("/plans")); }, accent, card),
            "profileMenuBuy");
    add(new ProfileMenuItem(QStringLiteral("card_giftcard"), QStringLiteral("Реферальная программа"),
                            [] { go(QStringLiteral("/referral")); }, accent, card),
        "profileMenuReferral");
    add(new ProfileMenuItem(QStringLiteral("headset_mic"), QStringLiteral("Поддержка"),
                            [] { go(QStringLiteral("/support")); }, accent, card),
        "profileMenuSupport");
    add(new ProfileMenuItem(QStringLiteral("info_outline"), QStringLiteral("О приложении"), [this] { _showAbout(); },
                            accent, card),
        "profileMenuAbout");
    // Starts from the last known state. The callback passes on the wanted value, and the switch
    // moves once _toggleStartup has succeeded and calls setValue through _startupItem.
    auto *startup = new ProfileSwitchMenuItem(
        _launchAtStartup, [this](bool wanted) { detachLogged(_toggleStartup(wanted), "profile.toggle_startup"); },
        accent, card);
    _startupItem = startup;
    add(startup, "profileMenuStartup");
    add(new ProfileMenuItem(QStringLiteral("system_update"), QStringLiteral("Проверить обновления"),
                            [this] { detachLogged(_checkForUpdates(), "profile.check_for_updates"); }, accent, card),
        "profileMenuUpdates");
    add(new ProfileMenuItem(QStringLiteral("logout"), QStringLiteral("Выйти из аккаунта"),
                            [this] { detachLogged(_logout(), "profile.logout"); },
                            VelinorColors::error(), card),
        "profileMenuLogout");
    return card;
}

// The flag changes even when no keys card exists; the next card built takes it over.
void ProfileScreen::_toggleQr()
{
    _qrShown = !_qrShown;
    if (_keysCard)
        _keysCard->setQrShown(_qrShown);
}

// Neither failure stops the load: without a stored id the old _userId stays, and without an
// account the page is built as for a user with no subscription. The progress page therefore gives
// way to the content either way, as long as the screen lives.
QCoro::Task<> ProfileScreen::_load()
{
    QPointer<ProfileScreen> self(this);
    _loading = true;
    _stack->setCurrentWidget(_progress);
    ApiService &api = _api; // outlives this screen
    std::optional<qint64> storedId;
    try {
        storedId = co_await AuthService::getUserId();
    } catch (...) {
        storedId.reset();
    }
    if (!self)
        co_return;
    // Gives the title an id to show in case getMe fails; a successful answer replaces it below.
    if (storedId)
        self->_userId = *storedId;
    std::optional<UserModel> user;
    try {
        user = co_await api.getMe();
    } catch (...) {
        user.reset();
    }
    if (!self)
        co_return;
    if (user)
        self->_userId = user->userId;
    // An empty result is stored as well, so a failed reload clears the earlier account instead of
    // leaving old data on the page.
    self->_user = user;
    self->_loading = false;
    self->_rebuildBody(true);
    // Comes after the rebuild, so the scroll area appears with its new content.
    self->_stack->setCurrentWidget(self->_scroll);
}

// There is nothing to await in here, so the body runs through in one go, on the caller's thread.
QCoro::Task<> ProfileScreen::_loadStartupStatus()
{
    QPointer<ProfileScreen> self(this);
    // The registration is a small local entry (an autostart file or a Run value).
    const bool enabled = LaunchAtStartup::isEnabled();
    if (!self)
        co_return;
    // Stored as well as shown: if the menu isn't built yet, _buildMenu starts its switch from this
    // member.
    self->_launchAtStartup = enabled;
    if (self->_startupItem)
        self->_startupItem->setValue(enabled);
}

QCoro::Task<> ProfileScreen::_toggleStartup(bool wanted)
{
    QPointer<ProfileScreen> self(this);
    const bool done = wanted ? LaunchAtStartup::enable() : LaunchAtStartup::disable();
    // A failed registration leaves the switch as it was, without a message.
    if (!done || !self)
        co_return;
    // The member follows the switch, so a later rebuild shows the same state.
    self->_launchAtStartup = wanted;
    if (self->_startupItem)
        self->_startupItem->setValue(wanted);
}

// The order matters: confirm, sign out, refresh the theme access, go to the login page, and then
// report what could not be erased. A failed sign-out stops before the navigation, and the user
// stays on this screen.
QCoro::Task<> ProfileScreen::_logout()
{
    QPointer<ProfileScreen> self(this);
    VelinorDialog::Confirm options;
    options.title = QStringLiteral("Выйти из аккаунта?");
    options.text = QStringLiteral("Вы сможете войти заново через Telegram.");
    options.confirmText = QStringLiteral("Выйти");
    options.cancelText = QStringLiteral("Отмена");
    options.destructive = true;
    options.objectName = QStringLiteral("logoutDialog");
    const bool confirmed = co_await VelinorDialog::confirm(this, options);
    if (!confirmed || !self)
        co_return;
    // Lives in the coroutine's frame and so lasts through the wait for logout.
    AuthService auth(self->_api);
    QStringList uncleared;
    try {
        uncleared = co_await auth.logout();
    } catch (...) {
        // Still signed in: stay here, the user can try again.
        if (self)
            showSnackBar(self, QStringLiteral("Не удалось выйти из аккаунта. Попробуйте ещё раз."), 4s,
                         SnackBarTone::warning);
        co_return;
    }
    // By now the user is signed out, so a failure here is swallowed; it must not keep the login
    // page from opening.
    try {
        co_await ThemeService::instance().refreshAccess();
    } catch (...) {
    }
    if (!self)
        co_return;
    // The navigation may destroy this screen, so the window is looked up beforehand and carries
    // the message afterwards. Two entries in `uncleared` are joined as "a и b".
    QPointer<QWidget> window = self->window();
    co_await appRouter().go(QStringLiteral("/login"));
    // Signed out, but the password store kept something: the user is told what.
    if (!uncleared.isEmpty() && window)
        showSnackBar(window,
                     QStringLiteral("Вы вышли из аккаунта, но хранилище паролей не ответило: не удалось стереть ")
                         + uncleared.join(QStringLiteral(" и ")) + QLatin1Char('.'),
                     6s, SnackBarTone::warning);
}

// An exception ends the check without a message; an outcome the service returns as a value,
// failure included, is put into words by manualCheckMessage.
QCoro::Task<> ProfileScreen::_checkForUpdates()
{
    QPointer<QWidget> context(this);
    // The service lives as long as the check.
    auto service = std::make_shared<UpdateService>(ApiService::instance());
    UpdateCheckResult result = UpdateCheckResult::failed;
    try {
        result = co_await service->manualCheckForUpdate(context.data());
    } catch (...) {
        co_return;
    }
    // An offered update opens at once; otherwise the outcome shows over this screen.
    if (result == UpdateCheckResult::updateAvailable || !context)
        co_return;
    showSnackBar(context, UpdateService::manualCheckMessage(result), 3s);
}

void ProfileScreen::_showAbout()
{
    // Parented to the screen, so the dialog can't outlive it.
    auto *dialog = new VelinorDialog(this, QStringLiteral("Velinor"), QStringLiteral("aboutDialog"));
    const auto [version, build] = ApiService::packageVersionAndBuild();
    auto *versionLabel = label(QStringLiteral("Версия ") + version, makeFont(14), VelinorColors::textSecondary(), dialog);
    versionLabel->setObjectName(QStringLiteral("aboutVersion"));
    auto *legal = label(QStringLiteral("© %1 Velinor").arg(Clock::now().date().year()), makeFont(12),
                        VelinorColors::textMuted(), dialog);
    legal->setObjectName(QStringLiteral("aboutLegal"));
    dialog->body()->addWidget(versionLabel);
    dialog->body()->addWidget(legal);
    QPushButton *close = dialog->addAction(QStringLiteral("Закрыть"), VelinorDialog::ActionRole::Primary,
                                           QStringLiteral("aboutClose"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    // The outcome isn't used, so this function returns while the dialog is still open.
    detachLogged(dialog->result(), "profile.about_dialog");
}

// An empty link leaves the clipboard as it was and shows nothing. The label goes in front of "
// скопирован", a masculine form, so it has to be a masculine noun: "Ключ Velinor скопирован".
void ProfileScreen::_copyLink(const QString &link, const QString &label)
{
    if (link.isEmpty())
        return;
    Clipboard::setText(link);
    showSnackBar(this, label + QStringLiteral(" скопирован"), 2s);
}

void ProfileScreen::_copySubLink() { _copyLink(_recommendedSubscriptionLink(), QStringLiteral("Ключ Velinor")); }

// The subject and the link are percent-encoded one by one, since a raw & or # in the link would
// end the mail body early; & becomes %26. No QPointer is needed, because nothing of the screen is
// used after the wait.
QCoro::Task<> ProfileScreen::_shareSubLink()
{
    const QString link = _recommendedSubscriptionLink();
    if (link.isEmpty())
        co_return;
    // The desktop's share facility: a mail to nobody with the key as its body.
    const QByteArray encoded = QByteArrayLiteral("mailto:?subject=")
        + QUrl::toPercentEncoding(QStringLiteral("Ключ Velinor")) + QByteArrayLiteral("&body=")
        + QUrl::toPercentEncoding(link);
    try {
        // The bytes are encoded already, and fromEncoded takes them as such, so the percent signs
        // aren't encoded a second time.
        co_await UrlLauncher::shared()->launch(QUrl::fromEncoded(encoded, QUrl::StrictMode));
    } catch (...) {
        // Not shown to the user.
    }
}

// Both answers go into locals first, and the members change after both calls have succeeded. If
// the second one throws, the list and the selection on screen still belong together.
QCoro::Task<> ProfileScreen::_loadExternalSources()
{
    QPointer<ProfileScreen> self(this);
    auto &service = ExternalConnectionService::instance();
    QList<ExternalConnectionSource> sources;
    std::optional<ExternalConnectionSource> active;
    try {
        sources = co_await service.loadSources();
        active = co_await service.loadActiveSource();
    } catch (...) {
        co_return;
    }
    if (!self)
        co_return;
    self->_sources = sources;
    // Just the id is kept; no active source becomes nullopt, which the card reads as the account's
    // own subscription.
    self->_activeSourceId = active ? std::optional<QString>(active->id) : std::nullopt;
    // The card may not exist yet on the first run. _buildConnectionSourcesCard then picks the
    // members up.
    if (self->_sourcesCard)
        self->_sourcesCard->setSources(self->_sources, self->_activeSourceId);
}

// The id is taken by value, so it lives in the coroutine's frame across the waits. Without a value
// it stands for the account's own subscription.
QCoro::Task<> ProfileScreen::_selectExternalSource(std::optional<QString> id)
{
    QPointer<ProfileScreen> self(this);
    try {
        co_await ExternalConnectionService::instance().setActive(id);
    } catch (...) {
        // A source that went away or a store failure: no reload, no message.
        co_return;
    }
    if (!self)
        co_return;
    // The selection is read back from the service rather than assumed from `id`. This wait is a
    // further chance for the screen to go away, hence the second test before the message.
    co_await self->_loadExternalSources();
    if (!self)
        co_return;
    showSnackBar(self, id ? QStringLiteral("Внешний источник выбран. Подключение пойдёт через Автовыбор.")
                          : QStringLiteral("Активна подписка Velinor"),
                 2s);
}

// The source is taken by value on purpose: the caller's reference points into the tile's handler,
// and a list reload during the dialog would delete that tile.
QCoro::Task<> ProfileScreen::_removeExternalSource(ExternalConnectionSource source)
{
    QPointer<ProfileScreen> self(this);
    VelinorDialog::Confirm options;
    options.title = QStringLiteral("Удалить источник?");
    options.text = QStringLiteral("«") + source.name + QStringLiteral("» и сохранённый секрет будут удалены с устройства.");
    options.confirmText = QStringLiteral("Удалить");
    options.cancelText = QStringLiteral("Отмена");
    options.destructive = true;
    options.objectName = QStringLiteral("removeSourceDialog");
    const bool confirmed = co_await VelinorDialog::confirm(this, options);
    if (!confirmed || !self)
        co_return;
    try {
        co_await ExternalConnectionService::instance().remove(source.id);
    } catch (...) {
        co_return;
    }
    if (!self)
        co_return;
    // Reloads the list together with the active id, so the selection is right even if the removed
    // source was the active one.
    co_await self->_loadExternalSources();
}

// The dialog does the adding itself, so Accepted means the source is saved and the list needs a
// reload. Another result leaves the list alone. The dialog pointer isn't used after the wait.
QCoro::Task<> ProfileScreen::_showAddExternalSourceDialog()
{
    QPointer<ProfileScreen> self(this);
    auto *dialog = new AddConnectionSourceDialog(this);
    const int code = co_await dialog->result();
    if (!self || code != QDialog::Accepted)
        co_return;
    co_await self->_loadExternalSources();
}
