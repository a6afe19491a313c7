#include "core/clock.h"
#include "platform/bounded_process.h"
#include "platform/process_rights.h"
#include "platform/program_stand_in.h"
#include "platform/sing_box_engine.h"
#include "support/fake_singbox.h"
#include "support/test_runner.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <csignal>

namespace {
// A shell child running `script`.
EngineProcess::Options shell(const QString &script)
{
    // The order is program, arguments, environment, working folder. The last two stay empty here
    // and are filled in by the tests that need them.
    return {QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, {}, QString()};
}


// Runs until the engine has exited.
int awaitExit(EngineProcess &engine, QSignalSpy &exited)
{
    // The exit may already have been recorded while the caller was waiting for something else.
    // Waiting regardless would then sit out the full 10 s for a second signal.
    if (exited.isEmpty())
        exited.wait(10000);
    // -1000 means that no exit came in time; it cannot be mistaken for an exit code or signal
    // number expected here.
    return exited.isEmpty() ? -1000 : exited.first().first().toInt();
}
} // namespace

class TstEngineProcess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after every test and data row, failed ones included, so a frozen or scaled
    // clock does not reach the next one.
    void cleanup() { Clock::resetForTesting(); }

    void commandLines()
    {
        const QString config = QStringLiteral("C:\\Temp\\velinor_singbox_1.json");
        QCOMPARE(SingBoxEngine::checkArguments(config), (QStringList{QStringLiteral("check"), QStringLiteral("-c"), config}));
        QCOMPARE(SingBoxEngine::runArguments(config), (QStringList{QStringLiteral("run"), QStringLiteral("-c"), config}));
        const QMap<QString, QString> env = SingBoxEngine::environment();
        // QMap returns its keys sorted, so the expected names must be in alphabetical order.
        QCOMPARE(env.keys(), (QStringList{QStringLiteral("ENABLE_DEPRECATED_LEGACY_DNS_FAKEIP_OPTIONS"),
                                          QStringLiteral("ENABLE_DEPRECATED_LEGACY_DNS_SERVERS"),
                                          QStringLiteral("ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER")}));
        for (const QString &value : env)
            QCOMPARE(value, QStringLiteral("true"));
        QCOMPARE(SingBoxEngine::workingDirectory(QStringLiteral("/opt/velinor/sing-box")), QStringLiteral("/opt/velinor"));
    }

    void environmentAndFolderReachTheChild()
    {
        QTemporaryDir dir;
        EngineProcess engine;
        QSignalSpy exited(&engine, &EngineProcess::exited);
        QStringList out;
        connect(&engine, &EngineProcess::stdoutLine, this, [&out](const QString &line) { out << line; });
        // The child prints one variable and its folder, then ends with 3, a code that neither
        // success nor a usual shell failure would give.
        EngineProcess::Options options =
            shell(QStringLiteral("echo $ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER; pwd; exit 3"));
        options.environment = SingBoxEngine::environment();
        options.workingDirectory = dir.path();
        QVERIFY(QCoro::waitFor(engine.start(options)));
        QVERIFY(engine.pid() > 0);
        QCOMPARE(awaitExit(engine, exited), 3);
        // The temporary folder may be reached through a symbolic link while the child reports the
        // resolved path, hence the canonical form.
        QCOMPARE(out, (QStringList{QStringLiteral("true"), QDir(dir.path()).canonicalPath()}));
        QCOMPARE(exited.size(), 1);
        QCOMPARE(engine.exitCode(), std::optional<int>(3));
    }

    // A character or a line written in two parts, the second only once the
    // first has been read, arrives whole: one line, no U+FFFD.
    void charactersAndLinesSplitBetweenReadsArriveWhole()
    {
        QTemporaryDir dir;
        // The child polls for these two files, so the test decides when the second half of each
        // character is written. With fixed pauses both halves could arrive in a single read.
        const QString go = dir.filePath(QStringLiteral("go"));
        const QString goOn = dir.filePath(QStringLiteral("go-on"));
        EngineProcess engine;
        QSignalSpy exited(&engine, &EngineProcess::exited);
        QStringList out;
        QStringList err;
        connect(&engine, &EngineProcess::stdoutLine, this, [&](const QString &line) { out << line; });
        connect(&engine, &EngineProcess::stderrLine, this, [&](const QString &line) { err << line; });
        // я is D1 8F, € is E2 82 AC: each split between two writes. The error
        // line has no end: it comes when the program ends.
        QVERIFY(QCoro::waitFor(engine.start(shell(
            QStringLiteral("printf 'a\\321'; until [ -e '%1' ]; do sleep 0.01; done; printf '\\217b\\r\\nnext\\n'; "
                           "printf 'x\\342\\202' >&2; until [ -e '%2' ]; do sleep 0.01; done; printf '\\254' >&2")
                .arg(go, goOn)))));
        // "a" is read, the first byte of я waits in the decoder.
        QTRY_COMPARE_WITH_TIMEOUT(engine.unfinishedLineLength(QProcess::StandardOutput), qsizetype(1), 10000);
        // No line may be reported yet, as neither its last character nor its line end has arrived.
        QVERIFY(out.isEmpty());
        // Creating the file is the whole message: the child checks only that it exists.
        QVERIFY(QFile(go).open(QIODevice::WriteOnly));
        // The carriage return before the line feed is removed with it, so the first line is "aяb"
        // and nothing more.
        QTRY_COMPARE_WITH_TIMEOUT(out, (QStringList{QStringLiteral("aяb"), QStringLiteral("next")}), 10000);
        // Only "x" counts as decoded; the two bytes of the unfinished € are still held back.
        QTRY_COMPARE_WITH_TIMEOUT(engine.unfinishedLineLength(QProcess::StandardError), qsizetype(1), 10000);
        QVERIFY(err.isEmpty());
        QVERIFY(QFile(goOn).open(QIODevice::WriteOnly));
        QCOMPARE(awaitExit(engine, exited), 0);
        // The program ended without a line feed, and what was left over is delivered as a last
        // line.
        QCOMPARE(err, QStringList{QStringLiteral("x€")});
        QCOMPARE(engine.unfinishedLineLength(QProcess::StandardError), qsizetype(0));
    }

    // A line longer than the limit comes in pieces of the limit; the engine's
    // last, unfinished line comes before its exit.
    void longAndUnfinishedLines()
    {
        EngineProcess engine;
        QStringList out;
        QList<int> order;  // 1 a line, 2 the exit
        connect(&engine, &EngineProcess::stdoutLine, this, [&](const QString &line) {
            out << line;
            order << 1;
        });
        connect(&engine, &EngineProcess::exited, this, [&order] { order << 2; });
        QSignalSpy exited(&engine, &EngineProcess::exited);
        // With 1000 characters over the limit, the long line must arrive as one piece of
        // kLineLimit and one of 1000; the text after it makes the third.
        const qsizetype length = EngineProcess::kLineLimit + 1000;
        QVERIFY(QCoro::waitFor(engine.start(
            shell(QStringLiteral("head -c %1 /dev/zero | tr '\\0' x; echo; printf 'last words'").arg(length)))));
        QCOMPARE(awaitExit(engine, exited), 0);
        QCOMPARE(out.size(), 3);
        QCOMPARE(out[0], QString(EngineProcess::kLineLimit, QLatin1Char('x')));
        QCOMPARE(out[1], QString(1000, QLatin1Char('x')));
        QCOMPARE(out[2], QStringLiteral("last words"));
        // All three lines come before the exit, so a listener that stops on exited has already had
        // the last words.
        QCOMPARE(order, (QList<int>{1, 1, 1, 2}));
    }

    // The grace is read on the frozen clock: only the product's own waits move it.
    void stopEndsAChildIgnoringTerminate()
    {
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(0.2);  // the 3 s grace runs in 600 ms
        EngineProcess engine;
        QSignalSpy exited(&engine, &EngineProcess::exited);
        QString out;
        connect(&engine, &EngineProcess::stdoutLine, this, [&out](const QString &line) { out += line; });
        // The empty trap makes the shell ignore SIGTERM, and the loop uses short sleeps so that
        // the shell itself stays alive.
        QVERIFY(QCoro::waitFor(engine.start(shell(QStringLiteral("trap '' TERM; echo ready; while :; do sleep 0.05; done")))));
        // "ready" is printed after the trap is set. Stopping earlier could end the child by
        // SIGTERM before it ignores the signal.
        QTRY_COMPARE(out, QStringLiteral("ready"));
        const qint64 before = Clock::elapsedMs();
        QCoro::waitFor(engine.stop());
        QCOMPARE(Clock::elapsedMs() - before, qint64(EngineProcess::kStopGrace.count()));  // the whole grace, then the kill
        QVERIFY(!engine.isRunning());
        QVERIFY(!process_rights::processExists(engine.pid()));
        QCOMPARE(exited.size(), 1);
        // For a child ended by a signal the reported code is the signal's number, which shows here
        // that it was killed.
        QCOMPARE(exited.first().first().toInt(), int(SIGKILL));
    }

    void stopOfACooperativeChildIsQuick()
    {
        // The grace runs 60 s here, a guard only: a child that ends on the
        // terminate request never lets it run out.
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(20);
        EngineProcess engine;
        QSignalSpy exited(&engine, &EngineProcess::exited);
        // exec replaces the shell with sleep, so the terminate request reaches the process that is
        // running and leaves no child behind.
        QVERIFY(QCoro::waitFor(engine.start(shell(QStringLiteral("exec sleep 30")))));
        const qint64 before = Clock::elapsedMs();
        QCoro::waitFor(engine.stop());
        // On the frozen clock a difference of 0 means that no part of the grace was counted as
        // used up.
        QCOMPARE(Clock::elapsedMs() - before, qint64(0));
        QCOMPARE(exited.size(), 1);
        QCOMPARE(exited.first().first().toInt(), int(SIGTERM));  // ended by the terminate request, not killed
        QCoro::waitFor(engine.stop());  // again: nothing to do
        QCOMPARE(exited.size(), 1);
    }

    // A stand-in plugged in for a program: the engine sees its pid, its
    // output decoded across writes and its end; a stop that it ignores ends
    // in a kill after the grace, and a destroyed engine kills it.
    void standInServesAnEngine()
    {
        Clock::setDelayScaleForTesting(0.01);
        QPointer<ProgramStandIn> served;
        // Returning null tells the caller to start the real program, so the factory can stay
        // installed for the shell run at the end.
        ProgramStandIn::setFactoryForTesting([&served](const ProgramStandIn::Launch &launch) -> std::unique_ptr<ProgramStandIn> {
            if (launch.program != QLatin1String("/stand-in/engine"))
                return nullptr;
            auto standIn = std::make_unique<ProgramStandIn>(qint64(4242000001));
            ProgramStandIn *raw = standIn.get();
            QTimer::singleShot(0, raw, [raw] {
                const QByteArray text = QStringLiteral("готово\n").toUtf8();
                raw->write(QProcess::StandardError, text.left(1));  // a character split between writes
                raw->write(QProcess::StandardError, text.mid(1));
            });
            // Ownership passes to the caller with the return. The QPointer only watches and turns
            // null once the object is gone.
            served = raw;
            return standIn;
        });
        const auto restore = qScopeGuard([] { ProgramStandIn::setFactoryForTesting({}); });
        {
            EngineProcess engine;
            QSignalSpy exited(&engine, &EngineProcess::exited);
            QString err;
            connect(&engine, &EngineProcess::stderrLine, this, [&err](const QString &line) { err += line; });
            QVERIFY(QCoro::waitFor(engine.start({QStringLiteral("/stand-in/engine"), {}, {}, QString()})));
            QCOMPARE(engine.pid(), qint64(4242000001));
            QTRY_COMPARE(err, QStringLiteral("готово"));
            QVERIFY(engine.isRunning());
            QCoro::waitFor(engine.stop());  // it ignores the terminate request
            QVERIFY(!engine.isRunning());
            QCOMPARE(exited.size(), 1);
            QVERIFY(exited.first().first().toInt() != 0);
        }
        {
            // Held by pointer so that the engine can be destroyed in mid-run, at a moment the test
            // picks.
            auto engine = std::make_unique<EngineProcess>();
            QVERIFY(QCoro::waitFor(engine->start({QStringLiteral("/stand-in/engine"), {}, {}, QString()})));
            QPointer<ProgramStandIn> running = served;
            QVERIFY(running && running->isRunning());
            bool killed = false;
            connect(running, &ProgramStandIn::finished, this, [&killed] { killed = true; });
            // No event loop runs between this and the check, so the kill and its finished signal
            // must happen within the destructor.
            engine.reset();
            QVERIFY(killed);
        }
        // Any other program runs for real.
        EngineProcess real;
        QVERIFY(QCoro::waitFor(real.start(shell(QStringLiteral("exit 3")))));
        QVERIFY(real.pid() < qint64(4242000001));
        QCoro::waitFor(real.stop());
    }

    // A bounded run served by a stand-in keeps the limits of a process run.
    void standInServesABoundedRun_data()
    {
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<int>("failure");  // -1: a result
        QTest::newRow("answers") << "answer" << -1;
        QTest::newRow("never ends") << "silent" << int(BoundedProcessError::Kind::timedOut);
        QTest::newRow("crashes") << "crash" << int(BoundedProcessError::Kind::crashed);
        // The byte 0xFF cannot occur in valid UTF-8, so strict decoding has to reject it.
        QTest::newRow("bad bytes") << "bad" << int(BoundedProcessError::Kind::undecodable);
    }
    void standInServesABoundedRun()
    {
        QFETCH(QString, behaviour);
        QFETCH(int, failure);
        Clock::setDelayScaleForTesting(0.01);
        ProgramStandIn::setFactoryForTesting([behaviour](const ProgramStandIn::Launch &) {
            auto standIn = std::make_unique<ProgramStandIn>(qint64(4242000002));
            ProgramStandIn *raw = standIn.get();
            QTimer::singleShot(0, raw, [raw, behaviour] {
                // Nothing is written and no end comes, so only the timeout can finish this run.
                if (behaviour == QLatin1String("silent"))
                    return;
                // Ten bytes against a limit of four: the result must hold "0123" and be marked as
                // truncated.
                raw->write(QProcess::StandardOutput, behaviour == QLatin1String("bad") ? QByteArray("\xff") : QByteArray("0123456789"));
                if (behaviour == QLatin1String("crash"))
                    raw->kill();
                else
                    raw->end(7);
            });
            return standIn;
        });
        const auto restore = qScopeGuard([] { ProgramStandIn::setFactoryForTesting({}); });
        BoundedProcessOptions options;
        options.program = QStringLiteral("/stand-in/tool");
        options.maxOutputBytes = 4;
        options.strictUtf8 = true;
        options.timeout = std::chrono::milliseconds(1000);
        // waitFor does not carry exceptions out: caught inside.
        std::optional<BoundedProcessError::Kind> kind;
        // Declared outside the coroutine, because it is filled on both paths: by the normal return
        // or by the partial result in the error.
        ProcessResult result;
        // The lambda object lives until the end of this whole statement, so its captures stay
        // valid while the coroutine is suspended inside waitFor.
        QCoro::waitFor([&]() -> QCoro::Task<> {
            try {
                result = co_await BoundedProcess::run(options);
            } catch (const BoundedProcessError &error) {
                kind = error.kind();
                result = error.partial();
            }
        }());
        QCOMPARE(kind ? int(*kind) : -1, failure);
        // The pid is checked for failed runs too, so the partial result in the error must carry
        // it.
        QCOMPARE(result.pid, qint64(4242000002));
        if (!kind) {
            QCOMPARE(result.exitCode, 7);
            QCOMPARE(result.stdoutText, QStringLiteral("0123"));
            QVERIFY(result.stdoutTruncated);
        }
    }

    void engineEndsWithAClientThatCrashes()
    {
        const QString parent = QStringLiteral(VELINOR_TEST_TOOLS_DIR "/velinor-engine-parent");
        BoundedProcessOptions options;
        options.program = parent;
        options.timeout = std::chrono::seconds(10);
        const ProcessResult result = QCoro::waitFor(BoundedProcess::run(options));
        QCOMPARE(result.exitCode, 0);
        bool ok = false;
        // The helper program prints the number of the engine it started as its output. The flag ok
        // keeps unreadable text from passing as a pid.
        const qint64 enginePid = result.stdoutText.trimmed().toLongLong(&ok);
        QVERIFY(ok && enginePid > 0);
        // The engine's end may trail its parent's, so it is polled for up to 5 s and not checked
        // just once.
        QTRY_VERIFY_WITH_TIMEOUT(!isLiveProcess(enginePid), 5000);
    }

    void missingProgramDoesNotStart()
    {
        EngineProcess engine;
        QSignalSpy exited(&engine, &EngineProcess::exited);
        // A program that cannot be started makes start() return false with an error text. There
        // was no run, so stop() returns at once and no exit is reported.
        QVERIFY(!QCoro::waitFor(engine.start({QStringLiteral("/nonexistent/sing-box"), {}, {}, QString()})));
        QVERIFY(!engine.errorString().isEmpty());
        QVERIFY(!engine.isRunning());
        QCoro::waitFor(engine.stop());
        QVERIFY(exited.isEmpty());
    }
};

VELINOR_TEST_GUILESS(TstEngineProcess)
#include "tst_engine_process.moc"
