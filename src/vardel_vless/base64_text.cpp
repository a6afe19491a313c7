#include "vardel_vless/base64_text.h"

namespace base64_text {

std::optional<QByteArray> decode(QStringView text)
{
    QByteArray data = text.toUtf8();
    data.replace('-', '+').replace('_', '/');
    while (data.size() % 4 != 0)
        data.append('=');
    auto decoded =
        QByteArray::fromBase64Encoding(data, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

std::optional<QString> decodeUtf8(QStringView text)
{
    const auto decoded = decode(text);
    if (!decoded || !decoded->isValidUtf8())
        return std::nullopt;
    return QString::fromUtf8(*decoded);
}

} // namespace base64_text
