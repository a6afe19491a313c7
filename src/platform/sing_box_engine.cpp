#include "platform/sing_box_engine.h"

#include "core/signal_wait.h"
#include "platform/child_process.h"
#include "platform/program_stand_in.h"

#include <QFileInfo>
#include <QPointer>

QStringList SingBoxEngine::checkArguments(const QString &configPath)
{
    return {QStringLiteral("check"), QStringLiteral("-c"), configPath};
}

QStringList SingBoxEngine::runArguments(const QString &configPath)
{
    return {QStringLiteral("run"), QStringLiteral("-c"), configPath};
}

QMap<QString, QString> SingBoxEngine::environment()
{
    const QString on = QStringLiteral("true");
    return {{QStringLiteral("ENABLE_DEPRECATED_LEGACY_DNS_FAKEIP_OPTIONS"), on},
            {QStringLiteral("ENABLE_DEPRECATED_LEGACY_DNS_SERVERS"), on},
            {QStringLiteral("ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER"), on}};
}

QString SingBoxEngine::workingDirectory(const QString &enginePath)
{
    return QFileInfo(enginePath).absolutePath();
}

EngineProcess::EngineProcess(QObject *parent) : QObject(parent) {}

EngineProcess::~EngineProcess()
{
    if (_standIn && _standIn->isRunning()) {
        // Disconnected first, because kill() emits finished at once and would call a slot of an
        // object being destroyed.
        _standIn->disconnect(this);
        _standIn->kill();
    }
    if (_process && _process->state() != QProcess::NotRunning) {
        _process->disconnect(this);
        _process->kill();
    }
}

bool EngineProcess::isRunning() const
{
    if (_standIn)
        return _standIn->isRunning();
    return _process && _process->state() != QProcess::NotRunning;
}

QString EngineProcess::errorString() const { return _process ? _process->errorString() : QString(); }

QCoro::Task<bool> EngineProcess::start(Options options)
{
    // Stays true after an exit or a failed start as well, so another run needs a new object.
    if (_process || _standIn)
        co_return false;  // one engine per object
    if (auto standIn = ProgramStandIn::forLaunch(
            {options.program, options.arguments, options.environment, options.workingDirectory})) {
        _standIn = std::move(standIn);
        connect(_standIn.get(), &ProgramStandIn::output, this, &EngineProcess::onStandInOutput);
        connect(_standIn.get(), &ProgramStandIn::finished, this, &EngineProcess::onFinished);
        _pid = _standIn->pid();
        co_return true;
    }
    _process = std::make_unique<QProcess>();
    QProcess *raw = _process.get();
    child_process::setUp(*raw, options.program, options.arguments, options.environment, options.workingDirectory, true);
    connect(raw, &QProcess::readyReadStandardOutput, this, &EngineProcess::readStdout);
    connect(raw, &QProcess::readyReadStandardError, this, &EngineProcess::readStderr);
    connect(raw, &QProcess::finished, this, &EngineProcess::onFinished);
    // The start is awaited, and the owner may delete this object meanwhile. That destroys the
    // QProcess too, so neither raw nor a member may be used until self is checked.
    QPointer<EngineProcess> self(this);
    const bool started = co_await child_process::start(*raw);
    if (!self)
        co_return false;
    // The failed QProcess is kept, so errorString() can still give the reason.
    if (!started) {
        raw->disconnect(this);
        co_return false;
    }
    _pid = raw->processId();
    co_return true;
}

qsizetype EngineProcess::unfinishedLineLength(QProcess::ProcessChannel channel) const
{
    return (channel == QProcess::StandardOutput ? _stdout : _stderr).lines.pendingLength();
}

void EngineProcess::readStdout() { take(QProcess::StandardOutput, _process->readAllStandardOutput()); }

void EngineProcess::readStderr() { take(QProcess::StandardError, _process->readAllStandardError()); }

bool EngineProcess::take(QProcess::ProcessChannel channel, const QByteArray &bytes, bool end)
{
    Stream &from = stream(channel);
    // The stream keeps what a chunk leaves incomplete: "ab\nc" followed by "d\n" gives the lines
    // "ab" and "cd". At the end, finish() releases the remainder.
    QString text = from.text.decode(bytes);
    if (end)
        text += from.text.finish();
    QStringList lines = from.lines.add(text);
    if (end) {
        if (QString rest = from.lines.finish(); !rest.isEmpty())
            lines << std::move(rest);
    }
    const QPointer<EngineProcess> self(this);
    for (const QString &line : std::as_const(lines)) {
        if (channel == QProcess::StandardOutput)
            Q_EMIT stdoutLine(line);
        else
            Q_EMIT stderrLine(line);
        // A line handler may have deleted this object; false tells the caller to touch nothing
        // more.
        if (!self)
            return false;
    }
    return true;
}

void EngineProcess::onStandInOutput(QProcess::ProcessChannel channel, const QByteArray &bytes) { take(channel, bytes); }

void EngineProcess::onFinished(int code, QProcess::ExitStatus status)
{
    if (_exitCode)
        return;
    // Output still in the pipes, and the lines left unfinished, come before the exit.
    const QByteArray out = _process ? _process->readAllStandardOutput() : QByteArray();
    const QByteArray err = _process ? _process->readAllStandardError() : QByteArray();
    if (!take(QProcess::StandardOutput, out, true) || !take(QProcess::StandardError, err, true))
        return;
    // A crash reported with code 0 would look like a normal exit, so it becomes -1; other codes
    // pass unchanged.
    if (status == QProcess::CrashExit && code == 0)
        code = -1;
    // Stored before the signal, so a handler of exited already finds the code set.
    _exitCode = code;
    Q_EMIT exited(code);
}

QCoro::Task<> EngineProcess::stop()
{
    if (!isRunning())
        co_return;
    QPointer<EngineProcess> self(this);
    if (ProgramStandIn *standIn = _standIn.get()) {
        standIn->terminate();
        if (standIn->isRunning())
            co_await waitForSignalWithin(standIn, &ProgramStandIn::finished, kStopGrace);
        // self comes first: if this object was deleted during the wait, _standIn is gone too.
        if (self && _standIn && _standIn->isRunning())
            _standIn->kill();
        co_return;
    }
    QProcess *raw = _process.get();
    raw->terminate();
    if (raw->state() != QProcess::NotRunning)
        co_await waitForSignalWithin(raw, &QProcess::finished, kStopGrace);
    // raw belongs to this object, so it is checked before the process state is read.
    if (!self)
        co_return;
    if (raw->state() != QProcess::NotRunning) {
        raw->kill();
        // Killing takes effect asynchronously, so the exit is awaited for up to five seconds.
        if (raw->state() != QProcess::NotRunning)
            co_await waitForSignal(raw, &QProcess::finished, std::chrono::milliseconds(5000));
    }
}
