// The owner of the process's services. It creates them in dependency order
// when it is made (after the application object) and destroys the main window
// and then the services in reverse order when it goes (before the application
// object). Each service's `instance()` reaches the object this context owns;
// there is at most one context at a time.
#pragma once

#include <memory>

class MainWindow;

class AppContext {
public:
    AppContext();
    ~AppContext();
    AppContext(const AppContext &) = delete;
    AppContext &operator=(const AppContext &) = delete;

    // Takes the main window; it goes first when the context ends.
    MainWindow &setMainWindow(std::unique_ptr<MainWindow> window);
    MainWindow *mainWindow() const { return _window.get(); }

private:
    struct Services;
    std::unique_ptr<Services> _services;
    std::unique_ptr<MainWindow> _window;
};
