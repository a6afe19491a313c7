// Client documents built from share links, checked by a real v2ray (4.34):
// its configuration check, and real traffic through a v2ray server on loopback.
#include "support/fake_backend.h"
#include "support/held_ports.h"
#include "support/test_runner.h"
#include "support/v2ray_check.h"
#include "vardel_vless/vardel_vless.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

// Goes into both the client links and the server's list of clients; the server accepts a VLESS
// client by this id, so the two must agree.
const QString kLinkUuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");

QString v2rayPath() { return v2ray_check::executable(); }
using v2ray_check::withoutQuicSniffing;

quint16 freePort() { return quint16(heldFreePort()); }

bool portOpen(quint16 port, int timeoutMs)
{
    // v2ray opens its port some time after its process has started, so the connection is tried
    // until it succeeds or the time is up.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // A fresh socket for each attempt. The wait ends on success or refusal, or after 300 ms,
        // so a refused attempt does not use up the full time.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        (void)QTest::qWaitFor([&socket] { return socket.state() == QAbstractSocket::ConnectedState
                                        || socket.state() == QAbstractSocket::UnconnectedState; },
                        300);
        // The wait above also ends on a refusal, so its result says nothing and the state is read
        // again.
        if (socket.state() == QAbstractSocket::ConnectedState)
            return true;
        QTest::qWait(50);
    }
    return false;
}

bool runOpenssl(const QString &dir, const QStringList &arguments)
{
    QProcess process;
    // Lets the arguments name files relative to the directory of the certificates.
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), arguments);
    // False also when openssl cannot be started, as waitForFinished then fails. The exit code
    // means something after a normal exit only, so that is checked before it.
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as a failure, not just a failed open.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// One v2ray process running a document given on standard input; ended with the object.
class V2ray {
public:
    // True means that the process runs and was handed its document, not that v2ray accepted it.
    // Callers find that out by waiting for the port with portOpen.
    bool start(const Json &document, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        // Both streams go into one, so a failure message shows the whole log in order.
        _process.setProcessChannelMode(QProcess::MergedChannels);
        // Has to be set before start, since a running process keeps the environment it was given.
        _process.setProcessEnvironment(environment);
        _process.start(v2rayPath(), {QStringLiteral("-config"), QStringLiteral("stdin:")});
        if (!_process.waitForStarted(10000))
            return false;
        _process.write(QByteArray::fromStdString(document.dump()));
        // With "stdin:" the document ends at end of file, so v2ray would go on waiting if the
        // channel stayed open.
        _process.closeWriteChannel();
        return true;
    }
    // readAll hands out new bytes once, so they are added to _output; a second call still returns
    // the whole log.
    QByteArray output() { return _output += _process.readAll(); }
    ~V2ray()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        // Asks the process to end and gives it 5 seconds before killing it. Waiting matters:
        // without it the process could outlive the test and keep its port.
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

private:
    QProcess _process;
    QByteArray _output;
};

// The status line of an HTTP GET sent through the SOCKS5 port; empty when no answer came.
QByteArray getThroughSocks(quint16 socksPort, quint16 httpPort)
{
    QTcpSocket socket;
    // The proxy is set on this socket alone, so the application's other connections, such as those
    // of portOpen, stay direct.
    socket.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort));
    QByteArray received;
    bool ended = false;
    // With a proxy set, connected is emitted after the SOCKS5 handshake, so the request is not
    // sent into the middle of it. The handlers are attached before connectToHost so that no signal
    // is missed.
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [&socket, httpPort] {
        socket.write("GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(httpPort)
                     + "\r\nConnection: close\r\n\r\n");
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    // A closed or failed connection ends the wait at once; otherwise a refused request would take
    // the full 15 seconds.
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&ended] { ended = true; });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [&ended] { ended = true; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), httpPort);
    (void)QTest::qWaitFor([&] { return received.contains("\r\n") || ended; }, 15000);
    // Closes the socket while received and ended still exist. They are declared after it and so
    // destroyed before it, and a disconnected signal from the socket's destructor would write to a
    // variable that is gone.
    socket.abort();
    const qsizetype end = received.indexOf("\r\n");
    // Without a complete first line the result is empty, even if some bytes arrived. A full answer
    // gives text such as "HTTP/1.1 204 No Content".
    return end < 0 ? QByteArray() : received.left(end);
}

} // namespace

class TstXrayV2rayCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A missing v2ray is a failure, never a skip.
        QVERIFY2(!v2rayPath().isEmpty(), "v2ray is not installed (scripts/deps.sh installs it)");
        QVERIFY(_dir.isValid());
        const TestPki &pki = TestPki::shared();
        QVERIFY(pki.isValid());
        // Given to the client process in SSL_CERT_FILE, which makes this CA the one it trusts.
        QVERIFY(writeFile(_dir.filePath(QStringLiteral("ca.pem")), pki.caPem));
        // certificateFile returns this name, and the test finds the key by changing ".crt" to
        // ".key", so the two names must stay a pair.
        QVERIFY(writeFile(_dir.filePath(QStringLiteral("trusted.crt")), pki.server.toPem()));
        QVERIFY(writeFile(_dir.filePath(QStringLiteral("trusted.key")), pki.serverKey.toPem()));
    }

    // The links are parsed into full client documents and put through v2ray's configuration check;
    // no traffic is sent. Their addresses come from a range reserved for documentation.
    void configurationCheck_data()
    {
        QTest::addColumn<QString>("link");
        const QString vless = "vless://" + kLinkUuid + "@198.51.100.7:";
        QTest::newRow("vless tcp") << vless + "443?type=tcp&encryption=none#plain";
        // Host and path each hold two values separated by commas, for the HTTP header disguise
        // over plain TCP.
        QTest::newRow("vless tcp http header")
            << vless + "80?type=tcp&headerType=http&host=a.example.com,b.example.com&path=/x,/y";
        // The path decodes to /ws?ed=2048. Its question mark and equals sign are percent-encoded
        // so that they stay part of the path value and do not split the link's query.
        QTest::newRow("vless ws tls") << vless + "443?type=ws&security=tls&host=cdn.example.com&path=%2Fws%3Fed%3D2048&sni=cdn.example.com&fp=chrome&alpn=h2,http/1.1";
        QTest::newRow("vless h2 tls") << vless + "443?type=http&security=tls&host=h2.example.com&path=/h2";
        QTest::newRow("vless kcp seed") << vless + "8443?type=kcp&seed=s3cr3t&headerType=wechat-video";
        QTest::newRow("vless quic tls") << vless + "443?type=quic&security=tls&quicSecurity=aes-128-gcm&key=k1&headerType=srtp&sni=q.example.com";
        // The payload is Base64 of a JSON object in which the port and "aid" are text, not
        // numbers.
        QTest::newRow("vmess ws tls")
            << "vmess://"
                   + QString::fromLatin1(QByteArray(R"({"v":"2","ps":"vm","add":"198.51.100.8","port":"443","id":")" + kLinkUuid.toLatin1()
                                                    + R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":"vm.example.com",)"
                                                      R"("path":"/vm","tls":"tls","sni":"vm.example.com"})")
                                             .toBase64());
        // %40 stands for @ in the password p@ss; written plainly it could be taken for the end of
        // the user part.
        QTest::newRow("trojan without query") << QStringLiteral("trojan://p%40ss@198.51.100.9:443#t");
        QTest::newRow("trojan with query")
            << QStringLiteral("trojan://p%40ss@198.51.100.9:443?type=ws&security=tls&sni=t.example.com&host=t.example.com&path=/t");
        QTest::newRow("shadowsocks aes-128-gcm")
            << "ss://" + QString::fromLatin1(QByteArray("aes-128-gcm:secret").toBase64()) + "@198.51.100.10:8388#ss";
        // The Base64 user part is percent-encoded as well, unlike in the row above, so both ways
        // of writing it are covered.
        QTest::newRow("shadowsocks chacha20-ietf-poly1305")
            << "ss://" + QString::fromLatin1(QUrl::toPercentEncoding(QByteArray("chacha20-ietf-poly1305:secret").toBase64()))
                   + "@198.51.100.10:8389";
        QTest::newRow("socks with user") << "socks://" + QString::fromLatin1(QByteArray("user:pass").toBase64()) + "@198.51.100.11:1080";
    }
    void configurationCheck()
    {
        QFETCH(QString, link);
        // The complete document is checked, inbounds included, not just the outbound that the link
        // describes.
        const auto result = v2ray_check::test(withoutQuicSniffing(VardelVless::parseFromURL(link)->fullConfiguration()));
        QVERIFY2(result.ok, result.output.constData());
    }

    // The rows with an unknown CA expect the request to fail, and without them a client that
    // skipped certificate checks would pass. Shadowsocks has no such row, because its connection
    // here uses no TLS.
    void trafficThroughServer_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("trustedCertificate");
        QTest::newRow("vless ws tls") << "vless" << true;
        QTest::newRow("vless h2 tls") << "vless h2" << true;
        QTest::newRow("trojan") << "trojan" << true;
        QTest::newRow("shadowsocks") << "shadowsocks" << true;
        QTest::newRow("vless ws tls, unknown CA") << "vless" << false;
        QTest::newRow("trojan, unknown CA") << "trojan" << false;
    }
    void trafficThroughServer()
    {
        QFETCH(QString, kind);
        QFETCH(bool, trustedCertificate);
        const QString certificate = certificateFile(trustedCertificate);
        const QString key = certificate.chopped(4) + QStringLiteral(".key");
        QVERIFY(!certificate.isEmpty());

        FakeBackend target;
        // 204 is what the client must see at the far end, and the backend's own count tells
        // whether the request really arrived.
        target.on("GET", QStringLiteral("/generate_204"),
                  [](const RecordedRequest &) { return FakeReply::text(QByteArray(), "text/plain", 204); });
        const quint16 targetPort = target.listen(QHostAddress::LocalHost);
        QVERIFY(targetPort != 0);

        // Chosen before the inbound and the link are built, since both have to carry the same
        // port.
        const quint16 serverPort = freePort();
        // Used by the TLS kinds; the shadowsocks branch leaves it out.
        const Json tls{{"certificates", Json::array({Json{{"certificateFile", certificate.toStdString()},
                                                          {"keyFile", key.toStdString()}}})}};
        Json inbound{{"listen", "127.0.0.1"}, {"port", serverPort}};
        QString link;
        if (kind == QLatin1String("vless")) {
            inbound["protocol"] = "vless";
            inbound["settings"] = Json{{"clients", Json::array({Json{{"id", kLinkUuid.toStdString()}}})}, {"decryption", "none"}};
            // The path must equal the one in the link, where %2Fws decodes to /ws.
            inbound["streamSettings"] = Json{{"network", "ws"}, {"security", "tls"}, {"tlsSettings", tls}, {"wsSettings", {{"path", "/ws"}}}};
            link = "vless://" + kLinkUuid + "@127.0.0.1:" + QString::number(serverPort)
                + "?type=ws&security=tls&sni=localhost&host=localhost&path=%2Fws&encryption=none#v";
        } else if (kind == QLatin1String("vless h2")) {
            inbound["protocol"] = "vless";
            inbound["settings"] = Json{{"clients", Json::array({Json{{"id", kLinkUuid.toStdString()}}})}, {"decryption", "none"}};
            // Both the host list and the path have to agree with the link below: localhost, and
            // %2Fp for /p.
            inbound["streamSettings"] = Json{{"network", "http"}, {"security", "tls"}, {"tlsSettings", tls},
                                             {"httpSettings", {{"host", Json::array({"localhost"})}, {"path", "/p"}}}};
            link = "vless://" + kLinkUuid + "@127.0.0.1:" + QString::number(serverPort)
                + "?type=http&security=tls&sni=localhost&host=localhost&path=%2Fp&encryption=none#h2";
        } else if (kind == QLatin1String("trojan")) {
            inbound["protocol"] = "trojan";
            // In the link this is p%40ss%20w%2B1: %40 is @, %20 a blank and %2B a plus. A decoder
            // that turned the plus into a blank would give another password, and the server would
            // refuse it.
            inbound["settings"] = Json{{"clients", Json::array({Json{{"password", "p@ss w+1"}}})}};
            inbound["streamSettings"] = Json{{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}};
            // The password as links written from subscription entries carry it.
            link = "trojan://p%40ss%20w%2B1@127.0.0.1:" + QString::number(serverPort) + "?type=tcp&security=tls&sni=localhost#t";
        } else {
            // The remaining kind is shadowsocks. Method and password stand here in plain form and
            // in the link as Base64 of "method:password".
            inbound["protocol"] = "shadowsocks";
            inbound["settings"] = Json{{"method", "chacha20-ietf-poly1305"}, {"password", "secret"}, {"network", "tcp"}};
            link = "ss://" + QString::fromLatin1(QUrl::toPercentEncoding(QByteArray("chacha20-ietf-poly1305:secret").toBase64()))
                + "@127.0.0.1:" + QString::number(serverPort) + "#s";
        }
        // Declared before the client process, so it is destroyed after it.
        V2ray server;
        QVERIFY(server.start(Json{{"log", {{"loglevel", "warning"}}},
                                  {"inbounds", Json::array({inbound})},
                                  {"outbounds", Json::array({Json{{"protocol", "freedom"}}})}}));
        // The server must be listening before the client starts; if it is not, v2ray's own log
        // explains why.
        QVERIFY2(portOpen(serverPort, 10000), server.output().constData());

        Json client = withoutQuicSniffing(VardelVless::parseFromURL(link)->fullConfiguration());
        const quint16 socksPort = freePort();
        // Puts a free port in place of the one in the built document, so the test does not depend
        // on that port being unused.
        client["inbounds"][0]["port"] = socksPort;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // On Linux, Go programs such as v2ray read their root certificates from the file named
        // here. It is set for the client process alone, and the foreign CA is not in that file.
        environment.insert(QStringLiteral("SSL_CERT_FILE"), _dir.filePath(QStringLiteral("ca.pem")));
        V2ray proxy;
        QVERIFY(proxy.start(client, environment));
        QVERIFY2(portOpen(socksPort, 10000), proxy.output().constData());

        // The request goes through the client's SOCKS port, the protocol under test, the server
        // and its freedom outbound to the target.
        const QByteArray status = getThroughSocks(socksPort, targetPort);
        if (trustedCertificate) {
            // Both logs go into the message, since the fault may lie at either end.
            QVERIFY2(status.startsWith("HTTP/1.1 204"),
                     (status + "\nclient:\n" + proxy.output() + "\nserver:\n" + server.output()).constData());
            // Exactly one request: the answer came from the target, and nothing on the way
            // repeated it.
            QCOMPARE(target.count(QStringLiteral("/generate_204")), 1);
        } else {
            QVERIFY2(status.isEmpty(), status.constData());
            // An empty answer alone could mean that the reply was lost; a count of 0 shows that
            // the request did not get through at all.
            QCOMPARE(target.count(QStringLiteral("/generate_204")), 0);
        }
    }

private:
    // The server's certificate file: from the test CA that the client trusts,
    // or from a CA that nothing trusts. Its key lies beside it as ".key".
    QString certificateFile(bool trusted)
    {
        const QString dir = _dir.path();
        if (trusted)
            return dir + QStringLiteral("/trusted.crt");
        // Made on first use and then kept for the later row. The certificate comes from the last
        // step, so its presence means that the key and the CA were made before it.
        if (!QFile::exists(dir + QStringLiteral("/foreign.crt"))) {
            QFile ext(dir + QStringLiteral("/foreign.ext"));
            // The certificate names localhost and allows server use, just as a good one would.
            // That leaves the unknown issuer as the reason for the client to refuse it.
            if (!ext.open(QIODevice::WriteOnly)
                || ext.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                             "subjectAltName=DNS:localhost,IP:127.0.0.1\n") < 0)
                return QString();
            // Closing writes out the buffered text; openssl reads this file in the last step
            // below.
            ext.close();
            // Shared by the CA and the server request. -nodes leaves the keys unencrypted, so
            // openssl does not stop to ask for a passphrase.
            const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                 QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
            // Three steps, each using files from the one before: a self-signed CA, a key and
            // request for localhost, and the signing of that request with the CA. The first
            // failure stops the chain and gives an empty name. Two days of validity are enough,
            // since the files are made anew for each run.
            if (!runOpenssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                                     + QStringList{QStringLiteral("-keyout"), QStringLiteral("foreign-ca.key"),
                                                   QStringLiteral("-out"), QStringLiteral("foreign-ca.crt"),
                                                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                                   QStringLiteral("/CN=Unknown Test CA")})
                || !runOpenssl(dir, QStringList{QStringLiteral("req")} + ec
                                        + QStringList{QStringLiteral("-keyout"), QStringLiteral("foreign.key"),
                                                      QStringLiteral("-out"), QStringLiteral("foreign.csr"),
                                                      QStringLiteral("-subj"), QStringLiteral("/CN=localhost")})
                || !runOpenssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                                     QStringLiteral("foreign.csr"), QStringLiteral("-CA"), QStringLiteral("foreign-ca.crt"),
                                     QStringLiteral("-CAkey"), QStringLiteral("foreign-ca.key"),
                                     QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                                     QStringLiteral("-extfile"), QStringLiteral("foreign.ext"), QStringLiteral("-out"),
                                     QStringLiteral("foreign.crt")}))
                return QString();
        }
        // An absolute path, because v2ray is not started in this directory.
        return dir + QStringLiteral("/foreign.crt");
    }

    // Lives as long as the test object, so the files serve every row, and the directory is removed
    // together with the keys in it.
    QTemporaryDir _dir;
};

VELINOR_TEST_GUILESS(TstXrayV2rayCheck)
#include "tst_xray_v2ray_check.moc"
