/*
 * Inspects live widget trees for tests: how text is rendered, what is painted, what reaches past
 * the side edges, and whether anything still moves. Most checks return the names of the offending
 * widgets, so a failed comparison tells where to look. The wait before a screenshot combines two
 * signals, running animations and a comparison of widget placements between turns of the event
 * loop.
 */
#include "support/widget_checks.h"

#include "widgets/bottom_sheet.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QAnimationGroup>
#include <QHash>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>

LiteralTextCheck checkShownLiterally(const QWidget *root, const QString &marker)
{
    LiteralTextCheck check;
    if (!root)
        return check;
    for (const QLabel *label : root->findChildren<QLabel *>()) {
        if (!label->text().contains(marker))
            continue;
        ++check.labels;
        // In automatic mode the label decides by its text, so the same Qt test is applied here. A
        // marker like "<b>x</b>" is reported under AutoText but not under PlainText.
        const Qt::TextFormat format = label->textFormat();
        const bool markup = format == Qt::RichText || format == Qt::MarkdownText
            || (format == Qt::AutoText && Qt::mightBeRichText(label->text()));
        if (markup)
            check.renderedAsMarkup << (label->objectName().isEmpty() ? label->text() : label->objectName());
    }
    return check;
}

QColor paintedColour(QWidget *widget, QPoint point)
{
    // The point counts pixels of the grabbed image, which equal widget coordinates at a device
    // pixel ratio of 1.
    return widget ? widget->grab().toImage().pixelColor(point) : QColor();
}

bool isRed(const QColor &colour)
{
    // The limits admit shades of red but not orange: (220, 60, 60) passes, while (220, 120, 40)
    // fails on green.
    return colour.isValid() && colour.alpha() > 200 && colour.red() >= 140 && colour.green() < 90
        && colour.blue() < 90;
}

QStringList partsOutside(const QWidget *root)
{
    QStringList outside;
    if (!root)
        return outside;
    QList<QWidget *> parts;
    for (QLabel *label : root->findChildren<QLabel *>())
        parts << label;
    for (QAbstractButton *button : root->findChildren<QAbstractButton *>())
        parts << button;
    for (const QWidget *part : std::as_const(parts)) {
        // Visibility is judged relative to root, so this works even when root itself is not shown.
        // Parts in a separate window, such as a dialog, are skipped.
        if (!part->isVisibleTo(root) || part->window() != root->window())
            continue;
        const QRect box(part->mapTo(root, QPoint(0, 0)), part->size());
        // QRect::right() is the last column inside the box. A part 400 wide at x 0 in a root 400
        // wide ends at 399 and passes.
        if (box.left() < 0 || box.right() >= root->width()) {
            const auto *label = qobject_cast<const QLabel *>(part);
            const QString text = label ? label->text() : static_cast<const QAbstractButton *>(part)->text();
            outside << (part->objectName().isEmpty() ? text : part->objectName());
        }
    }
    return outside;
}

namespace {
// A widget's object name, else its class.
QString objectLabel(const QObject *object)
{
    if (!object)
        return QStringLiteral("-");
    return object->objectName().isEmpty() ? QString::fromLatin1(object->metaObject()->className()) : object->objectName();
}

// Inside an area that scrolls sideways (below `root`): it may reach past the edge.
bool insideSidewaysScroll(const QWidget *widget, const QWidget *root)
{
    // The walk stops before root, so a root that scrolls sideways does not excuse its own
    // contents.
    for (const QWidget *up = widget->parentWidget(); up && up != root; up = up->parentWidget()) {
        const auto *area = qobject_cast<const QAbstractScrollArea *>(up);
        if (area && area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
            return true;
    }
    return false;
}
} // namespace

QStringList widgetsOutside(const QWidget *root)
{
    QStringList outside;
    if (!root)
        return outside;
    for (const QWidget *widget : root->findChildren<QWidget *>()) {
        if (widget->isWindow() || !widget->isVisibleTo(root) || insideSidewaysScroll(widget, root))
            continue;
        const QRect box(widget->mapTo(root, QPoint(0, 0)), widget->size());
        if (box.left() < 0 || box.right() >= root->width()) {
            outside << QStringLiteral("%1 [%2..%3 of %4]")
                           .arg(objectLabel(widget))
                           .arg(box.left())
                           .arg(box.right())
                           .arg(root->width());
        }
    }
    return outside;
}

// Counts the empty columns between the icon's last inked column and the first one of the text.
// Returns -1 when the icon is blank or nothing is drawn after it. The icon must be the leftmost
// thing drawn, with its first column showing in the middle rows.
int gapAfterIcon(QAbstractButton *button)
{
    // Drawn on its own over black, wherever it stands in a scrolled page.
    QImage image(button->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const int middle = image.height() / 2;
    // Taken near the top centre, which has to be plain button background for the comparison to
    // work.
    const QColor background = image.pixelColor(image.width() / 2, 4);
    // Looks at 13 rows around the middle. The three channel differences are summed: text of (60,
    // 60, 60) on (20, 20, 20) gives 120 and counts as ink.
    const auto inked = [&](int x) {
        for (int y = middle - 6; y <= middle + 6; ++y) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                    + std::abs(c.blue() - background.blue())
                > 90)
                return true;
        }
        return false;
    };
    // Where the icon's own drawing starts and ends inside its pixmap.
    const QImage icon = button->icon().pixmap(button->iconSize(), 1.0).toImage();
    int iconFirst = -1;
    int iconLast = -1;
    for (int x = 0; x < icon.width(); ++x) {
        for (int y = 0; y < icon.height(); ++y) {
            // Nearly transparent pixels, such as soft edges, do not count as part of the icon.
            if (qAlpha(icon.pixel(x, y)) > 60) {
                if (iconFirst < 0)
                    iconFirst = x;
                iconLast = x;
                break;
            }
        }
    }
    if (iconFirst < 0)
        return -1;
    // Away from the border at both ends.
    int x = 4;
    const int end = image.width() - 4;
    while (x < end && !inked(x))
        ++x;
    // The first inked column x corresponds to iconFirst. With x 20, iconFirst 2 and iconLast 21
    // the icon ends at 39, and text starting at 48 gives a gap of 8.
    const int glyphEnd = x - iconFirst + iconLast;
    x = glyphEnd + 1;
    while (x < end && !inked(x))
        ++x;
    return x < end ? x - glyphEnd - 1 : -1;
}

bool sheetAtRest(const BottomSheet *sheet)
{
    // The panel's last row must be the sheet's last row, for example 699 in a sheet 700 high, so a
    // panel still sliding in does not pass.
    return sheet && sheet->panel() && sheet->panel()->isVisible()
        && sheet->panel()->geometry().bottom() == sheet->height() - 1;
}

namespace {
// Where a shown widget stands and how far it has faded in.
struct Placement {
    // Relative to the parent, so when a container moves, its children keep their values and only
    // the container is reported.
    QRect geometry;
    qreal opacity = 1.0;
    bool operator==(const Placement &other) const = default;
};

// Every shown widget of the window, by address.
QHash<const QWidget *, Placement> placements(const QWidget *window)
{
    QHash<const QWidget *, Placement> all;
    const auto add = [&all](const QWidget *widget) {
        if (!widget->isVisible())
            return;
        Placement placement{widget->geometry()};
        if (const auto *fade = qobject_cast<const QGraphicsOpacityEffect *>(widget->graphicsEffect()))
            placement.opacity = fade->opacity();
        all.insert(widget, placement);
    };
    add(window);
    for (const QWidget *widget : window->findChildren<QWidget *>())
        add(widget);
    return all;
}

// The widgets that came, went or moved between two readings (a few of them).
QStringList changedWidgets(const QHash<const QWidget *, Placement> &before,
                           const QHash<const QWidget *, Placement> &after)
{
    QStringList changed;
    for (auto it = after.cbegin(); it != after.cend() && changed.size() < 5; ++it) {
        // A widget missing from the earlier reading gets opacity -1, which no real placement has,
        // so it always counts as changed. Only keys of the later reading are dereferenced, because
        // widgets of the earlier one may have been deleted.
        if (before.value(it.key(), Placement{QRect(), -1.0}) != it.value())
            changed << objectLabel(it.key());
    }
    // Needed when widgets only disappeared: the loop finds no difference among those left, but 12
    // before and 10 after gives "2 widgets hidden or gone".
    if (changed.isEmpty() && before.size() != after.size())
        changed << QStringLiteral("%1 widgets hidden or gone").arg(before.size() - after.size());
    return changed;
}
} // namespace

QStringList runningAnimations(const QWidget *root)
{
    QStringList running;
    if (!root)
        return running;
    // Finds only animations parented somewhere inside the window, since the search follows the
    // QObject tree.
    for (const QAbstractAnimation *animation : root->window()->findChildren<QAbstractAnimation *>()) {
        // A group's members run with it; an endless one never ends.
        if (animation->group() || animation->state() != QAbstractAnimation::Running || animation->totalDuration() < 0)
            continue;
        QString what = QString::fromLatin1(animation->metaObject()->className());
        if (const auto *property = qobject_cast<const QPropertyAnimation *>(animation))
            what += QLatin1Char(' ') + objectLabel(property->targetObject()) + QLatin1Char('.')
                + QString::fromLatin1(property->propertyName());
        else
            what += QStringLiteral(" under ") + objectLabel(animation->parent());
        running << what;
    }
    return running;
}

bool settleForShot(QWidget *root, std::chrono::milliseconds guard)
{
    // Events handled during the wait may destroy the window. The guarded pointer then turns null
    // and the wait ends as settled, as it does at once for a null root.
    const QPointer<QWidget> window(root ? root->window() : nullptr);
    QHash<const QWidget *, Placement> last;
    QStringList moving; // what moved last
    int steadyTurns = 0;
    const bool settled = QTest::qWaitFor(
        [&] {
            if (!window)
                return true;
            // Delivers pending layout requests first, so the placements read below already include
            // them.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QStringList change = runningAnimations(window);
            QHash<const QWidget *, Placement> now = placements(window);
            // On the first turn the last reading is empty, so all widgets of a shown window count
            // as changed and at least three turns are needed. Placements are compared only when no
            // animation runs.
            if (change.isEmpty() && now != last)
                change = changedWidgets(last, now);
            steadyTurns = change.isEmpty() ? steadyTurns + 1 : 0;
            if (!change.isEmpty())
                moving = std::move(change);
            last = std::move(now);
            // Unchanged through two more turns: what the last change queued has run.
            return steadyTurns >= 2;
        },
        int(guard.count()));
    if (!settled)
        qWarning().noquote() << "not settled, still moving:" << moving.join(QStringLiteral(", "));
    return settled;
}
