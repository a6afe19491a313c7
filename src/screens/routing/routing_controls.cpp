/*
 * Builds and paints the widgets of the routing screen from values passed to their constructors,
 * and reports clicks back through std::function callbacks without changing a rule or a decision
 * itself. Route data ends in RouteBadge, whose static lookups for word, colour and icon also fill
 * the menu of RuleTile, so both describe a route alike. RuleTile and AppPreviewRow compose
 * AppAvatar, RouteBadge and elided labels, while PanelHeader sizes the action of a Panel from
 * hints such as those HeaderActionButton gives. After construction, ModeButton::setSelected and
 * AppAvatar::setIcon are the ways to alter what a control shows; another change of data needs a
 * new widget.
 */
#include "screens/routing/routing_controls.h"

#include "core/russian_plural.h"
#include "core/theme.h"
#include "services/theme_service.h"
#include "widgets/routing_paint.h"
#include "widgets/velinor_icons.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace routing_controls {

using namespace routing_paint;

namespace {

// The words must be lower case, because fallbackIconFor compares them with a lower-cased name; an
// entry written "Chrome" would never match. The icon is a plain Latin-1 literal that lives as long
// as the program.
struct NameRule {
    QStringList words;
    const char *icon;
};

} // namespace

// ---- AppAvatar ----

AppAvatar::AppAvatar(const QString &iconBase64, const QString &name, int size, QWidget *parent)
    : QWidget(parent), _name(name), _size(size)
{
    setObjectName(QStringLiteral("appAvatar"));
    setFixedSize(size, size);
    setIcon(iconBase64);
}

void AppAvatar::setIcon(const QString &iconBase64)
{
    // Spaces and line breaks are dropped at the two ends only. One inside the text still counts as
    // a decoding error below and leaves the avatar without an image.
    const QString trimmed = iconBase64.trimmed();
    if (trimmed.isEmpty()) {
        _image = QImage();
        update();
        return;
    }
    // Decoding stops at the first illegal character instead of skipping it, so damaged text is
    // rejected as a whole. Characters outside Latin-1 turn into '?', which is not a base64
    // character and is rejected too.
    const auto decoded = QByteArray::fromBase64Encoding(trimmed.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QImage image;
    if (decoded && !decoded.decoded.isEmpty())
        image.loadFromData(decoded.decoded);
    // Undecodable text, or bytes that are no image, leave no image.
    _image = image;
    // Both outcomes need a repaint: with a null image, paintEvent falls back to the pictogram or
    // the letter, so a failed decode also changes what is drawn.
    update();
}

QString AppAvatar::shownName() const
{
    // The result is never empty, which letter() relies on to have a character to cut. A name of
    // blanks becomes "App", matches no pictogram word and so ends as the letter "A" on the default
    // cyan.
    const QString trimmed = _name.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("App") : trimmed;
}

QString AppAvatar::letter() const
{
    const QString name = shownName();
    // Cutting at a grapheme boundary keeps an emoji or a letter with combining marks whole, where
    // left(1) could split a surrogate pair and draw a broken glyph. Upper-casing comes last and
    // may lengthen the text, as "ß" becomes "SS".
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    const qsizetype end = finder.toNextBoundary();
    return name.left(end > 0 ? end : 1).toUpper();
}

QString AppAvatar::fallbackIconFor(const QString &name)
{
    // The order of the rules matters, since the first rule with a matching word wins. "Windows
    // Terminal" contains both "terminal" and "windows" and gets "code", because that rule stands
    // before "window". The list is built once, on the first call, and shared by all avatars.
    static const QList<NameRule> rules = {
        {{QStringLiteral("chrome"), QStringLiteral("brave"), QStringLiteral("edge"), QStringLiteral("firefox"),
          QStringLiteral("browser")},
         "language"},
        {{QStringLiteral("telegram"), QStringLiteral("discord"), QStringLiteral("whatsapp")}, "forum"},
        {{QStringLiteral("steam"), QStringLiteral("game"), QStringLiteral("riot"), QStringLiteral("battle"),
          QStringLiteral("epic"), QStringLiteral("valorant"), QStringLiteral("minecraft")},
         "sports_esports"},
        {{QStringLiteral("code"), QStringLiteral("studio"), QStringLiteral("terminal")}, "code"},
        {{QStringLiteral("spotify"), QStringLiteral("music"), QStringLiteral("media")}, "play_circle"},
        {{QStringLiteral("windows"), QStringLiteral("explorer")}, "window"},
    };
    const QString lower = name.toLower();
    for (const NameRule &rule : rules) {
        for (const QString &word : rule.words) {
            // This is a substring test, so a word also matches inside a longer one: "browser"
            // finds "MyBrowser64.exe". Short words added to the table will catch more names than
            // intended.
            if (lower.contains(word))
                return QString::fromLatin1(rule.icon);
        }
    }
    // Empty tells paintEvent to draw the letter instead of a pictogram.
    return QString();
}

QColor AppAvatar::fallbackColorFor(const QString &name)
{
    // The colour is chosen apart from the icon, with groups of its own: "Discord" takes the
    // "forum" pictogram but the primary colour, and "Firefox" takes "language" but reaches the
    // default at the end.
    const QString lower = name.toLower();
    const auto any = [&lower](std::initializer_list<const char *> words) {
        return std::any_of(words.begin(), words.end(),
                           [&lower](const char *w) { return lower.contains(QLatin1String(w)); });
    };
    // This group returns the same colour as the default, yet it decides names that also match a
    // later group: "Edge Game Assist" stays cyan because "edge" is tested before "game".
    if (any({"telegram", "chrome", "edge", "brave"}))
        return VelinorColors::cyan();
    if (any({"steam", "game", "riot", "battle", "epic"}))
        return VelinorColors::success();
    if (any({"code", "discord"}))
        return primaryColor();
    return VelinorColors::cyan();
}

QString AppAvatar::fallbackIcon() const { return fallbackIconFor(shownName()); }
QColor AppAvatar::fallbackColor() const { return fallbackColorFor(shownName()); }

void AppAvatar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box = rect();
    const qreal radius = _size * 0.28;
    QPainterPath clip;
    clip.addRoundedRect(box, radius, radius);
    // The clip stays in force for the background, the image and the fallbacks alike, so a square
    // icon gets the same rounded corners as the plain box. A 34 pixel avatar has a radius of 9.52.
    p.setClipPath(clip);
    p.fillRect(box, VelinorColors::surfaceLight());
    if (!_image.isNull()) {
        // Scaling is done in device pixels so the icon stays sharp on a high-density screen. A
        // 100x50 image in a 34 pixel box at ratio 2 has a target of 68x68 and grows to 136x68,
        // covering the box with its shorter side.
        const QImage scaled = _image.scaled(box.size().toSize() * devicePixelRatioF(), Qt::KeepAspectRatioByExpanding,
                                            Qt::SmoothTransformation);
        QRectF source(QPointF(0, 0), scaled.size());
        const QSizeF target = box.size() * devicePixelRatioF();
        // Takes the centred part with the box's proportions, so the overflow is cut equally on
        // both sides. In the 136x68 case the source starts at x = 34 and is 68 wide.
        source = QRectF((scaled.width() - target.width()) / 2, (scaled.height() - target.height()) / 2,
                        target.width(), target.height());
        p.drawImage(box, scaled, source);
        return;
    }
    const QString icon = fallbackIcon();
    const QColor color = fallbackColor();
    if (!icon.isEmpty()) {
        // The inset is on each side: a box of 34 loses 7.48 per edge and leaves about 19 for the
        // pictogram.
        const qreal inset = _size * 0.22;
        VelinorIcons::paint(p, box.adjusted(inset, inset, -inset, -inset), icon, color);
        return;
    }
    p.setPen(color);
    p.setFont(makeFont(_size * 0.44, 700));
    p.drawText(box, Qt::AlignCenter, letter());
}

// ---- RouteBadge ----

RouteBadge::RouteBadge(CustomRoutingType type, const QString &label, QWidget *parent)
    : QWidget(parent), _type(type), _label(label)
{
    setObjectName(QStringLiteral("routeBadge"));
    setMaximumWidth(kMaxWidth);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setFixedHeight(26);
    // The badge lies on top of clickable parents, the route button of RuleTile and the whole
    // AppPreviewRow. Letting mouse events through makes a click on the pill reach them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QString RouteBadge::routeWord(CustomRoutingType type)
{
    switch (type) {
    case CustomRoutingType::proxy:
        return QStringLiteral("Через Velinor");
    case CustomRoutingType::direct:
        return QStringLiteral("Напрямую");
    case CustomRoutingType::block:
        return QStringLiteral("Блок");
    }
    // Reached only by a value outside the three enumerators, such as a number cast to the type.
    // The switch has no default, which lets a compiler warn when an enumerator is added without a
    // word here.
    return QString();
}

QColor RouteBadge::routeColor(CustomRoutingType type)
{
    switch (type) {
    case CustomRoutingType::proxy:
        return primaryColor();
    case CustomRoutingType::direct:
        return VelinorColors::success();
    case CustomRoutingType::block:
        return VelinorColors::error();
    }
    return primaryColor();
}

QString RouteBadge::routeIcon(CustomRoutingType type)
{
    switch (type) {
    case CustomRoutingType::proxy:
        return QStringLiteral("vpn_lock");
    case CustomRoutingType::direct:
        return QStringLiteral("north_east");
    case CustomRoutingType::block:
        return QStringLiteral("block");
    }
    return QString();
}

QString RouteBadge::text() const { return routeWord(_type) + QStringLiteral(" · ") + _label; }

// The left offset is padding 10, icon 14 and gap 5, the right one padding 10, so 39 pixels never
// go to text. sizeHint, minimumSizeHint and the icon position in paintEvent repeat these numbers
// and must change together with them.
QRectF RouteBadge::textRect() const { return QRectF(rect()).adjusted(10 + 14 + 5, 0, -10, 0); }

QString RouteBadge::shownText() const
{
    // Measures with the same font as sizeHint and paintEvent. If one of the three differed, a
    // badge at its preferred width could lose its end to an ellipsis or draw past its padding.
    return QFontMetricsF(makeFont(11.5, 600)).elidedText(text(), Qt::ElideRight, textRect().width());
}

QSize RouteBadge::sizeHint() const
{
    // The extra 1 and the rounding up keep a fractional text width from being elided at the
    // preferred size. A text of 120.3 gives 160.3, so 161, which leaves 122 for the text. Above
    // 260 the maximum wins and the text gets 221.
    const qreal content = 10 + 14 + 5 + QFontMetricsF(makeFont(11.5, 600)).horizontalAdvance(text()) + 10 + 1;
    return QSize(std::min(kMaxWidth, qCeil(content)), 26);
}

QSize RouteBadge::minimumSizeHint() const { return QSize(10 + 14 + 5 + 24 + 10, 26); }

void RouteBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = routeColor(_type);
    // Half a pixel is taken off each side because a pen of width 1 is centred on its path; this
    // way the border covers whole pixels and is not cut at the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(withAlpha(color, 0.35), 1));
    p.setBrush(withAlpha(color, 0.14));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    VelinorIcons::paint(p, QRectF(10, (height() - 14) / 2.0, 14, 14), routeIcon(_type), color);
    p.setPen(color);
    p.setFont(makeFont(11.5, 600));
    p.drawText(textRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

// ---- Panel ----

namespace {
// Lays the title and the action out in a row or a column by its own width.
class PanelHeader : public QWidget {
public:
    // Takes over the parentage of both widgets, so they are destroyed with the header. The action
    // may be null, in which case the title has the whole width.
    PanelHeader(QLabel *title, QWidget *action, QWidget *parent) : QWidget(parent), _title(title), _action(action)
    {
        setObjectName(QStringLiteral("panelHeader"));
        title->setParent(this);
        if (action)
            action->setParent(this);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    static constexpr int kPad = 16;
    bool wide(int w) const { return w >= Panel::kWideHeader; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        const int titleH = _title->sizeHint().height();
        const int actionH = _action ? _action->sizeHint().height() : 0;
        if (!_action)
            return titleH + 2 * kPad;
        // With a title of 20 and an action of 54, the wide header is 54 + 32 = 86 high and the
        // narrow one 20 + 10 + 54 + 32 = 116. The gap of 10 and the padding must agree with
        // place(), or the action would be cut or leave spare room.
        return (wide(w) ? std::max(titleH, actionH) : titleH + 10 + actionH) + 2 * kPad;
    }
    QSize sizeHint() const override { return QSize(Panel::kWideHeader, heightForWidth(Panel::kWideHeader)); }
    // A width of 0 counts as narrow, so the minimum height is that of the stacked form, the taller
    // one when there is an action.
    QSize minimumSizeHint() const override { return QSize(0, heightForWidth(0)); }

protected:
    void resizeEvent(QResizeEvent *) override { place(); }
    // Placing again on show picks up size hints of the title or action that changed while no
    // resize took place.
    void showEvent(QShowEvent *) override { place(); }

private:
    void place()
    {
        const int w = width();
        const int inner = std::max(0, w - 2 * kPad);
        const int titleH = _title->sizeHint().height();
        if (!_action) {
            _title->setGeometry(kPad, kPad, inner, titleH);
            return;
        }
        const QSize actionHint = _action->sizeHint();
        // An action without a maximum width fills the line when stacked, but keeps its hinted
        // width beside the title. For HeaderActionButton made with QWIDGETSIZE_MAX, a header of
        // 360 gives it 328, and one of 500 gives it 210. The outer min keeps an action from
        // running past the padding.
        const int actionW = std::min(inner, _action->maximumWidth() >= QWIDGETSIZE_MAX && !wide(w)
                                                ? inner
                                                : std::max(actionHint.width(), _action->minimumWidth()));
        const int actionH = actionHint.height();
        if (wide(w)) {
            const int rowH = std::max(titleH, actionH);
            // Both widgets are centred on the taller one, with 12 pixels between them. At a width
            // of 500 with an action of 210, the title is 468 - 210 - 12 = 246 wide and ends at
            // 262, and the action starts at 274.
            _title->setGeometry(kPad, kPad + (rowH - titleH) / 2, std::max(0, inner - actionW - 12), titleH);
            _action->setGeometry(kPad + inner - actionW, kPad + (rowH - actionH) / 2, actionW, actionH);
        } else {
            _title->setGeometry(kPad, kPad, inner, titleH);
            _action->setGeometry(kPad, kPad + titleH + 10, actionW, actionH);
        }
        // The height can lag behind after the form switches at 420 or a hint changes. Asking the
        // parent layout for a new pass only on a difference keeps this from repeating once the
        // height fits.
        if (height() != heightForWidth(w))
            updateGeometry();
    }
    QLabel *_title;
    QWidget *_action;
};
} // namespace

Panel::Panel(const QString &title, QWidget *action, QWidget *body, QWidget *parent)
    : QFrame(parent), _action(action), _body(body)
{
    setObjectName(QStringLiteral("routingPanel"));
    _title = new QLabel(title);
    _title->setObjectName(QStringLiteral("panelTitle"));
    _title->setFont(makeFont(16, 700));
    _title->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(VelinorTheme::cssColor(textPrimary())));
    // The title had no parent until now; the header adopts it together with the action.
    _header = new PanelHeader(_title, action, this);
    auto *divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("panelDivider"));
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(VelinorTheme::cssColor(VelinorColors::border())));
    auto *layout = new QVBoxLayout(this);
    // The margin of 1 keeps the header, divider and body off the border line that paintEvent draws
    // on the panel itself.
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    layout->addWidget(_header);
    layout->addWidget(divider);
    if (body) {
        body->setParent(this);
        layout->addWidget(body, 1);
    } else {
        // Without a body the stretch takes the spare height, holding the header and divider at the
        // top.
        layout->addStretch(1);
    }
}

// Tests the header, which is 2 narrower than the panel because of the margins: a panel of 422 is
// the first to have the wide form. The answer depends on width alone, also when there is no
// action.
bool Panel::actionBesideTitle() const { return _header->width() >= kWideHeader; }

void Panel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal radius = ThemeService::instance().currentTheme().cardRadius + 4;
    p.setPen(QPen(VelinorColors::border(), 1));
    p.setBrush(VelinorColors::surface());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// ---- HeaderActionButton ----

HeaderActionButton::HeaderActionButton(const QString &icon, const QString &title, const QString &subtitle,
                                       const QColor &accent, bool highlighted, std::optional<int> width,
                                       std::function<void()> onTap, QWidget *parent)
    : QAbstractButton(parent), _icon(icon), _title(title), _subtitle(subtitle), _accent(accent),
      _highlighted(highlighted), _onTap(std::move(onTap))
{
    setObjectName(QStringLiteral("headerActionButton"));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title + QStringLiteral(". ") + subtitle);
    const int w = width.value_or(kDefaultWidth);
    setFixedHeight(54);
    // The size limits set here also record the mode: sizeHint reads maximumWidth() to tell a
    // filling button from a fixed one, and PanelHeader reads it to decide whether to stretch the
    // action. Changing the maximum width later would change both answers.
    if (w >= QWIDGETSIZE_MAX) {
        setMinimumWidth(0);
        setMaximumWidth(QWIDGETSIZE_MAX);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(w);
    }
    connect(this, &QAbstractButton::clicked, this, [this] {
        // An empty callback is allowed and makes the button do nothing; calling an empty
        // std::function would throw.
        if (_onTap)
            _onTap();
    });
}

QSize HeaderActionButton::sizeHint() const
{
    return QSize(maximumWidth() >= QWIDGETSIZE_MAX ? kDefaultWidth : maximumWidth(), 54);
}

void HeaderActionButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The states add up: the highlight picks the base fill, then a press or hover mixes more
    // accent into it. Pressed is tested first, because a pressed button is normally under the
    // mouse as well and would otherwise show the weaker tint.
    QColor fill = _highlighted ? mix(VelinorColors::surface(), _accent, 0.16) : VelinorColors::surfaceLight();
    if (isDown())
        fill = mix(fill, _accent, 0.18);
    else if (underMouse())
        fill = mix(fill, _accent, 0.08);
    p.setPen(QPen(withAlpha(_accent, _highlighted ? 0.7 : 0.25), 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, 14, 14);
    // Sized so that both texts fit whole in the default width.
    const QRectF iconBox(10, (height() - 30) / 2.0, 30, 30);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(_accent, 0.16));
    p.drawRoundedRect(iconBox, 9, 9);
    VelinorIcons::paint(p, iconBox.adjusted(7, 7, -7, -7), _icon, _accent);
    const qreal x = iconBox.right() + 8;
    // At the default width of 210 the icon box ends at 40, the text starts at 48 and has 154
    // pixels. The lower bound of 0 avoids a negative width on a very narrow button.
    const QRectF textBox(x, 0, std::max<qreal>(0, width() - x - 8), height());
    const QFont titleFont = makeFont(13, 700);
    const QFont subFont = makeFont(11, 400);
    const qreal th = QFontMetricsF(titleFont).height();
    const qreal sh = QFontMetricsF(subFont).height();
    const qreal top = (height() - th - sh) / 2;
    p.setPen(_highlighted ? _accent : textPrimary());
    drawElided(p, QRectF(textBox.left(), top, textBox.width(), th), _title, titleFont);
    p.setPen(_highlighted ? withAlpha(_accent, 0.85) : VelinorColors::textMuted());
    drawElided(p, QRectF(textBox.left(), top + th, textBox.width(), sh), _subtitle, subFont);
}

// ---- ModeButton ----

ModeButton::ModeButton(const QString &title, const QString &subtitle, const QString &icon, const QColor &accent,
                       bool selected, std::optional<int> width, std::function<void()> onTap, QWidget *parent)
    : QAbstractButton(parent), _title(title), _subtitle(subtitle), _icon(icon), _accent(accent), _selected(selected),
      _selection(selected ? 1 : 0), _onTap(std::move(onTap))
{
    setObjectName(QStringLiteral("modeButton"));
    // Checkable so that the selection is exposed as the button's checked state. Since
    // nextCheckState is overridden to do nothing, a click does not toggle it; it changes through
    // setSelected, once the owner accepts the choice.
    setCheckable(true);
    setChecked(selected);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title + QStringLiteral(". ") + subtitle);
    setFixedSize(width.value_or(kDefaultWidth), 58);
    _animation = new QVariantAnimation(this);
    _animation->setDuration(180);
    // _selection runs from 0 to 1 and is the fade that paintEvent reads, while _selected holds the
    // target at once. During the 180 ms the two differ on purpose.
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _selection = v.toReal();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onTap)
            _onTap();
    });
}

void ModeButton::setSelected(bool selected)
{
    // Repeating the current state is harmless and does not restart a running fade.
    if (selected == _selected)
        return;
    _selected = selected;
    setChecked(selected);
    _animation->stop();
    // Starting from the value on show avoids a jump when the choice is reversed halfway:
    // deselected at 0.4, the button fades from 0.4 to 0.
    _animation->setStartValue(_selection);
    // The end values are written as doubles because QVariantAnimation interpolates between values
    // of one type, and the start value is a qreal.
    _animation->setEndValue(selected ? 1.0 : 0.0);
    _animation->start();
}

QSize ModeButton::sizeHint() const { return size(); }

void ModeButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset is half of the widest pen: the border grows from 1 to 1.5 with the selection, and
    // at 1.5 it reaches exactly to the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setPen(QPen(mix(VelinorColors::border(), _accent, _selection), 1 + 0.5 * _selection));
    // The inner mix is the fill of a fully selected button, 16 percent accent on the surface. The
    // outer one fades towards it, so a half-way fade shows about 8 percent.
    p.setBrush(mix(VelinorColors::surface(), mix(VelinorColors::surface(), _accent, 0.16), _selection));
    p.drawRoundedRect(r, 14, 14);
    const QRectF iconBox(10, (height() - 20) / 2.0, 20, 20);
    VelinorIcons::paint(p, iconBox, _icon, mix(VelinorColors::textMuted(), _accent, _selection));
    const qreal x = iconBox.right() + 8;
    const qreal w = std::max<qreal>(0, width() - x - 8);
    const QFont titleFont = makeFont(14, 700);
    const QFont subFont = makeFont(11, 400);
    const qreal th = QFontMetricsF(titleFont).height();
    const qreal sh = QFontMetricsF(subFont).height();
    const qreal top = (height() - th - sh) / 2;
    p.setPen(textPrimary());
    drawElided(p, QRectF(x, top, w, th), _title, titleFont);
    p.setPen(VelinorColors::textMuted());
    drawElided(p, QRectF(x, top + th, w, sh), _subtitle, subFont);
}

// ---- SavedRuleSetChip ----

namespace {
// A click surface that draws nothing, so the labels laid out inside it are all that is seen, while
// it still gives them a button's keyboard and accessibility behaviour.
class TapArea : public QAbstractButton {
public:
    TapArea(std::function<void()> onTap, QWidget *parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
            if (onTap)
                onTap();
        });
    }

protected:
    void paintEvent(QPaintEvent *) override {}
};

} // namespace

QString SavedRuleSetChip::countText(int rules)
{
    // The forms are passed in the order Russian uses after 1, 2 and 5.
    return russianCount(rules, QStringLiteral("правило"), QStringLiteral("правила"), QStringLiteral("правил"))
        + QStringLiteral(" · применить");
}

SavedRuleSetChip::SavedRuleSetChip(const SavedRoutingRuleSet &set, std::function<void()> onApply,
                                   std::function<void()> onDelete, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("savedRuleSetChip"));
    setFixedWidth(kWidth);
    setFixedHeight(52);
    const QColor cyan = VelinorColors::cyan();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 4, 6);
    row->setSpacing(8);
    auto *bookmark = new QLabel(this);
    bookmark->setPixmap(VelinorIcons::pixmap(QStringLiteral("bookmark"), 18, cyan, devicePixelRatioF()));
    bookmark->setFixedSize(18, 18);
    row->addWidget(bookmark);

    // Applying and deleting are sibling buttons, not one inside the other, so a click on the bin
    // cannot also apply the set.
    auto *apply = new TapArea(std::move(onApply), this);
    apply->setObjectName(QStringLiteral("applySet"));
    apply->setAccessibleName(set.name);
    auto *texts = new QVBoxLayout(apply);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    auto *name = new ElidedLabel(set.name, makeFont(13, 700), textPrimary(), apply);
    name->setObjectName(QStringLiteral("setName"));
    auto *count = new ElidedLabel(countText(int(set.rules.size())), makeFont(11, 400), cyan, apply);
    count->setObjectName(QStringLiteral("setCount"));
    // The labels cover the tap area, so they must let the mouse through for a click on the text to
    // apply the set.
    for (QLabel *l : {static_cast<QLabel *>(name), static_cast<QLabel *>(count)})
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(name);
    texts->addWidget(count);
    row->addWidget(apply, 1);

    auto *remove = makeIconButton(QStringLiteral("delete"), VelinorColors::textMuted(), QStringLiteral("Удалить набор"), this);
    remove->setObjectName(QStringLiteral("deleteSet"));
    connect(remove, &QToolButton::clicked, this, [onDelete = std::move(onDelete)] {
        if (onDelete)
            onDelete();
    });
    row->addWidget(remove);
}

void SavedRuleSetChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor cyan = VelinorColors::cyan();
    p.setPen(QPen(withAlpha(cyan, 0.35), 1));
    p.setBrush(mix(VelinorColors::surface(), cyan, 0.1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

// ---- RuleTile ----

QString RuleTile::shownLabel(const CustomRoutingRule &rule) { return rule.label.isEmpty() ? rule.value : rule.label; }

QString RuleTile::_targetSubtitle(const CustomRoutingRule &rule)
{
    switch (rule.target) {
    case CustomRoutingTarget::domain:
        return QStringLiteral("Домен");
    case CustomRoutingTarget::ip:
        return QStringLiteral("IP/CIDR");
    case CustomRoutingTarget::process:
        return rule.path.isEmpty() ? QStringLiteral("Приложение") : rule.path;
    }
    return QString();
}

QString RuleTile::subtitleFor(const CustomRoutingRule &rule)
{
    // Works as a pair with shownLabel so that the value is not shown twice. A domain rule for
    // example.com without a label has the title "example.com" and the subtitle "Домен"; with the
    // label "Work" it shows "Work" above "example.com". A process path therefore appears only when
    // the label is empty.
    return rule.label.isEmpty() ? _targetSubtitle(rule) : rule.value;
}

RuleTile::RuleTile(const CustomRoutingRule &rule, std::function<void(CustomRoutingType)> onRouteChange,
                   std::function<void()> onDelete, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("ruleTile"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 6, 6);
    row->setSpacing(10);
    const QString label = shownLabel(rule);
    // Both branches fill a box of 34x34, which keeps the titles of different rule kinds in one
    // column.
    if (rule.target == CustomRoutingTarget::process) {
        row->addWidget(new AppAvatar(rule.iconBase64, label, 34, this));
    } else {
        auto *icon = new QLabel(this);
        icon->setObjectName(QStringLiteral("ruleIcon"));
        icon->setFixedSize(34, 34);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(VelinorIcons::pixmap(rule.target == CustomRoutingTarget::domain ? QStringLiteral("language")
                                                                                        : QStringLiteral("dns"),
                                             22, VelinorColors::textMuted(), devicePixelRatioF()));
        row->addWidget(icon);
    }
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    _title = new ElidedLabel(label, makeFont(14, 600), textPrimary(), this);
    _title->setObjectName(QStringLiteral("ruleTitle"));
    _subtitle = new ElidedLabel(subtitleFor(rule), makeFont(12, 400), VelinorColors::textMuted(), this);
    _subtitle->setObjectName(QStringLiteral("ruleSubtitle"));
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);

    _routeButton = new QToolButton(this);
    _routeButton->setObjectName(QStringLiteral("ruleRouteButton"));
    _routeButton->setToolTip(QStringLiteral("Изменить маршрут"));
    _routeButton->setAccessibleName(QStringLiteral("Изменить маршрут"));
    _routeButton->setPopupMode(QToolButton::InstantPopup);
    _routeButton->setCursor(Qt::PointingHandCursor);
    // The style removes the button's frame, padding and menu arrow, so the badge laid over it is
    // its whole appearance.
    _routeButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"
                                               "QToolButton::menu-indicator { image: none; width: 0; }"));
    auto *badge = new RouteBadge(rule.type, QStringLiteral("Rule"), _routeButton);
    auto *badgeLayout = new QHBoxLayout(_routeButton);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    badgeLayout->addWidget(badge);
    // The button takes the badge's preferred size, so the pill shows its text uncut up to the
    // badge's limit of 260 and the click area matches it.
    _routeButton->setFixedSize(badge->sizeHint());
    auto *menu = new QMenu(_routeButton);
    for (CustomRoutingType type : {CustomRoutingType::proxy, CustomRoutingType::direct, CustomRoutingType::block}) {
        QAction *action = menu->addAction(VelinorIcons::icon(RouteBadge::routeIcon(type), 16, RouteBadge::routeColor(type)),
                                          RouteBadge::routeWord(type));
        action->setData(int(type));
        // The callback is copied into each of the three actions, so it cannot be moved here. It
        // runs for the current route as well, and the tile does not update its own badge: the new
        // route shows once the owner builds another tile.
        connect(action, &QAction::triggered, this, [onRouteChange, type] {
            if (onRouteChange)
                onRouteChange(type);
        });
    }
    _routeButton->setMenu(menu);
    row->addWidget(_routeButton);

    auto *remove = makeIconButton(QStringLiteral("delete"), VelinorColors::textMuted(), QStringLiteral("Удалить"), this);
    remove->setObjectName(QStringLiteral("ruleDelete"));
    connect(remove, &QToolButton::clicked, this, [onDelete = std::move(onDelete)] {
        if (onDelete)
            onDelete();
    });
    row->addWidget(remove);
}

// The casts hold because the constructor stores ElidedLabel objects in these QLabel fields;
// assigning a plain QLabel would make both getters undefined behaviour.
QString RuleTile::titleText() const { return static_cast<ElidedLabel *>(_title)->fullText(); }
QString RuleTile::subtitleText() const { return static_cast<ElidedLabel *>(_subtitle)->fullText(); }

// ---- AppPreviewRow ----

AppPreviewRow::AppPreviewRow(const RunningAppInfo &app, const RoutingDecision &decision, std::function<void()> onTap,
                             QWidget *parent)
    : QAbstractButton(parent), _onTap(std::move(onTap))
{
    setObjectName(QStringLiteral("appPreviewRow"));
    setCursor(Qt::PointingHandCursor);
    const QString name = app.displayName();
    setAccessibleName(name);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(10);
    auto *avatar = new AppAvatar(app.iconBase64, name, 34, this);
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(avatar);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = new ElidedLabel(name, makeFont(14, 600), textPrimary(), this);
    title->setObjectName(QStringLiteral("appName"));
    auto *process = new ElidedLabel(app.processName, makeFont(12, 400), VelinorColors::textMuted(), this);
    process->setObjectName(QStringLiteral("appProcess"));
    // The avatar, these labels and the badge all let the mouse through, which makes the row act as
    // one button. A child added later needs the same attribute, or clicks on it may not reach the
    // row.
    for (QLabel *l : {static_cast<QLabel *>(title), static_cast<QLabel *>(process)})
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(title);
    texts->addWidget(process);
    row->addLayout(texts, 1);
    // The badge pairs the route with the source of the decision, where RuleTile has a fixed word.
    row->addWidget(new RouteBadge(decision.type, decision.source, this));
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onTap)
            _onTap();
    });
}

// Replaces the hint the layout would give, so long names do not widen the row; they are elided
// instead. The height of 54 leaves room for the avatar of 34 and the margins of 8 above and below.
QSize AppPreviewRow::sizeHint() const { return QSize(360, 54); }

void AppPreviewRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = VelinorColors::surfaceLight();
    if (isDown())
        fill = mix(fill, primaryColor(), 0.14);
    else if (underMouse())
        fill = mix(fill, primaryColor(), 0.06);
    p.setPen(QPen(VelinorColors::border(), 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

} // namespace routing_controls
