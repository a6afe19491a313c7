/*
 * Checks how a link is split into parts, decoded and written back by ShareLinkUri. parse() yields
 * a lower-cased scheme and a decoded, lower-cased host, while query and fragment stay as written
 * and are decoded when read, through fragmentDecoded(), queryParameter(), formQuery() or
 * formValue(). toString() goes the other way, and readParts() must agree with parse() on the host
 * and tell whether the text is already in its normal form. Variants that do the same work, such as
 * rawFormValues() or percentDecodeInto(), are held against the plain calls, so a change to one has
 * to show in the other.
 */
#include "support/test_runner.h"
#include "vardel_vless/format_error.h"
#include "vardel_vless/share_link_uri.h"

#include <QTest>
#include <QUrl>
#include <array>

class TstShareLinkUri : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs components() once for each row added here; the column names are the ones QFETCH
    // and QTEST look up there.
    void components_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port"); // -1: none
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("label");
        QTest::newRow("vless") << "VLESS://uuid@Example.COM:8443?type=ws&security=tls#My%20Server"
                               << "vless" << "example.com" << 8443 << "" << "My Server";
        // In a fragment a plus is just a plus. It is the form reading of a query that turns it
        // into a blank.
        QTest::newRow("plus stays plus") << "vless://u@h.example#A+B%2BC" << "vless" << "h.example" << -1 << ""
                                         << "A+B+C";
        QTest::newRow("empty port") << "vless://u@h.example:/p" << "vless" << "h.example" << -1 << "/p" << "";
        QTest::newRow("ipv6") << "vless://u@[2001:DB8::1]:443#x" << "vless" << "2001:db8::1" << 443 << "" << "x";
        // %45 is an upper-case E, so the host has to be decoded before it is lower-cased; the
        // other order would leave "Example.com".
        QTest::newRow("encoded host") << "https://%45xample.com/sub/t" << "https" << "example.com" << -1
                                      << "/sub/t" << "";
        QTest::newRow("bad escape kept") << "vless://u@h#100%zz%" << "vless" << "h" << -1 << "" << "100%zz%";
        QTest::newRow("utf8 label") << "vless://u@h#%D0%A4%D0%B8%D0%BD" << "vless" << "h" << -1 << ""
                                    << QStringLiteral("Фин");
        QTest::newRow("idn host") << QStringLiteral("vless://u@Пример.рф:8443") << "vless" << QStringLiteral("пример.рф")
                                  << 8443 << "" << "";
        // Without "//" there is no authority: the text before the colon is the scheme, dots
        // included, and 8080 is the path, not a port.
        QTest::newRow("no authority") << "example.com:8080" << "example.com" << "" << -1 << "8080" << "";
        QTest::newRow("relative") << "example.com/path" << "" << "" << -1 << "example.com/path" << "";
    }
    void components()
    {
        QFETCH(QString, text);
        const ShareLinkUri uri = ShareLinkUri::parse(text);
        QTEST(uri.scheme, "scheme");
        QTEST(uri.host, "host");
        QFETCH(int, port);
        QCOMPARE(uri.port.value_or(-1), port);
        QTEST(uri.path, "path");
        QTEST(uri.fragmentDecoded(), "label");
        // The host read without a copy where the text already holds it.
        QCOMPARE(ShareLinkUri::readParts(text).host(), uri.host);
    }

    void rejects_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("port letters") << "vless://u@host:44x3";
        // One past 65535, the largest port there is.
        QTest::newRow("port too large") << "vless://u@host:65536";
        QTest::newRow("scheme digit") << "1vless://u@host";
        QTest::newRow("empty scheme") << "://host";
        QTest::newRow("host blank") << "vless://u@ho st:443";
        QTest::newRow("unclosed ipv6") << "vless://u@[::1:443";
        QTest::newRow("bad ipv6") << "vless://u@[zz::1]:443";
        QTest::newRow("junk after ipv6") << "vless://u@[::1]x";
        // In the written text this host has no slash, and the next two have no colon or newline.
        // They appear on decoding, so the host rule has to be applied to the decoded text.
        QTest::newRow("escaped slash in host") << "vless://u@evil.example%2Fx:443";
        QTest::newRow("escaped colon in host") << "vless://u@a%3A1:443";
        QTest::newRow("escaped newline in host") << "vless://u@a%0Ab:443";
        // One host rule with subscription entries: no IPv6 zone or blank, no
        // "^`{|}" and no C1 control, written or escaped.
        QTest::newRow("ipv6 zone") << "vless://u@[fe80::1%25eth0]:443";
        QTest::newRow("ipv6 NUL zone") << "vless://u@[::1%00]:443";
        // Joined from parts so that a real NUL character stands in the host, not an escape for
        // one.
        QTest::newRow("ipv6 and NUL") << QStringLiteral("vless://u@[::1") + QChar(0) + QStringLiteral("]:443");
        QTest::newRow("ipv6 blank") << "vless://u@[ ::1]:443";
        QTest::newRow("escaped bar in host") << "vless://u@a%7Cb:443";
        QTest::newRow("escaped caret in host") << "vless://u@a%5Eb:443";
        QTest::newRow("escaped backtick in host") << "vless://u@a%60b:443";
        QTest::newRow("escaped braces in host") << "vless://u@a%7Bb%7D:443";
        QTest::newRow("escaped U+0080 in host") << "vless://u@a%C2%80b:443";
        QTest::newRow("escaped U+009F in host") << "vless://u@a%C2%9Fb:443";
        QTest::newRow("U+0080 in host") << QStringLiteral("vless://u@a\u0080b:443");
    }
    // A host is lower-cased as toLower() does it, also where QChar::isUpper()
    // sees no upper-case letter, and reads back the same from toString().
    void lowerCasesHosts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("lower");
        QTest::newRow("ascii") << "H.Example" << "h.example";
        QTest::newRow("titlecase U+01C5") << QStringLiteral("\u01C5.example") << QStringLiteral("\u01C6.example");
        QTest::newRow("roman numeral U+2160") << QStringLiteral("\u2160.example") << QStringLiteral("\u2170.example");
        QTest::newRow("circled U+24B6") << QStringLiteral("\u24B6.example") << QStringLiteral("\u24D0.example");
        // This letter takes two QChars, D801 DC00, and becomes D801 DC28. Lower-casing one QChar
        // at a time would leave it unchanged.
        QTest::newRow("Deseret U+10400") << QStringLiteral("\U00010400.example") << QStringLiteral("\U00010428.example");
        QTest::newRow("escaped U+01C5") << "%C7%85.example" << QStringLiteral("\u01C6.example");
        QTest::newRow("already lower") << QStringLiteral("\u01C6.example") << QStringLiteral("\u01C6.example");
    }
    void lowerCasesHosts()
    {
        QFETCH(QString, host);
        QFETCH(QString, lower);
        const QString link = QStringLiteral("vless://u@") + host + QStringLiteral(":443#n");
        const ShareLinkUri uri = ShareLinkUri::parse(link);
        QCOMPARE(uri.host, lower);
        QCOMPARE(ShareLinkUri::readParts(link).host(), lower);
        // toString() percent-encodes the non-ASCII letters of a host, so this round trip also
        // passes through the decoding of the host.
        QCOMPARE(ShareLinkUri::parse(uri.toString()).host, lower);
    }

    void rejects()
    {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(FormatError, ShareLinkUri::parse(text));
        QVERIFY(!ShareLinkUri::tryParse(text));
    }

    void queryParameters()
    {
        const auto uri = ShareLinkUri::parse(QStringLiteral("vless://u@h?type=ws&path=%2Fa+b&flag&type=grpc"));
        QCOMPARE(uri.queryParameter(QStringLiteral("type")), QStringLiteral("ws")); // first wins
        QCOMPARE(uri.queryParameter(QStringLiteral("path")), QStringLiteral("/a b"));
        // A key without "=" is present with an empty value, while sni below is absent and gives no
        // value at all. Callers can tell the two apart.
        QCOMPARE(uri.queryParameter(QStringLiteral("flag")), QString());
        QVERIFY(!uri.queryParameter(QStringLiteral("sni")));
    }

    void formQuery_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // "<absent>" when the key is missing
        // Packs the odd forms into one query: "&&" leaves an empty part that is skipped, "=x" has
        // an empty key, and "q=a=b" is split at its first "=".
        const QString link = QStringLiteral("vless://u@h?type=ws&path=%2Fa+b%2Bc&flag&type=grpc&=x&&e=&sp%20ace=1&q=a=b");
        // The form reading takes the last of a repeated key, where queryParameter() takes the
        // first.
        QTest::newRow("last of a repeated key") << link << "type" << "grpc";
        QTest::newRow("plus is a blank, %2B a plus") << link << "path" << "/a b+c";
        QTest::newRow("no = reads empty") << link << "flag" << "";
        QTest::newRow("empty value") << link << "e" << "";
        QTest::newRow("empty key") << link << "" << "x";
        QTest::newRow("decoded key") << link << "sp ace" << "1";
        QTest::newRow("value keeps later =") << link << "q" << "a=b";
        QTest::newRow("missing") << link << "sni" << "<absent>";
        // The question mark stands behind the "#", so it belongs to the fragment and the link has
        // no query.
        QTest::newRow("no query") << "vless://u@h#x?y=1" << "y" << "<absent>";
        QTest::newRow("bad escape kept") << "vless://u@h?p=100%zz%" << "p" << "100%zz%";
    }
    void formQuery()
    {
        QFETCH(QString, text);
        QFETCH(QString, key);
        const ShareLinkUri uri = ShareLinkUri::parse(text);
        QTEST(uri.formQuery().value(key).value_or(QStringLiteral("<absent>")), "value");
        QTEST(uri.formValue(key).value_or(QStringLiteral("<absent>")), "value");
        // Read in one pass with other names, each as it reads alone.
        if (!uri.query)
            return;
        // For the rows whose key is "path" or "sni" the name stands here twice, and both places
        // must be filled.
        const std::array<QAnyStringView, 3> names{QAnyStringView(key), QAnyStringView(u"path"), QAnyStringView(u"sni")};
        std::array<std::optional<QStringView>, 3> found;
        // Filled beforehand to show that a name which is not found is reset to no value, not left
        // alone.
        found.fill(QStringView(u"stale"));
        ShareLinkUri::rawFormValues(*uri.query, names, found);
        for (std::size_t i = 0; i < names.size(); ++i)
            QCOMPARE(found[i], ShareLinkUri::rawFormValue(*uri.query, names[i]));
        // The raw values are still encoded; decoding them with plus as a blank must give what
        // formValue() returned.
        QTEST(found[0] ? ShareLinkUri::percentDecode(*found[0], true) : QStringLiteral("<absent>"), "value");
    }
    void formQueryOfEmptyQuery()
    {
        // Empty parts make no entries, so a bare "?" and "?&&" read the same. A part such as "=x"
        // would make one.
        QVERIFY(ShareLinkUri::parse(QStringLiteral("trojan://p@h:1?")).formQuery().isEmpty());
        QVERIFY(ShareLinkUri::parse(QStringLiteral("trojan://p@h:1?&&")).formQuery().isEmpty());
    }

    void strictPercentDecoding_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("decoded"); // "<error>" when it fails
        QTest::newRow("plain") << "abc+d" << "abc+d";
        QTest::newRow("escapes") << "p%40ss%2Bw%20%D0%A4" << QStringLiteral("p@ss+w Ф");
        QTest::newRow("lower-case hex") << "%7b%7d" << "{}";
        QTest::newRow("bad hex") << "100%zz" << "<error>";
        QTest::newRow("cut escape") << "abc%4" << "<error>";
        QTest::newRow("lone percent") << "%" << "<error>";
        QTest::newRow("bad UTF-8") << "%ff%fe" << "<error>";
        // A lead byte without its continuation byte: the escape is well formed, but the bytes are
        // not UTF-8.
        QTest::newRow("cut UTF-8") << "%D0" << "<error>";
    }
    void strictPercentDecoding()
    {
        QFETCH(QString, text);
        QFETCH(QString, decoded);
        try {
            QCOMPARE(ShareLinkUri::percentDecodeStrict(text), decoded);
        } catch (const FormatError &e) {
            // Reached only when decoding threw. A row that should have decoded fails here, and a
            // row that should have thrown fails in the comparison above.
            QCOMPARE(QStringLiteral("<error>"), decoded);
            QCOMPARE(e.message(), QStringLiteral("Invalid percent-encoded text"));
        }
    }

    void writesBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("written");
        QTest::newRow("upper case") << "HTTPS://user@Sub.Example.com:8443/sub/tok?x=1#f"
                                    << "https://user@sub.example.com:8443/sub/tok?x=1#f";
        QTest::newRow("ipv6") << "http://[::1]:80/" << "http://[::1]:80/";
        QTest::newRow("ipv6 upper case") << "vless://u@[2001:DB8::1]:443" << "vless://u@[2001:db8::1]:443";
        QTest::newRow("as written") << "vless://u:p@h.example-1.test:443/p?type=ws&x=%41#N%20(2)"
                                    << "vless://u:p@h.example-1.test:443/p?type=ws&x=%41#N%20(2)";
        QTest::newRow("sub-delimiters in host") << "vless://u@a!b$c:1" << "vless://u@a!b$c:1";
        QTest::newRow("escaped host") << "https://%45xample.com/sub" << "https://example.com/sub";
        // The escape is not kept as such: the host is stored decoded, and "+" may stand in a host
        // unescaped.
        QTest::newRow("escape kept in host") << "vless://u@a%2Bb:1" << "vless://u@a+b:1";
        QTest::newRow("idn host") << QStringLiteral("vless://u@Пример.рф:1") << "vless://u@%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84:1";
        QTest::newRow("empty port") << "vless://u@h:/p" << "vless://u@h/p";
        QTest::newRow("leading zero") << "vless://u@h:0443" << "vless://u@h:443";
        // Port 0 is a valid part of a URI here. VardelVless::parseFromURL() is what refuses a
        // server with it.
        QTest::newRow("port zero") << "vless://u@h:0" << "vless://u@h:0";
        QTest::newRow("ipv6 empty port") << "vless://u@[::1]:" << "vless://u@[::1]";
        QTest::newRow("no authority") << "mailto:a@b" << "mailto:a@b";
        QTest::newRow("relative") << "a/b?c#d" << "a/b?c#d";
    }
    void writesBack()
    {
        QFETCH(QString, text);
        QFETCH(QString, written);
        QCOMPARE(ShareLinkUri::parse(text).toString(), written);
        // Whether the text is its own normal form is known without writing it out.
        QCOMPARE(ShareLinkUri::readParts(text).normalised, text == written);
    }

    void percentEncodes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii") << "Node 7 (2)#%/?:@!$&'()*+,;=[]{}\\\"<>^`|~-._";
        QTest::newRow("controls") << QString::fromLatin1("a\x01\x7f\tb");
        QTest::newRow("cyrillic") << QStringLiteral("Финляндия (2)");
        QTest::newRow("surrogate pair") << QStringLiteral("\U0001F1EB\U0001F1EE x");
        QTest::newRow("empty") << "";
    }
    void percentEncodes()
    {
        QFETCH(QString, text);
        // `keep` names characters to leave unescaped, as the exclude argument of
        // QUrl::toPercentEncoding() does, which serves as the reference for both sets.
        for (const char *keep : {"", "!$&'()*+,;=:@/?"}) {
            // The text already in the buffer shows that the call appends and does not overwrite;
            // mid(5) below skips these five characters.
            QString out = QStringLiteral("head#");
            ShareLinkUri::appendPercentEncoded(out, text, keep);
            QCOMPARE(out, QStringLiteral("head#") + QString::fromLatin1(QUrl::toPercentEncoding(text, keep)));
            QCOMPARE(ShareLinkUri::percentDecode(out.mid(5), false), text);
        }
    }

    void decodesMixedText()
    {
        QCOMPARE(ShareLinkUri::percentDecode(QStringLiteral("%41é%C3%A9+%zz%2"), false), QStringLiteral("Aéé+%zz%2"));
        // %E2%82 is a three-byte character cut after two bytes; each of the two becomes U+FFFD.
        // The written plus turns into a blank, while the one from %2B stays.
        QCOMPARE(ShareLinkUri::percentDecode(QStringLiteral("a+b%2B%E2%82"), true), QStringLiteral("a b+\uFFFD\uFFFD"));
        QCOMPARE(ShareLinkUri::percentDecode(QStringView(u"x%20y"), false), QStringLiteral("x y"));
        // Into a buffer that held a longer text: the same as a fresh decoding.
        for (const QString &text : {QStringLiteral("%41é%C3%A9+%zz%2"), QStringLiteral("a+b%2B%20"),
                                    QStringLiteral("plain"), QString()}) {
            for (const bool plusAsSpace : {false, true}) {
                QString out = QStringLiteral("a stale text longer than any of them");
                ShareLinkUri::percentDecodeInto(out, text, plusAsSpace);
                QCOMPARE(out, ShareLinkUri::percentDecode(text, plusAsSpace));
            }
        }
    }
};

VELINOR_TEST_GUILESS(TstShareLinkUri)
#include "tst_share_link_uri.moc"
