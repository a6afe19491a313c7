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

AppLifecycle &AppLifecycle::instance()
{
    // Parented to the application so it goes with it.
    static AppLifecycle *lifecycle = [] {
        auto *created = new AppLifecycle();
        if (QCoreApplication::instance())
            created->setParent(QCoreApplication::instance());
        return created;
    }();
    return *lifecycle;
}

void AppLifecycle::handleStateChange(Qt::ApplicationState state)
{
    const bool wasActive = _state == Qt::ApplicationActive;
    _state = state;
    if (state == Qt::ApplicationActive && !wasActive)
        emit resumed();
}
