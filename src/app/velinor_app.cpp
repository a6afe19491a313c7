/*
 * Hosts the routed view inside the main window and replaces it when the theme id changes. The
 * constructor installs the close guard, the theme subscription and the shell builder before
 * start() creates the first view. Later theme notifications go through the same rebuild() that
 * start() calls, so both take one path.
 */
#include "app/velinor_app.h"

#include "app/app_tray.h"
#include "app/main_window.h"
#include "app/window_close_guard.h"
#include "core/async_tasks.h"
#include "core/router.h"
#include "core/theme.h"
#include "services/theme_service.h"
#include "widgets/main_shell.h"

#include <QApplication>
#include <QLocale>
#include <QStackedWidget>
#include <QVBoxLayout>

VelinorApp::VelinorApp(MainWindow *window) : QWidget(window), _window(window)
{
    setObjectName(QStringLiteral("velinorRoot"));
    setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (window) {
        auto *outer = new QVBoxLayout(window);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(this);
        window->setWindowTitle(QStringLiteral("Velinor"));
    }
    _guard = new WindowsCloseGuard(window, this);
    connect(&ThemeService::instance(), &ThemeService::changed, this, &VelinorApp::rebuild);
    // Shell routes show inside the navigation shell; the first one starts the tray.
    appRouter().setShellBuilder([](QWidget *screen, const QString &path) -> QWidget * {
        auto *shell = new MainShell(screen, path);
        AppTray::instance()._initTray();
        return shell;
    });
}

void VelinorApp::start()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    rebuild();
}

void VelinorApp::rebuild()
{
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        VelinorTheme::apply(*app);
    const QString themeId = ThemeService::instance().currentTheme().id;
    // A notification that leaves the id unchanged still reapplies the application style above, but
    // keeps the existing view.
    if (_view && themeId == _themeId)
        return;
    // A new theme id replaces the whole frame and routes to the same place again.
    const QString path = appRouter().currentPath();
    _themeId = themeId;
    _view = appRouter().createView(this);
    layout()->addWidget(_view);
    // An empty path falls back to the initial location. The navigation is not awaited, so
    // rebuild() can return before the page is there.
    detachLogged(appRouter().go(path.isEmpty() ? Router::initialLocation() : path), "app.navigate");
}
