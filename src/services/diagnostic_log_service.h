// The structured diagnostic log: one sanitised JSON object per line, appended in
// call order to velinor-diagnostics.log in the diagnostics folder, rotated to ".1"
// at 3 MiB. Logging never fails the caller.
#pragma once

#include "core/json.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class DiagnosticLogService {
public:
    static constexpr const char *kLogFileName = "velinor-diagnostics.log";
    static constexpr qint64 kRotateBytes = 3 * 1024 * 1024;
    static constexpr int kMaxStringLength = 2000;

    static DiagnosticLogService &instance();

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

    static Json summarizeSingBoxConfig(const QString &configText);
    static Json _summarizeList(const Json &value);

    // Forgets the resolved folder.
    void resetForTesting();

private:
    DiagnosticLogService() = default;
    void append(const QByteArray &line);

    std::optional<QString> _directory;
};
