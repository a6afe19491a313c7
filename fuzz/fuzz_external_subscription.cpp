// The external source's subscription reader: links, base64 of them, Xray
// JSON, then endpoints with unique names.
#include "fuzz_input.h"
#include "services/external_connection_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)ExternalConnectionService::_parseSubscriptionBody(fuzz_input::utf8(data, size));
    return 0;
}
