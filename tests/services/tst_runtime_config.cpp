/*
 * Checks how VpnServiceWindows turns a built configuration into the one it runs, how it reads
 * proxy endpoints out of a configuration, and how it stores the file on disk. A rewrite test takes
 * a temporary home, a fresh service and a block of held ports, releases the ports that should look
 * free, then compares the returned text, the service's fields and the logged events. The service
 * keeps its cached ports between rewrites, so the order of releases, holds and rewrites within a
 * test decides the result. The endpoint tests call a static parser and need none of that setup.
 * The file tests write into the temporary home and look at bytes, permissions and links.
 */
#include "core/app_paths.h"
#include "core/clock.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/held_ports.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QRegularExpression>
#include <QTest>

namespace {

// The rewrite's ports moved to ports this test listens on: the controller's
// preferred port and its 40 fallbacks, the mixed inbound's default and its 19
// fallbacks, and one more for an inbound's own "listen_port".
struct Ports {
    // 1 controller port + 40 fallbacks + 1 mixed port + 19 fallbacks + 1 own port = 62. The index
    // offsets below follow that order: 0, 1 to 40, 41, 42 to 60, and 61. Changing a fallback count
    // means changing the offsets after it and the counts in useFor().
    static constexpr int kCount = 62;
    // Every port starts out taken. A test calls release() for the ports the service should find
    // free and hold() to take one back.
    HeldPorts held{kCount};

    int controller() const { return held.at(0); }
    int controllerFallback(int i) const { return held.at(1 + i); }
    int mixed() const { return held.at(41); }
    int mixedFallback(int i) const { return held.at(42 + i); }
    int own() const { return held.at(61); }

    // Points the service at the held block. It must run before the first rewrite, or the service
    // would probe its built-in ports and the result would depend on the machine. The service
    // receives only a start and a count for each fallback range, so the held ports have to be
    // consecutive for controllerFallback(i) to be its candidate i.
    void useFor(VpnServiceWindows &windows) const
    {
        windows._preferredControllerPort = controller();
        windows._controllerFallbackStart = controllerFallback(0);
        windows._controllerFallbackCount = 40;
        windows._defaultMixedPort = mixed();
        windows._mixedFallbackStart = mixedFallback(0);
        windows._mixedFallbackCount = 19;
    }
};

// A configuration as the builder writes it, in its key order.
Json document(std::optional<int> listenPort = std::nullopt)
{
    // Without an argument the mixed inbound has no "listen_port", which makes the service use its
    // default. With one, the key stands before "sniff", and that position matters to tests that
    // compare the text.
    Json mixed{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}};
    if (listenPort)
        mixed["listen_port"] = *listenPort;
    mixed["sniff"] = true;
    // Json::array() is spelled out because a bare brace list of pairs that start with strings
    // would be read as an object. The controller address and the empty secret are placeholders
    // that the rewrite overwrites.
    return Json{
        {"log", {{"level", "warn"}, {"timestamp", true}}},
        {"dns", {{"servers", Json::array({{{"tag", "proxy-dns"}, {"address", "https://1.1.1.1/dns-query"}}})}}},
        {"inbounds", Json::array({{{"type", "tun"},
                                   {"tag", "tun-in"},
                                   {"interface_name", "sing-box-tun"},
                                   {"address", Json::array({"172.19.0.1/30"})},
                                   {"auto_route", true}},
                                  mixed})},
        {"outbounds", Json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "203.0.113.10"}, {"server_port", 443}},
                                   {{"type", "direct"}, {"tag", "direct"}}})},
        {"route", {{"final", "proxy"}}},
        {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", ""}}}}},
    };
}

// Compact text is also what the rewrite returns for a parsed document, so comparing two such
// strings checks key order as well as values.
QString text(const Json &value) { return QString::fromUtf8(json::dumpCompact(value)); }

// Data of the latest event with this name, so after several rewrites in one test it describes the
// last one. With no such event it gives a null Json, and the comparison fails instead of reading
// past an empty list.
Json dataOf(const QString &event)
{
    const QList<Json> events = loggedEvents(event);
    return events.isEmpty() ? Json() : events.last().value("data", Json());
}

// Runs the asynchronous rewrite to its end and returns the configuration text. The attempt number
// comes back as "connectAttemptId" in the logged data, which is why many expectations contain 7.
QString rewrite(VpnServiceWindows &windows, const QString &config, ConnectionMode mode = ConnectionMode::systemProxy,
                qint64 attempt = 7)
{
    return awaitValue(windows._prepareRuntimeConfig(config, attempt, mode));
}

// The error text of a write that must fail; empty when it did not.
QString writeFails(const QString &path)
{
    // Only std::runtime_error counts as the expected failure; another exception type passes
    // through and fails the test. Callers search the text for a path or a word, so the empty
    // string of a successful write fails them too.
    try {
        VpnServiceWindows::_writeConfigFile(path, QStringLiteral("{\"secret\":\"x\"}"));
    } catch (const std::runtime_error &error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot it is named after. Tests that rewrite create their own service, so cached ports and secrets
// from one test cannot reach the next.
class TstRuntimeConfig : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void preferredPortsWhenFree()
    {
        TestHome home;
        VpnServiceWindows windows;
        Ports ports;
        ports.useFor(windows);
        ports.held.release(ports.controller());
        ports.held.release(ports.mixed());

        const QString runtime = rewrite(windows, text(document()));

        Json expected = document(ports.mixed());
        expected["experimental"]["clash_api"]["external_controller"] = QStringLiteral("127.0.0.1:%1").arg(ports.controller()).toStdString();
        // The secret is generated during the rewrite, so the expectation can be completed only
        // afterwards, from the service's own field.
        expected["experimental"]["clash_api"]["secret"] = windows._controllerSecret.toStdString();
        // "listen_port" is new to the inbound, so it comes last.
        expected["inbounds"][1].erase("listen_port");
        // Assigning to an existing key would keep its place before "sniff". After the erase the
        // key is appended behind it, as the rewrite does.
        expected["inbounds"][1]["listen_port"] = ports.mixed();
        QCOMPARE(runtime, text(expected));
        QCOMPARE(windows._controllerPort, ports.controller());
        QCOMPARE(windows._mixedInboundPort, ports.mixed());
        QCOMPARE(windows._cachedControllerPort, std::optional<int>(ports.controller()));
        QCOMPARE(windows._cachedMixedPort, std::optional<int>(ports.mixed()));
        // "controllerChanged" is false although the document said 9090: the chosen port is
        // measured against the service's preferred port, not against the document. The TUN fields
        // are null because this mode does not touch the TUN inbound.
        QCOMPARE(dataOf(QStringLiteral("windows.config.runtime_ports")),
                 (Json{{"mode", "systemProxy"},
                       {"controllerPort", ports.controller()},
                       {"controllerChanged", false},
                       {"mixedPort", ports.mixed()},
                       {"mixedChanged", false},
                       {"tunInterfaceName", nullptr},
                       {"tunAddress", nullptr},
                       {"connectAttemptId", 7}}));
        // Getting the preferred port is the normal case and logs no port event of its own.
        QVERIFY(loggedEventNames(QStringLiteral("windows.port.")).isEmpty());
    }

    // Three rewrites on one service show the order of choice: the cached port, then the preferred
    // one, then the fallbacks. The mixed port stays free throughout and adds no events, so the
    // list of names at the end belongs to the controller alone.
    void controllerFallbackThenCached()
    {
        TestHome home;
        VpnServiceWindows windows;
        Ports ports;
        ports.useFor(windows);
        ports.held.release(ports.mixed());
        // Fallbacks 0 and 1 remain taken, so the search has to step over both before it reaches
        // number 2.
        ports.held.release(ports.controllerFallback(2));

        QString runtime = rewrite(windows, text(document()), ConnectionMode::proxy, 1);
        QVERIFY(runtime.contains(QStringLiteral("\"external_controller\":\"127.0.0.1:%1\"").arg(ports.controllerFallback(2))));
        QCOMPARE(windows._controllerPort, ports.controllerFallback(2));
        QCOMPARE(dataOf(QStringLiteral("windows.port.fallback")),
                 (Json{{"kind", "controller"}, {"preferred", ports.controller()}, {"selected", ports.controllerFallback(2)},
                       {"connectAttemptId", 1}}));
        QCOMPARE(dataOf(QStringLiteral("windows.config.runtime_ports"))["controllerChanged"], Json(true));

        // The preferred port is free again, yet the fallback port stays.
        ports.held.release(ports.controller());
        // The cached port is tried before the preferred one, so the controller stays on the same
        // port across reconnects. The "cached" event appears only when that port differs from the
        // preferred one: the mixed port is reused here too and logs nothing.
        runtime = rewrite(windows, text(document()), ConnectionMode::proxy, 2);
        QCOMPARE(windows._controllerPort, ports.controllerFallback(2));
        QCOMPARE(dataOf(QStringLiteral("windows.port.cached")),
                 (Json{{"kind", "controller"}, {"preferred", ports.controller()}, {"selected", ports.controllerFallback(2)},
                       {"connectAttemptId", 2}}));

        // Once the cached port is taken, the preferred one is used without an entry.
        ports.held.hold(ports.controllerFallback(2));
        rewrite(windows, text(document()), ConnectionMode::proxy, 3);
        QCOMPARE(windows._controllerPort, ports.controller());
        // The cache follows the latest choice, so the old fallback port is forgotten once the
        // preferred port is used again.
        QCOMPARE(windows._cachedControllerPort, std::optional<int>(ports.controller()));
        QCOMPARE(loggedEventNames(QStringLiteral("windows.port.")),
                 (QStringList{QStringLiteral("windows.port.fallback"), QStringLiteral("windows.port.cached")}));
    }

    // Nothing is released, so each search runs through its whole range. The rewrite does not fail
    // then: it writes the preferred port anyway and logs one "no_fallback" event per kind, the
    // controller's first.
    void noFreePort()
    {
        TestHome home;
        VpnServiceWindows windows;
        Ports ports;
        ports.useFor(windows);

        const QString runtime = rewrite(windows, text(document()));
        QCOMPARE(windows._controllerPort, ports.controller());
        QCOMPARE(windows._mixedInboundPort, ports.mixed());
        QVERIFY(runtime.contains(QStringLiteral("\"external_controller\":\"127.0.0.1:%1\"").arg(ports.controller())));
        const QList<Json> events = loggedEvents(QStringLiteral("windows.port.no_fallback"));
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0]["data"], (Json{{"kind", "controller"}, {"preferred", ports.controller()},
                                          {"fallbackStart", ports.controllerFallback(0)}, {"attempts", 40},
                                          {"connectAttemptId", 7}}));
        QCOMPARE(events[1]["data"], (Json{{"kind", "mixed"}, {"preferred", ports.mixed()},
                                          {"fallbackStart", ports.mixedFallback(0)}, {"attempts", 19},
                                          {"connectAttemptId", 7}}));
    }

    // A valid "listen_port" in the inbound takes the place of the default as the preferred port.
    void listenPortOfItsOwn()
    {
        TestHome home;
        VpnServiceWindows windows;
        Ports ports;
        ports.useFor(windows);
        ports.held.release(ports.controller());
        ports.held.release(ports.mixed());
        ports.held.release(ports.own());

        rewrite(windows, text(document(ports.own())));
        QCOMPARE(windows._mixedInboundPort, ports.own());
        // The inbound got exactly the port it asked for, yet "mixedChanged" is true, because the
        // comparison is with the service's default mixed port.
        QCOMPARE(dataOf(QStringLiteral("windows.config.runtime_ports"))["mixedChanged"], Json(true));

        // Its own port taken (and the default free): the mixed fallbacks.
        ports.held.hold(ports.own());
        ports.held.release(ports.mixedFallback(1));
        // The default mixed port was released earlier and is still free, but it is not a candidate
        // once the inbound names its own. Fallback 0 is taken, so the search ends at fallback 1,
        // and the event gives the inbound's port as "preferred".
        const QString runtime = rewrite(windows, text(document(ports.own())));
        QCOMPARE(windows._mixedInboundPort, ports.mixedFallback(1));
        QVERIFY(runtime.contains(QStringLiteral("\"listen_port\":%1").arg(ports.mixedFallback(1))));
        QCOMPARE(dataOf(QStringLiteral("windows.port.fallback")),
                 (Json{{"kind", "mixed"}, {"preferred", ports.own()}, {"selected", ports.mixedFallback(1)},
                       {"connectAttemptId", 7}}));
        QCOMPARE(dataOf(QStringLiteral("windows.config.runtime_ports"))["mixedChanged"], Json(true));
    }

    // In these rows the name ends in the last four digits of the microsecond time, padded with
    // zeros, and the third part of the address is 16 + micros % 180. For 1'700'000'000'123'456 the
    // remainder is 56, giving 72; for the time ending in 007 it is 87, giving 103; for 179 it is
    // 179, giving 195.
    void tunValues_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::newRow("...123,456") << qint64(1'700'000'000'123'456) << QStringLiteral("velinor-tun-3456")
                                    << QStringLiteral("198.18.72.1/30");
        QTest::newRow("...000,007: padded") << qint64(1'700'000'000'000'007) << QStringLiteral("velinor-tun-0007")
                                            << QStringLiteral("198.18.103.1/30");
        QTest::newRow("remainder 179: the top of the range") << qint64(179) << QStringLiteral("velinor-tun-0179")
                                                              << QStringLiteral("198.18.195.1/30");
    }
    void tunValues()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, name);
        QFETCH(QString, address);
        TestHome home;
        VpnServiceWindows windows;
        Ports ports;
        ports.useFor(windows);
        // The clock stands still from here on, so the direct call below and the one made inside
        // the rewrite produce the same name and address. With a running clock they would differ.
        Clock::setNowForTesting(micros);
        const VpnServiceWindows::_RuntimeTunConfig tun = VpnServiceWindows::_nextRuntimeTunConfig();
        QCOMPARE(tun.interfaceName, name);
        QCOMPARE(tun.address, address);

        const Json runtime = *json::parse(rewrite(windows, text(document()), ConnectionMode::tun).toUtf8());
        QCOMPARE(runtime["inbounds"][0]["interface_name"], Json(name.toStdString()));
        QCOMPARE(runtime["inbounds"][0]["address"], Json::array({address.toStdString()}));
        QCOMPARE(windows._tunInterfaceName, std::optional<QString>(name));
        QCOMPARE(windows._tunAddress, std::optional<QString>(address));
        const Json logged = dataOf(QStringLiteral("windows.config.runtime_ports"));
        QCOMPARE(logged["mode"], Json("tun"));
        QCOMPARE(logged["tunInterfaceName"], Json(name.toStdString()));
        QCOMPARE(logged["tunAddress"], Json(address.toStdString()));
    }

    void tunUntouchedOutsideTunMode_data()
    {
        QTest::addColumn<ConnectionMode>("mode");
        QTest::newRow("systemProxy") << ConnectionMode::systemProxy;
        QTest::newRow("proxy") << ConnectionMode::proxy;
    }
    // Outside TUN mode the TUN inbound must come through exactly as built. The values remembered
    // from an earlier connect must also be cleared, so that they are not taken for the current
    // interface.
    void tunUntouchedOutsideTunMode()
    {
        QFETCH(ConnectionMode, mode);
        TestHome home;
        VpnServiceWindows windows;
        Ports ports;
        ports.useFor(windows);
        windows._tunInterfaceName = QStringLiteral("velinor-tun-0001");  // from an earlier connect
        const Json runtime = *json::parse(rewrite(windows, text(document()), mode).toUtf8());
        QCOMPARE(runtime["inbounds"][0], document()["inbounds"][0]);
        QVERIFY(!windows._tunInterfaceName);
        QVERIFY(!windows._tunAddress);
    }

    // Text that does not parse comes back unchanged and is logged as a failure. A valid document
    // that is not an object also comes back unchanged, spaces included, but without a failure. An
    // object is written out again in compact form even when no value in it changes.
    void badDocuments_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");  // {C}: the controller port, {M}: the mixed one
        QTest::addColumn<bool>("failureLogged");
        QTest::newRow("not JSON") << QStringLiteral("{\"inbounds\": [") << QStringLiteral("{\"inbounds\": [") << true;
        QTest::newRow("a list") << QStringLiteral(" [1, 2] ") << QStringLiteral(" [1, 2] ") << false;
        QTest::newRow("a string") << QStringLiteral("\"inbounds\"") << QStringLiteral("\"inbounds\"") << false;
        QTest::newRow("blank") << QStringLiteral("  ") << QStringLiteral("  ") << true;
        QTest::newRow("inbounds not a list")
            << QStringLiteral("{\"inbounds\": {\"type\": \"mixed\"}, \"outbounds\": 5}")
            << QStringLiteral("{\"inbounds\":{\"type\":\"mixed\"},\"outbounds\":5}") << false;
        // Only objects directly in the list are considered. The mixed inbound inside the nested
        // list stays as it is, while the last entry gets the port.
        QTest::newRow("inbounds holding non-objects")
            << QStringLiteral("{\"inbounds\":[1,\"mixed\",null,[{\"type\":\"mixed\"}],{\"type\":\"mixed\"}]}")
            << QStringLiteral("{\"inbounds\":[1,\"mixed\",null,[{\"type\":\"mixed\"}],{\"type\":\"mixed\",\"listen_port\":{M}}]}")
            << false;
        // The tag "mixed-in" is enough to recognise the inbound when "type" is absent. A port
        // given as text is ignored, so the default is used and written as a number.
        QTest::newRow("listen_port as text: the default port")
            << QStringLiteral("{\"inbounds\":[{\"tag\":\"mixed-in\",\"listen_port\":\"7890\"}]}")
            << QStringLiteral("{\"inbounds\":[{\"tag\":\"mixed-in\",\"listen_port\":{M}}]}") << false;
        // Unlike text, a number out of range is taken as the preferred port. It can never be free,
        // so the search goes on to {F}, the first mixed fallback.
        QTest::newRow("listen_port out of range: a fallback")
            << QStringLiteral("{\"inbounds\":[{\"type\":\"mixed\",\"listen_port\":70000}]}")
            << QStringLiteral("{\"inbounds\":[{\"type\":\"mixed\",\"listen_port\":{F}}]}") << false;
        QTest::newRow("clash_api not an object: no secret")
            << QStringLiteral("{\"experimental\":{\"clash_api\":\"127.0.0.1:9090\"}}")
            << QStringLiteral("{\"experimental\":{\"clash_api\":\"127.0.0.1:9090\"}}") << false;
        // An empty "clash_api" object is filled in with both keys, {S} being the generated secret.
        // The large integer and the fraction must survive parsing and writing without a change of
        // form.
        QTest::newRow("key order and numbers kept")
            << QStringLiteral("{ \"z\": 1.5, \"a\": [ {\"b\": 12345678901234} ],\n \"experimental\": {\"clash_api\": {}} }")
            << QStringLiteral("{\"z\":1.5,\"a\":[{\"b\":12345678901234}],\"experimental\":{\"clash_api\":"
                              "{\"external_controller\":\"127.0.0.1:{C}\",\"secret\":\"{S}\"}}}")
            << false;
    }
    void badDocuments()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QFETCH(bool, failureLogged);
        TestHome home;
        VpnServiceWindows windows;
        Ports ports;
        ports.useFor(windows);
        ports.held.release(ports.controller());
        ports.held.release(ports.mixed());
        ports.held.release(ports.mixedFallback(0));
        // A leftover from an earlier connect. None of these documents has a TUN inbound, so even
        // in TUN mode the field must end up empty, also when the rewrite fails.
        windows._tunInterfaceName = QStringLiteral("velinor-tun-0001");

        const QString runtime = rewrite(windows, input, ConnectionMode::tun);
        // The placeholders are filled in after the rewrite because the secret does not exist
        // before it.
        expected.replace(QStringLiteral("{C}"), QString::number(ports.controller()))
            .replace(QStringLiteral("{M}"), QString::number(ports.mixed()))
            .replace(QStringLiteral("{F}"), QString::number(ports.mixedFallback(0)))
            .replace(QStringLiteral("{S}"), windows._controllerSecret);
        QCOMPARE(runtime, expected);
        QCOMPARE(loggedEvents(QStringLiteral("windows.config.runtime_ports_failed")).size(), failureLogged ? 1 : 0);
        if (failureLogged) {
            const Json data = dataOf(QStringLiteral("windows.config.runtime_ports_failed"));
            QCOMPARE(data["mode"], Json("tun"));
            QVERIFY(data["error"].is_string());
            // After a failed parse the port fields still hold the preferred ports, so later code
            // reads defined values.
            QCOMPARE(windows._controllerPort, ports.controller());
            QCOMPARE(windows._mixedInboundPort, ports.mixed());
        }
        QVERIFY(!windows._tunInterfaceName);
        // A secret may be kept only if it was written into the configuration; otherwise the
        // service would hold one that the engine was never given.
        if (!expected.contains(QLatin1String("secret")))
            QVERIFY(windows._controllerSecret.isEmpty());
    }

    // Each rewrite makes a new secret of 32 lowercase hex digits, puts the same value in the
    // document and in the field, and keeps it out of the diagnostic log.
    void secretPerRewrite()
    {
        TestHome home;
        VpnServiceWindows windows;
        Ports ports;
        ports.useFor(windows);
        const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));

        const Json first = *json::parse(rewrite(windows, text(document())).toUtf8());
        // Copied now, because the next rewrite overwrites the field.
        const QString firstSecret = windows._controllerSecret;
        const Json second = *json::parse(rewrite(windows, text(document())).toUtf8());
        const QString secondSecret = windows._controllerSecret;

        QVERIFY(hex32.match(firstSecret).hasMatch());
        QVERIFY(hex32.match(secondSecret).hasMatch());
        QVERIFY(firstSecret != secondSecret);
        QCOMPARE(first["experimental"]["clash_api"]["secret"], Json(firstSecret.toStdString()));
        QCOMPARE(second["experimental"]["clash_api"]["secret"], Json(secondSecret.toStdString()));
        loggedEvents();  // written out
        QFile log(DiagnosticLogService::instance()._logFile());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray logged = log.readAll();
        // An empty log would pass the two checks below without proving anything.
        QVERIFY(!logged.isEmpty());
        QVERIFY(!logged.contains(firstSecret.toLatin1()));
        QVERIFY(!logged.contains(secondSecret.toLatin1()));

        // A failed rewrite leaves no secret behind.
        rewrite(windows, QStringLiteral("{"));
        QVERIFY(windows._controllerSecret.isEmpty());
    }

    void endpointMap_data()
    {
        QTest::addColumn<Json>("outbounds");
        QTest::addColumn<ProxyEndpointMap>("expected");
        // Only the first entry qualifies. Types are compared without regard to case, so "URLTest"
        // and "Block" are left out along with "direct" even though they carry a server and a port.
        QTest::newRow("port as text; zero, no server and urltest left out")
            << Json::array({{{"type", "vless"}, {"tag", "vless-1"}, {"server", "203.0.113.10"}, {"server_port", "443"}},
                            {{"type", "vless"}, {"tag", "vless-2"}, {"server", "203.0.113.11"}, {"server_port", 0}},
                            {{"type", "vless"}, {"tag", "vless-3"}, {"server_port", 443}},
                            {{"type", "URLTest"}, {"tag", "proxy"}, {"server", "203.0.113.12"}, {"server_port", 443}},
                            {{"type", "direct"}, {"tag", "direct"}, {"server", "x"}, {"server_port", 1}},
                            {{"type", "Block"}, {"tag", "block"}, {"server", "x"}, {"server_port", 1}}})
            << ProxyEndpointMap{{QStringLiteral("vless-1"), QStringLiteral("203.0.113.10:443")}};
        // The map has one value per tag: the third entry overwrites the first, leaving h3:9000 for
        // "a". The port 8388.9 is cut to 8388, not rounded to 8389.
        QTest::newRow("serverPort first; a fraction cut; a later tag replaces")
            << Json::array({{{"type", "trojan"}, {"tag", "a"}, {"server", "h1"}, {"serverPort", 8443}, {"server_port", 1}},
                            {{"type", "ss"}, {"tag", "b"}, {"server", "h2"}, {"server_port", 8388.9}},
                            {{"type", "ss"}, {"tag", "a"}, {"server", "h3"}, {"server_port", 9000}}})
            << ProxyEndpointMap{{QStringLiteral("a"), QStringLiteral("h3:9000")}, {QStringLiteral("b"), QStringLiteral("h2:8388")}};
        // Only the last entry survives: its numeric tag 7 becomes the text "7" and the port text
        // "8080" is parsed. Text without a number, a negative port, a boolean, an empty tag and a
        // missing tag each drop their own entry without spoiling the others.
        QTest::newRow("bad ports and tags")
            << Json::array({1, "x", nullptr,
                            {{"type", "vless"}, {"tag", "abc"}, {"server", "h"}, {"server_port", "abc"}},
                            {{"type", "vless"}, {"tag", "neg"}, {"server", "h"}, {"server_port", -5}},
                            {{"type", "vless"}, {"tag", "bool"}, {"server", "h"}, {"server_port", true}},
                            {{"type", "vless"}, {"tag", ""}, {"server", "h"}, {"server_port", 1}},
                            {{"type", "vless"}, {"server", "h"}, {"server_port", 1}},
                            {{"type", "vless"}, {"tag", 7}, {"server", "h"}, {"server_port", "8080"}}})
            << ProxyEndpointMap{{QStringLiteral("7"), QStringLiteral("h:8080")}};
        QTest::newRow("outbounds not a list") << Json{{"tag", "a"}, {"server", "h"}, {"server_port", 1}} << ProxyEndpointMap();
    }
    void endpointMap()
    {
        QFETCH(Json, outbounds);
        QFETCH(ProxyEndpointMap, expected);
        QCOMPARE(VpnServiceWindows::_proxyEndpointByOutboundFromConfig(text(Json{{"outbounds", outbounds}})), expected);
    }

    // Broken JSON, a document that is not an object and empty text all give an empty map, so
    // callers need no error handling of their own.
    void endpointMapOfNoDocument()
    {
        QVERIFY(VpnServiceWindows::_proxyEndpointByOutboundFromConfig(QStringLiteral("{\"outbounds\":[")).isEmpty());
        QVERIFY(VpnServiceWindows::_proxyEndpointByOutboundFromConfig(QStringLiteral("[]")).isEmpty());
        QVERIFY(VpnServiceWindows::_proxyEndpointByOutboundFromConfig(QString()).isEmpty());
    }

    void configFileOwnerOnly()
    {
        TestHome home;
        // The file name contains the time in microseconds, so a fixed clock makes the whole path
        // predictable.
        Clock::setNowForTesting(1'700'000'000'123'456);
        const QString path = VpnServiceWindows::_newConfigFilePath();
        QCOMPARE(path, AppPaths::join(VpnServiceWindows::_engineConfigDir(),
                                      QStringLiteral("velinor_singbox_1700000000123456.json")));
        QVERIFY(VpnServiceWindows::_engineConfigDir().startsWith(home.root()));  // per user, not /tmp

        // The Cyrillic text takes more bytes than characters, so the byte comparison below shows
        // that the file is written as UTF-8.
        const QString config = QStringLiteral("{\"note\":\"ключ\"}");
        // The test does not create the folder itself, so the folder permissions checked below are
        // the ones the service set.
        VpnServiceWindows::_writeConfigFile(path, config);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), config.toUtf8());
        // The file carries the controller's secret, so group and others get no access at all.
        // Owner bits are compared through a mask because Qt also reports separate bits for the
        // current user, which would upset a plain comparison.
        const auto permissions = QFile::permissions(path);
        QCOMPARE(permissions & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(permissions & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
                 QFileDevice::Permissions());
        const auto folder = QFile::permissions(VpnServiceWindows::_engineConfigDir());
        QCOMPARE(folder & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther
                           | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup),
                 QFileDevice::Permissions());
    }

    void configFileNeverReplaced_data()
    {
        QTest::addColumn<QString>("standing");
        QTest::newRow("a file") << QStringLiteral("file");
        QTest::newRow("a link to a file") << QStringLiteral("link");
        QTest::newRow("a link to nothing") << QStringLiteral("dangling");
    }
    // Puts something at the target path first and expects the write to fail rather than replace it
    // or follow a link. Following one would let the configuration overwrite, or create, a file
    // somewhere else.
    void configFileNeverReplaced()
    {
        QFETCH(QString, standing);
        TestHome home;
        QVERIFY(AppPaths::ensureDir(VpnServiceWindows::_engineConfigDir()));
        // Taken once and reused: the name depends on the time, so a second call could give a
        // different path from the one occupied here.
        const QString path = VpnServiceWindows::_newConfigFilePath();
        const QString target = AppPaths::join(home.root(), QStringLiteral("target.txt"));
        auto writeFile = [](const QString &at, const QByteArray &bytes) {
            QFile file(at);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
        if (standing == QLatin1String("file")) {
            writeFile(path, "earlier");
        } else {
            // In the dangling case the target is never created, so the link points to nothing.
            if (standing == QLatin1String("link"))
                writeFile(target, "someone's file");
            QVERIFY(QFile::link(target, path));
        }

        // The error has to name the path, and the checks after it show that the failed write left
        // the standing file or the link's target as it was.
        QVERIFY(writeFails(path).contains(path));
        if (standing == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("earlier"));
        } else if (standing == QLatin1String("link")) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("someone's file"));
        } else {
            // Had the write gone through the link, the target would exist now.
            QVERIFY(!QFile::exists(target));
        }
    }

    void configFolderUnwritable()
    {
        TestHome home;
        // Where the folder should be stands a file.
        const QString folder = VpnServiceWindows::_engineConfigDir();
        // Only the parent is created, so that an ordinary file can take the folder's own name and
        // creating the folder becomes impossible.
        QVERIFY(QDir().mkpath(QFileInfo(folder).absolutePath()));
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The message has to speak of the folder, which separates this failure from one about the
        // file itself.
        QVERIFY(writeFails(VpnServiceWindows::_newConfigFilePath()).contains(QLatin1String("folder")));
        VpnServiceWindows::_cleanupConfigFiles();  // nothing to list: quietly nothing
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc code for it has to be included
// here, after the class.
VELINOR_TEST_GUILESS(TstRuntimeConfig)
#include "tst_runtime_config.moc"
