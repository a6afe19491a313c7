/*
 * Checks the client's startup helpers: the trace file, the handoff and test-port arguments,
 * time-limited startup steps, the connection mode picked from the administrator rights, and the
 * wait for a handing-off parent process. Tests that touch files, settings or events create a
 * TestHome first, then install their fakes and clock scale, run the coroutine under test with
 * QCoro::waitFor, and read the outcome back from the trace file, the PreferenceStore or the logged
 * events. A FakePowerShell must have its answer before the coroutine starts, as the script's
 * output decides the result.
 */
#include "app/startup.h"
#include "core/clock.h"
#include "platform/preference_store.h"
#include "services/routing_service.h"
#include "services/vpn_service_windows.h"
#include "support/backend_fixture.h"
#include "support/fake_powershell.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QCoreApplication>
#include <qcoro/qcorosignal.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <qcoro/qcorotimer.h>

namespace {
const QString kHandoffWaitDone = QStringLiteral("windows.elevation.handoff_parent_wait_done");

// Returns the events of the trace file in order, without their time and pid, so that tests can
// compare them exactly. A file that cannot be opened gives an empty list, the same as one without
// events.
QStringList traceEvents()
{
    QFile file(Startup::traceFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList events;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Words 0 and 1 are the time and the pid, word 2 is the event. From
        // "2026-01-02T03:04:05.678 pid=7 theme_init.failed detail=boom" the rest of the line from
        // word 2 on is kept, "theme_init.failed detail=boom", so spaces within a detail survive.
        const QList<QByteArray> parts = line.split(' ');
        // The piece after the last newline is empty and splits into one part, so it is dropped
        // here.
        if (parts.size() >= 3)
            events << QString::fromUtf8(line.mid(line.indexOf(parts[2])));
    }
    return events;
}

} // namespace

// Slots ending in _data fill the table for the slot of the same name, which then runs once per
// row.
class TstStartup : public QObject {
    Q_OBJECT

Q_SIGNALS:
    // Lets startupStepOutcomes() decide when the hanging step may finish, with no timer involved.
    void stepReleased();

private:
    // Suspends past any limit until the test emits stepReleased().
    static QCoro::Task<> heldUntilReleased(TstStartup *test, bool *ended)
    {
        // The coroutine frame keeps its own copies of both pointers, but not what they point to:
        // the flag behind `ended` has to live until the signal has been emitted and the coroutine
        // has resumed.
        co_await qCoro(test, &TstStartup::stepReleased);
        *ended = true;
    }

private Q_SLOTS:
    void traceLineForm()
    {
        QCOMPARE(Startup::_traceLine(QStringLiteral("main.enter"), QString(), QStringLiteral("2026-01-02T03:04:05.678"), 42),
                 QStringLiteral("2026-01-02T03:04:05.678 pid=42 main.enter\n"));
        // The " detail=" part appears only when there is a detail; the empty one above leaves no
        // trailing space.
        QCOMPARE(Startup::_traceLine(QStringLiteral("theme_init.failed"), QStringLiteral("boom"),
                                     QStringLiteral("2026-01-02T03:04:05.678"), 7),
                 QStringLiteral("2026-01-02T03:04:05.678 pid=7 theme_init.failed detail=boom\n"));
    }

    void traceGoesToPerUserFolder()
    {
        TestHome home;
        Startup::_writeVraskStartupLog(QStringLiteral("main.enter"));
        Startup::_writeVraskStartupLog(QStringLiteral("x.failed"), QStringLiteral("why"));
        QVERIFY(Startup::traceFilePath().startsWith(home.root()));
        QCOMPARE(traceEvents(), (QStringList{QStringLiteral("main.enter"), QStringLiteral("x.failed detail=why")}));
        // Masking with the group and other read bits and expecting nothing left means that neither
        // may read the trace.
        QCOMPARE(QFile(Startup::traceFilePath()).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
        // A folder removed while the client runs is made again by the next line.
        const QString folder = QFileInfo(Startup::traceFilePath()).absolutePath();
        QVERIFY(QDir(folder).removeRecursively());
        Startup::_writeVraskStartupLog(QStringLiteral("main.run_app"));
        // The two earlier lines went with the folder, so a single event proves a new file.
        QCOMPARE(traceEvents(), QStringList{QStringLiteral("main.run_app")});
        // The folder made anew must be as private as a first one; for a folder, the execute bit is
        // the right to enter it.
        QCOMPARE(QFile(folder).permissions() & (QFile::ReadOther | QFile::ReadGroup | QFile::ExeOther), QFile::Permissions());
    }

    void handoffParent_data()
    {
        // The process id differs from run to run, so the row that needs it is built here.
        const QString own = QString::number(QCoreApplication::applicationPid());
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<qint64>("expected");  // 0: none
        QTest::newRow("none") << QStringList{QStringLiteral("velinor")} << qint64(0);
        // An unreadable value does not end the search: "abc" is passed over and " 4242 " is read
        // with its spaces trimmed.
        QTest::newRow("not a number, then padded")
            << QStringList{QStringLiteral("--velinor-elevated-handoff=abc"), QStringLiteral("--velinor-elevated-handoff= 4242 ")}
            << qint64(4242);
        // Neither id names a parent to wait for: the own pid would have the client wait for
        // itself.
        QTest::newRow("own pid and zero skipped")
            << QStringList{QStringLiteral("--velinor-elevated-handoff=") + own, QStringLiteral("--velinor-elevated-handoff=0")}
            << qint64(0);
        QTest::newRow("negative skipped") << QStringList{QStringLiteral("--velinor-elevated-handoff=-5")} << qint64(0);
        QTest::newRow("first valid wins")
            << QStringList{QStringLiteral("--velinor-elevated-handoff=11"), QStringLiteral("--velinor-elevated-handoff=12")}
            << qint64(11);
    }
    void handoffParent()
    {
        QFETCH(QStringList, arguments);
        QFETCH(qint64, expected);
        const auto parent = Startup::_elevatedHandoffParentPid(arguments);
        QCOMPARE(parent.value_or(0), expected);
    }

    void testPortOption()
    {
        // 40000 is accepted, while a low port such as 80, text and a missing option all give no
        // value.
        QCOMPARE(Startup::_testCommandPort({QStringLiteral("--velinor-test-command-port=40000")}).value_or(0), 40000);
        QVERIFY(!Startup::_testCommandPort({QStringLiteral("--velinor-test-command-port=80")}));
        QVERIFY(!Startup::_testCommandPort({QStringLiteral("--velinor-test-command-port=x")}));
        QVERIFY(!Startup::_testCommandPort({}));
    }

    void startupStepOutcomes()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.01);  // 3 s limits run in 30 ms
        QCoro::waitFor(Startup::_runStartupStep(QStringLiteral("ok_step"), []() -> QCoro::Task<> { co_return; }));
        // The step suspends before it throws, so the exception arises after a resume and not
        // during the first call. waitFor would rethrow one that escaped, so going on to the next
        // step shows it was caught, and its text becomes the trace detail.
        QCoro::waitFor(Startup::_runStartupStep(QStringLiteral("throwing_step"), []() -> QCoro::Task<> {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            throw std::runtime_error("store broken");
        }));
        // A step that outlives its limit: returning at all is its abandonment.
        bool hangingEnded = false;
        // The lambda is not a coroutine itself; it only hands two pointers to heldUntilReleased(),
        // so the abandoned step does not depend on the lambda's captures. At scale 0.01 the 5 s
        // limit takes 50 ms, yet the trace below names the unscaled 5000 ms.
        QCoro::waitFor(Startup::_runStartupStep(
            QStringLiteral("hanging_step"), [this, &hangingEnded] { return heldUntilReleased(this, &hangingEnded); },
            std::chrono::seconds(5)));
        QVERIFY(!hangingEnded);
        // The abandoned step runs on to its end once let go, leaving nothing suspended.
        Q_EMIT stepReleased();
        // Also keeps this function from returning while the step could still write to the local
        // flag.
        QTRY_VERIFY_WITH_TIMEOUT(hangingEnded, 60000);
        QCOMPARE(traceEvents(), (QStringList{QStringLiteral("ok_step.start"), QStringLiteral("ok_step.done"),
                                             QStringLiteral("throwing_step.start"),
                                             QStringLiteral("throwing_step.failed detail=store broken"),
                                             QStringLiteral("hanging_step.start"),
                                             QStringLiteral("hanging_step.failed detail=timed out after 5000 ms")}));
    }

    void startModeForRights_data()
    {
        // "stored" and "expected" are the mode before and after; "requestLeft" tells whether the
        // stored wish to return to TUN survives. It survives only without rights, to be met by a
        // later start that has them; a start with rights clears it, even where the mode stays as
        // it is.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("admin");
        QTest::addColumn<bool>("restoreRequested");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("requestLeft");
        QTest::addColumn<bool>("tunDriver");
        QTest::newRow("tun without rights") << "tun" << false << false << "systemProxy" << false << true;
        QTest::newRow("tun without rights keeps request") << "tun" << false << true << "systemProxy" << true << true;
        QTest::newRow("tun with rights") << "tun" << true << false << "tun" << false << true;
        // The one case that raises the mode: rights, a request and a driver together turn
        // systemProxy into tun and use the request up.
        QTest::newRow("systemProxy, admin, restore") << "systemProxy" << true << true << "tun" << false << true;
        QTest::newRow("systemProxy, admin, no restore") << "systemProxy" << true << false << "systemProxy" << false << true;
        QTest::newRow("systemProxy without rights") << "systemProxy" << false << true << "systemProxy" << true << true;
        QTest::newRow("proxy never changes") << "proxy" << false << false << "proxy" << false << true;
        QTest::newRow("proxy with admin restore") << "proxy" << true << true << "proxy" << false << true;
        // A host without a tunnel driver treats TUN as unavailable, rights or not.
        QTest::newRow("tun with rights, no driver") << "tun" << true << false << "systemProxy" << false << false;
        QTest::newRow("tun without rights, no driver") << "tun" << false << false << "systemProxy" << false << false;
        QTest::newRow("admin restore, no driver") << "systemProxy" << true << true << "systemProxy" << false << false;
        QTest::newRow("proxy, no driver") << "proxy" << true << false << "proxy" << false << false;
    }
    void startModeForRights()
    {
        QFETCH(QString, stored);
        QFETCH(bool, admin);
        QFETCH(bool, restoreRequested);
        QFETCH(QString, expected);
        QFETCH(bool, requestLeft);
        QFETCH(bool, tunDriver);
        TestHome home;
        VpnServiceWindows::setTunSupportedForTesting(tunDriver);
        // A failed QCOMPARE returns from the slot at once, so the static override is undone by a
        // guard and not by a last line.
        const auto driverBack = qScopeGuard([] { VpnServiceWindows::setTunSupportedForTesting(std::nullopt); });
        FakePowerShell powershell;
        // The answer has the Windows line end, which the check must trim before it reads the word.
        powershell.answer(admin ? QStringLiteral("True\r\n") : QStringLiteral("False\r\n"));
        auto &store = PreferenceStore::instance();
        store.setString(QStringLiteral("active_connection_mode"), stored);
        // Without a request the key stays unset, and the read below takes a missing key as false.
        if (restoreRequested)
            store.setBool(QLatin1String(VpnServiceWindows::kAdminTunRestoreKey), true);
        QCoro::waitFor(Startup::_prepareWindowsStartupMode());
        QCOMPARE(store.getString(QStringLiteral("active_connection_mode")).value_or(QString()), expected);
        QCOMPARE(store.getBool(QLatin1String(VpnServiceWindows::kAdminTunRestoreKey)).value_or(false), requestLeft);
        // The rights are asked for exactly once in each row, also where the mode is proxy or no
        // driver exists.
        QCOMPARE(powershell.calls().size(), 1);
        // The fallback event has the same name whether rights or the driver are lacking, so its
        // tunSupported field must tell the two apart.
        if (!tunDriver && stored == QLatin1String("tun")) {
            const QList<Json> fallbacks = loggedEventData(QStringLiteral("windows.startup.no_admin_mode_fallback"));
            QCOMPARE(fallbacks.size(), 1);
            QCOMPARE(fallbacks[0]["tunSupported"], Json(false));
        }
    }

    void adminCheckReading_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("admin");
        // Only the word "true", trimmed and in any case, together with exit code 0 counts as
        // administrator; anything else means no rights.
        QTest::newRow("true") << "true\n" << 0 << true;
        QTest::newRow("TRUE any case") << "  TRUE  " << 0 << true;
        QTest::newRow("true but exit 1") << "true" << 1 << false;
        QTest::newRow("false") << "false" << 0 << false;
        QTest::newRow("empty") << "" << 0 << false;
    }
    void adminCheckReading()
    {
        QFETCH(QString, output);
        QFETCH(int, exitCode);
        QFETCH(bool, admin);
        TestHome home;
        FakePowerShell powershell;
        powershell.answer(output, exitCode);
        QCOMPARE(QCoro::waitFor(VpnServiceWindows::isRunningAsAdministrator()), admin);
    }

    void adminCheckHangIsBounded()
    {
        TestHome home;
        FakePowerShell powershell;
        Clock::setDelayScaleForTesting(0.1);  // the 3 s limit becomes 300 ms
        powershell.scenario(Json{{"hold", true}});
        // A check that runs out of time counts as no rights, so the start goes on without them.
        QCOMPARE(QCoro::waitFor(VpnServiceWindows::isRunningAsAdministrator()), false);
    }

    void handoffWaitWithExitedParent()
    {
        TestHome home;
        // A process that is certainly gone: a child that already exited.
        QProcess child;
        child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("0")});
        QVERIFY(child.waitForStarted());
        // Read while the child is still known as running, since QProcess gives 0 once it has
        // finished.
        const qint64 gone = child.processId();
        QVERIFY(child.waitForFinished());
        // Product time stands still unless the wait polls.
        Clock::setDelayScaleForTesting(0.5);
        Clock::freezeForTesting();
        const qint64 before = Clock::elapsedMs();
        QCoro::waitFor(Startup::_waitForElevatedHandoffParentExit(gone));
        // Equal times mean that the wait saw the missing process on its first look and never
        // slept.
        QCOMPARE(Clock::elapsedMs(), before);
        // Without PowerShell the wait reports as the script would.
        QTRY_COMPARE(loggedEvents(kHandoffWaitDone).size(), 1);
        const Json data = loggedEvents(kHandoffWaitDone).first()["data"];
        QCOMPARE(data["parentPid"], Json(gone));
        QCOMPARE(data["exitCode"], Json(0));
        QVERIFY(data["elapsedMs"].is_number_integer());
        // The elapsed time varies, so only its range is checked.
        QVERIFY(data["elapsedMs"].get<qint64>() >= 0 && data["elapsedMs"].get<qint64>() < 1000);
        QCOMPARE(data["message"], Json("{\"parentPid\":" + std::to_string(gone) + ",\"exited\":true}"));
        QVERIFY(loggedEvents(QStringLiteral("windows.elevation.handoff_parent_wait_failed")).isEmpty());
    }

    void handoffWaitThroughPowerShell()
    {
        TestHome home;
        // With a PowerShell at hand the wait runs the script and does not look for the process
        // itself.
        FakePowerShell powershell;
        powershell.answer(QStringLiteral("{\"parentPid\":4242,\"exited\":true}\r\n"));
        QCoro::waitFor(Startup::_waitForElevatedHandoffParentExit(4242));
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), 1);
        // The environment carries the id as text, while the event below holds it as a number.
        QCOMPARE(calls[0]["env"]["VELINOR_HANDOFF_PARENT_PID"], Json("4242"));
        // The id reaches the script only through the environment.
        QVERIFY(!QString::fromStdString(calls[0]["script"].get<std::string>()).contains(QLatin1String("4242")));
        // The script's output, trimmed, is the event's message.
        QTRY_COMPARE(loggedEvents(kHandoffWaitDone).size(), 1);
        const Json data = loggedEvents(kHandoffWaitDone).first()["data"];
        QCOMPARE(data["parentPid"], Json(4242));
        QCOMPARE(data["exitCode"], Json(0));
        QVERIFY(data["elapsedMs"].is_number_integer());
        QCOMPARE(data["message"], Json("{\"parentPid\":4242,\"exited\":true}"));
    }

    // Output on both streams is joined as it came; a failing run still reports its exit code.
    void handoffWaitReportsPowerShellFailure()
    {
        TestHome home;
        FakePowerShell powershell;
        // Standard output "partial " and the error text join to "partial Get-Process: denied": the
        // space between them stays, and only the line end is trimmed.
        powershell.answer(QStringLiteral("partial "), 3, QStringLiteral("Get-Process: denied\r\n"));
        QCoro::waitFor(Startup::_waitForElevatedHandoffParentExit(4242));
        // A script that ends with an error still counts as a finished wait, so the done event is
        // expected, with exit code 3.
        QTRY_COMPARE(loggedEvents(kHandoffWaitDone).size(), 1);
        const Json data = loggedEvents(kHandoffWaitDone).first()["data"];
        QCOMPARE(data["parentPid"], Json(4242));
        QCOMPARE(data["exitCode"], Json(3));
        QCOMPARE(data["message"], Json("partial Get-Process: denied"));
    }
};

// The moc include has to follow, because a class with Q_OBJECT defined in a .cpp file gets its
// meta-object code from there.
VELINOR_TEST_GUILESS(TstStartup)
#include "tst_startup.moc"
