#include "core/format_error.h"
#include "core/share_link_uri.h"
#include "support/test_runner.h"

#include <QTest>

class TstShareLinkUri : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void components_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port"); // -1: none
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("label");
        QTest::newRow("vless") << "VLESS://uuid@Example.COM:8443?type=ws&security=tls#My%20Server"
                               << "vless" << "example.com" << 8443 << "" << "My Server";
        QTest::newRow("plus stays plus") << "vless://u@h.example#A+B%2BC" << "vless" << "h.example" << -1 << ""
                                         << "A+B+C";
        QTest::newRow("empty port") << "vless://u@h.example:/p" << "vless" << "h.example" << -1 << "/p" << "";
        QTest::newRow("ipv6") << "vless://u@[2001:DB8::1]:443#x" << "vless" << "2001:db8::1" << 443 << "" << "x";
        QTest::newRow("encoded host") << "https://%45xample.com/sub/t" << "https" << "example.com" << -1
                                      << "/sub/t" << "";
        QTest::newRow("bad escape kept") << "vless://u@h#100%zz%" << "vless" << "h" << -1 << "" << "100%zz%";
        QTest::newRow("utf8 label") << "vless://u@h#%D0%A4%D0%B8%D0%BD" << "vless" << "h" << -1 << ""
                                    << QStringLiteral("Фин");
        QTest::newRow("idn host") << QStringLiteral("vless://u@Пример.рф:8443") << "vless" << QStringLiteral("пример.рф")
                                  << 8443 << "" << "";
        QTest::newRow("no authority") << "example.com:8080" << "example.com" << "" << -1 << "8080" << "";
        QTest::newRow("relative") << "example.com/path" << "" << "" << -1 << "example.com/path" << "";
    }
    void components()
    {
        QFETCH(QString, text);
        const ShareLinkUri uri = ShareLinkUri::parse(text);
        QTEST(uri.scheme, "scheme");
        QTEST(uri.host, "host");
        QFETCH(int, port);
        QCOMPARE(uri.port.value_or(-1), port);
        QTEST(uri.path, "path");
        QTEST(uri.fragmentDecoded(), "label");
    }

    void rejects_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("port letters") << "vless://u@host:44x3";
        QTest::newRow("port too large") << "vless://u@host:65536";
        QTest::newRow("scheme digit") << "1vless://u@host";
        QTest::newRow("empty scheme") << "://host";
        QTest::newRow("host blank") << "vless://u@ho st:443";
        QTest::newRow("unclosed ipv6") << "vless://u@[::1:443";
        QTest::newRow("bad ipv6") << "vless://u@[zz::1]:443";
        QTest::newRow("junk after ipv6") << "vless://u@[::1]x";
        QTest::newRow("escaped slash in host") << "vless://u@evil.example%2Fx:443";
        QTest::newRow("escaped colon in host") << "vless://u@a%3A1:443";
        QTest::newRow("escaped newline in host") << "vless://u@a%0Ab:443";
    }
    void rejects()
    {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(FormatError, ShareLinkUri::parse(text));
        QVERIFY(!ShareLinkUri::tryParse(text));
    }

    void queryParameters()
    {
        const auto uri = ShareLinkUri::parse(QStringLiteral("vless://u@h?type=ws&path=%2Fa+b&flag&type=grpc"));
        QCOMPARE(uri.queryParameter(QStringLiteral("type")), QStringLiteral("ws")); // first wins
        QCOMPARE(uri.queryParameter(QStringLiteral("path")), QStringLiteral("/a b"));
        QCOMPARE(uri.queryParameter(QStringLiteral("flag")), QString());
        QVERIFY(!uri.queryParameter(QStringLiteral("sni")));
    }

    void writesBack()
    {
        const auto uri = ShareLinkUri::parse(QStringLiteral("HTTPS://user@Sub.Example.com:8443/sub/tok?x=1#f"));
        QCOMPARE(uri.toString(), QStringLiteral("https://user@sub.example.com:8443/sub/tok?x=1#f"));
        QCOMPARE(ShareLinkUri::parse(QStringLiteral("http://[::1]:80/")).toString(), QStringLiteral("http://[::1]:80/"));
    }
};

VELINOR_TEST_GUILESS(TstShareLinkUri)
#include "tst_share_link_uri.moc"
