// Whether the main window is on screen (not hidden in the tray, not minimised).
#pragma once

#include <QObject>

class AppVisibilityService : public QObject {
    Q_OBJECT
public:
    // The notifier to connect to; the state itself is reached statically.
    static AppVisibilityService &instance();

    static bool isDesktopWindowVisible();
    // Notifies only when the value changes.
    static void setDesktopWindowVisible(bool visible);

    static void resetForTesting();

Q_SIGNALS:
    void desktopWindowVisibleChanged(bool visible);

private:
    AppVisibilityService() = default;
    bool _visible = true;
};
