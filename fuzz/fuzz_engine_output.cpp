// The engine's output, chunk by chunk (the input split at NUL), through every
// rule that reads it: what is logged and how it is grouped, start-up words,
// abnormal closes and proxy-chain failures, and the diagnostic cut.
#include "core/text_cut.h"
#include "fuzz_input.h"
#include "services/diagnostic_log_service.h"
#include "services/sing_box_output.h"
#include "services/vpn_resource_pressure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz_input::utf8(data, size);
    SingBoxSignatureCounts signatures;
    SingBoxConnectionTracker tracked;
    const ProxyEndpointMap endpoints{{QStringLiteral("proxy"), QStringLiteral("203.0.113.7:443")},
                                     {QStringLiteral("proxy-2"), QStringLiteral("[2001:db8::1]:8443")}};
    const QSet<QString> known{QStringLiteral("203.0.113.7:443"), QStringLiteral("[2001:db8::1]:8443")};
    for (const QString &chunk : text.split(QChar(0))) {
        if (SingBoxOutput::_shouldLogSingBoxOutput(chunk)) {
            const auto signature = SingBoxOutput::_singBoxOutputSignature(chunk);
            const int repeat = SingBoxOutput::_noteSingBoxOutputSignature(signatures, signature);
            if (SingBoxOutput::_shouldEmitSingBoxOutput(chunk, repeat))
                (void)DiagnosticLogService::_redactString(chunk);
        }
        (void)SingBoxOutput::_isStartupSignalLog(chunk);
        (void)VpnResourcePressurePolicy::isWindowsSocketPressureLog(chunk);
        if (const auto closed = SingBoxOutput::_proxyConnectionClosedFromOutput(chunk, tracked, endpoints))
            (void)closed->toJson();
        if (const auto failure = SingBoxOutput::_proxyChainFailureFromOutput(chunk, known))
            (void)failure->toJson();
        (void)SingBoxOutput::_connectionIdFromSingBoxLine(chunk);
        (void)SingBoxOutput::_connectionDurationFromSingBoxLine(chunk);
        (void)DiagnosticLogService::_redactString(leftWhole(chunk.trimmed(), 900));
        (void)SingBoxOutput::_shortDiagnosticError(chunk);
    }
    (void)signatures.toLogJson();
    return 0;
}
