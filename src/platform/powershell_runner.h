// Runs fixed PowerShell scripts. Variable input reaches a script only through
// environment variables of the child process, never through the script text.
#pragma once

#include "platform/bounded_process.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotask.h>

class PowerShellRunner {
public:
    // The PowerShell executable: powershell.exe in the Windows system folder on
    // Windows; none elsewhere. Never taken from the user's environment or
    // preferences (an elevated instance runs it too).
    static QString executablePath();
    static bool isAvailable();

    // Base64 of the script as UTF-16LE, for -EncodedCommand.
    static QString encodeScript(const QString &script);
    // "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", <encoded>;
    // "-STA" follows "-NoProfile" when `singleThreadedApartment` is set (dialogs need it).
    static QStringList scriptArguments(const QString &script, bool singleThreadedApartment = false);

    struct RunOptions {
        bool singleThreadedApartment = false;
        qint64 maxOutputBytes = 1024 * 1024;
        // At the time limit the processes the script started go with it.
        bool killProcessTree = false;
        // See BoundedProcessOptions::owner.
        QPointer<const QObject> owner;
    };

    // Runs the script bounded by `timeout`; failures as BoundedProcess::run.
    static QCoro::Task<ProcessResult> run(QString script, std::chrono::milliseconds timeout,
                                          QMap<QString, QString> environment = {});
    static QCoro::Task<ProcessResult> run(QString script, std::chrono::milliseconds timeout,
                                          QMap<QString, QString> environment, RunOptions options);

    // Points the runner at another executable (a fake in tests); empty restores the default.
    static void setExecutablePathForTesting(const QString &path);
};
