// Exports diagnostic reports and uploads them: manual uploads on request,
// automatic ones after connection failures (rate-limited, retried, with a small
// emergency report when the first is refused as too large), and a queue of kept
// reports flushed when the connection is ready.
#pragma once

#include "core/json.h"
#include "core/service_instance.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QString>
#include <chrono>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

// A manual upload failed and its report was kept for a later upload.
class DiagnosticUploadQueuedException : public std::runtime_error {
public:
    DiagnosticUploadQueuedException(std::exception_ptr cause, const QString &causeText);
    std::exception_ptr cause() const { return _cause; }
    QString causeText() const { return _causeText; }

private:
    std::exception_ptr _cause;
    QString _causeText;
};

struct _PendingDiagnosticUpload {
    QString kind;     // "manual" or "auto"
    QString filePath; // a report inside the exports folder
    QString reason;
    QDateTime createdAt; // local time

    Json toJson() const;
};

class ApiService;

class DiagnosticUploadService : public QObject, public ServiceInstance<DiagnosticUploadService> {
    Q_OBJECT
public:
    static constexpr const char *kPendingKey = "diagnostics.pending_uploads.v1";
    static constexpr qint64 kManualMaxBytes = 7340032;
    static constexpr qint64 kAutoMaxBytes = 716800;
    // An automatic upload (its export included) is running.
    bool autoUploadInFlight() const { return _autoInFlight; }
    static constexpr qint64 kEmergencyMaxBytes = 430080;
    static constexpr int kAutoMaxLines = 260;
    static constexpr int kEmergencyLines = 80;
    static constexpr std::chrono::seconds kGlobalCooldown{45};
    static constexpr std::chrono::seconds kReasonCooldown{300};
    static constexpr qint64 kPendingMaxAgeSeconds = 86400;

    // Uploads through the process's backend client.
    explicit DiagnosticUploadService(ApiService &api);

    // Single flight: a call while one runs shares its result. Throws
    // DiagnosticUploadQueuedException when the report was kept for later.
    QCoro::Task<Json> uploadManual(int logTailLines = 900);
    // Fire and forget; never throws.
    void uploadAutoSnapshot(const QString &reason, const Json &data = Json::object(), int logTailLines = 1400);
    QCoro::Task<> flushPendingUploadsAfterReadiness();
    QCoro::Task<> clearPendingUploads();

    static bool _isTooLargeError(const QString &errorText);
    static bool _isRetryableUploadError(const QString &errorText);
    static std::optional<std::chrono::seconds> _autoRetryDelay(int attempt);

    QList<_PendingDiagnosticUpload> _loadPendingUploads();
    bool _queuePendingUpload(const QString &filePath, const QString &kind, const QString &reason);
    void _removePendingUpload(const QString &kind, const std::optional<QString> &filePath = std::nullopt);

private:

    QCoro::Task<Json> _uploadManualOnce(int logTailLines);
    QCoro::Task<> _uploadAutoSnapshot(QString reason, Json data, int logTailLines, int attempt, bool bypassCooldown);
    QCoro::Task<bool> _uploadEmergencyAutoSnapshot(QString reason, Json data, QString originalError);
    QCoro::Task<Json> _uploadReport(QString filePath);
    void _savePendingUploads(const QList<_PendingDiagnosticUpload> &entries);
    bool _isQueueableFile(const QString &filePath);

    ApiService &_api;
    QHash<QString, qint64> _lastUploadByReason; // micros since epoch
    std::optional<QFuture<Json>> _runningManual;
    std::optional<qint64> _lastAutoUpload;
    bool _autoInFlight = false;
    bool _flushing = false;
};
