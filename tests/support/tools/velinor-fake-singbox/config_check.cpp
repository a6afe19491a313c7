/*
 * Checks a parsed configuration in two passes inside Checker::run. The first pass walks inbounds,
 * outbounds and DNS servers, rejects unknown types and duplicate tags, and fills the two tag sets.
 * The second pass looks up each reference to an outbound or DNS server in those sets, so it
 * depends on the first having finished. The first failure stops the walk and its text is kept in
 * Checker::error, which the entry functions return; an empty error means the document passed.
 */
#include "config_check.h"

#include <set>
#include <vector>

namespace fake_singbox {
namespace {

using nlohmann::json;

// Matched exactly and in lower case. An inbound without a type is looked up as an empty string,
// which is not in the set, so it is rejected as unknown.
const std::set<std::string> kInboundTypes{"mixed", "socks", "http", "tun", "direct", "redirect", "tproxy",
                                          "shadowsocks", "vmess", "trojan", "naive", "hysteria", "hysteria2",
                                          "tuic", "vless", "shadowtls", "anytls"};
const std::set<std::string> kOutboundTypes{"direct", "block", "dns", "selector", "urltest", "socks", "http",
                                           "shadowsocks", "vmess", "trojan", "wireguard", "hysteria", "hysteria2",
                                           "vless", "tuic", "shadowtls", "tor", "ssh", "anytls"};
// Consulted only when a server states a type; one without a type is accepted.
const std::set<std::string> kDnsServerTypes{"local", "hosts", "tcp", "udp", "tls", "quic", "https", "h3", "dhcp",
                                            "fakeip", "tailscale", "resolved"};

// A missing key and a value that is not a string both give an empty string, so {"tag": 5} is
// handled like an entry with no tag.
std::string stringOr(const json &object, const char *key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A resolver given as a tag or as {"server": tag}.
std::string resolverTag(const json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_object())
        return stringOr(value, "server");
    // A value of another kind gives an empty tag, which needDnsServer takes as no reference at
    // all.
    return {};
}

// Holds the state of one check. The tag sets only grow, so a second document needs a fresh
// Checker; otherwise its tags would be reported as duplicates of the first one's.
struct Checker {
    std::set<std::string> outbounds;
    std::set<std::string> dnsServers;
    std::optional<std::string> error;

    // Returns false so that a caller can record the text and leave in one statement. A text
    // already stored is not replaced, which keeps the earliest cause.
    bool fail(std::string text)
    {
        if (!error)
            error = std::move(text);
        return false;
    }

    // Meaningful only after run has collected the outbound tags. With where "initialize router:
    // final" and the unknown tag "a", the error is "initialize router: final: outbound not found:
    // a".
    bool needOutbound(const std::string &tag, const std::string &where)
    {
        // An empty tag stands for a field that was not given, so it passes.
        if (tag.empty() || outbounds.count(tag))
            return true;
        return fail(where + ": outbound not found: " + tag);
    }

    bool needDnsServer(const std::string &tag, const std::string &where)
    {
        if (tag.empty() || dnsServers.count(tag))
            return true;
        return fail(where + ": dns server not found: " + tag);
    }

    // A route rule and the rules inside a logical one.
    bool routeRule(const json &rule, const std::string &where)
    {
        if (!rule.is_object())
            return fail(where + ": rule is not an object");
        if (!needOutbound(stringOr(rule, "outbound"), where))
            return false;
        // Each nesting level extends the location: the first inner rule of rule 2 is reported as
        // "initialize rule[2].rules[0]". An inner "rules" that is not a list is passed over.
        if (const auto inner = rule.find("rules"); inner != rule.end() && inner->is_array()) {
            for (size_t i = 0; i < inner->size(); ++i)
                if (!routeRule((*inner)[i], where + ".rules[" + std::to_string(i) + "]"))
                    return false;
        }
        return true;
    }

    // Walks nested rules as routeRule does, but its "server" field is looked up among the DNS
    // servers.
    bool dnsRule(const json &rule, const std::string &where)
    {
        if (!rule.is_object())
            return fail(where + ": rule is not an object");
        if (!needDnsServer(stringOr(rule, "server"), where))
            return false;
        if (const auto inner = rule.find("rules"); inner != rule.end() && inner->is_array()) {
            for (size_t i = 0; i < inner->size(); ++i)
                if (!dnsRule((*inner)[i], where + ".rules[" + std::to_string(i) + "]"))
                    return false;
        }
        return true;
    }

    bool run(const json &document)
    {
        if (!document.is_object())
            return fail("decode config: root is not an object");
        // Stands in for an absent list. It is a named object because the references below bind to
        // it and are used until the end of run.
        const json empty = json::array();

        // Tags and types first, so that references may point forward.
        std::set<std::string> inboundTags;
        // The key is tested first because operator[] on a const json must not be given a missing
        // key. Both branches are const objects, so this binds a reference and copies nothing.
        const json &inbounds = document.contains("inbounds") ? document["inbounds"] : empty;
        if (!inbounds.is_array())
            return fail("decode config: inbounds: not a list");
        for (size_t i = 0; i < inbounds.size(); ++i) {
            const json &inbound = inbounds[i];
            const std::string where = "inbounds[" + std::to_string(i) + "]";
            if (!inbound.is_object())
                return fail("decode config: " + where + ": not an object");
            const std::string type = stringOr(inbound, "type");
            if (!kInboundTypes.count(type))
                return fail("decode config: " + where + ".type: unknown inbound type: " + type);
            const std::string tag = stringOr(inbound, "tag");
            // insert().second is false when the tag is already there. Untagged inbounds are left
            // out of the set, so several of them may coexist.
            if (!tag.empty() && !inboundTags.insert(tag).second)
                return fail("initialize inbound[" + std::to_string(i) + "]: duplicate inbound tag: " + tag);
        }

        const json &outboundList = document.contains("outbounds") ? document["outbounds"] : empty;
        if (!outboundList.is_array())
            return fail("decode config: outbounds: not a list");
        for (size_t i = 0; i < outboundList.size(); ++i) {
            const json &outbound = outboundList[i];
            const std::string where = "outbounds[" + std::to_string(i) + "]";
            if (!outbound.is_object())
                return fail("decode config: " + where + ": not an object");
            const std::string type = stringOr(outbound, "type");
            if (!kOutboundTypes.count(type))
                return fail("decode config: " + where + ".type: unknown outbound type: " + type);
            const std::string tag = stringOr(outbound, "tag");
            // Besides finding duplicates, this fills the set that needOutbound reads in the second
            // pass.
            if (!tag.empty() && !outbounds.insert(tag).second)
                return fail("initialize outbound[" + std::to_string(i) + "]: duplicate outbound/endpoint tag: " + tag);
        }

        // A "dns" value that is not an object is treated as an empty section. This is a copy, and
        // servers below refers into it, so it has to live as long as they are used.
        const json dns = document.contains("dns") && document["dns"].is_object() ? document["dns"] : json::object();
        const json &servers = dns.contains("servers") ? dns["servers"] : empty;
        if (!servers.is_array())
            return fail("decode config: dns.servers: not a list");
        for (size_t i = 0; i < servers.size(); ++i) {
            const json &server = servers[i];
            const std::string where = "dns.servers[" + std::to_string(i) + "]";
            if (!server.is_object())
                return fail("decode config: " + where + ": not an object");
            const std::string type = stringOr(server, "type");
            // Unlike inbounds and outbounds, a server may leave out its type.
            if (!type.empty() && !kDnsServerTypes.count(type))
                return fail("decode config: " + where + ".type: unknown DNS server type: " + type);
            const std::string tag = stringOr(server, "tag");
            if (!tag.empty() && !dnsServers.insert(tag).second)
                return fail("initialize DNS server[" + std::to_string(i) + "]: duplicate DNS server tag: " + tag);
        }

        // References.
        for (size_t i = 0; i < outboundList.size(); ++i) {
            const json &outbound = outboundList[i];
            const std::string where = "initialize outbound[" + std::to_string(i) + "]";
            if (const auto members = outbound.find("outbounds"); members != outbound.end()) {
                if (!members->is_array())
                    return fail(where + ": outbounds: not a list");
                // A member that is not a string is looked up as "?", so it is reported as not
                // found instead of passing as an empty tag would.
                for (const json &member : *members)
                    if (!needOutbound(member.is_string() ? member.get<std::string>() : std::string("?"), where))
                        return false;
            }
            if (!needOutbound(stringOr(outbound, "detour"), where))
                return false;
            if (const auto resolver = outbound.find("domain_resolver"); resolver != outbound.end())
                if (!needDnsServer(resolverTag(*resolver), where))
                    return false;
        }
        // The first pass has already confirmed that each entry is an object.
        for (size_t i = 0; i < servers.size(); ++i) {
            const json &server = servers[i];
            const std::string where = "initialize DNS server[" + std::to_string(i) + "]";
            if (!needOutbound(stringOr(server, "detour"), where))
                return false;
            for (const char *key : {"domain_resolver", "address_resolver"})
                if (const auto resolver = server.find(key); resolver != server.end())
                    if (!needDnsServer(resolverTag(*resolver), where))
                        return false;
        }
        if (!needDnsServer(stringOr(dns, "final"), "initialize DNS router: final"))
            return false;
        // A "rules" value that is not a list is skipped here, whereas route.rules below must be a
        // list.
        if (const auto rules = dns.find("rules"); rules != dns.end() && rules->is_array()) {
            for (size_t i = 0; i < rules->size(); ++i)
                if (!dnsRule((*rules)[i], "initialize DNS rule[" + std::to_string(i) + "]"))
                    return false;
        }

        // Handled like "dns": anything but an object counts as an empty section, so its lookups
        // find nothing and pass.
        const json route = document.contains("route") && document["route"].is_object() ? document["route"] : json::object();
        if (!needOutbound(stringOr(route, "final"), "initialize router: final"))
            return false;
        if (const auto resolver = route.find("default_domain_resolver"); resolver != route.end())
            if (!needDnsServer(resolverTag(*resolver), "initialize router: default_domain_resolver"))
                return false;
        if (const auto rules = route.find("rules"); rules != route.end()) {
            if (!rules->is_array())
                return fail("decode config: route.rules: not a list");
            for (size_t i = 0; i < rules->size(); ++i)
                if (!routeRule((*rules)[i], "initialize rule[" + std::to_string(i) + "]"))
                    return false;
        }
        return true;
    }
};

} // namespace

std::optional<std::string> checkConfig(const json &document)
{
    // The result of run is not needed, since error is set exactly when run returns false.
    Checker checker;
    checker.run(document);
    return checker.error;
}

std::optional<std::string> checkConfigText(const std::string &text, const std::string &path)
{
    // With exceptions turned off, malformed text yields a discarded value instead of a throw, and
    // that is tested next. The path appears only in this error.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded())
        return "decode config at " + path + ": invalid character in JSON";
    return checkConfig(document);
}

} // namespace fake_singbox
