// A program served inside this process in place of a child process. Tests
// plug a factory in so that a run needs no process start; EngineProcess and
// BoundedProcess ask it before they start a program and, given a stand-in,
// see of it what they see of a process: a pid, output, an exit, terminate
// and kill.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class ProgramStandIn : public QObject {
    Q_OBJECT
public:
    struct Launch {
        QString program;
        QStringList arguments;
        QMap<QString, QString> environment;  // added to the inherited environment
        QString workingDirectory;
    };
    // Nothing: the real program runs.
    using Factory = std::function<std::unique_ptr<ProgramStandIn>(const Launch &)>;
    // An empty factory restores real programs for every launch.
    static void setFactoryForTesting(Factory factory);
    static std::unique_ptr<ProgramStandIn> forLaunch(const Launch &launch);

    explicit ProgramStandIn(qint64 pid, QObject *parent = nullptr);

    qint64 pid() const { return _pid; }
    bool isRunning() const { return !_exitCode; }
    std::optional<int> exitCode() const { return _exitCode; }
    QProcess::ExitStatus exitStatus() const { return _exitStatus; }

    // The stand-in's side; never called from within the factory (the caller
    // connects once it has the object).
    void write(QProcess::ProcessChannel channel, const QByteArray &bytes);
    void end(int exitCode, QProcess::ExitStatus status = QProcess::NormalExit);

    // The caller's side. terminate() asks it to end; kill() ends it at once
    // as a kill by a signal would.
    void terminate();
    void kill();

Q_SIGNALS:
    void output(QProcess::ProcessChannel channel, const QByteArray &bytes);
    void finished(int exitCode, QProcess::ExitStatus status);
    void terminateRequested();

private:
    qint64 _pid;
    std::optional<int> _exitCode;
    QProcess::ExitStatus _exitStatus = QProcess::NormalExit;
};
