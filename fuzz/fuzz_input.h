// What every fuzz target shares: the input as the texts the readers are given.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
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

} // namespace fuzz_input
