// Cutting text for logs and display without splitting a surrogate pair: half
// a pair is no character, and text holding one is refused by the regular
// expressions that redact it.
#pragma once

#include <QString>
#include <QStringView>

// The length of the longest start of `text` of at most `limit` UTF-16 units
// that does not end in the first half of a surrogate pair.
inline qsizetype wholeCharactersLength(QStringView text, qsizetype limit)
{
    if (limit >= text.size())
        return text.size();
    if (limit <= 0)
        return 0;
    return text[limit - 1].isHighSurrogate() ? limit - 1 : limit;
}

// At most `limit` UTF-16 units from the start of `text`, whole characters only.
inline QString leftWhole(const QString &text, qsizetype limit) { return text.left(wholeCharactersLength(text, limit)); }
