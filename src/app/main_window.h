// The one top-level window and its window-manager operations: show, hide,
// focus, restore, close interception.
#pragma once

#include <QPointer>
#include <QSize>
#include <QWidget>

class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kInitialSize{1180, 760};
    static constexpr QSize kMinimumSize{800, 560};

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The process's main window, while it exists.
    static MainWindow *current();

    // Normal title bar, out of full-screen/maximised/minimised state, size,
    // minimum size, centred on its screen, title "Velinor".
    void applyWindowOptions();

    // When on, a close request is reported through closeRequested() instead of closing.
    void setPreventClose(bool prevent) { _preventClose = prevent; }
    bool isPreventClose() const { return _preventClose; }

    void showAndFocus();
    void focusWindow();
    void restoreWindow();

    // Whether closing the window for real also ends the application (off in tests).
    void setQuitOnClose(bool quit) { _quitOnClose = quit; }

Q_SIGNALS:
    void closeRequested();
    void focused();
    void restored();
    void minimized();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    bool _preventClose = false;
    bool _quitOnClose = true;
};
