// A transient message bar at the bottom of the window: one at a time, replaced
// by the next.
#pragma once

#include <QString>
#include <chrono>

class QWidget;

// How a bar looks: the theme's surface, or orange for a warning.
enum class SnackBarTone { neutral, warning };

// Shows `text` over the bottom of `context`'s window for `duration`.
void showSnackBar(QWidget *context, const QString &text, std::chrono::milliseconds duration,
                  SnackBarTone tone = SnackBarTone::neutral);
