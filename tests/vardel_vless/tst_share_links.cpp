/*
 * Turns share links and configuration texts into client documents and compares the result, as
 * text, with what is expected, so the order of members counts as well as their values. In the
 * largest table a row gives a link and the stream part of its outbound, the helpers below put the
 * fixed frame of the protocol around it, and proxyOutbound() fetches the real one through
 * VardelVless::parseFromURL(). Further tests cover the rest of the document, XrayJsonConfig for
 * texts that are configurations already, and the command-line tool run as a process. The last
 * tables hold the refusals: which exception a bad input raises, with which fixed message.
 */
#include "support/test_runner.h"
#include "vardel_vless/format_error.h"
#include "vardel_vless/url/xray_config.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QFile>
#include <QProcess>
#include <QTest>
#include <QUrl>

namespace {

// Members without the braces around them, so that the helpers can splice the text in as the last
// member of an outbound. The hysteria rows have no mux and write their outbound in full.
const QString mux = QStringLiteral(R"("mux":{"enabled":false,"concurrency":8})");
// The fixed members of the "headers" object of a TCP HTTP header, again without braces. A row puts
// a "Host" member and a comma in front when the link names hosts.
const QString userAgents = QStringLiteral(
    R"("User-Agent":["Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/53.0.2785.143 Safari/537.36",)"
    R"("Mozilla/5.0 (iPhone; CPU iPhone OS 10_0_2 like Mac OS X) AppleWebKit/601.1 (KHTML, like Gecko) CriOS/53.0.2785.109 Mobile/14A456 Safari/601.1.46"],)"
    R"("Accept-Encoding":["gzip, deflate"],"Connection":["keep-alive"],"Pragma":"no-cache")");
// What a vless link without type and security gives: network "tcp", an empty security text and a
// header of type "none".
const QString plainTcp = QStringLiteral(R"({"network":"tcp","security":"","tcpSettings":{"header":{"type":"none"}}})");

// Builds the expected vless outbound. `user` and `endpoint` are JSON members as text, so a row can
// replace the id or the address without repeating the rest. "flow" is written even when it is
// empty.
QString vlessOutbound(const QString &stream, const QString &user = QStringLiteral(R"("id":"id")"),
                      const QString &endpoint = QStringLiteral(R"("address":"h.example","port":443)"),
                      const QString &flow = QString())
{
    // The values go in with one arg() call, which replaces the markers in a single pass. With
    // chained calls a percent sign followed by digits inside a value could be taken for a marker
    // by the next call.
    return QStringLiteral(R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{%1,"users":[{%2,"security":"auto",)"
                          R"("level":8,"encryption":"none","flow":"%3"}]}]},"streamSettings":%4,%5})")
        .arg(endpoint, user, flow, stream, mux);
}

// Address t.example and port 443 are fixed here, so trojan rows have to use them in their links.
// "method" and "ota" are constant parts of the entry that no link value feeds.
QString trojanOutbound(const QString &stream, const QString &flow = QString(),
                       const QString &password = QStringLiteral("pw"))
{
    return QStringLiteral(R"({"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"t.example",)"
                          R"("method":"chacha20-poly1305","ota":false,"password":"%1","port":443,"level":8,"flow":"%2"}]},)"
                          R"("streamSettings":%3,%4})")
        .arg(password, flow, stream, mux);
}

// `server` holds the members of the server entry except "level". The default stream has no
// tcpSettings, unlike plainTcp: it is what a link without a query gives.
QString shadowsocksOutbound(const QString &server, const QString &stream = QStringLiteral(
                                                       R"({"network":"tcp","security":""})"))
{
    return QStringLiteral(R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{%1,"level":8}]},)"
                          R"("streamSettings":%2,%3})")
        .arg(server, stream, mux);
}

// `user` is either empty or starts with a comma, as in `,"user":"u","pass":"p"`, because it
// follows "level" inside the user object. The stream is fixed, since a socks link's query does not
// change it.
QString socksOutbound(const QString &endpoint, const QString &user)
{
    // Splits at the first colon, so "k.example:1080" gives k.example and 1080. An IPv6 address
    // would be cut apart and cannot be passed here. The port goes into the JSON without quotes and
    // becomes a number.
    const auto [address, port] = std::pair(endpoint.section(QLatin1Char(':'), 0, 0), endpoint.section(QLatin1Char(':'), 1));
    return QStringLiteral(R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"%1","level":8,)"
                          R"("method":"chacha20-poly1305","ota":false,"password":"","port":%2,"users":[{"level":8%3}]}]},)"
                          R"("streamSettings":{"network":"tcp","security":""},%4})")
        .arg(address, port, user, mux);
}

// Unlike the vless frame, "encryption" and "flow" are empty texts here, and the security of the
// user belongs to `user`, since a link can set it through "scy".
QString vmessOutbound(const QString &stream, const QString &endpoint = QStringLiteral(R"("address":"v.example","port":443)"),
                      const QString &user = QStringLiteral(R"("id":"ID","alterId":0,"security":"auto")"))
{
    return QStringLiteral(R"({"tag":"proxy","protocol":"vmess","settings":{"vnext":[{%1,"users":[{%2,"level":8,)"
                          R"("encryption":"","flow":""}]}]},"streamSettings":%3,%4})")
        .arg(endpoint, user, stream, mux);
}

// The URL-safe form uses "-" and "_" in place of "+" and "/" and drops the trailing "=". Links are
// met in both forms, and the parser has to read either.
QString base64(const QByteArray &bytes, bool urlSafe = false)
{
    return QString::fromLatin1(urlSafe ? bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                                       : bytes.toBase64());
}

QString vmess(const QString &object, bool urlSafe = false)
{
    return QStringLiteral("vmess://") + base64(object.toUtf8(), urlSafe);
}

// The proxy outbound of the link's client document.
QString proxyOutbound(const QString &link)
{
    // The proxy is the first outbound; documentAroundTheOutbound() checks the two that follow it.
    // The compact form is compared, so the spacing of getFullConfiguration() plays no part here.
    return vless_json::compact(VardelVless::parseFromURL(link)->fullConfiguration()["outbounds"][0]);
}

// Percent-encoding as a URI component and as form data, the way links are
// written from subscription entries.
QString uriComponent(const QString &text)
{
    // Leaves the same punctuation alone as encodeURIComponent() in JavaScript, so "@", "+", "/"
    // and "=" are escaped while "!" and the parentheses are not.
    return QString::fromLatin1(QUrl::toPercentEncoding(text, "!~*'()"));
}
QString formComponent(const QString &text)
{
    // Form data writes a blank as "+". The replacement comes after the encoding, when a real plus
    // is already %2B: "a b+c" becomes "a%20b%2Bc" and then "a+b%2Bc". "~" is named in the third
    // argument because it would otherwise stay unescaped.
    return QString::fromLatin1(QUrl::toPercentEncoding(text, "*", "~")).replace(QLatin1String("%20"), QLatin1String("+"));
}

} // namespace

class TstShareLinks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void outbounds_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("outbound");

        // The defaults of a WebSocket link: path "/", an empty Host header, and an empty server
        // name, as neither sni nor host gives one.
        QTest::newRow("vless ws without path, host and sni")
            << "vless://id@h.example:443?type=ws&security=tls"
            << vlessOutbound(R"({"network":"ws","security":"tls","wsSettings":{"path":"/","headers":{"Host":""}},)"
                             R"("tlsSettings":{"serverName":"","show":false,"publicKey":"","shortId":"","spiderX":""}})");
        QTest::newRow("vless reality without spx")
            << "vless://id@h.example:443?security=reality&sni=s.example&pbk=PUB&sid=0a&fp=chrome&flow=xtls-rprx-vision"
            << vlessOutbound(R"({"network":"tcp","security":"reality","tcpSettings":{"header":{"type":"none"}},)"
                             R"("realitySettings":{"serverName":"s.example","fingerprint":"chrome","show":false,)"
                             R"("publicKey":"PUB","shortId":"0a","spiderX":""}})",
                             R"("id":"id")", R"("address":"h.example","port":443)", "xtls-rprx-vision");
        // sni without a value still counts as given. Its empty text wins over the host
        // cdn.example, so the server name stays empty; in the next row, where sni is absent, the
        // host is used.
        QTest::newRow("vless without port, sni without value")
            << "vless://id@h.example?type=ws&host=cdn.example&security=tls&sni"
            << vlessOutbound(R"({"network":"ws","security":"tls","wsSettings":{"path":"/","headers":{"Host":"cdn.example"}},)"
                             R"("tlsSettings":{"serverName":"","show":false,"publicKey":"","shortId":"","spiderX":""}})");
        QTest::newRow("vless server name from the ws host")
            << "vless://id@h.example?type=ws&host=cdn.example&path=/a,b&security=tls"
            << vlessOutbound(R"({"network":"ws","security":"tls","wsSettings":{"path":"/a,b","headers":{"Host":"cdn.example"}},)"
                             R"("tlsSettings":{"serverName":"cdn.example","show":false,"publicKey":"","shortId":"","spiderX":""}})");
        // The security value is copied as written, and it is compared with regard to case: "TLS"
        // is not "tls", so no tlsSettings are made and the sni is not used.
        QTest::newRow("vless security TLS in upper case")
            << "vless://id@h.example:443?security=TLS&sni=s.example"
            << vlessOutbound(R"({"network":"tcp","security":"TLS","tcpSettings":{"header":{"type":"none"}}})");
        // Absent host and path: the path becomes a list holding "/", and no Host header is written
        // at all.
        QTest::newRow("tcp http header without host and path")
            << "vless://id@h.example:443?headerType=http"
            << vlessOutbound(R"({"network":"tcp","security":"","tcpSettings":{"header":{"type":"http","request":{"path":["/"],)"
                             R"("headers":{)" + userAgents + R"(},"version":"1.1","method":"GET"}}}})");
        // Commas make lists of both values. The first host, a.example, also becomes the server
        // name because no sni is given.
        QTest::newRow("tcp http header with two hosts")
            << "vless://id@h.example:443?headerType=http&host=a.example,b.example&path=/x,/y&security=tls"
            << vlessOutbound(R"({"network":"tcp","security":"tls","tcpSettings":{"header":{"type":"http","request":{"path":["/x","/y"],)"
                             R"("headers":{"Host":["a.example","b.example"],)" + userAgents + R"(},"version":"1.1","method":"GET"}}},)"
                             R"("tlsSettings":{"serverName":"a.example","show":false,"publicKey":"","shortId":"","spiderX":""}})");
        // Here host and path are given but empty, which is not the same as leaving them out: the
        // header then has no "request" object.
        QTest::newRow("tcp http header with empty host and path")
            << "vless://id@h.example:443?headerType=http&host=&path=&security=tls"
            << vlessOutbound(R"({"network":"tcp","security":"tls","tcpSettings":{"header":{"type":"http"}},)"
                             R"("tlsSettings":{"serverName":"","show":false,"publicKey":"","shortId":"","spiderX":""}})");
        const QString kcp = QStringLiteral(R"("mtu":1350,"tti":50,"uplinkCapacity":12,"downlinkCapacity":100,"congestion":false,)"
                                           R"("readBufferSize":1,"writeBufferSize":1,)");
        // An empty seed leaves the member out. The row after it shows the other name of the
        // transport: mKCP becomes "kcp", whatever its case.
        QTest::newRow("kcp with empty seed") << "vless://id@h.example:443?type=kcp&seed="
                                             << vlessOutbound(R"({"network":"kcp","security":"","kcpSettings":{)" + kcp
                                                              + R"("header":{"type":"none"}}})");
        QTest::newRow("mkcp with seed") << "vless://id@h.example:443?type=mKCP&seed=s1&headerType=wechat-video"
                                        << vlessOutbound(R"({"network":"kcp","security":"","kcpSettings":{)" + kcp
                                                         + R"("header":{"type":"wechat-video"},"seed":"s1"}})");
        QTest::newRow("grpc multi") << "vless://id@h.example:443?type=grpc&serviceName=svc&mode=multi&security=tls"
                                    << vlessOutbound(R"({"network":"grpc","security":"tls","tlsSettings":{"serverName":"","show":false,"publicKey":"",)"
                                                     R"("shortId":"","spiderX":""},"grpcSettings":{"serviceName":"svc","multiMode":true}})");
        QTest::newRow("grpc gun") << "vless://id@h.example:443?type=grpc&mode=gun&host=g.example"
                                  << vlessOutbound(R"({"network":"grpc","security":"","grpcSettings":{"serviceName":"","multiMode":false}})");
        // Reading the query removes one layer of encoding, and the second has to come off before
        // the text parses as JSON. The empty path falls back to "/".
        QTest::newRow("xhttp extra encoded twice")
            << "vless://id@h.example:443?type=xhttp&path=&mode=packet-up&host=x.example&extra="
                   + uriComponent(uriComponent(R"({"xPaddingBytes":"100-1000","noGRPCHeader":false})"))
            << vlessOutbound(R"({"network":"xhttp","security":"","xhttpSettings":{"host":"x.example","mode":"packet-up","path":"/",)"
                             R"("extra":{"xPaddingBytes":"100-1000","noGRPCHeader":false}}})");
        // The plus travels as %25252B and loses one layer at a time: %252B, %2B, then "+". The
        // later decodings must leave a plus alone, or the value could end as "1 2".
        QTest::newRow("xhttp extra encoded three times, plus kept")
            << "vless://id@h.example:443?type=xhttp&path=/x&extra="
                   + uriComponent(uriComponent(uriComponent(R"({"a":"1+2"})")))
            << vlessOutbound(R"({"network":"xhttp","security":"","xhttpSettings":{"host":"","mode":"auto","path":"/x",)"
                             R"("extra":{"a":"1+2"}}})");
        // An extra that does not parse, or parses to something other than an object as in the next
        // row, is dropped, and the link is still accepted. The mode defaults to "auto".
        QTest::newRow("xhttp extra not JSON") << "vless://id@h.example:443?type=xhttp&extra=abc"
                                              << vlessOutbound(R"({"network":"xhttp","security":"","xhttpSettings":{"host":"","mode":"auto","path":"/"}})");
        QTest::newRow("xhttp extra a list") << "vless://id@h.example:443?type=xhttp&extra=%5B1%5D"
                                            << vlessOutbound(R"({"network":"xhttp","security":"","xhttpSettings":{"host":"","mode":"auto","path":"/"}})");
        // After the query is read the text is valid JSON but holds "%zz". A further decoding
        // cannot succeed, so the text is used as it stands instead of being refused.
        QTest::newRow("xhttp extra: a bad escape ends the decoding")
            << "vless://id@h.example:443?type=xhttp&extra=" + uriComponent(R"({"a":"100%zz"})")
            << vlessOutbound(R"({"network":"xhttp","security":"","xhttpSettings":{"host":"","mode":"auto","path":"/","extra":{"a":"100%zz"}}})");
        // The outer object and 64 lists make 65 levels. Here that costs only the extra; the same
        // depth in a vmess body or a configuration text is refused in badInput().
        QTest::newRow("xhttp extra nested too deep")
            << "vless://id@h.example:443?type=xhttp&extra=" + uriComponent("{\"a\":" + QString(64, '[') + QString(64, ']') + "}")
            << vlessOutbound(R"({"network":"xhttp","security":"","xhttpSettings":{"host":"","mode":"auto","path":"/"}})");
        // From the headers, the empty "Y" and the null "Z" are left out, and the number 2 is
        // written as the text "2", since header values have to be texts.
        QTest::newRow("httpupgrade headers from extra")
            << "vless://id@h.example:443?type=http_upgrade&host=u.example&path=/up&extra="
                   + uriComponent(R"({"headers":{"X-A":"1","Y":"","Z":null,"N":2}})")
            << vlessOutbound(R"({"network":"httpupgrade","security":"","httpupgradeSettings":{"path":"/up","host":"u.example",)"
                             R"("headers":{"X-A":"1","N":"2"}}})");
        QTest::newRow("httpupgrade defaults") << "vless://id@h.example:443?type=httpupgrade&path="
                                              << vlessOutbound(R"({"network":"httpupgrade","security":"","httpupgradeSettings":{"path":"/","host":""}})");
        // type=http means HTTP/2 here and is written as "h2". The hosts form a list, while the
        // next row, without a host, has an empty text in its place.
        QTest::newRow("h2 hosts") << "vless://id@h.example:443?type=http&host=a.example,b.example&path=/p&security=tls"
                                  << vlessOutbound(R"({"network":"h2","security":"tls","httpSettings":{"host":["a.example","b.example"],"path":"/p"},)"
                                                   R"("tlsSettings":{"serverName":"a.example","show":false,"publicKey":"","shortId":"","spiderX":""}})");
        QTest::newRow("h2 without host") << "vless://id@h.example:443?type=h2"
                                         << vlessOutbound(R"({"network":"h2","security":"","httpSettings":{"host":"","path":"/"}})");
        QTest::newRow("quic") << "vless://id@h.example:443?type=quic&quicSecurity=aes-128-gcm&key=k&headerType=srtp"
                              << vlessOutbound(R"({"network":"quic","security":"","quicSettings":{"security":"aes-128-gcm","key":"k","header":{"type":"srtp"}}})");
        QTest::newRow("raw") << "vless://id@h.example:443?type=raw&host=r.example&security=tls"
                             << vlessOutbound(R"({"network":"raw","security":"tls","rawSettings":{"header":{"type":"none"}},)"
                                              R"("tlsSettings":{"serverName":"r.example","show":false,"publicKey":"","shortId":"","spiderX":""}})");
        // An unknown transport is passed on in lower case without settings of its own. Its host is
        // not read, so it does not become the server name either.
        QTest::newRow("unknown type") << "vless://id@h.example:443?type=Foo&host=f.example&security=tls"
                                      << vlessOutbound(R"({"network":"foo","security":"tls",)"
                                                       R"("tlsSettings":{"serverName":"","show":false,"publicKey":"","shortId":"","spiderX":""}})");
        // vcn and verifyPeerCertByName name the same setting, and vcn wins when both are given. An
        // empty fp is kept as an empty fingerprint, unlike an absent one, which leaves the member
        // out.
        QTest::newRow("alpn and peer checks")
            << "vless://id@h.example:443?security=tls&sni=s.example&pinnedPeerCertSha256=AB&vcn=n.example&verifyPeerCertByName=x&alpn=h2,http/1.1&fp="
            << vlessOutbound(R"({"network":"tcp","security":"tls","tcpSettings":{"header":{"type":"none"}},)"
                             R"("tlsSettings":{"serverName":"s.example","alpn":["h2","http/1.1"],"fingerprint":"","show":false,)"
                             R"("publicKey":"","shortId":"","spiderX":"","pinnedPeerCertSha256":"AB","verifyPeerCertByName":"n.example"}})");
        // Empty values for these keys add no members. The expected text is made by two
        // replacements: the first matches the empty stream security and not the user's "auto", and
        // the second puts tlsSettings in front of the brace that closes the stream.
        QTest::newRow("empty peer checks and alpn") << "vless://id@h.example:443?security=tls&pcs=&vcn=&alpn="
                                                    << vlessOutbound(R"({"network":"tcp","security":"","tcpSettings":{"header":{"type":"none"}}})")
                                                           .replace(R"("security":"")", R"("security":"tls")")
                                                           .replace(R"("type":"none"}}})", R"("type":"none"}},"tlsSettings":{"serverName":"","show":false,"publicKey":"","shortId":"","spiderX":""}})");
        // The second type wins, so the stream is grpc and the path given for ws is not used. "s+1"
        // is read as "s 1". The IPv6 address enters the document in lower case and without its
        // brackets.
        QTest::newRow("form-data query: plus, escapes, last of a repeated key")
            << "vless://id@[2001:DB8::1]:8443?type=ws&path=/a+b%2Bc&type=grpc&serviceName=s+1&encryption=none&flow="
            << vlessOutbound(R"({"network":"grpc","security":"","grpcSettings":{"serviceName":"s 1","multiMode":false}})",
                             R"("id":"id")", R"("address":"2001:db8::1","port":8443)");
        // The id is percent-decoded, but it is not form data: in the rows below a plus stays a
        // plus, and an id with a bad escape is taken as written instead of being refused.
        QTest::newRow("vless id percent-decoded") << "vless://a%2Bb%40c@h.example:443"
                                                  << vlessOutbound(plainTcp, R"("id":"a+b@c")");
        QTest::newRow("vless id with a bad escape stays as written") << "vless://a%zz@h.example:443"
                                                                     << vlessOutbound(plainTcp, R"("id":"a%zz")");
        QTest::newRow("vless id plus stays plus") << "vless://a+b@h.example:443"
                                                  << vlessOutbound(plainTcp, R"("id":"a+b")");

        // Without a query trojan still gets TLS, with the fixed fingerprint "randomized" and no
        // tcpSettings. An explicit security=none, two rows further down, turns TLS off and brings
        // the tcpSettings.
        QTest::newRow("trojan without query")
            << "trojan://pw@t.example:443#name"
            << trojanOutbound(R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"","fingerprint":"randomized","show":false}})");
        // The missing security again means TLS. fp=chrome does not change the fingerprint, while
        // the flow is taken over.
        QTest::newRow("trojan query ignores fp")
            << "trojan://pw@t.example:443?type=ws&host=w.example&fp=chrome&flow=xtls-rprx-direct"
            << trojanOutbound(R"({"network":"ws","security":"tls","wsSettings":{"path":"/","headers":{"Host":"w.example"}},)"
                              R"("tlsSettings":{"serverName":"w.example","fingerprint":"randomized","show":false}})",
                              "xtls-rprx-direct");
        QTest::newRow("trojan security none") << "trojan://pw@t.example:443?security=none&sni=s.example"
                                              << trojanOutbound(R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"none"}}})");
        QTest::newRow("trojan password percent-decoded") << "trojan://p%40ss%2Bw%20x@t.example:443"
                                                         << trojanOutbound(R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"","fingerprint":"randomized","show":false}})",
                                                                           QString(), "p@ss+w x");

        // The password is chosen for its base64 form: "pa>" and ">s?" encode to "cGE+" and "PnM/",
        // so the text contains both characters that differ in the URL-safe alphabet, where it ends
        // in "cGE-PnM_".
        const QString ssPlain = QStringLiteral(R"("address":"s.example","method":"aes-128-gcm","ota":false,"password":"pa>>s?","port":8388)");
        QTest::newRow("ss url-safe base64 without padding")
            << "ss://" + base64("aes-128-gcm:pa>>s?", true) + "@s.example:8388#n" << shadowsocksOutbound(ssPlain);
        QTest::newRow("ss padded base64 percent-encoded")
            << "ss://" + uriComponent(base64("aes-128-gcm:pa>>s?")) + "@s.example:8388" << shadowsocksOutbound(ssPlain);
        // User-info that is no base64 is read as plain method and password, percent-decoded: %3E
        // is ">" and %3F is "?".
        QTest::newRow("ss plain percent-encoded")
            << "ss://aes-128-gcm:pa%3E%3Es%3F@s.example:8388" << shadowsocksOutbound(ssPlain);
        // The method ends at the first colon, so the password is "a:b:c". A link without a port
        // gets 443.
        QTest::newRow("ss password keeps colons")
            << "ss://" + base64("chacha20-ietf-poly1305:a:b:c") + "@s.example"
            << shadowsocksOutbound(R"("address":"s.example","method":"chacha20-ietf-poly1305","ota":false,"password":"a:b:c","port":443)");
        // Without a colon, or with nothing in front of it as in the next row, method and password
        // are both given up: "none" and an empty password, not half of the pair.
        QTest::newRow("ss without colon") << "ss://" + base64("nocolon", true) + "@s.example:8388"
                                          << shadowsocksOutbound(R"("address":"s.example","method":"none","ota":false,"password":"","port":8388)");
        QTest::newRow("ss colon first") << "ss://" + base64(":pw") + "@s.example:8388"
                                        << shadowsocksOutbound(R"("address":"s.example","method":"none","ota":false,"password":"","port":8388)");
        // In the older form the whole body is base64. The decoded text is split at its last "@",
        // which leaves "p@ss" as the password and l.example:8443 as the server.
        QTest::newRow("ss legacy body")
            << "ss://" + base64("aes-256-gcm:p@ss@l.example:8443") + "#legacy"
            << shadowsocksOutbound(R"("address":"l.example","method":"aes-256-gcm","ota":false,"password":"p@ss","port":8443)");
        // This body has no "@" and does not decode as base64, so it is read as the server itself,
        // with the default method and password.
        QTest::newRow("ss legacy body that is no base64 keeps the defaults")
            << "ss://s.example:8388"
            << shadowsocksOutbound(R"("address":"s.example","method":"none","ota":false,"password":"","port":8388)");
        // With a query the stream is built from it, here with the host as server name. fp is not
        // taken over for this protocol, so tlsSettings has no fingerprint.
        QTest::newRow("ss with a query")
            << "ss://" + uriComponent(base64("aes-128-gcm:pa>>s?")) + "@s.example:8388?type=ws&host=w.example&security=tls&fp=chrome"
            << shadowsocksOutbound(ssPlain, R"({"network":"ws","security":"tls","wsSettings":{"path":"/","headers":{"Host":"w.example"}},)"
                                            R"("tlsSettings":{"serverName":"w.example","show":false}})");

        // A user without a colon gives "user" and no "pass" member. In the next row the split is
        // at the first colon, so the password is "p:q", and type=ws has no effect on the stream.
        QTest::newRow("socks user without colon") << "socks://" + base64("user", true) + "@k.example:1080"
                                                  << socksOutbound("k.example:1080", R"(,"user":"user")");
        QTest::newRow("socks plain user and password") << "socks://u%20x:p:q@k.example:1080?type=ws"
                                                       << socksOutbound("k.example:1080", R"(,"user":"u x","pass":"p:q")");
        QTest::newRow("socks legacy body") << "socks://" + base64("u:p@k.example:1081") + "#n"
                                           << socksOutbound("k.example:1081", R"(,"user":"u","pass":"p")");
        // No "@" in the decoded body means no credentials: the user object then holds nothing but
        // its level.
        QTest::newRow("socks legacy body without user") << "socks://" + base64("k.example:1082")
                                                        << socksOutbound("k.example:1082", "");
        QTest::newRow("socks without user") << "socks://k.example" << socksOutbound("k.example:443", "");

        // insecure=1 is accepted in the link but not written to the document. The peer gives the
        // server name because no sni is there.
        QTest::newRow("hysteria2 peer and insecure")
            << "hy2://auth@h.example:8443?insecure=1&peer=p.example"
            << R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":"h.example","port":8443},)"
               R"("streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"p.example","show":false},)"
               R"("hysteriaSettings":{"version":2,"auth":"auth"}}})";
        // sni comes before peer for the server name. The idle timeout becomes a number, and none
        // of the switches that would turn off certificate checks leaves a trace.
        QTest::newRow("hysteria2 every key")
            << "hysteria2://a%40b@h.example?sni=s.example&peer=p.example&udpIdleTimeout=60&alpn=h3&fp=chrome&allowInsecure=1&skip-cert-verify=true"
            << R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":"h.example","port":443},)"
               R"("streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"s.example","alpn":["h3"],)"
               R"("fingerprint":"chrome","show":false},"hysteriaSettings":{"version":2,"auth":"a@b","udpIdleTimeout":60}}})";
        // Without sni and peer the address itself is the server name. A timeout that is no number
        // is left out, and the link stays valid.
        QTest::newRow("hysteria2 host as server name")
            << "hy2://a@h.example:1?udp-idle-timeout=x"
            << R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":"h.example","port":1},)"
               R"("streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"h.example","show":false},)"
               R"("hysteriaSettings":{"version":2,"auth":"a"}}})";

        // Many writers store port and aid as texts; both must become JSON numbers. An empty scy is
        // read as "auto", and the host supplies the server name.
        QTest::newRow("vmess texts of digits, empty scy")
            << vmess(R"({"v":"2","ps":"n","add":"v.example","port":"8443","id":"ID","aid":"4","scy":"","net":"ws","type":"none","host":"w.example","path":"/ws","tls":"tls"})")
            << vmessOutbound(R"({"network":"ws","security":"tls","wsSettings":{"path":"/ws","headers":{"Host":"w.example"}},)"
                             R"("tlsSettings":{"serverName":"w.example","show":false}})",
                             R"("address":"v.example","port":8443)", R"("id":"ID","alterId":4,"security":"auto")");
        // A filled sni comes before the host. An empty fp adds no fingerprint here, whereas an
        // empty fp in a vless link is kept.
        QTest::newRow("vmess sni names the server")
            << vmess(R"({"add":"v.example","port":443,"id":"ID","aid":0,"scy":"aes-128-gcm","net":"ws","host":"w.example","tls":"tls","sni":"s.example","fp":"","alpn":"h2"})", true)
            << vmessOutbound(R"({"network":"ws","security":"tls","wsSettings":{"path":"/","headers":{"Host":"w.example"}},)"
                             R"("tlsSettings":{"serverName":"s.example","alpn":["h2"],"show":false}})",
                             R"("address":"v.example","port":443)", R"("id":"ID","alterId":0,"security":"aes-128-gcm")");
        // An empty sni counts as absent in a vmess object, so the first host is used; in a vless
        // link it would have won. The absent port and aid become 443 and 0.
        QTest::newRow("vmess empty sni gives the hint")
            << vmess(R"({"add":"v.example","id":"ID","net":"h2","host":"a.example,b.example","tls":"tls","sni":"","fp":"chrome"})")
            << vmessOutbound(R"({"network":"h2","security":"tls","httpSettings":{"host":["a.example","b.example"],"path":"/"},)"
                             R"("tlsSettings":{"serverName":"a.example","fingerprint":"chrome","show":false}})");
        // An alterId that is neither a number nor a text of digits falls back to 0. For grpc the
        // object's type carries the mode and its path the service name.
        QTest::newRow("vmess grpc and an unreadable alterId")
            << vmess(R"({"add":"v.example","id":"ID","aid":true,"net":"grpc","type":"multi","path":"svc"})")
            << vmessOutbound(R"({"network":"grpc","security":"","grpcSettings":{"serviceName":"svc","multiMode":true}})");
        QTest::newRow("vmess kcp seed from path")
            << vmess(R"({"add":"v.example","id":"ID","net":"kcp","type":"none","path":"seed1"})")
            << vmessOutbound(R"({"network":"kcp","security":"","kcpSettings":{"mtu":1350,"tti":50,"uplinkCapacity":12,)"
                             R"("downlinkCapacity":100,"congestion":false,"readBufferSize":1,"writeBufferSize":1,)"
                             R"("header":{"type":"none"},"seed":"seed1"}})");
    }
    void outbounds()
    {
        QFETCH(QString, link);
        QFETCH(QString, outbound);
        QCOMPARE(proxyOutbound(link), outbound);
        const QString document = VardelVless::parseFromURL(link)->getFullConfiguration();
        // The rows with insecure, allowInsecure or skip-cert-verify depend on this check: whatever
        // spelling a link uses, the setting must not reach the client.
        QVERIFY(!document.contains(QLatin1String("allowInsecure")));
        QVERIFY(!document.contains(QLatin1String(":null")));
    }

    void documentAroundTheOutbound()
    {
        const auto parsed = VardelVless::parseFromURL(QStringLiteral("hy2://a@h.example:1"));
        const Json document = parsed->fullConfiguration();
        QCOMPARE(vless_json::compact(document["outbounds"][1]),
                 QStringLiteral(R"({"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"AsIs"}})"));
        QCOMPARE(vless_json::compact(document["outbounds"][2]), QStringLiteral(R"({"tag":"blackhole","protocol":"blackhole"})"));
        // The outbounds and three further top-level members. A new one in the document shows up
        // here even if no test looks at its contents.
        QCOMPARE(document.size(), size_t(4));
        QCOMPARE(parsed->address(), QStringLiteral("h.example"));
        QCOMPARE(parsed->port(), 1);
        QCOMPARE(parsed->url(), QStringLiteral("hy2://a@h.example:1"));
    }

    void realityDocumentMatchesFixture()
    {
        const QString link = QStringLiteral(
            "vless://0f3b4d9e-8a61-4c2e-9d57-2b1e6a7c3f80@203.0.113.10:443?type=tcp&security=reality"
            "&sni=www.example.com&fp=chrome&pbk=Zl0S2kqDw0xh8m6E1tB2yQ4oP9vR3uW7aC5dF0gH1jI&sid=6ba85179e30d4fc2"
            "&flow=xtls-rprx-vision&encryption=none#Reality%20NL");
        QFile fixture(QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/vardel_vless/data/vless_reality_full.json"));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        // The comparison is byte for byte, with line breaks and member order, and the file is
        // opened without text translation. A deliberate change to the layout therefore needs the
        // fixture changed as well.
        QCOMPARE(VardelVless::parseFromURL(link)->getFullConfiguration().toUtf8(), fixture.readAll());
    }

    // Links written from subscription entries: user-info as a URI component,
    // query values as form data, VMess members all texts.
    void writtenLinksMatchHandWritten_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("handWritten");
        QTest::newRow("trojan password with @ and +")
            << "trojan://" + uriComponent("p@ss+w rd") + "@t.example:443?type=ws&security=tls&sni=s.example&path="
                   + formComponent("/a b") + "#" + uriComponent("My server")
            << "trojan://p@ss+w rd@t.example:443?type=ws&security=tls&sni=s.example&path=/a%20b";
        QTest::newRow("vless id with @ and +")
            << "vless://" + uriComponent("id+1@x") + "@h.example:443?type=grpc&security=tls&serviceName=" + formComponent("my svc")
            << "vless://id+1@x@h.example:443?type=grpc&security=tls&serviceName=my%20svc";
        const QString ssInfo = base64("aes-128-gcm:secret1");
        // The 19 bytes encode with two "=" at the end, which uriComponent() turns into %3D. The
        // check keeps the row meaningful if someone changes the sample to a length divisible by
        // three.
        QVERIFY(ssInfo.endsWith(QLatin1Char('=')));
        QTest::newRow("ss user-info ending in %3D")
            << "ss://" + uriComponent(ssInfo) + "@s.example:8388#" + uriComponent("SS one")
            << "ss://aes-128-gcm:secret1@s.example:8388";
        QTest::newRow("vmess with all values texts")
            << vmess(R"({"v":"2","ps":"n","add":"v.example","port":"443","id":"ID","aid":"0","scy":"auto","net":"ws",)"
                     R"("type":"none","host":"w.example","path":"/ws","tls":"tls","sni":"","fp":"","alpn":""})")
            << vmess(R"({"add":"v.example","port":443,"id":"ID","aid":0,"net":"ws","host":"w.example","path":"/ws","tls":"tls"})");
    }
    void writtenLinksMatchHandWritten()
    {
        QFETCH(QString, written);
        QFETCH(QString, handWritten);
        // Both sides pass through the parser, so this shows only that the two spellings mean the
        // same; what the outbound must look like is settled in outbounds().
        QCOMPARE(vless_json::compact(VardelVless::parseFromURL(written)->outbound1()),
                 vless_json::compact(VardelVless::parseFromURL(handWritten)->outbound1()));
    }

    void configurationTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("document");
        // Cleaning works inside a document that is given ready-made: the network name and the
        // settings key are brought to lower case, allowInsecure is removed, and tlsSettings and
        // dns disappear because they are empty. The other members keep their order.
        QTest::newRow("object sanitised")
            << R"(  {"log":{"loglevel":"warning"},"outbounds":[{"protocol":"vless","streamSettings":{"network":"WS","tlsSettings":{"allowInsecure":true},"xHTTPSettings":{"a":1}}}],"dns":{}} )"
            << R"({"log":{"loglevel":"warning"},"outbounds":[{"protocol":"vless","streamSettings":{"network":"ws","xhttpSettings":{"a":1}}}]})";
        // Of a list only the first document counts; what follows need not even be an object.
        QTest::newRow("array through its first element")
            << R"([{"outbounds":[{"protocol":"freedom"}]},"ignored"])" << R"({"outbounds":[{"protocol":"freedom"}]})";
    }
    void configurationTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, document);
        const XrayJsonConfig config(text);
        QCOMPARE(vless_json::compact(config.fullConfiguration()), document);
        QCOMPARE(config.getFullConfiguration(), vless_json::lines(config.rawConfig()));
        // url() returns the text exactly as it came in, with its outer blanks, not the cleaned
        // document.
        QCOMPARE(config.url(), text);
    }

    void prettyForm()
    {
        const XrayJsonConfig config(QStringLiteral(R"({"outbounds":[{"protocol":"freedom","tag":"d"}],"n":[1,"a"]})"));
        // One item per line with a blank after each colon, but no indentation. This is the layout
        // the fixture and the tool's normal output rely on.
        QCOMPARE(config.getFullConfiguration(),
                 QStringLiteral("{\n\"outbounds\": [\n{\n\"protocol\": \"freedom\",\n\"tag\": \"d\"\n}\n],\n"
                                "\"n\": [\n1,\n\"a\"\n]\n}"));
    }

    void commandLineTool_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("standardOutput");
        QTest::addColumn<QByteArray>("standardError");
        QTest::addColumn<QStringList>("arguments");
        const QString link = QStringLiteral("trojan://pw@t.example:443");
        QTest::newRow("link") << (link + "\n").toUtf8() << 0
                              << (VardelVless::parseFromURL(link)->getFullConfiguration() + "\n").toUtf8() << QByteArray()
                              << QStringList();
        const QString config = QStringLiteral(R"( [{"outbounds":[{"protocol":"freedom"}]}])");
        QTest::newRow("configuration text") << config.toUtf8() << 0
                                            << (XrayJsonConfig(config).getFullConfiguration() + "\n").toUtf8()
                                            << QByteArray() << QStringList();
        // Failures have a common shape: exit code 1, nothing on standard output, and one "error:"
        // line that does not repeat the input.
        QTest::newRow("bad link") << QByteArray("VLESS://secret@h:1") << 1 << QByteArray()
                                  << QByteArray("error: url is invalid\n") << QStringList();
        QTest::newRow("bad configuration") << QByteArray("[]") << 1 << QByteArray()
                                           << QByteArray("error: JSON config is invalid\n") << QStringList();

        // With --subscription: one compact document per entry.
        const QString second = QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b30811@v.example:443?type=tcp#V");
        QByteArray documents;
        // The indent of -1 gives each document on a single line, so a reader can split the output
        // at the line breaks. The documents come in the order of the entries.
        for (const QString &line : {link, second})
            documents += vless_json::utf8(VardelVless::parseFromURL(line)->fullConfiguration(), -1) + '\n';
        const QStringList subscription = {QStringLiteral("--subscription")};
        QTest::newRow("subscription of two lines") << (link + QStringLiteral("\n") + second).toUtf8() << 0
                                                   << documents << QByteArray() << subscription;
        QTest::newRow("blank subscription") << QByteArray(" \n") << 1 << QByteArray()
                                            << QByteArray("error: subscription is empty\n") << subscription;
        QTest::newRow("subscription with nothing recognised")
            << QByteArray("hello") << 1 << QByteArray()
            << QByteArray("error: subscription is invalid or unsupported\n") << subscription;
    }
    void commandLineTool()
    {
        QFETCH(QByteArray, input);
        QFETCH(QStringList, arguments);
        QProcess tool;
        tool.start(QStringLiteral(VELINOR_TEST_TOOLS_DIR "/velinor-share-link"), arguments);
        QVERIFY(tool.waitForStarted(10000));
        tool.write(input);
        // Marks the end of the input. A tool that reads its input to the end would otherwise wait
        // until the time limit.
        tool.closeWriteChannel();
        if (!tool.waitForFinished(30000))
            tool.kill();
        // waitForFinished() returns false for a process that has already ended, so the state is
        // asked as well. A tool that had to be killed gets past this line and fails at the exit
        // status below.
        QVERIFY(tool.waitForFinished(5000) || tool.state() == QProcess::NotRunning);
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QTEST(tool.exitCode(), "exitCode");
        QTEST(tool.readAllStandardOutput(), "standardOutput");
        QTEST(tool.readAllStandardError(), "standardError");
    }

    // A server no peer can be reached at never reaches a document: a port
    // outside 1-65535 or not a number, an empty or malformed host, in every
    // place a link can give them.
    void unreachableServers_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("accepted");
        // Builds the older form, in which credentials and server are hidden in one base64 body, so
        // that the server is seen only after decoding.
        const auto legacy = [](const char *scheme, const QString &credentials, const QString &server) {
            return QString::fromLatin1(scheme) + "://" + base64((credentials + '@' + server).toUtf8()) + "#n";
        };
        // Both values are pasted in as raw JSON, so the caller decides between a text and a number
        // by writing the quotes or not.
        const auto vmessAt = [](const QString &address, const QString &port) {
            return vmess(QStringLiteral(R"({"net":"tcp","id":"SECRET","add":%1,"port":%2})").arg(address, port));
        };
        const auto row = [](const QString &name, const QString &link, bool accepted) {
            QTest::newRow(qPrintable(name)) << link << accepted;
        };
        for (const QString port : {"-1", "0", "65536", "99999", "80a"}) {
            row("vless port " + port, "vless://SECRET@h.example:" + port, false);
            row("hy2 port " + port, "hy2://SECRET@h.example:" + port, false);
            row("ss legacy port " + port, legacy("ss", "aes-128-gcm:SECRET", "h.example:" + port), false);
            row("socks legacy port " + port, legacy("socks", "u:SECRET", "h.example:" + port), false);
            row("vmess port text " + port, vmessAt(R"("h.example")", '"' + port + '"'), false);
            // Without quotes 80a would not be JSON, and the row would test the JSON parser instead
            // of the port rule.
            if (port != QLatin1String("80a"))
                row("vmess port number " + port, vmessAt(R"("h.example")", port), false);
        }
        // An empty host, an IPv6 address without its closing bracket and a host with a blank, each
        // put through the forms in which a link can carry a server.
        for (const QString host : {"", "[::1", "a b"}) {
            const QString name = '"' + host + '"';
            row("vless host " + name, "vless://SECRET@" + host + ":443", false);
            row("trojan host " + name, "trojan://SECRET@" + host + ":443", false);
            row("hy2 host " + name, "hy2://SECRET@" + host + ":443", false);
            row("ss host " + name, "ss://" + base64("aes-128-gcm:SECRET") + '@' + host + ":8388", false);
            row("ss legacy host " + name, legacy("ss", "aes-128-gcm:SECRET", host + ":8388"), false);
            row("socks legacy host " + name, legacy("socks", "u:SECRET", host + ":1080"), false);
            row("vmess host " + name, vmessAt('"' + host + '"', "443"), false);
        }
        // A port that is no number is refused, as it is in the URI form.
        row("ss legacy body with a port that is no number", "ss://" + base64("aes-256-gcm:pw@l.example:x") + "?type=tcp", false);
        row("vmess without add", vmess(R"({"net":"tcp","id":"SECRET","port":443})"), false);

        // The two ends of the accepted range, 1 and 65535, follow, so that a rule made too strict
        // is noticed as well. An IPv6 address needs brackets in a body with host:port, but not in
        // its own vmess member.
        row("vless port 1", "vless://SECRET@h.example:1", true);
        row("vless port 65535", "vless://SECRET@h.example:65535", true);
        row("ss legacy IPv6 in brackets", legacy("ss", "aes-128-gcm:SECRET", "[::1]:8388"), true);
        row("socks legacy port 65535", legacy("socks", "u:SECRET", "h.example:65535"), true);
        row("vmess IPv6 and port text 1", vmessAt(R"("2001:db8::1")", R"("1")"), true);
        row("vmess without port", vmess(R"({"net":"tcp","id":"SECRET","add":"h.example"})"), true);
    }
    void unreachableServers()
    {
        QFETCH(QString, link);
        QFETCH(bool, accepted);
        try {
            const auto parsed = VardelVless::parseFromURL(link);
            const Json server = parsed->fullConfiguration()["outbounds"][0]["settings"];
            // Reached when the link was accepted. If it should have been refused, the failure
            // prints the server that got through.
            QVERIFY2(accepted, vless_json::compact(server).toUtf8().constData());
            QVERIFY(parsed->port() >= 1 && parsed->port() <= 65535);
            QVERIFY(!parsed->address().isEmpty());
        } catch (const VlessArgumentError &e) {
            QVERIFY2(!accepted, qPrintable(e.message()));
            QCOMPARE(e.message(), QStringLiteral("url is invalid"));
        }
    }

    // Every refusal gives the fixed text of its kind and never a crash; no
    // text repeats the link's secret.
    void badInput_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        const QString invalid = QStringLiteral("url is invalid");
        const QString config = QStringLiteral("JSON config is invalid");
        auto row = [](const char *name, const QString &text, const char *kind, const QString &message) {
            QTest::newRow(name) << text << kind << message;
        };
        // VardelVless takes only lower-case schemes, although ShareLinkUri::parse() would
        // lower-case them. The check therefore has to look at the text as written.
        row("upper-case vless", "VLESS://SECRET@h.example:443", "argument", invalid);
        row("mixed-case trojan", "Trojan://SECRET@h.example:443", "argument", invalid);
        row("upper-case vmess", "VMESS://" + base64(R"({"net":"tcp","id":"SECRET"})"), "argument", invalid);
        row("upper-case hy2", "HY2://SECRET@h.example:443", "argument", invalid);
        row("unknown scheme", "wireguard://SECRET@h.example:51820", "argument", invalid);
        row("no scheme", "SECRET", "argument", invalid);
        row("empty", "", "argument", invalid);
        row("port too large", "vless://SECRET@h.example:65536", "argument", invalid);
        row("port letters", "trojan://SECRET@h.example:44x3", "argument", invalid);
        row("port negative", "ss://SECRET@h.example:-1", "argument", invalid);
        row("unclosed IPv6", "vless://SECRET@[2001:db8::1:443", "argument", invalid);
        row("bad IPv6", "hy2://SECRET@[2001:zz8::1]:443", "argument", invalid);
        row("IPv4 in brackets", "socks://SECRET@[127.0.0.1]:1080", "argument", invalid);
        row("junk after IPv6", "vless://SECRET@[::1]x:443", "argument", invalid);
        row("blank in host", "vless://SECRET@h example:443", "argument", invalid);
        row("vmess no base64", "vmess://SECRET!!", "argument", invalid);
        // The blank is put after the fourth character. A lenient base64 decoder would skip it and
        // read the object, so decoding has to be strict.
        row("vmess base64 with a blank", "vmess://" + base64(R"({"net":"tcp","id":"SECRET"})").insert(4, ' '), "argument",
            invalid);
        // Valid base64 whose bytes are not UTF-8, because 0xFF never occurs in it. The text must
        // be refused, not repaired with replacement characters.
        row("vmess no UTF-8", "vmess://" + base64(QByteArray("{\"net\":\"tcp\",\"id\":\"SECRET\xff\"}")), "argument",
            invalid);
        row("vmess no JSON", "vmess://" + base64("SECRET"), "argument", invalid);
        row("vmess JSON list", "vmess://" + base64(R"([{"net":"tcp","id":"SECRET"}])"), "argument", invalid);
        row("vmess JSON text", "vmess://" + base64(R"("SECRET")"), "argument", invalid);
        row("vmess nested too deep",
            "vmess://" + base64("{\"net\":\"tcp\",\"id\":\"SECRET\",\"x\":" + QString(64, '[').toUtf8() + QString(64, ']').toUtf8() + "}"),
            "argument", invalid);
        row("vmess net missing", "vmess://" + base64(R"({"add":"h.example","id":"SECRET"})"), "type",
            R"(VMess member "net" must be a string)");
        row("vmess net number", "vmess://" + base64(R"({"net":5,"id":"SECRET"})"), "type",
            R"(VMess member "net" must be a string)");
        row("vmess net null", "vmess://" + base64(R"({"net":null,"id":"SECRET"})"), "type",
            R"(VMess member "net" must be a string)");
        const char *textMembers[] = {"add", "type", "host", "path", "tls", "alpn", "fp", "pcs", "vcn", "extra"};
        // One row per member that has to be a text. Apart from the "add" row these objects have no
        // address, and the type error is still the one reported, so the types are checked before
        // the server is.
        for (const char *member : textMembers)
            row(qPrintable(QStringLiteral("vmess %1 number").arg(QLatin1String(member))),
                "vmess://" + base64(QStringLiteral(R"({"net":"ws","id":"SECRET","%1":7})").arg(QLatin1String(member)).toUtf8()),
                "type", QStringLiteral(R"(VMess member "%1" must be a string)").arg(QLatin1String(member)));
        row("vmess host object", "vmess://" + base64(R"({"net":"ws","id":"SECRET","host":{"a":1}})"), "type",
            R"(VMess member "host" must be a string)");
        // Without an "@" the text is an older body, and a bad escape in its path part raises
        // FormatError. A bad escape in the host, three rows down, is reported as an invalid url
        // instead.
        row("%zz in a ss legacy body", "ss://U0VDUkVU/%zz#x", "format", "Invalid percent-encoded text");
        row("bad UTF-8 in a ss legacy body", "ss://U0VDUkVU/%ff?type=ws", "format", "Invalid percent-encoded text");
        row("%zz in a socks legacy body", "socks://U0VDUkVU/%zz", "format", "Invalid percent-encoded text");
        row("%zz in a legacy host", "ss://SECRET%zz", "argument", invalid);
        // An absent type means tcp, but one that is given and empty is refused with its own
        // exception type.
        row("empty transport type", "vless://SECRET@h.example:443?type=", "state",
            "Xray streamSettings.network must not be empty");
        row("vmess empty net", "vmess://" + base64(R"({"net":"","id":"SECRET","add":"h.example"})"), "state",
            "Xray streamSettings.network must not be empty");

        row("config not JSON", "{SECRET", "argument", config);
        row("config list of numbers", "[1,2]", "argument", config);
        row("config empty list", "[]", "argument", config);
        row("config text", R"(["SECRET"])", "argument", config);
        // Four levels of objects and lists lead to "a", and 61 more make 65.
        row("config nested 65 deep",
            R"({"outbounds":[{"protocol":"SECRET","settings":{"a":)" + QString(61, '[') + "1" + QString(61, ']') + "}}]}",
            "argument", config);
        // 4194304 opening brackets and no closing one. The depth has to be stopped while reading,
        // since a parser that calls itself for each level could run out of stack before it saw the
        // error.
        row("config 4 MiB of [", QString(4 << 20, '['), "argument", config);
        row("config nested 100000 deep", QString(100000, '[') + QString(100000, ']'), "argument", config);
        row("config without outbounds", R"({"inbounds":[{"protocol":"SECRET"}]})", "argument",
            R"(Xray config must contain an "outbounds" array)");
        row("config with empty outbounds", R"({"outbounds":[]})", "argument",
            "Xray config must contain at least one outbound");
        // The list is accepted, but its first document has an empty protocol. The message names
        // the position of the outbound and not its contents.
        row("config list with bad first document", R"([{"outbounds":[{"protocol":""}]}])", "argument",
            R"(Xray outbound at index 0 must contain "protocol")");
    }
    void badInput()
    {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QString caughtKind;
        QString caught;
        try {
            // Chooses the entry point by the first character: the configuration rows start with a
            // brace or bracket, the links do not. Both branches go on to the finished text, so a
            // refusal may come from reading or from writing.
            if (text.startsWith(QLatin1Char('{')) || text.startsWith(QLatin1Char('[')))
                XrayJsonConfig(text).getFullConfiguration();
            else
                VardelVless::parseFromURL(text)->getFullConfiguration();
        } catch (const VlessArgumentError &e) {
            caughtKind = QStringLiteral("argument");
            caught = e.message();
        } catch (const VlessTypeError &e) {
            caughtKind = QStringLiteral("type");
            caught = e.message();
        } catch (const VlessStateError &e) {
            caughtKind = QStringLiteral("state");
            caught = e.message();
        } catch (const FormatError &e) {
            caughtKind = QStringLiteral("format");
            caught = e.message();
        }
        // If nothing was thrown both texts are still empty, so an input that is wrongly accepted
        // fails here.
        QCOMPARE(caughtKind, kind);
        QCOMPARE(caught, message);
        // The samples carry the word SECRET where a credential would stand, so this catches a
        // message that quotes its input.
        QVERIFY(!caught.contains(QLatin1String("SECRET")));
    }
};

VELINOR_TEST_GUILESS(TstShareLinks)
#include "tst_share_links.moc"
