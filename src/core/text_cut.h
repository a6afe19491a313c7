// Cutting text for logs and display without splitting a surrogate pair: half
// a pair is no character, and text holding one is refused by the regular
// expressions that redact it. Text from outside is cut only after its
// credentials are hidden (DiagnosticLogService::redactedCut).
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

// `text` with every run of white space as one blank.
inline QString singleBlanks(QStringView text)
{
    QString out(text.size(), Qt::Uninitialized);
    QChar *to = out.data();
    bool inRun = false;
    for (QChar c : text) {
        if (c.isSpace()) {
            if (!inRun)
                *to++ = QLatin1Char(' ');
            inRun = true;
        } else {
            *to++ = c;
            inRun = false;
        }
    }
    out.truncate(to - out.constData());
    return out;
}
