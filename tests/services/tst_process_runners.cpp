/*
 * Runs a fake PowerShell tool through BoundedProcess and PowerShellRunner to pin down time and
 * output limits, decoding and the passing of data, then covers the elevated relaunch, its one-time
 * restore request and the autostart entry. A test that runs the fake creates a TestHome, then a
 * FakePowerShell, sets the answer before the process starts, and reads the outcome or the recorded
 * calls afterwards. Errors are turned into values inside small coroutines so that they can be
 * compared. The relaunch tests also go through process-wide singletons, the Windows service and
 * the preference store.
 */
#include "core/app_paths.h"
#include "core/clock.h"
#include "platform/bounded_process.h"
#include "platform/launch_at_startup.h"
#include "platform/powershell_runner.h"
#include "platform/preference_store.h"
#include "platform/process_rights.h"
#include "services/vpn_service_windows.h"
#include "support/fake_powershell.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFile>
#include <QTest>

namespace {
// waitFor does not carry exceptions out: catch inside.
QCoro::Task<std::optional<BoundedProcessError::Kind>> failureOf(BoundedProcessOptions options)
{
    try {
        co_await BoundedProcess::run(options);
        // An empty optional means that the run succeeded, so a test that expects a certain kind of
        // error fails on the comparison.
        co_return std::nullopt;
    } catch (const BoundedProcessError &error) {
        co_return error.kind();
    }
}

// The run's result, or its error.
struct RunOutcome {
    // runCaught() fills one of the two, so a test checks the one it expects before reading it.
    std::optional<ProcessResult> result;
    std::optional<BoundedProcessError> error;
};

// The options are taken by value: a coroutine keeps its own copy while suspended, whereas a
// reference could outlive the caller's object.
QCoro::Task<RunOutcome> runCaught(BoundedProcessOptions options)
{
    RunOutcome outcome;
    try {
        outcome.result = co_await BoundedProcess::run(options);
    } catch (const BoundedProcessError &error) {
        // Copied, because the caught exception is gone once the handler ends, while the tests
        // still read the partial output and the pid.
        outcome.error = error;
    }
    co_return outcome;
}

// Sets the program and nothing else, so each test changes just the limit or flag it is about and
// leaves the rest at the defaults.
BoundedProcessOptions fakeRun()
{
    BoundedProcessOptions options;
    options.program = FakePowerShell::toolPath();
    return options;
}
} // namespace

class TstProcessRunners : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void encodedScript()
    {
        // UTF-16LE, base64: "a" -> 61 00.
        QCOMPARE(PowerShellRunner::encodeScript(QStringLiteral("a")), QStringLiteral("YQA="));
        // The Cyrillic letter shows that the script is not narrowed to one byte per character:
        // U+044F has to become the bytes 4F 04.
        const QStringList args = PowerShellRunner::scriptArguments(QStringLiteral("Write-Output 'я'"));
        QCOMPARE(args.mid(0, 5), (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                              QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                                              QStringLiteral("-EncodedCommand")}));
        // Oracle: base64.b64encode("Write-Output 'я'".encode("utf-16-le")) in Python.
        QCOMPARE(args.value(5), QStringLiteral("VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAnAE8EJwA="));
        // The encoded script is the sixth and last argument; nothing else, such as data for the
        // script, may follow it.
        QCOMPARE(args.size(), 6);
    }

    void hangingProcessKilledAtLimitKeepsOutput()
    {
        TestHome home;
        FakePowerShell powershell;
        // Prints, then is held past the limit; the limit leaves a loaded
        // machine room to start the fake and let it print.
        powershell.scenario(Json{{"stdout", "half of the answer"}, {"stderr", "a warning"}, {"hold", true}});
        BoundedProcessOptions options = fakeRun();
        options.timeout = std::chrono::milliseconds(10000);
        const RunOutcome outcome = QCoro::waitFor(runCaught(options));
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->kind(), BoundedProcessError::Kind::timedOut);
        QCOMPARE(outcome.error->partial().stdoutText, QStringLiteral("half of the answer"));
        QCOMPARE(outcome.error->partial().stderrText, QStringLiteral("a warning"));
        // Checked first, so that the lookup below is made with a real pid. The process has to be
        // gone by the time the error is delivered, not merely told to stop.
        QVERIFY(outcome.error->pid() > 0);
        QVERIFY(!process_rights::processExists(outcome.error->pid()));
    }

    void resultCarriesPid()
    {
        TestHome home;
        FakePowerShell powershell;
        // No scenario is set, since only the pid of a run that ended by itself matters here.
        const RunOutcome outcome = QCoro::waitFor(runCaught(fakeRun()));
        QVERIFY(outcome.result);
        QVERIFY(outcome.result->pid > 0);
    }

    void utf8Output_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Counted in bytes, not characters, which is what lets a limit fall inside a letter.
        QTest::addColumn<qint64>("maxOutputBytes");
        QTest::addColumn<bool>("strict");
        QTest::addColumn<QString>("expected");  // null: fails as undecodable
        const QByteArray ya("\xd1\x8f");  // я
        QTest::newRow("valid, strict") << QByteArray("ok ") + ya << qint64(1024) << true << QStringLiteral("ok я");
        QTest::newRow("bad byte, strict") << QByteArray("ok \xff") << qint64(1024) << true << QString();
        // Here the program itself ended its output in the middle of a character, so strict
        // decoding fails. The row cut by the limit leaves the very same bytes, but is treated
        // differently.
        QTest::newRow("character cut at the end, strict") << QByteArray("ok \xd1") << qint64(1024) << true << QString();
        QTest::newRow("bad byte, lenient") << QByteArray("ok \xff") << qint64(1024) << false << QStringLiteral("ok \uFFFD");
        // The output limit cuts я in two: the half is dropped, not an error.
        QTest::newRow("cut by the limit, strict") << QByteArray("ok ") + ya << qint64(4) << true << QStringLiteral("ok ");
        // The five bytes are cut to four, which leaves the first half of the letter. Even lenient
        // decoding drops it instead of showing a U+FFFD that the program never caused.
        QTest::newRow("cut by the limit, lenient") << QByteArray("ok ") + ya << qint64(4) << false << QStringLiteral("ok ");
    }
    void utf8Output()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, maxOutputBytes);
        QFETCH(bool, strict);
        QFETCH(QString, expected);
        TestHome home;
        FakePowerShell powershell;
        // Base64 carries bytes that a JSON text could not hold. The exit code 4 shows that a
        // non-zero exit is part of the result and not an error of its own.
        powershell.scenario(Json{{"stdoutBase64", bytes.toBase64().toStdString()}, {"exitCode", 4}});
        BoundedProcessOptions options = fakeRun();
        options.strictUtf8 = strict;
        options.maxOutputBytes = maxOutputBytes;
        const RunOutcome outcome = QCoro::waitFor(runCaught(options));
        // Tests for null, not for empty: an empty expected text would still mean a successful run.
        if (expected.isNull()) {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->kind(), BoundedProcessError::Kind::undecodable);
            // The process had already ended when decoding failed, so its exit code is still
            // available with the error.
            QCOMPARE(outcome.error->partial().exitCode, 4);
        } else {
            QVERIFY(outcome.result);
            QCOMPARE(outcome.result->stdoutText, expected);
            QCOMPARE(outcome.result->exitCode, 4);
        }
    }

    void runnerPassesDataOnlyThroughEnvironment()
    {
        TestHome home;
        FakePowerShell powershell;
        powershell.answer(QStringLiteral("out-text"), 3, QStringLiteral("err-text"));
        // The leading quote would close a PowerShell string and start a second command if the
        // value were pasted into the script. It therefore has to arrive unchanged in the
        // environment, while the script text stays exactly as given.
        const QString hostile = QStringLiteral("'; Remove-Item C:\\ -Recurse; '");
        const ProcessResult result = QCoro::waitFor(PowerShellRunner::run(
            QStringLiteral("Write-Output $env:VELINOR_X"), std::chrono::seconds(5), {{QStringLiteral("VELINOR_X"), hostile}}));
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(result.stdoutText, QStringLiteral("out-text"));
        QCOMPARE(result.stderrText, QStringLiteral("err-text"));
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(QString::fromStdString(calls[0]["script"].get<std::string>()), QStringLiteral("Write-Output $env:VELINOR_X"));
        QCOMPARE(QString::fromStdString(calls[0]["env"]["VELINOR_X"].get<std::string>()), hostile);
    }

    void boundedProcessLimits()
    {
        TestHome home;
        FakePowerShell powershell;
        // Time limit: the process is killed and the call fails.
        powershell.scenario(Json{{"stdout", "late"}, {"hold", true}});
        BoundedProcessOptions slow;
        slow.program = FakePowerShell::toolPath();
        // Much shorter than the limit in the test above, because no output is checked here and it
        // does not matter whether the fake got as far as printing.
        slow.timeout = std::chrono::milliseconds(300);
        QCOMPARE(QCoro::waitFor(failureOf(slow)), std::optional(BoundedProcessError::Kind::timedOut));

        // Output limit: the rest is dropped and marked.
        powershell.answer(QString(5000, QLatin1Char('x')));
        BoundedProcessOptions chatty;
        chatty.program = FakePowerShell::toolPath();
        chatty.maxOutputBytes = 100;
        const ProcessResult result = QCoro::waitFor(BoundedProcess::run(chatty));
        // The letters are ASCII, so 100 bytes are 100 characters. Too much output is no error: the
        // call returns normally and only the flag tells that 4900 characters are missing.
        QCOMPARE(result.stdoutText.size(), 100);
        QVERIFY(result.stdoutTruncated);

        // A program that does not exist.
        BoundedProcessOptions missing;
        // A path inside the fresh test home, so no program of that name can be found by chance.
        missing.program = AppPaths::join(home.root(), QStringLiteral("no-such-program"));
        QCOMPARE(QCoro::waitFor(failureOf(missing)), std::optional(BoundedProcessError::Kind::failedToStart));
    }

    void relaunch_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("accepted") << 0 << true;
        QTest::newRow("refused at the prompt") << 1 << false;
    }
    void relaunch()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, accepted);
        TestHome home;
        FakePowerShell powershell;
        powershell.answer(QString(), exitCode, exitCode ? QStringLiteral("The operation was canceled by the user.") : QString());
        QStringList hooks;
        // Hooked up before the relaunch, which writes the name of each hook into the list as it is
        // called.
        recordSingleInstanceHooks(hooks);
        QCOMPARE(QCoro::waitFor(VpnServiceWindows::tryRelaunchElevated()), accepted);
        // Set for both rows: a refusal also counts as having been asked in this session.
        QVERIFY(VpnServiceWindows::instance().elevationOfferedThisSession);
        // The order matters: the single-instance hold is released first, and taken back only when
        // the user refuses and this process goes on.
        QCOMPARE(hooks, accepted ? QStringList{QStringLiteral("release")}
                                 : (QStringList{QStringLiteral("release"), QStringLiteral("reacquire")}));
        // The restore request may remain only if the relaunch was accepted. A missing key reads as
        // false, so this does not tell a removed request from one set to false.
        QCOMPARE(PreferenceStore::instance().getBool(QLatin1String(VpnServiceWindows::kAdminTunRestoreKey)).value_or(false),
                 accepted);
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), 1);
        // The pid is handed over as text in the environment, the same way as other data for
        // scripts.
        QCOMPARE(QString::fromStdString(calls[0]["env"]["VELINOR_ELEVATE_PARENT_PID"].get<std::string>()),
                 QString::number(QCoreApplication::applicationPid()));
        QVERIFY(calls[0]["env"].contains("VELINOR_ELEVATE_EXE"));
    }

    // No FakePowerShell is created here, so the relaunch has nothing to start. It has to fail
    // before it gives up anything: the hook is not called and no request is stored.
    void relaunchUnavailableWithoutPowerShell()
    {
        TestHome home;
        bool released = false;
        VpnServiceWindows::instance().singleInstanceReleaseHook = [&released]() -> QCoro::Task<> {
            released = true;
            co_return;
        };
        QVERIFY(!QCoro::waitFor(VpnServiceWindows::tryRelaunchElevated()));
        QVERIFY(!released);
        // Stricter than reading the value: the key must not exist at all, not even as false.
        QVERIFY(!PreferenceStore::instance().contains(QLatin1String(VpnServiceWindows::kAdminTunRestoreKey)));
    }

    void restoreRequestConsumedOnce()
    {
        TestHome home;
        // With nothing stored the answer is false. After one request it is true once and then
        // false again, because reading the request also clears it.
        QVERIFY(!QCoro::waitFor(VpnServiceWindows::consumeAdminTunRestoreRequest()));
        VpnServiceWindows::_setAdminTunRestoreRequest(true);
        QVERIFY(QCoro::waitFor(VpnServiceWindows::consumeAdminTunRestoreRequest()));
        QVERIFY(!QCoro::waitFor(VpnServiceWindows::consumeAdminTunRestoreRequest()));
    }

    void launchAtStartupEntry()
    {
        TestHome home;
        // Points the autostart folder into the test home, so the real one of the user is not
        // touched. This has to happen before the entry is looked up or written.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(AppPaths::join(home.root(), QStringLiteral("config"))));
        // The space and the dollar sign are deliberate: the Exec line of a desktop entry needs
        // quotes around the first and a backslash before the second.
        LaunchAtStartup::setup(QStringLiteral("Velinor"), QStringLiteral("/opt/My Apps/velinor$HOME"));
        QVERIFY(!LaunchAtStartup::isEnabled());
        QVERIFY(LaunchAtStartup::enable());
        QVERIFY(LaunchAtStartup::isEnabled());
        // The file is named after the application name given to setup().
        QFile entry(AppPaths::join(home.root(), QStringLiteral("config/autostart/Velinor.desktop")));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QByteArray text = entry.readAll();
        // In the file this is one backslash before the dollar sign; the second one belongs to the
        // C++ literal.
        QVERIFY(text.contains("Exec=\"/opt/My Apps/velinor\\$HOME\"\n"));
        QVERIFY(LaunchAtStartup::disable());
        QVERIFY(!LaunchAtStartup::isEnabled());
        // The variable belongs to the whole process, so it is removed for whatever runs
        // afterwards.
        qunsetenv("XDG_CONFIG_HOME");
    }
};

VELINOR_TEST_GUILESS(TstProcessRunners)
#include "tst_process_runners.moc"
