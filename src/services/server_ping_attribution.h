// One latency measurement of a catalogue server with the reason it failed.
#pragma once

#include <QString>
#include <optional>

// Declared order is kept; logged by name.
enum class ServerPingFailure {
    linkMissing,   // no share link for the server
    nativeFailure, // the core's or the engine's delay was missing, below 1, or failed
    noResponse,    // the plain TCP measurement gave nothing
    timeout,       // the caller's per-server limit ran out
    cancelled,     // the caller's sweep was cancelled
    notStarted,    // the caller's sweep never reached the server
};

// "ServerPingFailure.<name>".
QString serverPingFailureName(ServerPingFailure failure);

struct ServerPingMeasurement {
    std::optional<ServerPingFailure> failure;
    int pingMs = -1;

    bool ok() const { return !failure; }

    // A success carries a delay of 1 or more.
    static constexpr ServerPingMeasurement success(int pingMs) { return {std::nullopt, pingMs < 1 ? 1 : pingMs}; }
    // Every failure has the delay -1.
    static constexpr ServerPingMeasurement failed(ServerPingFailure failure) { return {failure, -1}; }

    bool operator==(const ServerPingMeasurement &) const = default;
};
