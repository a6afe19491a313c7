// Haptic feedback on controls. The desktop has none: the platform's
// implementation does nothing; tests install a recording one.
#pragma once

#include <memory>

enum class HapticFeedback { selectionClick, mediumImpact, heavyImpact };

class Haptics {
public:
    virtual ~Haptics() = default;

    virtual void perform(HapticFeedback feedback) = 0;

    // Through the shared implementation.
    static void selectionClick();
    static void mediumImpact();
    static void heavyImpact();

    static std::shared_ptr<Haptics> shared();
    // Another one for this process; nullptr restores the platform's.
    static void setForTesting(std::shared_ptr<Haptics> haptics);
};
