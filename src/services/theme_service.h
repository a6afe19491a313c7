// The current theme of the whole process and the remembered theme choice.
#pragma once

#include "core/service_instance.h"
#include "core/theme.h"

#include <QObject>
#include <qcoro/qcorotask.h>

class ThemeService : public QObject, public ServiceInstance<ThemeService> {
    Q_OBJECT
public:
    static constexpr const char *kThemeKey = "app_theme";

    // Starts on the original dark palette.
    ThemeService();

    const AppThemeData &currentTheme() const { return VelinorTheme::current(); }
    bool developerAccess() const { return _developerAccess; }

    // Start-up step: loads the theme choice and developer access. Listeners
    // are not notified. Preference errors reach the caller.
    QCoro::Task<> init();
    // Recomputes developer access; notifies only on a change.
    QCoro::Task<> refreshAccess();

Q_SIGNALS:
    void changed();

private:
    static bool storedUserIsDeveloper();

    bool _developerAccess = false;
};
