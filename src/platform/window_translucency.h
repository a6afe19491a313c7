// Whether a top-level window with a translucent background shows what lies
// behind it, which needs a compositing window system. Without one the
// transparent parts come out black, so round corners of a frameless window
// are drawn only where this holds.
#pragma once

#include <optional>

class WindowTranslucency {
public:
    static bool available();
    // Replaces the answer; nothing restores the real one.
    static void setAvailableForTesting(std::optional<bool> available);

private:
    // An X11 compositing manager holds the screen's "_NET_WM_CM_S0" selection.
    static bool x11CompositorRunning();
};
