// The structured diagnostic log: one sanitised JSON object per line, appended in
// call order to velinor-diagnostics.log in the diagnostics folder, rotated to ".1"
// at 3 MiB. Logging never fails the caller.
#pragma once

#include "core/json.h"
#include "core/service_instance.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Connectivity;
class QRegularExpression;
class HostResolver;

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
    // A file of that folder; empty without a folder.
    QString diagnosticFile(QLatin1StringView name);
    // The log file inside the diagnostics folder; empty without a folder.
    QString _logFile();

    static Json _sanitize(const Json &value);
    // Hides credentials in a text. Fails closed: half a surrogate pair is
    // read as U+FFFD, and where a pattern cannot be matched the rest of the
    // text is hidden.
    static QString _redactString(const QString &text);
    // What stands for text that redaction could not read.
    static constexpr QLatin1StringView kHiddenText{"<redacted>"};
    // Replaces every match of `pattern` ("\\1" in `replacement` is capture 1);
    // where a match fails, the text from there on becomes kHiddenText and the
    // answer is false.
    static bool _replaceAllOrHide(QString &text, const QRegularExpression &pattern, const QString &replacement);
    // Outside text made short for a log line, a report or the screen:
    // credentials are hidden in the whole text first; then, when it is longer
    // than `limit` UTF-16 units, its first `keep` units (whole characters) are
    // kept and `mark` follows. Every cut of such text goes through here: a cut
    // made first can split a credential so that no rule knows what is left.
    static QString redactedCut(const QString &text, qsizetype limit, qsizetype keep, QLatin1StringView mark);
    static QString redactedCut(const QString &text, qsizetype limit) { return redactedCut(text, limit, limit, {}); }
    static constexpr QLatin1StringView kTruncatedMark{"...<truncated>"};
    // Redacted, then cut to `limit` units followed by kTruncatedMark.
    static QString _truncate(const QString &text, int limit);
    // Whether a data key or a JSON member of that name holds a secret: one
    // list of names serves the log and the exported report.
    static bool _isSecretKeyName(QStringView key);
    // Debug and warning lines of the whole process pass the log's redaction
    // before the handler in place writes them (console, debugger).
    static void redactDebugOutput();

    // ---- Report ----

    // Writes a text report (head, sections and log tail) to a new file in the "exports"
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
    // The log section: each log file (rotated first) as an excerpt of
    // `lineBudget` lines; a file that cannot be opened gives "log_read_error=".
    QCoro::Task<> _appendLogFiles(QString &buffer, int lineBudget);

    // Report sections: each appends its lines and never fails; errors become
    // lines of the section.
    QCoro::Task<> _appendRuntimeMetadata(QString &buffer);
    QCoro::Task<> _appendRoutingState(QString &buffer);
    QCoro::Task<> _appendLatestWhitelistScan(QString &buffer);
    QCoro::Task<> _appendLatestDeveloperNetworkLab(QString &buffer);
    QCoro::Task<> _appendNetworkProbes(QString &buffer);
    QCoro::Task<> _appendWindowsSnapshot(QString &buffer);
    QCoro::Task<> _appendFallbackWindowsSnapshot(QString &buffer);
    // The PowerShell scripts of the two Windows snapshots, by name.
    static QList<QPair<QString, QString>> _windowsSnapshotScripts();
    QCoro::Task<> _appendLatestTempConfigs(QString &buffer);
    QCoro::Task<> _appendWindowsControllerSnapshot(QString &buffer);

    // One fixed host of the network probes.
    struct NetworkProbeTarget {
        QString host;
        int port = 0;
    };
    struct NetworkProbeResult {
        QString host;
        QString expectedRoute;
        bool dnsOk = false;
        QStringList ips;  // at most 6
        int tcpPort = 0;
        bool tcpOk = false;
        qint64 ms = 0;
        QString error;  // notes joined by ";"
    };
    static constexpr std::chrono::milliseconds kProbeDnsLimit{1600};
    static constexpr std::chrono::milliseconds kProbeTcpLimit{1800};
    static constexpr std::chrono::milliseconds kSnapshotLimit{12000};
    static constexpr std::chrono::milliseconds kSnapshotFallbackLimit{4000};
    static constexpr std::chrono::milliseconds kControllerConnectLimit{450};
    static constexpr std::chrono::milliseconds kControllerResponseLimit{700};
    static constexpr std::chrono::milliseconds kControllerBodyLimit{900};

    // The 30 probe targets: the service's API host, then third-party hosts.
    static QList<NetworkProbeTarget> networkProbeTargets();
    // Other targets for this process (tests); nothing restores the built-in ones.
    static void setNetworkProbeTargetsForTesting(std::optional<QList<NetworkProbeTarget>> targets);

    QCoro::Task<NetworkProbeResult> _probeHost(NetworkProbeTarget target, QString presetId);
    static QString _expectedRouteForHost(const QString &host, const QString &presetId);
    static QString _steamExpectedRoute(const QString &presetId);
    static QString _csv(const QString &text);
    static QString _shortError(const QString &error);

    // The controller ports to ask, newest engine configuration first, the
    // deployment's standing port (9090) last.
    QCoro::Task<QList<int>> _windowsControllerCandidatePorts();
    // {"port", "connectionCount", "connections"}; nothing when the answer is
    // not an object. Throws on network errors and statuses outside 200-299.
    QCoro::Task<std::optional<Json>> _fetchControllerConnectionsSnapshot(int port);
    static Json _summarizeControllerConnection(const Json &connection);
    // Newest first, at most five: the engine configuration files.
    static QStringList _latestTempConfigFiles();

    // The resolver and connectivity query of the network probes (the
    // system's unless replaced).
    void setHostResolver(std::shared_ptr<HostResolver> resolver);
    void setConnectivity(std::shared_ptr<Connectivity> connectivity);

    static Json summarizeSingBoxConfig(const QString &configText);
    static Json _summarizeList(const Json &value);

private:
    void append(const QByteArray &line);
    std::shared_ptr<HostResolver> hostResolver();
    std::shared_ptr<Connectivity> connectivity();
    // The bearer secret for a controller port: the one in the configuration
    // that named it, for the standing port otherwise the running engine's.
    QString controllerSecretFor(int port) const;

    std::optional<QString> _directory;
    std::shared_ptr<HostResolver> _hostResolver;
    std::shared_ptr<Connectivity> _connectivity;
    // Controller secrets of the candidate ports, as read from their configurations.
    QHash<int, QString> _controllerSecrets;
};

// Logs an event with a literal name to the process's diagnostic log.
void logEvent(const char *event, const Json &data = Json());
// The same where the log may be gone (work ending after the services) or
// absent (benchmarks): nothing is written then.
void logEventIfOpen(const char *event, const Json &data = Json());
