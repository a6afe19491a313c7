/*
 * Cuts text to a set number of lines and builds the styled frame, icon square and fixed-width font
 * the profile cards use. ClampedLabel leaves the full string in QLabel but replaces its sizing and
 * painting: heightForWidth, sizeHint and paintEvent go through visibleLines, so the reserved
 * height and the painted lines come from the same layout. That result is kept in _laid together
 * with the text, font, width and wrap mode it was made for. The profileui helpers put theme
 * colours into style sheets and pixmaps when they build a widget, so those colours stay fixed
 * afterwards.
 */
#include "screens/profile/profile_widgets.h"

#include "core/theme.h"
#include "services/theme_service.h"
#include "widgets/velinor_icons.h"

#include <QFontDatabase>
#include <QPainter>
#include <QTextLayout>

// A limit below one is raised to one, because visibleLines treats line _maxLines - 1 as the one to
// cut and would return nothing for zero.
ClampedLabel::ClampedLabel(const QString &text, int maxLines, QWidget *parent)
    : QLabel(text, parent), _maxLines(qMax(1, maxLines))
{
    setTextFormat(Qt::PlainText);
    // With an ignored horizontal policy the layout disregards the width in sizeHint, so a long
    // link cannot stretch its card.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// The cached layout needs no reset here, since the wrap mode is part of what visibleLines
// compares. The geometry is refreshed because the new wrapping can change the number of lines.
void ClampedLabel::setBreakAnywhere(bool anywhere)
{
    _anywhere = anywhere;
    updateGeometry();
    update();
}

namespace {

QTextOption clampedWrapOption(bool anywhere)
{
    QTextOption option;
    option.setWrapMode(anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

} // namespace

// Lays out one line and then asks for a second: a valid second line means some text was left over.
// The font is a parameter, so a caller can try a font the label does not use yet, and the cached
// layout stays untouched. The width is that of the text alone, without margins.
bool ClampedLabel::fitsOneLine(const QFont &font, int width) const
{
    const QString full = text();
    if (full.isEmpty())
        return true;
    if (width <= 0)
        return false;
    QTextLayout layout(full, font);
    layout.setTextOption(clampedWrapOption(_anywhere));
    layout.beginLayout();
    layout.createLine().setLineWidth(width);
    const bool one = !layout.createLine().isValid();
    layout.endLayout();
    return one;
}

QStringList ClampedLabel::visibleLines(int width) const
{
    QStringList lines;
    const QString full = text();
    if (width <= 0 || full.isEmpty())
        return lines;
    // The text, font and wrap mode can change through setters that know nothing of the cache, so
    // they are compared here along with the width.
    if (_laid.width == width && _laid.anywhere == _anywhere && _laid.text == full && _laid.font == font())
        return _laid.lines;
    const QFontMetrics metrics(font());
    QTextLayout layout(full, font());
    layout.setTextOption(clampedWrapOption(_anywhere));
    layout.beginLayout();
    while (lines.size() < _maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // The last permitted line takes the whole rest of the text, not just the part the layout
        // fitted, so elidedText can see the overflow and add the ellipsis. With two lines and a
        // second line starting at character 40 of 100, it gets the remaining 60 characters. A rest
        // that fits is left uncut.
        if (lines.size() == _maxLines - 1) {
            lines << metrics.elidedText(full.mid(line.textStart()).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                                        Qt::ElideRight, width);
        } else {
            lines << full.mid(line.textStart(), line.textLength()).trimmed();
        }
    }
    layout.endLayout();
    _laid = {full, font(), width, _anywhere, lines};
    return lines;
}

int ClampedLabel::heightForWidth(int width) const
{
    // Text wraps inside the margins, so they come off the width first and the vertical ones are
    // added back below. An empty label still takes up one line.
    const int lines = qMax(1, int(visibleLines(width - contentsMargins().left() - contentsMargins().right()).size()));
    return lines * QFontMetrics(font()).lineSpacing() + contentsMargins().top() + contentsMargins().bottom();
}

QSize ClampedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Caps the hint for long text: an advance of 900 gives 322, one of 100 gives 102. The height
    // is then worked out for that same width.
    const int width = qMin(metrics.horizontalAdvance(text()), 320) + 2;
    return QSize(width, heightForWidth(width));
}

QSize ClampedLabel::minimumSizeHint() const
{
    return QSize(24, QFontMetrics(font()).lineSpacing() + contentsMargins().top() + contentsMargins().bottom());
}

void ClampedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QRect area = contentsRect();
    const QFontMetrics metrics(font());
    int y = area.top();
    for (const QString &line : visibleLines(area.width())) {
        painter.drawText(QRect(area.left(), y, area.width(), metrics.lineSpacing()),
                         int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, line);
        y += metrics.lineSpacing();
    }
}

namespace profileui {

QFont monospaceFont(int pixelSize)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(pixelSize);
    return f;
}

QFrame *card(const QString &objectName, bool highlighted, QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(objectName);
    frame->setAttribute(Qt::WA_StyledBackground);
    const AppThemeData &theme = ThemeService::instance().currentTheme();
    const int radius = int(theme.cardRadius + 6);
    if (highlighted) {
        // The four strings are filled in by one call and the radius by the next, which takes the
        // remaining %5. The object name in the selector keeps the border and gradient off frames
        // nested inside the card.
        frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: qlineargradient(x1:0, y1:0, x2:1, y2:1,"
                                            " stop:0 %2, stop:1 %3); border: 1px solid %4; border-radius: %5px; }")
                                 .arg(objectName, css(withAlpha(theme.blue, 0.22)), css(withAlpha(theme.primary, 0.22)),
                                      css(withAlpha(theme.primary, 0.7)))
                                 .arg(radius));
    } else {
        frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
                                 .arg(objectName, css(VelinorColors::surface()), css(VelinorColors::border()))
                                 .arg(radius));
    }
    return frame;
}

QLabel *iconSquare(const QString &icon, const QColor &color, int side, int iconSize, QWidget *parent)
{
    auto *square = new QLabel(parent);
    square->setFixedSize(side, side);
    square->setAlignment(Qt::AlignCenter);
    // The icon is rendered for the parent's pixel density to stay sharp on scaled screens; without
    // a parent the ratio is 1.
    square->setPixmap(VelinorIcons::pixmap(icon, iconSize, color, parent ? parent->devicePixelRatioF() : 1.0));
    square->setStyleSheet(QStringLiteral("QLabel { background: %1; border: none; border-radius: %2px; }")
                              .arg(css(withAlpha(color, 0.15)))
                              .arg(side / 4));
    // Lets clicks pass through the square to the widget beneath it.
    square->setAttribute(Qt::WA_TransparentForMouseEvents);
    return square;
}

} // namespace profileui
