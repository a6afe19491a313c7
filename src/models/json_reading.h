// Reading helpers shared by the models' fromJson functions.
#pragma once

#include "core/format_error.h"
#include "core/json.h"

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

} // namespace json_reading
