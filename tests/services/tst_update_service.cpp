/*
 * Tests how a local version is weighed against a server manifest, from the bare comparison up to a
 * complete check over HTTPS. The table-driven tests for versions and manifest fields call static
 * UpdateService functions and need no server. The remaining tests set the local package info,
 * start a backend, point the endpoints at it and script a manifest, all before check() runs. The
 * outcome is then read from three places: the returned result, the shared availableUpdate() value
 * and, in the table-driven check, the logged events. Because that offer is reached without a
 * service object, it can still be read after the service that produced it is gone.
 */
#include "services/api_service.h"
#include "services/fallback_route_client.h"
#include "services/update_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_powershell.h"
#include "support/test_runner.h"
#include "support/update_fixture.h"

#include <QDir>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTemporaryDir>
#include <QTest>

namespace {

// Turns fixture text into Json. Malformed text ends the run through qFatal, so a typo in a fixture
// cannot pass for a failure of the code under test, and the dereference is reached only with a
// value.
Json parsed(const char *text)
{
    auto value = json::parse(QByteArray(text));
    if (!value)
        qFatal("bad fixture: %s", text);
    return *value;
}

// Lets an int table column express a missing number: -1 becomes nullopt, while 57 stays 57 and 0
// would remain a real value. The manifest test uses it for sizes as well as builds.
std::optional<qint64> optionalBuild(int value) { return value < 0 ? std::nullopt : std::optional<qint64>(value); }

// Runs one complete check and waits for its result. The service lives only for this call, so
// callers must set up package info, endpoints and replies beforehand and read the offer through
// the static accessor.
UpdateCheckResult check()
{
    UpdateService service(ApiService::instance());
    return awaitValue(service._checkForUpdate(nullptr));
}

} // namespace

class TestUpdateService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void versionComparison_data()
    {
        QTest::addColumn<int>("localBuild");
        QTest::addColumn<QString>("localVersion");
        QTest::addColumn<int>("serverBuild");
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("display");

        // Both texts are 1.4.2, so build 58 against 57 decides, and the display text needs a
        // suffix to tell the two apart.
        QTest::newRow("newer build only") << 57 << "1.4.2" << 58 << "1.4.2" << true << "1.4.2 (новая сборка)";
        // The server text already differs from the local one by its +58, so it is shown unchanged.
        QTest::newRow("build suffix in text") << 57 << "1.4.2" << 58 << "1.4.2+58" << true << "1.4.2+58";
        // Server build 60 has no local build to be compared with, so equal versions mean no
        // update.
        QTest::newRow("no local build") << -1 << "1.4.2" << 60 << "1.4.2" << false << "1.4.2";
        QTest::newRow("minor above") << 1 << "1.4.9" << -1 << "1.5" << true << "1.5";
        // Compared as text, 1.4.10 would sort before 1.4.9; the row passes only when the last
        // parts are compared as the numbers 10 and 9.
        QTest::newRow("numeric compare") << 1 << "1.4.9" << -1 << "1.4.10" << true << "1.4.10";
        // A missing third part counts as zero, which makes 1.4 equal to 1.4.0, and the equal
        // builds then leave nothing newer.
        QTest::newRow("short equals long") << 5 << "1.4.0" << 5 << "1.4" << false << "1.4";
        QTest::newRow("build never outweighs version") << 5 << "1.5.0" << 99 << "1.4.9" << false << "1.4.9";
        // Build 9 is above 1, yet a version text that cannot be parsed rules out an update. The
        // display function still returns that text as it is.
        QTest::newRow("four parts rejected") << 1 << "1.4.2" << 9 << "1.4.2.1" << false << "1.4.2.1";
        QTest::newRow("negative part rejected") << 1 << "1.4.2" << 9 << "1.-4" << false << "1.-4";
        QTest::newRow("local newer") << 1 << "2.0.0" << 9 << "1.9.9" << false << "1.9.9";
    }

    void versionComparison()
    {
        QFETCH(int, localBuild);
        QFETCH(QString, localVersion);
        QFETCH(int, serverBuild);
        QFETCH(QString, serverVersion);
        QFETCH(bool, available);
        QFETCH(QString, display);
        QCOMPARE(UpdateService::updateAvailableForVersions(optionalBuild(localBuild), localVersion,
                                                           optionalBuild(serverBuild), serverVersion),
                 available);
        QCOMPARE(UpdateService::_displayServerVersion(serverVersion, localVersion, optionalBuild(localBuild),
                                                      optionalBuild(serverBuild)),
                 display);
    }

    void manifestReaders_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<int>("build");
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QString>("sha");
        QTest::addColumn<int>("size");

        const QString digest(64, QLatin1Char('a'));
        // A platform entry that is present but unusable hides the general number: the result is no
        // build, not 90.
        QTest::newRow("invalid platform member wins")
            << "{\"platform_build_numbers\": {\"windows\": \"0\"}, \"build_number\": 90}" << -1 << QStringList()
            << QString() << -1;
        // Text is trimmed before conversion, and a fractional size is cut, not rounded: 1024.7
        // gives 1024.
        QTest::newRow("build number text and float size")
            << "{\"build_number\": \" 42 \", \"download_size\": {\"windows\": 1024.7}}" << 42 << QStringList()
            << QString() << 1024;
        // Of six candidates two remain. The http address, the one without a host and the number 5
        // are dropped, and the padded address equals the first fallback once trimmed, so it counts
        // as a duplicate.
        QTest::newRow("urls filtered in order")
            << "{\"downloads\": {\"windows\": \"http://cdn.example.test/a.exe\"},"
               " \"download_fallbacks\": {\"windows\": [\"https://a.example.test/x.exe\", \"https:///nohost.exe\","
               " \" https://a.example.test/x.exe \", \"https://b.example.test/y.exe\", 5]}}"
            << -1 << QStringList{"https://a.example.test/x.exe", "https://b.example.test/y.exe"} << QString() << -1;
        QTest::newRow("upper-case digest lower-cased")
            << "{\"download_sha256\": {\"windows\": \" " + digest.toUpper() + " \"}}" << -1 << QStringList()
            << digest << -1;
        // The digest has 63 characters instead of 64 and is treated as absent; a size of zero is
        // treated the same way.
        QTest::newRow("short digest dropped")
            << "{\"download_sha256\": {\"windows\": \"" + digest.left(63) + "\"}, \"download_size\": {\"windows\": 0}}"
            << -1 << QStringList() << QString() << -1;
        // An array, a string or a number where an object keyed by platform is expected must read
        // as absent and not throw.
        QTest::newRow("members of the wrong form")
            << "{\"downloads\": [\"https://a.example.test/x.exe\"], \"download_sha256\": \"x\", \"download_size\": 5}"
            << -1 << QStringList() << QString() << -1;
    }

    void manifestReaders()
    {
        QFETCH(QString, manifest);
        QFETCH(int, build);
        QFETCH(QStringList, urls);
        QFETCH(QString, sha);
        QFETCH(int, size);
        const Json value = parsed(manifest.toUtf8().constData());
        const QString kind = QStringLiteral("windows");
        QCOMPARE(UpdateService::buildNumberFor(value), optionalBuild(build));
        QCOMPARE(UpdateService::downloadUrlsFor(value, kind), urls);
        // An empty column stands for a missing digest, since the table holds plain strings.
        QCOMPARE(UpdateService::expectedSha256For(value, kind),
                 sha.isEmpty() ? std::nullopt : std::optional<QString>(sha));
        QCOMPARE(UpdateService::expectedSizeFor(value, kind), optionalBuild(size));
    }

    // Checks against the backend: the result, the logged reason and the offer.
    void checkAgainstBackend_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("reason");

        const QByteArray newer = "{\"version\": \"1.5.0\", \"build_number\": 3, \"downloads\": {\"windows_portable\":"
                                 " \"https://cdn.example.test/v.zip\"}, \"force_update\": true, \"changelog\": \"x\"}";
        QTest::newRow("newer") << newer << 200 << int(UpdateCheckResult::updateAvailable) << QString();
        QTest::newRow("same") << QByteArray("{\"version\": \"1.4.2\", \"build_number\": 57}") << 200
                              << int(UpdateCheckResult::upToDate) << QString();
        QTest::newRow("array") << QByteArray("[1, 2]") << 200 << int(UpdateCheckResult::failed)
                               << "invalid_manifest";
        QTest::newRow("four parts") << QByteArray("{\"version\": \"1.4.2.1\"}") << 200
                                    << int(UpdateCheckResult::failed) << "invalid_version";
        // Build 99 is far above the local 57 but cannot stand in for a missing version.
        QTest::newRow("no version") << QByteArray("{\"build_number\": 99}") << 200 << int(UpdateCheckResult::failed)
                                    << "invalid_version";
        // Version 1.5.0 alone would be an update, so this row shows that a wrongly typed member
        // fails the whole check instead of being ignored.
        QTest::newRow("text force flag") << QByteArray("{\"version\": \"1.5.0\", \"force_update\": \"yes\"}") << 200
                                         << int(UpdateCheckResult::failed) << "TypeError";
        QTest::newRow("number changelog") << QByteArray("{\"version\": \"1.5.0\", \"changelog\": 7}") << 200
                                          << int(UpdateCheckResult::failed) << "TypeError";
        QTest::newRow("not found") << QByteArray("{\"error\": \"nope\"}") << 404 << int(UpdateCheckResult::failed)
                                   << "HttpClientError";
    }

    void checkAgainstBackend()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(int, result);
        QFETCH(QString, reason);

        BackendTestHome home;
        // The rows are built around this local state: "same" matches 1.4.2 and 57 exactly, while
        // "newer" has the lower build 3 and wins on version alone.
        ApiService::setPackageInfoForTesting(std::make_pair(QStringLiteral("1.4.2"), QStringLiteral("57")));
        auto backend = startHttpsBackend();
        QVERIFY(backend);
        pointEndpointsAt(backend->baseUrl(), httpsUrl(QStringLiteral("127.0.0.2"), backend->port()));
        backend->script("GET", "/api/app/version", {FakeReply::text(body, "application/json", status)});

        // A previous offer stays after a failed check and goes after an up-to-date one.
        const AvailableUpdateInfo previous{QStringLiteral("9.9.9"), {}, true, std::nullopt, std::nullopt};
        // Seeded with a version no manifest here contains, so a kept, replaced or cleared offer
        // can be told apart below.
        UpdateService::availableUpdate() = previous;

        QCOMPARE(int(check()), result);
        const RecordedRequest request = backend->requests("/api/app/version").first();
        QCOMPARE(request.query.queryItemValue("platform"), QStringLiteral("windows"));

        const auto offer = UpdateService::availableUpdate().value();
        if (result == int(UpdateCheckResult::updateAvailable)) {
            QVERIFY(offer);
            QCOMPARE(offer->displayVersion, QStringLiteral("1.5.0"));
            QVERIFY(offer->portable); // no uninstaller next to the test executable
            QCOMPARE(offer->downloadUrls, QStringList{"https://cdn.example.test/v.zip"});
            const Json event = loggedEvents("update.check.result").last();
            QCOMPARE(event["data"]["result"], Json("update_available"));
            QCOMPARE(event["data"]["serverBuild"], Json(3));
            QCOMPARE(event["data"]["localBuild"], Json(57));
        } else if (result == int(UpdateCheckResult::upToDate)) {
            QVERIFY(!offer);
            QCOMPARE(loggedEvents("update.check.result").last()["data"]["result"], Json("up_to_date"));
        } else {
            // The whole offer is compared, so a failed check may not alter even one of the
            // compared fields.
            QCOMPARE(offer, std::optional<AvailableUpdateInfo>(previous));
            const Json event = loggedEvents("update.check.failed").last();
            QCOMPARE(event["data"]["platform"], Json("windows"));
            QCOMPARE(QString::fromStdString(event["data"]["reason"].get<std::string>()), reason);
        }
    }

    // The installed copy (an uninstaller beside the executable) gets the installer kind.
    void installedCopyGetsInstaller()
    {
        BackendTestHome home;
        ApiService::setPackageInfoForTesting(std::make_pair(QStringLiteral("1.0.0"), QStringLiteral("1")));
        QTemporaryDir exeDir;
        // An empty file is enough, because the test depends on its presence and not on its
        // contents.
        QFile uninstaller(exeDir.filePath("unins000.exe"));
        QVERIFY(uninstaller.open(QIODevice::WriteOnly));
        uninstaller.close();
        UpdateService::setExecutableDirForTesting(exeDir.path());
        auto backend = startHttpsBackend();
        QVERIFY(backend);
        pointEndpointsAt(backend->baseUrl(), httpsUrl(QStringLiteral("127.0.0.2"), backend->port()));
        // The manifest is built from these 1000 bytes, which is where the digest and size expected
        // below come from.
        const QByteArray file = FakeUpdate::payload(1000);
        backend->script("GET", "/api/app/version",
                        {FakeReply::json(FakeUpdate::manifest("1.0.1", "https://localhost/x.exe", file))});
        QCOMPARE(check(), UpdateCheckResult::updateAvailable);
        const auto offer = UpdateService::availableUpdate().value();
        QVERIFY(offer && !offer->portable);
        QCOMPARE(offer->expectedSha256, std::optional<QString>(FakeUpdate::sha256Hex(file)));
        QCOMPARE(offer->expectedSize, std::optional<qint64>(1000));
    }

    // Primary host unreachable: the manifest comes through the route chain.
    void manifestThroughRouteChain()
    {
        BackendTestHome home;
        ApiService::setPackageInfoForTesting(std::make_pair(QStringLiteral("1.0.0"), QStringLiteral("1")));
        auto backend = startHttpsBackend();
        QVERIFY(backend);
        const quint16 deadPort = freeLoopbackPort();
        pointEndpointsAt(httpsUrl(QStringLiteral("localhost"), deadPort), httpsUrl(QStringLiteral("127.0.0.2"), backend->port()));
        // A version by itself is enough for an update result: 1.0.2 is above 1.0.0, and no build
        // or download is given.
        backend->script("GET", "/api/app/version", {FakeReply::json(parsed("{\"version\": \"1.0.2\"}"))});
        QCOMPARE(check(), UpdateCheckResult::updateAvailable);
        // The local address of the recorded request proves which route was used; the result alone
        // would not show it.
        QCOMPARE(backend->requests("/api/app/version").first().localAddress, QHostAddress("127.0.0.2"));
    }
};

VELINOR_TEST(TestUpdateService)
#include "tst_update_service.moc"
