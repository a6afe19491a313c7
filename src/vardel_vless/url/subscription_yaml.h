// The YAML step of the subscription parser: one document read into JSON with
// bounded cost. A cheap scan refuses documents whose flow collections nest too
// deep or hold too much (yaml-cpp keeps a whole flow collection in memory
// before it reports any of it); the rest is read as parser events, never as a
// node tree, within a node budget, a text budget and a budget of maps, lists
// and string values.
#pragma once

#include "vardel_vless/vless_json.h"

#include <QByteArray>
#include <optional>
#include <string>

namespace subscription_yaml {

// The most nodes a document may make, aliases counted at their full size.
inline constexpr qint64 kMaxNodes = 400'000;
// The most text a document may make: each scalar's length and each key's
// written length, aliases counted at the full size of what they copy.
inline constexpr qint64 kMinTextBytes = 1 << 20;
inline constexpr qint64 kTextBytesPerInputByte = 4;
// The most tokens one outermost flow collection ("[...]" or "{...}") may hold.
inline constexpr qint64 kMaxFlowTokens = 200'000;
// The most maps, lists and string values (keys aside) a document may make:
// kMinHeapValues, or one per kInputBytesPerHeapValue bytes of a longer text.
// Each costs a heap block besides its place in its parent (an empty map about
// 100 bytes for 5 bytes of "- {}").
inline constexpr qint64 kMinHeapValues = 250'000;
inline constexpr qint64 kInputBytesPerHeapValue = 16;

// The first document as JSON: plain scalars typed by the core schema, keys
// that are not scalars written as compact JSON. Nothing when the text is not
// YAML, nests deeper than vless_json::maxDepth or passes a bound above.
std::optional<Json> load(const QByteArray &utf8);

// A plain YAML scalar typed by the core schema.
Json plainScalar(const std::string &text);

} // namespace subscription_yaml
