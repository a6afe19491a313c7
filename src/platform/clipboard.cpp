/*
 * Reads and writes text through Qt's clipboard; without a clipboard object, writing does nothing
 * and reading gives an empty string.
 */
#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace Clipboard {

void setText(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

QString text()
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        return clipboard->text();
    return QString();
}

} // namespace Clipboard
