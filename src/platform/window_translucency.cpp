/*
 * Judges translucency by the Qt platform name and asks the X server only on xcb, where a
 * compositor is optional. An override set by tests comes before all of this.
 */
#include "platform/window_translucency.h"

#include <QGuiApplication>
#include <QString>

namespace {
std::optional<bool> g_translucencyForTesting;
} // namespace

bool WindowTranslucency::available()
{
    // Checks presence, not value: a stored false is an answer too.
    if (g_translucencyForTesting)
        return *g_translucencyForTesting;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
#ifdef Q_OS_LINUX
        return x11CompositorRunning();
#else
        return false;
#endif
    }
    // Windows, Wayland and macOS always composite; the offscreen and frame
    // buffer platforms never do.
    return platform == QLatin1String("windows") || platform.startsWith(QLatin1String("wayland"))
        || platform == QLatin1String("cocoa");
}

void WindowTranslucency::setAvailableForTesting(std::optional<bool> available)
{
    g_translucencyForTesting = available;
}
