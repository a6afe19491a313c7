// Haptics that record every feedback asked for, in order.
#pragma once

#include "platform/haptics.h"

#include <QList>

class FakeHaptics final : public Haptics {
public:
    QList<HapticFeedback> performed;

    void perform(HapticFeedback feedback) override { performed << feedback; }
    int count(HapticFeedback feedback) const { return int(performed.count(feedback)); }
    // Installs a fresh one for this process and returns it.
    static std::shared_ptr<FakeHaptics> install();
};
