/*
 * Decodes base64 to bytes or UTF-8 text; the string versions convert to bytes first, and all share
 * one strict decoder whose failure becomes an empty optional.
 */
#include "vardel_vless/base64_text.h"

namespace base64_text {

std::optional<QByteArray> decodeAscii(QByteArray data)
{
    for (char &c : data) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // Six characters gain two "=" and decode; five gain three, which the decoder rejects.
    while (data.size() % 4 != 0)
        data.append('=');
    auto decoded =
        QByteArray::fromBase64Encoding(data, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

std::optional<QString> decodeAsciiUtf8(QByteArray data)
{
    const auto decoded = decodeAscii(std::move(data));
    // fromUtf8 would replace bad bytes instead of failing.
    if (!decoded || !decoded->isValidUtf8())
        return std::nullopt;
    return QString::fromUtf8(*decoded);
}

std::optional<QByteArray> decode(QStringView text) { return decodeAscii(text.toUtf8()); }

std::optional<QString> decodeUtf8(QStringView text) { return decodeAsciiUtf8(text.toUtf8()); }

} // namespace base64_text
