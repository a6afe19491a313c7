// The connection's own subscription reader: share links in a body or in its
// base64 decoding, each read as the connection reads it and made into its
// engine outbound.
#include "core/format_error.h"
#include "fuzz_input.h"
#include "services/vpn_service.h"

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
    return 0;
}
