/*
 * Checks how the home screen's VpnScreenState turns connection endpoints into server entries and
 * builds its catalogue from them. The static conversions (tag, protocol, flag, equality) are
 * called directly with data rows. The other tests open the screen in a HomeFixture, write its
 * private fields and read the catalogue, index, count and eligibility calls back. Position 0 of a
 * catalogue is the automatic entry, so the first real entry has index 1, and the entry count
 * leaves the automatic one out. The active source, its endpoints, the active preset and the
 * account's link list together decide what those calls answer, so the order of assignments within
 * a test matters.
 */
#include "core/clock.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/home_fixture.h"
#include "support/test_runner.h"

#include <QTest>

namespace {

ExternalConnectionEndpoint catalogEndpoint(const QString &name, const QString &scheme, const QString &type,
                                           const QString &security, const QString &host = QStringLiteral("127.0.0.9"),
                                           int port = 443)
{
    ExternalConnectionEndpoint endpoint;
    endpoint.name = name;
    endpoint.uri = scheme + QStringLiteral("://x@") + host + QLatin1Char(':') + QString::number(port)
        + QStringLiteral("?type=") + type + QStringLiteral("&security=") + security;
    endpoint.scheme = scheme;
    endpoint.host = host;
    endpoint.port = port;
    endpoint.type = type;
    endpoint.security = security;
    return endpoint;
}

// Name and kind are the same for each source made here, so the id alone can make the screen treat
// one as private: the tests use "private-nl-..." ids for that and a plain number for a source the
// user added.
ExternalConnectionSource catalogSource(const QString &id)
{
    ExternalConnectionSource source;
    source.id = id;
    source.name = QStringLiteral("Source");
    source.kind = ExternalConnectionKind::keys;
    return source;
}

// Name, flag, protocol label and transport are fixed; a caller varies only tag, host and port.
// Code under test that reads one of the fixed values sees the same for each server made here.
VpnServer catalogServer(const QString &tag, const QString &host, int port)
{
    return VpnServer(QStringLiteral("Entry"), QStringLiteral("🇳🇱"), QStringLiteral("VLESS"), tag, false, host, port,
                     QStringLiteral("tcp"));
}

// Sets the narrowing flag whatever the id, so a test that passes different ids shows what the id
// alone changes.
RoutingPreset presetWithTcpRealityOnly(const QString &id)
{
    RoutingPreset preset = RoutingPreset::smartRu();
    preset.id = id;
    preset.tcpRealityOnlyAuto = true;
    return preset;
}

// Reduces a list to its tags in order, so one comparison covers length, order and kind of entry.
// Hosts and names are not compared this way.
QStringList tagsOf(const QList<VpnServer> &servers)
{
    QStringList tags;
    for (const VpnServer &server : servers)
        tags << server.serverTag;
    return tags;
}

// Runs one conversion and stores its answer. The outcome stays empty until the conversion has
// ended, which lets a caller tell "still running" from "ended with false". The list is taken by
// value because the coroutine outlives the call expression; state and outcome are plain pointers
// and must stay valid until it ends.
QCoro::Task<> publishCatalogInto(VpnScreenState *state, QList<ExternalConnectionEndpoint> endpoints, int generation,
                                 std::optional<bool> *outcome)
{
    // A QCoro task starts as soon as it is called, so the conversion is already under way here and
    // the await below only collects its result.
    QCoro::Task<bool> publishing = state->_publishExternalEndpoints(std::move(endpoints), generation);
    *outcome = co_await std::move(publishing);
}

} // namespace

class TstHomeCatalog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before the tests and skips all of them if it fails, so missing
    // certificates show up as one clear message and not as many failed connections.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    // Runs after each test and each data row, a failed one included, so a clock changed by one
    // cannot reach the next.
    void cleanup() { Clock::resetForTesting(); }

    // The words are those of the link's kind: the scheme decides before the
    // type, and a VLESS link's security (a Shadowsocks link's method) says
    // whether they name a protection.
    void endpointTagAndProtocol_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("security");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("protocol");
        // Carried by grpc, yet not tagged as gRPC: a check of the type before the scheme would
        // break this row and the "hysteria2 ws" one.
        QTest::newRow("ss over grpc") << "ss" << "grpc" << "none" << "SHADOWSOCKS_TCP" << "Shadowsocks";
        QTest::newRow("ss tcp") << "ss" << "tcp" << "none" << "SHADOWSOCKS_TCP" << "Shadowsocks";
        QTest::newRow("hy2") << "hy2" << "tcp" << "tls" << "HYSTERIA2" << "Hysteria2";
        QTest::newRow("hysteria2 ws") << "hysteria2" << "ws" << "none" << "HYSTERIA2" << "Hysteria2";
        QTest::newRow("xhttp") << "vless" << "xhttp" << "reality" << "VLESS_XHTTP" << "VLESS XHTTP";
        QTest::newRow("splithttp") << "vless" << "splithttp" << "tls" << "VLESS_XHTTP" << "VLESS XHTTP";
        QTest::newRow("grpc") << "vless" << "grpc" << "reality" << "VLESS_GRPC_REALITY" << "VLESS gRPC Reality";
        QTest::newRow("ws") << "vless" << "ws" << "tls" << "VLESS_WS" << "VLESS WS TLS";
        // httpupgrade is tagged with the ws family, and security "none" picks the PLAIN form; the
        // ws row with tls gets VLESS_WS.
        QTest::newRow("httpupgrade") << "vless" << "httpupgrade" << "none" << "VLESS_WS_PLAIN" << "VLESS WS без защиты";
        QTest::newRow("tcp reality") << "vless" << "tcp" << "reality" << "VLESS_TCP_REALITY" << "VLESS Reality";
        // A type with no tag of its own falls back to the TCP names, here with the TLS form
        // because of its security.
        QTest::newRow("other type, tls") << "vless" << "kcp" << "tls" << "VLESS_TCP_TLS" << "VLESS TLS";
        QTest::newRow("tcp without security") << "vless" << "tcp" << "none" << "VLESS_TCP" << "VLESS без защиты";
    }
    void endpointTagAndProtocol()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, type);
        QFETCH(QString, security);
        QFETCH(QString, tag);
        QFETCH(QString, protocol);
        const ExternalConnectionEndpoint endpoint = catalogEndpoint(QStringLiteral("Node"), scheme, type, security);
        QCOMPARE(VpnScreenState::_externalEndpointTag(endpoint), tag);
        QCOMPARE(VpnScreenState::_externalEndpointProtocol(endpoint), protocol);
        // The whole conversion must give the same tag and label as the two helpers above, since
        // the catalogue is made of these servers.
        const VpnServer server = VpnScreenState::_externalServer(endpoint);
        QCOMPARE(server.serverTag, tag);
        QCOMPARE(server.protocol, protocol);
        // The type is kept as written even where the tag merges several: the splithttp row has the
        // tag VLESS_XHTTP but the transport "splithttp".
        QCOMPARE(server.transport, std::optional<QString>(type));
        QCOMPARE(server.profileSelector, QStringLiteral("Node"));
    }

    // The list's order decides the flag, not the position in the name.
    void endpointFlagAndUs_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<bool>("us");
        // Flag and US mark are separate answers: the German flag wins although the American one
        // stands first, while the American flag in the name still sets the mark.
        QTest::newRow("US then DE") << "🇺🇸 New York / 🇩🇪 relay" << "🇩🇪" << true;
        QTest::newRow("word netherlands") << "Amsterdam Netherlands 2" << "🇳🇱" << false;
        QTest::newRow("russian word") << "Нидерланды-1" << "🇳🇱" << false;
        QTest::newRow("germany word") << "Frankfurt GERMANY" << "🇩🇪" << false;
        QTest::newRow("finland russian") << "Финляндия" << "🇫🇮" << false;
        QTest::newRow("austria") << "Vienna austria" << "🇦🇹" << false;
        // The words give the flag but not the mark. This is the reverse of the "Node USA" row,
        // where the mark is set and the flag stays the globe.
        QTest::newRow("united states") << "United States east" << "🇺🇸" << false;
        QTest::newRow("сша") << "Сервер США" << "🇺🇸" << false;
        QTest::newRow("blank usa") << "Node USA" << "🌐" << true;
        QTest::newRow("blank us blank") << "my us node" << "🌐" << true;
        // The mark needs a blank before "usa", and one on both sides of "us". So "Node USA" and
        // "my us node" count, while this name and "node us" do not.
        QTest::newRow("starts with usa") << "usa node" << "🌐" << false;
        QTest::newRow("ends with us") << "node us" << "🌐" << false;
        QTest::newRow("british flag") << "London 🇬🇧" << "🇬🇧" << false;
        QTest::newRow("nothing") << "Plain node" << "🌐" << false;
    }
    void endpointFlagAndUs()
    {
        QFETCH(QString, name);
        QFETCH(QString, flag);
        QFETCH(bool, us);
        QCOMPARE(VpnScreenState::_externalEndpointFlag(name), flag);
        const VpnServer server =
            VpnScreenState::_externalServer(catalogEndpoint(name, QStringLiteral("vless"), QStringLiteral("tcp"),
                                                            QStringLiteral("reality")));
        QCOMPARE(server.isUs, us);
        QCOMPARE(server.flag, flag);
        // With no country recognised there is nothing to shorten the name to, so the whole name
        // serves as the country name.
        if (flag == QStringLiteral("🌐"))
            QCOMPARE(server.countryName(), name);
    }

    void sameServer_data()
    {
        // The number selects the one field that the switch in sameServer alters; 0 alters none.
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("same");
        QTest::newRow("identical") << 0 << true;
        // Name and protocol label are display text and do not count for identity. Flag, transport,
        // selector and port do, and they are compared exactly: "TCP" is not "tcp", and "sel " is
        // not "sel".
        QTest::newRow("other display name") << 1 << true;
        QTest::newRow("other protocol label") << 2 << true;
        QTest::newRow("other flag") << 3 << false;
        QTest::newRow("transport in upper case") << 4 << false;
        QTest::newRow("selector with a blank") << 5 << false;
        QTest::newRow("no port") << 6 << false;
    }
    void sameServer()
    {
        QFETCH(int, change);
        QFETCH(bool, same);
        const VpnServer a(QStringLiteral("A"), QStringLiteral("🇳🇱"), QStringLiteral("VLESS TCP"),
                          QStringLiteral("VLESS_TCP_REALITY"), false, QStringLiteral("h"), 443, QStringLiteral("tcp"),
                          QStringLiteral("sel"));
        VpnServer b = a;
        switch (change) {
        case 1: b.name = QStringLiteral("B"); break;
        case 2: b.protocol = QStringLiteral("Other"); break;
        case 3: b.flag = QStringLiteral("🇩🇪"); break;
        case 4: b.transport = QStringLiteral("TCP"); break;
        case 5: b.profileSelector = QStringLiteral("sel "); break;
        // An absent port is not read as a default, so it differs from a written 443.
        case 6: b.port.reset(); break;
        default: break;
        }
        QCOMPARE(VpnScreenState::_sameServer(a, b), same);
        // Asked both ways round, because callers pass the two servers in either order.
        QCOMPARE(VpnScreenState::_sameServer(b, a), same);
    }

    void sameServerAbsent()
    {
        // Two absent servers are the same, an absent and a present one are not, so "nothing
        // selected" can be compared without a check beforehand.
        QVERIFY(VpnScreenState::_sameServer(std::nullopt, std::nullopt));
        QVERIFY(!VpnScreenState::_sameServer(std::nullopt, catalogServer(QStringLiteral("VLESS_WS"), QStringLiteral("h"), 443)));
    }

    // The three kinds of source and the lists they give.
    void catalogueBySource()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        // Two Finnish entries and one Dutch one, each with its own host and tag. That makes the
        // later counts differ: three entries, but two countries.
        const QList<ExternalConnectionEndpoint> endpoints = {
            catalogEndpoint(QStringLiteral("🇫🇮 Helsinki"), QStringLiteral("vless"), QStringLiteral("tcp"),
                            QStringLiteral("reality"), QStringLiteral("127.0.0.21")),
            catalogEndpoint(QStringLiteral("🇫🇮 Helsinki ws"), QStringLiteral("vless"), QStringLiteral("ws"),
                            QStringLiteral("tls"), QStringLiteral("127.0.0.22")),
            catalogEndpoint(QStringLiteral("🇳🇱 Amsterdam"), QStringLiteral("ss"), QStringLiteral("tcp"),
                            QStringLiteral("none"), QStringLiteral("127.0.0.23")),
        };

        // The account's own subscription.
        QVERIFY(!state._isPrivateSource());
        QCOMPARE(tagsOf(state._serverCatalog()), tagsOf(VpnServer::defaults()));
        QCOMPARE(tagsOf(state._pingCatalog()), tagsOf(VpnServer::pingCatalog()));

        // A user-added source keeps the account's catalogue: its servers have no index.
        state._externalSource = catalogSource(QStringLiteral("1700000000000000"));
        // Endpoints are present here on purpose: the checks below show that for a source that is
        // not private they are left out of the catalogue, so looking one up gives -1.
        state._externalEndpoints = endpoints;
        QVERIFY(!state._isPrivateSource());
        QCOMPARE(tagsOf(state._serverCatalog()), tagsOf(VpnServer::defaults()));
        QCOMPARE(state._serverIndex(VpnScreenState::_externalServer(endpoints[0])), -1);

        // The private source before its endpoints are in: only the automatic entry.
        state._externalSource = catalogSource(QStringLiteral("private-nl-100001"));
        // The list still holds the endpoints of the step before; without clearing it, the state
        // "source known, endpoints not in yet" would not arise.
        state._externalEndpoints.clear();
        QVERIFY(state._isPrivateSource());
        QCOMPARE(tagsOf(state._serverCatalog()), QStringList{"MOBILE_RESCUE"});
        QCOMPARE(state._entryCount(), 0);
        QCOMPARE(state._countryCount(), 0);

        // With its endpoints: the automatic entry, then one entry per endpoint.
        state._externalEndpoints = endpoints;
        QCOMPARE(tagsOf(state._serverCatalog()),
                 (QStringList{"MOBILE_RESCUE", "VLESS_TCP_REALITY", "VLESS_WS", "SHADOWSOCKS_TCP"}));
        QCOMPARE(tagsOf(state._pingCatalog()), tagsOf(state._serverCatalog()));
        // endpoints[1] is the second endpoint, and the automatic entry at 0 moves it to index 2.
        QCOMPARE(state._serverIndex(VpnScreenState::_externalServer(endpoints[1])), 2);
        QCOMPARE(state._entryCount(), 3);
        QCOMPARE(state._countryCount(), 2);
        QCOMPARE(state._currentAutoServer().serverTag, QStringLiteral("MOBILE_RESCUE"));
    }

    // A source's endpoints are converted over several turns: a conversion
    // overtaken by a change of source publishes nothing; one left alone
    // publishes the endpoints with their servers.
    void overtakenConversionPublishesNothing()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        // Enough entries that the conversion cannot end within its first turn; the check that the
        // outcome is still empty relies on it. Ports run from 1000 to 5999, so no two entries are
        // equal.
        QList<ExternalConnectionEndpoint> many;
        for (int i = 0; i < 5000; ++i)
            many << catalogEndpoint(QStringLiteral("🇫🇮 %1").arg(i), QStringLiteral("vless"), QStringLiteral("tcp"),
                                    QStringLiteral("reality"), QStringLiteral("127.0.0.51"), 1000 + i);

        state._externalSource = catalogSource(QStringLiteral("private-nl-100003"));
        std::optional<bool> overtaken;
        // The raised generation marks this conversion as the current one. It is compared again
        // later, so each new conversion must be started with a fresh number.
        QCoro::Task<> first = publishCatalogInto(&state, many, ++state._externalCatalogGeneration, &overtaken);
        QVERIFY(!overtaken);
        state._onExternalConnectionSourceChanged(); // no active source now
        QTRY_VERIFY_WITH_TIMEOUT(overtaken.has_value(), 30000);
        // The outcome must be false and not merely missing: the overtaken conversion runs to its
        // end and reports that it published nothing.
        QCOMPARE(*overtaken, false);
        QVERIFY(!state._externalSource);
        QVERIFY(state._externalEndpoints.isEmpty());
        QVERIFY(state._externalServerEntries().isEmpty());

        state._externalSource = catalogSource(QStringLiteral("private-nl-100003"));
        std::optional<bool> finished;
        // The same source and the same list as before, now undisturbed, so only the interruption
        // can explain the different result.
        QCoro::Task<> second = publishCatalogInto(&state, many, ++state._externalCatalogGeneration, &finished);
        QTRY_VERIFY_WITH_TIMEOUT(finished.has_value(), 30000);
        QCOMPARE(*finished, true);
        QCOMPARE(state._externalEndpoints, many);
        const QList<VpnServer> servers = state._externalServerEntries();
        QCOMPARE(servers.size(), many.size());
        // Comparing the last pair shows that the servers are in the order of their endpoints and
        // that the final batch was converted too.
        QVERIFY(VpnScreenState::_sameServer(servers.last(), VpnScreenState::_externalServer(many.last())));
        QCOMPARE(state._serverCatalog().size(), many.size() + 1);
    }

    // Look-ups follow every change of a catalogue: a list replaced, an entry
    // changed in place, the automatic choice's rule; of equal entries the
    // first one's index counts.
    void lookupsFollowChanges()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        // The first and third endpoints are equal. A look-up of either answers 1, never 3, while
        // the entry count still counts both and gives 3.
        QList<ExternalConnectionEndpoint> endpoints = {
            catalogEndpoint(QStringLiteral("🇫🇮 A"), QStringLiteral("vless"), QStringLiteral("tcp"),
                            QStringLiteral("reality"), QStringLiteral("127.0.0.31")),
            catalogEndpoint(QStringLiteral("🇫🇮 B"), QStringLiteral("vless"), QStringLiteral("ws"),
                            QStringLiteral("tls"), QStringLiteral("127.0.0.32")),
            catalogEndpoint(QStringLiteral("🇫🇮 A"), QStringLiteral("vless"), QStringLiteral("tcp"),
                            QStringLiteral("reality"), QStringLiteral("127.0.0.31")),
        };
        state._externalSource = catalogSource(QStringLiteral("private-nl-100002"));
        state._externalEndpoints = endpoints;
        const VpnServer first = VpnScreenState::_externalServer(endpoints[0]);
        const VpnServer second = VpnScreenState::_externalServer(endpoints[1]);
        QCOMPARE(state._serverIndex(first), 1);
        QCOMPARE(state._serverIndex(second), 2);
        QCOMPARE(state._entryCount(), 3);

        // Changed in place: the old server is gone, the new one found.
        state._externalEndpoints[1].host = QStringLiteral("127.0.0.33");
        // Only the host field was changed; the link text still names 127.0.0.32. The expected
        // server carries the new host, so it is built from the fields and not from the link.
        const VpnServer moved = VpnScreenState::_externalServer(state._externalEndpoints[1]);
        QCOMPARE(state._serverIndex(second), -1);
        QCOMPARE(state._serverIndex(moved), 2);
        QCOMPARE(state._serverCatalog().at(2).host, std::optional<QString>(QStringLiteral("127.0.0.33")));

        // Replaced by a shorter list.
        state._externalEndpoints = endpoints.mid(1, 1);
        QCOMPARE(state._serverIndex(first), -1);
        QCOMPARE(state._serverIndex(second), 1);

        // The automatic choice's rule: TCP Reality only leaves the ws entry out.
        state._externalSource.reset();
        state._externalEndpoints.clear();
        // Taken before the preset changes, with the source gone, so it counts the account's own
        // entries without the narrowing.
        const int all = state._entryCount();
        state._activePreset = presetWithTcpRealityOnly(QStringLiteral("smart_ru"));
        int tcp = 0;
        // Counts the expected entries independently of the screen's own rule. The conditional
        // applies to the whole "and" expression: an entry adds 1 only if it has the TCP Reality
        // tag and is not an emergency CDN entry.
        for (const VpnServer &server : state._serverCatalog())
            tcp += server.serverTag == QLatin1String(VpnServer::kTagTcpReality) && !server.isEmergencyCdn() ? 1 : 0;
        QCOMPARE(state._entryCount(), tcp);
        // Makes sure the rule really removed something; with equal numbers the comparison above
        // would prove nothing.
        QVERIFY(tcp < all);

        // The account's list replaced: the index follows it.
        const QString link = QStringLiteral("vless://00000000-0000-4000-8000-000000000001@127.0.0.41:4431?security="
                                            "reality&pbk=k&sid=ab&type=tcp#Финляндия");
        // Replaces the account's list through a static call, not through a field of the screen, so
        // the screen's index has to notice a change made outside it. The two entries expected are
        // the automatic one and this link.
        VpnServer::useSubscriptionLinks({link});
        QCOMPARE(state._serverCatalog().size(), 2);
        QCOMPARE(state._serverIndex(state._serverCatalog().at(1)), 1);
        // Works on a copy, because QString::replace changes the string it is called on and link is
        // const.
        VpnServer::useSubscriptionLinks({QString(link).replace(QStringLiteral("127.0.0.41"), QStringLiteral("127.0.0.42"))});
        QCOMPARE(state._serverCatalog().at(1).host, std::optional<QString>(QStringLiteral("127.0.0.42")));
        QCOMPARE(state._serverIndex(catalogServer(QString::fromLatin1(VpnServer::kTagTcpReality),
                                                  QStringLiteral("127.0.0.41"), 4431)),
                 -1);
    }

    // The automatic entry shows the entry its connect runs on the endpoint
    // the engine reports, and itself while the route is pending or stale;
    // an endpoint the connect does not run names nothing, whatever entry of
    // the catalogue sits on it.
    void displayServerForAutomatic()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        const VpnServer automatic = state._currentAutoServer();
        QVERIFY(state._selectedServer && state._selectedServer->hasTag(VpnServer::kTagMobileRescue));
        // Nothing is connected yet, so there is no route to name and the automatic entry stands
        // for itself.
        QCOMPARE(state._displayServerFor(automatic).serverTag, QStringLiteral("MOBILE_RESCUE"));
        QVERIFY(awaitValue(state._doConnect()));
        QTRY_COMPARE(state._status, VpnStatus::connected);
        // The engine's report can arrive after the status has turned to connected, so it is waited
        // for separately before it is read.
        QTRY_VERIFY(state._activeEndpoint);
        // A copy, since the field is overwritten below and its tag and address are needed again.
        const VpnActiveEndpoint reported = *state._activeEndpoint;

        const VpnServer shown = state._displayServerFor(automatic);
        QVERIFY(!shown.hasTag(VpnServer::kTagMobileRescue));
        QVERIFY(shown.link);
        QCOMPARE(shown.link->host + QLatin1Char(':') + QString::number(shown.link->port), reported.activeEndpoint);

        // The same tag and address with a report time 46 seconds back: only the age differs, so
        // only the age can make the route stale.
        state._activeEndpoint = VpnActiveEndpoint{reported.tag, reported.activeEndpoint, Clock::now().addSecs(-46)};
        QCOMPARE(state._autoRouteSelection().state, AutoRouteSelectionState::stale);
        QCOMPARE(state._displayServerFor(automatic).serverTag, QStringLiteral("MOBILE_RESCUE"));
        // An endpoint that the connect does not run.
        state._activeEndpoint = VpnActiveEndpoint{QStringLiteral("direct"), QStringLiteral("203.0.113.250:443"), Clock::now()};
        // The report is fresh but matches nothing the connect runs, so the route is pending and
        // not stale. In both cases the automatic entry is shown as itself.
        QCOMPARE(state._autoRouteSelection().state, AutoRouteSelectionState::pending);
        QCOMPARE(state._displayServerFor(automatic).serverTag, QStringLiteral("MOBILE_RESCUE"));
        // Any other entry is shown as it is.
        const QList<VpnServer> entries = concreteCatalogServers(state, 1);
        QVERIFY(!entries.isEmpty());
        QVERIFY(VpnScreenState::_sameServer(state._displayServerFor(entries.first()), entries.first()));
        // Ends the connection made above before the fixture goes out of scope.
        awaitValue(state._vpnService.disconnect());
    }

    void autoEligibility_data()
    {
        QTest::addColumn<QString>("presetId");
        QTest::addColumn<bool>("privateSource");
        QTest::addColumn<bool>("narrowed");
        // The narrowing flag is set in all three rows. It takes effect only for the middle one:
        // the "stable_split_v1" preset and a private source each switch it off.
        QTest::newRow("stable split") << "stable_split_v1" << false << false;
        QTest::newRow("other preset") << "mobile_rescue" << false << true;
        QTest::newRow("private source") << "mobile_rescue" << true << false;
    }
    void autoEligibility()
    {
        QFETCH(QString, presetId);
        QFETCH(bool, privateSource);
        QFETCH(bool, narrowed);
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        state._activePreset = presetWithTcpRealityOnly(presetId);
        if (privateSource)
            state._externalSource = catalogSource(QStringLiteral("private-nl-100001"));
        QCOMPARE(state._usesTcpRealityOnlyAuto(), narrowed);

        const VpnServer ws = catalogServer(QStringLiteral("VLESS_WS"), QStringLiteral("127.0.0.30"), 443);
        const VpnServer tcp = catalogServer(QStringLiteral("VLESS_TCP_REALITY"), QStringLiteral("127.0.0.31"), 443);
        // Narrowing shuts out the ws server and nothing else here; the TCP Reality one below stays
        // eligible in each row.
        QCOMPARE(state._isAutoEligibleServer(ws), !narrowed);
        QVERIFY(state._isAutoEligibleServer(tcp));
        // The automatic entry must not be among its own candidates. The white-list server and the
        // emergency CDN entries are left out too, whatever the preset or source.
        QVERIFY(!state._isAutoEligibleServer(state._currentAutoServer()));
        QVERIFY(!state._isAutoEligibleServer(VpnServer::whitelistXhttp()));
        for (const VpnServer &server : VpnServer::_legacyDefaults())
            if (server.isEmergencyCdn())
                QVERIFY(!state._isAutoEligibleServer(server));
    }
};

// The .moc include below is needed because a class with Q_OBJECT is defined in a source file:
// without it the class's meta-object code would be missing at link time.
VELINOR_TEST(TstHomeCatalog)
#include "tst_home_catalog.moc"
