#include "vardel_vless/vless_json.h"

namespace vless_json {

qsizetype pastReadBounds(QByteArrayView utf8, int depthLimit)
{
    int depth = 0;
    // Arrays, objects and strings so far; a member's name is taken back at
    // its colon, so where a value ends this counts the values only.
    qint64 heapValues = 0;
    const qint64 budget = heapValueBudget(utf8.size());
    bool inString = false;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            ++heapValues;
            continue;
        case ':':
            --heapValues;
            continue;
        case '[':
        case '{':
            if (++depth > depthLimit)
                return i;
            ++heapValues;
            break;
        case ']':
        case '}':
            --depth;
            break;
        case ',':
            break;
        default:
            continue;
        }
        if (heapValues > budget)
            return i;
    }
    return -1;
}

std::optional<Json> decode(QByteArrayView utf8)
{
    if (pastReadBounds(utf8, maxDepth) >= 0)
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
