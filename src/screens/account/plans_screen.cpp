/*
 * Lets the user pick a subscription plan and a payment method, asks the backend for an invoice and
 * passes it on to the /payment route. PlansScreen holds the state (plans, selected plan, method,
 * loading and paying flags), and its refresh methods push that state into the cards, method
 * buttons and pay button, which only report clicks back. Built-in plans are in place from
 * construction; the first show starts a load that replaces them and rebuilds the cards. Whoever
 * changes the state must call the matching refresh, since the widgets keep their own copies. Both
 * coroutines check a QPointer after waiting, because the screen can be destroyed meanwhile.
 */
#include "screens/account/plans_screen.h"

#include "core/async_tasks.h"
#include "core/router.h"
#include "core/russian_plural.h"
#include "core/theme.h"
#include "screens/account/account_widgets.h"
#include "widgets/busy_indicator.h"
#include "services/api_service.h"
#include "widgets/velinor_icons.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <limits>

using namespace AccountUi;

namespace {

// Grid width from which cards stand two in a row. heightForWidth and place both compare against
// it, so the height asked for matches the rows laid out.
constexpr int kTwoPerRowFrom = 620;
// Width of the method row from which subtitles fit: at 390, three buttons with two gaps of 8 get
// about 124 pixels each.
constexpr int kSubtitleFrom = 390;

// Drops the fraction instead of rounding: 199.9 becomes "199 ₽". _PlanCard::_formatPrice rounds,
// so the two are not interchangeable.
QString cutRoubles(double value) { return QString::number(std::trunc(value), 'f', 0) + QStringLiteral(" ₽"); }

QString daysWord(qint64 days)
{
    return russianPlural(days, QStringLiteral("день"), QStringLiteral("дня"), QStringLiteral("дней"));
}

QLabel *chip(const QString &objectName, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setObjectName(objectName);
    l->setTextFormat(Qt::PlainText);
    l->setFont(makeFont(11, 700));
    l->setAlignment(Qt::AlignCenter);
    l->setFixedHeight(20);
    return l;
}

// Text takes the accent at full strength and the background the same accent at 16% opacity. The
// call replaces the label's whole style sheet, so it can be repeated on every state change.
void styleChip(QLabel *chipLabel, const QColor &accent)
{
    chipLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 6px; padding: 0 6px; }")
                                 .arg(css(accent), css(withAlpha(accent, 0.16))));
}

} // namespace

// ---- _PaymentMethod ----

const QList<_PaymentMethod> &_PaymentMethod::all()
{
    static const QList<_PaymentMethod> methods = {
        {QStringLiteral("card"), QStringLiteral("credit_card"), QStringLiteral("Карта"), QStringLiteral("Visa / МИР / MC")},
        {QStringLiteral("sbp"), QStringLiteral("bolt"), QStringLiteral("СБП"), QStringLiteral("Быстрый перевод")},
        {QStringLiteral("oxapay"), QStringLiteral("currency_bitcoin"), QStringLiteral("Крипто"), QStringLiteral("USDT")},
    };
    return methods;
}

QColor _PaymentMethod::accent() const
{
    if (id == QLatin1String("sbp"))
        return VelinorColors::warning();
    if (id == QLatin1String("oxapay"))
        return VelinorColors::cyan();
    // Cards, and any id not matched above, take the primary colour.
    return primaryColor();
}

// ---- _PlanCard ----

_PlanCard::_PlanCard(const PlanModel &plan, QWidget *parent) : QAbstractButton(parent), _plan(plan)
{
    setObjectName(QStringLiteral("planCard_") + plan.id);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(plan.name);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(4);

    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    _name = label(plan.name, 15, 700, textPrimary(), this, QStringLiteral("planName"));
    top->addWidget(_name, 1, Qt::AlignTop);
    _check = new QLabel(this);
    _check->setObjectName(QStringLiteral("planCheck"));
    _check->setFixedSize(22, 22);
    // The tick keeps its 22 pixels while hidden, so the name does not widen or rewrap when the
    // card is selected or deselected.
    QSizePolicy keepSpace = _check->sizePolicy();
    keepSpace.setRetainSizeWhenHidden(true);
    _check->setSizePolicy(keepSpace);
    top->addWidget(_check, 0, Qt::AlignTop);
    column->addLayout(top);

    _price = label(QString(), 26, 800, textPrimary(), this, QStringLiteral("planPrice"));
    column->addWidget(_price);
    _meta = label(QString(), 12, 500, VelinorColors::textMuted(), this, QStringLiteral("planMeta"));
    column->addWidget(_meta);
    column->addStretch(1);

    _chips = new QWidget(this);
    _chips->setObjectName(QStringLiteral("planChips"));
    _chips->setFixedHeight(20);
    auto *chips = new QHBoxLayout(_chips);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(6);
    _badge = chip(QStringLiteral("planBadge"), _chips);
    _hit = chip(QStringLiteral("planHit"), _chips);
    _hit->setText(QStringLiteral("Хит"));
    _compareAt = label(QString(), 12, 500, VelinorColors::textMuted(), _chips, QStringLiteral("planCompareAt"));
    QFont struck = _compareAt->font();
    struck.setStrikeOut(true);
    _compareAt->setFont(struck);
    _saving = chip(QStringLiteral("planSaving"), _chips);
    chips->addWidget(_badge);
    chips->addWidget(_hit);
    chips->addWidget(_compareAt);
    chips->addWidget(_saving);
    chips->addStretch(1);
    column->addWidget(_chips);

    // Labels would otherwise take the mouse events meant for the button beneath them. The search
    // is recursive and reaches the chips too, but it covers only labels that already exist, so it
    // has to come after the last one is created.
    for (QLabel *l : findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);

    _animation = new QVariantAnimation(this);
    _animation->setDuration(160);
    // _selection runs from 0 (plain) to 1 (selected) and is what paintEvent blends by; each step
    // only stores it and asks for a repaint.
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _selection = value.toReal();
        update();
    });
}

QColor _PlanCard::accent() const { return _plan.best ? VelinorColors::cyan() : primaryColor(); }

// The price this plan would have at the reference plan's daily rate, or nothing when there is no
// saving worth showing. With the built-in plans, 200 ₽ for 30 days makes 600 ₽ for 90 days,
// against the plan's own 550 ₽.
std::optional<double> _PlanCard::_compareAtPrice(const PlanModel &plan, const PlanModel &reference,
                                                 const QString &method)
{
    // Plans of up to 30 days have nothing longer to compare, and the second test keeps the
    // division below from a zero or negative divisor.
    if (plan.days <= 30 || reference.days <= 0)
        return std::nullopt;
    const bool usdt = method == QLatin1String("oxapay");
    const double perDay = (usdt ? reference.priceUsdt : reference.priceRub) / double(reference.days);
    // Written as a negated comparison so that NaN is rejected along with zero and negative rates.
    if (!(perDay > 0))
        return std::nullopt;
    const double compareAt = perDay * double(plan.days);
    const double own = usdt ? plan.priceUsdt : plan.priceRub;
    // The saving must exceed 4% of the plan's own price. For 550 ₽ the bar is 572, so 600 passes;
    // at an own price of 580 the bar would be 603.2 and no comparison would appear.
    if (!(compareAt > own * 1.04))
        return std::nullopt;
    return compareAt;
}

QString _PlanCard::_formatPrice(double value, const QString &method)
{
    if (method == QLatin1String("oxapay"))
        return PlansScreen::_money(value) + QStringLiteral(" USDT");
    return QString::number(std::round(value), 'f', 0) + QStringLiteral(" ₽");
}

// Brings the whole card in line with the screen's state. It runs for every card on every refresh,
// so it must give the same result when called again with the same arguments.
void _PlanCard::setState(const QString &method, const PlanModel &reference, bool selected, bool twoPerRow)
{
    const bool usdt = method == QLatin1String("oxapay");
    const QColor tint = accent();
    _name->setWordWrap(twoPerRow);
    // Two-column cards are narrow, so the name may wrap but is held to two lines plus 2 pixels;
    // QWIDGETSIZE_MAX lifts the limit again in one column.
    _name->setMaximumHeight(twoPerRow ? QFontMetrics(_name->font()).lineSpacing() * 2 + 2 : QWIDGETSIZE_MAX);
    _price->setText(PlansScreen::_priceFor(_plan, method));
    // The line under the price gives the other currency. For the built-in month plan it reads "2.2
    // USDT · 30 дней" when paying by card and "200 ₽ · 30 дней" when paying by "oxapay".
    const QString other = usdt ? cutRoubles(_plan.priceRub) : PlansScreen::_money(_plan.priceUsdt) + QStringLiteral(" USDT");
    _meta->setText(other + QStringLiteral(" · ") + QString::number(_plan.days) + QLatin1Char(' ') + daysWord(_plan.days));

    _badge->setText(_plan.badge);
    _badge->setVisible(!_plan.badge.isEmpty());
    styleChip(_badge, tint);
    _hit->setVisible(_plan.best);
    styleChip(_hit, tint);
    const std::optional<double> compareAt = _compareAtPrice(_plan, reference, method);
    _compareAt->setVisible(bool(compareAt));
    _saving->setVisible(bool(compareAt));
    if (compareAt) {
        const double own = usdt ? _plan.priceUsdt : _plan.priceRub;
        _compareAt->setText(_formatPrice(*compareAt, method));
        // Built-in year plan: 200 / 30 * 365 is about 2433 ₽, and less its own 1800 ₽ that leaves
        // "выгода 633 ₽".
        _saving->setText(QStringLiteral("выгода ") + _formatPrice(*compareAt - own, method));
        styleChip(_saving, VelinorColors::success());
    }
    // An empty row of the chips' height keeps cards without chips aligned.

    _check->setPixmap(VelinorIcons::pixmap(QStringLiteral("check_circle"), 22, tint, devicePixelRatioF()));
    _check->setVisible(selected);
    // Refreshes that leave the selection alone, such as a change of method, must not restart the
    // animation.
    if (selected != _selected) {
        _selected = selected;
        _animation->stop();
        // Starts from the current value rather than 0 or 1, so a card deselected halfway fades
        // back without a jump.
        _animation->setStartValue(_selection);
        _animation->setEndValue(selected ? 1.0 : 0.0);
        _animation->start();
    }
    // The price text may have changed length without any resize, so the font has to be fitted here
    // as well as in resizeEvent.
    fitPrice();
    update();
}

// Finds the largest font from 26 down to 12 pixels at which the price fits on one line. It begins
// at 26 each time, so the price grows back when the card widens.
void _PlanCard::fitPrice()
{
    // 32 is the left and right margins of 16 each: a 200-pixel card leaves 168 for the price. The
    // floor of 40 covers widths before the first layout.
    const int available = qMax(40, width() - 32);
    int size = 26;
    QFont f = makeFont(size, 800);
    while (size > 12 && QFontMetrics(f).horizontalAdvance(_price->text()) > available) {
        --size;
        f.setPixelSize(size);
    }
    _price->setFont(f);
}

void _PlanCard::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    fitPrice();
}

void _PlanCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor tint = accent();
    const qreal border = 1.0 + 0.4 * _selection;
    // The pen is centred on the outline, so the rectangle is pulled in by half its thickness to
    // keep the stroke inside the widget. Halfway through the animation the border is 1.2 and the
    // inset 0.6.
    const QRectF r = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    p.setBrush(VelinorColors::surface());
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(r, 16, 16);
    // A second pass over the opaque surface: the translucent tint, at most 12%, needs that fill
    // under it to blend with.
    p.setBrush(withAlpha(tint, 0.12 * _selection));
    p.setPen(QPen(VelinorTheme::mix(VelinorColors::border(), tint, _selection), border));
    p.drawRoundedRect(r, 16, 16);
}

// ---- _PlanGrid ----

_PlanGrid::_PlanGrid(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("planGrid"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Takes over the given cards and disposes of the previous ones; an empty list leaves the grid
// empty with height 0.
void _PlanGrid::setCards(QList<_PlanCard *> cards)
{
    for (_PlanCard *card : std::as_const(_cards)) {
        card->hide();
        // The old card stays a child until the event loop deletes it, and its replacement may
        // carry the same name. Clearing the name keeps lookups by object name from finding the
        // outgoing card.
        card->setObjectName(QString());
        card->deleteLater();
    }
    _cards = std::move(cards);
    for (_PlanCard *card : std::as_const(_cards)) {
        card->setParent(this);
        // Children added to a parent that is already visible stay hidden until shown explicitly.
        card->show();
    }
    // Must follow the swap of _cards: place may emit layoutChanged, and the screen answers by
    // refreshing whatever cards the grid then holds.
    place();
    updateGeometry();
}

// Uses the same card heights and gaps as place, so a change in one needs the other. Four cards
// take 2 * 150 + 12 = 312 pixels in two columns and 4 * 124 + 3 * 10 = 526 in one.
int _PlanGrid::heightForWidth(int w) const
{
    const int n = int(_cards.size());
    if (n == 0)
        return 0;
    if (w >= kTwoPerRowFrom) {
        // Rounds up, so an odd last card gets a row of its own: five cards make three rows.
        const int rows = (n + 1) / 2;
        return rows * 150 + (rows - 1) * 12;
    }
    return n * 124 + (n - 1) * 10;
}

// Assumes a width of 360 while the grid has none yet.
QSize _PlanGrid::sizeHint() const { return QSize(360, heightForWidth(width() > 0 ? width() : 360)); }

void _PlanGrid::place()
{
    const int w = width();
    const bool two = w >= kTwoPerRowFrom;
    for (int i = 0; i < _cards.size(); ++i) {
        if (two) {
            // At 700 wide each card gets 344 and the second column starts at 356, so the fourth
            // card sits at (356, 162).
            const int cardWidth = (w - 12) / 2;
            _cards[i]->setGeometry((i % 2) * (cardWidth + 12), (i / 2) * (150 + 12), cardWidth, 150);
        } else {
            _cards[i]->setGeometry(0, i * (124 + 10), w, 124);
        }
    }
    // Tells the screen only when the column count flips, so that names can switch between wrapping
    // and one line. _lastTwo is stored before the signal so that a listener sees the new
    // arrangement as recorded.
    if (two != _lastTwo) {
        _lastTwo = two;
        Q_EMIT layoutChanged();
    }
}

void _PlanGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
    // The new width may call for another height, for instance after crossing the two-column
    // threshold; the parent layout then has to ask again.
    if (height() != heightForWidth(width()))
        updateGeometry();
}

// ---- _MethodButton ----

_MethodButton::_MethodButton(const _PaymentMethod &method, QWidget *parent) : QAbstractButton(parent), _method(method)
{
    setObjectName(QStringLiteral("methodButton_") + method.id);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(method.label);
    setMinimumHeight(64);
    // Ignoring the width hint, together with the equal stretch given in the row, makes the buttons
    // equally wide whatever their text.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(6, 10, 6, 10);
    column->setSpacing(3);
    _icon = new QLabel(this);
    _icon->setAlignment(Qt::AlignCenter);
    _icon->setFixedHeight(22);
    _label = label(method.label, 13, 700, textPrimary(), this, QStringLiteral("methodLabel"));
    _label->setAlignment(Qt::AlignCenter);
    _subtitle = label(method.subtitle, 11, 400, VelinorColors::textMuted(), this, QStringLiteral("methodSubtitle"));
    _subtitle->setAlignment(Qt::AlignCenter);
    column->addWidget(_icon);
    column->addWidget(_label);
    column->addWidget(_subtitle);
    for (QLabel *l : findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    refresh();
}

void _MethodButton::setChosen(bool chosen)
{
    _chosen = chosen;
    refresh();
}

void _MethodButton::setShowSubtitle(bool show) { _subtitle->setVisible(show); }

// Applies _chosen to the icon and label; the frame and fill follow in paintEvent through the
// requested repaint. The icon is rendered anew because its colour is part of the pixmap.
void _MethodButton::refresh()
{
    const QColor tint = _chosen ? _method.accent() : VelinorColors::textSecondary();
    _icon->setPixmap(VelinorIcons::pixmap(_method.icon, 22, tint, devicePixelRatioF()));
    _label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                              .arg(css(_chosen ? _method.accent() : textPrimary())));
    update();
}

void _MethodButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal border = _chosen ? 1.4 : 1.0;
    const QRectF r = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
    p.setBrush(_chosen ? withAlpha(_method.accent(), 0.13) : VelinorColors::surface());
    p.setPen(QPen(_chosen ? _method.accent() : VelinorColors::border(), border));
    p.drawRoundedRect(r, 14, 14);
}

// ---- PlansScreen ----

QList<PlanModel> PlansScreen::_fallbackPlans()
{
    auto plan = [](const char *id, const char *name, qint64 days, double rub, double usdt, const char *badge, bool best) {
        PlanModel p;
        p.id = QString::fromUtf8(id);
        p.name = QString::fromUtf8(name);
        p.days = days;
        p.priceRub = rub;
        p.priceUsdt = usdt;
        p.badge = QString::fromUtf8(badge);
        p.best = best;
        return p;
    };
    return {plan("month", "1 месяц", 30, 200, 2.2, "", false), plan("3m", "3 месяца", 90, 550, 6, "-8%", false),
            plan("6m", "6 месяцев", 180, 1000, 11, "-17%", false),
            plan("12m", "Бери 12 - плати за 9", 365, 1800, 20, "-25%", true)};
}

// Drops plans without an id or with no days and sorts the rest from shortest to longest. An empty
// reply gives the built-in plans, but a reply whose plans are all dropped gives an empty list,
// which the caller has to handle.
QList<PlanModel> PlansScreen::_keptPlans(const QList<PlanModel> &reply)
{
    const QList<PlanModel> source = reply.isEmpty() ? _fallbackPlans() : reply;
    QList<PlanModel> kept;
    for (const PlanModel &plan : source) {
        if (!plan.id.isEmpty() && plan.days > 0)
            kept << plan;
    }
    // A stable sort keeps plans of equal length in the order the backend sent them.
    std::stable_sort(kept.begin(), kept.end(), [](const PlanModel &a, const PlanModel &b) { return a.days < b.days; });
    return kept;
}

// Tries in turn the plan already selected, the one with id "month", the first marked best, and the
// first in the list. The match is returned from the new list, so a selection that survives a
// reload carries the new prices.
PlanModel PlansScreen::_selectInitialPlan(const QList<PlanModel> &plans, const std::optional<QString> &currentId)
{
    // Agrees with _loadPlans, which shows the built-in plans in the same case, so the selection
    // always has a card.
    if (plans.isEmpty())
        return _fallbackPlans().first();
    if (currentId) {
        for (const PlanModel &plan : plans)
            if (plan.id == *currentId)
                return plan;
    }
    for (const PlanModel &plan : plans)
        if (plan.id == QLatin1String("month"))
            return plan;
    for (const PlanModel &plan : plans)
        if (plan.best)
            return plan;
    return plans.first();
}

// Picks the plan whose daily rate the savings are measured against. Both prices must be positive
// so that one reference serves every method; without such a 30-day plan the first, shortest one is
// used, and _compareAtPrice rejects it if its rate is not positive.
PlanModel PlansScreen::_referencePlan(const QList<PlanModel> &plans)
{
    for (const PlanModel &plan : plans)
        if (plan.days == 30 && plan.priceRub > 0 && plan.priceUsdt > 0)
            return plan;
    return plans.isEmpty() ? _fallbackPlans().first() : plans.first();
}

QString PlansScreen::_money(double value)
{
    QString text = value == std::floor(value) ? QString::number(value, 'f', 0) : QString::number(value, 'f', 1);
    if (text.endsWith(QLatin1String(".0")))
        text.chop(2);
    return text;
}

QString PlansScreen::_priceFor(const PlanModel &plan, const QString &method)
{
    if (method == QLatin1String("oxapay"))
        return _money(plan.priceUsdt) + QStringLiteral(" USDT");
    return cutRoubles(plan.priceRub);
}

// Turns the backend's reply into an invoice without ever failing. A missing or null member is
// replaced on its own, so a reply with only payment_url keeps that url and gets the id "demo". A
// member of another type, such as a numeric invoice_id, discards the whole reply in favour of the
// support bot link.
PlansScreen::Invoice PlansScreen::_invoiceFrom(const std::optional<Json> &reply)
{
    const Invoice fallback{supportBotLink(), QStringLiteral("demo")};
    if (!reply || !reply->is_object())
        return fallback;
    auto text = [&](const char *key, const QString &otherwise) -> std::optional<QString> {
        const auto it = reply->find(key);
        if (it == reply->end() || it->is_null())
            return otherwise;
        if (!it->is_string())
            return std::nullopt; // a member that is not text spoils the reply
        return QString::fromStdString(it->get<std::string>());
    };
    const std::optional<QString> url = text("payment_url", fallback.url);
    const std::optional<QString> invoiceId = text("invoice_id", fallback.invoiceId);
    if (!url || !invoiceId)
        return fallback;
    return Invoice{*url, *invoiceId};
}

PlansScreen::PlansScreen(QWidget *parent)
    : QWidget(parent), _api(ApiService::instance()), _plans(_fallbackPlans())
{
    // Needed before the refresh calls at the end, so that the pay button has a price from the
    // start.
    _selected = _plans.first();
    setObjectName(QStringLiteral("plansScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#plansScreen { background: %1; }").arg(css(VelinorColors::background())));

    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto *scroll = pageScrollArea(QStringLiteral("plansScroll"), this);
    auto *content = pageContent(QStringLiteral("plansContent"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 24);
    column->setSpacing(0);
    scroll->setWidget(content);
    page->addWidget(scroll, 1);

    // Heading with the refresh button.
    auto *heading = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(label(QStringLiteral("Тариф"), 26, 800, textPrimary(), content, QStringLiteral("plansTitle")));
    auto *subtitle = label(QStringLiteral("Безлимитный доступ ко всем быстрым и запасным входам"), 13, 400,
                           VelinorColors::textSecondary(), content, QStringLiteral("plansSubtitle"));
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    heading->addLayout(titles, 1);
    _refresh = new QToolButton(content);
    _refresh->setObjectName(QStringLiteral("plansRefresh"));
    _refresh->setToolTip(QStringLiteral("Обновить тарифы"));
    _refresh->setAccessibleName(QStringLiteral("Обновить тарифы"));
    _refresh->setIcon(VelinorIcons::icon(QStringLiteral("refresh"), 22, textPrimary()));
    _refresh->setIconSize(QSize(22, 22));
    _refresh->setAutoRaise(true);
    _refresh->setCursor(Qt::PointingHandCursor);
    _refresh->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 8px; }"));
    connect(_refresh, &QToolButton::clicked, this, [this] { detachLogged(_loadPlans(), "plans.load_plans"); });
    heading->addWidget(_refresh, 0, Qt::AlignTop);
    column->addLayout(heading);
    column->addSpacing(18);

    // Placeholders while the first load runs, then the cards.
    _loadingBlock = new QWidget(content);
    _loadingBlock->setObjectName(QStringLiteral("plansLoading"));
    auto *placeholders = new QVBoxLayout(_loadingBlock);
    placeholders->setContentsMargins(0, 0, 0, 0);
    placeholders->setSpacing(10);
    for (int i = 0; i < 3; ++i) {
        auto *box = new QFrame(_loadingBlock);
        box->setFixedHeight(108);
        box->setStyleSheet(QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 16px; }")
                               .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
        auto *center = new QHBoxLayout(box);
        center->addWidget(new BusyIndicator(22, primaryColor(), box), 0, Qt::AlignCenter);
        placeholders->addWidget(box);
    }
    column->addWidget(_loadingBlock);
    _grid = new _PlanGrid(content);
    // Connected before the cards are first built, because filling the grid can already emit this
    // signal.
    connect(_grid, &_PlanGrid::layoutChanged, this, [this] { refreshCards(); });
    column->addWidget(_grid);
    column->addSpacing(22);

    // Payment methods.
    column->addWidget(label(QStringLiteral("Способ оплаты"), 14, 700, textPrimary(), content, QStringLiteral("methodsTitle")));
    column->addSpacing(10);
    _methodRow = new QWidget(content);
    _methodRow->setObjectName(QStringLiteral("methodRow"));
    auto *methods = new QHBoxLayout(_methodRow);
    methods->setContentsMargins(0, 0, 0, 0);
    methods->setSpacing(8);
    for (const _PaymentMethod &method : _PaymentMethod::all()) {
        auto *button = new _MethodButton(method, _methodRow);
        connect(button, &QAbstractButton::clicked, this, [this, id = method.id] { chooseMethod(id); });
        methods->addWidget(button, 1);
        _methods << button;
    }
    // The row's width decides whether subtitles fit, and the filter lets the screen see its
    // resizes without a subclass.
    _methodRow->installEventFilter(this);
    column->addWidget(_methodRow);
    column->addSpacing(22);

    // Features.
    auto *features = new QFrame(content);
    features->setObjectName(QStringLiteral("featureList"));
    features->setStyleSheet(QStringLiteral("QFrame#featureList { background: %1; border: 1px solid %2; border-radius: 16px; }")
                                .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *featureColumn = new QVBoxLayout(features);
    featureColumn->setContentsMargins(16, 6, 16, 6);
    featureColumn->setSpacing(0);
    const QList<std::pair<QString, QString>> rows = {
        {QStringLiteral("all_inclusive"), QStringLiteral("Безлимитный трафик")},
        {QStringLiteral("public"), QStringLiteral("Все быстрые и запасные входы")},
        {QStringLiteral("autorenew"), QStringLiteral("Срок добавится к текущему доступу")},
    };
    for (int i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            auto *divider = new QFrame(features);
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(css(VelinorColors::border())));
            featureColumn->addWidget(divider);
        }
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 10, 0, 10);
        row->setSpacing(12);
        auto *icon = new QLabel(features);
        icon->setPixmap(VelinorIcons::pixmap(rows[i].first, 20, VelinorColors::cyan(), devicePixelRatioF()));
        icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        row->addWidget(icon);
        auto *text = label(rows[i].second, 14, 500, textPrimary(), features);
        // Setting a style sheet replaces the old one, so the border rule is appended to what the
        // label already has.
        text->setStyleSheet(text->styleSheet() + QStringLiteral(" border: none;"));
        row->addWidget(text, 1);
        featureColumn->addLayout(row);
    }
    column->addWidget(features);
    column->addStretch(1);

    // Bottom bar with the pay button.
    auto *bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("plansBottomBar"));
    bottom->setAttribute(Qt::WA_StyledBackground);
    bottom->setStyleSheet(QStringLiteral("QWidget#plansBottomBar { background: %1; border-top: 1px solid %2; }")
                              .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *bar = new QHBoxLayout(bottom);
    bar->setContentsMargins(20, 12, 20, 12);
    _payButton = new QPushButton(bottom);
    _payButton->setObjectName(QStringLiteral("payButton"));
    _payButton->setCursor(Qt::PointingHandCursor);
    _payButton->setMinimumHeight(52);
    _payButton->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 14px;"
                       " font-size: 16px; font-weight: 700; padding: 0 24px; }"
                       " QPushButton:disabled { background: %2; color: %3; }")
            .arg(css(primaryColor()), css(VelinorColors::surfaceLight()), css(VelinorColors::textMuted())));
    auto *payLayout = new QHBoxLayout(_payButton);
    payLayout->setContentsMargins(18, 0, 18, 0);
    _paySpinner = new BusyIndicator(18, Qt::white, _payButton);
    _paySpinner->setObjectName(QStringLiteral("paySpinner"));
    _paySpinner->hide();
    payLayout->addWidget(_paySpinner, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // Holds the spinner at the left edge; the button paints its own text centred, independently of
    // this layout.
    payLayout->addStretch(1);
    connect(_payButton, &QPushButton::clicked, this, [this] { detachLogged(_pay(), "plans.pay"); });
    bar->addWidget(_payButton);
    page->addWidget(bottom);

    // The cards must exist before the state is shown; the remaining calls bring the other widgets
    // in line with the initial fields.
    rebuildCards();
    refreshMethods();
    refreshPayButton();
    refreshLoading();
}

PlansScreen::~PlansScreen() = default;

void PlansScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A widget gets a show event each time it reappears, but the automatic load runs only for the
    // first; later loads come from the refresh button.
    if (_started)
        return;
    _started = true;
    detachLogged(_loadPlans(), "plans.load_plans");
}

_PlanCard *PlansScreen::planCard(const QString &id) const
{
    for (_PlanCard *card : _grid->cards())
        if (card->plan().id == id)
            return card;
    return nullptr;
}

_MethodButton *PlansScreen::methodButton(const QString &id) const
{
    // Relies on the object name set in the _MethodButton constructor; refreshMethods builds the
    // same name, so the prefix must change in all three places.
    return findChild<_MethodButton *>(QStringLiteral("methodButton_") + id);
}

// The method sets the currency, so card prices, savings and the pay button's amount all have to be
// refreshed along with the buttons.
void PlansScreen::chooseMethod(const QString &id)
{
    _method = id;
    refreshMethods();
    refreshCards();
    refreshPayButton();
}

// Copies the matching plan into _selected; an id that is not in _plans leaves the selection as it
// was.
void PlansScreen::selectPlan(const QString &id)
{
    for (const PlanModel &plan : std::as_const(_plans)) {
        if (plan.id == id) {
            _selected = plan;
            break;
        }
    }
    refreshCards();
    refreshPayButton();
}

// Makes new cards from _plans. _plans and _selected must already agree, because the refresh at the
// end marks the selected card by id.
void PlansScreen::rebuildCards()
{
    QList<_PlanCard *> cards;
    for (const PlanModel &plan : std::as_const(_plans)) {
        auto *card = new _PlanCard(plan, _grid);
        connect(card, &QAbstractButton::clicked, this, [this, id = plan.id] { selectPlan(id); });
        cards << card;
    }
    _grid->setCards(cards);
    refreshCards();
}

void PlansScreen::refreshCards()
{
    const PlanModel reference = _referencePlan(_plans);
    const bool two = _grid->twoPerRow();
    for (_PlanCard *card : _grid->cards())
        card->setState(_method, reference, _selected && _selected->id == card->plan().id, two);
}

void PlansScreen::refreshMethods()
{
    for (_MethodButton *button : std::as_const(_methods))
        button->setChosen(button->objectName() == QStringLiteral("methodButton_") + _method);
}

void PlansScreen::refreshPayButton()
{
    // The amount comes from the same _priceFor as the cards, so button and card show the same
    // figure.
    _payButton->setText(QStringLiteral("Оплатить ") + (_selected ? _priceFor(*_selected, _method) : QStringLiteral("-")));
    _payButton->setEnabled(!_paying && _selected.has_value());
    _paySpinner->setVisible(_paying);
}

// _loadPlans clears _loading but never sets it, so a reload from the refresh button leaves the
// current cards visible instead of bringing the placeholders back.
void PlansScreen::refreshLoading()
{
    _loadingBlock->setVisible(_loading);
    _grid->setVisible(!_loading);
    _refresh->setEnabled(!_loading);
}

bool PlansScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _methodRow && event->type() == QEvent::Resize) {
        const bool subtitles = _methodRow->width() >= kSubtitleFrom;
        for (_MethodButton *button : std::as_const(_methods))
            button->setShowSubtitle(subtitles);
    }
    // The event is only observed; passing it on lets the row lay out its buttons as usual.
    return QWidget::eventFilter(watched, event);
}

// Fetches the plans and replaces the list, the selection and the cards. An error counts as an
// empty reply, so after a failed reload the built-in plans are shown, even if fetched ones were
// there before.
QCoro::Task<> PlansScreen::_loadPlans()
{
    QPointer<PlansScreen> self(this);
    QList<PlanModel> reply;
    try {
        reply = co_await _api.getPlans();
    } catch (...) {
        reply.clear();
    }
    // The screen may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!self)
        co_return;
    QList<PlanModel> kept = _keptPlans(reply);
    // Taken before _selected is overwritten, so that the user's choice carries over when the new
    // list still has that id.
    const std::optional<QString> currentId = _selected ? std::optional<QString>(_selected->id) : std::nullopt;
    _selected = _selectInitialPlan(kept, currentId);
    _plans = kept.isEmpty() ? _fallbackPlans() : kept;
    _loading = false;
    rebuildCards();
    refreshLoading();
    refreshPayButton();
}

// Requests an invoice for the selected plan and opens the payment route with it. A failed request
// does not stop the flow: the route then gets the support bot link and the id "demo".
QCoro::Task<> PlansScreen::_pay()
{
    if (!_selected || _paying)
        co_return;
    QPointer<PlansScreen> self(this);
    // Set before the first wait, so a second click during the request returns at the check above.
    _paying = true;
    refreshPayButton();
    // Cards and method buttons stay clickable during the request; the copies keep the invoice,
    // method and days passed on consistent with each other.
    const PlanModel plan = *_selected;
    const QString method = _method;
    Invoice invoice{supportBotLink(), QStringLiteral("demo")};
    try {
        const std::optional<Json> reply = co_await _api.createInvoice(method, plan.id);
        invoice = _invoiceFrom(reply);
    } catch (...) {
        invoice = Invoice{supportBotLink(), QStringLiteral("demo")};
    }
    if (!self)
        co_return;
    const QVariantMap extra{{QStringLiteral("url"), invoice.url},
                            {QStringLiteral("invoice_id"), invoice.invoiceId},
                            {QStringLiteral("method"), method},
                            {QStringLiteral("days"), int(qBound<qint64>(0, plan.days, qint64(std::numeric_limits<int>::max())))}};
    try {
        co_await appRouter().go(QStringLiteral("/payment"), extra);
    } catch (...) {
    }
    // A second check is needed because navigating is another wait during which the screen can be
    // destroyed.
    if (!self)
        co_return;
    self->_paying = false;
    self->refreshPayButton();
}
