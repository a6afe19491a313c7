/*
 * Paints small country flags and builds the square badges that stand for servers. A server is
 * first reduced to a short code; the badge then shows that code's flag, or for "AUTO" the word
 * itself, with a grid of flags below it when there is room. Flags are shown by CountryFlag, which
 * leaves the drawing to CountryFlagPainter. A code without its own drawing gets three bands in
 * theme colours, so odd codes still give a complete badge.
 */
#include "screens/vpn/home_views.h"
#include "screens/vpn/vpn_screen_state.h"

#include "core/text_cut.h"
#include "core/theme.h"
#include "widgets/screen_kit.h"
#include "widgets/velinor_icons.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QtMath>

using namespace screen_kit;

// --- Flags ------------------------------------------------------------------------

void CountryFlagPainter::paint(QPainter &painter, const QSizeF &size) const
{
    const QRectF box(QPointF(0, 0), size);
    if (box.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The corner radius follows the shorter side: a 30 by 20 flag gets 3.6.
    const qreal radius = qMin(box.height(), box.width()) * 0.18;
    QPainterPath clip;
    clip.addRoundedRect(box, radius, radius);
    painter.setClipPath(clip);
    painter.setPen(Qt::NoPen);

    // Bands overlap by half a pixel so that no seam shows between them.
    const auto bands = [&](const QList<QColor> &colors) {
        const qreal h = box.height() / colors.size();
        for (int i = 0; i < colors.size(); ++i) {
            // Only the last band ends exactly on the box. With a height of 12 and three colours
            // the bands cover 0 to 4.5, 4 to 8.5 and 8 to 12, each painted over the end of the one
            // before.
            const qreal bottom = i + 1 == colors.size() ? box.height() : (i + 1) * h + 0.5;
            painter.fillRect(QRectF(0, i * h, box.width(), bottom - i * h), colors[i]);
        }
    };

    if (_code == QLatin1String("AT")) {
        bands({QColor(0xED2939), QColor(Qt::white), QColor(0xED2939)});
    } else if (_code == QLatin1String("NL")) {
        bands({QColor(0xAE1C28), QColor(Qt::white), QColor(0x21468B)});
    } else if (_code == QLatin1String("DE")) {
        bands({QColor(Qt::black), QColor(0xDD0000), QColor(0xFFCE00)});
    } else if (_code == QLatin1String("FI")) {
        painter.fillRect(box, Qt::white);
        const QColor blue(0x003580);
        const qreal w = box.width();
        const qreal h = box.height();
        // The cross is placed in 18ths of the width and 11ths of the height. On a 36 by 22 box the
        // upright covers x 10 to 16 and the bar y 8 to 14.
        painter.fillRect(QRectF(w * 5.0 / 18.0, 0, w * 3.0 / 18.0, h), blue);
        painter.fillRect(QRectF(0, h * 4.0 / 11.0, w, h * 3.0 / 11.0), blue);
    } else if (_code == QLatin1String("US")) {
        const qreal stripe = box.height() / 13.0;
        painter.fillRect(box, Qt::white);
        // Only the even stripes are painted, seven in red; the white fill shows through as the
        // other six. The extra half pixel of the last stripe falls outside the clip.
        for (int i = 0; i < 13; i += 2)
            painter.fillRect(QRectF(0, i * stripe, box.width(), stripe + 0.5), QColor(0xB22234));
        const QRectF canton(0, 0, box.width() * 0.42, stripe * 7);
        painter.fillRect(canton, QColor(0x3C3B6E));
        painter.setBrush(Qt::white);
        // Nine dots stand for the stars. The lower limit of 0.35 keeps them visible on very small
        // flags.
        const qreal dot = qMax<qreal>(0.35, qMin(canton.width(), canton.height()) * 0.07);
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                // Dots sit in the middle of their cells, at 1/6, 1/2 and 5/6 of the canton.
                const QPointF centre(canton.width() * (col + 0.5) / 3.0, canton.height() * (row + 0.5) / 3.0);
                painter.drawEllipse(centre, dot, dot);
            }
        }
    } else {
        // Codes such as "BS" and "SRV" from _serverCountryCode end up here.
        bands({VelinorColors::cyan(), VelinorColors::surfaceLight(), primaryColor()});
    }

    // The clip is lifted before the outline, as it would cut into the stroke at the corners. The
    // inset of 0.4 is half the pen width, so the stroke stays within the box.
    painter.setClipping(false);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0, 0, 0, 115), 0.8));
    painter.drawRoundedRect(box.adjusted(0.4, 0.4, -0.4, -0.4), radius, radius);
    painter.restore();
}

CountryFlag::CountryFlag(const CountryFlagPainter &painter, const QSize &size, QWidget *parent)
    : QWidget(parent), _painter(painter)
{
    setObjectName(QStringLiteral("home-flag"));
    setFixedSize(size);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(VpnScreenState::_countryNameByCode(_painter.code()));
}

void CountryFlag::setPainter(const CountryFlagPainter &painter)
{
    // Must be asked before _painter is overwritten, since it compares the new painter with the old
    // one.
    const bool repaint = painter.shouldRepaint(_painter);
    _painter = painter;
    if (!repaint)
        return;
    setAccessibleName(VpnScreenState::_countryNameByCode(_painter.code()));
    update();
}

void CountryFlag::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    _painter.paint(painter, QSizeF(size()));
}

// --- Codes and names -----------------------------------------------------------------

QString VpnScreenState::_serverCountryCode(const VpnServer &server)
{
    // The order of the tests decides. The rescue tag wins over any flag, while the whitelist tag
    // counts only when the flag is none of the five known ones, so such a server with a German
    // flag is "DE" and not "BS".
    if (server.serverTag == QLatin1String(VpnServer::kTagMobileRescue))
        return QStringLiteral("AUTO");
    static const QList<std::pair<QString, QString>> flags = {
        {QStringLiteral("🇦🇹"), QStringLiteral("AT")}, {QStringLiteral("🇳🇱"), QStringLiteral("NL")},
        {QStringLiteral("🇩🇪"), QStringLiteral("DE")}, {QStringLiteral("🇫🇮"), QStringLiteral("FI")},
        {QStringLiteral("🇺🇸"), QStringLiteral("US")},
    };
    for (const auto &[flag, code] : flags)
        if (server.flag == flag)
            return code;
    if (server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp))
        return QStringLiteral("BS");
    const QString name = server.countryName();
    // A name too short to give two letters, an empty one included, falls back to a fixed code.
    if (name.size() < 2)
        return QStringLiteral("SRV");
    return leftWhole(name, 2).toUpper();
}

QString VpnScreenState::_countryNameByCode(const QString &code)
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("AT"), QStringLiteral("Австрия")},   {QStringLiteral("NL"), QStringLiteral("Нидерланды")},
        {QStringLiteral("DE"), QStringLiteral("Германия")},  {QStringLiteral("FI"), QStringLiteral("Финляндия")},
        {QStringLiteral("US"), QStringLiteral("США")},       {QStringLiteral("BS"), QStringLiteral("БС")},
    };
    // An unknown code is its own name: "SRV" stays "SRV".
    return names.value(code, code);
}

// The order is the reading order of the grid in _buildAutoCountryGrid, and a private source shows
// a single flag there.
QStringList VpnScreenState::_serverCountryCodes() const
{
    if (_isPrivateSource())
        return {QStringLiteral("NL")};
    return {QStringLiteral("AT"), QStringLiteral("FI"), QStringLiteral("US"), QStringLiteral("NL"),
            QStringLiteral("DE")};
}

// --- Views ------------------------------------------------------------------------------

QWidget *VpnScreenState::_buildFlagArt(const QString &code, double height, double width)
{
    // Sizes are rounded to whole pixels: a 40 px badge asks for 25.6 by 17.6 and gets 26 by 18.
    return new CountryFlag(CountryFlagPainter(code), QSize(qRound(width), qRound(height)));
}

QWidget *VpnScreenState::_buildAutoCountryGrid(double size)
{
    auto *grid = new QWidget;
    grid->setObjectName(QStringLiteral("home-auto-country-grid"));
    grid->setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(qMax(2, qRound(size * 0.05)));
    layout->setVerticalSpacing(qMax(1, qRound(size * 0.03)));
    // The lower limits keep a flag recognisable in small badges. At size 40 each flag is 11 by 7
    // after rounding, with gaps of 2 across and 1 down.
    const double width = qMax(10.0, 0.28 * size);
    const double height = qMax(6.0, 0.17 * size);
    const QStringList codes = _serverCountryCodes();
    // Fills two columns row by row, so five codes take three rows and the fifth stands alone on
    // the left. The layout makes each flag a child of the grid.
    for (int i = 0; i < codes.size(); ++i)
        layout->addWidget(_buildFlagArt(codes[i], height, width), i / 2, i % 2, Qt::AlignCenter);
    return grid;
}

QWidget *VpnScreenState::_buildServerCode(const VpnServer &server, bool highlighted, double size)
{
    const QColor accent = _serverAccent(server);
    const QString code = _serverCountryCode(server);
    const int side = qMax(1, qRound(size));
    auto *badge = new QFrame;
    badge->setObjectName(QStringLiteral("home-server-code"));
    badge->setProperty("code", code);
    badge->setProperty("highlighted", highlighted);
    badge->setFixedSize(side, side);
    badge->setAttribute(Qt::WA_StyledBackground, true);
    // The rule names the badge's object name, so its border and background do not spread to the
    // labels inside.
    badge->setStyleSheet(QStringLiteral("QFrame#home-server-code { background: %1; border: 1px solid %2; "
                                        "border-radius: %3px; }")
                             .arg(css(withAlpha(accent, highlighted ? 0.22 : 0.10)),
                                  css(withAlpha(accent, highlighted ? 0.55 : 0.25)))
                             .arg(qRound(size * 0.28)));
    badge->setAccessibleName(code == QLatin1String("AUTO") ? QStringLiteral("AUTO") : _countryNameByCode(code));

    auto *column = new QVBoxLayout(badge);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(qMax(1, qRound(size * 0.04)));
    if (code == QLatin1String("AUTO")) {
        // Below 34 the flags are left out and the word gets a larger share instead: 0.27 of the
        // size rather than 0.2, in both cases at least 6.
        const bool withGrid = size >= 34;
        QFont autoFont = makeFont(qMax(6.0, size * (withGrid ? 0.2 : 0.27)), 800);
        autoFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.2);
        QLabel *text = label(QStringLiteral("AUTO"), autoFont, accent, badge);
        text->setObjectName(QStringLiteral("home-server-code-auto"));
        text->setAlignment(Qt::AlignCenter);
        // A tight fixed height leaves room for the grid. At size 40 with an 8 px font the word
        // takes 10, the gap 1 and three rows of flags 23, together 34.
        if (withGrid)
            text->setFixedHeight(qCeil(autoFont.pixelSize() * 1.15));
        column->setSpacing(withGrid ? 1 : 0);
        column->addStretch(1);
        column->addWidget(text, 0, Qt::AlignHCenter);
        if (withGrid)
            column->addWidget(_buildAutoCountryGrid(size), 0, Qt::AlignHCenter);
        column->addStretch(1);
        // The cloud mark below belongs to flag badges only.
        return badge;
    }

    const double flagWidth = size * 0.64;
    const double flagHeight = size * 0.44;
    column->addWidget(_buildFlagArt(code, flagHeight, flagWidth), 0, Qt::AlignCenter);
    if (server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp)) {
        // At size 40 the mark is 17 px wide with a 12 px icon in it.
        const int markSide = qMax(8, qRound(size * 0.42));
        auto *mark = new QLabel(badge);
        mark->setObjectName(QStringLiteral("home-server-code-cloud"));
        mark->setFixedSize(markSide, markSide);
        mark->setAlignment(Qt::AlignCenter);
        mark->setPixmap(VelinorIcons::pixmap(QStringLiteral("cloud"), qRound(markSide * 0.7), accent, 2.0));
        mark->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: %3px;")
                                .arg(css(VelinorColors::surface()), css(withAlpha(accent, 0.7)))
                                .arg(markSide / 2));
        // The mark is kept out of the layout so that it can overlap the flag in the bottom right
        // corner, at 23, 23 for a 40 px badge. It has to be raised to stay above the flag.
        mark->move(side - markSide, side - markSide);
        mark->raise();
    }
    return badge;
}
