// The connection's own subscription reader: share links in a body or in its
// base64 decoding, each read as the connection reads it and made into its
// engine outbound. Every entry the catalogue imports from them runs a link to
// its own endpoint that the engine takes.
#include "core/format_error.h"
#include "fuzz_input.h"
#include "models/vpn_server.h"
#include "services/vpn_service.h"

#include <cstdlib>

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
    VpnServer::useSubscriptionLinks(links);
    if (ImportedServers::instance().servers) {
        for (const VpnServer &entry : *ImportedServers::instance().servers) {
            const std::optional<QString> link = VpnService::_findLinkForServer(links, entry);
            if (!link)
                std::abort();
            const Json outbound = VpnService::_parseOutbound(*link); // throws, and so fails, when refused
            if (outbound.value("server_port", Json()) != Json(entry.port.value_or(0)))
                std::abort();
        }
    }
    VpnServer::useSubscriptionLinks({});
    return 0;
}
