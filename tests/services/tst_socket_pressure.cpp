/*
 * Checks how socket pressure is recognised from netstat counts and when a repair may follow. The
 * detector, the repair policy, the log matcher and the parser are fed table rows directly, with
 * times counted from one fixed moment. The monitor tests put a FakeNetstat behind the sampling
 * code and judge it by the signals it hands out, the calls netstat noted and the events logged.
 * There the monitor is declared after the home and the fake, so it is destroyed before them.
 */
#include "core/clock.h"
#include "services/vpn_resource_pressure.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_netstat.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QCoreApplication>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>
#include <cerrno>
#include <limits>
#include <signal.h>

namespace {

// The netstat rows written out in netstatLines_data carry this number as the text 4242, so both
// have to change together.
constexpr qint64 kPid = 4242;
// 2023-11-14T22:13:20 UTC in milliseconds. The ages in the tables are taken from it, so the
// verdicts do not depend on when the test runs.
const QDateTime kNow = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);

// A negative argument gives a moment after kNow, which the rows "in the future" rely on.
QDateTime secondsBefore(qint64 seconds) { return kNow.addSecs(-seconds); }

// Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
// waited for still exists as a zombie, so true means killed and reaped. A failure other than
// ESRCH, such as EPERM, means that the process is there.
bool processGone(qint64 pid) { return ::kill(pid_t(pid), 0) == -1 && errno == ESRCH; }

// A monitor over a pid and a connected flag the test changes.
struct Monitored {
    // The monitor's lambdas read these fields through this, so a change in a test counts from the
    // monitor's next look. For the same reason the struct must stay where it was built: a copy's
    // lambdas would still read the source object.
    qint64 pid = kPid;
    bool connected = true;
    // Declared before the monitor, so that it exists before the monitor can signal and outlives
    // it. The underscore is needed because Qt defines signals as a macro.
    QList<VpnResourcePressureSignal> signals_;
    SocketPressureMonitor monitor{[this] { return pid; }, [this] { return connected; },
                                  [this](const VpnResourcePressureSignal &signal) { signals_ << signal; }};

    // Returns when the sample has ended, so a test can check signals, calls and log on the next
    // line.
    void sample(const QString &source, bool hard = false) { awaitValue(monitor.sample(source, hard)); }
};

// The answers of the detector as the monitor logged them, in log order, one for each snapshot
// event. Samples that were dropped or failed leave no entry here.
QList<bool> confirmations()
{
    QList<bool> out;
    for (const Json &event : loggedEvents(QStringLiteral("windows.socket_pressure.snapshot")))
        out << event["data"]["confirmed"].get<bool>();
    return out;
}

} // namespace

class TstSocketPressure : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Samples as "<closeWait>@<seconds>" or "hard@<seconds>"; the answers as T and F.
    void detector_data()
    {
        QTest::addColumn<QString>("samples");
        QTest::addColumn<QString>("answers");
        // The sample at 0 s becomes the reference, the one at 300 s confirms it, and the one at
        // 600 s stays silent as the pressure is already reported. The 10 at 900 s clears that, so
        // 1200 s is a new reference and 1500 s confirms again.
        QTest::newRow("40, 40 300 s apart, 40 again, 10 clears, 40 and 40 again")
            << QStringLiteral("40@0 40@300 40@600 10@900 40@1200 40@1500") << QStringLiteral("FTFFFT");
        // 601 s is too late to confirm the sample at 0 s but replaces it as the reference. The
        // sample at 1000 s is 399 s after the new one and confirms.
        QTest::newRow("601 s later: the new reference") << QStringLiteral("40@0 40@601 40@1000") << QStringLiteral("FFT");
        QTest::newRow("600 s exactly") << QStringLiteral("40@0 40@600") << QStringLiteral("FT");
        // A gap of zero lies within the window, so two samples at one moment are enough.
        QTest::newRow("the same moment") << QStringLiteral("40@0 40@0") << QStringLiteral("FT");
        // The sample at 50 s lies before the reference at 100 s: it confirms nothing and takes its
        // place. That is why 60 s, still before 100 s, confirms.
        QTest::newRow("earlier than the reference") << QStringLiteral("40@100 40@50 40@60") << QStringLiteral("FFT");
        // The limit is 32 close-wait sockets. The 31 at 10 s drops the reference from 0 s,
        // otherwise the 32 at 20 s would already confirm.
        QTest::newRow("31 clears, 32 counts") << QStringLiteral("32@0 31@10 32@20 32@30") << QStringLiteral("FFFT");
        // The second hard sample is silent and, though it carries a count of 0, clears nothing.
        // The periodic 10 at 30 s does clear, so the hard sample at 40 s answers again.
        QTest::newRow("hard once per clear") << QStringLiteral("hard@0 hard@10 40@20 10@30 hard@40")
                                             << QStringLiteral("TFFFT");
        // Periodic and hard confirmations are kept apart: the one reported at 300 s does not use
        // up the hard one at 310 s.
        QTest::newRow("periodic pressure, then a hard one") << QStringLiteral("40@0 40@300 hard@310 hard@320")
                                                            << QStringLiteral("FTTF");
    }
    void detector()
    {
        QFETCH(QString, samples);
        QFETCH(QString, answers);
        // One detector serves the whole row, because each answer depends on the samples before it.
        WindowsSocketPressureDetector detector;
        QString got;
        for (const QString &sample : samples.split(QLatin1Char(' '))) {
            const QStringList parts = sample.split(QLatin1Char('@'));
            const bool hard = parts[0] == QLatin1String("hard");
            const QDateTime at = kNow.addSecs(parts[1].toLongLong());
            // A hard sample is recorded with a count of 0, far below 32, so a T for it can come
            // from the hard flag alone.
            got += detector.record(hard ? 0 : parts[0].toInt(), hard, at) ? QLatin1Char('T') : QLatin1Char('F');
        }
        QCOMPARE(got, answers);
        detector.clear();
        QVERIFY(!detector.lastObservedAt() && !detector.softConfirmed() && !detector.hardConfirmed());
    }

    void canRepair_data()
    {
        // The first row meets every condition. The refusing rows depart from it in the condition
        // their name tells, so a failing row points to one rule. Limits come as pairs, the last
        // accepted value and the next one after it.
        QTest::addColumn<bool>("hard");
        QTest::addColumn<qint64>("signalAge");  // seconds; negative: in the future
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<qint64>("trafficAge");  // seconds; INT64_MIN: no sample
        QTest::addColumn<double>("rate");
        QTest::addColumn<QList<qint64>>("repairAges");  // minutes; negative: in the future
        QTest::addColumn<bool>("expected");
        const QList<qint64> none;
        QTest::newRow("all holds") << true << qint64(5) << true << false << qint64(2) << 1000.0 << none << true;
        QTest::newRow("a soft signal") << false << qint64(5) << true << false << qint64(2) << 1000.0 << none << false;
        QTest::newRow("signal 60 s old") << true << qint64(60) << true << false << qint64(2) << 1000.0 << none << true;
        QTest::newRow("signal 61 s old") << true << qint64(61) << true << false << qint64(2) << 1000.0 << none << false;
        QTest::newRow("signal from the future") << true << qint64(-1) << true << false << qint64(2) << 1000.0 << none << false;
        QTest::newRow("not connected") << true << qint64(5) << false << false << qint64(2) << 1000.0 << none << false;
        QTest::newRow("busy") << true << qint64(5) << true << true << qint64(2) << 1000.0 << none << false;
        // The rate of 0 is within the limit, so the refusal comes from the missing sample and not
        // from the traffic.
        QTest::newRow("no traffic sample") << true << qint64(5) << true << false << std::numeric_limits<qint64>::min() << 0.0
                                           << none << false;
        QTest::newRow("traffic 15 s old") << true << qint64(5) << true << false << qint64(15) << 1000.0 << none << true;
        QTest::newRow("traffic 16 s old") << true << qint64(5) << true << false << qint64(16) << 1000.0 << none << false;
        QTest::newRow("traffic from the future") << true << qint64(5) << true << false << qint64(-1) << 1000.0 << none << false;
        // The rate is an upper bound: heavy traffic speaks against a repair. 131,072 itself is
        // still accepted.
        QTest::newRow("131,072 B/s") << true << qint64(5) << true << false << qint64(2) << 131072.0 << none << true;
        QTest::newRow("131,073 B/s") << true << qint64(5) << true << false << qint64(2) << 131073.0 << none << false;
        QTest::newRow("a repair 29 min ago") << true << qint64(5) << true << false << qint64(2) << 1000.0
                                             << QList<qint64>{29} << false;
        QTest::newRow("a repair 30 min ago") << true << qint64(5) << true << false << qint64(2) << 1000.0
                                             << QList<qint64>{30} << true;
        // A single repair within the last day does not refuse another once the 30 minutes are
        // over.
        QTest::newRow("a repair 2 h ago") << true << qint64(5) << true << false << qint64(2) << 1000.0
                                          << QList<qint64>{120} << true;
        // 180 and 1440 minutes both fall within the day, its far end included, and two repairs use
        // it up. In the next row the older one is 1441 minutes old and no longer counts, which
        // leaves one.
        QTest::newRow("two repairs within 24 h") << true << qint64(5) << true << false << qint64(2) << 1000.0
                                                 << QList<qint64>{180, 24 * 60} << false;
        QTest::newRow("two repairs, one a day and a minute ago") << true << qint64(5) << true << false << qint64(2) << 1000.0
                                                                 << QList<qint64>{180, 24 * 60 + 1} << true;
        QTest::newRow("a repair in the future") << true << qint64(5) << true << false << qint64(2) << 1000.0
                                                << QList<qint64>{-1} << false;
        // The repair ahead of time refuses wherever it stands in the list. Here the last entry is
        // some nine and a half years old, so a look at that entry alone would allow the repair.
        QTest::newRow("a repair years ago and one in the future") << true << qint64(5) << true << false << qint64(2) << 1000.0
                                                                  << QList<qint64>{-600, 5'000'000} << false;
    }
    void canRepair()
    {
        QFETCH(bool, hard);
        QFETCH(qint64, signalAge);
        QFETCH(bool, connected);
        QFETCH(bool, busy);
        QFETCH(qint64, trafficAge);
        QFETCH(double, rate);
        QFETCH(QList<qint64>, repairAges);
        QFETCH(bool, expected);
        VpnResourcePressureSignal signal;
        signal.hard = hard;
        signal.source = hard ? QStringLiteral("wsaenobufs_log") : QStringLiteral("periodic");
        signal.observedAt = secondsBefore(signalAge);
        QList<QDateTime> repairs;
        for (qint64 minutes : repairAges)
            repairs << secondsBefore(minutes * 60);
        // The smallest qint64 marks "no sample" and must not reach secondsBefore, as negating it
        // overflows. The conditional evaluates only the branch it takes.
        const std::optional<QDateTime> traffic =
            trafficAge == std::numeric_limits<qint64>::min() ? std::nullopt : std::optional(secondsBefore(trafficAge));
        // The current time is passed in, so this test needs no change to Clock.
        QCOMPARE(VpnResourcePressurePolicy::canRepair(repairs, connected, busy, kNow, signal, traffic, rate), expected);
    }

    void exhaustionWords_data()
    {
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<bool>("expected");
        QTest::newRow("code") << QStringLiteral("ERROR[0100] dial tcp 1.2.3.4:443: bind: WSAENOBUFS") << true;
        QTest::newRow("Windows text")
            << QStringLiteral("ERROR[0100] [99 0ms] connection: open connection to 1.1.1.1:443 using outbound/vless[proxy-1]: "
                              "dial tcp 203.0.113.10:443: bind: An operation on a socket could not be performed because the "
                              "system lacked sufficient buffer space or because a queue was full.")
            << true;
        // The phrase about the full queue is enough by itself, in any mix of case.
        QTest::newRow("the queue alone") << QStringLiteral("because a Queue was Full") << true;
        // Words about buffer space do not count without the code or the queue phrase.
        QTest::newRow("buffer space alone") << QStringLiteral("no buffer space available") << false;
    }
    void exhaustionWords()
    {
        QFETCH(QString, chunk);
        QFETCH(bool, expected);
        QCOMPARE(VpnResourcePressurePolicy::isWindowsSocketPressureLog(chunk), expected);
    }

    void netstatLines_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QList<int>>("counts");  // total, established, closeWait, timeWait
        // 3 + 40 + 2 make 45. The listing holds one more row of this pid in none of the three
        // states, which gives a total of 46; later tests count on that extra row too.
        QTest::newRow("listing") << FakeNetstat::listing(kPid, 3, 40, 2) << QList<int>{46, 3, 40, 2};
        // A listening socket counts in the total alone. Brackets, colons and a scope such as %12
        // in the addresses must not disturb the split into fields.
        QTest::newRow("IPv6")
            << QStringLiteral("  TCP    [::1]:2080             [::]:0                 LISTENING       4242\n"
                              "  TCP    [fe80::1%12]:50000     [2001:db8::1]:443      CLOSE_WAIT      4242\n")
            << QList<int>{2, 0, 1, 0};
        // In turn: a row with four fields, another protocol, a pid that merely begins with 4242,
        // and a protocol name that merely begins with TCP. None of them may count.
        QTest::newRow("few fields, other protocols, other owners")
            << QStringLiteral("  TCP    127.0.0.1:1    CLOSE_WAIT    4242\n  UDP    0.0.0.0:1  *:*  x  4242\n"
                              "  TCP    127.0.0.1:1    1.2.3.4:443    CLOSE_WAIT    42420\n  TCPv6  a  b  CLOSE_WAIT  4242\n")
            << QList<int>{0, 0, 0, 0};
        QTest::newRow("a pid that is no number")
            << QStringLiteral("  TCP    127.0.0.1:1    1.2.3.4:443    CLOSE_WAIT    4242x\n  TCP  a  b  ESTABLISHED  pid\n")
            << QList<int>{0, 0, 0, 0};
        // The state is translated text on some systems. A row whose state is unreadable still
        // counts in the total, while its pid and protocol decide whether it counts at all. The
        // second row shows tabs and lower case accepted.
        QTest::newRow("a state in another code page, lower case, CRLF")
            << QStringLiteral("\r\n  TCP    127.0.0.1:1    1.2.3.4:443    \ufffd\ufffd\ufffd\ufffd    4242\r\n"
                              "  tcp\t127.0.0.1:2\t1.2.3.4:443\tclose_wait\t4242\r\n\r\n")
            << QList<int>{2, 0, 1, 0};
        QTest::newRow("nothing") << QString() << QList<int>{0, 0, 0, 0};
    }
    void netstatLines()
    {
        QFETCH(QString, output);
        QFETCH(QList<int>, counts);
        const WindowsSocketPressureSnapshot snapshot = SocketPressureMonitor::parseNetstatSockets(output, kPid);
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE((QList<int>{snapshot.total, snapshot.established, snapshot.closeWait, snapshot.timeWait}), counts);
    }

    void records()
    {
        WindowsSocketPressureSnapshot snapshot{46, 3, 40, 2, QDateTime::fromMSecsSinceEpoch(1'700'000'000'123)};
        // Compared as text and not as Json, so the order of the keys, the milliseconds and the Z
        // for UTC are fixed too.
        QCOMPARE(json::dumpCompact(snapshot.toJson()),
                 QByteArray(R"({"total":46,"established":3,"closeWait":40,"timeWait":2,"observedAt":"2023-11-14T22:13:20.123Z"})"));
        VpnResourcePressureSignal signal{VpnResourcePressureKind::windowsSockets, snapshot.observedAt,
                                         QStringLiteral("periodic"), false, 46, 40};
        QCOMPARE(json::dumpCompact(signal.toJson()),
                 QByteArray(R"({"kind":"windowsSockets","observedAt":"2023-11-14T22:13:20.123Z","source":"periodic",)"
                            R"("hard":false,"totalSockets":46,"closeWaitSockets":40})"));
    }

    void snapshotFromNetstat()
    {
        TestHome home;
        FakeNetstat netstat;
        netstat.answer(FakeNetstat::listing(kPid, 1, 33));
        // The clock is set in microseconds; the same moment is checked below in milliseconds.
        Clock::setNowForTesting(1'700'000'000'000'000);
        const auto snapshot = awaitValue(SocketPressureMonitor::_readOwnedSocketPressureSnapshot(kPid));
        QVERIFY(snapshot);
        // One established, 33 in close-wait and the listing's extra row.
        QCOMPARE(snapshot->total, 35);
        QCOMPARE(snapshot->closeWait, 33);
        QCOMPARE(snapshot->observedAt, QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));
        QCOMPARE(netstat.calls().size(), 1);
        QCOMPARE(netstat.calls()[0]["args"], Json::array({"-ano", "-p", "tcp"}));
    }

    void snapshotNone()
    {
        TestHome home;
        FakeNetstat netstat;
        netstat.answer(FakeNetstat::listing(kPid, 1, 33), 1);
        QVERIFY(!awaitValue(SocketPressureMonitor::_readOwnedSocketPressureSnapshot(kPid)));  // exit code 1
        // Pid 0 gives no snapshot and starts no process: the count below is still the one call
        // from the line before.
        QVERIFY(!awaitValue(SocketPressureMonitor::_readOwnedSocketPressureSnapshot(0)));
        QCOMPARE(netstat.calls().size(), 1);

        // A netstat that hangs is killed at 2 s (a limit that leaves it time
        // to start and note its call on a busy machine too).
        netstat.hold();
        QVERIFY(!awaitValue(SocketPressureMonitor::_readOwnedSocketPressureSnapshot(kPid)));
        QCOMPARE(netstat.calls().size(), 2);
        // By the time the answer is there, the hung process has been both killed and reaped, so no
        // waiting loop is needed here.
        QVERIFY(processGone(netstat.calls()[1]["pid"].get<qint64>()));
    }

    void noNetstat()
    {
        TestHome home;
        // Off Windows without a fake there is nothing to run and nothing to log.
        QVERIFY(SocketPressureMonitor::netstatPath().isEmpty());
        QVERIFY(!awaitValue(SocketPressureMonitor::_readOwnedSocketPressureSnapshot(kPid)));
        Monitored monitored;
        monitored.sample(QStringLiteral("periodic"));
        QVERIFY(loggedEvents(QStringLiteral("windows.socket_pressure")).isEmpty());

        // One that cannot be started is a failure of the sample.
        SocketPressureMonitor::setNetstatPathForTesting(QStringLiteral("/nonexistent/netstat"));
        monitored.sample(QStringLiteral("periodic"));
        // The path is shared by the whole process. It is put back before the checks, because a
        // failing QCOMPARE or QVERIFY leaves the function at once and later tests would inherit
        // the path.
        SocketPressureMonitor::setNetstatPathForTesting(QString());
        const QList<Json> failed = loggedEvents(QStringLiteral("windows.socket_pressure.failed"));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0]["data"]["source"], Json("periodic"));
        QVERIFY(!failed[0]["data"]["error"].get<std::string>().empty());
    }

    void samples()
    {
        TestHome home;
        FakeNetstat netstat;
        Monitored monitored;
        netstat.answer(FakeNetstat::listing(kPid, 2, 0));

        // Nothing runs without an engine or while not connected.
        monitored.pid = 0;
        monitored.sample(QStringLiteral("periodic"));
        monitored.pid = kPid;
        monitored.connected = false;
        monitored.sample(QStringLiteral("periodic"));
        // Both samples ended before netstat was started, one for the pid of 0 and one for the
        // missing connection.
        QCOMPARE(netstat.calls().size(), 0);
        monitored.connected = true;

        // A socket-exhaustion message signals once, whatever the count.
        monitored.sample(QStringLiteral("wsaenobufs_log"), true);
        // Nothing cleared the detector in between, so this sample is taken and logged but not
        // signalled: two snapshots below, one signal.
        monitored.sample(QStringLiteral("wsaenobufs_log"), true);
        QCOMPARE(monitored.signals_.size(), 1);
        QCOMPARE(monitored.signals_[0].source, QStringLiteral("wsaenobufs_log"));
        QVERIFY(monitored.signals_[0].hard);
        QCOMPARE(monitored.signals_[0].totalSockets, 3);
        QCOMPARE(monitored.signals_[0].closeWaitSockets, 0);
        const QList<Json> logged = loggedEvents(QStringLiteral("windows.socket_pressure.snapshot"));
        QCOMPARE(logged.size(), 2);
        // A copy, since observedAt has to come out before the rest can be compared as a whole: its
        // value depends on when the sample ran, so only its type is checked.
        Json data = logged[0]["data"];
        QVERIFY(data["observedAt"].is_string());
        data.erase("observedAt");
        QCOMPARE(data, (Json{{"pid", kPid}, {"source", "wsaenobufs_log"}, {"hardSignal", true}, {"confirmed", true},
                             {"total", 3}, {"established", 2}, {"closeWait", 0}, {"timeWait", 0}}));

        // An engine that changed while netstat ran: the sample is dropped.
        netstat.answer(FakeNetstat::listing(kPid, 0, 40), 0, 200);
        monitored.monitor.stop();
        // Started without waiting, so that the pid can change while the sample is under way. The
        // two snapshot events counted at the end are those of the hard samples above.
        auto task = monitored.monitor.sample(QStringLiteral("periodic"));
        monitored.pid = kPid + 1;
        awaitValue(std::move(task));
        QCOMPARE(loggedEvents(QStringLiteral("windows.socket_pressure.snapshot")).size(), 2);
    }

    void oneSampleAtATime()
    {
        TestHome home;
        FakeNetstat netstat;
        Monitored monitored;
        netstat.hold();  // killed at 2 s
        // A QCoro task runs on its own up to its first suspension, so this sample is already under
        // way when the next line asks for another.
        auto hanging = monitored.monitor.sample(QStringLiteral("periodic"));
        monitored.sample(QStringLiteral("wsaenobufs_log"), true);  // dropped: one is running
        awaitValue(std::move(hanging));
        QCOMPARE(netstat.calls().size(), 1);
        QVERIFY(processGone(netstat.calls()[0]["pid"].get<qint64>()));
        QVERIFY(monitored.signals_.isEmpty());
        QVERIFY(loggedEvents(QStringLiteral("windows.socket_pressure")).isEmpty());

        // The next sample starts afresh.
        netstat.answer(FakeNetstat::listing(kPid, 0, 40));
        // The hard sample that was dropped did not use up the signal: this one, the first to reach
        // the detector, is reported.
        monitored.sample(QStringLiteral("wsaenobufs_log"), true);
        QCOMPARE(monitored.signals_.size(), 1);
    }

    void monitorSignalsOnce()
    {
        TestHome home;
        FakeNetstat netstat;
        netstat.answer(FakeNetstat::listing(kPid, 0, 40));
        Monitored monitored;
        // The timers run at 1/100 (120 s and 300 s as 1.2 and 3 s): a tick
        // that came while a busy machine still ran the last netstat would be
        // skipped, and the next sample would fall outside the window.
        Clock::setDelayScaleForTesting(0.01);
        monitored.monitor.start();
        QVERIFY(monitored.monitor.isRunning());
        const qint64 started = Clock::nowMicros();

        // Samples at 120, 300, 600 and 900 s: the one at 300 s confirms.
        QTRY_VERIFY_WITH_TIMEOUT(confirmations().size() >= 4, 60'000);
        // The sample at 120 s is the reference and the one at 300 s, 180 s later, confirms. Those
        // at 600 and 900 s are silent because the pressure is already reported. Only the first
        // four are compared, as a slow machine may have logged more by now.
        QCOMPARE(confirmations().mid(0, 4), (QList<bool>{false, true, false, false}));
        QCOMPARE(monitored.signals_.size(), 1);
        const VpnResourcePressureSignal &signal = monitored.signals_[0];
        QCOMPARE(signal.source, QStringLiteral("periodic"));
        QVERIFY(!signal.hard);
        QCOMPARE(signal.totalSockets, 41);
        QCOMPARE(signal.closeWaitSockets, 40);
        // In the product's time the signal comes about 300 s after the start, although some 3 s
        // have really passed. One second less is accepted.
        QVERIFY(signal.observedAt.toMSecsSinceEpoch() * 1000 - started >= 299'000'000LL);
        const QList<Json> sources = loggedEvents(QStringLiteral("windows.socket_pressure.snapshot"));
        QCOMPARE(sources[0]["data"]["source"], Json("warmup"));
        QCOMPARE(sources[1]["data"]["source"], Json("periodic"));

        monitored.monitor.stop();
        QVERIFY(!monitored.monitor.isRunning());
        QVERIFY(!monitored.monitor.detector().softConfirmed());
    }

    void monitorWithHangingNetstat()
    {
        TestHome home;
        FakeNetstat netstat;
        netstat.hold();
        Monitored monitored;
        // The timers are set at 1/1000, so the 120 s warmup is due after 0.12 s. The scale is then
        // raised for what follows: netstat's limit of 2 s lasts half a second, long enough for the
        // fake to start and note its call.
        Clock::setDelayScaleForTesting(0.001);
        monitored.monitor.start();
        Clock::setDelayScaleForTesting(0.25);
        // A second call shows that a run which hit its limit does not block later samples.
        QTRY_VERIFY_WITH_TIMEOUT(netstat.calls().size() >= 2, 10'000);
        monitored.monitor.stop();
        // Past the last run's limit (2 s of product time), its process killed
        // and reaped: nothing was signalled for it.
        awaitValue(Clock::sleep(std::chrono::seconds(2)));
        for (const Json &call : netstat.calls())
            QTRY_VERIFY(processGone(call["pid"].get<qint64>()));
        // Lets events still queued be delivered, so that a late signal would show in the checks
        // below.
        QCoreApplication::processEvents();
        QVERIFY(monitored.signals_.isEmpty());
        QVERIFY(loggedEvents(QStringLiteral("windows.socket_pressure")).isEmpty());
    }

    void restartClearsTheDetector()
    {
        TestHome home;
        FakeNetstat netstat;
        netstat.answer(FakeNetstat::listing(kPid, 0, 0));
        Monitored monitored;
        monitored.sample(QStringLiteral("wsaenobufs_log"), true);
        QVERIFY(monitored.monitor.detector().hardConfirmed());
        monitored.monitor.start();
        QVERIFY(!monitored.monitor.detector().hardConfirmed());
        // The same message is reported a second time because start() cleared the detector; without
        // that it would be silent, as in samples().
        monitored.sample(QStringLiteral("wsaenobufs_log"), true);
        QCOMPARE(monitored.signals_.size(), 2);
        monitored.monitor.stop();
    }
};

VELINOR_TEST_GUILESS(TstSocketPressure)
#include "tst_socket_pressure.moc"
