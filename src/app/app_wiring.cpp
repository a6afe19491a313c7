#include "app/app_wiring.h"

#include "app/app_exit.h"
#include "app/app_tray.h"
#include "app/main_window.h"
#include "core/router.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/routing_service.h"
#include "services/update_transfer.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace {

// The file dialog that picks an executable over the router's window: its
// path, or nothing when cancelled or without a widget application.
QCoro::Task<std::optional<QString>> askForExecutableFile()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        co_return std::nullopt;
    QPointer<QFileDialog> dialog = new QFileDialog(RootNavigatorKey::currentContext(),
                                                   QStringLiteral("Выберите приложение"));
    dialog->setObjectName(QStringLiteral("pickExecutableDialog"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->open();
    const auto finished = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    dialog->deleteLater();
    if (finished != QDialog::Accepted)
        co_return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    if (files.size() != 1)
        co_return std::nullopt;
    co_return files.first();
}

} // namespace

void wireServicesToInterface()
{
    // A started installer replaces the client: the tray goes, then the window.
    UpdateTransfer::setExitOperations(
        []() -> QCoro::Task<> {
            if (MainWindow *window = MainWindow::current()) {
                window->setPreventClose(false);
                window->close();
            }
            co_await AppExit::quit(0, QStringLiteral("update_installer"));
        },
        []() -> QCoro::Task<> {
            AppTray::instance().removeIcon();
            co_return;
        });
    RoutingService::setExecutableFileDialog(askForExecutableFile);
    // The elevated copy takes over: this one ends through the one exit path.
    VpnScreenState::setElevatedExit([] { return AppExit::quit(0, QStringLiteral("elevated_relaunch")); });
}
