#include "platform/bounded_process.h"

#include "core/signal_wait.h"
#include "core/clock.h"
#include "core/in_flight.h"
#include "platform/child_process.h"
#include "platform/program_stand_in.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStringDecoder>
#include <memory>
#include <optional>

namespace {

// Consulted for real programs only; runStandIn() uses the scaled limit directly.
BoundedProcess::LimitForTesting g_limitForTesting;
InFlightCount g_runsInFlight;

struct Capture {
    QByteArray bytes;
    bool truncated = false;

    // Keeps what still fits and notes whether anything was lost. With limit 10 and 8 bytes held, a
    // chunk of 5 adds 2 and sets truncated. Output that fills the limit exactly is not truncated,
    // since only a non-empty chunk sets the flag once there is no room.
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

// Bytes at the end that begin a UTF-8 sequence without finishing it.
qsizetype incompleteTail(const QByteArray &bytes)
{
    // Walks back over continuation bytes (10xxxxxx) to the lead byte, at most 3 because a sequence
    // has at most 4 bytes. Ending in E2 82, the lead E2 is found at back 2 and announces 3 bytes,
    // so 2 are reported; ending in E2 82 AC it is found at back 3, so the answer is 0.
    for (qsizetype back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const uchar c = uchar(bytes.at(bytes.size() - back));
        if ((c & 0xC0) == 0x80)
            continue;
        const qsizetype length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Decodes UTF-8; bad bytes become U+FFFD, or under `strict` the answer is
// nothing. A character cut by the output limit is dropped.
std::optional<QString> decode(const Capture &capture, bool strict)
{
    QByteArrayView bytes(capture.bytes);
    // Only a truncated capture is trimmed: an unfinished character at the end of complete output
    // is the program's own bad output and must count as an error.
    if (capture.truncated)
        bytes.chop(incompleteTail(capture.bytes));
    // Stateless makes an unfinished sequence at the end an error now, instead of keeping it for a
    // next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    // The decoding happens in the conversion to QString, so hasError() means something only after
    // this line.
    QString text = decoder.decode(bytes);
    if (strict && decoder.hasError())
        return std::nullopt;
    return text;
}

// Kills the process and waits up to 2 seconds for its end, so that the caller can go on to read
// the last output. The state is asked again after the kill because a process already over would
// send no further finished signal.
QCoro::Task<> killAndReap(QProcess *process)
{
    if (process->state() == QProcess::NotRunning)
        co_return;
    process->kill();
    if (process->state() != QProcess::NotRunning)
        co_await waitForSignal(process, &QProcess::finished, std::chrono::milliseconds(2000));
}

// What a finished run gives: the result, or the failure its exit or its output makes.
ProcessResult finishedResult(ProcessResult partial, const Capture &out, const Capture &err, int exitCode,
                             QProcess::ExitStatus status, bool strictUtf8)
{
    // The crash is judged before the output, so a crashed run reports crashed even when its bytes
    // are also invalid.
    if (status == QProcess::CrashExit)
        throw BoundedProcessError(BoundedProcessError::Kind::crashed, QStringLiteral("process crashed"), partial);
    ProcessResult result = partial;
    result.exitCode = exitCode;
    // The partial text was decoded leniently, so strict mode decodes the raw bytes again. On
    // failure the error keeps the lenient text and, the program having exited normally, its real
    // exit code.
    if (strictUtf8) {
        const auto stdoutText = decode(out, true);
        const auto stderrText = decode(err, true);
        if (!stdoutText || !stderrText) {
            partial.exitCode = result.exitCode;
            throw BoundedProcessError(BoundedProcessError::Kind::undecodable,
                                      QStringLiteral("process output is not valid UTF-8"), partial);
        }
        result.stdoutText = *stdoutText;
        result.stderrText = *stderrText;
    }
    return result;
}

// Lenient decoding always yields text, so value_or() only unwraps it. The fields are replaced, not
// appended to.
void readInto(ProcessResult &partial, const Capture &out, const Capture &err)
{
    partial.stdoutText = decode(out, false).value_or(QString());
    partial.stderrText = decode(err, false).value_or(QString());
    partial.stdoutTruncated = out.truncated;
    partial.stderrTruncated = err.truncated;
}

// The same run served by a stand-in, with the same limits.
QCoro::Task<ProcessResult> runStandIn(std::unique_ptr<ProgramStandIn> standIn, BoundedProcessOptions options)
{
    Capture out;
    Capture err;
    // A negative limit counts as 0: nothing is kept, and any output marks the stream as truncated.
    const qint64 limit = std::max<qint64>(0, options.maxOutputBytes);
    QObject::connect(standIn.get(), &ProgramStandIn::output, standIn.get(),
                     [&out, &err, limit](QProcess::ProcessChannel channel, const QByteArray &bytes) {
                         (channel == QProcess::StandardOutput ? out : err).take(bytes, limit);
                     });
    ProcessResult partial;
    partial.pid = standIn->pid();
    // Remembered before the wait, because a QPointer whose object has gone looks the same as one
    // that was never set.
    const bool owned = !options.owner.isNull();
    bool finished = !standIn->isRunning();
    if (!finished)
        finished = co_await waitForSignal(standIn.get(), &ProgramStandIn::finished, Clock::scaled(options.timeout),
                                          owned ? options.owner.data() : nullptr);
    // A run that did finish is answered normally even if its owner has gone meanwhile.
    if (owned && !options.owner && !finished) {
        standIn->kill();
        readInto(partial, out, err);
        throw BoundedProcessError(BoundedProcessError::Kind::abandoned,
                                  QStringLiteral("the process was abandoned by its owner"), partial);
    }
    if (!finished) {
        standIn->kill();
        readInto(partial, out, err);
        throw BoundedProcessError(BoundedProcessError::Kind::timedOut,
                                  QStringLiteral("process timed out after %1 ms").arg(options.timeout.count()), partial);
    }
    readInto(partial, out, err);
    co_return finishedResult(partial, out, err, *standIn->exitCode(), standIn->exitStatus(), options.strictUtf8);
}

} // namespace

QCoro::Task<ProcessResult> BoundedProcess::run(BoundedProcessOptions options)
{
    // Lives in the coroutine frame, so the run stays counted through every await below, whether it
    // ends by a return or a throw.
    const InFlightCount::Mark running(g_runsInFlight);
    if (auto standIn = ProgramStandIn::forLaunch(
            {options.program, options.arguments, options.environment, options.workingDirectory}))
        co_return co_await runStandIn(std::move(standIn), std::move(options));
    const bool owned = !options.owner.isNull();
    auto process = std::make_unique<QProcess>();
    // killProcessTree is passed as ownProcessGroup: on Linux killTree() acts only on a group that
    // the child leads, so this has to be arranged before the start.
    child_process::setUp(*process, options.program, options.arguments, options.environment, options.workingDirectory,
                         false, options.killProcessTree);

    // The connections share ownership of the captures. The process is declared first and so
    // destroyed last, and a read signal it sends while being destroyed still finds a live Capture.
    auto out = std::make_shared<Capture>();
    auto err = std::make_shared<Capture>();
    const qint64 limit = std::max<qint64>(0, options.maxOutputBytes);
    QProcess *raw = process.get();
    QObject::connect(raw, &QProcess::readyReadStandardOutput, raw,
                     [raw, out, limit] { out->take(raw->readAllStandardOutput(), limit); });
    QObject::connect(raw, &QProcess::readyReadStandardError, raw,
                     [raw, err, limit] { err->take(raw->readAllStandardError(), limit); });

    // What has been read so far, as text whatever the bytes.
    ProcessResult partial;
    // Fetches what QProcess has buffered but not yet delivered through the slots. It has to run
    // before each throw below, because the error takes a copy of partial.
    auto readSoFar = [&] {
        out->take(raw->readAllStandardOutput(), limit);
        err->take(raw->readAllStandardError(), limit);
        readInto(partial, *out, *err);
    };
    // Names the product's limit, not the scaled or test limit the wait really uses.
    const QString limitText = QStringLiteral("process timed out after %1 ms").arg(options.timeout.count());

    const auto timeout = g_limitForTesting ? g_limitForTesting(options, Clock::scaled(options.timeout))
                                           : Clock::scaled(options.timeout);
    // Starting and running share one limit: with 3000 ms, of which the start took 400, the wait
    // for the exit gets 2600. A start that used it all leaves 0, never a negative wait.
    QElapsedTimer elapsed;
    elapsed.start();
    if (!(co_await child_process::start(*raw, timeout))) {
        // Copied before the kill, since the process's end can replace the error text. The kill is
        // needed because a false start can also mean a process that is still starting.
        const QString message = raw->errorString();
        co_await killAndReap(raw);
        throw BoundedProcessError(BoundedProcessError::Kind::failedToStart, message);
    }
    partial.pid = raw->processId();
    const auto left = std::max<qint64>(0, timeout.count() - elapsed.elapsed());
    bool finished = raw->state() == QProcess::NotRunning;
    if (!finished)
        finished = co_await waitForSignal(raw, &QProcess::finished, std::chrono::milliseconds(left),
                                          owned ? options.owner.data() : nullptr);
    if (owned && !options.owner && !finished) {
        // Nobody waits for the answer any more: the process goes with this frame.
        raw->kill();
        readSoFar();
        throw BoundedProcessError(BoundedProcessError::Kind::abandoned,
                                  QStringLiteral("the process was abandoned by its owner"), partial);
    }
    if (!finished) {
        // The tree goes before the child: once the child is reaped, its pid no longer leads to its
        // group on Linux.
        if (options.killProcessTree)
            child_process::killTree(partial.pid);
        co_await killAndReap(raw);
        // Read after the reaping, so that output written up to the kill is included.
        readSoFar();
        throw BoundedProcessError(BoundedProcessError::Kind::timedOut, limitText, partial);
    }
    readSoFar();
    co_return finishedResult(partial, *out, *err, raw->exitCode(), raw->exitStatus(), options.strictUtf8);
}

int BoundedProcess::runsInFlight() { return g_runsInFlight.value(); }

// An empty function restores the scaled product limit, as run() tests it before calling.
void BoundedProcess::setLimitForTesting(LimitForTesting limit) { g_limitForTesting = std::move(limit); }
