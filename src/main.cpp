#include "app/app_context.h"
#include "app/app_exit.h"
#include "app/bundled_assets.h"
#include "app/startup.h"
#include "core/async_tasks.h"
#include "core/build_settings.h"
#include "platform/xray_process_core.h"
#include "services/diagnostic_log_service.h"
#include "vardel_vless_platform_interface/src/native_channels.h"
#ifdef VELINOR_TEST_HOOKS
#include "app/single_instance.h"
#endif

#include <QApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <qcoro/qcorotask.h>

namespace {
QCoro::Task<std::optional<int>> runStartup(AppContext &context)
{
    try {
        co_return co_await Startup::run(QCoreApplication::arguments(), context);
    } catch (const std::exception &error) {
        Startup::_writeVraskStartupLog(QStringLiteral("main.failed"), QString::fromUtf8(error.what()));
        co_return 1;
    }
}
} // namespace

int main(int argc, char *argv[])
{
    // Debug lines quote engine output and errors: they reach a console or a
    // debugger only with credentials hidden.
    DiagnosticLogService::redactDebugOutput();
    Startup::_writeVraskStartupLog(QStringLiteral("main.enter"));
#ifdef QT_NO_DEBUG
    // The debug console lines ("VPN: ...", "SB: ...") are developer output:
    // a release build keeps them off the terminal. QT_LOGGING_RULES=
    // "default.debug=true" brings them back.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
#endif
    QApplication app(argc, argv);
    // The application ends only through AppExit, after its log is written;
    // closing a dialog while the window sits in the tray does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName(QStringLiteral("Velinor"));
    // The name stays for the folders; windows show the display name.
    QCoreApplication::setApplicationName(QStringLiteral("VELInOr"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Velinor"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(velinor::build::kAppVersion));
    Q_INIT_RESOURCE(resources);
    BundledAssets::loadFonts();
    BundledAssets::installQtTranslations(app);
    // The native core behind the white-list transport's channels.
    native_core::install(std::make_shared<XrayProcessCore>());
    Startup::_writeVraskStartupLog(QStringLiteral("main.binding_ready"));
    // The services and the window end before the application object.
    auto context = std::make_unique<AppContext>();
#ifdef VELINOR_TEST_HOOKS
    // The client built for tests only: tests run several clients at once, each
    // on a command port of its own. The product always uses the fixed port.
    if (const auto port = Startup::_testCommandPort(QCoreApplication::arguments()))
        SingleInstance::setCommandPortForTesting(*port);
#endif

    QCoro::connect(runStartup(*context), &app, [](std::optional<int> exitCode) {
        if (exitCode) {
            const int code = *exitCode;
            // Posted: an exit before the event loop runs would be lost.
            QTimer::singleShot(0, qApp, [code] { detachLogged(AppExit::quit(code, QStringLiteral("startup")), "app.exit"); });
        }
    });
    const int code = app.exec();
    context.reset();
    native_core::install(nullptr);
    return code;
}
