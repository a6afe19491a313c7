/*
 * A process-wide override decides the factor; while it is empty, 1.0 applies.
 */
#include "platform/text_scale.h"

namespace {

std::optional<double> g_textScale;

} // namespace

double TextScale::factor() { return g_textScale.value_or(1.0); }

void TextScale::setForTesting(std::optional<double> factor) { g_textScale = factor; }
