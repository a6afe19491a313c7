// Clash proxies and sing-box outbounds carried through their share links: the
// outbound read back from the link keeps the entry's fields, and v2ray (4.34)
// accepts the documents of the shapes it knows (not Reality, gRPC, XHTTP or
// HTTPUpgrade).
#include "support/test_runner.h"
#include "support/v2ray_check.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QTest>

namespace {

// Goes into each VLESS and VMess entry and, through vnext(), into the leaves expected back, so
// input and expectation can't drift apart.
const QString uuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");
// Holds characters with a meaning of their own in a link (@, +, = and a blank), so a link that
// fails to escape one of them gives back another password. It must stay free of quotes and
// backslashes, since it is pasted unescaped into YAML and JSON, and of "|", which separates the
// expected leaves.
const QString password = QStringLiteral("p@ss+w=rd x");

// Every leaf of a document as "path=value", list items by index.
void collectLeaves(const Json &value, const QString &path, QStringList &out)
{
    // An empty object or array adds nothing to the list, since only scalars reach the last branch.
    // Keys are not escaped, so a key holding a dot looks like two levels.
    if (value.is_object()) {
        // The root is called with an empty path, and the test here keeps the first key from
        // getting a leading dot: "settings", not ".settings".
        for (const auto &[key, member] : value.items())
            collectLeaves(member, path.isEmpty() ? QString::fromStdString(key) : path + QLatin1Char('.') + QString::fromStdString(key), out);
    } else if (value.is_array()) {
        // The index becomes a path step of its own: ["h2","http/1.1"] under "tlsSettings.alpn"
        // gives "tlsSettings.alpn.0=h2" and "tlsSettings.alpn.1=http/1.1". List order is therefore
        // part of what a comparison sees.
        for (size_t i = 0; i < value.size(); ++i)
            collectLeaves(value[i], path + QLatin1Char('.') + QString::number(i), out);
    } else {
        out.append(path + QLatin1Char('=') + vless_json::textForm(value));
    }
}

// Expected leaves shared by the VLESS and VMess rows, which both keep their server under
// settings.vnext. The result has no trailing "|", so whatever a row appends must start with one.
QString vnext(const QString &address, int port)
{
    // Each arg() call fills the lowest marker still left, so the order of the calls has to be
    // address, port, uuid.
    return QStringLiteral("settings.vnext.0.address=%1|settings.vnext.0.port=%2|settings.vnext.0.users.0.id=%3")
        .arg(address)
        .arg(port)
        .arg(uuid);
}

} // namespace

// Each row takes one path: the subscription body is parsed, its entry is turned into a link, the
// link is parsed again, and the outbound of that second object is flattened and searched for the
// expected leaves. Rows marked as known to v2ray go on to have the full configuration of the first
// object tested by the program itself.
class TstSubscriptionRoundtrip : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this slot with entries() by the _data suffix and runs entries() once for each
    // row added here.
    void entries_data()
    {
        // The columns must exist before the first row. Their order is the order of the << values
        // in both(), and their names are what QFETCH looks up.
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected"); // leaves joined by "|"
        QTest::addColumn<bool>("v2rayKnows");
        // Adds two rows per call, one for each input format, with a single expected list. A leaf
        // may be listed only if both formats lead to it; a field that just one of them carries
        // needs a check of its own in entries().
        auto both = [](const char *name, const QString &clashProxy, const QString &singBoxOutbound,
                       const QString &expected, bool v2rayKnows) {
            // Wraps the flow mapping as the only item of a proxies list, so parseMany() must
            // return exactly one entry.
            QTest::addRow("clash %s", name) << QStringLiteral("proxies:\n  - ") + clashProxy + QLatin1Char('\n')
                                            << expected << v2rayKnows;
            QTest::addRow("sing-box %s", name)
                << QStringLiteral(R"({"outbounds":[)") + singBoxOutbound + QStringLiteral("]}") << expected
                << v2rayKnows;
        };
        const QString pbk = QStringLiteral("Zl0S2kqDw0xh8m6E1tB2yQ4oP9vR3uW7aC5dF0gH1jI");
        // Both inputs switch TLS on as well, yet the expected security is "reality": the Reality
        // options take precedence over plain TLS. The fields then sit under realitySettings, the
        // server name included.
        both("vless reality",
             QStringLiteral("{name: r, type: vless, server: r.example, port: 443, uuid: %1, network: tcp, tls: true, "
                            "flow: xtls-rprx-vision, servername: www.example.com, client-fingerprint: chrome, "
                            "reality-opts: {public-key: %2, short-id: 6ba85179}}")
                 .arg(uuid, pbk),
             QStringLiteral(R"({"tag":"r","type":"vless","server":"r.example","server_port":443,"uuid":"%1",)"
                            R"("flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"www.example.com",)"
                            R"("utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,)"
                            R"("public_key":"%2","short_id":"6ba85179"}}})")
                 .arg(uuid, pbk),
             vnext(QStringLiteral("r.example"), 443)
                 + QStringLiteral("|settings.vnext.0.users.0.flow=xtls-rprx-vision|streamSettings.network=tcp|"
                                  "streamSettings.security=reality|streamSettings.realitySettings.serverName=www.example.com|"
                                  "streamSettings.realitySettings.fingerprint=chrome|streamSettings.realitySettings.publicKey=%1|"
                                  "streamSettings.realitySettings.shortId=6ba85179")
                       .arg(pbk),
             false);
        // Only the sing-box text has an alpn list, so it is left out of the shared leaves and
        // compared separately in entries(). That text also calls the transport "websocket", which
        // has to come out as "ws".
        both("vless ws tls with alpn",
             QStringLiteral("{name: w, type: vless, server: w.example, port: 443, uuid: %1, network: ws, tls: true, "
                            "servername: w.example, ws-opts: {path: /ws, headers: {Host: cdn.example}}}")
                 .arg(uuid),
             QStringLiteral(R"({"tag":"w","type":"vless","server":"w.example","server_port":443,"uuid":"%1",)"
                            R"("tls":{"enabled":true,"server_name":"w.example","alpn":["h2","http/1.1"]},)"
                            R"("transport":{"type":"websocket","path":"/ws","headers":{"Host":"cdn.example"}}})")
                 .arg(uuid),
             vnext(QStringLiteral("w.example"), 443)
                 + QStringLiteral("|streamSettings.network=ws|streamSettings.security=tls|"
                                  "streamSettings.tlsSettings.serverName=w.example|streamSettings.wsSettings.path=/ws|"
                                  "streamSettings.wsSettings.headers.Host=cdn.example"),
             true);
        both("vless grpc",
             QStringLiteral("{name: g, type: vless, server: g.example, port: 443, uuid: %1, network: grpc, tls: true, "
                            "servername: g.example, grpc-opts: {grpc-service-name: svc}}")
                 .arg(uuid),
             QStringLiteral(R"({"tag":"g","type":"vless","server":"g.example","server_port":443,"uuid":"%1",)"
                            R"("tls":{"enabled":true,"server_name":"g.example"},)"
                            R"("transport":{"type":"grpc","service_name":"svc"}})")
                 .arg(uuid),
             vnext(QStringLiteral("g.example"), 443)
                 + QStringLiteral("|streamSettings.network=grpc|streamSettings.security=tls|"
                                  "streamSettings.tlsSettings.serverName=g.example|"
                                  "streamSettings.grpcSettings.serviceName=svc"),
             false); // gRPC came after 4.34
        // The host is a plain field of the transport here, not a Host header as in the WebSocket
        // rows, and is expected directly under xhttpSettings.
        both("vless xhttp",
             QStringLiteral("{name: x, type: vless, server: x.example, port: 443, uuid: %1, network: xhttp, tls: true, "
                            "servername: x.example, xhttp-opts: {path: /xh, host: cdn.example, mode: packet-up}}")
                 .arg(uuid),
             QStringLiteral(R"({"tag":"x","type":"vless","server":"x.example","server_port":443,"uuid":"%1",)"
                            R"("tls":{"enabled":true,"server_name":"x.example"},)"
                            R"("transport":{"type":"xhttp","path":"/xh","host":"cdn.example","mode":"packet-up"}})")
                 .arg(uuid),
             vnext(QStringLiteral("x.example"), 443)
                 + QStringLiteral("|streamSettings.network=xhttp|streamSettings.security=tls|"
                                  "streamSettings.tlsSettings.serverName=x.example|streamSettings.xhttpSettings.host=cdn.example|"
                                  "streamSettings.xhttpSettings.path=/xh|streamSettings.xhttpSettings.mode=packet-up"),
             false);
        // Neither input mentions TLS, so this row covers the unencrypted case: security has to
        // read "none".
        both("vless httpupgrade",
             QStringLiteral("{name: u, type: vless, server: u.example, port: 80, uuid: %1, network: httpupgrade, "
                            "httpupgrade-opts: {path: /up, host: up.example}}")
                 .arg(uuid),
             QStringLiteral(R"({"tag":"u","type":"vless","server":"u.example","server_port":80,"uuid":"%1",)"
                            R"("transport":{"type":"httpupgrade","path":"/up","host":"up.example"}})")
                 .arg(uuid),
             vnext(QStringLiteral("u.example"), 80)
                 + QStringLiteral("|streamSettings.network=httpupgrade|streamSettings.security=none|"
                                  "streamSettings.httpupgradeSettings.path=/up|streamSettings.httpupgradeSettings.host=up.example"),
             false);
        // The protocol leaf is listed because the vnext leaves are the same as for VLESS; without
        // it, an entry read back as VLESS would still match.
        both("vmess ws tls",
             QStringLiteral("{name: m, type: vmess, server: m.example, port: 443, uuid: %1, tls: true, network: ws, "
                            "servername: m.example, ws-opts: {path: /vm, headers: {Host: cdn.example}}}")
                 .arg(uuid),
             QStringLiteral(R"({"tag":"m","type":"vmess","server":"m.example","server_port":443,"uuid":"%1",)"
                            R"("tls":{"enabled":true,"server_name":"m.example"},)"
                            R"("transport":{"type":"websocket","path":"/vm","headers":{"Host":"cdn.example"}}})")
                 .arg(uuid),
             vnext(QStringLiteral("m.example"), 443)
                 + QStringLiteral("|protocol=vmess|streamSettings.network=ws|streamSettings.security=tls|"
                                  "streamSettings.tlsSettings.serverName=m.example|streamSettings.wsSettings.path=/vm|"
                                  "streamSettings.wsSettings.headers.Host=cdn.example"),
             true);
        // The Clash text has no tls key and names the server in sni instead of servername, yet TLS
        // is expected, as for the sing-box text that enables it explicitly.
        both("trojan ws with a password holding @ + = and a blank",
             QStringLiteral("{name: t, type: trojan, server: t.example, port: 443, password: '%1', sni: t.example, "
                            "network: ws, ws-opts: {path: /t, headers: {Host: th.example}}}")
                 .arg(password),
             QStringLiteral(R"({"tag":"t","type":"trojan","server":"t.example","server_port":443,"password":"%1",)"
                            R"("tls":{"enabled":true,"server_name":"t.example"},)"
                            R"("transport":{"type":"websocket","path":"/t","headers":{"Host":"th.example"}}})")
                 .arg(password),
             QStringLiteral("protocol=trojan|settings.servers.0.address=t.example|settings.servers.0.port=443|"
                            "settings.servers.0.password=%1|streamSettings.network=ws|streamSettings.security=tls|"
                            "streamSettings.tlsSettings.serverName=t.example|streamSettings.wsSettings.path=/t|"
                            "streamSettings.wsSettings.headers.Host=th.example")
                 .arg(password),
             true);
        // The address holds colons, which also separate host and port in a link. It has to come
        // back whole and without brackets, with 8388 still read as the port.
        both("shadowsocks on an IPv6 server",
             QStringLiteral("{name: s, type: ss, server: '2001:db8::1', port: 8388, cipher: aes-128-gcm, password: '%1'}")
                 .arg(password),
             QStringLiteral(R"({"tag":"s","type":"shadowsocks","server":"2001:db8::1","server_port":8388,)"
                            R"("method":"aes-128-gcm","password":"%1"})")
                 .arg(password),
             QStringLiteral("protocol=shadowsocks|settings.servers.0.address=2001:db8::1|settings.servers.0.port=8388|"
                            "settings.servers.0.method=aes-128-gcm|settings.servers.0.password=%1")
                 .arg(password),
             true);
        both("socks without a user", QStringLiteral("{name: k, type: socks5, server: s.example, port: 1080}"),
             QStringLiteral(R"({"tag":"k","type":"socks","server":"s.example","server_port":1080})"),
             QStringLiteral("protocol=socks|settings.servers.0.address=s.example|settings.servers.0.port=1080"), true);
        // The credentials are expected as one item of a users list inside the server, under the
        // names user and pass instead of username and password.
        both("socks with a user",
             QStringLiteral("{name: k, type: socks5, server: s.example, port: 1080, username: user, password: '%1'}")
                 .arg(password),
             QStringLiteral(R"({"tag":"k","type":"socks","server":"s.example","server_port":1080,"username":"user",)"
                            R"("password":"%1"})")
                 .arg(password),
             QStringLiteral("protocol=socks|settings.servers.0.address=s.example|settings.servers.0.port=1080|"
                            "settings.servers.0.users.0.user=user|settings.servers.0.users.0.pass=%1")
                 .arg(password),
             true);
    }
    void entries()
    {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QFETCH(bool, v2rayKnows);
        const auto parsed = VardelVless::parseMany(body);
        // Guards the front() calls below: QCOMPARE leaves the function on a mismatch, so an empty
        // result never reaches them.
        QCOMPARE(parsed.size(), size_t(1));
        // The link alone, read again, gives the same outbound.
        const auto reread = VardelVless::parseFromURL(parsed.front()->url());
        QStringList leaves;
        collectLeaves(reread->outbound1(), QString(), leaves);
        // Each expected leaf must equal a whole entry of the list, so "port=80" is not satisfied
        // by "port=8080". The check goes one way: leaves of the outbound that a row doesn't list
        // are ignored.
        for (const QString &leaf : expected.split(QLatin1Char('|')))
            QVERIFY2(leaves.contains(leaf), qPrintable(leaf + QStringLiteral(" not in ") + leaves.join(QLatin1Char(' '))));
        // filter() keeps the document order, so the joined text also fixes the order of the
        // protocols, h2 before http/1.1.
        const QString alpn = leaves.filter(QStringLiteral("alpn.")).join(QLatin1Char(','));
        if (body.contains(QLatin1String("alpn")))
            QCOMPARE(alpn, QStringLiteral("streamSettings.tlsSettings.alpn.0=h2,streamSettings.tlsSettings.alpn.1=http/1.1"));
        // Returning before the lookup of the program lets these rows pass on a machine without
        // v2ray.
        if (!v2rayKnows)
            return;

        // A missing program fails the row instead of skipping it, so the check can't drop out
        // unnoticed.
        QVERIFY2(!v2ray_check::executable().isEmpty(), "v2ray is not installed (scripts/deps.sh installs it)");
        // The configuration comes from the entry as first parsed, not from the one reread from its
        // link; the link was covered by the leaves above.
        const auto result =
            v2ray_check::test(v2ray_check::withoutQuicSniffing(parsed.front()->fullConfiguration()));
        QVERIFY2(result.ok, result.output.constData());
    }
};

// The moc include has to follow because the Q_OBJECT class is defined in this .cpp; it supplies
// the meta-object through which Qt Test finds the slots.
VELINOR_TEST_GUILESS(TstSubscriptionRoundtrip)
#include "tst_subscription_roundtrip.moc"
