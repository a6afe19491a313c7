/*
 * Tests how VpnServiceWindows reacts to what a running engine prints and to its exit, using a
 * scripted fake engine. A test scripts a run, connects, then usually releases the engine's output
 * through go files, so that it arrives at a moment the test picks. Results are read from three
 * places: the callbacks handed to connect, the status and diagnostic signals, and the events in
 * the diagnostic log. Order matters: watchers are attached before connecting, and the process id
 * or attempt is taken while the engine still lives, because both are gone from the service
 * afterwards.
 */
#include "core/clock.h"
#include "platform/sing_box_engine.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_netstat.h"
#include "support/fake_singbox.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

namespace {

// The orchestrator's side of one engine start: what reached each callback.
struct OutputCallbacks {
    // Each list keeps the arrival order, so a test can check both how often a callback ran and
    // that the others stayed silent.
    QList<WindowsProxyChainFailure> failures;
    QList<WindowsProxyConnectionClosed> closes;
    QList<VpnResourcePressureSignal> pressure;

    // The lambdas append through this object's address, so it has to outlive the connection and
    // must not be copied or moved after the connect. The last callback is left empty.
    WindowsEngineCallbacks callbacks()
    {
        return {[this](const WindowsProxyChainFailure &failure) { failures << failure; },
                [this](const WindowsProxyConnectionClosed &closed) { closes << closed; },
                [this](const VpnResourcePressureSignal &signal) { pressure << signal; }, {}};
    }
};

// Records both signals in the order they are emitted. It sees nothing from before its
// construction, so it is made ahead of the connect; the list of statuses then begins with
// "connecting".
struct OutputWatch {
    QStringList statuses;
    QStringList diagnostics;
    // No context object is given, so the lambdas run directly inside the emit and the lists are up
    // to date as soon as the emitting call returns. They write to this object by address, so it
    // must stay where it was built.
    explicit OutputWatch(VpnServiceWindows &windows)
    {
        QObject::connect(&windows, &VpnServiceWindows::statusChanged,
                         [this](VpnStatus status) { statuses << vpnStatusName(status); });
        QObject::connect(&windows, &VpnServiceWindows::diagnosticChanged,
                         [this](const QString &text) { diagnostics << text; });
    }
};

// A line the engine writes `afterMs` after its start (after the go, for a held run).
Json outputLine(int afterMs, const std::string &text, const char *stream = "stderr")
{
    return {{"afterMs", afterMs}, {"stream", stream}, {"text", text}};
}

// Scripts a single run and waits for the connect to finish, returning its result. Nothing here
// holds the run back, so its lines may arrive while the connect is still going on; heldConnect()
// exists for tests that cannot allow that.
bool outputConnect(FakeEngineBench &bench, const Json &run, OutputCallbacks *callbacks = nullptr,
                   const QString &logLevel = QStringLiteral("warn"))
{
    // The script has to be in place before connect, which is what starts the engine.
    bench.engine.script({{"runs", {run}}});
    return awaitValue(bench.windows.connect(bench.document(false, false, logLevel), 12, ConnectionMode::proxy,
                                            callbacks ? callbacks->callbacks() : WindowsEngineCallbacks{}, std::nullopt));
}

// The run's lines and its exit wait for the test's goOn() (lines then come
// their afterMs later): nothing of them races the connect.
bool heldConnect(FakeEngineBench &bench, Json run, OutputCallbacks *callbacks = nullptr)
{
    // The name "output" must match the one in goOn(), or the run would wait without end.
    const std::string go = bench.engine.goFile(QStringLiteral("output")).toStdString();
    if (run.contains("lines")) {
        // Overwrites any whenFile a line already has, so a test that needs separate go files for
        // its lines calls outputConnect() instead.
        for (Json &line : run["lines"])
            line["whenFile"] = go;
    }
    // A run without exitCode gets no exit gate; tests with such a run end the engine themselves
    // through disconnect().
    if (run.contains("exitCode"))
        run["exitWhenFile"] = go;
    return outputConnect(bench, run, callbacks);
}

// One go releases the lines and the exit together, as heldConnect() ties both to the same file.
// The order between them is then up to the script.
void goOn(FakeEngineBench &bench) { bench.engine.go(QStringLiteral("output")); }

// Debug lines the test's console receives.
QStringList g_engineConsoleLines;
// A Qt message handler is a plain function pointer and cannot capture, which is why the lines go
// to a global list. It passes nothing on, so messages stay out of the normal console while it is
// installed.
void keepEngineConsoleLine(QtMsgType, const QMessageLogContext &, const QString &text) { g_engineConsoleLines << text; }

// 36 characters, used both to build the credential line and to search for its remains afterwards.
const QString kSplitUuid = QStringLiteral("d3b07384-d9a7-4c3b-9f3e-1f0e5e1d2c3b");

// The first piece of 8 characters of kSplitUuid found in `text`, or none.
QString splitUuidPieceIn(const QString &text)
{
    // Tries overlapping pieces starting at 0 to 28, so 29 pieces for the 36 characters. A run of 8
    // or more characters in a row is found wherever it starts; shorter remains are not reported.
    for (qsizetype at = 0; at + 8 <= kSplitUuid.size(); ++at)
        if (text.contains(kSplitUuid.mid(at, 8)))
            return kSplitUuid.mid(at, 8);
    return QString();
}

// Picks the payloads of one kind of event in log order. The log is read again on each call, so a
// second call after more output also returns the newer entries.
QList<Json> outputEventData(const QString &event)
{
    QList<Json> out;
    for (const Json &entry : loggedEvents(event))
        out << entry["data"];
    return out;
}

} // namespace

// Each test makes its TestHome first, so it is destroyed last and the service can still log while
// it shuts down.
class TstEngineOutputHandling : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each data row too, and also when a check has failed and returned early, so a
    // delay scale set in one test does not carry over to the next.
    void cleanup() { Clock::resetForTesting(); }

    // The statuses column starts at "connected", since the test drops the leading "connecting". An
    // empty cleanupReason means that no skipped cleanup with an empty or missing reason may be
    // logged.
    void engineEndsWhileConnected_data()
    {
        QTest::addColumn<Json>("run");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QStringList>("diagnostics");
        QTest::addColumn<QString>("cleanupReason");
        const QString connected = QStringLiteral("connected");
        // Lines and the exit come once the test lets the connected engine go.
        QTest::newRow("exit 0") << Json{{"exitCode", 0}}
                                << QStringList{connected, QStringLiteral("disconnected")} << QStringList() << QString();
        // A non-zero code turns the end into an error, and since the engine printed nothing fatal,
        // the diagnostic is made from the code itself.
        QTest::newRow("exit 3") << Json{{"exitCode", 3}}
                                << QStringList{connected, QStringLiteral("error")}
                                << QStringList{QStringLiteral("sing-box exited with code 3")}
                                << QStringLiteral("process_exit_3");
        // Two errors are expected: the fatal line sets the first while the engine still runs, and
        // the exit with code 1 adds the second. The list of diagnostics stays at one entry,
        // because the engine's own line is kept and the exit code text is not put over it.
        QTest::newRow("fatal line, then exit 1")
            << Json{{"lines", {outputLine(0, "FATAL[0001] router: lost the outbound\n")}}, {"exitCode", 1}}
            << QStringList{connected, QStringLiteral("error"), QStringLiteral("error")}
            << QStringList{QStringLiteral("FATAL[0001] router: lost the outbound")} << QStringLiteral("process_exit_1");
    }
    // Lets a connected engine end by itself and checks that everything bound to it ended too: the
    // process, the statistics timer and the socket pressure monitor. The log must hold exactly one
    // exit event, with the status from just before the exit.
    void engineEndsWhileConnected()
    {
        QFETCH(Json, run);
        QFETCH(QStringList, statuses);
        QFETCH(QStringList, diagnostics);
        QFETCH(QString, cleanupReason);
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        OutputWatch watch(bench.windows);
        QVERIFY(heldConnect(bench, run));
        // Taken before the go, because the service clears _process when it handles the exit and
        // the id could not be read after that.
        const qint64 pid = bench.windows._process->pid();
        goOn(bench);
        // A cleared _process shows that the exit has been handled, not just that the engine has
        // died, so the checks below need no waits of their own.
        QTRY_VERIFY_WITH_TIMEOUT(!bench.windows._process, 30000);
        QCOMPARE(watch.statuses.mid(1), statuses);
        QCOMPARE(watch.diagnostics, diagnostics);
        QVERIFY(!isLiveProcess(pid));
        QVERIFY(!bench.windows._statsTimer.isActive());
        QVERIFY(!bench.windows._socketPressureMonitor().isRunning());
        QStringList reasons;
        // An entry without a reason counts as an empty string, so it would make the "exit 0" row
        // fail instead of being passed over.
        for (const Json &data : outputEventData(QStringLiteral("windows.tun.cleanup_skipped")))
            reasons << QString::fromStdString(data.value("reason", std::string()));
        QCOMPARE(reasons.contains(cleanupReason), !cleanupReason.isEmpty());
        const QList<Json> exits = outputEventData(QStringLiteral("windows.sing_box.process.exit"));
        QCOMPARE(exits.size(), 1);
        // More than two expected statuses marks the fatal line row: there the status was already
        // "error" when the exit came, while the other rows exit from "connected". The same test
        // decides whether an exit_after_diagnostic event is due.
        QCOMPARE(exits[0]["statusAtExit"], statuses.size() > 2 ? Json("error") : Json("connected"));
        QCOMPARE(outputEventData(QStringLiteral("windows.sing_box.exit_after_diagnostic")).size(), statuses.size() > 2 ? 1 : 0);
    }

    // A diagnostic belongs to the attempt that caused it. If the first attempt's text still
    // counted in the second, the exit with code 3 would be taken as already explained and its own
    // text would be missing.
    void exitCodeTextAfterAnEarlierAttemptsDiagnostic()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        OutputWatch watch(bench.windows);
        // Makes the configuration check fail, so the connect returns false and leaves one
        // diagnostic behind.
        bench.engine.script({{"check", {{"exitCode", 1}, {"stderr", "FATAL[0000] decode config: broken\n"}}}});
        QVERIFY(!awaitValue(bench.windows.connect(bench.document(), 1, ConnectionMode::proxy, {}, std::nullopt)));
        QCOMPARE(watch.diagnostics.size(), 1);

        // The new script has no failing check, so this attempt gets as far as a running engine.
        QVERIFY(heldConnect(bench, {{"exitCode", 3}}));
        goOn(bench);
        QTRY_VERIFY_WITH_TIMEOUT(!bench.windows._process, 30000);
        // The watch spans both attempts, so the list still begins with the first one's text; the
        // last entry is the one of interest.
        QCOMPARE(watch.diagnostics.last(), QStringLiteral("sing-box exited with code 3"));
        QVERIFY(outputEventData(QStringLiteral("windows.sing_box.exit_after_diagnostic")).isEmpty());
    }

    // A fatal line alone changes the status and the diagnostic but does not stop the process.
    // Stopping it is left to the exit or to disconnect().
    void fatalLineWhileConnectedLeavesTheEngineRunning()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        OutputWatch watch(bench.windows);
        // The blanks around the line are there to show that the diagnostic is trimmed. No exitCode
        // is given, so the engine goes on running after the line.
        QVERIFY(heldConnect(bench, {{"lines", {outputLine(0, "  FATAL[0001] dns: fatal lookup error  \n")}}}));
        goOn(bench);
        QTRY_VERIFY_WITH_TIMEOUT(!watch.diagnostics.isEmpty(), 30000);
        QCOMPARE(watch.diagnostics, QStringList{QStringLiteral("FATAL[0001] dns: fatal lookup error")});
        QCOMPARE(watch.statuses.last(), QStringLiteral("error"));
        QVERIFY(bench.windows._process && isLiveProcess(bench.windows._process->pid()));
        // Ends the engine, which is still alive here, before the bench goes away.
        awaitValue(bench.windows.disconnect());
    }

    // Both rows write the same close line; the single added word WSAENOBUFS sends it down a
    // different path, to a pressure signal in place of a close and a failure.
    void socketExhaustionWithACloseLine_data()
    {
        QTest::addColumn<bool>("exhausted");
        QTest::newRow("close line") << false;
        QTest::newRow("close line with WSAENOBUFS") << true;
    }
    // Follows one connection from its opening lines to its close. The close line names neither the
    // target nor the outbound, so a correct result shows that the service remembered both under
    // the connection id 77.
    void socketExhaustionWithACloseLine()
    {
        QFETCH(bool, exhausted);
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeNetstat netstat;
        FakeEngineBench bench;
        OutputCallbacks seen;
        // Gives connection 77 its target, example.com:443, and its outbound, proxy. The close line
        // must come after these for the two to be known.
        const std::string opened = "INFO[0001] [77 0ms] inbound/mixed[mixed-in]: inbound connection to example.com:443\n"
                                   "INFO[0001] [77 1ms] outbound/vless[proxy]: outbound connection to example.com:443\n";
        std::string closed = "ERROR[0002] [77 5.2s] inbound/mixed[mixed-in]: connection upload closed: write tcp "
                             "127.0.0.1:50000->203.0.113.10:443: wsasend: An existing connection was forcibly closed by "
                             "the remote host.";
        if (exhausted)
            closed += " WSAENOBUFS";
        QVERIFY(heldConnect(bench, {{"lines", {outputLine(0, opened), outputLine(300, closed + "\n")}}}, &seen));
        // The answer needs the engine's process id, so it can be set only after the connect, and
        // it must be ready before the go, because the exhaustion line makes the service count
        // sockets.
        netstat.answer(FakeNetstat::listing(bench.windows._process->pid(), 3, 1));
        goOn(bench);

        // Waits for the logged line first, with the long limit that a slow start of the output may
        // need; the callbacks then get a shorter one.
        QTRY_VERIFY_WITH_TIMEOUT(!loggedEvents(QStringLiteral("windows.sing_box.stderr")).isEmpty(), 30000);
        // Running out of socket buffers is a local problem, so it must be reported as pressure
        // alone. A close or a failure as well would put the blame on the proxy.
        if (exhausted) {
            QTRY_COMPARE_WITH_TIMEOUT(seen.pressure.size(), 1, 5000);
            QVERIFY(seen.pressure[0].hard);
            QCOMPARE(seen.pressure[0].source, QStringLiteral("wsaenobufs_log"));
            QCOMPARE(seen.pressure[0].closeWaitSockets, 1);
            QVERIFY(seen.closes.isEmpty());
            QVERIFY(seen.failures.isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(seen.closes.size(), 1, 5000);
            // Compares the whole object, so a field added to toJson() has to be added here too.
            QCOMPARE(seen.closes[0].toJson(),
                     (Json{{"connectionId", "77"},
                           {"target", "example.com:443"},
                           {"outbound", "proxy"},
                           {"proxyEndpoint", "203.0.113.10:443"},
                           {"closedKind", "connection_upload_closed"},
                           {"reason", "write tcp 127.0.0.1:50000->203.0.113.10:443: wsasend: An existing connection was "
                                      "forcibly closed by the remote host."},
                           {"duration", "5.2s"}}));
            // The same close line also yields one failure, whose outbound carries the suffix
            // "-transport", unlike the plain "proxy" in the close itself.
            QCOMPARE(seen.failures.size(), 1);
            QCOMPARE(seen.failures[0].outbound, QStringLiteral("proxy-transport"));
            QCOMPARE(seen.failures[0].proxyEndpoint, QStringLiteral("203.0.113.10:443"));
            QVERIFY(seen.pressure.isEmpty());
            QCOMPARE(outputEventData(QStringLiteral("windows.proxy_chain.connection_closed")).size(), 1);
        }
        awaitValue(bench.windows.disconnect());
    }

    // Repeats are thinned out in the log but not in the callbacks: three equal timeout lines must
    // still give three failures, since whoever receives them needs the true number.
    void timeoutLinesBecomeChainFailures()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        OutputCallbacks seen;
        const std::string line = "ERROR[0003] [555 10.0s] outbound/vless[proxy]: open connection to example.com:443 "
                                 "using outbound/vless[proxy]: dial tcp 203.0.113.10:443: i/o timeout\n";
        QVERIFY(heldConnect(bench, {{"lines", {outputLine(0, line), outputLine(200, line), outputLine(400, line)}}}, &seen));
        goOn(bench);
        QTRY_COMPARE_WITH_TIMEOUT(seen.failures.size(), 3, 30000);
        QCOMPARE(seen.failures[0].toJson(), (Json{{"target", "transport:203.0.113.10:443"},
                                                  {"outbound", "proxy"},
                                                  {"proxyEndpoint", "203.0.113.10:443"},
                                                  {"reason", "i/o timeout"},
                                                  {"connectionId", "555"}}));
        // The first is written; the second repeat is only counted.
        QCOMPARE(outputEventData(QStringLiteral("windows.sing_box.stderr")).size(), 1);
        // The signature holds the kind, endpoint and reason but no connection id or target, so
        // timeouts of different connections to one proxy count as repeats of each other.
        QCOMPARE(outputEventData(QStringLiteral("windows.sing_box.stderr"))[0]["signature"],
                 Json("dial_tcp:203.0.113.10:443:i/o timeout"));
        // The second line is logged as suppressed with a repeatCount of 2; the third is counted
        // without an entry.
        const QList<Json> suppressed = outputEventData(QStringLiteral("windows.sing_box.important_suppressed"));
        QCOMPARE(suppressed.size(), 1);
        QCOMPARE(suppressed[0]["repeatCount"], Json(2));
        QCOMPARE(outputEventData(QStringLiteral("windows.proxy_chain.failure")).size(), 3);
        awaitValue(bench.windows.disconnect());
    }

    // Calls onOutput() directly instead of going through the process, so each call is exactly one
    // chunk and the counts can be checked to the last one.
    void suppressedCounts()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        QVERIFY(heldConnect(bench, {{"exitCode", 0}}));
        // Chunks are taken only for the current attempt, so its token has to be passed along.
        const auto attempt = bench.windows._currentAttempt;
        for (int i = 0; i < 1000; ++i)
            bench.windows.onOutput(attempt, QStringLiteral("stdout"), QStringLiteral("debug: queue %1\n").arg(i));
        for (int i = 0; i < 500; ++i)
            bench.windows.onOutput(attempt, QStringLiteral("stderr"),
                                   QStringLiteral("ERROR dial tcp 192.0.2.9:443: connection refused\n"));

        QList<Json> counts;
        for (const Json &data : outputEventData(QStringLiteral("windows.sing_box.output_suppressed")))
            counts << data["suppressedChunks"];
        // Ordinary output is announced at the first suppressed chunk and then at every 500th,
        // which for 1000 lines gives 1, 500 and 1000.
        QCOMPARE(counts, (QList<Json>{1, 500, 1000}));
        QList<Json> written;
        // An entry without a repeatCount is taken as the first occurrence.
        for (const Json &data : outputEventData(QStringLiteral("windows.sing_box.stderr")))
            written << data.value("repeatCount", Json(1));
        // An important line is written at its 1st, 10th and 50th occurrence and then at every
        // 50th: 12 entries for 500 lines.
        QCOMPARE(written, (QList<Json>{1, 10, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500}));
        QList<Json> repeats;
        for (const Json &data : outputEventData(QStringLiteral("windows.sing_box.important_suppressed")))
            repeats << data["repeatCount"];
        // 500 is written, so only the second repeat is counted aloud.
        QCOMPARE(repeats, QList<Json>{2});

        // The engine's own end: one summary of everything counted.
        goOn(bench);
        QTRY_VERIFY_WITH_TIMEOUT(!bench.windows._process, 30000);
        const QList<Json> summary = outputEventData(QStringLiteral("windows.sing_box.output_suppressed"));
        // The summary is written at the exit and so comes after the three running notes read
        // above.
        QCOMPARE(summary.last()["source"], Json("summary"));
        QCOMPARE(summary.last()["stdoutChunks"], Json(1000));
        // 500 lines less the 12 that were written. The signature count in the next check stays at
        // 500, because it includes the written ones.
        QCOMPARE(summary.last()["stderrChunks"], Json(488));
        QCOMPARE(summary.last()["importantSignatures"], (Json{{"dial_tcp:192.0.2.9:443:connection refused", 500}}));
    }

    // Output and exits can still arrive from an engine that has been replaced or stopped. The
    // attempt token tells them apart, and a stale one must leave status, diagnostic and log
    // untouched.
    void chunksOfAnOlderEngineChangeNothing()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        OutputWatch watch(bench.windows);
        QVERIFY(outputConnect(bench, Json::object()));
        // Kept from before the disconnect, so that it names an attempt that is over by the time it
        // is used.
        const auto attempt = bench.windows._currentAttempt;
        awaitValue(bench.windows.disconnect());
        // The baselines are taken after the disconnect, which adds statuses and log entries of its
        // own.
        const qsizetype statuses = watch.statuses.size();
        const qsizetype lines = loggedEvents().size();
        // A fatal line and a non-zero exit would both set an error if they came from the current
        // attempt.
        bench.windows.onOutput(attempt, QStringLiteral("stderr"), QStringLiteral("FATAL[0009] gone\n"));
        bench.windows._onEngineExit(attempt, 3);
        QCOMPARE(watch.statuses.size(), statuses);
        QVERIFY(watch.diagnostics.isEmpty());
        QCOMPARE(loggedEvents().size(), lines);
    }

    // The line that tells the engine has started is printed twice but may be logged once. The run
    // is not held back, because this output belongs to the start itself.
    void startupSignalOnce()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        // The 400 digits push the line past the 240 limit, and the run of spaces and the tab stand
        // early enough to survive the cut, so both the shortening and the joining of blanks are
        // put to use.
        const std::string started = QStringLiteral("INFO[0000] sing-box   started\t(%1s)\n")
                                        .arg(QString(400, QLatin1Char('1')))
                                        .toStdString();
        QVERIFY(outputConnect(bench, {{"lines", {outputLine(0, started), outputLine(100, started)}}}, nullptr,
                              QStringLiteral("info")));
        const QList<Json> seen = outputEventData(QStringLiteral("windows.startup_signal.seen"));
        QCOMPARE(seen.size(), 1);
        QVERIFY(seen[0]["sample"].get<std::string>().size() <= 240);
        QVERIFY(!QString::fromStdString(seen[0]["sample"].get<std::string>()).contains(QLatin1String("  ")));
        awaitValue(bench.windows.disconnect());
    }

    // Output that is hard to decode or to split into lines. None of it may change the status or
    // produce a diagnostic.
    void awkwardOutputLeavesTheConnectionAlone_data()
    {
        QTest::addColumn<Json>("lines");
        QByteArray noise(64 * 1024, Qt::Uninitialized);
        // The fixed seed gives the same bytes on each run, so a failure can be repeated. They are
        // sent as base64, since JSON text cannot carry arbitrary bytes.
        QRandomGenerator generator(20);
        for (char &byte : noise)
            byte = char(generator.bounded(256));
        // "ошибка" split inside its third letter.
        const QByteArray word = QStringLiteral("WARN[0001] ошибка соединения\n").toUtf8();
        QTest::newRow("a character split between writes")
            << Json{{{"afterMs", 800}, {"base64", word.left(15).toBase64().toStdString()}},
                    {{"afterMs", 900}, {"base64", word.mid(15).toBase64().toStdString()}}};
        QTest::newRow("binary noise") << Json{{{"afterMs", 800}, {"stream", "stdout"}, {"base64", noise.toBase64().toStdString()}}};
        // 4096 characters written 1024 times give the 4 MiB. No line ever ends, so the reader
        // cannot wait for a line break to let go of the data.
        QTest::newRow("4 MiB without a line break")
            << Json{{{"afterMs", 800}, {"stream", "stdout"}, {"text", std::string(4096, 'x')}, {"repeat", 1024}}};
    }
    void awkwardOutputLeavesTheConnectionAlone()
    {
        QFETCH(Json, lines);
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        OutputWatch watch(bench.windows);
        QVERIFY(heldConnect(bench, {{"lines", lines}, {"exitCode", 0}}));
        goOn(bench);
        QTRY_VERIFY_WITH_TIMEOUT(!bench.windows._process, 30000);
        // The full list of statuses: the exit with code 0 must look like any clean end, whatever
        // was printed before it.
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected"),
                                              QStringLiteral("disconnected")}));
        QVERIFY(watch.diagnostics.isEmpty());
        QVERIFY(!home.diagnosticLog().contains("\xEF\xBF\xBD"));  // no character lost at a chunk border
        // Reads of warning text are logged, not counted: whether the split line
        // is one read or two depends on how soon the client reads.
        if (QByteArray(QTest::currentDataTag()) != "a character split between writes") {
            // The noise and the long line are not important output, so they must turn up in the
            // suppressed counts.
            const QList<Json> summary = outputEventData(QStringLiteral("windows.sing_box.output_suppressed"));
            QVERIFY(!summary.isEmpty());
        }
    }

    // A credential line that the engine writes in two writes, split inside
    // the UUID, the second only once the client has read the first: it is
    // logged, shown and exported whole and redacted. No piece of 8 characters
    // of the UUID reaches the log file, the report or the console.
    void credentialLineSplitBetweenReads_data()
    {
        // The UUID fills positions 8 to 43 of the line. A split at 18 leaves 10 of its characters
        // in the first write and 26 in the second, a split at 30 leaves 22 and 14. Either half on
        // its own would thus show a piece of 8, if it were handled before the line was complete.
        QTest::addColumn<int>("splitAt");
        QTest::addColumn<QString>("stream");
        QTest::newRow("after 18, stderr") << 18 << QStringLiteral("stderr");
        QTest::newRow("after 30, stderr") << 30 << QStringLiteral("stderr");
        QTest::newRow("after 18, stdout") << 18 << QStringLiteral("stdout");
        QTest::newRow("after 30, stdout") << 30 << QStringLiteral("stdout");
    }
    void credentialLineSplitBetweenReads()
    {
        QFETCH(int, splitAt);
        QFETCH(QString, stream);
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        OutputWatch watch(bench.windows);
        const QString line = QStringLiteral("vless://") + kSplitUuid
            + QStringLiteral("@h.example:443?security=reality&pbk=PbK9xQw&sid=5a6b7c8d FATAL[0042] dial: i/o timeout");
        // The two writes need a go file each, so the first can be seen to arrive before the second
        // is sent.
        const std::string first = bench.engine.goFile(QStringLiteral("first")).toStdString();
        const std::string second = bench.engine.goFile(QStringLiteral("second")).toStdString();
        const Json run{{"lines",
                        {{{"afterMs", 0}, {"stream", stream.toStdString()}, {"whenFile", first},
                          {"text", line.left(splitAt).toStdString()}},
                         {{"afterMs", 0}, {"stream", stream.toStdString()}, {"whenFile", second},
                          {"text", (line.mid(splitAt) + u'\n').toStdString()}}}}};
        QVERIFY(outputConnect(bench, run));
        // The list is global and still holds what the previous row left there.
        g_engineConsoleLines.clear();
        const QtMessageHandler before = qInstallMessageHandler(keepEngineConsoleLine);
        // Puts the old handler back on each way out, including the early return of a failed check.
        const auto restore = qScopeGuard([before] { qInstallMessageHandler(before); });

        bench.engine.go(QStringLiteral("first"));
        const QProcess::ProcessChannel channel =
            stream == QLatin1String("stdout") ? QProcess::StandardOutput : QProcess::StandardError;
        // The client has read the first write: the line waits unfinished.
        QTRY_COMPARE_WITH_TIMEOUT(bench.windows._process ? bench.windows._process->unfinishedLineLength(channel) : -1,
                                  qsizetype(splitAt), 30000);
        // The half line must not have been shown while it waits for its end.
        QVERIFY(watch.diagnostics.isEmpty());
        bench.engine.go(QStringLiteral("second"));
        QTRY_COMPARE_WITH_TIMEOUT(watch.diagnostics.size(), 1, 30000);

        // The expected text comes from the product's own redaction, applied to the whole line. The
        // next check makes sure that it really hid something; without it, a redaction that did
        // nothing would pass the comparisons.
        const QString redacted = DiagnosticLogService::_redactString(line);
        QVERIFY(redacted.startsWith(QLatin1String("vless://<credentials>@h.example:443")));
        QCOMPARE(watch.diagnostics, QStringList{redacted});
        const QList<Json> logged = outputEventData(QStringLiteral("windows.sing_box.") + stream);
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged[0]["message"], Json(redacted.toStdString()));
        QVERIFY(g_engineConsoleLines.contains(QStringLiteral("SB: ") + redacted));
        for (const QString &shown : std::as_const(g_engineConsoleLines))
            QVERIFY2(splitUuidPieceIn(shown).isEmpty(), qPrintable(shown));
        const QString log = QString::fromUtf8(home.diagnosticLog());
        QVERIFY2(splitUuidPieceIn(log).isEmpty(), qPrintable(splitUuidPieceIn(log)));
        QVERIFY(!log.contains(QLatin1String("PbK9xQw")));
        // The report is a separate way out of the program, so it is searched on its own and must
        // hold the redacted line as well.
        const QString report = QString::fromUtf8(home.readFile(QCoro::waitFor(DiagnosticLogService::instance().exportReport())));
        QVERIFY(report.contains(redacted));
        QVERIFY2(splitUuidPieceIn(report).isEmpty(), qPrintable(splitUuidPieceIn(report)));
        awaitValue(bench.windows.disconnect());
    }

    // Blank text is ignored altogether: no signal, and the stored diagnostic stays unset. Other
    // text is trimmed before it is cut, so 2 blanks and 1000 letters give 900 letters, not 898.
    void diagnosticTexts()
    {
        TestHome home;
        VpnServiceWindows windows;
        OutputWatch watch(windows);
        windows._setDiagnostic(QStringLiteral(" \n\t "));
        QVERIFY(watch.diagnostics.isEmpty());
        QVERIFY(!windows._lastDiagnostic);
        windows._setDiagnostic(QStringLiteral("  ") + QString(1000, QLatin1Char('d')));
        QCOMPARE(watch.diagnostics, QStringList{QString(900, QLatin1Char('d'))});
        QCOMPARE(windows._lastDiagnostic, std::optional<QString>(QString(900, QLatin1Char('d'))));
    }

    // The 900-unit cut never leaves half a pair behind: text ending in one
    // was once logged with every secret in it, since redaction refused it.
    void diagnosticCutKeepsPairs_data()
    {
        // The cut falls before unit 900. A pair at 899 and 900 would be halved, so the text ends
        // at 899. A pair at 898 and 899 just fits, and one that starts at 900 is left out whole,
        // so both of those keep 900 units.
        QTest::addColumn<int>("flagAt"); // UTF-16 unit where a two-unit flag starts
        QTest::addColumn<int>("kept");
        QTest::newRow("pair across the cut") << 899 << 899;
        QTest::newRow("pair before the cut") << 898 << 900;
        QTest::newRow("pair after the cut") << 900 << 900;
    }
    // Puts a flag at an exact place in the redacted text and checks both the length kept and that
    // no secret reached the log.
    void diagnosticCutKeepsPairs()
    {
        QFETCH(int, flagAt);
        QFETCH(int, kept);
        TestHome home;
        VpnServiceWindows windows;
        OutputWatch watch(windows);
        const QString head = QStringLiteral("FATAL dial vless://d3b07384-d9a7-4c3b-9f3e-1f0e5e1d2c3b@h.example:443"
                                            "?pbk=PBKsecret9&sid=SIDsecret7 password=PWsecret5 ");
        // The text is redacted before it is cut: the flag stands at flagAt of the redacted text.
        const QString flag = QStringLiteral("\U0001F1EB\U0001F1EE");
        // The filler is sized from the redacted head, not the raw one, because redaction changes
        // its length. This needs the redacted head to be shorter than flagAt.
        QString text = head + QString(flagAt - DiagnosticLogService::_redactString(head).size(), QLatin1Char('x')) + flag;
        text += QString(1000 - text.size(), QLatin1Char('y'));
        const QString redacted = DiagnosticLogService::_redactString(text);
        // Checks the filler arithmetic itself, so a change in the redaction shows up here and not
        // as a puzzling cut further down.
        QCOMPARE(redacted.indexOf(flag), qsizetype(flagAt));
        QVERIFY(redacted.size() > 902);
        windows._setDiagnostic(text);
        QCOMPARE(watch.diagnostics, QStringList{redacted.left(kept)});
        const QByteArray log = home.diagnosticLog();
        for (const char *secret : {"d3b07384", "PBKsecret9", "SIDsecret7", "PWsecret5"})
            QVERIFY2(!log.contains(secret), log.constData());
    }
};

VELINOR_TEST_GUILESS(TstEngineOutputHandling)
#include "tst_engine_output_handling.moc"
