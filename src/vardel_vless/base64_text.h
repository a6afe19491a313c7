// Base64 as share links and subscriptions write it: either alphabet, with or
// without the closing "=".
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

namespace base64_text {

// The bytes of base64 in the standard or the URL-safe alphabet, completed with
// "=" to a multiple of four; nothing for any other character or a bad length.
std::optional<QByteArray> decode(QStringView text);
// The same bytes read as strict UTF-8; nothing when they are no UTF-8.
std::optional<QString> decodeUtf8(QStringView text);
// decode() of text already in bytes (any character outside the alphabets fails).
std::optional<QByteArray> decodeAscii(QByteArray data);
std::optional<QString> decodeAsciiUtf8(QByteArray data);

// A character of either alphabet or "=": text with any other (blanks aside)
// does not decode, and a reader can stop at the first.
constexpr bool inAlphabet(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/'
        || c == u'-' || c == u'_' || c == u'=';
}

} // namespace base64_text
