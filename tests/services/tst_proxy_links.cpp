/*
 * Checks how VPN links are read, classified and rebuilt, by calling the static helpers of
 * VpnService on literal text with no connection made. Most checks are tables: a data slot fills
 * rows, and the slot of the same name runs once per row and compares the result with a literal.
 * Outbounds are compared as compact JSON text, so the order of members counts as well as their
 * values, and refused links are compared by error type and message. The later slots move from
 * single links to whole subscription bodies, then to the stable endpoints of the current
 * deployment and the lab links derived from them.
 */
#include "core/format_error.h"
#include "models/vpn_server.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service.h"
#include "support/subscription_bodies.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QTest>

namespace {

const QString kId = QStringLiteral("11111111-2222-4333-8444-555555555555");

// The compact outbound, or the failure as "<type>: <text>".
QString outboundOrError(const QString &link)
{
    // Turning the two expected failures into text lets one column hold both outcomes. An exception
    // of another type is not caught here and fails the row.
    try {
        return vless_json::compact(VpnService::_parseOutbound(link));
    } catch (const FormatError &error) {
        return QStringLiteral("FormatError: ") + error.message();
    } catch (const UnsupportedLinkError &error) {
        return QStringLiteral("UnsupportedLinkError: ") + error.message();
    }
}

// The tail is joined on after arg() has run. Inside the pattern, an escape such as %2F would be
// taken for the placeholder %2 and could be replaced.
QString vlessWith(const QString &tail) { return QStringLiteral("vless://%1@").arg(kId) + tail; }

// Starts the JSON object but leaves it open: each caller appends its own members and the closing
// brace. The members stand in the order the compact text must have.
QString head(const char *type, const QString &server, int port)
{
    return QStringLiteral(R"({"type":"%1","tag":"proxy","server":"%2","server_port":%3)").arg(QLatin1String(type), server).arg(port);
}

// Adds the uuid that links from vlessWith() must yield. The defaults match the h.example:443 used
// by most rows, so a row names a server or port only where it differs.
QString vlessHead(const QString &server = QStringLiteral("h.example"), int port = 443)
{
    return head("vless", server, port) + QStringLiteral(R"(,"uuid":"%1")").arg(kId);
}

// The block expected when a link with TLS or Reality names no fp. Rows insert it with arg(), which
// acts only on the literal it is called on, not on the text from vlessHead() before it.
const QString kUtlsChrome = QStringLiteral(R"("utls":{"enabled":true,"fingerprint":"chrome"})");

QString base64(const QByteArray &text) { return QString::fromLatin1(text.toBase64()); }

// Index 9 is the highest used below, so the deployment must list at least ten stable addresses.
QString host(int index) { return VpnDeployment::current().stableAddresses.at(index); }

// A stable-looking link of the deployment.
QString linkAt(const QString &server, int port, const QString &query)
{
    // The query goes in last, so no later arg() call can mistake its percent escapes for
    // placeholders.
    return QStringLiteral("vless://%1@%2:%3?%4").arg(kId, server).arg(port).arg(query);
}

} // namespace

// Qt Test pairs each slot with the one named after it plus _data, so renaming one alone separates
// a check from its rows.
class TstProxyLinks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void outbound_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected");

        // Shared by the four Shadowsocks spellings that must give the same outbound. The password
        // holds a colon itself, so only the first colon may separate method from password.
        const QString ssOutbound = head("shadowsocks", QStringLiteral("ss.example"), 8388)
            + QStringLiteral(R"(,"method":"aes-256-gcm","password":"pa:ss"})");
        // The password keeps %2F undecoded. The rows using it pass insecure=true yet expect false:
        // the value 1 turns the flag on, as a later row shows, and the word true does not.
        const QString hy2 = head("hysteria2", QStringLiteral("hy.example"), 8443)
            + QStringLiteral(R"(,"password":"auth%2Fkey","tls":{"enabled":true,"server_name":"hy.example","insecure":false}})");

        // With Reality a missing sni stays an empty server_name and does not fall back to the
        // host, unlike plain TLS below. A missing fp becomes chrome.
        QTest::newRow("reality without sni or fp")
            << vlessWith("h.example:443?security=reality&pbk=PK&sid=ab&type=tcp")
            << vlessHead() + QStringLiteral(R"(,"tls":{"enabled":true,"server_name":"",%1,)"
                                            R"("reality":{"enabled":true,"public_key":"PK","short_id":"ab"}}})")
                                 .arg(kUtlsChrome);
        // Missing pbk and sid are no error: both members are still written, as empty strings.
        QTest::newRow("reality without keys")
            << vlessWith("h.example:443?security=reality&sni=www.example.com&fp=firefox")
            << vlessHead() + QStringLiteral(R"(,"tls":{"enabled":true,"server_name":"www.example.com",)"
                                            R"("utls":{"enabled":true,"fingerprint":"firefox"},)"
                                            R"("reality":{"enabled":true,"public_key":"","short_id":""}}})");
        // The host is lower-cased first and then fills in for the missing sni, so H.Example
        // appears as h.example in both server and server_name.
        QTest::newRow("tls without sni: the host, lower case")
            << vlessWith("H.Example:8443?security=tls&flow=xtls-rprx-vision")
            << vlessHead(QStringLiteral("h.example"), 8443)
                + QStringLiteral(R"(,"flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"h.example",%1}})")
                      .arg(kUtlsChrome);
        QTest::newRow("security in capitals reads as written in lower case")
            << vlessWith("h.example:443?security=TLS")
            << vlessHead() + QStringLiteral(R"(,"tls":{"enabled":true,"server_name":"h.example",%1}})").arg(kUtlsChrome);
        // Leaving out the tls member for a value it does not know would dial without the
        // protection the link asked for, so the parser must throw.
        QTest::newRow("unknown security refused, never run without it")
            << vlessWith("h.example:443?security=xtls") << "UnsupportedLinkError: Unsupported VLESS security: xtls";
        // Neither raw nor tcp produces a transport member, so the outbound equals that of the
        // first row.
        QTest::newRow("raw is tcp")
            << vlessWith("h.example:443?type=raw&security=reality&pbk=PK&sid=ab")
            << vlessHead() + QStringLiteral(R"(,"tls":{"enabled":true,"server_name":"",%1,)"
                                            R"("reality":{"enabled":true,"public_key":"PK","short_id":"ab"}}})")
                                 .arg(kUtlsChrome);
        // A parameter that is present but empty differs from an absent one: flow= yields an empty
        // flow member, while links without flow yield none.
        QTest::newRow("empty flow") << vlessWith("h.example:443?flow=") << vlessHead() + QStringLiteral(R"(,"flow":""})");
        // The ws transport also shows its defaults here: path / and the server's name as Host
        // header.
        QTest::newRow("repeated parameter: the last counts")
            << vlessWith("h.example:443?type=grpc&type=ws")
            << vlessHead() + QStringLiteral(R"(,"transport":{"type":"ws","path":"/","headers":{"Host":"h.example"}}})");
        // The path is percent-decoded once, so %2Fws%3Fed%3D2048 becomes /ws?ed=2048, and the
        // query part stays inside the path.
        QTest::newRow("WS in capitals, path decoded, host given")
            << vlessWith("h.example:443?type=WS&path=%2Fws%3Fed%3D2048&host=cdn.example")
            << vlessHead() + QStringLiteral(R"(,"transport":{"type":"ws","path":"/ws?ed=2048","headers":{"Host":"cdn.example"}}})");
        QTest::newRow("grpc without service name")
            << vlessWith("h.example:2083?type=grpc")
            << vlessHead(QStringLiteral("h.example"), 2083) + QStringLiteral(R"(,"transport":{"type":"grpc","service_name":""}})");
        // The fallback to authority depends on host being absent, not on its being empty. With
        // host= present, no host member is written at all.
        QTest::newRow("httpupgrade: an empty host hides authority")
            << vlessWith("h.example:443?type=httpupgrade&host=&authority=a.example")
            << vlessHead() + QStringLiteral(R"(,"transport":{"type":"httpupgrade","path":"/"}})");
        QTest::newRow("httpupgrade: authority without host")
            << vlessWith("h.example:443?type=httpupgrade&path=%2Fup&authority=a.example")
            << vlessHead() + QStringLiteral(R"(,"transport":{"type":"httpupgrade","path":"/up","host":"a.example"}})");
        // After decoding, the value is " a.example ,, b.example ", since + reads as a blank.
        // Splitting at commas gives three pieces, and the empty middle one goes.
        QTest::newRow("http: host pieces trimmed, empty ones dropped")
            << vlessWith("h.example:443?type=http&host=%20a.example%20,,+b.example+")
            << vlessHead() + QStringLiteral(R"(,"transport":{"type":"http","path":"/","host":["a.example","b.example"]}})");
        // The pieces are empty, blank and empty, so nothing is left, and the host member is
        // omitted instead of being written as an empty array.
        QTest::newRow("http: no host pieces")
            << vlessWith("h.example:443?type=http&host=,%20,")
            << vlessHead() + QStringLiteral(R"(,"transport":{"type":"http","path":"/"}})");
        // The three parts follow different rules: the host is lower-cased and loses its brackets,
        // the user part keeps %41 undecoded, and the malformed %zz in the path is passed through
        // instead of failing the link.
        QTest::newRow("IPv6 host without brackets, user part as written, bad escape kept")
            << QStringLiteral("vless://id%41@[2001:DB8::1]:443?type=ws&path=%zz")
            << head("vless", QStringLiteral("2001:db8::1"), 443)
                + QStringLiteral(R"(,"uuid":"id%41","transport":{"type":"ws","path":"%zz","headers":{"Host":"2001:db8::1"}}})");
        QTest::newRow("xhttp refused") << vlessWith("h.example:443?type=xhttp")
                                       << "UnsupportedLinkError: Unsupported VLESS transport: xhttp";
        // Known transports match in any case, as WS does above, but the message quotes the link's
        // own spelling.
        QTest::newRow("transport as written") << vlessWith("h.example:443?type=XHTTP")
                                              << "UnsupportedLinkError: Unsupported VLESS transport: XHTTP";
        // No security and plain tcp add neither tls nor transport, so the closing brace directly
        // follows the uuid.
        QTest::newRow("no port dials 443") << vlessWith("h.example?type=tcp") << vlessHead() + "}";
        // An explicit port 0 is an error, whereas a missing port becomes 443.
        QTest::newRow("port 0") << vlessWith("h.example:0") << "FormatError: Invalid VLESS link";
        QTest::newRow("no user part") << QStringLiteral("vless://h.example:443") << "FormatError: Invalid VLESS link";
        QTest::newRow("empty host") << vlessWith(":443") << "FormatError: Invalid VLESS link";
        // A malformed escape is tolerated in the path but not in the host, and it has its own
        // message.
        QTest::newRow("bad escape in the host") << vlessWith("h%zz.example:443") << "FormatError: Invalid host";
        // The outbound parser accepts the scheme only in lower case, although the message shows it
        // lower-cased. _linkScheme, by contrast, reads VLESS as vless.
        QTest::newRow("scheme in capitals") << QStringLiteral("VLESS://%1@h.example:443").arg(kId)
                                            << "UnsupportedLinkError: Unsupported proxy link: vless";
        QTest::newRow("trojan") << QStringLiteral("trojan://pw@h.example:443")
                                << "UnsupportedLinkError: Unsupported proxy link: trojan";
        // The text before the colon is not taken for a scheme, so the message ends with an empty
        // name.
        QTest::newRow("no scheme") << QStringLiteral("h.example:443") << "UnsupportedLinkError: Unsupported proxy link: ";

        QTest::newRow("hy2") << QStringLiteral("hy2://auth%2Fkey@hy.example:8443?insecure=true#HY") << hy2;
        QTest::newRow("hysteria2 reads as hy2") << QStringLiteral("hysteria2://auth%2Fkey@hy.example:8443?insecure=true") << hy2;
        // Salamander without obfs-password still writes the obfs block, with an empty password.
        QTest::newRow("hy2 insecure 1, salamander without password")
            << QStringLiteral("hy2://pw@hy.example:8443?sni=s.example&insecure=1&obfs=salamander")
            << head("hysteria2", QStringLiteral("hy.example"), 8443)
                + QStringLiteral(R"(,"password":"pw","tls":{"enabled":true,"server_name":"s.example","insecure":true},)"
                                 R"("obfs":{"type":"salamander","password":""}})");
        // An unknown obfs drops the whole block, its password included, and raises no error,
        // unlike an unknown VLESS transport.
        QTest::newRow("hy2 other obfs ignored")
            << QStringLiteral("hy2://pw@hy.example:8443?obfs=other&obfs-password=x")
            << head("hysteria2", QStringLiteral("hy.example"), 8443)
                + QStringLiteral(R"(,"password":"pw","tls":{"enabled":true,"server_name":"hy.example","insecure":false}})");
        QTest::newRow("hy2 without port dials 443")
            << QStringLiteral("hy2://pw@hy.example")
            << head("hysteria2", QStringLiteral("hy.example"), 443)
                + QStringLiteral(R"(,"password":"pw","tls":{"enabled":true,"server_name":"hy.example","insecure":false}})");

        QTest::newRow("ss user part, percent-encoded")
            << QStringLiteral("ss://aes-256-gcm%3Apa%3Ass@ss.example:8388#SS") << ssOutbound;
        QTest::newRow("ss user part, base64")
            << QStringLiteral("ss://%1@ss.example:8388/?plugin=x#SS").arg(base64("aes-256-gcm:pa:ss")) << ssOutbound;
        QTest::newRow("ss user part, base64 without padding")
            << QStringLiteral("ss://%1@ss.example:8388").arg(base64("aes-256-gcm:pa:ss").remove(QLatin1Char('='))) << ssOutbound;
        QTest::newRow("ss whole body, base64")
            << QStringLiteral("ss://%1#SS").arg(base64("aes-256-gcm:pa:ss@ss.example:8388")) << ssOutbound;
        // The encoded text ends in c3M/, so a slash stands right before the @. A general URL
        // parser would end the authority at that slash and lose the host, hence the split at @.
        QTest::newRow("ss base64 with / before @: the body is split at @")
            << QStringLiteral("ss://%1@ss.example:8388?plugin=x#SS").arg(base64("aes-256-gcm:pa:ss?"))
            << head("shadowsocks", QStringLiteral("ss.example"), 8388)
                + QStringLiteral(R"(,"method":"aes-256-gcm","password":"pa:ss?"})");
        QTest::newRow("ss not base64") << QStringLiteral("ss://not*base64!#x") << "FormatError: Invalid Shadowsocks link";
        // The decoded text has no colon, so method and password cannot be told apart, and the link
        // is refused.
        QTest::newRow("ss without password")
            << QStringLiteral("ss://%1@ss.example:8388").arg(base64("aes-256-gcm")) << "FormatError: Invalid Shadowsocks link";
        // The byte 0xFF never occurs in UTF-8. The base64 itself is valid, so the failure has to
        // come from the text decoding.
        QTest::newRow("ss base64 of no UTF-8")
            << QStringLiteral("ss://%1@ss.example:8388").arg(base64("\xff\xfe:pw")) << "FormatError: Invalid Shadowsocks link";
    }
    void outbound()
    {
        QFETCH(QString, link);
        QFETCH(QString, expected);
        QCOMPARE(outboundOrError(link), expected);
    }

    void linkOperations_data()
    {
        // A cell must have exactly its column's type, so the rows spell out std::optional for the
        // link. Plain literals are stored as QString and fit the other columns.
        QTest::addColumn<std::optional<QString>>("link");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("decodedLower");

        // The escapes are decoded before lower-casing: %2FA becomes /a and N%20X becomes n x.
        QTest::newRow("vless") << std::optional(QStringLiteral("VLESS://Id@H.Example:443?Path=%2FA#N%20X")) << "vless"
                               << "h.example" << 443 << "(vless h.example:443)" << "vless://id@h.example:443?path=/a#n x";
        // Without a port, schemes other than vless report 0 here, even though an outbound such as
        // hy2 would dial 443.
        QTest::newRow("no port") << std::optional(QStringLiteral("ss://abc@h.example")) << "ss" << "h.example" << 0
                                 << "(ss h.example:0)" << "ss://abc@h.example";
        QTest::newRow("vless without port: 443, as its outbound dials")
            << std::optional(QStringLiteral("vless://id@h.example?type=raw")) << "vless" << "h.example" << 443
            << "(vless h.example:443)" << "vless://id@h.example?type=raw";
        QTest::newRow("no scheme") << std::optional(QStringLiteral("just Text")) << "" << "" << 0
                                   << "( unknown-host:0)" << "just text";
        // The bracket is never closed, so host and port cannot be read, but the scheme still can.
        // Decoding keeps the malformed %zZ and merely lower-cases it.
        QTest::newRow("bad escape") << std::optional(QStringLiteral("Hy2://P@[::1:443%zZ")) << "hy2" << "" << 0
                                    << "(hy2 unknown-host:0)" << "hy2://p@[::1:443%zz";
        QTest::newRow("no link") << std::optional<QString>() << "" << "" << 0 << "" << "";
    }
    void linkOperations()
    {
        QFETCH(std::optional<QString>, link);
        QFETCH(QString, scheme);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, description);
        QFETCH(QString, decodedLower);
        QCOMPARE(VpnService::_describeProxyLink(link), description);
        // Only the description accepts a missing link. The other helpers take the text itself, and
        // dereferencing an empty optional would be undefined.
        if (!link)
            return;
        QCOMPARE(VpnService::_linkScheme(*link), scheme);
        QCOMPARE(VpnService::_linkHost(*link), host);
        QCOMPARE(VpnService::_linkPort(*link), port);
        QCOMPARE(VpnService::_decodedLower(*link), decodedLower);
    }

    void linkParameters()
    {
        const QHash<QString, QString> params = VpnService::_linkParams(
            QStringLiteral("vless://id@h.example:443?a=1&a=2&flag&sp=x+y&Case=C#f"));
        // Names keep their case, a name without = maps to an empty string, + reads as a blank, and
        // the fragment does not leak into the last value.
        QCOMPARE(params, (QHash<QString, QString>{{"a", "2"}, {"flag", ""}, {"sp", "x y"}, {"Case", "C"}}));
        // The unclosed bracket makes the link unreadable, so even its well-formed a=1 is not
        // returned.
        QVERIFY(VpnService::_linkParams(QStringLiteral("vless://id@[bad:443?a=1")).isEmpty());
    }

    void base64Text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("standard, trimmed") << " YT8/Pz4+ " << "a??" "?>>";
        QTest::newRow("url-safe, unpadded") << "YT8_Pz4-" << "a??" "?>>";
        // Three characters lack one = to make a group of four.
        QTest::newRow("padding added") << "YWI" << "ab";
        // Dropping the inner blank would leave decodable text, so this row proves that it is
        // refused, not skipped.
        QTest::newRow("not base64") << "a b" << "FormatError";
        // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it.
        QTest::newRow("no UTF-8") << base64("\xc3\x28") << "FormatError";
    }
    void base64Text()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QString actual;
        try {
            actual = VpnService::_decodeBase64ToString(text);
        } catch (const FormatError &) {
            actual = QStringLiteral("FormatError");
        }
        QCOMPARE(actual, expected);
        // Padding goes by length alone: five characters get three = to reach eight, though no
        // base64 text has a last group of one character.
        QCOMPARE(VpnService::_padBase64(QStringLiteral("abcde")), QStringLiteral("abcde==="));
    }

    void subscriptionBody_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("links");

        const QString a = vlessWith("a.example:443?type=tcp#A");
        const QString b = QStringLiteral("Hy2://pw@b.example:8443#B");
        const QString c = QStringLiteral("ss://%1@c.example:8388#C").arg(base64("aes-128-gcm:pw"));
        // Mixes what the line reader has to cope with: comment lines containing links, remarks
        // after a blank or tab, stray line ends, indentation, a repeated link and two schemes that
        // are not kept. The expected order is that of first appearance.
        const QString lines = QStringLiteral("# comment %1\r\n\r\n%1 remark after a blank\r\n\n\r%2\t tab remark\r\n"
                                             "  %3  \r\n%1\r\nvmess://abc\r\ntrojan://pw@t.example:443\r\n#%2\r\n")
                                  .arg(a, b, c);
        const QByteArray encoded = lines.toUtf8().toBase64();
        QByteArray wrapped;
        for (qsizetype i = 0; i < encoded.size(); i += 76)
            wrapped += encoded.mid(i, 76) + "\r\n";
        // Removes the final line break and the padding together, so the decoder has to ignore the
        // inner breaks and restore the missing = itself.
        while (wrapped.endsWith('=') || wrapped.endsWith('\n') || wrapped.endsWith('\r'))
            wrapped.chop(1);

        QTest::newRow("lines: first tokens once each") << lines << QStringList{a, b, c};
        QTest::newRow("base64 at 76 columns without =") << QString::fromLatin1(wrapped) << QStringList{a, b, c};
        QTest::newRow("url-safe base64")
            << QString::fromLatin1(QByteArray(a.toUtf8() + "\n" + b.toUtf8()).toBase64(QByteArray::Base64UrlEncoding))
            << QStringList{a, b};
        // The appended :// marks the body as plain text. Its base64 lines are then no links, and
        // neither is the https address.
        QTest::newRow("base64 with :// anywhere is not decoded")
            << QString::fromLatin1(wrapped) + QStringLiteral("\nsee https://velinor.example") << QStringList();
        QTest::newRow("base64 of no UTF-8") << base64("vless://id@h.example:443#\xff\xfe") << QStringList();
        // The last copy of the first link stands between tags, not quotes. It must add neither a
        // duplicate nor a link ending in </b>.
        QTest::newRow("links in quotes, cut at the quote")
            << QStringLiteral("{\"links\":[\"%1\",\"%2\"]} <a href=\'%3\'>c</a> <b>%1</b>").arg(a, b, c)
            << QStringList{a, b, c};
        QTest::newRow("vmess and trojan give nothing") << QStringLiteral("vmess://abc\ntrojan://pw@t.example:443\n")
                                                       << QStringList();
        QTest::newRow("no ss:// inside vmess:// or other schemes")
            << QStringLiteral("<a href=\"vmess://eyJ2Ijoy\">x</a> <a href=\"xss://h.example:1\">y</a> \"%1\"").arg(b)
            << QStringList{b};
        QTest::newRow("empty") << QString() << QStringList();
        QTest::newRow("blank lines only") << QStringLiteral("\r\n \n\t") << QStringList();
    }
    void subscriptionBody()
    {
        QFETCH(QString, body);
        QFETCH(QStringList, links);
        QCOMPARE(VpnService::_parseSubscriptionBody(body), links);
    }

    void manyCopiesOfOneLink()
    {
        // At this size, comparing each link with all those kept before stays cheap only because
        // one is kept. The check is that both entry points, body text and ready list, reduce
        // 100000 copies to one.
        const QString link = vlessWith("h.example:443?type=tcp&security=reality#Copy");
        QStringList copies(100000, link);
        const QString body = copies.join(QLatin1Char('\n'));
        // How long it takes: bench_subscription_body.
        QCOMPARE(VpnService::_parseSubscriptionBody(body), QStringList{link});
        QCOMPARE(VpnService::_parseBootstrapSubscriptionLinks(copies), QStringList{link});
    }

    void stableMatrix()
    {
        TestHome home;
        const QStringList full = subscription_bodies::readableLinks();
        QCOMPARE(VpnService::_expectedStableVelinorEndpoints().size(), 16);
        QVERIFY(VpnService::_hasFullStableVelinorMatrix(full));
        // Leaves out each of the first 16 links in turn. Every removal must break the matrix, so
        // no link may cover for another, and a failure names the one that was not missed.
        for (qsizetype missing = 0; missing < 16; ++missing) {
            QStringList oneShort = full;
            oneShort.removeAt(missing);
            QVERIFY2(!VpnService::_hasFullStableVelinorMatrix(oneShort), qPrintable(full[missing]));
        }
    }

    void stableLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("stable");
        const QString cdn = VpnServer::emergencyCdnHost();
        // No type is given, so this also shows that a missing type counts as tcp.
        QTest::newRow("443 tcp reality") << linkAt(host(0), 443, "security=reality") << true;
        QTest::newRow("443 reality, type in capitals") << linkAt(host(9), 443, "type=TCP&security=REALITY") << true;
        QTest::newRow("443 ws") << linkAt(host(0), 443, "type=ws&security=reality") << false;
        QTest::newRow("443 tls") << linkAt(host(0), 443, "security=tls") << false;
        // On 2096 the transport decides and security is not considered. Port 443 on the same
        // addresses needs both tcp and Reality.
        QTest::newRow("2096 ws, any security") << linkAt(host(1), 2096, "type=ws&security=none") << true;
        QTest::newRow("2096 grpc") << linkAt(host(1), 2096, "type=grpc") << false;
        QTest::newRow("2083 grpc, no security") << linkAt(host(2), 2083, "type=grpc") << true;
        QTest::newRow("other port") << linkAt(host(2), 8443, "security=reality") << false;
        // The CDN host reverses the rule for port 443: ws with tls is stable there, and tcp with
        // Reality is not.
        QTest::newRow("cdn ws tls") << linkAt(cdn, 443, "type=ws&security=tls") << true;
        QTest::newRow("cdn tcp reality") << linkAt(cdn, 443, "security=reality") << false;
        QTest::newRow("other host") << linkAt("other.example", 443, "security=reality") << false;
        QTest::newRow("not vless") << QStringLiteral("hy2://pw@%1:443?security=reality").arg(host(0)) << false;
        QTest::newRow("unparsable") << QStringLiteral("vless://id@[%1:443").arg(host(0)) << false;
    }
    void stableLink()
    {
        QFETCH(QString, link);
        QFETCH(bool, stable);
        QCOMPARE(VpnService::_isStableVelinorLink(link), stable);
    }

    void labLinks_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QStringList>("lab");

        const QString lab = VpnDeployment::current().labServer;
        const QString reality = QStringLiteral("security=reality&sni=www.example.com&fp=chrome&pbk=PK&sid=ab12");
        const QString tcp = linkAt(host(0), 443, "encryption=none&" + reality + "&type=tcp&flow=xtls-rprx-vision")
            + QStringLiteral("#AT%20Reality");
        const QString grpc = linkAt(host(1), 2083, reality + "&type=grpc&serviceName=grpc") + QStringLiteral("#NL");
        const QString ws = linkAt(host(1), 2096, "type=ws&security=tls");
        // Filled with one arg(), which replaces only the lowest placeholder, %1, and leaves %2F
        // and %20 alone. The tail is joined to its address later, because a further arg() would
        // consume those escapes.
        const QString xhttpTail = QStringLiteral(
            "?security=reality&type=xhttp&path=%2Fapi%2Fupdates&mode=auto&fp=chrome"
            "&pbk=Zk3wHq9TfLbYn2RgVx8CdUe5PsJa7MoNi4KtGyBh1Wc&sni=%1&sid=7e3f90c4&encryption=none"
            "#Velinor%20Riga%20XHTTP%20Lab").arg(VpnDeployment::current().xhttpLabSni);
        // Three arguments take the three lowest placeholders, so the %20 in the name, formally
        // placeholder 20, survives.
        const QString proCopy = QStringLiteral("vless://%1@%2:443?encryption=none&%3&type=tcp&flow=xtls-rprx-vision"
                                               "#Velinor%20Riga%20PRO%20Lab").arg(kId, lab, reality);
        const QString grpcCopy = QStringLiteral("vless://%1@%2:2083?%3&type=grpc&serviceName=grpc"
                                                "#Velinor%20Riga%20gRPC%20Lab").arg(kId, lab, reality);
        const QString xhttp = QStringLiteral("vless://%1@%2:4446").arg(kId, lab) + xhttpTail;

        // The sources come in the order ws, grpc, tcp, yet the tcp copy must come first: the
        // result follows a fixed order, not that of the input.
        QTest::newRow("tcp and grpc Reality") << QStringList{ws, grpc, tcp} << QStringList{proCopy, grpcCopy, xhttp};
        // The XHTTP link needs only some Reality link with a user part, so it appears even without
        // a tcp source.
        QTest::newRow("grpc Reality only") << QStringList{ws, grpc} << QStringList{grpcCopy, xhttp};
        QTest::newRow("no Reality") << QStringList{ws, linkAt(host(0), 443, "security=tls")} << QStringList();
        QTest::newRow("Reality but no user part")
            << QStringList{QStringLiteral("vless://%1:443?security=reality").arg(host(0))} << QStringList();
        QTest::newRow("not vless") << QStringList{QStringLiteral("hy2://pw@%1:443?security=reality").arg(host(0))}
                                   << QStringList();
    }
    void labLinks()
    {
        QFETCH(QStringList, links);
        QFETCH(QStringList, lab);
        QCOMPARE(VpnService::_synthesizeRigaLabLinksFromStableLinks(links), lab);
    }

    void labLinkBuilders()
    {
        const QString lab = VpnDeployment::current().labServer;
        // Trims the text, lower-cases the scheme, swaps host and port, and keeps user part, path
        // and query. The old fragment gives way to the new name, percent-encoded: A b! becomes
        // A%20b!.
        QCOMPARE(VpnService::_cloneVlessLabEndpoint(QStringLiteral(" VLESS://id@h.example:443/p?a=1 #old"), 2083, "A b!"),
                 QStringLiteral("vless://id@%1:2083/p?a=1#A%20b!").arg(lab));
        QCOMPARE(VpnService::_cloneVlessLabEndpoint(QStringLiteral("ss://id@h.example:443"), 443, "x"), QString());
        QCOMPARE(VpnService::_buildRigaLabXhttpLink(QStringLiteral("vless://@h.example:443")), QString());
        // The source's type=grpc and sni=a must not carry over. The query is built anew, with the
        // sni taken from the deployment.
        QVERIFY(VpnService::_buildRigaLabXhttpLink(QStringLiteral("vless://%1@h.example:443?type=grpc&sni=a").arg(kId))
                    .endsWith(QStringLiteral(
                                  ":4446?security=reality&type=xhttp&path=%2Fapi%2Fupdates&mode=auto&fp=chrome"
                                  "&pbk=Zk3wHq9TfLbYn2RgVx8CdUe5PsJa7MoNi4KtGyBh1Wc&sni=%1&sid=7e3f90c4&encryption=none"
                                  "#Velinor%20Riga%20XHTTP%20Lab")
                                  .arg(VpnDeployment::current().xhttpLabSni)));
    }

    void fingerprint()
    {
        // The result is written out in full, so any change to how it is derived fails here. The
        // cache key below contains the same 24 characters, so it would change too.
        QCOMPARE(VpnService::_subscriptionLinkFingerprint(QStringLiteral("https://api.velinor.example/sub/abc")),
                 QStringLiteral("415775d098f7c4465591bae6"));
        QCOMPARE(VpnService::_subscriptionCacheKey(QStringLiteral("https://api.velinor.example/sub/abc")),
                 QStringLiteral("vpn_sub_links_415775d098f7c4465591bae6"));
    }

    void shortError()
    {
        // Carriage return and line feed each become one blank, and runs are not collapsed, hence
        // two blanks between a and b. The ends are trimmed.
        QCOMPARE(VpnService::_shortDiagnosticError(QStringLiteral("  a\r\nb\n ")), QStringLiteral("a  b"));
        QCOMPARE(VpnService::_shortDiagnosticError(QString(200, QLatin1Char('x'))).size(), 160);
        // An exception is reduced to its message, without the type name that outboundOrError()
        // adds.
        QCOMPARE(VpnService::_shortDiagnosticError(FormatError(QStringLiteral("Invalid VLESS link"))),
                 QStringLiteral("Invalid VLESS link"));
    }
};

// The moc include has to come after the class, because the generated code needs the full
// definition of a Q_OBJECT class declared in a source file.
VELINOR_TEST_GUILESS(TstProxyLinks)
#include "tst_proxy_links.moc"
