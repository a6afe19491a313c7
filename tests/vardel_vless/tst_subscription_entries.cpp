// Clash proxies and sing-box outbounds as the share links and Xray documents
// they become, written out in full.
#include "support/test_runner.h"
#include "vardel_vless/url/subscription.h"
#include "vardel_vless/url/xray_config.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QTest>

namespace {

// The proxy is a YAML flow mapping placed on one line as the sole item of `proxies`, so rows can
// split it over several C++ literals without any YAML indentation of their own.
QString clash(const QString &proxy) { return QStringLiteral("proxies:\n  - ") + proxy + QLatin1Char('\n'); }
// The text goes between the brackets unchanged, so a caller may pass several objects as long as it
// writes the commas between them, as unreadableHostAmongOthers_data does.
QString singBox(const QString &outbound) { return QStringLiteral(R"({"outbounds":[)") + outbound + QStringLiteral("]}"); }

// The share link of the body's only entry.
QString linkOf(const QString &body)
{
    const auto entries = VardelVless::parseMany(body);
    // A wrong count is returned as text, for example "<2 entries>", so the failed comparison shows
    // it. The size check also keeps front() from being called on an empty list.
    return entries.size() == 1 ? entries.front()->url() : QStringLiteral("<%1 entries>").arg(entries.size());
}

// The documents the body's entries hand to the configuration factory, each
// also accepted by it.
QStringList documentsOf(const QString &body)
{
    // The entries parseMany returns are dropped here: what counts is the text recorded by the
    // factory. An entry that becomes a share link leaves nothing in this list, so a test of such
    // entries has to use linkOf or parseMany instead.
    QStringList documents;
    VlessSubscriptionParser::parseMany(body, [&documents](const QString &text) {
        documents.append(text);
        return std::make_unique<XrayJsonConfig>(text);
    });
    return documents;
}

// Reduces a document to its first outbound, which is the one tagged "proxy"; hysteria2Document
// shows "direct" and "blackhole" coming after it. This lets the rows leave out the parts that do
// not depend on the entry.
QString proxyOutboundOf(const QString &body)
{
    const QStringList documents = documentsOf(body);
    if (documents.size() != 1)
        return QStringLiteral("<%1 documents>").arg(documents.size());
    // The outbound is decoded and written again in compact form, and the result is compared as
    // text. The order of members in an expected value therefore matters, while blanks in the
    // document would not.
    return vless_json::compact(vless_json::decode(documents.front().toUtf8())->at("outbounds").at(0));
}

// Uses standard Base64 with padding. Since the whole link is compared, the expected JSON must
// match in member order, in spacing and in its empty members too.
QString vmessLink(const char *json) { return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray(json).toBase64()); }

} // namespace

// Qt Test runs each slot once per row of the `_data` slot with the same name. Vless, trojan,
// vmess, shadowsocks and socks entries are checked through the share link they become; hysteria2,
// wireguard and http entries have no link here and are checked through the Xray document handed to
// the factory. The remaining slots check which entries are dropped, and what happens when none is
// left. Column names and types must match those given to QFETCH and QTEST.
class TstSubscriptionEntries : public QObject {
    Q_OBJECT

private slots:
    void links_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("link");
        // `reality-opts` outweighs `tls: false`, so the link says security=reality. The row also
        // fixes the order of the parameters and the escaping of the slash in spx.
        QTest::newRow("clash vless reality with tls false")
            << clash(QStringLiteral("{type: vless, name: R, server: r.example, port: 443, uuid: u1, tls: false, "
                                    "flow: xtls-rprx-vision, servername: sni.example, client-fingerprint: chrome, "
                                    "reality-opts: {public-key: PBK, short-id: ab, spider-x: /s}}"))
            << QStringLiteral("vless://u1@r.example:443?type=tcp&security=reality&flow=xtls-rprx-vision&"
                              "sni=sni.example&fp=chrome&pbk=PBK&sid=ab&spx=%2Fs#R");
        // Without a name the fragment falls back to the server, and without a network the type is
        // tcp. No sni is written, because the entry names none.
        QTest::newRow("clash vless tls true")
            << clash(QStringLiteral("{type: vless, server: t.example, port: 443, uuid: u1, tls: true}"))
            << QStringLiteral("vless://u1@t.example:443?type=tcp&security=tls#t.example");
        // A `security` text serves in place of the `tls` flag and gives the same link as the row
        // above.
        QTest::newRow("clash vless security text")
            << clash(QStringLiteral("{type: vless, server: t.example, port: 443, uuid: u1, security: tls}"))
            << QStringLiteral("vless://u1@t.example:443?type=tcp&security=tls#t.example");
        // A blank is written in two ways: as "+" in the query, so "/a b" gives %2Fa+b, and as %20
        // in the fragment. A change to one encoder must not leak into the other.
        QTest::newRow("name with a blank and query value with a blank")
            << clash(QStringLiteral("{type: vless, name: My Server, server: w.example, port: 443, uuid: u1, "
                                    "network: ws, ws-opts: {path: /a b, headers: {Host: h.example}}}"))
            << QStringLiteral("vless://u1@w.example:443?type=ws&security=none&host=h.example&path=%2Fa+b#My%20Server");
        // "VLESS" is recognised, but "WS" is not taken for "ws". Its `ws-opts` are therefore
        // passed over, the plain `host` and `path` are used, and the type keeps its capitals in
        // the link.
        QTest::newRow("upper-case type, network compared as written")
            << clash(QStringLiteral("{type: VLESS, server: w.example, port: 443, uuid: u1, network: WS, "
                                    "ws-opts: {path: /ws}, host: plain.example, path: /plain}"))
            << QStringLiteral("vless://u1@w.example:443?type=WS&security=none&host=plain.example&path=%2Fplain#w.example");
        // With no host of its own, this grpc entry repeats its servername as host, so s.example
        // appears twice in the link.
        QTest::newRow("clash grpc service name and host from servername")
            << clash(QStringLiteral("{type: vless, server: g.example, port: 443, uuid: u1, network: grpc, tls: true, "
                                    "servername: s.example, grpc-opts: {grpc-service-name: svc}}"))
            << QStringLiteral("vless://u1@g.example:443?type=grpc&security=tls&sni=s.example&host=s.example&"
                              "serviceName=svc#g.example");
        QTest::newRow("clash xhttp mode")
            << clash(QStringLiteral("{type: vless, server: x.example, port: 443, uuid: u1, network: xhttp, tls: true, "
                                    "xhttp-opts: {path: /x, host: xh.example, mode: packet-up}}"))
            << QStringLiteral("vless://u1@x.example:443?type=xhttp&security=tls&host=xh.example&path=%2Fx&"
                              "mode=packet-up#x.example");
        // The header name is matched in any case and its value moves to the host parameter. That
        // leaves no headers, and `extra` is omitted instead of being written as an empty object.
        QTest::newRow("httpupgrade with only a Host header gives no extra")
            << clash(QStringLiteral("{type: vless, server: u.example, port: 443, uuid: u1, network: httpupgrade, "
                                    "httpupgrade-opts: {path: /u, headers: {host: hu.example}}}"))
            << QStringLiteral("vless://u1@u.example:443?type=httpupgrade&security=none&host=hu.example&path=%2Fu"
                              "#u.example");
        // This row uses the other spelling of the options key. The explicit `host` wins over the
        // HOST header, whose value x disappears, and the remaining X-A header goes into `extra` as
        // percent-encoded JSON: {"headers":{"X-A":"1"}}.
        QTest::newRow("httpupgrade with a further header gives extra")
            << clash(QStringLiteral("{type: vless, server: u.example, port: 443, uuid: u1, network: httpupgrade, "
                                    "http-upgrade-opts: {host: hu.example, headers: {HOST: x, X-A: '1'}}}"))
            << QStringLiteral("vless://u1@u.example:443?type=httpupgrade&security=none&host=hu.example&"
                              "extra=%7B%22headers%22%3A%7B%22X-A%22%3A%221%22%7D%7D#u.example");
        // "websocket" becomes the link's "ws", and a path given as a list with one item is read
        // like a plain text.
        QTest::newRow("sing-box websocket path as a one-item list")
            << singBox(QStringLiteral(R"({"type":"vless","tag":"W","server":"w.example","server_port":443,"uuid":"u1",)"
                                      R"("transport":{"type":"websocket","path":["/ws"],"headers":{"Host":"h.example"}}})"))
            << QStringLiteral("vless://u1@w.example:443?type=ws&security=none&host=h.example&path=%2Fws#W");
        // An enabled `reality` object decides the security even though `tls` is enabled as well.
        // The alpn list is joined with a comma before it is escaped, so the comma shows as %2C and
        // the slash in http/1.1 as %2F.
        QTest::newRow("sing-box reality with alpn list")
            << singBox(QStringLiteral(R"({"type":"vless","tag":"R","server":"r.example","server_port":443,"uuid":"u1",)"
                                      R"("flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"s.example",)"
                                      R"("alpn":["h2","http/1.1"],"utls":{"enabled":true,"fingerprint":"chrome"},)"
                                      R"("reality":{"enabled":true,"public_key":"PBK","short_id":"ab"}}})"))
            << QStringLiteral("vless://u1@r.example:443?type=tcp&security=reality&flow=xtls-rprx-vision&sni=s.example&"
                              "alpn=h2%2Chttp%2F1.1&fp=chrome&pbk=PBK&sid=ab#R");
        // The transport "http" is called h2 in the link. Its two hosts share one parameter, joined
        // by an escaped comma.
        QTest::newRow("sing-box http transport host list joined")
            << singBox(QStringLiteral(R"({"type":"vless","server":"h.example","server_port":443,"uuid":"u1",)"
                                      R"("tls":{"enabled":true},"transport":{"type":"http","host":["a.example","b.example"],)"
                                      R"("path":"/h"}})"))
            << QStringLiteral("vless://u1@h.example:443?type=h2&security=tls&host=a.example%2Cb.example&path=%2Fh"
                              "#h.example");
        // The sing-box spelling "http_upgrade" loses its underscore. The host comes from the
        // transport itself, so the headers pass to `extra` as they are.
        QTest::newRow("sing-box httpupgrade headers without host")
            << singBox(QStringLiteral(R"({"type":"vless","server":"u.example","server_port":443,"uuid":"u1",)"
                                      R"("transport":{"type":"http_upgrade","host":"hu.example","path":"/u",)"
                                      R"("headers":{"X-A":"1"}}})"))
            << QStringLiteral("vless://u1@u.example:443?type=httpupgrade&security=none&host=hu.example&path=%2Fu&"
                              "extra=%7B%22headers%22%3A%7B%22X-A%22%3A%221%22%7D%7D#u.example");
        // A Clash trojan entry with no `tls` key has TLS on, whereas the vless rows without one
        // give security=none. The default belongs to the protocol and cannot be shared between the
        // two.
        QTest::newRow("clash trojan without tls key")
            << clash(QStringLiteral("{type: trojan, server: t.example, port: 443, password: p, sni: s.example, "
                                    "alpn: [h2, http/1.1]}"))
            << QStringLiteral("trojan://p@t.example:443?type=tcp&security=tls&sni=s.example&alpn=h2%2Chttp%2F1.1"
                              "#t.example");
        // An explicit false overrides the trojan default.
        QTest::newRow("clash trojan tls false")
            << clash(QStringLiteral("{type: trojan, server: t.example, port: 443, password: p, tls: false}"))
            << QStringLiteral("trojan://p@t.example:443?type=tcp&security=none#t.example");
        // Once the key holds a text, only "true" in some case turns TLS on. 'yes' therefore means
        // off, and does not fall back to the trojan default.
        QTest::newRow("clash trojan tls text other than true")
            << clash(QStringLiteral("{type: trojan, server: t.example, port: 443, password: p, tls: 'yes'}"))
            << QStringLiteral("trojan://p@t.example:443?type=tcp&security=none#t.example");
        QTest::newRow("sing-box trojan grpc")
            << singBox(QStringLiteral(R"({"type":"trojan","tag":"T","server":"t.example","server_port":443,)"
                                      R"("password":"p","tls":{"enabled":true,"server_name":"s.example"},)"
                                      R"("transport":{"type":"grpc","service_name":"svc"}})"))
            << QStringLiteral("trojan://p@t.example:443?type=grpc&security=tls&sni=s.example&serviceName=svc#T");
        // The password stands before the "@", so its own "@" must become %40 or the host would
        // start too early. The blank is %20 here, not the "+" used in the query.
        QTest::newRow("trojan password with reserved marks")
            << clash(QStringLiteral("{type: trojan, server: t.example, port: 443, password: 'p@ss+w=rd x'}"))
            << QStringLiteral("trojan://p%40ss%2Bw%3Drd%20x@t.example:443?type=tcp&security=tls#t.example");
        // Missing values are filled in: alterId becomes "0" and cipher becomes "auto". The port is
        // written as text, unused members stay as empty texts, and the quoted 'true' still counts
        // as TLS on.
        QTest::newRow("clash vmess defaults")
            << clash(QStringLiteral("{type: vmess, name: M, server: m.example, port: 443, uuid: u1, tls: 'true'}"))
            << vmessLink(R"({"v":"2","ps":"M","add":"m.example","port":"443","id":"u1","aid":"0","scy":"auto",)"
                         R"("net":"tcp","type":"none","host":"","path":"","tls":"tls","sni":"","fp":"","alpn":""})");
        // Inside the JSON the alpn list is joined with a bare comma, since Base64 makes
        // percent-encoding needless. The servername is kept although `tls` is empty: vmess has no
        // TLS default as trojan does.
        QTest::newRow("clash vmess ws")
            << clash(QStringLiteral("{type: vmess, server: m.example, port: 443, uuid: u1, alterId: 2, cipher: none, "
                                    "network: ws, ws-opts: {path: /v, headers: {host: h.example}}, servername: s.example, "
                                    "alpn: [h2, http/1.1]}"))
            << vmessLink(R"({"v":"2","ps":"m.example","add":"m.example","port":"443","id":"u1","aid":"2","scy":"none",)"
                         R"("net":"ws","type":"none","host":"h.example","path":"/v","tls":"","sni":"s.example","fp":"",)"
                         R"("alpn":"h2,http/1.1"})");
        // In a sing-box vmess entry `security` names the cipher and lands in "scy". The link's
        // "tls" comes from the separate `tls` object.
        QTest::newRow("sing-box vmess")
            << singBox(QStringLiteral(R"({"type":"vmess","tag":"M","server":"m.example","server_port":443,"uuid":"u1",)"
                                      R"("security":"aes-128-gcm","tls":{"enabled":true,"server_name":"s.example"}})"))
            << vmessLink(R"({"v":"2","ps":"M","add":"m.example","port":"443","id":"u1","aid":"0","scy":"aes-128-gcm",)"
                         R"("net":"tcp","type":"none","host":"","path":"","tls":"tls","sni":"s.example","fp":"","alpn":""})");
        // The user info is the Base64 of "aes-128-gcm:pw". Those 14 bytes need one "=" of padding,
        // which is kept and escaped as %3D.
        QTest::newRow("shadowsocks padded user info")
            << clash(QStringLiteral("{type: ss, server: s.example, port: 8388, cipher: aes-128-gcm, password: pw}"))
            << QStringLiteral("ss://YWVzLTEyOC1nY206cHc%3D@s.example:8388#s.example");
        QTest::newRow("sing-box shadowsocks")
            << singBox(QStringLiteral(R"({"type":"shadowsocks","tag":"S","server":"s.example","server_port":8388,)"
                                      R"("method":"aes-128-gcm","password":"pw"})"))
            << QStringLiteral("ss://YWVzLTEyOC1nY206cHc%3D@s.example:8388#S");
        // Without a username the whole user info is left out together with its "@".
        QTest::newRow("socks without username")
            << clash(QStringLiteral("{type: socks5, server: s.example, port: 1080}"))
            << QStringLiteral("socks://s.example:1080#s.example");
        // "user:pass" has 9 bytes, a multiple of three, so its Base64 needs no padding and no %3D
        // appears.
        QTest::newRow("socks with username")
            << singBox(QStringLiteral(R"({"type":"socks","tag":"K","server":"s.example","server_port":1080,)"
                                      R"("username":"user","password":"pass"})"))
            << QStringLiteral("socks://dXNlcjpwYXNz@s.example:1080#K");
        // The address needs brackets before the port, as its own colons would otherwise run into
        // the port's. In the fragment, where it stands in for the missing name, it has no brackets
        // and its colons are escaped.
        QTest::newRow("IPv6 server in brackets")
            << clash(QStringLiteral("{type: trojan, server: '2001:db8::1', port: 443, password: p}"))
            << QStringLiteral("trojan://p@[2001:db8::1]:443?type=tcp&security=tls#2001%3Adb8%3A%3A1");
    }
    void links()
    {
        QFETCH(QString, body);
        QTEST(linkOf(body), "link");
    }

    void hysteria2Document()
    {
        const QStringList documents =
            documentsOf(clash(QStringLiteral("{type: hy2, name: H, server: h.example, port: 443, password: secret}")));
        // This is the one place where a built document is compared whole, with its inbound,
        // logging, routing and extra outbounds; a change to that frame shows up here and not in
        // proxyOutbounds. The entry has no sni, so serverName repeats the server. The name H
        // becomes "remarks".
        QCOMPARE(documents,
                 QStringList{QStringLiteral(
                     R"({"remarks":"H","log":{"loglevel":"error"},"inbounds":[{"tag":"in_proxy","listen":"127.0.0.1",)"
                     R"("port":10807,"protocol":"socks","settings":{"auth":"noauth","udp":true,"userLevel":8},)"
                     R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"metadataOnly":false}}],)"
                     R"("outbounds":[{"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":"h.example",)"
                     R"("port":443},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":)"
                     R"({"serverName":"h.example"},"hysteriaSettings":{"version":2,"auth":"secret"}}},)"
                     R"({"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"AsIs"}},)"
                     R"({"tag":"blackhole","protocol":"blackhole","settings":{}}],)"
                     R"("routing":{"domainStrategy":"AsIs","rules":[],"balancers":[]}})")});
    }

    void proxyOutbounds_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("outbound");
        // The three closing braces end hysteriaSettings, streamSettings and the outbound, so the
        // text before this tail must already have closed tlsSettings.
        const QString hy2Tail = QStringLiteral(R"("hysteriaSettings":{"version":2,"auth":"a"}}})");
        // `auth` is accepted in place of `password`, and the alpn text is split at its comma into
        // a list. The idle timeout belongs to hysteriaSettings, not tlsSettings, which is why this
        // row cannot use hy2Tail. `skip-cert-verify` leaves no trace in the outbound.
        QTest::newRow("hysteria2 alpn as text")
            << clash(QStringLiteral("{type: hysteria2, server: h.example, port: 443, auth: a, alpn: 'h3,h2', "
                                    "sni: s.example, client-fingerprint: chrome, pinned-peer-cert-sha256: AB, "
                                    "vcn: v.example, udp-idle-timeout: 60, skip-cert-verify: true}"))
            << QStringLiteral(R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":"h.example",)"
                              R"("port":443},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":)"
                              R"({"serverName":"s.example","alpn":["h3","h2"],"fingerprint":"chrome",)"
                              R"("pinnedPeerCertSha256":"AB","verifyPeerCertByName":"v.example"},)"
                              R"("hysteriaSettings":{"version":2,"auth":"a","udpIdleTimeout":60}}})");
        // The list is copied as it stands, `insecure` is not carried over, and serverName falls
        // back to the server because no server_name is given.
        QTest::newRow("hysteria2 alpn as list, sing-box")
            << singBox(QStringLiteral(R"({"type":"hysteria2","server":"h.example","server_port":443,"password":"a",)"
                                      R"("tls":{"enabled":true,"alpn":["h3","h2"],"insecure":true}})"))
            << QStringLiteral(R"({"tag":"proxy","protocol":"hysteria","settings":{"version":2,"address":"h.example",)"
                              R"("port":443},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":)"
                              R"({"serverName":"h.example","alpn":["h3","h2"]},)")
                   + hy2Tail;

        // Ends in a comma after secretKey, so whatever follows must begin with a further member of
        // the settings.
        const QString wgHead = QStringLiteral(R"({"tag":"proxy","protocol":"wireguard","settings":{"secretKey":"PRIV",)");
        // `ip` and `ipv6` are gathered into one address list in that order, without a prefix
        // length being added. The reserved numbers 1, 2, 3 are taken as three bytes, and 01 02 03
        // in Base64 is "AQID". The strategy name is translated from prefer-ipv4 to ForceIPv4v6.
        QTest::newRow("wireguard clash with ip, ipv6 and list reserved")
            << clash(QStringLiteral("{type: wireguard, name: W, server: w.example, port: 51820, private-key: PRIV, "
                                    "public-key: PUB, ip: 10.0.0.2, ipv6: 'fd00::2', reserved: [1, 2, 3], mtu: 1280, "
                                    "pre-shared-key: PSK, persistent-keepalive: 25, allowed-ips: ['0.0.0.0/0', '::/0'], "
                                    "domain-strategy: prefer-ipv4, no-kernel-tun: true}"))
            << wgHead
                   + QStringLiteral(R"("address":["10.0.0.2","fd00::2"],"peers":[{"publicKey":"PUB","endpoint":)"
                                    R"("w.example:51820","preSharedKey":"PSK","keepAlive":25,"allowedIPs":)"
                                    R"(["0.0.0.0/0","::/0"]}],"mtu":1280,"reserved":"AQID","domainStrategy":)"
                                    R"("ForceIPv4v6","noKernelTun":true}})");
        // Closes the peers list but not the settings. A row adds either a `reserved` member or
        // just the two braces that end the settings and the outbound.
        const QString wgPeer = QStringLiteral(R"("peers":[{"publicKey":"PUB","endpoint":"w.example:51820"}])");
        // The argument goes into the YAML as written, so the caller chooses its type: "'1,2,3'" is
        // a text and "[1, 2, 300]" a list. The entry has no ip, and no `address` member is
        // expected.
        auto wg = [](const char *reserved) {
            return clash(QStringLiteral("{type: wireguard, server: w.example, port: 51820, private-key: PRIV, "
                                        "public-key: PUB, reserved: %1}")
                             .arg(QLatin1String(reserved)));
        };
        // Three numbers separated by commas in a text are read as bytes, giving the same "AQID" as
        // the list does.
        QTest::newRow("reserved text 1,2,3") << wg("'1,2,3'") << wgHead + wgPeer + QStringLiteral(R"(,"reserved":"AQID"}})");
        // A text that is no list of three numbers passes through unchanged, since it may already
        // be in its final form.
        QTest::newRow("reserved text 1 2") << wg("'1 2'") << wgHead + wgPeer + QStringLiteral(R"(,"reserved":"1 2"}})");
        // 300 does not fit in a byte. A list has no text to fall back on, so the member is dropped
        // while the entry itself stays.
        QTest::newRow("reserved list with 300") << wg("[1, 2, 300]") << wgHead + wgPeer + QStringLiteral("}}");
        // The same number inside a text leads to the other outcome: the text is kept as written,
        // blanks included.
        QTest::newRow("reserved text with 300")
            << wg("'1, 2, 300'") << wgHead + wgPeer + QStringLiteral(R"(,"reserved":"1, 2, 300"}})");
        // `local_address` is split at the comma and trimmed, and the keepalive text "15" becomes a
        // number. UseIP is already an Xray name and is not translated. The IPv6 server gets
        // brackets in the endpoint so that its port can be told apart.
        QTest::newRow("wireguard sing-box, UseIP stays, IPv6 endpoint")
            << singBox(QStringLiteral(R"({"type":"wireguard","server":"2001:db8::1","server_port":51820,)"
                                      R"("private_key":"PRIV","peer_public_key":"PUB","local_address":"10.0.0.2/32, fd00::2/128",)"
                                      R"("domain_strategy":"UseIP","persistent_keepalive_interval":"15"})"))
            << wgHead
                   + QStringLiteral(R"("address":["10.0.0.2/32","fd00::2/128"],"peers":[{"publicKey":"PUB",)"
                                    R"("endpoint":"[2001:db8::1]:51820","keepAlive":15}],"domainStrategy":"UseIP"}})");

        // Ends the outbound, so it must be the last piece of an expected text. Its serverName is
        // the proxy's own address, as neither row using it sets an sni.
        const QString tlsStream = QStringLiteral(
            R"("streamSettings":{"network":"raw","security":"tls","tlsSettings":{"serverName":"p.example"}}})");
        // The type https alone turns TLS on, and the credentials are renamed to `user` and `pass`.
        QTest::newRow("clash https proxy")
            << clash(QStringLiteral("{type: https, server: p.example, port: 443, username: u, password: p}"))
            << QStringLiteral(R"({"tag":"proxy","protocol":"http","settings":{"address":"p.example","port":443,)"
                              R"("user":"u","pass":"p"},)")
                   + tlsStream;
        // An http entry with `tls: true` gets the same stream settings as https. Headers with an
        // empty or null value are dropped; since none remains, no `headers` member is written.
        QTest::newRow("clash http proxy with tls true and empty headers")
            << clash(QStringLiteral("{type: http, server: p.example, port: 443, tls: true, headers: {X-A: '', X-B: ~}}"))
            << QStringLiteral(R"({"tag":"proxy","protocol":"http","settings":{"address":"p.example","port":443},)")
                   + tlsStream;
        // Without TLS there are no streamSettings at all, and the headers sit within the settings.
        QTest::newRow("sing-box http proxy with headers")
            << singBox(QStringLiteral(R"({"type":"http","server":"p.example","server_port":8080,)"
                                      R"("headers":{"X-A":"1"}})"))
            << QStringLiteral(R"({"tag":"proxy","protocol":"http","settings":{"address":"p.example","port":8080,)"
                              R"("headers":{"X-A":"1"}}})");
    }
    void proxyOutbounds()
    {
        QFETCH(QString, body);
        QTEST(proxyOutboundOf(body), "outbound");
    }

    // Entries that give no document are skipped; with nothing else left the
    // whole body is refused.
    void skippedEntries_data()
    {
        QTest::addColumn<QString>("body");
        // An http proxy entry that asks for a path gives no document, instead of one with the path
        // left out. The next row puts the same path under `http-opts`.
        QTest::newRow("http proxy with a path")
            << clash(QStringLiteral("{type: http, server: p.example, port: 8080, path: /proxy}"));
        QTest::newRow("http proxy with an options path")
            << clash(QStringLiteral("{type: http, server: p.example, port: 8080, http-opts: {path: /proxy}}"));
        // Server, port and public key are present, so the missing private key is what rules this
        // entry out.
        QTest::newRow("wireguard without private key")
            << clash(QStringLiteral("{type: wireguard, server: w.example, port: 51820, public-key: PUB}"));
        QTest::newRow("hysteria2 without password")
            << singBox(QStringLiteral(R"({"type":"hysteria2","server":"h.example","server_port":443})"));

        // A server no peer can be reached at.
        const QString clashEntries[] = {
            QStringLiteral("{type: http, server: %1, port: %2}"),
            QStringLiteral("{type: hysteria2, server: %1, port: %2, password: SECRET}"),
            QStringLiteral("{type: wireguard, server: %1, port: %2, private-key: PRIV, public-key: PUB, ip: 10.0.0.2}"),
            QStringLiteral("{type: vless, server: %1, port: %2, uuid: SECRET}"),
            QStringLiteral("{type: ss, server: %1, port: %2, cipher: aes-128-gcm, password: SECRET}"),
        };
        // The placeholder for the host has no quotes around it, so the value must bring its own:
        // jsonText adds them to hosts, and the port "80a" carries them in the list below.
        const QString singBoxEntries[] = {
            QStringLiteral(R"({"type":"http","server":%1,"server_port":%2})"),
            QStringLiteral(R"({"type":"trojan","server":%1,"server_port":%2,"password":"SECRET"})"),
        };
        // Without the quotes YAML would read an empty host as null and "[::1" as the start of a
        // list, and the row would no longer test the host check.
        const auto yamlText = [](const QString &text) { return '\'' + text + '\''; };
        const auto jsonText = [](const QString &text) { return '"' + text + '"'; };
        for (const QString &entry : clashEntries) {
            // Takes the type for the row name from the first field: "{type: http" without its
            // first 7 characters is "http". The type must therefore stay first in each Clash
            // template.
            const QString type = entry.section(QLatin1Char(','), 0, 0).mid(7);
            // 0 and 65536 lie just outside the usable ports 1 to 65535, and '80a' begins with
            // digits but is no number.
            for (const char *port : {"-1", "0", "65536", "99999", "'80a'"})
                QTest::newRow(qPrintable("clash " + type + " port " + port)) << clash(entry.arg("p.example", port));
            for (const char *host : {"", "[::1", "a b"})
                QTest::newRow(qPrintable("clash " + type + " host \"" + host + '"'))
                    << clash(entry.arg(yamlText(host), "443"));
        }
        for (const QString &entry : singBoxEntries) {
            // Does the same for JSON: 9 characters come before the name in {"type":"http", and
            // chopped(1) removes the closing quote.
            const QString type = entry.section(QLatin1Char(','), 0, 0).mid(9).chopped(1);
            for (const char *port : {"-1", "0", "65536", "99999", "\"80a\""})
                QTest::newRow(qPrintable("sing-box " + type + " port " + port))
                    << singBox(entry.arg(jsonText("p.example"), port));
            for (const char *host : {"", "[::1", "a b"})
                QTest::newRow(qPrintable("sing-box " + type + " host \"" + host + '"'))
                    << singBox(entry.arg(jsonText(host), "443"));
        }
    }
    void skippedEntries()
    {
        QFETCH(QString, body);
        // An exception of another type is not caught here and so fails the row. The message is
        // compared exactly, which also shows that it repeats nothing of the entry, such as the
        // credentials written as SECRET.
        try {
            documentsOf(body);
            QFAIL("no error");
        } catch (const VlessArgumentError &e) {
            QCOMPARE(e.message(), QStringLiteral("subscription is invalid or unsupported"));
        }
    }

    // A server that the link reader would refuse is refused here too, by the
    // same host rule: the entry is skipped and the good one beside it read.
    void unreadableHostAmongOthers_data()
    {
        QTest::addColumn<QString>("body");
        const QString hosts[] = {
            QStringLiteral("a|b"), QStringLiteral("a^b"), QStringLiteral("a`b"), QStringLiteral("a{b"),
            QStringLiteral("a}b"), QStringLiteral("a\u0080b"), QStringLiteral("a\u009Fb"), QStringLiteral("::1\u0000"),
            QStringLiteral(" ::1"), QStringLiteral("::1 "), QStringLiteral("::1%x#y"), QStringLiteral("fe80::1%eth0"),
            QStringLiteral("[fe80::1%eth0]"),
        };
        // The type must remain the second field in these templates and in the sing-box ones below,
        // because the row names are cut from there.
        const QString clashEntries[] = {
            QStringLiteral("{name: bad, type: vless, server: %1, port: 443, uuid: SECRET}"),
            QStringLiteral("{name: bad, type: trojan, server: %1, port: 443, password: SECRET}"),
            QStringLiteral("{name: bad, type: ss, server: %1, port: 443, cipher: aes-128-gcm, password: SECRET}"),
            QStringLiteral("{name: bad, type: socks5, server: %1, port: 1080}"),
            QStringLiteral("{name: bad, type: vmess, server: %1, port: 443, uuid: SECRET}"),
        };
        const QString singBoxEntries[] = {
            QStringLiteral(R"({"tag":"bad","type":"vless","server":%1,"server_port":443,"uuid":"SECRET"})"),
            QStringLiteral(R"({"tag":"bad","type":"socks","server":%1,"server_port":1080})"),
            QStringLiteral(R"({"tag":"bad","type":"shadowsocks","server":%1,"server_port":443,"method":"aes-128-gcm","password":"S"})"),
        };
        // Both quote every host as a JSON text does (YAML reads "\u0000" and "\u0080" too).
        const auto quoted = [](const QString &host) {
            QString out = QStringLiteral("\"");
            for (QChar c : host)
                out += c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0)
                    ? QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'))
                    : QString(c);
            return out + QLatin1Char('"');
        };
        for (const QString &host : hosts) {
            // The escaped form is also used in the row name, where a raw null character would end
            // the C string early.
            const QString shown = quoted(host);
            // Section 1 of the template is " type: vless", and mid(6) leaves " vless" with the
            // blank that separates it from "clash". The body is put together here because clash()
            // has room for a single entry, while this test needs the good one after the bad one.
            for (const QString &entry : clashEntries)
                QTest::newRow(qPrintable("clash" + entry.section(QLatin1Char(','), 1, 1).mid(6) + ' ' + shown))
                    << QStringLiteral("proxies:\n  - ") + entry.arg(quoted(host))
                        + QStringLiteral("\n  - {name: good, type: trojan, server: good.example, port: 443, password: P}\n");
            // The good entry starts with its own comma, since singBox() only adds the brackets.
            // With three templates here and five above, the 13 hosts make 104 rows.
            for (const QString &entry : singBoxEntries)
                QTest::newRow(qPrintable("sing-box " + entry.section(QLatin1Char(','), 1, 1).mid(8).chopped(1) + ' ' + shown))
                    << singBox(entry.arg(quoted(host))
                               + QStringLiteral(R"(,{"tag":"good","type":"trojan","server":"good.example","server_port":443,"password":"P"})"));
        }
    }
    void unreadableHostAmongOthers()
    {
        QFETCH(QString, body);
        try {
            const auto entries = VardelVless::parseMany(body);
            // The count is checked before front() is used; QCOMPARE leaves the slot when it fails.
            QCOMPARE(entries.size(), size_t(1));
            QCOMPARE(entries.front()->address(), QStringLiteral("good.example"));
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
    }

    // An entry with an unusable server is skipped; the usable ones around it stay.
    void unusableServerAmongOthers()
    {
        // Three entries fail for different reasons: a has a port above 65535, c has port 0, and d
        // has a blank in its host. The good entry b stands between them, so neither a bad entry
        // before it nor one after it may end the parse.
        const QString body = QStringLiteral("proxies:\n"
                                            "  - {name: a, type: http, server: a.example, port: 70000}\n"
                                            "  - {name: b, type: http, server: b.example, port: 8080}\n"
                                            "  - {name: c, type: vless, server: c.example, port: 0, uuid: SECRET}\n"
                                            "  - {name: d, type: hysteria2, server: 'd example', port: 443, password: SECRET}\n");
        const QStringList documents = documentsOf(body);
        QCOMPARE(documents.size(), 1);
        // Checking for b's address and port side by side is enough to tell which entry the
        // document came from; its full form is covered by proxyOutbounds.
        QVERIFY2(documents.front().contains(QStringLiteral(R"("address":"b.example","port":8080)")),
                 qPrintable(documents.front()));
    }
};

// The class is defined in a .cpp file, so the moc output for Q_OBJECT has to be included after it,
// at the end.
VELINOR_TEST_GUILESS(TstSubscriptionEntries)
#include "tst_subscription_entries.moc"
