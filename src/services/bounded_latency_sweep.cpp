/*
 * Gives a sweep outcome its full text form, so a probe that ran past its limit reads as
 * LatencySweepOutcome.timeout and a cancelled one as LatencySweepOutcome.cancelled.
 */
#include "services/bounded_latency_sweep.h"

QString latencySweepOutcomeName(LatencySweepOutcome outcome)
{
    const char *name = "success";
    switch (outcome) {
    case LatencySweepOutcome::success: name = "success"; break;
    case LatencySweepOutcome::noResponse: name = "noResponse"; break;
    case LatencySweepOutcome::timeout: name = "timeout"; break;
    case LatencySweepOutcome::cancelled: name = "cancelled"; break;
    }
    return QStringLiteral("LatencySweepOutcome.") + QLatin1String(name);
}
