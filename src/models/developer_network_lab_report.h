// Records of the developer network lab: one probe of one target through one
// entry, one tested entry with its grading, and a whole run.
#pragma once

#include "core/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Halves away from zero (100.5 gives 101, -100.5 gives -101).
qint64 labRoundHalfAway(double value);

struct DeveloperNetworkLabProbeResult {
    QString targetId;
    QString targetLabel;
    int sample = 0;
    bool ok = false;
    std::optional<int> delayMs;
    QString error; // "" when none

    Json toJson() const;
    // Throws FormatError for a number member of another kind.
    static DeveloperNetworkLabProbeResult fromJson(const Json &map);
};

struct DeveloperNetworkLabEndpointResult {
    QString name;
    QString host;
    int port = 0;
    QString transport;
    bool connected = false;
    int connectMs = 0;
    QString connectError; // "" when connected
    QList<DeveloperNetworkLabProbeResult> probes;

    int successfulProbeCount() const;
    // 0 without probes.
    double successRate() const;
    // The median of the ok probes' delays; the mean of the middle two
    // (halves away from zero) for an even count.
    std::optional<int> medianDelayMs() const;
    // "healthy", "degraded" or "failed".
    QString verdict() const;

    Json toJson() const;
    static DeveloperNetworkLabEndpointResult fromJson(const Json &map);
};

struct DeveloperNetworkLabReport {
    qint64 startedAtMicros = 0; // microseconds since the epoch, shown as local time
    qint64 finishedAtMicros = 0;
    QString platform;
    QStringList connectivity;
    bool canceled = false;
    QString uploadId; // "" when none
    QList<DeveloperNetworkLabEndpointResult> endpoints;

    int healthyCount() const;
    int degradedCount() const;
    int failedCount() const;
    DeveloperNetworkLabReport copyWithUploadId(const QString &id) const;

    Json toJson() const;
    // Throws FormatError for a number member of another kind or a
    // "connectivity" that is not a list.
    static DeveloperNetworkLabReport fromJson(const Json &map);
};
