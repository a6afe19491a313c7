/*
 * Drives the shared UpdateTransfer object against local servers and then examines its published
 * progress, the download directory, the recorded PowerShell calls and the exit callbacks. The
 * first activate() for an update downloads and verifies the file; a second one, once the phase is
 * ready, starts the installer or opens the portable archive, while after a failure it downloads
 * anew. UpdateSite supplies the servers and a manifest that matches the served file, and a test
 * then spoils one part of it. The transfer and the clock scale are shared by all tests, so a test
 * that transfers creates its BackendTestHome first and cleanup() restores the clock.
 */
#include "core/async_tasks.h"
#include "core/clock.h"
#include "services/fallback_route_client.h"
#include "services/update_service.h"
#include "services/update_transfer.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_powershell.h"
#include "support/test_runner.h"
#include "support/update_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <sys/stat.h>

namespace {

// QDir::System is what makes QDir list FIFOs and dangling links on Unix, and QDir::Hidden adds dot
// files. An empty result therefore also rules out partial files and odd entries, not just a
// finished download.
QStringList downloadedFiles()
{
    return QDir(UpdateTransfer::downloadDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// A backend on 127.0.0.1 and 127.0.0.2 and, as the primary host, a server on
// localhost that accepts connections and never answers.
struct UpdateSite {
    std::unique_ptr<FakeBackend> backend = startHttpsBackend();
    SilentServer silentPrimary;
    // Members are initialised in declaration order, so silentPrimary has to stay above this line,
    // whose initialiser already calls listenOn() on it.
    quint16 primaryPort = silentPrimary.listenOn(QHostAddress(QStringLiteral("127.0.0.1")));
    // The same bytes are served by the backend and hashed in update(), which is why an unaltered
    // manifest passes verification.
    QByteArray file = FakeUpdate::payload();

    UpdateSite()
    {
        // The legacy and CDN forms lead to the silent server too.
        pointEndpointsAt(httpsUrl(QStringLiteral("localhost"), primaryPort),
                         httpsUrl(QStringLiteral("127.0.0.2"), backend->port()));
        FakeUpdate::serveFiles(*backend, file);
    }

    // An address on the backend itself (not the primary host).
    QString direct(const QString &path) const
    {
        // The host name is localhost here as well as in onPrimary(); only the port decides whether
        // a request reaches the answering backend or the silent server.
        return backend->baseUrl(QStringLiteral("localhost")).toString() + path;
    }
    // An address on the primary host.
    QString onPrimary(const QString &path) const
    {
        return httpsUrl(QStringLiteral("localhost"), primaryPort).toString() + path;
    }

    // Digest and size are computed from the served file, so the result is valid as it stands. The
    // portable flag selects what a later activation does with the file: open an archive instead of
    // starting an installer.
    AvailableUpdateInfo update(QStringList urls, bool portable = false) const
    {
        return AvailableUpdateInfo{QStringLiteral("1.0.1"), urls, portable, FakeUpdate::sha256Hex(file),
                                   qint64(file.size())};
    }
};

// Returns a snapshot of the current value, so it has to be called again after each activate() to
// see the new phase or message.
UpdateProgress progress() { return UpdateTransfer::instance().progress().value(); }

// A plain HTTP server that answers every request with a 200 and `bytes` bytes
// of body, then keeps the connection open without ending the body, or ends
// the body by closing the connection.
class OverflowingServer : public QTcpServer {
public:
    explicit OverflowingServer(qint64 bytes, bool closeWhenSent = false) : _bytes(bytes)
    {
        connect(this, &QTcpServer::newConnection, this, [this, closeWhenSent] {
            // One newConnection signal may stand for several waiting connections, so the loop runs
            // until nextPendingConnection() returns null.
            while (QTcpSocket *socket = nextPendingConnection()) {
                // The socket is the context object of this connection, so the handler goes away
                // together with the socket.
                connect(socket, &QTcpSocket::readyRead, socket, [socket, this, closeWhenSent] {
                    socket->readAll();
                    // The header names no Content-Length, so the client learns no total in advance
                    // and the body lasts until the connection closes. Without a close, only a
                    // limit on the client's side can end the download.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                  + QByteArray(closeWhenSent ? "Connection: close\r\n" : "") + "\r\n");
                    // The body is a run of 'x', which lets a test compute the matching digest from
                    // the length alone.
                    socket->write(QByteArray(_bytes, 'x'));
                    // disconnectFromHost() first sends what is still buffered and then closes, so
                    // the client gets the whole body; abort() would throw the rest away.
                    if (closeWhenSent)
                        socket->disconnectFromHost();
                });
            }
        });
        // No port is given, so the system picks a free one and url() reads it back. A failed
        // listen() is not reported here; callers check isListening().
        listen(QHostAddress(QStringLiteral("127.0.0.1")));
    }
    // The address is plain http. The transfer takes it when the manifest itself lists it, as the
    // row at the ceiling shows, while a redirect from https to http makes a download fail.
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/big.bin").arg(serverPort()); }

private:
    qint64 _bytes;
};

struct ExitRecorder {
    QStringList calls;
    // Both callbacks capture this, so the recorder must stay in place and outlive the activate()
    // calls that may reach the exit step. The window operation is passed first and the tray
    // operation second, which is not the order in which they run.
    ExitRecorder()
    {
        UpdateTransfer::setExitOperations(
            [this]() -> QCoro::Task<> {
                calls << QStringLiteral("window");
                co_return;
            },
            [this]() -> QCoro::Task<> {
                calls << QStringLiteral("tray");
                // The exception shows that a failing tray step does not keep the window step from
                // running. The co_return below is never reached, but it makes the lambda a
                // coroutine, so the exception travels in the task instead of leaving the call
                // directly.
                throw std::runtime_error("tray already gone");
                co_return;
            });
    }
};

} // namespace

class TestUpdateTransfer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test function and each data row, also when a failed check returned early, so
    // a delay scale never leaks into the next one.
    void cleanup() { Clock::resetForTesting(); }

    // The columns are plain numbers, so -1 under expected or fraction stands for an absent value,
    // which the test turns into std::nullopt.
    void progressOfDownload_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<double>("fraction");
        // A positive reported total is used by itself: 50 / 200 = 0.25.
        QTest::newRow("reported total") << 50LL << 200LL << -1LL << 0.25;
        // A total of -1 counts as unreported, so the manifest size takes its place: 50 / 100 =
        // 0.5.
        QTest::newRow("expected size instead") << 50LL << -1LL << 100LL << 0.5;
        // A total of 0 is unreported too. The quotient 300 / 100 = 3 is limited to 1.0, while
        // receivedBytes still shows the full 300.
        QTest::newRow("clamped") << 300LL << 0LL << 100LL << 1.0;
        QTest::newRow("unknown") << 50LL << 0LL << -1LL << -1.0;
    }

    void progressOfDownload()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(qint64, expected);
        QFETCH(double, fraction);
        const UpdateProgress p = UpdateProgress::download(
            received, total, expected < 0 ? std::nullopt : std::optional<qint64>(expected));
        QCOMPARE(p.phase, UpdatePhase::downloading);
        QCOMPARE(p.receivedBytes, received);
        QCOMPARE(p.fraction, fraction < 0 ? std::nullopt : std::optional<double>(fraction));
    }

    // The primary host times out, the fixed-IP route delivers; the next
    // activation starts the installer elevated, with its path only in the
    // environment, and the client gives way.
    void downloadVerifyAndInstall()
    {
        BackendTestHome home;
        Clock::setDelayScaleForTesting(0.1); // the silent host ends at its limit; the route that answers has seconds
        FakePowerShell powershell;
        // The line break after the number belongs to the case: the output must still be read as a
        // process id.
        powershell.answer(QStringLiteral("4242\r\n"));
        UpdateSite site;
        QVERIFY(site.backend && site.primaryPort);
        ExitRecorder exit;
        QList<UpdatePhase> phases;
        // The returned handle keeps the notifier registered and ends it when destroyed, so it has
        // to be held in a variable. The list is needed because the verifying phase is already over
        // when activate() returns.
        auto watch = UpdateTransfer::instance().progress().addNotifier(
            [&phases] { phases << UpdateTransfer::instance().progress().value().phase; });

        // The manifest lists the silent primary address alone; the route that finally delivers is
        // added by the transfer itself.
        const AvailableUpdateInfo update = site.update({site.onPrimary(FakeUpdate::kFilePath)});
        awaitValue(UpdateTransfer::instance().activate(update));
        QCOMPARE(progress().phase, UpdatePhase::ready);
        QCOMPARE(progress().message, std::nullopt);
        // More than one connection may end at the silent server, since other address forms lead
        // there too, so only a minimum is checked.
        QVERIFY(site.silentPrimary.accepted() >= 1);
        QCOMPARE(site.backend->requests(FakeUpdate::kFilePath).size(), 1);
        QCOMPARE(site.backend->requests(FakeUpdate::kFilePath).first().localAddress, QHostAddress("127.0.0.2"));
        QVERIFY(phases.contains(UpdatePhase::verifying));

        const QString path = *UpdateTransfer::instance().downloadedFilePath();
        QVERIFY(path.startsWith(UpdateTransfer::downloadDir() + "/velinor-update-"));
        QVERIFY(path.endsWith(".exe"));
        QFile downloaded(path);
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QCOMPARE(downloaded.readAll(), site.file);
        // Only the read bits of group and others are compared: the installer must be unreadable to
        // them, whatever the owner's bits are.
        QCOMPARE(downloaded.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        QVERIFY(exit.calls.isEmpty());

        // The phase is ready, so the same call with the same update now goes on to the installer
        // instead of downloading again.
        awaitValue(UpdateTransfer::instance().activate(update));
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), 1);
        const QString script = QString::fromStdString(calls.first()["script"].get<std::string>());
        QVERIFY(script.contains("-Verb RunAs -PassThru"));
        // A path inside the script text would be parsed as PowerShell code, with its quoting
        // rules; as an environment value it stays plain data.
        QVERIFY(!script.contains(path));
        QCOMPARE(QString::fromStdString(calls.first()["env"]["VELINOR_UPDATE_INSTALLER"].get<std::string>()), path);
        QCOMPARE(loggedEventNames("update.installer."), QStringList{"update.installer.started"});
        // The tray goes first (its failure ignored), then the window ends the client.
        QCOMPARE(exit.calls, (QStringList{"tray", "window"}));
    }

    // Bad downloads end in "failed" with nothing left behind and nothing started.
    void badDownloadFails_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("wrong digest") << "digest";
        QTest::newRow("wrong size") << "size";
        QTest::newRow("no digest in manifest") << "nodigest";
        QTest::newRow("no address") << "nourl";
        QTest::newRow("not found stops the list") << "404";
        QTest::newRow("server stops mid-download") << "truncated";
        QTest::newRow("all routes time out") << "timeout";
        QTest::newRow("redirect to plain http") << "http-redirect";
        QTest::newRow("redirect loop") << "loop";
    }

    void badDownloadFails()
    {
        QFETCH(QString, scenario);
        BackendTestHome home;
        FakePowerShell powershell;
        // The answer is a usable process id, so an installer started by mistake would count as a
        // success and show up in both powershell.calls() and exit.calls.
        powershell.answer(QStringLiteral("4242"));
        UpdateSite site;
        QVERIFY(site.backend);
        ExitRecorder exit;

        AvailableUpdateInfo update = site.update({site.direct(FakeUpdate::kFilePath)});
        if (scenario == "digest") {
            // The manifest keeps the digest of the good file while the address leads to other
            // content.
            update.downloadUrls = {site.direct(FakeUpdate::kCorruptFilePath)};
        } else if (scenario == "size") {
            // The digest stays correct and only the announced size is one byte too large, so the
            // size check has to refuse the file.
            update.expectedSize = site.file.size() + 1;
        } else if (scenario == "nodigest") {
            update.expectedSha256.reset();
        } else if (scenario == "nourl") {
            update.downloadUrls.clear();
        } else if (scenario == "404") {
            site.backend->script("GET", "/downloads/missing.bin", {FakeReply::error(404)});
            // The missing file goes in front of a working address. The zero count further down
            // proves that a 404 ends the whole list, unlike a 503.
            update.downloadUrls.prepend(site.direct("/downloads/missing.bin"));
        } else if (scenario == "truncated") {
            site.backend->script("GET", "/downloads/cut.bin",
                                 {FakeReply::truncated(site.file, "application/octet-stream")});
            update.downloadUrls = {site.direct("/downloads/cut.bin")};
        } else if (scenario == "http-redirect") {
            FakeReply moved = FakeReply::text(QByteArray(), "text/plain", 302);
            moved.headers = {{"Location", "http://127.0.0.1:" + QByteArray::number(site.backend->port())
                                              + FakeUpdate::kFilePath}};
            site.backend->script("GET", "/downloads/moved.bin", {moved});
            update.downloadUrls = {site.direct("/downloads/moved.bin")};
        } else if (scenario == "loop") {
            FakeReply moved = FakeReply::text(QByteArray(), "text/plain", 302);
            // The target is relative and names the same path again, so every redirect that is
            // followed produces one more request for it.
            moved.headers = {{"Location", "/downloads/loop.bin"}};
            site.backend->script("GET", "/downloads/loop.bin", {moved});
            update.downloadUrls = {site.direct("/downloads/loop.bin")};
        } else if (scenario == "timeout") {
            // The scale shortens the limits, so the 300 s receive limit becomes 3 s. The primary
            // host is silent already; the hanging reply makes the fixed-IP route time out as well.
            Clock::setDelayScaleForTesting(0.01); // every route hangs until its limit
            update.downloadUrls = {site.onPrimary(FakeUpdate::kFilePath)};
            site.backend->script("GET", FakeUpdate::kFilePath, {FakeReply::hang()});
        }

        awaitValue(UpdateTransfer::instance().activate(update));
        // A failed download is reported through the progress value, as a phase and a message, and
        // not as an exception from activate().
        QCOMPARE(progress().phase, UpdatePhase::failed);
        QCOMPARE(progress().message, std::optional<QString>(UpdateTransfer::kDownloadFailedMessage));
        QCOMPARE(downloadedFiles(), QStringList());
        QVERIFY(!UpdateTransfer::instance().downloadedUpdate());
        if (scenario == "404")
            QCOMPARE(site.backend->count(FakeUpdate::kFilePath), 0);
        // An update without a digest is turned down before anything is requested, since its file
        // could never be verified.
        if (scenario == "nodigest" || scenario == "http-redirect")
            QCOMPARE(site.backend->count(FakeUpdate::kFilePath), 0);
        if (scenario == "loop")
            QCOMPARE(site.backend->count("/downloads/loop.bin"), HttpClientSettings::kMaxRedirects + 1);

        // A failed transfer activates again into a new download, never an install.
        awaitValue(UpdateTransfer::instance().activate(update));
        // The manifest is still bad, so the second round fails as well. Had the first failure left
        // the update ready, this activation would have started PowerShell.
        QCOMPARE(progress().phase, UpdatePhase::failed);
        QVERIFY(powershell.calls().isEmpty());
        QVERIFY(exit.calls.isEmpty());
    }

    // A download carries no credentials: an https redirect (a mirror) is followed.
    void mirrorRedirectIsFollowed()
    {
        BackendTestHome home;
        UpdateSite site;
        QVERIFY(site.backend);
        FakeReply moved = FakeReply::text(QByteArray(), "text/plain", 302);
        moved.headers = {{"Location", site.backend->baseUrl(QStringLiteral("127.0.0.1")).toString().toUtf8()
                                          + FakeUpdate::kFilePath}};
        site.backend->script("GET", "/downloads/moved.bin", {moved});
        awaitValue(UpdateTransfer::instance().activate(site.update({site.direct("/downloads/moved.bin")})));
        QCOMPARE(progress().phase, UpdatePhase::ready);
        QCOMPARE(site.backend->count(FakeUpdate::kFilePath), 1);
    }

    // A server that sends more than the manifest announced is cut off at once,
    // not when it stops sending, and nothing of it stays on disk.
    void overlongDownloadIsCutOff()
    {
        BackendTestHome home;
        // At full product time the receive limit is 300 s, far past the guard
        // below: only the cut-off can end this download within it.
        Clock::setDelayScaleForTesting(1.0);
        UpdateSite site;
        QVERIFY(site.backend);
        const qint64 expected = site.file.size();
        // The body is 65536 bytes longer than announced and the connection then stays open, so the
        // end of the stream cannot be what finishes the download.
        OverflowingServer overflowing(expected + 64 * 1024);
        QVERIFY(overflowing.isListening());
        qint64 mostReceived = 0;
        auto watch = UpdateTransfer::instance().progress().addNotifier([&mostReceived] {
            mostReceived = std::max(mostReceived, UpdateTransfer::instance().progress().value().receivedBytes);
        });
        AvailableUpdateInfo update = site.update({overflowing.url()});
        // The flag is shared because a failed check leaves this function while the detached
        // coroutine may still be running and will write to it later.
        auto ended = std::make_shared<bool>(false);
        // The coroutine is detached so that the wait below has its own time limit. Its values come
        // in as parameters, not captures: the lambda is a temporary that is gone after this
        // statement, whereas parameters live in the coroutine frame.
        detachLogged(
            [](AvailableUpdateInfo update, std::shared_ptr<bool> ended) -> QCoro::Task<> {
                co_await UpdateTransfer::instance().activate(std::move(update));
                *ended = true;
            }(update, ended),
            "test.overlong_download");
        // The wait keeps the event loop turning, which the overflowing server needs in order to
        // answer.
        QTRY_VERIFY_WITH_TIMEOUT(*ended, 60000);
        QCOMPARE(progress().phase, UpdatePhase::failed);
        QCOMPARE(downloadedFiles(), QStringList());
        // The surplus must not show in the progress either: no published count may exceed the
        // announced size.
        QVERIFY(mostReceived <= expected);
    }

    // Without a size in the manifest the download still has a ceiling: a reply
    // past it is cut off and nothing of it stays; one within it is kept.
    void unannouncedSizeHasCeiling_data()
    {
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<bool>("kept");
        // 256 * 1024 is 262144 bytes. The test function repeats this value, and both must change
        // together or the rows lose their meaning.
        const qint64 ceiling = 256 * 1024;
        // The ceiling is inclusive: 327680 bytes are refused, while exactly 262144 bytes are kept.
        QTest::newRow("past the ceiling") << ceiling + 64 * 1024 << false;
        QTest::newRow("at the ceiling") << ceiling << true;
    }
    void unannouncedSizeHasCeiling()
    {
        QFETCH(qint64, sent);
        QFETCH(bool, kept);
        const qint64 ceiling = 256 * 1024;
        BackendTestHome home;
        Clock::setDelayScaleForTesting(0.03); // the receive limit becomes 9 s
        UpdateTransfer::setMaxUnannouncedDownloadBytesForTesting(ceiling);
        // The connection is closed after the body, since a reply within the ceiling could
        // otherwise not end before the receive limit.
        OverflowingServer server(sent, true);
        QVERIFY(server.isListening());
        qint64 mostReceived = 0;
        auto watch = UpdateTransfer::instance().progress().addNotifier([&mostReceived] {
            mostReceived = std::max(mostReceived, UpdateTransfer::instance().progress().value().receivedBytes);
        });
        // The digest is right for both rows, so the longer reply can only be refused because of
        // its length.
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(QByteArray(sent, 'x'), QCryptographicHash::Sha256).toHex());
        // The missing size is what brings the ceiling into play; with a size the limit would be
        // the announced one.
        const AvailableUpdateInfo update{QStringLiteral("1.0.1"), {server.url()}, true, digest, std::nullopt};
        awaitValue(UpdateTransfer::instance().activate(update));
        QVERIFY(mostReceived <= ceiling);
        if (!kept) {
            QCOMPARE(progress().phase, UpdatePhase::failed);
            QCOMPARE(downloadedFiles(), QStringList());
            return;
        }
        QCOMPARE(progress().phase, UpdatePhase::ready);
        QCOMPARE(QFileInfo(*UpdateTransfer::instance().downloadedFilePath()).size(), sent);
    }

    // A 503 moves on to the next address.
    void serverErrorTriesNextUrl()
    {
        BackendTestHome home;
        UpdateSite site;
        QVERIFY(site.backend);
        site.backend->script("GET", "/downloads/busy.bin", {FakeReply::error(503)});
        awaitValue(UpdateTransfer::instance().activate(
            site.update({site.direct("/downloads/busy.bin"), site.direct(FakeUpdate::kFilePath)})));
        QCOMPARE(progress().phase, UpdatePhase::ready);
        // Exactly one file means that the failed first attempt left nothing beside the finished
        // download.
        QCOMPARE(downloadedFiles().size(), 1);
    }

    // The file is checked again right before it is started, and what stands at
    // its place must be that regular file itself: a changed byte, a link (even
    // to an identical copy) or a FIFO is refused without blocking, and nothing
    // starts.
    void tamperedFileIsNotStarted_data()
    {
        QTest::addColumn<QString>("swap");
        QTest::newRow("one byte changed") << "byte";
        QTest::newRow("link to an identical copy") << "link";
        QTest::newRow("FIFO") << "fifo";
    }
    void tamperedFileIsNotStarted()
    {
        QFETCH(QString, swap);
        BackendTestHome home;
        FakePowerShell powershell;
        powershell.answer(QStringLiteral("4242"));
        UpdateSite site;
        QVERIFY(site.backend);
        ExitRecorder exit;
        const AvailableUpdateInfo update = site.update({site.direct(FakeUpdate::kFilePath)});
        awaitValue(UpdateTransfer::instance().activate(update));
        QCOMPARE(progress().phase, UpdatePhase::ready);
        const QString path = *UpdateTransfer::instance().downloadedFilePath();
        // The copy lies outside the download directory, so it does not count in downloadedFiles()
        // and must survive the cleanup there.
        const QString copy = QDir(home.root()).filePath(QStringLiteral("copy.exe"));
        if (swap == "byte") {
            QFile file(path);
            // ReadWrite keeps the content, where WriteOnly alone would truncate the file. One byte
            // at offset 10 is overwritten and the size stays the same, so only the digest can
            // reveal the change.
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.seek(10);
            file.write("X");
            file.close();
        } else {
            QVERIFY(QFile::copy(path, copy));
            // The original has to go first: neither QFile::link() nor mkfifo() replaces an
            // existing entry.
            QVERIFY(QFile::remove(path));
            // Reading through the link would give the right size and digest, so the kind of entry
            // itself must be checked. A FIFO opened for reading in the ordinary way would wait for
            // a writer that never comes.
            if (swap == "link")
                QVERIFY(QFile::link(copy, path));
            else
                QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }

        awaitValue(UpdateTransfer::instance().activate(update));
        QCOMPARE(progress().phase, UpdatePhase::failed);
        QCOMPARE(downloadedFiles(), QStringList());
        QVERIFY(powershell.calls().isEmpty());
        QVERIFY(exit.calls.isEmpty());
        if (swap != "byte")
            QVERIFY(QFileInfo(copy).isFile()); // what the link named is left alone
    }

    // An installer start without a process id keeps the verified file for another try.
    void failedInstallerStartStaysReady_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("exitCode");
        // The exit code is 0 but no process id was printed, so a clean exit alone does not count
        // as a started installer.
        QTest::newRow("nothing printed") << "" << 0;
        QTest::newRow("refused") << "The operation was canceled by the user." << 1;
    }

    void failedInstallerStartStaysReady()
    {
        QFETCH(QString, output);
        QFETCH(int, exitCode);
        BackendTestHome home;
        FakePowerShell powershell;
        powershell.answer(output, exitCode);
        UpdateSite site;
        QVERIFY(site.backend);
        ExitRecorder exit;
        const AvailableUpdateInfo update = site.update({site.direct(FakeUpdate::kFilePath)});
        awaitValue(UpdateTransfer::instance().activate(update));
        // The first call downloaded the file, and this one fails to start it. The phase stays
        // ready, so a further activation could try again without a new download.
        awaitValue(UpdateTransfer::instance().activate(update));
        QCOMPARE(progress().phase, UpdatePhase::ready);
        QCOMPARE(progress().message, std::optional<QString>(UpdateTransfer::kInstallFailedMessage));
        QCOMPARE(downloadedFiles().size(), 1);
        QVERIFY(exit.calls.isEmpty());
        // One recorded call shows that a failed start is not retried within the same activation.
        QCOMPARE(powershell.calls().size(), 1);
    }

    void portableOpensArchive()
    {
        BackendTestHome home;
        UpdateSite site;
        QVERIFY(site.backend);
        QStringList opened;
        // The opener replaces the real one and reports success. It holds a reference to opened,
        // which therefore has to outlive both activations.
        UpdateTransfer::setFileOpenerForTesting([&opened](const QString &path) {
            opened << path;
            return true;
        });
        const AvailableUpdateInfo update = site.update({site.direct(FakeUpdate::kFilePath)}, true);
        awaitValue(UpdateTransfer::instance().activate(update));
        QVERIFY(UpdateTransfer::instance().downloadedFilePath()->endsWith(".zip"));
        awaitValue(UpdateTransfer::instance().activate(update));
        // The single entry also proves that the first activation only downloaded the archive and
        // did not open it.
        QCOMPARE(opened, QStringList{*UpdateTransfer::instance().downloadedFilePath()});
        QCOMPARE(progress().phase, UpdatePhase::ready);
        QCOMPARE(progress().message, std::optional<QString>(UpdateTransfer::kPortableReadyMessage));
    }

    void integrityIssue()
    {
        TestHome home;
        QTemporaryDir dir;
        const QString path = dir.filePath("f");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("abc");
        // Closing writes out the buffered bytes; before that the check could read an empty file.
        file.close();
        const QString digest = FakeUpdate::sha256Hex("abc");
        // The digest is passed in upper case and still matches, so the comparison ignores case.
        // The size 3 is the length of "abc".
        QCOMPARE(awaitValue(UpdateService::downloadIntegrityIssue(path, digest.toUpper(), 3)), std::nullopt);
        // The digest is right, but 4 bytes are expected and 3 are there, so the size is what gets
        // reported.
        QCOMPARE(awaitValue(UpdateService::downloadIntegrityIssue(path, digest, 4)),
                 std::optional<QString>(UpdateService::kSizeMismatchMessage));
        // Without an expected size only the digest is compared; 64 characters make it well formed
        // but wrong.
        QCOMPARE(awaitValue(UpdateService::downloadIntegrityIssue(path, QString(64, 'a'), std::nullopt)),
                 std::optional<QString>(UpdateService::kDigestMismatchMessage));
        // A missing digest counts as a mismatch even when the size fits: a file that cannot be
        // verified is not accepted.
        QCOMPARE(awaitValue(UpdateService::downloadIntegrityIssue(path, std::nullopt, 3)),
                 std::optional<QString>(UpdateService::kDigestMismatchMessage));
    }
};

VELINOR_TEST(TestUpdateTransfer)
#include "tst_update_transfer.moc"
