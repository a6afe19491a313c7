// The sing-box engine as a child process: its command lines and environment,
// and the running engine with its output and exit.
#pragma once

#include "core/line_assembler.h"
#include "core/utf8_decoder.h"

#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class ProgramStandIn;

class SingBoxEngine {
public:
    // "check", "-c", <config>: exit code 0 when the configuration is valid.
    static QStringList checkArguments(const QString &configPath);
    // "run", "-c", <config>: runs until stopped.
    static QStringList runArguments(const QString &configPath);
    // Added to the inherited environment of both: the three
    // ENABLE_DEPRECATED_* switches, each "true".
    static QMap<QString, QString> environment();
    // Both run in the engine executable's folder.
    static QString workingDirectory(const QString &enginePath);
};

// One running engine. Output arrives as whole lines of each stream, decoded
// as UTF-8 across reads (a character or a line split between reads arrives
// whole; bad bytes become U+FFFD). A line longer than kLineLimit comes in
// pieces of that length; an unfinished line comes when the engine ends.
// `exited` comes once, after the last line. Owners await stop() before they
// let it go; destroying a running engine kills it. A ProgramStandIn given by
// the tests' factory runs in place of the program.
class EngineProcess : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString program;
        QStringList arguments;
        QMap<QString, QString> environment;  // added to the inherited environment
        QString workingDirectory;
    };

    static constexpr std::chrono::milliseconds kStopGrace{3000};
    // UTF-16 units of an unfinished line held back before it is handed on.
    static constexpr qsizetype kLineLimit = 64 * 1024;

    explicit EngineProcess(QObject *parent = nullptr);
    ~EngineProcess() override;

    // Starts the program. False when it could not be started (errorString()
    // says why); nothing is emitted then. On Linux the engine is sent SIGTERM
    // when this process ends.
    QCoro::Task<bool> start(Options options);
    // Terminates the engine, waits up to 3 s (a product delay) for it to end,
    // then kills it, and returns once it is reaped. Returns at once when it
    // does not run.
    QCoro::Task<> stop();

    qint64 pid() const { return _pid; }
    bool isRunning() const;
    // The code `exited` carried, once the engine has ended.
    std::optional<int> exitCode() const { return _exitCode; }
    QString errorString() const;
    // Units of the stream's unfinished line held back so far.
    qsizetype unfinishedLineLength(QProcess::ProcessChannel channel) const;

Q_SIGNALS:
    // One line of a stream, without its line end; empty lines are left out.
    void stdoutLine(const QString &line);
    void stderrLine(const QString &line);
    // The exit code; a crash or a kill by a signal is never 0.
    void exited(int code);

private:
    struct Stream {
        Utf8Reads text;
        LineAssembler lines{kLineLimit};
    };

    Stream &stream(QProcess::ProcessChannel channel) { return channel == QProcess::StandardOutput ? _stdout : _stderr; }
    void readStdout();
    void readStderr();
    // Decodes a read and hands on the lines it completes (all that is left
    // with `end`). False when a receiver destroyed the engine.
    bool take(QProcess::ProcessChannel channel, const QByteArray &bytes, bool end = false);
    void onFinished(int code, QProcess::ExitStatus status);
    void onStandInOutput(QProcess::ProcessChannel channel, const QByteArray &bytes);

    std::unique_ptr<QProcess> _process;
    std::unique_ptr<ProgramStandIn> _standIn;  // in place of _process (tests)
    Stream _stdout;
    Stream _stderr;
    qint64 _pid = 0;
    std::optional<int> _exitCode;
};
