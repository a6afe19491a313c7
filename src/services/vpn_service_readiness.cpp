// Readiness of a connection: the server endpoint targets of a connect.
#include "services/vpn_service.h"

#include <QSet>

namespace {

// Targets each host:port once, in the order added.
struct EndpointTargets {
    // The list keeps the order and the set answers the duplicate check; both grow together in
    // add(), so targets must not be appended to the list directly.
    QList<VpnService::_ReadinessProbeTarget> list;
    QSet<QString> seen;

    void add(const std::optional<VpnService::_ReadinessProbeTarget> &target)
    {
        // A link that yields no host or no positive port is dropped here, which lets the callers
        // pass on whatever they parsed.
        if (!target || target->host.isEmpty() || target->port <= 0)
            return;
        const QString key = target->host + QLatin1Char(':') + QString::number(target->port);
        if (seen.contains(key))
            return;
        seen.insert(key);
        list << *target;
    }

    // The server's own host and port.
    void addEndpointOf(const VpnServer &server)
    {
        if (!server.host || !server.port)
            return;
        VpnService::_ReadinessProbeTarget own;
        own.role = QStringLiteral("server-endpoint");
        own.host = *server.host;
        own.port = *server.port;
        add(own);
    }
};

} // namespace

// The two connect keys appear only for targets that are reached through the local inbound.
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

QList<VpnService::_ReadinessProbeTarget> VpnService::_readinessEndpointTargetsFor(const _ConnectRecord &record)
{
    EndpointTargets targets;
    if (record.isGroup()) {
        // The limit counts accepted targets, not members. With six members of which the first two
        // share an endpoint, members 1, 3, 4 and 5 fill the four places.
        for (qsizetype i = 0; i < record.members.size() && targets.list.size() < 4; ++i)
            targets.add(_readinessEndpointTargetForLink(record.members[i].link));
        return targets.list;
    }
    targets.add(_readinessEndpointTargetForLink(record.link));
    // The link goes first, so when the running server has the same host and port, the link's
    // target is the one kept.
    targets.addEndpointOf(record.running);
    return targets.list;
}
