// Puts text on the system clipboard.
#pragma once

#include <QString>

namespace Clipboard {

void setText(const QString &text);
QString text();

} // namespace Clipboard
