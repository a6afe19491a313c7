// The white-list reachability scan: where its targets come from (the backend,
// the cached last answer, a built-in list) and the scan itself, which probes
// each target by name resolution, TCP, TLS and an HTTP status line and saves
// the latest result as JSON and as a text report.
#pragma once

#include "core/json.h"
#include "core/service_instance.h"
#include "models/whitelist_probe.h"
#include "services/api_service.h"

#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Connectivity;
class HostResolver;

class WhitelistProbeService : public ServiceInstance<WhitelistProbeService> {
public:
    // Called after every batch with the probes done and the probes in all.
    using Progress = std::function<void(int done, int total)>;

    static constexpr const char *kTargetsPath = "/api/app/whitelist-targets";
    static constexpr const char *kCacheFileName = "velinor-whitelist-targets-cache.json";
    static constexpr const char *kLatestJsonName = "velinor-whitelist-scan-latest.json";
    static constexpr const char *kLatestReportName = "velinor-whitelist-scan-latest.txt";
    static constexpr const char *kBuiltInVersion = "builtin-v1";
    static constexpr const char *kUserAgent = "VelinorWhitelistProbe/1.0";
    static constexpr int kBatchSize = 4;
    static constexpr int kMaxResolvedIps = 8;
    static constexpr int kMaxResolveIpLimit = 8;
    static constexpr int kMaxStatusLineChars = 8192;
    static constexpr std::chrono::milliseconds kRemoteLimit{8000};
    static constexpr std::chrono::milliseconds kDnsLimit{1200};
    static constexpr std::chrono::milliseconds kConnectLimit{1800};
    static constexpr std::chrono::milliseconds kTlsLimit{1800};
    static constexpr std::chrono::milliseconds kStatusLineLimit{1800};

    WhitelistProbeService();
    ~WhitelistProbeService();
    WhitelistProbeService(const WhitelistProbeService &) = delete;
    WhitelistProbeService &operator=(const WhitelistProbeService &) = delete;

    // The backend's catalogue, else the cached one, else the built-in one.
    // Never fails.
    QCoro::Task<WhitelistProbeTargetCatalog> loadTargetCatalog();
    // Probes the catalogue's valid targets (and the addresses of those that ask
    // for it) four at a time and saves the result. Throws std::runtime_error
    // when a result file cannot be written.
    QCoro::Task<WhitelistProbeSnapshot> runScan(Progress progress, WhitelistProbeTargetCatalog catalog);
    // The saved latest scan, or nothing (a bad file is logged). Never fails.
    QCoro::Task<std::optional<WhitelistProbeSnapshot>> loadLatestSnapshot();

    // Whether the scan probes a target: id and host set, a usable port and
    // host, and nothing in the request fields that could change the request.
    static bool _isValidTarget(const WhitelistProbeTarget &target);
    // ProbeNotes::shortError.
    static QString _shortError(const QString &error);
    static std::optional<int> _parseHttpStatus(const QString &line);

    // The 42 built-in targets, their service hosts from the build's endpoints;
    // on the build's built-in scan host when it names one (the local trial).
    static QList<WhitelistProbeTarget> builtInTargets();
    // The same targets, each probing `onlyHost` in place of its own hosts and
    // names when it is not empty.
    static QList<WhitelistProbeTarget> builtInTargets(const QString &onlyHost);
    // Other built-in targets for this process (tests: nothing public is probed).
    static void setBuiltInTargetsForTesting(std::optional<QList<WhitelistProbeTarget>> targets);

    // The resolver and connectivity query (the system's unless replaced).
    void setHostResolver(std::shared_ptr<HostResolver> resolver);
    void setConnectivity(std::shared_ptr<Connectivity> connectivity);
    // Back to the system's resolver and connectivity query.
    void resetForTesting();

    QCoro::Task<std::optional<WhitelistProbeTargetCatalog>> _fetchRemoteTargetCatalog();
    std::optional<WhitelistProbeTargetCatalog> _loadCachedTargetCatalog();
    void _saveCachedTargetCatalog(const Json &map);
    QString _targetCatalogJsonFile();
    QCoro::Task<QStringList> _currentConnectivity();
    QCoro::Task<QList<WhitelistProbeTarget>> _expandResolvedIpTargets(QList<WhitelistProbeTarget> targets);
    QCoro::Task<WhitelistProbeResult> _probe(WhitelistProbeTarget target);
    // Writes the JSON file, then the text report; throws when either fails.
    void _saveSnapshot(const WhitelistProbeSnapshot &snapshot);
    QString _latestJsonFile();
    QString _latestReportFile();

private:
    WhitelistProbeTargetCatalog builtInCatalog() const;
    std::shared_ptr<HostResolver> hostResolver();
    std::shared_ptr<Connectivity> connectivity();

    ApiService _api; // a backend client of its own
    std::shared_ptr<HostResolver> _hostResolver;
    std::shared_ptr<Connectivity> _connectivity;
};
