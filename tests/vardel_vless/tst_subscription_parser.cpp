// Subscription bodies: which form is taken, in which order, and how bad
// bodies end.
#include "support/heap_peak.h"
#include "support/large_xray_bodies.h"
#include "support/test_runner.h"
#include "vardel_vless/url/subscription.h"
#include "vardel_vless/url/subscription_yaml.h"
#include "vardel_vless/url/xray_config.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QTest>
#include <cmath>

namespace {

// Both lines are written just as url() writes them, so the tests can use them as input and as
// expected output. The trojan line has no query and gets none added, unlike links built from Clash
// or sing-box entries.
const QString vlessLine = QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b30811@a.example:443?type=tcp#A");
const QString trojanLine = QStringLiteral("trojan://pw@b.example:443#B");

QStringList urls(const VlessSubscriptionParser::Entries &entries)
{
    // Keeps the order of the entries, so comparing lists also checks that the parser does not
    // reorder or merge them.
    QStringList list;
    for (const auto &entry : entries)
        list.append(entry->url());
    return list;
}

// The entries' texts; whole documents come back as the text the factory was given.
QStringList parsedTexts(const QString &body)
{
    // A refusal becomes a list with one "error: ..." item, which lets one table hold both readable
    // and refused bodies. An exception of another type is not caught and fails the test.
    try {
        return urls(VardelVless::parseMany(body));
    } catch (const VlessArgumentError &e) {
        return {QStringLiteral("error: ") + e.message()};
    }
}

QString errorOf(const QString &body)
{
    // The parsed entries are dropped. The "<no error>" returned at the end differs from the
    // expected messages, so a body that is wrongly accepted fails with a clear text.
    try {
        VardelVless::parseMany(body);
    } catch (const VlessArgumentError &e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

QString urlSafeBase64(const QString &text)
{
    // Uses "-" and "_" in place of "+" and "/" and leaves out the final "=", the variant that a
    // strict standard decoder would refuse.
    return QString::fromLatin1(
        text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

// forms covers the bodies that are read, in each accepted notation, and badBodies the refusals
// with their exact messages. The YAML slots also call the subscription_yaml functions directly,
// because parseMany gives one message for many causes. The last slots guard the cost and the size
// limit: large bodies must be refused cheaply or read whole. Sizes come from the parser's own
// constants, so the limit rows follow a change to them.
class TstSubscriptionParser : public QObject {
    Q_OBJECT

private slots:
    void forms_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("expected");
        // Mixes CRLF and LF breaks, a comment, a scheme no link parser handles and an empty line.
        // These are passed over, and the two links come out in order.
        const QString lines = vlessLine + QStringLiteral("\r\n# comment\nhttp://x.example/\n\n") + trojanLine;
        QTest::newRow("lines with comment and unknown scheme") << lines << QStringList{vlessLine, trojanLine};
        // The line is taken in any case and refused by its link parser.
        QTest::newRow("upper-case scheme") << QStringLiteral("  TROJAN://pw@b.example:443#B  ")
                                           << QStringList{QStringLiteral("error: url is invalid")};
        QString base64 = urlSafeBase64(lines);
        // Breaks are put inside the encoded text, as line-wrapped Base64 has them. The second
        // position, 50, already counts the character inserted at 20.
        base64.insert(20, QStringLiteral("\n"));
        base64.insert(50, QStringLiteral("\r\n  "));
        QTest::newRow("url-safe base64 unpadded with breaks") << base64 << QStringList{vlessLine, trojanLine};
        QTest::newRow("standard base64") << QString::fromLatin1(lines.toUtf8().toBase64())
                                         << QStringList{vlessLine, trojanLine};

        // The outbound carries both `protocol`, the Xray mark, and `type`, the sing-box mark.
        // Getting the body back unchanged shows that the Xray check comes first; as sing-box, the
        // "direct" outbound would have been skipped.
        const QString both = QStringLiteral(
            R"({"outbounds":[{"protocol":"freedom","type":"direct","tag":"d"}]})");
        QTest::newRow("document with protocol and type is Xray") << both << QStringList{both};

        const QString xray = QStringLiteral(R"({"outbounds":[{"protocol":"freedom"}]})");
        // Items of a list are judged one by one. The Xray document is kept whole, the bare vless
        // outbound is read without an `outbounds` wrapper, and the selector, the number and the
        // text are skipped without an error.
        const QString list = QStringLiteral(R"([%1,{"type":"vless","tag":"V","server":"v.example","server_port":443,)"
                                            R"("uuid":"u1"},{"type":"selector","tag":"S","outbounds":["V"]},7,"x"])")
                                 .arg(xray);
        QTest::newRow("list of Xray document, sing-box vless and selector")
            << list << QStringList{xray, QStringLiteral("vless://u1@v.example:443?type=tcp&security=none#V")};

        // A sing-box trojan without a `tls` object has security=none. The same protocol from a
        // Clash entry defaults to TLS, as the next row shows.
        QTest::newRow("sing-box document skips direct and dns")
            << QStringLiteral(R"({"outbounds":[{"type":"direct"},{"type":"dns"},)"
                              R"({"type":"trojan","server":"t.example","server_port":8443,"password":"p"}]})")
            << QStringList{QStringLiteral("trojan://p@t.example:8443?type=tcp&security=none#t.example")};

        // The body is JSON, yet `proxies` makes it follow the Clash rules, visible in security=tls
        // although no `tls` key is present.
        QTest::newRow("JSON with proxies goes to the Clash step")
            << QStringLiteral(R"({"proxies":[{"type":"trojan","name":"T","server":"t.example","port":443,)"
                              R"("password":"p"}]})")
            << QStringList{QStringLiteral("trojan://p@t.example:443?type=tcp&security=tls#T")};

        // The key 1 is no text and must not spoil the document. The name 123 is a number but is
        // read as text, and the quoted port is read as a number. A bare ~ is null, so the first
        // entry gets no sni; the quoted "~" is a text and comes out as %7E.
        const QString yaml = QStringLiteral("1: numeric key\n"
                                            "proxies:\n"
                                            "  - {type: trojan, name: 123, server: t.example, port: '443', "
                                            "password: p, sni: ~}\n"
                                            "  - type: trojan\n"
                                            "    name: Q\n"
                                            "    server: q.example\n"
                                            "    port: 443\n"
                                            "    password: p\n"
                                            "    sni: \"~\"\n"
                                            "  - type: direct\n");
        const QStringList yamlEntries = {QStringLiteral("trojan://p@t.example:443?type=tcp&security=tls#123"),
                                         QStringLiteral("trojan://p@q.example:443?type=tcp&security=tls&sni=%7E#Q")};
        QTest::newRow("clash yaml") << yaml << yamlEntries;
        QTest::newRow("clash yaml in base64") << QString::fromLatin1(yaml.toUtf8().toBase64()) << yamlEntries;
        // A plain 1.50 is a float, and its text form is 1.5, so the final zero is lost. The
        // password true becomes the text "true", while `tls: False` is a real boolean and turns
        // TLS off.
        QTest::newRow("yaml booleans and floats keep their text forms")
            << QStringLiteral("proxies:\n  - {type: trojan, name: 1.50, server: t.example, port: 443, password: true, "
                              "tls: False}\n")
            << QStringList{QStringLiteral("trojan://true@t.example:443?type=tcp&security=none#1.5")};
        // Readers: integers from YAML's core schema or decimal text (blanks around
        // it allowed), booleans
        // only from true in any case, texts as written when quoted.
        QTest::newRow("readers over yaml scalars")
            << QStringLiteral("proxies:\n"
                              "  - {type: trojan, server: a.example, port: 0x1BB, password: 0o17, tls: TRUE}\n"
                              "  - {type: trojan, server: b.example, port: ' 443', password: p}\n"
                              "  - {type: trojan, server: c.example, port: 443.0, password: p}\n"
                              "  - {type: trojan, server: d.example, port: '443', password: '0x1BB', tls: 'TRUE'}\n"
                              "  - {type: trojan, server: e.example, port: 443, password: p, tls: 1}\n"
                              "  - {type: trojan, server: f.example, port: 443, password: '', tls: false}\n")
            << QStringList{QStringLiteral("trojan://15@a.example:443?type=tcp&security=tls#a.example"),
                           QStringLiteral("trojan://p@b.example:443?type=tcp&security=tls#b.example"),
                           QStringLiteral("trojan://0x1BB@d.example:443?type=tcp&security=tls#d.example"),
                           QStringLiteral("trojan://p@e.example:443?type=tcp&security=tls#e.example")};
        // Each alias yields an entry of its own, and equal entries are not merged. The unknown
        // top-level key `base` is ignored.
        QTest::newRow("yaml anchors within bounds")
            << QStringLiteral("base: &b {type: trojan, server: t.example, port: 443, password: p}\n"
                              "proxies: [*b, *b]\n")
            << QStringList{QStringLiteral("trojan://p@t.example:443?type=tcp&security=tls#t.example"),
                           QStringLiteral("trojan://p@t.example:443?type=tcp&security=tls#t.example")};
        // Brackets in comments, quotes, block scalars and plain text open no flow collection.
        QTest::newRow("yaml brackets that open nothing")
            << QStringLiteral("note: |\n  [[[[ not a list {\n  more\n# [[[[ a comment\n"
                              "proxies:\n"
                              "  - {type: trojan, name: \"a [b\", server: t.example, port: 443, password: 'p]''{'}\n"
                              "  - type: trojan\n"
                              "    name: x [y\n"
                              "    server: q.example\n"
                              "    port: 443\n"
                              "    password: p # [\n")
            << QStringList{QStringLiteral("trojan://p%5D'%7B@t.example:443?type=tcp&security=tls#a%20%5Bb"),
                           QStringLiteral("trojan://p@q.example:443?type=tcp&security=tls#x%20%5By")};
    }
    void forms()
    {
        QFETCH(QString, body);
        QFETCH(QStringList, expected);
        QCOMPARE(parsedTexts(body), expected);
    }

    void xrayDocumentsBecomeRawConfigurations()
    {
        const auto entries = VardelVless::parseMany(QStringLiteral(R"({"outbounds":[{"protocol":"freedom"}]})"));
        QCOMPARE(entries.size(), size_t(1));
        // The texts alone would not tell a kept document from some other entry with the same text,
        // so the concrete type is checked here.
        QVERIFY(dynamic_cast<XrayJsonConfig *>(entries.front().get()));
    }

    // Refusals end in the fixed texts, each quickly.
    void badBodies_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        const QString empty = QStringLiteral("subscription is empty");
        const QString invalid = QStringLiteral("subscription is invalid or unsupported");
        QTest::newRow("empty") << QString() << empty;
        QTest::newRow("blanks and breaks") << QStringLiteral(" \r\n\t \n ") << empty;
        // "!" belongs to neither Base64 alphabet, so the body must be refused and not decoded up
        // to that point.
        QTest::newRow("broken base64") << QStringLiteral("dmxlc3M6Ly9!!") << invalid;
        // The notation is correct Base64 here, so the fault lies in the decoded bytes.
        QTest::newRow("base64 of bytes that are no UTF-8") << QStringLiteral("//79/A==") << invalid;
        QTest::newRow("outbounds an object") << QStringLiteral(R"({"outbounds":{"protocol":"vless"}})") << invalid;
        QTest::newRow("numeric servers")
            << QStringLiteral(R"({"outbounds":[{"type":"vless","server":1,"server_port":443}]})") << invalid;
        // Everything else this trojan entry needs is present, so the port text alone makes it
        // unusable.
        QTest::newRow("port abc")
            << QStringLiteral(R"({"outbounds":[{"type":"trojan","server":"t","server_port":"abc","password":"p"}]})")
            << invalid;
        QTest::newRow("yaml syntax error") << QStringLiteral("proxies: [ {type: trojan\n  - : :") << invalid;
        // Each entry lacks something it needs: the server, the port, a password or the private
        // key. Such entries are skipped singly, and the error comes from having nothing left at
        // the end.
        QTest::newRow("entries without server, port or credentials")
            << QStringLiteral("proxies:\n  - {type: vless, port: 443, uuid: u}\n  - {type: vless, server: s, uuid: "
                              "u}\n  - {type: trojan, server: s, port: 1}\n  - {type: ss, server: s, port: 1, "
                              "cipher: aes-128-gcm}\n  - {type: wireguard, server: s, port: 1, public-key: k}\n")
            << invalid;
        QTest::newRow("unknown types only")
            << QStringLiteral("proxies:\n  - {type: tuic, server: s, port: 1}\n  - {type: snell, server: s}\n")
            << invalid;
        // A reader that recursed once per bracket with no limit could run out of stack here; the
        // test expects the ordinary error.
        QTest::newRow("deep JSON") << QString(100000, QLatin1Char('[')) << invalid;
        QTest::newRow("deep JSON within the share-lines text")
            << QStringLiteral(R"({"proxies":)") + QString(70, QLatin1Char('[')) + QString(70, QLatin1Char(']'))
                   + QLatin1Char('}')
            << invalid;
        QTest::newRow("very deep YAML") << QStringLiteral("proxies: ") + QString(200000, QLatin1Char('[')) << invalid;
        // These brackets are balanced, so unlike the row before it this body cannot be turned away
        // as unfinished text.
        QTest::newRow("deep YAML") << QStringLiteral("proxies: ") + QString(1000, QLatin1Char('['))
                                          + QString(1000, QLatin1Char(']'))
                                   << invalid;
        // One scalar plus 1,999,999 repeats of ",1" make 2 million values in 4,000,010 bytes. That
        // is still below 4 MiB, so the refusal must come from another rule than the size limit.
        QString flowList = QStringLiteral("proxies: [1");
        flowList += QStringLiteral(",1").repeated(2'000'000 - 1) + QLatin1Char(']');
        QTest::newRow("flow list of 2 million scalars") << flowList << invalid;
        // Exactly at the limit, so the expected message is the one for an invalid body, not the
        // one for a large body.
        QTest::newRow("4 MiB of [") << QString(VlessSubscriptionParser::maxBytes, QLatin1Char('[')) << invalid;
        // The number of items follows the constant. At 6 bytes an item, a budget above roughly
        // 699,000 would push this body past 4 MiB, and the message would change to the one for
        // size.
        QTest::newRow("block list past the node budget")
            << QStringLiteral("proxies:\n") + QStringLiteral("  - 1\n").repeated(subscription_yaml::kMaxNodes) << invalid;
        // The first level holds nine texts, and each of the eight levels from b to i holds nine
        // aliases of the one before. Expanded, *i would be 9^9 = 387,420,489 texts, from a body of
        // a few hundred bytes.
        QString laughs = QStringLiteral("a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n");
        for (char level = 'b'; level <= 'i'; ++level) {
            const QString previous = QStringLiteral("*") + QChar(level - 1);
            QStringList items;
            for (int i = 0; i < 9; ++i)
                items.append(previous);
            laughs += QChar(level) + QStringLiteral(": &") + QChar(level) + QStringLiteral(" [") + items.join(QLatin1Char(','))
                + QStringLiteral("]\n");
        }
        laughs += QStringLiteral("proxies: [{type: trojan, server: s, port: 1, password: *i}]\n");
        QTest::newRow("billion laughs") << laughs << invalid;
        QTest::newRow("4 MiB and one byte")
            << QString(VlessSubscriptionParser::maxBytes + 1, QLatin1Char('a')) << QStringLiteral("subscription is too large");
        // The limit counts UTF-8 bytes, not characters: 2,097,153 letters of two bytes each exceed
        // the 4,194,304 bytes allowed.
        QTest::newRow("4 MiB and one byte of Cyrillic")
            << QString(VlessSubscriptionParser::maxBytes / 2 + 1, QChar(0x0436)) << QStringLiteral("subscription is too large");
        // The good first link is lost as well. A broken share line ends the whole parse with the
        // link parser's own message, whereas an unusable Clash or sing-box entry is just skipped.
        QTest::newRow("refused share line ends the parse")
            << vlessLine + QStringLiteral("\nvless://broken host:1\n") << QStringLiteral("url is invalid");
        // The same holds for an Xray document that XrayJsonConfig refuses: its message reaches the
        // caller instead of the general one.
        QTest::newRow("refused document ends the parse")
            << QStringLiteral(R"([{"outbounds":[{"protocol":"freedom"}],"inbounds":{}}])")
            << QStringLiteral("Xray config \"inbounds\" must be a JSON array");
    }
    void badBodies()
    {
        QFETCH(QString, body);
        // How long the deepest ones take: bench_subscription_parser.
        QTEST(errorOf(body), "message");
    }

    // The YAML step charges text: keys written as JSON that double per level
    // and aliases of long text, at the size of what they copy, are refused
    // past a small multiple of the input; the same shapes within it are read.
    void yamlTextBudget_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("read");
        // A map used as a key is written as JSON text, and each further level escapes the quotes
        // and backslashes of the one inside. A quote takes about 2^n characters after n levels:
        // some 4,000 for 12 levels, but 67 million for 26, from 53 bytes of input.
        QTest::newRow("keys as JSON, 12 levels") << QStringLiteral("? ").repeated(12) + QLatin1Char('a') << true;
        QTest::newRow("keys as JSON, 26 levels") << QStringLiteral("? ").repeated(26) + QLatin1Char('a') << false;
        QTest::newRow("keys as JSON, 64 levels") << QStringLiteral("? ").repeated(64) + QLatin1Char('a') << false;
        // Puts the key built so far into the shape again and again, so two levels of "{%1: 1}"
        // give "x: {{a: 1}: 1}".
        const auto nestedKeys = [](int levels, const QString &shape) {
            QString key = QStringLiteral("a");
            for (int i = 0; i < levels; ++i)
                key = shape.arg(key);
            return QStringLiteral("x: ") + key;
        };
        QTest::newRow("flow maps as keys, 8 levels") << nestedKeys(8, QStringLiteral("{%1: 1}")) << true;
        QTest::newRow("flow maps as keys, 60 levels") << nestedKeys(60, QStringLiteral("{%1: 1}")) << false;
        QTest::newRow("flow lists as keys, 30 levels") << nestedKeys(30, QStringLiteral("{[%1]: 1}")) << false;
        // The budget is 1 MiB and four bytes a byte of input, about 2.25 MB here.
        const QString scalar = QStringLiteral("s: &s ") + QString(300'000, QLatin1Char('b')) + QLatin1Char('\n');
        // Four copies add 1.2 MB to the 0.3 MB original, which stays below the budget. The eight
        // copies of the next row add 2.4 MB and exceed it.
        QTest::newRow("300 kB aliased 4 times") << scalar + QStringLiteral("l: [*s, *s, *s, *s]") << true;
        QTest::newRow("300 kB aliased 8 times") << scalar + QStringLiteral("l: [*s, *s, *s, *s, *s, *s, *s, *s]") << false;
        // Copying `a` costs the 600 kB it stands for, not the few bytes of its aliases: 0.6 MB for
        // `a` and 0.6 MB for `b`. With three copies in the next row the sum is 2.4 MB, which is
        // too much.
        QTest::newRow("aliases in an alias, once") << scalar + QStringLiteral("a: &a [*s, *s]\nb: [*a]") << true;
        QTest::newRow("aliases in an alias, 3 times") << scalar + QStringLiteral("a: &a [*s, *s]\nb: [*a, *a, *a]") << false;
        // The body is about 1 MB, which allows about 5 MB of text, while the copies would need 1
        // GB.
        QTest::newRow("1 MB aliased 1,000 times")
            << QStringLiteral("s: &s ") + QString(1'000'000, QLatin1Char('b')) + QStringLiteral("\nl:\n")
                   + QStringLiteral("  - *s\n").repeated(1000)
            << false;
    }
    void yamlTextBudget()
    {
        QFETCH(QString, body);
        QFETCH(bool, read);
        // The YAML step is called directly because parseMany cannot tell the two outcomes apart:
        // these bodies have no `proxies`, so those that can be read are refused in the end with
        // the same message.
        const std::optional<Json> document = subscription_yaml::load(body.toUtf8());
        QCOMPARE(document.has_value(), read);
        if (read)
            QVERIFY(document->is_object());
        QCOMPARE(errorOf(body), QStringLiteral("subscription is invalid or unsupported"));
    }

    // Plain scalars typed by the core schema: integers that do not fit in 64
    // bits become doubles (decimal) or stay text (octal, hexadecimal).
    void yamlPlainScalars_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("json");
        // The scalar also serves as the row name, so each text should appear once.
        const auto row = [](const char *text, const char *json) { QTest::newRow(text) << QString::fromUtf8(text) << QString::fromUtf8(json); };
        row("~", "null");
        row("Null", "null");
        row("TRUE", "true");
        row("False", "false");
        // The schema knows true, True and TRUE; any other mix of capitals is a plain text.
        row("tRUE", "\"tRUE\"");
        row("+17", "17");
        row("-0", "0");
        // Leading zeros do not make a number octal; that takes the prefix 0o.
        row("0012", "12");
        row("9223372036854775807", "9223372036854775807");
        row("-9223372036854775808", "-9223372036854775808");
        // One above the largest signed 64-bit integer, so it becomes a double and loses its last
        // digits. The same value in hexadecimal, 0x8000000000000000 below, stays text instead.
        row("9223372036854775808", "9.223372036854776e+18");
        row("+-1", "\"+-1\"");
        row("0o17", "15");
        // 8 is no octal digit, so the whole scalar is text; it is not read as far as it is valid.
        row("0o18", "\"0o18\"");
        row("0o1777777777777777777777", "\"0o1777777777777777777777\"");
        row("0x1bB", "443");
        row("0x8000000000000000", "\"0x8000000000000000\"");
        // Hexadecimal digits may have either case, but the prefix must be a small 0x. The next row
        // shows that it takes no sign either.
        row("0X1F", "\"0X1F\"");
        row("-0x1", "\"-0x1\"");
        row(".5", "0.5");
        row("5.", "5.0");
        row("+.5e-3", "0.0005");
        row("1e", "\"1e\"");
        row("1.2.3", "\"1.2.3\"");
        row("1_000", "\"1_000\"");
        row(".", "\".\"");
        // Too large for a double. It stays text and does not turn into infinity, which must be
        // written out as in the next row.
        row("1e999", "\"1e999\"");
        row("-.Inf", "\"-inf\"");
        row(".NaN", "\"nan\"");
        row("+.nan", "\"+.nan\"");
    }
    void yamlPlainScalars()
    {
        QFETCH(QString, text);
        QFETCH(QString, json);
        const Json value = subscription_yaml::plainScalar(text.toStdString());
        // Infinities and NaN have no JSON text: they are named instead.
        QString written = vless_json::compact(value);
        // isinf and isnan are asked only of float values, so texts such as "1e999" keep their
        // compact form and are compared as they are.
        if (value.is_number_float() && std::isinf(value.get<double>()))
            written = value.get<double>() < 0 ? QStringLiteral("\"-inf\"") : QStringLiteral("\"inf\"");
        else if (value.is_number_float() && std::isnan(value.get<double>()))
            written = QStringLiteral("\"nan\"");
        QCOMPARE(written, json);
    }

    // 4 MiB of small containers would take 100-180 MB as values: each reader
    // refuses such a body with its fixed error, having built little.
    void manySmallContainers_data()
    {
        QTest::addColumn<QString>("body");
        const auto filled = [](const QString &head, const QString &item, const QString &tail) {
            // Rounds down, so the body stays within the limit and falls short of it by less than
            // one item. The pieces are ASCII, which makes characters and bytes equal. With "{},"
            // this gives about 1.4 million containers.
            const qsizetype count = (VlessSubscriptionParser::maxBytes - head.size() - tail.size()) / item.size();
            return head + item.repeated(count) + tail;
        };
        // The tail repeats the item without its comma, so the list is valid JSON and cannot be
        // refused for its syntax.
        QTest::newRow("[{},{},...]") << filled(QStringLiteral("["), QStringLiteral("{},"), QStringLiteral("{}]"));
        QTest::newRow("[[],[],...]") << filled(QStringLiteral("["), QStringLiteral("[],"), QStringLiteral("[]]"));
        QTest::newRow("[\"\",\"\",...]") << filled(QStringLiteral("["), QStringLiteral("\"\","), QStringLiteral("\"\"]"));
        QTest::newRow("outbounds of empty objects")
            << filled(QStringLiteral("{\"outbounds\":["), QStringLiteral("{},"), QStringLiteral("{}]}"));
        QTest::newRow("YAML - {}") << filled(QString(), QStringLiteral("- {}\n"), QString());
        QTest::newRow("YAML - {a: b}") << filled(QString(), QStringLiteral("- {a: b}\n"), QString());
        QTest::newRow("YAML proxies of empty maps")
            << filled(QStringLiteral("proxies:\n"), QStringLiteral("  - {}\n"), QString());
    }
    void manySmallContainers()
    {
        QFETCH(QString, body);
        // Makes sure the body is nearly full size; a much smaller one would pass the memory check
        // without proving anything.
        QVERIFY(body.toUtf8().size() > VlessSubscriptionParser::maxBytes - 16);
        // The mark is set after the body exists, so the measured growth covers the parse and not
        // the body's own 8 MiB as a QString. It has to be read right after errorOf, before other
        // work allocates memory.
        heap_peak::mark();
        QCOMPARE(errorOf(body), QStringLiteral("subscription is invalid or unsupported"));
        const qint64 growth = heap_peak::growthBytes();
        QVERIFY2(growth < 64 * 1024 * 1024, qPrintable(QStringLiteral("%1 MiB").arg(growth / 1048576.0)));
    }

    // Valid Xray documents of a few MB are read whole, as the one entry they are.
    void largeXrayDocumentsRead_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("20 outbounds and a rule of 270,000 domains")
            << large_xray_bodies::outboundsWithDomainRule(20, 270000);
        QTest::newRow("30,000 outbounds") << large_xray_bodies::outbounds(30000);
    }
    void largeXrayDocumentsRead()
    {
        QFETCH(QByteArray, body);
        // Guards the generated bodies: they must be large enough to mean something and still
        // within the size limit, or the comparison below would fail for another reason.
        QVERIFY(body.size() > 2'500'000 && body.size() <= VlessSubscriptionParser::maxBytes);
        // The text must come back byte for byte, so a document cut short or written anew would
        // fail.
        QCOMPARE(parsedTexts(QString::fromLatin1(body)), QStringList{QString::fromLatin1(body)});
    }

    // A body of exactly 4 MiB is read, not refused for its size.
    void largestBodyIsRead()
    {
        QString body = trojanLine + QLatin1Char('\n');
        // Fills up with empty lines, which the line reader skips, until the size is exactly the
        // limit. One byte more is the refused case in badBodies.
        body += QString(VlessSubscriptionParser::maxBytes - body.size(), QLatin1Char('\n'));
        QCOMPARE(body.toUtf8().size(), VlessSubscriptionParser::maxBytes);
        QCOMPARE(parsedTexts(body), QStringList{trojanLine});
    }
};

VELINOR_TEST_GUILESS(TstSubscriptionParser)
#include "tst_subscription_parser.moc"
