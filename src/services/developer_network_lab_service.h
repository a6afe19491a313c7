// The developer-only network lab: connects the engine to every built-in entry
// in turn with everything through the tunnel, measures seven addresses through
// the engine's controller twice per entry, hands the grades to endpoint
// health, puts the previous connection back, saves the latest report (JSON and
// text) and uploads a diagnostic report that holds it.
#pragma once

#include "core/service_instance.h"
#include "models/developer_network_lab_report.h"
#include "models/vpn_server.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Connectivity;
class VpnService;

// One address the lab fetches through every entry.
struct DeveloperNetworkLabTarget {
    QString id;
    QString label;
    QString url;
};

// Where a run stands. Stages: "connecting", "probing", "endpoint_done",
// "uploading" (the screen adds "preparing" and "canceling").
struct DeveloperNetworkLabProgress {
    int done = 0;
    int total = 0;
    QString stage;
    QString endpoint; // the entry in work, or ""
    QString target;   // the target's label, or ""

    // done / total within 0..1; 0 without steps.
    double fraction() const;
};

class DeveloperNetworkLabService : public ServiceInstance<DeveloperNetworkLabService> {
public:
    using ProgressCallback = std::function<void(const DeveloperNetworkLabProgress &)>;

    static constexpr const char *kLatestJsonName = "velinor-network-lab-latest.json";
    static constexpr const char *kLatestTextName = "velinor-network-lab-latest.txt";
    static constexpr int kSamplesPerTarget = 2;
    static constexpr int kStepsPerEndpoint = 15;
    static constexpr int kUploadLogLines = 2200;
    static constexpr std::chrono::milliseconds kConnectedWait{12000};
    static constexpr std::chrono::milliseconds kSettleAfterConnect{550};
    static constexpr std::chrono::milliseconds kPauseAfterDisconnect{650};
    static constexpr std::chrono::milliseconds kControllerConnectLimit{1200};
    static constexpr std::chrono::milliseconds kControllerResponseLimit{6500};
    static constexpr std::chrono::milliseconds kControllerBodyLimit{1400};
    static constexpr const char *kEngineDelayTimeoutMs = "6000";

    DeveloperNetworkLabService();
    ~DeveloperNetworkLabService();
    DeveloperNetworkLabService(const DeveloperNetworkLabService &) = delete;
    DeveloperNetworkLabService &operator=(const DeveloperNetworkLabService &) = delete;

    // Whether the stored "user_id" is the developer account's.
    QCoro::Task<bool> isAllowed();
    // True when the text is an integer equal to the developer account's user id.
    static bool isAllowedUserIdForTest(const QString &text);
    // The developer account's user id as text (a build setting).
    static QString developerUserId();
    // Another developer account id for this process; nothing restores the build's.
    static void setDeveloperUserIdForTesting(std::optional<QString> id);

    // Runs the whole lab; `onProgress` is called synchronously with each step.
    // Refusals throw StateError with "developer_network_lab_busy" (a run is
    // going on), "developer_network_lab_forbidden",
    // "developer_network_lab_profile_unavailable" or
    // "developer_network_lab_subscription_unavailable"; a failure that breaks
    // the loop is rethrown once the previous connection is back.
    QCoro::Task<DeveloperNetworkLabReport> run(ProgressCallback onProgress);
    // Asks the running run to stop at its next check; nothing when none runs.
    void cancel();
    bool isRunning() const { return _running; }
    // The saved latest report, or nothing (also for a file that cannot be read).
    QCoro::Task<std::optional<DeveloperNetworkLabReport>> loadLatestReport();

    // The seven targets, in order; their addresses from the deployment.
    static QList<DeveloperNetworkLabTarget> targets();
    // The catalogue's entries the lab connects: every built-in server with a
    // host, a port and a transport, except the automatic one.
    static QList<VpnServer> _entries();

    QString _latestJsonFile();
    QString _latestTextFile();
    // Writes the JSON file, then the text file, each replaced atomically.
    // Throws std::runtime_error when either cannot be written.
    QCoro::Task<> _saveReport(DeveloperNetworkLabReport report);
    static QString _reportText(const DeveloperNetworkLabReport &report);

    // The connection kinds now; ["unknown"] for none, ["error:<text>"] on failure.
    QCoro::Task<QStringList> _currentConnectivity();
    // True at once when connected; else the first connected or error status
    // within 12 s, or on the limit whether it is connected then.
    static QCoro::Task<bool> _waitUntilConnected(QPointer<VpnService> vpn);
    // GET /proxies/proxy/delay on the controller at 127.0.0.1:`port`, never
    // through a proxy, with the bearer `secret`. Never fails.
    static QCoro::Task<DeveloperNetworkLabProbeResult> _probeController(int port, QString secret, int sample,
                                                                         DeveloperNetworkLabTarget target);
    // ProbeNotes::shortError of the trimmed text.
    static QString _shortError(const QString &error);

    // The connectivity query (the system's unless replaced).
    void setConnectivity(std::shared_ptr<Connectivity> connectivity);

private:
    struct RunState;

    QCoro::Task<DeveloperNetworkLabReport> _run(ProgressCallback onProgress);
    // One probe of a sample: reports its step, probes, counts it done.
    static QCoro::Task<DeveloperNetworkLabProbeResult> _probeStep(std::shared_ptr<RunState> state, QString entry,
                                                                   int sample, DeveloperNetworkLabTarget target);
    std::shared_ptr<Connectivity> connectivity();

    bool _canceled = false;
    bool _running = false;
    std::shared_ptr<Connectivity> _connectivity;
};
