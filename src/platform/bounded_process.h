// Runs one external program by its executable path with a time limit and
// bounded output, awaited on the event loop.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotask.h>
#include <stdexcept>

struct ProcessResult {
    int exitCode = -1;
    QString stdoutText;
    QString stderrText;
    bool stdoutTruncated = false;
    bool stderrTruncated = false;
};

class BoundedProcessError : public std::runtime_error {
public:
    enum class Kind { failedToStart, timedOut, crashed };
    BoundedProcessError(Kind kind, const QString &message)
        : std::runtime_error(message.toStdString()), _kind(kind) {}
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

struct BoundedProcessOptions {
    QString program;                      // executable path (never a shell command line)
    QStringList arguments;                // passed as separate arguments, never through a shell
    QMap<QString, QString> environment;   // added to the inherited environment
    QString workingDirectory;             // empty: inherited
    std::chrono::milliseconds timeout{3000};
    qint64 maxOutputBytes = 1024 * 1024;  // per stream; the rest is read and dropped
};

class BoundedProcess {
public:
    // Starts the program, reads both streams as UTF-8 (malformed bytes replaced)
    // and waits for its exit at most `timeout`. At the limit the process is
    // killed and reaped, and the call fails with Kind::timedOut. A program that
    // cannot be started fails with Kind::failedToStart, a crash with Kind::crashed.
    static QCoro::Task<ProcessResult> run(BoundedProcessOptions options);
};
