/*
 * Exports log reports and sends them through the API client, keeping those that could not be sent
 * in a small stored queue. A manual run is shared through one future slot. An automatic run passes
 * an in-flight flag and two cooldowns, and on failure may send a smaller emergency report, queue
 * its file and start a retry timer. Queueing and removal load, edit and save the stored JSON
 * without suspending, and loading also drops entries that no longer pass the checks. The service
 * can be destroyed while a coroutine waits, hence the QPointer tests after awaits.
 */
#include "services/diagnostic_upload_service.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/preference_store.h"
#include "services/api_service.h"
#include "services/diagnostic_log_service.h"
#include "services/storage_service.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <algorithm>
#include <qcoro/qcorofuture.h>

namespace {

DiagnosticLogService &logService() { return DiagnosticLogService::instance(); }

// "id" as text (empty when absent) and "size" as given.
void addReplyFields(Json &data, const Json &reply)
{
    const auto id = reply.is_object() ? reply.find("id") : reply.end();
    if (!reply.is_object() || id == reply.end() || id->is_null())
        data["id"] = "";
    else
        data["id"] = id->is_string() ? id->get<std::string>() : id->dump();
    data["size"] = reply.is_object() && reply.contains("size") ? reply["size"] : Json();
}

// Reads the times that _PendingDiagnosticUpload::toJson writes. Text that is no valid time gives
// nullopt, and the loader then drops the entry.
std::optional<QDateTime> parseLocalIso(const QString &text)
{
    // Local ISO-8601 without zone; milliseconds with optional microseconds.
    QString trimmed = text.trimmed();
    // Six fraction digits are cut to three, since QDateTime keeps milliseconds only:
    // "10:20:30.123456" becomes "10:20:30.123". A text with three digits does not match and passes
    // unchanged.
    static const QRegularExpression micros(QStringLiteral("^(.*\\.\\d{3})\\d{3}$"));
    const auto match = micros.match(trimmed);
    if (match.hasMatch())
        trimmed = match.captured(1);
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed;
}

QString textForm(const Json &value)
{
    if (value.is_null())
        return QString();
    if (value.is_string())
        return json::toQ(value.get<std::string>());
    return json::toQ(value.dump());
}

} // namespace

// what() carries the prefixed text, while cause() and causeText() give back the upload's own
// failure, so a caller can still rethrow it or show it alone.
DiagnosticUploadQueuedException::DiagnosticUploadQueuedException(std::exception_ptr cause, const QString &causeText)
    : std::runtime_error((QStringLiteral("Diagnostic upload queued: ") + causeText).toStdString())
    , _cause(std::move(cause))
    , _causeText(causeText)
{
}

Json _PendingDiagnosticUpload::toJson() const
{
    Json out = Json::object();
    out["kind"] = kind.toStdString();
    out["filePath"] = filePath.toStdString();
    out["reason"] = reason.toStdString();
    out["createdAt"] = Clock::isoLocal(createdAt.toMSecsSinceEpoch() * 1000).toStdString();
    return out;
}

bool DiagnosticUploadService::_isTooLargeError(const QString &errorText)
{
    // 413 as a number of its own, not digits of a port in the URL.
    static const QRegularExpression status413(QStringLiteral("(?<![0-9])413(?![0-9])"));
    const QString lower = errorText.toLower();
    return lower.contains(status413) || lower.contains(QLatin1String("payload too large"))
        || lower.contains(QLatin1String("request entity too large"))
        || lower.contains(QLatin1String("diagnostics_too_large"));
}

// Decides whether a failed automatic report goes into the queue. The listed refusals answer no; an
// unknown text, such as a timeout, answers yes.
bool DiagnosticUploadService::_isRetryableUploadError(const QString &errorText)
{
    const QString lower = errorText.toLower();
    // The codes carry a leading space, so "HTTP 403" counts as a refusal while the port in
    // "host:4030" does not.
    for (const char *word : {" 400", " 401", " 403", " 413", "unauthorized", "forbidden"})
        if (lower.contains(QLatin1String(word)))
            return false;
    return true;
}

// Attempt 0 is followed by a retry after 15 seconds, attempt 1 by one after 60 and attempt 2 by
// none, so one snapshot is tried three times at most.
std::optional<std::chrono::seconds> DiagnosticUploadService::_autoRetryDelay(int attempt)
{
    if (attempt == 0)
        return std::chrono::seconds(15);
    if (attempt == 1)
        return std::chrono::seconds(60);
    return std::nullopt;
}

// ---- queue -----------------------------------------------------------------

bool DiagnosticUploadService::_isQueueableFile(const QString &filePath)
{
    // Only reports the exporter wrote: regular files, directly inside the
    // exports folder, under the exporter's names.
    const QFileInfo info(filePath);
    // isFile() follows symbolic links, so links are turned away first; otherwise a link in the
    // exports folder could stand for a file elsewhere.
    if (info.isSymLink() || !info.isFile() || !DiagnosticLogService::isExportFileName(info.fileName()))
        return false;
    const QString exports = logService().exportsDirectory();
    if (exports.isEmpty())
        return false;
    // Links and dot segments are resolved on both sides before the comparison. canonicalPath()
    // leaves off the file name, so a report in a subfolder fails the equality. Qt returns an empty
    // path for a folder that does not exist, and two empty paths must not count as equal.
    const QString canonicalExports = QFileInfo(exports).canonicalFilePath();
    return !canonicalExports.isEmpty() && info.canonicalPath() == canonicalExports;
}

// Returns the entries that still pass the checks and writes the shortened list back when some did
// not, so a plain load can change the store. Text that is not JSON is deleted.
QList<_PendingDiagnosticUpload> DiagnosticUploadService::_loadPendingUploads()
{
    QList<_PendingDiagnosticUpload> kept;
    const auto stored = StorageService::read(QLatin1String(kPendingKey));
    if (!stored || stored->isEmpty())
        return kept;
    const auto parsed = json::parse(QByteArrayView(stored->toUtf8()));
    if (!parsed) {
        StorageService::remove(QLatin1String(kPendingKey));
        return kept;
    }
    if (!parsed->is_array())
        return kept;

    bool dropped = false;
    const qint64 nowMs = Clock::nowMicros() / 1000;
    for (const auto &element : *parsed) {
        if (!element.is_object()) {
            dropped = true;
            continue;
        }
        _PendingDiagnosticUpload entry;
        entry.kind = textForm(element.value("kind", Json())).trimmed();
        entry.filePath = textForm(element.value("filePath", Json())).trimmed();
        entry.reason = textForm(element.value("reason", Json())).trimmed();
        const auto created = parseLocalIso(textForm(element.value("createdAt", Json())));
        // The order matters: created is tested before it is dereferenced, and the file system is
        // asked last, for entries that are otherwise good. Age is compared in milliseconds, so the
        // limit of 86400 seconds becomes 86400000, and an entry exactly that old is still kept.
        const bool valid = (entry.kind == QLatin1String("manual") || entry.kind == QLatin1String("auto"))
            && !entry.filePath.isEmpty() && !entry.reason.isEmpty() && created
            && (nowMs - created->toMSecsSinceEpoch()) <= kPendingMaxAgeSeconds * 1000
            && _isQueueableFile(entry.filePath);
        if (!valid) {
            dropped = true;
            continue;
        }
        entry.createdAt = *created;
        kept << entry;
    }
    if (dropped)
        _savePendingUploads(kept);
    return kept;
}

void DiagnosticUploadService::_savePendingUploads(const QList<_PendingDiagnosticUpload> &entries)
{
    if (entries.isEmpty()) {
        StorageService::remove(QLatin1String(kPendingKey));
        return;
    }
    Json array = Json::array();
    for (const auto &entry : entries)
        array.push_back(entry.toJson());
    StorageService::write(QLatin1String(kPendingKey), QString::fromUtf8(json::dumpCompact(array)));
}

// Keeps at most one report of a kind: with a manual A and an auto B stored, queueing auto C leaves
// A and C. Returns false when nothing was stored, which makes _uploadManualOnce rethrow the
// upload's own error instead of announcing a later upload.
bool DiagnosticUploadService::_queuePendingUpload(const QString &filePath, const QString &kind, const QString &reason)
{
    if (!QFileInfo::exists(filePath))
        return false;
    // Load, change and save run without a suspension point between them, so two
    // queue updates never interleave.
    try {
        if (!_isQueueableFile(filePath))
            throw std::runtime_error("not a diagnostics export");
        QList<_PendingDiagnosticUpload> entries = _loadPendingUploads();
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const auto &entry) { return entry.kind == kind; }),
                      entries.end());
        entries << _PendingDiagnosticUpload{kind, filePath, reason, Clock::now()};
        _savePendingUploads(entries);
        logService().log(QStringLiteral("diagnostics.upload.queued"),
                         Json{{"kind", kind.toStdString()}, {"reason", reason.toStdString()}});
        return true;
    } catch (const std::exception &error) {
        logService().log(QStringLiteral("diagnostics.upload.queue_failed"),
                         Json{{"kind", kind.toStdString()}, {"reason", reason.toStdString()}, {"error", error.what()}});
        return false;
    }
}

// Without a path the whole kind goes, for a fresh upload that replaces older reports of its kind.
// With a path only that report goes, as the flush needs.
void DiagnosticUploadService::_removePendingUpload(const QString &kind, const std::optional<QString> &filePath)
{
    // Errors are swallowed because several calls sit in a try block right after a successful
    // upload; an exception there would have the report just sent handled as failed.
    try {
        QList<_PendingDiagnosticUpload> entries = _loadPendingUploads();
        const auto before = entries.size();
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const auto &entry) {
                                         return entry.kind == kind && (!filePath || entry.filePath == *filePath);
                                     }),
                      entries.end());
        if (entries.size() != before)
            _savePendingUploads(entries);
    } catch (...) {
    }
}

QCoro::Task<> DiagnosticUploadService::clearPendingUploads()
{
    try {
        StorageService::remove(QLatin1String(kPendingKey));
    } catch (...) {
    }
    co_return;
}

// ---- uploads ---------------------------------------------------------------

DiagnosticUploadService::DiagnosticUploadService(ApiService &api) : _api(api) {}

QCoro::Task<Json> DiagnosticUploadService::_uploadReport(QString filePath)
{
    return _api.uploadDiagnostics(std::move(filePath));
}

// Joins a running upload or starts one, and answers each caller from the shared future. The
// logTailLines of a joining call has no effect, because the first call's report is already being
// made.
QCoro::Task<Json> DiagnosticUploadService::uploadManual(int logTailLines)
{
    // The shared result is kept here before the run starts: a run that ends
    // before its first suspension has already emptied the slot.
    QFuture<Json> running;
    if (_runningManual) {
        running = *_runningManual;
    } else {
        auto promise = std::make_shared<QPromise<Json>>();
        promise->start();
        running = promise->future();
        // Filled before the lambda is called. QCoro tasks start at once, so a run that ends
        // immediately resets the slot; filling it afterwards would leave a finished future for
        // later calls to join.
        _runningManual = running;
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine frame. The lambda object is gone at the end of this statement, so captures
        // would dangle after the first suspension.
        [](QPointer<DiagnosticUploadService> self, std::shared_ptr<QPromise<Json>> promise,
           QCoro::Task<Json> upload) -> QCoro::Task<> {
            try {
                promise->addResult(co_await std::move(upload));
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
            if (self)
                self->_runningManual.reset();
        }(this, promise, _uploadManualOnce(logTailLines));
    }
    co_return co_await running;
}

// Runs one manual upload: export, send, and on failure queue the file. The export lies outside the
// try, so its error reaches the caller as it is; there is no file to keep at that point.
QCoro::Task<Json> DiagnosticUploadService::_uploadManualOnce(int logTailLines)
{
    QPointer<DiagnosticUploadService> self(this);
    logService().log(QStringLiteral("diagnostics.upload.requested"));
    const QString file = co_await logService().exportReport(logTailLines, kManualMaxBytes);
    if (!self)
        throw std::runtime_error("diagnostic uploads ended");
    std::exception_ptr failure;
    try {
        Json reply = co_await _uploadReport(file);
        if (!self)
            co_return reply;
        // A report left by an earlier manual failure is older than the one just sent, so it is
        // dropped from the queue.
        _removePendingUpload(QStringLiteral("manual"));
        Json data = Json::object();
        addReplyFields(data, reply);
        logService().log(QStringLiteral("diagnostics.upload.success"), data);
        co_return reply;
    } catch (...) {
        failure = std::current_exception();
    }
    const QString text = exceptionText(failure);
    // Storing the report changes what the caller sees from failed to queued. If it could not be
    // stored, or the service is gone, the original exception is rethrown below.
    if (self && _queuePendingUpload(file, QStringLiteral("manual"), QStringLiteral("manual")))
        throw DiagnosticUploadQueuedException(failure, text);
    std::rethrow_exception(failure);
}

void DiagnosticUploadService::uploadAutoSnapshot(const QString &reason, const Json &data, int logTailLines)
{
    // Eager coroutine: runs to its first suspension now, the rest later.
    _uploadAutoSnapshot(reason, data.is_object() ? data : Json::object(), logTailLines, 0, false);
}

QCoro::Task<> DiagnosticUploadService::_uploadAutoSnapshot(QString reason, Json data, int logTailLines, int attempt,
                                                          bool bypassCooldown)
{
    QPointer<DiagnosticUploadService> self(this);
    try {
        // Applies to retries too: one that fires while another run is busy is skipped, and its
        // chain ends there.
        if (_autoInFlight) {
            logService().log(QStringLiteral("diagnostics.auto_upload.skipped"),
                             Json{{"reason", reason.toStdString()}, {"cause", "in_flight"}});
            co_return;
        }
        const qint64 now = Clock::nowMicros();
        if (!bypassCooldown) {
            // Times are in microseconds, so the 45 second limit is 45000000. A call 30 seconds
            // after the last start is skipped and logs 30; at exactly 45 seconds it passes.
            if (_lastAutoUpload && now - *_lastAutoUpload < qint64(kGlobalCooldown.count()) * 1000000) {
                logService().log(QStringLiteral("diagnostics.auto_upload.skipped"),
                                 Json{{"reason", reason.toStdString()},
                                      {"cause", "global_cooldown"},
                                      {"secondsSinceLast", (now - *_lastAutoUpload) / 1000000}});
                co_return;
            }
            const auto last = _lastUploadByReason.constFind(reason);
            if (last != _lastUploadByReason.constEnd() && now - *last < qint64(kReasonCooldown.count()) * 1000000) {
                logService().log(QStringLiteral("diagnostics.auto_upload.skipped"),
                                 Json{{"reason", reason.toStdString()},
                                      {"cause", "reason_cooldown"},
                                      {"secondsSinceLast", (now - *last) / 1000000}});
                co_return;
            }
        }
        // Set before the first suspension point, so no second call can get past the check above
        // while this one exports.
        _autoInFlight = true;
        // Both cooldowns count from the start of a run, and a failure does not undo them. Retries
        // leave them untouched.
        if (!bypassCooldown) {
            _lastAutoUpload = now;
            _lastUploadByReason.insert(reason, now);
        }

        Json requested = Json::object();
        requested["reason"] = reason.toStdString();
        if (attempt > 0)
            requested["attempt"] = attempt;
        requested["data"] = data;
        logService().log(QStringLiteral("diagnostics.auto_upload.requested"), requested);

        const int effectiveLines = std::min(logTailLines, kAutoMaxLines);
        if (effectiveLines != logTailLines) {
            logService().log(QStringLiteral("diagnostics.auto_upload.compacted"),
                             Json{{"reason", reason.toStdString()},
                                  {"requestedLogTailLines", logTailLines},
                                  {"effectiveLogTailLines", effectiveLines},
                                  {"maxReportBytes", kAutoMaxBytes}});
        }

        // Has a value only once the export succeeded, which lets the failure handling below tell a
        // failed export, with nothing to queue, from a failed upload.
        std::optional<QString> file;
        // Carries the failure out of the handler, because co_await is not allowed inside a catch
        // block and the emergency upload needs one.
        std::exception_ptr failure;
        try {
            file = co_await logService().exportReport(effectiveLines, kAutoMaxBytes);
            if (!self)
                co_return;
            Json reply = co_await _uploadReport(*file);
            if (!self)
                co_return;
            _removePendingUpload(QStringLiteral("auto"));
            Json success = Json::object();
            success["reason"] = reason.toStdString();
            addReplyFields(success, reply);
            if (attempt > 0)
                success["attempt"] = attempt;
            logService().log(QStringLiteral("diagnostics.auto_upload.success"), success);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;

        if (failure) {
            const QString text = exceptionText(failure);
            const bool tooLarge = _isTooLargeError(text);
            bool done = false;
            // The emergency report is tried on the first attempt only. Once it is sent the failure
            // counts as settled, with no retry and no queueing.
            if (tooLarge && attempt == 0) {
                const bool sent = co_await _uploadEmergencyAutoSnapshot(reason, data, text);
                if (!self)
                    co_return;
                if (sent) {
                    _removePendingUpload(QStringLiteral("auto"));
                    done = true;
                }
            }
            if (!done) {
                const auto delay = _autoRetryDelay(attempt);
                Json failed = Json::object();
                failed["reason"] = reason.toStdString();
                failed["error"] = text.toStdString();
                failed["tooLarge"] = tooLarge;
                if (attempt > 0)
                    failed["attempt"] = attempt;
                if (delay)
                    failed["retryInSeconds"] = delay->count();
                logService().log(QStringLiteral("diagnostics.auto_upload.failed"), failed);
                // Queueing and retrying go side by side: the file waits for a later flush even if
                // no retry succeeds, and a retry that does succeed removes it from the queue
                // again.
                if (file && !tooLarge && _isRetryableUploadError(text))
                    _queuePendingUpload(*file, QStringLiteral("auto"), reason);
                if (delay) {
                    // The retry timer is the service's child: a service that goes cancels its retry.
                    auto *retry = new QTimer(this);
                    retry->setSingleShot(true);
                    // The cooldowns are bypassed because the first retry, after 15 seconds, falls
                    // well inside the 45 second global limit. A retry starts from the uncut line
                    // count and exports a new report instead of sending the old file again.
                    connect(retry, &QTimer::timeout, this, [this, retry, reason, data, logTailLines, attempt] {
                        // Deleted later, not at once, because the timer is still emitting this
                        // signal.
                        retry->deleteLater();
                        detachLogged(_uploadAutoSnapshot(reason, data, logTailLines, attempt + 1, true),
                                     u"diagnostics.auto_upload.retry");
                    });
                    Clock::start(*retry, *delay);
                }
            }
        }
        _autoInFlight = false;
    } catch (...) {
        // Without this, an exception outside the inner try would leave the flag set, and later
        // snapshots would be skipped as in flight.
        if (self)
            self->_autoInFlight = false;
    }
}

// Second chance for a snapshot refused as too large: a new export limited to 80 lines and 430080
// bytes, against 260 lines and 716800 bytes before. The caller reads the bool and either clears
// the queued auto report or goes on along the normal failure path.
QCoro::Task<bool> DiagnosticUploadService::_uploadEmergencyAutoSnapshot(QString reason, Json data,
                                                                       QString originalError)
{
    logService().log(QStringLiteral("diagnostics.auto_upload.emergency_requested"),
                     Json{{"reason", reason.toStdString()},
                          {"originalError", originalError.toStdString()},
                          {"logTailLines", kEmergencyLines},
                          {"maxReportBytes", kEmergencyMaxBytes}});
    std::exception_ptr failure;
    try {
        const QString file = co_await logService().exportReport(kEmergencyLines, kEmergencyMaxBytes);
        Json reply = co_await _uploadReport(file);
        Json success = Json::object();
        success["reason"] = reason.toStdString();
        addReplyFields(success, reply);
        success["data"] = data;
        logService().log(QStringLiteral("diagnostics.auto_upload.emergency_success"), success);
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    const QString text = exceptionText(failure);
    logService().log(QStringLiteral("diagnostics.auto_upload.emergency_failed"),
                     Json{{"reason", reason.toStdString()},
                          {"originalError", originalError.toStdString()},
                          {"error", text.toStdString()},
                          {"tooLarge", _isTooLargeError(text)}});
    co_return false;
}

QCoro::Task<> DiagnosticUploadService::flushPendingUploadsAfterReadiness()
{
    if (_flushing || _autoInFlight || _runningManual)
        co_return;
    _flushing = true;
    QPointer<DiagnosticUploadService> self(this);
    // Resets the flag on every way out, exceptions included. It is declared after self and so
    // destroyed before it, which keeps the reference valid.
    struct Clear {
        QPointer<DiagnosticUploadService> &service;
        ~Clear()
        {
            if (service)
                service->_flushing = false;
        }
    } clear{self};

    // A copy of the queue as it stands now. The uploads below suspend and the stored queue may
    // change meanwhile, so sent entries are removed from the store one by one and this copy is
    // never saved.
    QList<_PendingDiagnosticUpload> entries = _loadPendingUploads();
    // Manual reports go first, then the oldest: an auto from 10:00 follows a manual from 10:05.
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        const int rankA = a.kind == QLatin1String("manual") ? 0 : 1;
        const int rankB = b.kind == QLatin1String("manual") ? 0 : 1;
        if (rankA != rankB)
            return rankA < rankB;
        return a.createdAt < b.createdAt;
    });
    for (const auto &entry : entries) {
        // Checked again because the file may have vanished while earlier entries were uploading.
        if (!_isQueueableFile(entry.filePath)) {
            _removePendingUpload(entry.kind, entry.filePath);
            continue;
        }
        const Json tags{{"kind", entry.kind.toStdString()}, {"reason", entry.reason.toStdString()}};
        logService().log(QStringLiteral("diagnostics.upload.queued_retry"), tags);
        std::exception_ptr failure;
        try {
            Json reply = co_await _uploadReport(entry.filePath);
            if (!self)
                co_return;
            // The path is given so that a newer report of the same kind, queued during this
            // upload, stays.
            _removePendingUpload(entry.kind, entry.filePath);
            Json success = tags;
            addReplyFields(success, reply);
            logService().log(QStringLiteral("diagnostics.upload.queued_success"), success);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            Json failed = tags;
            failed["error"] = exceptionText(failure).toStdString();
            logService().log(QStringLiteral("diagnostics.upload.queued_failed"), failed);
            // The first failure ends the flush; this entry and those behind it stay queued for the
            // next one.
            break;
        }
    }
}
