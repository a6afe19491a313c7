// Whether the platform asks for reduced motion. The desktop gives no such
// setting, so the answer is false; tests set it.
#pragma once

#include <optional>

class ReduceMotion {
public:
    static bool enabled();
    // Overrides the platform's answer; none restores it.
    static void setForTesting(std::optional<bool> enabled);
};
