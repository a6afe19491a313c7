/*
 * Prepares a QProcess and starts it without blocking the event loop. setUp() must come before
 * start(), since program, environment and the system's modifiers take effect at launch.
 */
#include "platform/child_process.h"

#include "core/signal_wait.h"

#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>

namespace child_process {

void setUp(QProcess &process, const QString &program, const QStringList &arguments,
           const QMap<QString, QString> &environment, const QString &workingDirectory, bool endWithParent, bool ownProcessGroup)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // insert() replaces an inherited variable of the same name, so the caller's value wins.
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it)
        env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.setProgram(program);
    process.setArguments(arguments);
    prepareForSystem(process, endWithParent, ownProcessGroup);
}

QCoro::Task<bool> start(QProcess &process, std::chrono::milliseconds limit, QIODevice::OpenMode mode)
{
    // The process can be destroyed while this coroutine is suspended. The guard then turns null
    // and the answer is false, where the plain reference would dangle.
    QPointer<QProcess> guard(&process);
    process.start(mode);
    // A program that cannot be started leaves Starting for NotRunning.
    if (guard && guard->state() == QProcess::Starting)
        co_await waitForSignal(guard.data(), &QProcess::stateChanged, limit);
    co_return guard && guard->state() == QProcess::Running;
}

} // namespace child_process
