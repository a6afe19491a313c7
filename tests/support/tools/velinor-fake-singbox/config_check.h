// The engine's own check of a configuration document, as far as the client
// relies on it: JSON, known inbound and outbound types, unique tags, and
// every outbound and DNS server a document names present.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace fake_singbox {

// Nothing for a valid document, else the error text the engine prints after
// "FATAL[0000] ".
std::optional<std::string> checkConfigText(const std::string &text, const std::string &path);
std::optional<std::string> checkConfig(const nlohmann::json &document);

} // namespace fake_singbox
