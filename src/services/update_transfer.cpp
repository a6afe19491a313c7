/*
 * Fetches an offered update, checks its size and digest, and starts it, while one observable
 * progress value shows where the work stands. activate() is the way in: the current phase and the
 * remembered update decide between downloading and installing. The download step tries the URLs in
 * order, with several routes for an address that has them, and leaves behind a file path and an
 * update record that the install step relies on. An HttpClientError may lead to another URL or
 * route, while an UpdateStateError ends the attempt. The busy phases also act as the lock against
 * a second run.
 */
#include "services/update_transfer.h"

#include "core/app_paths.h"
#include "core/clock.h"
#include "platform/file_hold.h"
#include "platform/powershell_runner.h"
#include "services/api_service.h"
#include "services/critical_state_service.h"
#include "services/diagnostic_log_service.h"
#include "services/fallback_route_client.h"
#include "services/vpn_service.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <chrono>

using namespace std::chrono_literals;

const QString UpdateTransfer::kDownloadFailedMessage = QStringLiteral("Не удалось скачать. Нажмите, чтобы повторить");
// Shown together with the ready phase, not failed, so the next activation starts the kept file
// again and does not download it anew.
const QString UpdateTransfer::kInstallFailedMessage = QStringLiteral("Установка не запустилась. Повторить");
const QString UpdateTransfer::kPortableReadyMessage =
    QStringLiteral("Распакуйте ZIP в новую папку и запустите Velinor");

namespace {

// A failure of the transfer's own logic, with a fixed text.
class UpdateStateError : public std::exception {
public:
    // The text is stored as UTF-8 because what() hands out a pointer into it, which stays valid as
    // long as the exception object.
    explicit UpdateStateError(const QString &message) : _text(message.toUtf8()) {}
    const char *what() const noexcept override { return _text.constData(); }

private:
    QByteArray _text;
};

// The checked file held open until what starts it has started.
class HeldFile {
public:
    // Holding may fail without an exception, so held() has to be asked before the file is relied
    // on.
    explicit HeldFile(const QString &path) : _result(file_hold::hold(QFile::encodeName(path).toStdString())) {}
    ~HeldFile()
    {
        if (_result.held)
            file_hold::release(_result.handle);
    }
    // A copy would release the same handle a second time in its destructor.
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    bool held() const { return _result.held; }

private:
    file_hold::Result _result;
};

HttpClientSettings downloadSettings()
{
    HttpClientSettings settings;
    settings.connectTimeout = 30s;
    settings.receiveTimeout = 300s;
    // No credentials travel with a download: https redirects (a mirror, a CDN) are followed.
    settings.followSecureRedirects = true;
    return settings;
}

// False when the error carries no status, as after a connection that never brought a reply.
bool isStatusAtLeast500(const HttpClientError &error)
{
    const auto status = error.statusCode();
    return status && *status >= 500;
}

// Downloads `url` with `client` into a file created new at `path` (an existing
// file or link there is never opened).
QCoro::Task<> downloadInto(HttpClient &client, QString url, QString path, std::optional<qint64> expectedSize)
{
    // The file is a local of this coroutine, so it is closed before an exception reaches the
    // caller. The callers can therefore delete the partial file in their next step.
    QFile file(path);
    // NewOnly makes the open fail when the path is taken. That is why each retry has to delete the
    // partial file first.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw UpdateStateError(QStringLiteral("Download file could not be created: ") + file.errorString());
    // Access is narrowed while the file is still empty, before the first byte of the update is
    // written.
    AppPaths::makeOwnerOnly(path);
    HttpRequestOptions options;
    options.path = url;
    // More bytes than the manifest announced, or than any update may have,
    // end the download at once.
    options.maxBodyBytes = expectedSize ? *expectedSize : UpdateTransfer::maxUnannouncedDownloadBytes();
    // Writes straight into the shared progress property, replacing the whole value, so an earlier
    // message is cleared as well.
    auto report = [expectedSize](qint64 received, qint64 total) {
        UpdateTransfer::instance().progress() = UpdateProgress::download(received, total, expectedSize);
    };
    co_await client.download(std::move(options), &file, report);
    // Buffered bytes may meet a full disk only here. Without this test, a short file would count
    // as a finished download.
    if (!file.flush())
        throw UpdateStateError(QStringLiteral("Download file could not be written: ") + file.errorString());
    file.close();
}

} // namespace

void UpdateTransfer::setMaxUnannouncedDownloadBytesForTesting(std::optional<qint64> bytes)
{
    instance()._maxUnannouncedBytesForTesting = bytes;
}

// Goes through find() and not instance(), so a null result simply gives the constant.
qint64 UpdateTransfer::maxUnannouncedDownloadBytes()
{
    const UpdateTransfer *transfer = find();
    if (transfer && transfer->_maxUnannouncedBytesForTesting)
        return *transfer->_maxUnannouncedBytesForTesting;
    return kMaxUnannouncedDownloadBytes;
}

// The total reported by the server wins over the manifest's size. With 50 bytes received, a
// reported total of 0 and an expected size of 200, the fraction is 0.25. With neither total known,
// the fraction stays unset and only the byte count is published.
UpdateProgress UpdateProgress::download(qint64 receivedBytes, qint64 reportedTotal, std::optional<qint64> expectedSize)
{
    UpdateProgress progress;
    progress.phase = UpdatePhase::downloading;
    progress.receivedBytes = receivedBytes;
    const qint64 total = reportedTotal >= 1 ? reportedTotal : expectedSize.value_or(0);
    // The clamp keeps the fraction at 1.0 when more arrives than the total says, for example 250
    // of 200 bytes.
    if (total >= 1)
        progress.fraction = std::clamp(double(receivedBytes) / double(total), 0.0, 1.0);
    return progress;
}

// Installs only when the ready file belongs to the same version and digest; a different offer is
// downloaded and replaces it. After a failed download the phase is failed, so the next call
// downloads again. After a failed installer start, or once a portable archive was opened, it is
// ready, so the next call starts the same file again.
QCoro::Task<> UpdateTransfer::activate(AvailableUpdateInfo update)
{
    const UpdatePhase phase = _progress.value().phase;
    if (phase == UpdatePhase::downloading || phase == UpdatePhase::verifying || phase == UpdatePhase::installing)
        co_return;
    if (phase == UpdatePhase::ready && _downloadedUpdate && _downloadedUpdate->displayVersion == update.displayVersion
        && _downloadedUpdate->expectedSha256 == update.expectedSha256) {
        co_await _install();
        co_return;
    }
    co_await _download(std::move(update));
}

QString UpdateTransfer::downloadDir() { return AppPaths::join(AppPaths::temporaryDir(), QStringLiteral("updates")); }

// Ends in one of two states: ready, with path and update record both set, or failed, with both
// empty. Exceptions stop here and become the fixed failure message.
QCoro::Task<> UpdateTransfer::_download(AvailableUpdateInfo update)
{
    // Set before the first suspension, so an activation that arrives during the download finds a
    // busy phase and returns.
    setProgress(UpdateProgress{UpdatePhase::downloading, std::nullopt, std::nullopt, 0});
    // A file from an earlier download is never reused.
    if (_downloadedFilePath)
        _deletePartialDownload(*_downloadedFilePath);
    _downloadedFilePath.reset();
    _downloadedUpdate.reset();
    try {
        if (update.downloadUrls.isEmpty())
            throw UpdateStateError(QStringLiteral("Нет адреса загрузки"));
        // Without a digest to check, nothing is downloaded to be started.
        if (!update.expectedSha256)
            throw UpdateStateError(UpdateService::kDigestMismatchMessage);

        const QString dir = downloadDir();
        // The link test runs before ensureDir, so that it does not work through a link, and again
        // afterwards, in case one took the folder's place in between.
        if (QFileInfo(dir).isSymLink() || !AppPaths::ensureDir(dir) || QFileInfo(dir).isSymLink())
            throw UpdateStateError(QStringLiteral("Download folder is not usable"));
        const QString extension = update.portable ? QStringLiteral("zip") : QStringLiteral("exe");
        // Microseconds become milliseconds, which serve as the starting number of the file name.
        qint64 stamp = Clock::nowMicros() / 1000;
        QString path;
        // Counts up until a name is free: with 1000 taken, 1001 is tried. The separate link test
        // is needed because exists() follows a link and reports false when its target is missing.
        do {
            path = dir + QLatin1Char('/') + QStringLiteral("velinor-update-%1.%2").arg(stamp++).arg(extension);
        } while (QFileInfo(path).exists() || QFileInfo(path).isSymLink());
        // Remembered before the transfer starts, so the cleanup after the catch block can find a
        // partial file.
        _downloadedFilePath = path;

        co_await _downloadWithFallback(update.downloadUrls, path, update.expectedSize);

        setProgress(UpdateProgress{UpdatePhase::verifying, std::nullopt, std::nullopt, 0});
        const std::optional<QString> issue =
            co_await UpdateService::downloadIntegrityIssue(path, update.expectedSha256, update.expectedSize);
        if (issue) {
            _deletePartialDownload(path);
            throw UpdateStateError(*issue);
        }
        // Recorded only after the check has passed, and before ready is published, because
        // activate() compares against this record in that phase.
        _downloadedUpdate = update;
        setProgress(UpdateProgress{UpdatePhase::ready, std::nullopt, std::nullopt, 0});
        co_return;
    } catch (...) {
    }
    if (_downloadedFilePath)
        _deletePartialDownload(*_downloadedFilePath);
    _downloadedFilePath.reset();
    setProgress(UpdateProgress{UpdatePhase::failed, std::nullopt, kDownloadFailedMessage, 0});
}

// Moves to the next URL only after a retryable error; other exceptions leave at once. When the
// list is used up, the last retryable error is thrown.
QCoro::Task<> UpdateTransfer::_downloadWithFallback(QStringList urls, QString path, std::optional<qint64> expectedSize)
{
    std::optional<HttpClientError> last;
    for (const QString &url : urls) {
        try {
            co_await _downloadUrlWithFallback(url, path, expectedSize);
            co_return;
        } catch (const HttpClientError &error) {
            if (!UpdateService::isRetryableDownloadError(error))
                throw;
            last = error;
        }
        // The next URL writes to the same path, which has to be free again.
        _deletePartialDownload(path);
    }
    if (last)
        throw *last;
    throw UpdateStateError(QStringLiteral("No update download URL is available"));
}

// Tries up to four ways for one URL: directly, over the fallback route, then directly at the
// legacy-domain form and at the CDN form. Only HttpClientError leads onwards, so a file that
// cannot be created or written ends the sequence.
QCoro::Task<> UpdateTransfer::_downloadUrlWithFallback(QString url, QString path, std::optional<qint64> expectedSize)
{
    const QUrl address(url);
    {
        std::unique_ptr<HttpClient> direct = createDirectHttpClient(downloadSettings());
        try {
            co_await downloadInto(*direct, url, path, expectedSize);
            co_return;
        } catch (const HttpClientError &error) {
            // An address without a fallback socket has no further ways here. Its error goes to the
            // caller, which may still try the next URL.
            if (!fallbackSocketUriFor(address) || !UpdateService::isRetryableDownloadError(error))
                throw;
        }
    }

    _deletePartialDownload(path);
    // Takes the received count back to zero, since the next attempt starts from the first byte.
    setProgress(UpdateProgress{UpdatePhase::downloading, std::nullopt, std::nullopt, 0});
    std::optional<HttpClientError> last;
    {
        std::unique_ptr<HttpClient> fixedIp = createFallbackRouteHttpClient(downloadSettings());
        try {
            co_await downloadInto(*fixedIp, url, path, expectedSize);
            co_return;
        } catch (const HttpClientError &error) {
            if (!UpdateService::isRetryableDownloadError(error))
                throw;
            last = error;
        }
    }

    const std::optional<QUrl> forms[] = {legacyDomainFallbackUriFor(address), cdnFallbackUriFor(address)};
    // A form that does not exist for this address is skipped. The test for moving on also accepts
    // server errors, so a 503 from the first form still leads to the second.
    for (const std::optional<QUrl> &form : forms) {
        if (!form)
            continue;
        _deletePartialDownload(path);
        std::unique_ptr<HttpClient> direct = createDirectHttpClient(downloadSettings());
        try {
            co_await downloadInto(*direct, form->toString(QUrl::FullyEncoded), path, expectedSize);
            co_return;
        } catch (const HttpClientError &error) {
            if (!ApiService::isRetryableNetworkError(error) && !isStatusAtLeast500(error))
                throw;
            last = error;
        }
    }
    // Always set here: the fallback-route attempt above has returned, thrown or stored its error.
    throw *last;
}

// Does nothing for a missing file, so the callers may repeat it freely. The link test also catches
// a link whose target is gone.
void UpdateTransfer::_deletePartialDownload(const QString &path)
{
    try {
        const QFileInfo info(path);
        if (info.exists() || info.isSymLink())
            QFile::remove(path);
    } catch (...) {
    }
}

QString UpdateTransfer::windowsInstallerCommand()
{
    return QStringLiteral("$ErrorActionPreference = \"Stop\"; "
                          "$path = $env:VELINOR_UPDATE_INSTALLER; "
                          "$installer = Start-Process -FilePath $path "
                          "-ArgumentList '/NORESTART', ('/LOG=\"' + $path + '.install.log\"') "
                          "-Verb RunAs -PassThru; Write-Output $installer.Id");
}

// The script spells this variable name out, so the constant and the script text have to change
// together.
QMap<QString, QString> UpdateTransfer::windowsInstallerEnvironment(const QString &path)
{
    return {{QString::fromLatin1(kInstallerPathVariable), QDir::toNativeSeparators(path)}};
}

// Expects a file left by _download and returns quietly without one. A file that fails the second
// check is deleted and the phase becomes failed; a start that fails keeps the file and returns to
// ready.
QCoro::Task<> UpdateTransfer::_install()
{
    if (!_downloadedFilePath)
        co_return;
    const QString path = *_downloadedFilePath;
    const std::optional<AvailableUpdateInfo> update = _downloadedUpdate;
    setProgress(UpdateProgress{UpdatePhase::installing, std::nullopt, std::nullopt, 0});

    // The file is checked again right before anything starts it, and held
    // (on Windows: not writable, not replaceable) from that check until the
    // start has happened.
    std::optional<HeldFile> held;
    held.emplace(path);
    // Starts out as a failure, so a missing update record, a file that could not be held or an
    // exception during the check all count as a mismatch. Only a completed check can clear it.
    std::optional<QString> issue = UpdateService::kDigestMismatchMessage;
    try {
        if (update && held->held()) {
            issue = co_await UpdateService::downloadIntegrityIssue(path, update->expectedSha256, update->expectedSize);
        }
    } catch (...) {
    }
    if (issue) {
        // The hold has to go first, or it could block the deletion.
        held.reset();
        _deletePartialDownload(path);
        _downloadedFilePath.reset();
        _downloadedUpdate.reset();
        setProgress(UpdateProgress{UpdatePhase::failed, std::nullopt, kDownloadFailedMessage, 0});
        co_return;
    }

    bool started = false;
    try {
        // The record is certainly present here, because issue can only be empty after a check that
        // used it.
        if (update->portable) {
            const bool opened = _fileOpenerForTesting ? _fileOpenerForTesting(path)
                                                       : QDesktopServices::openUrl(QUrl::fromLocalFile(path));
            if (!opened)
                throw UpdateStateError(QStringLiteral("Archive could not open"));
            setProgress(UpdateProgress{UpdatePhase::ready, std::nullopt, kPortableReadyMessage, 0});
            co_return;
        }
        // Taken before the installer is launched, while the client's preferences are still as the
        // running client left them.
        CriticalStateService::snapshotFromPreferences();
        // The run lasts until the elevation prompt is answered, so the time limit covers that wait
        // too.
        const ProcessResult result =
            co_await PowerShellRunner::run(windowsInstallerCommand(), 10min, windowsInstallerEnvironment(path));
        bool isId = false;
        result.stdoutText.trimmed().toLongLong(&isId);
        // Both signs are required: a clean exit whose output is not a number does not prove that
        // an installer was started.
        if (result.exitCode != 0 || !isId)
            throw UpdateStateError(QStringLiteral("Installer launch failed: %1").arg(result.exitCode));
        started = true;
    } catch (...) {
    }
    // The start has happened or failed by now, so the file no longer needs to be held.
    held.reset();
    if (!started) {
        setProgress(UpdateProgress{UpdatePhase::ready, std::nullopt, kInstallFailedMessage, 0});
        co_return;
    }

    Json data = Json::object();
    data["platform"] = "windows";
    DiagnosticLogService::instance().log(QStringLiteral("update.installer.started"), data);
    // The installer runs already: the client gives way to it even when the
    // VPN does not stop cleanly.
    if (VpnService::instance().currentStatus() != VpnStatus::disconnected) {
        try {
            co_await VpnService::instance().disconnect();
        } catch (const std::exception &error) {
            Json failure = Json::object();
            failure["error"] = error.what();
            DiagnosticLogService::instance().log(QStringLiteral("update.installer.vpn_stop_failed"), failure);
        }
    }
    // Without an operation set by the application, quitting takes the window's place and the tray
    // step does nothing.
    DestroyOperation destroyWindow = _destroyWindow;
    if (!destroyWindow) {
        destroyWindow = []() -> QCoro::Task<> {
            QCoreApplication::quit();
            co_return;
        };
    }
    DestroyOperation destroyTray = _destroyTray;
    if (!destroyTray)
        destroyTray = []() -> QCoro::Task<> { co_return; };
    // On success the phase stays installing, so activations are ignored while the client ends. If
    // the window cannot be ended, ready makes another try possible.
    try {
        co_await finishWindowsUpdateExit(destroyWindow, destroyTray);
    } catch (...) {
        setProgress(UpdateProgress{UpdatePhase::ready, std::nullopt, kInstallFailedMessage, 0});
    }
}

QCoro::Task<> UpdateTransfer::finishWindowsUpdateExit(DestroyOperation destroyWindow, DestroyOperation destroyTray)
{
    try {
        // The tray goes first because ending the window may end the application, and a tray
        // failure must not prevent that.
        co_await destroyTray();
    } catch (...) {
    }
    co_await destroyWindow();
}

// The operations are looked up only when an installer has started, so they may be set at any time
// before. An empty function brings back the default.
void UpdateTransfer::setExitOperations(DestroyOperation destroyWindow, DestroyOperation destroyTray)
{
    instance()._destroyWindow = std::move(destroyWindow);
    instance()._destroyTray = std::move(destroyTray);
}

// The function's result stands for whether the archive opened, so returning false exercises the
// failure path. An empty function restores the system's opener.
void UpdateTransfer::setFileOpenerForTesting(std::function<bool(const QString &)> opener)
{
    instance()._fileOpenerForTesting = std::move(opener);
}
