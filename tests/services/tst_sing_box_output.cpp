/*
 * Checks how SingBoxOutput reads text printed by the sing-box engine: stripping colour codes,
 * finding connection ids, choosing what to log, and turning broken connections into records. The
 * helpers at the top build engine text, and the test slots feed it to static functions whose
 * results are compared with expected values. Three paths carry state between calls: signature
 * counts decide which repeats are emitted, and a connection tracker gathers a target, process path
 * and outbound until a close line consumes them. Chain failures need no such state, as they are
 * read from one chunk and a set of known endpoints. The last tests cover megabyte-long lines and
 * the JSON form of both record types.
 */
#include "services/vpn_service_windows.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

using Out = SingBoxOutput;

namespace {

const QString kEsc = QStringLiteral("\x1b");

// Lines as the engine writes them, colour codes included.
QString colored(const QString &level, const QString &id, const QString &duration, const QString &rest)
{
    // The first reset code touches the real bracket of "[0000]", and the id is wrapped in codes
    // inside its own brackets. Stripping must therefore remove "[0m" and leave "[0000]", and the
    // id can be read as "[id duration]" only once the codes are gone. No newline is added here, so
    // text meant to be followed by another line must bring its own in rest.
    return kEsc + QStringLiteral("[36m") + level + kEsc + QStringLiteral("[0m[0000] [") + kEsc
        + QStringLiteral("[38;5;226m") + id + kEsc + QStringLiteral("[0m ") + duration + QStringLiteral("] ") + rest;
}

// Maps an outbound's tag to its server, which is how a close record gets its proxyEndpoint. The
// tag proxy-9 is absent on purpose of the row that expects no record for it, so adding it here
// would break that row.
const ProxyEndpointMap kEndpoints{{QStringLiteral("proxy-1"), QStringLiteral("203.0.113.10:443")},
                                  {QStringLiteral("proxy-2"), QStringLiteral("203.0.113.11:8443")}};
const QSet<QString> kKnown{QStringLiteral("203.0.113.10:443"), QStringLiteral("203.0.113.11:8443"),
                           QStringLiteral("1.1.1.1:853")};

// The lines of one proxied connection up to its abnormal close.
QString connectionLines(const QString &id, const QString &outbound = QStringLiteral("proxy-1"))
{
    // The lines supply different parts of the tracked entry: the second gives the target, the
    // third the process path and the last the outbound tag. The path is followed by a space before
    // its newline, which the expected path does not have. The final newline lets a close line be
    // appended directly.
    return colored(QStringLiteral("INFO"), id, QStringLiteral("0ms"),
                   QStringLiteral("inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:51514\n"))
        + colored(QStringLiteral("INFO"), id, QStringLiteral("0ms"),
                  QStringLiteral("inbound/mixed[mixed-in]: inbound connection to www.example.com:443\n"))
        + colored(QStringLiteral("INFO"), id, QStringLiteral("2ms"),
                  QStringLiteral("router: found process path: C:\\Program Files\\Browser\\browser.exe \n"))
        + colored(QStringLiteral("INFO"), id, QStringLiteral("5ms"),
                  QStringLiteral("outbound/vless[") + outbound + QStringLiteral("]: outbound connection to www.example.com:443\n"));
}

QString uploadClosed(const QString &id, const QString &reason)
{
    // Ends without a newline, so callers decide whether the close is the last text in the chunk or
    // is followed by CRLF. The remote address equals the endpoint of proxy-1 and is also in
    // kKnown; the close and chain-failure expectations both depend on that.
    return colored(QStringLiteral("ERROR"), id, QStringLiteral("1m2s"),
                   QStringLiteral("connection upload closed: write tcp 172.19.0.1:51514->203.0.113.10:443: ") + reason);
}

// Counts as an abnormal close, in contrast to the reason "EOF" used further down, which yields no
// record.
const QString kForciblyClosed = QStringLiteral("wsasend: An existing connection was forcibly closed by the remote host.");

} // namespace

// Qt Test runs the private slots by name: a slot ending in _data fills a table, and the slot with
// the same name without that ending runs once for each row. Rename both together, since QFETCH
// finds its columns through this pairing. Slots without a table run once.
class TstSingBoxOutput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ansi_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The two codes around the level and the two around the id vanish while the ordinary
        // brackets stay, giving "INFO[0000] [7 1ms] x".
        QTest::newRow("escapes") << colored(QStringLiteral("INFO"), QStringLiteral("7"), QStringLiteral("1ms"), QStringLiteral("x"))
                                 << QStringLiteral("INFO[0000] [7 1ms] x");
        // A chunk boundary can separate the escape character from its code, so "[31m" and "[0m"
        // have to be recognised without it.
        QTest::newRow("bare codes left by a lost escape") << QStringLiteral("[31mERROR[0m dial") << QStringLiteral("ERROR dial");
        // Guards the looser match above against taking real text. "[m]" has no digits, "[1;2]" has
        // no closing m, and "[12 3ms]" contains a space, so all of them stay.
        QTest::newRow("brackets that are no codes") << QStringLiteral("[0000] [12 3ms] [m] [1;2]")
                                                    << QStringLiteral("[0000] [12 3ms] [m] [1;2]");
        QTest::newRow("nothing") << QString() << QString();
    }
    void ansi()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(Out::_stripSingBoxAnsi(text), expected);
    }

    void connectionIdAndDuration_data()
    {
        QTest::addColumn<QString>("line");
        // A null QString becomes std::nullopt in the comparison. An empty but non-null string
        // would instead expect an optional holding empty text, so rows without a result must use
        // QString().
        QTest::addColumn<QString>("id");        // null: none
        QTest::addColumn<QString>("duration");
        // "[0000]" holds a single word and is passed over; the next bracket has two words, which
        // become the id 3284919 and the duration 1m2.5s.
        QTest::newRow("after the level's counter") << QStringLiteral("INFO[0000] [3284919 1m2.5s] outbound/vless[p]: x")
                                                   << QStringLiteral("3284919") << QStringLiteral("1m2.5s");
        QTest::newRow("none") << QStringLiteral("INFO[0000] sing-box started (0.52s)") << QString() << QString();
        // A number alone in brackets gives neither value, so a counter such as "[0000]" is not
        // mistaken for a connection id.
        QTest::newRow("no duration") << QStringLiteral("[12] x") << QString() << QString();
        // The second word is not checked for looking like a time: "a" is returned as the duration.
        // Later pairs on the line are ignored.
        QTest::newRow("first one counts") << QStringLiteral("[1 a] [2 b]") << QStringLiteral("1") << QStringLiteral("a");
    }
    void connectionIdAndDuration()
    {
        QFETCH(QString, line);
        QFETCH(QString, id);
        QFETCH(QString, duration);
        QCOMPARE(Out::_connectionIdFromSingBoxLine(line), id.isNull() ? std::nullopt : std::optional<QString>(id));
        QCOMPARE(Out::_connectionDurationFromSingBoxLine(line),
                 duration.isNull() ? std::nullopt : std::optional<QString>(duration));
    }

    void wordRules_data()
    {
        // The two verdicts are independent. A connection line signals startup without being worth
        // logging, while a warning is worth logging without signalling startup.
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<bool>("worthLogging");
        QTest::addColumn<bool>("startup");
        // The capital S shows that the match ignores case.
        QTest::newRow("only \"started\"") << QStringLiteral("INFO[0000] sing-box Started (0.52s)") << true << true;
        QTest::newRow("none of the words") << QStringLiteral("DEBUG[0001] router: match[2] => direct") << false << false;
        QTest::newRow("a connection line") << QStringLiteral("INFO[0001] [5 0ms] inbound/mixed[mixed-in]: inbound connection to a:443")
                                           << false << true;
        QTest::newRow("process path") << QStringLiteral("INFO [5 1ms] Router: Found Process Path: C:\\a.exe") << false << true;
        // Together with the next row this shows that mentioning dns is not enough to be logged;
        // here it is the time-out, matched in mixed case, that makes the difference.
        QTest::newRow("dns with a time-out") << QStringLiteral("INFO dns: lookup example.com: TimeOut") << true << false;
        QTest::newRow("dns alone") << QStringLiteral("INFO dns: cached example.com") << false << false;
        QTest::newRow("warning") << QStringLiteral("WARN[0000] legacy dns servers are deprecated") << true << false;
        QTest::newRow("listening") << QStringLiteral("INFO[0000] inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:2080")
                                   << true << true;
        QTest::newRow("permission") << QStringLiteral("open \\\\.\\Wintun: Permission denied") << true << false;
    }
    void wordRules()
    {
        QFETCH(QString, chunk);
        QFETCH(bool, worthLogging);
        QFETCH(bool, startup);
        QCOMPARE(Out::_shouldLogSingBoxOutput(chunk), worthLogging);
        QCOMPARE(Out::_isStartupSignalLog(chunk), startup);
    }

    void signature_data()
    {
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<QString>("signature");  // null: none
        // The signature joins the kind, the address and the reason. The id 77 and the duration
        // 3.0s are left out, so the same failure on another connection yields the same signature
        // and is counted as a repeat.
        QTest::newRow("dial tcp") << QStringLiteral("ERROR[0003] [77 3.0s] connection: open connection to a:443 using outbound/vless[proxy-1]: dial tcp 1.2.3.4:443: i/o timeout")
                                  << QStringLiteral("dial_tcp:1.2.3.4:443:i/o timeout");
        // Colours are removed and the text is lowered before matching, so differently written
        // copies share one signature. The brackets of the IPv6 address are kept, and the line
        // ending does not get into the reason.
        QTest::newRow("dial tcp in colour and capitals")
            << colored(QStringLiteral("ERROR"), QStringLiteral("9"), QStringLiteral("1s"), QStringLiteral("Dial TCP [2001:DB8::1]:443: Connection Refused\r\n"))
            << QStringLiteral("dial_tcp:[2001:db8::1]:443:connection refused");
        // The colon after "connectex" ends the reason, so the wording behind it does not split the
        // count.
        QTest::newRow("dial tcp, reason up to its first odd character")
            << QStringLiteral("dial tcp 203.0.113.10:443: connectex: a connection attempt failed")
            << QStringLiteral("dial_tcp:203.0.113.10:443:connectex");
        QTest::newRow("dns exchange")
            << QStringLiteral("ERROR[0010] dns: exchange failed for www.example.com. IN A: context deadline exceeded")
            << QStringLiteral("dns_exchange:www.example.com.:context deadline exceeded");
        QTest::newRow("dns exchange, one line of two")
            << QStringLiteral("INFO other\nERROR dns: exchange failed for a.example. IN AAAA: read udp 1.1.1.1:53: connection refused\n")
            << QStringLiteral("dns_exchange:a.example.:connection refused");
        // With no record type after the name, the colon itself ends the name.
        QTest::newRow("dns exchange with a colon in the name")
            << QStringLiteral("dns: exchange failed for a.example: no such host")
            << QStringLiteral("dns_exchange:a.example:no such host");
        // The parentheses keep the end of the line from being accepted as a reason, so the
        // specific DNS form fails and the general time-out signature takes over.
        QTest::newRow("dns exchange whose end is no reason")
            << QStringLiteral("dns: exchange failed for a.example. IN A: i/o timeout (retrying)")
            << QStringLiteral("io_timeout");
        QTest::newRow("i/o timeout") << QStringLiteral("read tcp 127.0.0.1:1->127.0.0.1:2: I/O timeout") << QStringLiteral("io_timeout");
        QTest::newRow("refused") << QStringLiteral("connect: connection refused") << QStringLiteral("connection_refused");
        QTest::newRow("deadline") << QStringLiteral("context deadline exceeded") << QStringLiteral("context_deadline_exceeded");
        // Fatal output gets no signature even though a full dial error is in it. Without a
        // signature its repeat number stays at 1, so it is not thinned out as a repeat.
        QTest::newRow("panic") << QStringLiteral("panic: dial tcp 1.2.3.4:443: i/o timeout") << QString();
        QTest::newRow("fatal") << QStringLiteral("FATAL[0000] start service: i/o timeout") << QString();
        QTest::newRow("nothing known") << QStringLiteral("ERROR[0000] something else went wrong") << QString();
        // The line stops before any reason appears, so no signature is formed from what has
        // arrived.
        QTest::newRow("partial line") << QStringLiteral("ERROR[0003] [77 3.0s] connection: open connection to a:443 using outbo")
                                      << QString();
    }
    void signature()
    {
        QFETCH(QString, chunk);
        QFETCH(QString, signature);
        QCOMPARE(Out::_singBoxOutputSignature(chunk), signature.isNull() ? std::nullopt : std::optional<QString>(signature));
    }

    void repeats()
    {
        const QString chunk = QStringLiteral("ERROR dial tcp 1.2.3.4:443: i/o timeout");
        const auto signature = Out::_singBoxOutputSignature(chunk);
        SingBoxSignatureCounts counts;
        QList<int> emitted;
        for (int i = 1; i <= 120; ++i) {
            // The call order matters: noting the chunk returns its running number, and that number
            // is what the emit decision takes.
            const int repeat = Out::_noteSingBoxOutputSignature(counts, signature);
            QCOMPARE(repeat, i);
            if (Out::_shouldEmitSingBoxOutput(chunk, repeat))
                emitted << repeat;
        }
        // Repeats are thinned at chosen numbers and not at a fixed step: 10 is written, but 20,
        // 30, 40, 110 and 120 are not.
        QCOMPARE(emitted, (QList<int>{1, 10, 50, 100}));
        // Suppressed repeats are still counted, so the total stays true even though only four
        // chunks were written.
        QCOMPARE(counts.value(*signature), 120);

        // Fatal words are always written.
        for (const char *word : {"FATAL", "panic", "Permission Denied"})
            QVERIFY(Out::_shouldEmitSingBoxOutput(QLatin1String(word) + QStringLiteral(": x"), 2));
        // Without a signature every chunk is a first.
        QCOMPARE(Out::_noteSingBoxOutputSignature(counts, std::nullopt), 1);
        // The second call returns 1 again, which shows that chunks without a signature do not add
        // up to a shared count.
        QCOMPARE(Out::_noteSingBoxOutputSignature(counts, std::nullopt), 1);
        // The single entry is the dial signature from above; the two calls without a signature
        // stored nothing.
        QCOMPARE(counts.size(), 1);
    }

    // A long connection with ever new signatures keeps a bounded map; the
    // exit log names only the most frequent.
    void signatureCountsAreBounded()
    {
        SingBoxSignatureCounts counts;
        const auto name = [](int i) { return QStringLiteral("dial_tcp:192.0.2.%1:443:i/o timeout").arg(i); };
        // Going 44 past the limit pushes out exactly the first 44 names, numbers 0 to 43, whatever
        // the limit is. The later checks on 43, 44 and 47 depend on this surplus.
        const int distinct = int(SingBoxSignatureCounts::kMaxSignatures) + 44;
        // Name i is noted i % 3 + 1 times in a row: number 0 once, number 1 twice, number 2 three
        // times, then again from one.
        for (int i = 0; i < distinct; ++i)
            for (int n = 0; n <= i % 3; ++n)
                counts.note(name(i));
        QCOMPARE(counts.size(), SingBoxSignatureCounts::kMaxSignatures);
        QCOMPARE(counts.value(name(0)), 0);  // the first seen went first
        // The last name to be pushed out; number 44 is the oldest that remains.
        QCOMPARE(counts.value(name(43)), 0);
        QCOMPARE(counts.value(name(44)), 3); // 44 % 3 == 2
        QCOMPARE(counts.value(name(distinct - 1)), (distinct - 1) % 3 + 1);
        // A dropped signature loses its former count, so on its return it starts at 1, and as the
        // newest entry it needs room.
        QCOMPARE(counts.note(name(0)), 1); // back as a new one
        // That room comes from number 44, although its count of 3 is the highest there is. Age of
        // first appearance decides what is dropped, not frequency.
        QCOMPARE(counts.value(name(44)), 0);

        // Names with a count of 3 are numerous enough to fill the capped list, so a logged count
        // of 1 or 2 would mean that the choice was not made by frequency.
        const Json logged = counts.toLogJson();
        QCOMPARE(int(logged.size()), SingBoxSignatureCounts::kMaxLoggedSignatures);
        for (const auto &[signature, count] : logged.items())
            QCOMPARE(count, Json(3));
        // 47 % 3 is 2, so it was noted three times, and with 44 gone it is the oldest name with
        // that count.
        QVERIFY(logged.contains(name(47).toStdString())); // the oldest of the most frequent lead
        counts.clear();
        QVERIFY(counts.isEmpty());
        // Empty counts give an empty object, not a null value.
        QCOMPARE(counts.toLogJson(), Json::object());
    }

    void abnormalClose()
    {
        SingBoxConnectionTracker tracked;
        // No close has arrived yet, so there is no record; the call's effect is what it leaves in
        // the tracker for the next chunk.
        QVERIFY(!Out::_proxyConnectionClosedFromOutput(connectionLines(QStringLiteral("1234")), tracked, kEndpoints));
        QCOMPARE(tracked.ids(), QStringList{QStringLiteral("1234")});
        // The entry is examined before the closing chunk is read, because that chunk removes the
        // connection from the tracker. QVERIFY leaves the slot on a null pointer, which protects
        // the accesses below it.
        const _WindowsSingBoxConnection *entry = tracked.find(QStringLiteral("1234"));
        QVERIFY(entry);
        QCOMPARE(entry->target, std::optional<QString>(QStringLiteral("www.example.com:443")));
        QCOMPARE(entry->processPath, std::optional<QString>(QStringLiteral("C:\\Program Files\\Browser\\browser.exe")));

        // This chunk holds only the id, the reason and the duration. Target, outbound and process
        // path come from the lines of the earlier chunk, and the endpoint from looking up proxy-1
        // in kEndpoints.
        const auto closed = Out::_proxyConnectionClosedFromOutput(uploadClosed(QStringLiteral("1234"), kForciblyClosed) + QStringLiteral("\r\n"),
                                                                  tracked, kEndpoints);
        QVERIFY(closed);
        // Comparing the bytes fixes the order of the keys as well as their values. The reason
        // keeps its "write tcp" prefix but not the CRLF.
        QCOMPARE(json::dumpCompact(closed->toJson()),
                 QByteArray(R"({"connectionId":"1234","target":"www.example.com:443","outbound":"proxy-1",)"
                            R"("proxyEndpoint":"203.0.113.10:443","closedKind":"connection_upload_closed",)"
                            R"("reason":"write tcp 172.19.0.1:51514->203.0.113.10:443: wsasend: An existing connection was forcibly closed by the remote host.",)"
                            R"("processPath":"C:\\Program Files\\Browser\\browser.exe","duration":"1m2s"})"));
        // A reported close also ends the tracking, so the same id could not be reported twice from
        // one entry.
        QCOMPARE(tracked.size(), 0);
    }

    void abnormalCloseCases_data()
    {
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<Json>("expected");  // null: no record
        QTest::addColumn<int>("leftTracked");
        // Holds the fields shared by the rows that expect a record. Reason, process path and
        // duration are added to copies, and the upload row also replaces closedKind.
        const Json base{{"connectionId", "5"}, {"target", "www.example.com:443"}, {"outbound", "proxy-1"},
                        {"proxyEndpoint", "203.0.113.10:443"}, {"closedKind", "connection_download_closed"}};
        Json download = base;
        // The input has runs of three spaces after "closed:" and "wsarecv:"; the record has them
        // reduced, with none at the start of the reason.
        download["reason"] = "read tcp 172.19.0.1:1->203.0.113.10:443: wsarecv: connection reset by peer";
        download["processPath"] = "C:\\Program Files\\Browser\\browser.exe";
        download["duration"] = "9s";
        QTest::newRow("download closed, all in one chunk")
            << connectionLines(QStringLiteral("5"))
                   + colored(QStringLiteral("ERROR"), QStringLiteral("5"), QStringLiteral("9s"),
                             QStringLiteral("connection download closed:   read tcp 172.19.0.1:1->203.0.113.10:443: wsarecv:   connection reset by peer"))
            << download << 0;
        // The tag is tracked but has no endpoint. The entry still has to go, otherwise closed
        // connections would pile up in the tracker.
        QTest::newRow("an outbound missing from the map: dropped, no record")
            << connectionLines(QStringLiteral("5"), QStringLiteral("proxy-9")) + uploadClosed(QStringLiteral("5"), kForciblyClosed)
            << Json() << 0;
        QTest::newRow("an orderly close: dropped, no record")
            << connectionLines(QStringLiteral("5")) + uploadClosed(QStringLiteral("5"), QStringLiteral("EOF")) << Json() << 0;
        // Id 6 was never tracked, so there is no target or outbound to report, and the close must
        // not create an entry that stays behind.
        QTest::newRow("a close of a connection never seen") << uploadClosed(QStringLiteral("6"), kForciblyClosed) << Json() << 0;
        // Only the id on the close line is removed: 6 goes and 5 remains, hence the count of 1.
        QTest::newRow("another connection stays")
            << connectionLines(QStringLiteral("5")) + connectionLines(QStringLiteral("6")) + uploadClosed(QStringLiteral("6"), QStringLiteral("EOF"))
            << Json() << 1;
        Json longReason = base;
        longReason["closedKind"] = "connection_upload_closed";
        // The limit covers the whole reason, prefix included. The text before the filler is 58
        // characters long, so 102 of the 300 x characters survive in the 160.
        longReason["reason"] =
            (QStringLiteral("write tcp 172.19.0.1:51514->203.0.113.10:443: i/o timeout ") + QString(300, QLatin1Char('x'))).left(160).toStdString();
        longReason["processPath"] = "C:\\Program Files\\Browser\\browser.exe";
        longReason["duration"] = "1m2s";
        QTest::newRow("a 300-character reason is cut to 160")
            << connectionLines(QStringLiteral("5")) + uploadClosed(QStringLiteral("5"), QStringLiteral("i/o timeout ") + QString(300, QLatin1Char('x')))
            << longReason << 0;
        // The close text carries no id, so it cannot be tied to a connection. The empty line and
        // the line of spaces must not create entries either.
        QTest::newRow("lines without ids are skipped")
            << QStringLiteral("INFO[0000] sing-box started\n\n   \nconnection upload closed: i/o timeout") << Json() << 0;
    }
    void abnormalCloseCases()
    {
        QFETCH(QString, chunk);
        QFETCH(Json, expected);
        QFETCH(int, leftTracked);
        SingBoxConnectionTracker tracked;
        const auto closed = Out::_proxyConnectionClosedFromOutput(chunk, tracked, kEndpoints);
        // A null Json stands for no record, so one comparison covers both outcomes.
        QCOMPARE(closed ? closed->toJson() : Json(), expected);
        QCOMPARE(tracked.size(), leftTracked);
    }

    void partialLines()
    {
        // A line split between two chunks is read as two lines: the first
        // half still names the connection.
        SingBoxConnectionTracker tracked;
        const QString whole = connectionLines(QStringLiteral("8"));
        QVERIFY(!Out::_proxyConnectionClosedFromOutput(whole.left(whole.size() - 20), tracked, kEndpoints));
        // The remainder has no id of its own and is not joined to the previous chunk, so it adds
        // nothing to the entry.
        QVERIFY(!Out::_proxyConnectionClosedFromOutput(whole.right(20), tracked, kEndpoints));
        QCOMPARE(tracked.ids(), QStringList{QStringLiteral("8")});
        // The pointer can be used directly because the comparison above has already shown that id
        // 8 is tracked. The outbound stays unset although its tag was in the first half.
        QVERIFY(!tracked.find(QStringLiteral("8"))->outbound);  // the outbound line was cut
    }

    void trackerKeepsTheNewest512()
    {
        SingBoxConnectionTracker tracked;
        // Fills the tracker exactly to its limit, so that the next unknown id is the first to push
        // one out.
        for (int id = 1; id <= 512; ++id)
            tracked.entry(QString::number(id));
        QCOMPARE(tracked.size(), 512);
        tracked.entry(QStringLiteral("1")).target = QStringLiteral("kept");  // known: nothing dropped
        QCOMPARE(tracked.size(), 512);
        // Id 1 is dropped even though it was changed just before. Updating an entry does not renew
        // its age; the order is that of first appearance.
        tracked.entry(QStringLiteral("513"));
        QVERIFY(!tracked.find(QStringLiteral("1")));
        QCOMPARE(tracked.ids().first(), QStringLiteral("2"));
        QCOMPARE(tracked.ids().last(), QStringLiteral("513"));

        // 10,000 connections through the output: the last 512 in order.
        SingBoxConnectionTracker many;
        QString chunk;
        // QString::arg replaces both occurrences of %1, so each id has a target of its own and a
        // mix-up between entries would show in the target check below.
        for (int id = 1; id <= 10'000; ++id)
            chunk += QStringLiteral("INFO[0001] [%1 0ms] inbound/mixed[mixed-in]: inbound connection to a%1.example:443\n").arg(id);
        // How long it takes: bench_sing_box_output.
        QVERIFY(!Out::_proxyConnectionClosedFromOutput(chunk, many, kEndpoints));
        const QStringList ids = many.ids();
        QCOMPARE(ids.size(), 512);
        // 10000 - 512 + 1 = 9489 is the oldest id left.
        QCOMPARE(ids.first(), QStringLiteral("9489"));
        QCOMPARE(ids.last(), QStringLiteral("10000"));
        QCOMPARE(many.find(QStringLiteral("10000"))->target, std::optional<QString>(QStringLiteral("a10000.example:443")));
        // Removing the oldest moves the front on to 9490, while removing an unknown id changes
        // nothing.
        many.remove(QStringLiteral("9489"));
        many.remove(QStringLiteral("nothing"));
        QCOMPARE(many.ids().first(), QStringLiteral("9490"));
    }

    void chainFailure_data()
    {
        QTest::addColumn<QString>("chunk");
        QTest::addColumn<Json>("expected");  // null: none
        // This text names no outbound, so the record uses the fixed name proxy-transport and
        // builds its target from the remote address. The reason starts after that address, unlike
        // in the close record, which keeps the "write tcp" part.
        QTest::newRow("transport closed, known endpoint")
            << uploadClosed(QStringLiteral("1234"), kForciblyClosed)
            << Json{{"target", "transport:203.0.113.10:443"}, {"outbound", "proxy-transport"}, {"proxyEndpoint", "203.0.113.10:443"},
                    {"reason", kForciblyClosed.toStdString()}, {"connectionId", "1234"}};
        QTest::newRow("transport closed, unknown endpoint")
            << QStringLiteral("connection upload closed: write tcp4 10.0.0.2:1->198.51.100.1:443: connection reset by peer") << Json();
        // A read that broke keeps the requested site as the target and takes the endpoint from the
        // right side of the arrow. That address is not in kKnown, yet a record is made, so this
        // form does not depend on the set.
        QTest::newRow("open connection, a read that broke")
            << QStringLiteral("ERROR[0003] [77 3.0s] connection: open connection to www.example.com:443 using outbound/vless[proxy-1]: "
                              "read tcp 172.19.0.1:51000->198.51.100.7:443: wsarecv: An existing connection was forcibly closed by the remote host.")
            << Json{{"target", "www.example.com:443"}, {"outbound", "proxy-1"}, {"proxyEndpoint", "198.51.100.7:443"},
                    {"reason", "wsarecv: An existing connection was forcibly closed by the remote host."}, {"connectionId", "77"}};
        // When the dial itself fails, the server was not reached and the requested site says
        // nothing about the cause, so the target becomes the transport address.
        QTest::newRow("open connection, dial through a proxy")
            << QStringLiteral("ERROR[0003] [77 3.0s] connection: open connection to www.example.com:443 using outbound/vless[proxy-1]: "
                              "dial tcp 203.0.113.10:443: i/o timeout")
            << Json{{"target", "transport:203.0.113.10:443"}, {"outbound", "proxy-1"}, {"proxyEndpoint", "203.0.113.10:443"},
                    {"reason", "i/o timeout"}, {"connectionId", "77"}};
        // The address is a known endpoint and the reason would qualify; the direct outbound alone
        // rules the record out.
        QTest::newRow("open connection, dial directly")
            << QStringLiteral("ERROR[0003] [77 3.0s] connection: open connection to 93.184.216.34:443 using outbound/direct[DIRECT]: "
                              "dial tcp 203.0.113.10:443: i/o timeout")
            << Json();
        QTest::newRow("open connection, dial to an unknown endpoint")
            << QStringLiteral("open connection to a:443 using outbound/vless[proxy-1]: dial tcp 198.51.100.1:443: i/o timeout") << Json();
        // Group tests also report an address outside kKnown. "[0001]" is no connection id, so that
        // key is absent.
        QTest::newRow("group test")
            << QStringLiteral("ERROR[0001] outbound/urltest[proxy]: dial tcp 198.51.100.3:8443: operation timed out")
            << Json{{"target", "urltest:proxy"}, {"outbound", "proxy"}, {"proxyEndpoint", "198.51.100.3:8443"},
                    {"reason", "operation timed out"}};
        QTest::newRow("dns through the proxy, final dot dropped")
            << QStringLiteral("ERROR[0010] dns: exchange failed for www.example.com. IN A: dial tls connection: dial tcp 1.1.1.1:853: i/o timeout")
            << Json{{"target", "dns:www.example.com"}, {"outbound", "proxy-dns"}, {"proxyEndpoint", "1.1.1.1:853"},
                    {"reason", "i/o timeout"}};
        QTest::newRow("dns to an unknown server")
            << QStringLiteral("dns: exchange failed for a.example. IN A: dial connection: dial tcp 8.8.8.8:53: i/o timeout") << Json();
        // A refused connection has a signature of its own for counting repeats but does not count
        // as a broken chain, even with a known endpoint.
        QTest::newRow("no broken-connection word")
            << QStringLiteral("open connection to a:443 using outbound/vless[proxy-1]: dial tcp 203.0.113.10:443: connection refused") << Json();
        // The message is broken between "to" and its address, so line breaks and indentation have
        // to be reduced to spaces before matching. The close rules differ in this, as they read a
        // chunk line by line.
        QTest::newRow("in colour over lines with CRLF")
            << colored(QStringLiteral("ERROR"), QStringLiteral("3"), QStringLiteral("1s"),
                       QStringLiteral("connection: open connection to\r\n  a:443 using outbound/vless[proxy-2]: dial tcp 203.0.113.11:8443: i/o timeout\r\n"))
            << Json{{"target", "transport:203.0.113.11:8443"}, {"outbound", "proxy-2"}, {"proxyEndpoint", "203.0.113.11:8443"},
                    {"reason", "i/o timeout"}, {"connectionId", "3"}};
        // "i/o timeout " takes 12 characters, which leaves 148 of the 300 y characters within the
        // limit.
        QTest::newRow("a 300-character reason is cut to 160")
            << QStringLiteral("outbound/urltest[proxy]: dial tcp 198.51.100.3:8443: i/o timeout ") + QString(300, QLatin1Char('y'))
            << Json{{"target", "urltest:proxy"}, {"outbound", "proxy"}, {"proxyEndpoint", "198.51.100.3:8443"},
                    {"reason", (QStringLiteral("i/o timeout ") + QString(300, QLatin1Char('y'))).left(160).toStdString()}};
    }
    void chainFailure()
    {
        QFETCH(QString, chunk);
        QFETCH(Json, expected);
        // No tracker is passed, so a row's result depends on its chunk and kKnown alone.
        const auto failure = Out::_proxyChainFailureFromOutput(chunk, kKnown);
        QCOMPARE(failure ? failure->toJson() : Json(), expected);
    }

    void shortError()
    {
        // Each run of whitespace, CRLF and tab included, becomes one space. The end is not
        // trimmed, so the final space remains.
        QCOMPARE(Out::_shortDiagnosticError(QStringLiteral("process\r\n  timed\tout ")), QStringLiteral("process timed out "));
        // The limit here is 180 characters, not the 160 used for the reasons in records.
        QCOMPARE(Out::_shortDiagnosticError(QString(200, QLatin1Char('e'))), QString(180, QLatin1Char('e')));
    }

    // One line of 1 MiB without a break, of engine text, of each rule's own
    // words over and over, and of the shapes that make a pattern try again
    // from every start: each rule answers, and soon.
    void longLinesWithoutBreaks_data()
    {
        QTest::addColumn<QString>("line");
        constexpr int kMiB = 1024 * 1024;
        // Appends the piece until the text reaches 1 MiB, so the result may run over by part of a
        // piece before the tail is added. The piece must not be empty, or the loop would not end.
        auto repeated = [](const QString &piece, const QString &tail = QString()) {
            QString text;
            text.reserve(kMiB + tail.size());
            while (text.size() < kMiB)
                text += piece;
            return text + tail;
        };
        // The newlines become spaces because the rules split at them; otherwise this would be many
        // short lines and not one long one.
        QTest::newRow("engine lines run together")
            << repeated(uploadClosed(QStringLiteral("1"), kForciblyClosed) + connectionLines(QStringLiteral("2")).replace(QLatin1Char('\n'), QLatin1Char(' ')));
        QTest::newRow("one character") << QString(kMiB, QLatin1Char('a'));
        QTest::newRow("dns exchange prefixes") << repeated(QStringLiteral("dns: exchange failed for a.b.c: x "), QStringLiteral("!"));
        QTest::newRow("dns exchange, a long name") << QStringLiteral("dns: exchange failed for ") + repeated(QStringLiteral("a.")) + QStringLiteral(" dial connection: dial tcp x");
        QTest::newRow("open connection prefixes")
            << repeated(QStringLiteral("open connection to a using outbound/v[p]: i/o timeout "));
        // The bracket this form needs appears only in the tail, so every earlier "open connection
        // to" is a start that cannot be completed nearby.
        QTest::newRow("open connection without brackets")
            << repeated(QStringLiteral("open connection to a using outbound/v "), QStringLiteral("[p]: i/o timeout"));
        QTest::newRow("inbound prefixes") << repeated(QStringLiteral("inbound/"), QStringLiteral(": x"));
        QTest::newRow("outbound prefixes") << repeated(QStringLiteral("outbound/urltest[a "), QStringLiteral("] i/o timeout"));
        // Each bracket opens an id and a duration but none is closed, so a search for the pair
        // fails from every one of them.
        QTest::newRow("ids without an end") << QStringLiteral("]") + repeated(QStringLiteral("[1 a "));
        QTest::newRow("dial tcp digits") << QStringLiteral("dial tcp ") + repeated(QStringLiteral("1:"));
        QTest::newRow("arrows") << QStringLiteral("connection upload closed: write tcp ") + repeated(QStringLiteral("->1.2.3.4:"))
                                       + QStringLiteral(" i/o timeout");
        // Each code breaks off before its closing m and runs into the next escape, so none of them
        // is complete.
        QTest::newRow("colour codes") << repeated(kEsc + QStringLiteral("[1;2;3"));
    }
    void longLinesWithoutBreaks()
    {
        // Runs the rules on one line, including the step from signature through count to emit
        // decision. Most results are dropped on purpose: the point is that every call returns.
        QFETCH(QString, line);
        // How long it takes: bench_sing_box_output.
        SingBoxConnectionTracker tracked;
        SingBoxSignatureCounts counts;
        Out::_shouldLogSingBoxOutput(line);
        const auto signature = Out::_singBoxOutputSignature(line);
        Out::_shouldEmitSingBoxOutput(line, Out::_noteSingBoxOutputSignature(counts, signature));
        Out::_isStartupSignalLog(line);
        Out::_proxyConnectionClosedFromOutput(line, tracked, kEndpoints);
        Out::_proxyChainFailureFromOutput(line, kKnown);
        Out::_shortDiagnosticError(line);
        // The text is a single line and a line names at most one connection, however many ids are
        // repeated in it.
        QVERIFY(tracked.size() <= 1);
    }

    void recordsLeaveOutWhatIsAbsent()
    {
        // The last two members are the process path and the connection id. When unset, their keys
        // are left out and not written as null, which the chain-failure rows without an id rely
        // on.
        WindowsProxyChainFailure failure{QStringLiteral("t"), QStringLiteral("o"), QStringLiteral("e"), QStringLiteral("r"),
                                         std::nullopt, std::nullopt};
        QCOMPARE(json::dumpCompact(failure.toJson()), QByteArray(R"({"target":"t","outbound":"o","proxyEndpoint":"e","reason":"r"})"));
        failure.processPath = QStringLiteral("p");
        failure.connectionId = QStringLiteral("1");
        // Once set, the optional keys follow the required ones, with processPath before
        // connectionId.
        QCOMPARE(json::dumpCompact(failure.toJson()),
                 QByteArray(R"({"target":"t","outbound":"o","proxyEndpoint":"e","reason":"r","processPath":"p","connectionId":"1"})"));
        // Here the two unset members are the process path and the duration; the connection id is
        // required in this record.
        WindowsProxyConnectionClosed closed{QStringLiteral("1"), QStringLiteral("t"), QStringLiteral("o"), QStringLiteral("e"),
                                            QStringLiteral("connection_upload_closed"), QStringLiteral("r"), std::nullopt, std::nullopt};
        QCOMPARE(json::dumpCompact(closed.toJson()),
                 QByteArray(R"({"connectionId":"1","target":"t","outbound":"o","proxyEndpoint":"e","closedKind":"connection_upload_closed","reason":"r"})"));
    }
};

// The class uses Q_OBJECT inside a .cpp, so the generated .moc has to be included after the
// complete class. Without it the meta-object is undefined at link time and the slots cannot be
// found.
VELINOR_TEST_GUILESS(TstSingBoxOutput)
#include "tst_sing_box_output.moc"
