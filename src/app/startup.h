// The start-up sequence from process start to the first window, and its plain
// text trace that works before any service exists.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class AppContext;

class Startup {
public:
    static constexpr const char *kTraceFileName = "velinor-vrask-startup.log";
    // Moves the command port for tests that run several clients at once;
    // honoured only by the client built for tests (VELINOR_TEST_HOOKS).
    static constexpr const char *kTestCommandPortOption = "--velinor-test-command-port=";

    // The full sequence after the toolkit is bound and the services exist; the
    // window goes to `context`. Returns the exit code when this process must
    // end (another instance took over), nothing when the root view runs.
    static QCoro::Task<std::optional<int>> run(QStringList arguments, AppContext &context);

    // Appends one trace line; never fails, never throws.
    static void _writeVraskStartupLog(const QString &event, const QString &detail = QString());
    static QString traceFilePath();
    static QString _traceLine(const QString &event, const QString &detail, const QString &localIso, qint64 pid);

    // Runs a step, waiting at most `timeout`; a failure or time-out is traced
    // and swallowed, and a late step is left to finish on its own.
    static QCoro::Task<> _runStartupStep(QString name, std::function<QCoro::Task<>()> action,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(3));

    static void _repairCorruptWindowsPreferencesIfNeeded();
    static std::optional<qint64> _elevatedHandoffParentPid(const QStringList &arguments);
    static QCoro::Task<> _waitForElevatedHandoffParentExit(qint64 parentPid);
    // The PowerShell script that waits for the elevated hand-off's parent to end.
    static QString _handoffWaitScript();
    static QCoro::Task<> _prepareWindowsStartupMode();
    // The port given with the test option, or nothing.
    static std::optional<quint16> _testCommandPort(const QStringList &arguments);
};
