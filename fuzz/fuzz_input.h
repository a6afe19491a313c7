// What every fuzz target shares: the input as the texts the readers are given.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <cstddef>
#include <cstdint>

namespace fuzz_input {

inline QByteArrayView bytes(const uint8_t *data, size_t size)
{
    return QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size));
}

// The input as UTF-8 text (bytes that are not become U+FFFD), as bodies and
// links reach the readers.
inline QString utf8(const uint8_t *data, size_t size) { return QString::fromUtf8(bytes(data, size)); }

// The input as UTF-16 units taken as they are, half surrogate pairs included:
// what text made inside the process (engine output cut short, a display
// text) can hold.
inline QString utf16(const uint8_t *data, size_t size)
{
    return QString(reinterpret_cast<const QChar *>(data), qsizetype(size / 2));
}

// A link that the text holds only followed by a blank and a word that
// plainly goes on with its query ("a b&x=y"): a link cut short, which no
// reader may give. One whole occurrence of the same text is enough.
inline bool onlyCut(const QString &text, const QString &link)
{
    if (link.contains(QLatin1Char('#')))
        return false;
    bool found = false;
    for (qsizetype at = text.indexOf(link); at >= 0; at = text.indexOf(link, at + 1)) {
        found = true;
        const qsizetype end = at + link.size();
        if (end + 1 >= text.size() || text[end] != QLatin1Char(' '))
            return false;
        const QStringView next = QStringView(text).mid(end + 1);
        qsizetype word = 0;
        while (word < next.size() && !next[word].isSpace())
            ++word;
        const QStringView after = next.first(word);
        if (after.contains(u"://") || (!after.contains(u'&') && !after.contains(u'=')))
            return false;
    }
    return found;
}

} // namespace fuzz_input
