#include "services/routing_service.h"

#include "services/storage_service.h"

QProperty<ConnectionMode> &RoutingService::activeModeNotifier()
{
    static QProperty<ConnectionMode> notifier(ConnectionMode::tun);
    return notifier;
}

ConnectionMode RoutingService::coerceConnectionMode(ConnectionMode mode, bool)
{
    switch (mode) {
    case ConnectionMode::tun:
    case ConnectionMode::systemProxy:
    case ConnectionMode::proxy:
        return mode;
    }
    return ConnectionMode::tun;
}

QCoro::Task<ConnectionMode> RoutingService::getActiveMode(bool isWindows)
{
    const auto stored = StorageService::read(QLatin1String(kActiveModeKey));
    ConnectionMode mode = ConnectionMode::tun;
    if (stored)
        mode = connectionModeFromName(*stored).value_or(ConnectionMode::tun);
    mode = coerceConnectionMode(mode, isWindows);
    if (!stored || *stored != connectionModeName(mode))
        StorageService::write(QLatin1String(kActiveModeKey), connectionModeName(mode));
    activeModeNotifier() = mode;
    co_return mode;
}

QCoro::Task<> RoutingService::setActiveMode(ConnectionMode mode, bool isWindows)
{
    mode = coerceConnectionMode(mode, isWindows);
    StorageService::write(QLatin1String(kActiveModeKey), connectionModeName(mode));
    activeModeNotifier() = mode;
    co_return;
}
