// Whether the main window is on screen (not hidden in the tray, not minimised).
#pragma once

#include "core/service_instance.h"

#include <QObject>

class AppVisibilityService : public QObject, public ServiceInstance<AppVisibilityService> {
    Q_OBJECT
public:
    // The notifier to connect to; the state itself is reached statically.
    AppVisibilityService() = default;

    static bool isDesktopWindowVisible();
    // Notifies only when the value changes.
    static void setDesktopWindowVisible(bool visible);

Q_SIGNALS:
    void desktopWindowVisibleChanged(bool visible);

private:
    bool _visible = true;
};
