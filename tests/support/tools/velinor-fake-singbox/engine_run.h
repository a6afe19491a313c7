// `run`: the engine's mixed inbound (HTTP CONNECT, absolute-form HTTP and
// SOCKS5, forwarding to loopback destinations only), its controller API and
// its log lines, plus the scripted behaviour of one run.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace fake_singbox {

// Runs the engine for the configuration until it is stopped or the script
// ends it; returns the exit code.
int runEngine(int argc, char **argv, const nlohmann::json &config, const nlohmann::json &run);

} // namespace fake_singbox
