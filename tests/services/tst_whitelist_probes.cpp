// Delay probes of the white-list transport through the fake core: the probe
// chain, the circuit after a hung call, probe records and route readiness.
#include "core/clock.h"
#include "services/vpn_deployment.h"
#include "services/whitelist_xhttp_vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_native_core.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"
#include "vardel_vless/vless_errors.h"

#include <QFloat16>
#include <QTest>

namespace {

const QString kProbeFirstUrl = QStringLiteral("https://first.example/generate_204");
const QString kProbeSecondUrl = QStringLiteral("https://second.example/generate_204");

// The socks inbound is required: a configuration without one fails its probe. Port 10808 is a
// marker that the chain test compares with what the core received, to show that the inbound was
// moved.
const char *const kProbeConfig = R"({"inbounds":[{"tag":"socks","protocol":"socks","port":10808}],
  "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"198.51.100.5","port":443,
  "users":[{"id":"u","encryption":"none"}]}]},"streamSettings":{"network":"xhttp"}}]})";

// A test home with the two check URLs and a fresh fake core.
struct ProbeHome : BackendTestHome {
    // Installed by the member initialiser, so the fake is in place before the constructor body
    // runs and before a test can create its service.
    std::shared_ptr<FakeNativeCore> core = FakeNativeCore::install();
    // The test deployment is installed first, then copied, and only its two check URLs are
    // replaced. Distinct URLs let a test tell a first probe from its fallback.
    ProbeHome()
    {
        vpn_test::useTestDeployment();
        VpnDeployment deployment = VpnDeployment::current();
        deployment.delayTestUrl = kProbeFirstUrl;
        deployment.fallbackDelayTestUrl = kProbeSecondUrl;
        VpnDeployment::setForTesting(deployment);
    }
    // The deployment override is static state that outlives this object, so it is cleared here to
    // keep the two URLs from reaching the next test.
    ~ProbeHome() { VpnDeployment::setForTesting(std::nullopt); }

    // Initialises the service and lets the core report a running connection.
    void activate(WhitelistXhttpVpnService &service) const
    {
        awaitValue(service.init());
        // Sent only after init() has finished, so the service is already set up when the status
        // arrives. This is what lets measureConnectedDelay() and waitUntilRouteReady() go past
        // their check for an active core.
        core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
    }
    // Returns one URL for each recorded call of the method, in call order, so a comparison checks
    // the number of probes as well as their sequence.
    QStringList probedUrls(const QString &method = QStringLiteral("getServerDelay")) const
    {
        QStringList urls;
        for (const Json &arguments : core->arguments(method))
            urls << QString::fromStdString(arguments["url"].get<std::string>());
        return urls;
    }
    QList<Json> records() const
    {
        QList<Json> data;
        // The exact name is compared again because native_probe_timeout events begin with the same
        // text and carry no outcome field, which outcomes() reads from each record.
        for (const Json &event : loggedEvents(QStringLiteral("vpn.ping.native_probe")))
            if (event["event"] == "vpn.ping.native_probe")
                data << event["data"];
        return data;
    }
    // A probe that reaches the core adds two entries, "started" and then its result. One skipped
    // by an open circuit adds a single "session_circuit_skip".
    QStringList outcomes() const
    {
        QStringList list;
        for (const Json &record : records())
            list << QString::fromStdString(record["outcome"].get<std::string>());
        return list;
    }
};

QString probeConfig() { return QString::fromUtf8(kProbeConfig); }

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. Where a test uses a service, it is declared after ProbeHome and is
// therefore destroyed first, while the fake core and the deployment still exist.
class TstWhitelistProbes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void probesRunInCallOrderWithTheFallbackInsideTheirTurn()
    {
        ProbeHome home;
        using A = FakeNativeCore::Answer;
        // Answers go out in call order: 0 fails the first URL of call one and 55 comes from its
        // fallback, -5 fails call two, which has no fallback, and 77 serves call three. The 30 ms
        // delays keep the first turn busy while the other two wait. If call two could slip in
        // before the fallback, it would take the 55.
        home.core->script(QStringLiteral("getServerDelay"),
                          {A::of(0, std::chrono::milliseconds(30)), A::of(55, std::chrono::milliseconds(30)),
                           A::of(-5), A::of(77)});
        WhitelistXhttpVpnService service;
        auto both = [](WhitelistXhttpVpnService &s) -> QCoro::Task<QList<int>> {
            // QCoro tasks start running when called, not when awaited, so all three measurements
            // are under way before the first co_await. The order therefore has to come from the
            // service's own chain.
            auto first = s.measureConfigDelay(probeConfig());
            auto second = s.measureConfigDelay(probeConfig(), false);
            auto third = s.measureConfigDelay(probeConfig());
            QList<int> results;
            results << co_await std::move(first) << co_await std::move(second) << co_await std::move(third);
            co_return results;
        };
        QCOMPARE(awaitValue(both(service)), (QList<int>{55, -1, 77}));
        // The second URL appears once, directly after the first: the fallback belongs to the turn
        // of call one. Call two fails too but asks for no fallback.
        QCOMPARE(home.probedUrls(), (QStringList{kProbeFirstUrl, kProbeSecondUrl, kProbeFirstUrl, kProbeFirstUrl}));
        QCOMPARE(home.outcomes(), (QStringList{"started", "native_nonpositive", "started", "success", "started",
                                               "native_nonpositive", "started", "success"}));
        // Each probe had its configuration moved to fresh loopback ports.
        const Json sent = Json::parse(home.core->arguments(QStringLiteral("getServerDelay")).front()["config"].get<std::string>());
        QVERIFY(sent["inbounds"][0]["port"] != Json(10808));
    }

    void probeRecords_data()
    {
        QTest::addColumn<FakeNativeCore::Answer>("answer");
        QTest::addColumn<QString>("groupId");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("extra");  // rawDelayMs or exceptionType as compact JSON

        // The order matters, since the test compares the keys as a list in the order the record
        // holds them.
        const QStringList head{"probeId", "probeGroupId", "kind", "target", "startedAtUtc", "utcOffsetMinutes",
                               "elapsedMs", "timeoutMs", "outcome", "failureStage"};
        // Expected when the group id is absent or malformed. "1700000000000000-7" is kept, while
        // "letters" and "12-" are dropped from the record without failing the probe.
        QStringList withoutGroup = head;
        withoutGroup.removeOne(QStringLiteral("probeGroupId"));
        using A = FakeNativeCore::Answer;
        QTest::newRow("success with a group") << A::of(42) << "1700000000000000-7" << head + QStringList{"rawDelayMs"}
                                              << "success" << "42";
        // The record keeps the raw 0 although the caller receives -1, so the log still shows what
        // the core answered.
        QTest::newRow("zero is no delay") << A::of(0) << "letters" << withoutGroup + QStringList{"rawDelayMs"}
                                          << "native_nonpositive" << "0";
        QTest::newRow("core error") << A::failing(QStringLiteral("E"), QStringLiteral("x")) << "" << withoutGroup + QStringList{"exceptionType"}
                                    << "native_exception" << R"("PlatformException")";
        // A null answer is not treated as a zero delay: it fails conversion to a number and is
        // logged as an exception, with no rawDelayMs.
        QTest::newRow("null answer") << A::of(Json()) << "12-" << withoutGroup + QStringList{"exceptionType"}
                                     << "native_exception" << R"("VlessTypeError")";
    }

    void probeRecords()
    {
        QFETCH(FakeNativeCore::Answer, answer);
        QFETCH(QString, groupId);
        QFETCH(QStringList, keys);
        QFETCH(QString, outcome);
        QFETCH(QString, extra);
        ProbeHome home;
        home.core->script(QStringLiteral("getServerDelay"), {answer});
        WhitelistXhttpVpnService service;
        // The fallback is off, so exactly one probe runs and leaves two records: "started" and the
        // final one checked below. An empty group id in the row stands for passing none.
        const int delay = awaitValue(service.measureConfigDelay(probeConfig(), false,
                                                                groupId.isEmpty() ? std::nullopt : std::optional(groupId)));
        QCOMPARE(delay, outcome == QLatin1String("success") ? 42 : -1);
        const QList<Json> records = home.records();
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[0]["outcome"], Json("started"));
        const Json &record = records[1];
        QStringList recordKeys;
        for (const auto &[key, value] : record.items())
            recordKeys << QString::fromStdString(key);
        QCOMPARE(recordKeys, keys);
        QCOMPARE(record["outcome"], Json(outcome.toStdString()));
        QCOMPARE(record["kind"], Json("stateless"));
        // This label does not follow the configured URL; the probe here goes to kProbeFirstUrl.
        QCOMPARE(record["target"], Json("gstatic_generate_204"));
        QCOMPARE(record["timeoutMs"], Json(12000));
        QCOMPARE(record["failureStage"], Json("unknown"));
        QVERIFY(QString::fromStdString(record["startedAtUtc"].get<std::string>()).endsWith(QLatin1Char('Z')));
        QVERIFY(QString::fromStdString(record["probeId"].get<std::string>()).contains(QRegularExpression(QStringLiteral("^\\d+-\\d+$"))));
        // The key comparison above has already shown that exactly one of the two fields is
        // present. dump() keeps the quotes around text, which is why the rows hold 42 bare but the
        // exception names quoted.
        const Json last = record.contains("rawDelayMs") ? record["rawDelayMs"] : record["exceptionType"];
        QCOMPARE(QString::fromStdString(last.dump()), extra);
    }

    void aHungCallOpensTheCircuitUntilItEnds()
    {
        ProbeHome home;
        using A = FakeNativeCore::Answer;
        home.core->script(QStringLiteral("getServerDelay"), {A::hanging(), A::of(40)});
        home.core->script(QStringLiteral("getConnectedServerDelay"), {A::of(33)});
        WhitelistXhttpVpnService service;
        home.activate(service);
        Clock::setDelayScaleForTesting(0.01);
        // With the clock frozen, only waits move it, so the elapsed time can be compared exactly
        // with the timeout instead of within a tolerance.
        Clock::freezeForTesting();

        const qint64 before = Clock::elapsedMs();
        QCOMPARE(awaitValue(service.measureConfigDelay(probeConfig(), false)), -1);
        QCOMPARE(Clock::elapsedMs() - before, qint64(WhitelistXhttpVpnService::kNativeProbeTimeout.count()));
        const auto timeouts = loggedEvents(QStringLiteral("vpn.ping.native_probe_timeout"));
        QCOMPARE(timeouts.size(), 1);
        // Compared as text, so the order of the fields is checked along with their values.
        QCOMPARE(QString::fromStdString(timeouts[0]["data"].dump()),
                 QStringLiteral(R"({"kind":"stateless","timeoutMs":12000,"windowsCircuitOpen":true,"circuitScope":"pending_native_worker"})"));

        // Open: every probe answers at once without the core.
        QCOMPARE(awaitValue(service.measureConfigDelay(probeConfig())), -1);
        // The hung call was a stateless probe, yet the connected probe is refused as well: both
        // kinds share one circuit.
        QCOMPARE(awaitValue(service.measureConnectedDelay()), -1);
        // Still 1, which is the hung call itself. The two calls made while the circuit was open
        // added nothing here.
        QCOMPARE(home.core->count(QStringLiteral("getServerDelay")), 1);
        QCOMPARE(home.core->count(QStringLiteral("getConnectedServerDelay")), 0);
        QCOMPARE(home.outcomes(), (QStringList{"started", "native_wait_timeout", "session_circuit_skip", "session_circuit_skip"}));

        // The late answer closes it.
        home.core->releaseHanging(Json(9));
        // Runs the event loop until the released call has really ended. A probe sent earlier could
        // still find the circuit open.
        QTRY_COMPARE(home.core->hangingCalls, 0);
        // The result is 40, the next scripted answer, and not the late 9: the released call only
        // closes the circuit, and its value is discarded.
        QCOMPARE(awaitValue(service.measureConfigDelay(probeConfig())), 40);
        QCOMPARE(awaitValue(service.measureConnectedDelay()), 33);
    }

    void aLateFailureAlsoClosesTheCircuit()
    {
        ProbeHome home;
        using A = FakeNativeCore::Answer;
        home.core->script(QStringLiteral("getConnectedServerDelay"), {A::hanging(), A::of(21)});
        WhitelistXhttpVpnService service;
        home.activate(service);
        Clock::setDelayScaleForTesting(0.01);
        QCOMPARE(awaitValue(service.measureConnectedDelay()), -1);
        QCOMPARE(home.core->count(QStringLiteral("getConnectedServerDelay")), 1);  // no fallback past an open circuit
        QCOMPARE(loggedEvents(QStringLiteral("vpn.ping.native_probe_timeout")).front()["data"]["kind"], Json("connected"));
        // Text cannot be converted to a delay, so the hung call ends in an error. The circuit has
        // to close on that path too, or one bad late answer would block probes from then on.
        home.core->releaseHanging(Json("not a number"));
        QTRY_COMPARE(home.core->hangingCalls, 0);
        QCOMPARE(awaitValue(service.measureConnectedDelay()), 21);
    }

    // activate() is left out on purpose. Both calls return -1, and the empty call list shows that
    // no method of the core was touched.
    void connectedProbesNeedAnActiveCore()
    {
        ProbeHome home;
        WhitelistXhttpVpnService service;
        QCOMPARE(awaitValue(service.measureConnectedDelay()), -1);
        QCOMPARE(awaitValue(service.waitUntilRouteReady()), -1);
        QVERIFY(home.core->calls.isEmpty());
    }

    void connectedProbeFallsBackToTheSecondUrl()
    {
        ProbeHome home;
        using A = FakeNativeCore::Answer;
        home.core->script(QStringLiteral("getConnectedServerDelay"), {A::of(0), A::of(18)});
        WhitelistXhttpVpnService service;
        home.activate(service);
        QCOMPARE(awaitValue(service.measureConnectedDelay()), 18);
        QCOMPARE(home.probedUrls(QStringLiteral("getConnectedServerDelay")), (QStringList{kProbeFirstUrl, kProbeSecondUrl}));
        // Unlike stateless probes, connected ones leave no native_probe records in an ordinary
        // run, even when the first URL fails.
        QVERIFY(home.records().isEmpty());
    }

    void routeReadinessPausesBetweenAttempts()
    {
        ProbeHome home;
        // This one answer repeats for all six probes. It has no delay of its own, so the measured
        // time consists of pauses alone.
        home.core->script(QStringLiteral("getConnectedServerDelay"), {FakeNativeCore::Answer::of(0)});
        WhitelistXhttpVpnService service;
        home.activate(service);
        Clock::setDelayScaleForTesting(0.01);
        Clock::freezeForTesting();
        const qint64 before = Clock::elapsedMs();
        QCOMPARE(awaitValue(service.waitUntilRouteReady()), -1);
        const qint64 elapsed = Clock::elapsedMs() - before;
        // Three attempts of two probes each, with the pause between attempts.
        QCOMPARE(elapsed, 2 * qint64(WhitelistXhttpVpnService::kRouteReadyPause.count()));
        QCOMPARE(home.core->count(QStringLiteral("getConnectedServerDelay")), 6);
    }

    void routeReadinessStopsWhenTheCoreGoesDown()
    {
        ProbeHome home;
        home.core->script(QStringLiteral("getConnectedServerDelay"), {FakeNativeCore::Answer::of(0, std::chrono::milliseconds(20))});
        // The core reports the disconnect after the first probe, yet the fallback still runs. The
        // state stops further attempts but does not cut short the one in progress.
        home.core->eventsAfter(QStringLiteral("getConnectedServerDelay"), {FakeNativeCore::status(QStringLiteral("DISCONNECTED"))});
        WhitelistXhttpVpnService service;
        home.activate(service);
        Clock::setDelayScaleForTesting(0.01);
        Clock::freezeForTesting();
        const qint64 before = Clock::elapsedMs();
        QCOMPARE(awaitValue(service.waitUntilRouteReady()), -1);
        // Both probes of the one attempt (20 ms each), and no pause after it.
        QCOMPARE(Clock::elapsedMs() - before, qint64(40));
        QCOMPARE(home.core->count(QStringLiteral("getConnectedServerDelay")), 2);
    }

    void routeReadinessReturnsTheFirstPositiveDelay()
    {
        ProbeHome home;
        using A = FakeNativeCore::Answer;
        // The first attempt uses up 0 and -1 on its two URLs. The second gets 64 from its first
        // probe and returns at once, without trying the fallback.
        home.core->script(QStringLiteral("getConnectedServerDelay"), {A::of(0), A::of(-1), A::of(64)});
        WhitelistXhttpVpnService service;
        home.activate(service);
        Clock::setDelayScaleForTesting(0.01);
        QCOMPARE(awaitValue(service.waitUntilRouteReady()), 64);
    }

    void profileDelayNeedsAnXhttpAddress_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("expected");
        // -2 is this table's mark for an expected exception and not a delay the service returns.
        QTest::newRow("port 0") << R"({"address":"198.51.100.5","port":0})" << -2;
        QTest::newRow("blank address") << R"({"address":"  ","port":443})" << -2;
        // A port given as text is accepted when it holds a whole number, while the fractional
        // 443.5 in the next row is refused.
        QTest::newRow("port as text") << R"({"address":"198.51.100.5","port":"8443"})" << 31;
        QTest::newRow("real port") << R"({"address":"198.51.100.5","port":443.5})" << -2;
    }

    void profileDelayNeedsAnXhttpAddress()
    {
        QFETCH(QString, server);
        QFETCH(int, expected);
        ProbeHome home;
        home.core->script(QStringLiteral("getServerDelay"), {FakeNativeCore::Answer::of(31)});
        Json config = Json::parse(kProbeConfig);
        // Replaces the whole server entry, users included, so the row's address and port decide
        // the result. The accepted row shows that the missing users do not stop the measurement.
        config["outbounds"][0]["settings"]["vnext"][0] = Json::parse(server.toStdString());
        // The profile comes from the cache; its refresh goes to a closed port.
        const QString link = QStringLiteral("https://127.0.0.1:1/wl/x");
        // The key is built from the same link and empty second argument that measureDelay()
        // receives below. With a different pair the cached profile would not be found.
        home.secrets->values.insert(WhitelistXhttpVpnService::_cacheKey(link, QString()), QString::fromStdString(config.dump()));
        WhitelistXhttpVpnService service;
        const auto outcome = awaitOutcome(service.measureDelay(link, QString()));
        if (expected == -2) {
            // awaitOutcome() stores the exception instead of throwing it, so it is rethrown here
            // to check both its type and its message.
            try {
                std::rethrow_exception(outcome.error);
            } catch (const WhitelistXhttpProfileException &e) {
                QCOMPARE(e.message(), QStringLiteral("В профиле БС не найден адрес подключения."));
            }
            // The profile is refused before a probe starts, so the core sees no call at all.
            QVERIFY(home.core->calls.isEmpty());
        } else {
            QCOMPARE(*outcome.value, expected);
        }
    }

    void aLinkThatDoesNotParseReleasesTheChain()
    {
        ProbeHome home;
        home.core->script(QStringLiteral("getServerDelay"), {FakeNativeCore::Answer::of(12)});
        WhitelistXhttpVpnService service;
        const auto outcome = awaitOutcome(service.measureShareLinkDelay(QStringLiteral("VLESS://id@a.example:443"), true, std::nullopt));
        QVERIFY(outcome.failed());
        QVERIFY_THROWS_EXCEPTION(VlessArgumentError, std::rethrow_exception(outcome.error));
        // Shows that the failed link gave up its turn. If the chain still held it, this
        // measurement would wait behind it and never finish.
        QCOMPARE(awaitValue(service.measureConfigDelay(probeConfig())), 12);
        // A configuration without a socks inbound fails its turn and frees the next.
        const auto noSocks = awaitOutcome(service.measureConfigDelay(QStringLiteral(R"({"outbounds":[{"protocol":"freedom"}]})")));
        QVERIFY(noSocks.failed());
        QCOMPARE(awaitValue(service.measureConfigDelay(probeConfig())), 12);
    }

    void groupIdsNeverRepeat()
    {
        const QString first = WhitelistXhttpVpnService::newProbeGroupId();
        const QString second = WhitelistXhttpVpnService::newProbeGroupId();
        QVERIFY(first.contains(QRegularExpression(QStringLiteral("^\\d+-\\d+$"))));
        // Only the parts after the hyphen are compared, so two ids that differ merely in their
        // first number would not pass.
        QVERIFY(first.section(QLatin1Char('-'), 1) != second.section(QLatin1Char('-'), 1));
    }
};

VELINOR_TEST(TstWhitelistProbes)
#include "tst_whitelist_probes.moc"
