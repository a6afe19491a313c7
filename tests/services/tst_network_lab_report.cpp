// The network lab's records: grading, the JSON and text forms, the strict
// reading of a saved report, the two files and the access check.
#include "core/clock.h"
#include "core/json.h"
#include "models/developer_network_lab_report.h"
#include "services/developer_network_lab_service.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDateTime>
#include <QFile>
#include <QFloat16>
#include <QTest>

namespace {

// Builds a local wall-clock time on 1 March 2026 and returns it in microseconds since the epoch.
// QDateTime stops at milliseconds, so the last three digits are added after the multiplication: ms
// 123 and micros 456 end up as the fraction .123456. Using local time keeps the texts expected
// below the same in whatever time zone the tests run.
qint64 labLocalMicros(int hour, int minute, int second, int ms, int micros)
{
    const QDateTime local(QDate(2026, 3, 1), QTime(hour, minute, second, ms), Qt::LocalTime);
    return local.toMSecsSinceEpoch() * 1000 + micros;
}

// The label follows from the id: "control" gets the Cloudflare one and any other id gets the
// ChatGPT one. A delay of nullopt means none was measured, which the grading tests keep apart from
// a number.
DeveloperNetworkLabProbeResult labProbe(const QString &id, int sample, bool ok, std::optional<int> delay,
                                        const QString &error = QString())
{
    DeveloperNetworkLabProbeResult probe;
    probe.targetId = id;
    probe.targetLabel = id == QLatin1String("control") ? QStringLiteral("Cloudflare 204") : QStringLiteral("ChatGPT");
    probe.sample = sample;
    probe.ok = ok;
    probe.delayMs = delay;
    probe.error = error;
    return probe;
}

// Leaves probes and connectError at their defaults, so callers add these themselves when a case
// needs them.
DeveloperNetworkLabEndpointResult labEndpoint(const QString &name, const QString &host, int port, const QString &transport,
                                              bool connected, int connectMs)
{
    DeveloperNetworkLabEndpointResult endpoint;
    endpoint.name = name;
    endpoint.host = host;
    endpoint.port = port;
    endpoint.transport = transport;
    endpoint.connected = connected;
    endpoint.connectMs = connectMs;
    return endpoint;
}

// One healthy entry (1.0), one failed at 0.5, one that never connected.
DeveloperNetworkLabReport labSampleReport()
{
    DeveloperNetworkLabReport report;
    // The start carries microseconds and the finish has none, so the text form has to show both a
    // six-digit and a three-digit fraction.
    report.startedAtMicros = labLocalMicros(10, 20, 30, 123, 456);
    report.finishedAtMicros = labLocalMicros(10, 25, 0, 0, 0);
    report.platform = QStringLiteral("windows");
    report.connectivity = {QStringLiteral("wifi"), QStringLiteral("ethernet")};

    // The endpoint names are not ASCII, so the byte comparison with the golden file also pins how
    // such text is written.
    auto healthy = labEndpoint(QStringLiteral("Нидерланды · TCP Reality"), QStringLiteral("127.0.0.5"), 443,
                               QStringLiteral("tcp"), true, 840);
    healthy.probes << labProbe(QStringLiteral("control"), 1, true, 120) << labProbe(QStringLiteral("control"), 2, true, 130);
    auto half = labEndpoint(QStringLiteral("Германия · WebSocket"), QStringLiteral("127.0.0.6"), 8443, QStringLiteral("ws"),
                            true, 1000);
    // One ok probe out of two is a rate of 0.5, under the 0.6 limit, so this entry counts as
    // failed although it connected.
    half.probes << labProbe(QStringLiteral("openai"), 1, true, 300)
                << labProbe(QStringLiteral("openai"), 2, false, std::nullopt, QStringLiteral("delay_missing"));
    auto down = labEndpoint(QStringLiteral("Финляндия · gRPC"), QStringLiteral("127.0.0.7"), 2096, QStringLiteral("grpc"),
                            false, 12000);
    down.connectError = QStringLiteral("connect_failed_or_readiness_timeout");
    report.endpoints << healthy << half << down;
    return report;
}

} // namespace

class TstNetworkLabReport : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row, even when a check has failed
    // and returned early, so the user id set in allowedUserIds cannot leak into another case.
    void cleanup() { DeveloperNetworkLabService::setDeveloperUserIdForTesting(std::nullopt); }

    // The rows sit on both sides of each limit. Without a connection or without probes the verdict
    // is failed; a success rate below 0.6 is also failed; healthy needs a rate of at least 0.9 and
    // a median of at most 1200 ms; what remains is degraded. Both rate limits and the delay limit
    // are inclusive.
    void verdicts_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<int>("probes");
        QTest::addColumn<int>("ok");
        QTest::addColumn<int>("delay");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("never connected") << false << 0 << 0 << 100 << "failed";
        QTest::newRow("connected without probes") << true << 0 << 0 << 100 << "failed";
        QTest::newRow("rate exactly 0.6") << true << 5 << 3 << 100 << "degraded";
        // 7 / 12 is about 0.583, so it fails, while 3 / 5 in the row above lands exactly on the
        // limit.
        QTest::newRow("rate just under 0.6") << true << 12 << 7 << 100 << "failed";
        QTest::newRow("rate exactly 0.9, median 1200") << true << 10 << 9 << 1200 << "healthy";
        // A perfect rate does not make up for a slow median: one millisecond over 1200 lowers the
        // verdict to degraded.
        QTest::newRow("all ok, median 1201") << true << 10 << 10 << 1201 << "degraded";
        // With 14 probes the steps fall at 8 / 14 = 0.571 (failed), 9 / 14 = 0.643 and 12 / 14 =
        // 0.857 (degraded), and 13 / 14 = 0.929 (healthy when fast enough).
        QTest::newRow("14 probes, 8 ok") << true << 14 << 8 << 100 << "failed";
        QTest::newRow("14 probes, 9 ok") << true << 14 << 9 << 100 << "degraded";
        QTest::newRow("14 probes, 12 ok") << true << 14 << 12 << 100 << "degraded";
        QTest::newRow("14 probes, 13 ok") << true << 14 << 13 << 100 << "healthy";
        QTest::newRow("14 probes, 14 ok") << true << 14 << 14 << 1200 << "healthy";
        QTest::newRow("14 probes, 13 ok, slow") << true << 14 << 13 << 1500 << "degraded";
    }
    void verdicts()
    {
        QFETCH(bool, connected);
        QFETCH(int, probes);
        QFETCH(int, ok);
        QFETCH(int, delay);
        QFETCH(QString, verdict);
        auto endpoint = labEndpoint(QStringLiteral("e"), QStringLiteral("h"), 443, QStringLiteral("tcp"), connected, 10);
        // The first ok probes succeed and share one delay, so the median equals the row's delay.
        // The rest fail without a delay and affect only the rate.
        for (int i = 0; i < probes; ++i)
            endpoint.probes << (i < ok ? labProbe(QStringLiteral("control"), 1, true, delay)
                                       : labProbe(QStringLiteral("control"), 1, false, std::nullopt, QStringLiteral("x")));
        QCOMPARE(endpoint.verdict(), verdict);
        QCOMPARE(endpoint.successfulProbeCount(), ok);
    }

    void medianTakesOkProbesWithADelay()
    {
        auto endpoint = labEndpoint(QStringLiteral("e"), QStringLiteral("h"), 443, QStringLiteral("tcp"), true, 10);
        // With no probes there is no median, and the rate is 0.0 instead of a division by zero.
        QCOMPARE(endpoint.medianDelayMs(), std::nullopt);
        QCOMPARE(endpoint.successRate(), 0.0);
        // The delays arrive unsorted and even in number: the middle pair 100 and 101 averages
        // 100.5, which rounds up to 101.
        endpoint.probes << labProbe(QStringLiteral("control"), 1, true, 101) << labProbe(QStringLiteral("control"), 2, true, 100);
        QCOMPARE(endpoint.medianDelayMs(), std::optional<int>(101));
        // A failed probe's delay and an ok probe without one stay out.
        endpoint.probes << labProbe(QStringLiteral("control"), 1, false, 5000) << labProbe(QStringLiteral("openai"), 1, true, std::nullopt);
        QCOMPARE(endpoint.medianDelayMs(), std::optional<int>(101));
        // The ok probe without a delay still counts as a success, so the count is 3 while the
        // median rests on two values.
        QCOMPARE(endpoint.successfulProbeCount(), 3);
        // Sorted, the usable delays are now 90, 100 and 101, so the middle one is taken as it is.
        endpoint.probes << labProbe(QStringLiteral("openai"), 2, true, 90);
        QCOMPARE(endpoint.medianDelayMs(), std::optional<int>(100));

        // Ok probes that all lack a delay: no median, graded as 0.
        auto undated = labEndpoint(QStringLiteral("e"), QStringLiteral("h"), 443, QStringLiteral("tcp"), true, 10);
        undated.probes << labProbe(QStringLiteral("control"), 1, true, std::nullopt);
        QCOMPARE(undated.medianDelayMs(), std::nullopt);
        QCOMPARE(undated.verdict(), QStringLiteral("healthy"));
        QCOMPARE(undated.toJson()["median_delay_ms"], Json(nullptr));
    }

    // Pins the saved JSON byte for byte, so a change in key order, indentation or number format
    // fails here and needs a matching change in the golden file.
    void jsonMatchesTheGoldenFile()
    {
        QFile golden(QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/services/golden/network_lab/report.json"));
        QVERIFY(golden.open(QIODevice::ReadOnly));
        QByteArray expected = golden.readAll();
        // Drops a single final newline, which the golden file may have and the output of
        // dumpPretty must not.
        if (expected.endsWith('\n'))
            expected.chop(1);
        const DeveloperNetworkLabReport report = labSampleReport();
        QCOMPARE(json::dumpPretty(report.toJson()), expected);
        // Read back, it writes the same bytes.
        QCOMPARE(json::dumpPretty(DeveloperNetworkLabReport::fromJson(report.toJson()).toJson()), expected);
    }

    void textForm()
    {
        DeveloperNetworkLabReport report = labSampleReport();
        // Takes out the half-successful entry, leaving one healthy and one failed, which is why
        // the summary below reads 1, 0, 1.
        report.endpoints.removeAt(1);
        // The whole text is compared, so line order matters too. A blank line comes before each
        // endpoint, the median is (120 + 130) / 2 = 125, and an endpoint without a median shows
        // -1.
        const QString expected = QStringLiteral(
            "== latest developer network lab ==\n"
            "started_at=2026-03-01T10:20:30.123456\n"
            "finished_at=2026-03-01T10:25:00.000\n"
            "platform=windows\n"
            "connectivity=wifi,ethernet\n"
            "canceled=false\n"
            "healthy=1\n"
            "degraded=0\n"
            "failed=1\n"
            "upload_id=\n"
            "\n"
            "endpoint=127.0.0.5:443 transport=tcp verdict=healthy connected=true connect_ms=840 success=2/2 median_ms=125\n"
            "probe=control sample=1 ok=true delay_ms=120 error=\n"
            "probe=control sample=2 ok=true delay_ms=130 error=\n"
            "\n"
            "endpoint=127.0.0.7:2096 transport=grpc verdict=failed connected=false connect_ms=12000 success=0/0 median_ms=-1\n");
        QCOMPARE(DeveloperNetworkLabService::_reportText(report), expected);
        const QString withId = DeveloperNetworkLabService::_reportText(report.copyWithUploadId(QStringLiteral("u-17")));
        // The newlines around the searched text make sure the id fills a whole line and is not
        // just part of one.
        QVERIFY(withId.contains(QStringLiteral("\nupload_id=u-17\n")));
    }

    void emptyReport()
    {
        DeveloperNetworkLabReport report;
        report.platform = QStringLiteral("windows");
        const Json json = report.toJson();
        QCOMPARE(json["summary"], Json({{"healthy", 0}, {"degraded", 0}, {"failed", 0}}));
        QCOMPARE(json["endpoints"], Json::array());
        // JSON leaves the key out when there is no id, while the text form keeps an empty
        // upload_id line.
        QVERIFY(!json.contains("upload_id"));
        const QString text = DeveloperNetworkLabService::_reportText(report);
        // Ten newlines are the heading plus nine key lines, so without endpoints no blank line
        // follows.
        QCOMPARE(text.count(QLatin1Char('\n')), 10);
        QVERIFY(text.endsWith(QStringLiteral("upload_id=\n")));
        QVERIFY(report.copyWithUploadId(QStringLiteral("77")).toJson().contains("upload_id"));
    }

    void savedFilesRoundTrip()
    {
        TestHome home;
        auto &lab = DeveloperNetworkLabService::instance();
        // Loading before anything is saved must give an empty result, so this check has to stay
        // ahead of _saveReport.
        QVERIFY(!awaitValue(lab.loadLatestReport()));
        const DeveloperNetworkLabReport report = labSampleReport().copyWithUploadId(QStringLiteral("abc"));
        awaitValue(lab._saveReport(report));
        QVERIFY(lab._latestJsonFile().endsWith(QStringLiteral("/velinor-network-lab-latest.json")));
        // One save writes both files; the text file holds exactly the UTF-8 bytes of _reportText.
        QCOMPARE(home.readFile(lab._latestTextFile()), DeveloperNetworkLabService::_reportText(report).toUtf8());
        const auto loaded = awaitValue(lab.loadLatestReport());
        QVERIFY(loaded);
        QCOMPARE(json::dumpPretty(loaded->toJson()), json::dumpPretty(report.toJson()));
        // The saved JSON must not be readable by the group or by others.
        QCOMPARE(QFile(lab._latestJsonFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }

    // Separates what rejects the whole file from what is tolerated. A root that is not an object,
    // broken JSON, a number given as text or as a flag, and connectivity that is not a list all
    // make the load return nothing. An endpoints value that is not a list, or stray list members,
    // are passed over.
    void strictLoad_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<int>("endpoints");
        QTest::addColumn<QString>("verdict");
        const QByteArray probe = R"({"target_id":"control","sample":1,"ok":true,"delay_ms":90})";
        QTest::newRow("an array") << QByteArray("[{\"platform\":\"windows\"}]") << false << 0 << "";
        QTest::newRow("not JSON") << QByteArray("{\"platform\":") << false << 0 << "";
        QTest::newRow("port as text") << QByteArray(R"({"endpoints":[{"host":"h","port":"443"}]})") << false << 0 << "";
        QTest::newRow("sample as text") << QByteArray(R"({"endpoints":[{"probes":[{"sample":"1"}]}]})") << false << 0 << "";
        QTest::newRow("delay as text") << QByteArray(R"({"endpoints":[{"probes":[{"delay_ms":"9"}]}]})") << false << 0 << "";
        QTest::newRow("port as a flag") << QByteArray(R"({"endpoints":[{"port":true}]})") << false << 0 << "";
        QTest::newRow("connectivity as text") << QByteArray(R"({"connectivity":"wifi"})") << false << 0 << "";
        QTest::newRow("endpoints a number") << QByteArray(R"({"endpoints":5})") << true << 0 << "";
        // The members 1, "x" and 2 are dropped, leaving one endpoint with one good probe at 90 ms:
        // rate 1.0, so healthy. The fractional port is accepted here, unlike a port given as text.
        QTest::newRow("members that are not objects skipped")
            << QByteArray(R"({"endpoints":[1,"x",{"host":"h","port":443.9,"connected":true,"probes":[2,)" + probe + "]}]}")
            << true << 1 << "healthy";
        // The verdict is worked out again from the probes. With none the endpoint is failed,
        // whatever the file says.
        QTest::newRow("stored verdict ignored")
            << QByteArray(R"({"endpoints":[{"host":"h","connected":true,"verdict":"healthy","probes":[]}]})") << true << 1 << "failed";
        // The text "true" does not reject the file; it reads as false, so the endpoint counts as
        // not connected and fails despite its good probe.
        QTest::newRow("ok must be the JSON true")
            << QByteArray(R"({"endpoints":[{"connected":"true","probes":[)" + probe + "]}]}") << true << 1 << "failed";
        QTest::newRow("empty object") << QByteArray("{}") << true << 0 << "";
    }
    void strictLoad()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, loads);
        QFETCH(int, endpoints);
        QFETCH(QString, verdict);
        TestHome home;
        auto &lab = DeveloperNetworkLabService::instance();
        // The file is written directly instead of through _saveReport, so that malformed content
        // can reach the loader.
        QFile out(lab._latestJsonFile());
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
        // Closing flushes the bytes to disk before the service reads the same path.
        out.close();
        const auto loaded = awaitValue(lab.loadLatestReport());
        QCOMPARE(loaded.has_value(), loads);
        // A rejected file ends the row here, since the checks below dereference the result.
        if (!loaded)
            return;
        QCOMPARE(int(loaded->endpoints.size()), endpoints);
        if (endpoints > 0)
            QCOMPARE(loaded->endpoints.first().verdict(), verdict);
        // Unreadable dates become the epoch.
        QCOMPARE(loaded->startedAtMicros, qint64(0));
    }

    // Numbers are cut toward zero, not rounded: 443.9 gives 443, 88.8 gives 88, and -2.7 gives -2
    // where rounding down would give -3. Text fields are lenient the other way round: a number
    // such as 7 becomes "7", although text in a number field is refused.
    void truncatesNumbersAndReadsTextForms()
    {
        const Json stored = Json::parse(R"({"started_at":"2026-03-01T10:20:30.5","platform":7,"connectivity":["wifi",3],
            "endpoints":[{"name":12,"port":443.9,"connect_ms":-2.7,"probes":[{"sample":2.9,"delay_ms":88.8,"ok":true}]}]})");
        const DeveloperNetworkLabReport report = DeveloperNetworkLabReport::fromJson(stored);
        QCOMPARE(report.platform, QStringLiteral("7"));
        QCOMPARE(report.connectivity, QStringList({QStringLiteral("wifi"), QStringLiteral("3")}));
        // The stored time names no zone and is read as local; its fraction .5 means 500 ms.
        QCOMPARE(report.startedAtMicros, labLocalMicros(10, 20, 30, 500, 0));
        QCOMPARE(report.endpoints.first().name, QStringLiteral("12"));
        QCOMPARE(report.endpoints.first().port, 443);
        QCOMPARE(report.endpoints.first().connectMs, -2);
        QCOMPARE(report.endpoints.first().probes.first().sample, 2);
        QCOMPARE(report.endpoints.first().probes.first().delayMs, std::optional<int>(88));
    }

    void shortErrors_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("expected");
        QTest::newRow("runs of white space") << "  refused\n\tby   peer \r\n" << "refused by peer";
        // The limit is inclusive: a text of exactly 180 characters comes back without an ellipsis.
        QTest::newRow("exactly 180") << QString(180, QLatin1Char('a')) << QString(180, QLatin1Char('a'));
        QString longText;
        for (int i = 0; i < 30; ++i)
            longText += QStringLiteral("line %1 of\n").arg(i, 2, 10, QLatin1Char('0'));
        // 177 characters plus the three dots make exactly 180, so the ellipsis counts toward the
        // limit.
        QTest::newRow("300 characters with line breaks") << longText << longText.simplified().left(177) + QStringLiteral("...");
    }
    void shortErrors()
    {
        QFETCH(QString, error);
        QFETCH(QString, expected);
        const QString shortened = DeveloperNetworkLabService::_shortError(error);
        QCOMPARE(shortened, expected);
        QVERIFY(shortened.size() <= 180);
    }

    // The ids match as whole numbers and not as strings: "04242" equals 4242, while "4242.0",
    // "dev" and an empty id are no whole numbers and are refused.
    void allowedUserIds_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("the developer") << "4242" << true;
        QTest::newRow("leading zero") << "04242" << true;
        QTest::newRow("another user") << "4243" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("not a number") << "dev" << false;
        QTest::newRow("a fraction") << "4242.0" << false;
    }
    void allowedUserIds()
    {
        QFETCH(QString, stored);
        QFETCH(bool, allowed);
        // Set again for each row, because cleanup clears it in between.
        DeveloperNetworkLabService::setDeveloperUserIdForTesting(QStringLiteral("4242"));
        QCOMPARE(DeveloperNetworkLabService::isAllowedUserIdForTest(stored), allowed);
    }

    void progressFraction()
    {
        // The first number is divided by the second: 3 / 12 = 0.25. The outer parentheses are
        // needed because the macro would otherwise split its arguments at the commas inside the
        // braces.
        QCOMPARE((DeveloperNetworkLabProgress{3, 12, {}, {}, {}}).fraction(), 0.25);
        // A total of zero gives 0.0 and is not divided by.
        QCOMPARE((DeveloperNetworkLabProgress{0, 0, {}, {}, {}}).fraction(), 0.0);
        // 20 of 15 would be about 1.33; the result is capped at 1.0.
        QCOMPARE((DeveloperNetworkLabProgress{20, 15, {}, {}, {}}).fraction(), 1.0);
    }
};

VELINOR_TEST(TstNetworkLabReport)
#include "tst_network_lab_report.moc"
