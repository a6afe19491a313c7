/*
 * Checks how the VPN service decides that a connection is usable, from a single socket probe up to
 * whole connect, retry and reconnect sequences. The early tests call the service's probe, target
 * and verdict functions directly. The later ones connect through a bench with a fake engine and
 * then read the event log, polling because the readiness sequence goes on after connect has
 * returned. Delay scale, probe limit, target override and deployment are shared by the whole
 * process, so a test sets them before the probe or connect that depends on them, and cleanup()
 * resets the state afterwards.
 */
#include "core/clock.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/orchestrator_bench.h"
#include "support/readiness_peers.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"

#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QSignalSpy>
#include <QTest>

namespace {
using namespace std::chrono_literals;
using ReadinessTarget = VpnService::_ReadinessProbeTarget;
using ReadinessResult = VpnService::_ReadinessProbeResult;

// Leaves connectHost and connectPort unset, which makes the probe a plain connection to the port
// instead of a CONNECT request through a proxy.
ReadinessTarget plainReadinessTarget(int port, const QString &role = QStringLiteral("api-control"))
{
    ReadinessTarget target;
    target.role = role;
    target.host = QStringLiteral("127.0.0.1");
    target.port = port;
    return target;
}

ReadinessTarget connectReadinessTarget(int proxyPort, const QString &connectHost, int connectPort)
{
    ReadinessTarget target = plainReadinessTarget(proxyPort, QStringLiteral("proxy-route"));
    target.connectHost = connectHost;
    target.connectPort = connectPort;
    return target;
}

// Readies the bench: its connects run readiness probing, product time at `scale`.
void runReadiness(OrchestratorBench &bench, double scale)
{
    bench.init();
    bench.vpn.readinessProbingEnabled = true;
    // The scale multiplies the product's waits: at 0.5 a delay of 8 s takes 4 s, and at 0.2 a wait
    // of 18 s takes 3.6 s. The timeouts of the QTRY macros are real time and don't shrink with it.
    Clock::setDelayScaleForTesting(scale);
}

// Blocks until the asynchronous probe has finished, so a test can read the outcome on its next
// line.
ReadinessResult probeReadinessOnce(const ReadinessTarget &target) { return awaitValue(VpnService::_probeReadinessTarget(target)); }

// "role:1" is an ok result of that role, "role:0" a failed one.
QList<ReadinessResult> readinessResults(const QStringList &spec)
{
    QList<ReadinessResult> results;
    for (const QString &item : spec) {
        ReadinessResult result;
        // "proxy-ai:0" splits at the colon into the role "proxy-ai" and the flag "0".
        result.target.role = item.section(QLatin1Char(':'), 0, 0);
        // All results share one host and port, so results of the same role differ by their flag
        // alone.
        result.target.host = QStringLiteral("h");
        result.target.port = 443;
        // Anything but exactly "1" is a failure, and so is an item without a colon, whose second
        // section is empty.
        result.ok = item.section(QLatin1Char(':'), 1, 1) == QLatin1String("1");
        results << result;
    }
    return results;
}

// Gives each group of hosts recognisable names, so that a test can tell from a host which group
// and which position a target came from.
void useNamedReadinessHosts()
{
    vpn_test::useTestDeployment();
    // Edits a copy of the test deployment and installs it again, which keeps the fields not named
    // here, such as the API host and port that fixedTargets() expects.
    VpnDeployment deployment = VpnDeployment::current();
    deployment.readinessPortalHost = QStringLiteral("portal.test");
    deployment.readinessMarketplaceHosts = {QStringLiteral("m1.test"), QStringLiteral("m1a.test"), QStringLiteral("m1b.test"),
                                            QStringLiteral("m2.test"), QStringLiteral("m2a.test")};
    deployment.readinessMediaHosts = {QStringLiteral("v.test"), QStringLiteral("va.test"), QStringLiteral("vb.test")};
    // Appends s0.test to s9.test to the list instead of assigning it. The total of 23 targets in
    // fixedTargets() depends on the list being empty before this loop.
    for (int i = 0; i < 10; ++i)
        deployment.readinessSteamHosts << QStringLiteral("s%1.test").arg(i);
    deployment.readinessChatHost = QStringLiteral("chat.test");
    deployment.readinessAiHosts = {QStringLiteral("ai.test"), QStringLiteral("ai-static.test")};
    VpnDeployment::setForTesting(deployment);
}

// The API and, through the engine's mixed inbound, the chat and AI hosts
// answer on loopback.
// Every target answers or refuses, so a probe ends by its peer (the engine's
// proxy among them), never by its limit.
struct AnsweringReadinessTargets {
    // The override below takes just port numbers, so these listeners must live as long as the
    // probes that use them: a test keeps this object in scope until its sequence is done.
    ScriptedReplyServer api;
    ScriptedReplyServer web;
    AnsweringReadinessTargets()
    {
        // Both listeners already exist here, because members are constructed before the
        // constructor's body runs, so their ports can be read.
        VpnService::ReadinessTargetOverride targets;
        targets.apiPort = api.port();
        targets.webPort = web.port();
        targets.host = QStringLiteral("127.0.0.1");
        VpnService::setReadinessTargetOverrideForTesting(targets);
        VpnService::setReadinessProbeLimitForTesting(limitOutOfReach);
    }
    // Takes back the probe limit alone. The target override set by the constructor stays until
    // resetProcessState() runs in cleanup().
    ~AnsweringReadinessTargets() { VpnService::setReadinessProbeLimitForTesting(nullptr); }
    // A copy would drop the probe limit when it is destroyed, while the first object still relies
    // on it.
    AnsweringReadinessTargets(const AnsweringReadinessTargets &) = delete;
    AnsweringReadinessTargets &operator=(const AnsweringReadinessTargets &) = delete;
};

} // namespace

// Qt Test calls cleanup() after each test and after each data row, so a row starts without the
// scale, limit or deployment that the row before it had set.
class TstVpnReadiness : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // When this check fails, Qt Test runs none of the tests, so a missing openssl shows as one
    // message and not as a series of unrelated failures.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    // The resets belong here and not at the end of a test, because a failing QVERIFY or QCOMPARE
    // returns from the test early and would skip them.
    void cleanup()
    {
        Clock::resetForTesting();
        resetProcessState();
        VpnDeployment::setForTesting(std::nullopt);
    }

    // --- One probe on real sockets ---------------------------------------------

    void plainTargets()
    {
        TestHome home;
        // Each probe ends by its peer: one that waited for its limit would
        // report "connect timed out".
        VpnService::setReadinessProbeLimitForTesting(limitOutOfReach);
        // Listens without a script. Accepting the connection is enough for a target that has no
        // connectHost.
        ScriptedReplyServer listener;
        const ReadinessResult open = probeReadinessOnce(plainReadinessTarget(listener.port()));
        QVERIFY(open.ok);
        QVERIFY(!open.error);
        // A duration is recorded for success and, as checked further down, for failure too.
        QVERIFY(open.ms >= 0);

        // Nothing listens on this port, so the system refuses the connection straight away and the
        // probe ends with that error.
        const ReadinessResult refused = probeReadinessOnce(plainReadinessTarget(closedLoopbackPort()));
        QVERIFY(!refused.ok);
        QVERIFY(refused.error && !refused.error->isEmpty());
        // The wording of a refusal depends on the system, so the test asks for some text and rules
        // out a timeout.
        QVERIFY(!refused.error->contains(QStringLiteral("timed out")));
        QVERIFY(refused.ms >= 0);
        QCOMPARE(refused.toJson()["ok"], Json(false));
    }

    // Each row is one behaviour of the proxy with the verdict and error it must lead to. Rows
    // whose mode isn't reply carry an empty reply.
    void connectReplies_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error"); // exact, or "*" for any text

        // The mode travels as an int, a type Qt's data columns accept without registration, and
        // connectReplies() casts it back.
        const int reply = int(ScriptedReplyServer::Mode::reply);
        QTest::newRow("HTTP/1.0 200 with a reason") << reply << QByteArray("HTTP/1.0 200 Connection established\r\n\r\n") << true << QString();
        // The status line may name another HTTP version and have no reason text: the code 200
        // alone decides.
        QTest::newRow("HTTP/2 200") << reply << QByteArray("HTTP/2 200\r\n\r\n") << true << QString();
        // Guards against matching by prefix: "2000" begins with "200" but is a different status,
        // so the probe must compare the whole number.
        QTest::newRow("status 2000") << reply << QByteArray("HTTP/1.1 2000 OK\r\n\r\n") << false << QStringLiteral("connect:HTTP/1.1 2000 OK");
        // The error is "connect:" followed by the first line of the reply. The header "X: y" must
        // not end up in it.
        QTest::newRow("403") << reply << QByteArray("HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n") << false << QStringLiteral("connect:HTTP/1.1 403 Forbidden");
        QTest::newRow("garbage") << reply << QByteArray("SSH-2.0-OpenSSH\r\n") << false << QStringLiteral("connect:SSH-2.0-OpenSSH");
        // The status is 200 and the row still fails, so a reply that can't be decoded is rejected
        // whatever its status says.
        QTest::newRow("invalid UTF-8") << reply << QByteArray("HTTP/1.1 200 \xff\xfe\r\n\r\n") << false
                                       << QStringLiteral("invalid UTF-8 in the proxy reply");
        // How a closed connection is worded can vary, so the asterisk accepts any text that isn't
        // empty.
        QTest::newRow("closed at once") << int(ScriptedReplyServer::Mode::closeAtOnce) << QByteArray() << false << QStringLiteral("*");
        // The connection itself succeeds and the reply is what stays out, hence a message about
        // the reply and not "connect timed out".
        QTest::newRow("silent") << int(ScriptedReplyServer::Mode::silent) << QByteArray() << false
                                << QStringLiteral("proxy reply timed out");
    }
    // Runs one probe per row against a scripted proxy, then checks the verdict, the error, the
    // time taken and, where the proxy replies, the exact request it received.
    void connectReplies()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, reply);
        QFETCH(bool, ok);
        QFETCH(QString, error);

        TestHome home;
        const bool silent = mode == int(ScriptedReplyServer::Mode::silent);
        // A silent peer is given up after 180 ms; every other peer ends the
        // probe itself, so a probe that waits for its limit fails the row.
        if (silent)
            Clock::setDelayScaleForTesting(0.1);
        else
            VpnService::setReadinessProbeLimitForTesting(limitOutOfReach);
        ScriptedReplyServer proxy(ScriptedReplyServer::Mode(mode), reply);
        const ReadinessResult result = probeReadinessOnce(connectReadinessTarget(proxy.port(), QStringLiteral("chat.test"), 8443));
        QCOMPARE(result.ok, ok);
        // Three cases: the asterisk wants some text, an empty expectation wants no error set at
        // all, and anything else must match exactly.
        if (error == QLatin1String("*"))
            QVERIFY(result.error && !result.error->isEmpty());
        else if (error.isEmpty())
            QVERIFY(!result.error);
        else
            QCOMPARE(result.error.value_or(QString()), error);
        // The limit is 180 ms at this scale. The bound of 150 leaves 30 ms of slack for timers and
        // still fails a probe that gives up early.
        if (silent)
            QVERIFY2(result.ms >= 150, "a silent peer is waited for until the limit");
        else
            QVERIFY(!result.error || !result.error->contains(QStringLiteral("timed out")));
        // The request is compared just for the replying proxy. In the other two modes nothing here
        // says how much of it the peer has read.
        if (mode == int(ScriptedReplyServer::Mode::reply)) {
            QCOMPARE(proxy.requests().size(), 1);
            // Compares every byte, including the blank line that ends the headers. Port 8443 shows
            // that the target's own port is sent and not the default of 443, and the single entry
            // shows that the probe doesn't ask twice.
            QCOMPARE(proxy.requests().first(), QByteArray("CONNECT chat.test:8443 HTTP/1.1\r\nHost: chat.test:8443\r\n"
                                                          "Proxy-Connection: keep-alive\r\n\r\n"));
        }
    }

    // Covers a target that has a connectHost but no connectPort.
    void connectPortDefaultsTo443()
    {
        TestHome home;
        ScriptedReplyServer proxy(ScriptedReplyServer::Mode::reply, "HTTP/1.1 200 OK\r\n\r\n");
        ReadinessTarget target = connectReadinessTarget(proxy.port(), QStringLiteral("ai.test"), 0);
        // The 0 passed above is a placeholder. Resetting the optional makes the port absent, which
        // is the case that selects 443.
        target.connectPort.reset();
        QVERIFY(probeReadinessOnce(target).ok);
        QCOMPARE(proxy.requests().value(0), QByteArray("CONNECT ai.test:443 HTTP/1.1\r\nHost: ai.test:443\r\n"
                                                       "Proxy-Connection: keep-alive\r\n\r\n"));
        // The record leaves connectPort out instead of showing 443: the default is applied when
        // the request is built, and the target itself stays unchanged. Comparing the dump also
        // fixes the order of the keys.
        QCOMPARE(target.toJson().dump(), std::string(R"({"role":"proxy-route","host":"127.0.0.1","port":)")
                                             + std::to_string(proxy.port()) + R"(,"connectHost":"ai.test"})");
    }

    // Covers the outcomes of a real proxy: a tunnel that opens, a port the proxy forbids and an
    // upstream that refuses.
    void throughTinyproxy_data()
    {
        QTest::addColumn<bool>("onlyPort443");
        QTest::addColumn<bool>("upstreamListens");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");

        QTest::newRow("tunnel to a listener") << false << true << true << QString();
        // The upstream does listen, but on a port of its own and not on 443, so the proxy turns
        // the request down before any tunnel exists.
        QTest::newRow("ConnectPort 443") << true << true << false << QStringLiteral("connect:HTTP/1.1 403 Access violation");
        QTest::newRow("refused upstream") << false << false << false << QStringLiteral("connect:HTTP/1.1 500 Unable to connect");
    }
    // Repeats the CONNECT probe against a separate proxy program, so its replies are not ones
    // scripted by the tests.
    void throughTinyproxy()
    {
        QFETCH(bool, onlyPort443);
        QFETCH(bool, upstreamListens);
        QFETCH(bool, ok);
        QFETCH(QString, error);

        TestHome home;
        VpnService::setReadinessProbeLimitForTesting(limitOutOfReach); // tinyproxy answers every probe
        TinyProxy proxy(onlyPort443);
        // Without this wait the probe could arrive before the proxy listens, and the refusal would
        // look like a result of the row.
        QVERIFY2(proxy.waitUntilListening(), "tinyproxy did not start (scripts/deps.sh installs it)");
        ScriptedReplyServer upstream;
        // The listener exists in every row. The row with a refused upstream ignores it and asks
        // for a closed port.
        const int upstreamPort = upstreamListens ? upstream.port() : closedLoopbackPort();
        const ReadinessResult result = probeReadinessOnce(connectReadinessTarget(proxy.port(), QStringLiteral("127.0.0.1"), upstreamPort));
        QCOMPARE(result.ok, ok);
        // A successful probe has no error, and value_or turns that into the empty string the row
        // expects.
        QCOMPARE(result.error.value_or(QString()), error);
    }

    // Sends the CONNECT probe through the port the engine itself opens, the same kind of route the
    // proxy-route and proxy-ai targets use in the proxy modes.
    void throughTheEnginesMixedInbound()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        bench.init();
        // The connection has to be up first: the inbound that the probe is sent to belongs to the
        // running engine.
        QVERIFY(bench.connect(ConnectionMode::proxy));
        VpnService::setReadinessProbeLimitForTesting(limitOutOfReach); // the engine answers the probe
        ScriptedReplyServer upstream;
        const ReadinessResult result =
            probeReadinessOnce(connectReadinessTarget(bench.engine.windows.mixedInboundPort(), QStringLiteral("127.0.0.1"), upstream.port()));
        QVERIFY2(result.ok, qPrintable(result.error.value_or(QString())));
        // Polled, because the engine's positive answer to the probe doesn't show that the upstream
        // has already recorded its side. The count proves that the tunnel really reached the
        // listener.
        QTRY_COMPARE(upstream.requests().size(), 1);
    }

    // --- Targets ---------------------------------------------------------------

    void fixedTargets()
    {
        TestHome home;
        useNamedReadinessHosts();
        // Removes the override that tests otherwise get, so that the lists are built from the
        // deployment's hosts.
        VpnService::setReadinessTargetOverrideForTesting(std::nullopt);

        const QList<ReadinessTarget> proxy = VpnService::_readinessTargetsForMode(ConnectionMode::systemProxy, 2099);
        // One API target, one direct, one chat and two AI targets. The marketplace, media and
        // Steam hosts are left out in the proxy modes.
        QCOMPARE(proxy.size(), 5);
        QStringList roles;
        for (const ReadinessTarget &target : proxy)
            roles << target.role;
        // Each AI host has its own target under the same role, so roles repeat and can't serve as
        // unique keys.
        QCOMPARE(roles, QStringList({"api-control", "ru-direct", "proxy-route", "proxy-ai", "proxy-ai"}));
        QCOMPARE(proxy[0].toJson().dump(), std::string(R"({"role":"api-control","host":"panel.test.example","port":8443})"));
        QCOMPARE(proxy[1].toJson().dump(), std::string(R"({"role":"ru-direct","host":"portal.test","port":443})"));
        // The port given to the function, 2099, becomes the port to dial, and the chat host moves
        // to connectHost. Only the targets that go through the proxy are built this way: the API
        // and the portal are dialled directly.
        QCOMPARE(proxy[2].toJson().dump(),
                 std::string(R"({"role":"proxy-route","host":"127.0.0.1","port":2099,"connectHost":"chat.test","connectPort":443})"));
        QCOMPARE(proxy[3].connectHost.value_or(QString()), QStringLiteral("ai.test"));
        QCOMPARE(proxy[4].connectHost.value_or(QString()), QStringLiteral("ai-static.test"));
        // Both proxy modes must give equal lists, in the same order.
        QCOMPARE(VpnService::_readinessTargetsForMode(ConnectionMode::proxy, 2099), proxy);

        const QList<ReadinessTarget> tun = VpnService::_readinessTargetsForMode(ConnectionMode::tun, 2099);
        // 2 for the API and the portal, 5 marketplaces, 3 media, 10 Steam, 1 chat and 2 AI hosts
        // make 23.
        QCOMPARE(tun.size(), 23);
        QStringList tunRoles;
        for (const ReadinessTarget &target : tun) {
            tunRoles << target.role;
            // In TUN mode no target asks a proxy for a tunnel. The chat and AI hosts are dialled
            // by name like the others, so the port 2099 appears nowhere in the list.
            QVERIFY(!target.connectHost && !target.connectPort);
            QCOMPARE(target.port, target.role == QLatin1String("api-control") ? 8443 : 443);
        }
        QStringList expected = {"api-control", "ru-direct"};
        for (int i = 0; i < 5; ++i)
            expected << "marketplace-direct";
        for (int i = 0; i < 3; ++i)
            expected << "media-direct";
        for (int i = 0; i < 10; ++i)
            expected << "steam-direct";
        expected << "proxy-route" << "proxy-ai" << "proxy-ai";
        QCOMPARE(tunRoles, expected);
        // Positions follow from the group sizes: marketplaces take 2 to 6, media 7 to 9, Steam 10
        // to 19, chat 20 and AI 21 to 22. Index 12 is therefore the third Steam host, s2.test.
        QCOMPARE(tun[2].host, QStringLiteral("m1.test"));
        QCOMPARE(tun[12].host, QStringLiteral("s2.test"));
        QCOMPARE(tun[20].host, QStringLiteral("chat.test"));
        QCOMPARE(tun[22].host, QStringLiteral("ai-static.test"));

        // What tests get unless they study readiness: one closed loopback port.
        resetProcessState();
        for (const ReadinessTarget &target : VpnService::_readinessTargetsForMode(ConnectionMode::tun, 2099))
            QCOMPARE(target.host, QStringLiteral("127.0.0.1"));
    }

    // Each row gives the host of the chosen catalogue entry and the number of endpoint targets
    // expected once it is combined with one link on port 443.
    void endpointTargetsOncePerHostAndPort_data()
    {
        QTest::addColumn<QString>("catalogueHost");
        QTest::addColumn<int>("targets");
        // The link and the entry name the same endpoint, so it is probed once.
        QTest::newRow("same host and port") << QStringLiteral("198.51.100.3") << 1;
        // Hosts are compared as written: EDGE.test.example and edge.test.example count as two
        // endpoints here, although they differ in case alone.
        QTest::newRow("another case") << QStringLiteral("EDGE.test.example") << 2;
        // A link of another host runs in the entry's place: the server that
        // runs is that link's, on the link's own endpoint.
        QTest::newRow("another host") << QStringLiteral("198.51.100.4") << 1;
    }
    // Feeds the decision about what runs straight into the target builder, without connecting.
    void endpointTargetsOncePerHostAndPort()
    {
        QFETCH(QString, catalogueHost);
        QFETCH(int, targets);
        TestHome home;
        vpn_test::useTestDeployment();
        // Picks the link's host to suit the row: the lower-case twin for the EDGE row, and the
        // fixed address for the other two.
        const QString linkHost = catalogueHost.startsWith(QLatin1String("EDGE")) ? QStringLiteral("edge.test.example")
                                                                                : QStringLiteral("198.51.100.3");
        const QString link = vpn_test::reality(linkHost, 443);
        VpnServer server = OrchestratorBench::server(catalogueHost, 443);
        VpnService &vpn = VpnService::instance();
        const QList<ReadinessTarget> list = vpn._readinessEndpointTargetsFor(vpn._decideWhatRuns(1, server, {link}, std::nullopt));
        QCOMPARE(list.size(), targets);
        QCOMPARE(list[0].role, QStringLiteral("server-endpoint"));
        // The link's host comes first in every row, also where the catalogue entry adds a second
        // target or names another host.
        QCOMPARE(list[0].host, linkHost);
    }

    // --- Verdict -----------------------------------------------------------------

    void verdict_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<bool>("ready");

        // A passing base for the proxy modes: control and route work and one AI host of two
        // answers. The failing ru-direct is there to show that it doesn't count in these modes.
        const QStringList proxyOk = {"api-control:1", "ru-direct:0", "proxy-route:1", "proxy-ai:0", "proxy-ai:1"};
        // One working server endpoint is enough, even when another one failed.
        QTest::newRow("system proxy, direct all failing")
            << int(ConnectionMode::systemProxy) << proxyOk + QStringList{"server-endpoint:0", "server-endpoint:1"} << true;
        // One AI host may fail, but not all of them.
        QTest::newRow("proxy, no AI") << int(ConnectionMode::proxy)
                                      << QStringList{"api-control:1", "proxy-route:1", "proxy-ai:0", "proxy-ai:0"} << false;
        QTest::newRow("proxy, no control") << int(ConnectionMode::proxy)
                                           << QStringList{"api-control:0", "proxy-route:1", "proxy-ai:1"} << false;
        // Three of the four direct groups fail completely. The media host that answers must not
        // make up for them.
        const QStringList tunDirectDown = {"api-control:1", "ru-direct:0", "marketplace-direct:0", "media-direct:1",
                                           "steam-direct:0", "steam-direct:0", "proxy-route:1", "proxy-ai:1"};
        QTest::newRow("TUN, portal, marketplaces and Steam failing")
            << int(ConnectionMode::tun) << tunDirectDown + QStringList{"server-endpoint:1"} << false;
        // A single Steam host that answers satisfies the direct check, although the portal and the
        // other Steam host fail.
        QTest::newRow("TUN, one Steam host") << int(ConnectionMode::tun)
                                             << QStringList{"api-control:1", "ru-direct:0", "steam-direct:0", "steam-direct:1",
                                                            "proxy-route:1", "proxy-ai:1", "server-endpoint:1"}
                                             << true;
        // The portal answers, so the failing media hosts change nothing.
        QTest::newRow("TUN, media failing") << int(ConnectionMode::tun)
                                            << QStringList{"api-control:1", "ru-direct:1", "media-direct:0", "media-direct:0",
                                                           "proxy-route:1", "proxy-ai:1"}
                                            << true;
        // The counterpart of the row above: media alone can't satisfy the direct check.
        QTest::newRow("TUN, only media direct") << int(ConnectionMode::tun)
                                                << QStringList{"api-control:1", "media-direct:1", "proxy-route:1", "proxy-ai:1"}
                                                << false;
        // Without endpoint results that check is skipped, so an empty group doesn't count as a
        // failed one.
        QTest::newRow("no server endpoints") << int(ConnectionMode::proxy) << proxyOk << true;
        // Differs from the first row in a single result: here neither endpoint answers, which is
        // enough to make the connection unready.
        QTest::newRow("every server endpoint failing")
            << int(ConnectionMode::proxy) << proxyOk + QStringList{"server-endpoint:0", "server-endpoint:0"} << false;
    }
    void verdict()
    {
        QFETCH(int, mode);
        QFETCH(QStringList, results);
        QFETCH(bool, ready);
        QCOMPARE(VpnService::_isReadinessReady(readinessResults(results), ConnectionMode(mode), std::nullopt), ready);
    }

    void reachabilityAndTechnicalText()
    {
        // One result per role, so each flag in the map below can be traced to a single entry.
        const QList<ReadinessResult> results =
            readinessResults({"api-control:1", "ru-direct:0", "proxy-route:1", "proxy-ai:1", "server-endpoint:0"});
        const Json map = VpnService::_readinessReachability(results, ConnectionMode::tun);
        // serverEndpointExpected says that an endpoint was probed and serverEndpoint whether one
        // answered. The pair tells a failed endpoint from one that wasn't part of the probe.
        QCOMPARE(map.dump(), std::string(R"({"control":true,"direct":false,"proxy":true,"proxyAi":true,)"
                                         R"("serverEndpoint":false,"serverEndpointExpected":true,"tunMode":true})"));
        // The text repeats the map with unquoted keys in the same order, after the generation and
        // the mode.
        QCOMPARE(VpnService::_readinessTechnicalText(12, ConnectionMode::tun, map),
                 QStringLiteral("readiness_unready generation=12 mode=tun reachability={control: true, direct: false, "
                                "proxy: true, proxyAi: true, serverEndpoint: false, serverEndpointExpected: true, tunMode: true}"));
    }

    // Reduces probe records to "host:port" keys of failed server endpoints.
    void failedEndpointKeysFromRecords()
    {
        const QList<Json> records = {
            Json{{"role", "server-endpoint"}, {"host", " 198.51.100.7 "}, {"port", 443}, {"ok", false}},
            Json{{"role", "server-endpoint"}, {"host", "EDGE.example"}, {"port", "8443"}, {"ok", false}},
            Json{{"role", "server-endpoint"}, {"host", "198.51.100.7"}, {"port", 443}, {"ok", false}},
            Json{{"role", "server-endpoint"}, {"host", "198.51.100.8"}, {"port", 443}, {"ok", true}},
            Json{{"role", "server-endpoint"}, {"port", 443}, {"ok", false}},
            Json{{"role", "server-endpoint"}, {"host", "198.51.100.9"}, {"port", 0}, {"ok", false}},
            Json{{"role", "server-endpoint"}, {"host", "198.51.100.9"}, {"port", "x"}},
            Json{{"role", "proxy-ai"}, {"host", "198.51.100.10"}, {"port", 443}, {"ok", false}},
        };
        // Eight records give two keys. The first loses its surrounding spaces, the second is
        // lower-cased and has its port read from a string, and the third repeats the first. The
        // rest drop out: one succeeded, one has no host, one has port 0, one has a port that isn't
        // a number, and one has another role.
        QCOMPARE(VpnService::_failedReadinessEndpointKeysFromRecords(records),
                 QStringList({"198.51.100.7:443", "edge.example:8443"}));
    }

    // --- The sequence on the fake engine -------------------------------------------

    // Nothing answers: three unready connections in a row, two of them recovered.
    void threeUnreadyConnectionsInARow()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        runReadiness(bench, 0.2);
        // Attached before connecting, so that it sees the status changes from the start.
        OrchestratorWatch watch(bench.vpn);
        const RoutingPreset preset = RoutingPreset::smartRu();
        const QStringList links = {OrchestratorBench::link()};
        // Connecting succeeds even though no target answers: readiness is judged afterwards and
        // isn't part of this result.
        QVERIFY(awaitValue(bench.vpn.connect(links, ConnectionMode::proxy, preset, OrchestratorBench::server(), QString())));

        // One report for each of the three connections: the user's own and the two reconnects.
        QTRY_COMPARE_WITH_TIMEOUT(OrchestratorBench::uploadReasons().count(QStringLiteral("connect_accepted_but_network_unready")),
                                  3, 60000);
        // Three connections with three failed attempts each make nine events.
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.readiness.not_ready")).size(), 9, 60000);
        const QList<Json> recoveries = loggedEventData(QStringLiteral("vpn.readiness.recovery.start"));
        // The limit is two recoveries, so the third connection fails its attempts without starting
        // another.
        QCOMPARE(recoveries.size(), 2);
        QCOMPARE(recoveries[0]["recoveryAttempt"], Json(1));
        QCOMPARE(recoveries[1]["recoveryAttempt"], Json(2));
        QCOMPARE(recoveries[0]["maxRecoveryAttempts"], Json(2));
        QCOMPARE(recoveries[0]["mode"], Json("proxy"));
        QCOMPARE(recoveries[0]["reachability"]["control"], Json(false));
        // The error status goes with the two recoveries. The last connection, though unready, is
        // left standing, as the next check shows.
        QCOMPARE(watch.statuses.count(QStringLiteral("error")), 2);
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.auto_reconnect.completed")).size(), 2);
        for (const Json &done : loggedEventData(QStringLiteral("vpn.auto_reconnect.completed"))) {
            QCOMPARE(done["reason"], Json("readiness_unready"));
            QCOMPARE(done["connected"], Json(true));
        }
        // Each reconnect asks for what the user asked for.
        const QList<Json> requests = loggedEventData(QStringLiteral("vpn.connect.requested"));
        // The user's request plus one for each reconnect.
        QCOMPARE(requests.size(), 3);
        for (const Json &request : requests) {
            QCOMPARE(request["server"]["tag"], requests[0]["server"]["tag"]);
            QCOMPARE(request["server"]["host"], Json("127.0.0.5"));
            QCOMPARE(request["preset"]["id"], Json(preset.id.toStdString()));
            QCOMPARE(request["requestedMode"], Json("proxy"));
            QCOMPARE(request["bootstrapLinkCount"], Json(1));
        }
        const QList<Json> scheduled = loggedEventData(QStringLiteral("vpn.auto_reconnect.scheduled"));
        QCOMPARE(scheduled.size(), 2);
        // The five targets of proxy mode and the one server endpoint, all of them failed. An entry
        // is written as role and host, without the port.
        QCOMPARE(scheduled[0]["results"].size(), 6u);
        QCOMPARE(scheduled[0]["results"][0], Json("api-control:127.0.0.1"));
        // Each reconnect starts a new engine process, so three connections leave three process
        // ids.
        QCOMPARE(bench.enginePids().size(), 3);
        // The diagnostic of the failure, then cleared by the next connect.
        QVERIFY(watch.diagnosticKinds.contains(QStringLiteral("backendStart")));
        QVERIFY(loggedEventData(QStringLiteral("vpn.diagnostic.set")).size() >= 2);
        const Json diagnostic = loggedEventData(QStringLiteral("vpn.diagnostic.set")).value(0);
        QCOMPARE(diagnostic["title"], Json("Connection is not ready"));
        QVERIFY(QString::fromStdString(diagnostic.value("technical", std::string()))
                    .startsWith(QLatin1String("readiness_unready generation=")));
        // The third sequence stops: nothing more is scheduled afterwards, not
        // even a sequence's longest wait (18 s) later.
        awaitValue(Clock::sleep(std::chrono::seconds(18)));
        // Still the two from before: the wait above has given the last sequence time to schedule a
        // third, and it hasn't.
        QCOMPARE(loggedEventData(QStringLiteral("vpn.auto_reconnect.scheduled")).size(), 2);
    }

    // The good case: every kind of target answers, so the first attempt settles the sequence.
    void readyAfterTheFirstAttempt()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        runReadiness(bench, 0.2);
        // Must exist before the connect, because the override and the listeners have to be in
        // place when the first probe starts.
        const AnsweringReadinessTargets targets;
        // Stands for the VPN server. The link and the chosen server both name its port, so they
        // describe one endpoint, and that endpoint answers.
        ScriptedReplyServer proxyServer;
        const VpnServer server = OrchestratorBench::server(QStringLiteral("127.0.0.1"), proxyServer.port());
        const QString link = OrchestratorBench::link(QStringLiteral("127.0.0.1"), proxyServer.port());
        QVERIFY(awaitValue(bench.vpn.connect({link}, ConnectionMode::proxy, std::nullopt, server, QString())));
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.readiness.ready")).size(), 1, 20000);
        const Json ready = loggedEventData(QStringLiteral("vpn.readiness.ready")).value(0);
        QCOMPARE(ready["attempt"], Json(1));
        QCOMPARE(ready["reachability"]["direct"], Json(true));
        QCOMPARE(ready["reachability"]["serverEndpointExpected"], Json(true));
        QCOMPARE(ready["reachability"]["serverEndpoint"], Json(true));
        // The sequence waits before its first attempt too, and the elapsed time includes that
        // wait.
        QVERIFY(ready["elapsedMs"].get<qint64>() >= 2000);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.readiness.not_ready")).size(), 0);
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);
    }

    // A server without a link in the links runs the first link in its
    // place: readiness probes the endpoint that runs, never the one asked
    // for, and no evidence names the one asked for.
    void readinessProbesTheServerThatRuns_data()
    {
        QTest::addColumn<bool>("askedAnswers");
        QTest::addColumn<bool>("runningAnswers");
        QTest::newRow("asked silent, running answering") << false << true;
        QTest::newRow("asked answering, running dead") << true << false;
    }
    // Gives the asked and the running server different ports of which exactly one answers, so the
    // verdict itself shows which of the two was probed.
    void readinessProbesTheServerThatRuns()
    {
        QFETCH(bool, askedAnswers);
        QFETCH(bool, runningAnswers);

        OrchestratorBench bench;
        QVERIFY(bench.api);
        runReadiness(bench, 0.2);
        const AnsweringReadinessTargets targets;
        ScriptedReplyServer listener;
        // The single listener goes to whichever side the row says answers, and the other side gets
        // a closed port.
        const int askedPort = askedAnswers ? listener.port() : closedLoopbackPort();
        const int runningPort = runningAnswers ? listener.port() : closedLoopbackPort();
        const QString askedEndpoint = QStringLiteral("127.0.0.1:%1").arg(askedPort);
        const QString runningEndpoint = QStringLiteral("127.0.0.1:%1").arg(runningPort);
        const VpnServer asked = OrchestratorBench::server(QStringLiteral("127.0.0.1"), askedPort);
        // The links hold the running endpoint alone. With no link for the asked server, the
        // connect has to put this one in its place.
        const QStringList links = {OrchestratorBench::link(QStringLiteral("127.0.0.1"), runningPort)};

        QVERIFY(awaitValue(bench.vpn.connect(links, ConnectionMode::proxy, std::nullopt, asked, QString())));
        QCOMPARE(bench.runningProxy(), runningEndpoint);
        // A value here marks that another server runs than the one asked for.
        QVERIFY(bench.vpn.replacedConnectServer());
        QCOMPARE(QStringLiteral("%1:%2").arg(*bench.vpn.runningConnectServer()->host).arg(*bench.vpn.runningConnectServer()->port),
                 runningEndpoint);
        const QString verdict = runningAnswers ? QStringLiteral("vpn.readiness.ready") : QStringLiteral("vpn.readiness.not_ready");
        // Waiting for exactly one event works in the failing row too, because the next attempt
        // comes only after a delay of its own.
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(verdict).size(), 1, 20000);
        const Json first = loggedEventData(verdict).value(0);
        QCOMPARE(first["attempt"], Json(1));
        QCOMPARE(first["reachability"]["serverEndpointExpected"], Json(true));
        QCOMPARE(first["reachability"]["serverEndpoint"], Json(runningAnswers));
        // Every server endpoint probed is the one that runs.
        QStringList probed;
        // Reads both kinds of event, so that a probe of the wrong endpoint is found whichever way
        // an attempt ended.
        for (const QString &event : {QStringLiteral("vpn.readiness.ready"), QStringLiteral("vpn.readiness.not_ready")})
            for (const Json &data : loggedEventData(event))
                for (const Json &target : data["targets"])
                    if (target["role"] == Json("server-endpoint"))
                        probed << QStringLiteral("%1:%2").arg(json::text(target["host"])).arg(target["port"].get<int>());
        // Repeated attempts log the same endpoint again. What matters is the set of endpoints, not
        // how often each was tried.
        probed.removeDuplicates();
        QCOMPARE(probed, QStringList{runningEndpoint});
        if (!runningAnswers) {
            // Evidence is written as the recovery starts, once the third
            // attempt failed; for a server other than the automatic one none.
            QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.readiness.recovery.start")).size(), 1, 60000);
            // A lower bound, since the reconnect that follows may already have logged attempts of
            // its own.
            QVERIFY(loggedEventData(QStringLiteral("vpn.readiness.not_ready")).size() >= 3);
            QVERIFY(loggedEventData(QStringLiteral("vpn.readiness.endpoint_degrade_pending")).isEmpty());
            QVERIFY(loggedEventData(QStringLiteral("vpn.readiness.endpoint_degraded")).isEmpty());
            QVERIFY(bench.vpn._proxyEndpointFailureEvidence.isEmpty());
        }
        QVERIFY(!bench.vpn._proxyEndpointFailureEvidence.contains(askedEndpoint));
        // The degraded endpoints are held as pairs of key and expiry, so the asked endpoint is
        // looked for among the keys.
        for (const auto &[key, expiry] : bench.vpn._degradedProxyEndpoints)
            QVERIFY(key != askedEndpoint);
        if (runningAnswers) {
            QCOMPARE(loggedEventData(QStringLiteral("vpn.readiness.not_ready")).size(), 0);
            QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);
            QVERIFY(!OrchestratorBench::uploadReasons().contains(QStringLiteral("connect_accepted_but_network_unready")));
            QVERIFY(loggedEventData(QStringLiteral("vpn.auto_reconnect.scheduled")).isEmpty());
            // One process id means that no reconnect took place.
            QCOMPARE(bench.enginePids().size(), 1);
        }
        awaitValue(bench.vpn.disconnect());
    }

    // "Баланс" runs a latency group of the account's links, the chosen
    // server's own among them: readiness probes the group's members, so a
    // chosen endpoint that is closed while another member carries the
    // traffic is ready at the first attempt, without a report or a
    // reconnect; the running server is the member the engine runs, and
    // follows it when the group switches.
    void balanceProbesItsMembers()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        const QString nowFile = bench.engine.engine.folder() + QStringLiteral("/now");
        // Makes the fake engine report proxy_1, the second link, as the group's current member,
        // and names the file through which the test switches it later. The script has to be set
        // before the connect starts the engine.
        bench.engine.engine.script(Json{{"runs", {Json{{"now", "proxy_1"}, {"nowFile", nowFile.toStdString()}}}}});
        runReadiness(bench, 0.2);
        const AnsweringReadinessTargets targets;
        ScriptedReplyServer finland;
        // The chosen server gets the closed port, so a sequence that looked at it alone would
        // fail.
        const int closed = closedLoopbackPort();
        const QString chosenLink = vpn_test::reality(QStringLiteral("127.0.0.1"), closed, QStringLiteral("Netherlands"));
        const QString otherLink = vpn_test::reality(QStringLiteral("127.0.0.1"), finland.port(), QStringLiteral("Finland"));
        const QStringList links = {chosenLink, otherLink};
        VpnServer::useSubscriptionLinks(links);
        // Skips the first default entry. What is left is one server per link, in the order of the
        // links.
        const QList<VpnServer> offered = VpnServer::defaults().mid(1);
        QCOMPARE(offered.size(), 2);
        const VpnServer &chosen = offered.at(0);
        const VpnServer &other = offered.at(1);
        // Searched by id and kept optional: if the preset is gone, the check after the loop stops
        // the test before it connects without one.
        std::optional<RoutingPreset> balance;
        for (const RoutingPreset &preset : RoutingPreset::builtIn())
            if (preset.id == QLatin1String("round_robin"))
                balance = preset;
        QVERIFY(balance);

        QVERIFY(awaitValue(bench.vpn.connect(links, ConnectionMode::proxy, balance, chosen, QString())));
        // The engine reports the member it runs: the other one.
        QTRY_COMPARE_WITH_TIMEOUT(bench.vpn.runningConnectServer()->selectionKey(), other.selectionKey(), 10000);
        // The server asked for stays on record as the replaced one while another member runs.
        QCOMPARE(bench.vpn.replacedConnectServer()->selectionKey(), chosen.selectionKey());
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.readiness.ready")).size(), 1, 20000);
        const Json ready = loggedEventData(QStringLiteral("vpn.readiness.ready")).value(0);
        QCOMPARE(ready["attempt"], Json(1));
        QCOMPARE(ready["reachability"]["serverEndpoint"], Json(true));
        QStringList probed;
        for (const Json &target : ready["targets"])
            if (target["role"] == Json("server-endpoint"))
                probed << QString::number(target["port"].get<int>());
        // Both members are probed, in the order of the links. The closed one fails and the other
        // answers, which is enough for serverEndpoint to be true.
        QCOMPARE(probed, (QStringList{QString::number(closed), QString::number(finland.port())}));
        QCOMPARE(loggedEventData(QStringLiteral("vpn.readiness.not_ready")).size(), 0);
        QVERIFY(!OrchestratorBench::uploadReasons().contains(QStringLiteral("connect_accepted_but_network_unready")));
        QVERIFY(loggedEventData(QStringLiteral("vpn.auto_reconnect.scheduled")).isEmpty());
        QCOMPARE(bench.vpn.currentStatus(), VpnStatus::connected);

        // The group switches to the chosen server: it runs again as asked for.
        QSignalSpy switched(&bench.vpn, &VpnService::runningServerChanged);
        // proxy_0 is the first link, the chosen server. Closing the file flushes the name, so that
        // the engine can read it.
        QFile file(nowFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("proxy_0");
        file.close();
        QTRY_COMPARE_WITH_TIMEOUT(bench.vpn.runningConnectServer()->selectionKey(), chosen.selectionKey(), 10000);
        // Empty again, since the server that runs is now the one asked for.
        QVERIFY(!bench.vpn.replacedConnectServer());
        // One switch gives one signal, and the unchanged process count below shows that the engine
        // wasn't restarted for it.
        QCOMPARE(switched.size(), 1);
        QCOMPARE(bench.enginePids().size(), 1);
        awaitValue(bench.vpn.disconnect());
        // The links were set on the class and not on the bench, so they would outlast this test.
        VpnServer::useSubscriptionLinks({});
    }

    // The automatic server's failed endpoints are written down as evidence
    // as its recovery starts, once the third attempt failed: those its
    // readiness probed, the endpoints of the links that run.
    void automaticServerEvidenceAfterTheThirdAttempt()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        runReadiness(bench, 0.2);
        const AnsweringReadinessTargets targets;
        // Has no host or port of its own: the endpoints to probe come from the links alone.
        const VpnServer automatic(QStringLiteral("Автовыбор"), QStringLiteral("🛟"), QStringLiteral("Auto Reality"),
                                  QString::fromLatin1(VpnServer::kTagMobileRescue), false);
        // Two closed ports, so that every endpoint fails. They have to differ, because equal
        // endpoints would be probed once and the count below would be 1.
        const QStringList links = {OrchestratorBench::link(QStringLiteral("127.0.0.1"), closedLoopbackPort()),
                                   OrchestratorBench::link(QStringLiteral("127.0.0.1"), closedLoopbackPort())};
        QVERIFY(awaitValue(bench.vpn.connect(links, ConnectionMode::proxy, std::nullopt, automatic, QString())));
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.readiness.recovery.start")).size(), 1, 60000);

        // In the log: three failed attempts, the recovery, then the evidence.
        const QStringList events = loggedEventNames(QStringLiteral("vpn.readiness."));
        const qsizetype recovery = events.indexOf(QStringLiteral("vpn.readiness.recovery.start"));
        // indexOf gives -1 for a missing event, so the comparison with the recovery's position
        // fails for absent evidence as well as for evidence written too early.
        const qsizetype evidence = events.indexOf(QStringLiteral("vpn.readiness.endpoint_degrade_pending"));
        QCOMPARE(events.mid(0, recovery).count(QStringLiteral("vpn.readiness.not_ready")), 3);
        QVERIFY2(evidence > recovery, qPrintable(events.join(u' ')));

        // Index 2 is the third attempt, the last one before the recovery starts.
        const Json third = loggedEventData(QStringLiteral("vpn.readiness.not_ready")).value(2);
        QStringList probed;
        for (const Json &target : third["targets"])
            if (target["role"] == Json("server-endpoint"))
                probed << QStringLiteral("%1:%2").arg(json::text(target["host"])).arg(target["port"].get<int>());
        QCOMPARE(probed.size(), links.size());
        const Json written = loggedEventData(QStringLiteral("vpn.readiness.endpoint_degrade_pending")).value(0);
        QStringList pending;
        for (const Json &key : written["pending"])
            pending << json::text(key);
        // Both lists are sorted, because the test is about which endpoints are named and not about
        // their order.
        probed.sort();
        pending.sort();
        QCOMPARE(pending, probed);
        // The log and the service's own table must agree, so the keys held in memory are compared
        // with the probed endpoints too.
        QStringList held = bench.vpn._proxyEndpointFailureEvidence.keys();
        held.sort();
        QCOMPARE(held, probed);
        // Each entry must come from readiness alone, with no other kind of failure mixed in.
        for (const QString &key : held)
            QVERIFY(bench.vpn._proxyEndpointFailureEvidence.value(key).isReadinessOnly());
        awaitValue(bench.vpn.disconnect());
    }

    // Ends the connection while the sequence is waiting between two attempts, which must cancel it
    // and not let it probe again.
    void disconnectInTheSecondDelay()
    {
        OrchestratorBench bench;
        QVERIFY(bench.api);
        // The second delay (8 s as 4 s) leaves the test's next turn, which
        // begins the disconnect, far within it on a busy machine too.
        runReadiness(bench, 0.5);
        QVERIFY(bench.connect(ConnectionMode::proxy));
        // The first failure marks the moment the second delay begins, so the disconnect that
        // follows falls inside it.
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.readiness.not_ready")).size(), 1, 20000);
        awaitValue(bench.vpn.disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventData(QStringLiteral("vpn.readiness.canceled")).size(), 1, 20000);
        const Json canceled = loggedEventData(QStringLiteral("vpn.readiness.canceled")).value(0);
        // The event names the attempt that was being waited for, not the last one made.
        QCOMPARE(canceled["attempt"], Json(2));
        QCOMPARE(canceled["status"], Json("disconnected"));
        // Still the one failure from before: the second attempt was dropped before it could probe.
        QCOMPARE(loggedEventData(QStringLiteral("vpn.readiness.not_ready")).size(), 1);
    }
};

// The test class is declared in this source file, so its generated meta-object code has to be
// included below for Q_OBJECT to work.
VELINOR_TEST(TstVpnReadiness)
#include "tst_vpn_readiness.moc"
