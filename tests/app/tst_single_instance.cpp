/*
 * Checks the three means by which a second start finds the first: an exclusive lock file, a "show"
 * command sent over a loopback port, and a PowerShell script that brings the older window forward.
 * The functions under test are coroutines, run to their end by QCoro::waitFor(). Tests that touch
 * the disk, the port or the script open a TestHome first, so the lock file and the counted log
 * events are their own. The command port is shared by server and client and has to be set before
 * either one starts.
 */
#include "app/main_window.h"
#include "app/single_instance.h"
#include "core/app_paths.h"
#include "core/clock.h"
#include "platform/instance_lock.h"
#include "services/app_visibility_service.h"
#include "support/fake_powershell.h"
#include "support/test_home.h"
#include "support/loopback_exchange.h"
#include "support/test_runner.h"

#include <QFile>
#include <QFileInfo>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

class TstSingleInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void showCommand_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isShow");
        QTest::newRow("show") << "show" << true;
        QTest::newRow("SHOW crlf") << "SHOW\r\n" << true;
        QTest::newRow("padded") << "  Show \n" << true;
        // Space around the word and its case do not matter, but the whole text must be the one
        // word: trimmed, this is still "show\nshow" and is refused.
        QTest::newRow("two lines") << "show\nshow\n" << false;
        QTest::newRow("other") << "quit" << false;
        QTest::newRow("empty") << "" << false;
    }
    void showCommand()
    {
        QFETCH(QString, text);
        QFETCH(bool, isShow);
        QCOMPARE(SingleInstance::_isSingleInstanceShowCommand(text), isShow);
    }

    void lockIsExclusiveAndReentrant()
    {
        TestHome home;
        QVERIFY(QCoro::waitFor(SingleInstance::_acquireSingleInstanceLock()));
        const QString path = SingleInstance::lockFilePath();
        // The lock lies inside the test home, so a run cannot collide with a client in use on the
        // same machine.
        QVERIFY(path.startsWith(home.root()));
        QVERIFY(QFileInfo(path).isFile());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        QVERIFY(content.startsWith("pid=" + QByteArray::number(QCoreApplication::applicationPid()) + "\nstarted="));
        // Masks out everything but the read and write bits for other users; both must be clear.
        QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
        // Held again without touching the file.
        QVERIFY(QCoro::waitFor(SingleInstance::_acquireSingleInstanceLock()));
        // A second holder (another open file description) is refused and the content stays.
        const auto other = instance_lock::acquire(QFile::encodeName(path).toStdString(), "intruder\n");
        QCOMPARE(other.status, instance_lock::Status::busy);
        // The first readAll() left this handle at the end of the file, so it is rewound before the
        // content is compared again.
        file.seek(0);
        QCOMPARE(file.readAll(), content);
        // After release another holder gets it.
        QCoro::waitFor(SingleInstance::_releaseSingleInstanceLock());
        QVERIFY(!SingleInstance::isLockHeld());
        const auto next = instance_lock::acquire(QFile::encodeName(path).toStdString(), "next\n");
        QCOMPARE(next.status, instance_lock::Status::held);
        // A lock taken directly through acquire() belongs to the caller, who has to give the
        // handle back.
        instance_lock::release(next.handle);
    }

    // A file left by a process that is gone does not block a start: what counts is the lock on the
    // file, not its presence or the pid written in it.
    void staleLockFileIsTakenOver()
    {
        TestHome home;
        const QString path = SingleInstance::lockFilePath();
        QVERIFY(AppPaths::ensureDir(QFileInfo(path).absolutePath()));
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        // Made longer than the new content on purpose. If the file were overwritten from the front
        // without being cut, the end of "leftover" would survive and the check below would find
        // it.
        stale.write("pid=999999\nstarted=2020-01-01T00:00:00.000\nleftover leftover leftover\n");
        stale.close();
        QVERIFY(QCoro::waitFor(SingleInstance::_acquireSingleInstanceLock()));
        QFile check(path);
        QVERIFY(check.open(QIODevice::ReadOnly));
        const QByteArray content = check.readAll();
        QVERIFY(!content.contains("leftover"));
        QVERIFY(content.startsWith("pid=" + QByteArray::number(QCoreApplication::applicationPid())));
    }

    // Puts a symbolic link where the lock file belongs. Following it would overwrite the file it
    // points to with the pid text.
    void lockLinkIsNotFollowed()
    {
        TestHome home;
        const QString path = SingleInstance::lockFilePath();
        QVERIFY(AppPaths::ensureDir(QFileInfo(path).absolutePath()));
        const QString victim = AppPaths::join(home.root(), QStringLiteral("victim.txt"));
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.write("precious");
        v.close();
        QVERIFY(QFile::link(victim, path));
        // The lock cannot be set up: start-up goes on, the target is untouched.
        QVERIFY(QCoro::waitFor(SingleInstance::_acquireSingleInstanceLock()));
        // A true result from acquiring means that start-up may go on, not that the lock is held;
        // isLockHeld() tells the two apart.
        QVERIFY(!SingleInstance::isLockHeld());
        QFile check(victim);
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("precious"));
        QCOMPARE(home.countLogEvents(QStringLiteral("app.single_instance.lock_failed")), 1);
    }

    void commandServerAnswers_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("send");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("shown");
        QTest::newRow("show") << QByteArray("show\n") << true << QByteArray("ok\n") << true;
        QTest::newRow("SHOW crlf") << QByteArray("SHOW\r\n") << true << QByteArray("ok\n") << true;
        QTest::newRow("other") << QByteArray("quit\n") << true << QByteArray("ignored\n") << false;
        // The length is given because the data starts with a zero byte, where a plain C string
        // would end: 3 odd bytes and the 7 letters of "garbage" make 10.
        QTest::newRow("garbage") << QByteArray("\x00\xff\x13garbage", 10) << true << QByteArray("ignored\n") << false;
        // A flood may be cut off by a reset before the reply is read; only the outcome counts.
        QTest::newRow("flood") << QByteArray(1 << 20, 'A') << true << QByteArray("<any>") << false;
        // Connects but sends nothing, so the server has to give up waiting by itself. It replies
        // with nothing and logs a failure.
        QTest::newRow("silence") << QByteArray() << false << QByteArray() << false;
    }
    void commandServerAnswers()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, send);
        QFETCH(QByteArray, reply);
        QFETCH(bool, shown);
        TestHome home;
        // A free port picked for this row, set before the server starts listening on it.
        SingleInstance::setCommandPortForTesting(freeLoopbackPort());
        MainWindow window;
        window.setQuitOnClose(false);
        // Lowered first, so that the flag being true later can only come from the show command.
        AppVisibilityService::setDesktopWindowVisible(false);
        QCoro::waitFor(SingleInstance::_startSingleInstanceCommandServer());
        QVERIFY(SingleInstance::isCommandServerListening());

        const QByteArray got = loopbackExchange(SingleInstance::commandPort(), request, send);
        if (reply == "<any>")
            QVERIFY(got == "ignored\n" || got.isEmpty());
        else
            QCOMPARE(got, reply);
        // The window was never shown, so the rows expecting false pass here at once; the log
        // counts below back them up.
        QTRY_COMPARE(window.isVisible(), shown);
        QCOMPARE(AppVisibilityService::isDesktopWindowVisible(), shown);
        QCOMPARE(home.countLogEvents(QStringLiteral("app.single_instance.ipc_show")), shown ? 1 : 0);
        // Only silence counts as a failure. An unknown command or a flood is refused without an
        // entry under this event.
        QCOMPARE(home.countLogEvents(QStringLiteral("app.single_instance.ipc_failed")), send ? 0 : 1);
        // The server still answers afterwards.
        QCOMPARE(loopbackExchange(SingleInstance::commandPort(), "nothing\n"), QByteArray("ignored\n"));
    }

    void serverPortTaken()
    {
        TestHome home;
        QTcpServer squatter;
        // Port 0 lets the system choose. The listener stays open through the test, so the server
        // finds its port occupied.
        QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
        SingleInstance::setCommandPortForTesting(squatter.serverPort());
        QCoro::waitFor(SingleInstance::_startSingleInstanceCommandServer());
        // A taken port is no reason to stop the start: the call returns normally, with no server
        // and one log entry.
        QVERIFY(!SingleInstance::isCommandServerListening());
        QCOMPARE(home.countLogEvents(QStringLiteral("app.single_instance.ipc_server_failed")), 1);
    }

    void requestShow_data()
    {
        QTest::addColumn<QByteArray>("answer");  // "<none>": never answers; "<closed>": no server
        QTest::addColumn<bool>("success");
        QTest::newRow("ok") << QByteArray("ok\n") << true;
        QTest::newRow("OK padded") << QByteArray("  OK \r\n") << true;
        QTest::newRow("ignored") << QByteArray("ignored\n") << false;
        QTest::newRow("silent server") << QByteArray("<none>") << false;
        QTest::newRow("nobody listening") << QByteArray("<closed>") << false;
    }
    void requestShow()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, success);
        TestHome home;
        QTcpServer peer;
        if (answer == "<closed>") {
            // A free port with no listener behind it, so the connection itself fails.
            SingleInstance::setCommandPortForTesting(freeLoopbackPort());
        } else {
            QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
            SingleInstance::setCommandPortForTesting(peer.serverPort());
            // The peer and the socket are the context objects, so each handler is disconnected
            // along with the object it uses. The answer is captured by value.
            QObject::connect(&peer, &QTcpServer::newConnection, &peer, [&peer, answer] {
                QTcpSocket *socket = peer.nextPendingConnection();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer] {
                    socket->readAll();
                    if (answer != "<none>")
                        socket->write(answer);
                });
            });
        }
        // Scales the clock's delays to a fifth, so the silent row does not hold up the run.
        Clock::setDelayScaleForTesting(0.2);
        QCOMPARE(QCoro::waitFor(SingleInstance::_requestExistingWindowsInstanceShow()), success);
        // Being answered is not the same as success. "ignored" gives false but is logged as a
        // completed request; only silence and a failed connection are logged as
        // ipc_request_failed.
        const bool answered = answer == "ok\n" || answer == "  OK \r\n" || answer == "ignored\n";
        QCOMPARE(home.countLogEvents(QStringLiteral("app.single_instance.ipc_request")), answered ? 1 : 0);
        QCOMPARE(home.countLogEvents(QStringLiteral("app.single_instance.ipc_request_failed")), answered ? 0 : 1);
    }

    void focusThroughPowerShell_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("focused");
        // Only a process number after "focused=" counts as success; "none" and unrelated output
        // both give false.
        QTest::newRow("focused") << "focused=1234\r\n" << true;
        QTest::newRow("none") << "focused=none\r\n" << false;
        QTest::newRow("noise") << "error text" << false;
    }
    void focusThroughPowerShell()
    {
        QFETCH(QString, output);
        QFETCH(bool, focused);
        TestHome home;
        FakePowerShell powershell;
        powershell.answer(output);
        QCOMPARE(QCoro::waitFor(SingleInstance::_focusOlderWindowsInstance()), focused);
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), 1);
        // This call passes a minimum age of 5 seconds, while _focusExistingWindowsInstance() in
        // the next test reports 0. Environment values are text, hence the string and not a number.
        QCOMPARE(calls[0]["env"]["VELINOR_MIN_AGE_SECONDS"], Json("5"));
        QCOMPARE(calls[0]["env"]["VELINOR_CURRENT_PID"], Json(std::to_string(QCoreApplication::applicationPid())));
        // The script looks for processes of this executable's own name, given as data.
        const QString ownName = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
        QCOMPARE(calls[0]["env"]["VELINOR_PROCESS_NAME"], Json(ownName.toStdString()));
        // The script refers to the variable instead of containing the name, so odd characters in
        // the executable's name cannot change the script.
        QVERIFY(QString::fromStdString(calls[0]["script"].get<std::string>()).contains("$env:VELINOR_PROCESS_NAME"));
        QCOMPARE(home.countLogEvents(QStringLiteral("app.single_instance.old_blocked")), focused ? 1 : 0);
    }

    // No FakePowerShell is set up, so the script cannot be run. The caller gets a plain false, and
    // the reason goes to the log.
    void focusWithoutPowerShellAnswersNotFocused()
    {
        TestHome home;
        QCOMPARE(QCoro::waitFor(SingleInstance::_focusExistingWindowsInstance()), false);
        QList<Json> failed;
        // The log holds one JSON record per line. The empty piece after the last newline does not
        // parse and is skipped.
        for (const QByteArray &line : home.diagnosticLog().split('\n')) {
            auto parsed = json::parse(line);
            if (parsed && (*parsed)["event"] == Json("app.single_instance.focus_failed"))
                failed << *parsed;
        }
        QCOMPARE(failed.size(), 1);
        const Json &data = failed.first()["data"];
        QCOMPARE(data["pid"], Json(QCoreApplication::applicationPid()));
        QCOMPARE(data["minAgeSeconds"], Json(0));
        // The wording of the error depends on the system, so it only has to be a string that is
        // not empty.
        QVERIFY(data["error"].is_string() && !data["error"].get<std::string>().empty());
    }
};

VELINOR_TEST(TstSingleInstance)
#include "tst_single_instance.moc"
