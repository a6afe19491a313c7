// The root view: the application frame around the router, rebuilt when the
// theme service notifies, with the window close guard around every page.
#pragma once

#include <QPointer>
#include <QWidget>

class MainWindow;
class QStackedWidget;
class WindowsCloseGuard;

class VelinorApp : public QWidget {
    Q_OBJECT
public:
    // Puts itself into `window` as its only content.
    explicit VelinorApp(MainWindow *window);

    // Applies the theme and routes to the initial location.
    void start();

    WindowsCloseGuard *closeGuard() const { return _guard; }
    QString builtThemeId() const { return _themeId; }

private:
    void rebuild();

    QPointer<MainWindow> _window;
    WindowsCloseGuard *_guard = nullptr;
    QStackedWidget *_view = nullptr;
    QString _themeId;
};
