/*
 * Turns failures and connection queries into short strings for a result; connectionKinds sends its
 * own failures through shortError, so they are redacted and cut alike.
 */
#include "services/probe_notes.h"

#include "core/async_tasks.h"
#include "core/text_cut.h"
#include "platform/connectivity.h"
#include "services/diagnostic_log_service.h"

QString ProbeNotes::shortError(const QString &error)
{
    static constexpr QLatin1StringView kMark("...");
    return DiagnosticLogService::redactedCut(singleBlanks(error), kShortErrorLimit, kShortErrorLimit - kMark.size(),
                                             kMark);
}

QCoro::Task<QStringList> ProbeNotes::connectionKinds(std::shared_ptr<Connectivity> query)
{
    try {
        QStringList kinds = co_await query->currentKinds();
        if (kinds.isEmpty())
            kinds << QStringLiteral("unknown");
        co_return kinds;
    } catch (...) {
        // The prefix comes on top of the limit: 6 + 180 = 186 characters at most.
        co_return QStringList{QStringLiteral("error:") + shortError(exceptionText(std::current_exception()).trimmed())};
    }
}
