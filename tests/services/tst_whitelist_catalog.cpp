// The white-list probe catalogue: the backend's answer, the cached copy, the
// built-in list, target parsing and which targets the scan may probe.
#include "core/clock.h"
#include "core/json.h"
#include "models/whitelist_probe.h"
#include "services/diagnostic_log_service.h"
#include "services/fallback_route_client.h"
#include "services/http_client.h"
#include "services/vpn_deployment.h"
#include "services/whitelist_probe_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_backend.h"
#include "support/test_runner.h"

#include <QFile>
#include <QFloat16>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString kCatalogPath = QStringLiteral("/api/app/whitelist-targets");

// The smallest row the catalogue accepts as usable: an id and a host. Kind and port repeat the
// values the parser falls back to, so they do not influence a test.
Json catalogTarget(const QString &id, const QString &host)
{
    return Json{{"id", json::toStd(id)}, {"host", json::toStd(host)}, {"kind", "tcp"}, {"port", 443}};
}

// The ids run t0, t1 and so on, which lets a test tell from an id which rows were kept. The member
// "extra" is there to show whether the cache stores the whole answer or just the fields the
// catalogue reads.
Json catalogDocument(int count, const QString &version = QStringLiteral("v7"))
{
    Json targets = Json::array();
    for (int i = 0; i < count; ++i)
        targets.push_back(catalogTarget(QStringLiteral("t%1").arg(i), QStringLiteral("127.0.0.1")));
    return Json{{"version", json::toStd(version)}, {"updated_at", "2026-01-02"}, {"targets", targets}, {"extra", {{"kept", true}}}};
}

// Worked out on each call rather than kept, so it follows the directory the log service reports at
// that moment. Call it once the test's home object exists.
QString catalogCacheFile()
{
    return DiagnosticLogService::instance().diagnosticDirectory() + QStringLiteral("/velinor-whitelist-targets-cache.json");
}

// A file that cannot be opened and an empty file both give empty bytes. A test that needs the file
// to be absent asks QFile::exists instead.
QByteArray readCatalogFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed open marks the test as failed but returns from this helper alone; the caller runs on.
// The file is closed when the helper returns, so the bytes are on disk before the service reads
// them.
void writeCatalogFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The parse result is dereferenced unchecked, so the text must be valid JSON.
WhitelistProbeTarget parsedTarget(const char *text)
{
    return WhitelistProbeTarget::fromJson(*json::parse(QByteArray(text)));
}

} // namespace

// Two kinds of test share this class. The loading tests script a fake backend, put a cache file in
// place where needed, run loadTargetCatalog and then look at the source, the file on disk and the
// logged events; together they pin the order remote answer, cache, built-in list. The others call
// the parser, the validity check and the error shortener directly, with no server. Qt Test runs
// init and cleanup around each test and each data row.
class TstWhitelistCatalog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The delay scale is global to the process. Resetting it on both sides means a test that
    // changed it and then failed halfway cannot slow down or speed up the next one.
    void init() { Clock::resetForTesting(); }
    void cleanup() { Clock::resetForTesting(); }

    void builtInListHasTheFixedRows()
    {
        TestHome home;
        const QList<WhitelistProbeTarget> targets = WhitelistProbeService::builtInTargets();
        QCOMPARE(targets.size(), 42);
        // The order matters as much as the ids: the checks below address rows by index, so
        // inserting a row moves the bounds 12, 26 and 41 and the single rows picked out later.
        const QStringList ids{"velinor-api-domain", "velinor-api-direct-ip", "cloudflare-cdn-domain", "cloudflare-edge-a",
                              "cloudflare-edge-b", "timeweb-health-http", "timeweb-health-https", "riga-reality",
                              "riga-grpc", "austria-reality", "austria-grpc", "austria-ws", "yandex", "yandex-main",
                              "yandex-static", "yandex-cdn", "yandex-cloud-storage", "gosuslugi", "gosuslugi-esia", "vk",
                              "vk-api", "vk-static", "vk-userapi", "vk-me", "mailru", "ok", "sberbank", "sber-online",
                              "tbank", "tinkoff-api", "ozon", "ozon-cdn", "wildberries", "wb-basket", "avito",
                              "avito-static", "mos", "2gis", "rutube", "telegram", "youtube", "cloudflare-dns"};
        QStringList seen;
        for (const WhitelistProbeTarget &target : targets) {
            seen << target.id;
            QCOMPARE(target.resolveIpLimit, 2);
            QVERIFY2(WhitelistProbeService::_isValidTarget(target), qPrintable(target.id));
        }
        QCOMPARE(seen, ids);
        int resolving = 0;
        // The list is laid out in blocks: rows 0 to 11 are entry candidates, rows 12 to 25 have
        // their addresses resolved and probed, and rows 26 to 41 are neither. Row 6 is the one row
        // that accepts a bad certificate; a flag set on another row by mistake fails here.
        for (int row = 0; row < 42; ++row) {
            const WhitelistProbeTarget &target = targets.at(row);
            QCOMPARE(target.entryCandidate, row < 12);
            QCOMPARE(target.resolveIpProbe, row >= 12 && row < 26);
            resolving += target.resolveIpProbe ? 1 : 0;
            QCOMPARE(target.allowBadCertificate, row == 6);
            if (row >= 12 && row < 41)
                QCOMPARE(std::pair(target.kind, target.port), std::pair(WhitelistProbeKind::tls, 443));
        }
        // Rows 12 to 25 make 26 - 12 = 14.
        QCOMPARE(resolving, 14);
        // Hosts are compared with the current endpoints and deployment rather than with literals,
        // so a change of deployment does not break the test while a row that stops following it
        // does.
        const QString apiHost = BackendEndpoints::current().primary.host();
        QCOMPARE(targets[0].host, apiHost);
        QCOMPARE(std::pair(targets[0].kind, targets[0].port), std::pair(WhitelistProbeKind::tls, 8443));
        // This row connects to a bare address, so the name for the TLS handshake has to be given
        // separately; it is the API host of row 0.
        QCOMPARE(targets[1].tlsServerName, std::optional<QString>(apiHost));
        QVERIFY(targets[1].hostIsIp());
        QCOMPARE(targets[9].host, targets[1].host); // the Austria entry is the API server
        const QString root = VpnDeployment::current().bareDomain;
        QCOMPARE(targets[2].host, root);
        // Both edge rows connect to their own host but carry the root domain as DNS and TLS name,
        // and the label is built from the host.
        for (int row : {3, 4}) {
            QCOMPARE(targets[row].dnsHost, std::optional<QString>(root));
            QCOMPARE(targets[row].tlsServerName, std::optional<QString>(root));
            QCOMPARE(targets[row].label, QStringLiteral("Cloudflare edge ") + targets[row].host);
        }
        QCOMPARE(targets[5].kind, WhitelistProbeKind::http);
        QCOMPARE(targets[5].port, 80);
        QCOMPARE(targets[5].path, std::optional<QString>(QStringLiteral("/healthz")));
        QCOMPARE(targets[5].httpHost, std::optional<QString>(targets[5].host));
        QCOMPARE(targets[6].kind, WhitelistProbeKind::https);
        QCOMPARE(targets[6].path, targets[5].path);
        QCOMPARE(targets[8].port, 2083);
        QCOMPARE(targets[11].port, 2096);
        QCOMPARE(targets[41].kind, WhitelistProbeKind::tcp);
        QCOMPARE(targets[41].label, QStringLiteral("Cloudflare ") + targets[41].host);
        QCOMPARE(targets[39].group, QStringLiteral("blocked-control"));
        QCOMPARE(targets[14].group, QStringLiteral("frontdoor-candidate"));
    }

    void remoteCatalogueIsUsedAndCached()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // Scripted before the load, since the service asks for the catalogue as soon as it is
        // called.
        backend.server->script("GET", kCatalogPath, {FakeReply::json(catalogDocument(3))});

        const WhitelistProbeTargetCatalog catalog = awaitValue(WhitelistProbeService::instance().loadTargetCatalog());
        QCOMPARE(catalog.source, QStringLiteral("remote"));
        QCOMPARE(catalog.version, QStringLiteral("v7"));
        QCOMPARE(catalog.updatedAt, QStringLiteral("2026-01-02"));
        QCOMPARE(catalog.targets.size(), 3);
        const QByteArray cached = readCatalogFile(catalogCacheFile());
        // Compared byte for byte. Had the service written back its parsed targets, "extra" would
        // be gone and the comparison would fail.
        QCOMPARE(cached, json::dumpPretty(catalogDocument(3))); // other members kept, two-space JSON
        const QList<Json> ok = loggedEvents(QStringLiteral("whitelist.targets.remote_ok"));
        QCOMPARE(ok.size(), 1);
        QCOMPARE(ok[0]["data"], (Json{{"targetCount", 3}, {"version", "v7"}}));

        // The backend down: the cache answers.
        backend.server->script("GET", kCatalogPath, {FakeReply::error(500)});
        // The cached copy has the same version and targets as the first answer, so the source is
        // what shows where this catalogue came from.
        const WhitelistProbeTargetCatalog again = awaitValue(WhitelistProbeService::instance().loadTargetCatalog());
        QCOMPARE(again.source, QStringLiteral("cache"));
        QCOMPARE(again.targets.size(), 3);
        QCOMPARE(loggedEvents(QStringLiteral("whitelist.targets.remote_failed")).size(), 1);
    }

    // Each row is well-formed JSON that yields no usable target: nothing in the list, entries with
    // a missing or null host, an array at the top, or an object where the list belongs.
    void unusableAnswerKeepsTheCache_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("empty list") << QByteArray(R"({"targets": []})");
        QTest::newRow("no hosts") << QByteArray(R"({"targets": [{"id": "a"}, {"id": "b", "host": null}]})");
        QTest::newRow("not an object") << QByteArray(R"([{"id": "a", "host": "h"}])");
        QTest::newRow("targets not a list") << QByteArray(R"({"targets": {"id": "a", "host": "h"}})");
    }
    // An answer without usable targets must neither replace a good cache nor be returned as an
    // empty catalogue. The cache has its own version, "cached-v", so it cannot be mistaken for
    // anything else.
    void unusableAnswerKeepsTheCache()
    {
        QFETCH(QByteArray, answer);
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        const QByteArray cache = json::dumpPretty(catalogDocument(2, QStringLiteral("cached-v")));
        writeCatalogFile(catalogCacheFile(), cache);
        backend.server->script("GET", kCatalogPath, {FakeReply::text(answer, "application/json")});

        const WhitelistProbeTargetCatalog catalog = awaitValue(WhitelistProbeService::instance().loadTargetCatalog());
        QCOMPARE(catalog.source, QStringLiteral("cache"));
        QCOMPARE(catalog.version, QStringLiteral("cached-v"));
        QCOMPARE(readCatalogFile(catalogCacheFile()), cache);
        QCOMPARE(loggedEvents(QStringLiteral("whitelist.targets.remote_")).size(), 0);

        // Without the cache: the built-in list.
        QFile::remove(catalogCacheFile());
        const WhitelistProbeTargetCatalog builtIn = awaitValue(WhitelistProbeService::instance().loadTargetCatalog());
        QCOMPARE(builtIn.source, QStringLiteral("builtin"));
        QCOMPARE(builtIn.version, QStringLiteral("builtin-v1"));
        QCOMPARE(builtIn.updatedAt, QString());
        QCOMPARE(builtIn.targets.size(), 42);
        // The built-in list is not written to the cache file; otherwise a later load would report
        // it as cached.
        QVERIFY(!QFile::exists(catalogCacheFile()));
    }

    void cacheThatIsNotJsonGivesTheBuiltInList()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // The empty list makes the service turn to the cache, which is the part under test.
        backend.server->script("GET", kCatalogPath, {FakeReply::json(Json{{"targets", Json::array()}})});
        // JSON cut off in the middle. The failure is logged once and the load still ends with a
        // catalogue instead of an error.
        writeCatalogFile(catalogCacheFile(), "{\"targets\": [");
        const WhitelistProbeTargetCatalog catalog = awaitValue(WhitelistProbeService::instance().loadTargetCatalog());
        QCOMPARE(catalog.source, QStringLiteral("builtin"));
        QCOMPARE(loggedEvents(QStringLiteral("whitelist.targets.cache_failed")).size(), 1);
    }

    // The order of steps carries this test: load while the answer is held, see the cache used,
    // release the answer, wait until the client is done with it, and only then look for side
    // effects.
    void lateAnswerIsIgnoredAndNeverCached()
    {
        BackendTestHome home;
        RoutedBackend backend;
        QVERIFY(backend.server);
        // The 8-second limit runs 4 s; the request's own limits (5 s to
        // connect, 15 s to receive) stay far from what a busy machine needs.
        Clock::setDelayScaleForTesting(0.5);
        const QByteArray cache = json::dumpPretty(catalogDocument(1, QStringLiteral("cached-v")));
        // One cached target against five in the late answer, with different versions, so a late
        // overwrite would show in the file.
        writeCatalogFile(catalogCacheFile(), cache);
        // The answer is kept back until the limit has passed.
        FakeReply late = FakeReply::json(catalogDocument(5, QStringLiteral("late")));
        late.held = true;
        backend.server->script("GET", kCatalogPath, {late});

        const WhitelistProbeTargetCatalog catalog = awaitValue(WhitelistProbeService::instance().loadTargetCatalog());
        QCOMPARE(catalog.source, QStringLiteral("cache"));
        QCOMPARE(catalog.version, QStringLiteral("cached-v"));
        const QList<Json> failed = loggedEvents(QStringLiteral("whitelist.targets.remote_failed"));
        QCOMPARE(failed.size(), 1);
        // The message gives the nominal limit of 8000 ms, not the 4 s that really passed under the
        // scale of 0.5.
        QCOMPARE(failed[0]["data"]["error"], Json("no answer within 8000 ms"));
        // The answer goes now; once the client has read it, it is dropped.
        QCOMPARE(backend.server->releaseHeld(), 1);
        QTRY_COMPARE(backend.server->answeredCount(kCatalogPath), 1);
        // Without this wait the checks below could pass simply because the late answer had not
        // been handled yet. The longer timeout allows for a busy machine.
        QTRY_COMPARE_WITH_TIMEOUT(HttpClient::requestsInFlight(), 0, 20000);
        // A single request: running into the limit does not start a second one.
        QCOMPARE(backend.server->count(kCatalogPath), 1);
        QCOMPARE(readCatalogFile(catalogCacheFile()), cache);
        QCOMPARE(loggedEvents(QStringLiteral("whitelist.targets.remote_ok")).size(), 0);
    }

    // The cap counts usable targets, not entries. The list has 302 entries, the first two
    // unusable, so t0 to t219 stay and t220 to t299 are dropped. Were the cap applied to raw
    // entries, the last one would be t217.
    void catalogueKeepsTheFirst220UsableTargets()
    {
        Json document = Json{{"targets", Json::array()}};
        document["targets"].push_back("not an object");
        document["targets"].push_back(Json{{"id", "no-host"}});
        for (int i = 0; i < 300; ++i)
            document["targets"].push_back(catalogTarget(QStringLiteral("t%1").arg(i), QStringLiteral("h%1").arg(i)));
        const auto catalog = WhitelistProbeTargetCatalog::fromJson(document, QStringLiteral("remote"));
        QCOMPARE(catalog.targets.size(), 220);
        QCOMPARE(catalog.targets.first().id, QStringLiteral("t0"));
        QCOMPARE(catalog.targets.last().id, QStringLiteral("t219"));
        QCOMPARE(catalog.version, QStringLiteral("unknown"));
        QCOMPARE(catalog.updatedAt, QString());
        // A version given as a number is turned into text, and a document with no "targets" member
        // is still read without failing.
        QCOMPARE(WhitelistProbeTargetCatalog::fromJson(Json{{"version", 3}, {"updated_at", nullptr}}, "cache").version,
                 QStringLiteral("3"));
    }

    // Each document holds just the members under test; the rest show the defaults: port 443, kind
    // tcp, flag false, limit 2. Id and host are missing on purpose, because the parser does not
    // refuse such a target; that is left to the validity check.
    void targetMembersAreReadStrictly_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("entry");
        QTest::addColumn<int>("limit");
        QTest::newRow("port as text") << QByteArray(R"({"port": "8443", "kind": "tls"})") << 8443 << "tls" << false << 2;
        QTest::newRow("port null") << QByteArray(R"({"port": null, "kind": "https"})") << 443 << "https" << false << 2;
        // A fraction is not cut down to 8443; the whole value is discarded and the default 443
        // used.
        QTest::newRow("port with fraction") << QByteArray(R"({"port": 8443.5})") << 443 << "tcp" << false << 2;
        QTest::newRow("kind in capitals") << QByteArray(R"({"kind": "HTTPS"})") << 443 << "tcp" << false << 2;
        // Numbers may come as text, flags may not: "true" in quotes reads as false, so a target
        // does not become an entry candidate by a loosely typed value.
        QTest::newRow("flag as text") << QByteArray(R"({"entryCandidate": "true"})") << 443 << "tcp" << false << 2;
        QTest::newRow("flag true") << QByteArray(R"({"entryCandidate": true})") << 443 << "tcp" << true << 2;
        // Zero is a value of its own and must not be mistaken for a missing member, which would
        // give 2.
        QTest::newRow("limit 0 stays") << QByteArray(R"({"resolveIpLimit": 0})") << 443 << "tcp" << false << 0;
        QTest::newRow("limit as text") << QByteArray(R"({"resolveIpLimit": "5"})") << 443 << "tcp" << false << 5;
    }
    void targetMembersAreReadStrictly()
    {
        QFETCH(QByteArray, document);
        QFETCH(int, port);
        QFETCH(QString, kind);
        QFETCH(bool, entry);
        QFETCH(int, limit);
        const WhitelistProbeTarget target = WhitelistProbeTarget::fromJson(*json::parse(document));
        QCOMPARE(target.port, port);
        QCOMPARE(whitelistProbeKindName(target.kind), kind);
        QCOMPARE(target.entryCandidate, entry);
        QCOMPARE(target.resolveIpLimit, limit);
    }

    // The input is deliberately out of order, while the output has one fixed order. Defaults are
    // written out, and the optional members without a value, here dnsHost and httpHost, are left
    // out rather than written as null.
    void targetJsonKeepsItsOrder()
    {
        const WhitelistProbeTarget target = parsedTarget(
            R"({"resolveIpLimit": 3, "path": "/p", "id": "x", "host": "h", "dnsHost": null, "tlsServerName": "n", "kind": "https"})");
        QVERIFY(!target.dnsHost);
        QCOMPARE(json::dumpCompact(target.toJson()),
                 QByteArray(R"({"id":"x","group":"","label":"","host":"h","port":443,"kind":"https","tlsServerName":"n",)"
                            R"("path":"/p","allowBadCertificate":false,"entryCandidate":false,"resolveIpProbe":false,)"
                            R"("resolveIpLimit":3})"));
        // The round trip holds because a member left out reads back as unset, just as the null
        // dnsHost did.
        QCOMPARE(WhitelistProbeTarget::fromJson(target.toJson()), target);
    }

    void validity_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QByteArray(R"({"id": "a", "host": "example.org", "port": 1})") << true;
        QTest::newRow("port 65535") << QByteArray(R"({"id": "a", "host": "h", "port": 65535})") << true;
        // 253 characters is the longest host accepted; the next row is one longer.
        QTest::newRow("host 253") << (R"({"id": "a", "host": ")" + QByteArray(253, 'h') + R"("})") << true;
        QTest::newRow("host 254") << (R"({"id": "a", "host": ")" + QByteArray(254, 'h') + R"("})") << false;
        QTest::newRow("host with a blank") << QByteArray(R"({"id": "a", "host": "a b"})") << false;
        QTest::newRow("host with a slash") << QByteArray(R"({"id": "a", "host": "a/b"})") << false;
        // The parser passes 0 on instead of putting in 443 as it does for null; with 443 this
        // target would be valid. The same goes for 65536 below.
        QTest::newRow("port 0") << QByteArray(R"({"id": "a", "host": "h", "port": 0})") << false;
        QTest::newRow("port 65536") << QByteArray(R"({"id": "a", "host": "h", "port": 65536})") << false;
        // Not empty, yet refused: an id needs at least one character that is not a blank.
        QTest::newRow("id of blanks") << QByteArray(R"({"id": "   ", "host": "h"})") << false;
        QTest::newRow("path") << QByteArray(R"({"id": "a", "host": "h", "path": "/x?y=1"})") << true;
        QTest::newRow("path without slash") << QByteArray(R"({"id": "a", "host": "h", "path": "x"})") << false;
        // A line break in the path would end the HTTP request line and turn the rest into a header
        // of its own.
        QTest::newRow("path with CR LF") << QByteArray(R"({"id": "a", "host": "h", "path": "/\r\nX-Injected: 1"})") << false;
        // A blank separates the parts of an HTTP request line, so the path would end early and the
        // rest be read as the protocol version.
        QTest::newRow("path with a blank") << QByteArray(R"({"id": "a", "host": "h", "path": "/ HTTP/1.0"})") << false;
        QTest::newRow("http host with LF") << QByteArray(R"({"id": "a", "host": "h", "httpHost": "x\nEvil: 1"})") << false;
        QTest::newRow("tls name with CR") << QByteArray(R"({"id": "a", "host": "h", "tlsServerName": "x\r"})") << false;
        QTest::newRow("dns host with a tab") << QByteArray(R"({"id": "a", "host": "h", "dnsHost": "x\ty"})") << false;
        QTest::newRow("http host with NUL") << QByteArray(R"({"id": "a", "host": "h", "httpHost": "x\u0000"})") << false;
        // DEL lies above the blank in ASCII, so a check for codes below the blank alone would let
        // it through.
        QTest::newRow("host with DEL") << QByteArray(R"({"id": "a", "host": "h\u007f"})") << false;
    }
    void validity()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, valid);
        QCOMPARE(WhitelistProbeService::_isValidTarget(WhitelistProbeTarget::fromJson(*json::parse(document))), valid);
    }

    // A run of white space becomes one blank, but the ends are not trimmed: the three characters
    // between a and b shrink to one, and the outer blanks stay.
    void shortErrors()
    {
        QCOMPARE(WhitelistProbeService::_shortError(QStringLiteral(" a\n\t b ")), QStringLiteral(" a b "));
        // The limit is 180 characters including the dots. Exactly 180 pass unchanged; 181 are cut
        // to 177 plus three dots, again 180.
        const QString exact(180, QLatin1Char('x'));
        QCOMPARE(WhitelistProbeService::_shortError(exact), exact);
        const QString cut = WhitelistProbeService::_shortError(QString(181, QLatin1Char('y')));
        QCOMPARE(cut, QString(177, QLatin1Char('y')) + QStringLiteral("..."));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included here,
// after the class, or the meta-object code would be missing at link time.
VELINOR_TEST(TstWhitelistCatalog)
#include "tst_whitelist_catalog.moc"
