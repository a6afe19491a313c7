/*
 * Sends each kind of feedback through one process-wide object, which starts out as one that does
 * nothing.
 */
#include "platform/haptics.h"

namespace {

class NoHaptics final : public Haptics {
public:
    void perform(HapticFeedback) override {}
};

std::shared_ptr<Haptics> g_haptics;

} // namespace

void Haptics::selectionClick() { shared()->perform(HapticFeedback::selectionClick); }
void Haptics::mediumImpact() { shared()->perform(HapticFeedback::mediumImpact); }
void Haptics::heavyImpact() { shared()->perform(HapticFeedback::heavyImpact); }

std::shared_ptr<Haptics> Haptics::shared()
{
    // An empty pointer counts as unset, so after setForTesting(nullptr) the next call builds a new
    // NoHaptics here.
    if (!g_haptics)
        g_haptics = std::make_shared<NoHaptics>();
    return g_haptics;
}

void Haptics::setForTesting(std::shared_ptr<Haptics> haptics) { g_haptics = std::move(haptics); }
