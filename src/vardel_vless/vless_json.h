// Ordered JSON for every document of the client, and the proxy-link library's
// reading and writing of it.
#pragma once

#include "vardel_vless/indexed_map.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <algorithm>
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

// The most the values read from a text from outside may hold on the heap at
// once: minReadHeapBytes, or readHeapBytesPerByte for each byte of a longer
// text. Reading a 4 MiB body thus grows the heap by less than 64 MiB.
inline constexpr qint64 minReadHeapBytes = 56LL * 1024 * 1024;
inline constexpr qint64 readHeapBytesPerByte = 14;
inline qint64 readHeapBudget(qsizetype bytes)
{
    return std::max<qint64>(minReadHeapBytes, qint64(bytes) * readHeapBytesPerByte);
}

// Where reading `utf8` passes a bound, found by a cheap scan before anything
// is built (syntax not checked): the offset of the byte that nests deeper
// than `depthLimit` or at which what the values would hold on the heap passes
// readHeapBudget; the size of the text when what it leaves open passes it;
// -1 within the bounds. Each value is weighed by what it costs: an empty
// object about 100 bytes, a short string about 60, a number only its place
// in its parent. Every reader of outside JSON checks it first.
qsizetype pastReadBounds(QByteArrayView utf8, int depthLimit);

// Decodes UTF-8 JSON text; nothing on a syntax error, bytes that are no UTF-8
// or a text past its read bounds (nesting deeper than maxDepth). Never throws.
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
