// The connection's own subscription reader: share links in a body or in its
// base64 decoding, each read as the connection reads it and made into its
// engine outbound. Every entry the catalogue imports from them runs, with the
// protection its words name, the link it was made from, to the endpoint and
// on the transport it shows. For every entry (imported, built-in, automatic)
// and preset, what the connect decides to run is protected wherever the
// words shown while it runs name a protection (unless the user is told),
// and no link cut short by a blank before its label runs.
#include "core/format_error.h"
#include "fuzz_input.h"
#include "models/link_kinds.h"
#include "models/routing_models.h"
#include "models/vpn_server.h"
#include "services/vpn_service.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Decisions are made for bodies of up to this many links: each costs a pass
// over the links per entry and preset.
constexpr qsizetype kDecidedLinks = 48;

// Names the property that failed before failing.
void holds(bool held, int line)
{
    if (held)
        return;
    std::fprintf(stderr, "fuzz_vpn_subscription: property at line %d does not hold\n", line);
    std::abort();
}
#define check(condition) holds((condition), __LINE__)

// The outbound runs what the entry shows: its endpoint, its transport and
// the protection its kind names.
bool runsAsShown(const VpnServer &entry, const Json &outbound)
{
    if (json::text(outbound.value("server", Json())) != entry.host.value_or(QString()).toLower()
        || outbound.value("server_port", Json()) != Json(entry.port.value_or(0)))
        return false;
    const LinkKind *kind = link_kinds::byTag(entry.serverTag);
    if (!kind || QLatin1StringView(kind->scheme) != QLatin1String("vless"))
        return false;
    const Json tls = outbound.value("tls", Json());
    const QLatin1StringView security(kind->security);
    const bool reality = tls.is_object() && tls.value("reality", Json()).is_object();
    if (security == QLatin1String("reality") ? !reality
        : security == QLatin1String("tls")   ? !tls.is_object() || reality
                                             : !tls.is_null())
        return false;
    const QString transport = json::text(outbound.value("transport", Json::object()).value("type", Json("tcp")));
    const QLatin1StringView shown(kind->transport);
    return shown == transport || (shown == QLatin1String("ws") && transport == QLatin1String("httpupgrade"));
}

// Plainly protected, read from the outbound alone: TLS (Reality included)
// on VLESS, Hysteria2, Shadowsocks with a method that encrypts.
bool outboundProtected(const Json &outbound)
{
    const std::string type = outbound.value("type", Json("")).get<std::string>();
    if (type == "hysteria2")
        return true;
    if (type == "shadowsocks")
        return outbound.value("method", Json("none")) != Json("none");
    const Json tls = outbound.value("tls", Json());
    return type == "vless" && tls.is_object() && tls.value("enabled", Json(false)) == Json(true);
}

// The words an entry is shown with name a protection: those of the link it
// carries, else of its tag.
bool wordsProtect(const VpnServer &server)
{
    return server.link ? link_kinds::protects(*server.link) : link_kinds::namesProtection(server.serverTag);
}

// What a decision runs, checked against what the screen says while it runs.
void checkDecision(const VpnService::_ConnectRecord &record, const QString &body, const QStringList &links)
{
    if (record.failure)
        return;
    const bool asksProtection = link_kinds::namesProtection(record.asked.serverTag);
    const bool told = record.unprotectedRunning().has_value();
    const auto runs = [&](const QString &link, const Json &outbound, const std::optional<VpnServer> &shown) {
        check(links.contains(link) || (record.asked.link && record.asked.link->text == link));
        check(!fuzz_input::onlyCut(body, link));
        // The outbound is that link's.
        Json untagged = outbound;
        untagged.erase("tag");
        check(VpnService::_linkIdentity(link) == json::dumpCompact(untagged).toStdString());
        if (shown && shown->link)
            check(VpnService::_sameLink(shown->link->text, link));
        if (shown && wordsProtect(*shown))
            check(outboundProtected(outbound));
    };
    if (record.link) {
        const std::optional<VpnServer> shown =
            record.isAutomatic() ? record.linkServer : std::optional<VpnServer>(record.running);
        runs(*record.link, record.outbound, shown);
        if (asksProtection && !outboundProtected(record.outbound))
            check(told);
    }
    for (const VpnService::_ConnectRecord::Member &member : record.members) {
        runs(member.link, member.outbound, member.server);
        // A member under words that name a protection is protected, or a
        // link the entry takes as its own (a built-in WebSocket entry's ws
        // link of any security), named by its own words.
        if (asksProtection && !outboundProtected(member.outbound))
            check(!record.isAutomatic() && VpnService::_linkServesServer(member.link, record.asked) && member.server
                  && !wordsProtect(*member.server));
    }
    if (record.usLink && record.usOutbound) {
        runs(*record.usLink, *record.usOutbound, std::nullopt);
        if (asksProtection)
            check(outboundProtected(*record.usOutbound));
    }
}

const QList<std::optional<RoutingPreset>> &presets()
{
    static const QList<std::optional<RoutingPreset>> list = [] {
        QList<std::optional<RoutingPreset>> out = {std::nullopt};
        for (const RoutingPreset &preset : RoutingPreset::builtIn())
            if (preset.id == QLatin1String("full") || preset.id == QLatin1String("round_robin")
                || preset.id == QLatin1String("smart_ru"))
                out << preset;
        return out;
    }();
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString body = fuzz_input::utf8(data, size);
    const QStringList links = VpnService::_parseSubscriptionBody(body);
    for (const QString &link : links) {
        (void)VpnService::_linkHost(link);
        (void)VpnService::_linkPort(link);
        (void)VpnService::_linkParams(link);
        (void)VpnService::_decodedLower(link);
        try {
            (void)VpnService::_parseOutbound(link);
        } catch (const FormatError &) {
        } catch (const UnsupportedLinkError &) {
        }
    }
    static OwnedService<ImportedServers> imported;
    static VpnService service;
    // The built-in catalogue first, then the account's entries.
    const QList<VpnServer> builtIn = VpnServer::_legacyDefaults();
    VpnServer::useSubscriptionLinks(links);
    if (ImportedServers::instance().servers) {
        for (const VpnServer &entry : *ImportedServers::instance().servers) {
            if (!entry.link)
                std::abort();
            // The scores and the connect's reader take the entry's own link.
            const std::optional<QString> link = VpnService::_findLinkForServer(links, entry);
            if (!link || *link != entry.link->text)
                std::abort();
            const Json outbound = VpnService::_parseOutbound(*link); // throws, and so fails, when refused
            if (!runsAsShown(entry, outbound) || VpnService::_outboundOf(*entry.link) != outbound)
                std::abort();
            // The connect decides on that link, and the document runs it.
            const VpnService::_ConnectRecord record = service._decideWhatRuns(1, entry, links, std::nullopt);
            if (record.failure || record.link != link || record.outbound != outbound || record.replaced())
                std::abort();
        }
    }
    if (links.size() <= kDecidedLinks) {
        QList<VpnServer> entries = builtIn;
        if (ImportedServers::instance().servers)
            entries << *ImportedServers::instance().servers;
        for (const std::optional<RoutingPreset> &preset : presets())
            for (const VpnServer &entry : entries)
                checkDecision(service._decideWhatRuns(1, entry, links, preset), body, links);
    }
    VpnServer::useSubscriptionLinks({});
    return 0;
}
