// The application's foreground state. "resumed" fires when the application
// becomes active again after having been inactive, hidden or suspended.
#pragma once

#include "core/service_instance.h"

#include <QObject>

class AppLifecycle : public QObject, public ServiceInstance<AppLifecycle> {
    Q_OBJECT
public:
    // Follows the GUI application's state when there is one.
    AppLifecycle();

    Qt::ApplicationState state() const { return _state; }

    // Fed by the GUI application's state changes; tests call it directly.
    void handleStateChange(Qt::ApplicationState state);

signals:
    void resumed();

private:
    Qt::ApplicationState _state = Qt::ApplicationActive;
};
