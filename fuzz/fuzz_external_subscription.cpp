// The external source's subscription reader: links, base64 of them, Xray
// JSON (on a pool thread), then endpoints with unique names, read in slices
// between turns of the event loop as the screen reads them. No link cut
// short by a blank before its label is read.
#include "fuzz_input.h"
#include "services/external_connection_service.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <qcoro/qcorotask.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The reader awaits turns of the event loop and a pool thread.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz_input::utf8(data, size);
    (void)QCoro::waitFor(ExternalConnectionService::_readSubscriptionBody(text));
    for (const QString &link : ExternalConnectionService::_extractProxyLinks(text))
        if (fuzz_input::onlyCut(text, link)) {
            std::fprintf(stderr, "fuzz_external_subscription: a link cut before its label was read\n");
            std::abort();
        }
    return 0;
}
