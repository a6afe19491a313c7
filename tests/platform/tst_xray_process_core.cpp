// The process core with Debian's v2ray behind the shim: real delay probes and
// a real tunnel through a v2ray server on loopback.
#include "core/clock.h"
#include "platform/xray_process_core.h"
#include "services/vpn_deployment.h"
#include "services/whitelist_xhttp_vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_backend.h"
#include "support/held_ports.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/v2ray_check.h"
#include "support/vpn_test_deployment.h"
#include "vardel_vless/vardel_vless.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QFloat16>
#include <QTest>

namespace {

// Used in the server's client list and in the share link. The two must agree, because a VLESS
// server refuses an id it does not list.
const QString kXrayUuid = QStringLiteral("3f1c2b8e-5d4a-4c6b-9e7f-1a2b3c4d5e6f");

quint16 freeXrayTestPort() { return quint16(heldFreePort()); }

// Tries to connect until the port answers or the time is up. The limit is checked between
// attempts, so the call can run over by one attempt: up to 200 ms of connecting and the 20 ms
// pause.
bool acceptsWithin(quint16 port, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (socket.waitForConnected(200))
            return true;
        // Pauses between refused attempts while still running the event loop, so other objects of
        // this thread go on working.
        QTest::qWait(20);
    }
    return false;
}

// A v2ray server: VLESS over WebSocket on `port`, out to anywhere.
struct V2rayServer {
    QProcess process;
    // Picked when the object is made, before start, so the configuration and the link can both use
    // it.
    quint16 port = freeXrayTestPort();

    // Hands the configuration to v2ray over standard input, so no file has to be written. True
    // means the port accepts connections, not just that the process was launched.
    bool start()
    {
        const Json config = {
            {"log", {{"loglevel", "warning"}}},
            {"inbounds", Json::array({{{"listen", "127.0.0.1"},
                                       {"port", port},
                                       {"protocol", "vless"},
                                       {"settings", {{"clients", Json::array({{{"id", kXrayUuid.toStdString()}}})},
                                                     {"decryption", "none"}}},
                                       {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/ws"}}}}}}})},
            {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
        // Errors go to the test's own error output, where a failed start can be read; standard
        // output is dropped.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(v2ray_check::executable(), {QStringLiteral("-config"), QStringLiteral("stdin:")});
        if (!process.waitForStarted(10000))
            return false;
        process.write(QByteArray::fromStdString(config.dump()));
        // Closing the channel gives v2ray the end of its input; without it the process could go on
        // waiting for more configuration.
        process.closeWriteChannel();
        return acceptsWithin(port, 10000);
    }
    // Waits after the kill so that the process has ended, and its port is free, before the
    // QProcess member is destroyed.
    ~V2rayServer()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    // Takes the port as an argument so that a test can also make a link to a port where nothing
    // listens. The path %2Fws decodes to /ws, the one the server is configured with.
    QString link(quint16 serverPort) const
    {
        return QStringLiteral("vless://") + kXrayUuid + QStringLiteral("@127.0.0.1:") + QString::number(serverPort)
            + QStringLiteral("?type=ws&path=%2Fws&security=none&encryption=none#test");
    }
};

QString shimPath() { return QStringLiteral(VELINOR_TEST_TOOLS_DIR) + QStringLiteral("/velinor-xray-shim"); }

// A test home, a 204 server, the check URLs pointing at it and the process core behind the shim.
struct XrayCoreHome : TestHome {
    // Members are made after the TestHome base and before the constructor's body, so the home is
    // in place when the server and the core come into being.
    FakeBackend checks;
    std::shared_ptr<XrayProcessCore> core = std::make_shared<XrayProcessCore>(shimPath());

    XrayCoreHome()
    {
        // The core's limits (the inbound's start, the request, the probe's
        // wait) out of a loaded machine's reach: v2ray's answers decide.
        Clock::setDelayScaleForTesting(10);
        // Has to listen before checkUrl is called below, since the port in that address is known
        // from then on.
        checks.listen(QHostAddress(QStringLiteral("127.0.0.1")));
        // The empty 204 reply is what a connectivity check expects. Because the server counts
        // requests, a test can tell whether a probe really came through the tunnel.
        checks.on("GET", QStringLiteral("/generate_204"),
                  [](const RecordedRequest &) { return FakeReply::text(QByteArray(), "text/plain", 204); });
        vpn_test::useTestDeployment();
        VpnDeployment deployment = VpnDeployment::current();
        // Both addresses lead to the local server, so a probe that falls back to the second one
        // still stays on this machine and is counted.
        deployment.delayTestUrl = checkUrl();
        deployment.fallbackDelayTestUrl = checkUrl();
        VpnDeployment::setForTesting(deployment);
        native_core::install(core);
    }
    // The core and the deployment are global, so both are put back, or the next test would run
    // with this one's core.
    ~XrayCoreHome()
    {
        native_core::install(nullptr);
        VpnDeployment::setForTesting(std::nullopt);
    }
    QString checkUrl() const { return QStringLiteral("http://127.0.0.1:%1/generate_204").arg(checks.port()); }
    // The outcome of each logged probe event, in log order, so a test can check the steps a probe
    // went through.
    QStringList outcomes() const
    {
        QStringList list;
        for (const Json &event : loggedEvents(QStringLiteral("vpn.ping.native_probe")))
            if (event["event"] == "vpn.ping.native_probe")
                list << QString::fromStdString(event["data"]["outcome"].get<std::string>());
        return list;
    }
};

} // namespace

class TstXrayProcessCore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The skip covers the whole class, including the tests that need no v2ray.
    void initTestCase()
    {
        if (v2ray_check::executable().isEmpty())
            QSKIP("Debian's v2ray is not installed");
    }

    void shareLinkDelayThroughARealServer()
    {
        XrayCoreHome home;
        V2rayServer server;
        QVERIFY(server.start());
        WhitelistXhttpVpnService service;
        // The link goes through the core to the v2ray server, which fetches the check address. One
        // request at the local server shows that the probe took this path once, with no repeat.
        const int delay = awaitValue(service.measureShareLinkDelay(server.link(server.port), false, std::nullopt));
        QVERIFY2(delay > 0, qPrintable(QString::number(delay)));
        QCOMPARE(home.outcomes(), (QStringList{"started", "success"}));
        QCOMPARE(home.checks.count(QStringLiteral("/generate_204")), 1);

        // A closed server port: the core answers 0, the probe -1.
        const quint16 closed = freeXrayTestPort();
        QCOMPARE(awaitValue(service.measureShareLinkDelay(server.link(closed), false, std::nullopt)), -1);
        QCOMPARE(home.outcomes().last(), QStringLiteral("native_nonpositive"));
        // Still the one request from before: with no server behind the link, the probe cannot
        // reach the check address.
        QCOMPARE(home.checks.count(QStringLiteral("/generate_204")), 1);
    }

    void aTunnelComesUpCarriesAProbeAndGoesDown()
    {
        XrayCoreHome home;
        V2rayServer server;
        QVERIFY(server.start());
        QList<VlessStatus> seen;
        // The callback collects each status, so the order of states can be checked after the fact.
        // The list is captured by reference and declared first, so it outlives the facade.
        VardelVless facade([&seen](const VlessStatus &status) { seen << status; });
        awaitValue(facade.initializeVless());
        // The link is parsed, expanded to a full configuration and then turned into the variant
        // with a local SOCKS inbound.
        const QString config = WhitelistXhttpVpnService::_prepareWindowsSocksConfig(
            VardelVless::parse(server.link(server.port))->getFullConfiguration());
        awaitValue(facade.startVless(config));
        // Starting returns before the tunnel is necessarily up, so the test waits for the state
        // itself.
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty() && seen.last().state() == QLatin1String("CONNECTED"), 15000);
        QCOMPARE(seen.first().state(), QStringLiteral("CONNECTING"));
        QCOMPARE(seen.last().upload(), 0);

        const int delay = awaitValue(facade.getConnectedServerDelay(home.checkUrl()));
        QVERIFY2(delay > 0, qPrintable(QString::number(delay)));

        awaitValue(facade.stopVless());
        QCOMPARE(seen.last().state(), QStringLiteral("DISCONNECTED"));
        // With the tunnel down the delay is 0, not a failure and not the last measured value.
        QCOMPARE(awaitValue(facade.getConnectedServerDelay(home.checkUrl())), 0);
    }

    void aCoreThatExitsReportsAnError()
    {
        XrayCoreHome home;
        QList<VlessStatus> seen;
        VardelVless facade([&seen](const VlessStatus &status) { seen << status; });
        awaitValue(facade.initializeVless());
        // v2ray refuses an outbound protocol it does not know and exits.
        awaitValue(facade.startVless(QStringLiteral(
            R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":%1}],"outbounds":[{"protocol":"no-such-protocol"}]})")
                                         .arg(freeXrayTestPort())));
        // The process is launched first and refuses its configuration afterwards, so the error
        // arrives as a later status and not from startVless.
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty() && seen.last().state().startsWith(QLatin1String("ERROR: ")), 15000);
    }

    void withoutAnExecutableEveryCallSaysSo()
    {
        TestHome home;
        // An empty path stands for an executable that was not found. The plain TestHome is enough,
        // since no process is going to run.
        native_core::install(std::make_shared<XrayProcessCore>(QString()));
        VardelVless facade([](const VlessStatus &) {});
        for (auto outcome : {awaitOutcome(facade.initializeVless()), awaitOutcome(facade.stopVless())}) {
            QVERIFY(outcome.failed());
            QVERIFY(errorText(outcome.error).contains(QLatin1String("Xray core not found")));
        }
        native_core::install(nullptr);
    }

    void executableLocation_data()
    {
        // Each row gives the files that exist and the one to be picked. When both the application
        // folder and PATH have a copy, the one beside the program wins; on Windows a copy on PATH
        // is ignored.
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("found");
        QTest::newRow("linux, beside the program") << false << QStringList{"/opt/app/xray", "/usr/bin/xray"} << "/opt/app/xray";
        QTest::newRow("linux, on PATH") << false << QStringList{"/usr/bin/xray"} << "/usr/bin/xray";
        QTest::newRow("linux, none") << false << QStringList{} << "";
        QTest::newRow("windows, application folder") << true << QStringList{"C:\\App\\xray.exe"} << "C:\\App\\xray.exe";
        QTest::newRow("windows, never PATH") << true << QStringList{"C:\\Tools\\xray.exe"} << "";
    }

    void executableLocation()
    {
        QFETCH(bool, windows);
        QFETCH(QStringList, present);
        QFETCH(QString, found);
        NativeTools::Host host;
        host.windows = windows;
        host.applicationDir = windows ? QStringLiteral("C:\\App") : QStringLiteral("/opt/app");
        host.environment = {{QStringLiteral("PATH"), windows ? QStringLiteral("C:\\Tools") : QStringLiteral("/usr/bin:/bin")}};
        // The check for existing files is passed in and answers from the row's list, so Windows
        // paths can be tested on Linux without touching the disk.
        QCOMPARE(XrayProcessCore::locate(host, [&present](const QString &path) { return present.contains(path); }), found);
    }
};

VELINOR_TEST(TstXrayProcessCore)
#include "tst_xray_process_core.moc"
