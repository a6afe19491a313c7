// The application's foreground state. "resumed" fires when the application
// becomes active again after having been inactive, hidden or suspended.
#pragma once

#include <QObject>

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    static AppLifecycle &instance();

    Qt::ApplicationState state() const { return _state; }

    // Fed by the GUI application's state changes; tests call it directly.
    void handleStateChange(Qt::ApplicationState state);

signals:
    void resumed();

private:
    AppLifecycle();
    Qt::ApplicationState _state = Qt::ApplicationActive;
};
