// The engine's document for a connect: which links become proxy outbounds,
// then the log, DNS, inbound, outbound, routing and controller sections with
// the preset's lists and the user's rules.
#include "services/vpn_service.h"

#include "services/routing_service.h"
#include "services/singbox_lists.h"
#include "services/vpn_deployment.h"

#include <QDebug>
#include <algorithm>

using vless_json::str;

namespace singbox_config {

const QString kNoSupportedLinks = QStringLiteral("No supported proxy links in subscription");
const QString kProfileGone = QStringLiteral("Selected profile is no longer present in the subscription");

// An empty list gives an empty JSON array, not null.
Json textArray(const QStringList &list)
{
    Json out = Json::array();
    for (const QString &item : list)
        out.push_back(str(item));
    return out;
}

// One rule object from key/value pairs, in order.
Json rule(std::initializer_list<std::pair<const char *, Json>> members)
{
    // A key given twice keeps its last value, since each pair is assigned by name.
    Json out = Json::object();
    for (const auto &[key, value] : members)
        out[key] = value;
    return out;
}

// What the document reads of a preset; an absent preset reads as all off.
struct PresetView {
    bool bypassRuDomains = false;
    // Filled from the preset's id as well as its flags, see _directIpCidrsForPreset.
    QStringList directIpCidrs;
    bool forceTelegramProxy = false;
    bool preferDirectFallback = false;
    bool blockQuic = false;
    bool directBittorrent = false;
    bool dnsViaProxy = false;
    QStringList proxyDomains;
    QStringList directDomains;
    // Stays empty unless the preset's own proxy domains contain the Steam trigger domain;
    // steamDirectHosts follows the direct domains in the same way.
    QStringList steamProxyHosts;
    QStringList steamDirectHosts;
    QStringList proxyProcesses;
    QStringList directProcesses;
    bool gamingProxy = false;
};

// Flattens the preset once, so that the document builder can test plain flags and empty lists
// without asking whether a preset exists.
PresetView presetView(const std::optional<RoutingPreset> &preset)
{
    PresetView view;
    // Can run ahead of the null check because the helper returns an empty list for an absent
    // preset.
    view.directIpCidrs = VpnService::_directIpCidrsForPreset(preset);
    if (!preset)
        return view;
    view.bypassRuDomains = preset->bypassRuDomains;
    view.forceTelegramProxy = preset->forceTelegramProxy;
    view.preferDirectFallback = preset->preferDirectFallback;
    view.blockQuic = preset->blockQuic;
    view.directBittorrent = preset->directBittorrent;
    // The stable split preset resolves through the proxy even when its own flag is off.
    view.dnsViaProxy = preset->routeDnsThroughProxy || preset->id == QLatin1String(RoutingPreset::kStableSplitId);
    view.proxyDomains = preset->proxyDomains;
    view.directDomains = preset->directDomains;
    // One domain in a preset's list stands for the whole set of Steam content hosts. Those hosts
    // are kept apart because they are matched as exact names and not as suffixes.
    const QString steam = singbox_lists::steamTriggerDomain();
    if (preset->proxyDomains.contains(steam))
        view.steamProxyHosts = singbox_lists::steamCdnHosts();
    if (preset->directDomains.contains(steam))
        view.steamDirectHosts = singbox_lists::steamCdnHosts();
    view.proxyProcesses = VpnService::_expandProcessNames(preset->proxyProcesses);
    view.directProcesses = VpnService::_expandProcessNames(preset->directProcesses);
    view.gamingProxy = preset->id == QLatin1String("gaming_proxy");
    return view;
}

// Builds a urltest outbound over members that must already carry their tags. The group takes the
// tag "proxy", the same one a single link gets, so the routing rules need not know which of the
// two runs.
Json latencyGroup(const QList<Json> &members, const char *interval)
{
    Json tags = Json::array();
    for (const Json &member : members)
        tags.push_back(member["tag"]);
    Json group = Json::object();
    group["type"] = "urltest";
    group["tag"] = "proxy";
    group["outbounds"] = std::move(tags);
    group["url"] = str(VpnDeployment::current().checkUrl);
    group["interval"] = interval;
    group["tolerance"] = 50;
    return group;
}

// Replaces whatever tag the parser set, because rules and groups refer to outbounds by tag. Parse
// errors pass through to the caller, which decides whether to skip the link or fail.
Json parsedAs(const QString &link, const QString &tag)
{
    Json outbound = VpnService::_parseOutbound(link);
    outbound["tag"] = str(tag);
    return outbound;
}

// Candidates that parse, tagged "proxy_0", "proxy_1", ... without gaps; the
// others are skipped with a console line starting with `skipNote`.
QList<VpnService::_ConnectRecord::Member> parseCandidates(const QStringList &candidates, const QString &skipNote)
{
    QList<VpnService::_ConnectRecord::Member> parsed;
    for (const QString &link : candidates) {
        try {
            // The number is the count of links parsed so far. If the second of three links fails,
            // the others become "proxy_0" and "proxy_1".
            parsed.append({link, parsedAs(link, QStringLiteral("proxy_%1").arg(parsed.size())), std::nullopt});
        } catch (const std::exception &error) {
            qDebug().noquote() << skipNote + VpnService::_shortDiagnosticError(error);
        }
    }
    return parsed;
}

// The first link present, or the failure for no usable link.
QString firstOf(std::initializer_list<std::optional<QString>> choices)
{
    // The choices in the list are evaluated before this loop starts, so a caller pays for its
    // fallback searches even when the first one found a link.
    for (const auto &choice : choices)
        if (choice)
            return *choice;
    throw VpnStateError(kNoSupportedLinks);
}

// A record runs one link.
void runOne(VpnService::_ConnectRecord &record, const QString &link)
{
    record.link = link;
    record.outbound = parsedAs(link, QStringLiteral("proxy"));
}

// A record runs a latency group of two or more members, or the only one as its link.
void runGroup(VpnService::_ConnectRecord &record, QList<VpnService::_ConnectRecord::Member> members,
              const char *interval)
{
    // A group of one has nothing to compare, so it runs as a plain link. Its tag changes from
    // "proxy_0" to "proxy", the name the routing rules use. Callers pass at least one member.
    if (members.size() == 1) {
        record.link = members.first().link;
        record.outbound = members.first().outbound;
        record.outbound["tag"] = "proxy";
        return;
    }
    record.members = std::move(members);
    record.groupInterval = QString::fromLatin1(interval);
}

// Adds the items one by one; pushing the array itself would nest it as a single element.
void appendAll(Json &rules, const Json &more)
{
    for (const Json &item : more)
        rules.push_back(item);
}

} // namespace singbox_config

QString VpnService::_generateSingboxConfig(const QStringList &links, const VpnServer &server,
                                           const std::optional<RoutingPreset> &preset,
                                           const QList<CustomRoutingRule> &customRules, ConnectionMode mode)
{
    // Works in two halves: the first picks the links, the second writes the document. A failure of
    // the first travels inside the record and is thrown by the second, so callers of this method
    // still see an exception.
    return _singboxConfigFor(_decideWhatRuns(0, server, links, preset), preset, customRules, mode);
}

// Picks what a connect will run: a single link, a latency group, or either of them with an extra
// US outbound. Errors in the choice are stored in the record instead of thrown, so the caller
// still gets a record for the attempt. Once the choice is made, it works out which server entry
// the links stand for.
VpnService::_ConnectRecord VpnService::_decideWhatRuns(qint64 attemptId, const VpnServer &server,
                                                        const QStringList &links,
                                                        const std::optional<RoutingPreset> &preset)
{
    using namespace singbox_config;
    _ConnectRecord record(attemptId, server);
    // The automatic entry names no server of its own, so its links come from the whole
    // subscription and not from a match with the entry.
    const bool automatic = server.serverTag == QLatin1String(VpnServer::kTagMobileRescue);
    const QString presetId = preset ? preset->id : QString();

    // Each search runs once, when first needed.
    std::optional<std::optional<QString>> bestMemo;
    const auto best = [&]() -> std::optional<QString> {
        // The outer optional says that the search has run, the inner one whether it found a link.
        // A search without a result is therefore remembered too and not repeated.
        if (!bestMemo)
            bestMemo = _findLinkForServer(links, server);
        return *bestMemo;
    };
    std::optional<QStringList> candidatesMemo;
    const auto candidates = [&]() -> const QStringList & {
        if (!candidatesMemo)
            candidatesMemo = _findAvailableMobileRescueLinks(links, preset);
        return *candidatesMemo;
    };
    // What may run in the entry's place: no weaker protection than its words name.
    std::optional<QStringList> fitMemo;
    const auto fit = [&]() -> const QStringList & {
        if (!fitMemo)
            fitMemo = automatic ? links : _linksFitFor(links, server);
        return *fitMemo;
    };

    try {
        // An entry that names an exact profile must not be replaced by a similar one, so a missing
        // profile fails here before a fallback can be tried.
        if (_requiresExactProfileSelector(server) && !best())
            throw VpnStateError(kProfileGone);
        static const QStringList groupPresets = {QStringLiteral("mobile_rescue"), QStringLiteral("white_list"),
                                                 QString::fromLatin1(RoutingPreset::kStableSplitId),
                                                 QStringLiteral("full")};
        // An automatic connect without a preset, or with one of the listed presets, runs the
        // rescue candidates as a latency group. Other presets fall through to the branches below.
        if (automatic && (!preset || groupPresets.contains(presetId))) {
            QList<_ConnectRecord::Member> parsed =
                parseCandidates(candidates(), QStringLiteral("VPN: Mobile Rescue skipped link: "));
            if (!parsed.isEmpty()) {
                runGroup(record, std::move(parsed), "2m");
            } else {
                // Reached when no candidate parsed. The search starts again from the full
                // subscription, narrowed first if the preset accepts conservative TCP Reality
                // links alone.
                QStringList pool = links;
                if (_usesTcpRealityOnlyAuto(preset))
                    pool.removeIf([](const QString &link) { return !_isConservativeTcpRealityLink(link); });
                // Order of preference: the link matching the entry, then a Reality link, then
                // whatever parses first. If none is found, firstOf throws.
                runOne(record, firstOf({_findLinkForServer(pool, server), _findRealityLink(pool),
                                        _firstParseableLink(pool)}));
            }
        } else if (presetId == QLatin1String("round_robin")) {
            // Every link by its place in the pool, which keeps its number.
            const QStringList &pool = automatic ? candidates() : fit();
            QList<_ConnectRecord::Member> parsed;
            for (qsizetype i = 0; i < pool.size(); ++i) {
                try {
                    // Numbered by position, unlike parseCandidates: if the second of three links
                    // does not parse, the tags are "proxy_0" and "proxy_2".
                    parsed.append({pool[i], parsedAs(pool[i], QStringLiteral("proxy_%1").arg(i)), std::nullopt});
                } catch (const std::exception &) {
                }
            }
            if (parsed.isEmpty()) {
                runOne(record, firstOf({best(), _firstParseableLink(fit())}));
            } else {
                // Filled directly and not through runGroup, so even a single member stays a group
                // and keeps its numbered tag.
                record.members = std::move(parsed);
                record.groupInterval = QStringLiteral("3m");
            }
        } else if (preset && preset->preferRealityWithUsFallback) {
            // The automatic entry runs a group of candidates here, while a chosen entry runs the
            // one link that _runLinkFor gives for it. The US outbound added below applies to both.
            if (automatic) {
                QList<_ConnectRecord::Member> parsed =
                    parseCandidates(candidates(), QStringLiteral("VPN: Smart auto skipped link: "));
                if (!parsed.isEmpty())
                    runGroup(record, std::move(parsed), "2m");
                else
                    runOne(record, firstOf({_findRealityLink(links), best(), _firstParseableLink(links)}));
            } else {
                runOne(record, firstOf({_runLinkFor(links, server, preset)}));
            }
            // With a US server the traffic already leaves from there, so a separate US outbound is
            // not looked for.
            if (!server.isUs) {
                // The first US-looking candidate that parses, of a protection
                // the entry's words allow; one that does not parse is skipped
                // rather than failing a connect that does not need it.
                for (const QString &link : candidates()) {
                    if (!_looksLikeUsLink(link) || (_namesProtection(server) && !_isProtectedLink(link)))
                        continue;
                    // The first suitable US link is already the one running, so the search ends
                    // without a second outbound. A group has no record.link, so there the US link
                    // gets its own outbound even if it is also a member.
                    if (record.link && _sameLink(link, *record.link))
                        break;
                    try {
                        // Parsed into a local first, so that usLink and usOutbound are set
                        // together or not at all.
                        Json us = parsedAs(link, QStringLiteral("proxy_us"));
                        record.usLink = link;
                        record.usOutbound = std::move(us);
                        break;
                    } catch (const std::exception &error) {
                        qDebug().noquote() << QStringLiteral("VPN: US fallback skipped link: ")
                                                  + _shortDiagnosticError(error);
                    }
                }
            }
        } else {
            runOne(record, firstOf({_runLinkFor(links, server, preset)}));
        }
    } catch (...) {
        // Returns at once, because the steps below would derive the running server from a choice
        // that was not completed.
        record.failure = std::current_exception();
        return record;
    }

    // The server that runs, and the entry each member and the one link run
    // as. The automatic entry stays what runs (its choice is shown from the
    // member the engine reports); a group runs the entry asked for while a
    // member is its own link, else its first member until the engine says
    // which; one link is the entry's own (the entry, with that link), else
    // the server of the link in its place.
    const std::optional<QString> own = automatic ? std::nullopt : best();
    record.askedLink = own;
    const auto entryOf = [&server, &own](const QString &link, const Json &outbound) -> std::optional<VpnServer> {
        // For the entry's own link the entry itself is kept, with that link put in; a replacement
        // is described from its parsed outbound.
        if (own && _sameLink(link, *own))
            return _withLink(server, link);
        return _serverOfOutbound(link, outbound);
    };
    for (_ConnectRecord::Member &member : record.members)
        member.server = entryOf(member.link, member.outbound);
    if (record.link)
        record.linkServer = entryOf(*record.link, record.outbound);
    if (!automatic) {
        if (record.isGroup()) {
            const auto asked = std::find_if(record.members.cbegin(), record.members.cend(), [&own](const auto &member) {
                return own && _sameLink(member.link, *own);
            });
            // Relies on a group having at least one member. Without a member that matches the
            // asked link, the first one stands in.
            const _ConnectRecord::Member &runs = asked != record.members.cend() ? *asked : record.members.first();
            if (runs.server)
                record.running = *runs.server;
        } else if (record.linkServer) {
            record.running = *record.linkServer;
        }
    }
    return record;
}

// Turns the record into the document. A failure stored by _decideWhatRuns is thrown here, ahead of
// other work.
QString VpnService::_singboxConfigFor(const _ConnectRecord &record, const std::optional<RoutingPreset> &preset,
                                      const QList<CustomRoutingRule> &customRules, ConnectionMode mode)
{
    using namespace singbox_config;
    if (record.failure)
        std::rethrow_exception(record.failure);
    Json main = record.outbound;
    QList<Json> extras;
    if (record.isGroup()) {
        // The members move to the extra outbounds and the group over them takes the main place.
        // The engine needs both, since the group refers to its members by tag alone.
        for (const _ConnectRecord::Member &member : record.members)
            extras << member.outbound;
        main = latencyGroup(extras, record.groupInterval.toLatin1().constData());
    }
    // Added after the group was built, so the US outbound is not among the members whose latency
    // is compared; it carries just the traffic that a rule sends to it.
    if (record.usOutbound)
        extras << *record.usOutbound;
    return _generateWindowsConfig(main, extras, preset, customRules, mode, record.usOutbound);
}

// Assembles the whole document. Rule order is part of its meaning: sing-box takes the first rule
// that matches, in the DNS list as in the route list, so moving a line can change where traffic
// goes.
QString VpnService::_generateWindowsConfig(const Json &mainOutbound, const QList<Json> &extraOutbounds,
                                           const std::optional<RoutingPreset> &preset,
                                           const QList<CustomRoutingRule> &customRules, ConnectionMode mode,
                                           const std::optional<Json> &usOutbound)
{
    using namespace singbox_config;
    const PresetView view = presetView(preset);
    const bool tun = mode == ConnectionMode::tun;

    Json doc = Json::object();
    doc["log"] = rule({{"level", "warn"}, {"timestamp", true}});

    // The user's rules come first and so win over those of the preset.
    Json dnsRules = _buildCustomDnsRules(customRules);
    if (view.forceTelegramProxy)
        dnsRules.push_back(rule({{"domain_suffix", textArray(singbox_lists::telegramDomainSuffixes())},
                                 {"server", "proxy-dns"}}));
    // Proxy lists stand ahead of direct lists here and in the route rules. A domain on both lists
    // is thus resolved and routed through the proxy; changing one order without the other would
    // split the two.
    if (!view.proxyDomains.isEmpty())
        dnsRules.push_back(rule({{"domain_suffix", textArray(view.proxyDomains)}, {"server", "proxy-dns"}}));
    if (!view.steamProxyHosts.isEmpty())
        dnsRules.push_back(rule({{"domain", textArray(view.steamProxyHosts)}, {"server", "proxy-dns"}}));
    if (!view.directDomains.isEmpty())
        dnsRules.push_back(rule({{"domain_suffix", textArray(view.directDomains)}, {"server", "direct-dns"}}));
    if (!view.steamDirectHosts.isEmpty())
        dnsRules.push_back(rule({{"domain", textArray(view.steamDirectHosts)}, {"server", "direct-dns"}}));
    if (view.bypassRuDomains) {
        dnsRules.push_back(rule({{"domain_suffix", textArray(singbox_lists::russianDomainSuffixes())},
                                 {"server", "direct-dns"}}));
        dnsRules.push_back(rule({{"domain_keyword", textArray(singbox_lists::russianDomainKeywords())},
                                 {"server", "direct-dns"}}));
    }
    Json dns = Json::object();
    dns["servers"] = _buildDnsServers(_proxyDnsDetourFor(mainOutbound));
    dns["independent_cache"] = true;
    dns["rules"] = std::move(dnsRules);
    // Follows the same flag as the route's final outbound, so a name that no rule matched is
    // looked up on the side its traffic will take.
    dns["final"] = view.preferDirectFallback ? "direct-dns" : "proxy-dns";
    dns["strategy"] = "ipv4_only";
    doc["dns"] = std::move(dns);

    Json inbound = Json::object();
    // The inbound's tag differs by mode, and the sniff rule below must name the same one.
    if (tun) {
        inbound["type"] = "tun";
        inbound["tag"] = "tun-in";
        inbound["interface_name"] = "sing-box-tun";
        // A /30 holds four addresses, two of them usable by hosts, which is enough for a
        // point-to-point interface.
        inbound["address"] = Json::array({"172.19.0.1/30"});
        inbound["mtu"] = 1400;
        inbound["auto_route"] = true;
        inbound["strict_route"] = false;
        inbound["stack"] = "system";
        inbound["endpoint_independent_nat"] = true;
    } else {
        inbound["type"] = "mixed";
        inbound["tag"] = "mixed-in";
        // Bound to loopback, so other machines on the network cannot use this proxy port.
        inbound["listen"] = "127.0.0.1";
        inbound["listen_port"] = VpnDeployment::current().mixedInboundPort;
        // True for system proxy mode alone; another mode without TUN opens the same port but
        // leaves the system's settings as they are.
        inbound["set_system_proxy"] = mode == ConnectionMode::systemProxy;
    }
    doc["inbounds"] = Json::array({std::move(inbound)});

    Json outbounds = Json::array();
    outbounds.push_back(mainOutbound);
    for (const Json &extra : extraOutbounds)
        outbounds.push_back(extra);
    // The tags "direct" and "block" are what the rules below and the user's rule types refer to.
    outbounds.push_back(rule({{"type", "direct"}, {"tag", "direct"}}));
    outbounds.push_back(rule({{"type", "block"}, {"tag", "block"}}));
    doc["outbounds"] = std::move(outbounds);

    const Json steamPath = Json::array({str(singbox_lists::steamLibraryPathPattern())});
    // A latency group carries no server address, so the list needs the members too if their
    // endpoints are to be found.
    QList<Json> proxyOutbounds{mainOutbound};
    proxyOutbounds << extraOutbounds;
    Json rules = Json::array();
    if (tun)
        rules.push_back(rule({{"inbound", "tun-in"}, {"action", "resolve"}, {"strategy", "ipv4_only"}}));
    // Sniffing does not end the matching; it adds the protocol and name that later rules test. It
    // must precede the "dns", "bittorrent" and domain rules, which could otherwise miss
    // connections opened by address.
    rules.push_back(rule({{"inbound", tun ? "tun-in" : "mixed-in"}, {"action", "sniff"}}));
    // The tunnel's own connections to its servers have to bypass the tunnel, or they would be sent
    // back into it. This comes before the user's rules so that none of them can redirect these
    // addresses.
    rules.push_back(rule({{"ip_cidr", textArray(_vpnEndpointDirectCidrsFor(proxyOutbounds))}, {"outbound", "direct"}}));
    appendAll(rules, _buildCustomRules(customRules));
    // Port 53 catches ordinary DNS; the next rule catches DNS that sniffing recognized on another
    // port. Both hand the query to the DNS section above.
    rules.push_back(rule({{"port", 53}, {"action", "hijack-dns"}}));
    rules.push_back(rule({{"protocol", "dns"}, {"action", "hijack-dns"}}));
    // Stands before the process and domain rules, so it also applies to destinations those would
    // send direct. Clients usually fall back from QUIC to TCP when UDP 443 fails.
    if (view.blockQuic)
        rules.push_back(rule({{"network", "udp"}, {"port", 443}, {"outbound", "block"}}));
    if (view.directBittorrent)
        rules.push_back(rule({{"protocol", "bittorrent"}, {"outbound", "direct"}}));
    // Naming a process as direct also sends programs under the Steam library path direct, and this
    // pair precedes the proxy process rules, so direct wins for a name on both lists.
    if (!view.directProcesses.isEmpty()) {
        rules.push_back(rule({{"process_name", textArray(view.directProcesses)}, {"outbound", "direct"}}));
        rules.push_back(rule({{"process_path_regex", steamPath}, {"outbound", "direct"}}));
    }
    if (!view.proxyProcesses.isEmpty())
        rules.push_back(rule({{"process_name", textArray(view.proxyProcesses)}, {"outbound", "proxy"}}));
    if (view.gamingProxy)
        rules.push_back(rule({{"process_path_regex", steamPath}, {"outbound", "proxy"}}));
    if (view.forceTelegramProxy) {
        // Telegram clients also connect by bare address, where no domain can match, so the address
        // ranges have a rule besides the suffixes.
        rules.push_back(rule({{"ip_cidr", textArray(singbox_lists::telegramIpv4Cidrs())}, {"outbound", "proxy"}}));
        rules.push_back(
            rule({{"domain_suffix", textArray(singbox_lists::telegramDomainSuffixes())}, {"outbound", "proxy"}}));
    }
    if (!view.proxyDomains.isEmpty())
        rules.push_back(rule({{"domain_suffix", textArray(view.proxyDomains)}, {"outbound", "proxy"}}));
    if (!view.steamProxyHosts.isEmpty())
        rules.push_back(rule({{"domain", textArray(view.steamProxyHosts)}, {"outbound", "proxy"}}));
    // The rule may name "proxy_us" only if an outbound with that tag is in the document, because a
    // rule must not point to an unknown outbound.
    const bool usExtra = std::any_of(extraOutbounds.begin(), extraOutbounds.end(), [](const Json &outbound) {
        return outbound.value("tag", Json()) == "proxy_us";
    });
    if (usOutbound && usExtra)
        rules.push_back(
            rule({{"domain_suffix", textArray(singbox_lists::usStreamingDomainSuffixes())}, {"outbound", "proxy_us"}}));
    if (!view.directDomains.isEmpty())
        rules.push_back(rule({{"domain_suffix", textArray(view.directDomains)}, {"outbound", "direct"}}));
    if (!view.steamDirectHosts.isEmpty())
        rules.push_back(rule({{"domain", textArray(view.steamDirectHosts)}, {"outbound", "direct"}}));
    if (view.bypassRuDomains)
        rules.push_back(
            rule({{"domain_suffix", textArray(singbox_lists::russianDomainSuffixes())}, {"outbound", "direct"}}));
    // Local networks go direct, but after the rules above, so a user's or preset's more specific
    // rule can still claim such an address.
    rules.push_back(rule({{"ip_is_private", true}, {"outbound", "direct"}}));
    // IPv6 is refused to match the IPv4-only DNS strategy. Private IPv6 addresses have already
    // matched the rule before this one.
    rules.push_back(rule({{"ip_version", 6}, {"outbound", "block"}}));
    // Placed last, so domain and process rules decide first and the address ranges apply to what
    // is left.
    if (!view.directIpCidrs.isEmpty())
        rules.push_back(rule({{"ip_cidr", textArray(view.directIpCidrs)}, {"outbound", "direct"}}));

    Json route = Json::object();
    // Used for names that the engine itself must look up, such as a server given by host name.
    route["default_domain_resolver"] =
        rule({{"server", view.dnsViaProxy ? "proxy-dns" : "direct-dns"}, {"strategy", "ipv4_only"}});
    route["rules"] = std::move(rules);
    route["auto_detect_interface"] = true;
    route["final"] = view.preferDirectFallback ? "direct" : "proxy";
    doc["route"] = std::move(route);

    // The secret stays empty here; each engine start sets its own.
    const std::string controller = "127.0.0.1:" + std::to_string(VpnDeployment::current().controllerPort);
    doc["experimental"] = rule({{"clash_api", rule({{"external_controller", controller}, {"secret", ""}})}});
    return QString::fromUtf8(json::dumpCompact(doc));
}

// Translates the user's rules in their given order, which decides between overlapping ones.
// Entries that are blank, or empty after normalizing, produce no rule.
Json VpnService::_buildCustomRules(const QList<CustomRoutingRule> &rules)
{
    using singbox_config::rule;
    Json out = Json::array();
    for (const CustomRoutingRule &custom : rules) {
        const QString value = custom.value.trimmed();
        if (value.isEmpty())
            continue;
        // The type's name is written as the outbound tag, so it must stay equal to the tags
        // "proxy", "direct" and "block" in the document.
        const std::string outbound = str(customRoutingTypeName(custom.type));
        if (custom.target == CustomRoutingTarget::process) {
            const QString name = RoutingService::normalizeProcessName(value);
            // Process names are compared exactly, so the lower-case form is listed besides the
            // given one: "Game.exe" also yields "game.exe".
            if (!name.isEmpty())
                out.push_back(rule({{"process_name", Json::array({str(name), str(name.toLower())})},
                                    {"outbound", outbound}}));
            continue;
        }
        // An entry marked as IP that does not look like an address falls through and is treated as
        // a domain.
        if (custom.target == CustomRoutingTarget::ip && CustomRoutingRule::looksLikeIpOrCidr(value)) {
            out.push_back(rule({{"ip_cidr", Json::array({str(value)})}, {"outbound", outbound}}));
            continue;
        }
        const QString domain = CustomRoutingRule::normalizeDomainRuleValue(value);
        if (!domain.isEmpty())
            out.push_back(rule({{"domain_suffix", Json::array({str(domain)})}, {"outbound", outbound}}));
    }
    return out;
}

// Gives domains with a user rule the resolver that fits their route, so that the lookup and the
// connection take the same side.
Json VpnService::_buildCustomDnsRules(const QList<CustomRoutingRule> &rules)
{
    Json out = Json::array();
    QSet<QString> seen;
    for (const CustomRoutingRule &custom : rules) {
        const QString value = custom.value.trimmed();
        // Processes and addresses have no domain to look up, and a blocked domain needs no
        // resolver because its connection is stopped by the route rule.
        if (value.isEmpty() || custom.target == CustomRoutingTarget::process
            || (custom.target == CustomRoutingTarget::ip && CustomRoutingRule::looksLikeIpOrCidr(value))
            || custom.type == CustomRoutingType::block)
            continue;
        const char *server = custom.type == CustomRoutingType::proxy ? "proxy-dns" : "direct-dns";
        const QString domain = CustomRoutingRule::normalizeDomainRuleValue(value);
        if (domain.isEmpty())
            continue;
        // The key joins server and domain, as in "proxy-dns|example.com". A repeat for the same
        // server is dropped, while the same domain under the other server stays, and the earlier
        // rule wins when matching.
        const QString key = QLatin1String(server) + QLatin1Char('|') + domain;
        if (seen.contains(key))
            continue;
        seen.insert(key);
        out.push_back(singbox_config::rule({{"domain_suffix", Json::array({str(domain)})}, {"server", server}}));
    }
    return out;
}

Json VpnService::_buildDnsServers(const QString &detour)
{
    return Json::array({_proxyDnsServer(detour), _directDnsServer()});
}

Json VpnService::_proxyDnsServer(const QString &detour)
{
    const VpnDeployment &deployment = VpnDeployment::current();
    Json tls = Json::object();
    tls["enabled"] = true;
    // Given apart from the address, so the certificate is checked against this name even when the
    // address is a plain IP.
    tls["server_name"] = str(deployment.dohServerName);
    tls["alpn"] = Json::array({"http/1.1"});
    Json server = Json::object();
    server["tag"] = "proxy-dns";
    server["type"] = "https";
    server["server"] = str(deployment.dohAddress);
    server["server_port"] = 443;
    server["path"] = "/dns-query";
    server["tls"] = std::move(tls);
    // Sends the queries through the named outbound, so they leave from the proxy's side and not
    // from the local network.
    server["detour"] = str(detour);
    return server;
}

// The "local" type uses the system's own resolver and therefore needs no address or detour.
Json VpnService::_directDnsServer() { return singbox_config::rule({{"tag", "direct-dns"}, {"type", "local"}}); }

// A latency group supplies its own tag; a single outbound, or a group whose tag is missing or
// empty, gives "proxy". The result must be the tag of an outbound in the same document.
QString VpnService::_proxyDnsDetourFor(const Json &mainOutbound)
{
    if (mainOutbound.is_object() && mainOutbound.value("type", Json()) == "urltest") {
        const Json tag = mainOutbound.value("tag", Json());
        if (tag.is_string() && !tag.get_ref<const std::string &>().empty())
            return vless_json::qstr(tag);
    }
    return QStringLiteral("proxy");
}

// Joins the fixed ranges with one /32 per proxy server that is given as an IPv4 address. Host
// names are skipped because an address rule cannot hold them.
QStringList VpnService::_vpnEndpointDirectCidrsFor(const QList<Json> &outbounds)
{
    QStringList ranges = singbox_lists::endpointDirectCidrs();
    ranges.removeDuplicates();
    for (const Json &outbound : outbounds) {
        if (!outbound.is_object() || !outbound.contains("server"))
            continue;
        const QString server = json::text(outbound["server"]).trimmed();
        if (!_isIpv4Literal(server))
            continue;
        const QString range = server + QStringLiteral("/32");
        // Several links often share a server, so an address already listed is not added again.
        if (!ranges.contains(range))
            ranges << range;
    }
    return ranges;
}

bool VpnService::_isIpv4Literal(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString &part : parts) {
        // Splitting keeps empty parts, so a trailing or doubled dot fails here. A leading zero is
        // refused because some parsers read it as octal: "0" passes and "07" does not.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.startsWith(QLatin1Char('0'))))
            return false;
        for (QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        // By now the part is one to three digits, so toInt cannot fail and the value is at most
        // 999; 255 passes and 256 does not.
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

QStringList VpnService::_expandProcessNames(const QStringList &names)
{
    QStringList out;
    for (const QString &entry : names) {
        const QString name = RoutingService::normalizeProcessName(entry);
        if (name.isEmpty())
            continue;
        // Adds the name and its lower-case form, since matching is exact. For "Game.exe" and
        // "game.exe" together the result is still just those two, in order of first appearance.
        for (const QString &form : {name, name.toLower()})
            if (!out.contains(form))
                out << form;
    }
    return out;
}

QStringList VpnService::_directIpCidrsForPreset(const std::optional<RoutingPreset> &preset)
{
    if (!preset)
        return {};
    const QStringList &russian = singbox_lists::russianIpv4Cidrs();
    // The full list wins over the preset's id, so a stable split preset with this flag on gets
    // every range and not the selection below.
    if (preset->bypassRuIPs)
        return russian;
    // Selects seven ranges by position; index 11 is left out. The shared list must therefore keep
    // its order and hold at least 17 entries, and inserting a range before index 16 would silently
    // change this selection.
    if (preset->id == QLatin1String(RoutingPreset::kStableSplitId))
        return {russian[9], russian[10], russian[12], russian[13], russian[14], russian[15], russian[16]};
    return {};
}
