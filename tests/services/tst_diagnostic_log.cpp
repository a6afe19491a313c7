#include "core/app_paths.h"
#include "core/clock.h"
#include "core/json.h"
#include "services/diagnostic_log_service.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <limits>
#include <qcoro/qcorotimer.h>
#include <set>

namespace {

DiagnosticLogService &logService() { return DiagnosticLogService::instance(); }

QString logPath() { return logService()._logFile(); }

// Debug lines as the handler under the redacting one receives them.
QStringList g_debugLines;
void keepDebugLine(QtMsgType, const QMessageLogContext &, const QString &text) { g_debugLines << text; }

QList<Json> lines(const TestHome &home)
{
    QList<Json> out;
    for (const QByteArray &line : home.readFile(logPath()).split('\n')) {
        if (line.isEmpty())
            continue;
        auto parsed = json::parse(line);
        out << (parsed ? *parsed : Json("unparsable"));
    }
    return out;
}

void fillFile(const QString &path, qint64 size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.resize(size));
}

QFileDevice::Permissions groupOtherBits(const QString &path)
{
    return QFileInfo(path).permissions()
        & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
           | QFileDevice::WriteOther | QFileDevice::ExeOther);
}

void blockWithFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class TstDiagnosticLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lineFormat_data()
    {
        QTest::addColumn<QByteArray>("data"); // empty: no map given
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("event alone") << QByteArray() << QByteArray("\"event\":\"app.start\"}");
        QTest::newRow("empty map") << QByteArray("{}") << QByteArray("\"event\":\"app.start\"}");
        QTest::newRow("null entry") << QByteArray("{\"k\":null}")
                                    << QByteArray("\"event\":\"app.start\",\"data\":{\"k\":null}}");
        QTest::newRow("key order kept") << QByteArray("{\"z\":1,\"a\":[true,2.5]}")
                                        << QByteArray("\"event\":\"app.start\",\"data\":{\"z\":1,\"a\":[true,2.5]}}");
    }
    void lineFormat()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, line);
        TestHome home;
        const qint64 micros = 1777615387250417;
        Clock::setNowForTesting(micros);
        logService().log(QStringLiteral("app.start"), data.isEmpty() ? Json() : *json::parse(data));
        const QString ts = QDateTime::fromMSecsSinceEpoch(micros / 1000).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
            + QStringLiteral("417");
        QCOMPARE(home.readFile(logPath()), QByteArray("{\"ts\":\"") + ts.toUtf8() + "\"," + line + "\n");
        QCOMPARE(logPath(), QDir(home.supportDir()).filePath(QStringLiteral("diagnostics/velinor-diagnostics.log")));
        QCOMPARE(groupOtherBits(logPath()), QFileDevice::Permissions());
        QCOMPARE(groupOtherBits(logService().diagnosticDirectory()), QFileDevice::Permissions());
    }

    void secretKeysAreHidden()
    {
        TestHome home;
        const Json data = {{"accessToken", "a"},
                           {"publicKey", "pk"},
                           {"short_id", 5},
                           {"hasSubscription", true},
                           {"subscriptionUrl", "https://x"},
                           {"serverTag", "VLESS_WS"},
                           {"subscription", {{"sub_link", "x"}, {"days", 3}}},
                           {"Authorization", "Basic dXNlcjpwYXNz"},
                           {"Set-Cookie", "sid=1"},
                           {"nested", Json::array({{{"Password", "p"}, {"port", 443}}})},
                           {"SubscriptionDaysLeft", 4}};
        logService().log(QStringLiteral("e"), data);
        const Json expected = {{"accessToken", "<redacted>"},
                               {"publicKey", "<redacted>"},
                               {"short_id", "<redacted>"},
                               {"hasSubscription", true},
                               {"subscriptionUrl", "<redacted>"},
                               {"serverTag", "VLESS_WS"},
                               {"subscription", "<redacted>"},
                               {"Authorization", "<redacted>"},
                               {"Set-Cookie", "<redacted>"},
                               {"nested", Json::array({{{"Password", "<redacted>"}, {"port", 443}}})},
                               {"SubscriptionDaysLeft", 4}};
        const auto written = lines(home);
        QCOMPARE(written.size(), 1);
        QCOMPARE(written.first()["data"], expected);
    }

    // One list of secret names: a data key the log hides is a JSON member
    // that every logged and exported text hides, and a name kept by one is
    // kept by both. Short names count only whole.
    void oneListOfSecretNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("secret");
        for (const char *name : {"pass", "auth", "key", "pbk", "sid", "psk", "PSK", "publicKey", "public-key", "shortId",
                                 "short-id", "preSharedKey", "pre_shared_key", "pre-shared-key", "obfs-password",
                                 "private_key", "accessToken", "uuid", "Authorization", "subscriptionUrl"})
            QTest::addRow("%s", name) << QString::fromLatin1(name) << true;
        for (const char *name : {"keyCount", "hasKey", "keys", "monkey", "bypass", "authState", "side", "serverTag",
                                 "hasSubscription", "subscriptionDaysLeft", "port"})
            QTest::addRow("%s", name) << QString::fromLatin1(name) << false;
    }
    void oneListOfSecretNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, secret);
        const std::string value = "Secret_v4lue";
        TestHome home;
        const QString member = u'"' + name + QStringLiteral("\":\"Secret_v4lue\"");
        logService().log(QStringLiteral("e"), Json{{json::toStd(name), value}});
        logService().logText(QStringLiteral("t"), QStringLiteral("config {") + member + u'}');
        // An escaped JSON text inside a data value.
        logService().log(QStringLiteral("e"), Json{{"detail", json::dumpCompact(Json{{json::toStd(name), value}}).toStdString()}});
        // A query parameter of a logged address.
        logService().logText(QStringLiteral("q"), QStringLiteral("GET https://h.example/x?a=1&") + name
                                                      + QStringLiteral("=Secret_v4lue&b=2"));
        const auto written = lines(home);
        QCOMPARE(written.size(), 4);
        QCOMPARE(written[0]["data"][json::toStd(name)], Json(secret ? "<redacted>" : value));
        QCOMPARE(QString::fromStdString(written[1]["data"]["message"].get<std::string>()).contains(QLatin1String("Secret_v4lue")),
                 !secret);
        QCOMPARE(QString::fromStdString(written[2]["data"]["detail"].get<std::string>()).contains(QLatin1String("Secret_v4lue")),
                 !secret);
        const QString query = QString::fromStdString(written[3]["data"]["message"].get<std::string>());
        QCOMPARE(query.contains(QLatin1String("Secret_v4lue")), !secret);
        QVERIFY2(query.contains(QLatin1String("a=1&")) && query.endsWith(QLatin1String("&b=2")), qPrintable(query));
        // The export's pass over the log file agrees.
        const QByteArray report = home.readFile(QCoro::waitFor(logService().exportReport()));
        QCOMPARE(report.contains("Secret_v4lue"), !secret);
        QCOMPARE(DiagnosticLogService::_isSecretKeyName(name), secret);
    }

    // Debug, info and warning lines reach the console (the handler that was
    // in place) redacted, once each, however often the redaction is put in.
    void debugLinesAreRedacted_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("shown");
        QTest::newRow("engine output")
            << int(QtDebugMsg)
            << QStringLiteral("SB: vless://d3b07384-d9a7-4c3b-9f3e-1f0e5e1d2c3b@h.example:443?security=reality&pbk=PbK9x&sid=5a6b")
            << QStringLiteral("SB: vless://<credentials>@h.example:443?security=reality&pbk=<redacted>&sid=<redacted>");
        QTest::newRow("connect error") << int(QtWarningMsg)
                                       << QStringLiteral("VPN connect error: no answer from https://h.example/sub/Tok3n?x=1")
                                       << QStringLiteral("VPN connect error: no answer from https://h.example/sub/<redacted>?x=1");
        QTest::newRow("plain") << int(QtInfoMsg) << QStringLiteral("VPN: Auto-reconnect completed")
                               << QStringLiteral("VPN: Auto-reconnect completed");
    }
    void debugLinesAreRedacted()
    {
        QFETCH(int, type);
        QFETCH(QString, line);
        QFETCH(QString, shown);
        g_debugLines.clear();
        const QtMessageHandler before = qInstallMessageHandler(keepDebugLine);
        DiagnosticLogService::redactDebugOutput();
        DiagnosticLogService::redactDebugOutput();
        switch (QtMsgType(type)) {
        case QtWarningMsg:
            qWarning().noquote() << line;
            break;
        case QtInfoMsg:
            qInfo().noquote() << line;
            break;
        default:
            qDebug().noquote() << line;
        }
        qInstallMessageHandler(before);
        QCOMPARE(g_debugLines, QStringList{shown});
    }

    void redaction_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("secret"); // must not survive
        const QString uuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
        QTest::newRow("vless link")
            << QStringLiteral("vless://") + uuid + QStringLiteral("@h.example:443?security=reality&sni=a.b#Name")
            << QStringLiteral("vless://<credentials>@h.example:443?security=reality&sni=a.b#Name") << uuid;
        QTest::newRow("link after cyrillic") << QStringLiteral("ключvless://idpart@h:1 токенtoken=zz9")
                                             << QStringLiteral("ключvless://<credentials>@h:1 токенtoken=<redacted>")
                                             << QStringLiteral("idpart");
        QTest::newRow("ss link") << QStringLiteral("ss://YWVzLTI1Ni1nY206cHc@1.2.3.4:8388#x")
                                 << QStringLiteral("ss://<credentials>@1.2.3.4:8388#x")
                                 << QStringLiteral("YWVzLTI1Ni1nY206cHc");
        QTest::newRow("hysteria2 link") << QStringLiteral("see HY2://pw9@h:1 and hysteria2://pw8@h:2")
                                        << QStringLiteral("see HY2://<credentials>@h:1 and hysteria2://<credentials>@h:2")
                                        << QStringLiteral("pw9");
        QTest::newRow("trojan link") << QStringLiteral("trojan://trojanpass@host:443?sni=x#t")
                                     << QStringLiteral("trojan://<credentials>@host:443?sni=x#t")
                                     << QStringLiteral("trojanpass");
        QTest::newRow("socks link") << QStringLiteral("socks://dXNlcjpwYXNz@127.0.0.1:1080")
                                    << QStringLiteral("socks://<credentials>@127.0.0.1:1080")
                                    << QStringLiteral("dXNlcjpwYXNz");
        QTest::newRow("https userinfo") << QStringLiteral("GET https://user:pa55@example.com/x")
                                        << QStringLiteral("GET https://<credentials>@example.com/x")
                                        << QStringLiteral("pa55");
        QTest::newRow("vmess payload") << QStringLiteral("link vmess://eyJpZCI6InNlY3JldCJ9 end")
                                       << QStringLiteral("link vmess://<redacted> end")
                                       << QStringLiteral("eyJpZCI6InNlY3JldCJ9");
        QTest::newRow("vmess userinfo form") << QStringLiteral("vmess://abc@h:1?x=y")
                                             << QStringLiteral("vmess://<redacted>") << QStringLiteral("abc");
        QTest::newRow("legacy ss payload") << QStringLiteral("ss://YWVzLTEyOC1nY206cHdAaDo4Mzg4#tag")
                                           << QStringLiteral("ss://<redacted>#tag")
                                           << QStringLiteral("YWVzLTEyOC1nY206cHdAaDo4Mzg4");
        QTest::newRow("uuid") << QStringLiteral("id ") + uuid + QStringLiteral(" ok") << QStringLiteral("id <uuid> ok")
                              << uuid;
        QTest::newRow("bearer 20") << QStringLiteral("Authorization: Bearer abcdefghij0123456789")
                                   << QStringLiteral("Authorization: Bearer <redacted>")
                                   << QStringLiteral("abcdefghij0123456789");
        QTest::newRow("bearer 15") << QStringLiteral("Bearer abcdefghij01234") << QStringLiteral("Bearer abcdefghij01234")
                                   << QString();
        QTest::newRow("session id") << QStringLiteral("poll auth_0123abcd89ef") << QStringLiteral("poll auth_<redacted>")
                                    << QStringLiteral("0123abcd89ef");
        QTest::newRow("token query") << QStringLiteral("https://h/x?token=abc123&next=1")
                                     << QStringLiteral("https://h/x?token=<redacted>&next=1") << QStringLiteral("abc123");
        QTest::newRow("password form") << QStringLiteral("password=hunter2 user=u")
                                       << QStringLiteral("password=<redacted> user=u") << QStringLiteral("hunter2");
        QTest::newRow("monkey") << QStringLiteral("?monkey=1") << QStringLiteral("?monkey=1") << QString();
        QTest::newRow("sub path") << QStringLiteral("https://h.example/sub/AbC123?format=json")
                                  << QStringLiteral("https://h.example/sub/<redacted>?format=json")
                                  << QStringLiteral("AbC123");
        QTest::newRow("sub-lab path") << QStringLiteral("/sub-lab/Zq9/x") << QStringLiteral("/sub-lab/<redacted>/x")
                                      << QStringLiteral("Zq9");
        QTest::newRow("hiddify path") << QStringLiteral("https://h/api/hiddify/Key77/all")
                                      << QStringLiteral("https://h/api/hiddify/<redacted>/all") << QStringLiteral("Key77");
        QTest::newRow("hash") << QStringLiteral("x?h=ff00&hash=abcd") << QStringLiteral("x?h=<redacted>&hash=<redacted>")
                              << QStringLiteral("abcd");
        QTest::newRow("reality key and short id")
            << QStringLiteral("vless://id@h:443?security=reality&pbk=PbKey_9-x&sid=6ba85179e30d4fc2&fp=chrome")
            << QStringLiteral("vless://<credentials>@h:443?security=reality&pbk=<redacted>&sid=<redacted>&fp=chrome")
            << QStringLiteral("PbKey_9-x");
        QTest::newRow("short id alone") << QStringLiteral("sid=6ba85179e30d4fc2 ok") << QStringLiteral("sid=<redacted> ok")
                                        << QStringLiteral("6ba85179e30d4fc2");
        QTest::newRow("JSON password")
            << QStringLiteral("cfg {\"method\":\"aes-128-gcm\",\"password\":\"hunter2\\\"x\",\"port\":1}")
            << QStringLiteral("cfg {\"method\":\"aes-128-gcm\",\"password\":\"<redacted>\",\"port\":1}") << QStringLiteral("hunter2");
        QTest::newRow("JSON secrets, spaced")
            << QStringLiteral("{\"publicKey\" : \"PUBK\", \"shortId\": \"SHID\", \"Private_Key\":\"PRIV\", \"auth\":\"AUTHPW\", \"id\":1}")
            << QStringLiteral("{\"publicKey\" : \"<redacted>\", \"shortId\": \"<redacted>\", \"Private_Key\":\"<redacted>\", "
                              "\"auth\":\"<redacted>\", \"id\":1}")
            << QStringLiteral("PUBK");
        QTest::newRow("JSON password inside a JSON text")
            << QStringLiteral("{\"message\":\"config {\\\"password\\\":\\\"pw\\\\\\\\q\\\",\\\"port\\\":1}\"}")
            << QStringLiteral("{\"message\":\"config {\\\"password\\\":\\\"<redacted>\\\",\\\"port\\\":1}\"}")
            << QStringLiteral("pw");
        QTest::newRow("JSON number value kept") << QStringLiteral("{\"passwordSet\":\"yes\",\"password\":5}")
                                                << QStringLiteral("{\"passwordSet\":\"<redacted>\",\"password\":5}")
                                                << QStringLiteral("yes");
        QTest::newRow("JSON member inside quoted text")
            << QStringLiteral("error \"bad\": \"psk\": \"Psk_9x\", \"hasKey\":\"no\"")
            << QStringLiteral("error \"bad\": \"psk\": \"<redacted>\", \"hasKey\":\"no\"") << QStringLiteral("Psk_9x");
        // Upper-case forms: each pattern ignores case, and so must the quick check
        // that skips text which cannot match it.
        QTest::newRow("upper-case vmess") << QStringLiteral("VMESS://eyJpZCI6InNlY3JldCJ9")
                                          << QStringLiteral("vmess://<redacted>") << QStringLiteral("eyJpZCI6InNlY3JldCJ9");
        QTest::newRow("upper-case bearer") << QStringLiteral("BEARER abcdefghij0123456789")
                                           << QStringLiteral("BEARER <redacted>") << QStringLiteral("abcdefghij0123456789");
        QTest::newRow("upper-case session id") << QStringLiteral("AUTH_0123ABCD89EF") << QStringLiteral("auth_<redacted>")
                                               << QStringLiteral("0123ABCD89EF");
        QTest::newRow("upper-case sub path") << QStringLiteral("https://h.example/SUB/AbC123")
                                             << QStringLiteral("https://h.example/SUB/<redacted>") << QStringLiteral("AbC123");
        QTest::newRow("upper-case hiddify path") << QStringLiteral("/API/HIDDIFY/Key77/all")
                                                 << QStringLiteral("/API/HIDDIFY/<redacted>/all") << QStringLiteral("Key77");
        QTest::newRow("upper-case JSON key") << QStringLiteral("{\"PASSWORD\":\"pw77\"}")
                                             << QStringLiteral("{\"PASSWORD\":\"<redacted>\"}") << QStringLiteral("pw77");
        QTest::newRow("upper-case query key") << QStringLiteral("x?TOKEN=abc123") << QStringLiteral("x?TOKEN=<redacted>")
                                              << QStringLiteral("abc123");
        QTest::newRow("plain") << QStringLiteral("connected to 1.2.3.4:443 in 20 ms, mailto:a@b.c")
                               << QStringLiteral("connected to 1.2.3.4:443 in 20 ms, mailto:a@b.c") << QString();
    }
    void redaction()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QFETCH(QString, secret);
        QCOMPARE(DiagnosticLogService::_redactString(input), expected);
        QCOMPARE(DiagnosticLogService::_redactString(expected), expected); // idempotent

        TestHome home;
        logService().log(QStringLiteral("e"), Json({{"text", json::toStd(input)}, {"list", {json::toStd(input)}}}));
        logService().logText(QStringLiteral("t"), QStringLiteral("  ") + input + QStringLiteral(" "));
        const QByteArray file = home.readFile(logPath());
        if (!secret.isEmpty())
            QVERIFY2(!file.contains(secret.toUtf8()), file.constData());
        const auto written = lines(home);
        QCOMPARE(written.size(), 2);
        QCOMPARE(written[0]["data"]["text"], Json(json::toStd(expected)));
        QCOMPARE(written[1]["data"]["message"], Json(json::toStd(expected)));
    }

    // A megabyte-long value is hidden whole; every rule scans it once (a
    // rule that rescanned it from each word piece would not finish).
    void longValues_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("pbk") << QStringLiteral("vless://id@h:443?pbk=") << QStringLiteral("vless://<credentials>@h:443?pbk=<redacted>&sid=<redacted>");
        QTest::newRow("JSON password") << QStringLiteral("{\"password\":\"") << QString();
    }
    void longValues()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, expected);
        QString value;
        value.reserve(1 << 20);
        const QString pieces = QStringLiteral("Ab-9_x.Q-");
        while (value.size() < (1 << 20))
            value += pieces;
        const bool json = prefix.startsWith(QLatin1Char('{'));
        const QString input = prefix + value + (json ? QStringLiteral("\"}") : QStringLiteral("&sid=ab12"));
        const QString redacted = DiagnosticLogService::_redactString(input);
        QCOMPARE(redacted, json ? QStringLiteral("{\"password\":\"<redacted>\"}") : expected);
    }

    // Redaction fails closed: half a surrogate pair (which the matcher
    // refuses) is read as U+FFFD, and a value long enough to exhaust a
    // backtracking matcher is still read.
    void redactionFailsClosed_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        const QChar high(0xD83C);
        const QChar low(0xDDEB);
        const QChar replacement(QChar::ReplacementCharacter);
        const QString link = QStringLiteral("vless://d3b07384-d9a7-4c3b-9f3e-1f0e5e1d2c3b@h.example:443?pbk=PBKsecret9&sid=SIDs7");
        const QString linkOut = QStringLiteral("vless://<credentials>@h.example:443?pbk=<redacted>&sid=<redacted>");
        QTest::newRow("high half at the end") << link + QLatin1Char(' ') + high << linkOut + QLatin1Char(' ') + replacement;
        QTest::newRow("low half first") << low + QStringLiteral("password=PWsecret5")
                                        << replacement + QStringLiteral("password=<redacted>");
        QTest::newRow("halves in the wrong order") << QString(low) + high + link << QString(replacement) + replacement + linkOut;
        QTest::newRow("pair kept") << QStringLiteral("\U0001F1EB ") + link << QStringLiteral("\U0001F1EB ") + linkOut;

        const QString escapes = QStringLiteral("\\\"").repeated(21844);
        QTest::newRow("JSON value of many escapes")
            << QStringLiteral("{\"token\":\"") + escapes + QStringLiteral("\",\"password\":\"PWsecret5\"}")
            << QStringLiteral("{\"token\":\"<redacted>\",\"password\":\"<redacted>\"}");
        const QString doubled = QStringLiteral("\\\\").repeated(40000);
        QTest::newRow("escaped JSON value of many escapes")
            << QStringLiteral("{\\\"token\\\":\\\"") + doubled + QStringLiteral("\\\",\\\"password\\\":\\\"PWsecret5\\\"}")
            << QStringLiteral("{\\\"token\\\":\\\"<redacted>\\\",\\\"password\\\":\\\"<redacted>\\\"}");
    }
    void redactionFailsClosed()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(DiagnosticLogService::_redactString(input), expected);

        TestHome home;
        logService().logText(QStringLiteral("t"), input);
        const QByteArray file = home.readFile(logPath());
        for (const char *secret : {"d3b07384", "PBKsecret9", "SIDs7", "PWsecret5"})
            QVERIFY2(!file.contains(secret), file.left(400).constData());
        QCOMPARE(lines(home).value(0)["data"]["message"], Json(json::toStd(expected)));
    }

    // A pattern the matcher gives up on hides the text from where it gave up.
    void failedMatchHidesTheRest_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("read");
        QTest::newRow("read") << QStringLiteral("a token=1 b token=2") << QStringLiteral("a T b T") << true;
        // Nested loops over 40 letters without "!" take more steps than the matcher allows.
        QTest::newRow("given up")
            << QStringLiteral("a token=1 ") + QString(40, QLatin1Char('x')) + QStringLiteral(" token=2 PWsecret5")
            << QStringLiteral("a T") + DiagnosticLogService::kHiddenText << false;
    }
    void failedMatchHidesTheRest()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QFETCH(bool, read);
        const QRegularExpression pattern(QStringLiteral("token=\\d|(?:x+)+!"));
        QString text = input;
        QCOMPARE(DiagnosticLogService::_replaceAllOrHide(text, pattern, QStringLiteral("T")), read);
        QCOMPARE(text, expected);
    }

    void truncation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString cut = QStringLiteral("...<truncated>");
        const QString flag = QStringLiteral("\U0001F1EB");
        QTest::newRow("2000") << QString(2000, QLatin1Char('x')) << QString(2000, QLatin1Char('x'));
        QTest::newRow("2001") << QString(2001, QLatin1Char('x')) << QString(2000, QLatin1Char('x')) + cut;
        // A surrogate pair is kept whole or left out, never halved.
        QTest::newRow("pair across the cut") << QString(1999, QLatin1Char('x')) + flag
                                             << QString(1999, QLatin1Char('x')) + cut;
        QTest::newRow("pair before the cut") << QString(1998, QLatin1Char('x')) + flag + QLatin1Char('x')
                                             << QString(1998, QLatin1Char('x')) + flag + cut;
    }
    void truncation()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        TestHome home;
        QCOMPARE(DiagnosticLogService::_truncate(text, DiagnosticLogService::kMaxStringLength), expected);
        logService().log(QStringLiteral("e"), Json({{"v", json::toStd(text)}}));
        logService().logText(QStringLiteral("t"), text);
        const auto written = lines(home);
        QCOMPARE(written[0]["data"]["v"], Json(json::toStd(expected)));
        // The message, cut once, is sanitised (and so cut) again with the line.
        QCOMPARE(written[1]["data"]["message"],
                 Json(json::toStd(DiagnosticLogService::_truncate(expected, DiagnosticLogService::kMaxStringLength))));
    }

    void logText()
    {
        TestHome home;
        logService().logText(QStringLiteral("t"), QStringLiteral(" \n\t "));
        QVERIFY(!QFile::exists(logPath()));
        logService().logText(QStringLiteral("t"), QStringLiteral(" hi "), Json({{"message", "old"}, {"a", 1}}));
        const auto written = lines(home);
        QCOMPARE(written.size(), 1);
        QCOMPARE(written[0]["data"], Json({{"message", "hi"}, {"a", 1}}));
    }

    void nonFiniteNumbersDoNotBreakTheLine()
    {
        TestHome home;
        logService().log(QStringLiteral("e"), Json({{"nan", std::numeric_limits<double>::quiet_NaN()},
                                                    {"inf", std::numeric_limits<double>::infinity()}}));
        const auto written = lines(home);
        QCOMPARE(written.size(), 1);
        QCOMPARE(written[0]["data"], Json({{"nan", "nan"}, {"inf", "inf"}}));
    }

    void linesLandInCallOrder()
    {
        TestHome home;
        // Ten interleaved callers, 100 calls each, yielding to the event loop
        // between calls; the file order must be the order of the calls.
        int calls = 0;
        auto caller = [&calls](int id) -> QCoro::Task<> {
            for (int i = 0; i < 100; ++i) {
                logService().log(QStringLiteral("order"), Json({{"call", calls++}, {"caller", id}, {"token", "t"}}));
                Clock::advanceForTesting(std::chrono::microseconds(1));
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            }
        };
        std::vector<QCoro::Task<>> callers;
        for (int id = 0; id < 10; ++id)
            callers.push_back(caller(id));
        for (auto &task : callers)
            QCoro::waitFor(task);

        const auto written = lines(home);
        QCOMPARE(written.size(), 1000);
        std::set<int> callersSeen;
        for (int i = 0; i < 1000; ++i) {
            QCOMPARE(written[i]["data"]["call"], Json(i));
            QCOMPARE(written[i]["data"]["token"], Json("<redacted>"));
            if (i < 10)
                callersSeen.insert(written[i]["data"]["caller"].get<int>());
            if (i > 0)
                QVERIFY(written[i]["ts"].get<std::string>() >= written[i - 1]["ts"].get<std::string>());
        }
        QCOMPARE(callersSeen.size(), size_t(10)); // the calls really interleaved
    }

    void rotationAtThreeMebibytes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotates");
        QTest::addColumn<bool>("oldCopy");
        QTest::newRow("3145727") << qint64(3145727) << false << false;
        QTest::newRow("3145728") << qint64(3145728) << true << false;
        QTest::newRow("3145728, copy replaced") << qint64(3145728) << true << true;
    }
    void rotationAtThreeMebibytes()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotates);
        QFETCH(bool, oldCopy);
        TestHome home;
        const QString path = logPath();
        const QString rotated = path + QStringLiteral(".1");
        fillFile(path, size);
        if (oldCopy)
            fillFile(rotated, 10);

        logService().log(QStringLiteral("next"));

        const qint64 line = QFileInfo(path).size() - (rotates ? 0 : size);
        QVERIFY(line > 0 && line < 100);
        QCOMPARE(QFileInfo::exists(rotated), rotates || oldCopy);
        if (rotates) {
            QCOMPARE(QFileInfo(rotated).size(), size);
            QCOMPARE(lines(home).size(), 1);
            QCOMPARE(groupOtherBits(path), QFileDevice::Permissions());
        }
    }

    void folderFallsBackToTheTemporaryFolder()
    {
        TestHome home;
        blockWithFile(AppPaths::applicationSupportDir());
        logService().log(QStringLiteral("e"));
        QCOMPARE(logService().diagnosticDirectory(), AppPaths::join(AppPaths::temporaryDir(), QStringLiteral("diagnostics")));
        QVERIFY(QFile::exists(logPath()));
    }

    void noFolderNoCrash()
    {
        TestHome home;
        blockWithFile(AppPaths::applicationSupportDir());
        blockWithFile(AppPaths::temporaryDir());
        const auto init = awaitOutcome(logService().init());
        QVERIFY(init.failed());
        logService().log(QStringLiteral("e"), Json({{"a", 1}}));
        logService().logText(QStringLiteral("t"), QStringLiteral("x"));
        QCOMPARE(logService().diagnosticDirectory(), QString());
        QCOMPARE(logPath(), QString());
        awaitValue(logService().flush());
    }

    void initLogsAppStart()
    {
        TestHome home;
        awaitValue(logService().init());
        const auto written = lines(home);
        QCOMPARE(written.size(), 1);
        QCOMPARE(written[0]["event"], Json("app.start"));
        QCOMPARE(written[0]["data"]["platform"], Json("windows"));
        QVERIFY(written[0]["data"].contains("osVersion") && written[0]["data"].contains("locale"));
    }
};

VELINOR_TEST_GUILESS(TstDiagnosticLog)
#include "tst_diagnostic_log.moc"
