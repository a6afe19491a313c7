/*
 * Draws the selectable cards and quick tiles for routing presets, including each tile's background
 * motif. A preset is first turned into a PresetSpec holding its texts, icon, colours and list of
 * flows, and the painting code reads that spec. The shared button base handles clicks and runs a
 * fade between 0 and 1, which both paint handlers use to blend border, fill and state mark. Card
 * layout is worked out twice, once for the height and once for painting, from the same metrics, so
 * the two must change together. A click only calls the callback; the selected look changes through
 * setSelected.
 */
#include "widgets/routing_preset_card.h"

#include "core/theme.h"
#include "services/theme_service.h"
#include "widgets/routing_paint.h"
#include "widgets/velinor_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVariantAnimation>
#include <QtMath>
#include <atomic>

using namespace routing_paint;

namespace {

// Draws `text` in at most `maxLines` lines of `width`, the last one elided.
void drawWrapped(QPainter &p, const QRectF &box, const QString &text, const QFont &f, int maxLines)
{
    const QFontMetricsF fm(f);
    QTextLayout layout(text, f);
    // Lines can be created only between beginLayout and endLayout, so each line is drawn as soon
    // as it has been broken.
    layout.beginLayout();
    qreal y = box.top();
    for (int line = 0; line < maxLines; ++line) {
        // An invalid line means the text is used up, so a short text takes fewer than `maxLines`
        // lines.
        QTextLine textLine = layout.createLine();
        if (!textLine.isValid())
            break;
        // Setting the width is what breaks the line; textStart and textLength describe the final
        // line only after this call.
        textLine.setLineWidth(box.width());
        const QString rest = text.mid(textLine.textStart());
        const bool last = line == maxLines - 1;
        QString shown = last ? fm.elidedText(rest.simplified(), Qt::ElideRight, box.width())
                             : text.mid(textLine.textStart(), textLine.textLength());
        p.setFont(f);
        // Only the left, top and width of `box` are used. The height comes from the font, so a
        // caller may pass a box of height 0.
        p.drawText(QRectF(box.left(), y, box.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   shown.trimmed());
        y += fm.height();
    }
    layout.endLayout();
}

// The round mark at the end of a card or tile: a check when selected, else a chevron.
void drawStateMark(QPainter &p, const QRectF &box, const QColor &accent, qreal selection)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(mix(VelinorColors::border(), accent, selection), 1.2));
    p.setBrush(mix(VelinorColors::surfaceLight(), withAlpha(accent, 0.22), selection));
    p.drawEllipse(box.adjusted(0.6, 0.6, -0.6, -0.6));
    // The glyph takes the middle 60% of the circle's box, 20% being cut from each side.
    const QRectF glyph = box.adjusted(box.width() * 0.2, box.height() * 0.2, -box.width() * 0.2, -box.height() * 0.2);
    // The two glyphs fade one after the other and swap at 0.5, where both have alpha 0, so the
    // change does not jump. At 0.25 the chevron has alpha 0.5; at 0.75 the check has alpha 0.5.
    if (selection >= 0.5)
        VelinorIcons::paint(p, glyph, QStringLiteral("check"), withAlpha(accent, (selection - 0.5) * 2));
    else
        VelinorIcons::paint(p, glyph, QStringLiteral("chevron_right"),
                            withAlpha(VelinorColors::textMuted(), 1 - selection * 2));
    p.restore();
}

// Draws the preset's icon on a rounded, tinted square. Selection strengthens the tint: the
// border's alpha goes from 0.22 to 0.52 and the fill's from 0.12 to 0.26.
void drawIconBox(QPainter &p, const QRectF &box, const QString &icon, const QColor &accent, qreal selection,
                 qreal radius)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withAlpha(accent, 0.22 + 0.3 * selection), 1));
    p.setBrush(withAlpha(accent, 0.12 + 0.14 * selection));
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    // The inset comes from the width but is used on all four sides, so the box should be square. A
    // 40-pixel box gets an inset of 9.6 and a glyph of 20.8.
    const qreal inset = box.width() * 0.24;
    VelinorIcons::paint(p, box.adjusted(inset, inset, -inset, -inset), icon, accent);
    p.restore();
}

// Draws the background and border of a card or tile. At full selection the fill has moved 14% of
// the way to the accent and the border is 1.5 wide. The 0.75 inset is half of that width, so the
// stroke stays inside `rect` and is not cut off at the widget's edge.
void drawBox(QPainter &p, const QRectF &rect, const QColor &accent, qreal selection, qreal radius)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QColor plain = VelinorColors::surface();
    const QColor tinted = mix(plain, accent, 0.14);
    p.setBrush(mix(plain, tinted, selection));
    p.setPen(QPen(mix(VelinorColors::border(), accent, selection), 1 + 0.5 * selection));
    p.drawRoundedRect(rect.adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
    p.restore();
}

// The flow through the tunnel, which exists for any preset; without a lane label it falls back to
// a general wording.
PresetFlow vpnFlow(const RoutingPreset &preset)
{
    return {QStringLiteral("Через Velinor"), preset.vpnLaneLabel().value_or(QStringLiteral("по правилам")),
            PresetFlowTone::vpn};
}

// Empty when the preset has no direct lane label; flowsFor then leaves the row out.
std::optional<PresetFlow> directFlow(const RoutingPreset &preset)
{
    if (const auto label = preset.directLaneLabel())
        return PresetFlow{QStringLiteral("Напрямую"), *label, PresetFlowTone::direct};
    return std::nullopt;
}

// Builds the flows in order of importance. The order matters because a card shows only the first
// two or three: "work_ru" and "gaming" lead with direct traffic, "gaming_proxy" with the tunnel.
QList<PresetFlow> flowsFor(const RoutingPreset &preset)
{
    const QString &id = preset.id;
    QList<PresetFlow> flows;
    if (id == QLatin1String("work_ru") || id == QLatin1String("gaming")) {
        if (auto direct = directFlow(preset))
            flows << *direct;
        flows << vpnFlow(preset);
        return flows;
    }
    if (id == QLatin1String("gaming_proxy")) {
        flows << vpnFlow(preset);
        if (auto direct = directFlow(preset))
            flows << *direct;
        return flows;
    }
    // This preset returns early, so a direct or strict lane label on it is not shown.
    if (id == QLatin1String("round_robin"))
        return {PresetFlow{QStringLiteral("Авто"), QStringLiteral("лучший сервер"), PresetFlowTone::automatic},
                vpnFlow(preset)};
    flows << vpnFlow(preset);
    if (auto direct = directFlow(preset))
        flows << *direct;
    // These rows come last and are the first to be cut. A stable split preset with both a direct
    // and a strict label would have four flows, and its card would drop the strict one.
    if (id == QLatin1String(RoutingPreset::kStableSplitId) || id == QLatin1String(RoutingPreset::kWhiteListId)
        || id == QLatin1String("mobile_rescue"))
        flows << PresetFlow{QStringLiteral("Авто"), QStringLiteral("сервер"), PresetFlowTone::automatic};
    if (preset.strictLaneLabel())
        flows << PresetFlow{QStringLiteral("Строго"), QStringLiteral("без обходов"), PresetFlowTone::strict};
    return flows;
}

// Source of the spec identities. It is atomic so that specs built on different threads still get
// different numbers.
std::atomic<quint64> g_nextSpecIdentity{1};

constexpr int kAnimationMs = 180;

} // namespace

// ---- PresetSpec ----

PresetSpec PresetSpec::fromPreset(const RoutingPreset &preset)
{
    PresetSpec s;
    // Each call takes a new number, so two specs built from the same preset differ in `_identity`.
    s._identity = g_nextSpecIdentity++;
    s.id = preset.id;
    s.flows = flowsFor(preset);
    // Fills in the fixed texts of a built-in preset. Titles, badges and descriptions contain
    // Cyrillic and must be read as UTF-8; icon names are plain ASCII, for which Latin-1 is enough.
    const auto set = [&s](const char *title, const char *badge, const char *description, const char *icon,
                          QColor accent, QColor second) {
        s.title = QString::fromUtf8(title);
        s.badge = QString::fromUtf8(badge);
        s.description = QString::fromUtf8(description);
        s.icon = QString::fromLatin1(icon);
        s.accent = accent;
        s.secondColor = second;
    };
    // For the ids listed here the preset's own name and description are ignored. Colours are
    // written as 0xAARRGGBB, so the leading FF makes them opaque.
    const QString &id = preset.id;
    if (id == QLatin1String(RoutingPreset::kStableSplitId))
        set("Стабильный", "Velinor Next beta", "RU-сервисы и игры напрямую, остальное через Velinor.", "explore",
            QColor::fromRgba(0xFF4EC9A8), QColor::fromRgba(0xFF67B7FF));
    else if (id == QLatin1String("mobile_rescue"))
        set("Автовыбор", "Самый простой", "Подберёт лучший вход, RU и игры оставит напрямую.", "health_and_safety",
            VelinorColors::cyan(), VelinorColors::success());
    else if (id == QLatin1String("smart_ru"))
        set("Умный", "Рекомендуем", "ChatGPT, Discord и Spotify через Velinor; RU и игры напрямую.", "auto_awesome",
            QColor::fromRgba(0xFF9B7CFF), VelinorColors::cyan());
    else if (id == QLatin1String("work_ru"))
        set("Работа / РФ", "Для банков и госов", "Банки и госы напрямую, ChatGPT через Velinor.", "business_center",
            QColor::fromRgba(0xFF46D39A), QColor::fromRgba(0xFF67B7FF));
    else if (id == QLatin1String("gaming"))
        set("Игры", "Минимум пинга", "Игры напрямую, Discord и ChatGPT через Velinor.", "sports_esports",
            QColor::fromRgba(0xFFFF7A59), QColor::fromRgba(0xFFFFC857));
    else if (id == QLatin1String("gaming_proxy"))
        set("Игры через Velinor", "Для матчмейкинга", "Steam и лаунчеры через Velinor, RU и sboard напрямую.",
            "sports_esports", QColor::fromRgba(0xFF2EE9FF), QColor::fromRgba(0xFF9B7CFF));
    else if (id == QLatin1String("round_robin"))
        set("Баланс", "Запасной вход", "Подбирает лучший вход и держит запас.", "alt_route",
            QColor::fromRgba(0xFF67B7FF), QColor::fromRgba(0xFFA78BFA));
    else if (id == QLatin1String("full"))
        set("Всё через Velinor", "Строгий режим", "Весь трафик идет через Velinor без обходов.", "public",
            QColor::fromRgba(0xFFA78BFA), primaryColor());
    else {
        // Any other id is treated as a user's own preset: its name and description are shown as
        // they are, with a common badge, icon and colours.
        s.title = preset.name;
        s.badge = QStringLiteral("Свой сценарий");
        s.description = preset.description;
        s.icon = QStringLiteral("tune");
        s.accent = primaryColor();
        s.secondColor = VelinorColors::cyan();
    }
    return s;
}

// Maps a flow's tone to the colour of the dot before its row on the card.
QColor PresetSpec::_toneColor(PresetFlowTone tone)
{
    switch (tone) {
    case PresetFlowTone::vpn:
        return VelinorColors::neonPurple();
    case PresetFlowTone::direct:
        return VelinorColors::success();
    case PresetFlowTone::automatic:
        return VelinorColors::cyan();
    case PresetFlowTone::strict:
        return VelinorColors::warning();
    }
    // Reached only by a value outside the listed tones; it gets the tunnel's colour.
    return VelinorColors::neonPurple();
}

// ---- shared base ----

PresetButtonBase::PresetButtonBase(const RoutingPreset &preset, bool selected, std::function<void()> onTap,
                                   QWidget *parent)
    : QAbstractButton(parent), _spec(PresetSpec::fromPreset(preset)), _selected(selected),
      _selection(selected ? 1.0 : 0.0), _onTap(std::move(onTap))
{
    setCheckable(true);
    setChecked(selected);
    setCursor(Qt::PointingHandCursor);
    // Focus can arrive by Tab as well as by click, and the paint handlers draw a dotted ring while
    // the button has it.
    setFocusPolicy(Qt::StrongFocus);
    // The button is the animation's parent and deletes it.
    _animation = new QVariantAnimation(this);
    _animation->setDuration(kAnimationMs);
    _animation->setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step stores the new blend value and schedules a repaint.
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        _selection = value.toReal();
        update();
    });
    // The click only reports to the owner, and an empty callback is skipped. `_selected` and the
    // fade stay as they are until setSelected is called.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (_onTap)
            _onTap();
    });
}

void PresetButtonBase::setSelected(bool selected)
{
    // A repeated call with the same value must not restart a fade that is already running.
    if (selected == _selected)
        return;
    _selected = selected;
    setChecked(selected);
    updateAccessibleText();
    // The fade starts from the current blend value, not from 0 or 1, so reversing it halfway does
    // not jump. Deselecting at 0.4 runs from 0.4 to 0, still over the full duration.
    _animation->stop();
    _animation->setStartValue(_selection);
    _animation->setEndValue(selected ? 1.0 : 0.0);
    _animation->start();
    // The quick tile's art depends on the selected flag itself and not on the blend value, so a
    // repaint is due at once.
    update();
}

// ---- card ----

namespace {
// Pixel sizes and font sizes of a card, shared by the wrap test, the height calculation and the
// painting so that all three agree.
struct CardMetrics {
    qreal pad, icon, mark, gap, titleSize, descSize, flowSize, flowLine;
};
CardMetrics cardMetrics(bool compact)
{
    // The values are assigned by position and must keep the order of the fields above.
    if (compact)
        return {12, 34, 22, 10, 14, 12, 11.5, 17};
    return {14, 40, 24, 12, 15, 12.5, 12, 19};
}

// Measuring and drawing the badge must use this same font, or its text would no longer fit the
// pill computed for it.
QFont badgeFont() { return makeFont(10.5, 700); }
qreal badgeHeight() { return QFontMetricsF(badgeFont()).height() + 4; }
// The badge's natural width: its text and the padding on both sides.
qreal badgeWidth(const QString &badge) { return QFontMetricsF(badgeFont()).horizontalAdvance(badge) + 14; }
constexpr qreal kBadgeGap = 8;
} // namespace

RoutingPresetCard::RoutingPresetCard(const RoutingPreset &preset, bool selected, std::function<void()> onTap,
                                     int width, RoutingPresetCardDensity density, QWidget *parent)
    : PresetButtonBase(preset, selected, std::move(onTap), parent), _density(density)
{
    setObjectName(QStringLiteral("routingPresetCard_") + preset.id);
    setFixedSize(width, cardHeight());
    // Called here because a virtual call in the base constructor would not reach this class's
    // version.
    updateAccessibleText();
}

// mid() copes with shorter lists, so a preset with a single flow simply yields one row. The limits
// 2 and 3 match the rows reserved in cardHeight.
QList<PresetFlow> RoutingPresetCard::visibleFlows() const { return spec().flows.mid(0, isCompact() ? 2 : 3); }

// Screen readers get the title, the description and exactly the flows that are painted, joined
// into sentences.
void RoutingPresetCard::updateAccessibleText()
{
    QStringList parts{spec().title, spec().description};
    for (const PresetFlow &flow : visibleFlows())
        parts << flow.line();
    setAccessibleName(parts.join(QStringLiteral(". ")));
    setToolTip(QString());
}

// True when title, gap and badge together are wider than the text column. On a regular card 300
// wide the column is 300 - 66 - 50 = 184, so a title of 90 and a badge of 100 need 198 and the
// badge moves down.
bool RoutingPresetCard::badgeBelowTitle() const
{
    if (!badgeShown())
        return false;
    const CardMetrics m = cardMetrics(isCompact());
    const qreal columnWidth = width() - (m.pad + m.icon + m.gap) - (m.pad + m.mark + m.gap);
    const qreal titleWidth = QFontMetricsF(makeFont(m.titleSize, 700)).horizontalAdvance(spec().title) + 1;
    return titleWidth + kBadgeGap + badgeWidth(spec().badge) > columnWidth;
}

// Adds up the same vertical steps that paintEvent takes: title, 3, description, 6, flows. A
// spacing changed in one place must be changed in the other.
int RoutingPresetCard::cardHeight() const
{
    const CardMetrics m = cardMetrics(isCompact());
    qreal title = QFontMetricsF(makeFont(m.titleSize, 700)).height();
    if (badgeBelowTitle())
        title += badgeHeight() + 4;
    // Space is reserved for the maximum number of description lines and, below, of flow rows, even
    // if the preset fills fewer. Text length therefore does not alter the height.
    const qreal desc = QFontMetricsF(makeFont(m.descSize, 400)).height() * descriptionMaxLines();
    const qreal flows = m.flowLine * (isCompact() ? 2 : 3);
    const qreal column = title + 3 + desc + 6 + flows;
    // The icon sets the height only if it is taller than the text column; rounding up keeps the
    // last row from losing part of a pixel.
    return qCeil(m.pad * 2 + std::max(m.icon, column));
}

QSize RoutingPresetCard::sizeHint() const { return QSize(width(), cardHeight()); }

void RoutingPresetCard::paintEvent(QPaintEvent *)
{
    const PresetSpec &s = spec();
    const CardMetrics m = cardMetrics(isCompact());
    const qreal t = selection();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF r = rect();
    drawBox(p, r, s.accent, t, 18);

    drawIconBox(p, QRectF(m.pad, m.pad, m.icon, m.icon), s.icon, s.accent, t, 12);
    // The mark is centred on the icon, not on the card: on a regular card its top is 14 + (40 -
    // 24) / 2 = 22.
    drawStateMark(p, QRectF(r.width() - m.pad - m.mark, m.pad + (m.icon - m.mark) / 2, m.mark, m.mark), s.accent, t);

    const qreal colX = m.pad + m.icon + m.gap;
    // A very narrow card would give a negative width here, so it is held at 0.
    const qreal colW = std::max<qreal>(0, r.width() - colX - m.pad - m.mark - m.gap);
    qreal y = m.pad;

    // Title row.
    const QFont titleFont = makeFont(m.titleSize, 700);
    const qreal titleH = QFontMetricsF(titleFont).height();
    // Without a badge the title may use the whole column.
    qreal titleW = colW;
    if (badgeShown()) {
        // The badge follows the title when both fit, else it takes the next line.
        const qreal badgeH = badgeHeight();
        const bool below = badgeBelowTitle();
        // With a badge the title takes only its natural width, so the badge can follow directly.
        // The extra pixel is also counted in badgeBelowTitle.
        titleW = std::min(colW, QFontMetricsF(titleFont).horizontalAdvance(s.title) + 1);
        const qreal badgeW = std::min(badgeWidth(s.badge), colW);
        const QRectF badge = below ? QRectF(colX, y + titleH + 4, badgeW, badgeH)
                                   : QRectF(colX + titleW + kBadgeGap, y + (titleH - badgeH) / 2,
                                            std::min(badgeW, colW - titleW - kBadgeGap), badgeH);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(s.accent, 0.14));
        p.drawRoundedRect(badge, badgeH / 2, badgeH / 2);
        p.setPen(s.accent);
        // The 7 pixels on each side are the 14 that badgeWidth adds to the text.
        drawElided(p, badge.adjusted(7, 0, -7, 0), s.badge, badgeFont(), Qt::AlignCenter);
    }
    p.setPen(textPrimary());
    drawElided(p, QRectF(colX, y, titleW, titleH), s.title, titleFont);
    y += titleH + 3;
    // Skips the badge's own line, with the same amount that cardHeight adds for it.
    if (badgeBelowTitle())
        y += badgeHeight() + 4;

    // Description.
    const QFont descFont = makeFont(m.descSize, 400);
    p.setPen(VelinorColors::textSecondary());
    // The box has height 0 because drawWrapped takes its line height from the font.
    drawWrapped(p, QRectF(colX, y, colW, 0), s.description, descFont, descriptionMaxLines());
    // Moves on by the maximum number of lines, not by those drawn, so the flows start at the same
    // place below a short description.
    y += QFontMetricsF(descFont).height() * descriptionMaxLines() + 6;

    // Flows.
    const QFont flowTitleFont = makeFont(m.flowSize, 600);
    const QFont flowFont = makeFont(m.flowSize, 400);
    for (const PresetFlow &flow : visibleFlows()) {
        const QRectF line(colX, y, colW, m.flowLine);
        p.setPen(Qt::NoPen);
        p.setBrush(PresetSpec::_toneColor(flow.tone));
        // The dot is 7 wide, and the text starts at 13, which leaves a gap of 6.
        p.drawEllipse(QPointF(line.left() + 3.5, line.center().y()), 3.5, 3.5);
        const QRectF textBox = line.adjusted(13, 0, 0, 0);
        const QString head = flow.title + QStringLiteral(": ");
        const QFontMetricsF hfm(flowTitleFont);
        // The heading comes first: if it fills the row it is elided and the text after it gets a
        // width of 0.
        const qreal headW = std::min(hfm.horizontalAdvance(head), textBox.width());
        p.setPen(VelinorColors::textSecondary());
        // One spare pixel guards the heading against being elided through rounding; the text still
        // starts at `headW`.
        drawElided(p, QRectF(textBox.left(), textBox.top(), headW + 1, textBox.height()), head, flowTitleFont);
        p.setPen(withAlpha(VelinorColors::textSecondary(), 0.85));
        drawElided(p, QRectF(textBox.left() + headW, textBox.top(), textBox.width() - headW, textBox.height()),
                   flow.text, flowFont);
        y += m.flowLine;
    }

    if (hasFocus()) {
        p.setPen(QPen(withAlpha(s.accent, 0.6), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // Radius 15 is the card's 18 less the inset of 3, so the ring runs parallel to the
        // corners.
        p.drawRoundedRect(r.adjusted(3, 3, -3, -3), 15, 15);
    }
}

// ---- quick tile ----

RoutingPresetQuickTile::RoutingPresetQuickTile(const RoutingPreset &preset, bool selected, std::function<void()> onTap,
                                               int width, bool dense, QWidget *parent)
    : PresetButtonBase(preset, selected, std::move(onTap), parent), _dense(dense)
{
    setObjectName(QStringLiteral("routingPresetQuickTile_") + preset.id);
    // sizeHint repeats these two heights, so they must be changed together.
    setFixedSize(width, dense ? 58 : 68);
    updateAccessibleText();
}

// Shortened titles for the narrow tile. Ids not listed, such as "smart_ru", "gaming" and users'
// own presets, keep the title from the spec.
QString RoutingPresetQuickTile::_quickTitle(const PresetSpec &spec)
{
    const QString &id = spec.id;
    if (id == QLatin1String(RoutingPreset::kStableSplitId))
        return QStringLiteral("Next");
    if (id == QLatin1String("mobile_rescue"))
        return QStringLiteral("Авто");
    if (id == QLatin1String("work_ru"))
        return QStringLiteral("Работа");
    if (id == QLatin1String("gaming_proxy"))
        return QStringLiteral("Игры+");
    if (id == QLatin1String("round_robin"))
        return QStringLiteral("Баланс");
    if (id == QLatin1String("full"))
        return QStringLiteral("Всё");
    return spec.title;
}

// The tile's second line. Ids without an entry here show the badge text instead.
QString RoutingPresetQuickTile::_quickCaption(const PresetSpec &spec)
{
    const QString &id = spec.id;
    if (id == QLatin1String(RoutingPreset::kStableSplitId))
        return QStringLiteral("стабильный split");
    if (id == QLatin1String("mobile_rescue"))
        return QStringLiteral("автовыбор");
    if (id == QLatin1String("smart_ru"))
        return QStringLiteral("ChatGPT/Discord");
    if (id == QLatin1String("work_ru"))
        return QStringLiteral("банки/RU");
    if (id == QLatin1String("gaming"))
        return QStringLiteral("игры напрямую");
    if (id == QLatin1String("gaming_proxy"))
        return QStringLiteral("игры через Velinor");
    if (id == QLatin1String("round_robin"))
        return QStringLiteral("запасной вход");
    if (id == QLatin1String("full"))
        return QStringLiteral("строгая защита");
    return spec.badge;
}

// Uses the full title and description, not the shortened texts painted on the tile.
void RoutingPresetQuickTile::updateAccessibleText()
{
    setAccessibleName(spec().title + QStringLiteral(". ") + spec().description);
}

QSize RoutingPresetQuickTile::sizeHint() const { return QSize(width(), _dense ? 58 : 68); }

// Paints from back to front: box, art, icon and mark, texts, focus ring. The art has to come
// before the texts, which may overlap it.
void RoutingPresetQuickTile::paintEvent(QPaintEvent *)
{
    const PresetSpec &s = spec();
    const qreal t = selection();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    const qreal radius = _dense ? 14 : 16;
    drawBox(p, r, s.accent, t, radius);

    // The clip keeps the art inside the rounded corners and 1 pixel off the edge. Restoring the
    // painter afterwards lifts the clip for everything drawn later.
    p.save();
    QPainterPath clip;
    clip.addRoundedRect(r.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    p.setClipPath(clip);
    // The art follows the selected flag and changes in one step, while box, icon and mark fade
    // with `t`.
    PresetQuickArtPainter(s, isSelected()).paint(p, r.size());
    p.restore();

    const qreal pad = _dense ? 10 : 12;
    const qreal icon = _dense ? 32 : 38;
    const qreal mark = _dense ? 20 : 22;
    drawIconBox(p, QRectF(pad, (r.height() - icon) / 2, icon, icon), s.icon, s.accent, t, 10);
    drawStateMark(p, QRectF(r.width() - pad - mark, (r.height() - mark) / 2, mark, mark), s.accent, t);

    const qreal colX = pad + icon + 10;
    // On a regular tile the text starts at 12 + 38 + 10 = 60 and leaves 12 + 22 + 8 = 42 at the
    // right, so a tile 200 wide has 98 for text.
    const qreal colW = std::max<qreal>(0, r.width() - colX - pad - mark - 8);
    const QFont titleFont = makeFont(_dense ? 13.5 : 14.5, 700);
    const QFont captionFont = makeFont(_dense ? 11 : 12, 400);
    const qreal th = QFontMetricsF(titleFont).height();
    const qreal ch = QFontMetricsF(captionFont).height();
    // Centres title and caption as one block, with 1 pixel between them.
    const qreal top = (r.height() - th - ch - 1) / 2;
    p.setPen(textPrimary());
    drawElided(p, QRectF(colX, top, colW, th), _quickTitle(s), titleFont);
    p.setPen(VelinorColors::textSecondary());
    drawElided(p, QRectF(colX, top + th + 1, colW, ch), _quickCaption(s), captionFont);

    if (hasFocus()) {
        p.setPen(QPen(withAlpha(s.accent, 0.6), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(3, 3, -3, -3), radius - 3, radius - 3);
    }
}

// ---- quick-tile art ----

PresetQuickArtPainter::Motif PresetQuickArtPainter::motifFor(const QString &id)
{
    if (id == QLatin1String("mobile_rescue"))
        return Motif::radar;
    if (id == QLatin1String("work_ru"))
        return Motif::city;
    if (id == QLatin1String("gaming") || id == QLatin1String("gaming_proxy"))
        return Motif::track;
    if (id == QLatin1String("round_robin"))
        return Motif::fork;
    if (id == QLatin1String("full"))
        return Motif::globe;
    // The default motif, used for "smart_ru", the stable split and users' own presets.
    return Motif::orbit;
}

// Compares the spec and the selected flag but not the size, so a change of size must be noticed by
// the caller.
bool PresetQuickArtPainter::shouldRepaint(const PresetQuickArtPainter &previous) const
{
    return !_spec.sameAs(previous._spec) || _selected != previous._selected;
}

bool PresetQuickArtPainter::paint(QPainter &p, const QSizeF &size) const
{
    // An empty area draws nothing and reports false, before the painter's state is touched.
    if (size.width() <= 0 || size.height() <= 0)
        return false;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all(QPointF(0, 0), size);
    const qreal strength = _selected ? 1.0 : 0.55;

    // The glow is centred in the upper right and reaches 60% of the longer side. An unselected
    // tile has 55% of the strength, so its centre alpha is 0.165 instead of 0.30.
    QRadialGradient glow(QPointF(size.width() * 0.82, size.height() * 0.3), std::max(size.width(), size.height()) * 0.6);
    glow.setColorAt(0, withAlpha(_spec.accent, 0.30 * strength));
    glow.setColorAt(0.45, withAlpha(_spec.secondColor, 0.14 * strength));
    // Ends in the same colour with alpha 0, so the glow fades out without a visible rim.
    glow.setColorAt(1, withAlpha(_spec.secondColor, 0));
    p.fillRect(all, glow);

    // The motif sits in the right part, left of the state mark.
    const qreal h = size.height();
    // The area scales with the height. At height 68 it is 98.6 wide and ends 34.2 from the right
    // edge, just before the mark, which starts at 34.
    const QRectF area(size.width() - h * 1.6 - 24, h * 0.12, h * 1.45, h * 0.76);
    const QColor ink = withAlpha(_spec.accent, _selected ? 0.55 : 0.3);
    switch (motifFor(_spec.id)) {
    case Motif::radar:
        _paintRadar(p, area, ink);
        break;
    case Motif::orbit:
        _paintOrbit(p, area, ink);
        break;
    case Motif::city:
        _paintCity(p, area, ink);
        break;
    case Motif::track:
        _paintTrack(p, area, ink);
        break;
    case Motif::fork:
        _paintFork(p, area, ink);
        break;
    case Motif::globe:
        _paintGlobe(p, area, ink);
        break;
    }
    p.restore();
    return true;
}

void PresetQuickArtPainter::_paintRadar(QPainter &p, const QRectF &a, const QColor &ink) const
{
    // The centre lies 10% above the bottom and the largest radius is 90% of the height, so the
    // outer arc just touches the top of the area.
    const QPointF c(a.left() + a.width() * 0.3, a.bottom() - a.height() * 0.1);
    p.setBrush(Qt::NoBrush);
    for (int i = 1; i <= 3; ++i) {
        const qreal r = a.height() * 0.3 * i;
        // Outer arcs are fainter: the factors are 0.88, 0.66 and 0.44 of the ink's alpha.
        p.setPen(QPen(withAlpha(ink, ink.alphaF() * (1.1 - i * 0.22)), 1.6, Qt::SolidLine, Qt::RoundCap));
        // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock; this
        // one runs from 10 to 90 degrees.
        p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 10 * 16, 80 * 16);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(c, 3, 3);
}

void PresetQuickArtPainter::_paintOrbit(QPainter &p, const QRectF &a, const QColor &ink) const
{
    const QPointF c = a.center();
    const qreal rx = a.width() * 0.42;
    const qreal ry = a.height() * 0.32;
    // With the origin moved to the centre and the axes tilted, ellipse and planets can be given in
    // plain ellipse coordinates. The restore at the end undoes the tilt for later drawing.
    p.save();
    p.translate(c);
    p.rotate(-18);
    p.setPen(QPen(ink, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(0, 0), rx, ry);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(ink, ink.alphaF() * 0.5));
    p.drawEllipse(QPointF(0, 0), ry * 0.55, ry * 0.55);
    p.setBrush(ink);
    // Uses the radii of the drawn ellipse, so each planet sits on its line. Y grows downwards, so
    // -35 degrees lies at the upper right.
    const auto planet = [&](qreal deg, qreal r) {
        const qreal rad = qDegreesToRadians(deg);
        p.drawEllipse(QPointF(rx * std::cos(rad), ry * std::sin(rad)), r, r);
    };
    planet(-35, 3.2);
    planet(150, 2.4);
    p.restore();
}

void PresetQuickArtPainter::_paintCity(QPainter &p, const QRectF &a, const QColor &ink) const
{
    const qreal ground = a.bottom() - a.height() * 0.05;
    const qreal w = a.width() * 0.13;
    const qreal gap = a.width() * 0.07;
    qreal x = a.left() + a.width() * 0.12;
    p.setPen(QPen(ink, 1.3));
    p.setBrush(withAlpha(ink, ink.alphaF() * 0.35));
    // Four buildings, alternately 78% and 48% of the height, each step taking 20% of the width.
    // `x` goes from 12% to 92%.
    for (int i = 0; i < 4; ++i) {
        const qreal height = a.height() * (i % 2 == 0 ? 0.78 : 0.48);
        p.drawRoundedRect(QRectF(x, ground - height, w, height), 1.5, 1.5);
        x += w + gap;
    }
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    // `x` is now one gap past the last building, so the ground line reaches a little beyond it.
    p.drawLine(QPointF(a.left() + a.width() * 0.04, ground), QPointF(x, ground));
}

void PresetQuickArtPainter::_paintTrack(QPainter &p, const QRectF &a, const QColor &ink) const
{
    QPainterPath path;
    path.moveTo(a.left() + a.width() * 0.05, a.bottom() - a.height() * 0.1);
    path.cubicTo(a.left() + a.width() * 0.45, a.bottom(), a.left() + a.width() * 0.25, a.top() + a.height() * 0.2,
                 a.left() + a.width() * 0.8, a.top() + a.height() * 0.25);
    p.setBrush(Qt::NoBrush);
    // The same path is drawn twice: a wide, pale band for the road, then a thin dashed line along
    // its middle.
    p.setPen(QPen(withAlpha(ink, ink.alphaF() * 0.45), 6, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(path);
    p.setPen(QPen(ink, 1.4, Qt::DashLine, Qt::RoundCap));
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // The dot repeats the end point of the curve above and must move with it.
    p.drawEllipse(QPointF(a.left() + a.width() * 0.8, a.top() + a.height() * 0.25), 3.4, 3.4);
}

void PresetQuickArtPainter::_paintFork(QPainter &p, const QRectF &a, const QColor &ink) const
{
    const QPointF start(a.left() + a.width() * 0.05, a.center().y() + a.height() * 0.05);
    const QPointF fork(a.left() + a.width() * 0.42, a.center().y() + a.height() * 0.05);
    QPainterPath path;
    path.moveTo(start);
    path.lineTo(fork);
    // The first control point lies level with the fork, so both branches leave the straight line
    // without a kink.
    path.cubicTo(fork + QPointF(a.width() * 0.2, 0), a.topRight() + QPointF(-a.width() * 0.3, a.height() * 0.1),
                 a.topRight() + QPointF(-a.width() * 0.08, a.height() * 0.1));
    // Goes back to the fork; otherwise the lower branch would start at the end of the upper one.
    path.moveTo(fork);
    path.cubicTo(fork + QPointF(a.width() * 0.2, 0), a.bottomRight() + QPointF(-a.width() * 0.3, -a.height() * 0.05),
                 a.bottomRight() + QPointF(-a.width() * 0.08, -a.height() * 0.05));
    // Without this an earlier brush would fill the open curves as closed shapes.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(fork, 3.4, 3.4);
}

void PresetQuickArtPainter::_paintGlobe(QPainter &p, const QRectF &a, const QColor &ink) const
{
    const QPointF c = a.center();
    const qreal r = a.height() * 0.48;
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink, 1.5));
    p.drawEllipse(c, r, r);
    // A narrower ellipse of the same height serves as a meridian, and the line below as the
    // equator.
    p.drawEllipse(c, r * 0.45, r);
    p.drawLine(QPointF(c.x() - r, c.y()), QPointF(c.x() + r, c.y()));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(c, 2.6, 2.6);
}
