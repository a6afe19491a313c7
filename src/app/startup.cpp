/*
 * Takes the process from its arguments to a visible window, or to an early exit when another copy
 * should be used. run() repairs preferences before any store opens them, brings up state, theme
 * and logging as guarded steps, and then settles which copy may stay. After that come the
 * connection mode, the window and the command server, in that order, because a "show" request
 * needs an existing window. An exit code means that this copy gives way; no value means that the
 * interface is up. Early progress goes to a plain trace file that does not depend on the log
 * service.
 */
#include "app/startup.h"

#include "app/app_context.h"
#include "app/main_window.h"
#include "app/single_instance.h"
#include "app/velinor_app.h"
#include "core/app_paths.h"
#include "core/async_tasks.h"
#include "core/build_settings.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/launch_at_startup.h"
#include "platform/powershell_runner.h"
#include "platform/process_rights.h"
#include "services/critical_state_service.h"
#include "services/diagnostic_log_service.h"
#include "services/routing_service.h"
#include "services/theme_service.h"
#include "services/vpn_service_windows.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace {
qint64 ownPid() { return QCoreApplication::applicationPid(); }

#ifdef Q_OS_WIN
// A variable counts when it is present and not empty.
QString envBase(const char *name) { return qEnvironmentVariable(name); }
#endif

// Polls every 100 ms for at most 6 seconds and stops as soon as the parent is gone. The check
// after the loop tells an exit from an expired deadline, since the loop can end either way; the
// result is printed as one line of JSON.
const QString kHandoffWaitScript = QStringLiteral(
    "$parent = [int]$env:VELINOR_HANDOFF_PARENT_PID\n"
    "$deadline = [DateTime]::UtcNow.AddSeconds(6)\n"
    "while ([DateTime]::UtcNow -lt $deadline) {\n"
    "  if (-not (Get-Process -Id $parent -ErrorAction SilentlyContinue)) { break }\n"
    "  Start-Sleep -Milliseconds 100\n"
    "}\n"
    "$exited = -not (Get-Process -Id $parent -ErrorAction SilentlyContinue)\n"
    "[pscustomobject]@{ parentPid = $parent; exited = $exited } | ConvertTo-Json -Compress\n");

} // namespace

QString Startup::_handoffWaitScript() { return kHandoffWaitScript; }

QString Startup::traceFilePath()
{
    QString folder;
#ifdef Q_OS_WIN
    // Takes the first base folder the environment provides: roaming data, then local data, then
    // the temporary folder, so there is a place to write even in a stripped environment.
    if (!envBase("APPDATA").isEmpty())
        folder = AppPaths::applicationSupportDir();
    else if (!envBase("LOCALAPPDATA").isEmpty())
        folder = AppPaths::localDataDir();
    else
        folder = AppPaths::temporaryDir();
#else
    folder = AppPaths::applicationSupportDir();
#endif
    return AppPaths::join(folder, QStringLiteral("diagnostics"), QLatin1String(kTraceFileName));
}

QString Startup::_traceLine(const QString &event, const QString &detail, const QString &localIso, qint64 pid)
{
    QString line = localIso + QStringLiteral(" pid=") + QString::number(pid) + QLatin1Char(' ') + event;
    // A null detail leaves the field out, while an empty but non-null one still writes it. A
    // failed step reads like "pid=4120 theme_init.failed detail=timed out after 5000 ms" after the
    // time stamp.
    if (!detail.isNull())
        line += QStringLiteral(" detail=") + detail;
    line += QLatin1Char('\n');
    return line;
}

void Startup::_writeVraskStartupLog(const QString &event, const QString &detail)
{
    // Tracing is an aid only: whatever goes wrong here is swallowed, so that it cannot stop the
    // start it describes.
    try {
        const QString path = traceFilePath();
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        const QByteArray line = _traceLine(event, detail, stamp, ownPid()).toUtf8();
        // The folder is made only when an append finds it missing.
        if (!AppPaths::appendToFile(path, line) && AppPaths::ensureDir(QFileInfo(path).absolutePath()))
            AppPaths::appendToFile(path, line);
    } catch (...) {
    }
}

// Brackets a step with ".start" and then ".done" or ".failed" in the trace. Errors and timeouts
// end here, so the caller goes on to the next step in each case. Name and action are taken by
// value because they must outlive the suspension.
QCoro::Task<> Startup::_runStartupStep(QString name, std::function<QCoro::Task<>()> action,
                                       std::chrono::milliseconds timeout)
{
    _writeVraskStartupLog(name + QStringLiteral(".start"));
    // An empty text means success, which is why an exception without a message is given the text
    // "error" below.
    QString error;
    try {
        // A step past its limit runs on; a failure it ends with later is still logged.
        if (!co_await withTimeout(action(), timeout, QStringLiteral("startup.") + name))
            error = QStringLiteral("timed out after %1 ms").arg(timeout.count());
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
        if (error.isEmpty())
            error = QStringLiteral("error");
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    if (error.isEmpty())
        _writeVraskStartupLog(name + QStringLiteral(".done"));
    else
        _writeVraskStartupLog(name + QStringLiteral(".failed"), error);
}

void Startup::_repairCorruptWindowsPreferencesIfNeeded()
{
    try {
        // An empty result writes no trace line. The repair runs synchronously and its exceptions
        // stop here, so the start continues with the preferences as they are.
        if (auto result = CriticalStateService::repairWindowsPreferencesIfNeeded())
            _writeVraskStartupLog(QStringLiteral("prefs.repaired"), *result);
    } catch (const std::exception &error) {
        _writeVraskStartupLog(QStringLiteral("prefs.repair_failed"), QString::fromUtf8(error.what()));
    } catch (...) {
        _writeVraskStartupLog(QStringLiteral("prefs.repair_failed"), QStringLiteral("unknown error"));
    }
}

std::optional<qint64> Startup::_elevatedHandoffParentPid(const QStringList &arguments)
{
    const QString prefix = QLatin1String(VpnServiceWindows::kHandoffArgument);
    for (const QString &argument : arguments) {
        if (!argument.startsWith(prefix))
            continue;
        bool ok = false;
        const qint64 value = argument.mid(prefix.size()).trimmed().toLongLong(&ok);
        // An unusable value is skipped and the search goes on, so the first valid argument wins:
        // "abc", "0" and "-5" are passed over, "4120" is returned. The own id is refused because
        // waiting for this process to exit could only run into the time limit.
        if (!ok || value <= 0 || value == ownPid())
            continue;
        return value;
    }
    return std::nullopt;
}

std::optional<quint16> Startup::_testCommandPort(const QStringList &arguments)
{
    const QString prefix = QLatin1String(kTestCommandPortOption);
    for (const QString &argument : arguments) {
        if (!argument.startsWith(prefix))
            continue;
        bool ok = false;
        const uint port = argument.mid(prefix.size()).toUInt(&ok);
        // Ports below 1024 are refused and the upper bound keeps the cast to quint16 lossless: 80
        // and 70000 are skipped, 47700 is taken. As above, a bad value does not end the search.
        if (ok && port >= 1024 && port <= 65535)
            return quint16(port);
    }
    return std::nullopt;
}

// Gives the copy that started this one time to leave. The wait is bounded and its failures are
// only logged, so the start goes on even when the parent stays.
QCoro::Task<> Startup::_waitForElevatedHandoffParentExit(qint64 parentPid)
{
    if (parentPid <= 0 || parentPid == ownPid())
        co_return;
    QElapsedTimer stopwatch;
    stopwatch.start();
    try {
        if (PowerShellRunner::isAvailable()) {
            QMap<QString, QString> env;
            env.insert(QStringLiteral("VELINOR_HANDOFF_PARENT_PID"), QString::number(parentPid));
            // The limit of 7 seconds is one more than the script's own deadline, which leaves room
            // for PowerShell to start and print its result.
            const ProcessResult result = co_await PowerShellRunner::run(kHandoffWaitScript, std::chrono::seconds(7), env);
            Json data = Json::object();
            data["parentPid"] = parentPid;
            data["exitCode"] = result.exitCode;
            data["elapsedMs"] = stopwatch.elapsed();
            DiagnosticLogService::instance().logText(QStringLiteral("windows.elevation.handoff_parent_wait_done"),
                                                     result.stdoutText + result.stderrText, data);
            co_return;
        }
        // Without PowerShell: look the process up every 100 ms for up to 6 s.
        const qint64 deadline = Clock::elapsedMs() + 6000;
        while (process_rights::processExists(parentPid) && Clock::elapsedMs() < deadline)
            co_await Clock::sleep(std::chrono::milliseconds(100));
        Json message = Json::object();
        message["parentPid"] = parentPid;
        // Looked up again after the loop, which ends both when the parent has gone and when the
        // time is up.
        message["exited"] = !process_rights::processExists(parentPid);
        Json data = Json::object();
        data["parentPid"] = parentPid;
        // No script ran, so 0 stands in to keep the same fields as the PowerShell branch.
        data["exitCode"] = 0;
        data["elapsedMs"] = stopwatch.elapsed();
        DiagnosticLogService::instance().logText(QStringLiteral("windows.elevation.handoff_parent_wait_done"),
                                                 QString::fromUtf8(json::dumpCompact(message)), data);
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["parentPid"] = parentPid;
        data["elapsedMs"] = stopwatch.elapsed();
        data["error"] = error.what();
        DiagnosticLogService::instance().log(QStringLiteral("windows.elevation.handoff_parent_wait_failed"), data);
    }
}

// Brings the stored mode in line with what this process can do. TUN falls back to the system proxy
// without administrator rights or a tunnel driver; the system proxy goes back to TUN only with
// both of these and a recorded request. In other cases the stored mode stays as it is.
QCoro::Task<> Startup::_prepareWindowsStartupMode()
{
    const ConnectionMode mode = co_await RoutingService::getActiveMode(true);
    const bool admin = co_await VpnServiceWindows::isRunningAsAdministrator();
    // The request is consulted only with administrator rights, so a start without them does not
    // use it up.
    const bool restoreRequested = admin ? co_await VpnServiceWindows::consumeAdminTunRestoreRequest() : false;
    // Without a tunnel driver TUN is as unavailable as without the rights.
    const bool tunSupported = VpnServiceWindows::tunSupported();
    if (mode == ConnectionMode::systemProxy && admin && restoreRequested && tunSupported) {
        co_await RoutingService::setActiveMode(ConnectionMode::tun, true);
        Json data = Json::object();
        data["fromMode"] = "systemProxy";
        data["activeMode"] = "tun";
        data["adminTunRestoreRequested"] = true;
        DiagnosticLogService::instance().log(QStringLiteral("windows.startup.admin_mode_restore"), data);
    } else if (mode == ConnectionMode::tun && (!admin || !tunSupported)) {
        co_await RoutingService::setActiveMode(ConnectionMode::systemProxy, true);
        Json data = Json::object();
        data["fromMode"] = "tun";
        data["activeMode"] = "systemProxy";
        if (!tunSupported)
            data["tunSupported"] = false;
        DiagnosticLogService::instance().log(QStringLiteral("windows.startup.no_admin_mode_fallback"), data);
    }
}

QCoro::Task<std::optional<int>> Startup::run(QStringList arguments, AppContext &context)
{
    // 3. The hand-off parent.
    const std::optional<qint64> handoffParent = _elevatedHandoffParentPid(arguments);

    // 4. Repair a corrupt preference file before any store opens it.
    _repairCorruptWindowsPreferencesIfNeeded();

    // 5. Guarded steps.
    co_await _runStartupStep(QStringLiteral("critical_state_init"), [] { return CriticalStateService::initialize(); },
                             std::chrono::seconds(5));
    co_await _runStartupStep(QStringLiteral("theme_init"), [] { return ThemeService::instance().init(); });
    // Comes before the lock, since the outcome of the lock is already reported through this log.
    co_await _runStartupStep(QStringLiteral("diagnostic_log_init"), [] { return DiagnosticLogService::instance().init(); });

    // 6. One instance per user.
    if (!(co_await SingleInstance::_acquireSingleInstanceLock())) {
        Json data = Json::object();
        data["pid"] = ownPid();
        DiagnosticLogService::instance().log(QStringLiteral("app.single_instance.blocked"), data);
        // The loopback request comes first because the running copy can then show a window that is
        // hidden; the focus script only finds processes that have a main window. It runs only when
        // no "ok" came back.
        if (!(co_await SingleInstance::_requestExistingWindowsInstanceShow()))
            co_await SingleInstance::_focusExistingWindowsInstance();
        // The process is about to end, so the entries above are written out first.
        co_await DiagnosticLogService::instance().flush();
        co_return 0;
    }

    // 7. An older window, or the elevated hand-off parent.
    if (!handoffParent) {
        // Asked only without a hand-off parent. After an elevated relaunch the older window may be
        // that very parent, and focusing it would make this new copy quit in favour of one that is
        // leaving.
        if (co_await SingleInstance::_focusOlderWindowsInstance()) {
            // This copy did get the lock, so it hands it back before leaving.
            co_await SingleInstance::_releaseSingleInstanceLock();
            co_await DiagnosticLogService::instance().flush();
            co_return 0;
        }
    } else {
        co_await _waitForElevatedHandoffParentExit(*handoffParent);
    }

    // 8. The lock hooks of the elevated relaunch.
    VpnServiceWindows::instance().singleInstanceReleaseHook = [] { return SingleInstance::_releaseSingleInstanceLock(); };
    // The hook has no result, so the answer of the acquire is dropped: the relaunch code is not
    // told whether the lock came back.
    VpnServiceWindows::instance().singleInstanceReacquireHook = []() -> QCoro::Task<> {
        co_await SingleInstance::_acquireSingleInstanceLock();
    };

    // A run that ended with its system proxy still set (a crash, a take-back
    // that never got through) left it on a port that nothing answers.
    detachLogged(VpnServiceWindows::instance().takeBackLeftoverSystemProxy(), u"windows.system_proxy.startup_take_back");

    // 9. The connection mode for the current rights.
    try {
        // An exception here is logged and the start goes on, so the user still gets a window.
        co_await _prepareWindowsStartupMode();
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["error"] = error.what();
        DiagnosticLogService::instance().log(QStringLiteral("windows.startup.mode_prepare_failed"), data);
    }

    // 10. Declare launch at startup (turning it on is the profile screen's).
    LaunchAtStartup::setup(QStringLiteral("Velinor"), QCoreApplication::applicationFilePath());

    // 11. The window.
    MainWindow &created = context.setMainWindow(std::make_unique<MainWindow>());

    // 12. The command server.
    co_await SingleInstance::_startSingleInstanceCommandServer();

    // 13. Window options, then show, focus and intercept closing once ready.
    QPointer<MainWindow> window = &created;
    // Applied while the window is still hidden, so it first appears with its final size and
    // position.
    window->applyWindowOptions();
    // Runs once control is back in the event loop. Nothing is awaited after this point, so the
    // root view below is created and started before the window is shown. The pointer is checked
    // again because the window may be gone by then.
    QTimer::singleShot(0, window, [window] {
        if (!window)
            return;
        window->showAndFocus();
        // Switched on only after the window is shown; until then a close request really closes the
        // window instead of being reported through closeRequested().
        window->setPreventClose(true);
    });

    // 14. The root view.
    auto *root = new VelinorApp(window);
    root->start();

    // 15.
    _writeVraskStartupLog(QStringLiteral("main.run_app"));
    co_return std::nullopt;
}
