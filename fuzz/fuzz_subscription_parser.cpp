// The proxy-link library's subscription reader: JSON, share-link lines,
// base64 of either and Clash YAML, each entry built into its document.
#include "fuzz_input.h"
#include "vardel_vless/url/url.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz_input::utf8(data, size);
    withLinkErrors([&] {
        for (const auto &entry : VardelVless::parseMany(text))
            withLinkErrors([&] { (void)entry->getFullConfiguration(); });
    });
    return 0;
}
