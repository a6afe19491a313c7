// Which share link serves a catalogue entry: a score per link and entry, the
// best link, and the automatic entry's ranked, de-duplicated and filtered
// candidates.
#include "services/vpn_service.h"

#include "core/proxy_link_shape.h"
#include "models/vpn_server.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_deployment.h"

#include <QDebug>
#include <QRegularExpression>
#include <algorithm>

using vless_json::str;

namespace link_scoring {

// What the scores read of a link, from one parse: endpoint, transport and
// security as the engine reads them (ProxyLinkShape).
struct ScoredLink {
    QString scheme;   // lower case, "" without "://"
    QString type;     // the transport: "tcp" when absent, "raw" read as "tcp"
    QString security; // lower case, "none" when absent
    QString host;     // lower case, "" when the link does not parse
    int port = 0;     // 443 for a vless or Hysteria2 link without one; 0 when absent otherwise
    QString label;    // the whole text percent-decoded, lower case
    bool hasPath = false;
    QString path;
    bool parsed = false;

    // Only a link whose security is Reality counts as Reality, whatever its label says.
    bool isReality() const { return security == QLatin1String("reality"); }
    bool isTcpReality() const { return type == QLatin1String("tcp") && isReality(); }
    bool tcpOrEmpty() const { return type == QLatin1String("tcp") || type.isEmpty(); }
};

ScoredLink scoredLink(const QString &link)
{
    ScoredLink out;
    out.scheme = VpnService::_linkScheme(link);
    out.label = VpnService::_decodedLower(link);
    out.type = QStringLiteral("tcp");
    out.security = QStringLiteral("none");
    const auto shape = ProxyLinkShape::read(link);
    if (!shape)
        return out;
    out.parsed = true;
    out.host = shape->host;
    out.port = shape->port;
    out.type = shape->transport;
    out.security = shape->security;
    if (const auto path = shape->query.value(u"path")) {
        out.hasPath = true;
        out.path = *path;
    }
    return out;
}

QString lowered(const QString &text) { return text.toLower(); }

bool isUsLooking(const ScoredLink &link)
{
    if (!link.host.isEmpty() && link.host == lowered(VpnDeployment::current().usAlternateAddress))
        return true;
    const QString padded = QLatin1Char(' ') + link.label + QLatin1Char(' ');
    static const QStringList words = {QStringLiteral("🇺🇸"), QStringLiteral("сша"), QStringLiteral("america"),
                                      QStringLiteral("united states")};
    static const QRegularExpression usWord(QStringLiteral("[^a-z]us(a)?[^a-z]"));
    return VpnService::_containsAny(padded, words) || usWord.match(padded).hasMatch();
}

bool isCdnLab(const ScoredLink &link)
{
    if (link.port != 443 || link.security != QLatin1String("tls"))
        return false;
    if (link.type != QLatin1String("ws") && link.type != QLatin1String("httpupgrade"))
        return false;
    return (link.hasPath && link.path == QLatin1String("/vless-cdn")) || link.label.contains(QLatin1String("cdn lab"));
}

bool isNight(const ScoredLink &link)
{
    static const QStringList words = {QStringLiteral("night"), QStringLiteral("🌙"), QStringLiteral("ноч")};
    return VpnService::_containsAny(link.label, words);
}

int rescueScore(const ScoredLink &link)
{
    const VpnDeployment &deployment = VpnDeployment::current();
    if (link.scheme == QLatin1String("hy2") || link.scheme == QLatin1String("hysteria2"))
        return 145;
    if (link.scheme == QLatin1String("ss"))
        return 120;
    if (link.scheme != QLatin1String("vless") || link.port == 4443 || isNight(link))
        return -1;
    const auto hostIs = [&link](const QString &address) {
        return !link.host.isEmpty() && link.host == lowered(address);
    };
    if (hostIs(deployment.excludedAutoAddress))
        return -1;
    if (hostIs(deployment.labServer)) {
        if (link.port == 4446 || link.type == QLatin1String("xhttp"))
            return 240;
        if (link.port == 443 && link.isTcpReality())
            return 230;
        if (link.port == 2083 || link.type == QLatin1String("grpc"))
            return 220;
    }
    if (isCdnLab(link))
        return hostIs(VpnServer::emergencyCdnHost()) ? -1 : 260;
    if (link.isTcpReality()) {
        const QStringList &preferred = deployment.autoPreferredAddresses;
        static constexpr int kPreferredScores[] = {230, 225, 220};
        for (int i = 0; i < 3 && i < preferred.size(); ++i)
            if (hostIs(preferred[i]))
                return kPreferredScores[i];
        if (hostIs(deployment.primaryAddress))
            return 190;
        if (isUsLooking(link))
            return link.port == 443 ? 185 : 180;
        return link.port == 443 ? 200 : 195;
    }
    if (hostIs(deployment.secondaryCdnHost) || link.label.contains(QLatin1String("cdn")))
        return 175;
    if (link.port == 4446 || link.type == QLatin1String("xhttp"))
        return 160;
    if (link.port == 2083 || link.type == QLatin1String("grpc"))
        return 150;
    if (link.port == 2096 || link.type == QLatin1String("ws"))
        return 130;
    return -1;
}

int tcpRealityScore(const ScoredLink &link, const VpnServer &server)
{
    if (link.scheme != QLatin1String("vless") || !link.isReality())
        return -1;
    int score = link.port == 443 ? 85 : 60;
    if (link.tcpOrEmpty())
        score += 20;
    if (link.type == QLatin1String("grpc") || link.type == QLatin1String("ws") || link.port == 2083
        || link.port == 2096)
        score -= 45;
    const bool usLooking = isUsLooking(link);
    if (server.isUs)
        return usLooking ? score + 55 : -1;
    if (usLooking && !server.host)
        return -1;
    score += link.host == lowered(VpnDeployment::current().primaryAddress) ? 50 : 25;
    static const QStringList austria = {QStringLiteral("austria"), QStringLiteral("at "), QStringLiteral("🇦🇹")};
    if (VpnService::_containsAny(link.label, austria))
        score += 15;
    return score;
}

int altPortScore(const ScoredLink &link)
{
    if (link.scheme != QLatin1String("vless") || !link.isReality() || link.port != 4443)
        return -1;
    int score = link.tcpOrEmpty() ? 100 : 80;
    const VpnDeployment &deployment = VpnDeployment::current();
    if (link.host == lowered(deployment.primaryAddress))
        score += 40;
    QStringList words = {QStringLiteral("alt"), QStringLiteral("4443"), QStringLiteral("yandex")};
    if (!deployment.altPortKeywordDomain.isEmpty())
        words << lowered(deployment.altPortKeywordDomain);
    if (VpnService::_containsAny(link.label, words))
        score += 15;
    return score;
}

int scoreByTag(const ScoredLink &link, const VpnServer &server)
{
    const QString &tag = server.serverTag;
    if (tag == QLatin1String(VpnServer::kTagMobileRescue))
        return rescueScore(link);
    if (tag == QLatin1String(VpnServer::kTagTcpReality))
        return tcpRealityScore(link, server);
    if (tag == QLatin1String(VpnServer::kTagTcpRealityAlt))
        return altPortScore(link);
    if (tag == QLatin1String(VpnServer::kTagWs)) {
        if (link.scheme != QLatin1String("vless"))
            return -1;
        return (link.type == QLatin1String("ws") ? 85 : 0) + (link.port == 2096 ? 35 : 0) + (link.hasPath ? 10 : 0);
    }
    if (tag == QLatin1String(VpnServer::kTagShadowsocksTcp))
        return link.scheme == QLatin1String("ss") ? 100 : -1;
    if (tag == QLatin1String(VpnServer::kTagHysteria2)) {
        if (link.scheme == QLatin1String("hy2") || link.scheme == QLatin1String("hysteria2"))
            return 100;
        return link.port == 4433 ? 40 : -1;
    }
    if (tag == QLatin1String(VpnServer::kTagGrpcReality)) {
        if (link.scheme != QLatin1String("vless"))
            return -1;
        return (link.type == QLatin1String("grpc") ? 85 : 0) + (link.port == 2083 ? 35 : 0)
            + (link.isReality() ? 10 : 0);
    }
    // "VELINOR_NIGHT" and any other tag: only the exact profile matches.
    return -1;
}

bool parses(const QString &link)
{
    try {
        VpnService::_parseOutbound(link);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

Json describedLinks(const QStringList &links)
{
    Json out = Json::array();
    for (const QString &link : links)
        out.push_back(str(VpnService::_describeProxyLink(link)));
    return out;
}

QStringList describedList(const QStringList &links)
{
    QStringList out;
    for (const QString &link : links)
        out << VpnService::_describeProxyLink(link);
    return out;
}

} // namespace link_scoring

Json VpnService::AutoCandidateSummary::toDiagnosticData() const
{
    Json data = Json::object();
    data["candidateCount"] = candidates.size();
    data["sourceCandidateCount"] = sourceCandidateCount;
    data["filters"] = json::fromStringList(filters);
    return data;
}

int VpnService::_scoreLinkForServer(const QString &link, const VpnServer &server)
{
    const link_scoring::ScoredLink facts = link_scoring::scoredLink(link);
    if (server.host && facts.host != server.host->toLower())
        return -1;
    if (server.port && facts.port != *server.port)
        return -1;
    if (server.transport && !_transportMatches(*server.transport, facts.type))
        return -1;
    const QString selector = server.profileSelector.trimmed();
    if (server.host && server.port && !selector.isEmpty()) {
        const auto uri = _tryUri(link);
        const QString profile = uri ? uri->fragmentDecoded().trimmed() : QString();
        if (profile == selector)
            return link_scoring::parses(link) ? 1000 : -1;
        if (_requiresExactProfileSelector(server))
            return -1;
    }
    return link_scoring::scoreByTag(facts, server);
}

std::optional<QString> VpnService::_findLinkForServer(const QStringList &links, const VpnServer &server)
{
    std::optional<QString> best;
    int bestScore = 0;
    for (const QString &link : links) {
        const int score = _scoreLinkForServer(link, server);
        if (score >= 1 && score > bestScore) {
            best = link;
            bestScore = score;
        }
    }
    if (best) {
        qDebug().noquote() << QStringLiteral("VPN: selected %1%2 score=%3 %4")
                                  .arg(server.serverTag, server.isUs ? QStringLiteral(" US") : QString())
                                  .arg(bestScore)
                                  .arg(_describeProxyLink(best));
        return best;
    }
    // No link scores: an entry that names its endpoint runs a link to it.
    for (const QString &link : links) {
        if (_isOwnEndpointLink(link, server)) {
            qDebug().noquote() << QStringLiteral("VPN: selected %1 own endpoint %2")
                                      .arg(server.serverTag, _describeProxyLink(link));
            return link;
        }
    }
    return std::nullopt;
}

bool VpnService::_isOwnEndpointLink(const QString &link, const VpnServer &server)
{
    static const QStringList ownTags = {
        QString::fromLatin1(VpnServer::kTagTcpReality), QString::fromLatin1(VpnServer::kTagTcpTls),
        QString::fromLatin1(VpnServer::kTagTcpPlain),   QString::fromLatin1(VpnServer::kTagWs),
        QString::fromLatin1(VpnServer::kTagGrpcReality), QString::fromLatin1(VpnServer::kTagGrpcTls),
        QString::fromLatin1(VpnServer::kTagGrpcPlain)};
    if (!ownTags.contains(server.serverTag) || !server.host || !server.port || !server.transport
        || !server.profileSelector.trimmed().isEmpty())
        return false;
    const link_scoring::ScoredLink facts = link_scoring::scoredLink(link);
    if (facts.scheme != QLatin1String("vless") || facts.host != server.host->toLower() || facts.port != *server.port
        || !_transportMatches(*server.transport, facts.type))
        return false;
    // The entry names the link's security (Reality, TLS or none); a WebSocket
    // entry names none.
    if (!server.hasTag(VpnServer::kTagWs) && VpnServer::tagFor(facts.scheme, facts.type, facts.security) != server.serverTag)
        return false;
    return link_scoring::parses(link);
}

bool VpnService::_linkServesServer(const QString &link, const VpnServer &server)
{
    return _scoreLinkForServer(link, server) >= 1 || _isOwnEndpointLink(link, server);
}

std::optional<QString> VpnService::_runLinkFor(const QStringList &links, const VpnServer &server,
                                               const std::optional<RoutingPreset> &preset)
{
    if (std::optional<QString> best = _findLinkForServer(links, server))
        return best;
    if (preset && preset->preferRealityWithUsFallback)
        if (std::optional<QString> reality = _findRealityLink(links))
            return reality;
    return _firstParseableLink(links);
}

VpnServer VpnService::_serverOfLink(const QString &link, const QString &host, int port)
{
    const QString wanted = host.toLower();
    for (const VpnServer &entry : VpnServer::defaults()) {
        if (entry.hasTag(VpnServer::kTagMobileRescue) || !entry.host || entry.host->toLower() != wanted
            || entry.port != port)
            continue;
        if (_linkServesServer(link, entry))
            return entry;
    }
    return VpnServer::fromShareLink(link, host, port);
}

std::optional<VpnServer> VpnService::_serverForRunningLink(const QStringList &links, const QString &host, int port)
{
    const QString wanted = host.toLower();
    for (const QString &link : links) {
        // A link that names another endpoint is passed over unread.
        const QString linkHost = _linkHost(link);
        const int linkPort = _linkPort(link);
        if (!linkHost.isEmpty() && linkPort > 0 && (linkHost != wanted || linkPort != port))
            continue;
        Json outbound;
        try {
            outbound = _parseOutbound(link);
        } catch (const std::exception &) {
            continue;
        }
        if (json::text(outbound.value("server", Json())).toLower() != wanted
            || outbound.value("server_port", Json()) != Json(port))
            continue;
        return _serverOfLink(link, host, port);
    }
    return std::nullopt;
}

VpnService::_ConnectRecord VpnService::_connectRecordFor(qint64 attemptId, const VpnServer &server,
                                                         const QStringList &links,
                                                         const std::optional<RoutingPreset> &preset,
                                                         const std::optional<QString> &selectedLink)
{
    _ConnectRecord record(attemptId, server);
    record.link = selectedLink;
    if (selectedLink || server.hasTag(VpnServer::kTagMobileRescue))
        return record;
    // A group runs every link; the engine says which.
    if (preset && preset->id == QLatin1String("round_robin")) {
        record.groupLinks = links;
        return record;
    }
    record.link = _runLinkFor(links, server, preset);
    if (!record.link)
        return record;
    Json outbound;
    try {
        outbound = _parseOutbound(*record.link);
    } catch (const std::exception &) {
        return record;
    }
    const QString host = json::text(outbound.value("server", Json()));
    const Json port = outbound.value("server_port", Json());
    if (host.isEmpty() || !port.is_number_integer())
        return record;
    record.running = _serverOfLink(*record.link, host, port.get<int>());
    return record;
}

int VpnService::_mobileRescueScore(const QString &link)
{
    return link_scoring::rescueScore(link_scoring::scoredLink(link));
}

bool VpnService::_looksLikeUsLink(const QString &link)
{
    return link_scoring::isUsLooking(link_scoring::scoredLink(link));
}

bool VpnService::_looksLikeCdnWsLabLink(const QString &link)
{
    return link_scoring::isCdnLab(link_scoring::scoredLink(link));
}

bool VpnService::_looksLikeNightLink(const QString &link) { return link_scoring::isNight(link_scoring::scoredLink(link)); }

bool VpnService::_containsAny(const QString &text, const QStringList &words)
{
    return std::any_of(words.begin(), words.end(), [&text](const QString &word) { return text.contains(word); });
}

bool VpnService::_transportMatches(const QString &serverTransport, const QString &linkType)
{
    // Both read as a link's "type" is read: empty is tcp, and so is raw.
    return ProxyLinkShape::transportOf(serverTransport) == ProxyLinkShape::transportOf(linkType);
}

bool VpnService::_requiresExactProfileSelector(const VpnServer &server)
{
    if (server.serverTag == QLatin1String(VpnServer::kTagMobileRescue)
        || server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp))
        return false;
    if (!server.host || !server.port || server.profileSelector.trimmed().isEmpty())
        return false;
    if (server.host->toLower() == VpnServer::emergencyCdnHost().toLower())
        return server.profileSelector != QLatin1String("Emergency CDN Lab");
    return true;
}

QStringList VpnService::_findMobileRescueLinks(const QStringList &links)
{
    struct Ranked {
        QString link;
        link_scoring::ScoredLink facts;
        int score;
    };
    QList<Ranked> ranked;
    for (const QString &link : links) {
        link_scoring::ScoredLink facts = link_scoring::scoredLink(link);
        const int score = link_scoring::rescueScore(facts);
        if (score >= 1)
            ranked.append({link, std::move(facts), score});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) { return a.score > b.score; });

    QStringList kept;
    QSet<QString> keys;
    for (const Ranked &entry : ranked) {
        if (!entry.facts.parsed)
            continue;
        const QString key = QStringLiteral("%1:%2:%3:%4")
                                .arg(entry.facts.host)
                                .arg(entry.facts.port)
                                .arg(entry.facts.type, entry.facts.security);
        if (keys.contains(key))
            continue;
        keys.insert(key);
        kept << entry.link;
    }
    qDebug().noquote() << QStringLiteral("VPN: Mobile Rescue candidates: ")
                              + link_scoring::describedList(kept).join(QStringLiteral(", "));
    return kept;
}

VpnService::AutoCandidateSummary VpnService::_summarizeAutoCandidates(const QStringList &links,
                                                                    const std::optional<RoutingPreset> &preset)
{
    AutoCandidateSummary summary;
    const QStringList source = _findMobileRescueLinks(links);
    summary.sourceCandidateCount = int(source.size());

    QStringList current = source;
    const QStringList compatible = _filterAutoServiceIncompatibleEndpoints(source);
    if (!compatible.isEmpty() && compatible.size() < source.size()) {
        current = compatible;
        summary.filters << QStringLiteral("service_compatibility");
    }

    if (_usesTcpRealityOnlyAuto(preset)) {
        QStringList conservative;
        for (const QString &link : current)
            if (_isConservativeTcpRealityLink(link))
                conservative << link;
        if (conservative.size() != current.size())
            summary.filters << QStringLiteral("tcp_reality_policy");
        current = conservative;
    }

    const QStringList healthy = _filterDegradedProxyEndpoints(current);
    if (!healthy.isEmpty() && healthy.size() < current.size()) {
        current = healthy;
        summary.filters << QStringLiteral("runtime_degraded_endpoint");
    }

    if (current.isEmpty())
        summary.filters << QStringLiteral("no_eligible_link");
    summary.candidates = current;
    return summary;
}

QStringList VpnService::_findAvailableMobileRescueLinks(const QStringList &links,
                                                        const std::optional<RoutingPreset> &preset)
{
    return _summarizeAutoCandidates(links, preset).candidates;
}

QStringList VpnService::_filterAutoServiceIncompatibleEndpoints(const QStringList &links)
{
    if (links.size() <= 1)
        return links;
    const QString addressC = VpnDeployment::current().autoPreferredAddresses.value(2);
    QStringList excluded;
    if (!addressC.isEmpty())
        for (int port : {443, 2083, 2096})
            excluded << _endpointKey(addressC, port);

    QStringList kept;
    for (const QString &link : links)
        if (!excluded.contains(_endpointKey(_linkHost(link), _linkPort(link))))
            kept << link;
    if (kept.isEmpty() || kept.size() == links.size())
        return links;

    Json data = Json::object();
    data["excluded"] = json::fromStringList(excluded);
    data["before"] = link_scoring::describedLinks(links);
    data["after"] = link_scoring::describedLinks(kept);
    logEventIfOpen("vpn.endpoint.auto_service_incompatible.filtered", data);
    return kept;
}

QStringList VpnService::_filterDegradedProxyEndpoints(const QStringList &links)
{
    _pruneDegradedProxyEndpoints();
    if (_degradedProxyEndpoints.isEmpty() || links.size() <= 1)
        return links;
    const QStringList available = _availableNonDegradedProxyEndpoints(links);
    if (available.isEmpty() || available.size() == links.size())
        return links;

    Json degraded = Json::array();
    for (const auto &[key, expiry] : _degradedProxyEndpoints)
        degraded.push_back(str(key));
    Json data = Json::object();
    data["degraded"] = std::move(degraded);
    data["before"] = link_scoring::describedLinks(links);
    data["after"] = link_scoring::describedLinks(available);
    logEventIfOpen("vpn.endpoint.degraded.filtered", data);
    return available;
}

QStringList VpnService::_availableNonDegradedProxyEndpoints(const QStringList &links)
{
    _pruneDegradedProxyEndpoints();
    QStringList kept;
    for (const QString &link : links) {
        const QString host = _linkHost(link);
        const int port = _linkPort(link);
        if (host.isEmpty() || port == 0 || !_isProxyEndpointDegraded(host, port))
            kept << link;
    }
    return kept;
}

bool VpnService::_usesTcpRealityOnlyAuto(const std::optional<RoutingPreset> &preset)
{
    return preset && preset->tcpRealityOnlyAuto && preset->id != QLatin1String(RoutingPreset::kStableSplitId);
}

bool VpnService::_isConservativeTcpRealityLink(const QString &link)
{
    return link_scoring::scoredLink(link).isTcpReality();
}

std::optional<QString> VpnService::_findRealityLink(const QStringList &links)
{
    const VpnServer reality(QString(), QString(), QString(), QString::fromLatin1(VpnServer::kTagTcpReality), false);
    return _findLinkForServer(links, reality);
}

std::optional<QString> VpnService::_firstParseableLink(const QStringList &links)
{
    for (const QString &link : links)
        if (link_scoring::parses(link))
            return link;
    return std::nullopt;
}
