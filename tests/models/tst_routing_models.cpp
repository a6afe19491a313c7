/*
 * Checks how custom routing rules, saved rule sets and whole presets are read from JSON,
 * normalised and written back, and what the built-in presets hold. A rule derives its target from
 * its value when none is given, a saved set holds such rules, and a preset combines domain and
 * process lists with ten flags. The stable split preset is built along two paths, from an
 * AdvancedRoutingPolicy or from a bare domain list, which differ in flags and in domain order.
 * List sizes and orders are pinned, so a change to the shared lists has to be matched by the
 * numbers here.
 */
#include "core/format_error.h"
#include "models/account_models.h"
#include "models/routing_models.h"
#include "support/json_fixture.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace {
// Returns a copy of the matching preset. An unknown id gives a default preset and no failure, so a
// misspelt id shows up only through the caller's checks.
RoutingPreset builtInById(const QString &id)
{
    for (const auto &p : RoutingPreset::builtIn())
        if (p.id == id)
            return p;
    return RoutingPreset();
}

// The flags of a preset as one text of T and F, in field order.
QString flags(const RoutingPreset &p)
{
    QString out;
    // The position in this list is the position of the letter, so a flag inserted in the middle
    // shifts every expected text below.
    for (bool f : {p.bypassRuDomains, p.bypassRuIPs, p.forceTelegramProxy, p.excludeBankingApps,
                   p.preferRealityWithUsFallback, p.preferDirectFallback, p.blockQuic, p.directBittorrent,
                   p.routeDnsThroughProxy, p.tcpRealityOnlyAuto})
        out += f ? QLatin1Char('T') : QLatin1Char('F');
    return out;
}
} // namespace

class TstRoutingModels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A missing or unknown target is derived from the value: a backslash or an .exe ending gives
    // process, an address or range gives ip, and other values, even an empty one, give domain.
    void ruleFromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected"); // toJson of the result
        // Four backslashes in the C++ literal are two in the JSON text and one in the parsed path.
        QTest::newRow("exe path in capitals")
            << "{'value':'C:\\\\Games\\\\APP.EXE'}" << "{'value':'C:\\\\Games\\\\APP.EXE','type':'proxy','target':'process'}";
        QTest::newRow("backslash without exe") << "{'value':'tools\\\\run'}"
                                               << "{'value':'tools\\\\run','type':'proxy','target':'process'}";
        QTest::newRow("ipv4 range block") << "{'value':'10.0.0.0/8','type':'block'}"
                                          << "{'value':'10.0.0.0/8','type':'block','target':'ip'}";
        // Type names are case-sensitive: 'DIRECT' is not recognised and becomes proxy, not direct.
        QTest::newRow("unknown type is proxy") << "{'value':'example.com','type':'DIRECT'}"
                                               << "{'value':'example.com','type':'proxy','target':'domain'}";
        QTest::newRow("explicit target wins") << "{'value':'example.com','type':'direct','target':'process'}"
                                              << "{'value':'example.com','type':'direct','target':'process'}";
        QTest::newRow("unknown target detected") << "{'value':'::1','target':'host'}"
                                                 << "{'value':'::1','type':'proxy','target':'ip'}";
        QTest::newRow("empty object") << "{}" << "{'value':'','type':'proxy','target':'domain'}";
        // The input order is deliberately mixed. The output puts label, path and iconBase64 after
        // target, and the rows above show that they are left out when absent.
        QTest::newRow("extras kept in order") << "{'iconBase64':'aQ==','path':'C:\\\\a.exe','label':'A','value':'a.exe'}"
                                              << "{'value':'a.exe','type':'proxy','target':'process','label':'A',"
                                                 "'path':'C:\\\\a.exe','iconBase64':'aQ=='}";
    }
    void ruleFromJson()
    {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        const auto rule = CustomRoutingRule::fromJson(J(json.toUtf8().constData()));
        // Comparing dumps makes key order count. The expected text passes through J and dump as
        // well, so quoting and spacing cannot cause a difference.
        QCOMPARE(QString::fromStdString(rule.toJson().dump()),
                 QString::fromStdString(J(expected.toUtf8().constData()).dump()));
    }

    // A wrong JSON type is an error even for the optional label, whereas an unknown text for type
    // or target is replaced, as in ruleFromJson_data.
    void ruleWrongTypes_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("value number") << "{'value':1}";
        QTest::newRow("type bool") << "{'value':'a','type':true}";
        QTest::newRow("target number") << "{'value':'a','target':2}";
        QTest::newRow("label list") << "{'value':'a','label':[]}";
        QTest::newRow("not object") << "'a'";
    }
    void ruleWrongTypes()
    {
        QFETCH(QString, json);
        QVERIFY_THROWS_EXCEPTION(FormatError, CustomRoutingRule::fromJson(J(json.toUtf8().constData())));
    }

    void ipOrCidr_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("ipv4") << " 192.168.1.1 " << true;
        QTest::newRow("ipv4 /0") << "0.0.0.0/0" << true;
        QTest::newRow("ipv4 /32") << "10.1.2.3/32" << true;
        // The limit follows the address family: 33 is too long for IPv4, though an IPv6 prefix may
        // go up to 128.
        QTest::newRow("ipv4 /33") << "10.1.2.3/33" << false;
        QTest::newRow("ipv6 /32") << "2001:db8::/32" << true;
        QTest::newRow("loopback /128") << "::1/128" << true;
        QTest::newRow("loopback /129") << "::1/129" << false;
        QTest::newRow("two slashes") << "10.0.0.0/8/8" << false;
        QTest::newRow("prefix text") << "10.0.0.0/x" << false;
        QTest::newRow("empty prefix") << "10.0.0.0/" << false;
        QTest::newRow("negative prefix") << "10.0.0.0/-1" << false;
        QTest::newRow("octet 256") << "10.0.0.256" << false;
        QTest::newRow("three octets") << "10.0.1" << false;
        QTest::newRow("domain") << "example.com" << false;
        QTest::newRow("empty") << "  " << false;
        // Qt's own address parser accepts a zone id after the percent sign, so this row guards
        // against relying on such parsing alone.
        QTest::newRow("zone id") << "fe80::1%eth0" << false;
    }
    void ipOrCidr()
    {
        QFETCH(QString, text);
        QTEST(CustomRoutingRule::looksLikeIpOrCidr(text), "expected");
    }

    // Whatever form is typed, only the lower-case host remains: scheme, port, path, query,
    // fragment, wildcard and leading dots are removed.
    void normalizeDomain_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("url") << " HTTPS://Sub.Example.COM:8443/path?q=1#f " << "sub.example.com";
        QTest::newRow("domain with path") << "example.com/path/x" << "example.com";
        QTest::newRow("domain with port") << "example.com:8080" << "example.com";
        QTest::newRow("backslash") << "example.com\\x" << "example.com";
        QTest::newRow("query") << "example.com?x" << "example.com";
        QTest::newRow("wildcard") << "*.Example.com" << "example.com";
        QTest::newRow("leading dots") << "...example.com" << "example.com";
        // Brackets go, but the colons of an IPv6 address must not be taken for a port separator:
        // 2001:db8::1 stays whole, while example.com:8080 loses its port.
        QTest::newRow("bracketed ipv6") << "[2001:db8::1]" << "2001:db8::1";
        QTest::newRow("url with ipv6") << "http://[2001:DB8::1]:80/" << "2001:db8::1";
        QTest::newRow("bare ipv6") << "2001:db8::1" << "2001:db8::1";
        QTest::newRow("blank") << "   " << "";
        // Nothing stands before the slash, so there is no host and the result is empty, as for
        // blank input.
        QTest::newRow("only slash") << "/path" << "";
    }
    void normalizeDomain()
    {
        QFETCH(QString, text);
        QTEST(CustomRoutingRule::normalizeDomainRuleValue(text), "expected");
    }

    void savedSet()
    {
        // Damaged content still loads: the missing name gets a default, the unreadable date
        // becomes the epoch, and rules that are not a list give an empty set.
        const auto set = SavedRoutingRuleSet::fromJson(J("{'id':'1','createdAt':'yesterday','rules':{'a':1}}"));
        QCOMPARE(set.name, QStringLiteral("Мой набор"));
        QCOMPARE(set.createdAt.toMSecsSinceEpoch(), 0);
        QVERIFY(set.rules.isEmpty());

        const auto full = SavedRoutingRuleSet::fromJson(
            J("{'rules':[{'value':'a.com'},3,{'value':'b.exe','type':'direct'}],'name':'N','id':'9',"
              "'createdAt':'2025-04-05T06:07:08.009'}"));
        // The number 3 among the entries is skipped without failing the set, although the same
        // kind of value given directly to CustomRoutingRule::fromJson throws.
        QCOMPARE(full.rules.size(), 2);
        QCOMPARE(full.createdAt, QDateTime(QDate(2025, 4, 5), QTime(6, 7, 8, 9)));
        const Json out = full.toJson();
        // The keys came in another order and leave in the fixed one. The first rule also gains its
        // default type, and both gain the derived target, so the output is fuller than the input.
        QCOMPARE(out.dump(), J("{'id':'9','name':'N','createdAt':'2025-04-05T06:07:08.009','rules':"
                               "[{'value':'a.com','type':'proxy','target':'domain'},"
                               "{'value':'b.exe','type':'direct','target':'process'}]}").dump());

        // The tolerance shown above does not extend to id and name, where a wrong type is an
        // error.
        QVERIFY_THROWS_EXCEPTION(FormatError, SavedRoutingRuleSet::fromJson(J("{'id':5}")));
        QVERIFY_THROWS_EXCEPTION(FormatError, SavedRoutingRuleSet::fromJson(J("{'name':false}")));
    }

    void presetFromJson()
    {
        const auto p = RoutingPreset::fromJson(J("{'id':'x','proxyDomains':['a',1,'b'],'directDomains':'c'}"));
        QCOMPARE(p.name, QString());
        QCOMPARE(p.icon, QStringLiteral("🌐"));
        QCOMPARE(flags(p), QStringLiteral("FFFFFFFFFF"));
        QVERIFY(!p.isBuiltIn);
        // Entries that are not text are dropped, and a value that is not a list reads as empty.
        // Flags, the name and the schema version get no such tolerance and throw below.
        QCOMPARE(p.proxyDomains, (QStringList{"a", "b"}));
        QVERIFY(p.directDomains.isEmpty());
        const Json out = p.toJson();
        // An unset policy source leaves no trace in the output. The copy below sets both fields so
        // that the written form is covered too.
        QVERIFY(!out.contains("sourcePolicyId"));
        QVERIFY(!out.contains("sourcePolicySchemaVersion"));
        QVERIFY_THROWS_EXCEPTION(FormatError, RoutingPreset::fromJson(J("{'blockQuic':'true'}")));
        QVERIFY_THROWS_EXCEPTION(FormatError, RoutingPreset::fromJson(J("{'name':1}")));
        QVERIFY_THROWS_EXCEPTION(FormatError, RoutingPreset::fromJson(J("{'sourcePolicySchemaVersion':'1'}")));

        RoutingPreset q = p;
        q.sourcePolicyId = QStringLiteral("next_split_v2");
        q.sourcePolicySchemaVersion = 1;
        q.tcpRealityOnlyAuto = true;
        const Json written = q.toJson();
        QCOMPARE(RoutingPreset::fromJson(written).toJson(), written);
        // The result must have tcpRealityOnlyAuto off, which is why q turned it on above. For
        // built-in presets the flag is off already, and builtIns expects their content to stay the
        // same.
        const RoutingPreset privateCopy = q.forPrivateConnection();
        QVERIFY(!privateCopy.tcpRealityOnlyAuto);
        QVERIFY(privateCopy != q); // a new preset
    }

    // Presets compare by identity and not by content: one read back from its own JSON, or built
    // twice from the same list, is unequal. Tests that mean equal content therefore compare
    // toJson().
    void identity()
    {
        const RoutingPreset a = RoutingPreset::smartRu();
        // A copy keeps its identity, so smartRu() and the second built-in entry must stem from the
        // same preset and not be built anew for each call.
        QVERIFY(a == RoutingPreset::builtIn().at(1));
        QVERIFY(a != RoutingPreset::fromJson(a.toJson()));
        QVERIFY(RoutingPreset::stableSplitWithDomains({"ru"}) != RoutingPreset::stableSplitWithDomains({"ru"}));
    }

    void builtIns()
    {
        const auto list = RoutingPreset::builtIn();
        QStringList ids;
        for (const auto &p : list) {
            ids << p.id;
            QVERIFY(p.isBuiltIn);
            QVERIFY(p.sourcePolicyId.isEmpty() && p.sourcePolicySchemaVersion == 0);
            QCOMPARE(p.forPrivateConnection().toJson(), p.toJson());
        }
        // The order is fixed as well as the set; identity() relies on smart_ru standing at index
        // 1.
        QCOMPARE(ids, (QStringList{"mobile_rescue", "smart_ru", "gaming_proxy", "work_ru", "gaming", "round_robin",
                                   "full"}));
        // The first five flags are on, from bypassRuDomains to preferRealityWithUsFallback.
        for (const char *id : {"mobile_rescue", "smart_ru", "gaming_proxy", "work_ru"})
            QCOMPARE(flags(builtInById(QLatin1String(id))), QStringLiteral("TTTTTFFFFF"));
        // Compared with the four presets above, gaming lacks bypassRuIPs and excludeBankingApps
        // and adds preferDirectFallback.
        QCOMPARE(flags(builtInById("gaming")), QStringLiteral("TFTFTTFFFF"));
        for (const char *id : {"round_robin", "full"}) {
            const auto p = builtInById(QLatin1String(id));
            QCOMPARE(flags(p), QStringLiteral("FFFFFFFFFF"));
            QVERIFY(p.proxyDomains.isEmpty() && p.directDomains.isEmpty() && p.proxyProcesses.isEmpty()
                    && p.directProcesses.isEmpty());
        }
        // The second code point is the variation selector that asks for the emoji form; without it
        // the texts differ even if they look alike.
        QCOMPARE(builtInById("round_robin").icon, QStringLiteral("\u2696\uFE0F"));

        for (const char *id : {"mobile_rescue", "smart_ru", "work_ru", "gaming"}) {
            const auto p = builtInById(QLatin1String(id));
            QCOMPARE(p.proxyDomains.size(), 82);
            QCOMPARE(p.directDomains.size(), 10);
            // The sboard domains come first, and the comparison also fixes their number at two.
            QCOMPARE(p.directDomains.mid(0, 2), RoutingPreset::sboardDomains());
            QCOMPARE(p.proxyProcesses.size(), 9);
            QCOMPARE(p.directProcesses.size(), 39);
        }
        // Here games go through the proxy and not directly. The sizes add up accordingly: 48
        // processes are the 9 and 39 that the presets above split between proxy and direct, and 90
        // domains are their 82 plus the 8 that follow the two sboard domains.
        const auto gamingProxy = builtInById("gaming_proxy");
        QCOMPARE(gamingProxy.proxyDomains, RoutingPreset::serviceDomains() + RoutingPreset::steamDomains());
        QCOMPARE(gamingProxy.proxyDomains.size(), 90);
        QCOMPARE(gamingProxy.directDomains, RoutingPreset::sboardDomains());
        QCOMPARE(gamingProxy.proxyProcesses.size(), 48);
        QVERIFY(gamingProxy.directProcesses.isEmpty());

        // Each named list holds unique, clean entries.
        for (const QStringList *list : {&RoutingPreset::serviceDomains(), &RoutingPreset::steamDomains(),
                                        &RoutingPreset::sboardDomains()}) {
            // Cleaning serves as the check itself: a list that is already clean must come back
            // unchanged, order included.
            QCOMPARE(RoutingPreset::cleanDomainList(*list), *list);
        }
        // Process names do not go through the domain cleaner, so only duplicates are looked for: a
        // repeated name makes the set smaller than the list.
        for (const QStringList *list :
             {&RoutingPreset::messengerAndAssistantProcesses(), &RoutingPreset::gameExecutables()})
            QCOMPARE(QSet<QString>(list->begin(), list->end()).size(), list->size());

        QStringList known;
        for (const auto &p : RoutingPreset::allKnown())
            known << p.id;
        // stable_split_v1 and white_list are known but not part of builtIn(), and they precede the
        // built-in ones.
        QCOMPARE(known, (QStringList{"stable_split_v1", "white_list"} + ids));
    }

    void laneLabels_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("expected"); // strict, direct, vpn; "-" for none
        QTest::newRow("stable") << "stable_split_v1" << QStringList{"-", "RU + игры", "остальное"};
        QTest::newRow("smart") << "smart_ru" << QStringList{"-", "RU + игры", "ChatGPT + Discord"};
        QTest::newRow("work") << "work_ru" << QStringList{"-", "банки/RU", "ChatGPT + связь"};
        QTest::newRow("gaming") << "gaming" << QStringList{"-", "Steam/игры", "Discord + ChatGPT"};
        QTest::newRow("gaming proxy") << "gaming_proxy" << QStringList{"-", "RU", "Steam/игры"};
        QTest::newRow("round robin") << "round_robin" << QStringList{"-", "-", "весь трафик"};
        QTest::newRow("full") << "full" << QStringList{"без обходов", "-", "всё"};
        QTest::newRow("other") << "custom" << QStringList{"-", "-", "по правилам"};
    }
    void laneLabels()
    {
        QFETCH(QString, id);
        // Only the id is set, so the labels must follow from it alone. The "custom" row shows that
        // an unknown id still gets a vpn label but neither of the others.
        RoutingPreset p;
        p.id = id;
        // An absent label becomes "-", so one list comparison covers both presence and wording.
        const QString none = QStringLiteral("-");
        QTEST((QStringList{p.strictLaneLabel().value_or(none), p.directLaneLabel().value_or(none),
                           p.vpnLaneLabel().value_or(none)}),
              "expected");
    }

    void stableSplitFromPolicy()
    {
        auto policy = AdvancedRoutingPolicy::fromJson(
            J("{'schema_version':1,'id':'next_split_v2','default_outbound':'direct','dns':{'default_outbound':'proxy'},"
              "'rules':{'block_quic':true,'direct_game_apps':true,'force_telegram_proxy':true,'direct_domains':["
              "{'match':'suffix','value':'.Yandex.RU'},{'match':'suffix','value':'vk.com'},"
              "{'match':'suffix','value':'steampowered.com'},{'match':'suffix','value':'a b'},"
              "{'match':'suffix','value':'x/y'},{'match':'geosite','value':'category-ru'}]}}"));
        auto p = RoutingPreset::stableSplitWithPolicy(policy);
        QCOMPARE(p.id, QStringLiteral("stable_split_v1"));
        QCOMPARE(p.name, QStringLiteral("Стабильный"));
        QCOMPARE(p.icon, QStringLiteral("🧭"));
        QVERIFY(p.isBuiltIn);
        QCOMPARE(p.sourcePolicyId, QStringLiteral("next_split_v2"));
        QCOMPARE(p.sourcePolicySchemaVersion, 1);
        // From the left, the letters T are forceTelegramProxy, preferDirectFallback, blockQuic and
        // routeDnsThroughProxy. The last follows from the DNS outbound being proxy.
        // preferDirectFallback is on with a default outbound of direct here and off in
        // stableSplitFromDomains.
        QCOMPARE(flags(p), QStringLiteral("FFTFFTTFTF"));
        // Policy domains come first in their own order: '.Yandex.RU' loses its dot and capitals,
        // 'a b' and 'x/y' are dropped, and the geosite entry adds nothing. The Steam domains
        // follow, without a second steampowered.com.
        QStringList expected{"yandex.ru", "vk.com", "steampowered.com"};
        for (const auto &d : RoutingPreset::steamDomains())
            if (!expected.contains(d))
                expected << d;
        QCOMPARE(p.directDomains, expected);
        QCOMPARE(p.directProcesses.size(), 39);
        QVERIFY(p.proxyDomains.isEmpty() && p.proxyProcesses.isEmpty());

        // With direct games off, neither the Steam list nor the 39 executables are added.
        // steampowered.com stays because the policy names it itself.
        policy.directGameApps = false;
        // The DNS outbound is compared with case, so 'Proxy' is not 'proxy' and the DNS flag goes
        // off.
        policy.dnsDefaultOutbound = QStringLiteral("Proxy");
        p = RoutingPreset::stableSplitWithPolicy(policy);
        QCOMPARE(p.directDomains, (QStringList{"yandex.ru", "vk.com", "steampowered.com"}));
        QVERIFY(p.directProcesses.isEmpty());
        QVERIFY(!p.routeDnsThroughProxy);
    }

    void stableSplitFromDomains()
    {
        const auto p = RoutingPreset::stableSplitWithDomains({" .VK.com ", "steamcommunity.com", "a b", "x/y", "...", "vk.com"});
        // On this path the Steam domains come first and the given ones after them. ' .VK.com ' and
        // 'vk.com' clean to one entry, steamcommunity.com is in the Steam list already, and 'a b',
        // 'x/y' and '...' give nothing usable.
        QCOMPARE(p.directDomains, RoutingPreset::steamDomains() + QStringList{"vk.com"});
        // With no policy to supply them, the flags are the preset's own: unlike the policy case
        // above, excludeBankingApps and directBittorrent are on and preferDirectFallback is off.
        QCOMPARE(flags(p), QStringLiteral("FFTTFFTTTF"));
        QCOMPARE(p.directProcesses, RoutingPreset::gameExecutables());
        // An empty source id tells this preset from one built with a policy, and the schema
        // version is then left out of the JSON.
        QVERIFY(p.sourcePolicyId.isEmpty());
        QVERIFY(!p.toJson().contains("sourcePolicySchemaVersion"));
    }
};

VELINOR_TEST_GUILESS(TstRoutingModels)
#include "tst_routing_models.moc"
