// Readiness of a connection: the server endpoint targets of a connect and the
// start of a readiness sequence when the status becomes connected.
#include "services/routing_service.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service.h"

#include <QSet>

Json VpnService::_ReadinessProbeTarget::toJson() const
{
    Json json = Json::object();
    json["role"] = role.toStdString();
    json["host"] = host.toStdString();
    json["port"] = port;
    if (connectHost)
        json["connectHost"] = connectHost->toStdString();
    if (connectPort)
        json["connectPort"] = *connectPort;
    return json;
}

std::optional<VpnService::_ReadinessProbeTarget>
VpnService::_readinessEndpointTargetForLink(const std::optional<QString> &link)
{
    if (!link || link->isEmpty())
        return std::nullopt;
    _ReadinessProbeTarget target;
    target.role = QStringLiteral("server-endpoint");
    target.host = _linkHost(*link);
    target.port = _linkPort(*link);
    return target;
}

QList<VpnService::_ReadinessProbeTarget>
VpnService::_readinessEndpointTargetsFor(const VpnServer &server, const QStringList &links,
                                         const std::optional<RoutingPreset> &preset,
                                         const std::optional<QString> &selectedLink)
{
    QList<_ReadinessProbeTarget> targets;
    QSet<QString> seen;
    auto add = [&targets, &seen](const std::optional<_ReadinessProbeTarget> &target) {
        if (!target || target->host.isEmpty() || target->port <= 0)
            return;
        const QString key = target->host + QLatin1Char(':') + QString::number(target->port);
        if (seen.contains(key))
            return;
        seen.insert(key);
        targets << *target;
    };
    const bool automatic = server.serverTag == QLatin1String(VpnServer::kTagMobileRescue);
    if (!automatic)
        add(_readinessEndpointTargetForLink(selectedLink));
    if (server.host && server.port) {
        _ReadinessProbeTarget own;
        own.role = QStringLiteral("server-endpoint");
        own.host = *server.host;
        own.port = *server.port;
        add(own);
    }
    if (automatic) {
        const QStringList candidates = _findAvailableMobileRescueLinks(links, preset);
        for (qsizetype i = 0; i < candidates.size() && i < 4; ++i)
            add(_readinessEndpointTargetForLink(candidates[i]));
    }
    return targets;
}

void VpnService::_startReadinessProbeSequence(const QString &source)
{
    // The probes themselves and their verdict come with endpoint failover.
    const qint64 generation = ++_readinessGeneration;
    const ConnectionMode mode = lastRequestedMode.value_or(RoutingService::activeModeNotifier().value());
    Json targets = Json::array();
    for (const _ReadinessProbeTarget &target : _readinessEndpointTargets)
        targets.push_back(target.toJson());
    Json data = Json::object();
    data["platform"] = "windows";
    data["source"] = source.toStdString();
    data["generation"] = generation;
    data["serverTag"] = _lastServer ? Json(_lastServer->serverTag.toStdString()) : Json(nullptr);
    data["preset"] = lastRequestedPreset ? Json(lastRequestedPreset->id.toStdString()) : Json(nullptr);
    data["mode"] = connectionModeName(mode).toStdString();
    data["attempts"] = 3;
    data["targets"] = targets;
    DiagnosticLogService::instance().log(QStringLiteral("vpn.readiness.sequence_started"), data);
}
