// The real `velinor` binary, started headless with its own folders and command port.
#include "core/json.h"
#include "support/fake_powershell.h"
#include "support/held_ports.h"
#include "support/loopback_exchange.h"
#include "support/test_runner.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The client built for tests (it takes a command port of its own) and the shipped one.
QString binaryPath() { return qEnvironmentVariable("VELINOR_VELINOR_BIN"); }
// Used only by productIgnoresCommandPortOption; start() takes binaryPath() unless a caller passes
// another one.
QString productBinaryPath() { return qEnvironmentVariable("VELINOR_PRODUCT_BIN"); }

// One private set of folders and one command port, shared by the clients of a test.
class Sandbox {
public:
    // The port is picked once per sandbox and handed to every start(), so a second client in the
    // same sandbox meets the first one on it. Two sandboxes have separate folders.
    Sandbox() : port(freeLoopbackPort()) {}

    // start() passes this folder as XDG_DATA_HOME. The paths below must follow the layout the
    // client builds under its data and state folders, since the tests both seed files there and
    // read back what the client wrote.
    QString data() const { return dir.filePath(QStringLiteral("data")); }
    QString support() const { return data() + QStringLiteral("/Velinor/VELInOr"); }
    QString tracePath() const { return support() + QStringLiteral("/diagnostics/velinor-vrask-startup.log"); }
    QString logPath() const { return support() + QStringLiteral("/diagnostics/velinor-diagnostics.log"); }
    QString prefsPath() const { return support() + QStringLiteral("/shared_preferences.json"); }
    // The lock sits under the state folder, not under data(), so it follows XDG_STATE_HOME.
    QString lockPath() const { return dir.filePath(QStringLiteral("state/Velinor/VELInOr/velinor_app.lock")); }

    // Creates the missing parent folders first, so a test can seed a state file before any client
    // has run. An existing file is replaced whole.
    void writeFile(const QString &path, const QByteArray &bytes) const
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A file that does not exist yet reads as empty, just like an empty one. The polling waits
    // rely on this: they start before the client has created its trace or log.
    QByteArray readFile(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Launches one client and returns without waiting for it to be ready, so callers wait for a
    // trace or log event next. The wrapper's words come first, then the binary, then the port
    // option and the extras: a wrapper {setpriv, --clear-groups} gives "setpriv --clear-groups
    // <binary> --velinor-test-command-port=N". The caller owns the process and must declare it
    // after the Sandbox, so that it is destroyed before the folders are removed.
    std::unique_ptr<QProcess> start(const QStringList &wrapper = {}, const QStringList &extra = {},
                                    const QString &binary = binaryPath()) const
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), data());
        env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // A runtime folder of its own: Qt's default one is shared by every run.
        const QString runtime = dir.filePath(QStringLiteral("runtime"));
        // Created here because Qt expects an existing runtime folder that belongs to the user and
        // is closed to others; hence the owner-only permissions on the next line.
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // No session bus: the secure store answers at once that it is unavailable.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        process->setProcessEnvironment(env);
        // Warnings go to standard error; merging the channels lets readAll() return them together
        // with standard output, for failure messages and for the console test.
        process->setProcessChannelMode(QProcess::MergedChannels);
        // Its own process group, so stop() also ends what a wrapper started
        // (a private bus and keyring).
        process->setChildProcessModifier([] { ::setpgid(0, 0); });
        QStringList args = QStringList{QStringLiteral("--velinor-test-command-port=%1").arg(port)} + extra;
        // With a wrapper the wrapper is the process started, so processId() is then the wrapper's
        // own id at launch. The tests that compare the pid in the lock file start without one.
        if (wrapper.isEmpty()) {
            process->start(binary, args);
        } else {
            process->start(wrapper.first(), wrapper.mid(1) + QStringList{binary} + args);
        }
        return process;
    }

    // Trace events (with detail) of every process, in file order.
    QStringList traceEvents() const
    {
        // A trace line has a time, a second field and then the event, split at the first two
        // spaces. "T X main.enter" gives "main.enter", and "T X prefs.repaired detail=empty:"
        // keeps its detail. Lines with fewer than two spaces, such as the empty piece after the
        // last newline, are dropped.
        QStringList events;
        for (const QByteArray &line : readFile(tracePath()).split('\n')) {
            const int first = line.indexOf(' ');
            const int second = line.indexOf(' ', first + 1);
            if (first > 0 && second > 0)
                events << QString::fromUtf8(line.mid(second + 1));
        }
        return events;
    }
    // Returns the log entries with this event name, oldest first. The log holds one JSON object
    // per line; a piece that does not parse as an object, for instance a line still being written,
    // is skipped and picked up by a later call.
    QList<Json> logEvents(const QString &name) const
    {
        QList<Json> out;
        for (const QByteArray &line : readFile(logPath()).split('\n')) {
            auto parsed = json::parse(line);
            if (parsed && parsed->is_object() && (*parsed)["event"] == name.toStdString())
                out << *parsed;
        }
        return out;
    }
    // Polls the log about every 20 ms until it holds at least count events of this name, or gives
    // up with false. The count covers the whole file, from every client of the sandbox, so events
    // already present satisfy it at once. To wait for a new one, take the present number and ask
    // for one more.
    bool waitForEvent(const QString &name, int count = 1, int timeoutMs = 10000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (logEvents(name).size() >= count)
                return true;
            // qWait runs the event loop while it waits, so QProcess and socket objects of the test
            // keep up to date during the poll.
            QTest::qWait(20);
        }
        return false;
    }
    // The same wait on the trace, but the whole event text must match: "prefs.repaired
    // detail=empty:" does not count as "prefs.repaired".
    bool waitForTrace(const QString &event, int count = 1, int timeoutMs = 10000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (traceEvents().count(event) >= count)
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    // Removed with all its content when the sandbox is destroyed; the clients must be stopped by
    // then.
    QTemporaryDir dir;
    quint16 port;
};

// Ends a client and everything in its process group: a polite SIGTERM, up to 3 seconds of grace,
// then SIGKILL. The negative id addresses the group that start() created with setpgid.
void stop(QProcess &process)
{
    // Read before the process ends, because QProcess reports 0 afterwards and the last sweep still
    // needs the group's number.
    const pid_t group = pid_t(process.processId());
    if (process.state() != QProcess::NotRunning) {
        ::kill(-group, SIGTERM);
        if (!process.waitForFinished(3000)) {
            ::kill(-group, SIGKILL);
            process.waitForFinished(3000);
        }
    }
    // A wrapper may exit before its children do, so the group gets a final SIGKILL even after a
    // clean end. For a process that had already finished the id is 0, and kill() with 0 would
    // signal the test's own group; the check prevents that.
    if (group > 0)
        ::kill(-group, SIGKILL); // whatever the group still holds
}

// Turns the leading time of a trace line into milliseconds since the epoch. Only differences are
// used: lines stamped 00:00:00.250 and 00:00:00.510 are 260 ms apart.
qint64 traceMillis(const QByteArray &line)
{
    const QDateTime time = QDateTime::fromString(QString::fromUtf8(line.left(line.indexOf(' '))), Qt::ISODateWithMs);
    return time.toMSecsSinceEpoch();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows of the
// test it is named after. Tests that start a client build their own Sandbox, so none depends on
// what another left behind. The usual course is to seed files, start, wait for an event, check
// files and events, then stop.
class TstVelinorBinary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this first, and a failure here skips all other tests, so a wrong path gives one
    // clear message instead of many timeouts.
    void initTestCase() { QVERIFY2(QFile::exists(binaryPath()), "VELINOR_VELINOR_BIN must name the built binary"); }

    void firstStartSignedOut()
    {
        Sandbox box;
        auto app = box.start();
        QVERIFY(box.waitForTrace(QStringLiteral("main.run_app")));
        // The list is compared whole, so a missing, extra or reordered step fails. The three init
        // steps must run one after the other, each done before the next starts, and all before
        // main.run_app.
        QCOMPARE(box.traceEvents(),
                 (QStringList{QStringLiteral("main.enter"), QStringLiteral("main.binding_ready"),
                              QStringLiteral("critical_state_init.start"), QStringLiteral("critical_state_init.done"),
                              QStringLiteral("theme_init.start"), QStringLiteral("theme_init.done"),
                              QStringLiteral("diagnostic_log_init.start"), QStringLiteral("diagnostic_log_init.done"),
                              QStringLiteral("main.run_app")}));
        QVERIFY(box.waitForEvent(QStringLiteral("router.navigated")));
        // With fresh folders and no secure store there is no sign-in to restore, so the first
        // route must be the login page.
        QCOMPARE(box.logEvents(QStringLiteral("router.navigated")).first()["data"]["location"], Json("/login"));
        // The logged port must be the sandbox's own, which shows that the client took the
        // command-port option.
        QCOMPARE(box.logEvents(QStringLiteral("app.single_instance.ipc_server_started")).first()["data"]["port"],
                 Json(box.port));
        // The lock lives in the per-user state folder and names this process.
        QVERIFY(box.readFile(box.lockPath()).startsWith("pid=" + QByteArray::number(app->processId())));
        QCOMPARE(app->state(), QProcess::Running);
        stop(*app);
    }

    void secondStartShowsFirst()
    {
        Sandbox box;
        auto first = box.start();
        // The first client must be listening before the second starts; otherwise the second could
        // find nobody to pass its request to.
        QVERIFY(box.waitForEvent(QStringLiteral("app.single_instance.ipc_server_started")));
        auto second = box.start();
        // The second client must end by itself and with success: being blocked by a running
        // instance is a normal outcome, not an error.
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        // The show may be logged after the second process has gone, hence a wait and not a direct
        // check.
        QVERIFY(box.waitForEvent(QStringLiteral("app.single_instance.ipc_show")));
        QCOMPARE(box.logEvents(QStringLiteral("app.single_instance.blocked")).size(), 1);
        const QList<Json> request = box.logEvents(QStringLiteral("app.single_instance.ipc_request"));
        QCOMPARE(request.size(), 1);
        QCOMPARE(request.first()["data"]["success"], Json(true));
        QCOMPARE(request.first()["data"]["response"], Json("ok"));
        // Both clients write to the same trace, so a count of one proves that the second ended
        // before reaching its own window.
        QCOMPARE(box.traceEvents().count(QStringLiteral("main.run_app")), 1);
        QCOMPARE(first->state(), QProcess::Running);
        stop(*first);
    }

    void commandPortInput()
    {
        Sandbox box;
        auto app = box.start();
        QVERIFY(box.waitForEvent(QStringLiteral("app.single_instance.ipc_server_started")));
        // Capitals and a CR LF ending are accepted: "SHOW\r\n" counts as the same command as the
        // "show\n" sent further down.
        QCOMPARE(loopbackExchange(box.port, "SHOW\r\n"), QByteArray("ok\n"));
        QCOMPARE(loopbackExchange(box.port, "hello\n"), QByteArray("ignored\n"));
        QCOMPARE(loopbackExchange(box.port, QByteArray("\x01\x02\xfe\xff", 4)), QByteArray("ignored\n"));
        QCOMPARE(loopbackExchange(box.port, QByteArray(), false), QByteArray());  // silence: closed after 900 ms
        // 4 << 20 is 4 MiB without a line end. The client may answer or close the connection while
        // bytes are still arriving, in which case the answer can be lost, so both results are
        // accepted.
        const QByteArray flood = loopbackExchange(box.port, QByteArray(4 << 20, 'F'));
        QVERIFY(flood == "ignored\n" || flood.isEmpty());
        QVERIFY(box.waitForEvent(QStringLiteral("app.single_instance.ipc_failed")));
        // Still answering, and still one show per "show".
        QCOMPARE(loopbackExchange(box.port, "show\n"), QByteArray("ok\n"));
        // Two shows by now: the "SHOW" at the start and the "show" just sent. The ignored inputs
        // must not have added any.
        QVERIFY(box.waitForEvent(QStringLiteral("app.single_instance.ipc_show"), 2));
        // A connection dropped before any request is noted after all the above.
        const int failures = int(box.logEvents(QStringLiteral("app.single_instance.ipc_failed")).size());
        {
            QTcpSocket dropped;
            dropped.connectToHost(QHostAddress::LocalHost, box.port);
            QVERIFY(dropped.waitForConnected(10000));
            // abort() closes at once without sending anything, unlike an orderly disconnect after
            // a request.
            dropped.abort();
        }
        QVERIFY(box.waitForEvent(QStringLiteral("app.single_instance.ipc_failed"), failures + 1));
        // Checked again once the last failure is logged: the dropped connection must not have
        // caused a third show.
        QCOMPARE(box.logEvents(QStringLiteral("app.single_instance.ipc_show")).size(), 2);
        QCOMPARE(app->state(), QProcess::Running);
        stop(*app);
    }

    void corruptPreferencesAtStart_data()
    {
        // Both rows hold preferences that are not a JSON object: one is valid JSON of the wrong
        // kind, the other is not JSON at all. They differ in whether a snapshot is there to
        // restore from, and the expected detail changes with it.
        QTest::addColumn<QByteArray>("prefs");
        QTest::addColumn<bool>("withSnapshot");
        QTest::addColumn<QString>("detailPrefix");
        QTest::newRow("array, snapshot") << QByteArray("[1,2]") << true << "snapshot:2:";
        // The length is given because the third byte is zero: without it the array would stop
        // after two bytes. Two bytes, the zero and the seven letters make 10.
        QTest::newRow("binary garbage, no snapshot") << QByteArray("\xff\xfe\x00garbage", 10) << false << "empty:";
    }
    void corruptPreferencesAtStart()
    {
        QFETCH(QByteArray, prefs);
        QFETCH(bool, withSnapshot);
        QFETCH(QString, detailPrefix);
        Sandbox box;
        // The bad file must be in place before start(), since the repair happens during start-up.
        box.writeFile(box.prefsPath(), prefs);
        if (withSnapshot)
            box.writeFile(box.support() + QStringLiteral("/critical_state_v1.json"),
                          "{\"version\":1,\"savedAt\":\"2026-01-01T00:00:00.000Z\",\"values\":"
                          "{\"close_preference\":\"minimize\",\"active_connection_mode\":\"proxy\"}}");
        auto app = box.start();
        QVERIFY(box.waitForTrace(QStringLiteral("main.run_app")));
        const QStringList events = box.traceEvents();
        // Index 2 fixes the moment of the repair: after main.enter and main.binding_ready, where
        // an undamaged start has critical_state_init.start. The preferences are thus whole again
        // before the init steps run.
        QCOMPARE(events.at(2).section(QLatin1Char(' '), 0, 0), QStringLiteral("prefs.repaired"));
        QVERIFY2(events.at(2).startsWith(QStringLiteral("prefs.repaired detail=") + detailPrefix), qPrintable(events.at(2)));
        // In both rows the file on disk must be a valid object again, not just the values in
        // memory.
        auto stored = json::parse(box.readFile(box.prefsPath()));
        QVERIFY(stored && stored->is_object());
        if (withSnapshot) {
            // The snapshot stores bare names, while the preferences carry the "vardel." prefix:
            // close_preference comes back as vardel.close_preference.
            QCOMPARE((*stored)["vardel.close_preference"], Json("minimize"));
            QCOMPARE((*stored)["vardel.active_connection_mode"], Json("proxy"));
        }
        stop(*app);
    }

    // A FIFO (or a link to one, or a folder) where a state file should be is
    // never opened: start-up reaches its window within the steps' limits.
    void blockingFilesAtStart_data()
    {
        // Opening a FIFO for reading normally blocks until some process opens its other end, and
        // none ever does here. A client that opened one of these paths in the plain way would
        // hang.
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO at the snapshot") << "snapshot" << "fifo";
        QTest::newRow("link to a FIFO at the snapshot") << "snapshot" << "link";
        QTest::newRow("FIFO at the snapshot's .tmp") << "snapshot.tmp" << "fifo";
        QTest::newRow("FIFO at the preferences") << "prefs" << "fifo";
        QTest::newRow("folder at the preferences") << "prefs" << "folder";
        QTest::newRow("FIFO at the diagnostic log") << "log" << "fifo";
        QTest::newRow("FIFO at the start-up trace") << "trace" << "fifo";
    }
    void blockingFilesAtStart()
    {
        QFETCH(QString, where);
        QFETCH(QString, kind);
        Sandbox box;
        const QString snapshot = box.support() + QStringLiteral("/critical_state_v1.json");
        const QString path = where == "snapshot"     ? snapshot
                             : where == "snapshot.tmp" ? snapshot + QStringLiteral(".tmp")
                             : where == "prefs"        ? box.prefsPath()
                             : where == "log"          ? box.logPath()
                                                       : box.tracePath();
        // mkfifo and link do not create parent folders, so these are made first.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "link") {
            // The FIFO lies outside the client's folders and only the link is at the expected
            // path, so a check of the path's own type without following the link would see no
            // FIFO.
            const QString fifo = box.dir.filePath(QStringLiteral("elsewhere.fifo"));
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            QVERIFY(QFile::link(fifo, path));
        } else {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }
        // The three steps may take 5 + 3 + 3 seconds at most.
        const int limitMs = 11000;
        // What the test reads from here on matters too: opening the FIFO itself would block the
        // test. The trace case therefore looks only at the log, and the other cases only at the
        // trace.
        auto app = box.start();
        if (where == "trace") {
            // Its lines are lost; the log shows the window's first route.
            QVERIFY2(box.waitForEvent(QStringLiteral("router.navigated"), 1, limitMs), app->readAll().constData());
        } else {
            QVERIFY2(box.waitForTrace(QStringLiteral("main.run_app"), 1, limitMs), app->readAll().constData());
            const QStringList events = box.traceEvents();
            // A step must report done even when its file could not be used, so a blocked path
            // costs at most that step's time limit and not the start-up.
            for (const char *step : {"critical_state_init", "theme_init", "diagnostic_log_init"})
                QVERIFY2(events.contains(QLatin1String(step) + QStringLiteral(".done")), qPrintable(events.join(", ")));
        }
        QCOMPARE(app->state(), QProcess::Running);
        stop(*app);
    }

    // The entry point hides credentials in every console line, Qt's own
    // included: its warning quotes a style name given on the command line.
    void consoleLinesHideCredentials()
    {
        const QByteArray uuid = "3f1c2b8e-5d4a-4c6b-9e7f-1a2b3c4d5e6f";
        Sandbox box;
        // The id stands before the "@", where the link carries its credential, while the host and
        // port after it may stay visible. Qt does not know a style of this name and prints the
        // whole text in its warning.
        auto app = box.start({}, {QStringLiteral("-style"), QString::fromLatin1("vless://" + uuid + "@h.example:443")});
        QVERIFY(app->waitForStarted(60000));
        QByteArray output;
        QDeadlineTimer bound(60000);
        // Output arrives in pieces, so it is gathered until the warning shows up. The loop also
        // ends when the client exits or after 60 seconds, and then the checks below decide.
        while (!output.contains("invalid style override") && app->state() != QProcess::NotRunning && !bound.hasExpired()) {
            app->waitForReadyRead(100);
            output += app->readAll();
        }
        stop(*app);
        // The loop may stop in the middle of the warning line; the remainder is collected after
        // the client has ended.
        output += app->readAll();
        QVERIFY2(output.contains("invalid style override 'vless://<credentials>@h.example:443'"), output.constData());
        // Looking for the first eight characters, "3f1c2b8e", also catches an id that was only
        // partly hidden.
        QVERIFY2(!output.contains(uuid.left(8)), output.constData());
    }

    // The shipped program is a Windows GUI program: started from the desktop
    // or at log-on it opens no console window beside the client. The build
    // declares it so on every system; only a Windows build makes use of it.
    void productIsAWindowsGuiProgram()
    {
        // The value comes from the environment the test is run with; if it is absent, the
        // comparison shows "unset" in the failure message.
        QCOMPARE(qEnvironmentVariable("VELINOR_PRODUCT_GUI_PROGRAM", QStringLiteral("unset")), QStringLiteral("1"));
    }

    // Only the client built for tests moves its command port: the shipped one
    // ignores the option and listens on the fixed port.
    void productIgnoresCommandPortOption()
    {
        QVERIFY2(QFile::exists(productBinaryPath()), "VELINOR_PRODUCT_BIN must name the shipped binary");
        // The fixed port is the machine's: no test of another run uses it
        // meanwhile. Held here when free, so that the client under test cannot take it.
        const MachinePortLock fixedPortLock(47685);
        QVERIFY2(fixedPortLock.locked(), "another test run held the fixed command port past the wait");
        QTcpServer fixedPort;
        // The result of listen() does not matter: if it fails because another program holds the
        // port, the client cannot take it either.
        fixedPort.listen(QHostAddress::LocalHost, 47685);
        Sandbox box;
        auto app = box.start({}, {}, productBinaryPath());
        // The client must still reach its window when it cannot open the command port.
        QVERIFY(box.waitForTrace(QStringLiteral("main.run_app")));
        QVERIFY(box.waitForEvent(QStringLiteral("app.single_instance.ipc_server_failed")));
        // The failure must name 47685 and not the sandbox's port, although start() passes the
        // option as usual.
        QCOMPARE(box.logEvents(QStringLiteral("app.single_instance.ipc_server_failed")).first()["data"]["port"],
                 Json(47685));
        QVERIFY(box.logEvents(QStringLiteral("app.single_instance.ipc_server_started")).isEmpty());
        // Nothing may listen on the port the option asked for.
        QCOMPARE(loopbackExchange(box.port, "show\n"), QByteArray("<no connection>"));
        stop(*app);
    }

    void tunWithoutRightsBecomesSystemProxy()
    {
        Sandbox box;
        QStringList wrapper;
        // Root would have the rights this test needs to be absent, so the client is started under
        // another user id. An ordinary user runs it without a wrapper.
        if (::geteuid() == 0) {
            // Run as an unprivileged user in a sandbox that user may write.
            const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv.isEmpty())
                QSKIP("running as root without setpriv");
            // QTemporaryDir creates its folder for the owner alone. In Qt's flags each hex digit
            // is one class of user, so 0x7777 gives read, write and execute to all of them.
            QFile::setPermissions(box.dir.path(), QFileDevice::Permissions(0x7777));
            wrapper = {setpriv, QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                       QStringLiteral("--clear-groups")};
        }
        // Written before the permissions are opened, because this call is what creates the data
        // and support folders.
        box.writeFile(box.prefsPath(), "{\"vardel.active_connection_mode\":\"tun\"}");
        for (const QString &folder : {box.data(), box.support()})
            QFile::setPermissions(folder, QFileDevice::Permissions(0x7777));
        // 0x6666 is read and write for all without execute: the client must be able to replace the
        // stored mode.
        QFile::setPermissions(box.prefsPath(), QFileDevice::Permissions(0x6666));
        auto app = box.start(wrapper);
        QVERIFY2(box.waitForTrace(QStringLiteral("main.run_app")), app->readAll().constData());
        QVERIFY(box.waitForEvent(QStringLiteral("windows.startup.no_admin_mode_fallback")));
        // The fallback must also be saved, not just applied to this run: "tun" in the file has
        // become "systemProxy".
        auto stored = json::parse(box.readFile(box.prefsPath()));
        QVERIFY(stored);
        QCOMPARE((*stored)["vardel.active_connection_mode"], Json("systemProxy"));
        stop(*app);
    }

    void killedInstanceLeavesNoBlockingLock()
    {
        Sandbox box;
        auto first = box.start();
        QVERIFY(box.waitForTrace(QStringLiteral("main.run_app")));
        // kill() sends SIGKILL, which a process cannot handle, so the client has no chance to
        // remove its lock file.
        first->kill();
        QVERIFY(first->waitForFinished(3000));
        QVERIFY(!box.readFile(box.lockPath()).isEmpty());  // the stale file stays behind
        auto second = box.start();
        // The trace still holds the first client's main.run_app, so the second one's start is the
        // second occurrence.
        QVERIFY(box.waitForTrace(QStringLiteral("main.run_app"), 2));
        QCOMPARE(second->state(), QProcess::Running);
        // The stale file must be taken over: it now begins with the pid of the second client.
        QVERIFY(box.readFile(box.lockPath()).startsWith("pid=" + QByteArray::number(second->processId())));
        stop(*second);
    }

    void storedSignIn_data()
    {
        QTest::addColumn<bool>("seedToken");
        QTest::addColumn<QString>("landed");
        // The landing page shows whether the stored sign-in was accepted: with a token the client
        // goes to /vpn, with the user id alone it stays at /login.
        QTest::newRow("token and user id") << true << "/vpn";
        // Without a token the keyring answers "not found": proves the store was really read.
        QTest::newRow("user id only") << false << "/login";
    }
    void storedSignIn()
    {
        QFETCH(bool, seedToken);
        QFETCH(QString, landed);
        // These tools are optional on a machine, so their absence skips the test instead of
        // failing it.
        const QString dbus = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
        const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (dbus.isEmpty() || keyring.isEmpty())
            QSKIP("needs dbus-run-session and gnome-keyring for the Secret Service");
        Sandbox box;
        box.writeFile(box.prefsPath(), "{\"vardel.user_id\":\"77\"}");
        // start() only names the home folder in the environment and does not create it.
        QDir().mkpath(box.dir.filePath(QStringLiteral("home")));
        const QString seed = QStringLiteral(VELINOR_TEST_TOOLS_DIR "/seed_secret");
        // A private session bus and keyring; the token goes in, then the client starts.
        const QString script = QStringLiteral("\"$0\" %1 test-access-token && exec \"$@\"")
                                   .arg(seedToken ? QStringLiteral("velinor.auth.access.v1") : QStringLiteral("unrelated.key"));
        auto app = box.start({dbus, QStringLiteral("--"), QStringLiteral("sh"),
                              QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/support/keyring_session.sh"), QStringLiteral("sh"),
                              QStringLiteral("-c"), script, seed});
        // The bus, the keyring and the seeding all come before the client, hence a far longer
        // limit than the default 10 seconds.
        QVERIFY2(box.waitForEvent(QStringLiteral("router.navigated"), 1, 120000), app->readAll().constData());
        QCOMPARE(box.logEvents(QStringLiteral("router.navigated")).first()["data"]["location"], Json(landed.toStdString()));
        stop(*app);
    }

    void elevatedHandoffWaitsForParent()
    {
        Sandbox box;
        QProcess parent;
        parent.start(QStringLiteral("/bin/sleep"), {QStringLiteral("1")});
        QVERIFY(parent.waitForStarted());
        const qint64 parentPid = parent.processId();
        auto app = box.start({}, {QStringLiteral("--velinor-elevated-handoff=%1").arg(parentPid)});
        QVERIFY(box.waitForEvent(QStringLiteral("windows.elevation.handoff_parent_wait_done")));
        const Json done = box.logEvents(QStringLiteral("windows.elevation.handoff_parent_wait_done")).first();
        QCOMPARE(done["data"]["parentPid"], Json(parentPid));
        // The message is itself JSON text inside a string, so it is searched as text. It must
        // report that the parent exited, which tells this apart from a wait that merely ran out.
        QVERIFY(QString::fromStdString(done["data"]["message"].get<std::string>()).contains(QLatin1String("\"exited\":true")));
        QVERIFY(box.waitForTrace(QStringLiteral("main.run_app")));
        // The window came only after the parent had gone.
        QCOMPARE(parent.state(), QProcess::NotRunning);
        stop(*app);
    }

    void startupTime()
    {
        QList<qint64> times;
        // Each run gets a fresh sandbox, so all five measure a first start with no files present.
        for (int run = 0; run < 5; ++run) {
            Sandbox box;
            auto app = box.start();
            QVERIFY(box.waitForTrace(QStringLiteral("main.run_app")));
            const QList<QByteArray> lines = box.readFile(box.tracePath()).split('\n');
            // These point into the list above, which is constant and outlives them. The leading
            // space in the comparisons makes the event a whole field of the line.
            const QByteArray *enter = nullptr;
            const QByteArray *runApp = nullptr;
            for (const QByteArray &line : lines) {
                if (line.endsWith(" main.enter"))
                    enter = &line;
                if (line.endsWith(" main.run_app"))
                    runApp = &line;
            }
            QVERIFY(enter && runApp);
            times << traceMillis(*runApp) - traceMillis(*enter);
            stop(*app);
        }
        // Sorted for the median: with five runs, index 5 / 2 = 2 is the middle one. For 280, 290,
        // 310, 900 and 2500 ms it is 310, so two slow runs do not fail the test.
        std::sort(times.begin(), times.end());
        QStringList shown;
        for (qint64 t : times)
            shown << QString::number(t);
        qInfo().noquote() << "start-up, main.enter to main.run_app (ms):" << shown.join(QStringLiteral(", "));
        // Generous on a busy shared machine; the target is 300 ms.
        QVERIFY2(times.at(times.size() / 2) < 2000, "median start-up time");
    }
};

VELINOR_TEST_GUILESS(TstVelinorBinary)
#include "tst_velinor_binary.moc"
