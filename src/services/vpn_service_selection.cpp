// Which share link serves a catalogue entry: a score per link and entry, the
// best link, and the automatic entry's ranked, de-duplicated and filtered
// candidates.
#include "services/vpn_service.h"

#include "core/proxy_link_shape.h"
#include "models/link_kinds.h"
#include "models/vpn_server.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_deployment.h"

#include <QDebug>
#include <QRegularExpression>
#include <algorithm>

using vless_json::str;

namespace link_scoring {

// What the scores read of a link, from its one reading (ProxyLinkShape::read):
// endpoint, transport and security as the engine reads them, and whether the
// engine takes the link at all.
struct ScoredLink {
    QString scheme;   // lower case, "" without "://"
    QString type;     // the transport: "tcp" when absent, "raw" read as "tcp"
    QString security; // lower case, "none" when absent
    QString host;     // lower case, "" when the link does not parse
    int port = 0;     // 443 for a vless or Hysteria2 link without one; 0 when absent otherwise
    QString label;    // the whole text percent-decoded, lower case
    // Set as soon as the query yields a path. webSocketScore counts its presence alone, while
    // isCdnLab compares the text itself.
    bool hasPath = false;
    QString path;
    bool parsed = false;
    // The engine makes an outbound of it: no scheme in capitals, no blank
    // before the label, a client id, a transport and a security it knows.
    bool runs = false;
    // Its kind carries the traffic encrypted (link_kinds::protects).
    bool protects = false;

    // Only a link whose security is Reality counts as Reality, whatever its label says.
    bool isReality() const { return security == QLatin1String("reality"); }
    bool isTcpReality() const { return type == QLatin1String("tcp") && isReality(); }
    bool tcpOrEmpty() const { return type == QLatin1String("tcp") || type.isEmpty(); }
};

// Scheme and label come from the raw text, so they are filled in even when the link does not
// parse. Such a link leaves early with port 0, an empty host and both runs and protects false,
// which makes rescueScore and _scoreLinkForServer return -1 for it.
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
    out.runs = !shape->refusal;
    out.protects = link_kinds::protects(*shape);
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

// A link counts as US by its address or by its text. The label holds the whole decoded link, so a
// host like us.example after the @ matches as well as a name in the fragment.
bool isUsLooking(const ScoredLink &link)
{
    // The empty check keeps an unparsed link from equalling an alternate address that is not
    // configured.
    if (!link.host.isEmpty() && link.host == lowered(VpnDeployment::current().usAlternateAddress))
        return true;
    // The pattern needs a character on both sides of the word, so the blanks let "us" match at the
    // very start or end. " us 1 " matches, while "russia" does not because a letter precedes its
    // "us".
    const QString padded = QLatin1Char(' ') + link.label + QLatin1Char(' ');
    static const QStringList words = {QStringLiteral("🇺🇸"), QStringLiteral("сша"), QStringLiteral("america"),
                                      QStringLiteral("united states")};
    static const QRegularExpression usWord(QStringLiteral("[^a-z]us(a)?[^a-z]"));
    return VpnService::_containsAny(padded, words) || usWord.match(padded).hasMatch();
}

// Port, security and transport must all fit first; after that either the exact path or the words
// in the label are enough.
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

// Rank of a link for the automatic entry: the first rule that fits decides, so the order of the
// tests is part of the result. Accepted links get 120 to 260, and -1 keeps a link out.
int rescueScore(const ScoredLink &link)
{
    const VpnDeployment &deployment = VpnDeployment::current();
    // The automatic choice runs only links that carry the traffic encrypted.
    if (!link.protects)
        return -1;
    // Hysteria2 and Shadowsocks are settled before the VLESS tests, so port 4443 or a night label
    // does not exclude them.
    if (link.scheme == QLatin1String("hy2") || link.scheme == QLatin1String("hysteria2"))
        return 145;
    if (link.scheme == QLatin1String("ss"))
        return 120;
    if (link.scheme != QLatin1String("vless") || link.port == 4443 || isNight(link))
        return -1;
    // An empty host never matches, so an address left empty in the deployment cannot claim links
    // by accident.
    const auto hostIs = [&link](const QString &address) {
        return !link.host.isEmpty() && link.host == lowered(address);
    };
    if (hostIs(deployment.excludedAutoAddress))
        return -1;
    // A lab link that fits none of these three cases is not rejected. It falls through to the
    // general rules, so TCP Reality on another port can still get 195 there.
    if (hostIs(deployment.labServer)) {
        if (link.port == 4446 || link.type == QLatin1String("xhttp"))
            return 240;
        if (link.port == 443 && link.isTcpReality())
            return 230;
        if (link.port == 2083 || link.type == QLatin1String("grpc"))
            return 220;
    }
    // The highest score of all, except on the emergency CDN host, where the same shape of link is
    // kept out of the automatic choice.
    if (isCdnLab(link))
        return hostIs(VpnServer::emergencyCdnHost()) ? -1 : 260;
    if (link.isTcpReality()) {
        // Position in the preferred list decides: the first address gets 230, the second 225, the
        // third 220. The loop stops at the shorter of the two lists, so further addresses earn
        // nothing here and a short list is not overrun.
        const QStringList &preferred = deployment.autoPreferredAddresses;
        static constexpr int kPreferredScores[] = {230, 225, 220};
        for (int i = 0; i < 3 && i < preferred.size(); ++i)
            if (hostIs(preferred[i]))
                return kPreferredScores[i];
        if (hostIs(deployment.primaryAddress))
            return 190;
        // US-looking links rank below other TCP Reality links: 185 against 200 on port 443, and
        // 180 against 195 elsewhere. A preferred or primary address has already returned, so its
        // label no longer matters.
        if (isUsLooking(link))
            return link.port == 443 ? 185 : 180;
        return link.port == 443 ? 200 : 195;
    }
    // TCP Reality links have all returned by now, so what follows ranks the remaining VLESS links.
    // In each later test the port or the transport alone is enough: a ws link on port 2096 without
    // "cdn" in its text gets 130.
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

// Adds up port, transport, address and label. A link on port 443 over tcp at the primary address
// with an Austrian label gets 85 + 20 + 50 + 15 = 170; a grpc link on port 2083 at another address
// gets 60 - 45 + 25 = 40, still enough to be chosen when nothing better exists.
int tcpRealityScore(const ScoredLink &link, const VpnServer &server)
{
    if (link.scheme != QLatin1String("vless") || !link.isReality())
        return -1;
    int score = link.port == 443 ? 85 : 60;
    if (link.tcpOrEmpty())
        score += 20;
    // The deduction is taken once, even when both the transport and the port point to another
    // kind.
    if (link.type == QLatin1String("grpc") || link.type == QLatin1String("ws") || link.port == 2083
        || link.port == 2096)
        score -= 45;
    const bool usLooking = isUsLooking(link);
    // The US entry takes US-looking links only. Any other entry refuses them, unless it names its
    // host, in which case _scoreLinkForServer has already matched the address and the label has no
    // say.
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

// Reality on port 4443 is a hard condition; the rest only orders the links that meet it, from 80
// up to 100 + 40 + 15 = 155.
int altPortScore(const ScoredLink &link)
{
    if (link.scheme != QLatin1String("vless") || !link.isReality() || link.port != 4443)
        return -1;
    int score = link.tcpOrEmpty() ? 100 : 80;
    const VpnDeployment &deployment = VpnDeployment::current();
    if (link.host == lowered(deployment.primaryAddress))
        score += 40;
    QStringList words = {QStringLiteral("alt"), QStringLiteral("4443"), QStringLiteral("yandex")};
    // An empty word is contained in every text, so adding an unset keyword would give every link
    // the label bonus.
    if (!deployment.altPortKeywordDomain.isEmpty())
        words << lowered(deployment.altPortKeywordDomain);
    if (VpnService::_containsAny(link.label, words))
        score += 15;
    return score;
}

// A VLESS link with none of these traits gets 0 rather than -1; callers accept from 1 upwards, so
// both mean no match. Security is not weighed here: keepsNamedSecurity judges it afterwards.
int webSocketScore(const ScoredLink &link)
{
    if (link.scheme != QLatin1String("vless"))
        return -1;
    return (link.type == QLatin1String("ws") ? 85 : 0) + (link.port == 2096 ? 35 : 0) + (link.hasPath ? 10 : 0);
}

// The transport outweighs the other traits together: grpc alone gives 85, port 2083 with Reality
// but another transport gives 45.
int grpcRealityScore(const ScoredLink &link)
{
    if (link.scheme != QLatin1String("vless"))
        return -1;
    return (link.type == QLatin1String("grpc") ? 85 : 0) + (link.port == 2083 ? 35 : 0) + (link.isReality() ? 10 : 0);
}

// The scheme decides; port 4433 is a weaker hint that gives a link of another scheme 40, so a real
// Hysteria2 link at 100 wins over it.
int hysteria2Score(const ScoredLink &link)
{
    if (link.scheme == QLatin1String("hy2") || link.scheme == QLatin1String("hysteria2"))
        return 100;
    return link.port == 4433 ? 40 : -1;
}

// The score of the entry's kind (the kind table's rule); -1 for a tag the
// table does not know and for kinds that take their exact profile only.
int scoreByKind(const ScoredLink &link, const VpnServer &server)
{
    const LinkKind *kind = link_kinds::byTag(server.serverTag);
    if (!kind)
        return -1;
    switch (kind->score) {
    case LinkScoreRule::automatic: return rescueScore(link);
    case LinkScoreRule::tcpReality: return tcpRealityScore(link, server);
    case LinkScoreRule::alternatePort: return altPortScore(link);
    case LinkScoreRule::webSocket: return webSocketScore(link);
    case LinkScoreRule::grpcReality: return grpcRealityScore(link);
    case LinkScoreRule::shadowsocks: return link.scheme == QLatin1String("ss") ? 100 : -1;
    case LinkScoreRule::hysteria2: return hysteria2Score(link);
    // These kinds never win by score. An endpoint-only entry can still get its link through
    // _isOwnEndpointLink, which _findLinkForServer tries last.
    case LinkScoreRule::none:
    case LinkScoreRule::endpointOnly: return -1;
    }
    return -1;
}

// A built-in WebSocket entry: it takes the ws link at its own endpoint
// whatever its security, and its words then follow that link.
bool isBuiltInWebSocket(const VpnServer &server)
{
    // The entry must name a host and carry no link of its own; an entry made by _withLink from a
    // parsed link therefore no longer qualifies.
    return server.hasTag(VpnServer::kTagWs) && !server.link && server.host;
}

// A link keeps the protection its entry's words name: where they name one the
// link is protected, and a VLESS link has the very security a VLESS kind names.
bool keepsNamedSecurity(const ScoredLink &link, const VpnServer &server)
{
    // Must come before the kind's own rule, which could otherwise turn down a ws link for its
    // security.
    if (isBuiltInWebSocket(server))
        return true;
    const LinkKind *kind = link_kinds::byTag(server.serverTag);
    if (!kind || !kind->protects)
        return true;
    if (!link.protects)
        return false;
    // Outside VLESS the protects flag above is the whole test. Between VLESS link and VLESS kind
    // the security must be equal, so a Reality kind refuses a tls link although both are
    // encrypted.
    if (link.scheme != QLatin1String("vless") || QLatin1StringView(kind->scheme) != QLatin1String("vless"))
        return true;
    return link.security == QLatin1StringView(kind->security);
}

// The engine makes an outbound of the link.
bool runs(const QString &link)
{
    // The outbound itself is thrown away; only whether building it throws matters.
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

// Gives the numbers and the names of the filters that took effect, in the order they ran; the
// candidate links themselves are left out.
Json VpnService::AutoCandidateSummary::toDiagnosticData() const
{
    Json data = Json::object();
    data["candidateCount"] = candidates.size();
    data["sourceCandidateCount"] = sourceCandidateCount;
    data["filters"] = json::fromStringList(filters);
    return data;
}

// The entry's host, port and transport are gates: each is tested only if the entry names it, and a
// mismatch ends in -1. Only a link past all gates is compared by profile name and then scored by
// kind.
int VpnService::_scoreLinkForServer(const QString &link, const VpnServer &server)
{
    const link_scoring::ScoredLink facts = link_scoring::scoredLink(link);
    // A link the engine refuses serves no entry.
    if (!facts.runs)
        return -1;
    if (server.host && facts.host != server.host->toLower())
        return -1;
    if (server.port && facts.port != *server.port)
        return -1;
    if (server.transport && !_transportMatches(*server.transport, facts.type))
        return -1;
    const QString selector = server.profileSelector.trimmed();
    // The profile name is the link's decoded fragment. An exact match returns 1000, above every
    // kind score, or -1 if the security differs from what the entry names; it never falls back to
    // the kind score.
    if (server.host && server.port && !selector.isEmpty()) {
        const auto uri = _tryUri(link);
        const QString profile = uri ? uri->fragmentDecoded().trimmed() : QString();
        if (profile == selector)
            return link_scoring::keepsNamedSecurity(facts, server) ? 1000 : -1;
        if (_requiresExactProfileSelector(server))
            return -1;
    }
    // A link that fits runs only with the protection the entry's words name.
    const int score = link_scoring::scoreByKind(facts, server);
    // Only a usable score is turned into a refusal; 0 and -1 pass through unchanged, since callers
    // treat both as no match.
    return score >= 1 && !link_scoring::keepsNamedSecurity(facts, server) ? -1 : score;
}

// Tries three sources in order: the entry's own link, the best score in the list, then a link of
// the entry's kind at its exact endpoint. Returns nullopt when none of them gives a link.
std::optional<QString> VpnService::_findLinkForServer(const QStringList &links, const VpnServer &server)
{
    // An entry made from a link runs that link, as it was read, or nothing.
    if (server.link) {
        // Building the outbound is a trial run. If it throws, the search ends here rather than
        // moving on to the list, so another link never takes the place of the entry's own.
        try {
            (void)_outboundOf(*server.link);
        } catch (const std::exception &) {
            return std::nullopt;
        }
        qDebug().noquote() << QStringLiteral("VPN: selected %1 own link %2")
                                  .arg(server.serverTag, _describeProxyLink(server.link->text));
        return server.link->text;
    }
    std::optional<QString> best;
    int bestScore = 0;
    for (const QString &link : links) {
        const int score = _scoreLinkForServer(link, server);
        // The strict comparison keeps the earlier link on a tie, so the order of the list matters:
        // of two links with 105, the first one stays.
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
    // No link scores: an entry that names its endpoint runs a link of its kind there.
    for (const QString &link : links) {
        if (_isOwnEndpointLink(link, server)) {
            qDebug().noquote() << QStringLiteral("VPN: selected %1 own endpoint %2")
                                      .arg(server.serverTag, _describeProxyLink(link));
            return link;
        }
    }
    return std::nullopt;
}

// Accepts a link without any score, so the entry has to be fully specified: a VLESS kind with a
// transport and a security, plus host, port and transport of its own. An entry with a profile
// selector is left out, because it asks for a particular link.
bool VpnService::_isOwnEndpointLink(const QString &link, const VpnServer &server)
{
    const LinkKind *kind = link_kinds::byTag(server.serverTag);
    if (!kind || kind->score == LinkScoreRule::alternatePort || QLatin1StringView(kind->scheme) != QLatin1String("vless")
        || !*kind->transport || !*kind->security || !server.host || !server.port || !server.transport
        || !server.profileSelector.trimmed().isEmpty())
        return false;
    const link_scoring::ScoredLink facts = link_scoring::scoredLink(link);
    if (facts.scheme != QLatin1String("vless") || facts.host != server.host->toLower() || facts.port != *server.port
        || !_transportMatches(*server.transport, facts.type))
        return false;
    // The link is of the entry's kind: its transport and the security the entry names.
    return facts.runs && kind->takes(facts.scheme, facts.type, facts.security);
}

bool VpnService::_linkServesServer(const QString &link, const VpnServer &server)
{
    // An entry with its own link is served by that link alone; an equal endpoint or a good score
    // does not count.
    if (server.link)
        return _sameLink(server.link->text, link);
    return _scoreLinkForServer(link, server) >= 1 || _isOwnEndpointLink(link, server);
}

// Works on a copy and keeps a link the entry already has. If the text does not parse, the copy
// comes back without a link. The shape is shared and const, so copies of the entry can hold the
// same one.
VpnServer VpnService::_withLink(const VpnServer &server, const QString &link)
{
    if (server.link)
        return server;
    VpnServer out = server;
    if (std::optional<ProxyLinkShape> shape = ProxyLinkShape::read(link))
        out.link = std::make_shared<const ProxyLinkShape>(std::move(*shape));
    return out;
}

bool VpnService::_namesProtection(const VpnServer &server) { return link_kinds::namesProtection(server.serverTag); }

bool VpnService::_isProtectedLink(const QString &link)
{
    const link_scoring::ScoredLink facts = link_scoring::scoredLink(link);
    return facts.runs && facts.protects;
}

// Keeps the order of the list, which _firstParseableLink relies on. An entry that names no
// protection gets the list back untouched.
QStringList VpnService::_linksFitFor(const QStringList &links, const VpnServer &server)
{
    if (!_namesProtection(server))
        return links;
    QStringList kept;
    // The second test lets an unprotected link stay when the entry itself accepts it, as
    // isBuiltInWebSocket allows for a ws link at the entry's own endpoint.
    for (const QString &link : links)
        if (_isProtectedLink(link) || _linkServesServer(link, server))
            kept << link;
    return kept;
}

// Always prefers what _findLinkForServer picks. The substitutes after it are drawn from the
// filtered list only, so falling back cannot lower the protection the entry names; with nothing
// left the result is nullopt.
std::optional<QString> VpnService::_runLinkFor(const QStringList &links, const VpnServer &server,
                                               const std::optional<RoutingPreset> &preset)
{
    if (std::optional<QString> best = _findLinkForServer(links, server))
        return best;
    // In its place: a link whose protection is what the entry's words name, or more.
    const QStringList fit = _linksFitFor(links, server);
    if (preset && preset->preferRealityWithUsFallback)
        if (std::optional<QString> reality = _findRealityLink(fit))
            return reality;
    return _firstParseableLink(fit);
}

std::optional<VpnServer> VpnService::_serverOfOutbound(const QString &link, const Json &outbound)
{
    const QString host = json::text(outbound.value("server", Json()));
    const Json port = outbound.value("server_port", Json());
    if (host.isEmpty() || !port.is_number_integer())
        return std::nullopt;
    return _serverOfLink(link, host, port.get<int>());
}

// Finds the default entry this link belongs to: same host without regard to case, same port, and
// the link must serve it. The first such entry wins; otherwise an entry is made from the link.
VpnServer VpnService::_serverOfLink(const QString &link, const QString &host, int port)
{
    const QString wanted = host.toLower();
    for (const VpnServer &entry : VpnServer::defaults()) {
        // The automatic entry stands for no single endpoint and is passed over. An entry without a
        // port compares unequal to any number, so it is skipped too.
        if (entry.hasTag(VpnServer::kTagMobileRescue) || !entry.host || entry.host->toLower() != wanted
            || entry.port != port)
            continue;
        if (_linkServesServer(link, entry))
            return _withLink(entry, link);
    }
    return VpnServer::fromShareLink(link, host, port);
}

// Builds a made-up link of the kind and runs it through rescueScore, so this answer follows the
// automatic ranking when its rules change. A protected Shadowsocks kind gets 120 and is taken; a
// VLESS kind whose port is 4443 gets -1.
bool VpnService::_automaticTakesKind(const QString &tag)
{
    // A link of the kind on an address of its own, at the kind's port, with
    // no words in its label: what the automatic score gives it.
    const LinkKind *kind = link_kinds::byTag(tag);
    if (!kind || !*kind->scheme)
        return false;
    link_scoring::ScoredLink link;
    link.scheme = QString::fromLatin1(kind->scheme);
    link.type = *kind->transport ? QString::fromLatin1(kind->transport) : QStringLiteral("tcp");
    link.security = *kind->security ? QString::fromLatin1(kind->security) : QStringLiteral("none");
    // The .invalid domain is reserved and names no real host, so address rules stay out of play.
    // The label is left empty for the same reason: no US, night or CDN word can match.
    link.host = QStringLiteral("kind.invalid");
    link.port = kind->pingPort > 0 ? kind->pingPort : 443;
    link.parsed = true;
    ProxyLinkShape shape;
    shape.scheme = link.scheme;
    shape.transport = link.type;
    shape.security = link.security;
    // The shape exists only for this check. Transport and security have to be known for VLESS;
    // other schemes pass without it.
    link.runs = !shape.isVless() || (shape.knownTransport() && shape.knownSecurity());
    link.protects = kind->protects;
    if (!link.runs)
        return false;
    return link_scoring::rescueScore(link) >= 1;
}

// The score covers rank and protection, not whether the engine takes the link;
// _findMobileRescueLinks tests runs separately.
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

// The comparison is case-sensitive, so text and words both have to be in lower case already. An
// empty list matches nothing.
bool VpnService::_containsAny(const QString &text, const QStringList &words)
{
    return std::any_of(words.begin(), words.end(), [&text](const QString &word) { return text.contains(word); });
}

bool VpnService::_transportMatches(const QString &serverTransport, const QString &linkType)
{
    // Both read as a link's "type" is read: empty is tcp, and so is raw.
    return ProxyLinkShape::transportOf(serverTransport) == ProxyLinkShape::transportOf(linkType);
}

// When true, _scoreLinkForServer turns down every link whose fragment differs from the selector;
// when false, a differing name still leaves the score by kind.
bool VpnService::_requiresExactProfileSelector(const VpnServer &server)
{
    if (server.serverTag == QLatin1String(VpnServer::kTagMobileRescue)
        || server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp))
        return false;
    if (!server.host || !server.port || server.profileSelector.trimmed().isEmpty())
        return false;
    // On the emergency CDN host one selector is exempt, so that entry can also take a link with
    // another name; all other selectors there stay strict.
    if (server.host->toLower() == VpnServer::emergencyCdnHost().toLower())
        return server.profileSelector != QLatin1String("Emergency CDN Lab");
    return true;
}

// Scores the links, sorts them best first and keeps one per endpoint, so the result is a ranked
// list to try from the front.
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
        // Scored before the facts are moved into the list, since they are no longer usable here
        // afterwards.
        const int score = link_scoring::rescueScore(facts);
        if (score >= 1)
            ranked.append({link, std::move(facts), score});
    }
    // A stable sort leaves links with equal scores in their original order, which also settles
    // which of two duplicates survives below.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) { return a.score > b.score; });

    QStringList kept;
    QSet<QString> keys;
    for (const Ranked &entry : ranked) {
        // A link the engine refuses is no candidate, nor does it stand in for
        // a sibling on its endpoint that the engine takes.
        if (!entry.facts.runs)
            continue;
        // Links that share host, port, transport and security count as one even if their client id
        // or label differs. As the list is sorted, the one kept is the best scored of those the
        // engine takes.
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

// Narrows the ranked links in three steps and records a filter's name only if it removed
// something. Compatibility and health give way when they would leave nothing; the TCP Reality
// policy does not.
VpnService::AutoCandidateSummary VpnService::_summarizeAutoCandidates(const QStringList &links,
                                                                    const std::optional<RoutingPreset> &preset)
{
    AutoCandidateSummary summary;
    const QStringList source = _findMobileRescueLinks(links);
    // Counted after scoring and removal of duplicates, so this can be lower than the number of
    // links passed in.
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
        // Assigned even when empty: under this policy having no candidate is preferred to using
        // another kind of link, and the summary then ends with no_eligible_link.
        current = conservative;
    }

    // Runs after the policy, so a healthy link the policy has ruled out cannot cause the last
    // permitted but degraded one to be dropped.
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
    // value(2) gives an empty string when fewer than three addresses are configured, and nothing
    // is then excluded.
    const QString addressC = VpnDeployment::current().autoPreferredAddresses.value(2);
    QStringList excluded;
    if (!addressC.isEmpty())
        for (int port : {443, 2083, 2096})
            excluded << _endpointKey(addressC, port);

    QStringList kept;
    for (const QString &link : links)
        if (!excluded.contains(_endpointKey(_linkHost(link), _linkPort(link))))
            kept << link;
    // If every link would go, or none, the input is returned as it was and no event is logged.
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
    // Pruning comes first, so the emptiness test and the lookups below work on the current set of
    // marks.
    _pruneDegradedProxyEndpoints();
    if (_degradedProxyEndpoints.isEmpty() || links.size() <= 1)
        return links;
    const QStringList available = _availableNonDegradedProxyEndpoints(links);
    // When all endpoints are degraded the full list is returned, since a degraded endpoint is
    // still preferred to none.
    if (available.isEmpty() || available.size() == links.size())
        return links;

    Json degraded = Json::array();
    // Logs every endpoint marked at the moment, including those that belong to none of the given
    // links.
    for (const auto &[key, expiry] : _degradedProxyEndpoints)
        degraded.push_back(str(key));
    Json data = Json::object();
    data["degraded"] = std::move(degraded);
    data["before"] = link_scoring::describedLinks(links);
    data["after"] = link_scoring::describedLinks(available);
    logEventIfOpen("vpn.endpoint.degraded.filtered", data);
    return available;
}

// Unlike _filterDegradedProxyEndpoints, this can return an empty list, which tells the caller that
// every link is degraded.
QStringList VpnService::_availableNonDegradedProxyEndpoints(const QStringList &links)
{
    _pruneDegradedProxyEndpoints();
    QStringList kept;
    for (const QString &link : links) {
        const QString host = _linkHost(link);
        const int port = _linkPort(link);
        // A link whose host or port cannot be read has no endpoint to look up, so it is kept
        // rather than counted as degraded.
        if (host.isEmpty() || port == 0 || !_isProxyEndpointDegraded(host, port))
            kept << link;
    }
    return kept;
}

bool VpnService::_usesTcpRealityOnlyAuto(const std::optional<RoutingPreset> &preset)
{
    // The stable split preset is exempt even when its flag is set; without a preset the policy is
    // off.
    return preset && preset->tcpRealityOnlyAuto && preset->id != QLatin1String(RoutingPreset::kStableSplitId);
}

bool VpnService::_isConservativeTcpRealityLink(const QString &link)
{
    return link_scoring::scoredLink(link).isTcpReality();
}

std::optional<QString> VpnService::_findRealityLink(const QStringList &links)
{
    // A throwaway entry carrying only the tag lets _findLinkForServer rank the whole list by that
    // kind's rule, without tying it to an endpoint.
    const VpnServer reality(QString(), QString(), QString(), QString::fromLatin1(VpnServer::kTagTcpReality), false);
    return _findLinkForServer(links, reality);
}

// List order decides here, not score. Each link is tried by building its outbound, so one that
// throws is passed over and the next gets its turn.
std::optional<QString> VpnService::_firstParseableLink(const QStringList &links)
{
    for (const QString &link : links)
        if (link_scoring::runs(link))
            return link;
    return std::nullopt;
}
