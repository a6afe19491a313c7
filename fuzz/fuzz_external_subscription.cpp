// The external source's subscription reader: links, base64 of them, Xray
// JSON (on a pool thread), then endpoints with unique names, read in slices
// between turns of the event loop as the screen reads them.
#include "fuzz_input.h"
#include "services/external_connection_service.h"

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The reader awaits turns of the event loop and a pool thread.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)QCoro::waitFor(ExternalConnectionService::_readSubscriptionBody(fuzz_input::utf8(data, size)));
    return 0;
}
