// Ordered JSON for every document of the client, and the proxy-link library's
// reading and writing of it.
#pragma once

#include "vardel_vless/indexed_map.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Members keep the order they were added in (written documents depend on
// it); lookups and inserts go through a hashed index (outside bodies hold
// hundreds of thousands of members).
using Json = nlohmann::basic_json<json_index::IndexedMap>;

namespace vless_json {

// Deepest nesting of arrays and objects a decoded text may have.
inline constexpr int maxDepth = 64;

// Decodes UTF-8 JSON text; nothing on a syntax error, bytes that are no UTF-8
// or nesting deeper than maxDepth. Never throws.
std::optional<Json> decode(QByteArrayView utf8);

// UTF-8 text: compact for indent -1, else pretty with that many blanks of indent.
QByteArray utf8(const Json &value, int indent);
// Compact form without blanks.
QString compact(const Json &value);
// One member or element per line, no indent.
QString lines(const Json &value);

// The text form of a value: a string as it is, anything else as compact JSON.
QString textForm(const Json &value);

inline std::string str(const QString &text) { return text.toStdString(); }
inline QString qstr(const Json &text) { return QString::fromStdString(text.get_ref<const std::string &>()); }
// A string member, or nothing when the value is no object, misses the key or holds no string.
std::optional<QString> string(const Json &object, const char *key);

} // namespace vless_json
