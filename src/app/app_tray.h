// The notification-area icon: brings the window back, resets the remembered
// close choice, or quits.
#pragma once

#include "core/service_instance.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QMenu;

class AppTray : public QObject, public ServiceInstance<AppTray> {
    Q_OBJECT
public:
    AppTray();
    // Removes the icon.
    ~AppTray() override;

    // Sets up icon, tooltip "Velinor" and the menu unless that has already
    // succeeded. A failure is written to the debug output as "Tray init error: ..."
    // (once while it stays the same) and the client runs on without a tray; the
    // next shell start tries again.
    void _initTray();
    bool isReady() const { return _icon != nullptr; }

    // Menu keys: "show", "reset_close", "quit".
    void onTrayMenuItemClick(const QString &key);
    void _showFromTray();
    QCoro::Task<> _forceQuit();

    QSystemTrayIcon *icon() const { return _icon.get(); }
    QMenu *menu() const { return _menu.get(); }

    // The tray and window icon: data/assets/icons/logo.ico beside the executable,
    // else the built-in logo (the multi-size ICO on Windows, the SVG elsewhere).
    static QIcon trayIconImage();

    // Hides and destroys the icon and its menu.
    void removeIcon();

    // Replaces the system's answer whether a tray exists; nothing restores it.
    static void setTrayAvailableForTesting(std::optional<bool> available);

private:
    void onActivated(QSystemTrayIcon::ActivationReason reason);

    std::unique_ptr<QSystemTrayIcon> _icon;
    std::unique_ptr<QMenu> _menu;
    QString _reportedError;
};
