// The white-list scan against real peers on loopback: openssl s_server, Python's
// http.server and a Python TLS server, plus sockets of the test that stay
// silent, close at once or send a long line; the expansion of resolved
// addresses, the saved files and the latest snapshot.
#include "core/clock.h"
#include "core/json.h"
#include "models/whitelist_probe.h"
#include "services/diagnostic_log_service.h"
#include "services/whitelist_probe_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_backend.h"
#include "support/fake_connectivity.h"
#include "support/fake_host_resolver.h"
#include "support/held_ports.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFloat16>
#include <QProcess>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Tests use this number in two ways: as an address where nothing listens, so a connect is refused,
// and as the port handed to a server program that has to be told where to listen. The cast fits it
// to the 16-bit port type of targets and sockets.
quint16 scanFreePort()
{
    return quint16(heldFreePort());
}

// A real program answers the probe: its connect, handshake and status-line
// limits are kept out of a loaded machine's reach.
void keepProbeLimitsOutOfReach()
{
    // The clock takes one factor for all its delays, so the factor is worked out from the longest
    // of the three limits. That limit is stretched to kProgramLimitOutOfReach and the shorter ones
    // grow in the same proportion.
    const auto longest = std::max({WhitelistProbeService::kConnectLimit, WhitelistProbeService::kTlsLimit,
                                   WhitelistProbeService::kStatusLineLimit});
    // The division is done in double because an integer ratio would drop its fraction. With a
    // longest limit of 2000 ms and a bound of 60000 ms, for illustration, the factor is 30. The
    // factor stays set until init() or cleanup() resets the clock.
    Clock::setDelayScaleForTesting(double(kProgramLimitOutOfReach.count()) / double(longest.count()));
}

// A started process need not be listening yet, so this polls until a connect succeeds. A refused
// attempt costs little more than the 50 ms pause, about 20 s over 400 rounds; attempts that each
// use up their 100 ms bring the total to about 60 s before it gives up with false.
bool scanPortAnswers(quint16 port)
{
    for (int attempt = 0; attempt < 400; ++attempt) {
        // A fresh socket for each round carries no error or half-open state over from the last
        // one, and its destructor drops the connection again. The peer therefore sees one extra
        // connection without a request before the first probe.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(100))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// A program serving on loopback for the length of a test.
struct ScanPeer {
    // Started by the test itself, since each program needs its own arguments.
    QProcess process;
    quint16 port = 0;
    // Runs on an early return from a failed QVERIFY too, so a server does not outlive its test and
    // keep its port.
    ~ScanPeer()
    {
        process.kill();
        // The wait lets the killed process be collected before the QProcess member is destroyed; a
        // QProcess destroyed while still running complains and blocks.
        process.waitForFinished(3000);
    }
};

// The test PKI's server certificate (localhost, 127.0.0.1) and key as files.
struct ScanPkiFiles {
    // Has to stay the first member: members are initialised in declaration order, and both paths
    // below are built from it. The directory goes away with this object, so the object must
    // outlive the program reading the files.
    QTemporaryDir dir;
    QString cert = dir.filePath(QStringLiteral("server.pem"));
    QString key = dir.filePath(QStringLiteral("server.key"));
    ScanPkiFiles()
    {
        // Both QFile objects are locals, so they are flushed and closed when the constructor
        // returns, before a server is started on their paths.
        QFile certFile(cert);
        certFile.open(QIODevice::WriteOnly);
        certFile.write(TestPki::shared().server.toPem());
        QFile keyFile(key);
        keyFile.open(QIODevice::WriteOnly);
        keyFile.write(TestPki::shared().serverKey.toPem());
    }
};

// A script of tests/services/oracle.
QString scanOracle(const char *name)
{
    // The directory macro has to expand to a string literal, because it is joined to the literal
    // beside it at compile time.
    return QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/services/oracle/") + QLatin1String(name);
}

// An in-process peer: each connection gets `onConnection`, and what it sent
// is kept.
struct ScriptedPeer : QTcpServer {
    // May stay empty: the connection is then accepted and its bytes kept, but nothing is answered,
    // which is enough for a plain tcp probe.
    std::function<void(QTcpSocket *)> onConnection;
    // Grows over all connections of this peer, so a test that compares it after several probes has
    // to clear it in between.
    QByteArray received;
    ScriptedPeer()
    {
        // Port 0 lets the system pick a free port, which serverPort() then reports. The peer lives
        // in the test's own thread and can answer only while the test runs its event loop.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // Takes every connection that is waiting, so a later signal that finds the queue empty
            // does no harm.
            while (QTcpSocket *socket = nextPendingConnection()) {
                // Connected before onConnection runs, and slots run in the order they were
                // connected. When a script answers on readyRead, the request is already in
                // `received` and drained from the socket, so the script cannot read it there
                // again.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { received += socket->readAll(); });
                if (onConnection)
                    onConnection(socket);
            }
        });
    }
};

// Group and label are fixed on purpose: the expansion test derives "test-ip" from the group and
// "local IP 2" from the label. Fields not set here keep the defaults of WhitelistProbeTarget, and
// tests change them on the returned copy.
WhitelistProbeTarget scanTarget(const QString &id, const QString &host, quint16 port, WhitelistProbeKind kind)
{
    WhitelistProbeTarget target;
    target.id = id;
    target.group = QStringLiteral("test");
    target.label = id;
    target.host = host;
    target.port = port;
    target.kind = kind;
    return target;
}

// Waits for the whole probe while events go on being handled, which the in-process peers need to
// accept and answer in the same thread.
WhitelistProbeResult probeOnce(const WhitelistProbeTarget &target)
{
    return awaitValue(WhitelistProbeService::instance()._probe(target));
}

// The directory is asked for on each call instead of being kept, so the path belongs to the home
// the running test has set up.
QString scanFile(const char *name)
{
    return DiagnosticLogService::instance().diagnosticDirectory() + QLatin1Char('/') + QLatin1String(name);
}

// Restores the default TLS configuration a test changed.
struct DefaultSslGuard {
    // Taken when the guard is constructed, so the guard has to be declared before the test changes
    // the configuration. The default is shared by the whole process and would otherwise leak a
    // trusted test CA into later tests.
    QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    ~DefaultSslGuard() { QSslConfiguration::setDefaultConfiguration(saved); }
};

} // namespace

// The tests drive the one shared WhitelistProbeService, each under its own TestHome. A test that
// depends on a particular resolver or connectivity source sets it on the service itself before
// probing.
class TstWhitelistScan : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The clock's scale is global state. Qt Test calls init() before and cleanup() after each test
    // function and each data row, so a stretched or shortened scale does not reach the next one.
    void init() { Clock::resetForTesting(); }
    void cleanup() { Clock::resetForTesting(); }

    // The target is https, yet the probe ends at the connect: the error carries the "tcp:" prefix
    // and the TLS step leaves no result.
    void closedPortFailsAtTcp()
    {
        TestHome home;
        const WhitelistProbeResult result =
            probeOnce(scanTarget("closed", QStringLiteral("127.0.0.1"), scanFreePort(), WhitelistProbeKind::https));
        QVERIFY(!result.tcpOk);
        QVERIFY(!result.tlsOk);
        QVERIFY(!result.dnsOk); // an address without a name to resolve: no note
        QVERIFY2(result.error.startsWith(QStringLiteral("tcp:")), qPrintable(result.error));
        QVERIFY(!result.error.contains(QLatin1String("dns")));
        QVERIFY(!result.reachable());
    }

    void opensslServerCertificate()
    {
        TestHome home;
        keepProbeLimitsOutOfReach();
        DefaultSslGuard guard;
        QVERIFY(TestPki::shared().isValid());
        // Declared before the peer, so it is destroyed after it: the server is killed before its
        // certificate and key files are removed.
        ScanPkiFiles pki;
        ScanPeer peer;
        peer.port = scanFreePort();
        // With -www the server answers an HTTP request with a status page, so the same process
        // serves the tls probes and the https probe at the end.
        peer.process.start(QStringLiteral("openssl"),
                           {QStringLiteral("s_server"), QStringLiteral("-accept"),
                            QStringLiteral("127.0.0.1:%1").arg(peer.port), QStringLiteral("-cert"), pki.cert,
                            QStringLiteral("-key"), pki.key, QStringLiteral("-www"), QStringLiteral("-quiet")});
        QVERIFY(peer.process.waitForStarted());
        QVERIFY(scanPortAnswers(peer.port));

        WhitelistProbeTarget target = scanTarget("tls", QStringLiteral("127.0.0.1"), peer.port, WhitelistProbeKind::tls);
        // The test CA is not trusted yet, so this handshake succeeds because of the flag, and the
        // bad certificate leaves no error in the result.
        target.allowBadCertificate = true;
        const WhitelistProbeResult accepted = probeOnce(target);
        QVERIFY2(accepted.tlsOk, qPrintable(accepted.error));
        QCOMPARE(accepted.error, QString());

        target.allowBadCertificate = false;
        // Same server and same certificate; the changed flag alone turns the result. The failure
        // is recorded under "tls:", while tcpOk keeps what the earlier step found.
        const WhitelistProbeResult refused = probeOnce(target);
        QVERIFY(refused.tcpOk);
        QVERIFY(!refused.tlsOk);
        QVERIFY2(refused.error.startsWith(QStringLiteral("tls:")), qPrintable(refused.error));
        QVERIFY(refused.reachable()); // through the open connection

        // The name checked is the TLS name; with the CA trusted it verifies.
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificate(TestPki::shared().ca);
        // The service is not handed this configuration, so the probe has to pick the CA up from
        // the process-wide default.
        QSslConfiguration::setDefaultConfiguration(trusting);
        target.tlsServerName = QStringLiteral("localhost");
        const WhitelistProbeResult verified = probeOnce(target);
        QVERIFY2(verified.tlsOk, qPrintable(verified.error));

        // https through s_server's -www page.
        target.kind = WhitelistProbeKind::https;
        const WhitelistProbeResult page = probeOnce(target);
        QVERIFY2(page.tlsOk, qPrintable(page.error));
        QCOMPARE(page.httpStatus, std::optional<int>(200));
    }

    // Covers a found page and a missing one from the same server, to show that the status is
    // reported as it came and is not turned into an error.
    void pythonHttpServerStatusLines()
    {
        TestHome home;
        keepProbeLimitsOutOfReach();
        // Left empty, so "/" gives a directory listing with 200 and any other path, such as
        // /missing, gives 404.
        QTemporaryDir served;
        ScanPeer peer;
        peer.port = scanFreePort();
        peer.process.start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("http.server"),
                                                       QString::number(peer.port), QStringLiteral("--bind"),
                                                       QStringLiteral("127.0.0.1"), QStringLiteral("--directory"),
                                                       served.path()});
        QVERIFY(peer.process.waitForStarted());
        QVERIFY(scanPortAnswers(peer.port));

        WhitelistProbeTarget target = scanTarget("http", QStringLiteral("127.0.0.1"), peer.port, WhitelistProbeKind::http);
        const WhitelistProbeResult listing = probeOnce(target);
        QVERIFY(listing.tcpOk);
        QCOMPARE(listing.httpStatus, std::optional<int>(200));
        // Python's http.server answers with HTTP/1.0 by default, so this also shows that a version
        // other than that of the request is accepted.
        QVERIFY2(listing.httpStatusLine.startsWith(QStringLiteral("HTTP/1.0 200")), qPrintable(listing.httpStatusLine));
        QCOMPARE(listing.error, QString());

        target.path = QStringLiteral("/missing");
        const WhitelistProbeResult missing = probeOnce(target);
        QCOMPARE(missing.httpStatus, std::optional<int>(404));
        QVERIFY(missing.reachable()); // the connection opened
    }

    // A server that refuses the request still counts as reached: a 403 after a good handshake sets
    // the status and the line.
    void pythonTlsServerAnswering403()
    {
        TestHome home;
        keepProbeLimitsOutOfReach();
        QVERIFY(TestPki::shared().isValid());
        ScanPkiFiles pki;
        ScanPeer peer;
        peer.process.start(QStringLiteral("python3"), {scanOracle("forbidden_tls_server.py"), pki.cert, pki.key});
        QVERIFY(peer.process.waitForStarted());
        // The script prints its port as its first line, so waiting for output replaces both
        // scanFreePort() and the connect polling. The two minutes allow for a slow start of Python
        // on a loaded machine.
        QVERIFY(peer.process.waitForReadyRead(120000));
        // trimmed() removes the line end, and toUInt() gives 0 for text that is not a number,
        // which the check below turns into a failure.
        peer.port = quint16(peer.process.readLine().trimmed().toUInt());
        QVERIFY(peer.port);

        WhitelistProbeTarget target = scanTarget("https", QStringLiteral("127.0.0.1"), peer.port, WhitelistProbeKind::https);
        target.allowBadCertificate = true;
        const WhitelistProbeResult result = probeOnce(target);
        QVERIFY(result.tcpOk);
        QVERIFY2(result.tlsOk, qPrintable(result.error));
        QCOMPARE(result.httpStatus, std::optional<int>(403));
        QCOMPARE(result.httpStatusLine, QStringLiteral("HTTP/1.1 403 Forbidden"));
        QVERIFY(result.reachable());
    }

    // The connection opens but no byte comes back, so the status-line limit is what ends the
    // probe.
    void silentPeerTimesOutAfterTheFlush()
    {
        TestHome home;
        // Shortens real waiting: the 1800 ms limit runs in about 90 ms. The error text still names
        // the unscaled limit.
        Clock::setDelayScaleForTesting(0.05);
        SilentServer silent;
        const quint16 port = silent.listenOn(QHostAddress::LocalHost);
        const WhitelistProbeResult result =
            probeOnce(scanTarget("silent", QStringLiteral("127.0.0.1"), port, WhitelistProbeKind::http));
        QVERIFY(result.tcpOk);
        QCOMPARE(result.error, QStringLiteral("http:no status line within 1800 ms"));
        QCOMPARE(result.httpStatusLine, QString());
        QVERIFY(result.elapsedMs >= 1800); // virtual time counts the full limit
        QVERIFY(result.reachable());
    }

    // A status of -1 stands for no status at all, since the column is a plain int; the test maps
    // it to an empty optional. No row expects an error: whatever arrives before the close is the
    // line, even if it is no HTTP.
    void statusLineEdgeCases_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("status");
        QTest::newRow("close at once") << QByteArray() << QString() << -1;
        QTest::newRow("garbage") << QByteArray("SSH-2.0-OpenSSH_9\r\n") << QStringLiteral("SSH-2.0-OpenSSH_9") << -1;
        // The bytes C4 E9 are not valid UTF-8. Read as Latin-1 they become the two letters U+00C4
        // and U+00E9, one character for each byte.
        QTest::newRow("latin-1") << QByteArray("HTTP/1.1 200 \xc4\xe9\r\n") << QStringLiteral("HTTP/1.1 200 \u00c4\u00e9") << 200;
        QTest::newRow("no minor version") << QByteArray("HTTP/2 301 Moved\r\n\r\n") << QStringLiteral("HTTP/2 301 Moved") << 301;
        // A code needs three digits: "20" gives no status, but the line itself is kept.
        QTest::newRow("two-digit code") << QByteArray("HTTP/1.1 20 OK\r\n") << QStringLiteral("HTTP/1.1 20 OK") << -1;
        // The close stands in for the missing line end, so the text received so far is still
        // parsed and gives 204.
        QTest::newRow("no CR LF before close") << QByteArray("HTTP/1.1 204 No") << QStringLiteral("HTTP/1.1 204 No") << 204;
    }
    void statusLineEdgeCases()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, line);
        QFETCH(int, status);
        TestHome home;
        ScriptedPeer peer;
        peer.onConnection = [answer](QTcpSocket *socket) {
            // Answers after the request has arrived. Closing with unread request bytes could reset
            // the connection and lose the answer; here the peer's own slot has read them first.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer] {
                if (!answer.isEmpty())
                    socket->write(answer);
                // disconnectFromHost() sends what is still buffered before it closes, so the
                // answer is not cut off.
                socket->disconnectFromHost();
            });
        };
        const WhitelistProbeResult result =
            probeOnce(scanTarget("peer", QStringLiteral("127.0.0.1"), peer.serverPort(), WhitelistProbeKind::http));
        QVERIFY(result.tcpOk);
        QCOMPARE(result.httpStatusLine, line);
        QCOMPARE(result.httpStatus, status < 0 ? std::nullopt : std::optional<int>(status));
        QCOMPARE(result.error, QString());
    }

    // A line past the cap ends the read at the cap, however much the peer sends.
    void longLineEndsTheReadAtTheCap_data()
    {
        QTest::addColumn<QByteArray>("sent");
        // 9000 characters without a line end on a connection that stays open: the cap alone can
        // end this read without an error.
        QTest::newRow("just past the cap") << QByteArray(9000, 'x');
        QTest::newRow("a flood") << QByteArray(128000, 'x') + "\r\n";
        // The line fits the cap exactly, so nothing but the line break lies beyond it and the full
        // line is expected back.
        QTest::newRow("line break right after the cap") << QByteArray(WhitelistProbeService::kMaxStatusLineChars, 'x') + "\r\n";
    }
    void longLineEndsTheReadAtTheCap()
    {
        QFETCH(QByteArray, sent);
        TestHome home;
        ScriptedPeer peer;
        // Written as soon as the connection is accepted, without waiting for the request. Because
        // the peer does not close, a read that ignored the cap would run into the status-line
        // limit and report an error.
        peer.onConnection = [sent](QTcpSocket *socket) { socket->write(sent); }; // and stays open
        const WhitelistProbeResult result =
            probeOnce(scanTarget("long", QStringLiteral("127.0.0.1"), peer.serverPort(), WhitelistProbeKind::http));
        QCOMPARE(result.error, QString());
        QCOMPARE(result.httpStatusLine, QString::fromLatin1(sent.left(WhitelistProbeService::kMaxStatusLineChars)));
        QVERIFY(!result.httpStatus);
    }

    // Three probes trace where the Host header comes from: httpHost if set, else tlsServerName,
    // else the host itself. The first compares every byte of the request, the other two its
    // beginning.
    void requestBytesAreExact()
    {
        TestHome home;
        ScriptedPeer peer;
        peer.onConnection = [](QTcpSocket *socket) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->write("HTTP/1.1 200 OK\r\n");
                socket->disconnectFromHost();
            });
        };
        WhitelistProbeTarget target = scanTarget("exact", QStringLiteral("127.0.0.1"), peer.serverPort(), WhitelistProbeKind::http);
        // The query has to go out unchanged as part of the path.
        target.path = QStringLiteral("/healthz?x=1");
        target.tlsServerName = QStringLiteral("tls.example");
        QCOMPARE(probeOnce(target).httpStatus, std::optional<int>(200));
        QCOMPARE(peer.received, QByteArray("GET /healthz?x=1 HTTP/1.1\r\nHost: tls.example\r\n"
                                           "User-Agent: VelinorWhitelistProbe/1.0\r\nConnection: close\r\n\r\n"));
        peer.received.clear();
        target.httpHost = QStringLiteral("http.example");
        // Without a path the request asks for "/".
        target.path.reset();
        probeOnce(target);
        QVERIFY(peer.received.startsWith("GET / HTTP/1.1\r\nHost: http.example\r\n"));
        peer.received.clear();
        target.httpHost.reset();
        target.tlsServerName.reset();
        probeOnce(target);
        QVERIFY(peer.received.startsWith("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }

    // A target's dnsHost is looked up as a separate step and the connection still goes to `host`,
    // so each case below can fail its lookup and yet connect.
    void namesResolveThroughTheResolver()
    {
        TestHome home;
        // The 1200 ms lookup limit runs in about 60 ms of real time.
        Clock::setDelayScaleForTesting(0.05);
        auto resolver = std::make_shared<FakeHostResolver>();
        // Nine addresses, one more than a result keeps.
        resolver->answer(QStringLiteral("many.test"), {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                                      "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"});
        // The run of blanks and the newline test that an error is folded to one line with single
        // spaces, here "Host not found".
        resolver->fail(QStringLiteral("broken.test"), QStringLiteral("Host   not\nfound"));
        resolver->answer(QStringLiteral("slow.test"), {"127.0.0.1"}, 5000ms);
        resolver->answer(QStringLiteral("empty.test"), {});
        // The test keeps its own shared pointer, so it can look at the lookups after the service
        // has used them.
        WhitelistProbeService::instance().setHostResolver(resolver);
        ScriptedPeer peer;

        WhitelistProbeTarget target = scanTarget("dns", QStringLiteral("127.0.0.1"), peer.serverPort(), WhitelistProbeKind::tcp);
        target.dnsHost = QStringLiteral("many.test");
        const WhitelistProbeResult many = probeOnce(target);
        QVERIFY(many.dnsOk);
        QCOMPARE(many.resolvedIps.size(), 8);
        QVERIFY(many.tcpOk); // connected to the host, not to the addresses
        target.dnsHost = QStringLiteral("broken.test");
        const WhitelistProbeResult broken = probeOnce(target);
        QCOMPARE(broken.error, QStringLiteral("dns:Host not found"));
        QVERIFY(broken.reachable()); // a tcp target that connects
        target.dnsHost = QStringLiteral("slow.test");
        QCOMPARE(probeOnce(target).error, QStringLiteral("dns:lookup timed out after 1200 ms"));
        target.dnsHost = QStringLiteral("empty.test"); // an empty answer
        // An empty answer is not an error: dnsOk is false, but the error text stays empty, unlike
        // the failed lookup above.
        const WhitelistProbeResult empty = probeOnce(target);
        QVERIFY(!empty.dnsOk);
        QCOMPARE(empty.error, QString());
        // The slow lookup given up on still comes to its end.
        QTRY_COMPARE_WITH_TIMEOUT(resolver->finished, int(resolver->lookups.size()), 30000);
    }

    // Each target stays in the list and its address copies follow right behind it. The five inputs
    // cover a repeated address, the upper limit, a failed lookup, a host that is already an
    // address and a path that must not be sent.
    void resolvedAddressesBecomeTargets()
    {
        TestHome home;
        auto resolver = std::make_shared<FakeHostResolver>();
        resolver->answer(QStringLiteral("localhost"), {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"});
        resolver->answer(QStringLiteral("wide.test"), {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                                      "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"});
        resolver->fail(QStringLiteral("gone.test"), QStringLiteral("no such host"));
        WhitelistProbeService::instance().setHostResolver(resolver);

        WhitelistProbeTarget local = scanTarget("local", QStringLiteral("localhost"), 443, WhitelistProbeKind::https);
        local.resolveIpProbe = true;
        local.resolveIpLimit = 0;
        local.path = QStringLiteral("/p");
        local.entryCandidate = true;
        WhitelistProbeTarget wide = scanTarget("wide", QStringLiteral("edge.test"), 443, WhitelistProbeKind::tls);
        wide.dnsHost = QStringLiteral("wide.test");
        wide.resolveIpProbe = true;
        wide.resolveIpLimit = 50; // at most 8
        // A failed lookup costs the target its copies, not its own place: "gone" is still in the
        // list, and the failure goes to the log.
        WhitelistProbeTarget gone = scanTarget("gone", QStringLiteral("gone.test"), 443, WhitelistProbeKind::tls);
        gone.resolveIpProbe = true;
        // Nothing to resolve here, so no lookup is made and no copy is added.
        WhitelistProbeTarget literal = scanTarget("literal", QStringLiteral("127.0.0.1"), 443, WhitelistProbeKind::tls);
        literal.resolveIpProbe = true;
        WhitelistProbeTarget injected = scanTarget("injected", QStringLiteral("localhost"), 80, WhitelistProbeKind::http);
        // A line break in the path would end the request line and add a header of its own, so this
        // target is missing from the expanded list.
        injected.path = QStringLiteral("/\r\nX-Evil: 1");

        const QList<WhitelistProbeTarget> expanded = awaitValue(
            WhitelistProbeService::instance()._expandResolvedIpTargets({local, wide, gone, literal, injected}));
        QStringList ids;
        for (const WhitelistProbeTarget &target : expanded)
            ids << target.id;
        QCOMPARE(ids, (QStringList{"local", "local-ip-1", "local-ip-2", "wide", "wide-ip-1", "wide-ip-2", "wide-ip-3",
                                   "wide-ip-4", "wide-ip-5", "wide-ip-6", "wide-ip-7", "wide-ip-8", "gone", "literal"}));
        // The order is local, local-ip-1, local-ip-2, so index 2 is the copy for the second
        // address.
        const WhitelistProbeTarget &second = expanded[2];
        QCOMPARE(second.host, QStringLiteral("127.0.0.2"));
        QCOMPARE(second.group, QStringLiteral("test-ip"));
        QCOMPARE(second.label, QStringLiteral("local IP 2"));
        // The copy connects to an address but keeps the original name for the lookup, the TLS
        // check and the Host header, so the server sees the same site as before.
        QCOMPARE(second.dnsHost, std::optional<QString>(QStringLiteral("localhost")));
        QCOMPARE(second.tlsServerName, std::optional<QString>(QStringLiteral("localhost")));
        QCOMPARE(second.httpHost, std::optional<QString>(QStringLiteral("localhost")));
        QCOMPARE(second.path, local.path);
        QVERIFY(second.entryCandidate);
        // Cleared on the copy, so a copy is not itself a target for expansion.
        QVERIFY(!second.resolveIpProbe);
        QCOMPARE(second.resolveIpLimit, 0);
        // Index 4 is wide-ip-1. Its lookup name comes from dnsHost, while its TLS name falls back
        // to the target's host, edge.test.
        QCOMPARE(expanded[4].dnsHost, std::optional<QString>(QStringLiteral("wide.test")));
        QCOMPARE(expanded[4].tlsServerName, std::optional<QString>(QStringLiteral("edge.test")));
        // The lookups run in target order. localhost appears once, although the dropped target
        // names it too.
        QCOMPARE(resolver->lookups, (QStringList{"localhost", "wide.test", "gone.test"}));
        const QList<Json> failed = loggedEvents(QStringLiteral("whitelist.targets.ip_expand_failed"));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0]["data"], (Json{{"id", "gone"}, {"host", "gone.test"}, {"error", "no such host"}}));
    }

    // A full scan of seven listed targets: five answer, one is refused and one is invalid and not
    // counted, hence the totals of 6.
    void scanWritesBothFiles()
    {
        TestHome home;
        auto connectivity = std::make_shared<FakeConnectivity>();
        connectivity->kinds = {QStringLiteral("wifi"), QStringLiteral("vpn")};
        WhitelistProbeService::instance().setConnectivity(connectivity);
        ScriptedPeer peer;
        peer.onConnection = [](QTcpSocket *socket) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->write("HTTP/1.1 302 \"Found\"\r\n");
                socket->disconnectFromHost();
            });
        };
        const quint16 closed = scanFreePort();
        WhitelistProbeTargetCatalog catalog;
        catalog.source = QStringLiteral("remote");
        catalog.version = QStringLiteral("v9");
        for (int i = 0; i < 5; ++i) {
            WhitelistProbeTarget target = scanTarget(QStringLiteral("open-%1").arg(i), QStringLiteral("127.0.0.1"),
                                                     peer.serverPort(), WhitelistProbeKind::http);
            // Three open targets are entry candidates; with the closed one below that makes four,
            // of which three are reachable.
            target.entryCandidate = i < 3;
            // Cyrillic letters and quotes have to survive both the JSON and the CSV quoting, as do
            // the quotes in the status line above.
            target.label = QStringLiteral("Вход \"%1\"").arg(i);
            catalog.targets << target;
        }
        catalog.targets << scanTarget("closed", QStringLiteral("127.0.0.1"), closed, WhitelistProbeKind::tcp);
        catalog.targets.last().entryCandidate = true;
        // An empty id makes the target invalid, so it is left out of the results, the progress
        // total and the logged targetCount.
        catalog.targets << scanTarget("", QStringLiteral("127.0.0.1"), closed, WhitelistProbeKind::tcp); // invalid

        QList<std::pair<int, int>> progress;
        const WhitelistProbeSnapshot snapshot = awaitValue(WhitelistProbeService::instance().runScan(
            [&progress](int done, int total) { progress << std::pair(done, total); }, catalog));
        // Progress comes once for each group of up to four targets: after the first four, then
        // after the remaining two.
        QCOMPARE(progress, (QList<std::pair<int, int>>{{4, 6}, {6, 6}}));
        QCOMPARE(snapshot.results.size(), 6);
        QCOMPARE(snapshot.reachableCount(), 5);
        QCOMPARE(snapshot.entryTotal(), 4);
        QCOMPARE(snapshot.entryReachableCount(), 3);
        QCOMPARE(snapshot.connectivityLabel(), QStringLiteral("wifi,vpn"));
        QCOMPARE(snapshot.results[0].httpStatus, std::optional<int>(302));
        const QList<Json> started = loggedEvents(QStringLiteral("whitelist.scan.started"));
        QCOMPARE(started.size(), 1);
        QCOMPARE(started[0]["data"]["targetCount"], Json(6));
        const QList<Json> completed = loggedEvents(QStringLiteral("whitelist.scan.completed"));
        QCOMPARE(completed.size(), 1);
        QCOMPARE(completed[0]["data"],
                 (Json{{"targetCount", 6}, {"reachableCount", 5}, {"entryReachableCount", 3},
                       {"connectivity", {"wifi", "vpn"}}, {"targetSource", "remote"}, {"targetCatalogVersion", "v9"}}));

        // Python reads both files: key order, and the CSV table's 15 columns.

        QProcess python;
        python.start(QStringLiteral("python3"), {scanOracle("whitelist_scan_files.py"),
                                                 scanFile(WhitelistProbeService::kLatestJsonName),
                                                 scanFile(WhitelistProbeService::kLatestReportName)});
        // The script does the checking and signals a mismatch through its exit code; its stderr
        // becomes the failure message.
        QVERIFY(python.waitForFinished(120000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());

        // The saved snapshot reads back as it was.
        const std::optional<WhitelistProbeSnapshot> loaded =
            awaitValue(WhitelistProbeService::instance().loadLatestSnapshot());
        QVERIFY(loaded);
        // Comparing the printed JSON and the report text covers the fields at once, without an
        // equality operator on the snapshot.
        QCOMPARE(json::dumpPretty(loaded->toJson()), json::dumpPretty(snapshot.toJson()));
        QCOMPARE(loaded->toReportText(), snapshot.toReportText());
    }

    void scanThatCannotSaveFails()
    {
        TestHome home;
        // A directory now stands where the JSON file should go, so the file cannot be written.
        QVERIFY(QDir().mkpath(scanFile(WhitelistProbeService::kLatestJsonName)));
        WhitelistProbeTargetCatalog catalog;
        catalog.targets << scanTarget("closed", QStringLiteral("127.0.0.1"), scanFreePort(), WhitelistProbeKind::tcp);
        // An empty progress callback is allowed. The failed save reaches the caller as a failed
        // task, and the scan is logged as started but not as completed.
        const auto outcome = awaitOutcome(WhitelistProbeService::instance().runScan({}, catalog));
        QVERIFY(outcome.failed());
        QVERIFY(loggedEvents(QStringLiteral("whitelist.scan.completed")).isEmpty());
        QCOMPARE(loggedEvents(QStringLiteral("whitelist.scan.started")).size(), 1);
    }

    // One value of the wrong type, even deep inside a single result, makes the whole snapshot
    // unreadable instead of being skipped.
    void latestSnapshotThatCannotBeRead_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("connectivity as text") << QByteArray(R"({"connectivity": "wifi", "results": []})");
        QTest::newRow("results as object") << QByteArray(R"({"results": {}})");
        QTest::newRow("ips as text") << QByteArray(R"({"results": [{"resolvedIps": "1.2.3.4"}]})");
        QTest::newRow("target as list") << QByteArray(R"({"results": [{"target": []}]})");
        QTest::newRow("not JSON") << QByteArray("{");
        QTest::newRow("a list") << QByteArray("[]");
    }
    void latestSnapshotThatCannotBeRead()
    {
        QFETCH(QByteArray, document);
        TestHome home;
        QFile file(scanFile(WhitelistProbeService::kLatestJsonName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(document);
        // Closed before loading, so the written bytes are flushed and visible to the reader.
        file.close();
        // The caller gets an empty optional and no exception; the single log event is the trace of
        // the failure.
        QVERIFY(!awaitValue(WhitelistProbeService::instance().loadLatestSnapshot()));
        QCOMPARE(loggedEvents(QStringLiteral("whitelist.scan.load_failed")).size(), 1);
    }

    void snapshotDefaults()
    {
        TestHome home;
        QVERIFY(!awaitValue(WhitelistProbeService::instance().loadLatestSnapshot())); // no file, no event
        QVERIFY(loggedEvents(QStringLiteral("whitelist.scan.load_failed")).isEmpty());
        // Here fromJson() is lenient, in contrast to the rejected documents above: the bare 1 is
        // skipped, the text "12" reads as 12, an unreadable date becomes 0, and missing fields
        // take defaults such as port 443.
        const WhitelistProbeSnapshot snapshot = WhitelistProbeSnapshot::fromJson(
            *json::parse(QByteArray(R"({"startedAt": "nonsense", "results": [1, {"httpStatus": null, "elapsedMs": "12"}]})")));
        QCOMPARE(snapshot.startedAtMicros, 0);
        QCOMPARE(snapshot.targetSource, QStringLiteral("unknown"));
        QCOMPARE(snapshot.results.size(), 1);
        QCOMPARE(snapshot.results[0].httpStatus, std::optional<int>(0));
        QCOMPARE(snapshot.results[0].elapsedMs, 12);
        QCOMPARE(snapshot.results[0].target.port, 443);
        QVERIFY(snapshot.toReportText().contains(QLatin1String("\nconnectivity=unknown\n")));
    }

    void connectivityFailureIsNoted()
    {
        TestHome home;
        auto connectivity = std::make_shared<FakeConnectivity>();
        connectivity->failure = QStringLiteral("no backend");
        WhitelistProbeService::instance().setConnectivity(connectivity);
        // A failed query is not passed on to the caller; it becomes a single label made of
        // "error:" and the message.
        QCOMPARE(awaitValue(WhitelistProbeService::instance()._currentConnectivity()), QStringList{"error:no backend"});
        connectivity->failure.reset();
        // The service shares this object, so the change is seen without setting it again. No
        // failure and no kinds gives "unknown".
        connectivity->kinds.clear();
        QCOMPARE(awaitValue(WhitelistProbeService::instance()._currentConnectivity()), QStringList{"unknown"});
    }
};

// The class has Q_OBJECT and is defined in a .cpp file, so its moc output is included right below.
VELINOR_TEST(TstWhitelistScan)
#include "tst_whitelist_scan.moc"
