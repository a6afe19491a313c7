// Records of the white-list reachability scan: what one probe target is, the
// catalogue that holds them, one probe's outcome and a whole scan.
#pragma once

#include "core/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

// How deep a probe goes; stored and compared by name.
enum class WhitelistProbeKind { tcp, tls, http, https };

QString whitelistProbeKindName(WhitelistProbeKind kind);
// The kind with exactly this name; tcp for any other text.
WhitelistProbeKind whitelistProbeKindFromName(const QString &name);

// A member's integer: an integer as it is, other values' text parsed as a
// decimal integer, `fallback` when that fails.
int whitelistIntValue(const Json &value, int fallback);

struct WhitelistProbeTarget {
    QString id;
    QString group;
    QString label;
    QString host;
    int port = 443;
    WhitelistProbeKind kind = WhitelistProbeKind::tcp;
    std::optional<QString> dnsHost;
    std::optional<QString> tlsServerName;
    std::optional<QString> httpHost;
    std::optional<QString> path;
    bool allowBadCertificate = false;
    bool entryCandidate = false;
    bool resolveIpProbe = false;
    int resolveIpLimit = 2;

    // The host is an IPv4 or IPv6 address literal.
    bool hostIsIp() const;
    // Never fails: missing or unreadable members take their defaults.
    static WhitelistProbeTarget fromJson(const Json &map);
    Json toJson() const;
    bool operator==(const WhitelistProbeTarget &) const = default;
};

struct WhitelistProbeTargetCatalog {
    static constexpr int kMaxTargets = 220;

    QString source; // "remote", "cache" or "builtin"
    QString version;
    QString updatedAt;
    QList<WhitelistProbeTarget> targets;

    static WhitelistProbeTargetCatalog fromJson(const Json &map, const QString &source);
};

// A stored scan whose form is wrong ("connectivity" not a list, ...).
class WhitelistSnapshotFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WhitelistProbeResult {
    WhitelistProbeTarget target;
    qint64 startedAtMicros = 0; // local time of the start, as microseconds since the epoch
    qint64 elapsedMs = 0;
    bool dnsOk = false;
    QStringList resolvedIps;
    bool tcpOk = false;
    bool tlsOk = false;
    std::optional<int> httpStatus;
    QString httpStatusLine;
    QString error; // notes joined by ";"

    bool reachable() const;
    Json toJson() const;
    // Throws WhitelistSnapshotFormatError when "target" or "resolvedIps" has the wrong type.
    static WhitelistProbeResult fromJson(const Json &map);
};

struct WhitelistProbeSnapshot {
    qint64 startedAtMicros = 0;
    qint64 finishedAtMicros = 0;
    QStringList connectivity;
    QString targetSource;
    QString targetCatalogVersion;
    QList<WhitelistProbeResult> results;

    int reachableCount() const;
    int entryTotal() const;
    int entryReachableCount() const;
    QList<WhitelistProbeResult> reachableEntries() const;
    QString connectivityLabel() const;
    qint64 durationMs() const;

    Json toJson() const;
    // Throws WhitelistSnapshotFormatError when a list member is not a list.
    static WhitelistProbeSnapshot fromJson(const Json &map);
    // The text report: header lines, a CSV table of the results, an empty line.
    QString toReportText() const;
};
