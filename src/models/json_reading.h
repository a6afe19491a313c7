// Reading helpers shared by the models' fromJson functions.
#pragma once

#include "core/format_error.h"
#include "core/json.h"

#include <QString>
#include <optional>

namespace json_reading {

[[noreturn]] inline void typeError(const char *key)
{
    throw FormatError(QStringLiteral("Unexpected type of \"%1\"").arg(QLatin1String(key)));
}

inline void requireObject(const Json &json)
{
    if (!json.is_object())
        throw FormatError(QStringLiteral("Expected a JSON object"));
}

// The member, or nullptr when absent or null.
inline const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// A text member; the fallback when absent or null, a type error otherwise.
inline std::optional<QString> readOptionalText(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        typeError(key);
    return json::toQ(value->get<std::string>());
}

inline QString readText(const Json &object, const char *key, const QString &fallback = QString())
{
    return readOptionalText(object, key).value_or(fallback);
}

// A JSON boolean member; false when absent or null.
inline bool readBool(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return false;
    if (!value->is_boolean())
        typeError(key);
    return value->get<bool>();
}

// A JSON number member; 0 when absent or null.
inline double readNumber(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return 0;
    if (!value->is_number())
        typeError(key);
    return value->get<double>();
}

} // namespace json_reading
