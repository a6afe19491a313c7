/*
 * Checks three things about Xray configurations: what sanitising removes or renames, which texts
 * the validator refuses and with what message, and what JSON the model classes write. Sanitiser
 * and validator share one table, whose first column chooses the path that edgeCases takes. The
 * validator works on text and hands back what it decoded unchanged, whereas a whole document built
 * from the model is sanitised as it is written. Errors in text are VlessArgumentError; errors in a
 * model built in code are VlessStateError and appear on serialising.
 */
#include "support/test_runner.h"
#include "vardel_vless/url/xray_config_model.h"
#include "vardel_vless/url/xray_config_validator.h"
#include "vardel_vless/vless_errors.h"

#include <QFloat16>
#include <QTest>
#include <functional>

namespace {

// The result of decode is dereferenced unchecked, so the text must be valid JSON. The validator
// rows call this after the validator has accepted the input.
Json decoded(const QString &text)
{
    return *vless_json::decode(text.toUtf8());
}

// "[[...1...]]" nested `depth` deep.
QString nestedArrays(int depth)
{
    // A depth of 3 gives [[[1]]], and a depth of 0 gives the bare 1.
    return QString(depth, QLatin1Char('[')) + QLatin1Char('1') + QString(depth, QLatin1Char(']'));
}

// A valid configuration whose outbound settings hold arrays nested so that
// the whole document is `depth` deep.
QString configNested(int depth)
{
    // Four levels are already in the template: the document, the outbounds array, the outbound and
    // its settings. configNested(64) therefore adds 60 arrays. The depth must be at least 4.
    return QStringLiteral(R"({"outbounds":[{"protocol":"freedom","settings":{"a":%1}}]})").arg(nestedArrays(depth - 4));
}

// Complete and valid by itself, so an error in a test that uses it comes from what the test
// changed.
XrayOutbound freedom()
{
    XrayOutbound outbound;
    outbound.tag = QStringLiteral("direct");
    outbound.protocol = QStringLiteral("freedom");
    return outbound;
}

} // namespace

class TstXrayConfigModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // "sanitize": the sanitised compact JSON, "absent" for nothing.
    // "validate": "ok" or the validator's message.
    void edgeCases_data()
    {
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        auto sanitize = [](const char *name, const QString &in, const QString &out) {
            QTest::newRow(name) << "sanitize" << in << out;
        };
        // Emptiness spreads from the inside out: "e" goes, which empties "d", and once the last
        // member has gone the root itself counts as nothing.
        sanitize("empty members vanish", R"({"a":null,"b":{},"c":[],"d":{"e":[]}})", "absent");
        // The same members one level down: "x" goes as a whole, while "k" keeps the root alive.
        sanitize("emptied member vanishes with its keys", R"({"k":1,"x":{"a":null,"b":{},"c":[],"d":{"e":[]}}})",
                 R"({"k":1})");
        // Dropped elements close up, so the 1 moves from index 2 to index 0.
        sanitize("list keeps values", R"([null,{},1])", "[1]");
        // Null and empty containers are removed; empty text, false and 0 are real values and stay.
        sanitize("empty text and false stay", R"({"s":"","f":false,"z":0})", R"({"s":"","f":false,"z":0})");
        sanitize("allowInsecure in tlsSettings and at the top",
                 R"({"allowInsecure":true,"outbounds":[{"streamSettings":{"tlsSettings":{"serverName":"a","allowInsecure":true}}}]})",
                 R"({"outbounds":[{"streamSettings":{"tlsSettings":{"serverName":"a"}}}]})");
        // The key is removed before emptiness is judged, so a tlsSettings that held nothing else
        // disappears too.
        sanitize("allowInsecure alone leaves nothing", R"({"tlsSettings":{"allowInsecure":false}})", "absent");
        sanitize("allowInsecure is matched exactly", R"({"AllowInsecure":true})", R"({"AllowInsecure":true})");
        // The canonical key wins even when the alias comes first, and the alias is dropped, not
        // merged: "a" is lost.
        sanitize("canonical key wins over alias", R"({"xHTTPSettings":{"a":1},"xhttpSettings":{"b":2}})",
                 R"({"xhttpSettings":{"b":2}})");
        // A renamed member is added after those already there. The comparison is on text, so
        // expected strings have to show this order.
        sanitize("alias moves to the end", R"({"xHTTPSettings":{"a":1},"z":1})", R"({"z":1,"xhttpSettings":{"a":1}})");
        // A null canonical key does not block the alias; it counts as absent and the alias takes
        // its place.
        sanitize("null canonical key is absent", R"({"xhttpSettings":null,"xHTTPSettings":{"a":1},"z":1})",
                 R"({"z":1,"xhttpSettings":{"a":1}})");
        sanitize("upgrade and split aliases", R"({"httpUpgradeSettings":{"p":"/"},"splitHTTPSettings":{"q":1},"n":1})",
                 R"({"n":1,"httpupgradeSettings":{"p":"/"},"splithttpSettings":{"q":1}})");
        // Three rules meet here: the null httpSettings gives way, h2Setting moves into it, and the
        // empty tlsSettings goes. The network value "h2" is left alone.
        sanitize("stray HTTP/2 key takes the key Xray reads",
                 R"({"network":"h2","httpSettings":null,"h2Setting":{"host":["a"],"path":"/p"},"tlsSettings":{}})",
                 R"({"network":"h2","httpSettings":{"host":["a"],"path":"/p"}})");
        sanitize("httpSettings wins over stray h2Setting", R"({"httpSettings":{"path":"/a"},"h2Setting":{"path":"/b"}})",
                 R"({"httpSettings":{"path":"/a"}})");
        sanitize("alias at depth", R"([{"s":{"xHTTPSettings":{"a":1}}}])", R"([{"s":{"xhttpSettings":{"a":1}}}])");
        // An alias with an empty value must not leave an empty canonical key behind.
        sanitize("empty alias vanishes", R"({"xHTTPSettings":{},"n":1})", R"({"n":1})");
        sanitize("network lower-cased", R"({"network":"WS"})", R"({"network":"ws"})");
        sanitize("network number kept", R"({"network":5})", R"({"network":5})");
        // The rule goes by the key "network" wherever it stands, not just in streamSettings, and
        // lower-cases the whole text, commas included.
        sanitize("network inside settings", R"({"settings":{"network":"TCP,UDP"}})", R"({"settings":{"network":"tcp,udp"}})");
        // A scalar at the root passes through, and empty text there is not mistaken for nothing.
        sanitize("scalars unchanged", R"("")", R"("")");

        auto validate = [](const char *name, const QString &in, const QString &out) {
            QTest::newRow(name) << "validate" << in << out;
        };
        const QString ok = QStringLiteral("ok");
        // A fragment without outer braces, joined into rows that need valid outbounds to get as
        // far as "ok".
        const QString out = QStringLiteral(R"("outbounds":[{"protocol":"freedom"}])");
        validate("no JSON", "{not json", "The provided string is not valid JSON");
        validate("empty text", "", "The provided string is not valid JSON");
        validate("array", "[1, 2]", "Xray config must be a JSON object");
        validate("text", R"("x")", "Xray config must be a JSON object");
        validate("log list", R"({"log":[]})", R"(Xray config "log" must be a JSON object)");
        // The input has several errors, and the message shows which is looked for first: log comes
        // before inbounds and before the missing outbounds.
        validate("log list before missing outbounds", R"({"log":[1],"inbounds":5})",
                 R"(Xray config "log" must be a JSON object)");
        // A null section counts as one that was not given, while a list or text in its place is
        // refused.
        validate("null log passes", "{\"log\":null," + out + "}", ok);
        validate("routing text", R"({"routing":"x"})", R"(Xray config "routing" must be a JSON object)");
        validate("inbounds object", R"({"inbounds":{}})", R"(Xray config "inbounds" must be a JSON array)");
        validate("inbound not object", R"({"inbounds":[1]})", "Xray inbound at index 0 must be a JSON object");
        // Indices start at 0, so the second inbound is reported as 1.
        validate("inbound without protocol", R"({"inbounds":[{"protocol":"socks"},{"port":1}]})",
                 R"(Xray inbound at index 1 must contain "protocol")");
        // An empty protocol is treated like a missing one.
        validate("inbound empty protocol", R"({"inbounds":[{"protocol":""}]})",
                 R"(Xray inbound at index 0 must contain "protocol")");
        // The first inbound is valid, so the message must name index 1. The values lie just
        // outside the range (0 and 65536), far beyond an integer (1e300), or are no number at all;
        // true must not pass as 1. The pointer from qPrintable lasts until the end of the
        // statement, which is enough because newRow copies the name.
        for (const char *port : {"0", "65536", "\"abc\"", "true", "-1", "1e300", "[]", "\"\""})
            validate(qPrintable(QStringLiteral("port %1").arg(QLatin1String(port))),
                     QStringLiteral(R"({"inbounds":[{"protocol":"socks","port":1},{"protocol":"socks","port":%1}]})")
                         .arg(QLatin1String(port)),
                     "Xray inbound at index 1 has invalid port");
        validate("port text", "{\"inbounds\":[{\"protocol\":\"socks\",\"port\":\"1080\"}]," + out + "}", ok);
        // A real inside the range is accepted although it is not whole.
        validate("port real", "{\"inbounds\":[{\"protocol\":\"socks\",\"port\":443.9}]," + out + "}", ok);
        // Both ends of the range belong to it: 1 and 65535.
        validate("port bounds", "{\"inbounds\":[{\"protocol\":\"a\",\"port\":1},{\"protocol\":\"a\",\"port\":65535}]," + out + "}", ok);
        validate("port null is absent", "{\"inbounds\":[{\"protocol\":\"socks\",\"port\":null}]," + out + "}", ok);
        validate("inbounds missing", "{" + out + "}", ok);
        // Outbounds are missing as well, but inbounds are judged first. This is why the failing
        // inbound rows can leave outbounds out.
        validate("inbounds before outbounds", R"({"inbounds":[1]})", "Xray inbound at index 0 must be a JSON object");
        validate("outbounds missing", R"({})", R"(Xray config must contain an "outbounds" array)");
        // Here null is an error, unlike for log, because outbounds are required.
        validate("outbounds null", R"({"outbounds":null})", R"(Xray config must contain an "outbounds" array)");
        validate("outbounds object", R"({"outbounds":{}})", R"(Xray config must contain an "outbounds" array)");
        validate("outbounds empty", R"({"outbounds":[]})", "Xray config must contain at least one outbound");
        validate("outbound not object", R"({"outbounds":[{"protocol":"a"},"x"]})",
                 "Xray outbound at index 1 must be a JSON object");
        // The protocol has to be text; a number is reported as if the key were missing.
        validate("outbound protocol number", R"({"outbounds":[{"protocol":1}]})",
                 R"(Xray outbound at index 0 must contain "protocol")");
        validate("streamSettings text", R"({"outbounds":[{"protocol":"a","streamSettings":"tcp"}]})",
                 "Xray outbound at index 0 has invalid streamSettings");
        validate("streamSettings empty", R"({"outbounds":[{"protocol":"a","streamSettings":{}}]})", ok);
        // network may be absent or null, but when it is given it must be text that is not empty.
        validate("network empty", R"({"outbounds":[{"protocol":"a","streamSettings":{"network":""}}]})",
                 "Xray outbound at index 0 has invalid streamSettings.network");
        validate("network number", R"({"outbounds":[{"protocol":"a","streamSettings":{"network":5}}]})",
                 "Xray outbound at index 0 has invalid streamSettings.network");
        validate("network null", R"({"outbounds":[{"protocol":"a","streamSettings":{"network":null}}]})", ok);
        // Sections without a rule of their own pass whatever they hold, even a number under "dns".
        validate("other sections pass", R"({"dns":5,"outbounds":[{"protocol":"a","whatever":[1]}]})", ok);
        // The deepest document accepted: 4 levels from the template and 60 arrays.
        validate("64 levels", configNested(64), ok);
        // One level more is refused with the same message as broken JSON, so the message does not
        // tell the two apart.
        validate("65 levels", configNested(65), "The provided string is not valid JSON");
        // A depth count that did not skip string contents would see 100 levels here and refuse a
        // flat document.
        validate("brackets in strings do not count", "{\"x\":\"" + QString(100, QLatin1Char('[')) + "\"," + out + "}",
                 ok);
        // 4 << 20 is 4194304 brackets. A parser that recursed into them would exhaust the stack,
        // so the refusal has to come before the nesting is followed.
        validate("4 MiB of [", QString(4 << 20, QLatin1Char('[')), "The provided string is not valid JSON");
        // Becomes {"a": repeated 100000 times, then 1, then as many closing braces. replace does
        // not search its own insertions again, so the braces it puts in do no harm. The text is
        // well-formed, which leaves depth as the reason for refusal.
        validate("objects nested 100000 deep",
                 QString(100000, QLatin1Char('{')).replace(QLatin1String("{"), QLatin1String("{\"a\":")) + "1"
                     + QString(100000, QLatin1Char('}')),
                 "The provided string is not valid JSON");
    }
    void edgeCases()
    {
        QFETCH(QString, check);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // A row with another value in this column takes the validator path below.
        if (check == QLatin1String("sanitize")) {
            const Json result = sanitizeXrayJson(decoded(input));
            // The sanitiser reports that nothing is left as a null value, which the table spells
            // "absent".
            QCOMPARE(result.is_null() ? QStringLiteral("absent") : vless_json::compact(result), expected);
            return;
        }
        try {
            const Json result = XrayConfigValidator::instance().validateJsonString(input);
            // When the validator accepts a text that should fail, "ok" is compared with the
            // expected message and the row fails. The catch below covers the opposite case.
            QCOMPARE(QStringLiteral("ok"), expected);
            // Handed back as decoded, not sanitised.
            QCOMPARE(result, decoded(input));
        } catch (const VlessArgumentError &e) {
            QCOMPARE(e.message(), expected);
            // The error carries its message alone and names no argument.
            QVERIFY(!e.name());
        }
    }

    void validatorKeepsAllowInsecure()
    {
        // Holds two things that sanitising would remove, allowInsecure and an empty object.
        // Getting the identical text back also shows that the key order is kept.
        const QString text = QStringLiteral(R"({"outbounds":[{"protocol":"a","allowInsecure":true,"x":{}}]})");
        QCOMPARE(vless_json::compact(XrayConfigValidator::instance().validateJsonString(text)), text);
    }

    void stateErrors_data()
    {
        // The table stores callables so that the throwing code runs inside the try of stateErrors
        // and not while the rows are being built.
        QTest::addColumn<std::function<void()>>("serialise");
        QTest::addColumn<QString>("message");
        // Both lists are empty, and the message shows that inbounds are checked first.
        QTest::newRow("no inbounds, no outbounds")
            << std::function<void()>([] { XrayConfigDocument().toJson(); })
            << "Xray config must contain at least one inbound";
        QTest::newRow("no outbounds") << std::function<void()>([] {
            XrayConfigDocument document;
            document.inbounds = {XrayInbound::localSocksTunnel()};
            document.toJson();
        }) << "Xray config must contain at least one outbound";
        QTest::newRow("empty protocol") << std::function<void()>([] {
            XrayConfigDocument document;
            document.inbounds = {XrayInbound::localSocksTunnel()};
            // A default outbound has an empty protocol, while the list itself is no longer empty,
            // so the check reaches the outbound.
            document.outbounds = {XrayOutbound()};
            document.toJson();
        }) << "Xray outbound protocol must not be empty";
        QTest::newRow("empty network") << std::function<void()>([] {
            XrayStreamSettingsBuilder builder;
            // The builder starts with "tcp", as modelJson shows, so the name must be cleared to
            // get an empty one.
            builder.network.clear();
            XrayOutbound outbound = freedom();
            outbound.streamSettings = builder.build();
            outbound.toJson();
        }) << "Xray streamSettings.network must not be empty";
    }
    void stateErrors()
    {
        QFETCH(std::function<void()>, serialise);
        QFETCH(QString, message);
        try {
            serialise();
            QFAIL("no error");
        } catch (const VlessStateError &e) {
            QCOMPARE(e.message(), message);
            // what() gives the same message as UTF-8, for handlers that know nothing but
            // std::exception.
            QCOMPARE(QString::fromUtf8(e.what()), message);
        }
    }

    void modelJson()
    {
        // The network is left unset and appears as the default "tcp" in both expected texts.
        XrayStreamSettingsBuilder builder;
        builder.security = QStringLiteral("tls");
        builder.httpSettings = Json{{"path", "/"}};
        builder.tlsSettings = Json{{"serverName", "a"}};
        XrayConfigDocument document;
        document.inbounds = {XrayInbound::localSocksTunnel()};
        // The null vnext goes in sanitising and empties the proxy's settings, so the expected text
        // has no "settings" for that outbound.
        document.outbounds = {XrayOutbound::proxy(QStringLiteral("vless"), Json{{"vnext", nullptr}}, builder.build()),
                              XrayOutbound::direct(), XrayOutbound::blackhole()};
        // The document comes out sanitised: routing loses its null domainMatcher and its empty
        // rules and balancers, while the empty texts under "log" stay. Comparing text fixes the
        // key order as well.
        QCOMPARE(vless_json::compact(document.toJson()),
                 QStringLiteral(
                     R"({"log":{"access":"","error":"","loglevel":"error","dnsLog":false},)"
                     R"("inbounds":[{"tag":"in_proxy","port":10807,"protocol":"socks","listen":"127.0.0.1",)"
                     R"("settings":{"auth":"noauth","udp":true,"userLevel":8},)"
                     R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"metadataOnly":false}}],)"
                     R"("outbounds":[{"tag":"proxy","protocol":"vless","streamSettings":{"network":"tcp","security":"tls",)"
                     R"("httpSettings":{"path":"/"},"tlsSettings":{"serverName":"a"}},"mux":{"enabled":false,"concurrency":8}},)"
                     R"({"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"AsIs"}},)"
                     R"({"tag":"blackhole","protocol":"blackhole"}],"routing":{"domainStrategy":"AsIs"}})"));

        // Unsanitised parts keep their absent members as null, in their order.
        QCOMPARE(vless_json::compact(XrayRouting().toJson()),
                 QStringLiteral(R"({"domainStrategy":"AsIs","domainMatcher":null,"rules":[],"balancers":[]})"));
        // The same stream settings as in the document above, now with their absent members spelled
        // out as null, because a part written alone is not sanitised.
        QCOMPARE(vless_json::compact(builder.build().toJson()),
                 QStringLiteral(R"({"network":"tcp","security":"tls","rawSettings":null,"tcpSettings":null,)"
                                R"("kcpSettings":null,"wsSettings":null,"httpSettings":{"path":"/"},"h2Setting":null,)"
                                R"("tlsSettings":{"serverName":"a"},"quicSettings":null,"realitySettings":null,)"
                                R"("grpcSettings":null,"xhttpSettings":null,"httpupgradeSettings":null,)"
                                R"("hysteriaSettings":null,"dsSettings":null,"sockopt":null})"));
        // A model part can be given to the sanitiser directly, which leaves the two members that
        // the document showed for it.
        QCOMPARE(vless_json::compact(sanitizeXrayJson(XrayOutbound::blackhole())),
                 QStringLiteral(R"({"tag":"blackhole","protocol":"blackhole"})"));
    }
};

VELINOR_TEST_GUILESS(TstXrayConfigModel)
#include "tst_xray_config_model.moc"
