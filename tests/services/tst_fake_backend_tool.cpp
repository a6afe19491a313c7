/*
 * Starts the stand-alone fake backend as a child process and talks to it over real sockets with
 * the application's own HTTP client. Each test launches the tool, reads the ports from its
 * start-up output, trusts the CA file it wrote, signs in through profileRequest, then reads the
 * profile and the subscription that the profile links to. The port from the output goes into the
 * client address, the expected links and the socket checks, so a test checks it before going on.
 * One test covers the built-in account up to a paid invoice, the other an account given in a JSON
 * file.
 */
#include "services/fallback_route_client.h"
#include "services/http_client.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/subscription_bodies.h"
#include "support/test_runner.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

namespace {

// The tool started with its arguments, listening once `port` is set; ended
// with the test.
struct RunningTool {
    QProcess process;
    // Standard output gathered during start; the tests print it when the tool did not come up as
    // expected.
    QByteArray lines;
    int port = 0;
    // Set together with `port`, from the second start-up line.
    int checkPort = 0;

    // Reports nothing itself: after a failed launch, a time-out or unexpected output both ports
    // are still 0, so the caller must check `port` before using it.
    void start(const QStringList &arguments)
    {
        process.start(QStringLiteral(VELINOR_TEST_TOOLS_DIR "/velinor-fake-backend"), arguments);
        if (!process.waitForStarted())
            return;
        // The two lines may arrive in separate pieces, so output is collected until it holds two
        // line breaks. The loop also gives up when 30 seconds pass without output or the process
        // ends.
        while (lines.count('\n') < 2 && process.waitForReadyRead(30000))
            lines += process.readAllStandardOutput();
        // The pattern covers the whole output, so other text before, between or after the two
        // lines leaves the ports at 0. With 5001 in the first line and 5002 in the second, `port`
        // becomes 5001 and `checkPort` 5002.
        const auto match = QRegularExpression("^listening https://127\\.0\\.0\\.1:(\\d+)\\n"
                                              "checks http://127\\.0\\.0\\.1:(\\d+)/generate_204\\n$")
                               .match(QString::fromLatin1(lines));
        if (!match.hasMatch())
            return;
        port = match.captured(1).toInt();
        checkPort = match.captured(2).toInt();
    }
    ~RunningTool()
    {
        // Waiting after the kill matters: a QProcess must not be destroyed while its child is
        // still running.
        process.kill();
        process.waitForFinished();
    }
};

std::unique_ptr<HttpClient> clientOf(int port, const QList<QSslCertificate> &ca)
{
    HttpClientSettings settings;
    // The tool prints a numeric address, but the client asks for localhost, so the certificate has
    // to be valid for that name.
    settings.baseUrl = QUrl(QStringLiteral("https://localhost:%1").arg(port));
    settings.extraCaCertificates = ca;
    settings.defaultHeaders = {{"Content-Type", "application/json"}};
    return createDirectHttpClient(settings);
}

// Signs in with the one-time code and exchanges it for a device session: the
// profile request with that session's token (none when a step failed).
HttpRequestOptions profileRequest(HttpClient &client)
{
    // Starts with the path alone and gains its Authorization header as the very last step, so
    // callers can tell a finished sign-in from a failed one by that header.
    HttpRequestOptions me;
    me.path = "/api/me";
    HttpRequestOptions activation;
    activation.method = "POST";
    activation.path = "/api/auth/activation";
    activation.body = QByteArray("{\"code\":\"12345678\"}");
    const HttpResponse login = awaitTask(client.request(activation));
    // The object test comes first because indexing a JSON value of another type throws, as does
    // reading a string from a value that is not one.
    if (!login.data.is_object() || !login.data["token"].is_string())
        return me;
    HttpRequestOptions exchange;
    exchange.method = "POST";
    exchange.path = "/api/auth/device/exchange";
    exchange.body = QByteArray("{\"device_id\":\"install.x\",\"platform\":\"windows\",\"app_version\":\"1.0.0+1\"}");
    // The sign-in token is used for this exchange only; the returned request carries the session's
    // token.
    exchange.setHeader("Authorization", "Bearer " + QByteArray::fromStdString(login.data["token"].get<std::string>()));
    const HttpResponse session = awaitTask(client.request(exchange));
    // A reply whose refresh token is not a string counts as a failed step, although only the
    // access token is used afterwards.
    if (!session.data.is_object() || !session.data["refresh_token"].is_string() || !session.data["token"].is_string())
        return me;
    me.setHeader("Authorization", "Bearer " + QByteArray::fromStdString(session.data["token"].get<std::string>()));
    return me;
}

} // namespace

// The stand-alone fake backend starts, writes its CA and serves the API.
class TstFakeBackendTool : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void servesOverHttps()
    {
        BackendTestHome home;
        QTemporaryDir dir;
        // The "trust" folder does not exist in the fresh directory, so the tool has to create it
        // as well as the file.
        const QString caPath = dir.filePath("trust/ca.pem");
        // Declared after the directory and so destroyed before it: the process has ended by the
        // time its files are removed.
        RunningTool tool;
        // Port 0 asks for a free port, which keeps parallel runs from clashing; the real number
        // comes from the output.
        tool.start({"--port", "0", "--ca-out", caPath});
        QVERIFY2(tool.port > 0, tool.lines.constData());
        const int port = tool.port;

        // The delay-test address answers 204 over plain HTTP, as the engine fetches it.
        QTcpSocket check;
        check.connectToHost(QHostAddress::LocalHost, quint16(tool.checkPort));
        QVERIFY(check.waitForConnected(30000));
        check.write("GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        // Only the status line is needed, so reading stops at the first line break, or when the
        // connection closes or stays quiet for 30 seconds.
        while (!answer.contains("\r\n") && check.waitForReadyRead(30000))
            answer += check.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 204"), answer.constData());

        const auto ca = QSslCertificate::fromPath(caPath);
        // A missing or unreadable file would give an empty list here.
        QCOMPARE(ca.size(), 1);
        // Masks the permissions down to two bits: the file passes when neither its group nor
        // others may read it, whatever the owner's bits are.
        QCOMPARE(QFile::permissions(caPath) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        auto client = clientOf(port, ca);

        HttpRequestOptions version;
        version.path = "/api/app/version";
        version.query.addQueryItem("platform", "windows");
        const HttpResponse versionReply = awaitTask(client->request(version));
        QCOMPARE(versionReply.statusCode, 200);
        QVERIFY(versionReply.data.contains("version"));

        // Sign in with the one-time code, exchange for a device session, read the profile.
        const HttpRequestOptions me = profileRequest(*client);
        QVERIFY(me.header("Authorization"));
        const HttpResponse profile = awaitTask(client->request(me));
        QCOMPARE(profile.data["subscription"]["is_active"].get<bool>(), true);

        // The profile's subscription answers the stable matrix as base64, its
        // servers on loopback at the backend's port, where it answers too; its
        // lab form answers nothing.
        const QString subLink = QString::fromStdString(profile.data["subscription"]["sub_link"].get<std::string>());
        HttpRequestOptions subscription;
        subscription.path = subLink;
        const HttpResponse body = awaitTask(client->request(subscription));
        // Base64 has no colon, so finding no "://" shows that the links were not sent as plain
        // text.
        QVERIFY(!body.body.contains("://"));
        QStringList onLoopback;
        for (const QString &link : subscription_bodies::readableLinks())
            onLoopback << subscription_bodies::onLoopback(link, port);
        // Compared as lists, so the number and the order of the links have to match too.
        QCOMPARE(VpnService::_parseSubscriptionBody(QString::fromUtf8(body.body)), onLoopback);
        QVERIFY(onLoopback.first().contains(QStringLiteral("@127.0.0.")));
        for (const Json &link : profile.data["subscription"]["app_connection_links"]) {
            const QString text = QString::fromStdString(link.get<std::string>());
            // The question mark closes the port, so with port 5001 a link to 50010 does not match.
            QVERIFY2(text.contains(QStringLiteral(":%1?").arg(port)), qPrintable(text));
            QTcpSocket server;
            // The address comes from the link itself, so each address the profile hands out must
            // accept connections on the backend's one port.
            server.connectToHost(subscription_bodies::loopbackAddress(text), quint16(port));
            QVERIFY2(server.waitForConnected(10000), qPrintable(text));
        }
        // Without an alternate link the path is empty and the next check fails, instead of an
        // empty optional being read.
        subscription.path = VpnService::_alternateSubscriptionLink(subLink).value_or(QString());
        QVERIFY(subscription.path.contains("/sub-lab/"));
        QCOMPARE(awaitTask(client->request(subscription)).body, QByteArray());

        // An invoice is paid on the third profile request after it: the expiry moves by the plan's days.
        HttpRequestOptions invoice;
        invoice.method = "POST";
        invoice.path = "/api/create_invoice";
        invoice.body = QByteArray("{\"plan_id\":\"m3\",\"method\":\"card\"}");
        invoice.setHeader("Authorization", me.header("Authorization").value_or(QByteArray()));
        const HttpResponse invoiceReply = awaitTask(client->request(invoice));
        QVERIFY(QString::fromStdString(invoiceReply.data["payment_url"].get<std::string>()).startsWith("https://"));
        const std::string before = profile.data["subscription"]["expiry_date"].get<std::string>();
        // The backend counts these requests: two still show the old expiry and the third the new
        // one. Another profile request added after the invoice would shift the result.
        QCOMPARE(awaitTask(client->request(me)).data["subscription"]["expiry_date"].get<std::string>(), before);
        QCOMPARE(awaitTask(client->request(me)).data["subscription"]["expiry_date"].get<std::string>(), before);
        const HttpResponse paid = awaitTask(client->request(me));
        // This date and the days left below are constants, so they hold only while the backend
        // counts from a fixed day and not from today.
        QCOMPARE(paid.data["subscription"]["expiry_date"].get<std::string>(), std::string("2028-03-30T00:00:00Z"));
        QCOMPARE(paid.data["subscription"]["days_left"].get<int>(), 455);

    }

    // With --serve the tool answers with the given profile and subscription,
    // "{port}" read as its port, and answers on the loopback addresses the
    // given links name.
    void servesAGivenAccount()
    {
        BackendTestHome home;
        QTemporaryDir dir;
        const QString caPath = dir.filePath("ca.pem");
        const QString given = dir.filePath("account.json");
        // The two links end in different loopback addresses, .6 in the profile and .5 in the
        // subscription, so the socket checks at the end show that the tool looks for addresses in
        // both parts. The non-ASCII name must also survive the way through JSON and back.
        const QString own = QStringLiteral("vless://00000000-0000-4000-8000-000000000001@127.0.0.6:{port}"
                                           "?type=raw&security=reality&pbk=K&sid=ab#Германия");
        const QString served = QStringLiteral("vless://00000000-0000-4000-8000-000000000001@127.0.0.5:{port}"
                                              "?security=reality&pbk=K&sid=ab#loop");
        // The profile leaves out is_active and sub_link, yet the test reads both later, so the
        // tool has to add the given fields to a complete profile and not replace it.
        const Json document = {{"profile", {{"subscription", {{"app_connection_links", {own.toStdString()}},
                                                              {"username", "given"}}}}},
                               {"subscription", {served.toStdString()}}};
        QFile file(given);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(document.dump()));
        // Closed before the tool starts, so that the buffered text is on disk when it is read.
        file.close();

        RunningTool tool;
        tool.start({"--port", "0", "--ca-out", caPath, "--serve", given});
        QVERIFY2(tool.port > 0, tool.lines.constData());
        const QString port = QString::number(tool.port);
        auto client = clientOf(tool.port, QSslCertificate::fromPath(caPath));
        const HttpRequestOptions me = profileRequest(*client);
        QVERIFY(me.header("Authorization"));
        const Json subscription = awaitTask(client->request(me)).data["subscription"];
        QCOMPARE(subscription["username"], Json("given"));
        QCOMPARE(subscription["is_active"], Json(true));
        QCOMPARE(subscription["app_connection_links"], Json::array({QString(own).replace("{port}", port).toStdString()}));

        HttpRequestOptions body;
        body.path = QString::fromStdString(subscription["sub_link"].get<std::string>());
        QCOMPARE(VpnService::_parseSubscriptionBody(QString::fromUtf8(awaitTask(client->request(body)).body)),
                 QStringList{QString(served).replace("{port}", port)});
        for (const char *address : {"127.0.0.5", "127.0.0.6"}) {
            QTcpSocket server;
            server.connectToHost(QHostAddress(QLatin1String(address)), quint16(tool.port));
            QVERIFY2(server.waitForConnected(10000), address);
        }

        // A file it cannot read stops it with a message.
        QFile::remove(given);
        // RunningTool would wait for start-up lines that must not come here; this process has to
        // end by itself within the time limit.
        QProcess refused;
        refused.start(QStringLiteral(VELINOR_TEST_TOOLS_DIR "/velinor-fake-backend"), {"--port", "0", "--serve", given});
        QVERIFY(refused.waitForFinished(30000));
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY(refused.readAllStandardError().contains("cannot read --serve"));
    }
};

VELINOR_TEST_GUILESS(TstFakeBackendTool)
#include "tst_fake_backend_tool.moc"
