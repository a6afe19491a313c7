// The structured diagnostic log: one sanitised JSON object per line, appended in
// call order to velinor-diagnostics.log in the diagnostics folder, rotated to ".1"
// at 3 MiB. Logging never fails the caller.
#pragma once

#include "core/json.h"
#include "core/service_instance.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

class DiagnosticLogService : public ServiceInstance<DiagnosticLogService> {
public:
    static constexpr const char *kLogFileName = "velinor-diagnostics.log";
    static constexpr qint64 kRotateBytes = 3 * 1024 * 1024;
    static constexpr int kMaxStringLength = 2000;

    // Failures of tasks nobody awaits are logged here while the service lives.
    DiagnosticLogService();
    ~DiagnosticLogService();

    // Resolves and creates the diagnostics folder, then logs "app.start".
    // Throws std::runtime_error when the folder cannot be created.
    QCoro::Task<> init();

    // Builds the line now and appends it. `data` is a JSON object (or null).
    void log(const QString &event, const Json &data = Json());
    // Logs the trimmed text under "message"; nothing for a blank text.
    void logText(const QString &event, const QString &text, const Json &data = Json());
    // Logs `extra` plus "config", the summary of a sing-box configuration.
    void logConfigSnapshot(const QString &event, const QString &configText, const Json &extra = Json());
    // Completes once every queued append has been written.
    QCoro::Task<> flush();

    // The diagnostics folder, created on first use and remembered; empty when
    // it cannot be created.
    QString diagnosticDirectory();
    // The log file inside the diagnostics folder; empty without a folder.
    QString _logFile();

    static Json _sanitize(const Json &value);
    static QString _redactString(const QString &text);
    static QString _truncate(const QString &text, int limit);
    static bool _isSecretKeyName(const QString &key);

    // Writes a text report (head and log tail) to a new file in the "exports"
    // folder and returns its path; with maxBytes the text is fitted to that many
    // UTF-8 bytes, keeping the head and the newest log lines. Throws
    // std::runtime_error when a log file or the report cannot be read or written.
    QCoro::Task<QString> exportReport(int logTailLines = 2500, std::optional<qint64> maxBytes = std::nullopt);
    // The exports folder inside the diagnostics folder (not created).
    QString exportsDirectory();
    // True for a file name the export makes.
    static bool isExportFileName(const QString &name);

    static QString _diagnosticLogExcerpt(const QString &text, int lineBudget);
    static QStringList _tailLinesFromList(const QStringList &lines, int count);
    static bool _isImportantDiagnosticLogLine(const QString &line);
    static QString _fitReportToMaxBytes(const QString &report, qint64 maxBytes);
    static QString _fitLogsToBytes(const QString &logs, qint64 budget);
    static QString _tailTextByBytes(const QString &text, qint64 budget);
    static QString _utf8Prefix(const QString &text, qint64 budget);
    static QString _utf8Suffix(const QString &text, qint64 budget);
    static QString _fileStamp(qint64 micros);
    static QStringList _splitLines(const QString &text);

    static Json summarizeSingBoxConfig(const QString &configText);
    static Json _summarizeList(const Json &value);

private:
    void append(const QByteArray &line);

    std::optional<QString> _directory;
};

// Logs an event with a literal name to the process's diagnostic log.
void logEvent(const char *event, const Json &data = Json());
// The same where the log may be gone (work ending after the services) or
// absent (benchmarks): nothing is written then.
void logEventIfOpen(const char *event, const Json &data = Json());
