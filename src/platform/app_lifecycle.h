// The application's foreground state. "resumed" fires when the application
// becomes active again after having been inactive, hidden or suspended;
// "stateChanged" reports every change as a lifecycle state.
#pragma once

#include "core/service_instance.h"

#include <QObject>

class AppLifecycle : public QObject, public ServiceInstance<AppLifecycle> {
    Q_OBJECT
public:
    // Active: resumed; hidden: hidden; suspended: paused; inactive: other.
    enum class State { resumed, hidden, paused, other };
    Q_ENUM(State)

    // Follows the GUI application's state when there is one.
    AppLifecycle();

    Qt::ApplicationState state() const { return _state; }
    // The current state as a lifecycle state.
    State lifecycleState() const { return lifecycleStateOf(_state); }
    static State lifecycleStateOf(Qt::ApplicationState state);

    // Fed by the GUI application's state changes; tests call it directly.
    void handleStateChange(Qt::ApplicationState state);

signals:
    void resumed();
    // Only on a change of the application's state.
    void stateChanged(AppLifecycle::State state);

private:
    Qt::ApplicationState _state = Qt::ApplicationActive;
};
