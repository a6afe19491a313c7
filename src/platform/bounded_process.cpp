#include "platform/bounded_process.h"

#include "core/clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <memory>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

namespace {

struct Capture {
    QByteArray bytes;
    bool truncated = false;

    void take(QByteArray chunk, qint64 limit)
    {
        const qint64 room = limit - bytes.size();
        if (room <= 0) {
            truncated = truncated || !chunk.isEmpty();
            return;
        }
        if (chunk.size() > room) {
            chunk.truncate(room);
            truncated = true;
        }
        bytes += chunk;
    }
};

QString decode(const QByteArray &bytes) { return QString::fromUtf8(bytes); }

QCoro::Task<> killAndReap(QProcess *process)
{
    if (process->state() == QProcess::NotRunning)
        co_return;
    process->kill();
    if (process->state() != QProcess::NotRunning)
        co_await qCoro(process, &QProcess::finished, std::chrono::milliseconds(2000));
}

} // namespace

QCoro::Task<ProcessResult> BoundedProcess::run(BoundedProcessOptions options)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = options.environment.constBegin(); it != options.environment.constEnd(); ++it)
        env.insert(it.key(), it.value());
    process->setProcessEnvironment(env);
    if (!options.workingDirectory.isEmpty())
        process->setWorkingDirectory(options.workingDirectory);
    process->setProgram(options.program);
    process->setArguments(options.arguments);

    auto out = std::make_shared<Capture>();
    auto err = std::make_shared<Capture>();
    const qint64 limit = std::max<qint64>(0, options.maxOutputBytes);
    QProcess *raw = process.get();
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw,
                     [raw, out, limit] { out->take(raw->readAllStandardOutput(), limit); });
    QObject::connect(raw, &QProcess::readyReadStandardError, raw,
                     [raw, err, limit] { err->take(raw->readAllStandardError(), limit); });

    const auto timeout = Clock::scaled(options.timeout);
    QElapsedTimer elapsed;
    elapsed.start();
    const bool started = co_await qCoro(raw).start(QIODevice::ReadOnly, timeout);
    if (!started) {
        const QString message = raw->errorString();
        if (raw->state() != QProcess::NotRunning) {
            co_await killAndReap(raw);
            throw BoundedProcessError(BoundedProcessError::Kind::timedOut,
                                      QStringLiteral("process timed out after %1 ms").arg(options.timeout.count()));
        }
        throw BoundedProcessError(BoundedProcessError::Kind::failedToStart, message);
    }
    const auto left = std::max<qint64>(0, timeout.count() - elapsed.elapsed());
    bool finished = raw->state() == QProcess::NotRunning;
    if (!finished)
        finished = (co_await qCoro(raw, &QProcess::finished, std::chrono::milliseconds(left))).has_value();
    if (!finished) {
        co_await killAndReap(raw);
        throw BoundedProcessError(BoundedProcessError::Kind::timedOut,
                                  QStringLiteral("process timed out after %1 ms").arg(options.timeout.count()));
    }
    out->take(raw->readAllStandardOutput(), limit);
    err->take(raw->readAllStandardError(), limit);
    if (raw->exitStatus() == QProcess::CrashExit)
        throw BoundedProcessError(BoundedProcessError::Kind::crashed, QStringLiteral("process crashed"));

    ProcessResult result;
    result.exitCode = raw->exitCode();
    result.stdoutText = decode(out->bytes);
    result.stderrText = decode(err->bytes);
    result.stdoutTruncated = out->truncated;
    result.stderrTruncated = err->truncated;
    co_return result;
}
