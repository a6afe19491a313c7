/*
 * Turns the window's close button into hiding, minimising, quitting or doing nothing. The guard
 * switches on close interception, and a close request starts a coroutine that reads the stored
 * preference, opens the dialog when that does not settle the matter, and ends in _hideToTray() or
 * _forceQuit(). _handlingClose keeps this to one request at a time. The window and the guard can
 * go away while a coroutine is suspended, so QPointers are tested before members are used again.
 */
#include "app/window_close_guard.h"

#include "app/app_exit.h"
#include "app/app_tray.h"
#include "app/main_window.h"
#include "core/async_tasks.h"
#include "core/json.h"
#include "core/router.h"
#include "core/theme.h"
#include "platform/window_translucency.h"
#include "services/app_visibility_service.h"
#include "services/diagnostic_log_service.h"
#include "services/storage_service.h"
#include "services/theme_service.h"
#include "services/vpn_service.h"

#include <QCheckBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

// Qt::Popup is what lets a click outside close the dialog. No button handler runs then, so _choice
// stays empty, which is distinct from an explicit cancel.
CloseDialog::CloseDialog(QWidget *parent, bool trayAvailable) : QDialog(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("closeDialog"));
    // Round corners need a transparent outside, which shows black without a
    // compositing window system: the dialog is square there.
    _rounded = WindowTranslucency::available();
    setAttribute(Qt::WA_TranslucentBackground, _rounded);
    setModal(true);
    const AppThemeData &theme = ThemeService::instance().currentTheme();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(12);

    auto *title = new QLabel(QStringLiteral("Закрыть Velinor?"), this);
    title->setObjectName(QStringLiteral("closeDialogTitle"));
    title->setStyleSheet(QStringLiteral("color: white; font-size: 17px; font-weight: 700;"));
    layout->addWidget(title);

    auto *body = new QLabel(trayAvailable ? QStringLiteral("Свернуть в трей — Velinor продолжит работать в фоне.\n"
                                                           "Выйти — соединение остановится.")
                                          : QStringLiteral("Свернуть — окно останется на панели задач, Velinor продолжит работать.\n"
                                                           "Выйти — соединение остановится."),
                            this);
    body->setObjectName(QStringLiteral("closeDialogBody"));
    body->setWordWrap(true);
    body->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(VelinorTheme::cssColor(VelinorColors::textSecondary())));
    layout->addWidget(body);

    _remember = new QCheckBox(QStringLiteral("Запомнить выбор"), this);
    _remember->setObjectName(QStringLiteral("closeDialogRemember"));
    // %1 is the primary theme colour, for the checked fill and border; %2 is the muted colour of
    // the unchecked border. Both go into one arg() call, so substituted text is not scanned for
    // placeholders again.
    _remember->setStyleSheet(
        QStringLiteral("QCheckBox { color: white; font-size: 13px; spacing: 10px; }"
                       "QCheckBox::indicator { width: 14px; height: 14px; border: 2px solid %2; border-radius: 4px; background: transparent; }"
                       "QCheckBox::indicator:checked { background: %1; border-color: %1;"
                       " image: url(:/velinor/assets/check.svg); }")
            .arg(VelinorTheme::cssColor(theme.primary), VelinorTheme::cssColor(VelinorColors::textMuted())));
    _remember->setCursor(Qt::PointingHandCursor);
    layout->addWidget(_remember);

    auto *actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    // The click handler keeps its own copy of `choice`, because it runs long after this lambda's
    // parameters are gone.
    auto makeButton = [this, actions](const char *name, const QString &text, const QString &style, CloseChoice choice) {
        auto *button = new QPushButton(text, this);
        button->setObjectName(QLatin1String(name));
        button->setStyleSheet(style);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, choice] { choose(choice); });
        actions->addWidget(button);
        return button;
    };
    const QString textButton =
        QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 10px; padding: 8px 14px; font-size: 14px; font-weight: 600; }"
                       "QPushButton:hover { background: %2; }");
    makeButton("closeDialogCancel", QStringLiteral("Отмена"),
               textButton.arg(VelinorTheme::cssColor(VelinorColors::textMuted()), VelinorTheme::cssColor(VelinorColors::surfaceLight())),
               CloseChoice::cancel);
    makeButton("closeDialogMinimize", trayAvailable ? QStringLiteral("В трей") : QStringLiteral("Свернуть"),
               textButton.arg(VelinorTheme::cssColor(theme.primary), VelinorTheme::cssColor(VelinorColors::surfaceLight())),
               CloseChoice::minimize);
    makeButton("closeDialogQuit", QStringLiteral("Выйти"),
               VelinorTheme::destructiveButtonStyle(),
               CloseChoice::quit);
    layout->addLayout(actions);
    setFixedWidth(480);
}

// Reads the box as it stands now, whatever closed the dialog: ticking it and then cancelling still
// gives true, so the flag means something only together with a choice.
bool CloseDialog::isRemembered() const { return _remember && _remember->isChecked(); }

void CloseDialog::choose(CloseChoice choice)
{
    // Set before accept(), because accept() emits finished() and the waiting coroutine reads
    // decision() once that arrives.
    _choice = choice;
    accept();
}

void CloseDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const qreal radius = _rounded ? 16 : 0;
    // The half-pixel inset centres the 1-pixel outline on the edge pixels: at width 480 the path
    // runs from 0.5 to 479.5, so the stroke covers 0 to 480 and is not cut off.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.fillPath(path, VelinorColors::surface());
    painter.setPen(QPen(VelinorColors::border(), 1));
    painter.drawPath(path);
}

WindowsCloseGuard::WindowsCloseGuard(MainWindow *window, QObject *parent) : QObject(parent), _window(window)
{
    // Set ahead of the null test, so a guard without a window marks the flag too; it just connects
    // to nothing.
    AppVisibilityService::setDesktopWindowVisible(true);
    if (!window)
        return;
    window->setPreventClose(true);
    connect(window, &MainWindow::closeRequested, this, &WindowsCloseGuard::onCloseRequested);
    connect(window, &MainWindow::focused, this, [] { AppVisibilityService::setDesktopWindowVisible(true); });
    connect(window, &MainWindow::restored, this, [] { AppVisibilityService::setDesktopWindowVisible(true); });
    connect(window, &MainWindow::minimized, this, [] { AppVisibilityService::setDesktopWindowVisible(false); });
}

// Static, with the QPointer copied into the coroutine frame, so that after the sleep it can find
// out that the guard is gone without touching `this`.
QCoro::Task<> WindowsCloseGuard::handleCloseRequest(QPointer<WindowsCloseGuard> guard)
{
    // Leave the window's close event first: closing the window for real
    // is not possible from inside it.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!guard)
        co_return;
    // The exception is held back until the mark is cleared. If it left directly, _handlingClose
    // would stay true and onCloseRequested() would drop every later close request.
    std::exception_ptr failure;
    try {
        co_await guard->_handleWindowClose();
    } catch (...) {
        failure = std::current_exception();
    }
    if (guard)
        guard->_handlingClose = false;
    if (failure)
        std::rethrow_exception(failure);
}

void WindowsCloseGuard::onCloseRequested()
{
    // Clicks that arrive while the dialog is open or the disconnect is running are dropped here.
    // The mark is set before the coroutine is started, so there is no gap between the two.
    if (_handlingClose)
        return;
    _handlingClose = true;
    detachLogged(handleCloseRequest(QPointer<WindowsCloseGuard>(this)), "window.close");
}

QCoro::Task<> WindowsCloseGuard::_handleWindowClose()
{
    QPointer<WindowsCloseGuard> self(this);
    if (!_window)
        co_return;
    // With nothing stored, `saved` is empty and equals neither string below, so the dialog opens;
    // an unknown stored value ends up there too.
    const auto saved = StorageService::read(QLatin1String(kClosePreferenceKey));
    {
        Json data = Json::object();
        data["savedPreference"] = saved ? Json(saved->toStdString()) : Json();
        data["source"] = "root_guard";
        logEvent("window.close.requested", data);
    }
    // Without a tray icon nothing could bring a hidden window back and this
    // close button would be the only way out: a remembered "minimize" then
    // asks again, and the dialog offers quitting.
    if (saved == QLatin1String("minimize") && hasTray()) {
        co_await _hideToTray();
        Json data = Json::object();
        data["source"] = "savedPreference";
        logEvent("window.close.minimized_to_tray", data);
        co_return;
    }
    // Unlike "minimize", a remembered "quit" needs no tray and is applied without asking.
    if (saved == QLatin1String("quit")) {
        Json data = Json::object();
        data["source"] = "root_guard";
        data["remembered"] = true;
        logEvent("window.close.quit_selected", data);
        co_await _forceQuit();
        co_return;
    }
    if (!self || !_window)
        co_return;
    const CloseDecision decision = co_await _showCloseDialog();
    // The dialog can stay open for any length of time. `self` and `decision` live in the coroutine
    // frame, so they can be read even if the guard has been destroyed.
    if (!self)
        co_return;
    // Cancel and an empty choice match neither branch: the window stays, and the stored preference
    // is left alone.
    if (decision.choice == CloseChoice::minimize) {
        // An unticked box leaves an older preference in place: with "minimize" stored but no tray,
        // minimising from the dialog keeps it, and it applies again once a tray is ready.
        if (decision.remembered)
            StorageService::write(QLatin1String(kClosePreferenceKey), QStringLiteral("minimize"));
        co_await _hideToTray();
        Json data = Json::object();
        data["source"] = "dialog";
        data["remembered"] = decision.remembered;
        logEvent("window.close.minimized_to_tray", data);
    } else if (decision.choice == CloseChoice::quit) {
        // Stored before _forceQuit(), which ends the application. Here an unticked box also
        // deletes an older preference, so the next close asks again.
        if (decision.remembered)
            StorageService::write(QLatin1String(kClosePreferenceKey), QStringLiteral("quit"));
        else
            StorageService::remove(QLatin1String(kClosePreferenceKey));
        Json data = Json::object();
        data["remembered"] = decision.remembered;
        logEvent("window.close.quit_selected", data);
        co_await _forceQuit();
    }
}

QCoro::Task<CloseDecision> WindowsCloseGuard::_showCloseDialog()
{
    QWidget *context = RootNavigatorKey::currentContext();
    const bool hasRootContext = context != nullptr;
    if (!context)
        context = _window;
    // The throw for a missing parent lands in the handler below, so it is logged and answered like
    // other standard exceptions raised while showing the dialog.
    try {
        if (!context)
            throw std::runtime_error("no window to show the dialog on");
        QPointer<CloseDialog> dialog = new CloseDialog(context, hasTray());
        // The dialog has to outlive its closing, since the choice is read from it afterwards;
        // deleteLater() then frees it.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        _dialog = dialog;
        dialog->adjustSize();
        // adjustSize() has to come first, as the centring uses the final size. For a window at x =
        // 100 that is 1200 wide, the centre is 699, and a 480-wide dialog goes to x = 459.
        const QRect area = context->window()->geometry();
        dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
        // open() returns at once, without the nested event loop of exec(). finished() arrives for
        // a button as well as for a dismissal, so the wait ends either way.
        dialog->open();
        co_await qCoro(dialog.data(), &QDialog::finished);
        CloseDecision decision;
        // The dialog is a child of `context` and may have been destroyed with it; the default
        // decision, which has no choice, is returned then.
        if (dialog) {
            decision = dialog->decision();
            dialog->deleteLater();
        }
        co_return decision;
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["source"] = "root_guard";
        data["error"] = error.what();
        data["hasRootNavigatorContext"] = hasRootContext;
        logEvent("window.close.dialog_failed", data);
        // A failed dialog counts as minimising, so the click still has an effect without ending
        // the connection. `remembered` is false, so nothing is stored.
        co_return CloseDecision{CloseChoice::minimize, false};
    }
}

// A tray object that exists but is not ready counts as no tray.
bool WindowsCloseGuard::hasTray()
{
    const AppTray *tray = AppTray::find();
    return tray && tray->isReady();
}

QCoro::Task<> WindowsCloseGuard::_hideToTray()
{
    // Without a tray icon the window goes to the taskbar instead, where it
    // can be brought back.
    if (_window) {
        if (hasTray())
            _window->hide();
        else
            _window->showMinimized();
    }
    // Outside the window test, so the flag is cleared even when the window has already gone.
    AppVisibilityService::setDesktopWindowVisible(false);
    co_return;
}

QCoro::Task<> WindowsCloseGuard::_forceQuit()
{
    QPointer<WindowsCloseGuard> self(this);
    Json data = Json::object();
    data["source"] = "root_guard";
    logEvent("window.close.force_quit", data);
    // A failed disconnect is only written to the debug output, so it cannot keep the application
    // from quitting.
    try {
        co_await VpnService::instance().disconnect();
    } catch (const std::exception &error) {
        qDebug().noquote() << "VPN disconnect on quit failed: " + QString::fromUtf8(error.what());
    }
    // The user asked to quit: the application ends even when the window
    // has gone meanwhile.
    if (self && _window) {
        // Interception goes off first; with it still on, close() would raise another close request
        // instead of closing the window.
        _window->setPreventClose(false);
        _window->close();
    }
    co_await AppExit::quit(0, QStringLiteral("close_guard_quit"));
}
