// The YAML step of the subscription reader: one document into JSON within
// its bounds.
#include "fuzz_input.h"
#include "vardel_vless/url/subscription_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (const auto document = subscription_yaml::load(fuzz_input::bytes(data, size).toByteArray()))
        (void)vless_json::compact(*document);
    return 0;
}
