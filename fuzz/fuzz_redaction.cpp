// Redaction of log text, taken as UTF-16 units (half surrogate pairs too),
// and of a JSON document as the log sanitises it. Redaction fails closed: its
// answer never holds half a pair.
#include "core/json.h"
#include "fuzz_input.h"
#include "services/diagnostic_log_service.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz_input::utf16(data, size);
    const QString redacted = DiagnosticLogService::_redactString(text);
    for (qsizetype i = 0; i < redacted.size(); ++i) {
        const QChar c = redacted.at(i);
        if (c.isLowSurrogate() || (c.isHighSurrogate() && !(i + 1 < redacted.size() && redacted.at(++i).isLowSurrogate())))
            std::abort();
    }
    (void)DiagnosticLogService::_truncate(redacted, DiagnosticLogService::kMaxStringLength);
    if (const auto document = json::parse(fuzz_input::bytes(data, size)))
        (void)json::dumpCompact(DiagnosticLogService::_sanitize(*document));
    return 0;
}
