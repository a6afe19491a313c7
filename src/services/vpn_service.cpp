#include "services/vpn_service.h"

#include "core/json.h"
#include "services/diagnostic_log_service.h"

QString vpnStatusName(VpnStatus status)
{
    switch (status) {
    case VpnStatus::disconnected:
        return QStringLiteral("disconnected");
    case VpnStatus::connecting:
        return QStringLiteral("connecting");
    case VpnStatus::connected:
        return QStringLiteral("connected");
    case VpnStatus::disconnecting:
        return QStringLiteral("disconnecting");
    case VpnStatus::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("disconnected");
}

VpnService &VpnService::instance()
{
    static VpnService service;
    return service;
}

QCoro::Task<> VpnService::disconnect()
{
    _activeConnectAttemptId = 0;
    Json data = Json::object();
    data["platform"] = "windows";
    data["status"] = vpnStatusName(_currentStatus).toStdString();
    DiagnosticLogService::instance().log(QStringLiteral("vpn.disconnect.requested"), data);
    _manualDisconnectInProgress = true;
    // No engine runs until the connect road exists; nothing else to stop.
    _manualDisconnectInProgress = false;
    co_return;
}

void VpnService::resetForTesting()
{
    _currentStatus = VpnStatus::disconnected;
    _activeConnectAttemptId = 0;
    _manualDisconnectInProgress = false;
}
