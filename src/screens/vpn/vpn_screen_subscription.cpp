/*
 * Turns the current user's subscription into the widgets of the home view's subscription bar: a
 * badge, title lines, a renew or buy button and, for a whitelist profile, a usage strip
 * underneath. _buildSubBar reads the user state once and returns a widget tree without a parent,
 * so the caller has to place and own it. It asks _hasWhitelistXhttpProfile before it builds the
 * strip, and the strip then fetches its figures through _whitelistXhttpUsage. The widgets are not
 * bound to the state, so a change shows once the bar is built again.
 */
#include "screens/vpn/vpn_screen_state.h"

#include "core/route_paths.h"
#include "core/router.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "platform/text_scale.h"
#include "screens/vpn/home_views.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>

// Does not look at the source: for a private one it still answers from the account, so the caller
// gates on _hasWhitelistXhttpProfile first.
std::optional<WhitelistXhttpUsage> VpnScreenState::_whitelistXhttpUsage() const
{
    if (!_currentUser || !_currentUser->subscription)
        return std::nullopt;
    return _currentUser->subscription->whitelistXhttpUsage;
}

bool VpnScreenState::_hasWhitelistXhttpProfile() const
{
    // A private source wins over the account: the answer is false even when the subscription
    // carries an enabled profile.
    if (_isPrivateSource() || !_currentUser || !_currentUser->subscription)
        return false;
    const SubscriptionModel &subscription = *_currentUser->subscription;
    // The flag alone is not enough. A link made of blanks counts as missing, because it is trimmed
    // before the test.
    return subscription.whitelistXhttpProfileEnabled && !subscription.whitelistXhttpProfileLink.trimmed().isEmpty();
}

// --- Views ----------------------------------------------------------------------------

namespace {

// The 'f' format keeps large values out of exponent notation. With 0 decimals the value is
// rounded, so 12.6 gives 13.
QString usageNumber(double value, int decimals) { return QString::number(value, 'f', decimals); }

// A small rounded progress bar in `color`; indeterminate without a value.
QProgressBar *subBarProgress(std::optional<double> value, const QColor &color, QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    if (value) {
        // QProgressBar counts in whole numbers, so the fraction is spread over 1000 steps: 0.4567
        // becomes 457. The clamp keeps a use above the quota at a full bar.
        bar->setRange(0, 1000);
        bar->setValue(qRound(qBound(0.0, *value, 1.0) * 1000));
    } else {
        // A range from 0 to 0 is Qt's way to ask for the busy animation.
        bar->setRange(0, 0);
    }
    // The groove is the bar's own colour at 0.18 alpha, so one colour argument styles both parts.
    // The radius of 2 is half the fixed height of 4, which rounds the ends fully.
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                                      "QProgressBar::chunk { background: %2; border-radius: 2px; }")
                           .arg(screen_kit::css(screen_kit::withAlpha(color, 0.18)), screen_kit::css(color)));
    return bar;
}

// Carries over the stops alone. The gradient's own start and end points are dropped, and the
// result runs from the top left to the bottom right of whatever widget it fills.
QString gradientCss(const QLinearGradient &gradient)
{
    QStringList stops;
    for (const auto &[position, color] : gradient.stops())
        stops << QStringLiteral("stop:%1 %2").arg(position).arg(screen_kit::css(color));
    return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:1, %1)").arg(stops.join(QStringLiteral(", ")));
}

} // namespace

// The unit is chosen before rounding: 1610612736 bytes give 1.5 ГБ, while one byte less than a
// full GiB still counts in MiB and reads 1024 МБ. Units are binary although the labels say ГБ and
// МБ.
QString formatWhitelistUsageBytes(qint64 bytes)
{
    // A negative count is shown as zero.
    const double value = double(qMax<qint64>(bytes, 0));
    constexpr double kGiB = 1073741824.0;
    constexpr double kMiB = 1048576.0;
    if (value >= kGiB) {
        const double x = value / kGiB;
        // One decimal appears just below 10 and for a value that is not whole: 2 GiB reads 2, 2.5
        // reads 2.5 and 12.3 reads 12.
        const bool decimal = x < 10 && x != std::floor(x);
        return usageNumber(x, decimal ? 1 : 0) + QStringLiteral(" ГБ");
    }
    // Exact zero is kept apart from a trace of traffic: a single byte already reads <1 МБ.
    if (value == 0)
        return QStringLiteral("0 МБ");
    const double x = value / kMiB;
    if (x < 1)
        return QStringLiteral("<1 МБ");
    const bool decimal = x < 100 && x != std::floor(x);
    return usageNumber(x, decimal ? 1 : 0) + QStringLiteral(" МБ");
}

// Both limits must hold: a width of 360 at scale 1.25 is narrow, 361 at that scale is not, nor is
// 360 at scale 1.0.
bool VpnScreenState::_isNarrowSubBar(int windowWidth, double textScale)
{
    return windowWidth <= 360 && textScale >= 1.25;
}

QWidget *VpnScreenState::_buildSubBar()
{
    using namespace screen_kit;
    const bool unlimited = _currentUser && _currentUser->vpnUnlimited;
    // The empty optional stands in for a missing user, so the code below has one thing to test
    // instead of two.
    const std::optional<SubscriptionModel> subscription =
        _currentUser ? _currentUser->subscription : std::optional<SubscriptionModel>();
    // An unlimited user counts as active even without a subscription, so active alone does not
    // prove that the optional is filled.
    const bool active = unlimited || (subscription && subscription->isActive);
    // Without a view the width is 0, which passes the narrow test, so the text scale alone then
    // decides.
    const int windowWidth = _view ? _view->window()->width() : 0;
    const bool narrow = _isNarrowSubBar(windowWidth, TextScale::factor());

    auto *bar = new QFrame;
    bar->setObjectName(QStringLiteral("home-sub-bar"));
    bar->setProperty("narrow", narrow);
    bar->setAttribute(Qt::WA_StyledBackground, true);
    // The selector names the object because QLabel derives from QFrame: a bare QFrame rule would
    // also draw this border on the labels inside.
    bar->setStyleSheet(QStringLiteral("QFrame#home-sub-bar { background: %1; border-bottom: 1px solid %2; }")
                           .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *column = new QVBoxLayout(bar);
    column->setContentsMargins(16, 10, 16, 10);
    column->setSpacing(8);

    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    column->addLayout(row);

    auto *badge = new QLabel(bar);
    badge->setObjectName(QStringLiteral("home-sub-badge"));
    badge->setProperty("active", active);
    badge->setFixedSize(36, 36);
    badge->setAlignment(Qt::AlignCenter);
    badge->setPixmap(VelinorIcons::pixmap(active ? QStringLiteral("verified_user") : QStringLiteral("person_outline"),
                                          20, active ? QColor(Qt::white) : VelinorColors::textMuted(), 2.0));
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 10px; }")
                             .arg(active ? gradientCss(VelinorColors::brandGradient())
                                         : css(VelinorColors::surfaceLight())));
    row->addWidget(badge, 0, Qt::AlignVCenter);

    auto *cell = new QWidget(bar);
    cell->setAttribute(Qt::WA_TranslucentBackground);
    auto *lines = new QVBoxLayout(cell);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    // Loading replaces the text lines alone. The badge and the button still follow the user state
    // at hand.
    if (_userLoading) {
        QProgressBar *progress = subBarProgress(std::nullopt, VelinorColors::cyan(), cell);
        progress->setObjectName(QStringLiteral("home-sub-loading"));
        lines->addWidget(progress, 0, Qt::AlignVCenter);
    } else {
        QString title;
        QColor titleColor = textPrimary();
        // The order matters: an unlimited user whose subscription has run out is active through
        // the flag and must reach the unlimited title, not a count of days.
        if (!active) {
            title = QStringLiteral("Нет подписки");
            titleColor = VelinorColors::textMuted();
        } else if (unlimited) {
            title = QStringLiteral("Velinor · Безлимит ∞");
        } else {
            title = QStringLiteral("Velinor · ") + russianDays(subscription ? subscription->daysLeft : 0);
        }
        lines->addWidget(home_views::clampedText(title, 1, home_views::font(15, 700), titleColor,
                                                 QStringLiteral("home-sub-title"), cell));
        // An unlimited user gets no date even if the subscription has one; the line further down
        // takes its place. An invalid date is left out rather than printed.
        if (subscription && subscription->isActive && !unlimited && subscription->expiryDate
            && subscription->expiryDate->isValid()) {
            const QDate date = subscription->expiryDate->date();
            // The month is padded to two digits and the day is not: 5 March 2030 reads до
            // 5.03.2030.
            const QString text = QStringLiteral("до %1.%2.%3")
                                     .arg(date.day())
                                     .arg(date.month(), 2, 10, QLatin1Char('0'))
                                     .arg(date.year());
            lines->addWidget(home_views::clampedText(text, 1, home_views::font(12), VelinorColors::textMuted(),
                                                     QStringLiteral("home-sub-expiry"), cell));
        }
        if (active && unlimited) {
            lines->addWidget(home_views::clampedText(QStringLiteral("Навсегда"), 1, home_views::font(12, 600),
                                                     VelinorColors::success(), QStringLiteral("home-sub-forever"),
                                                     cell));
        }
    }
    // The stretch of 1 gives the text cell the width left over by the badge and the button.
    row->addWidget(cell, 1, Qt::AlignVCenter);

    // Makes the button without a parent; the layout that takes it in hands it to the bar. It must
    // be called once per bar, and it is, in one of the two branches below.
    const auto renewAction = [active]() {
        auto *button = new QPushButton(active ? QStringLiteral("+ Продлить") : QStringLiteral("Купить"));
        button->setObjectName(QStringLiteral("home-renew"));
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(home_views::font(13, 700));
        button->setAccessibleName(active ? QStringLiteral("Продлить подписку") : QStringLiteral("Купить подписку"));
        button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; "
                                             "border-radius: 15px; padding: 6px 14px; }")
                                  .arg(gradientCss(VelinorColors::brandGradient())));
        // The slot captures nothing of the screen, so it stays valid if the bar is rebuilt while
        // the route is opening. The button as context ends the connection with it.
        QObject::connect(button, &QPushButton::clicked, button, [] {
            detachLogged(appRouter().go(route_paths::kPlans), "vpn.ui.open_plans");
        });
        return button;
    };
    if (narrow) {
        // The stretch in front pushes the button to the right edge of its own row. It gets its
        // parent when the column adopts this layout.
        auto *own = new QHBoxLayout;
        own->addStretch(1);
        own->addWidget(renewAction());
        column->addLayout(own);
    } else {
        row->addWidget(renewAction(), 0, Qt::AlignVCenter);
    }

    if (_hasWhitelistXhttpProfile())
        column->addWidget(_buildWhitelistUsageHomeStrip());
    return bar;
}

// Quota and staleness are judged apart: a stale record without a quota gets the warning colour
// together with the text that usage is being prepared.
QWidget *VpnScreenState::_buildWhitelistUsageHomeStrip()
{
    using namespace screen_kit;
    const std::optional<WhitelistXhttpUsage> usage = _whitelistXhttpUsage();
    // A quota of zero or less is treated like missing usage, so the strip shows placeholder texts
    // and a busy bar instead of a division into used and left.
    const bool hasQuota = usage && usage->quotaBytes > 0;
    const bool stale = usage && usage->meteringState == QLatin1String("stale");
    const QColor accent = stale ? VelinorColors::warning() : VelinorColors::success();
    const QString usageText = hasQuota ? formatWhitelistUsageBytes(usage->usedBytes) + QStringLiteral(" из ")
            + formatWhitelistUsageBytes(usage->quotaBytes)
                                       : QStringLiteral("Расход подготавливается");
    // The remainder is the record's own field, not quota minus used, so the figures shown need not
    // add up exactly.
    const QString statusText = hasQuota ? QStringLiteral("Осталось ") + formatWhitelistUsageBytes(usage->remainingBytes)
                                        : QStringLiteral("БС доступен");

    auto *strip = new QFrame;
    strip->setObjectName(QStringLiteral("home-whitelist-usage"));
    strip->setProperty("stale", stale);
    strip->setAccessibleName(QStringLiteral("БС. Использовано ") + usageText + QStringLiteral(". ") + statusText);
    strip->setAttribute(Qt::WA_StyledBackground, true);
    strip->setStyleSheet(QStringLiteral("QFrame#home-whitelist-usage { background: %1; border: 1px solid %2; "
                                        "border-radius: 10px; }")
                             .arg(css(withAlpha(accent, 0.08)), css(withAlpha(accent, 0.3))));
    auto *column = new QVBoxLayout(strip);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(6);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    column->addLayout(row);

    auto *glyph = new QLabel(strip);
    glyph->setObjectName(QStringLiteral("home-whitelist-glyph"));
    glyph->setPixmap(VelinorIcons::pixmap(QStringLiteral("cloud"), 18, accent, 2.0));
    glyph->setStyleSheet(QStringLiteral("background: transparent;"));
    row->addWidget(glyph, 0, Qt::AlignVCenter);
    QLabel *name = label(QStringLiteral("БС"), home_views::font(13, 800), accent, strip);
    name->setObjectName(QStringLiteral("home-whitelist-label"));
    row->addWidget(name, 0, Qt::AlignVCenter);
    // This text and the status have the same stretch, so they share the spare width, and each may
    // wrap to a second line.
    row->addWidget(home_views::clampedText(usageText, 2, home_views::font(13, 600), textPrimary(),
                                           QStringLiteral("home-whitelist-used"), strip),
                   1, Qt::AlignVCenter);
    QLabel *status = home_views::clampedText(statusText, 2, home_views::font(12, 600), VelinorColors::cyan(),
                                             QStringLiteral("home-whitelist-status"), strip);
    status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(status, 1, Qt::AlignVCenter);

    // Passing nullopt selects the busy look of subBarProgress, which also clamps the fraction when
    // there is one.
    QProgressBar *progress =
        subBarProgress(hasQuota ? std::optional<double>(usage->progress()) : std::nullopt, accent, strip);
    progress->setObjectName(QStringLiteral("home-whitelist-progress"));
    column->addWidget(progress);
    return strip;
}
