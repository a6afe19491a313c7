/*
 * Spells a failure out as its enumerator name for logging; timeout gives
 * "ServerPingFailure.timeout". The switch has no default, so a value outside the enumeration keeps
 * the initial name and reads as linkMissing.
 */
#include "services/server_ping_attribution.h"

QString serverPingFailureName(ServerPingFailure failure)
{
    const char *name = "linkMissing";
    switch (failure) {
    case ServerPingFailure::linkMissing: name = "linkMissing"; break;
    case ServerPingFailure::nativeFailure: name = "nativeFailure"; break;
    case ServerPingFailure::noResponse: name = "noResponse"; break;
    case ServerPingFailure::timeout: name = "timeout"; break;
    case ServerPingFailure::cancelled: name = "cancelled"; break;
    case ServerPingFailure::notStarted: name = "notStarted"; break;
    }
    return QStringLiteral("ServerPingFailure.") + QLatin1String(name);
}
