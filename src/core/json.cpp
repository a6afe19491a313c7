#include "core/json.h"

namespace json {

namespace {

// Copying a value nested this deep inside an ordered object recurses once per
// level; deeper documents are refused before they are parsed.
constexpr int kMaxNesting = 512;

} // namespace

std::optional<Json> parse(QByteArrayView bytes)
{
    if (vless_json::pastReadBounds(bytes, kMaxNesting) >= 0)
        return std::nullopt;
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string parseErrorText(const Json::parse_error &error)
{
    return "not valid JSON at byte " + std::to_string(error.byte);
}

QByteArray dumpCompact(const Json &value) { return vless_json::utf8(value, -1); }
QByteArray dumpPretty(const Json &value) { return vless_json::utf8(value, 2); }
QByteArray dumpLines(const Json &value) { return vless_json::utf8(value, 0); }

QString text(const Json &value)
{
    if (value.is_string())
        return toQ(value.get<std::string>());
    if (value.is_null())
        return QString();
    return QString::fromUtf8(dumpCompact(value));
}

std::optional<QString> string(const Json &object, const char *key) { return vless_json::string(object, key); }

std::optional<QString> nonBlankString(const Json &object, const char *key)
{
    auto value = string(object, key);
    if (!value)
        return std::nullopt;
    QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QStringList stringList(const Json &value)
{
    QStringList out;
    if (!value.is_array())
        return out;
    for (const auto &item : value)
        if (item.is_string())
            out << toQ(item.get<std::string>());
    return out;
}

Json fromStringList(const QStringList &list)
{
    Json out = Json::array();
    for (const auto &s : list)
        out.push_back(toStd(s));
    return out;
}

} // namespace json

QString json::trimDocumentText(QString text)
{
    for (;;) {
        text = text.trimmed();
        if (text.startsWith(QChar(0xFEFF)))
            text.remove(0, 1);
        else if (text.endsWith(QChar(0xFEFF)))
            text.chop(1);
        else
            return text;
    }
}
