// Runs one external program by its executable path with a time limit and
// bounded output, awaited on the event loop.
#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

struct ProcessResult {
    int exitCode = -1;
    QString stdoutText;
    QString stderrText;
    bool stdoutTruncated = false;
    bool stderrTruncated = false;
    qint64 pid = 0;  // the child's process id; 0 when it never ran
};

class BoundedProcessError : public std::runtime_error {
public:
    // abandoned: the run's owner went away first.
    enum class Kind { failedToStart, timedOut, crashed, undecodable, abandoned };
    BoundedProcessError(Kind kind, const QString &message, ProcessResult partial = {})
        : std::runtime_error(message.toStdString()), _kind(kind), _partial(std::move(partial)) {}
    Kind kind() const { return _kind; }
    // What was known when it failed: the pid and the output read so far
    // (exit code -1). Empty for a program that never started.
    const ProcessResult &partial() const { return _partial; }
    qint64 pid() const { return _partial.pid; }

private:
    Kind _kind;
    ProcessResult _partial;
};

struct BoundedProcessOptions {
    QString program;                      // executable path (never a shell command line)
    QStringList arguments;                // passed as separate arguments, never through a shell
    QMap<QString, QString> environment;   // added to the inherited environment
    QString workingDirectory;             // empty: inherited
    std::chrono::milliseconds timeout{3000};  // a product delay (scaled in tests)
    qint64 maxOutputBytes = 1024 * 1024;  // per stream; the rest is read and dropped
    // Output that is not valid UTF-8 fails the run (Kind::undecodable) instead
    // of having its bad bytes replaced.
    bool strictUtf8 = false;
    // At the time limit everything the program started is killed with it.
    bool killProcessTree = false;
    // When set, the run ends as soon as this object goes (once its destruction
    // is over): the process is killed and the run fails with Kind::abandoned.
    QPointer<const QObject> owner;
};

class BoundedProcess {
public:
    // Starts the program, reads both streams as UTF-8 and waits for its exit at
    // most `timeout`. At the limit the process is killed and reaped, and the
    // call fails with Kind::timedOut, keeping the pid and the output read. A
    // program that cannot be started fails with Kind::failedToStart, a crash
    // with Kind::crashed, bad bytes under strictUtf8 with Kind::undecodable.
    // A ProgramStandIn given by the tests' factory runs in place of the
    // program, under the same limits.
    static QCoro::Task<ProcessResult> run(BoundedProcessOptions options);

    // Runs of every caller not yet ended (answered, failed or abandoned), so
    // that a test can tell when what it started is over.
    static int runsInFlight();

    // Tests: the limit of each real program's run, given the run and the
    // product's limit as scaled (nothing: that one). A loaded machine can
    // spend a scaled limit of a second or two before a program has even
    // started: a test keeps the limit out of reach unless it is about it, and
    // then holds its fake past the limit.
    using LimitForTesting =
        std::function<std::chrono::milliseconds(const BoundedProcessOptions &, std::chrono::milliseconds)>;
    static void setLimitForTesting(LimitForTesting limit);
};
