/*
 * Imitates a child process in memory. A process-wide factory supplies the object, signals carry
 * its output and end to the owner, and the stored exit code marks it as ended; output and stop
 * requests after that are dropped.
 */
#include "platform/program_stand_in.h"

#include <csignal>

namespace {
ProgramStandIn::Factory &factory()
{
    static ProgramStandIn::Factory value;
    return value;
}
} // namespace

void ProgramStandIn::setFactoryForTesting(Factory value) { factory() = std::move(value); }

std::unique_ptr<ProgramStandIn> ProgramStandIn::forLaunch(const Launch &launch)
{
    return factory() ? factory()(launch) : nullptr;
}

ProgramStandIn::ProgramStandIn(qint64 pid, QObject *parent) : QObject(parent), _pid(pid) {}

void ProgramStandIn::write(QProcess::ProcessChannel channel, const QByteArray &bytes)
{
    if (isRunning() && !bytes.isEmpty())
        Q_EMIT output(channel, bytes);
}

void ProgramStandIn::end(int exitCode, QProcess::ExitStatus status)
{
    // The first end wins, so finished is emitted once even if kill() follows.
    if (_exitCode)
        return;
    _exitCode = exitCode;
    _exitStatus = status;
    Q_EMIT finished(exitCode, status);
}

void ProgramStandIn::terminate()
{
    if (isRunning())
        Q_EMIT terminateRequested();
}

void ProgramStandIn::kill() { end(SIGKILL, QProcess::CrashExit); }
