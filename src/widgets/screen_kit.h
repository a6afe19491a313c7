// Small pieces the screens share: the theme's accent and text colours, fonts,
// plain labels and a fade-in.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <chrono>

class QLabel;
class QWidget;

namespace screen_kit {

QColor primaryColor(); // the theme's primary colour
QColor textPrimary();  // the theme's main text colour
// `color` with its alpha set to `alpha` (kept within 0..1).
QColor withAlpha(QColor color, qreal alpha);
QString css(const QColor &color);
QFont makeFont(qreal pixelSize, int weight = 400);

// A transparent label in the given type and colour.
QLabel *label(const QString &text, int pixelSize, int weight, const QColor &color, QWidget *parent,
              const QString &objectName = QString());

// Fades a widget in over `duration` after `delay` (both through the clock's
// scale); the effect is removed at the end so the widget draws normally again.
void fadeIn(QWidget *widget, std::chrono::milliseconds delay, std::chrono::milliseconds duration);

} // namespace screen_kit
