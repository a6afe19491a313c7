// Small pieces the screens share: the theme's accent and text colours, fonts,
// plain labels, a fade-in and the page scroll area.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <chrono>
#include <functional>

class QAbstractScrollArea;
class QFontMetricsF;
class QFrame;
class QLabel;
class QLayout;
class QScrollArea;
class QWidget;

namespace screen_kit {

QColor primaryColor(); // the theme's primary colour
QColor textPrimary();  // the theme's main text colour
// `color` with its alpha set to `alpha` (kept within 0..1).
QColor withAlpha(QColor color, qreal alpha);
QString css(const QColor &color);
QFont makeFont(qreal pixelSize, int weight = 400);

// `text` cut at the right with an ellipsis so that it fits `width`.
QString elided(const QFontMetricsF &metrics, const QString &text, qreal width);
// Told of every text that elided() had to cut; tests look for cut titles.
void setElisionObserverForTesting(std::function<void(const QString &text)> observer);

// Labels show their text as it is (plain text, never markup): much of what
// they show comes from the backend, subscriptions or the user.
// A transparent label in the given type and colour.
QLabel *label(const QString &text, int pixelSize, int weight, const QColor &color, QWidget *parent,
              const QString &objectName = QString());
// A transparent, borderless label in the given font and colour.
QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent);
// A one-pixel horizontal line in the border colour ("listDivider").
QFrame *divider(QWidget *parent);

// Empties a layout that is rebuilt: its widgets lose their names (so lookups
// find only the new ones), are hidden and deleted later.
void emptyLayout(QLayout *layout);

// Fades a widget in over `duration` after `delay` (both through the clock's
// scale); the effect is removed at the end so the widget draws normally again.
void fadeIn(QWidget *widget, std::chrono::milliseconds delay, std::chrono::milliseconds duration);

// A screen's vertical scroll area: no frame, no horizontal bar, on the
// background colour. The name is set when given.
QScrollArea *pageScrollArea(const QString &objectName, QWidget *parent);
// The widget a page scroll area holds, painted in the background colour.
QWidget *pageContent(const QString &objectName);
// Gives the scroll area's viewport a transparent style sheet of its own. The
// style-sheet style caches rules for a viewport without one each time it is
// painted and never lets them go; with one, they go with the viewport, so a
// page that is rebuilt on every visit leaves nothing behind.
void transparentViewport(QAbstractScrollArea *scroll);

} // namespace screen_kit
