/*
 * Pins down which proxy link runs for a server entry. Some tests call VpnService's static scoring,
 * search and parsing functions on single links; others pass an entry and the connect's links to
 * _decideWhatRuns and inspect the record it returns, down to the outbound for the engine and the
 * message for the user. Tests of imported entries go through VpnServer::useSubscriptionLinks,
 * which changes what VpnServer::defaults() returns for the whole process, so they clear it again.
 * The last tests cover the automatic entry's confirmed server and the saved selection.
 */
#include "core/clock.h"
#include "models/link_kinds.h"
#include "models/vpn_server.h"
#include "platform/preference_store.h"
#include "services/auto_route_selection.h"
#include "services/external_connection_service.h"
#include "services/vpn_selection_state.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"

#include <QTest>

using namespace vpn_test;

// Both types are used as data columns below, which QTest can carry only for types known to the
// meta-type system.
Q_DECLARE_METATYPE(VpnServer)
Q_DECLARE_METATYPE(VpnStatus)

namespace {

const QString kTcpReality = QString::fromLatin1(VpnServer::kTagTcpReality);

// Name, flag and protocol are the same for each entry made here, so results depend on the tag, the
// US mark, the endpoint, the transport and the profile selector. A field left at nullopt means
// that the entry doesn't name it, and links are then not compared on it.
VpnServer entry(const QString &tag, bool isUs = false, std::optional<QString> host = std::nullopt,
                std::optional<int> port = std::nullopt, std::optional<QString> transport = std::nullopt,
                const QString &selector = QString())
{
    return VpnServer(QStringLiteral("Entry"), QString(), QString(), tag, isUs, host, port, transport, selector);
}

// The automatic entry is known by its tag alone. Without host, port or selector it ties the search
// to no endpoint.
VpnServer automatic() { return entry(QString::fromLatin1(VpnServer::kTagMobileRescue)); }

// The extra text is appended as it stands, so it must begin with "&" or "#". It replaces the
// default path, and since the last of a repeated parameter counts, it can also override the type
// given here, as "&type=httpupgrade" does in the automatic scores.
QString ws(const QString &host, int port, const QString &extra = QStringLiteral("&path=%2Fws"))
{
    return vless(host, port, QStringLiteral("type=ws&security=tls&sni=ws.example") + extra);
}

// Key and short id stay in the link even when the security is tls or none, so links made here for
// one endpoint differ in nothing but the security.
QString grpc(const QString &host, int port, const QString &security = QStringLiteral("reality"))
{
    return vless(host, port,
                 QStringLiteral("type=grpc&security=%1&serviceName=grpc&pbk=%2&sid=ab").arg(security, kRealityKey));
}

QString cdnLab(const QString &host) { return ws(host, 443, QStringLiteral("&path=%2Fvless-cdn")); }
QString hy2(const QString &host) { return QStringLiteral("hy2://secret@%1:8443?sni=hy.example").arg(host); }

// "(scheme host:port)" of each link, for readable comparisons.
QStringList described(const QStringList &links)
{
    // Links that differ only in label, client id or query look alike in this form. Tests that must
    // tell such links apart compare the full text instead.
    QStringList out;
    for (const QString &link : links)
        out << VpnService::_describeProxyLink(link);
    return out;
}

// Quarantines the keys through the stored preference, as a restart would.
void quarantine(VpnService &service, const QStringList &keys)
{
    QStringList entries;
    // One hour ahead in microseconds. The LL suffix matters: 3600 * 1000 * 1000 is 3,600,000,000,
    // which is more than a 32-bit int can hold.
    const qint64 expiry = Clock::nowMicros() + 3600LL * 1000 * 1000;
    for (const QString &key : keys)
        entries << key + QLatin1Char('|') + Clock::isoLocal(expiry);
    // A stored entry reads "host:port|expiry in local ISO time". The list is replaced as a whole,
    // so a second call doesn't add to the first, and the service sees it only after the load that
    // follows.
    PreferenceStore::instance().setStringList(QLatin1String(VpnService::kDegradedEndpointsKey), entries);
    awaitValue(service._loadDegradedProxyEndpoints());
}

// The parameter is taken by value on purpose: it then lives in the coroutine's own frame, while a
// reference could outlive the caller's temporary.
QCoro::Task<std::optional<VpnServer>> ready(std::optional<VpnServer> server) { co_return server; }

VpnActiveEndpoint endpoint(const QString &text, const QDateTime &at) { return VpnActiveEndpoint{QStringLiteral("proxy_1"), text, at}; }

// "reality", "tls" or "none": what an outbound runs.
QString protectionOf(const Json &outbound)
{
    // Reality sits inside the tls object, so a missing tls object settles the answer as "none"
    // before reality is looked for.
    const Json tls = outbound.value("tls", Json());
    if (!tls.is_object())
        return QStringLiteral("none");
    return tls.value("reality", Json()).is_object() ? QStringLiteral("reality") : QStringLiteral("tls");
}

std::optional<RoutingPreset> builtInPreset(const char *id)
{
    // An id that matches no built-in preset gives nullopt, and the callers pass that on as "no
    // preset". A misspelt id would therefore quietly test a different case.
    for (const RoutingPreset &preset : RoutingPreset::builtIn())
        if (preset.id == QLatin1String(id))
            return preset;
    return std::nullopt;
}

// Every outbound a decision runs: its one link or its members, and its US fallback.
QList<Json> outboundsOf(const VpnService::_ConnectRecord &record)
{
    QList<Json> out;
    if (record.link)
        out << record.outbound;
    for (const VpnService::_ConnectRecord::Member &member : record.members)
        out << member.outbound;
    if (record.usOutbound)
        out << *record.usOutbound;
    return out;
}

// The outbound carries its traffic encrypted: VLESS with TLS (Reality
// included), Hysteria2, Shadowsocks with a method that encrypts.
bool outboundProtected(const Json &outbound)
{
    // Values are compared as Json, so a missing or non-text field is merely unequal and throws
    // nothing. A Shadowsocks outbound without a method counts as "none", and a type not named here
    // counts as unprotected.
    const Json type = outbound.value("type", Json());
    if (type == Json("hysteria2"))
        return true;
    if (type == Json("shadowsocks"))
        return outbound.value("method", Json("none")) != Json("none");
    return type == Json("vless") && protectionOf(outbound) != QLatin1String("none");
}

// The entry of a user's source made from one link, as the picker offers it.
std::optional<VpnServer> sourceEntryOf(const QString &link)
{
    // The helper expects one endpoint from one link. If the link is dropped or yields several, the
    // result is nullopt, which the callers check first.
    const QList<ExternalConnectionEndpoint> endpoints = ExternalConnectionService::_endpointsFromLinks({link});
    if (endpoints.size() != 1)
        return std::nullopt;
    return VpnScreenState::_externalServer(endpoints.first());
}

// "tcp", "ws" or "grpc": the transport an outbound runs.
QString transportOf(const Json &outbound)
{
    // An outbound on raw TCP has no transport object, so the default here stands for tcp.
    return json::text(outbound.value("transport", Json::object()).value("type", Json("tcp")));
}

} // namespace

class TstLinkScoring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first data function, so rows naming deployment hosts such as primary()
    // are built after the deployment is set.
    void initTestCase() { useTestDeployment(); }

    // Row names spell out the sum behind a score. A link that can't serve the entry scores -1,
    // while 0 means that it earned no points; neither is ever chosen, as bestLinkTiesKeepTheFirst
    // shows for 0. The base for TCP Reality on 443 is 85+20 = 105, and most TCP rows add the
    // host's points to it.
    void scoreForEntry_data()
    {
        QTest::addColumn<VpnServer>("server");
        QTest::addColumn<QString>("link");
        QTest::addColumn<int>("score");

        const VpnServer tcp = entry(kTcpReality);
        // Compare with the next row, 170 against 130: the primary address earns 50 where another
        // host earns 25, and the Austrian flag in the label adds 15.
        QTest::newRow("reality, primary, Austrian flag: 85+20+50+15")
            << tcp << reality(primary(), 443, QStringLiteral("%F0%9F%87%A6%F0%9F%87%B9%20Vienna")) << 170;
        QTest::newRow("reality, other host, no words: 85+20+25") << tcp << reality(QStringLiteral("203.0.113.5")) << 130;
        QTest::newRow("gRPC reality on 2083: 60-45+25") << tcp << grpc(QStringLiteral("203.0.113.5"), 2083) << 40;
        QTest::newRow("not reality") << tcp << ws(QStringLiteral("203.0.113.5"), 443) << -1;
        // The label promises Reality but the link has no security parameter. The parameters
        // decide, so the entry refuses it.
        QTest::newRow("reality only in the label: no Reality") << tcp
            << vless(QStringLiteral("203.0.113.5"), 443, QStringLiteral("type=tcp"), QStringLiteral("Reality%20NL")) << -1;
        QTest::newRow("non-US entry without host, US-looking link") << tcp << reality(QStringLiteral("203.0.113.5"), 443, QStringLiteral("USA")) << -1;
        // With a host of its own the entry accepts a US-looking label that the row before refuses:
        // the matching endpoint outweighs the words. The sum is 105+25 = 130, and on the primary
        // address 105+50 = 155.
        QTest::newRow("non-US entry with its host, US-looking link: base + 25")
            << entry(kTcpReality, false, QStringLiteral("203.0.113.5"), 443)
            << reality(QStringLiteral("203.0.113.5"), 443, QStringLiteral("USA")) << 130;
        QTest::newRow("non-US entry on the primary, US-looking link: base + 50")
            << entry(kTcpReality, false, primary(), 443) << reality(primary(), 443, QStringLiteral("USA")) << 155;

        const VpnServer us = entry(kTcpReality, true);
        QTest::newRow("US entry, US-looking TCP link: 85+20+55") << us << reality(QStringLiteral("203.0.113.5"), 443, QStringLiteral("%F0%9F%87%BA%F0%9F%87%B8")) << 160;
        // This link has no US word or flag in its label. The address alone makes it US-looking,
        // for the same 85+20+55 = 160 as the flagged link.
        QTest::newRow("US entry, the US alternate address") << us << reality(usAlternate()) << 160;
        QTest::newRow("US entry, link not US-looking") << us << reality(QStringLiteral("203.0.113.5"), 443, QStringLiteral("Russia")) << -1;

        const VpnServer wsEntry = entry(QString::fromLatin1(VpnServer::kTagWs));
        // Port 2096 is worth 35 and a path 10. The same kind of link on 443 with "&path=" gets
        // 85+10 = 95, so the path parameter counts by being present, even when it is empty.
        QTest::newRow("ws on 2096 with a path: 85+35+10") << wsEntry << ws(QStringLiteral("203.0.113.5"), 2096) << 130;
        QTest::newRow("tcp on 443 without a path: 0") << wsEntry << reality(QStringLiteral("203.0.113.5")) << 0;
        QTest::newRow("ws, empty path counts") << wsEntry << ws(QStringLiteral("203.0.113.5"), 443, QStringLiteral("&path=")) << 95;

        const VpnServer hy = entry(QStringLiteral("HYSTERIA2"));
        // A VLESS link on this port still earns 40 for a Hysteria2 entry, well under the 100 of a
        // link with the entry's own scheme, so it wins only when no such link is there.
        QTest::newRow("Hysteria2 entry, VLESS link on 4433") << hy << reality(QStringLiteral("203.0.113.5"), 4433) << 40;
        QTest::newRow("Hysteria2 entry, hysteria2 link") << hy << QStringLiteral("hysteria2://p@203.0.113.5:443") << 100;
        QTest::newRow("Shadowsocks entry, ss link") << entry(QStringLiteral("SHADOWSOCKS_TCP")) << shadowsocks(QStringLiteral("203.0.113.5")) << 100;

        const VpnServer grpcEntry = entry(QString::fromLatin1(VpnServer::kTagGrpcReality));
        // Port 2083 earns the 35 points here that 2096 earns for WebSocket; on 443 the same link
        // falls to 85+10 = 95.
        QTest::newRow("gRPC on 2083, reality: 85+35+10") << grpcEntry << grpc(QStringLiteral("203.0.113.5"), 2083) << 130;
        QTest::newRow("gRPC on 443, reality: 85+10") << grpcEntry << grpc(QStringLiteral("203.0.113.5"), 443) << 95;
        // The words of an entry name its protection: a link that runs another never fits.
        QTest::newRow("gRPC Reality entry, TLS link") << grpcEntry << grpc(QStringLiteral("203.0.113.5"), 2083, QStringLiteral("tls")) << -1;
        QTest::newRow("gRPC Reality entry, plain link") << grpcEntry << grpc(QStringLiteral("203.0.113.5"), 2083, QStringLiteral("none")) << -1;
        QTest::newRow("WebSocket TLS entry, plain ws link")
            << wsEntry << vless(QStringLiteral("203.0.113.5"), 2096, QStringLiteral("type=ws&path=%2Fws")) << -1;
        // An unknown security is neither read as plain nor taken for TLS; the link is refused.
        QTest::newRow("WebSocket TLS entry, unknown security")
            << wsEntry << vless(QStringLiteral("203.0.113.5"), 2096, QStringLiteral("type=ws&security=xtls&path=%2Fws")) << -1;
        QTest::newRow("Reality entry, link without a client id")
            << tcp << QStringLiteral("vless://203.0.113.5:443?security=reality&pbk=k#A") << -1;

        const VpnServer alt = entry(QStringLiteral("VLESS_TCP_REALITY_ALT"));
        // This entry needs port 4443: with it the sum is 100+40+15 = 155, and without it the next
        // row gives -1 even on the primary address.
        QTest::newRow("alternate port, primary, keyword: 100+40+15") << alt << reality(primary(), 4443, QStringLiteral("via%20ya.example")) << 155;
        QTest::newRow("alternate port needs 4443") << alt << reality(primary(), 443) << -1;
        QTest::newRow("night entry takes no link by score") << entry(QStringLiteral("VELINOR_NIGHT")) << reality(primary()) << -1;
        QTest::newRow("unknown tag") << entry(QStringLiteral("SOMETHING_NEW")) << reality(primary()) << -1;

        // Host, port and transport named by the entry are conditions, not points. One mismatch
        // gives -1 however well the rest fits, as this row and the next show for host and port.
        QTest::newRow("entry host differs") << entry(kTcpReality, false, QStringLiteral("203.0.113.9")) << reality(QStringLiteral("203.0.113.5")) << -1;
        QTest::newRow("entry port differs") << entry(kTcpReality, false, std::nullopt, 8443) << reality(QStringLiteral("203.0.113.5")) << -1;
        // The transport is compared without regard to case, and an empty type in the link is read
        // as tcp, so the link gets its usual 105+25 = 130.
        QTest::newRow("entry transport tcp, link type empty")
            << entry(kTcpReality, false, std::nullopt, std::nullopt, QStringLiteral("TCP"))
            << vless(QStringLiteral("203.0.113.5"), 443, QStringLiteral("type=&security=reality")) << 130;
        QTest::newRow("entry transport grpc, tcp link") << entry(kTcpReality, false, std::nullopt, std::nullopt, QStringLiteral("grpc"))
            << reality(QStringLiteral("203.0.113.5")) << -1;
        // Text that doesn't parse as a URI is scored -1 and raises no exception, so one bad line
        // can't stop a search over many links.
        QTest::newRow("link that is no URI") << tcp << QStringLiteral("vless://%zz@[::1") << -1;
    }
    void scoreForEntry()
    {
        QFETCH(VpnServer, server);
        QFETCH(QString, link);
        QFETCH(int, score);
        QCOMPARE(VpnService::_scoreLinkForServer(link, server), score);
    }

    void exactProfile()
    {
        const QString host = QStringLiteral("203.0.113.5");
        // The selector's outer blanks are trimmed and the link's label is decoded before they are
        // compared, so " NL Main " matches "NL%20Main". A match gives the fixed score 1000 in
        // place of a sum.
        const VpnServer profile = entry(kTcpReality, false, host, 443, QStringLiteral("tcp"), QStringLiteral(" NL Main "));
        const QString unparseable = vless(host, 443, QStringLiteral("type=xhttp&security=reality"), QStringLiteral("NL%20Main"));
        const QString matching = reality(host, 443, QStringLiteral("NL%20Main"));
        const QString other = reality(host, 443, QStringLiteral("NL%20Other"));
        QCOMPARE(VpnService::_scoreLinkForServer(matching, profile), 1000);
        // The label fits, but the engine can't read type xhttp, so the named profile is lost. The
        // other link shares the endpoint under another label and is refused too, which leaves the
        // search below with nothing.
        QCOMPARE(VpnService::_scoreLinkForServer(unparseable, profile), -1);
        QCOMPARE(VpnService::_scoreLinkForServer(other, profile), -1);
        QVERIFY(!VpnService::_findLinkForServer({unparseable, other}, profile));

        // Without an exact rule a parse failure of the named profile only
        // loses that link: another link wins with its lower score.
        const VpnServer named = entry(QStringLiteral("VLESS_WS"), false, host, 2096, QStringLiteral("ws"), QStringLiteral("DE"));
        // Host, port, transport and selector together demand the exact profile. The last check of
        // this test shows that a selector with a host but no port or transport doesn't.
        QVERIFY(VpnService::_requiresExactProfileSelector(named));
        const VpnServer cdn = entry(QStringLiteral("VLESS_WS"), false, VpnServer::emergencyCdnHost(), 443,
                                    QStringLiteral("ws"), QStringLiteral("Emergency CDN Lab"));
        // The emergency CDN host with its own lab profile is exempt from the exact rule, while the
        // same host with selector "Other" is not, as checked further down.
        QVERIFY(!VpnService::_requiresExactProfileSelector(cdn));
        const QString cdnLink = ws(VpnServer::emergencyCdnHost(), 443, QStringLiteral("&path=%2Fedge"));
        // A different label doesn't matter under the exemption: ws on 443 with a path gets the
        // ordinary 85+10 = 95.
        QCOMPARE(VpnService::_scoreLinkForServer(cdnLink + QStringLiteral("#Something%20else"), cdn), 95);
        const QString brokenCdnProfile = vless(VpnServer::emergencyCdnHost(), 443, QStringLiteral("type=xhttp"),
                                               QStringLiteral("Emergency%20CDN%20Lab"));
        QCOMPARE(VpnService::_findLinkForServer({brokenCdnProfile, cdnLink}, cdn).value_or(QString()), cdnLink);
        QVERIFY(VpnService::_requiresExactProfileSelector(
            entry(QStringLiteral("VLESS_WS"), false, VpnServer::emergencyCdnHost(), 443, QStringLiteral("ws"), QStringLiteral("Other"))));
        QVERIFY(!VpnService::_requiresExactProfileSelector(automatic()));
        QVERIFY(!VpnService::_requiresExactProfileSelector(entry(kTcpReality, false, host, std::nullopt, std::nullopt, QStringLiteral("X"))));
    }

    void bestLinkTiesKeepTheFirst()
    {
        // Both links score 85+20+25 = 130, so the order of the list decides. Swapping them below
        // must swap the result, which holds as long as a later link needs a strictly higher score
        // to win.
        const QString first = reality(QStringLiteral("203.0.113.5"));
        const QString second = reality(QStringLiteral("203.0.113.6"));
        QCOMPARE(VpnService::_findLinkForServer({first, second}, entry(kTcpReality)).value_or(QString()), first);
        QCOMPARE(VpnService::_findLinkForServer({second, first}, entry(kTcpReality)).value_or(QString()), second);
        // A score of 0 never qualifies.
        QVERIFY(!VpnService::_findLinkForServer({reality(QStringLiteral("203.0.113.5"))}, entry(QStringLiteral("VLESS_WS"))));
    }

    // An entry that names its endpoint and has no link that scores runs a
    // link to that endpoint the engine reads, of the security it names; no
    // other link and no entry of another kind.
    void ownEndpointLink_data()
    {
        QTest::addColumn<VpnServer>("server");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<int>("chosen"); // index into links, -1 none

        const QString host = QStringLiteral("203.0.113.5");
        const VpnServer germany = entry(kTcpReality, false, host, 443, QStringLiteral("tcp"));
        const VpnServer germanyTls = entry(QString::fromLatin1(VpnServer::kTagTcpTls), false, host, 443, QStringLiteral("tcp"));
        const QString tls = vless(host, 443, QStringLiteral("type=tcp&security=tls&sni=de.example"), QStringLiteral("Germany"));
        const QString elsewhere = reality(QStringLiteral("203.0.113.6"));
        QTest::newRow("TCP TLS link of the TLS entry's endpoint") << germanyTls << QStringList{elsewhere, tls} << 1;
        // Security is part of what the entry names, so the TLS link on the right host and port is
        // passed over, and the Reality link to another host doesn't help either.
        QTest::newRow("a Reality entry takes no TLS link of its endpoint") << germany << QStringList{elsewhere, tls} << -1;
        // The scoring search comes before the search by endpoint, so the Reality link wins
        // although the TLS link stands first.
        QTest::newRow("a Reality link of the endpoint scores first") << germany << QStringList{tls, reality(host)} << 1;
        // Type "raw" is read as tcp here. The TLS link before it shares the endpoint but not the
        // security.
        QTest::newRow("a plain entry takes its plain raw link, not the TLS one")
            << entry(QString::fromLatin1(VpnServer::kTagTcpPlain), false, host, 443, QStringLiteral("tcp"))
            << QStringList{tls, vless(host, 443, QStringLiteral("type=raw"))} << 1;
        // "Texas" isn't recognised as US, so this link scores -1 for a US entry; it is found only
        // because it leads to the entry's own endpoint.
        QTest::newRow("US entry, its own link not US-looking")
            << entry(kTcpReality, true, host, 443, QStringLiteral("tcp"))
            << QStringList{elsewhere, reality(host, 443, QStringLiteral("Texas"))} << 1;
        QTest::newRow("a gRPC Reality entry takes no TLS gRPC link")
            << entry(QString::fromLatin1(VpnServer::kTagGrpcReality), false, host, 2083, QStringLiteral("grpc"))
            << QStringList{grpc(host, 2083, QStringLiteral("tls"))} << -1;
        // A built-in WebSocket entry takes the ws link of its endpoint whatever
        // its security: the first of equal scores, here the plain one.
        QTest::newRow("a built-in WebSocket entry takes its first ws link, plain too")
            << entry(QString::fromLatin1(VpnServer::kTagWs), false, host, 2096, QStringLiteral("ws"))
            << QStringList{vless(host, 2096, QStringLiteral("type=ws&path=%2Fa")), ws(host, 2096)} << 0;
        QTest::newRow("another transport on the endpoint") << germanyTls << QStringList{ws(host, 443)} << -1;
        QTest::newRow("another port") << germanyTls
            << QStringList{vless(host, 8443, QStringLiteral("type=tcp&security=tls"))} << -1;
        QTest::newRow("not a VLESS link") << germanyTls
            << QStringList{QStringLiteral("hy2://secret@203.0.113.5:443?sni=hy.example")} << -1;
        QTest::newRow("a link the engine cannot read") << germanyTls
            << QStringList{QStringLiteral("vless://203.0.113.5:443?type=tcp&security=tls")} << -1;
        // The selector "DE" with a full endpoint demands that exact profile. The link is labelled
        // "Germany", and the search by endpoint must not get round that rule.
        QTest::newRow("an entry with a profile selector")
            << entry(QString::fromLatin1(VpnServer::kTagTcpTls), false, host, 443, QStringLiteral("tcp"), QStringLiteral("DE"))
            << QStringList{tls} << -1;
        QTest::newRow("an entry without its endpoint") << entry(QString::fromLatin1(VpnServer::kTagTcpTls)) << QStringList{tls} << -1;
        QTest::newRow("an entry of another kind")
            << entry(QStringLiteral("SHADOWSOCKS_TCP"), false, host, 443, QStringLiteral("tcp")) << QStringList{tls} << -1;
    }
    void ownEndpointLink()
    {
        QFETCH(VpnServer, server);
        QFETCH(QStringList, links);
        QFETCH(int, chosen);
        const std::optional<QString> link = VpnService::_findLinkForServer(links, server);
        // Both sides turn "no link" into the word "none", so a failure prints the link that was
        // wrongly chosen or missed.
        QCOMPARE(link.value_or(QStringLiteral("none")), chosen < 0 ? QStringLiteral("none") : links[chosen]);
        // The chosen link must also pass the separate check that a link serves an entry, so that
        // search and check agree. Nothing is claimed about the links that were not chosen.
        for (qsizetype i = 0; i < links.size(); ++i)
            if (i == chosen)
                QVERIFY(VpnService::_linkServesServer(links[i], server));
    }

    // Every entry the import offers runs the link it was made from, a raw
    // and a portless one too, and says what that link is; a link the engine
    // refuses is not offered.
    void importedEntriesRunTheirOwnLinks()
    {
        TestHome home;
        const QString realityQuery = QStringLiteral("security=reality&pbk=%1&sid=ab").arg(kRealityKey);
        // The list mixes type raw, a link with neither port nor type, TLS, an explicit "none" and
        // gRPC without a label. Its order matters, as the results are compared with it position by
        // position.
        const QStringList offered = {
            vless(QStringLiteral("127.0.0.6"), 443, QStringLiteral("type=raw&") + realityQuery, QStringLiteral("Германия")),
            QStringLiteral("vless://%1@127.0.0.7?%2#Финляндия").arg(kUuid, realityQuery),
            vless(QStringLiteral("127.0.0.8"), 443, QStringLiteral("type=tcp&security=tls&sni=at.example"), QStringLiteral("Австрия")),
            vless(QStringLiteral("127.0.0.9"), 443, QStringLiteral("security=none"), QStringLiteral("США")),
            grpc(QStringLiteral("127.0.0.10"), 2083, QStringLiteral("tls")),
        };
        // Refused for an unknown security, a missing client id and port 0. They go in front of the
        // good links below, so an entry paired with a link by position would get the wrong one.
        const QStringList refused = {
            vless(QStringLiteral("127.0.0.11"), 443, QStringLiteral("security=xtls"), QStringLiteral("X")),
            QStringLiteral("vless://127.0.0.12:443?security=reality#Y"),
            QStringLiteral("vless://%1@127.0.0.13:0?security=reality#Z").arg(kUuid),
        };
        const QStringList links = refused + offered;
        VpnServer::useSubscriptionLinks(links);
        QStringList ran;
        QStringList protocols;
        // The first default entry is the automatic one and has no single link of its own, so the
        // loop starts at the second.
        for (const VpnServer &server : VpnServer::defaults().mid(1)) {
            const std::optional<QString> link = VpnService::_findLinkForServer(links, server);
            QVERIFY2(link, qPrintable(server.name));
            const Json outbound = VpnService::_parseOutbound(*link);
            QCOMPARE(QString::fromStdString(outbound["server"].get<std::string>()), server.host.value_or(QString()));
            // For the link without a port this checks that the entry and the engine's reader
            // assume the same default.
            QCOMPARE(outbound["server_port"].get<int>(), server.port.value_or(0));
            // A TLS block must be present unless the entry is tagged as plain, which ties the
            // entry's tag to what really runs.
            QCOMPARE(outbound.contains("tls"), !server.hasTag(VpnServer::kTagTcpPlain));
            ran << *link;
            protocols << server.protocol;
        }
        // Equality with the whole list proves three things: no good link is missing, no refused
        // one got in, and the order was kept.
        QCOMPARE(ran, offered);
        QCOMPARE(protocols, QStringList({"VLESS Reality", "VLESS Reality", "VLESS TLS", "VLESS без защиты",
                                         "VLESS gRPC TLS"}));
        // The links are held outside the test, so a later test that reads VpnServer::defaults()
        // would still see them without this.
        VpnServer::useSubscriptionLinks({});
    }

    // One reading from the picker to the engine: a link the import offers is
    // read as the connect's reader and the builder read it (scheme, type and
    // security in any case or padded, repeated parameters), and runs as its
    // entry says; one that cannot be read whole is offered nowhere and run
    // by nothing, nor does what is left of it run in a protected entry's place.
    void oneReadingFromThePickerToTheEngine_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("tag");       // the entry offered; "" for none
        QTest::addColumn<QString>("transport"); // the transport it runs
        const QString head = QStringLiteral("vless://%1@h.example:443?").arg(kUuid);
        const QString keys = QStringLiteral("&pbk=%1&sid=ab").arg(kRealityKey);
        // An empty tag marks a link that must be offered nowhere. Scheme names in capitals are
        // refused, whereas capitals in the type or security parameters are accepted in the rows
        // below.
        QTest::newRow("scheme in capitals")
            << QStringLiteral("VLESS://%1@h.example:443?type=tcp&security=reality%2#A").arg(kUuid, keys) << "" << "";
        QTest::newRow("blank inside the query")
            << head + QStringLiteral("type=tcp&sni=a b&security=reality") + keys + QStringLiteral("#A") << "" << "";
        QTest::newRow("type TCP") << head + QStringLiteral("type=TCP&security=reality") + keys + QStringLiteral("#A")
                                  << "VLESS_TCP_REALITY" << "tcp";
        QTest::newRow("type WS") << head + QStringLiteral("type=WS&security=tls&path=%2Fws#A") << "VLESS_WS" << "ws";
        QTest::newRow("type GRPC") << head + QStringLiteral("type=GRPC&security=reality&serviceName=g") + keys
                + QStringLiteral("#A") << "VLESS_GRPC_REALITY" << "grpc";
        QTest::newRow("type empty") << head + QStringLiteral("type=&security=tls#A") << "VLESS_TCP_TLS" << "tcp";
        QTest::newRow("type padded") << head + QStringLiteral("type=%20ws%20&security=tls#A") << "VLESS_WS" << "ws";
        QTest::newRow("security in capitals, padded") << head + QStringLiteral("type=grpc&security=%20TLS#A")
                                                      << "VLESS_GRPC_TLS" << "grpc";
        // When a parameter is repeated the last one counts. The next row turns the order round and
        // gets the plain entry, so reading the first would fail in both.
        QTest::newRow("security repeated, the last Reality")
            << head + QStringLiteral("security=none&security=reality") + keys + QStringLiteral("#A") << "VLESS_TCP_REALITY"
            << "tcp";
        QTest::newRow("security repeated, the last none")
            << head + QStringLiteral("security=reality") + keys + QStringLiteral("&security=none#A") << "VLESS_TCP" << "tcp";
    }
    void oneReadingFromThePickerToTheEngine()
    {
        QFETCH(QString, link);
        QFETCH(QString, tag);
        QFETCH(QString, transport);
        TestHome home;
        VpnService service;
        VpnServer::useSubscriptionLinks({link});
        // The connect's links as the subscription's body gives them: the
        // link whole, or nothing for a link cut before its label.
        const QStringList connectLinks = VpnService::_parseSubscriptionBody(link);
        QVERIFY(connectLinks == QStringList{link} || (connectLinks.isEmpty() && ProxyLinkShape::blankBeforeLabel(link)));
        if (tag.isEmpty()) {
            // A refused link leaves the standing list of 17 entries in place. An accepted one
            // gives the automatic entry plus one, as checked further down.
            QCOMPARE(VpnServer::defaults().size(), 17);
            QVERIFY_THROWS_EXCEPTION(std::exception, VpnService::_parseOutbound(link));
            // As one of the account's links it is left out whole, not cut.
            for (const QString &kept : VpnService::_parseBootstrapSubscriptionLinks({link}))
                QVERIFY_THROWS_EXCEPTION(std::exception, VpnService::_parseOutbound(kept));
            // What the body reader made of it never runs in place of the entry it was written for.
            const VpnServer reality(QStringLiteral("A"), QString(), QStringLiteral("VLESS Reality"), kTcpReality, false,
                                    QStringLiteral("h.example"), 443, QStringLiteral("tcp"));
            // The asked entry has the host, port and transport written in the link. Even so the
            // decision must fail, whether the body reader passed the link on whole or gave
            // nothing.
            const VpnService::_ConnectRecord record = service._decideWhatRuns(1, reality, connectLinks, std::nullopt);
            QVERIFY(record.failure);
            QVERIFY(!record.link);
            // This branch returns early, so it must clear the links itself.
            VpnServer::useSubscriptionLinks({});
            return;
        }
        const QList<VpnServer> offered = VpnServer::defaults().mid(1);
        QCOMPARE(offered.size(), 1);
        const VpnServer &entry = offered.first();
        QCOMPARE(entry.serverTag, tag);
        QCOMPARE(entry.transport.value_or(QString()), transport);
        QVERIFY(entry.link);
        // The entry carries the link's text unchanged, label and odd spelling included, so the
        // connect can later find this very link in its list.
        QCOMPARE(entry.link->text, link);
        const VpnService::_ConnectRecord record = service._decideWhatRuns(1, entry, connectLinks, std::nullopt);
        QVERIFY(!record.failure);
        QCOMPARE(record.link.value_or(QString()), link);
        QVERIFY(!record.replaced());
        // The expected security comes from the table of kinds by the entry's tag, so the words of
        // the picker are compared with the outbound itself.
        QCOMPARE(protectionOf(record.outbound), QString::fromLatin1(link_kinds::byTag(tag)->security));
        QCOMPARE(transportOf(record.outbound), transport);
        // The decision must not alter the outbound: it equals what the parser gives for the same
        // text.
        QVERIFY(record.outbound == VpnService::_parseOutbound(link));
        VpnServer::useSubscriptionLinks({});
    }

    // An entry's words never name a protection that does not run: a link
    // runs as an entry's own only when its transport and security are the
    // entry's and the engine takes it; in its place runs only a link as well
    // protected, named by its own words, and the user is told what differs.
    void wordsNameWhatRuns_data()
    {
        QTest::addColumn<QString>("entryKind"); // "built-in gRPC", "CDN", "built-in TCP", or the imported link
        QTest::addColumn<QStringList>("links");   // the connect's links
        QTest::addColumn<int>("runs");            // the link that runs, -1 for none
        QTest::addColumn<QString>("message");     // what the user is told, "" when the entry runs its own

        const QString at = QStringLiteral("203.0.113.5");
        const QString cdn = VpnServer::emergencyCdnHost();
        // The three links share endpoint and transport and differ in security alone, so the rows
        // below show what security by itself changes.
        const QString grpcTls = grpc(at, 2083, QStringLiteral("tls")) + QStringLiteral("#Австрия");
        const QString grpcPlain = grpc(at, 2083, QStringLiteral("none")) + QStringLiteral("#Австрия");
        const QString grpcReality = grpc(at, 2083) + QStringLiteral("#Австрия");
        // TLS may stand in for Reality because the traffic stays protected, but it counts as a
        // replacement and the user is told, even though host and port are the entry's own.
        QTest::newRow("gRPC Reality entry, a gRPC TLS link of its endpoint")
            << "built-in gRPC" << QStringList{grpcTls} << 0
            << "Для «Австрия · gRPC Reality» в подписке нет подходящего входа. Подключено через «Австрия · gRPC TLS».";
        // A plain link never runs in place of an entry that names Reality: the connect fails. The
        // empty message here belongs to a failure and not to an entry running its own link.
        QTest::newRow("gRPC Reality entry, a plain gRPC link of its endpoint") << "built-in gRPC" << QStringList{grpcPlain}
                                                                               << -1 << "";
        // The entry's own Reality link stands last and still wins, so a replacement is considered
        // only when no link of its own is found.
        QTest::newRow("gRPC Reality entry, its Reality link beside TLS and plain ones")
            << "built-in gRPC" << QStringList{grpcTls, grpcPlain, grpcReality} << 2 << "";
        const QString cdnPlain = vless(cdn, 443, QStringLiteral("type=ws&path=%2Fvless-cdn"), QStringLiteral("Emergency%20CDN%20Lab"));
        const QString cdnTls = vless(cdn, 443, QStringLiteral("type=ws&security=tls&path=%2Fws"), QStringLiteral("Emergency%20CDN%20Lab"));
        // The built-in WebSocket entries take the ws link of their endpoint
        // whatever its security, and are named by it ("без TLS", told once).
        QTest::newRow("Emergency CDN, a plain ws link of its profile")
            << "CDN" << QStringList{cdnPlain} << 0
            << "«Emergency CDN» подключён без шифрования: в подписке для него только вход «WebSocket без TLS».";
        // Both links fit equally well, so the first one wins, and it is the plain one. With the
        // order reversed the TLS link would run and no message would be due.
        QTest::newRow("Emergency CDN, its first ws link, plain before TLS")
            << "CDN" << QStringList{cdnPlain, cdnTls} << 0
            << "«Emergency CDN» подключён без шифрования: в подписке для него только вход «WebSocket без TLS».";
        QTest::newRow("Emergency CDN, its TLS link") << "CDN" << QStringList{cdnTls} << 0 << "";
        const QString wsBackupPlain = vless(at, 2096, QStringLiteral("type=ws&path=%2Fws"), QStringLiteral("DE"));
        const QString wsBackupReality = vless(at, 2096, QStringLiteral("type=ws&security=reality&sni=ws.example&pbk=")
                                                            + kRealityKey + QStringLiteral("&sid=ab"),
                                              QStringLiteral("DE"));
        const QString wsBackupTls = vless(at, 2096, QStringLiteral("type=ws&security=tls&sni=ws.example"), QStringLiteral("DE"));
        const QString elsewhereReality = reality(QStringLiteral("203.0.113.7"), 443, QStringLiteral("Finland"));
        QTest::newRow("backup WebSocket entry, a plain ws link of its endpoint")
            << "built-in WS" << QStringList{elsewhereReality, wsBackupPlain} << 1
            << "«Германия запасной» подключён без шифрования: в подписке для него только вход «WebSocket без TLS».";
        // A WebSocket link with Reality is protected and serves this entry as its own, so index 1
        // runs and nothing is told.
        QTest::newRow("backup WebSocket entry, a ws Reality link of its endpoint")
            << "built-in WS" << QStringList{elsewhereReality, wsBackupReality} << 1 << "";
        QTest::newRow("backup WebSocket entry, a ws TLS link of its endpoint")
            << "built-in WS" << QStringList{elsewhereReality, wsBackupTls} << 1 << "";
        const QString wsOwn = vless(at, 2096, QStringLiteral("type=ws&security=tls"), QStringLiteral("Австрия"));
        // Same endpoint and transport as the entry's link, but another client id and no security.
        // It stands first in the list, so a choice by endpoint alone would take it.
        const QString wsSibling = QStringLiteral("vless://%1@%2:2096?type=ws&path=%2Fws#Austria").arg(kUuid2, at);
        const QString wsUnknown = vless(at, 2096, QStringLiteral("type=ws&security=xtls&path=%2Fws"), QStringLiteral("Austria"));
        QTest::newRow("imported ws TLS entry, a plain sibling of another client id")
            << wsOwn << QStringList{wsSibling, wsOwn} << 1 << "";
        QTest::newRow("imported ws TLS entry, a sibling of an unknown security")
            << wsOwn << QStringList{wsUnknown, wsOwn} << 1 << "";
        const QString realityOwn = reality(at, 443, QStringLiteral("Германия"));
        // This sibling has the entry's endpoint and an Austrian flag, which earns points for TCP
        // Reality, but no client id, so the engine can't run it. It must not win by its label.
        const QString realityNoId =
            QStringLiteral("vless://%1:443?security=reality&pbk=%2&sid=ab#Austria%20%F0%9F%87%A6%F0%9F%87%B9").arg(at, kRealityKey);
        QTest::newRow("imported Reality entry, a sibling without a client id")
            << realityOwn << QStringList{realityNoId, realityOwn} << 1 << "";
        QTest::newRow("TCP Reality entry, a sibling without a client id before its link")
            << "built-in TCP" << QStringList{realityNoId, realityOwn} << 1 << "";
        const QString tcpTls = vless(at, 443, QStringLiteral("type=tcp&security=tls&sni=de.example"), QStringLiteral("Германия"));
        const QString tcpPlain = vless(at, 443, QStringLiteral("type=tcp"), QStringLiteral("Германия"));
        QTest::newRow("TCP Reality entry, only a TLS link of its endpoint")
            << "built-in TCP" << QStringList{tcpTls} << 0
            << "Для «Германия · TCP Reality» в подписке нет подходящего входа. Подключено через «Германия · TCP TLS».";
        // The plain link leads to the exact host and port of the entry, and still the connect
        // fails, since the entry's words promise Reality.
        QTest::newRow("TCP Reality entry, only a plain link of its endpoint") << "built-in TCP" << QStringList{tcpPlain}
                                                                              << -1 << "";
        // Protection outweighs the endpoint: the plain link on the entry's own address is passed
        // over for a TLS link on another host, and the message names that other server.
        QTest::newRow("TCP Reality entry, a plain link before a TLS one elsewhere")
            << "built-in TCP" << QStringList{tcpPlain, vless(QStringLiteral("203.0.113.7"), 443,
                                                              QStringLiteral("security=tls"), QStringLiteral("Finland"))}
            << 1 << "Для «Германия · TCP Reality» в подписке нет подходящего входа. Подключено через «Финляндия · TCP TLS».";
    }
    void wordsNameWhatRuns()
    {
        QFETCH(QString, entryKind);
        QFETCH(QStringList, links);
        QFETCH(int, runs);
        QFETCH(QString, message);
        TestHome home;
        VpnService service;
        const QString at = QStringLiteral("203.0.113.5");
        // A named kind builds its entry by hand or, for "CDN", takes the second of the legacy
        // defaults, so that case depends on the order of that list. Any other text is taken as a
        // link to import.
        std::optional<VpnServer> entry;
        if (entryKind == QLatin1String("built-in gRPC"))
            entry = VpnServer(QStringLiteral("Австрия совместимый"), QStringLiteral("🇦🇹"), QStringLiteral("VLESS gRPC"),
                              QString::fromLatin1(VpnServer::kTagGrpcReality), false, at, 2083, QStringLiteral("grpc"));
        else if (entryKind == QLatin1String("built-in TCP"))
            entry = VpnServer(QStringLiteral("Германия"), QStringLiteral("🇩🇪"), QStringLiteral("VLESS Reality"), kTcpReality,
                              false, at, 443, QStringLiteral("tcp"));
        else if (entryKind == QLatin1String("CDN"))
            entry = VpnServer::_legacyDefaults().at(1);
        else if (entryKind == QLatin1String("built-in WS"))
            entry = VpnServer(QStringLiteral("Германия запасной"), QStringLiteral("🇩🇪"), QStringLiteral("VLESS WS"),
                              QString::fromLatin1(VpnServer::kTagWs), false, at, 2096, QStringLiteral("ws"));
        else {
            VpnServer::useSubscriptionLinks({entryKind});
            // Two entries: the automatic one and the one made from the link, which is therefore at
            // index 1.
            QCOMPARE(VpnServer::defaults().size(), 2);
            entry = VpnServer::defaults().at(1);
            QVERIFY(entry->link);
        }
        const VpnService::_ConnectRecord record = service._decideWhatRuns(1, *entry, links, std::nullopt);
        // Cleared right after the decision and before the checks, because a failing check returns
        // at once and would leave the links behind. The record keeps what the checks need.
        VpnServer::useSubscriptionLinks({});
        if (runs < 0) {
            QVERIFY(record.failure);
            // A failed decision can't be turned into an engine configuration by mistake: the
            // builder throws instead of producing one without an outbound.
            QVERIFY_THROWS_EXCEPTION(VpnStateError, VpnService::_singboxConfigFor(record, std::nullopt, {}, ConnectionMode::proxy));
            return;
        }
        QVERIFY(!record.failure);
        QCOMPARE(record.link.value_or(QString()), links[runs]);
        // What runs is what the running server's words name: the kind of the
        // link it carries.
        QVERIFY(record.running.link);
        // Compared by reading and not by text, since the running entry may hold the link with
        // another form of its label.
        QVERIFY(VpnService::_sameLink(record.running.link->text, links[runs]));
        // From here the kind of the carried link is the yardstick: the outbound's security and
        // transport and the label shown to the user must each agree with it.
        const LinkKind &kind = link_kinds::of(*record.running.link);
        QCOMPARE(protectionOf(record.outbound), QString::fromLatin1(kind.security));
        QCOMPARE(transportOf(record.outbound), QString::fromLatin1(kind.transport));
        QCOMPARE(record.running.protocolTechnicalLabel(), QString::fromUtf8(kind.technical));
        // The latency probe of the entry measures the link it runs.
        if (!record.replaced())
            QCOMPARE(VpnService::_findLinkForServer(links, *entry).value_or(QString()), links[runs]);
        // The entry's own link is never a replacement; an unprotected one is told.
        const std::optional<VpnServer> unprotected = record.unprotectedRunning();
        // A message is due exactly when another entry's link runs or the entry's own link is
        // unprotected. The next check makes sure that both are never reported at once.
        QCOMPARE(record.replaced() || unprotected.has_value(), !message.isEmpty());
        QVERIFY(!(record.replaced() && unprotected));
        if (record.replaced())
            QCOMPARE(VpnScreenState::_replacedServerMessage(record.asked, record.running, false), message);
        if (unprotected) {
            // An unprotected link still runs as the asked entry, so the selection stays the same
            // and only the message changes.
            QCOMPARE(record.running.selectionKey(), record.asked.selectionKey());
            QCOMPARE(VpnScreenState::_unprotectedServerMessage(record.asked, *unprotected), message);
        }
    }

    // A link cut by a blank before its label is no link: the body reader
    // (first tokens and the pattern search) and a user's source leave it out,
    // while a label with blanks, a remark or a comment after a whole link and
    // a second link on the line stay as they were.
    void cutReadingsAreLeftOut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("body");   // what the connection's body reader gives
        QTest::addColumn<QStringList>("source"); // what a user's source gives
        const QString head = QStringLiteral("vless://%1@203.0.113.5:").arg(kUuid);
        const QString grpcReality = head + QStringLiteral("2083?type=grpc&serviceName=a&security=reality&pbk=%1&sid=ab").arg(kRealityKey);
        const QString whole = head + QStringLiteral("443?type=tcp&security=reality&pbk=%1&sid=ab").arg(kRealityKey);
        // The blank splits the link inside its query. What stands before it would still look like
        // a gRPC link, but without its security, key and short id, so the result must be empty.
        QTest::newRow("a blank inside the query, the label after")
            << head + QStringLiteral("2083?type=grpc&serviceName=a b&security=reality&pbk=%1&sid=ab#DE gRPC").arg(kRealityKey)
            << QStringList() << QStringList();
        QTest::newRow("a blank right before the label") << head + QStringLiteral("2083?type=grpc&serviceName=a b#DE")
                                                        << QStringList() << QStringList();
        QTest::newRow("a blank inside the address")
            << QStringLiteral("vless://%1@203.0.11 3.5:443?security=reality#X").arg(kUuid) << QStringList() << QStringList();
        QTest::newRow("a blank inside a quoted link")
            << QStringLiteral("{\"key\": \"%1 b&pbk=x\"}").arg(grpcReality) << QStringList() << QStringList();
        // Here the blank comes after "#", so nothing the engine needs is lost. The label is cut at
        // the blank and the link is kept.
        QTest::newRow("a label with blanks") << whole + QStringLiteral("#🇫🇮 Финляндия")
                                             << QStringList{whole + QStringLiteral("#🇫🇮")}
                                             << QStringList{whole + QStringLiteral("#🇫🇮")};
        // The text after the blank has no "#", so the link before it counts as whole and the
        // remark is dropped.
        QTest::newRow("a remark after a whole link") << whole + QStringLiteral(" fast server")
                                                     << QStringList{whole} << QStringList{whole};
        // The "#" follows the blanks directly, with no piece of a link between them, so this is a
        // comment and not the end of a cut link.
        QTest::newRow("a comment after a whole link") << whole + QStringLiteral("  # my server")
                                                      << QStringList{whole} << QStringList{whole};
        // The two readers differ here: the connection's body reader takes the first link of the
        // line, while a user's source gives both.
        QTest::newRow("two links on a line") << whole + QStringLiteral(" hy2://p@203.0.113.6:8443")
                                             << QStringList{whole}
                                             << QStringList{whole, QStringLiteral("hy2://p@203.0.113.6:8443")};
        // Lines are judged one by one: the cut gRPC line disappears and the whole link on the next
        // line stays.
        QTest::newRow("a cut line beside a whole one")
            << head + QStringLiteral("2083?type=grpc&serviceName=a b&security=reality#DE\n") + whole + QStringLiteral("#Germany")
            << QStringList{whole + QStringLiteral("#Germany")} << QStringList{whole + QStringLiteral("#Germany")};
    }
    void cutReadingsAreLeftOut()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, body);
        QFETCH(QStringList, source);
        // Both readers get the same text, so a row whose two expected columns differ shows a real
        // difference between them.
        QCOMPARE(VpnService::_parseSubscriptionBody(text), body);
        QCOMPARE(ExternalConnectionService::_extractProxyLinks(text), source);
        // As an account's link it is one link, read whole or left out.
        for (const QString &kept : VpnService::_parseBootstrapSubscriptionLinks({text}))
            QVERIFY2(!ProxyLinkShape::blankBeforeLabel(text) || body.isEmpty() || text.contains(kept),
                     qPrintable(kept));
        // A label cut or kept reads as the same link.
        for (const QString &link : body)
            if (text.startsWith(link) && text != link && !ProxyLinkShape::blankBeforeLabel(text))
                QVERIFY(VpnService::_sameLink(link, text));
    }

    // Two readings are one link when what the engine runs of them is equal,
    // never by their texts.
    void sameLinkByReading_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        const QString base = reality(QStringLiteral("203.0.113.5"));
        QTest::newRow("label cut") << base + QStringLiteral("#🇳🇱 Нидерланды") << base + QStringLiteral("#🇳🇱") << true;
        // The order of the parameters and the case of the type vanish in the reading, so the two
        // texts give equal outbounds.
        QTest::newRow("parameters in another order, type in capitals")
            << vless(QStringLiteral("203.0.113.5"), 443, QStringLiteral("security=tls&type=WS&path=%2Fws"))
            << vless(QStringLiteral("203.0.113.5"), 443, QStringLiteral("type=ws&path=%2Fws&security=tls")) << true;
        // The copy is needed because replace changes the string in place. The links share host,
        // port and security, so the client id alone must tell them apart.
        QTest::newRow("another client id") << base << QString(base).replace(kUuid, kUuid2) << false;
        QTest::newRow("another security") << vless(QStringLiteral("203.0.113.5"), 443, QStringLiteral("security=tls"))
                                          << vless(QStringLiteral("203.0.113.5"), 443, QStringLiteral("security=none"))
                                          << false;
        QTest::newRow("another service name") << grpc(QStringLiteral("203.0.113.5"), 2083)
                                              << grpc(QStringLiteral("203.0.113.5"), 2083).replace(
                                                     QStringLiteral("serviceName=grpc"), QStringLiteral("serviceName=g2"))
                                              << false;
        // Neither text can be read, so there is no outbound to compare. Two refused links with
        // different texts don't count as one, even if only the label differs.
        QTest::newRow("refused, another text") << QStringLiteral("VLESS://a@h:1") << QStringLiteral("VLESS://a@h:1#x")
                                               << false;
    }
    void sameLinkByReading()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(VpnService::_sameLink(a, b), same);
        // Asked both ways round, as the answer must not depend on which link comes first.
        QCOMPARE(VpnService::_sameLink(b, a), same);
    }

    // "Авто" never takes a link without protection as a candidate: of a
    // mixed list its group runs the protected links only.
    void automaticRunsProtectedMembersOnly()
    {
        TestHome home;
        VpnService service;
        const QString at = QStringLiteral("203.0.113.5");
        // Positions 3, 4 and 5 are protected: gRPC Reality, Hysteria2 and Shadowsocks with
        // encryption. Positions 0, 1, 2 and 6 are not, and they surround the others so that taking
        // the head of the list would fail.
        const QStringList links = {grpc(at, 2083, QStringLiteral("none")),
                                   vless(at, 2096, QStringLiteral("type=ws&path=%2Fws")),
                                   QStringLiteral("ss://none:secretpass@203.0.113.6:8388#US"),
                                   grpc(at, 2083),
                                   hy2(QStringLiteral("203.0.113.7")),
                                   shadowsocks(QStringLiteral("203.0.113.8")),
                                   vless(at, 443, QStringLiteral("type=tcp"))};
        const QStringList candidates = VpnService::_findMobileRescueLinks(links);
        // The expected order is by rank too: gRPC comes before Hysteria2 with 145 and Shadowsocks
        // with 120, which here matches their order in the list.
        QCOMPARE(described(candidates), described({links[3], links[4], links[5]}));
        for (const char *id : {"mobile_rescue", "round_robin", "smart_ru", "full"}) {
            const VpnService::_ConnectRecord record =
                service._decideWhatRuns(1, automatic(), links, builtInPreset(id));
            QVERIFY2(!record.failure, id);
            // Without this check a record with no outbounds would pass the loop below without
            // testing anything.
            QVERIFY2(!outboundsOf(record).isEmpty(), id);
            for (const Json &outbound : outboundsOf(record))
                QVERIFY2(outboundProtected(outbound),
                         qPrintable(QString::fromLatin1(id) + QLatin1Char(' ') + QString::fromStdString(outbound.dump())));
            QVERIFY(!record.unprotectedRunning());
        }
        // Nothing protected is left: the fallback runs a plain link, and says so.
        const VpnService::_ConnectRecord fallback =
            service._decideWhatRuns(1, automatic(), {links[0], links[6]}, std::nullopt);
        // With no protected link left the automatic entry still connects, through the first link
        // given, the gRPC one. This differs from an entry that names a protection, which fails in
        // that case.
        QVERIFY(!fallback.failure);
        QVERIFY(fallback.link);
        const std::optional<VpnServer> told = fallback.unprotectedRunning();
        QVERIFY(told);
        QCOMPARE(told->protocolTechnicalLabel(), QStringLiteral("gRPC без TLS"));
        QCOMPARE(VpnScreenState::_unprotectedServerMessage(fallback.asked, *told),
                 QStringLiteral("В подписке нет защищённых входов: «Авто» подключился через «%1 · gRPC без TLS» без шифрования.")
                     .arg(told->pickerName()));
    }

    // Shadowsocks whose method encrypts nothing ("none", "plain") is a kind
    // without protection: never a candidate, a member, a US fallback or a
    // link in place of an entry whose words name a protection; a user's
    // source names it so; a method the engine does not take is refused.
    void shadowsocksWithoutEncryption()
    {
        TestHome home;
        VpnService service;
        const QString none = QStringLiteral("ss://none:secretpass@us.example:8388#US");
        const QString plain = QStringLiteral("ss://cGxhaW46c2VjcmV0@203.0.113.9:8388#Finland");
        const QString unknown = QStringLiteral("ss://rot13:secretpass@203.0.113.8:8388#Germany");
        const QString encrypting = shadowsocks(QStringLiteral("203.0.113.6"));
        // Both spellings of a method that encrypts nothing come out as "none", so later checks
        // need to look for that one word.
        QCOMPARE(json::text(VpnService::_parseOutbound(none)["method"]), QStringLiteral("none"));
        QCOMPARE(json::text(VpnService::_parseOutbound(plain)["method"]), QStringLiteral("none"));
        QVERIFY_THROWS_EXCEPTION(std::exception, VpnService::_parseOutbound(unknown));
        // The link with the unknown method can't be read at all, and that too counts as not
        // protected.
        for (const QString &link : {none, plain, unknown})
            QVERIFY(!VpnService::_isProtectedLink(link));
        QVERIFY(VpnService::_isProtectedLink(encrypting));
        QCOMPARE(VpnService::_mobileRescueScore(none), -1);
        QCOMPARE(VpnService::_mobileRescueScore(encrypting), 120);

        // Under an entry whose words name a protection.
        const QString elsewhere = reality(QStringLiteral("203.0.113.7"), 443, QStringLiteral("Finland"));
        const VpnServer germany(QStringLiteral("Германия"), QStringLiteral("🇩🇪"), QStringLiteral("VLESS Reality"),
                                kTcpReality, false, QStringLiteral("203.0.113.5"), 443, QStringLiteral("tcp"));
        const VpnServer cdn = VpnServer::_legacyDefaults().at(1);
        // The empty text stands for no preset; *id is then the closing zero and selects nullopt.
        // The other ids cover presets with different ways of choosing links.
        for (const char *id : {"", "round_robin", "smart_ru", "full"}) {
            const std::optional<RoutingPreset> preset = *id ? builtInPreset(id) : std::nullopt;
            // The two unencrypted links stand before the Reality link and the unreadable one after
            // it, so taking the first link or the last would fail.
            const VpnService::_ConnectRecord record =
                service._decideWhatRuns(1, germany, {none, plain, elsewhere, unknown}, preset);
            QVERIFY2(!record.failure, id);
            for (const Json &outbound : outboundsOf(record))
                QVERIFY2(outbound.value("type", Json()) != Json("shadowsocks"), qPrintable(QString::fromStdString(outbound.dump())));
            // With nothing but unencrypted Shadowsocks left, both the Reality entry and the
            // emergency CDN entry must fail, under each preset.
            for (const VpnServer &asked : {germany, cdn})
                QVERIFY2(service._decideWhatRuns(1, asked, {none, plain}, preset).failure, id);
        }
        // As the automatic entry's candidates.
        QCOMPARE(VpnService::_findMobileRescueLinks({none, plain, encrypting}), QStringList{encrypting});

        // A user's source names it for what it is.
        const std::optional<VpnServer> offered = sourceEntryOf(none);
        // A user's own source does offer the link. What matters is that tag, protocol, label and
        // group all call it unprotected.
        QVERIFY(offered);
        QCOMPARE(offered->serverTag, QStringLiteral("SHADOWSOCKS_PLAIN"));
        QCOMPARE(offered->protocol, QStringLiteral("Shadowsocks без защиты"));
        QCOMPARE(offered->protocolTechnicalLabel(), QStringLiteral("Shadowsocks без шифрования"));
        QCOMPARE(link_kinds::groupOf(offered->serverTag)->titleText(), QStringLiteral("Без защиты"));
        QVERIFY(!link_kinds::namesProtection(offered->serverTag));
    }

    // A Shadowsocks or Hysteria2 entry whose own link does not build runs
    // only a protected link in its place, never a plain one.
    void brokenProtectedEntryNeverRunsPlain()
    {
        TestHome home;
        VpnService service;
        // The part before "@" can't be read as method and password, so no outbound can be built
        // from this link.
        const QString broken = QStringLiteral("ss://notbase64!!@203.0.113.9:8388#SS");
        const QString plainVless = vless(QStringLiteral("203.0.113.7"), 443, QStringLiteral("type=tcp"), QStringLiteral("Plain"));
        const QString noneSs = QStringLiteral("ss://none:secretpass@203.0.113.8:8388#US");
        const std::optional<VpnServer> entry = sourceEntryOf(broken);
        QVERIFY(entry);
        QCOMPARE(entry->serverTag, QStringLiteral("SHADOWSOCKS_TCP"));
        // The source still offers the broken link as an entry, tagged as ordinary Shadowsocks, and
        // records the refusal on the link it carries.
        QVERIFY(entry->link && entry->link->refusal);
        const QString protectedLink = hy2(QStringLiteral("203.0.113.6"));
        // The source's entry is its profile: gone when its link does not build.
        QVERIFY(service._decideWhatRuns(1, *entry, {broken, plainVless, noneSs, protectedLink}, std::nullopt).failure);
        // Without a profile of its own, only a protected link runs in its place.
        VpnServer loose = *entry;
        // Clearing the selector lifts the tie to the exact profile, so the decision may now look
        // for a replacement.
        loose.profileSelector.clear();
        // What is left is a plain VLESS link and Shadowsocks without encryption. Both would build,
        // but the entry names a protection, so the decision fails and sets no link.
        const VpnService::_ConnectRecord alone = service._decideWhatRuns(1, loose, {broken, plainVless, noneSs}, std::nullopt);
        QVERIFY(alone.failure);
        QVERIFY(!alone.link);
        // With a Hysteria2 link at the end of the same list, that link runs and is reported as a
        // replacement.
        const VpnService::_ConnectRecord replaced =
            service._decideWhatRuns(1, loose, {broken, plainVless, noneSs, protectedLink}, std::nullopt);
        QVERIFY(!replaced.failure);
        QCOMPARE(replaced.link.value_or(QString()), protectedLink);
        QVERIFY(replaced.replaced());
        QVERIFY(!replaced.unprotectedRunning());
    }

    // An imported entry runs the link it carries, even where the scores
    // would give its endpoint's other link (another client id, a label the
    // TCP Reality score favours).
    void entryRunsItsCarriedLink()
    {
        TestHome home;
        VpnService service;
        const QString germany = reality(QStringLiteral("203.0.113.5"), 443, QStringLiteral("Germany"));
        QString austria = reality(QStringLiteral("203.0.113.5"), 443, QStringLiteral("Austria%20%F0%9F%87%A6%F0%9F%87%B9"));
        // Both links now lead to the same host and port and differ in client id and label. The
        // flag in the label earns this one 15 points more, as in the scoring rows, so a choice by
        // score would take it.
        austria.replace(kUuid, kUuid2);
        const QStringList links = {germany, austria};
        QVERIFY(VpnService::_scoreLinkForServer(austria, entry(kTcpReality, false, QStringLiteral("203.0.113.5"), 443))
                > VpnService::_scoreLinkForServer(germany, entry(kTcpReality, false, QStringLiteral("203.0.113.5"), 443)));
        VpnServer::useSubscriptionLinks(links);
        const QList<VpnServer> offered = VpnServer::defaults().mid(1);
        // Links to one endpoint make one entry, and the first of them gives it its name and its
        // link.
        QCOMPARE(offered.size(), 1);
        QCOMPARE(offered.first().name, QStringLiteral("Germany"));
        QCOMPARE(VpnService::_findLinkForServer(links, offered.first()).value_or(QString()), germany);
        const VpnService::_ConnectRecord record = service._decideWhatRuns(1, offered.first(), links, std::nullopt);
        QCOMPARE(record.link.value_or(QString()), germany);
        // Host and port are the same in both links, so the client id is the proof that the right
        // one runs.
        QCOMPARE(json::text(record.outbound["uuid"]), kUuid);
        VpnServer::useSubscriptionLinks({});
    }

    void usLooking_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("us");
        QTest::newRow("flag") << QStringLiteral("%F0%9F%87%BA%F0%9F%87%B8") << true;
        QTest::newRow("Russian name") << QStringLiteral("%D0%A1%D0%A8%D0%90%201") << true;
        // "US" counts when it stands as a word of its own. "Russia" and "Austria" below contain
        // the same two letters inside a word and must not match.
        QTest::newRow("US as a word") << QStringLiteral("US-1") << true;
        QTest::newRow("USA at the end") << QStringLiteral("NY%20USA") << true;
        QTest::newRow("united states") << QStringLiteral("United%20States") << true;
        QTest::newRow("inside a word") << QStringLiteral("Russia") << false;
        QTest::newRow("Austria") << QStringLiteral("Austria") << false;
        // The broken escape doesn't spoil the check: the label is still read and its "US" is
        // found.
        QTest::newRow("bad escape") << QStringLiteral("US%zz") << true;
    }
    void usLooking()
    {
        QFETCH(QString, label);
        QFETCH(bool, us);
        QCOMPARE(VpnService::_looksLikeUsLink(reality(QStringLiteral("203.0.113.5"), 443, label)), us);
    }

    // Scores rank links for the automatic entry, and -1 keeps a link out. They are on another
    // scale than the scores by entry: the same TCP Reality link on 443 gets 200 here and 130
    // there.
    void automaticScores_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<int>("score");
        const QString other = QStringLiteral("203.0.113.5");
        QTest::newRow("hysteria2") << hy2(other) << 145;
        QTest::newRow("shadowsocks") << shadowsocks(other) << 120;
        QTest::newRow("trojan") << QStringLiteral("trojan://p@203.0.113.5:443") << -1;
        QTest::newRow("alternate port") << reality(primary(), 4443) << -1;
        QTest::newRow("night") << reality(other, 443, QStringLiteral("%F0%9F%8C%99")) << -1;
        QTest::newRow("excluded address") << reality(excluded()) << -1;
        QTest::newRow("lab XHTTP port") << ws(lab(), 4446) << 240;
        QTest::newRow("lab TCP Reality") << reality(lab()) << 230;
        QTest::newRow("lab gRPC") << grpc(lab(), 8443) << 220;
        // The lab address earns its high score only with certain ports and transports. With ws on
        // 2096 it goes on to the general rules and gets 130, like ws on any other host.
        QTest::newRow("lab ws goes on") << ws(lab(), 2096) << 130;
        QTest::newRow("CDN lab") << cdnLab(other) << 260;
        // The appended type replaces "ws", and the label alone marks the link, for the same 260
        // that the path /vless-cdn earns in the row above.
        QTest::newRow("CDN lab by label") << ws(other, 443, QStringLiteral("&type=httpupgrade#CDN%20Lab")) << 260;
        // The same path on the emergency CDN host keeps the link out, although it earns 260 on
        // another host.
        QTest::newRow("CDN lab on the CDN front") << cdnLab(VpnServer::emergencyCdnHost()) << -1;
        QTest::newRow("A") << reality(addressA()) << 230;
        QTest::newRow("B") << reality(addressB()) << 225;
        QTest::newRow("C") << reality(addressC()) << 220;
        // The primary address ranks below an ordinary host here, 190 against 200, while the scores
        // by entry favour it.
        QTest::newRow("primary") << reality(primary()) << 190;
        QTest::newRow("other on 443") << reality(other) << 200;
        QTest::newRow("other on 8443") << reality(other, 8443) << 195;
        // A US-looking link loses 15 points: 200 becomes 185 on 443, and 195 becomes 180 on 8443.
        QTest::newRow("US on 443") << reality(other, 443, QStringLiteral("US")) << 185;
        QTest::newRow("US alternate on 8443") << reality(usAlternate(), 8443) << 180;
        QTest::newRow("secondary CDN host") << ws(secondaryCdn(), 8080) << 175;
        QTest::newRow("xhttp type") << vless(other, 8080, QStringLiteral("type=xhttp&security=reality")) << 160;
        QTest::newRow("grpc") << grpc(other, 8443) << 150;
        QTest::newRow("ws") << ws(other, 8080) << 130;
        QTest::newRow("plain tcp") << vless(other, 443, QStringLiteral("type=tcp&security=tls")) << -1;
    }
    void automaticScores()
    {
        QFETCH(QString, link);
        QFETCH(int, score);
        QCOMPARE(VpnService::_mobileRescueScore(link), score);
        // The automatic entry takes no link the engine refuses (xhttp), whatever its candidate score.
        const bool runs = !link.contains(QLatin1String("type=xhttp"));
        QCOMPARE(VpnService::_scoreLinkForServer(link, automatic()), runs ? score : -1);
    }

    void automaticRanking()
    {
        const QString other = QStringLiteral("203.0.113.5");
        const QString plainWs = ws(other, 2096);
        // Shares host and port with plainWs but has no path. One link per endpoint stays, so this
        // one is missing from the result, as is the trojan link: seven links in, five out.
        const QString sameEndpointLower = vless(other, 2096, QStringLiteral("type=ws&security=tls"));
        const QStringList ranked = VpnService::_findMobileRescueLinks(
            {shadowsocks(other), plainWs, hy2(other), grpc(QStringLiteral("203.0.113.6"), 2083), cdnLab(QStringLiteral("203.0.113.7")),
             sameEndpointLower, QStringLiteral("trojan://p@203.0.113.8:443")});
        // Best score first, not list order: CDN lab 260, gRPC, Hysteria2 145, ws 130 and
        // Shadowsocks 120.
        QCOMPARE(ranked, QStringList({cdnLab(QStringLiteral("203.0.113.7")), grpc(QStringLiteral("203.0.113.6"), 2083),
                                      hy2(other), plainWs, shadowsocks(other)}));
        // A link the engine refuses is no candidate and hides no sibling of its endpoint.
        QString capitals = cdnLab(QStringLiteral("203.0.113.7"));
        // Swaps the five letters of the scheme for capitals, which makes the link unreadable. It
        // stands first in the list, so if it claimed the endpoint before being refused, the good
        // link would be lost.
        capitals.replace(0, 5, QStringLiteral("VLESS"));
        QCOMPARE(VpnService::_findMobileRescueLinks({capitals, cdnLab(QStringLiteral("203.0.113.7"))}),
                 QStringList{cdnLab(QStringLiteral("203.0.113.7"))});
    }

    void filters()
    {
        TestHome home;
        VpnService service;
        const QString other = QStringLiteral("203.0.113.5");

        // Service compatibility: the endpoints of C at 443, 2083 and 2096.
        const QStringList withC = {reality(addressC()), grpc(addressC(), 2083), reality(other)};
        auto summary = service._summarizeAutoCandidates(withC, std::nullopt);
        // The source count is taken before the filters: three links go in and one candidate is
        // left, after both links to C are dropped.
        QCOMPARE(summary.sourceCandidateCount, 3);
        QCOMPARE(described(summary.candidates), described({reality(other)}));
        QCOMPARE(summary.filters, QStringList{QStringLiteral("service_compatibility")});
        QCOMPARE(loggedEventNames(QStringLiteral("vpn.endpoint.auto_service_incompatible")),
                 QStringList{QStringLiteral("vpn.endpoint.auto_service_incompatible.filtered")});
        // Only C's endpoints: nothing would be left, so nothing is dropped.
        summary = service._summarizeAutoCandidates({reality(addressC()), grpc(addressC(), 2083)}, std::nullopt);
        QCOMPARE(summary.candidates.size(), 2);
        QVERIFY(summary.filters.isEmpty());

        // The TCP Reality policy narrows even to nothing, except for stable_split_v1.
        RoutingPreset tcpOnly;
        // The id is set by hand, since the policy makes an exception by id. "full" isn't the
        // exception, so the rule applies strictly.
        tcpOnly.id = QStringLiteral("full");
        tcpOnly.tcpRealityOnlyAuto = true;
        summary = service._summarizeAutoCandidates({grpc(other, 2083), hy2(other)}, tcpOnly);
        QVERIFY(summary.candidates.isEmpty());
        // Neither gRPC nor Hysteria2 is TCP Reality, so the policy drops both, and a second filter
        // name records that nothing was left.
        QCOMPARE(summary.filters, QStringList({QStringLiteral("tcp_reality_policy"), QStringLiteral("no_eligible_link")}));
        QCOMPARE(QString::fromStdString(summary.toDiagnosticData().dump()),
                 QStringLiteral(R"({"candidateCount":0,"sourceCandidateCount":2,"filters":["tcp_reality_policy","no_eligible_link"]})"));
        // The same flag and links under the stable split id: here an empty result is not accepted
        // and both candidates stay.
        tcpOnly.id = QString::fromLatin1(RoutingPreset::kStableSplitId);
        QCOMPARE(service._summarizeAutoCandidates({grpc(other, 2083), hy2(other)}, tcpOnly).candidates.size(), 2);

        // Endpoint health: two of five quarantined.
        QStringList five;
        for (int n = 1; n <= 5; ++n)
            five << reality(QStringLiteral("203.0.113.%1").arg(n));
        // Quarantine keys are "host:port", so the second and fourth links drop out and the order
        // of the rest is kept.
        quarantine(service, {QStringLiteral("203.0.113.2:443"), QStringLiteral("203.0.113.4:443")});
        summary = service._summarizeAutoCandidates(five, std::nullopt);
        QCOMPARE(described(summary.candidates), described({five[0], five[2], five[4]}));
        QCOMPARE(summary.filters, QStringList{QStringLiteral("runtime_degraded_endpoint")});
        const QList<Json> filtered = loggedEvents(QStringLiteral("vpn.endpoint.degraded.filtered"));
        QCOMPARE(filtered.size(), 1);
        QCOMPARE(QString::fromStdString(filtered[0]["data"]["degraded"].dump()),
                 QStringLiteral(R"(["203.0.113.2:443","203.0.113.4:443"])"));

        // Every candidate quarantined: the list stays whole, nothing recorded.
        quarantine(service, {QStringLiteral("203.0.113.1:443"), QStringLiteral("203.0.113.2:443"),
                             QStringLiteral("203.0.113.3:443"), QStringLiteral("203.0.113.4:443"),
                             QStringLiteral("203.0.113.5:443")});
        summary = service._summarizeAutoCandidates(five, std::nullopt);
        // Filtering on health would leave nothing here, so it is skipped as a whole. A connection
        // through a doubtful endpoint is still possible that way, and the empty filter list says
        // that nothing was removed.
        QCOMPARE(summary.candidates.size(), 5);
        QVERIFY(summary.filters.isEmpty());
    }

    void fallbackSearches()
    {
        const QString broken = vless(QStringLiteral("203.0.113.5"), 443, QStringLiteral("type=xhttp&security=reality"));
        const QString good = ws(QStringLiteral("203.0.113.6"), 443);
        // The first two links fail for different reasons, an unsupported type and unreadable
        // Shadowsocks credentials. The search must step over both and not stop at the first error.
        QCOMPARE(VpnService::_firstParseableLink({broken, QStringLiteral("ss://%21%21@h:1"), good}).value_or(QString()), good);
        QCOMPARE(VpnService::_findRealityLink({good, reality(QStringLiteral("203.0.113.7"))}).value_or(QString()),
                 reality(QStringLiteral("203.0.113.7")));
        // The security is compared without regard to case, and a missing type means tcp. The gRPC
        // link below has Reality too but fails on its transport.
        QVERIFY(VpnService::_isConservativeTcpRealityLink(vless(QStringLiteral("h.example"), 443, QStringLiteral("security=REALITY"))));
        QVERIFY(!VpnService::_isConservativeTcpRealityLink(grpc(QStringLiteral("h.example"), 443)));
    }

    // The states stay as they were; the entry is the one the decision names
    // for the endpoint.
    void activeEndpointToEntry()
    {
        // A fixed moment, passed in as "now", keeps the age checks below independent of the real
        // clock.
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'750'000'000'000);
        const VpnServer automatic(QStringLiteral("Auto"), QString(), QString(),
                                  QString::fromLatin1(VpnServer::kTagMobileRescue), false, QStringLiteral("203.0.113.5"), 443);
        const VpnServer running = entry(kTcpReality, false, QStringLiteral("203.0.113.5"), 443);
        QStringList asked;
        // Stands in for the decision's lookup: it knows a single endpoint and notes each question,
        // so the test can check that it was asked once, with the unchanged text.
        const RunningServerLookup decision = [&running, &asked](const VpnActiveEndpoint &endpoint) {
            asked << endpoint.activeEndpoint;
            return endpoint.activeEndpoint == QLatin1String("203.0.113.5:443") ? std::optional<VpnServer>(running)
                                                                                : std::nullopt;
        };
        // Exactly 45 seconds old is still confirmed. One millisecond more, in the next case, makes
        // it stale: the server is withheld but the time of observation is kept.
        const auto at45 = resolveAutoRouteSelection(decision, endpoint(QStringLiteral("203.0.113.5:443"), now.addSecs(-45)), now);
        QCOMPARE(at45.state, AutoRouteSelectionState::confirmed);
        QCOMPARE(at45.server->serverTag, kTcpReality);
        QCOMPARE(at45.observedAt, now.addSecs(-45));
        QCOMPARE(asked, QStringList{QStringLiteral("203.0.113.5:443")});

        const auto late = resolveAutoRouteSelection(decision, endpoint(QStringLiteral("203.0.113.5:443"), now.addMSecs(-45'001)), now);
        QCOMPARE(late.state, AutoRouteSelectionState::stale);
        QVERIFY(!late.server);
        QCOMPARE(late.observedAt, now.addMSecs(-45'001));

        QCOMPARE(resolveAutoRouteSelection(decision, std::nullopt, now).state, AutoRouteSelectionState::pending);
        // The first four texts are no full endpoint: no port, an empty port, no host, port 0. The
        // last is well formed but unknown to the lookup. All five stay pending.
        for (const char *text : {"203.0.113.5", "203.0.113.5:", ":443", "203.0.113.5:0", "203.0.113.9:443"})
            QCOMPARE(resolveAutoRouteSelection(decision, endpoint(QLatin1String(text), now), now).state,
                     AutoRouteSelectionState::pending);
        // The automatic entry itself is never the confirmed server.
        const RunningServerLookup itself = [&automatic](const VpnActiveEndpoint &) { return std::optional<VpnServer>(automatic); };
        QCOMPARE(resolveAutoRouteSelection(itself, endpoint(QStringLiteral("203.0.113.5:443"), now), now).state,
                 AutoRouteSelectionState::pending);
        QCOMPARE(autoRouteSelectionStateText(AutoRouteSelectionState::stale), QStringLiteral("AutoRouteSelectionState.stale"));
    }

    void savedSelection_data()
    {
        QTest::addColumn<VpnStatus>("status");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("expected");
        // The active server wins while connecting or connected. After an error or a disconnect the
        // saved one is used, even when an active server is still known.
        QTest::newRow("connected with an active server") << VpnStatus::connected << true << QStringLiteral("active");
        QTest::newRow("connecting with an active server") << VpnStatus::connecting << true << QStringLiteral("active");
        QTest::newRow("connected without one") << VpnStatus::connected << false << QStringLiteral("saved");
        QTest::newRow("error with an active server") << VpnStatus::error << true << QStringLiteral("saved");
        QTest::newRow("disconnected") << VpnStatus::disconnected << true << QStringLiteral("saved");
    }
    void savedSelection()
    {
        QFETCH(VpnStatus, status);
        QFETCH(bool, active);
        QFETCH(QString, expected);
        // Both servers have the same tag and differ in name alone, so the name tells which one was
        // chosen.
        const auto server = [](const char *name) {
            return VpnServer(QLatin1String(name), QString(), QString(), kTcpReality, false);
        };
        // Status and active server go in as callables, read when the function asks for them, and
        // the saved server as a task. Capturing locals by reference is fine here because
        // awaitValue returns only once the selection is done.
        const auto chosen = awaitValue(resolveSavedVpnSelection(
            [status] { return status; },
            [&]() -> std::optional<VpnServer> { return active ? std::optional(server("active")) : std::nullopt; },
            ready(server("saved"))));
        QCOMPARE(chosen->name, expected);
    }
};

VELINOR_TEST_GUILESS(TstLinkScoring)
#include "tst_link_scoring.moc"
