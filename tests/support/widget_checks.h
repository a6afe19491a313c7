// Checks on what widgets show, shared by the screen tests.
#pragma once

#include <QColor>
#include <QPoint>
#include <QStringList>
#include <chrono>

class BottomSheet;
class QAbstractButton;
class QWidget;

// The labels under `root` (its dialogs and sheets included) whose text holds
// `marker`: how many there are, and the names of those that a QLabel would
// render as markup (rich text loads <img src=…>) instead of showing as it is.
struct LiteralTextCheck {
    int labels = 0;
    QStringList renderedAsMarkup;
};
LiteralTextCheck checkShownLiterally(const QWidget *root, const QString &marker);

// The colour `widget` paints at `point`, drawn on its own.
QColor paintedColour(QWidget *widget, QPoint point);
// A clearly red fill (a dark red included), not a dark surface or an outline.
bool isRed(const QColor &colour);

// The visible labels and buttons under `root` that stick out of its left or
// right edge (cut off), by name or text; empty when everything fits.
QStringList partsOutside(const QWidget *root);

// Every visible widget under `root` that sticks out of its left or right edge,
// by name (else class) with its span; what a sideways-scrolling area holds
// counts as the area alone. Empty when everything fits.
QStringList widgetsOutside(const QWidget *root);

// The blank columns between the first drawing in `button` (its icon) and the
// next (its text); -1 when there are not two. The button must not be fading in.
int gapAfterIcon(QAbstractButton *button);

// True once the sheet's panel has slid in and rests on the sheet's bottom edge.
bool sheetAtRest(const BottomSheet *sheet);

// What still moves in `root`'s window: each running animation of a set length
// (one that loops without end never settles and is left out), by class and
// target or parent. Empty when nothing moves.
QStringList runningAnimations(const QWidget *root);

// Waits until `root`'s window has settled for a picture or a measurement: no
// animation of a set length runs under it (fades, slides, growing group
// bodies), posted layout requests are sent, and the geometry and visibility of
// its widgets stay the same across further turns of the event loop. False,
// with what still moved printed, when `guard` passes first; true at once when
// `root` is gone.
bool settleForShot(QWidget *root, std::chrono::milliseconds guard = std::chrono::seconds(20));
