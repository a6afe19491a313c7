// The notification-area icon: brings the window back, resets the remembered
// close choice, or quits.
#pragma once

#include "core/service_instance.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>
#include <qcoro/qcorotask.h>

class QMenu;

class AppTray : public QObject, public ServiceInstance<AppTray> {
    Q_OBJECT
public:
    AppTray();
    // Removes the icon.
    ~AppTray() override;

    // Sets up icon, tooltip "Velinor" and the menu once. A failure is written to
    // the debug output as "Tray init error: ..." and the client runs on without a tray.
    void _initTray();
    bool isReady() const { return _icon != nullptr; }

    // Menu keys: "show", "reset_close", "quit".
    void onTrayMenuItemClick(const QString &key);
    void _showFromTray();
    QCoro::Task<> _forceQuit();

    QSystemTrayIcon *icon() const { return _icon.get(); }
    QMenu *menu() const { return _menu.get(); }

    // The icon file: data/assets/icons/logo.ico beside the executable, else the built-in logo.
    static QIcon trayIconImage();

    // Hides and destroys the icon and its menu.
    void removeIcon();

private:
    void onActivated(QSystemTrayIcon::ActivationReason reason);

    std::unique_ptr<QSystemTrayIcon> _icon;
    std::unique_ptr<QMenu> _menu;
    bool _initialised = false;
};
