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

// The stand-alone fake backend starts, writes its CA and serves the API.
class TstFakeBackendTool : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void servesOverHttps()
    {
        BackendTestHome home;
        QTemporaryDir dir;
        const QString caPath = dir.filePath("trust/ca.pem");
        QProcess tool;
        tool.start(QStringLiteral(VELINOR_TEST_TOOLS_DIR "/velinor-fake-backend"),
                   {"--port", "0", "--ca-out", caPath});
        QVERIFY(tool.waitForStarted());
        QByteArray lines;
        while (lines.count('\n') < 2 && tool.waitForReadyRead(30000))
            lines += tool.readAllStandardOutput();
        const auto match = QRegularExpression("^listening https://127\\.0\\.0\\.1:(\\d+)\\n"
                                              "checks http://127\\.0\\.0\\.1:(\\d+)/generate_204\\n$")
                               .match(QString::fromLatin1(lines));
        QVERIFY2(match.hasMatch(), lines.constData());
        const int port = match.captured(1).toInt();
        QVERIFY(port > 0);

        // The delay-test address answers 204 over plain HTTP, as the engine fetches it.
        QTcpSocket check;
        check.connectToHost(QHostAddress::LocalHost, quint16(match.captured(2).toInt()));
        QVERIFY(check.waitForConnected(30000));
        check.write("GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        while (!answer.contains("\r\n") && check.waitForReadyRead(30000))
            answer += check.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 204"), answer.constData());

        const auto ca = QSslCertificate::fromPath(caPath);
        QCOMPARE(ca.size(), 1);
        QCOMPARE(QFile::permissions(caPath) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        HttpClientSettings settings;
        settings.baseUrl = QUrl(QStringLiteral("https://localhost:%1").arg(port));
        settings.extraCaCertificates = ca;
        settings.defaultHeaders = {{"Content-Type", "application/json"}};
        auto client = createDirectHttpClient(settings);

        HttpRequestOptions version;
        version.path = "/api/app/version";
        version.query.addQueryItem("platform", "windows");
        const HttpResponse versionReply = awaitTask(client->request(version));
        QCOMPARE(versionReply.statusCode, 200);
        QVERIFY(versionReply.data.contains("version"));

        // Sign in with the one-time code, exchange for a device session, read the profile.
        HttpRequestOptions activation;
        activation.method = "POST";
        activation.path = "/api/auth/activation";
        activation.body = QByteArray("{\"code\":\"12345678\"}");
        const HttpResponse login = awaitTask(client->request(activation));
        const QByteArray bearer = "Bearer " + QByteArray::fromStdString(login.data["token"].get<std::string>());

        HttpRequestOptions exchange;
        exchange.method = "POST";
        exchange.path = "/api/auth/device/exchange";
        exchange.body = QByteArray("{\"device_id\":\"install.x\",\"platform\":\"windows\",\"app_version\":\"1.0.0+1\"}");
        exchange.setHeader("Authorization", bearer);
        const HttpResponse session = awaitTask(client->request(exchange));
        QVERIFY(session.data["refresh_token"].is_string());

        HttpRequestOptions me;
        me.path = "/api/me";
        me.setHeader("Authorization", "Bearer " + QByteArray::fromStdString(session.data["token"].get<std::string>()));
        const HttpResponse profile = awaitTask(client->request(me));
        QCOMPARE(profile.data["subscription"]["is_active"].get<bool>(), true);

        // The profile's subscription answers the stable matrix as base64, its
        // servers on loopback at the backend's port, where it answers too; its
        // lab form answers nothing.
        const QString subLink = QString::fromStdString(profile.data["subscription"]["sub_link"].get<std::string>());
        HttpRequestOptions subscription;
        subscription.path = subLink;
        const HttpResponse body = awaitTask(client->request(subscription));
        QVERIFY(!body.body.contains("://"));
        QStringList onLoopback;
        for (const QString &link : subscription_bodies::readableLinks())
            onLoopback << subscription_bodies::onLoopback(link, port);
        QCOMPARE(VpnService::_parseSubscriptionBody(QString::fromUtf8(body.body)), onLoopback);
        QVERIFY(onLoopback.first().contains(QStringLiteral("@127.0.0.")));
        for (const Json &link : profile.data["subscription"]["app_connection_links"]) {
            const QString text = QString::fromStdString(link.get<std::string>());
            QVERIFY2(text.contains(QStringLiteral(":%1?").arg(port)), qPrintable(text));
            QTcpSocket server;
            server.connectToHost(subscription_bodies::loopbackAddress(text), quint16(port));
            QVERIFY2(server.waitForConnected(10000), qPrintable(text));
        }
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
        QCOMPARE(awaitTask(client->request(me)).data["subscription"]["expiry_date"].get<std::string>(), before);
        QCOMPARE(awaitTask(client->request(me)).data["subscription"]["expiry_date"].get<std::string>(), before);
        const HttpResponse paid = awaitTask(client->request(me));
        QCOMPARE(paid.data["subscription"]["expiry_date"].get<std::string>(), std::string("2028-03-30T00:00:00Z"));
        QCOMPARE(paid.data["subscription"]["days_left"].get<int>(), 455);

        tool.kill();
        tool.waitForFinished();
    }
};

VELINOR_TEST_GUILESS(TstFakeBackendTool)
#include "tst_fake_backend_tool.moc"
