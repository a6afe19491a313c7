// What the window's close button does: ask (or apply the remembered choice)
// whether to hide to the tray or quit; and the window-visibility flag.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <optional>
#include <qcoro/qcorotask.h>

class MainWindow;
class QCheckBox;

enum class CloseChoice { cancel, minimize, quit };

struct CloseDecision {
    std::optional<CloseChoice> choice;  // none: dismissed
    bool remembered = false;
};

// "Закрыть Velinor?" with a remember box and Отмена / В трей / Выйти; without
// a tray the middle action only minimises the window and is named for that.
// A click outside or Escape dismisses it without a choice.
class CloseDialog : public QDialog {
    Q_OBJECT
public:
    CloseDialog(QWidget *parent, bool trayAvailable);

    CloseDecision decision() const { return CloseDecision{_choice, isRemembered()}; }
    bool isRemembered() const;
    // Round corners, where the window system shows a transparent outside.
    bool isRounded() const { return _rounded; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void choose(CloseChoice choice);

    std::optional<CloseChoice> _choice;
    QCheckBox *_remember = nullptr;
    bool _rounded = false;
};

class WindowsCloseGuard : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kClosePreferenceKey = "close_preference";

    // Listens to the window's events, marks the window visible and turns on
    // close interception.
    explicit WindowsCloseGuard(MainWindow *window, QObject *parent = nullptr);

    QCoro::Task<> _handleWindowClose();
    QCoro::Task<CloseDecision> _showCloseDialog();
    QCoro::Task<> _hideToTray();
    QCoro::Task<> _forceQuit();

    bool isHandlingClose() const { return _handlingClose; }
    // A tray icon is there to bring a hidden window back.
    static bool hasTray();
    // The close dialog while it is open.
    CloseDialog *openDialog() const { return _dialog; }

private:
    void onCloseRequested();
    // Handles one close request and then clears the mark, also on failure.
    static QCoro::Task<> handleCloseRequest(QPointer<WindowsCloseGuard> guard);

    QPointer<MainWindow> _window;
    QPointer<CloseDialog> _dialog;
    bool _handlingClose = false;
};
