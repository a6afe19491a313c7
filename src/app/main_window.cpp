/*
 * Turns window-manager events into the signals and operations the rest of the client uses, and
 * keeps one process-wide pointer to the latest window. A close request either becomes
 * closeRequested() or really closes the window and then ends the application, depending on two
 * flags set from outside.
 */
#include "app/main_window.h"

#include "app/app_exit.h"
#include "app/app_tray.h"
#include "core/async_tasks.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace {
QPointer<MainWindow> g_current;
}

MainWindow::MainWindow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Velinor"));
#ifdef Q_OS_WIN
    setWindowIcon(AppTray::trayIconImage());
#endif
    g_current = this;
}

MainWindow::~MainWindow()
{
    // A newer window may already have taken the slot, so only the registered one clears it.
    if (g_current == this)
        g_current = nullptr;
}

MainWindow *MainWindow::current() { return g_current; }

void MainWindow::applyWindowOptions()
{
    setWindowFlags((windowFlags() & ~Qt::FramelessWindowHint) | Qt::Window | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setWindowState(windowState() & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
    setMinimumSize(kMinimumSize);
    resize(kInitialSize);
    QScreen *target = screen() ? screen() : QGuiApplication::primaryScreen();
    if (target) {
        const QRect area = target->availableGeometry();
        // Centres the initial size in the area free of taskbars: on an area of 1920x1040 at the
        // origin the top-left corner lands at (370, 140).
        QRect frame(QPoint(0, 0), kInitialSize);
        frame.moveCenter(area.center());
        move(frame.topLeft());
    }
    setWindowTitle(QStringLiteral("Velinor"));
}

void MainWindow::showAndFocus()
{
    show();
    focusWindow();
}

void MainWindow::focusWindow()
{
    raise();
    activateWindow();
}

void MainWindow::restoreWindow()
{
    if (windowState() & Qt::WindowMinimized)
        setWindowState(windowState() & ~Qt::WindowMinimized);
    if (isHidden())
        show();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (_preventClose) {
        event->ignore();
        Q_EMIT closeRequested();
        return;
    }
    event->accept();
    // Queued, so that the exit begins only after this close event has been handled.
    if (_quitOnClose)
        QTimer::singleShot(0, qApp, [] { detachLogged(AppExit::quit(0, QStringLiteral("window_closed")), "app.exit"); });
}

void MainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::WindowStateChange) {
        auto *change = static_cast<QWindowStateChangeEvent *>(event);
        // restored() needs the old state: a change between normal and maximised is no return from
        // minimised.
        const bool wasMinimized = change->oldState() & Qt::WindowMinimized;
        if (windowState() & Qt::WindowMinimized)
            Q_EMIT minimized();
        else if (wasMinimized)
            Q_EMIT restored();
    } else if (event->type() == QEvent::ActivationChange && isActiveWindow() && isVisible()) {
        Q_EMIT focused();
    }
    QWidget::changeEvent(event);
}
