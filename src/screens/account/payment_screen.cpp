/*
 * Opens a payment page in the system browser and finds out by polling the backend whether the
 * payment went through. The browser reports nothing back, so success is read from the user's
 * subscription: the first show takes a baseline, and timer ticks compare later profiles with it
 * through SubscriptionMark. _requestInFlight keeps ticks from overlapping a running request, and
 * _succeeded makes the end final. Once a payment is seen, the timer stops, a dialog is shown and
 * its button leads to the VPN page.
 */
#include "screens/account/payment_screen.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/router.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "platform/url_launcher.h"
#include "screens/account/account_widgets.h"
#include "widgets/busy_indicator.h"
#include "services/api_service.h"
#include "widgets/velinor_dialog.h"
#include "widgets/velinor_icons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

using namespace AccountUi;

namespace {

// The round badge with the "page opened in a browser" icon; its scale pulses.
class PulseBadge : public QWidget {
public:
    explicit PulseBadge(QWidget *parent) : QWidget(parent) { setFixedSize(120, 120); }
    // Called for each step of the pulse animation; the update asks for a repaint, without which
    // the new scale wouldn't be seen.
    void setScale(qreal scale)
    {
        _scale = scale;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF c = QRectF(rect()).center();
        // At the largest scale the animation uses, 1.05, the radius is 52.5 and the pen adds 0.75,
        // which still fits into half of the fixed size of 120. A larger scale or radius needs a
        // larger widget.
        const qreal r = 50 * _scale;
        p.setPen(QPen(withAlpha(primaryColor(), 0.45), 1.5));
        p.setBrush(withAlpha(primaryColor(), 0.14));
        p.drawEllipse(c, r, r);
        const qreal icon = 46 * _scale;
        VelinorIcons::paint(p, QRectF(c.x() - icon / 2, c.y() - icon / 2, icon, icon), QStringLiteral("open_in_browser"),
                            primaryColor());
    }

private:
    qreal _scale = 1.0;
};

// Keeps a dialog open on Escape: it closes only through its button.
class EscapeBlocker : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The type must be tested before the cast, because the filter sees events of many kinds
        // and only key events are a QKeyEvent. Returning true ends the event here, so the dialog
        // never gets the key that would close it.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape)
            return true;
        return QObject::eventFilter(watched, event);
    }
};

// Takes the address by value, so the coroutine holds its own copy while it waits and doesn't
// depend on the caller's.
QCoro::Task<> launchQuietly(QUrl address)
{
    try {
        co_await UrlLauncher::shared()->launch(address);
    } catch (...) {
        // The user can try "Открыть снова".
    }
}

} // namespace

// ---- SubscriptionMark ----

SubscriptionMark SubscriptionMark::of(const UserModel &user)
{
    // Reduces a profile to the two facts that the comparison needs. A user without a subscription
    // gives an untouched mark, which counts as inactive.
    SubscriptionMark mark;
    if (user.subscription) {
        mark.active = user.subscription->isActive;
        mark.expiry = user.subscription->expiryDate;
    }
    return mark;
}

// Tells a payment from two snapshots. Inactive to active counts as paid. If both are active, the
// expiry must have moved later: from 10 March to 9 April is a payment, the same date is not. If
// either date is missing, a renewal can't be told and the answer is no.
bool SubscriptionMark::paymentCompleted(const SubscriptionMark &before, const SubscriptionMark &now)
{
    if (!now.active)
        return false;
    if (!before.active)
        return true;
    return before.expiry && now.expiry && *now.expiry > *before.expiry;
}

// ---- PaymentWebviewScreen ----

QString PaymentWebviewScreen::_methodEmoji(const QString &method)
{
    if (method == QLatin1String("oxapay"))
        return QStringLiteral("🪙");
    if (method == QLatin1String("sbp"))
        return QStringLiteral("⚡");
    // Any method other than the two above is treated as a card, here and in _methodLabel, so a new
    // method needs a case in both.
    return QStringLiteral("💳");
}

QString PaymentWebviewScreen::_methodLabel(const QString &method)
{
    if (method == QLatin1String("oxapay"))
        return QStringLiteral("Крипто-оплата");
    if (method == QLatin1String("sbp"))
        return QStringLiteral("Оплата СБП");
    return QStringLiteral("Оплата картой");
}

QUrl PaymentWebviewScreen::_pageAddress(const QString &url)
{
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (parsed.isValid() && parsed.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && !parsed.host().isEmpty() && parsed.userInfo().isEmpty())
        return parsed;
    return QUrl(supportBotLink());
}

PaymentWebviewScreen::PaymentWebviewScreen(const QString &url, const QString &method, int days, QWidget *parent)
    : QWidget(parent), _url(url), _method(method), _days(days), _api(ApiService::instance())
{
    setObjectName(QStringLiteral("paymentScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#paymentScreen { background: %1; }").arg(css(VelinorColors::background())));

    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // Title bar: close on the left, the method in the middle.
    auto *appBar = new QWidget(this);
    appBar->setObjectName(QStringLiteral("paymentAppBar"));
    appBar->setFixedHeight(56);
    auto *bar = new QHBoxLayout(appBar);
    bar->setContentsMargins(8, 0, 16, 0);
    auto *close = new QToolButton(appBar);
    close->setObjectName(QStringLiteral("paymentClose"));
    close->setIcon(VelinorIcons::icon(QStringLiteral("close"), 22, textPrimary()));
    close->setIconSize(QSize(22, 22));
    close->setAutoRaise(true);
    close->setAccessibleName(QStringLiteral("Закрыть"));
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 8px; }"));
    connect(close, &QToolButton::clicked, this,
            [] { detachLogged(appRouter().go(QStringLiteral("/plans")), "payment.navigate"); });
    auto *title = label(_methodEmoji(method) + QLatin1Char(' ') + _methodLabel(method), 18, 700, textPrimary(), appBar,
                        QStringLiteral("paymentTitle"));
    title->setAlignment(Qt::AlignCenter);
    bar->addWidget(close);
    bar->addWidget(title, 1);
    // The title takes all the spare width and is centred in it. This space on the right makes up
    // for the close button on the left, which is 22 for the icon plus 8 of padding on each side,
    // so the title sits near the middle of the bar.
    bar->addSpacing(40);
    page->addWidget(appBar);

    auto *centre = new QVBoxLayout;
    centre->setContentsMargins(24, 12, 24, 24);
    centre->setSpacing(0);
    centre->addStretch(1);
    auto *badge = new PulseBadge(this);
    badge->setObjectName(QStringLiteral("paymentBadge"));
    _badge = badge;
    centre->addWidget(badge, 0, Qt::AlignHCenter);
    centre->addSpacing(24);
    auto *heading = label(QStringLiteral("Платёжная страница открыта\nв браузере"), 20, 800, textPrimary(), this,
                          QStringLiteral("paymentHeading"));
    heading->setAlignment(Qt::AlignCenter);
    centre->addWidget(heading);
    centre->addSpacing(10);
    auto *hint = label(QStringLiteral("Выполните оплату и вернитесь сюда —\nподписка активируется автоматически."), 14,
                       400, VelinorColors::textSecondary(), this, QStringLiteral("paymentHint"));
    hint->setAlignment(Qt::AlignCenter);
    centre->addWidget(hint);
    centre->addSpacing(22);

    auto *chip = new QFrame(this);
    chip->setObjectName(QStringLiteral("pollChip"));
    chip->setStyleSheet(QStringLiteral("QFrame#pollChip { background: %1; border: 1px solid %2; border-radius: 16px; }")
                            .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *chipRow = new QHBoxLayout(chip);
    chipRow->setContentsMargins(12, 7, 14, 7);
    chipRow->setSpacing(8);
    chipRow->addWidget(new BusyIndicator(14, VelinorColors::cyan(), chip));
    _chipText = label(QString(), 13, 600, VelinorColors::textSecondary(), chip, QStringLiteral("pollChipText"));
    // Adds to the style that label() has set instead of replacing it, so the text colour stays.
    _chipText->setStyleSheet(_chipText->styleSheet() + QStringLiteral(" border: none;"));
    chipRow->addWidget(_chipText);
    centre->addWidget(chip, 0, Qt::AlignHCenter);
    centre->addSpacing(26);

    auto *again = new QPushButton(QStringLiteral("Открыть снова"), this);
    again->setObjectName(QStringLiteral("paymentOpenAgain"));
    again->setCursor(Qt::PointingHandCursor);
    again->setMinimumHeight(46);
    again->setMinimumWidth(220);
    again->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1.4px solid %1;"
                                        " border-radius: 14px; font-size: 15px; font-weight: 700; padding: 0 22px; }")
                             .arg(css(primaryColor())));
    connect(again, &QPushButton::clicked, this, [this] { detachLogged(_openInBrowser(), "payment.open_in_browser"); });
    centre->addWidget(again, 0, Qt::AlignHCenter);
    centre->addSpacing(8);
    auto *cancel = new QPushButton(QStringLiteral("Отмена"), this);
    cancel->setObjectName(QStringLiteral("paymentCancel"));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                         " font-size: 14px; padding: 8px 14px; }")
                              .arg(css(VelinorColors::textSecondary())));
    connect(cancel, &QPushButton::clicked, this,
            [] { detachLogged(appRouter().go(QStringLiteral("/plans")), "payment.navigate"); });
    centre->addWidget(cancel, 0, Qt::AlignHCenter);
    centre->addStretch(1);
    page->addLayout(centre, 1);

    _pulse = new QVariantAnimation(this);
    _pulse->setDuration(3000);
    // The first and last values are equal, so the endless loop passes from one round to the next
    // without a jump. Half of the 3 seconds is spent growing, the other half shrinking.
    _pulse->setKeyValueAt(0.0, 0.95);
    _pulse->setKeyValueAt(0.5, 1.05);
    _pulse->setKeyValueAt(1.0, 0.95);
    _pulse->setEasingCurve(QEasingCurve::InOutSine);
    _pulse->setLoopCount(-1);
    // The badge is the context of the connection, so the handler, which holds a bare pointer to
    // it, is dropped when the badge is destroyed.
    connect(_pulse, &QVariantAnimation::valueChanged, badge,
            [badge](const QVariant &value) { badge->setScale(value.toReal()); });

    // Only connects the timer; it starts running on the first show. The chip is filled here so
    // that it reads "#0" until the first tick.
    connect(&_pollTimer, &QTimer::timeout, this, &PaymentWebviewScreen::tick);
    refreshChip();
}

PaymentWebviewScreen::~PaymentWebviewScreen() { _pollTimer.stop(); }

void PaymentWebviewScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Stands before the check of _started and so runs on every show; starting an animation that is
    // already running does nothing.
    _pulse->start();
    if (_started)
        return;
    _started = true;
    // The subscription as it stands now, before any payment can land.
    detachLogged(fetchProfile(true), "payment.fetch_profile");
    // The baseline request goes out before the browser is opened, so that the payment can't be
    // part of it. It also sets _requestInFlight before the timer starts, so no tick can compare
    // with a baseline that is still on its way.
    detachLogged(_openInBrowser(), "payment.open_in_browser");
    _startPolling();
}

// Checks the stored address again on each call and is shared by the first show and the "Открыть
// снова" button.
QCoro::Task<> PaymentWebviewScreen::_openInBrowser() { return launchQuietly(_pageAddress(_url)); }

void PaymentWebviewScreen::_startPolling()
{
    _pollTimer.setSingleShot(false);
    Clock::start(_pollTimer, kPollInterval);
}

void PaymentWebviewScreen::refreshChip()
{
    // The interval in this text is written out by hand. A change to kPollInterval has to be
    // repeated here.
    _chipText->setText(QStringLiteral("Проверка #") + QString::number(_pollCount) + QStringLiteral(" · каждые 5 сек"));
}

void PaymentWebviewScreen::tick()
{
    // A tick that falls into a running request is skipped, not queued, and isn't counted, so the
    // number on the chip is that of the checks started. On a slow connection checks thus become
    // rarer but never pile up.
    if (_succeeded || _requestInFlight)
        return;
    ++_pollCount;
    refreshChip();
    detachLogged(fetchProfile(false), "payment.fetch_profile");
}

// Reads the live profile and either stores it as the state before the payment, when baseline is
// set, or compares it with that state. A failed read never ends the waiting: the next tick tries
// again. After every wait self is checked, because the screen may have been closed meanwhile.
QCoro::Task<> PaymentWebviewScreen::fetchProfile(bool baseline)
{
    QPointer<PaymentWebviewScreen> self(this);
    _requestInFlight = true;
    std::optional<UserModel> user;
    try {
        // Only what the backend says now: a cached profile can neither set the
        // state before the payment nor show a payment.
        user = co_await _api.getLiveMe();
    } catch (...) {
        user.reset();
    }
    if (!self)
        co_return;
    if (baseline && !user) {
        // What stood before is unknown; the last profile the client kept is
        // the best guess of it.
        std::optional<UserModel> cached;
        // A failure to read the cache is ignored and leaves _lastKnown empty, which later counts
        // as no subscription.
        try {
            cached = co_await ApiService::_readCachedMe();
        } catch (...) {
        }
        if (!self)
            co_return;
        if (cached)
            self->_lastKnown = SubscriptionMark::of(*cached);
    }
    // Cleared only after the cache has been read as well. If it were cleared earlier, a tick could
    // compare before _lastKnown is set and take an old active subscription for a new payment.
    self->_requestInFlight = false;
    if (self->_succeeded || !user)
        co_return; // no profile: not paid yet
    const SubscriptionMark now = SubscriptionMark::of(*user);
    if (baseline) {
        self->_baseline = now;
        co_return;
    }
    // Without the opening read, an active subscription is the payment unless
    // it is the very one the client knew before (none known: inactive).
    const SubscriptionMark before = self->_baseline.value_or(self->_lastKnown.value_or(SubscriptionMark()));
    if (!SubscriptionMark::paymentCompleted(before, now)) {
        // The opening read had failed, so this first live profile becomes the baseline, and later
        // ticks compare with it and no longer with the cached state. A baseline already set is
        // kept, or a change spread over several profiles could be missed.
        if (!self->_baseline)
            self->_baseline = now;
        co_return;
    }
    // Stops the timer before the dialog opens, so no more requests are sent while it is on screen.
    self->_pollTimer.stop();
    self->_onPaymentSuccess();
}

void PaymentWebviewScreen::_onPaymentSuccess()
{
    // Set once and never cleared, this flag keeps the dialog from being shown twice. It also makes
    // tick and fetchProfile return early.
    if (_succeeded)
        return;
    _succeeded = true;
    auto *dialog = new VelinorDialog(this, QString(), QStringLiteral("paymentSuccessDialog"));
    // Only "Подключиться" ends it.
    dialog->setDismissible(false);
    // The filter is a child of the dialog and is destroyed with it.
    dialog->installEventFilter(new EscapeBlocker(dialog));
    auto *party = new QLabel(QStringLiteral("🎉"), dialog);
    party->setObjectName(QStringLiteral("paymentSuccessEmoji"));
    party->setFont(makeFont(48));
    party->setAlignment(Qt::AlignCenter);
    dialog->body()->addWidget(party);
    auto *heading = label(QStringLiteral("Оплата прошла!"), 20, 800, textPrimary(), dialog, QStringLiteral("dialogTitle"));
    heading->setAlignment(Qt::AlignCenter);
    dialog->body()->addWidget(heading);
    const QString days = russianDays(_days);
    auto *text = label(QStringLiteral("Подписка на ") + days + QStringLiteral(" активирована!"), 14, 400,
                       VelinorColors::textSecondary(), dialog, QStringLiteral("dialogText"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    dialog->body()->addWidget(text);
    QPushButton *connectButton =
        dialog->addAction(QStringLiteral("Подключиться"), VelinorDialog::ActionRole::Primary, QStringLiteral("dialogConfirm"));
    connect(connectButton, &QPushButton::clicked, dialog, &QDialog::accept);
    // The lambda captures nothing and gets both pointers as parameters. Parameters are copied into
    // the coroutine's frame, while captures would live in the lambda object, which is gone once
    // this statement ends and the coroutine is still waiting for the dialog.
    detachLogged([](QPointer<VelinorDialog> shown, QPointer<PaymentWebviewScreen> screen) -> QCoro::Task<> {
        if (!shown)
            co_return;
        co_await shown->result();
        if (!screen)
            co_return; // the screen went away with its dialog
        co_await appRouter().go(QStringLiteral("/vpn"));
    }(dialog, QPointer<PaymentWebviewScreen>(this)), "payment.paid_dialog");
}
