// The user's text scale: the size of a 13-point font once scaled, divided by
// 13. The desktop draws text at its own size, so the factor is 1.0; tests set
// another.
#pragma once

#include <optional>

class TextScale {
public:
    static double factor();
    // nullopt restores the platform's factor.
    static void setForTesting(std::optional<double> factor);
};
