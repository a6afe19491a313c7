/*
 * Builds sing-box configuration documents from subscription links, server entries, presets and
 * custom rules, and checks them against stored JSON files and against direct assertions. The table
 * of named builders in goldenCases() is the shared core: goldens() compares each result byte for
 * byte, noStrayGoldens() matches the names with the folder, and shapes() picks some builders by
 * position. Build gathers the arguments of one generator call, so a test spells out only what
 * differs from the defaults. Failures go through outcomeOf(), which turns the expected exceptions
 * into text that can be compared. Qt Test runs initTestCase() before the other slots, so the test
 * deployment is in place before a builder runs.
 */
#include "core/format_error.h"
#include "core/json.h"
#include "models/vpn_server.h"
#include "services/private_connection_policy.h"
#include "services/singbox_lists.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/fake_host_resolver.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <functional>

using namespace vpn_test;

namespace {

// Set VELINOR_UPDATE_GOLDEN=1 to write the expected documents anew.
QString goldenDir() { return QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/services/golden/singbox"); }

// The literal 203.0.113.x hosts come from a range reserved for documentation, so no real server is
// named. These two recur because server entries are matched with links by host.
const QString kNl = QStringLiteral("203.0.113.10");
const QString kUsHost = QStringLiteral("203.0.113.15");

// Its user part decodes to no "method:password".
QString brokenSs(const QString &host) { return QStringLiteral("ss://%21%21%21@%1:8388#broken").arg(host); }
// Names an obfs type but carries no password for it.
QString hy2Obfs(const QString &host) { return QStringLiteral("hy2://secret@%1:8443?sni=hy.example&obfs=salamander").arg(host); }
QString grpcTun(const QString &host, int port)
{
    return vless(host, port, QStringLiteral("type=grpc&security=reality&serviceName=tun&sni=www.example.com&pbk=%1&sid=ab")
                                 .arg(kRealityKey));
}
// The query goes without arg() here, because arg() would read the "%2" of "%2Fws" as a place
// marker. It is the escaped slash of the path "/ws".
QString wsTls(const QString &host, int port)
{
    return vless(host, port, QStringLiteral("type=ws&security=tls&sni=ws.example&path=%2Fws&host=ws.example"));
}

// Has no host or port, so the generator has to choose among the links itself.
VpnServer autoEntry()
{
    return VpnServer(QStringLiteral("Auto"), QString(), QString(), QString::fromLatin1(VpnServer::kTagMobileRescue), false);
}

// Points at one host on port 443, so a build with it is about the link for that host. isUs is a
// flag of the entry and is not derived from the host.
VpnServer tcpEntry(const QString &host, bool isUs = false)
{
    return VpnServer(QStringLiteral("Entry"), QString(), QString(), QString::fromLatin1(VpnServer::kTagTcpReality), isUs,
                     host, 443, QStringLiteral("tcp"));
}

// Sets the id alone; flags and lists keep their defaults until a test changes them. The id is read
// as Latin-1, so keep it plain ASCII.
RoutingPreset preset(const char *id)
{
    RoutingPreset p;
    p.id = QLatin1String(id);
    return p;
}

CustomRoutingRule customRule(const QString &value, CustomRoutingType type, CustomRoutingTarget target)
{
    return CustomRoutingRule(value, type, target);
}

// An aggregate: braces fill the fields in the order declared here, so moving a field changes the
// meaning of the calls below. The service is held by reference and must outlive the object, which
// holds as run() is called while the service is still in scope.
struct Build {
    VpnService &service;
    QStringList links;
    VpnServer server = autoEntry();
    std::optional<RoutingPreset> preset = std::nullopt;
    QList<CustomRoutingRule> rules = {};
    // Comes last, so a test that changes only the mode sets it by name afterwards instead of
    // spelling out preset and rules in the braces.
    ConnectionMode mode = ConnectionMode::tun;

    QString run() const { return service._generateSingboxConfig(links, server, preset, rules, mode); }
};

using GoldenBuilder = std::function<QString(VpnService &)>;

// One builder per expected document.
const QList<std::pair<QString, GoldenBuilder>> &goldenCases()
{
    // Made once, on the first call; a builder runs only when a test calls it. The name is also the
    // file name of the expected document, so it must be unique. shapes() uses positions 0, 2, 4
    // and 5, so a new case belongs after those, or the positions there must change too.
    static const QList<std::pair<QString, GoldenBuilder>> cases = {
        {QStringLiteral("auto_group_tun"),
         [](VpnService &service) {
             return Build{service, {grpcTun(QStringLiteral("203.0.113.11"), 2083), reality(addressA(), 443, QStringLiteral("A")),
                                    reality(addressB(), 443, QStringLiteral("B"))},
                          autoEntry(), preset("full")}
                 .run();
         }},
        {QStringLiteral("auto_one_candidate"),
         [](VpnService &service) {
             // The trojan link is not supported, as failures() shows for such links alone, so one
             // candidate is left and the choice has nothing to group.
             Build build{service, {reality(addressA()), QStringLiteral("trojan://p@203.0.113.9:443")}};
             build.mode = ConnectionMode::systemProxy;
             return build.run();
         }},
        {QStringLiteral("round_robin_skips_broken_member"),
         [](VpnService &service) {
             // The unreadable link stands between two good ones, so a gap in the numbering of the
             // members would show. shapes() expects proxy_0 and proxy_1.
             return Build{service, {grpcTun(QStringLiteral("203.0.113.11"), 2083), brokenSs(QStringLiteral("203.0.113.14")),
                                    shadowsocks(QStringLiteral("203.0.113.13"))},
                          autoEntry(), preset("round_robin")}
                 .run();
         }},
        {QStringLiteral("round_robin_country_server"),
         [](VpnService &service) {
             return Build{service, {reality(kNl), vless(QStringLiteral("203.0.113.16"), 443, QStringLiteral("security=tls")),
                                    hy2Obfs(QStringLiteral("203.0.113.12"))},
                          tcpEntry(kNl), preset("round_robin")}
                 .run();
         }},
        {QStringLiteral("us_fallback"),
         [](VpnService &service) {
             // The US link is recognisable by its name, "US New York" once unescaped, and stands
             // between two others, so taking simply the first or the last link would give a
             // different document.
             RoutingPreset smart = preset("smart_ru");
             smart.preferRealityWithUsFallback = true;
             return Build{service, {reality(kNl), reality(kUsHost, 443, QStringLiteral("US%20New%20York")),
                                    reality(addressA())},
                          tcpEntry(kNl), smart}
                 .run();
         }},
        {QStringLiteral("us_server"),
         [](VpnService &service) {
             // The same links and preset as in us_fallback; only the chosen entry differs. It is a
             // US server itself, so no separate fallback may appear.
             RoutingPreset smart = preset("smart_ru");
             smart.preferRealityWithUsFallback = true;
             return Build{service, {reality(kNl), reality(kUsHost, 443, QStringLiteral("US%20New%20York")),
                                    reality(addressA())},
                          tcpEntry(kUsHost, true), smart}
                 .run();
         }},
        {QStringLiteral("mode_proxy"),
         [](VpnService &service) {
             Build build{service, {reality(kNl)}, tcpEntry(kNl)};
             build.mode = ConnectionMode::proxy;
             return build.run();
         }},
        {QStringLiteral("mode_system_proxy"),
         [](VpnService &service) {
             Build build{service, {reality(kNl)}, tcpEntry(kNl)};
             build.mode = ConnectionMode::systemProxy;
             return build.run();
         }},
        {QStringLiteral("no_preset"),
         [](VpnService &service) { return Build{service, {wsTls(kNl, 2096), reality(kNl)}, tcpEntry(kNl)}.run(); }},
        {QStringLiteral("stable_split_v1"),
         [](VpnService &service) {
             return Build{service, {reality(addressA()), reality(addressB())}, autoEntry(), preset("stable_split_v1")}.run();
         }},
        {QStringLiteral("custom_rules_with_hints"),
         [](VpnService &) {
             // This case needs a service of its own, because the resolver is handed over in the
             // constructor. With fixed answers the hints are the same on each run and do not
             // depend on the network.
             auto resolver = std::make_shared<FakeHostResolver>();
             resolver->answer(QStringLiteral("chat.example.org"),
                              {QStringLiteral("93.184.216.34"), QStringLiteral("10.0.0.7"), QStringLiteral("93.184.216.35")});
             resolver->answer(QStringLiteral("bank.example.com"), {QStringLiteral("198.18.0.9")});
             VpnService hinted(resolver);
             // Mixes the forms a user may type: a URL with a path, a wildcard in mixed case, the
             // same rule twice, a full Windows path and a network.
             const QList<CustomRoutingRule> stored = {
                 customRule(QStringLiteral("https://Chat.Example.org/login"), CustomRoutingType::proxy, CustomRoutingTarget::domain),
                 customRule(QStringLiteral("*.Bank.Example.COM"), CustomRoutingType::direct, CustomRoutingTarget::domain),
                 customRule(QStringLiteral("*.Bank.Example.COM"), CustomRoutingType::direct, CustomRoutingTarget::domain),
                 customRule(QStringLiteral("ads.example.net"), CustomRoutingType::block, CustomRoutingTarget::domain),
                 customRule(QStringLiteral("C:\\Games\\Game.exe"), CustomRoutingType::direct, CustomRoutingTarget::process),
                 customRule(QStringLiteral("203.0.113.0/24"), CustomRoutingType::proxy, CustomRoutingTarget::ip),
             };
             // The hints are worked out first and appended after the stored rules. Their order is
             // part of the expected document, so the two lists must not be swapped.
             const QList<CustomRoutingRule> hints = awaitValue(hinted._resolveCustomRoutingIpHintRules(stored, 7));
             return Build{hinted, {reality(kNl)}, tcpEntry(kNl), std::nullopt, stored + hints}.run();
         }},
        {QStringLiteral("leading_zero_server"),
         [](VpnService &service) {
             return Build{service, {reality(QStringLiteral("010.20.30.40")), reality(QStringLiteral("10.20.30.40"), 8443)}}.run();
         }},
        {QStringLiteral("private_policy"),
         [](VpnService &service) {
             // The policy works on the finished text, so it is applied to the result of run() and
             // not passed in through Build.
             return applyPrivateAutoPolicy(Build{service, {reality(addressA()), reality(addressB())}}.run());
         }},
        {QStringLiteral("every_preset_flag"),
         [](VpnService &service) {
             // Turns on the flags together to pin how their rules combine and in what order.
             // steampowered.com is in both domain lists, so the overlap is pinned as well, and the
             // last direct process is only blanks.
             RoutingPreset all = preset("gaming_proxy");
             all.bypassRuDomains = all.bypassRuIPs = all.forceTelegramProxy = all.excludeBankingApps = true;
             all.preferRealityWithUsFallback = all.preferDirectFallback = all.blockQuic = true;
             all.directBittorrent = all.routeDnsThroughProxy = all.tcpRealityOnlyAuto = true;
             all.proxyDomains = {QStringLiteral("steampowered.com"), QStringLiteral("chat.example.org")};
             all.directDomains = {QStringLiteral("bank.example.com"), QStringLiteral("steampowered.com")};
             all.proxyProcesses = {QStringLiteral("Discord"), QStringLiteral("C:\\Apps\\Telegram.exe")};
             all.directProcesses = {QStringLiteral("steam"), QStringLiteral("Game.EXE"), QStringLiteral("  ")};
             return Build{service,
                          {reality(addressA()), grpcTun(QStringLiteral("203.0.113.11"), 2083),
                           reality(kUsHost, 443, QStringLiteral("USA"))},
                          autoEntry(), all,
                          {customRule(QStringLiteral("games.example"), CustomRoutingType::proxy, CustomRoutingTarget::domain)}}
                 .run();
         }},
        // Outside input at its worst: the document stays whole.
        {QStringLiteral("hostile_input"),
         [](VpnService &service) {
             // Gives a query of more than 10,000 characters, with the filler in a parameter named
             // "x".
             const QString longQuery = QStringLiteral("type=tcp&security=reality&pbk=%1&x=").arg(kRealityKey)
                 + QString(10'000, QLatin1Char('q'));
             // Covers an IPv6 host, escapes that are not hexadecimal, the highest port 65535, and
             // the ports 0 and 99999 outside the usable range. The path "%22%5C%0A" unescapes to a
             // quote, a backslash and a line break, which JSON text may hold only in escaped form.
             const QStringList links = {
                 reality(QStringLiteral("2001:db8::7"), 443, QStringLiteral("%F0%9F%98%80%20v6")),
                 reality(QStringLiteral("203.0.113.21"), 443, QStringLiteral("bad%zz%escape")),
                 vless(QStringLiteral("203.0.113.22"), 65535, longQuery),
                 vless(QStringLiteral("203.0.113.23"), 0, QStringLiteral("type=tcp&security=reality")),
                 vless(QStringLiteral("203.0.113.24"), 99999, QStringLiteral("type=tcp&security=reality")),
                 QStringLiteral("vless://") + kUuid + QStringLiteral("@203.0.113.25:443?type=ws&security=tls&path=%22%5C%0A"),
                 brokenSs(QStringLiteral("203.0.113.26")),
             };
             QList<CustomRoutingRule> rules;
             for (const char *value : {"*.", "http://", "::1", "\"quoted\".example", "back\\slash.example",
                                       "ctl\x01.example", "é.example"})
                 rules << customRule(QString::fromUtf8(value), CustomRoutingType::direct, CustomRoutingTarget::domain);
             // An IPv4 prefix has at most 32 bits, so /33 looks like a network but is none.
             rules << customRule(QStringLiteral("1.2.3.4/33"), CustomRoutingType::proxy, CustomRoutingTarget::ip);
             rules << customRule(QStringLiteral("::1"), CustomRoutingType::proxy, CustomRoutingTarget::ip);
             // A hex escape takes in every hex digit that follows it. The dot ends "\x02" here; a
             // letter from a to f in its place would become part of the character.
             rules << customRule(QStringLiteral("\"evil\\\x02.exe"), CustomRoutingType::block, CustomRoutingTarget::process);
             return Build{service, links, autoEntry(), preset("full"), rules}.run();
         }},
    };
    return cases;
}

// The failure of a build as "<kind>: <text>", or "document".
QString outcomeOf(const std::function<QString()> &build)
{
    try {
        const QString doc = build();
        // No test accepts "not JSON", so a build that returns broken text fails as surely as one
        // that throws something unexpected. Exceptions of other types are not caught here and
        // reach Qt Test.
        return json::parse(doc.toUtf8()) ? QStringLiteral("document") : QStringLiteral("not JSON");
    } catch (const VpnStateError &error) {
        return QStringLiteral("state: ") + error.message();
    } catch (const FormatError &error) {
        return QStringLiteral("format: ") + error.message();
    } catch (const UnsupportedLinkError &error) {
        return QStringLiteral("unsupported: ") + error.message();
    }
}

Json document(const QString &text)
{
    auto doc = json::parse(text.toUtf8());
    // qFatal() ends the whole run, so the dereference below is reached only with a parsed value.
    // The text is cut to 200 characters to keep the message readable.
    if (!doc)
        qFatal("not JSON: %s", qPrintable(text.left(200)));
    return *doc;
}

// An item without a tag adds an empty string instead of being left out, so the result has one
// entry per item and a missing tag shows up in the comparison.
QStringList tags(const Json &list)
{
    QStringList out;
    for (const Json &item : list)
        out << json::string(item, "tag").value_or(QString());
    return out;
}

} // namespace

// A slot ending in _data supplies the rows for the slot of the same name without the ending. Tests
// that need a service create TestHome first, so it is also destroyed after the service; keep that
// order in new tests. Tests of static functions need neither.
class TstSingboxConfig : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { useTestDeployment(); }

    void goldens_data()
    {
        // Only the name travels as test data; goldens() finds the builder by it.
        QTest::addColumn<QString>("name");
        for (const auto &[name, builder] : goldenCases())
            QTest::newRow(qPrintable(name)) << name;
    }
    void goldens()
    {
        QFETCH(QString, name);
        TestHome home;
        VpnService service;
        GoldenBuilder builder;
        // The rows come from the same table, so a builder is always found. With two cases of one
        // name the later would win.
        for (const auto &[caseName, caseBuilder] : goldenCases())
            if (caseName == name)
                builder = caseBuilder;
        // The stored files end with a line break, which the generator's text gets here. The
        // comparison is of raw bytes, so an editor that strips the last line break or changes line
        // endings makes the case fail.
        const QByteArray built = builder(service).toUtf8() + '\n';
        QFile file(goldenDir() + QLatin1Char('/') + name + QStringLiteral(".json"));
        // Only the presence of the variable counts, so even an empty value or 0 switches to
        // writing. The row then passes without any comparison, and the new files have to be read
        // through as a diff.
        if (qEnvironmentVariableIsSet("VELINOR_UPDATE_GOLDEN")) {
            QDir().mkpath(goldenDir());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(built);
            return;
        }
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        const QByteArray expected = file.readAll();
        // Both texts are logged before the check fails, each cut to 4000 bytes. A difference
        // further in does not show in the log and must be looked up in the file.
        if (built != expected) {
            qWarning().noquote() << "built:   " << built.left(4000);
            qWarning().noquote() << "expected:" << expected.left(4000);
        }
        QVERIFY(built == expected);
    }

    // Every file in the folder is a case of this test.
    void noStrayGoldens()
    {
        // Compares in both directions: a file left over from a renamed case fails, and so does a
        // case whose file was not written. Both lists are sorted, so the order of goldenCases()
        // does not matter here.
        QStringList names;
        for (const auto &[name, builder] : goldenCases())
            names << name + QStringLiteral(".json");
        names.sort();
        QCOMPARE(QDir(goldenDir()).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name), names);
    }

    void shapes()
    {
        TestHome home;
        VpnService service;
        // Group of three in TUN: members 0, 1, 2; the DNS detour is the group.
        Json doc = document(goldenCases()[0].second(service));
        // The group comes first, then its members, then the fixed outbounds. The checks below
        // index into this order.
        QCOMPARE(tags(doc["outbounds"]), QStringList({"proxy", "proxy_0", "proxy_1", "proxy_2", "direct", "block"}));
        // Compares the dumped text, so the order of the keys counts as well as their values.
        QCOMPARE(QString::fromStdString(doc["outbounds"][0].dump()),
                 QStringLiteral(R"({"type":"urltest","tag":"proxy","outbounds":["proxy_0","proxy_1","proxy_2"],)"
                                "\"url\":\"https://www.gstatic.com/generate_204\",\"interval\":\"2m\",\"tolerance\":50}"));
        // Rules are tried in order, so it matters that the resolve step is at position 0 and not
        // merely somewhere in the list.
        QCOMPARE(QString::fromStdString(doc["route"]["rules"][0].dump()),
                 QStringLiteral(R"({"inbound":"tun-in","action":"resolve","strategy":"ipv4_only"})"));

        // Round robin of the automatic entry: a link the engine refuses is no candidate.
        doc = document(goldenCases()[2].second(service));
        // Three links went in, but the broken one is dropped before numbering, so the third link
        // becomes proxy_1 and not proxy_2.
        QCOMPARE(tags(doc["outbounds"]), QStringList({"proxy", "proxy_0", "proxy_1", "direct", "block"}));
        QCOMPARE(json::text(doc["outbounds"][0]["interval"]), QStringLiteral("3m"));
        // Of every link, one that does not parse keeps its place: tags skip
        // its number (an entry whose words name no protection takes every link).
        const VpnServer plainEntry(QStringLiteral("Entry"), QString(), QString(),
                                   QString::fromLatin1(VpnServer::kTagTcpPlain), false, kNl, 443, QStringLiteral("tcp"));
        doc = document(Build{service, {reality(kNl), brokenSs(QStringLiteral("203.0.113.14")),
                                       shadowsocks(QStringLiteral("203.0.113.13"))},
                             plainEntry, preset("round_robin")}
                           .run());
        QCOMPARE(tags(doc["outbounds"]), QStringList({"proxy", "proxy_0", "proxy_2", "direct", "block"}));
        // An entry whose words name a protection pools only protected links.
        doc = document(Build{service, {reality(kNl), brokenSs(QStringLiteral("203.0.113.14")),
                                       QStringLiteral("ss://none:secretpass@203.0.113.15:8388#US"),
                                       shadowsocks(QStringLiteral("203.0.113.13"))},
                             tcpEntry(kNl), preset("round_robin")}
                           .run());
        // Of four links two stay: the broken one and the one with the method "none" are left out
        // before numbering, so the last link becomes proxy_1.
        QCOMPARE(tags(doc["outbounds"]), QStringList({"proxy", "proxy_0", "proxy_1", "direct", "block"}));
        // Position 0 is the group, so position 2 is proxy_1. Its method proves that the encrypted
        // link was kept and not the one with "none".
        QCOMPARE(json::text(doc["outbounds"][2]["method"]), QStringLiteral("aes-256-gcm"));

        // The US fallback and its rule only for a non-US server.
        doc = document(goldenCases()[4].second(service));
        QCOMPARE(tags(doc["outbounds"]), QStringList({"proxy", "proxy_us", "direct", "block"}));
        QCOMPARE(json::text(doc["outbounds"][1]["server"]), kUsHost);
        // Searches only the route rules, as the outbound's own tag would match in the whole
        // document. The pattern has no space after the colon and so relies on dump() writing
        // compact JSON.
        QVERIFY(doc["route"]["rules"].dump().find("\"outbound\":\"proxy_us\"") != std::string::npos);
        doc = document(goldenCases()[5].second(service));
        QCOMPARE(tags(doc["outbounds"]), QStringList({"proxy", "direct", "block"}));
        QVERIFY(doc["route"]["rules"].dump().find("proxy_us") == std::string::npos);
    }

    // A US-looking candidate that does not parse is passed over for the next
    // one instead of failing a connect that only adds it as an extra.
    void usFallbackPassesOverUnreadableLinks()
    {
        TestHome home;
        VpnService service;
        RoutingPreset smart = preset("smart_ru");
        smart.preferRealityWithUsFallback = true;
        // Stands before the readable link in the list, so it is the first US-looking candidate to
        // be tried.
        const QString unreadable = vless(QStringLiteral("203.0.113.30"), 4446, QStringLiteral("type=xhttp"), QStringLiteral("USA"));
        const QString readable = reality(kUsHost, 8443, QStringLiteral("USA"));
        Json doc = document(Build{service, {reality(kNl), unreadable, readable}, tcpEntry(kNl), smart}.run());
        QCOMPARE(tags(doc["outbounds"]), QStringList({"proxy", "proxy_us", "direct", "block"}));
        // The port tells the candidates apart: 8443 belongs to the readable link, 4446 to the
        // other.
        QCOMPARE(json::text(doc["outbounds"][1]["server_port"]), QStringLiteral("8443"));
        // With no readable candidate left, the build still yields a document, just without the
        // fallback.
        doc = document(Build{service, {reality(kNl), unreadable}, tcpEntry(kNl), smart}.run());
        QCOMPARE(tags(doc["outbounds"]), QStringList({"proxy", "direct", "block"}));
    }

    void customRules()
    {
        const QList<CustomRoutingRule> twice = {
            customRule(QStringLiteral("*.Bank.Example.COM"), CustomRoutingType::direct, CustomRoutingTarget::domain),
            customRule(QStringLiteral("*.Bank.Example.COM"), CustomRoutingType::direct, CustomRoutingTarget::domain),
            customRule(QStringLiteral("ads.example.net"), CustomRoutingType::block, CustomRoutingTarget::domain),
            customRule(QStringLiteral("not an address"), CustomRoutingType::proxy, CustomRoutingTarget::ip),
            customRule(QStringLiteral("  "), CustomRoutingType::proxy, CustomRoutingTarget::domain),
            customRule(QStringLiteral("/"), CustomRoutingType::proxy, CustomRoutingTarget::process),
        };
        // Six rules give four objects. Order and duplicates are kept, the blank domain and the
        // process "/" have nothing left to match and vanish, and the text that is not an address
        // turns into a domain suffix in spite of its ip type.
        QCOMPARE(QString::fromStdString(VpnService::_buildCustomRules(twice).dump()),
                 QStringLiteral(R"([{"domain_suffix":["bank.example.com"],"outbound":"direct"},)"
                                R"({"domain_suffix":["bank.example.com"],"outbound":"direct"},)"
                                R"({"domain_suffix":["ads.example.net"],"outbound":"block"},)"
                                R"({"domain_suffix":["not an address"],"outbound":"proxy"}])"));
        // The DNS rules differ from the route rules above: the duplicate is merged into one and
        // the block rule has no counterpart, so two objects remain.
        QCOMPARE(QString::fromStdString(VpnService::_buildCustomDnsRules(twice).dump()),
                 QStringLiteral(R"([{"domain_suffix":["bank.example.com"],"server":"direct-dns"},)"
                                R"({"domain_suffix":["not an address"],"server":"proxy-dns"}])"));
        // Each name gives its own spelling and a lower-case one, with ".exe" added where it is
        // missing. "steam" becomes "steam.exe", which is already there; "D:/x/" ends in a
        // separator and leaves no name; "a/b\Tool" shows that both kinds of slash split a path.
        QCOMPARE(VpnService::_expandProcessNames({QStringLiteral("Steam.exe"), QStringLiteral("steam"),
                                                  QStringLiteral("D:/x/"), QStringLiteral("a/b\\Tool")}),
                 QStringList({"Steam.exe", "steam.exe", "Tool.exe", "tool.exe"}));
    }

    // Proxying the subdomain store.steampowered.com must not bring in the Steam CDN hosts. The
    // search covers the whole text, so a host in any section, DNS or route, fails the test.
    void steamHostsNeedTheWholeDomain()
    {
        TestHome home;
        VpnService service;
        RoutingPreset sub = preset("smart_ru");
        sub.proxyDomains = {QStringLiteral("store.steampowered.com")};
        const QString doc = Build{service, {reality(kNl)}, tcpEntry(kNl), sub}.run();
        for (const QString &host : singbox_lists::steamCdnHosts())
            QVERIFY(!doc.contains(host));
    }

    // A literal has four decimal parts from 0 to 255 without sign or leading zero; a lone "0" is
    // fine. Plain number parsing would take "+1" and "010" as valid, which is why they have rows
    // of their own.
    void ipv4Literals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("literal");
        QTest::newRow("plain") << QStringLiteral("10.20.30.40") << true;
        QTest::newRow("zero parts") << QStringLiteral("0.0.0.0") << true;
        QTest::newRow("leading zero") << QStringLiteral("010.20.30.40") << false;
        QTest::newRow("over 255") << QStringLiteral("256.1.1.1") << false;
        QTest::newRow("three parts") << QStringLiteral("1.2.3") << false;
        QTest::newRow("four digits") << QStringLiteral("1.2.3.0004") << false;
        QTest::newRow("sign") << QStringLiteral("+1.2.3.4") << false;
        QTest::newRow("empty part") << QStringLiteral("1..3.4") << false;
        QTest::newRow("name") << QStringLiteral("a.b.c.d") << false;
    }
    void ipv4Literals()
    {
        QFETCH(QString, text);
        QFETCH(bool, literal);
        QCOMPARE(VpnService::_isIpv4Literal(text), literal);
    }

    // The sizes are pinned, so adding or removing an entry in a list means changing the number
    // here as well.
    void lists()
    {
        QCOMPARE(singbox_lists::russianDomainSuffixes().size(), 61);
        // The Cyrillic top-level domain is listed in both its readable and its ASCII form.
        QCOMPARE(singbox_lists::russianDomainSuffixes().mid(0, 4), QStringList({"ru", "su", "рф", "xn--p1ai"}));
        QCOMPARE(singbox_lists::russianDomainKeywords().size(), 12);
        QCOMPARE(singbox_lists::russianIpv4Cidrs().size(), 38);
        QCOMPARE(singbox_lists::telegramIpv4Cidrs().size(), 11);
        QCOMPARE(singbox_lists::telegramDomainSuffixes().size(), 3);
        QCOMPARE(singbox_lists::usStreamingDomainSuffixes().size(), 15);
        QCOMPARE(singbox_lists::steamCdnHosts().size(), 3);
        QCOMPARE(singbox_lists::endpointDirectCidrs().size(), 12);
        QCOMPARE(singbox_lists::endpointDirectCidrs().last(), QStringLiteral("127.0.0.1/32"));
        const QStringList &ru = singbox_lists::russianIpv4Cidrs();
        RoutingPreset split = preset("stable_split_v1");
        // stable_split_v1 takes seven of the 38 networks by position: 9, 10 and 12 to 16, leaving
        // out 11. An entry inserted earlier in the list shifts these positions. With bypassRuIPs
        // set, the full list is returned instead.
        QCOMPARE(VpnService::_directIpCidrsForPreset(split), QStringList({ru[9], ru[10], ru[12], ru[13], ru[14], ru[15], ru[16]}));
        split.bypassRuIPs = true;
        QCOMPARE(VpnService::_directIpCidrsForPreset(split), ru);
        QVERIFY(VpnService::_directIpCidrsForPreset(std::nullopt).isEmpty());
    }

    void failures_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<bool>("exactProfile");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("no links") << QStringList() << false << QStringLiteral("state: No supported proxy links in subscription");
        QTest::newRow("nothing supported")
            << QStringList({QStringLiteral("trojan://p@203.0.113.9:443"), QStringLiteral("vmess://e30=")}) << false
            << QStringLiteral("state: No supported proxy links in subscription");
        // Host and port match the entry, but the link is called "NL Old" while the entry asks for
        // "NL New". The build must fail here and not quietly use the other profile at the same
        // address.
        QTest::newRow("profile gone") << QStringList({reality(kNl, 443, QStringLiteral("NL%20Old"))}) << true
                                      << QStringLiteral("state: Selected profile is no longer present in the subscription");
        // A link the engine refuses is never chosen, so nothing is left to run.
        QTest::newRow("only Shadowsocks link broken") << QStringList({brokenSs(kNl)}) << false
                                                      << QStringLiteral("state: No supported proxy links in subscription");
    }
    void failures()
    {
        QFETCH(QStringList, links);
        QFETCH(bool, exactProfile);
        QFETCH(QString, outcome);
        TestHome home;
        VpnService service;
        // Only the first entry carries a host and, as its last argument, a profile name. The
        // second has no host, so its build depends on what the links offer.
        VpnServer server = exactProfile ? VpnServer(QStringLiteral("NL"), QString(), QString(), QString::fromLatin1(VpnServer::kTagTcpReality),
                                                    false, kNl, 443, QStringLiteral("tcp"), QStringLiteral("NL New"))
                                        : VpnServer(QStringLiteral("SS"), QString(), QString(), QStringLiteral("SHADOWSOCKS_TCP"), false);
        // Compares kind and message in full, so rewording an error message in the service means
        // updating the rows above.
        QCOMPARE(outcomeOf([&] { return Build{service, links, server}.run(); }), outcome);
    }

    // Bad links alone, for every kind of entry and preset path: a document,
    // or one of the builder's failures, never anything else.
    void hostileLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("IPv6 host") << reality(QStringLiteral("2001:db8::1"));
        QTest::newRow("port 0") << vless(QStringLiteral("203.0.113.5"), 0, QStringLiteral("security=reality"));
        QTest::newRow("port 70000") << vless(QStringLiteral("203.0.113.5"), 70000, QStringLiteral("security=reality"));
        QTest::newRow("emoji fragment") << reality(QStringLiteral("203.0.113.5"), 443, QStringLiteral("🇺🇸🌙"));
        // A UTF-8 sequence that breaks off, an escape that is not hexadecimal and a lone percent
        // sign at the end.
        QTest::newRow("bad escapes") << reality(QStringLiteral("203.0.113.5"), 443, QStringLiteral("%E0%A4%zz%"));
        QTest::newRow("long query") << vless(QStringLiteral("203.0.113.5"), 443, QString(10'000, QLatin1Char('a')));
        QTest::newRow("xhttp") << vless(QStringLiteral("203.0.113.5"), 443, QStringLiteral("type=xhttp&security=reality"));
        QTest::newRow("broken ss") << brokenSs(QStringLiteral("203.0.113.5"));
        QTest::newRow("not a link") << QStringLiteral("\"}{\\\x01");
    }
    // Each row runs twelve builds, three entries times four presets, and the check stops the row
    // at the first bad outcome. The port and Shadowsocks rows use the same host as the two fixed
    // entries, so their links are tried both as the chosen server and as one of the automatic
    // candidates.
    void hostileLinks()
    {
        QFETCH(QString, link);
        TestHome home;
        VpnService service;
        RoutingPreset smart = preset("smart_ru");
        smart.preferRealityWithUsFallback = true;
        for (const auto &server : {autoEntry(), tcpEntry(QStringLiteral("203.0.113.5")), tcpEntry(QStringLiteral("203.0.113.5"), true)})
            for (const auto &chosen : {std::optional<RoutingPreset>(), std::optional(preset("full")),
                                       std::optional(preset("round_robin")), std::optional(smart)}) {
                const QString outcome = outcomeOf([&] { return Build{service, {link}, server, chosen}.run(); });
                // A chosen link that does not parse fails with its reader's error.
                QVERIFY2(outcome == QLatin1String("document") || outcome.startsWith(QLatin1String("state: "))
                             || outcome.startsWith(QLatin1String("format: "))
                             || outcome.startsWith(QLatin1String("unsupported: ")),
                         qPrintable(outcome));
            }
    }

    void privatePolicy()
    {
        const QString doc = QStringLiteral(
            R"({"outbounds":[{"type":"urltest","tag":"proxy","outbounds":["proxy_0"],"url":"u","interval":"2m","tolerance":50},)"
            R"({"type":"direct","tag":"direct"}],"route":{"final":"proxy"}})");
        // Only the urltest group changes: the interval goes from 2m to 30s, the tolerance from 50
        // to 150, and a new key is added at its end. The exact comparison also shows that the
        // other keys keep their order.
        QCOMPARE(applyPrivateAutoPolicy(doc),
                 QStringLiteral(R"({"outbounds":[{"type":"urltest","tag":"proxy","outbounds":["proxy_0"],"url":"u",)"
                                R"("interval":"30s","tolerance":150,"interrupt_exist_connections":false},)"
                                R"({"type":"direct","tag":"direct"}],"route":{"final":"proxy"}})"));
        // Without a urltest group the text must come back exactly as it went in.
        const QString noGroup = QStringLiteral(R"({"outbounds":[{"type":"direct","tag":"direct"}],"log":{"level":"warn"}})");
        QCOMPARE(applyPrivateAutoPolicy(noGroup), noGroup);
        // "[1]" is valid JSON but no object at the top level, so the refusal concerns the shape
        // and not the syntax.
        QVERIFY_THROWS_EXCEPTION(FormatError, applyPrivateAutoPolicy(QStringLiteral("[1]")));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the .moc file has to be included here,
// after the class, for its meta-object code to be built.
VELINOR_TEST_GUILESS(TstSingboxConfig)
#include "tst_singbox_config.moc"
