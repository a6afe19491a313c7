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

void AppLifecycle::handleStateChange(Qt::ApplicationState state)
{
    const bool wasActive = _state == Qt::ApplicationActive;
    _state = state;
    if (state == Qt::ApplicationActive && !wasActive)
        emit resumed();
}
