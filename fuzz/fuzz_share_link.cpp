// Share links: the URI reader, then each link class with its outbound and
// client document. A link read once reads back the same from its own text.
#include "fuzz_input.h"
#include "vardel_vless/share_link_uri.h"
#include "vardel_vless/url/url.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless_errors.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz_input::utf8(data, size);
    if (const auto uri = ShareLinkUri::tryParse(text)) {
        (void)uri->formQuery();
        (void)uri->fragmentDecoded();
        (void)uri->queryParameter(QStringLiteral("type"));
        if (uri->hasAuthority) {
            const auto again = ShareLinkUri::tryParse(uri->toString());
            if (!again || again->host != uri->host || again->port != uri->port)
                std::abort();
        }
    }
    withLinkErrors([&] { (void)ShareLinkUri::readParts(text); });
    withLinkErrors([&] {
        const auto link = VardelVless::parseFromURL(text);
        (void)link->address();
        (void)link->outbound1();
        (void)link->getFullConfiguration();
    });
    return 0;
}
