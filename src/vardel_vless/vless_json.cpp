#include "vardel_vless/vless_json.h"

namespace vless_json {

namespace {
// The text's deepest nesting stays within maxDepth (strings skipped).
bool nestingWithinLimit(QByteArrayView text)
{
    int depth = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}
} // namespace

std::optional<Json> decode(QByteArrayView utf8)
{
    if (!nestingWithinLimit(utf8))
        return std::nullopt;
    Json value = Json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

QByteArray utf8(const Json &value, int indent)
{
    const std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString compact(const Json &value) { return QString::fromUtf8(utf8(value, -1)); }
QString lines(const Json &value) { return QString::fromUtf8(utf8(value, 0)); }

QString textForm(const Json &value)
{
    return value.is_string() ? qstr(value) : compact(value);
}

std::optional<QString> string(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return qstr(*it);
}

} // namespace vless_json
