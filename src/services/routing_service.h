// The user's routing choices in the preference store (active connection mode).
#pragma once

#include "models/routing_models.h"

#include <QProperty>
#include <qcoro/qcorotask.h>

class RoutingService {
public:
    static constexpr const char *kActiveModeKey = "active_connection_mode";

    // The stored mode; a missing or unknown name reads as tun and is rewritten.
    static QCoro::Task<ConnectionMode> getActiveMode(bool isWindows = true);
    static QCoro::Task<> setActiveMode(ConnectionMode mode, bool isWindows = true);
    static ConnectionMode coerceConnectionMode(ConnectionMode mode, bool isWindows = true);

    static QProperty<ConnectionMode> &activeModeNotifier();
};
