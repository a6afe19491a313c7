#include "app/app_tray.h"

#include "app/app_exit.h"
#include "app/main_window.h"
#include "app/window_close_guard.h"
#include "core/async_tasks.h"
#include "core/json.h"
#include "services/app_visibility_service.h"
#include "services/diagnostic_log_service.h"
#include "services/storage_service.h"
#include "services/vpn_service.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMenu>

namespace {
std::optional<bool> g_trayAvailable;
} // namespace

AppTray::AppTray() = default;

AppTray::~AppTray() { removeIcon(); }

QIcon AppTray::trayIconImage()
{
    const QString bundled = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/assets/icons/logo.ico"));
    if (QFileInfo::exists(bundled)) {
        QIcon icon(bundled);
        if (!icon.isNull())
            return icon;
    }
#ifdef Q_OS_WIN
    return QIcon(QStringLiteral(":/velinor/assets/logo.ico"));
#else
    return QIcon(QStringLiteral(":/velinor/assets/logo.svg"));
#endif
}

void AppTray::setTrayAvailableForTesting(std::optional<bool> available) { g_trayAvailable = available; }

void AppTray::_initTray()
{
    if (_icon)
        return;
    try {
        if (!g_trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable()))
            throw std::runtime_error("the system tray is not available");
        auto icon = std::make_unique<QSystemTrayIcon>();
        connect(icon.get(), &QSystemTrayIcon::activated, this, &AppTray::onActivated);
        const QIcon image = trayIconImage();
        if (image.isNull())
            throw std::runtime_error("the tray icon image is missing");
        icon->setIcon(image);
        icon->setToolTip(QStringLiteral("Velinor"));
        auto menu = std::make_unique<QMenu>();
        menu->setObjectName(QStringLiteral("trayMenu"));
        auto addItem = [this, &menu](const char *key, const QString &label) {
            QAction *action = menu->addAction(label);
            action->setObjectName(QLatin1String(key));
            connect(action, &QAction::triggered, this, [this, key] { onTrayMenuItemClick(QLatin1String(key)); });
        };
        addItem("show", QStringLiteral("Открыть Velinor"));
        menu->addSeparator();
        addItem("reset_close", QStringLiteral("Сбросить настройку закрытия"));
        menu->addSeparator();
        addItem("quit", QStringLiteral("Выйти"));
        icon->setContextMenu(menu.get());
        icon->show();
        _menu = std::move(menu);
        _icon = std::move(icon);
    } catch (const std::exception &error) {
        // Every shell start tries again; the same failure is said once.
        const QString text = QString::fromUtf8(error.what());
        if (text != _reportedError)
            qDebug().noquote() << "Tray init error: " + text;
        _reportedError = text;
    }
}

void AppTray::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    // The context menu pops up by itself on a right click.
    if (reason == QSystemTrayIcon::Trigger)
        _showFromTray();
}

void AppTray::onTrayMenuItemClick(const QString &key)
{
    if (key == QLatin1String("show")) {
        _showFromTray();
    } else if (key == QLatin1String("quit")) {
        detachLogged(_forceQuit(), "tray.quit");
    } else if (key == QLatin1String("reset_close")) {
        StorageService::remove(QLatin1String(WindowsCloseGuard::kClosePreferenceKey));
    }
}

void AppTray::_showFromTray()
{
    AppVisibilityService::setDesktopWindowVisible(true);
    if (MainWindow *window = MainWindow::current()) {
        // A minimised window comes back to its place, not just to the front.
        window->restoreWindow();
        window->showAndFocus();
    }
}

QCoro::Task<> AppTray::_forceQuit()
{
    DiagnosticLogService::instance().log(QStringLiteral("window.close.force_quit"), Json::object());
    try {
        co_await VpnService::instance().disconnect();
    } catch (const std::exception &error) {
        qDebug().noquote() << "VPN disconnect on quit failed: " + QString::fromUtf8(error.what());
    }
    removeIcon();
    if (MainWindow *window = MainWindow::current()) {
        window->setPreventClose(false);
        window->close();
    }
    co_await AppExit::quit(0, QStringLiteral("tray_quit"));
}

void AppTray::removeIcon()
{
    if (_icon)
        _icon->hide();
    _icon.reset();
    _menu.reset();
}
