/*
 * Tests how diagnostic reports are uploaded, from a single HTTP request up to the queue that keeps
 * failed uploads for later. Tests script the replies of a local fake server, start an upload, then
 * compare the requests received, the events logged and the queue left in storage. Some drive
 * ApiService directly, the others go through the DiagnosticUploadService singleton, which adds
 * cooldowns, shared runs, a smaller emergency report and the queue. A reply has to be scripted
 * before the upload that will meet it. Automatic uploads are not awaited, so their tests poll the
 * log for the closing event before looking at anything else.
 */
#include "core/app_paths.h"
#include "core/clock.h"
#include "platform/preference_store.h"
#include "services/api_service.h"
#include "services/diagnostic_log_service.h"
#include "services/diagnostic_upload_service.h"
#include "services/fallback_route_client.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QRegularExpression>
#include <QTest>

namespace {

// Built from the service's own constant, so the tests read and overwrite the very entry the
// service loads.
const QString kQueueKey = QString::fromLatin1(DiagnosticUploadService::kPendingKey);

// Uploads name a fixed application version.
struct Backend : RoutedBackend {
    // Version and build number are set apart here and come back joined by a plus sign in the form
    // field, as 1.4.0+27.
    Backend() { ApiService::setPackageInfoForTesting(std::make_pair(QStringLiteral("1.4.0"), QStringLiteral("27"))); }
};

using UploadHome = BackendTestHome;

// Writes a real report into the exports folder and returns its path.
QString exportReport() { return awaitTask(DiagnosticLogService::instance().exportReport(50, std::nullopt)); }

// Finds the file name in the multipart header of the part called "report". A body without such a
// part gives an empty name, which then fails the comparison in the calling test.
QByteArray reportFileName(const RecordedRequest &request)
{
    static const QRegularExpression name(QStringLiteral("name=\"report\"; filename=\"([^\"]+)\""));
    return name.match(QString::fromUtf8(request.body)).captured(1).toUtf8();
}

// Builds a queue entry in its stored form, so a test can plant entries without going through the
// service's own checks.
Json entry(const QString &kind, const QString &path, const QString &reason, qint64 ageSeconds)
{
    // The clock counts microseconds, so an age of 10 seconds goes back 10,000,000. The 64-bit type
    // matters: 25 hours are 90,000 seconds, or 90,000,000,000 microseconds, more than 32 bits
    // hold.
    const qint64 created = Clock::nowMicros() - ageSeconds * 1'000'000;
    return Json{{"kind", kind.toStdString()},
                {"filePath", path.toStdString()},
                {"reason", reason.toStdString()},
                {"createdAt", Clock::isoLocal(created).toStdString()}};
}

// Goes through the loader, so it lists only entries that pass its checks, in the loader's order.
// Calling it can also rewrite the stored queue, because loading drops bad entries.
QStringList queuedKinds()
{
    QStringList kinds;
    for (const auto &e : DiagnosticUploadService::instance()._loadPendingUploads())
        kinds << e.kind;
    return kinds;
}

} // namespace

// Tests that touch storage create the UploadHome before the Backend. Locals are destroyed in
// reverse, so the server goes away while the home still exists.
class TstDiagnosticUpload : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A 503 on the first attempt leads to one more attempt over the fallback route, and both must
    // look like the same upload to the server.
    void reportFieldsAndRequestIdSurviveLegacyRetry()
    {
        UploadHome home;
        Backend backend;
        QVERIFY(backend.server);
        backend.server->script("POST", "/api/diagnostics",
                               {FakeReply::error(503, "unavailable"), FakeReply::json({{"id", 42}, {"size", 9}})});
        const QString report = exportReport();

        ApiService api;
        const Json reply = awaitTask(api.uploadDiagnostics(report));
        // The id 42 appears only in the second scripted reply, so getting it back shows that the
        // caller receives the retry's result and not the first error.
        QCOMPARE(reply["id"], Json(42));

        const auto sent = backend.server->requests("/api/diagnostics");
        QCOMPARE(sent.size(), 2);
        // Taken from the first request and compared with both in the loop, so a retry that made a
        // new id would fail.
        const QByteArray id = sent[0].header("X-Request-ID");
        QVERIFY(QRegularExpression(QStringLiteral("^diag-[0-9a-z]+-[0-9a-z]+$")).match(QString::fromLatin1(id)).hasMatch());
        for (const auto &request : sent) {
            QCOMPARE(request.header("X-Request-ID"), id);
            // The same value serves as idempotency key, which lets a server recognise the second
            // attempt as a repeat instead of storing the report twice.
            QCOMPARE(request.header("Idempotency-Key"), id);
            QVERIFY(request.header("Content-Type").startsWith("multipart/form-data; boundary="));
            QVERIFY(request.body.contains("name=\"platform\"\r\n\r\nwindows\r\n"));
            QVERIFY(request.body.contains("name=\"app_version\"\r\n\r\n1.4.0+27\r\n"));
            QCOMPARE(reportFileName(request), QFileInfo(report).fileName().toUtf8());
            QVERIFY(request.body.contains("VELINOR DIAGNOSTIC REPORT"));
        }
        // Two requests but one failure event: only the 503 counts as a failure, and the retry that
        // worked adds none.
        QCOMPARE(loggedEventNames("diagnostics.upload.http_failure").size(), 1);
        const auto fallback = loggedEvents("api.upload_diagnostics.standard_https_fallback_attempt");
        QCOMPARE(fallback.size(), 1);
        QCOMPARE(fallback[0]["data"]["operation"], Json("api.upload_diagnostics"));
        QCOMPARE(fallback[0]["data"]["statusCode"], Json(503));

        // A second upload has its own id.
        awaitTask(api.uploadDiagnostics(report));
        QVERIFY(backend.server->requests("/api/diagnostics").last().header("X-Request-ID") != id);
    }

    // Statuses that must not start the fallback attempt, unlike the 503 above. The last column is
    // the error code expected in the log: three codes pass through unchanged, while "forbidden" is
    // logged as "unclassified".
    void statusesThatEndTheUpload_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QString>("logged");
        // Values must follow the column order and types. The code is wrapped in QByteArray because
        // Qt Test stores a bare literal as a QString, which suits the last column but not the
        // second.
        QTest::newRow("400") << 400 << QByteArray("invalid_diagnostics_upload") << "invalid_diagnostics_upload";
        QTest::newRow("403") << 403 << QByteArray("forbidden") << "unclassified";
        QTest::newRow("413") << 413 << QByteArray("diagnostics_too_large") << "diagnostics_too_large";
        QTest::newRow("500") << 500 << QByteArray("diagnostics_save_failed") << "diagnostics_save_failed";
    }
    void statusesThatEndTheUpload()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, code);
        QFETCH(QString, logged);
        UploadHome home;
        Backend backend;
        backend.server->script("POST", "/api/diagnostics", {FakeReply::error(status, code)});
        ApiService api;
        // Without this flag an upload that wrongly succeeded would skip the catch block, and its
        // checks with it.
        bool failed = false;
        try {
            awaitTask(api.uploadDiagnostics(exportReport()));
        } catch (const HttpClientError &error) {
            failed = true;
            QCOMPARE(error.statusCode(), std::optional<int>(status));
            // The space before the number makes the status stand as its own word, so the same
            // digits inside a longer number would not satisfy the check.
            QVERIFY(QString::fromUtf8(error.what()).contains(QStringLiteral(" %1").arg(status)));
        }
        QVERIFY(failed);
        // One request in total shows that the upload ended at the first reply.
        QCOMPARE(backend.server->count("/api/diagnostics"), 1);
        const auto events = loggedEvents("diagnostics.upload.http_failure");
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0]["data"]["errorCode"], Json(logged.toStdString()));
        QVERIFY(loggedEvents("api.upload_diagnostics.standard_https_fallback_attempt").isEmpty());
    }

    // The server answers with valid JSON, but a list where the client expects an object. That must
    // surface as an error and not as an odd result.
    void unexpectedReplyShape()
    {
        UploadHome home;
        Backend backend;
        backend.server->script("POST", "/api/diagnostics", {FakeReply::json(Json::array({1, 2}))});
        ApiService api;
        const auto outcome = awaitOutcome(api.uploadDiagnostics(exportReport()));
        QVERIFY(outcome.failed());
        QCOMPARE(errorText(outcome.error), QStringLiteral("Unexpected diagnostics response"));
    }

    // A 413 reply to an automatic upload is answered with one much shorter report. When that one
    // is accepted, the whole upload counts as a success: no failure event and nothing queued.
    void tooLargeAutomaticUploadSendsOneEmergencyReport()
    {
        UploadHome home;
        Backend backend;
        // The padding alone makes 3000 times 300, or 900,000 bytes of log, enough that the first
        // report has to be compacted, as checked near the end.
        for (int i = 0; i < 3000; ++i)
            DiagnosticLogService::instance().log(QStringLiteral("vpn.tick"), Json{{"i", i}, {"pad", std::string(300, 'x')}});
        backend.server->script("POST", "/api/diagnostics",
                               {FakeReply::error(413, "diagnostics_too_large"), FakeReply::json({{"id", "e1"}, {"size", 1}})});

        DiagnosticUploadService::instance().uploadAutoSnapshot(QStringLiteral("connect_exception"),
                                                               Json{{"serverTag", "VLESS_WS"}}, 1400);
        // The call above is not awaited. This macro keeps the event loop running until the closing
        // event is logged, so the requests can be read afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventNames("diagnostics.auto_upload.emergency_success").size(), 1, 15000);
        const auto sent = backend.server->requests("/api/diagnostics");
        QCOMPARE(sent.size(), 2);
        // The limit applies to the report, while the body also holds the multipart boundaries,
        // part headers and other fields. The extra 2048 bytes leave room for those.
        QVERIFY(sent[0].body.size() <= DiagnosticUploadService::kAutoMaxBytes + 2048);
        QVERIFY(sent[1].body.size() <= DiagnosticUploadService::kEmergencyMaxBytes + 2048);
        const auto requested = loggedEvents("diagnostics.auto_upload.emergency_requested");
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested[0]["data"]["logTailLines"], Json(80));
        QCOMPARE(requested[0]["data"]["maxReportBytes"], Json(430080));
        // The emergency report quotes at most 80 log lines.
        const QByteArray emergency = sent[1].body;
        QVERIFY(emergency.count("\"event\":\"vpn.tick\"") <= 80);
        // The lower bound guards against an emergency report with hardly any log in it. It stays
        // below 80 because the upload logs events of its own after the ticks, and these take up
        // some of the quoted lines.
        QVERIFY(emergency.count("\"event\":\"vpn.tick\"") >= 40);
        QCOMPARE(loggedEvents("diagnostics.auto_upload.compacted").size(), 1);
        QVERIFY(loggedEvents("diagnostics.auto_upload.failed").isEmpty());
        QVERIFY(queuedKinds().isEmpty());
    }

    // With the clock frozen, the moments are exact: "a" is uploaded at 0 seconds, "b" is refused
    // at 30 and "a" again at 200.
    void cooldowns()
    {
        UploadHome home;
        Backend backend;
        Clock::freezeForTesting();  // the seconds since the last upload are the test's own
        backend.server->script("POST", "/api/diagnostics", {FakeReply::json({{"id", 1}, {"size", 1}})});
        auto &service = DiagnosticUploadService::instance();
        service.uploadAutoSnapshot(QStringLiteral("a"), Json::object(), 200);
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventNames("diagnostics.auto_upload.success").size(), 1, 10000);
        // A report from a nearly empty log fits as it is, so compacting must not happen.
        QVERIFY(loggedEvents("diagnostics.auto_upload.compacted").isEmpty());

        Clock::advanceForTesting(std::chrono::seconds(30));
        service.uploadAutoSnapshot(QStringLiteral("b"));
        // Read straight after the call with no polling, so this also requires the skip to be
        // decided and logged before uploadAutoSnapshot returns.
        auto skipped = loggedEvents("diagnostics.auto_upload.skipped");
        QCOMPARE(skipped.size(), 1);
        // "b" was never uploaded before, so only the pause shared by all reasons can stop it.
        QCOMPARE(skipped[0]["data"]["cause"], Json("global_cooldown"));
        QCOMPARE(skipped[0]["data"]["secondsSinceLast"], Json(30));

        // 30 and 170 seconds make the 200 expected below, counted from the upload of "a". The
        // refused "b" in between does not restart the count.
        Clock::advanceForTesting(std::chrono::seconds(170));
        service.uploadAutoSnapshot(QStringLiteral("a"));
        skipped = loggedEvents("diagnostics.auto_upload.skipped");
        QCOMPARE(skipped.size(), 2);
        QCOMPARE(skipped[1]["data"]["cause"], Json("reason_cooldown"));
        QCOMPARE(skipped[1]["data"]["secondsSinceLast"], Json(200));
    }

    // Follows two reports through the queue: both fail and are stored, a first flush fails and
    // changes nothing, a second one sends them and empties the queue.
    void failedManualUploadIsQueuedAndFlushedManualFirst()
    {
        UploadHome home;
        Backend backend;
        Clock::setDelayScaleForTesting(1000); // keep automatic retries out of the way
        auto &service = DiagnosticUploadService::instance();

        // A failed manual upload is kept and reported as queued.
        backend.server->script("POST", "/api/diagnostics", {FakeReply::error(500, "diagnostics_save_failed")});
        const auto manual = awaitOutcome(service.uploadManual());
        QVERIFY(manual.failed());
        bool queued = false;
        // The outcome holds only an exception pointer, so it is thrown again to test its type.
        // Callers tell "kept for later" from a plain failure by that type.
        try {
            std::rethrow_exception(manual.error);
        } catch (const DiagnosticUploadQueuedException &error) {
            queued = true;
            QVERIFY(QString::fromUtf8(error.what()).startsWith(QStringLiteral("Diagnostic upload queued: ")));
        }
        QVERIFY(queued);

        // An automatic upload that fails with a network-like error is kept too.
        Clock::advanceForTesting(std::chrono::seconds(1));
        backend.server->script("POST", "/api/diagnostics", {FakeReply::error(502, "bad_gateway")});
        service.uploadAutoSnapshot(QStringLiteral("connect_exception"));
        QTRY_COMPARE_WITH_TIMEOUT(loggedEventNames("diagnostics.auto_upload.failed").size(), 1, 15000);
        // Prints the logged failure when the queue is not as expected. Reading element 0 is valid
        // because the wait above has already seen one such event.
        QVERIFY2(queuedKinds() == (QStringList{"manual", "auto"}),
                 loggedEvents("diagnostics.auto_upload.failed")[0].dump().c_str());
        const auto stored = service._loadPendingUploads();
        // The names are noted now, because the queue is empty by the time the last requests are
        // compared with them.
        const QByteArray manualName = QFileInfo(stored[0].filePath).fileName().toUtf8();
        const QByteArray autoName = QFileInfo(stored[1].filePath).fileName().toUtf8();

        // A flush stops at the first failure; the entries stay.
        backend.server->clearRequests();
        backend.server->script("POST", "/api/diagnostics", {FakeReply::error(500, "diagnostics_save_failed")});
        awaitTask(service.flushPendingUploadsAfterReadiness());
        // With two entries stored, a single request shows that the automatic report was not tried
        // after the manual one failed.
        QCOMPARE(backend.server->count("/api/diagnostics"), 1);
        QCOMPARE(reportFileName(backend.server->requests("/api/diagnostics")[0]), manualName);
        QCOMPARE(queuedKinds(), (QStringList{"manual", "auto"}));

        // Then the manual entry goes before the automatic one and the queue empties.
        backend.server->clearRequests();
        // This one scripted reply has to serve both uploads of the flush.
        backend.server->script("POST", "/api/diagnostics", {FakeReply::json({{"id", "q"}, {"size", 1}})});
        awaitTask(service.flushPendingUploadsAfterReadiness());
        const auto sent = backend.server->requests("/api/diagnostics");
        QCOMPARE(sent.size(), 2);
        QCOMPARE(reportFileName(sent[0]), manualName);
        QCOMPARE(reportFileName(sent[1]), autoName);
        // An emptied queue removes its key and does not leave an empty list in storage.
        QVERIFY(!StorageService::read(kQueueKey));
        // Report files are never deleted.
        QVERIFY(QFileInfo::exists(stored[0].filePath));
    }

    // An export that fails (a file stands where the exports folder should be)
    // reaches every caller with its own error; nothing is sent or kept.
    void failedExportReachesTheCaller()
    {
        UploadHome home;
        Backend backend;
        const QString exports = DiagnosticLogService::instance().exportsDirectory();
        // Makes only the parent folder, so that the name of the exports folder itself is still
        // free for the blocking file.
        QVERIFY(QDir().mkpath(QFileInfo(exports).absolutePath()));
        QFile blocker(exports);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto &service = DiagnosticUploadService::instance();
        // The coroutine takes the service as a parameter and captures nothing. Parameters are kept
        // in the coroutine's own frame, while captures live in the lambda object and are lost if
        // that goes first.
        auto both = [](DiagnosticUploadService &service) -> QCoro::Task<QList<Outcome<Json>>> {
            // Both uploads are started before either is awaited, so the second can join the first.
            // The wrapper turns an exception into an outcome; otherwise the first failure would
            // leave the coroutine before the second result was read.
            auto first = catching(service.uploadManual());
            auto second = catching(service.uploadManual());
            QList<Outcome<Json>> outcomes;
            outcomes << co_await std::move(first);
            outcomes << co_await std::move(second);
            co_return outcomes;
        };
        const QList<Outcome<Json>> outcomes = awaitTask(both(service));
        for (const Outcome<Json> &outcome : outcomes) {
            QVERIFY(outcome.failed());
            const QString text = errorText(outcome.error);
            QCOMPARE(text, QStringLiteral("cannot create the diagnostics exports folder"));
            // The queued exception would promise a later retry, but without a report file there is
            // nothing to send again. Here the flag must stay false, and any other exception type
            // is accepted because the text was compared above.
            bool queued = false;
            try {
                std::rethrow_exception(outcome.error);
            } catch (const DiagnosticUploadQueuedException &) {
                queued = true;
            } catch (...) {
            }
            QVERIFY(!queued);
        }
        QCOMPARE(backend.server->count("/api/diagnostics"), 0);
        QVERIFY(queuedKinds().isEmpty());
        QVERIFY(QFileInfo(exports).isFile()); // left as it was

        // The next upload starts afresh once the folder can be made.
        QVERIFY(QFile::remove(exports));
        backend.server->script("POST", "/api/diagnostics", {FakeReply::json({{"id", "after"}, {"size", 1}})});
        // Fails if the service holds on to the finished run and hands its old error to later
        // callers.
        QCOMPARE(awaitTask(service.uploadManual())["id"], Json("after"));
    }

    // A manual upload requested while another is running joins it and gets the same reply, with no
    // second report or request.
    void concurrentManualUploadsShareOneRun()
    {
        UploadHome home;
        Backend backend;
        FakeReply slow = FakeReply::json({{"id", "m1"}, {"size", 3}});
        // The delay keeps the first upload unfinished while the second is requested.
        slow.delay = std::chrono::milliseconds(200);
        backend.server->script("POST", "/api/diagnostics", {slow});
        auto &service = DiagnosticUploadService::instance();
        auto both = [](DiagnosticUploadService &service) -> QCoro::Task<QList<Json>> {
            auto first = service.uploadManual(900);
            // The different argument has no effect of its own, since this call joins the run
            // already started with 900.
            auto second = service.uploadManual(10);
            QList<Json> replies;
            replies << co_await std::move(first);
            replies << co_await std::move(second);
            co_return replies;
        };
        const QList<Json> replies = awaitTask(both(service));
        QCOMPARE(replies[0]["id"], Json("m1"));
        QCOMPARE(replies[1], replies[0]);
        QCOMPARE(backend.server->count("/api/diagnostics"), 1);
        QCOMPARE(loggedEventNames("diagnostics.upload.requested").size(), 1);
    }

    // Loading must accept only recent, well-formed entries whose file really is a report in the
    // exports folder. Each planted file breaks one part of that rule, and each exists on disk, so
    // none is dropped merely for being missing.
    void queueKeepsOnlyExportsAndDropsBadEntries()
    {
        UploadHome home;
        auto &service = DiagnosticUploadService::instance();
        const QString good = exportReport();
        // A proper report name in the wrong folder.
        const QString outside = AppPaths::join(home.root(), QStringLiteral("velinor-diagnostics-2026-01-01T00-00-00-000.txt"));
        QFile(outside).open(QIODevice::WriteOnly);
        const QString exportsDir = DiagnosticLogService::instance().exportsDirectory();
        // The right folder, but not a report name.
        const QString otherName = AppPaths::join(exportsDir, QStringLiteral("notes.txt"));
        QFile(otherName).open(QIODevice::WriteOnly);
        const QString link = AppPaths::join(exportsDir, QStringLiteral("velinor-diagnostics-2026-01-01T00-00-00-001.txt"));
        // Name and folder both look right, yet the link leads to the file outside, so checking the
        // path text alone would let it in.
        QVERIFY(QFile::link(outside, link));
        // The text begins with the exports folder, but the ".." step leads to its parent. A plain
        // prefix comparison would accept it.
        const QString sneaky = exportsDir + QStringLiteral("/../velinor-diagnostics-2026-01-01T00-00-00-002.txt");
        QFile(sneaky).open(QIODevice::WriteOnly);

        // Three entries point to the good report, so the file cannot be what decides between them:
        // one is 25 hours old, one has an unknown kind, and only the last, 10 seconds old, may
        // stay. The entry with a number as its path checks that a wrong type is dropped without
        // spoiling the rest of the list.
        Json queue = Json::array({entry("manual", outside, "manual", 10), entry("auto", otherName, "x", 10),
                                  entry("auto", link, "x", 10), entry("auto", sneaky, "x", 10),
                                  entry("auto", good, "x", 25 * 3600), entry("bogus", good, "x", 10),
                                  Json{{"kind", "manual"}, {"filePath", 7}, {"reason", "manual"}, {"createdAt", "x"}},
                                  entry("manual", good, "manual", 10)});
        StorageService::write(kQueueKey, QString::fromUtf8(json::dumpCompact(queue)));
        const auto kept = service._loadPendingUploads();
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept[0].filePath, good);
        // The stored text was rewritten without the dropped entries.
        QCOMPARE(json::parse(QByteArrayView(StorageService::read(kQueueKey)->toUtf8()))->size(), size_t(1));
        // Queueing a file outside the exports folder keeps nothing.
        QVERIFY(!service._queuePendingUpload(outside, QStringLiteral("auto"), QStringLiteral("x")));

        // Not JSON: the key goes; JSON that is not a list: the key stays.
        StorageService::write(kQueueKey, QStringLiteral("{broken"));
        QVERIFY(service._loadPendingUploads().isEmpty());
        QVERIFY(!StorageService::read(kQueueKey));
        StorageService::write(kQueueKey, QStringLiteral("{\"kind\":\"manual\"}"));
        QVERIFY(service._loadPendingUploads().isEmpty());
        QVERIFY(StorageService::read(kQueueKey));

        // A second entry of one kind replaces the first.
        QVERIFY(service._queuePendingUpload(good, QStringLiteral("manual"), QStringLiteral("manual")));
        const QString second = exportReport();
        QVERIFY(service._queuePendingUpload(second, QStringLiteral("manual"), QStringLiteral("manual")));
        const auto now = service._loadPendingUploads();
        QCOMPARE(now.size(), 1);
        QCOMPARE(now[0].filePath, second);

        // Clearing removes the key even though a valid entry is still waiting.
        awaitTask(service.clearPendingUploads());
        QVERIFY(!StorageService::read(kQueueKey));
    }

    // The two answers are independent. A 413 status is too large and not retryable, while the
    // words "Payload Too Large" without a status are both.
    void errorClasses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("tooLarge");
        QTest::addColumn<bool>("retryable");
        QTest::newRow("413 status") << "HTTP request failed: badResponse (status 413)" << true << false;
        QTest::newRow("payload words") << "Payload Too Large" << true << true;
        QTest::newRow("401 status") << "HTTP request failed: badResponse (status 401)" << false << false;
        QTest::newRow("timeout") << "HTTP request failed: connectionTimeout" << false << true;
        QTest::newRow("forbidden word") << "Forbidden by policy" << false << false;
        // The request's URL is in the text: its port's digits are no status.
        QTest::newRow("bad gateway on port 41355")
            << "Error transferring https://127.0.0.1:41355/api/diagnostics - server replied: Bad Gateway" << false << true;
        // The digits 413 end this port number, while they begin the one above. Both positions are
        // covered because a search that checks only one side of the digits would still take one of
        // them for a status.
        QTest::newRow("bad gateway on port 50413")
            << "Error transferring https://127.0.0.1:50413/api/diagnostics - server replied: Bad Gateway" << false << true;
    }
    void errorClasses()
    {
        QFETCH(QString, text);
        QFETCH(bool, tooLarge);
        QFETCH(bool, retryable);
        // Both functions are static and work on the text alone, so this test needs neither a home
        // nor a server.
        QCOMPARE(DiagnosticUploadService::_isTooLargeError(text), tooLarge);
        QCOMPARE(DiagnosticUploadService::_isRetryableUploadError(text), retryable);
    }
};

// The class is defined in a .cpp file, so the code moc generates for Q_OBJECT is included here,
// after the full class definition it depends on.
VELINOR_TEST_GUILESS(TstDiagnosticUpload)
#include "tst_diagnostic_upload.moc"
