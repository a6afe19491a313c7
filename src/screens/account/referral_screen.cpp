/*
 * Fills one scrolling column in two stages: a spinner while the figures are being fetched, then a
 * banner, two figures and the invitation link. The first show starts load(), which stores the
 * reply, or nothing when the request fails, and has rebuild() lay the column out again. The static
 * readers turn the stored reply into values and fall back one by one, so a failed request still
 * ends in a complete page. The copy button asks the same reader as the link label, so both use the
 * same text.
 */
#include "screens/account/referral_screen.h"

#include "core/async_tasks.h"
#include "core/theme.h"
#include "models/account_models.h"
#include "platform/clipboard.h"
#include "screens/account/account_widgets.h"
#include "widgets/busy_indicator.h"
#include "services/api_service.h"
#include "widgets/snack_bar.h"
#include "widgets/velinor_icons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

using namespace AccountUi;
using namespace std::chrono_literals;

namespace {

// Folds four cases into one null result: no reply, a reply that is not an object, a missing key
// and a JSON null. The pointer leads into `data`, so it must not be kept once that reply is
// replaced.
const Json *dataMember(const std::optional<Json> &data, const char *key)
{
    if (!data || !data->is_object())
        return nullptr;
    const auto it = data->find(key);
    return it == data->end() || it->is_null() ? nullptr : &*it;
}

// Paints the gradient panel itself and leaves the texts to child labels laid out on top, which is
// why the gift label asks for a transparent background.
class Banner : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QBrush(VelinorColors::brandGradient()));
        p.drawRoundedRect(QRectF(rect()), 22, 22);
    }
};

// A value over its caption in a rounded card.
QWidget *statBox(const QString &value, const QString &caption, const QString &objectName, QWidget *parent)
{
    auto *box = new QFrame(parent);
    box->setObjectName(objectName);
    // The selector names this one box. QLabel derives from QFrame, so a bare QFrame rule would
    // also give both labels inside a border and a background.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 18px; }")
                           .arg(objectName, css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(4);
    auto *valueLabel = label(value, 26, 800, textPrimary(), box, QStringLiteral("statValue"));
    valueLabel->setAlignment(Qt::AlignCenter);
    // Appended to the sheet that label() has set, since a plain setStyleSheet() would discard it.
    valueLabel->setStyleSheet(valueLabel->styleSheet() + QStringLiteral(" border: none;"));
    auto *captionLabel = label(caption, 13, 500, VelinorColors::textSecondary(), box, QStringLiteral("statCaption"));
    captionLabel->setAlignment(Qt::AlignCenter);
    captionLabel->setStyleSheet(captionLabel->styleSheet() + QStringLiteral(" border: none;"));
    column->addWidget(valueLabel);
    column->addWidget(captionLabel);
    return box;
}

} // namespace

qint64 ReferralScreen::referralCount(const std::optional<Json> &data)
{
    // A null pointer is passed on as it is: the conversion helper is what supplies the default.
    return SubscriptionModel::_intFromJson(dataMember(data, "referral_count"));
}

double ReferralScreen::balanceRub(const std::optional<Json> &data)
{
    return WhitelistXhttpUsage::_doubleFromJson(dataMember(data, "balance_rub"));
}

// Trimming serves only the blank test. A link of three spaces falls back to the bot, while one
// with a leading space is returned with that space.
QString ReferralScreen::referralLink(const std::optional<Json> &data)
{
    const Json *link = dataMember(data, "referral_link");
    if (link && link->is_string()) {
        const QString text = QString::fromStdString(link->get<std::string>());
        if (!text.trimmed().isEmpty())
            return text;
    }
    return serviceBotLink();
}

ReferralScreen::ReferralScreen(QWidget *parent) : QWidget(parent), _api(ApiService::instance())
{
    setObjectName(QStringLiteral("referralScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget#referralScreen { background: %1; }").arg(css(VelinorColors::background())));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto *appBar = new QWidget(this);
    appBar->setObjectName(QStringLiteral("referralAppBar"));
    appBar->setFixedHeight(56);
    auto *bar = new QHBoxLayout(appBar);
    bar->setContentsMargins(20, 0, 20, 0);
    bar->addWidget(label(QStringLiteral("Реферальная программа"), 18, 700, textPrimary(), appBar,
                         QStringLiteral("referralTitle")));
    page->addWidget(appBar);

    auto *scroll = pageScrollArea(QString(), this);
    _content = pageContent(QStringLiteral("referralContent"));
    _body = new QVBoxLayout(_content);
    _body->setContentsMargins(20, 8, 20, 24);
    _body->setSpacing(16);
    scroll->setWidget(_content);
    page->addWidget(scroll, 1);
    // Needs _body and _content in place. _loading is still true here, so this call puts up the
    // spinner.
    rebuild();
}

ReferralScreen::~ReferralScreen() = default;

// _started allows one request per screen object. Hiding and showing the page again keeps the first
// result, also when that request failed.
void ReferralScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_started)
        return;
    _started = true;
    detachLogged(load(), "referral.load");
}

// The screen can be destroyed while the request is under way, so the reply goes into a local first
// and the members are touched only after the QPointer test.
QCoro::Task<> ReferralScreen::load()
{
    QPointer<ReferralScreen> self(this);
    std::optional<Json> data;
    try {
        data = co_await _api.getReferralMe();
    } catch (...) {
        // A failure is treated like an absent reply: the page leaves the spinner and shows the
        // readers' defaults, without an error message.
        data.reset();
    }
    if (!self)
        co_return;
    self->_data = std::move(data);
    // Has to change before rebuild(), which picks its layout by this flag and would otherwise draw
    // the spinner again.
    self->_loading = false;
    self->rebuild();
}

// Empties the column and builds it from _loading and _data alone, so it can be called again after
// either of them changes.
void ReferralScreen::rebuild()
{
    emptyLayout(_body);
    if (_loading) {
        auto *holder = new QWidget(_content);
        holder->setObjectName(QStringLiteral("referralLoading"));
        auto *centre = new QVBoxLayout(holder);
        centre->addStretch(1);
        centre->addWidget(new BusyIndicator(32, primaryColor(), holder), 0, Qt::AlignCenter);
        centre->addStretch(1);
        // The holder takes the whole spare height, and the equal stretches inside it keep the
        // spinner in the middle.
        _body->addWidget(holder, 1);
        return;
    }

    auto *banner = new Banner(_content);
    banner->setObjectName(QStringLiteral("referralBanner"));
    auto *bannerColumn = new QVBoxLayout(banner);
    bannerColumn->setContentsMargins(22, 22, 22, 22);
    bannerColumn->setSpacing(8);
    auto *gift = new QLabel(QStringLiteral("🎁"), banner);
    gift->setFont(makeFont(40));
    gift->setStyleSheet(QStringLiteral("background: transparent;"));
    bannerColumn->addWidget(gift);
    auto *heading = label(QStringLiteral("Приглашай друзей — получай бонусы"), 20, 800, Qt::white, banner,
                          QStringLiteral("referralHeading"));
    heading->setWordWrap(true);
    bannerColumn->addWidget(heading);
    auto *line = label(QStringLiteral("За каждого друга ты получаешь дни к подписке"), 14, 500,
                       withAlpha(Qt::white, 0.88), banner, QStringLiteral("referralLine"));
    line->setWordWrap(true);
    bannerColumn->addWidget(line);
    _body->addWidget(banner);
    // The three blocks start 100 ms apart and fade for 400 ms each, so the last one is fully
    // visible after 600 ms.
    fadeIn(banner, 0ms, 400ms);

    auto *stats = new QWidget(_content);
    stats->setObjectName(QStringLiteral("referralStats"));
    auto *statsRow = new QHBoxLayout(stats);
    statsRow->setContentsMargins(0, 0, 0, 0);
    statsRow->setSpacing(12);
    statsRow->addWidget(statBox(QString::number(referralCount(_data)), QStringLiteral("Друзей"),
                                QStringLiteral("statFriends"), stats), 1);
    // Kopecks are cut off, not rounded: 149.99 shows as 149, where formatting with no decimals
    // alone would give 150.
    statsRow->addWidget(statBox(QString::number(std::trunc(balanceRub(_data)), 'f', 0) + QStringLiteral(" ₽"),
                                QStringLiteral("Заработано"), QStringLiteral("statEarned"), stats), 1);
    _body->addWidget(stats);
    fadeIn(stats, 100ms, 400ms);

    auto *card = new QFrame(_content);
    card->setObjectName(QStringLiteral("referralLinkCard"));
    card->setStyleSheet(QStringLiteral("QFrame#referralLinkCard { background: %1; border: 1px solid %2; border-radius: 18px; }")
                            .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(18, 18, 18, 18);
    cardColumn->setSpacing(12);
    auto *cardTitle = label(QStringLiteral("Ваша ссылка"), 15, 700, textPrimary(), card, QStringLiteral("referralLinkTitle"));
    cardTitle->setStyleSheet(cardTitle->styleSheet() + QStringLiteral(" border: none;"));
    cardColumn->addWidget(cardTitle);
    auto *link = new QLabel(referralLink(_data), card);
    link->setObjectName(QStringLiteral("referralLink"));
    link->setFont(makeFont(13, 500));
    link->setWordWrap(true);
    // The text comes from the reply, and a label left on automatic format would render anything
    // that looks like markup.
    link->setTextFormat(Qt::PlainText);
    link->setTextInteractionFlags(Qt::TextSelectableByMouse);
    link->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 12px;"
                                       " padding: 12px; }")
                            .arg(css(VelinorColors::cyan()), css(VelinorColors::background()), css(VelinorColors::border())));
    cardColumn->addWidget(link);
    auto *copy = new QPushButton(QStringLiteral("Скопировать ссылку"), card);
    copy->setObjectName(QStringLiteral("referralCopy"));
    copy->setCursor(Qt::PointingHandCursor);
    copy->setIcon(VelinorIcons::icon(QStringLiteral("content_copy"), 18, Qt::white));
    copy->setIconSize(QSize(18, 18));
    copy->setMinimumHeight(48);
    copy->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 14px;"
                                       " font-size: 15px; font-weight: 700; padding: 0 18px; }")
                            .arg(css(primaryColor())));
    connect(copy, &QPushButton::clicked, this, &ReferralScreen::_copyLink);
    cardColumn->addWidget(copy);
    _body->addWidget(card);
    fadeIn(card, 200ms, 400ms);
    // Takes up the height left over, so the blocks stay at the top of a tall window.
    _body->addStretch(1);
}

void ReferralScreen::_copyLink()
{
    // The button exists only after loading has ended, so _data is final by now.
    Clipboard::setText(referralLink(_data));
    showSnackBar(this, QStringLiteral("✅ Реферальная ссылка скопирована"), 4s);
}
