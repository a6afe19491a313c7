/*
 * Tests ExternalConnectionService: how sources are added, stored, limited and chosen, how the
 * active one is refreshed, and how fetched text becomes endpoints. Storage tests use the shared
 * instance over the secret map of a BackendTestHome and look at both the stored text and the
 * published values. Fetch tests use a SourceFetchRig, with a service of its own talking to an
 * HTTPS server on loopback. Parsing tests call the static helpers directly, some against a slow
 * and simple second implementation that serves as the reference.
 */
#include "core/clock.h"
#include "core/format_error.h"
#include "core/share_link_uri.h"
#include "services/external_connection_service.h"
#include "services/http_client.h"
#include "services/vpn_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/heap_peak.h"
#include "support/large_xray_bodies.h"
#include "support/test_runner.h"

#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace {

// One instance for the whole program, with its sources, active choice and endpoints in memory, so
// a test builds its BackendTestHome before the first call.
ExternalConnectionService &service() { return ExternalConnectionService::instance(); }

// The sources are stored as one JSON array; the active choice is a bare id under a key of its own.
const QString kSources = ExternalConnectionService::kSourcesKey;
const QString kActive = ExternalConnectionService::kActiveKey;

// Returns the message of a refused addition, or an empty string when it went through. Only
// FormatError is turned into text; another exception leaves the helper and fails the test.
QString addFailure(const QString &name, const QString &text)
{
    try {
        awaitTask(service().add(name, text));
    } catch (const FormatError &error) {
        return error.message();
    }
    return QString();
}

// A stored entry that loads as it stands. Tests blank out the name or the secret to get one that
// has to be dropped.
Json sourceJson(const QString &id, const QString &name = "n", const QString &secret = "vless://a@h:1#x")
{
    return {{"id", id.toStdString()}, {"name", name.toStdString()}, {"kind", "keys"},
            {"secret", secret.toStdString()}, {"created_at", "2026-01-02T03:04:05.678901Z"}};
}

QStringList ids(const QList<ExternalConnectionSource> &sources)
{
    QStringList out;
    for (const auto &source : sources)
        out << source.id;
    return out;
}

// A subscription source served over HTTPS on loopback, fetched by a service of
// its own whose client trusts the test CA.
struct SourceFetchRig {
    // The order of the members matters: they are destroyed in reverse, so the service goes before
    // the client it refers to, and the client before the server and the home.
    BackendTestHome home;
    std::unique_ptr<FakeBackend> server;
    std::unique_ptr<HttpClient> client;
    std::unique_ptr<ExternalConnectionService> sources;

    // The server pointer is checked by each test before use. With otherNameCertificate the server
    // presents a certificate for another name, which the client has to refuse.
    explicit SourceFetchRig(bool otherNameCertificate = false) : server(startHttpsBackend(otherNameCertificate))
    {
        // Starts from the product's own settings, so the timeouts, size limits and headers under
        // test are the real ones; only the trusted test CA is added.
        HttpClientSettings settings = ExternalConnectionService::httpClientSettings();
        settings.extraCaCertificates = {TestPki::shared().ca};
        client = std::make_unique<HttpClient>(settings);
        sources = std::make_unique<ExternalConnectionService>(*client);
    }
    QString url(const QString &path) const { return server->baseUrl().toString() + path; }
    // Adds the subscription at `path` (answered by `replies` in turn) and makes it active.
    void serve(const QString &path, QList<FakeReply> replies)
    {
        // Scripted before the source is added, so the replies are ready for the first refresh.
        // Adding makes no request itself: subscriptionBodies() counts exactly one after a refresh.
        server->script("GET", path, std::move(replies));
        awaitTask(sources->add("sub", url(path)));
    }
    // Wraps the result, so a test can look at a failure as a value instead of catching it.
    Outcome<QList<ExternalConnectionEndpoint>> refresh() { return awaitOutcome(sources->refreshActiveSource()); }
};

// The endpoints of links read the plain way: each link parsed whole and
// written out again for its duplicate key, its query read as form data, and
// each name tried against every name its group took, " (n)" from 2.
QList<ExternalConnectionEndpoint> plainEndpointsFromLinks(const QStringList &links)
{
    // Compared with the scheme as parsed, which is in lower case, so "VLESS" and "Hy2" match here
    // too.
    const QStringList schemes{"vless", "ss", "hy2", "hysteria2"};
    QList<ExternalConnectionEndpoint> out;
    // Duplicates are dropped before a name is taken, so a repeated link does not use up a number.
    QSet<QString> seen;
    QHash<QString, QSet<QString>> taken;
    for (const QString &link : links) {
        // Unreadable links, links without a host and unsupported schemes are passed over without
        // an error, since a subscription may mix in anything.
        const std::optional<ShareLinkUri> uri = ShareLinkUri::tryParse(link);
        if (!uri || uri->host.isEmpty() || !schemes.contains(uri->scheme))
            continue;
        // A link without a port dials 443, except a Shadowsocks one.
        const int port = uri->port.value_or(uri->scheme == QLatin1String("ss") ? 0 : 443);
        // Drops an explicit port 0 and a Shadowsocks link without a port, which got 0 above.
        if (port <= 0)
            continue;
        // The key is the link written out from its parsed form, so an upper case host or the port
        // 0443 does not make it a different link.
        const QString key = uri->toString();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        const FormQuery query = uri->formQuery();
        // Reads a query value trimmed and in lower case, so "%20H2%20" gives "h2". A missing,
        // empty or blank value gives the fallback, so "type=" counts as tcp.
        const auto field = [&query](const QString &name, const QString &fallback) {
            const QString value = query.value(name).value_or(QString()).trimmed().toLower();
            return value.isEmpty() ? fallback : value;
        };
        ExternalConnectionEndpoint endpoint;
        endpoint.scheme = uri->scheme;
        endpoint.host = uri->host;
        endpoint.port = port;
        // "raw" is the newer name of tcp.
        endpoint.type = field("type", "tcp") == QLatin1String("raw") ? QStringLiteral("tcp") : field("type", "tcp");
        endpoint.security = field("security", "none");
        const QString label = uri->fragmentDecoded();
        // The trimmed label is what gets shown. A link without one is named after its address,
        // such as "h.example.test:8443".
        QString wanted = label.trimmed();
        if (wanted.isEmpty())
            wanted = endpoint.host + ':' + QString::number(endpoint.port);
        // Neither scheme, host nor port holds a line break.
        QSet<QString> &names = taken[QStringList{endpoint.scheme, endpoint.host, QString::number(endpoint.port),
                                                 endpoint.type}.join('\n')];
        QString name = wanted;
        // Tries " (2)", " (3)" and so on from the start each time. With "A" and "A (2)" taken,
        // another "A" becomes "A (3)", even when "A (2)" was some link's own label.
        for (int n = 2; names.contains(name); ++n)
            name = wanted + " (" + QString::number(n) + ')';
        names.insert(name);
        endpoint.name = name;
        // Found in the raw link, so that everything before the fragment is kept as it was written.
        // Without a fragment the whole link is kept and a new one is put after it.
        const qsizetype hash = link.indexOf('#');
        // The link stays untouched when its decoded label already equals the name. Otherwise the
        // name replaces the fragment; the listed characters may stand in a fragment unescaped,
        // while "#" and blanks are encoded, so "A (2)" becomes "A%20(2)".
        endpoint.uri = name == label ? link
                                     : link.left(hash < 0 ? link.size() : hash) + '#'
                + QString::fromLatin1(QUrl::toPercentEncoding(name, "!$&'()*+,;=:@/?"));
        out << endpoint;
    }
    return out;
}

// Links drawn from small pools of every part, so that duplicates, links equal
// once normalised, shared names and names that look numbered all occur;
// then a long run of one group under a few names.
QStringList mixedLinks()
{
    // Mixed letter case checks that schemes are normalised; socks is there to be dropped.
    const QStringList schemes{"vless", "VLESS", "ss", "Hy2", "hysteria2", "socks"};
    const QStringList users{"u0", "u1", "u2", "u%33", "", "u:p"};
    // The first three are one host in different spellings, so links that use them can turn out to
    // be duplicates.
    const QStringList hosts{"h.example.test", "H.Example.Test", "h%2Eexample.test", "g.example.test", "[::1]",
                            "[::ABCD]", QStringLiteral("пример.test")};
    // An empty entry gives a link with no colon at all, while ":" gives a colon with no number
    // behind it.
    const QStringList ports{"443", "0443", "8443", "", ":", "0", "99999"};
    // Covers an encoded parameter name (t%79pe is "type"), a value with blanks, empty values, a
    // repeated parameter, and "+type", whose plus sign is read as a blank and so makes it another
    // name.
    const QStringList queries{"", "?type=ws", "?type=WS&security=tls", "?security=Reality&type=tcp", "?t%79pe=grpc",
                              "?type=%20H2%20", "?type=&security=", "?type=ws&type=tcp", "?+type=ws&sid=1", "?"};
    // Several of these decode or trim to plain "A", others already look like a numbered "A".
    // "#A%2" ends in an incomplete escape, and "#A%0A(2)" has a line break inside the name.
    const QStringList fragments{"", "#", "#A", "#A%20(2)", "#%20A%20", "#A%20(3)", "#A%20(2)%20(2)", "#%D0%A4",
                                "#A+B", "#%41", "#A%2", "#%F0%9F%87%A9%F0%9F%87%AA%20DE", "#B%20(1)", "#A%20(02)",
                                "#h.example.test:443", "#A%0A(2)"};
    // The fixed seed makes each call return the same list, so tests that build it separately work
    // on equal data.
    QRandomGenerator random(20261215);
    const auto pick = [&random](const QStringList &pool) { return pool[random.bounded(int(pool.size()))]; };
    QStringList links;
    for (int i = 0; i < 6000; ++i) {
        const QString user = pick(users);
        const QString port = pick(ports);
        links << pick(schemes) + "://" + (user.isEmpty() ? QString() : user + '@') + pick(hosts)
                + (port.isEmpty() ? QString() : port == ":" ? port : ':' + port) + pick(queries) + pick(fragments);
    }
    const QStringList names{"#A", "#A%20(2)", "#A%20(12)", "#B", "#", "#A%20(1000)"};
    // The user part differs in each link, so none is a duplicate, and host, port and type are
    // equal, so all 3000 share one group. With six names that is about 500 links for each, which
    // drives the numbering far up.
    for (int i = 0; i < 3000; ++i)
        links << QStringLiteral("vless://r%1@run.example.test:443?type=tcp").arg(i) + pick(names);
    return links;
}

// Lets a test compare the names of a whole result, and with them its length and order, in one
// check.
QStringList endpointNames(const QList<ExternalConnectionEndpoint> &endpoints)
{
    QStringList out;
    for (const auto &endpoint : endpoints)
        out << endpoint.name;
    return out;
}

// The line break at the end keeps filler that tests append from becoming part of the last name.
const QByteArray kFetchedLinks = "vless://u1@a.example.test:443?security=reality&type=tcp#One\n"
                                 "hy2://pw@b.example.test:8443#Two\n";

// The first outbound is no proxy and has to be skipped. The protocol of the second is in upper
// case on purpose, and its endpoint takes its name from "remarks".
QByteArray vlessOutboundJson(const QString &name, const QString &host)
{
    Json config = {{"remarks", name.toStdString()},
                   {"outbounds",
                    Json::array({{{"protocol", "freedom"}, {"tag", "direct"}},
                                 {{"protocol", "VLESS"},
                                  {"settings",
                                   {{"vnext", Json::array({{{"address", host.toStdString()},
                                                            {"port", 443},
                                                            {"users", Json::array({{{"id", "uuid-1"}}})}}})}}},
                                  {"streamSettings", {{"network", "tcp"}, {"security", "tls"}}}}})}};
    return json::dumpCompact(config);
}

// Nested lists `depth` deep.
QByteArray nestedLists(int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); }

} // namespace

// The Russian texts in the tables are the service's own messages and labels, compared in full, so
// a change of wording has to be made here as well.
class TstExternalConnectionService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // An empty error column means the addition must succeed, and only then is the kind column
    // looked at.
    void addValidation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("kind");
        const QString nameError = "Название должно быть от 1 до 40 символов.";
        const QString sizeError = "Ссылка или ключ имеют неверный размер.";
        const QString kindError = "Нужна HTTPS-ссылка подписки или ключ VLESS, Shadowsocks либо Hysteria2.";
        const QString link = "vless://id@h.example:443#a";
        QTest::newRow("blank name") << "   " << link << nameError << QString();
        // 41 is one above the longest name allowed; the next row takes exactly 40.
        QTest::newRow("name 41") << QString(41, 'n') << link << nameError << QString();
        QTest::newRow("name 40") << QString(40, 'n') << link << QString() << "keys";
        QTest::newRow("empty text") << "a" << "  " << sizeError << QString();
        // The filler only lengthens the fragment, so the text is still one valid key and nothing
        // but its size decides. 65536 characters pass and, in the next row, 65537 do not.
        QTest::newRow("text 65536") << "a" << link + QString(65536 - link.size(), 'x') << QString() << "keys";
        QTest::newRow("text 65537") << "a" << link + QString(65537 - link.size(), 'x') << sizeError << QString();
        QTest::newRow("subscription") << "a" << "HTTPS://sub.example.test/s/1" << QString() << "subscription";
        // An address with a user and password is refused even over HTTPS.
        QTest::newRow("https with user") << "a" << "https://u:p@sub.example.test/s" << kindError << QString();
        QTest::newRow("http") << "a" << "http://sub.example.test/s" << kindError << QString();
        QTest::newRow("plain text") << "a" << "hello" << kindError << QString();
        QTest::newRow("vmess only") << "a" << "vmess://eyJhZGQiOiJoIn0= and xss://a@h:1" << kindError << QString();
        // Keys may stand among other text, on several lines and with the scheme in upper case.
        QTest::newRow("keys with text") << "a" << "first vless://x@h:1#a\nthen SS://abc@h:2 and hysteria2://p@h:3"
                                        << QString() << "keys";
    }
    // Adds one source to an empty store. A refused one must leave no trace there; an accepted one
    // becomes the active source at once, in the store and in memory.
    void addValidation()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QString, error);
        QFETCH(QString, kind);
        BackendTestHome home;
        QCOMPARE(addFailure(name, text), error);
        if (!error.isEmpty()) {
            // The key itself must be missing, not just hold an empty list.
            QVERIFY(!home.secrets->values.contains(kSources));
            return;
        }
        const auto sources = awaitTask(service().loadSources());
        QCOMPARE(sources.size(), 1);
        QCOMPARE(externalConnectionKindName(sources[0].kind), kind);
        QCOMPARE(home.secrets->values.value(kActive), sources[0].id);
        QCOMPARE(service().activeSource.value()->id, sources[0].id);
    }

    void addStoresJson()
    {
        BackendTestHome home;
        // Microseconds since 1970. The whole number becomes the id, while created_at is the same
        // moment cut to milliseconds: 2026-01-02T03:04:05.678Z.
        Clock::setNowForTesting(1767323045678901);
        const auto source = awaitTask(service().add(" Мой ключ ", " vless://x@h:1#a vless://x@h:1#a ss://y@h:2 "));
        QCOMPARE(source.id, QStringLiteral("1767323045678901"));
        // The text holds three links, but two are equal, so two keys are shown. The stored secret
        // keeps all three as typed, apart from the outer blanks.
        QCOMPARE(source.displayTarget(), QStringLiteral("2 ключа"));
        const auto stored = json::parse(home.secrets->values.value(kSources).toUtf8());
        QVERIFY(stored && stored->is_array() && stored->size() == 1);
        // Compared as text, so the order of the fields counts as well as their values.
        QCOMPARE(QString::fromUtf8(json::dumpCompact((*stored)[0])),
                 QStringLiteral("{\"id\":\"1767323045678901\",\"name\":\"Мой ключ\",\"kind\":\"keys\","
                                "\"secret\":\"vless://x@h:1#a vless://x@h:1#a ss://y@h:2\","
                                "\"created_at\":\"2026-01-02T03:04:05.678Z\"}"));
    }

    // Keys are shown as a number with the matching Russian plural. A subscription shows its host
    // without the path, and a fixed text stands in when the address has no readable host.
    void displayTargets_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("target");
        QTest::newRow("one key") << "keys" << "vless://a@h:1" << "1 ключ";
        QTest::newRow("three keys") << "keys" << "vless://a@h:1 hy2://b@h:2 ss://c@h:3" << "3 ключа";
        QTest::newRow("subscription") << "subscription" << "https://sub.example.test/x" << "sub.example.test";
        QTest::newRow("bad subscription") << "subscription" << "::" << "внешняя подписка";
    }
    void displayTargets()
    {
        QFETCH(QString, kind);
        QFETCH(QString, secret);
        QFETCH(QString, target);
        // Built by hand, because displayTarget() works from the kind and the secret alone and
        // add() would not accept the bad address.
        ExternalConnectionSource source;
        source.kind = kind == "keys" ? ExternalConnectionKind::keys : ExternalConnectionKind::subscription;
        source.secret = secret;
        QCOMPARE(source.displayTarget(), target);
    }

    // Broken or hostile stored data reads as no sources and never fails.
    void storedDataTolerated_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("blank") << "  " << QStringList();
        QTest::newRow("not JSON") << "{[" << QStringList();
        QTest::newRow("object") << "{\"id\":\"1\"}" << QStringList();
        // Only "1" and "4" survive. The others fall out for a managed id that does not belong in
        // the store, an empty name, an empty secret, or for not being an object, without spoiling
        // the entries around them.
        Json list = Json::array({sourceJson("1"), sourceJson("private-nl-7"), sourceJson("2", ""), sourceJson("3", "n", ""),
                                 "text", 5, sourceJson("4")});
        QTest::newRow("filtered") << QString::fromUtf8(json::dumpCompact(list)) << QStringList{"1", "4"};
        // More than the limit of 10 may be stored; the first ten are read, in order.
        Json twelve = Json::array();
        QStringList firstTen;
        for (int i = 1; i <= 12; ++i) {
            twelve.push_back(sourceJson(QString::number(i)));
            if (i <= 10)
                firstTen << QString::number(i);
        }
        QTest::newRow("twelve") << QString::fromUtf8(json::dumpCompact(twelve)) << firstTen;
    }
    void storedDataTolerated()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, ids);
        BackendTestHome home;
        home.secrets->values.insert(kSources, stored);
        // The leading colons are needed, since the fetched column "ids" hides the helper of that
        // name.
        QCOMPARE(::ids(awaitTask(service().loadSources())), ids);
    }

    // An unreadable store fails an addition instead of overwriting the sources.
    void addDoesNotOverwriteUnreadableStore()
    {
        // Loading answers an unreadable store with an empty list. If add() relied on that answer,
        // it would save a list with just the new source and lose the old one.
        BackendTestHome home;
        home.secrets->values.insert(kSources, QString::fromUtf8(json::dumpCompact(Json::array({sourceJson("1")}))));
        home.secrets->failing = FailingSecretStore::All;
        // Failures are limited to the sources key.
        home.secrets->failingKeys = {kSources};
        QVERIFY(awaitTask(service().loadSources()).isEmpty());
        bool failed = false;
        try {
            awaitTask(service().add("a", "vless://x@h:1"));
        } catch (const SecureStoreError &) {
            // The error has to reach the caller as SecureStoreError, not be turned into a message
            // about the input.
            failed = true;
        }
        QVERIFY(failed);
        // With the store readable again, the old source must still be there.
        home.secrets->failing = 0;
        QCOMPARE(::ids(awaitTask(service().loadSources())), QStringList{"1"});
    }

    void limitCountsManagedSource()
    {
        BackendTestHome home;
        // Nine stored sources and the managed one make ten, so one more is too many even though
        // the store itself has room for it.
        Json nine = Json::array();
        for (int i = 1; i <= 9; ++i)
            nine.push_back(sourceJson(QString::number(i)));
        home.secrets->values.insert(kSources, QString::fromUtf8(json::dumpCompact(nine)));
        awaitTask(service().setManagedPrivateSource(QString("7"), "https://nl.example.test/sub/7"));
        QCOMPARE(addFailure("a", "vless://x@h:1"), QStringLiteral("Можно сохранить не больше 10 источников."));
        // The managed source is added behind the stored ones when they are loaded, with an id
        // built from the given "7" and a fixed name.
        const auto sources = awaitTask(service().loadSources());
        QCOMPARE(sources.size(), 10);
        QCOMPARE(sources.last().id, QStringLiteral("private-nl-7"));
        QCOMPARE(sources.last().name, QStringLiteral("Наш сервер"));
    }

    // Walks the active choice through its life in one test, so each step starts from the state the
    // previous one left.
    void activeChoice()
    {
        BackendTestHome home;
        home.secrets->values.insert(kSources, QString::fromUtf8(json::dumpCompact(Json::array({sourceJson("1"), sourceJson("2")}))));
        bool failed = false;
        try {
            // An id that no source has is refused and does not become the choice.
            awaitTask(service().setActive(QString("9")));
        } catch (const FormatError &error) {
            failed = error.message() == QStringLiteral("Источник подключения не найден.");
        }
        QVERIFY(failed);
        // The id is trimmed before it is looked up and stored.
        awaitTask(service().setActive(QString(" 2 ")));
        QCOMPARE(home.secrets->values.value(kActive), QStringLiteral("2"));
        QCOMPARE(service().activeSource.value()->id, QStringLiteral("2"));

        // Removing another source leaves the choice; removing the active one clears it.
        awaitTask(service().remove("1"));
        QCOMPARE(home.secrets->values.value(kActive), QStringLiteral("2"));
        awaitTask(service().remove("2"));
        // Clearing the choice removes the key instead of storing an empty id, and memory must
        // follow.
        QVERIFY(!home.secrets->values.contains(kActive));
        QVERIFY(!service().activeSource.value());
        QCOMPARE(home.secrets->values.value(kSources), QStringLiteral("[]"));

        // A dangling id is deleted, a managed one survives its absence.
        home.secrets->values.insert(kActive, "gone");
        QVERIFY(!awaitTask(service().loadActiveSource()));
        QVERIFY(!home.secrets->values.contains(kActive));
        // The managed source is handed over separately and may not be there yet at this point. Its
        // stored id must not be cleaned up as dangling, or the user's choice would be lost.
        home.secrets->values.insert(kActive, "private-nl-7");
        QVERIFY(!awaitTask(service().loadActiveSource()));
        QCOMPARE(home.secrets->values.value(kActive), QStringLiteral("private-nl-7"));
        // Once the source arrives, the choice that was waiting in the store takes effect without
        // another setActive().
        awaitTask(service().setManagedPrivateSource(QString("7"), "https://nl.example.test/sub/7"));
        QCOMPARE(service().activeSource.value()->id, QStringLiteral("private-nl-7"));
        // Sign-out drops it from memory but keeps the stored choice.
        awaitTask(service().setManagedPrivateSource(std::nullopt, QString()));
        QVERIFY(!service().activeSource.value());
        QCOMPARE(home.secrets->values.value(kActive), QStringLiteral("private-nl-7"));
        // The managed source and its address must not have been written among the user's own
        // sources.
        QVERIFY(!home.secrets->values.value(kSources).contains("private-nl"));
    }

    // --- Refreshing the active source ---------------------------------------

    void keysSourceRefreshesOffline()
    {
        // A source of kind "keys" carries its links in the secret, so a refresh only reads that
        // text; no server is running here.
        BackendTestHome home;
        const QString keys = "vless://u@h.example.test:443?type=ws&security=tls#Home\n"
                             "ss://YWVzLTEyOC1nY206cHdAaC5leGFtcGxlLnRlc3Q6ODM4OA==\n"
                             "text hysteria2://pw@h.example.test:8443 vmess://e30=";
        awaitTask(service().add("keys", keys));
        const auto found = awaitTask(service().refreshActiveSource());
        // The ss link is one base64 block: no visible host or port.
        QCOMPARE(endpointNames(found), (QStringList{"Home", "h.example.test:8443"}));
        // The type and security come from the query, and the second link, which has none, falls
        // back to tcp.
        QCOMPARE(found[0].type, QStringLiteral("ws"));
        QCOMPARE(found[0].security, QStringLiteral("tls"));
        QCOMPARE(found[1].scheme, QStringLiteral("hysteria2"));
        QCOMPARE(found[1].type, QStringLiteral("tcp"));
        // A link without a label gets its address as name, and the name is written into the link
        // as well, with the colon left unescaped.
        QCOMPARE(found[1].uri, QStringLiteral("hysteria2://pw@h.example.test:8443#h.example.test:8443"));
        QCOMPARE(service().endpoints.value(), found);

        // No active source: nothing.
        awaitTask(service().setActive(std::nullopt));
        // An empty result must also replace what was published before, not just be returned.
        QVERIFY(awaitTask(service().refreshActiveSource()).isEmpty());
        QVERIFY(service().endpoints.value().isEmpty());
    }

    // Forms in which a provider may send the same thing: links in plain text, links in base64, and
    // Xray configurations, single, in a list or in base64.
    void subscriptionBodies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("links in text") << QByteArray("<p>keys: " + kFetchedLinks + "</p> vmess://x") << QStringList{"One", "Two"};
        QTest::newRow("base64 links") << kFetchedLinks.toBase64() << QStringList{"One", "Two"};
        // The run of "~" and "?" makes the encoded text contain both "-" and "_", the two
        // characters in which this alphabet differs from the usual one. The link has 43 bytes, so
        // it would end in two padding signs, which are left out.
        QTest::newRow("url-safe base64 without padding")
            << QByteArray("vless://u@h.example.test:1?p=~~~???#%C3%9Cn")
                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            << QStringList{"Ün"};
        const QByteArray xray = "[" + vlessOutboundJson("Alpha", "a.example.test") + ","
                              + vlessOutboundJson("Beta", "b.example.test") + "]";
        QTest::newRow("base64 Xray array") << xray.toBase64() << QStringList{"Alpha", "Beta"};
        QTest::newRow("Xray object") << vlessOutboundJson("Solo", "a.example.test") << QStringList{"Solo"};
        // The third link uses another transport and so belongs to another group, where the name
        // "Node" is still free.
        QTest::newRow("same names")
            << QByteArray("vless://u1@h.example.test:443#Node vless://u2@h.example.test:443#Node "
                          "vless://u3@h.example.test:443?type=ws#Node")
            << QStringList{"Node", "Node (2)", "Node"};
        QByteArray atCap = kFetchedLinks + ' ';
        // Fills the body to exactly the limit, which must still be read; fetchFailures() has the
        // body that is one byte longer.
        atCap += QByteArray(ExternalConnectionService::kMaxSubscriptionBytes - atCap.size(), 'x');
        QTest::newRow("4 MiB") << atCap << QStringList{"One", "Two"};
    }
    // Fetches each body over HTTPS and expects the endpoints both as the result and as the
    // published value, from a single request.
    void subscriptionBodies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, names);
        SourceFetchRig rig;
        QVERIFY(rig.server);
        rig.serve("/sub/1", {FakeReply::text(body, "text/plain")});
        const auto outcome = rig.refresh();
        // Checked before the value is used, so that a failure shows its text here.
        QVERIFY2(!outcome.failed(), qPrintable(errorText(outcome.error)));
        QCOMPARE(endpointNames(*outcome.value), names);
        QCOMPARE(rig.sources->endpoints.value(), *outcome.value);
        const auto requests = rig.server->requests("/sub/1");
        QCOMPARE(requests.size(), 1);
        // The header is compared in full, version included, so a new version has to be entered
        // here and in httpsRedirectFollowed().
        QCOMPARE(requests[0].header("user-agent"), QByteArray("VELInOr/1.3.2"));
    }

    // Valid Xray bodies of a few MB, fetched and read: every outbound gives
    // its server, however many short domains a routing rule lists.
    void largeXrayBodiesRead_data()
    {
        // One body is large through its routing rule and the other through its outbounds; neither
        // may be cut short or refused for being big.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("servers");
        QTest::newRow("20 outbounds and a rule of 270,000 domains")
            << large_xray_bodies::outboundsWithDomainRule(20, 270000) << 20;
        QTest::newRow("30,000 outbounds") << large_xray_bodies::outbounds(30000) << 30000;
    }
    void largeXrayBodiesRead()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, servers);
        // Guards the test data: it has to be large enough to matter and still within the limit, or
        // the test would pass or fail for the wrong reason.
        QVERIFY(body.size() > 2'500'000 && body.size() <= ExternalConnectionService::kMaxSubscriptionBytes);
        SourceFetchRig rig;
        QVERIFY(rig.server);
        rig.serve("/sub/large", {FakeReply::text(body, "application/json")});
        const auto outcome = rig.refresh();
        QVERIFY2(!outcome.failed(), qPrintable(errorText(outcome.error)));
        QCOMPARE(outcome.value->size(), servers);
        // The first and the last address together show that the order was kept and that nothing is
        // missing at either end.
        QCOMPARE(outcome.value->first().host, QStringLiteral("10.0.0.0"));
        QCOMPARE(outcome.value->last().host, QString::fromLatin1(large_xray_bodies::outboundAddress(servers - 1)));
    }

    // Two links want the same name. The first is left as it was sent, while the second gets its
    // number in the link as well, so the name stays with it when the link is used elsewhere.
    void renamedEndpointCarriesItsName()
    {
        SourceFetchRig rig;
        QVERIFY(rig.server);
        rig.serve("/s", {FakeReply::text("vless://a@h.example.test:443?type=tcp#Node%20A\n"
                                         "vless://b@h.example.test:443#Node%20A\n",
                                         "text/plain")});
        const auto found = *rig.refresh().value;
        QCOMPARE(endpointNames(found), (QStringList{"Node A", "Node A (2)"}));
        QCOMPARE(found[0].uri, QStringLiteral("vless://a@h.example.test:443?type=tcp#Node%20A"));
        QCOMPARE(found[1].uri, QStringLiteral("vless://b@h.example.test:443#Node%20A%20(2)"));
    }

    // Every failure keeps what the last refresh published.
    void fetchFailures_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("error");
        const QString noLinks = "В подписке не найдены поддерживаемые подключения.";
        const QString tooLarge = "Подписка слишком большая.";
        QTest::newRow("404") << FakeReply::html(404) << "HTTP 404";
        QTest::newRow("empty") << FakeReply::text(QByteArray(), "text/plain") << "Подписка вернула пустой ответ.";
        QTest::newRow("invalid UTF-8") << FakeReply::text("vless://u@h.example.test:443#\xff\xfe", "text/plain")
                                       << "Подписка вернула текст не в кодировке UTF-8.";
        QTest::newRow("no links") << FakeReply::text("hello", "text/plain") << noLinks;
        QTest::newRow("vmess only") << FakeReply::text("vmess://eyJhZGQiOiJoIn0=", "text/plain") << noLinks;
        // One byte more than the limit. The links at the start are valid, so only the size can be
        // the reason for refusing it.
        QByteArray over = kFetchedLinks;
        over += QByteArray(ExternalConnectionService::kMaxSubscriptionBytes + 1 - over.size(), 'x');
        QTest::newRow("4 MiB + 1") << FakeReply::text(over, "text/plain") << tooLarge;
        // Sent as a stream without an announced length, so the excess shows only while the body is
        // being received.
        QTest::newRow("4 MiB + 1 unannounced")
            << FakeReply::stream({over.left(3000000), over.mid(3000000)}, std::chrono::milliseconds(1), "text/plain")
            << tooLarge;
        // The size counts before the status: an error page that is too big gives the size message
        // and not "HTTP 500".
        QTest::newRow("huge 500 page") << FakeReply::html(500, "<html>" + over + "</html>") << tooLarge;
        // The source was added as HTTPS, so a redirect to plain HTTP is not followed and the 302
        // itself is reported.
        FakeReply toHttp = FakeReply::html(302);
        toHttp.headers.append(std::pair<QByteArray, QByteArray>("Location", "http://127.0.0.1:1/sub"));
        QTest::newRow("redirect to http") << toHttp << "HTTP 302";
        // Deep enough to overflow any recursive reader of the value.
        const QByteArray deep = "{\"outbounds\":[{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":"
                              + nestedLists(300000)
                              + ",\"port\":443,\"users\":[{\"id\":\"u\"}]}]}}]}";
        QTest::newRow("deeply nested JSON") << FakeReply::text(deep, "application/json") << noLinks;
        // 2 MB of brackets, with no outbound anywhere around the nesting.
        QTest::newRow("nested lists only") << FakeReply::text(nestedLists(1000000), "application/json") << noLinks;
        // 1.4 million empty objects: refused before they are built.
        QByteArray emptyObjects = "[" + QByteArray("{},").repeated((ExternalConnectionService::kMaxSubscriptionBytes - 4) / 3) + "{}]";
        QTest::newRow("4 MiB of empty objects") << FakeReply::text(emptyObjects, "application/json") << noLinks;
        emptyObjects.replace("{}", "[]");
        QTest::newRow("4 MiB of empty lists") << FakeReply::text(emptyObjects, "application/json") << noLinks;
        Json outbounds = Json::array();
        // A port that is no number, a negative one and one above 65535, each in an outbound that
        // is otherwise complete.
        for (const Json &port : {Json("abc"), Json(-1), Json(70000)})
            outbounds.push_back({{"protocol", "vless"},
                                 {"settings", {{"vnext", Json::array({{{"address", "h"}, {"port", port},
                                                                      {"users", Json::array({{{"id", "u"}}})}}})}}}});
        // Here vnext is an object where a list is needed; the next outbound has a text in place of
        // the list of users.
        outbounds.push_back({{"protocol", "vless"}, {"settings", {{"vnext", {{"address", "h"}}}}}});
        outbounds.push_back({{"protocol", "vless"},
                             {"settings", {{"vnext", Json::array({{{"address", "h"}, {"port", 1}, {"users", "u"}}})}}}});
        QTest::newRow("unusable outbounds")
            << FakeReply::text(json::dumpCompact(Json{{"outbounds", outbounds}}), "application/json") << noLinks;
    }
    // The first refresh succeeds and publishes two endpoints, the second meets the failure under
    // test. The error must be the expected one, the endpoints must stay, and the memory used on
    // the way must be bounded.
    void fetchFailures()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QString, error);
        SourceFetchRig rig;
        QVERIFY(rig.server);
        rig.serve("/sub", {FakeReply::text(kFetchedLinks, "text/plain"), reply});
        const auto before = *rig.refresh().value;
        QCOMPARE(endpointNames(before), (QStringList{"One", "Two"}));
        // Marked after the good refresh, so the growth covers only the failing one. It is read
        // again before the checks, whose own allocations would otherwise count.
        heap_peak::mark();
        const auto outcome = rig.refresh();
        const qint64 growth = heap_peak::growthBytes();
        QVERIFY(outcome.failed());
        QCOMPARE(errorText(outcome.error), error);
        QCOMPARE(rig.sources->endpoints.value(), before);
        // What reading the body built, not counting the body itself.
        QVERIFY2(growth < 64 * 1024 * 1024, qPrintable(QStringLiteral("%1 MiB").arg(growth / 1048576.0)));
    }

    // A redirect that stays on HTTPS is followed, and the second request carries the same
    // user-agent as a first one would.
    void httpsRedirectFollowed()
    {
        SourceFetchRig rig;
        QVERIFY(rig.server);
        FakeReply moved = FakeReply::html(301);
        // The target is an absolute address on the same server, so its certificate is trusted as
        // well.
        moved.headers.append(std::pair<QByteArray, QByteArray>("Location", rig.url("/moved").toUtf8()));
        rig.server->script("GET", "/moved", {FakeReply::text(kFetchedLinks, "text/plain")});
        rig.serve("/old", {moved});
        const auto outcome = rig.refresh();
        QVERIFY2(!outcome.failed(), qPrintable(errorText(outcome.error)));
        QCOMPARE(endpointNames(*outcome.value), (QStringList{"One", "Two"}));
        QCOMPARE(rig.server->requests("/moved")[0].header("user-agent"), QByteArray("VELInOr/1.3.2"));
    }

    // Failures below HTTP, seen as the kind of the client's error and not as a message.
    void transportFailuresKeepEndpoints_data()
    {
        QTest::addColumn<bool>("otherName");
        QTest::addColumn<int>("kind");
        QTest::newRow("stall mid-body") << false << int(HttpErrorKind::receiveTimeout);
        QTest::newRow("wrong TLS name") << true << int(HttpErrorKind::badCertificate);
    }
    void transportFailuresKeepEndpoints()
    {
        QFETCH(bool, otherName);
        QFETCH(int, kind);
        SourceFetchRig rig(otherName);
        QVERIFY(rig.server);
        // The first part, then silence far past the limit between chunks.
        QList<QByteArray> parts{kFetchedLinks};
        // 2000 empty parts at 50 ms each make 100 seconds of silence while the connection stays
        // open.
        for (int i = 0; i < 2000; ++i)
            parts << QByteArray();
        rig.serve("/sub", {FakeReply::stream(parts, std::chrono::milliseconds(50), "text/plain")});
        // Set by hand, since neither server here ever delivers a complete body that a first
        // refresh could publish.
        const QList<ExternalConnectionEndpoint> before{{"Kept", "vless://u@k.example.test:1#Kept", "vless",
                                                        "k.example.test", 1, "tcp", "none"}};
        rig.sources->endpoints = before;
        // Product time moves only with the client's own limits.
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(0.25);
        // Measured on the frozen clock, so the difference is the time the client's limits took,
        // free of how fast the machine is.
        const qint64 started = Clock::elapsedMs();
        const auto outcome = rig.refresh();
        const qint64 waited = Clock::elapsedMs() - started;
        // Done before the checks, because a failed check returns at once and would leave the clock
        // frozen for the tests that follow.
        Clock::resetForTesting();
        QVERIFY(outcome.failed());
        try {
            // Thrown again to get at its type: a client error is judged by its kind, and anything
            // else fails with its text.
            std::rethrow_exception(outcome.error);
        } catch (const HttpClientError &error) {
            QCOMPARE(int(error.kind()), kind);
        } catch (...) {
            QFAIL(qPrintable(errorText(outcome.error)));
        }
        // The stall ends at the limit between chunks, not before; a refused certificate at once.
        QCOMPARE(waited, otherName ? qint64(0) : qint64(ExternalConnectionService::httpClientSettings().receiveTimeout.count()));
        QCOMPARE(rig.sources->endpoints.value(), before);
    }

    // A refresh overtaken by a change of the active source publishes nothing.
    void supersededRefreshPublishesNothing()
    {
        SourceFetchRig rig;
        QVERIFY(rig.server);
        FakeReply slow = FakeReply::text(kFetchedLinks, "text/plain");
        // Long enough for the active source to be changed while the reply is still on its way.
        slow.delay = std::chrono::milliseconds(300);
        rig.serve("/slow", {slow});
        auto running = rig.sources->refreshActiveSource();
        // Waits until the server has the request. A change made before that would test a refresh
        // that had not begun to fetch.
        QVERIFY(QTest::qWaitFor([&rig] { return rig.server->count("/slow") == 1; }));
        awaitTask(rig.sources->setActive(std::nullopt));
        const auto outcome = awaitOutcome(std::move(running));
        QVERIFY(!outcome.failed());
        // Whoever started the refresh still gets both endpoints; only publishing them is left out,
        // since they belong to a source that is no longer active.
        QCOMPARE(outcome.value->size(), 2);
        QVERIFY(rig.sources->endpoints.value().isEmpty());
    }

    void invalidSubscriptionAddress()
    {
        BackendTestHome home;
        // Stored directly, because add() refuses an http address. The entry has no created_at and
        // is loaded all the same, so the refresh is what has to reject it.
        home.secrets->values.insert(kSources, QString::fromUtf8(json::dumpCompact(Json::array(
                                                  {{{"id", "1"}, {"name", "n"}, {"kind", "subscription"},
                                                    {"secret", "http://sub.example.test/x"}}}))));
        home.secrets->values.insert(kActive, "1");
        const auto outcome = awaitOutcome(service().refreshActiveSource());
        QCOMPARE(errorText(outcome.error), QStringLiteral("Некорректная ссылка подписки."));
    }

    // --- Reading Xray outbounds and links -------------------------------------

    void vlessOutboundLinks_data()
    {
        // An empty link column means that the outbound gives no link at all.
        QTest::addColumn<QByteArray>("outbound");
        QTest::addColumn<QString>("link");
        // Shared by the rows that differ only in their stream settings.
        const QByteArray server = "\"settings\":{\"vnext\":[{\"address\":\"h.example.test\",\"port\":443,\"users\":[{\"id\":\"uid\",\"flow\":\"xtls-rprx-vision\"}]}]}";
        // Uses the less common spellings: a list of server names, of which the first is taken,
        // "fingerPrint", "password" for the public key and "short_id". The security is put in
        // lower case, and a missing network becomes tcp.
        QTest::newRow("reality") << QByteArray("{" + server + ",\"tag\":\"t\",\"streamSettings\":{\"security\":\"REALITY\",\"realitySettings\":{\"serverNames\":[\"sni.test\"],\"fingerPrint\":\"chrome\",\"password\":\"pk\",\"short_id\":\"ab\",\"spiderX\":\"/s p\"}}}")
                                 << "vless://uid@h.example.test:443?encryption=none&flow=xtls-rprx-vision&security=reality&type=tcp&sni=sni.test&fp=chrome&pbk=pk&sid=ab&spx=%2Fs+p#Cfg";
        // The path has a query of its own, which is escaped as a whole so that it does not mix
        // with the link's. The header name "host" is found in lower case.
        QTest::newRow("tls ws") << QByteArray("{" + server + ",\"streamSettings\":{\"network\":\"ws\",\"security\":\"tls\",\"tlsSettings\":{\"server_name\":\"s.test\"},\"wsSettings\":{\"path\":\"/w?ed=1\",\"headers\":{\"host\":\"cdn.test\"}}}}")
                                << "vless://uid@h.example.test:443?encryption=none&flow=xtls-rprx-vision&security=tls&type=ws&sni=s.test&path=%2Fw%3Fed%3D1&host=cdn.test#Cfg";
        // multiMode turns into mode=multi, and without a security setting the link says none.
        QTest::newRow("grpc multi") << QByteArray("{" + server + ",\"streamSettings\":{\"network\":\"grpc\",\"grpcSettings\":{\"service_name\":\"svc\",\"multiMode\":true}}}")
                                    << "vless://uid@h.example.test:443?encryption=none&flow=xtls-rprx-vision&security=none&type=grpc&serviceName=svc&mode=multi#Cfg";
        QTest::newRow("splithttp") << QByteArray("{" + server + ",\"streamSettings\":{\"network\":\"splithttp\",\"splithttpSettings\":{\"path\":\"/x\",\"mode\":\"auto\",\"host\":\"x.test\"}}}")
                                   << "vless://uid@h.example.test:443?encryption=none&flow=xtls-rprx-vision&security=none&type=splithttp&path=%2Fx&mode=auto&host=x.test#Cfg";
        // The port is a text with blanks around it and is still read as 8443. An IPv6 address gets
        // brackets, the user's encryption replaces the default, and a missing flow is left out of
        // the link.
        QTest::newRow("text port, IPv6")
            << QByteArray("{\"settings\":{\"vnext\":[{\"address\":\"2001:db8::1\",\"port\":\" 8443 \",\"users\":[{\"id\":\"uid\",\"encryption\":\"aes\"}]}]}}")
            << "vless://uid@[2001:db8::1]:8443?encryption=aes&security=none&type=tcp#Cfg";
        // Each is refused: not a number, below 1, above 65535, or not whole.
        for (const char *port : {"\"abc\"", "-1", "70000", "0", "443.5"})
            QTest::newRow((QByteArray("port ") + port).constData())
                << QByteArray("{\"settings\":{\"vnext\":[{\"address\":\"h\",\"port\":" + QByteArray(port) + ",\"users\":[{\"id\":\"u\"}]}]}}")
                << QString();
        QTest::newRow("vnext not a list") << QByteArray("{\"settings\":{\"vnext\":{\"address\":\"h\",\"port\":1,\"users\":[{\"id\":\"u\"}]}}}") << QString();
        QTest::newRow("users not a list") << QByteArray("{\"settings\":{\"vnext\":[{\"address\":\"h\",\"port\":1,\"users\":{\"id\":\"u\"}}]}}") << QString();
        QTest::newRow("blank id") << QByteArray("{\"settings\":{\"vnext\":[{\"address\":\"h\",\"port\":1,\"users\":[{\"id\":\"  \"}]}]}}") << QString();
        QTest::newRow("id as list") << QByteArray("{\"settings\":{\"vnext\":[{\"address\":\"h\",\"port\":1,\"users\":[{\"id\":[\"u\"]}]}]}}") << QString();
    }
    void vlessOutboundLinks()
    {
        QFETCH(QByteArray, outbound);
        QFETCH(QString, link);
        const auto parsed = json::parse(outbound);
        QVERIFY(parsed);
        // A missing link is turned into an empty string, so it can be compared with the empty
        // column.
        QCOMPARE(ExternalConnectionService::_vlessOutboundToLink(*parsed, "Cfg").value_or(QString()), link);
    }

    // Blank "ps" and empty "name" are passed over until the outbound's tag gives a name. Its "#"
    // is escaped in the link as %23 and comes back when the endpoint is read.
    void outboundNamedByTag()
    {
        const auto config = json::parse("{\"ps\":\"  \",\"name\":\"\",\"outbounds\":[{\"protocol\":\"vless\",\"tag\":\"Edge #1\",\"settings\":{\"vnext\":[{\"address\":\"h\",\"port\":1,\"users\":[{\"id\":\"u\"}]}]}}]}");
        QVERIFY(config);
        const QStringList links = ExternalConnectionService::_extractXrayJsonLinks(QString::fromUtf8(json::dumpCompact(*config)));
        QCOMPARE(links, QStringList{"vless://u@h:1?encryption=none&security=none&type=tcp#Edge%20%231"});
        QCOMPARE(endpointNames(ExternalConnectionService::_endpointsFromLinks(links)), QStringList{"Edge #1"});
    }

    // Walks a list in which each link tests one rule, so the order of the links matters: a number
    // depends on the names taken before it.
    void endpointNamesAndDuplicates()
    {
        const QStringList links{
            "vless://u@H.example.test:443#A",
            "vless://u@h.example.test:443#A",      // the same link once normalised
            "vless://v@h.example.test:443#A%20(2)", // takes the name a later one would get
            "vless://w@h.example.test:443#A",
            "ss://x@h.example.test:443#A",          // another scheme
            "vless://y@h.example.test:0#Z",         // no port
            "socks://z@h.example.test:1#Z",
            "vless://q@h.example.test:443# A ",
            "vless://u@h.example.test:0443#A",      // the first link again, port written otherwise
            "vless://r@h.example.test:443?type=WS&security=Reality#A", // another transport
            "vless://s@h.example.test:443?security=tls&type=ws&security=none#A",
            "vless://t@h.example.test:443#%D0%A4%20%231/?",
            "vless://t2@h.example.test:443#%D0%A4%20%231/?",
        };
        const auto found = ExternalConnectionService::_endpointsFromLinks(links);
        // Of the 13 links, 4 are dropped: the two repeats of the first, the one with port 0 and
        // the socks one. The 9 that are left keep their order, so found[4] is the link with blanks
        // around its "A".
        QCOMPARE(endpointNames(found),
                 (QStringList{"A", "A (2)", "A (3)", "A", "A (4)", "A", "A (2)", QStringLiteral("Ф #1/?"),
                              QStringLiteral("Ф #1/? (2)")}));
        QCOMPARE(found[0].uri, links[0]);
        QCOMPARE(found[0].host, QStringLiteral("h.example.test"));
        QCOMPARE(found[0].type, QStringLiteral("tcp"));
        QCOMPARE(found[0].security, QStringLiteral("none"));
        QCOMPARE(found[4].uri, QStringLiteral("vless://q@h.example.test:443#A%20(4)"));
        QCOMPARE(found[5].type, QStringLiteral("ws"));
        QCOMPARE(found[5].security, QStringLiteral("reality"));
        // The link gives security twice, and the last value counts.
        QCOMPARE(found[6].security, QStringLiteral("none"));
        QCOMPARE(found[6].uri, QStringLiteral("vless://s@h.example.test:443?security=tls&type=ws&security=none#A%20(2)"));
        // The slash and the question mark in the fragment stay as they were written, because the
        // name was free and the link is kept whole.
        QCOMPARE(found[7].uri, links[11]);
        // The number is added to the decoded name, which is then encoded again; "/" and "?" remain
        // plain here too.
        QCOMPARE(found[8].uri, QStringLiteral("vless://t2@h.example.test:443#%D0%A4%20%231/?%20(2)"));
    }

    // Names that look numbered, taken before or after the numbering reaches
    // them, name as the plain rule does: a taken name gets the first " (n)",
    // n from 2, that no endpoint of its group holds yet.
    void numberedLookingNames()
    {
        // Names that can collide with a generated one, such as "A (2)", next to ones that only
        // look alike, such as "A (02)" or "A  (2)" with two blanks.
        const QStringList pool{"A", "A (2)", "A (3)", "A (2) (2)", "A (02)", "A (1)", "A (2)(3)", "A  (2)",
                               "A (0)", "B", "B (2)", "A (4)"};
        QStringList links;
        for (int i = 0; i < 400; ++i) {
            // A fixed shuffle over the pool and two hosts.
            const QString name = pool[(i * 7 + i / 5) % pool.size()];
            // The name is filled in last, because an escape such as %20 in it would be taken for a
            // place marker by a later arg().
            links << QStringLiteral("vless://u%1@h%2.example.test:443#%3")
                         .arg(i)
                         .arg((i / 3) % 2)
                         .arg(QString::fromLatin1(QUrl::toPercentEncoding(name)));
        }
        QStringList expected;
        // The host is enough as a group here, since scheme, port and type are the same in all
        // links.
        QHash<QString, QSet<QString>> taken; // per host
        for (int i = 0; i < links.size(); ++i) {
            // Must repeat the host and name formulas of the loop above exactly, or the expected
            // names would belong to other links.
            QSet<QString> &names = taken[QString::number((i / 3) % 2)];
            const QString wanted = pool[(i * 7 + i / 5) % pool.size()];
            QString name = wanted;
            for (int n = 2; names.contains(name); ++n)
                name = wanted + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')');
            names.insert(name);
            expected << name;
        }
        QCOMPARE(endpointNames(ExternalConnectionService::_endpointsFromLinks(links)), expected);
    }

    // A body read in slices gives what one pass over it gives, and the event
    // loop turns meanwhile: links, links in base64, and Xray configurations
    // (decoded away from the event loop).
    void readsBodiesInSlices_data()
    {
        // Three kinds of body, each big enough to need several slices.
        QTest::addColumn<QString>("body");
        const QString links = mixedLinks().join(QLatin1Char('\n'));
        QTest::newRow("links") << links;
        QTest::newRow("base64") << QString::fromLatin1(links.toUtf8().toBase64());
        QStringList configurations;
        // Seven names over three hosts, so many are shared, while the user differs in each
        // configuration and keeps all 5000 from being duplicates.
        for (int i = 0; i < 5000; ++i) {
            configurations << QStringLiteral(R"({"remarks":"Cfg %1","outbounds":[{"protocol":"vless","settings":)"
                                             R"({"vnext":[{"address":"h%2.example.test","port":443,"users":[{"id":"u%3"}]}]}}]})")
                                  .arg(i % 7)
                                  .arg(i % 3)
                                  .arg(i);
        }
        QTest::newRow("xray configurations") << QLatin1Char('[') + configurations.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    void readsBodiesInSlices()
    {
        QFETCH(QString, body);
        // Builds the expected result in one pass and in the order in which a body is tried: links
        // in the text itself, then links in its base64 content, then Xray JSON.
        QStringList links = ExternalConnectionService::_extractProxyLinks(body);
        if (links.isEmpty())
            links = ExternalConnectionService::_extractProxyLinks(VpnService::_decodeMaybeBase64(body).value_or(QString()));
        if (links.isEmpty())
            links = ExternalConnectionService::_extractXrayJsonLinks(body);
        const QList<ExternalConnectionEndpoint> expected = ExternalConnectionService::_endpointsFromLinks(links);
        // Makes sure the body is long enough to be read in more than one slice.
        QVERIFY(expected.size() > 2000);

        int turns = 0;
        QTimer ticker;
        // An interval of 0 fires each time the event loop comes round, so the count shows how
        // often the reading gave way.
        ticker.setInterval(0);
        connect(&ticker, &QTimer::timeout, [&turns] { ++turns; });
        ticker.start();
        const QList<ExternalConnectionEndpoint> found = awaitTask(ExternalConnectionService::_readSubscriptionBody(body));
        ticker.stop();
        QCOMPARE(found, expected);
        // A reading that held the event loop from start to end would not let the timer fire
        // repeatedly.
        QVERIFY(turns > 1);
    }

    // Every endpoint, field by field, as the plain reading gives it.
    void matchesPlainReading()
    {
        // Runs the product's reader and the plain one over the same mixed links. Only
        // _endpointsFromLinks() is under test; the plain reader is the reference and should stay
        // simple.
        const QStringList links = mixedLinks();
        const QList<ExternalConnectionEndpoint> expected = plainEndpointsFromLinks(links);
        const QList<ExternalConnectionEndpoint> found = ExternalConnectionService::_endpointsFromLinks(links);
        // Guards against a reference that drops almost everything, which would make the comparison
        // worthless.
        QVERIFY(expected.size() > 1000);
        // The common part is compared first and the sizes last, so a missing or extra endpoint is
        // reported at the first link that differs. The uri and the name come before the whole
        // endpoint because their texts say more in a failure.
        for (qsizetype i = 0; i < std::min(found.size(), expected.size()); ++i) {
            QCOMPARE(found[i].uri, expected[i].uri);
            QCOMPARE(found[i].name, expected[i].name);
            QCOMPARE(found[i], expected[i]);
        }
        QCOMPARE(found.size(), expected.size());
    }
};

VELINOR_TEST_GUILESS(TstExternalConnectionService)
#include "tst_external_connection_service.moc"
