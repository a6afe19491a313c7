/*
 * Follows the health of proxy endpoints in VpnService from a single failure to a quarantine and a
 * reconnect. Failures of an endpoint are collected as evidence in a time window; enough of them
 * quarantine the endpoint, and an active probe then either lifts the quarantine or leads to a
 * failover. The first tests call the underscore-named members directly with made-up times and
 * addresses. The middle ones connect an automatic server with two candidates on the fake engine,
 * and the last ones cover lab verdicts, storage and pruning. Expected results are read from the
 * service's own containers and from the logged events.
 */
#include "core/clock.h"
#include "core/iso_date_time.h"
#include "platform/preference_store.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/orchestrator_bench.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace {
using namespace std::chrono_literals;
using EvidenceSource = VpnService::_ProxyEndpointFailureEvidenceSource;

// Clock::nowMicros() counts microseconds, so second values are multiplied by this before they are
// added to a time. For example, 31 * kHealthSecond is 31,000,000.
constexpr qint64 kHealthSecond = 1000 * 1000;

VpnServer healthAutomaticServer()
{
    // The service treats a server with this tag as automatic, which cooldownAndBudget sees as
    // isAutoServer in the log. That gives it several candidates to choose from on failover.
    return VpnServer(QStringLiteral("Auto"), QStringLiteral("🛟"), QStringLiteral("Auto Reality"),
                     QString::fromLatin1(VpnServer::kTagMobileRescue), false);
}

QStringList healthAutomaticLinks()
{
    // Two links with different addresses give the generated configuration two outbounds, proxy_0
    // and proxy_1, so one is left when the other is quarantined.
    return {vpn_test::reality(vpn_test::addressA(), 443, QStringLiteral("a")),
            vpn_test::reality(vpn_test::addressB(), 443, QStringLiteral("b"))};
}

WindowsProxyChainFailure healthChainFailure(const QString &endpoint, const QString &target, const QString &reason,
                                      std::optional<QString> connectionId)
{
    // Builds the failure that would otherwise be read from an engine line. The outbound is fixed,
    // so the tests vary the endpoint, the target, the reason and the connection id; nullopt makes
    // the sample anonymous.
    WindowsProxyChainFailure failure;
    failure.target = target;
    failure.outbound = QStringLiteral("proxy_0");
    failure.proxyEndpoint = endpoint;
    failure.reason = reason;
    failure.connectionId = std::move(connectionId);
    return failure;
}

bool quarantineHolds(VpnService &vpn, const QString &key)
{
    // The quarantine is a list of endpoint and expiry pairs. This looks for the key alone, so an
    // entry whose time has passed but which has not been pruned still counts as held.
    return std::any_of(vpn._degradedProxyEndpoints.cbegin(), vpn._degradedProxyEndpoints.cend(),
                       [&key](const auto &entry) { return entry.first == key; });
}

std::string engineTimeoutLine(const QString &endpoint, int connectionId)
{
    // The first number in the second pair of brackets is the connection id, which makes the
    // failures distinct. The destination is example.com:443, but the address after "dial tcp" is
    // the proxy endpoint, and that is the one to be blamed.
    return QStringLiteral("ERROR[0003] [%1 10.0s] outbound/vless[proxy_0]: open connection to example.com:443 using "
                          "outbound/vless[proxy_0]: dial tcp %2: i/o timeout\n")
        .arg(connectionId)
        .arg(endpoint)
        .toStdString();
}

// The automatic server connected on the fake engine, its group on proxy_0;
// the endpoint of proxy_0.
QString connectHealthAutomatic(OrchestratorBench &bench, const Json &firstRun = Json::object())
{
    // The deployment has to be in place before the configuration is generated and before init(),
    // since both the expected endpoint and the real connection depend on it.
    vpn_test::useTestDeployment();
    // The configuration is generated once ahead of the connection just to learn which address
    // stands behind proxy_0.
    const QString config =
        bench.vpn._generateSingboxConfig(healthAutomaticLinks(), healthAutomaticServer(), std::nullopt, {}, ConnectionMode::proxy);
    const QString endpoint = VpnServiceWindows::_proxyEndpointByOutboundFromConfig(config).value(QStringLiteral("proxy_0"));
    // A caller can add keys such as "lines" to the first run, while the selected outbound and the
    // delays are set here in any case.
    Json run = firstRun;
    run["now"] = "proxy_0";
    run["delays"] = Json{{"proxy_0", 120}, {"proxy_1", 130}, {"proxy", 120}};
    // The run after a reconnect has the same delays but none of the caller's extra lines, so
    // scripted failures are not repeated on the new engine.
    Json later = Json{{"now", "proxy_0"}, {"delays", run["delays"]}};
    bench.engine.engine.script({{"runs", {run, later}}});
    bench.init();
    const QString subLink = bench.serveSubscription(QStringLiteral("auto"), healthAutomaticLinks());
    // An empty string reports failure, since a QVERIFY in this helper could not stop the calling
    // test. Callers check the returned key.
    if (!awaitValue(bench.vpn.connect(healthAutomaticLinks(), ConnectionMode::proxy, std::nullopt, healthAutomaticServer(), subLink)))
        return QString();
    // A finished connect does not yet mean that the active endpoint is known. The failover code
    // compares the degraded endpoint with the active one, so the tests must not go on before it
    // has been emitted.
    if (!QTest::qWaitFor([&bench] { return bench.vpn.windowsBackend()->_lastEmittedEndpoint.has_value(); }, 10000))
        return QString();
    return endpoint;
}

} // namespace

class TstVpnEndpointHealth : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup() { Clock::resetForTesting(); }

    // --- Evidence ----------------------------------------------------------------

    // "id@seconds" samples of one endpoint; "-" is a sample without an id.
    void evidenceWindow_data()
    {
        QTest::addColumn<QStringList>("samples");
        QTest::addColumn<QStringList>("reasons");
        QTest::addColumn<int>("count");

        // Samples with different ids all count, however close together they are, as long as they
        // fall within 30 s of the first.
        QTest::newRow("three ids within 30 s") << QStringList{"a@0", "b@10", "c@29"}
                                               << QStringList{"accepted", "accepted", "accepted"} << 3;
        // Samples without an id cannot be told apart, so one that comes less than 2 s after the
        // last accepted one is merged into it. The sample at 1 s is dropped, and the one at 2 s is
        // measured from 0 and not from 1, so the count is 2.
        QTest::newRow("anonymous at 0, 1, 2 s") << QStringList{"-@0", "-@1", "-@2"}
                                                << QStringList{"accepted", "anonymous_sample_coalesced", "accepted"} << 2;
        QTest::newRow("anonymous at 0, 2, 4 s") << QStringList{"-@0", "-@2", "-@4"}
                                                << QStringList{"accepted", "accepted", "accepted"} << 3;
        // An id made of spaces is treated like a missing one, so the second sample is coalesced
        // and not counted as another connection.
        QTest::newRow("blank id is anonymous") << QStringList{" @0", "-@1"}
                                               << QStringList{"accepted", "anonymous_sample_coalesced"} << 1;
        // One connection that fails twice is one piece of evidence, even 5 s apart.
        QTest::newRow("same id twice") << QStringList{"a@0", "a@5"} << QStringList{"accepted", "duplicate_connection"} << 1;
        // The window is counted from its first sample. At 31 s it has expired as a whole, so b
        // goes too although it is only 21 s old, and c starts a new count at 1.
        QTest::newRow("31 s after the window opened") << QStringList{"a@0", "b@10", "c@31"}
                                                      << QStringList{"accepted", "accepted", "new_burst_after_expiry"} << 1;
    }
    void evidenceWindow()
    {
        QFETCH(QStringList, samples);
        QFETCH(QStringList, reasons);
        QFETCH(int, count);
        TestHome home;
        VpnService &vpn = VpnService::instance();
        // Sample times are passed in explicitly as offsets from this start, so the test covers
        // half a minute without waiting or moving the clock.
        const qint64 start = Clock::nowMicros();
        QStringList seen;
        VpnService::_ProxyEndpointFailureSample last;
        for (const QString &sample : samples) {
            // A sample such as "b@10" splits into the id b and 10 seconds. A blank id is passed on
            // as it is, while "-" becomes nullopt.
            const QString id = sample.section(QLatin1Char('@'), 0, 0);
            const qint64 at = start + sample.section(QLatin1Char('@'), 1).toLongLong() * kHealthSecond;
            last = vpn._recordProxyEndpointFailureEvidence(QStringLiteral("198.51.100.6:443"), at,
                                                           id == QLatin1String("-") ? std::nullopt : std::optional<QString>(id),
                                                           EvidenceSource::runtime);
            seen << last.reason;
        }
        QCOMPARE(seen, reasons);
        // The count belongs to the window after the last sample, so it can be lower than the
        // number of accepted samples before it.
        QCOMPARE(last.count, count);
        QCOMPARE(last.toJson()["reason"], Json(reasons.last().toStdString()));
    }

    void otherEndpointsExpireAndReadinessOnlyEvidence()
    {
        TestHome home;
        VpnService &vpn = VpnService::instance();
        const qint64 start = Clock::nowMicros();
        vpn._recordProxyEndpointFailureEvidence(QStringLiteral("198.51.100.6:443"), start, QStringLiteral("readiness:windows:1"),
                                                EvidenceSource::readiness);
        // Evidence is readiness-only as long as no runtime failure has been added. One runtime
        // sample is enough to change that for the whole window.
        QVERIFY(vpn._proxyEndpointFailureEvidence.value(QStringLiteral("198.51.100.6:443")).isReadinessOnly());
        vpn._recordProxyEndpointFailureEvidence(QStringLiteral("198.51.100.6:443"), start + kHealthSecond, std::nullopt,
                                                EvidenceSource::runtime);
        QVERIFY(!vpn._proxyEndpointFailureEvidence.value(QStringLiteral("198.51.100.6:443")).isReadinessOnly());
        // A sample of another endpoint 31 s later drops the stale window.
        vpn._recordProxyEndpointFailureEvidence(QStringLiteral("198.51.100.7:443"), start + 31 * kHealthSecond, std::nullopt,
                                                EvidenceSource::runtime);
        QVERIFY(!vpn._proxyEndpointFailureEvidence.contains(QStringLiteral("198.51.100.6:443")));
        // The name includes the type in front of the value. It is compared literally, so
        // shortening it would change the result.
        QCOMPARE(VpnService::_evidenceSourceName(EvidenceSource::readiness), QStringLiteral("_ProxyEndpointFailureEvidenceSource.readiness"));
    }

    // --- Which failures count -----------------------------------------------------

    void chainFailures_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("sweep");
        QTest::addColumn<QString>("event"); // "" when nothing is logged

        // Host names and IPv6 addresses are dropped silently: no event and no evidence. The same
        // transport timeout is meant to count for IPv4 endpoints.
        QTest::newRow("host name") << "edge.example:443" << "transport:x" << "i/o timeout" << false << "";
        QTest::newRow("IPv6") << "[2001:db8::1]:443" << "transport:x" << "i/o timeout" << false << "";
        // A refused connection is ignored for a transport target but counts for an outbound
        // target, as the next row shows. The reason alone therefore does not decide.
        QTest::newRow("transport, refused") << "198.51.100.6:443" << "transport:198.51.100.6:443" << "connection refused"
                                            << false << "vpn.endpoint.degrade_ignored";
        QTest::newRow("outbound, refused") << "198.51.100.6:443" << "outbound:proxy_0" << "dial: Connection Refused" << false
                                           << "vpn.endpoint.degrade_pending";
        // The capital T shows that the target prefix is matched without regard to case, just as
        // "Connection Refused" above does for the reason.
        QTest::newRow("transport, reset") << "198.51.100.6:443" << "Transport:x" << "connection reset by peer" << false
                                          << "vpn.endpoint.degrade_pending";
        QTest::newRow("urltest") << "198.51.100.6:443" << "urltest:proxy" << "context deadline exceeded" << false
                                 << "vpn.endpoint.degrade_pending";
        QTest::newRow("dns, unreachable") << "198.51.100.6:443" << "dns:a.example" << "network is unreachable" << false
                                          << "vpn.endpoint.degrade_pending";
        // A target with no known prefix is the site being visited. Its timeout says nothing
        // certain about the proxy, so the failure is logged as ignored.
        QTest::newRow("a destination") << "198.51.100.6:443" << "example.com:443" << "i/o timeout" << false
                                       << "vpn.endpoint.degrade_ignored";
        // Apart from the sweep this failure would count, since the target is a transport and the
        // reason a timeout.
        QTest::newRow("during a latency sweep") << "198.51.100.6:443" << "transport:x" << "i/o timeout" << true
                                                << "vpn.endpoint.degrade_ignored";
    }
    void chainFailures()
    {
        QFETCH(QString, endpoint);
        QFETCH(QString, target);
        QFETCH(QString, reason);
        QFETCH(bool, sweep);
        QFETCH(QString, event);
        TestHome home;
        VpnService &vpn = VpnService::instance();
        if (sweep)
            vpn.beginUserLatencySweep();
        vpn._noteProxyChainFailure(healthChainFailure(endpoint, target, reason, QStringLiteral("7")));
        const QList<Json> endpointEvents = loggedEvents(QStringLiteral("vpn.endpoint."));
        // For unsupported endpoints even an "ignored" event would be wrong, so the whole
        // vpn.endpoint. group has to be empty.
        if (event.isEmpty()) {
            QVERIFY(endpointEvents.isEmpty());
            QVERIFY(vpn._proxyEndpointFailureEvidence.isEmpty());
            return;
        }
        QCOMPARE(endpointEvents.value(0)["event"], Json(event.toStdString()));
        const Json data = endpointEvents.value(0)["data"];
        QCOMPARE(data["endpoint"], Json(endpoint.toStdString()));
        // The cause is written only for the sweep, which lets the log tell a pause from a failure
        // that was ignored for its target or reason.
        QCOMPARE(data.contains("cause"), sweep);
        if (sweep) {
            QCOMPARE(data["cause"], Json("latency_sweep"));
            QCOMPARE(data["connectionId"], Json("7"));
            vpn.endUserLatencySweep();
            vpn.endUserLatencySweep(); // an extra end is harmless
            // The depth stops at 0. If the extra end took it to -1, the next begin would only
            // bring it back to 0 and evidence would not be paused.
            QCOMPARE(vpn._userLatencySweepDepth, 0);
            QCOMPARE(loggedEventNames(QStringLiteral("vpn.ping.runtime_evidence_")),
                     QStringList({"vpn.ping.runtime_evidence_paused", "vpn.ping.runtime_evidence_resumed"}));
        }
        // Only a pending failure leaves evidence behind. An ignored one must not add to a later
        // burst.
        QCOMPARE(vpn._proxyEndpointFailureEvidence.contains(endpoint),
                 event == QLatin1String("vpn.endpoint.degrade_pending"));
    }

    void nestedSweepsAreCounted()
    {
        TestHome home;
        VpnService &vpn = VpnService::instance();
        vpn.beginUserLatencySweep();
        vpn.beginUserLatencySweep();
        vpn.endUserLatencySweep();
        // Two begins and one end leave a depth of 1, so the failure that follows is still ignored.
        QCOMPARE(vpn._userLatencySweepDepth, 1);
        vpn._noteProxyChainFailure(healthChainFailure(QStringLiteral("198.51.100.6:443"), QStringLiteral("transport:x"),
                                                QStringLiteral("i/o timeout"), std::nullopt));
        QCOMPARE(loggedEventData(QStringLiteral("vpn.endpoint.degrade_ignored")).size(), 1);
        vpn.endUserLatencySweep();
        // Four calls give two events, one pause at the outermost begin and one resume at the
        // matching end. The inner pair is not logged.
        QCOMPARE(loggedEventNames(QStringLiteral("vpn.ping.runtime_evidence_")).size(), 2);
    }

    // --- Quarantine and failover on the fake engine -----------------------------------

    // Three engine lines with new connection ids: quarantine, a confirmed
    // transport burst, a reconnect that leaves the endpoint out.
    void transportBurstOnTheEngine()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        vpn_test::useTestDeployment();
        const QString config = bench.vpn._generateSingboxConfig(healthAutomaticLinks(), healthAutomaticServer(), std::nullopt, {},
                                                                ConnectionMode::proxy);
        // The scripted lines must name the real address of proxy_0, so it is needed before the
        // connection exists. The comparison after the connect confirms that the helper arrived at
        // the same address.
        const QString key = VpnServiceWindows::_proxyEndpointByOutboundFromConfig(config).value(QStringLiteral("proxy_0"));
        QVERIFY(!key.isEmpty());
        Json lines = Json::array();
        // The lines come at 2500, 3500 and 4500 ms with the ids 901, 902 and 903. They are
        // distinct and well inside the 30 s window, so the third one completes the burst.
        for (int i = 0; i < 3; ++i)
            lines.push_back(Json{{"afterMs", 2500 + 1000 * i}, {"stream", "stderr"}, {"text", engineTimeoutLine(key, 901 + i)}});
        QCOMPARE(connectHealthAutomatic(bench, Json{{"lines", lines}}), key);
        // Taken before the quarantine is seen, this is the lower bound for its start when the
        // expiry is checked below.
        const qint64 before = Clock::nowMicros();

        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.endpoint.degraded")).size(), 1, 15000);
        const Json degraded = loggedEventData(QStringLiteral("vpn.endpoint.degraded")).value(0);
        QCOMPARE(degraded["endpoint"], Json(key.toStdString()));
        QCOMPARE(degraded["failureCount"], Json(3));
        QCOMPARE(degraded["distinctConnectionIds"], Json(3));
        // The engine line names no such target itself. The service forms it from the prefix and
        // the address that could not be dialled.
        QCOMPARE(degraded["target"], Json(("transport:" + key).toStdString()));
        QVERIFY(quarantineHolds(bench.vpn, key));
        // The iterator can be dereferenced without an end check because the QVERIFY just above has
        // already found the key.
        const qint64 expiry = std::find_if(bench.vpn._degradedProxyEndpoints.cbegin(), bench.vpn._degradedProxyEndpoints.cend(),
                                           [&key](const auto &entry) { return entry.first == key; })->second;
        // A runtime quarantine lasts 1800 s from the moment it is set. That moment is not known
        // exactly, so the expiry is checked against one bound from before it and one from now.
        QVERIFY(expiry >= before + 1800 * kHealthSecond && expiry <= Clock::nowMicros() + 1800 * kHealthSecond);
        // The store is written after the in-memory list changes, so this polls until the endpoint
        // appears in the dumped value.
        QTRY_VERIFY(PreferenceStore::instance().value(QLatin1String(VpnService::kDegradedEndpointsKey))
                        .value_or(Json()).dump().find(key.toStdString()) != std::string::npos);

        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.endpoint.degraded.active_probe")).size(), 1, 10000);
        const Json probe = loggedEventData(QStringLiteral("vpn.endpoint.degraded.active_probe")).value(0);
        // The controller still reports a delay of 120 ms, but a confirmed transport burst
        // outweighs it, so recovered is false. In positiveDelayLiftsTheQuarantine the same delay
        // is enough, because the failures there have an outbound target.
        QCOMPARE(probe["controllerDelayMs"], Json(120));
        QCOMPARE(probe["confirmedTransportFailureBurst"], Json(true));
        QCOMPARE(probe["recovered"], Json(false));
        QTRY_COMPARE(loggedEventData(QStringLiteral("vpn.endpoint.degraded.reconnect_requested")).size(), 1);
        const Json scheduled = loggedEventData(QStringLiteral("vpn.auto_reconnect.scheduled")).value(0);
        QCOMPARE(scheduled["reason"], Json("endpoint_degraded"));
        // The reconnect request carries both the endpoint and the failed target.
        QCOMPARE(scheduled["results"], (Json{key.toStdString(), ("transport:" + key).toStdString()}));

        // The reconnect leaves the quarantined endpoint out of the candidates.
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.auto_reconnect.completed")).size(), 1, 15000);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.auto_reconnect.completed")).value(0)["connected"], Json(true));
        const QList<Json> candidates = loggedEventData(QStringLiteral("vpn.auto.candidates"));
        // One candidates event comes from the first connect and one from the reconnect. In the
        // second, one of the two links is filtered out, which leaves a count of 1.
        QCOMPARE(candidates.size(), 2);
        QVERIFY(candidates[1]["filters"].dump().find("runtime_degraded_endpoint") != std::string::npos);
        QCOMPARE(candidates[1]["candidateCount"], Json(1));
    }

    void positiveDelayLiftsTheQuarantine()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        const QString key = connectHealthAutomatic(bench);
        QVERIFY(!key.isEmpty());
        // The ids 0, 1 and 2 are distinct, so the third call sets the quarantine. The target is an
        // outbound and not a transport, so this is no confirmed transport burst and the probe may
        // still clear the endpoint.
        for (int i = 0; i < 3; ++i)
            bench.vpn._noteProxyChainFailure(healthChainFailure(key, QStringLiteral("outbound:proxy_0"), QStringLiteral("i/o timeout"),
                                                          QString::number(i)));
        QVERIFY(quarantineHolds(bench.vpn, key));
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.endpoint.degraded.recovered")).size(), 1, 10000);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.endpoint.degraded.recovered")).value(0)["source"], Json("active_controller_delay"));
        const Json probe = loggedEventData(QStringLiteral("vpn.endpoint.degraded.active_probe")).value(0);
        QCOMPARE(probe["recovered"], Json(true));
        QCOMPARE(probe["activeEndpointMatches"], Json(true));
        // Recovery has to remove the evidence along with the quarantine, since old samples would
        // bring the next quarantine closer. The confirmation must also leave the in-flight set,
        // and no reconnect may have been scheduled.
        QVERIFY(!quarantineHolds(bench.vpn, key));
        QVERIFY(!bench.vpn._proxyEndpointFailureEvidence.contains(key));
        QVERIFY(bench.vpn._endpointConfirmationsInFlight.isEmpty());
        QCOMPARE(loggedEventData(QStringLiteral("vpn.auto_reconnect.scheduled")).size(), 0);
    }

    // Seconds ago of this endpoint's last failover, and of other failovers.
    void cooldownAndBudget_data()
    {
        QTest::addColumn<int>("lastForThisAgo"); // -1: none
        QTest::addColumn<QList<int>>("othersAgo");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<QString>("refusal");

        QTest::newRow("first failover") << -1 << QList<int>{} << true << QString();
        // One earlier failover leaves room in the budget, so the refusal comes from the cooldown
        // of this endpoint alone. The row at 301 s shows that the limit lies between the two
        // values.
        QTest::newRow("same endpoint 299 s ago") << 299 << QList<int>{} << false << QStringLiteral("endpointCooldownElapsed");
        QTest::newRow("same endpoint 301 s ago") << 301 << QList<int>{} << true << QString();
        // The budget is shared by all endpoints. Two failovers within the window use it up, even
        // though this endpoint itself has had none.
        QTest::newRow("two others within 300 s") << -1 << QList<int>{100, 200} << false << QStringLiteral("failoverBudgetAvailable");
        // The failover 301 s ago no longer counts, so one is left in the window and another is
        // allowed.
        QTest::newRow("one of them 301 s ago") << -1 << QList<int>{100, 301} << true << QString();
    }
    void cooldownAndBudget()
    {
        QFETCH(int, lastForThisAgo);
        QFETCH(QList<int>, othersAgo);
        QFETCH(bool, requested);
        QFETCH(QString, refusal);
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        const QString key = connectHealthAutomatic(bench);
        QVERIFY(!key.isEmpty());
        const qint64 now = Clock::nowMicros();
        // A failover of this endpoint goes into both records, the time per endpoint and the common
        // list of attempts, so that the budget sees it too.
        if (lastForThisAgo >= 0) {
            bench.vpn._windowsEndpointLastFailoverAt.insert(key, now - lastForThisAgo * kHealthSecond);
            bench.vpn._windowsEndpointFailoverAttempts << now - lastForThisAgo * kHealthSecond;
        }
        for (int ago : othersAgo)
            bench.vpn._windowsEndpointFailoverAttempts << now - ago * kHealthSecond;
        const WindowsProxyChainFailure failure = healthChainFailure(key, QStringLiteral("transport:") + key,
                                                              QStringLiteral("i/o timeout"), QStringLiteral("1"));
        // The step after a quarantine is called directly with a failure count of 3, so the test
        // does not depend on evidence being collected first. Awaiting it means that the probe and
        // the decision are done before the log is read.
        awaitValue(bench.vpn._maybeReconnectAfterProxyEndpointDegraded(key, failure, 3));
        QCOMPARE(loggedEventData(QStringLiteral("vpn.endpoint.degraded.reconnect_requested")).size(), requested ? 1 : 0);
        if (!requested) {
            const Json ignored = loggedEventData(QStringLiteral("vpn.endpoint.degraded.reconnect_ignored")).value(0);
            // The refusal column names the condition that must be false in the event. The two
            // checks after it show that the endpoint and the server type were not the obstacle.
            QCOMPARE(ignored[refusal.toStdString()], Json(false));
            QCOMPARE(ignored["activeEndpointMatches"], Json(true));
            QCOMPARE(ignored["isAutoServer"], Json(true));
        }
        awaitValue(bench.vpn.disconnect());
    }

    void inactiveEndpointOrOtherServerIsNotFailedOver()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        Clock::setDelayScaleForTesting(0.5);
        const QString key = connectHealthAutomatic(bench);
        QVERIFY(!key.isEmpty());
        // This address belongs to no outbound of the connection. Replacing the engine would not
        // help it, so the request is ignored.
        awaitValue(bench.vpn._maybeReconnectAfterProxyEndpointDegraded(
            QStringLiteral("198.51.100.99:443"),
            healthChainFailure(QStringLiteral("198.51.100.99:443"), QStringLiteral("transport:x"), QStringLiteral("i/o timeout"), {}), 3));
        const Json ignored = loggedEventData(QStringLiteral("vpn.endpoint.degraded.reconnect_ignored")).value(0);
        QCOMPARE(ignored["activeEndpointMatches"], Json(false));
        QCOMPARE(ignored["activeEndpoint"], Json(key.toStdString()));
        // The mismatch is found before the probe, so the controller is not asked for a delay.
        QCOMPARE(loggedEventData(QStringLiteral("vpn.endpoint.degraded.active_probe")).size(), 0);
    }

    // --- Lab verdicts ----------------------------------------------------------------

    void labVerdicts()
    {
        TestHome home;
        VpnService &vpn = VpnService::instance();
        const qint64 now = Clock::nowMicros();
        // The first entry is held far longer than a lab verdict would hold it, the other two
        // shorter. This shows whether a verdict extends, keeps or removes an existing quarantine.
        vpn._degradedProxyEndpoints = {{QStringLiteral("198.51.100.1:443"), now + 50000 * kHealthSecond},
                                       {QStringLiteral("198.51.100.2:443"), now + 100 * kHealthSecond},
                                       {QStringLiteral("198.51.100.3:443"), now + 100 * kHealthSecond}};
        const QList<Json> records = {
            Json{{"host", " 198.51.100.1 "}, {"port", 443}, {"verdict", "FAILED"}}, // keeps its later expiry
            Json{{"host", "198.51.100.2"}, {"port", "443"}, {"verdict", "degraded"}}, // port as text
            Json{{"host", "198.51.100.3"}, {"port", 443}, {"verdict", "healthy"}},
            Json{{"host", "Edge.Example"}, {"port", 8443}, {"verdict", "failed"}}, // stored unchanged, lower case
            Json{{"port", 443}, {"verdict", "failed"}},
            Json{{"host", "198.51.100.4"}, {"port", 0}, {"verdict", "failed"}},
            Json{{"host", "198.51.100.5"}, {"port", 443}, {"verdict", "slow"}},
            Json("not a record"),
        };
        awaitValue(vpn.applyMultiTargetEndpointHealth(records));
        const QList<Json> applied = loggedEventData(QStringLiteral("vpn.endpoint.health_applied"));
        QCOMPARE(applied.size(), 1);
        QCOMPARE(applied[0]["source"], Json("developer_network_lab"));
        QCOMPARE(applied[0]["recovered"], (Json{"198.51.100.3:443"}));
        // The first, second and fourth records are quarantined, in their input order. The missing
        // host, port 0, the unknown verdict and the entry that is not an object are skipped
        // without stopping the rest. The first record also shows that spaces around the host and
        // the case of the verdict do not matter.
        QCOMPARE(applied[0]["quarantined"].size(), 3u);
        // A failed verdict does not shorten a quarantine, so the expiry 50000 s ahead stays as it
        // was.
        QCOMPARE(applied[0]["quarantined"][0]["expiresAt"], Json(Clock::isoLocal(now + 50000 * kHealthSecond).toStdString()));
        // The log holds the time as text. A text that cannot be parsed becomes 0 and fails the
        // lower bound below.
        const qint64 degradedUntil =
            isodate::parseMicros(QString::fromStdString(applied[0]["quarantined"][1]["expiresAt"].get<std::string>())).value_or(0);
        // A degraded verdict holds for 7200 s, which replaces the 100 s that were left. The extra
        // 5 s allow for the time between reading the clock and applying the records.
        QVERIFY(degradedUntil >= now + 7200 * kHealthSecond && degradedUntil < now + 7205 * kHealthSecond);
        QCOMPARE(applied[0]["quarantined"][2]["endpoint"], Json("edge.example:8443"));
        // A healthy verdict lifts the quarantine at once, although 100 s were still left.
        QVERIFY(!quarantineHolds(vpn, QStringLiteral("198.51.100.3:443")));
        QVERIFY(quarantineHolds(vpn, QStringLiteral("edge.example:8443")));

        // A runtime quarantine replaces even a later expiry.
        for (int i = 0; i < 3; ++i)
            vpn._noteProxyChainFailure(healthChainFailure(QStringLiteral("198.51.100.1:443"), QStringLiteral("outbound:proxy"),
                                                    QStringLiteral("i/o timeout"), QString::number(i)));
        const auto entry = std::find_if(vpn._degradedProxyEndpoints.cbegin(), vpn._degradedProxyEndpoints.cend(),
                                        [](const auto &held) { return held.first == QLatin1String("198.51.100.1:443"); });
        // The entry held for 50000 s must now end within 1800 s. This is the opposite of the rule
        // for lab verdicts, where the later expiry wins.
        QVERIFY(entry->second <= Clock::nowMicros() + 1800 * kHealthSecond);

        // Only IPv4 keys survive a reload of the store.
        awaitValue(vpn._persistDegradedProxyEndpoints());
        // Loading replaces what is in memory with what the store accepts. The second address is
        // still there because its 7200 s have not run out.
        awaitValue(vpn._loadDegradedProxyEndpoints());
        QVERIFY(!quarantineHolds(vpn, QStringLiteral("edge.example:8443")));
        QVERIFY(quarantineHolds(vpn, QStringLiteral("198.51.100.2:443")));
    }

    void pruneDropsTheEvidenceOfEndedQuarantines()
    {
        TestHome home;
        VpnService &vpn = VpnService::instance();
        const qint64 now = Clock::nowMicros();
        // The quarantine ends at 10 s and the evidence dates from 9 s. At 11 s the evidence is 2 s
        // old, well within its own 30 s window, so it can disappear only because the quarantine
        // ended.
        vpn._degradedProxyEndpoints = {{QStringLiteral("198.51.100.1:443"), now + 10 * kHealthSecond}};
        vpn._recordProxyEndpointFailureEvidence(QStringLiteral("198.51.100.1:443"), now + 9 * kHealthSecond, std::nullopt,
                                                EvidenceSource::runtime);
        // Moving the test clock makes the quarantine expire without waiting. cleanup() undoes the
        // shift for the next test.
        Clock::advanceForTesting(std::chrono::seconds(11));
        vpn._pruneDegradedProxyEndpoints(false);
        QVERIFY(vpn._degradedProxyEndpoints.isEmpty());
        QVERIFY(vpn._proxyEndpointFailureEvidence.isEmpty());
    }
};

VELINOR_TEST(TstVpnEndpointHealth)
#include "tst_vpn_endpoint_health.moc"
