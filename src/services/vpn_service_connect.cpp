// The connect road of the orchestrator: links, the server's link or automatic
// candidates, routing rules, the mode, the engine document and the engine
// backend, with its system-proxy fallback; and the log summaries of the road.
#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/format_error.h"
#include "services/diagnostic_log_service.h"
#include "services/private_connection_policy.h"
#include "services/routing_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"

#include <QDebug>
#include <QScopeGuard>

namespace {

DiagnosticLogService &roadLog() { return DiagnosticLogService::instance(); }

// Json holds its text as std::string; toStdString converts the QString to UTF-8, which the Json
// dump expects.
std::string roadText(const QString &value) { return value.toStdString(); }
std::string roadStatusText(VpnStatus status) { return vpnStatusName(status).toStdString(); }
std::string roadModeText(ConnectionMode mode) { return connectionModeName(mode).toStdString(); }

// An absent value becomes JSON null, so the log tells "not set" apart from an empty string.
Json roadOptionalText(const std::optional<QString> &value) { return value ? Json(value->toStdString()) : Json(nullptr); }

Json roadPresetId(const std::optional<RoutingPreset> &preset)
{
    return preset ? Json(preset->id.toStdString()) : Json(nullptr);
}

// The data of an engine start's automatic upload.
Json roadEngineUpload(const QString &serverTag, const std::optional<RoutingPreset> &preset, const char *mode,
                      VpnStatus status)
{
    Json upload = Json::object();
    upload["serverTag"] = roadText(serverTag);
    upload["preset"] = roadPresetId(preset);
    upload["mode"] = mode;
    upload["status"] = roadStatusText(status);
    return upload;
}

Json roadDescribedLinks(const QStringList &links)
{
    Json list = Json::array();
    for (const QString &link : links)
        list.push_back(roadText(VpnService::_describeProxyLink(link)));
    return list;
}

// Appends the entries of `extra` to `data`.
void roadMerge(Json &data, const Json &extra)
{
    // A null or any other non-object extra adds nothing. On an equal key the value of `extra`
    // replaces the one in `data`, so an extra that repeats connectAttemptId would overwrite the
    // attempt's own id in the event.
    if (!extra.is_object())
        return;
    for (auto it = extra.begin(); it != extra.end(); ++it)
        data[it.key()] = it.value();
}

} // namespace

// One connect request as it moves along the road.
struct VpnService::_ConnectRun {
    // The run is held by shared_ptr and handed by value to each coroutine of the road, so it
    // outlives every suspension, also when the attempt has been superseded meanwhile.
    explicit _ConnectRun(VpnServer requested) : server(std::move(requested)) {}

    // The attempt's identity, set once in connect. Comparing it with _activeConnectAttemptId is
    // how each step finds out whether a newer request has taken over.
    qint64 attemptId = 0;
    // A reading of Clock::elapsedMs, not a wall-clock time: only the difference to a later reading
    // means anything.
    qint64 startedMs = 0;
    QStringList appConnectionLinks;
    // What the caller asked for; empty leaves the choice to the app's active mode. It stays
    // unchanged when the road falls back, so the failure log can still report the request.
    std::optional<ConnectionMode> requestedMode;
    std::optional<RoutingPreset> preset;
    VpnServer server;
    QString subLink;
    bool privateSource = false;

    QStringList links;
    QList<CustomRoutingRule> rules;
    // The mode of the first engine start, settled in steps 15-16; the default here is overwritten
    // before it is read. The system-proxy fallback does not change it, so it still says tun there.
    ConnectionMode mode = ConnectionMode::tun;
    Json requestedServer;
    // Describes the document of the first start. The fallback generates another document and
    // summarizes that one itself.
    Json generatedProxy;
    // What the attempt runs, decided once its links are known.
    std::shared_ptr<const _ConnectRecord> record;
    // The backend accepted a start of this attempt: a later failure stops it.
    bool engineStarted = false;

    qint64 elapsedMs() const { return Clock::elapsedMs() - startedMs; }

    Json base() const
    {
        Json data = Json::object();
        data["connectAttemptId"] = attemptId;
        return data;
    }

    // "vpn.connect.phase", not awaited.
    void phase(const char *name, const Json &extra = Json::object()) const
    {
        // The extra goes in last, over the attempt id, the phase name and the elapsed time, so
        // callers must not reuse those three keys unless they mean to replace them.
        Json data = base();
        data["phase"] = name;
        data["elapsedMs"] = elapsedMs();
        roadMerge(data, extra);
        roadLog().log(QStringLiteral("vpn.connect.phase"), data);
    }
};

QCoro::Task<bool> VpnService::connect(QStringList appConnectionLinks, std::optional<ConnectionMode> mode,
                                      std::optional<RoutingPreset> preset, VpnServer server, QString subLink,
                                      bool privateSource, QString whitelistXhttpProfileLink)
{
    // The parameters are taken by value and copied into the run, so nothing on the road depends on
    // what the caller keeps alive while the coroutine is suspended.
    auto run = std::make_shared<_ConnectRun>(server);
    run->startedMs = Clock::elapsedMs();
    run->appConnectionLinks = appConnectionLinks;
    run->requestedMode = mode;
    run->preset = preset;
    run->subLink = subLink;
    run->privateSource = privateSource;

    // 1-3.
    _lastPrivateSource = privateSource;
    // Taking a new serial and making it the active id supersedes any attempt still under way: with
    // 7 waiting on its links and 8 started here, the next check of 7 compares 7 with 8 and gives
    // up. Nothing waits for the older attempt to finish.
    run->attemptId = ++_connectAttemptSerial;
    _activeConnectAttemptId = run->attemptId;
    // Until the decision the record runs the server asked for.
    _connectRecord.emplace(run->attemptId, server);
    // A disconnect still running ends nothing of this attempt from here on.
    _manualDisconnectInProgress = false;
    // Read by the guard below through a reference, so it must be declared before the guard and set
    // before each successful co_return. Left false, it makes the guard drop the record, which is
    // also right when an exception leaves connect.
    bool cameUp = false;
    // Runs on every way out, including exceptions. If attempt 8 has replaced 7, the guard of 7
    // touches nothing, since the record now belongs to 8. If 7 is still active and came up, its
    // record is marked up; if it failed, or the status has already become disconnected or error,
    // the record is removed.
    const auto endRunning = qScopeGuard([this, attemptId = run->attemptId, &cameUp] {
        if (_activeConnectAttemptId != attemptId)
            return;
        // Up, unless its engine or core already ended on the way out.
        const bool ended = _currentStatus == VpnStatus::disconnected || _currentStatus == VpnStatus::error;
        if (!_connectRecord || _connectRecord->attemptId != attemptId)
            return;
        if (!cameUp || ended)
            _connectRecord.reset();
        else
            _connectRecord->up = true;
    });
    // This attempt takes the place of a reconnect that is still waiting for its timer; left
    // pending, the timer could go off in the middle of it.
    if (_autoReconnectTimerPending)
        _cancelAutoReconnectTimer();
    // The count is kept while an automatic reconnect is in progress, so repeated recoveries add
    // up; any other connect starts again from zero.
    if (!_autoReconnectInProgress)
        _readinessRecoveryAttempts = 0;

    // 4.
    {
        const bool automatic = server.serverTag == QLatin1String(VpnServer::kTagMobileRescue);
        Json serverData = Json::object();
        serverData["name"] = roadText(server.name);
        serverData["tag"] = roadText(server.serverTag);
        serverData["host"] = roadOptionalText(server.host);
        serverData["port"] = server.port ? Json(*server.port) : Json(nullptr);
        serverData["transport"] = roadOptionalText(server.transport);
        serverData["isAuto"] = automatic;
        serverData["isUs"] = server.isUs;
        serverData["isWhitelistXhttp"] = server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp);
        Json data = run->base();
        data["platform"] = "windows";
        data["server"] = serverData;
        data["preset"] = _presetSummary(preset);
        data["requestedMode"] = mode ? Json(roadModeText(*mode)) : Json(nullptr);
        // The log gets a fingerprint of the subscription link in place of the link itself, enough
        // to see whether two attempts used the same one.
        data["subLinkHash"] = roadText(_subscriptionLinkFingerprint(subLink));
        data["bootstrapLinkCount"] = appConnectionLinks.size();
        roadLog().log(QStringLiteral("vpn.connect.requested"), data);
        co_await roadLog().flush();
    }

    // 5.
    if (server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp)) {
        // This entry has a road of its own and skips steps 6-25, but it runs under the same
        // attempt id and sets cameUp, so the guard above settles its record like any other. The
        // call stands outside the try below: what it throws goes straight to the caller.
        const bool whitelistResult = co_await _connectWhitelistXhttp(appConnectionLinks, run->attemptId, preset,
                                                                     whitelistXhttpProfileLink, server, subLink);
        cameUp = whitelistResult;
        co_return whitelistResult;
    }

    // Superseded while the request was logged: the newer one has the road.
    if (!co_await _stillActive(run, QStringLiteral("connect_requested")))
        co_return false;

    // 6. Superseded during the stop, the attempt leaves the road to whoever
    // took it. A failed stop ends the attempt in error and leaves connect
    // with its exception.
    if (_whitelistXhttpActive || whitelistXhttpService->nativeActive()) {
        // Zeroed before the stop is awaited, so that the value tells afterwards whether another
        // attempt claimed the whitelist road in the meantime. The flags are cleared on a failed
        // stop only if it is still zero.
        _whitelistRoadAttemptId = 0;
        // The stop hands its exception back as a value instead of throwing it. That keeps this
        // branch outside any catch block, where co_await would not be allowed.
        if (const std::optional<std::exception_ptr> stopFailure = co_await _tryStopWhitelistCore()) {
            // No road is claimed for a core the service takes for down; one
            // it still takes for up ends with the core's down event.
            if (_activeConnectAttemptId == run->attemptId && _whitelistRoadAttemptId == 0
                && !whitelistXhttpService->nativeActive())
                _clearWhitelistFlags();
            // Awaited before the rethrow so that diagnostic, status and logs are settled by the
            // time the caller sees the exception. Its answer is not needed, as the exception
            // replaces the result.
            co_await _failConnect(run, *stopFailure);
            std::rethrow_exception(*stopFailure);
        }
        if (!co_await _stillActive(run, QStringLiteral("whitelist_stopped")))
            co_return false;
        // Only after the check: a newer attempt may have set these flags for itself while the stop
        // was running.
        _clearWhitelistFlags();
    }

    // 7-25: every failure from here on is an answer.
    std::exception_ptr failure;
    bool connected = false;
    // C++ forbids co_await inside a catch handler. The exception is therefore only stored there,
    // and _failConnect is awaited after the block has been left.
    try {
        connected = co_await _connectEngine(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const bool failed = co_await _failConnect(run, failure);
        // _failConnect answers false on each of its paths, so a failed attempt always reaches the
        // guard as not up.
        cameUp = failed;
        co_return failed;
    }
    cameUp = connected;
    co_return connected;
}

// The check that follows the awaits of the road. While a coroutine is suspended, another connect
// or a disconnect can change the active id, so nothing belonging to the service should be changed
// after an await until this has answered true. On false the caller leaves at once; the stale event
// has already been logged here, with the stage and any extra data.
QCoro::Task<bool> VpnService::_stillActive(std::shared_ptr<_ConnectRun> run, QString stage, Json data)
{
    // The hook is copied before it is awaited, so replacing the member during the wait does not
    // affect the call that is running. The ids are compared after it, so a hook that starts
    // another attempt is noticed at this very stage.
    const auto hook = connectStageHookForTesting;
    if (hook)
        co_await hook(stage, run->attemptId);
    if (_activeConnectAttemptId == run->attemptId)
        co_return true;
    co_return _ignoreStaleConnectAttempt(run->attemptId, run->elapsedMs(), stage, data);
}

// Logs only; status, diagnostic and watchdog belong to the newer attempt and stay as they are. It
// returns false in every case so that callers can co_return it directly as the result of the
// attempt.
bool VpnService::_ignoreStaleConnectAttempt(qint64 attemptId, qint64 elapsedMs, const QString &stage, const Json &data)
{
    Json event = Json::object();
    event["connectAttemptId"] = attemptId;
    event["activeConnectAttemptId"] = _activeConnectAttemptId;
    event["stage"] = roadText(stage);
    event["elapsedMs"] = elapsedMs;
    event["status"] = roadStatusText(_currentStatus);
    roadMerge(event, data);
    roadLog().log(QStringLiteral("vpn.connect.stale_ignored"), event);
    return false;
}

QCoro::Task<bool> VpnService::_connectEngine(std::shared_ptr<_ConnectRun> run)
{
    // References into the run stay valid across the awaits, because this coroutine holds its own
    // shared_ptr to it.
    const VpnServer &server = run->server;
    const QString serverTag = server.serverTag;
    const bool automatic = serverTag == QLatin1String(VpnServer::kTagMobileRescue);

    // 7.
    clearDiagnostic();
    // Connecting is set and the watchdog armed before the first await, so the wait for the
    // subscription is already covered. The endings for an empty subscription, for no backend and
    // in _failConnect cancel the watchdog themselves.
    _setCurrentStatus(VpnStatus::connecting);
    _publishStatus(VpnStatus::connecting);
    _startConnectWatchdog(run->preset, run->requestedMode, server);

    // 8-9.
    const QStringList links = co_await _fetchSubscriptionLinks(run->subLink, run->appConnectionLinks);
    const bool linksActive = co_await _stillActive(run, QStringLiteral("subscription_links_loaded"));
    if (!linksActive)
        co_return false;
    run->links = links;
    {
        Json data = run->base();
        data["count"] = links.size();
        data["links"] = roadDescribedLinks(links);
        roadLog().log(QStringLiteral("vpn.subscription.links"), data);
        co_await roadLog().flush();
        run->phase("subscription_links_loaded", Json{{"linkCount", links.size()}});
    }

    // 10.
    if (links.isEmpty()) {
        // An engine from an earlier attempt may still be running, and it must not go on under an
        // error status. It is stopped before the diagnostic and the error are set, so the statuses
        // of the stop do not come after them. False means the attempt was superseded during the
        // stop.
        if (!co_await _releaseEarlierEngine(run))
            co_return false;
        Json data = run->base();
        data["subLinkHash"] = roadText(_subscriptionLinkFingerprint(run->subLink));
        roadLog().log(QStringLiteral("vpn.subscription.empty"), data);
        setDiagnostic(VpnDiagnostic::emptySubscription());
        _setCurrentStatus(VpnStatus::error);
        _publishStatus(VpnStatus::error);
        _cancelConnectWatchdog();
        Json upload = Json::object();
        upload["platform"] = "windows";
        upload["serverTag"] = roadText(serverTag);
        upload["preset"] = roadPresetId(run->preset);
        _uploadAuto(QStringLiteral("empty_subscription"), upload);
        co_return false;
    }

    // 11. What runs is decided here, once: the engine document, the targets
    // and the running server read it.
    run->record = std::make_shared<const _ConnectRecord>(_decideWhatRuns(run->attemptId, server, links, run->preset));
    const _ConnectRecord &record = *run->record;
    const std::optional<QString> &selectedLink = record.askedLink;
    QStringList candidates;
    if (automatic) {
        // At most the first four are kept: six found give four, two found give two. The list feeds
        // only the log and the phase count, so autoCandidateCount cannot exceed 4; the engine
        // document is built from the record instead.
        candidates = _findAvailableMobileRescueLinks(links, run->preset).mid(0, 4);
        Json data = run->base();
        data["serverTag"] = roadText(serverTag);
        data["count"] = candidates.size();
        data["links"] = roadDescribedLinks(candidates);
        roadLog().log(QStringLiteral("vpn.server_link.auto_candidates"), data);
    } else {
        Json data = run->base();
        data["serverTag"] = roadText(serverTag);
        // Not an ending: the road goes on with the record, and whether anything can run shows when
        // the document is generated.
        if (!selectedLink) {
            qDebug().noquote() << QStringLiteral("VPN: No link for ") + serverTag + QStringLiteral(", using first available");
            roadLog().log(QStringLiteral("vpn.server_link.not_found"), data);
        } else {
            data["link"] = roadText(_describeProxyLink(selectedLink));
            roadLog().log(QStringLiteral("vpn.server_link.selected"), data);
        }
    }

    // 12.
    const QList<_ReadinessProbeTarget> targets = _readinessEndpointTargetsFor(record);
    {
        Json list = Json::array();
        for (const _ReadinessProbeTarget &target : targets)
            list.push_back(target.toJson());
        Json data = run->base();
        data["serverTag"] = roadText(serverTag);
        data["count"] = targets.size();
        data["targets"] = list;
        roadLog().log(QStringLiteral("vpn.server_endpoint.targets"), data);
        Json phaseData = Json::object();
        phaseData["serverTag"] = roadText(serverTag);
        phaseData["selectedLinkFound"] = selectedLink.has_value();
        phaseData["autoCandidateCount"] = candidates.size();
        phaseData["endpointTargetCount"] = targets.size();
        run->phase("server_endpoint_targets_ready", phaseData);
        qDebug().noquote() << QStringLiteral("VPN: Connecting via ") + serverTag;
    }

    // 13-14.
    const QList<CustomRoutingRule> loadedRules = co_await RoutingService::loadRules();
    const bool rulesActive = co_await _stillActive(run, QStringLiteral("custom_rules_loaded"));
    if (!rulesActive)
        co_return false;
    // Gives extra rules derived from the loaded ones, kept apart so that the logs can list both
    // kinds.
    const QList<CustomRoutingRule> hintRules = co_await _resolveCustomRoutingIpHintRules(loadedRules, run->attemptId);
    const bool hintsActive = co_await _stillActive(run, QStringLiteral("custom_rule_ip_hints_resolved"));
    if (!hintsActive)
        co_return false;
    // The user's rules come first and the hints after them. With three loaded rules and two hints
    // the engine document gets five, while the phase reports the counts 3 and 2.
    run->rules = loadedRules + hintRules;
    run->phase("custom_rules_loaded",
               Json{{"customRuleCount", loadedRules.size()}, {"customRuleIpHintCount", hintRules.size()}});

    // 15-16.
    run->mode = run->requestedMode.value_or(RoutingService::activeModeNotifier().value());
    if (run->mode == ConnectionMode::tun && _windowsBackend) {
        const bool isAdmin = co_await VpnServiceWindows::isRunningAsAdministrator();
        const bool adminActive = co_await _stillActive(run, QStringLiteral("windows_admin_checked"));
        if (!adminActive)
            co_return false;
        const VpnServiceWindows *app = VpnServiceWindows::find();
        // Without an app-wide instance the offer counts as not made.
        const bool offered = app && app->elevationOfferedThisSession;
        Json data = run->base();
        data["isAdmin"] = isAdmin;
        data["elevationOfferedThisSession"] = offered;
        roadLog().log(QStringLiteral("vpn.windows.admin_state"), data);
        co_await roadLog().flush();
        run->phase("windows_admin_checked",
                   Json{{"isAdmin", isAdmin}, {"mode", "tun"}, {"elevationOfferedThisSession", offered}});
        if (!isAdmin) {
            // Changes the app's active mode and not only this run, before any start has been
            // tried. The run's mode follows at the end of the block; as it is then systemProxy, a
            // failed start no longer enters the fallback of step 24.
            co_await RoutingService::setActiveMode(ConnectionMode::systemProxy);
            Json fallback = Json::object();
            fallback["requestedMode"] = "tun";
            fallback["activeMode"] = "systemProxy";
            fallback["reason"] = "tun_requires_admin";
            Json event = run->base();
            roadMerge(event, fallback);
            roadLog().log(QStringLiteral("vpn.windows.no_admin_mode_fallback"), event);
            co_await roadLog().flush();
            run->phase("windows_no_admin_mode_fallback", fallback);
            run->mode = ConnectionMode::systemProxy;
        }
    }

    // 17.
    {
        Json custom = Json::array();
        for (const CustomRoutingRule &rule : loadedRules)
            custom.push_back(_customRuleSummary(rule));
        Json hints = Json::array();
        for (const CustomRoutingRule &rule : hintRules)
            hints.push_back(_customRuleSummary(rule));
        Json data = run->base();
        data["mode"] = roadModeText(run->mode);
        data["preset"] = _presetSummary(run->preset);
        data["customRules"] = custom;
        data["customRuleIpHints"] = hints;
        roadLog().log(QStringLiteral("vpn.routing.state"), data);
        co_await roadLog().flush();
    }

    // 18-19.
    std::optional<AutoCandidateSummary> summary;
    // Only the automatic entry has candidates to sum up; for a chosen server the summary stays
    // empty and its event and phase field are left out.
    if (automatic)
        summary = _summarizeAutoCandidates(links, run->preset);
    // Where a decision without a runnable link comes to light: the failure stored in the record is
    // thrown here, leaves this coroutine and is recognized in _failConnect.
    QString config = _singboxConfigFor(record, run->preset, run->rules, run->mode);
    // Must come before the summary and the snapshot, so that both describe the document the engine
    // is really given.
    if (run->privateSource)
        config = applyPrivateAutoPolicy(config);
    run->generatedProxy = _connectGeneratedProxySummary(config);
    run->requestedServer = _connectRequestedServerSummary(server);
    {
        Json data = run->base();
        data["platform"] = "windows";
        data["mode"] = roadModeText(run->mode);
        data["serverTag"] = roadText(serverTag);
        data["preset"] = roadPresetId(run->preset);
        roadLog().logConfigSnapshot(QStringLiteral("vpn.config.generated"), config, data);
        co_await roadLog().flush();
        if (summary) {
            Json candidatesData = run->base();
            roadMerge(candidatesData, summary->toDiagnosticData());
            roadLog().log(QStringLiteral("vpn.auto.candidates"), candidatesData);
            co_await roadLog().flush();
        }
        Json phaseData = Json::object();
        phaseData["mode"] = roadModeText(run->mode);
        phaseData["preset"] = roadPresetId(run->preset);
        phaseData["requestedServer"] = run->requestedServer;
        phaseData["generatedProxy"] = run->generatedProxy;
        if (summary)
            phaseData["autoCandidates"] = summary->toDiagnosticData();
        run->phase("config_generated", phaseData);
    }

    // 20.
    _lastServer = server;
    lastRequestedPreset = run->preset;
    _lastSubLink = run->subLink;
    _lastAppConnectionLinks = run->appConnectionLinks;
    // The mode in use, after the admin check, and not the one that was requested.
    lastRequestedMode = run->mode;
    _lastWhitelistXhttpProfileLink.clear();
    _readinessEndpointTargets = targets;
    // connect filled the service's record with the server asked for; from here it holds the
    // decided one. The logs above were awaited without a check, so the id is compared again to
    // keep an older attempt from overwriting the record of a newer one.
    if (_activeConnectAttemptId == run->attemptId) {
        _connectRecord = record;
        if (record.replaced()) {
            Json data = run->base();
            data["requestedServer"] = run->requestedServer;
            data["runningServer"] = _connectRequestedServerSummary(record.running);
            data["endpoint"] = roadText(_endpointKey(record.running.host.value_or(QString()),
                                                     record.running.port.value_or(0)));
            roadLog().log(QStringLiteral("vpn.server_link.replaced"), data);
        }
    }

    // 21. Without a backend nothing can start: the attempt ends in error.
    if (!_windowsBackend) {
        _setCurrentStatus(VpnStatus::error);
        _publishStatus(VpnStatus::error);
        _cancelConnectWatchdog();
        Json data = run->base();
        data["platform"] = "windows";
        data["mode"] = roadModeText(run->mode);
        data["connected"] = false;
        data["status"] = roadStatusText(_currentStatus);
        data["elapsedMs"] = run->elapsedMs();
        data["reason"] = "no_backend";
        roadLog().log(QStringLiteral("vpn.connect.result"), data);
        co_return false;
    }

    // 22. The attempt may have ended while the road wrote its logs.
    run->phase("platform_backend_starting", Json{{"platform", "windows"}, {"mode", roadModeText(run->mode)}});
    Json startingData = Json::object();
    startingData["mode"] = roadModeText(run->mode);
    const bool startActive = co_await _stillActive(run, QStringLiteral("platform_backend_starting"), startingData);
    if (!startActive)
        co_return false;
    const WindowsEngineCallbacks callbacks = _engineCallbacks();
    WindowsConnectOptions options;
    // A failed tun start may still be followed by the system-proxy fallback, so the backend is
    // told not to raise an error status for it. A first start in systemProxy has no further
    // fallback and leaves the option off.
    options.suppressErrorStatus = run->mode == ConnectionMode::tun;
    // A guarded pointer: if the backend is destroyed while its start is awaited, it turns null,
    // which step 24 tests before reading from it.
    QPointer<VpnServiceWindows> backend = _windowsBackend;
    const bool started = co_await backend->connect(config, run->attemptId, run->mode, callbacks, run->preset, options);
    // If the start throws instead of answering, this line is not reached and the flag stays false;
    // _releaseEarlierEngine then goes by the backend's own process and status.
    run->engineStarted = started;

    // 23.
    Json returnData = Json::object();
    returnData["connected"] = started;
    returnData["mode"] = roadModeText(run->mode);
    const bool returnActive = co_await _stillActive(run, QStringLiteral("windows_connect_return"), returnData);
    if (!returnActive) {
        // The start ended after another attempt or a disconnect had taken over, so its engine has
        // no owner any more. It is stopped here if it is still this attempt's, and the answer is
        // false even though the start itself succeeded.
        co_await _releaseSupersededEngine(run);
        co_return false;
    }
    if (started)
        _syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("connect_return"));
    {
        // Logged for a failed tun start as well. An attempt saved by the fallback therefore leaves
        // two results: this one with connected false and vpn.windows.fallback.result with
        // connected true.
        Json data = run->base();
        data["platform"] = "windows";
        data["mode"] = roadModeText(run->mode);
        data["connected"] = started;
        data["status"] = roadStatusText(_currentStatus);
        data["elapsedMs"] = run->elapsedMs();
        data["requestedServer"] = run->requestedServer;
        data["generatedProxy"] = run->generatedProxy;
        roadLog().log(QStringLiteral("vpn.connect.result"), data);
    }

    // 24.
    if (!started && run->mode == ConnectionMode::tun) {
        // Another engine standing in the way ends the attempt without trying the system proxy; the
        // conflict is only uploaded.
        if (backend && backend->lastForeignEngineConflict) {
            _uploadAuto(QStringLiteral("windows_foreign_engine_conflict"),
                        roadEngineUpload(serverTag, run->preset, "tun", _currentStatus));
            co_return false;
        }
        const bool fallback = co_await _connectSystemProxyFallback(run);
        co_return fallback;
    }

    // 25.
    co_return started;
}

// Built anew for each start, so the tun start and its fallback report to the service in the same
// way.
WindowsEngineCallbacks VpnService::_engineCallbacks()
{
    WindowsEngineCallbacks callbacks;
    callbacks.onProxyChainFailure = [this](const WindowsProxyChainFailure &failure) { _noteProxyChainFailure(failure); };
    callbacks.onProxyConnectionClosed = [this](const WindowsProxyConnectionClosed &closed) {
        _noteProxyConnectionClosed(closed);
    };
    callbacks.onResourcePressure = [this](const VpnResourcePressureSignal &signal) { _handleResourcePressure(signal); };
    // The guarded pointer lets the backend ask even after the service is gone: the answer is then
    // an empty optional, the same type serverRunningAt gives.
    callbacks.serverAt = [self = QPointer<VpnService>(this)](const VpnActiveEndpoint &endpoint) {
        return self ? self->serverRunningAt(endpoint) : std::nullopt;
    };
    return callbacks;
}

// A second start within the same attempt: attempt id, record and rules are reused, so the same
// server runs and only the mode differs. An exception here passes through _connectEngine and ends
// in _failConnect like any other.
QCoro::Task<bool> VpnService::_connectSystemProxyFallback(std::shared_ptr<_ConnectRun> run)
{
    const QString serverTag = run->server.serverTag;
    // Sent first, while the current status is still the one the tun failure left behind.
    _uploadAuto(QStringLiteral("windows_tun_failed_before_fallback"),
                roadEngineUpload(serverTag, run->preset, "tun", _currentStatus));
    qDebug().noquote() << QStringLiteral("VPN: TUN mode failed on Windows, retrying with System Proxy fallback");
    {
        Json data = run->base();
        data["fromMode"] = "tun";
        data["toMode"] = "systemProxy";
        roadLog().log(QStringLiteral("vpn.windows.fallback.start"), data);
    }
    setDiagnostic(VpnDiagnostic::systemProxyFallback());

    // A new document is needed, since the mode is part of what it is generated from. The private
    // policy has to be applied again, because the earlier change was made to the tun document.
    QString config = _singboxConfigFor(*run->record, run->preset, run->rules, ConnectionMode::systemProxy);
    if (run->privateSource)
        config = applyPrivateAutoPolicy(config);
    {
        Json data = run->base();
        data["serverTag"] = roadText(serverTag);
        data["preset"] = roadPresetId(run->preset);
        roadLog().logConfigSnapshot(QStringLiteral("vpn.windows.fallback.config"), config, data);
        co_await roadLog().flush();
    }
    lastRequestedMode = ConnectionMode::systemProxy;

    Json startingData = Json::object();
    startingData["mode"] = "systemProxy";
    const bool startActive = co_await _stillActive(run, QStringLiteral("platform_backend_starting"), startingData);
    if (!startActive)
        co_return false;
    QPointer<VpnServiceWindows> backend = _windowsBackend;
    // Thrown rather than answered with false, so that _failConnect sets the diagnostic and the
    // error status and cancels the watchdog.
    if (!backend)
        throw std::runtime_error("engine backend is gone");
    const WindowsEngineCallbacks callbacks = _engineCallbacks();
    // No options are passed: this is the last try, so the error status is not suppressed as it was
    // for tun.
    const bool started = co_await backend->connect(config, run->attemptId, ConnectionMode::systemProxy, callbacks,
                                                   run->preset);
    run->engineStarted = started;

    Json returnData = Json::object();
    returnData["connected"] = started;
    const bool returnActive = co_await _stillActive(run, QStringLiteral("windows_fallback_return"), returnData);
    if (!returnActive) {
        // As after the first start, an engine that came up for a superseded attempt is stopped
        // before leaving.
        co_await _releaseSupersededEngine(run);
        co_return false;
    }
    // The app's active mode changes only once the fallback has worked. After a failed one the
    // user's choice of tun stands, unlike the admin check, which switches before starting.
    if (started) {
        _syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("fallback_connect_return"));
        co_await RoutingService::setActiveMode(ConnectionMode::systemProxy);
    }
    {
        Json data = run->base();
        data["connected"] = started;
        data["status"] = roadStatusText(_currentStatus);
        data["elapsedMs"] = run->elapsedMs();
        data["requestedServer"] = run->requestedServer;
        // Taken from the fallback's own document; the run's stored summary describes the tun one.
        data["generatedProxy"] = _connectGeneratedProxySummary(config);
        roadLog().log(QStringLiteral("vpn.windows.fallback.result"), data);
    }
    if (!started)
        _uploadAuto(QStringLiteral("windows_fallback_connect_failed"),
                    roadEngineUpload(serverTag, run->preset, "systemProxy", _currentStatus));
    co_return started;
}

QCoro::Task<> VpnService::_releaseSupersededEngine(std::shared_ptr<_ConnectRun> run)
{
    // Only while the backend's current engine is still this attempt's: a
    // newer start or a stop has taken the backend otherwise. A start that
    // answered false has stopped its engine itself.
    QPointer<VpnServiceWindows> backend = _windowsBackend;
    // Nothing to do when the start was refused, the backend is gone or it holds no process.
    if (!run->engineStarted || !backend || !backend->_process)
        co_return;
    const auto &current = backend->_currentAttempt;
    // Both numbers must fit. If attempt 7 started generation 3 and the backend is now at 4, or its
    // current attempt is 8, the engine belongs to someone else and stopping it would cut off the
    // newer connection.
    if (!current || current->connectAttemptId != run->attemptId || current->generation != backend->_currentGeneration)
        co_return;
    // On this attempt's behalf: the stop's statuses are not the newer attempt's.
    co_await backend->disconnect(run->attemptId);
}

// True means the attempt still has the road and the backend has been stopped or had nothing to
// stop; false means it was superseded during the stop, which has then been logged as stale.
QCoro::Task<bool> VpnService::_releaseEarlierEngine(std::shared_ptr<_ConnectRun> run, Json staleData)
{
    QPointer<VpnServiceWindows> backend = _windowsBackend;
    // All three signs must be absent to skip the stop: an accepted start of this attempt, a
    // process, and a status other than disconnected. A backend without a process but in error
    // status is therefore still told to disconnect.
    if (!backend || (!run->engineStarted && !backend->_process && backend->_status == VpnStatus::disconnected))
        co_return true;
    // Called without an attempt id, unlike the release of a superseded engine: this attempt holds
    // the road, and the stop is meant for whatever engine is there, whoever started it.
    co_await backend->disconnect();
    if (_activeConnectAttemptId == run->attemptId)
        co_return true;
    co_return _ignoreStaleConnectAttempt(run->attemptId, run->elapsedMs(), QStringLiteral("exception"), staleData);
}

// The common end of failed attempts, for step 6 as well as for exceptions from _connectEngine. Its
// order matters: check the id, stop the engine, then set diagnostic and error status, so that a
// newer attempt is not marked as failed and the stop does not overwrite the error.
QCoro::Task<bool> VpnService::_failConnect(std::shared_ptr<_ConnectRun> run, std::exception_ptr error)
{
    const QString full = exceptionText(error);
    // A failure of an attempt that has already been replaced is only noted, with a shortened text.
    if (_activeConnectAttemptId != run->attemptId)
        co_return _ignoreStaleConnectAttempt(run->attemptId, run->elapsedMs(), QStringLiteral("exception"),
                                             Json{{"error", roadText(_shortDiagnosticError(full))}});

    // No engine outlives the failure: neither this attempt's nor an earlier one's.
    Json staleData = Json::object();
    staleData["error"] = roadText(_shortDiagnosticError(full));
    if (!co_await _releaseEarlierEngine(run, staleData))
        co_return false;

    qDebug().noquote() << QStringLiteral("VPN connect error: ") + full;
    Json data = run->base();
    data["error"] = roadText(full);
    data["serverTag"] = roadText(run->server.serverTag);
    data["preset"] = roadPresetId(run->preset);
    data["requestedMode"] = run->requestedMode ? Json(roadModeText(*run->requestedMode)) : Json(nullptr);
    roadLog().log(QStringLiteral("vpn.connect.exception"), data);
    // The decision's own failure, thrown when the document was asked for: no
    // engine ran, the card says why no link runs for the entry.
    VpnDiagnostic::Ptr diagnostic;
    // The stored failure and the caught one are matched by their text. If the backend throws
    // something else after a good decision, the texts differ and the diagnostic is made from the
    // message.
    if (run->record && run->record->failure && exceptionText(run->record->failure) == full)
        diagnostic = _linkChoiceDiagnostic(*run->record);
    // _linkChoiceDiagnostic may also answer null, for a failure of a type it does not know; the
    // message then decides here too.
    setDiagnostic(diagnostic ? diagnostic : VpnDiagnostic::fromBackendMessage(full, VpnDiagnosticKind::unknown));
    _setCurrentStatus(VpnStatus::error);
    _publishStatus(VpnStatus::error);
    _cancelConnectWatchdog();
    Json upload = Json::object();
    upload["platform"] = "windows";
    upload["serverTag"] = roadText(run->server.serverTag);
    upload["preset"] = roadPresetId(run->preset);
    upload["requestedMode"] = data["requestedMode"];
    _uploadAuto(QStringLiteral("connect_exception"), upload);
    co_return false;
}

// --- A connect without a link that runs ----------------------------------------------

VpnDiagnostic::Ptr VpnService::_linkChoiceDiagnostic(const _ConnectRecord &record)
{
    // What the user can be told: no entry for the server, its exact profile gone from the
    // subscription, or a link the engine does not accept. The value none means the failure fits no
    // card.
    enum class Cause { none, noLink, profileGone, refused };
    if (!record.failure)
        return nullptr;
    Cause cause = Cause::none;
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr. A type without a
        // handler of its own falls into the last catch and leaves the cause at none, so the method
        // returns null.
        std::rethrow_exception(record.failure);
    } catch (const VpnStateError &) {
        // The same error has two readings: for an entry that must match an exact profile, that
        // profile has gone; for any other, the subscription has no fitting link.
        cause = _requiresExactProfileSelector(record.asked) ? Cause::profileGone : Cause::noLink;
    } catch (const UnsupportedLinkError &) {
        cause = Cause::refused;
    } catch (const FormatError &) {
        cause = Cause::refused;
    } catch (...) {
    }
    if (cause == Cause::none)
        return nullptr;
    // An entry that carries its own link runs that link or none: when the
    // engine refuses it, that is why nothing runs.
    if (cause != Cause::refused && record.asked.link) {
        // A trial conversion: the outbound is thrown away and only the exception counts. An entry
        // marked noLink whose own link cannot be converted is thus reported as refused, which
        // names the real obstacle.
        try {
            (void)_outboundOf(*record.asked.link);
        } catch (const std::exception &) {
            cause = Cause::refused;
        }
    }

    const VpnServer &asked = record.asked;
    const bool automatic = asked.serverTag == QLatin1String(VpnServer::kTagMobileRescue);
    QString entry = asked.pickerName();
    // The technical label tells apart entries that share a name: name A with label B is shown as
    // «A · B». The automatic entry stands for no single protocol and goes without it.
    if (const QString label = asked.protocolTechnicalLabel(); !automatic && !label.isEmpty())
        entry += QStringLiteral(" · ") + label;
    const QString quoted = QStringLiteral("«") + entry + QStringLiteral("»");
    // This advice points to «Автовыбор», so when the automatic entry itself found nothing, the
    // noLink case uses a different text.
    const QString otherServer = QStringLiteral("Обнови подписку или выбери другой сервер либо «Автовыбор».");
    QString title;
    QString message;
    QString suggestion;
    switch (cause) {
    case Cause::noLink:
        title = QStringLiteral("Нет входа для сервера");
        message = QStringLiteral("В подписке нет рабочего входа для ") + quoted + QLatin1Char('.');
        suggestion = automatic ? QStringLiteral("Обнови подписку или выбери сервер вручную. Если не поможет, "
                                                "напиши в поддержку.")
                               : otherServer;
        break;
    case Cause::profileGone:
        title = QStringLiteral("Сервера больше нет в подписке");
        message = QStringLiteral("Входа ") + quoted + QStringLiteral(" больше нет в подписке.");
        suggestion = otherServer;
        break;
    case Cause::refused:
        title = QStringLiteral("Вход не запускается");
        message = QStringLiteral("Ссылку из подписки для ") + quoted
            + QStringLiteral(" приложение запустить не может.");
        suggestion = QStringLiteral("Выбери другой сервер или «Автовыбор». Если повторится, напиши в поддержку.");
        break;
    // Already ruled out by the return above; listed so that the switch covers each value of the
    // enum.
    case Cause::none:
        break;
    }
    // The subscription's kind of card: retry, another server, support.
    return std::make_shared<const VpnDiagnostic>(VpnDiagnosticKind::emptySubscription, title, message, suggestion,
                                                 exceptionText(record.failure));
}

// --- Log summaries -------------------------------------------------------------------

Json VpnService::_presetSummary(const std::optional<RoutingPreset> &preset) const
{
    // nullptr turns into JSON null, so an attempt without a preset still has the field in its log.
    if (!preset)
        return nullptr;
    // The ranges come from _directIpCidrsForPreset, not from a field of the preset, and the count
    // and the list below both use this one result.
    const QStringList cidrs = _directIpCidrsForPreset(preset);
    Json data = Json::object();
    data["id"] = roadText(preset->id);
    data["name"] = roadText(preset->name);
    data["sourcePolicyId"] = roadText(preset->sourcePolicyId);
    data["sourcePolicySchemaVersion"] = preset->sourcePolicySchemaVersion;
    data["bypassRuDomains"] = preset->bypassRuDomains;
    data["bypassRuIPs"] = preset->bypassRuIPs;
    data["forceTelegramProxy"] = preset->forceTelegramProxy;
    data["excludeBankingApps"] = preset->excludeBankingApps;
    data["preferRealityWithUsFallback"] = preset->preferRealityWithUsFallback;
    data["proxyDomainsCount"] = preset->proxyDomains.size();
    data["directDomainsCount"] = preset->directDomains.size();
    data["directIpCidrsCount"] = cidrs.size();
    data["proxyProcessesCount"] = preset->proxyProcesses.size();
    data["directProcessesCount"] = preset->directProcesses.size();
    data["proxyDomains"] = json::fromStringList(preset->proxyDomains);
    data["directDomains"] = json::fromStringList(preset->directDomains);
    data["directIpCidrs"] = json::fromStringList(cidrs);
    data["proxyProcesses"] = json::fromStringList(preset->proxyProcesses);
    data["directProcesses"] = json::fromStringList(preset->directProcesses);
    return data;
}

Json VpnService::_customRuleSummary(const CustomRoutingRule &rule)
{
    Json data = Json::object();
    data["value"] = roadText(rule.value);
    data["type"] = roadText(customRoutingTypeName(rule.type));
    data["target"] = roadText(customRoutingTargetName(rule.target));
    // Label and path appear only when the rule has them, so a missing key means empty.
    if (!rule.label.isEmpty())
        data["label"] = roadText(rule.label);
    if (!rule.path.isEmpty())
        data["path"] = roadText(rule.path);
    return data;
}

Json VpnService::_connectRequestedServerSummary(const VpnServer &server)
{
    Json data = Json::object();
    data["tag"] = roadText(server.serverTag);
    data["name"] = roadText(server.name);
    data["host"] = roadOptionalText(server.host);
    data["port"] = server.port ? Json(*server.port) : Json(nullptr);
    data["transport"] = roadOptionalText(server.transport);
    data["isAuto"] = server.serverTag == QLatin1String(VpnServer::kTagMobileRescue);
    data["isUs"] = server.isUs;
    return data;
}

// Reads a group's member tags from either of two shapes: a plain array, or an object with the
// array under "items". ["a","b"] and {"items":["a","b"]} both give a, b; null or any other shape
// gives an empty list.
QStringList VpnService::_outboundTags(const Json &value)
{
    // Points into `value` and moves on to the inner array if there is one, so neither shape is
    // copied.
    const Json *list = &value;
    if (value.is_object()) {
        const auto items = value.find("items");
        if (items == value.end() || !items->is_array())
            return {};
        list = &*items;
    }
    if (!list->is_array())
        return {};
    QStringList tags;
    // An entry that is not a string is kept as its JSON text, so 5 becomes "5" and the number of
    // tags still equals the number of entries.
    for (const Json &item : *list)
        tags << (item.is_string() ? QString::fromStdString(item.get<std::string>())
                                  : QString::fromStdString(item.dump()));
    return tags;
}

// Cuts an outbound down to its address for the log. Server and port are both required, otherwise
// the result is null: {"type":"vless","server":"h","server_port":443} gives server h, port 443 and
// type vless, while a group, which has no server of its own, gives null.
Json VpnService::_outboundEndpointSummary(const Json &outbound)
{
    if (!outbound.is_object())
        return nullptr;
    // A key holding null is treated like an absent one. The pointer leads into `outbound` and is
    // valid only as long as that is.
    auto field = [&outbound](const char *name) -> const Json * {
        const auto it = outbound.find(name);
        return it == outbound.end() || it->is_null() ? nullptr : &*it;
    };
    const Json *server = field("server");
    const Json *port = field("serverPort");
    // Both spellings of the port are accepted; serverPort wins when both are present.
    if (!port)
        port = field("server_port");
    if (!server || !port)
        return nullptr;
    Json data = Json::object();
    data["server"] = *server;
    data["port"] = *port;
    if (const Json *transport = field("transport"))
        data["transport"] = *transport;
    if (const Json *type = field("type"))
        data["type"] = *type;
    return data;
}

// Meant for logs, so a bad document must not end the attempt: unreadable JSON or an unexpected
// shape comes back as an object with an "error" text instead of an exception.
Json VpnService::_connectGeneratedProxySummary(const QString &config)
{
    try {
        const Json document = Json::parse(config.toStdString());
        if (!document.is_object())
            return Json{{"error", "config_not_object"}};
        const auto outbounds = document.find("outbounds");
        if (outbounds == document.end() || !outbounds->is_array())
            return Json{{"error", "outbounds_missing"}};
        const Json *proxy = nullptr;
        for (const Json &outbound : *outbounds) {
            // Compared as Json values, so a tag that is absent or not a string is simply unequal
            // and raises no type error. The search stops at the first match.
            if (outbound.is_object() && outbound.value("tag", Json()) == Json("proxy")) {
                proxy = &outbound;
                break;
            }
        }
        if (!proxy)
            return Json{{"error", "proxy_missing"}};
        Json data = Json::object();
        data["tag"] = "proxy";
        const Json type = proxy->value("type", Json());
        // Always a string in the log: empty when the type is absent, JSON text when it is
        // something else.
        data["type"] = type.is_null() ? std::string() : (type.is_string() ? type.get<std::string>() : type.dump());
        if (proxy->contains("url"))
            data["url"] = (*proxy)["url"];
        const Json endpoint = _outboundEndpointSummary(*proxy);
        if (!endpoint.is_null())
            data["endpoint"] = endpoint;
        // A proxy with members of its own is a group. A single server has no "outbounds", gives no
        // tags and is described by its endpoint alone.
        const QStringList tags = _outboundTags(proxy->value("outbounds", Json()));
        if (!tags.isEmpty()) {
            // Counts the tags the group lists, not the endpoints found. With three tags, one of
            // which has no outbound with server and port, candidateCount is 3 and candidates has
            // two entries.
            data["candidateCount"] = tags.size();
            Json members = Json::object();
            // A second pass over the whole document, since a group names its members by tag and
            // their outbounds stand beside it in the same array.
            for (const Json &outbound : *outbounds) {
                if (!outbound.is_object() || !outbound.contains("tag") || !outbound["tag"].is_string())
                    continue;
                const QString tag = QString::fromStdString(outbound["tag"].get<std::string>());
                if (!tags.contains(tag))
                    continue;
                const Json summary = _outboundEndpointSummary(outbound);
                if (!summary.is_null())
                    members[roadText(tag)] = summary;
            }
            data["candidates"] = members;
        }
        return data;
    } catch (const Json::parse_error &error) {
        // parse_error derives from std::exception, so it has to be caught first to get its own
        // text.
        return Json{{"error", json::parseErrorText(error)}};
    } catch (const std::exception &error) {
        return Json{{"error", roadText(_shortDiagnosticError(error))}};
    }
}
