// Ordered JSON for every document the client reads or writes, plus Qt helpers.
#pragma once

#include "vardel_vless/vless_json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>

namespace json {

inline std::string toStd(const QString &s) { return s.toStdString(); }
inline QString toQ(const std::string &s) { return QString::fromStdString(s); }

// Parses UTF-8 text; nothing when it is not JSON, nests more than 512 deep or
// would hold more on the heap than vless_json::readHeapBudget.
// Never throws.
std::optional<Json> parse(QByteArrayView bytes);

// A fixed text for a failed parse: the byte it stopped at, never the text
// it read there (a damaged document can hold secrets).
std::string parseErrorText(const Json::parse_error &error);

// The text of a stored document without white space and byte-order marks at
// either end.
QString trimDocumentText(QString text);


// Compact form: {"a":1,"b":[1,2]}.
QByteArray dumpCompact(const Json &value);
// Two-space pretty form.
QByteArray dumpPretty(const Json &value);
// One member per line without indent (dump(0)).
QByteArray dumpLines(const Json &value);

// A value as text: a string as it is, null as nothing, anything else compact.
QString text(const Json &value);

// A string member, or nothing when absent or not a string.
std::optional<QString> string(const Json &object, const char *key);
// A string member that is not blank after trimming.
std::optional<QString> nonBlankString(const Json &object, const char *key);
// A list of strings from an array, skipping other elements.
QStringList stringList(const Json &value);
Json fromStringList(const QStringList &list);

} // namespace json
