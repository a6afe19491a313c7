/*
 * Mirrors the GUI application's state and turns its changes into signals; without a GUI
 * application the state stays active until handleStateChange is called directly.
 */
#include "platform/app_lifecycle.h"

#include <QGuiApplication>

AppLifecycle::AppLifecycle()
{
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        _state = app->applicationState();
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { handleStateChange(state); });
    }
}

AppLifecycle::State AppLifecycle::lifecycleStateOf(Qt::ApplicationState state)
{
    switch (state) {
    case Qt::ApplicationActive:
        return State::resumed;
    case Qt::ApplicationHidden:
        return State::hidden;
    case Qt::ApplicationSuspended:
        return State::paused;
    case Qt::ApplicationInactive:
        break;
    }
    return State::other;
}

void AppLifecycle::handleStateChange(Qt::ApplicationState state)
{
    const Qt::ApplicationState previous = _state;
    // Stored before the signals go out, so that a slot asking for state() sees the new one.
    _state = state;
    if (state == previous)
        return;
    // On activation resumed is emitted first, then stateChanged.
    if (state == Qt::ApplicationActive)
        emit resumed();
    emit stateChanged(lifecycleStateOf(state));
}
