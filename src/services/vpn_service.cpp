#include "services/vpn_service.h"

#include "core/json.h"
#include "platform/host_resolver.h"
#include "services/diagnostic_log_service.h"

VpnService::VpnService() : VpnService(HostResolver::system()) {}

VpnService::VpnService(std::shared_ptr<HostResolver> resolver) : _hostResolver(std::move(resolver)) {}

VpnService::~VpnService() = default;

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
