/*
 * Builds the card that shows a subscription's main link with its QR, copy and share buttons, a
 * collapsed section of further keys and the QR plate. The constructor picks the main link once
 * through recommendedLink, and the subtitle, the buttons, the key list and the QR code follow from
 * that choice. Clicks are handed to the callbacks in Actions, so copying and sharing happen
 * outside the card. Whether the QR code shows is likewise told to the card, first by the
 * constructor and later through setQrShown; both end in updateQr, which sets the plate's
 * visibility.
 */
#include "screens/profile/subscription_keys_card.h"

#include "core/theme.h"
#include "screens/profile/profile_widgets.h"
#include "widgets/qr_code.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

using namespace profileui;


// ---- SubscriptionKeyButton ----

SubscriptionKeyButton::SubscriptionKeyButton(const QString &icon, const QString &label, std::function<void()> action,
                                             QWidget *parent)
    : QPushButton(label, parent)
{
    // An empty action means a disabled button. SubscriptionKeysCard relies on this by passing an
    // empty function while it has no link.
    const bool enabled = bool(action);
    setEnabled(enabled);
    setCursor(Qt::PointingHandCursor);
    // The icon colour is chosen once from the enabled state at construction, unlike the text and
    // border, which follow the style sheet's disabled rule.
    VelinorIcons::setButtonIcon(this, icon, 18, enabled ? primaryColor() : VelinorColors::textMuted());
    setMinimumHeight(38);
    setFont(makeFont(13, 600));
    setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %2;"
                                 " border-radius: 12px; padding: 6px 14px; }"
                                 "QPushButton:hover { background: %3; }"
                                 "QPushButton:disabled { color: %4; border-color: %5; }")
                      .arg(css(textPrimary()), css(withAlpha(primaryColor(), 0.6)), css(withAlpha(primaryColor(), 0.12)),
                           css(VelinorColors::textMuted()), css(VelinorColors::border())));
    // Calling an empty std::function throws, so the click is connected only when there is
    // something to call.
    if (enabled)
        connect(this, &QPushButton::clicked, this, [action] { action(); });
}

// ---- SubscriptionKeyActionCard ----

SubscriptionKeyActionCard::SubscriptionKeyActionCard(const QString &label, const QString &link, const QString &icon,
                                                     std::function<void()> action, QWidget *parent)
    : QAbstractButton(parent), _label(label), _link(link), _icon(icon)
{
    setFixedWidth(kWidth);
    setCursor(Qt::PointingHandCursor);
    // The label is painted by hand and may be cut, so its full text is also given to assistive
    // tools and the tooltip.
    setAccessibleName(label);
    setToolTip(label);
    connect(this, &QAbstractButton::clicked, this, [this, action] {
        // A tile without a link or an action ignores the click but looks the same. The action
        // takes no argument, so it must already hold whatever it needs.
        if (!_link.isEmpty() && action)
            action();
    });
}

// Paints the tile from two ends: the icon square is fixed near the top, and up to two lines of
// label are stacked upwards from the bottom edge. The height comes from whoever places the tile,
// so a smaller one brings the text closer to the icon.
void SubscriptionKeyActionCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the one-pixel outline on whole pixels and keeps it inside the
    // widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(underMouse() ? withAlpha(primaryColor(), 0.7) : VelinorColors::border(), 1));
    p.setBrush(VelinorColors::surfaceLight());
    p.drawRoundedRect(box, 14, 14);

    const QRectF square(12, 10, 30, 30);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(primaryColor(), 0.15));
    p.drawRoundedRect(square, 8, 8);
    VelinorIcons::paint(p, square.adjusted(6, 6, -6, -6), _icon, primaryColor());

    const QFont f = makeFont(12, 600);
    const QFontMetrics metrics(f);
    const int textWidth = width() - 24;
    QStringList lines;
    QTextLayout layout(_label, f);
    layout.beginLayout();
    while (lines.size() < 2) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(textWidth);
        // The second line receives the whole rest of the label, so an ellipsis appears when it
        // does not fit; the first line ends where the layout broke it.
        if (lines.size() == 1)
            lines << metrics.elidedText(_label.mid(line.textStart()), Qt::ElideRight, textWidth);
        else
            lines << _label.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    p.setFont(f);
    p.setPen(textPrimary());
    // Counts up from the bottom so that a one-line label sits on the lower row. At a height of 88
    // and a line spacing of 16, two lines start at 46 and one line at 62, both below the icon
    // square, which ends at 40.
    int y = height() - 10 - int(lines.size()) * metrics.lineSpacing();
    for (const QString &line : lines) {
        p.drawText(QRect(12, y, textWidth, metrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
}

// ---- ExpandableSection ----

namespace {
// A clickable row sized by its layout (the subtitle may wrap).
class SectionHeader : public QAbstractButton {
public:
    explicit SectionHeader(QWidget *parent) : QAbstractButton(parent) {}

protected:
    // QAbstractButton leaves painting to its subclasses, so an override is required. It is empty
    // because the child labels draw the row.
    void paintEvent(QPaintEvent *) override {}
};
} // namespace

// Takes over the content widget as its child and starts collapsed. The header is a button that
// holds the title, subtitle and chevron, so a click anywhere on that row toggles the section.
ExpandableSection::ExpandableSection(const QString &title, const QString &subtitle, QWidget *content, QWidget *parent)
    : QFrame(parent), _content(content)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto *header = new SectionHeader(this);
    header->setObjectName(QStringLiteral("expandableHeader"));
    header->setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 4, 0, 4);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(title, makeFont(14, 600), textPrimary(), header));
    auto *sub = label(subtitle, makeFont(12), VelinorColors::textMuted(), header);
    sub->setWordWrap(true);
    texts->addWidget(sub);
    row->addLayout(texts, 1);
    _chevron = new QLabel(header);
    _chevron->setFixedSize(22, 22);
    row->addWidget(_chevron);
    // Must run after the title, subtitle and chevron exist: labels found here let the mouse
    // through, so the click lands on the header. A label added later would need the same
    // attribute.
    for (QLabel *l : header->findChildren<QLabel *>())
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    _header = header;
    column->addWidget(header);

    content->setParent(this);
    column->addWidget(content);
    connect(header, &QAbstractButton::clicked, this, [this] { setExpanded(!_expanded); });
    // Comes last because setExpanded uses both the content and the chevron. It also draws the
    // chevron for the first time.
    setExpanded(false);
}

void ExpandableSection::setExpanded(bool expanded)
{
    _expanded = expanded;
    _content->setVisible(expanded);
    QPixmap chevron = VelinorIcons::pixmap(QStringLiteral("expand_more"), 22, VelinorColors::textMuted(),
                                           devicePixelRatioF());
    // The same icon serves both states; half a turn makes it point up and keeps its 22 by 22 size.
    if (expanded)
        chevron = chevron.transformed(QTransform().rotate(180));
    _chevron->setPixmap(chevron);
}

// ---- SubscriptionKeysCard ----

QString SubscriptionKeysCard::recommendedLink(const std::optional<SubscriptionModel> &subscription)
{
    // No subscription gives an empty link, the same result as a subscription whose link has not
    // been filled in.
    if (!subscription)
        return QString();
    if (usesUnifiedProfile(*subscription))
        return subscription->advancedUnifiedProfileLink;
    return subscription->subLink;
}

// Both the flag and a non-empty link are needed, so an enabled profile whose link is still empty
// falls back to subLink. The card's subtitle uses this same test and therefore always names the
// profile whose link is shown.
bool SubscriptionKeysCard::usesUnifiedProfile(const SubscriptionModel &subscription)
{
    return subscription.advancedProfileEnabled && !subscription.advancedUnifiedProfileLink.isEmpty();
}

// Gathers the keys offered besides the main link. The order of the add calls is the order of the
// tiles, and a key whose condition fails leaves no gap.
QList<SubscriptionKeysCard::FurtherKey> SubscriptionKeysCard::furtherKeys(const SubscriptionModel &s)
{
    const QString main = recommendedLink(s);
    QList<FurtherKey> keys;
    const auto add = [&keys](bool shown, const char *label, const QString &link, const char *icon) {
        if (shown)
            keys << FurtherKey{QString::fromUtf8(label), link, QString::fromLatin1(icon)};
    };
    // The basic key is listed only when the unified profile has taken its place as the main link.
    // With a unified link U and a subLink S, the main link is U and S gets a tile; without U, S is
    // the main link and is not repeated.
    add(!s.subLink.isEmpty() && s.subLink != main, "Базовый ключ", s.subLink, "key");
    // The two advanced links depend on the flag as well, so links still present in the model stay
    // hidden once the profile is switched off.
    add(s.advancedProfileEnabled && !s.advancedProfileLink.isEmpty(), "Velinor Next: WebSocket",
        s.advancedProfileLink, "auto_awesome");
    add(s.advancedProfileEnabled && !s.advancedRealityProfileLink.isEmpty(), "Velinor Next: TCP Reality",
        s.advancedRealityProfileLink, "shield");
    // Compared with subLink, not with the main link: subLink is already on the card either as the
    // main link or as the basic key, so an equal link would be a duplicate. The automatic choice
    // key below follows the same rule.
    add(!s.hiddifyMobileLink.isEmpty() && s.hiddifyMobileLink != s.subLink, "Hiddify: РФ напрямую",
        s.hiddifyMobileLink, "alt_route");
    add(!s.happRoutingLink.isEmpty(), "Happ: белый список", s.happRoutingLink, "shield");
    add(!s.obsTwitchLink.isEmpty(), "Стрим-ключ", s.obsTwitchLink, "live_tv");
    add(!s.happObsRoutingLink.isEmpty(), "Happ: стримы", s.happObsRoutingLink, "input");
    add(!s.mobileRescueLink.isEmpty() && s.mobileRescueLink != s.subLink, "Автовыбор", s.mobileRescueLink,
        "health_and_safety");
    return keys;
}

SubscriptionKeysCard::SubscriptionKeysCard(const SubscriptionModel &subscription, bool qrShown, Actions actions,
                                           QWidget *parent)
    : QFrame(parent), _mainLink(recommendedLink(subscription)), _qrShown(qrShown)
{
    setObjectName(QStringLiteral("subscriptionKeysCard"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QFrame#subscriptionKeysCard { background: %1; border: 1px solid %2;"
                                 " border-radius: 20px; }")
                      .arg(css(VelinorColors::surface()), css(VelinorColors::border())));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);

    auto *heading = new QHBoxLayout;
    heading->setSpacing(12);
    heading->addWidget(iconSquare(QStringLiteral("key"), primaryColor(), 40, 22, this), 0, Qt::AlignTop);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(label(QStringLiteral("Ключ для подключения"), makeFont(16, 700), textPrimary(), this));
    auto *subtitle = label(usesUnifiedProfile(subscription) ? QStringLiteral("Velinor Next · единый профиль")
                                                            : QStringLiteral("Основной профиль Velinor"),
                           makeFont(12), VelinorColors::textMuted(), this);
    subtitle->setObjectName(QStringLiteral("subscription-key-subtitle"));
    titles->addWidget(subtitle);
    heading->addLayout(titles, 1);
    column->addLayout(heading);

    // Decides the whole look of the upper part: without a link, the label shows a placeholder in
    // the ordinary font and the three buttons are created disabled.
    const bool hasLink = !_mainLink.isEmpty();
    auto *link = new ClampedLabel(hasLink ? _mainLink : QStringLiteral("Ключ загружается..."), 2, this);
    link->setObjectName(QStringLiteral("subscription-key-link"));
    // A link has no spaces to break at, so it may wrap at any character and fill both lines before
    // it is cut.
    link->setBreakAnywhere(true);
    link->setFont(hasLink ? monospaceFont(12) : makeFont(13));
    link->setContentsMargins(12, 10, 12, 10);
    link->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; }")
                            .arg(css(hasLink ? VelinorColors::textSecondary() : VelinorColors::textMuted()),
                                 css(VelinorColors::surfaceLight())));
    column->addWidget(link);

    // The row is the buttons' parent from the start, and setQrShown later finds it again through
    // the QR button's parent.
    auto *buttons = new WrapRow(8, this);
    _qrButton = new SubscriptionKeyButton(QStringLiteral("qr_code"),
                                          qrShown ? QStringLiteral("Скрыть QR") : QStringLiteral("QR-код"),
                                          hasLink ? actions.toggleQr : std::function<void()>(), buttons);
    _qrButton->setObjectName(QStringLiteral("subscription-key-qr"));
    auto *copy = new SubscriptionKeyButton(QStringLiteral("content_copy"), QStringLiteral("Скопировать"),
                                           hasLink ? actions.copyMain : std::function<void()>(), buttons);
    copy->setObjectName(QStringLiteral("subscription-key-copy"));
    auto *share = new SubscriptionKeyButton(QStringLiteral("share"), QStringLiteral("Поделиться"),
                                            hasLink ? actions.shareMain : std::function<void()>(), buttons);
    share->setObjectName(QStringLiteral("subscription-key-share"));
    buttons->add(_qrButton);
    buttons->add(copy);
    buttons->add(share);
    column->addWidget(buttons);

    const QList<FurtherKey> further = furtherKeys(subscription);
    // A subscription without further keys gets no section at all, so no empty heading is left on
    // the card.
    if (!further.isEmpty()) {
        auto *scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("subscription-advanced-keys-row"));
        scroll->setFrameShape(QFrame::NoFrame);
        // Lets the strip grow to the width of the viewport. The stretch at its end then takes up
        // the spare room and keeps a few tiles at the left; with more tiles than fit, the row
        // scrolls sideways.
        scroll->setWidgetResizable(true);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        screen_kit::transparentViewport(scroll);
        // The desktop has no text scale factor of its own, so the row keeps its base height.
        constexpr int kRowHeight = 88;
        auto *strip = new QWidget;
        strip->setStyleSheet(QStringLiteral("background: transparent;"));
        auto *row = new QHBoxLayout(strip);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        for (const FurtherKey &key : further) {
            // The click can come long after the constructor has returned, so the tile's action
            // holds its own copies of the callback and the key instead of referring to the
            // parameter and the local list.
            auto copyLink = actions.copyLink;
            auto *tile = new SubscriptionKeyActionCard(key.label, key.link, key.icon, [copyLink, key] {
                if (copyLink)
                    copyLink(key.link, key.label);
            }, strip);
            tile->setFixedHeight(kRowHeight);
            row->addWidget(tile);
        }
        row->addStretch(1);
        scroll->setWidget(strip);
        // Leaves room for the horizontal scroll bar below the tiles so that it does not cover
        // them. With a bar 12 high, the area is 88 + 12 + 2 = 102.
        scroll->setFixedHeight(kRowHeight + scroll->horizontalScrollBar()->sizeHint().height() + 2);
        // The scroll area was created without a parent; the section adopts it here, and the
        // section itself belongs to the card.
        auto *section = new ExpandableSection(QStringLiteral("Расширенные настройки"),
                                              QStringLiteral("Ключи для сторонних клиентов и особых сценариев"),
                                              scroll, this);
        section->setObjectName(QStringLiteral("subscription-advanced-keys"));
        column->addWidget(section);
    }

    _qrPlate = new QFrame(this);
    _qrPlate->setObjectName(QStringLiteral("subscription-key-qr-plate"));
    _qrPlate->setAttribute(Qt::WA_StyledBackground);
    // The plate is white under any theme, because scanners need a light ground around the dark
    // modules. Its margins of 10 around a code of 220 make it 240 on a side.
    _qrPlate->setStyleSheet(
        QStringLiteral("QFrame#subscription-key-qr-plate { background: white; border-radius: 16px; }"));
    auto *plate = new QVBoxLayout(_qrPlate);
    plate->setContentsMargins(10, 10, 10, 10);
    _qr = new QrCodeView(_qrPlate);
    _qr->setObjectName(QStringLiteral("subscription-key-qr-code"));
    _qr->setFixedSize(220, 220);
    plate->addWidget(_qr);
    column->addWidget(_qrPlate, 0, Qt::AlignHCenter);
    // Needs both the plate and the code view, so it runs once they are built. It applies the
    // initial qrShown value.
    updateQr();
}

// Applies a state decided by the caller; the button's click goes to actions.toggleQr and does not
// change the card by itself. Calling it again with the same value is harmless.
void SubscriptionKeysCard::setQrShown(bool shown)
{
    _qrShown = shown;
    _qrButton->setText(shown ? QStringLiteral("Скрыть QR") : QStringLiteral("QR-код"));
    // The two captions differ in length, so the buttons are placed again and may wrap differently.
    if (auto *row = qobject_cast<WrapRow *>(_qrButton->parentWidget()))
        row->relayout();
    updateQr();
}

// The plate stays hidden while there is no main link, even if the QR code was asked for. The link
// is handed to the code view the first time it is to be seen; hiding leaves it there, so later
// toggles find the same text and skip that step.
void SubscriptionKeysCard::updateQr()
{
    const bool visible = _qrShown && !_mainLink.isEmpty();
    if (visible && _qr->text() != _mainLink)
        _qr->setText(_mainLink);
    _qrPlate->setVisible(visible);
}
