/*
 * Connects to each server entry in turn, measures the delay to a list of targets through the local
 * controller, and turns the results into a report. A run first checks the user and the
 * subscription, then remembers the present connection, works through the entries, passes the
 * grades on as endpoint health, and brings the earlier connection back. The report is saved as
 * JSON and text before it is uploaded, and saved again once an upload id is known. Runs exclude
 * each other through one flag, and a second flag asks the current run to stop at its next check.
 */
#include "services/developer_network_lab_service.h"

#include "core/app_paths.h"
#include "core/async_tasks.h"
#include "core/build_settings.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/state_error.h"
#include "models/routing_models.h"
#include "platform/connectivity.h"
#include "services/api_service.h"
#include "services/diagnostic_log_service.h"
#include "services/diagnostic_upload_service.h"
#include "services/http_client.h"
#include "services/probe_notes.h"
#include "services/routing_service.h"
#include "services/storage_service.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <cmath>
#include <coroutine>
#include <limits>
#include <vector>

namespace {

using namespace std::chrono_literals;

// While the slot is empty, developerUserId() answers with the id from the build settings.
std::optional<QString> &labDeveloperIdOverride()
{
    static std::optional<QString> slot;
    return slot;
}

// The whole text has to be a decimal number: "12a" gives nothing, and so does an empty text. Ids
// compared through this function match by value, so "007" equals "7".
std::optional<qint64> labIntegerText(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

QString labFlagText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

void logLab(const char *event, const Json &data) { logEvent(event, data); }

// A status wait settled once by whichever comes first.
struct LabStatusWait {
    std::optional<bool> answer;
    std::vector<std::coroutine_handle<>> waiters;

    // The first answer stays; later signals and the time limit find it set and return.
    void settle(bool connected)
    {
        if (answer)
            return;
        answer = connected;
        // The list is emptied before anyone is resumed, so the loop walks its own copy whatever
        // the resumed code does to the wait.
        for (auto waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
};

// The delay of a controller answer: "delay", else "Delay"; a number rounded,
// anything else read as a decimal integer.
std::optional<int> labDelayFromAnswer(const Json &answer)
{
    if (!answer.is_object())
        return std::nullopt;
    const Json *value = nullptr;
    // A null counts as missing: {"delay": null, "Delay": 120} gives 120. The first value that is
    // not null decides, so an unreadable "delay" does not fall back to "Delay".
    for (const char *key : {"delay", "Delay"}) {
        const auto it = answer.find(key);
        if (it != answer.end() && !it->is_null()) {
            value = &*it;
            break;
        }
    }
    if (!value)
        return std::nullopt;
    if (value->is_number()) {
        const double number = value->get<double>();
        // Converting a double outside the range of int is undefined behaviour, so such numbers,
        // infinities and NaN are refused before the cast.
        if (!std::isfinite(number) || std::abs(number) > double(std::numeric_limits<int>::max()))
            return std::nullopt;
        return int(labRoundHalfAway(number));
    }
    bool ok = false;
    const int parsed = json::text(*value).toInt(&ok);
    return ok ? std::optional<int>(parsed) : std::nullopt;
}

// {"host", "port", "verdict"} per result, in order.
QList<Json> labHealthRecords(const QList<DeveloperNetworkLabEndpointResult> &results)
{
    QList<Json> records;
    for (const DeveloperNetworkLabEndpointResult &result : results) {
        Json record = Json::object();
        record["host"] = json::toStd(result.host);
        record["port"] = result.port;
        record["verdict"] = json::toStd(result.verdict());
        records << record;
    }
    return records;
}

std::optional<RoutingPreset> labBuiltInPreset(const QString &id)
{
    for (const RoutingPreset &preset : RoutingPreset::builtIn())
        if (preset.id == id)
            return preset;
    return std::nullopt;
}

// The entry that _entries() leaves out of the measurement. A run uses it to reconnect when no
// earlier server is remembered.
std::optional<VpnServer> labAutomaticEntry()
{
    for (const VpnServer &server : VpnServer::defaults())
        if (server.serverTag == QLatin1String(VpnServer::kTagMobileRescue))
            return server;
    return std::nullopt;
}

} // namespace

// Progress of one run, shared by the probes that are under way together. A step counts as done
// when it ends, while the stage is reported when it begins, so "probing" arrives with the count
// from before that probe.
struct DeveloperNetworkLabService::RunState {
    ProgressCallback onProgress;
    int done = 0;
    int total = 0;

    void report(const QString &stage, const QString &endpoint = QString(), const QString &target = QString()) const
    {
        if (onProgress)
            onProgress(DeveloperNetworkLabProgress{done, total, stage, endpoint, target});
    }
};

double DeveloperNetworkLabProgress::fraction() const
{
    // Guards the division for a run without entries. Otherwise 9 of 36 steps give 0.25, and the
    // clamp keeps the result within 0 and 1 even if the counts disagree.
    if (total <= 0)
        return 0;
    return std::clamp(double(done) / double(total), 0.0, 1.0);
}

DeveloperNetworkLabService::DeveloperNetworkLabService() = default;
DeveloperNetworkLabService::~DeveloperNetworkLabService() = default;

// ---- Access ----

QString DeveloperNetworkLabService::developerUserId()
{
    if (labDeveloperIdOverride())
        return *labDeveloperIdOverride();
    return QString::fromUtf8(velinor::build::kDeveloperUserId);
}

// An empty optional ends the override and brings the build's id back.
void DeveloperNetworkLabService::setDeveloperUserIdForTesting(std::optional<QString> id)
{
    labDeveloperIdOverride() = std::move(id);
}

bool DeveloperNetworkLabService::isAllowedUserIdForTest(const QString &text)
{
    const std::optional<qint64> user = labIntegerText(text);
    const std::optional<qint64> developer = labIntegerText(developerUserId());
    // Both ids have to be readable numbers. Two unreadable texts do not match, so a build without
    // a numeric developer id allows nobody.
    return user && developer && *user == *developer;
}

QCoro::Task<bool> DeveloperNetworkLabService::isAllowed()
{
    // A missing user id is read as an empty text, which is not a number and therefore not allowed.
    co_return isAllowedUserIdForTest(StorageService::read(QStringLiteral("user_id")).value_or(QString()));
}

// ---- Targets and entries ----

QList<DeveloperNetworkLabTarget> DeveloperNetworkLabService::targets()
{
    // The order is tied to networkLabUrls: the label at index i takes the address at index i, so
    // "discord" at index 4 gets the fifth address. Reordering one list without the other would
    // measure the wrong site under a label.
    static const QList<std::pair<const char *, QString>> kinds{
        {"control", QStringLiteral("Cloudflare 204")},
        {"velinor_current", QStringLiteral("Velinor API · текущий")},
        {"velinor_new", QStringLiteral("Velinor API · новый")},
        {"openai", QStringLiteral("ChatGPT")},
        {"discord", QStringLiteral("Discord")},
        {"telegram", QStringLiteral("Telegram")},
        {"youtube", QStringLiteral("YouTube")},
    };
    const QStringList urls = VpnDeployment::current().networkLabUrls;
    QList<DeveloperNetworkLabTarget> out;
    // value() gives an empty address where the deployment's list is shorter than this one, so the
    // number of targets stays the same.
    for (qsizetype i = 0; i < kinds.size(); ++i)
        out << DeveloperNetworkLabTarget{QLatin1String(kinds.at(i).first), kinds.at(i).second, urls.value(i)};
    return out;
}

QList<VpnServer> DeveloperNetworkLabService::_entries()
{
    QList<VpnServer> out;
    for (const VpnServer &server : VpnServer::defaults()) {
        if (server.serverTag == QLatin1String(VpnServer::kTagMobileRescue))
            continue;
        // Only entries with a host, a port and a transport are measured, so the fallback values
        // used when a result is filled in do not come into play for them.
        if (!server.host || server.host->isEmpty() || !server.port || !server.transport || server.transport->isEmpty())
            continue;
        out << server;
    }
    return out;
}

// ---- Files ----

QString DeveloperNetworkLabService::_latestJsonFile()
{
    return DiagnosticLogService::instance().diagnosticFile(QLatin1String(kLatestJsonName));
}

QString DeveloperNetworkLabService::_latestTextFile()
{
    return DiagnosticLogService::instance().diagnosticFile(QLatin1String(kLatestTextName));
}

// Each file is replaced atomically, but the two are not replaced together: when the text file
// fails, the new JSON is already in place. An error throws, and the caller decides whether it ends
// the run.
QCoro::Task<> DeveloperNetworkLabService::_saveReport(DeveloperNetworkLabReport report)
{
    const QString jsonPath = _latestJsonFile();
    const QString textPath = _latestTextFile();
    if (jsonPath.isEmpty() || textPath.isEmpty())
        throw std::runtime_error("the diagnostics folder is not available");
    QString error;
    if (!AppPaths::writeFileAtomically(jsonPath, json::dumpPretty(report.toJson()), &error))
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(jsonPath, error).toStdString());
    if (!AppPaths::writeFileAtomically(textPath, _reportText(report).toUtf8(), &error))
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(textPath, error).toStdString());
    co_return;
}

// Plain key=value lines, with a blank line before each endpoint. A missing median or delay is
// written as -1, which keeps it apart from a measured 0.
QString DeveloperNetworkLabService::_reportText(const DeveloperNetworkLabReport &report)
{
    QStringList lines;
    lines << QStringLiteral("== latest developer network lab ==")
          << QStringLiteral("started_at=") + Clock::isoLocal(report.startedAtMicros)
          << QStringLiteral("finished_at=") + Clock::isoLocal(report.finishedAtMicros)
          << QStringLiteral("platform=") + report.platform
          << QStringLiteral("connectivity=") + report.connectivity.join(QLatin1Char(','))
          << QStringLiteral("canceled=") + labFlagText(report.canceled)
          << QStringLiteral("healthy=%1").arg(report.healthyCount())
          << QStringLiteral("degraded=%1").arg(report.degradedCount())
          << QStringLiteral("failed=%1").arg(report.failedCount())
          << QStringLiteral("upload_id=") + report.uploadId;
    for (const DeveloperNetworkLabEndpointResult &endpoint : report.endpoints) {
        lines << QString();
        lines << QStringLiteral("endpoint=%1:%2 transport=%3 verdict=%4 connected=%5 connect_ms=%6 success=%7/%8 median_ms=%9")
                     .arg(endpoint.host)
                     .arg(endpoint.port)
                     .arg(endpoint.transport, endpoint.verdict(), labFlagText(endpoint.connected))
                     .arg(endpoint.connectMs)
                     .arg(endpoint.successfulProbeCount())
                     .arg(endpoint.probes.size())
                     .arg(endpoint.medianDelayMs().value_or(-1));
        // The error text is filled in last, so a percent sign and digit inside it are not taken
        // for a placeholder by a later arg().
        for (const DeveloperNetworkLabProbeResult &probe : endpoint.probes)
            lines << QStringLiteral("probe=%1 sample=%2 ok=%3 delay_ms=%4 error=%5")
                         .arg(probe.targetId)
                         .arg(probe.sample)
                         .arg(labFlagText(probe.ok))
                         .arg(probe.delayMs.value_or(-1))
                         .arg(probe.error);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// A missing, irregular, unreadable or malformed file gives nothing, as does an exception while the
// report is built from it. To the caller these cases look the same as never having run the lab.
QCoro::Task<std::optional<DeveloperNetworkLabReport>> DeveloperNetworkLabService::loadLatestReport()
{
    const QString path = _latestJsonFile();
    if (path.isEmpty() || !QFileInfo::exists(path))
        co_return std::nullopt;
    try {
        if (!AppPaths::isRegularFileOrAbsent(path))
            co_return std::nullopt;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            co_return std::nullopt;
        const std::optional<Json> document = json::parse(file.readAll());
        if (!document || !document->is_object())
            co_return std::nullopt;
        co_return DeveloperNetworkLabReport::fromJson(*document);
    } catch (...) {
        co_return std::nullopt;
    }
}

// ---- Small steps ----

QString DeveloperNetworkLabService::_shortError(const QString &error) { return ProbeNotes::shortError(error.trimmed()); }

// Passing null makes the next use fall back to the system's connectivity.
void DeveloperNetworkLabService::setConnectivity(std::shared_ptr<Connectivity> connectivity)
{
    _connectivity = std::move(connectivity);
}

std::shared_ptr<Connectivity> DeveloperNetworkLabService::connectivity()
{
    if (!_connectivity)
        _connectivity = Connectivity::system();
    return _connectivity;
}

QCoro::Task<QStringList> DeveloperNetworkLabService::_currentConnectivity()
{
    // Not a coroutine itself; it hands on the task that the helper returns.
    return ProbeNotes::connectionKinds(connectivity());
}

// True once the service is connected; false on an error status, when the service is destroyed, or
// when the time limit passes without a connection. Other statuses leave the wait open.
QCoro::Task<bool> DeveloperNetworkLabService::_waitUntilConnected(QPointer<VpnService> vpn)
{
    if (!vpn)
        co_return false;
    if (vpn->currentStatus() == VpnStatus::connected)
        co_return true;
    auto wait = std::make_shared<LabStatusWait>();
    // Receiver of the connections below. It lives in the coroutine's frame, so they are cut when
    // the wait ends and no late signal reaches a finished wait.
    QObject context;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(vpn.data(), &VpnService::statusChanged, &context, [wait](VpnStatus status) {
        if (status == VpnStatus::connected)
            wait->settle(true);
        else if (status == VpnStatus::error)
            wait->settle(false);
    });
    QObject::connect(vpn.data(), &QObject::destroyed, &context, [wait] { wait->settle(false); });
    // At the limit the status is read once more, so a connection that is already up still counts.
    // The guarded pointer is tested first because the service may be gone by then.
    QObject::connect(&limit, &QTimer::timeout, &context,
                     [wait, vpn] { wait->settle(vpn && vpn->currentStatus() == VpnStatus::connected); });
    Clock::start(limit, kConnectedWait);
    // Receives both whether an answer is already there and the list that settle() resumes from.
    co_await async_detail::Suspend{wait->answer.has_value(), wait->waiters};
    co_return wait->answer.value_or(false);
}

// Asks the local controller for the delay to one target. Failures in the exchange become a failed
// result instead of an exception, so one bad target does not end the round. The arguments are
// taken by value because they must outlive the caller's call while the request is waiting.
QCoro::Task<DeveloperNetworkLabProbeResult> DeveloperNetworkLabService::_probeController(int port, QString secret,
                                                                                        int sample,
                                                                                        DeveloperNetworkLabTarget target)
{
    DeveloperNetworkLabProbeResult result;
    result.targetId = target.id;
    result.targetLabel = target.label;
    result.sample = sample;

    HttpClientSettings settings;
    settings.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    settings.connectTimeout = VpnServiceWindows::controllerLimit(kControllerConnectLimit);
    settings.receiveTimeout = VpnServiceWindows::controllerLimit(kControllerResponseLimit);
    // Without a secret no header is sent, rather than a "Bearer" with nothing after it.
    if (!secret.isEmpty())
        settings.defaultHeaders.append({QByteArrayLiteral("Authorization"), "Bearer " + secret.toUtf8()});
    // Never through a proxy: the system proxy may be the engine itself.
    auto client = std::make_unique<HttpClient>(std::move(settings));
    HttpRequestOptions options;
    options.path = QStringLiteral("/proxies/proxy/delay");
    // The address goes percent-encoded whole, so that its own query stays one value.
    options.query.addQueryItem(QStringLiteral("url"), QString::fromLatin1(QUrl::toPercentEncoding(target.url)));
    options.query.addQueryItem(QStringLiteral("timeout"), QLatin1String(kEngineDelayTimeoutMs));
    // The body is wanted as raw bytes, because it is checked for valid UTF-8 and parsed below.
    options.decodeBody = false;
    // The total limit is built from the sum of the connect, response and body limits, so it leaves
    // room for each of them.
    options.totalTimeout =
        VpnServiceWindows::controllerLimit(kControllerConnectLimit + kControllerResponseLimit + kControllerBodyLimit);
    try {
        HttpResponse response;
        try {
            auto request = client->request(std::move(options));
            response = co_await std::move(request);
        } catch (const HttpClientError &error) {
            const std::optional<HttpResponse> &reply = error.response();
            // Only an answer with a status outside 200 to 299 is handled here, for example 504 as
            // "controller_status_504". Timeouts, lost connections and other errors go on to the
            // outer handler.
            if (error.kind() != HttpErrorKind::badResponse || !reply || (reply->statusCode >= 200 && reply->statusCode <= 299))
                throw;
            result.error = QStringLiteral("controller_status_%1").arg(reply->statusCode);
            co_return result;
        }
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(response.body);
        if (decoder.hasError())
            throw std::runtime_error("the controller's answer is not valid UTF-8");
        const std::optional<Json> answer = json::parse(text.toUtf8());
        if (!answer)
            throw std::runtime_error("the controller's answer is not JSON");
        result.delayMs = labDelayFromAnswer(*answer);
        // A negative delay is kept in the result but fails the probe. "delay_missing" is set only
        // when no number could be read.
        result.ok = result.delayMs && *result.delayMs >= 0;
        if (!result.delayMs)
            result.error = QStringLiteral("delay_missing");
    } catch (...) {
        // Resets what the steps above may have set, so a failed probe does not carry a delay.
        result.ok = false;
        result.delayMs.reset();
        result.error = _shortError(exceptionText(std::current_exception()));
    }
    co_return result;
}

// ---- The run ----

void DeveloperNetworkLabService::cancel()
{
    // A request without a run is ignored. During a run it takes effect before the next entry or
    // the next round of probes; a connect or a round already under way is finished first.
    if (_running)
        _canceled = true;
}

QCoro::Task<DeveloperNetworkLabReport> DeveloperNetworkLabService::run(ProgressCallback onProgress)
{
    // One run at a time drives the shared engine.
    if (_running)
        throw StateError(QStringLiteral("developer_network_lab_busy"));
    // Set before the first suspension, so a second call made while this one waits is turned away.
    _running = true;
    // Cleared before the first wait, so that a stop asked meanwhile holds.
    _canceled = false;
    try {
        auto running = _run(std::move(onProgress));
        DeveloperNetworkLabReport report = co_await std::move(running);
        _running = false;
        co_return report;
    } catch (...) {
        // Cleared on failure as well; otherwise later runs would be refused as busy.
        _running = false;
        throw;
    }
}

// One probe with its progress. The shared state is passed by value so that it lives as long as the
// probe does.
QCoro::Task<DeveloperNetworkLabProbeResult> DeveloperNetworkLabService::_probeStep(std::shared_ptr<RunState> state,
                                                                                  QString entry, int sample,
                                                                                  DeveloperNetworkLabTarget target)
{
    state->report(QStringLiteral("probing"), entry, target.label);
    QString secret;
    int port = VpnDeployment::current().controllerPort;
    // Port and secret are read anew for each probe, from the service that holds the present
    // connection. Without a service, the deployment's port is used with no secret.
    if (VpnService *vpn = VpnService::find()) {
        port = vpn->localControllerPort();
        secret = vpn->localControllerSecret();
    }
    auto probe = _probeController(port, secret, sample, target);
    DeveloperNetworkLabProbeResult result = co_await std::move(probe);
    // A failed probe counts as well, since progress follows attempts and not successes.
    state->done += 1;
    co_return result;
}

// The checks for user, profile and subscription come before the VPN service is used, so a refused
// run leaves the connection as it was. After that a failure is held back until the earlier
// connection has been dealt with.
QCoro::Task<DeveloperNetworkLabReport> DeveloperNetworkLabService::_run(ProgressCallback onProgress)
{
    const bool allowed = co_await isAllowed();
    if (!allowed)
        throw StateError(QStringLiteral("developer_network_lab_forbidden"));
    const qint64 startedAt = Clock::nowMicros();
    const QStringList connectivityKinds = co_await _currentConnectivity();

    std::optional<UserModel> profile;
    {
        ApiService api;
        // The cached profile is asked for only when the fresh request returns nothing; an
        // exception from that request ends the run.
        profile = co_await api.getMe();
        if (!profile)
            profile = co_await api.getCachedMeForConnect();
    }
    const std::optional<qint64> developer = labIntegerText(developerUserId());
    // The id in the profile itself has to match too, in addition to the stored id checked at the
    // start.
    if (!profile || !developer || profile->userId != *developer)
        throw StateError(QStringLiteral("developer_network_lab_profile_unavailable"));
    if (!profile->subscription || profile->subscription->subLink.isEmpty())
        throw StateError(QStringLiteral("developer_network_lab_subscription_unavailable"));
    const QStringList links = profile->subscription->appConnectionLinks;
    const QString subLink = profile->subscription->subLink;

    // A guarded pointer, because the service may be destroyed during one of the many waits below.
    QPointer<VpnService> vpn = &VpnService::instance();
    co_await vpn->init();

    const QList<VpnServer> entries = _entries();
    const QList<DeveloperNetworkLabTarget> labTargets = targets();
    auto state = std::make_shared<RunState>();
    state->onProgress = std::move(onProgress);
    // An entry uses one step for connecting and one for each probe, so kStepsPerEndpoint has to
    // equal 1 plus targets times samples. With seven targets and, say, three samples that would be
    // 22.
    state->total = int(entries.size()) * kStepsPerEndpoint;
    QList<DeveloperNetworkLabEndpointResult> results;

    // The connection's state has to be read before the first disconnect, since the connects below
    // ask for other servers and for the "full" preset.
    const bool wasConnected = vpn->currentStatus() == VpnStatus::connected;
    const std::optional<VpnServer> rememberedServer = vpn->lastRequestedServer();
    std::optional<RoutingPreset> rememberedPreset = vpn->lastRequestedPreset;
    if (!rememberedPreset)
        rememberedPreset = co_await RoutingService::getActivePreset();
    const ConnectionMode rememberedMode = vpn->lastRequestedMode.value_or(RoutingService::activeModeNotifier().value());
    const std::optional<RoutingPreset> fullPreset = labBuiltInPreset(QStringLiteral("full"));

    Json started = Json::object();
    started["platform"] = "windows";
    started["connectivity"] = json::fromStringList(connectivityKinds);
    started["endpointCount"] = entries.size();
    started["targetCount"] = labTargets.size();
    started["samplesPerTarget"] = kSamplesPerTarget;
    logLab("developer.network_lab.started", started);

    // Grades go to endpoint health only for a complete run.
    bool healthHandled = false;
    std::exception_ptr failure;
    try {
        // Anything other than disconnected is brought down first, including a connection still
        // being set up, so that the first entry starts from the same state as the later ones.
        if (vpn->currentStatus() != VpnStatus::disconnected) {
            co_await vpn->disconnect();
            co_await Clock::sleep(kPauseAfterDisconnect);
        }
        for (const VpnServer &entry : entries) {
            // Leaving the loop keeps the results gathered so far; they still go into the report,
            // marked as canceled.
            if (_canceled)
                break;
            state->report(QStringLiteral("connecting"), entry.name);
            const qint64 connectStarted = Clock::elapsedMs();
            bool connected = false;
            QString connectError;
            // A connect that throws is recorded as this entry's error, and the loop goes on to the
            // next entry.
            try {
                auto connecting = vpn->connect(links, rememberedMode, fullPreset, entry, subLink);
                const bool accepted = co_await std::move(connecting);
                bool ready = false;
                if (accepted) {
                    auto waiting = _waitUntilConnected(vpn);
                    ready = co_await std::move(waiting);
                }
                // Accepting the request is not enough: the service must also have reached the
                // connected status within the wait.
                connected = accepted && ready;
                if (!connected)
                    connectError = QStringLiteral("connect_failed_or_readiness_timeout");
            } catch (...) {
                connectError = _shortError(exceptionText(std::current_exception()));
            }
            if (!vpn)
                throw std::runtime_error("the VPN service has gone");
            // Spans the connect call and the wait for the status, and is filled in for failed
            // attempts too.
            const int connectMs = int(Clock::elapsedMs() - connectStarted);
            state->done += 1;

            QList<DeveloperNetworkLabProbeResult> probes;
            if (connected) {
                co_await Clock::sleep(kSettleAfterConnect);
                for (int sample = 1; sample <= kSamplesPerTarget; ++sample) {
                    if (_canceled)
                        break;
                    // A task starts running when it is created, so the targets of one sample are
                    // probed side by side, while the next sample waits for this round to end.
                    std::vector<QCoro::Task<DeveloperNetworkLabProbeResult>> round;
                    for (const DeveloperNetworkLabTarget &target : labTargets)
                        round.push_back(_probeStep(state, entry.name, sample, target));
                    // Awaited in target order, so the stored probes keep that order whichever
                    // answer comes first.
                    for (auto &probe : round) {
                        DeveloperNetworkLabProbeResult result = co_await std::move(probe);
                        probes << result;
                    }
                }
            } else {
                // The connect step has been counted already. Adding the probes that will not take
                // place keeps the progress in line: with 22 steps per entry, a failed one adds 1
                // and then 21.
                state->done += kStepsPerEndpoint - 1;
            }

            DeveloperNetworkLabEndpointResult result;
            result.name = entry.name;
            result.host = entry.host.value_or(QString());
            result.port = entry.port.value_or(0);
            result.transport = entry.transport.value_or(QString());
            result.connected = connected;
            result.connectMs = connectMs;
            result.connectError = connectError;
            result.probes = probes;
            // Stored before the disconnect below, so an error there does not lose this entry's
            // measurements.
            results << result;
            logLab("developer.network_lab.endpoint", result.toJson());
            state->report(QStringLiteral("endpoint_done"), entry.name);

            co_await vpn->disconnect();
            co_await Clock::sleep(kPauseAfterDisconnect);
        }
        if (!_canceled && results.size() == entries.size()) {
            // Set before the wait, so that grades whose delivery fails are not sent a second time
            // after the loop.
            healthHandled = true;
            const QList<Json> records = labHealthRecords(results);
            co_await vpn->applyMultiTargetEndpointHealth(records);
        }
    } catch (...) {
        // Held rather than passed on at once, because the earlier connection still has to be
        // restored.
        failure = std::current_exception();
    }

    // Covers a failure after the last entry was measured. With three entries, a disconnect that
    // throws after the third result still leaves a complete set of grades worth passing on.
    if (failure && !healthHandled && !_canceled && results.size() == entries.size() && vpn) {
        try {
            const QList<Json> records = labHealthRecords(results);
            co_await vpn->applyMultiTargetEndpointHealth(records);
        } catch (...) {
            // The loop's own failure is the one the caller hears of.
        }
    }
    // Runs after a cancel or a failure too. A user who was disconnected before the run stays
    // disconnected.
    if (wasConnected && vpn) {
        std::optional<VpnServer> server = rememberedServer;
        if (!server)
            server = labAutomaticEntry();
        QString restoreError;
        try {
            bool restored = false;
            if (server) {
                // Uses the remembered mode and preset, not the "full" preset the measurements ran
                // with.
                auto restoring = vpn->connect(links, rememberedMode, rememberedPreset, *server, subLink);
                restored = co_await std::move(restoring);
            }
            if (!restored)
                restoreError = QStringLiteral("the previous connection did not come back");
        } catch (...) {
            restoreError = _shortError(exceptionText(std::current_exception()));
        }
        // A failed restore is only logged; it neither ends the run nor replaces an earlier
        // failure.
        if (!restoreError.isEmpty()) {
            Json data = Json::object();
            data["error"] = json::toStd(restoreError);
            logLab("developer.network_lab.restore_failed", data);
        }
    }
    // From here on the run has succeeded or was canceled. A failed run saves no report, so the
    // files of the previous one stay.
    if (failure)
        std::rethrow_exception(failure);

    DeveloperNetworkLabReport report;
    report.startedAtMicros = startedAt;
    report.finishedAtMicros = Clock::nowMicros();
    report.platform = QStringLiteral("windows");
    report.connectivity = connectivityKinds;
    report.endpoints = results;
    report.canceled = _canceled;
    // Saved before the upload, so the report is on disk even if the upload fails. An error in this
    // save ends the run.
    co_await _saveReport(report);

    Json completed = Json::object();
    completed["canceled"] = report.canceled;
    completed["healthy"] = report.healthyCount();
    completed["degraded"] = report.degradedCount();
    completed["failed"] = report.failedCount();
    // Whole seconds, rounded down: 95,700,000 microseconds give 95.
    completed["durationSeconds"] = (report.finishedAtMicros - report.startedAtMicros) / 1'000'000;
    logLab("developer.network_lab.completed", completed);

    // Decided by the value copied into the report, so a stop asked for from here on no longer
    // prevents the upload.
    if (!report.canceled) {
        state->done = state->total;
        state->report(QStringLiteral("uploading"));
        try {
            auto uploading = DiagnosticUploadService::instance().uploadManual(kUploadLogLines);
            const Json response = co_await std::move(uploading);
            // An answer without an id gives an empty text, and the report then stays as it was
            // first saved.
            const QString uploadId = response.is_object() && response.contains("id") ? json::text(response.at("id")) : QString();
            if (!uploadId.isEmpty()) {
                report = report.copyWithUploadId(uploadId);
                // Writes both files again, this time with the upload id in them.
                co_await _saveReport(report);
            }
        } catch (...) {
            // A failure of the second save ends up here as well. The run still returns its report,
            // since the measurements are complete by now.
            Json data = Json::object();
            data["error"] = json::toStd(_shortError(exceptionText(std::current_exception())));
            logLab("developer.network_lab.upload_failed", data);
        }
    }
    co_return report;
}
