// Readiness of a connection: the server endpoint targets of a connect.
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
