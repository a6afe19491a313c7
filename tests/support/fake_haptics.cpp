/*
 * Shares one recorder between the Haptics test hook and the caller.
 */
#include "support/fake_haptics.h"

std::shared_ptr<FakeHaptics> FakeHaptics::install()
{
    auto haptics = std::make_shared<FakeHaptics>();
    Haptics::setForTesting(haptics);
    return haptics;
}
