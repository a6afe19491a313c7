/*
 * Feeds sample configs to the diagnostic log's summariser and compares the JSON that comes back
 * with hand-written results. Well-formed configs go through summaryOf, which turns them into text
 * first, so parsing is exercised too; the malformed ones are passed as raw text. Sections are
 * mostly compared whole, so a field that the summary starts to let through fails a test even if
 * nobody thought to look for it. The last test follows one snapshot into the log file, where a
 * second masking step applies.
 */
#include "core/json.h"
#include "services/diagnostic_log_service.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace {

Json summaryOf(const Json &config)
{
    return DiagnosticLogService::summarizeSingBoxConfig(QString::fromUtf8(json::dumpCompact(config)));
}

// Entries are numbered from d0.example, so no two are equal. A count of 0 gives an empty array
// rather than null, because the value starts out as an array.
Json stringList(int count)
{
    Json out = Json::array();
    for (int i = 0; i < count; ++i)
        out.push_back(QStringLiteral("d%1.example").arg(i).toStdString());
    return out;
}

const char *kSummaryUuid = "123e4567-e89b-12d3-a456-426614174000";

// Carries a distinct value in each private field (uuid, public key, short id, server name, service
// name), so that outboundsKeepNoCredentials can search the summary for each one by its text.
Json vlessOutbound()
{
    return {{"type", "vless"},
            {"tag", "proxy"},
            {"server", "h.example"},
            {"server_port", 443},
            {"uuid", kSummaryUuid},
            {"flow", "xtls-rprx-vision"},
            {"tls",
             {{"enabled", true},
              {"server_name", "sni.example"},
              {"reality", {{"enabled", true}, {"public_key", "PUBKEY"}, {"short_id", "abcd"}}}}},
            {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}};
}

} // namespace

class TstConfigSummary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The first two rows do not parse, and only some non-empty message is asked of them. The last
    // two are valid JSON whose root is not an object, so their message is fixed.
    void invalidInput_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // empty: any text
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("cut") << QStringLiteral("{\"log\":") << QString();
        QTest::newRow("array") << QStringLiteral("[1,2]") << QStringLiteral("config root is not an object");
        QTest::newRow("number") << QStringLiteral("5") << QStringLiteral("config root is not an object");
    }
    void invalidInput()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        const Json summary = DiagnosticLogService::summarizeSingBoxConfig(text);
        // The error is the sole key: a config that cannot be read gives no half-filled summary
        // beside it.
        QCOMPARE(summary.size(), size_t(1));
        // The type is checked first because get<std::string>() throws on a value that is not a
        // string.
        QVERIFY(summary["error"].is_string() && !summary["error"].get<std::string>().empty());
        if (!error.isEmpty())
            QCOMPARE(summary["error"], Json(json::toStd(error)));
    }

    void emptyObject()
    {
        // The shape stays the same when nothing is configured: absent scalars become null, absent
        // lists become empty arrays, and rulesCount is 0 rather than null.
        const Json expected = {
            {"logLevel", nullptr},
            {"inbounds", Json::array()},
            {"outbounds", Json::array()},
            {"dns", {{"final", nullptr}, {"strategy", nullptr}, {"servers", Json::array()}, {"rules", Json::array()}}},
            {"experimental", {{"externalController", nullptr}}},
            {"route", {{"final", nullptr}, {"autoDetectInterface", nullptr}, {"rulesCount", 0}, {"rules", Json::array()}}}};
        QCOMPARE(summaryOf(Json::object()), expected);
        // Parents of the wrong type count as absent.
        QCOMPARE(summaryOf(Json({{"log", 1}, {"dns", "x"}, {"route", Json::array()}, {"inbounds", {{"a", 1}}},
                                 {"experimental", {{"clash_api", 2}}}})),
                 expected);
    }

    void outboundsKeepNoCredentials()
    {
        // Five outbounds go in and four come out, since the plain string is skipped. The last one
        // has "enabled" as the string "yes", which is not the boolean true, so its tls is reported
        // as false.
        const Json config = {
            {"log", {{"level", "warn"}}},
            {"outbounds",
             {vlessOutbound(),
              "not an object",
              {{"type", "selector"}, {"tag", "select"}, {"outbounds", {"proxy", "direct"}}},
              {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"proxy"}}, {"url", "https://cp.example/generate_204"},
               {"interval", "1m"}},
              {{"type", "direct"}, {"tls", {{"enabled", "yes"}}}}}},
            {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", "s3"}}}}}};
        const Json summary = summaryOf(config);
        QCOMPARE(summary["logLevel"], Json("warn"));
        QCOMPARE(summary["experimental"], Json({{"externalController", "127.0.0.1:9090"}}));
        // A missing tag shows as null, while transport, tls and the group fields appear only for
        // outbounds that have them. The transport is reduced to its type and tls to a flag.
        const Json expected = Json::array(
            {{{"type", "vless"}, {"tag", "proxy"}, {"server", "h.example"}, {"serverPort", 443}, {"transport", "grpc"},
              {"tls", true}},
             {{"type", "selector"}, {"tag", "select"}, {"outbounds", {{"count", 2}, {"items", {"proxy", "direct"}}}}},
             {{"type", "urltest"},
              {"tag", "auto"},
              {"outbounds", {{"count", 1}, {"items", {"proxy"}}}},
              {"url", "https://cp.example/generate_204"},
              {"interval", "1m"}},
             {{"type", "direct"}, {"tag", nullptr}, {"tls", false}}});
        QCOMPARE(summary["outbounds"], expected);
        // Searching the whole text finds a leak under any key and at any depth, including places
        // the comparisons above do not name.
        const QByteArray text = json::dumpCompact(summary);
        // These are plain substring searches: a harmless value added to the config that happens to
        // contain "s3" or "svc" and is kept in the summary would fail here.
        for (const char *secret : {kSummaryUuid, "PUBKEY", "abcd", "sni.example", "s3", "svc"})
            QVERIFY2(!text.contains(secret), secret);
    }

    void inbounds()
    {
        const Json config = {
            {"inbounds",
             {{{"type", "tun"},
               {"tag", "tun-in"},
               {"interface_name", "velinor-tun"},
               {"auto_route", true},
               {"strict_route", false},
               {"stack", "mixed"},
               {"address", {"172.19.0.1/30"}},
               {"exclude_package", {"a"}}},
              {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080},
               {"set_system_proxy", true}}}}};
        // The tun address is left out, and the package list becomes a count with its items. Fields
        // an inbound does not have are omitted, not set to null.
        const Json expected = Json::array({{{"type", "tun"},
                                            {"tag", "tun-in"},
                                            {"interfaceName", "velinor-tun"},
                                            {"autoRoute", true},
                                            {"strictRoute", false},
                                            {"stack", "mixed"},
                                            {"excludePackage", {{"count", 1}, {"items", {"a"}}}}},
                                           {{"type", "mixed"},
                                            {"tag", "mixed-in"},
                                            {"listen", "127.0.0.1"},
                                            {"listenPort", 2080},
                                            {"setSystemProxy", true}}});
        QCOMPARE(summaryOf(config)["inbounds"], expected);
    }

    // The rows sit around the limit of 120 items: 120 is kept whole without a marker, 130 is cut
    // to 120 and marked, and 0 gives an empty list.
    void routeRuleLists_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("120") << 120;
        QTest::newRow("130") << 130;
        QTest::newRow("0") << 0;
    }
    void routeRuleLists()
    {
        QFETCH(int, count);
        const Json config = {
            {"route",
             {{"final", "proxy"},
              {"auto_detect_interface", true},
              {"rules",
               {{{"domain_suffix", stringList(count)}, {"outbound", "direct"}, {"invert", true}},
                7,
                {{"action", "sniff"}},
                {{"ip_is_private", true}, {"rule_set", "geoip-ru"}, {"process_name", {"a.exe"}}}}}}}};
        const Json route = summaryOf(config)["route"];
        QCOMPARE(route["final"], Json("proxy"));
        QCOMPARE(route["autoDetectInterface"], Json(true));
        // Four entries go in, but the number 7 is not a rule and is not counted. Later rules move
        // up, so the sniff rule, at index 2 in the config, is at index 1 below.
        QCOMPARE(route["rulesCount"], Json(3));
        const Json first = route["rules"][0];
        QCOMPARE(first.size(), size_t(2)); // "invert" is not summarised
        // The config names domain_suffix first, and it also sorts first, so finding outbound here
        // shows that the summary sets the order itself.
        QCOMPARE(first.begin().key(), std::string("outbound")); // fixed key order
        const Json list = first["domain_suffix"];
        // The count is the full length even when items are cut: for 130 entries it says 130 beside
        // 120 items.
        QCOMPARE(list["count"], Json(count));
        QCOMPARE(list["items"].size(), size_t(std::min(count, 120)));
        QCOMPARE(list.contains("truncated"), count > 120);
        if (count > 120)
            QCOMPARE(list["truncated"], Json(true));
        QCOMPARE(route["rules"][1], Json({{"action", "sniff"}}));
        QCOMPARE(route["rules"][2], Json({{"process_name", {{"count", 1}, {"items", {"a.exe"}}}},
                                          {"ip_is_private", true},
                                          {"rule_set", "geoip-ru"}}));
        // A value that is not an array counts as an empty list here, whereas the rule above keeps
        // its string rule_set as it is.
        QCOMPARE(DiagnosticLogService::_summarizeList(Json("x")), Json({{"count", 0}, {"items", Json::array()}}));
    }

    void dnsSection()
    {
        const Json config = {
            {"dns",
             {{"final", "remote"},
              {"strategy", "ipv4_only"},
              {"servers",
               {{{"tag", "remote"}, {"type", "https"}, {"server", "1.1.1.1"}, {"detour", "proxy"}, {"path", "/q"}},
                {{"tag", "local"}}}},
              {"rules", {{{"server", "local"}, {"domain", {"x.ru"}}}}}}}};
        // The server's path is dropped. For the second server the missing type shows as null, but
        // its missing server and detour are left out.
        const Json expected = {
            {"final", "remote"},
            {"strategy", "ipv4_only"},
            {"servers",
             {{{"tag", "remote"}, {"type", "https"}, {"server", "1.1.1.1"}, {"detour", "proxy"}},
              {{"tag", "local"}, {"type", nullptr}}}},
            {"rules", {{{"server", "local"}, {"domain", {{"count", 1}, {"items", {"x.ru"}}}}}}}};
        QCOMPARE(summaryOf(config)["dns"], expected);
    }

    void loggedSummaryIsSanitisedAgain()
    {
        TestHome home;
        Json outbound = vlessOutbound();
        // The summary keeps the server field, so a link put there by mistake would carry its
        // credentials through; only the masking done on logging can remove them.
        outbound["server"] = "vless://secretid@h:1";
        const Json config = {{"outbounds", {outbound}}};
        // The extra data has a "config" key of its own to show that the summary takes its place,
        // while "mode" stays and comes first.
        DiagnosticLogService::instance().logConfigSnapshot(
            QStringLiteral("vpn.config.generated"), QString::fromUtf8(json::dumpCompact(config)),
            Json({{"mode", "tun"}, {"config", "replaced"}}));
        // The whole file is parsed as one JSON value, so the snapshot must be the only event
        // logged in this home.
        const auto line = json::parse(home.readFile(DiagnosticLogService::instance()._logFile()).trimmed());
        QVERIFY(line);
        const Json data = (*line)["data"];
        QCOMPARE(data.begin().key(), std::string("mode"));
        QCOMPARE(data["config"]["outbounds"][0]["server"], Json("vless://<credentials>@h:1"));
    }
};

VELINOR_TEST_GUILESS(TstConfigSummary)
#include "tst_config_summary.moc"
