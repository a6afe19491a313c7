// Turns an offered update into a verified file in the per-user temporary folder
// and starts it: the installer elevated through PowerShell (then the client
// ends), a portable archive through the system's file opener.
#pragma once

#include "core/service_instance.h"
#include "services/update_service.h"

#include <QMap>
#include <QProperty>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

enum class UpdatePhase { idle, downloading, verifying, ready, installing, failed };

struct UpdateProgress {
    UpdatePhase phase = UpdatePhase::idle;
    std::optional<double> fraction;
    std::optional<QString> message;
    qint64 receivedBytes = 0;

    static UpdateProgress download(qint64 receivedBytes, qint64 reportedTotal, std::optional<qint64> expectedSize);
    bool operator==(const UpdateProgress &) const = default;
};

class UpdateTransfer : public ServiceInstance<UpdateTransfer> {
public:
    UpdateTransfer() = default;

    QProperty<UpdateProgress> &progress() { return _progress; }
    std::optional<QString> downloadedFilePath() const { return _downloadedFilePath; }
    std::optional<AvailableUpdateInfo> downloadedUpdate() const { return _downloadedUpdate; }

    // First activation downloads and verifies; a later one with the same
    // update installs. Ignored while busy. Never throws.
    QCoro::Task<> activate(AvailableUpdateInfo update);

    QCoro::Task<> _download(AvailableUpdateInfo update);
    QCoro::Task<> _downloadWithFallback(QStringList urls, QString path, std::optional<qint64> expectedSize);
    QCoro::Task<> _downloadUrlWithFallback(QString url, QString path, std::optional<qint64> expectedSize);
    static void _deletePartialDownload(const QString &path);
    QCoro::Task<> _install();

    // The folder downloads go to: a private folder under the per-user temporary folder.
    static QString downloadDir();
    // The fixed PowerShell script that starts the installer elevated; the
    // installer's path reaches it only through the environment.
    static QString windowsInstallerCommand();
    static QMap<QString, QString> windowsInstallerEnvironment(const QString &path);
    static constexpr const char *kInstallerPathVariable = "VELINOR_UPDATE_INSTALLER";

    using DestroyOperation = std::function<QCoro::Task<>()>;
    // Destroys the tray icon (errors ignored), then the window (errors reach the caller).
    static QCoro::Task<> finishWindowsUpdateExit(DestroyOperation destroyWindow, DestroyOperation destroyTray);

    // The most a download may bring when the manifest gives no size: several
    // times a full installer (application, Qt and engines), small enough that
    // a runaway reply cannot fill the disk.
    static constexpr qint64 kMaxUnannouncedDownloadBytes = 512LL * 1024 * 1024;
    static qint64 maxUnannouncedDownloadBytes();
    // Test seam: another limit in its place (nothing: the constant).
    static void setMaxUnannouncedDownloadBytesForTesting(std::optional<qint64> bytes);

    static const QString kDownloadFailedMessage;
    static const QString kInstallFailedMessage;
    static const QString kPortableReadyMessage;

    // What ends the window and the tray once the installer runs; the
    // application sets them. Without them the client quits.
    static void setExitOperations(DestroyOperation destroyWindow, DestroyOperation destroyTray);
    // Test seam: the file opener.
    static void setFileOpenerForTesting(std::function<bool(const QString &)> opener);

private:
    void setProgress(UpdateProgress progress) { _progress = std::move(progress); }

    QProperty<UpdateProgress> _progress;
    std::optional<QString> _downloadedFilePath;
    std::optional<AvailableUpdateInfo> _downloadedUpdate;
    DestroyOperation _destroyWindow;
    DestroyOperation _destroyTray;
    std::function<bool(const QString &)> _fileOpenerForTesting;
    std::optional<qint64> _maxUnannouncedBytesForTesting;
};
