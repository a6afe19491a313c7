// Routing choices shared by the routing store, the orchestrator and start-up.
#pragma once

#include <QString>
#include <optional>

// Stored and compared by name, never by position.
enum class ConnectionMode { proxy, systemProxy, tun };

inline QString connectionModeName(ConnectionMode mode)
{
    switch (mode) {
    case ConnectionMode::proxy:
        return QStringLiteral("proxy");
    case ConnectionMode::systemProxy:
        return QStringLiteral("systemProxy");
    case ConnectionMode::tun:
        return QStringLiteral("tun");
    }
    return QStringLiteral("tun");
}

// The mode whose name equals text exactly, or nothing.
inline std::optional<ConnectionMode> connectionModeFromName(const QString &text)
{
    for (ConnectionMode mode : {ConnectionMode::proxy, ConnectionMode::systemProxy, ConnectionMode::tun}) {
        if (connectionModeName(mode) == text)
            return mode;
    }
    return std::nullopt;
}
