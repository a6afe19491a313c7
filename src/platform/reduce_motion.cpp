/*
 * Holds one process-wide override; while it is empty, the answer is false.
 */
#include "platform/reduce_motion.h"

namespace {

std::optional<bool> g_override;

} // namespace

bool ReduceMotion::enabled() { return g_override.value_or(false); }

void ReduceMotion::setForTesting(std::optional<bool> enabled) { g_override = enabled; }
