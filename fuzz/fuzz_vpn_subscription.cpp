// The connection's own subscription reader: share links in a body or in its
// base64 decoding, each read as the connection reads it and made into its
// engine outbound. Every entry the catalogue imports from them runs, with the
// protection its words name, the link it was made from, to the endpoint and
// on the transport it shows.
#include "core/format_error.h"
#include "fuzz_input.h"
#include "models/link_kinds.h"
#include "models/vpn_server.h"
#include "services/vpn_service.h"

#include <cstdlib>

namespace {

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QStringList links = VpnService::_parseSubscriptionBody(fuzz_input::utf8(data, size));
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
    VpnServer::useSubscriptionLinks({});
    return 0;
}
