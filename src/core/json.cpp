#include "core/json.h"

namespace json {

std::optional<Json> parse(QByteArrayView bytes)
{
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

static QByteArray dumpWith(const Json &value, int indent)
{
    const std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QByteArray dumpCompact(const Json &value) { return dumpWith(value, -1); }
QByteArray dumpPretty(const Json &value) { return dumpWith(value, 2); }
QByteArray dumpLines(const Json &value) { return dumpWith(value, 0); }

std::optional<QString> string(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQ(it->get<std::string>());
}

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
