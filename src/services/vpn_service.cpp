// The orchestrator's start, its relays of the engine backend, the status,
// endpoint and traffic it publishes, and disconnect.
#include "services/vpn_service.h"

#include "core/clock.h"
#include "core/json.h"
#include "models/link_kinds.h"
#include "platform/host_resolver.h"
#include "platform/sing_box_engine.h"
#include "services/diagnostic_log_service.h"
#include "services/diagnostic_upload_service.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service_windows.h"
#include "services/whitelist_xhttp_vpn_service.h"

namespace {

DiagnosticLogService &orchestratorLog() { return DiagnosticLogService::instance(); }

std::string orchestratorStatusText(VpnStatus status) { return vpnStatusName(status).toStdString(); }

} // namespace

VpnService::VpnService() : VpnService(HostResolver::system()) {}

VpnService::VpnService(std::shared_ptr<HostResolver> resolver)
    : whitelistXhttpService(std::make_unique<WhitelistXhttpVpnService>()), _hostResolver(std::move(resolver))
{
    // The constructor only wires the timers. Each one is single-shot, so one arming gives one
    // deadline.
    _connectWatchdogTimer.setSingleShot(true);
    QObject::connect(&_connectWatchdogTimer, &QTimer::timeout, this, &VpnService::_onConnectWatchdogFired);
    _whitelistCoreAwayTimer.setSingleShot(true);
    QObject::connect(&_whitelistCoreAwayTimer, &QTimer::timeout, this, &VpnService::_onWhitelistCoreAwayLimit);
    _memberReportTimer.setSingleShot(true);
    QObject::connect(&_memberReportTimer, &QTimer::timeout, this, [this] {
        // No report in time: the group's first guess is what is told.
        if (!_connectRecord || _connectRecord->attemptId != _memberReportAttemptId)
            return;
        // Lifts the wait in _tellReplacedServer, which would otherwise hold back for a group that
        // has not reported.
        _connectRecord->memberWaitOver = true;
        _tellReplacedServer();
    });
}

VpnService::~VpnService() = default;

QCoro::Task<> VpnService::init()
{
    if (_initialized)
        co_return;
    // Set before the first wait, so a second call made while this one is suspended returns at once
    // and nothing is connected twice.
    _initialized = true;
    co_await _loadDegradedProxyEndpoints();
    co_await _loadResourceRepairAttempts();
    Json initData = Json::object();
    initData["platform"] = "windows";
    orchestratorLog().log(QStringLiteral("vpn_service.init"), initData);

    try {
        // A failure here is logged and goes no further; the engine backend below is still set up.
        co_await whitelistXhttpService->init();
        // Drops an earlier connection of this signal to this object, so that one status is not
        // handled twice.
        QObject::disconnect(whitelistXhttpService.get(), &WhitelistTransport::statusChanged, this, nullptr);
        QObject::connect(whitelistXhttpService.get(), &WhitelistTransport::statusChanged, this,
                         &VpnService::_onWhitelistXhttpStatus, Qt::DirectConnection);
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["error"] = _shortDiagnosticError(error).toStdString();
        orchestratorLog().log(QStringLiteral("vpn.whitelist_xhttp.init_failed"), data);
    } catch (...) {
        Json data = Json::object();
        data["error"] = _shortDiagnosticError(std::current_exception()).toStdString();
        orchestratorLog().log(QStringLiteral("vpn.whitelist_xhttp.init_failed"), data);
    }

    // The application's one backend, unless a test gave its own.
    VpnServiceWindows *backend = _backendForInit ? _backendForInit.data() : VpnServiceWindows::find();
    if (!backend)
        co_return;
    // Stored before its init is awaited, while the relays are connected after it: what the backend
    // publishes during its init is not relayed.
    _windowsBackend = backend;
    co_await backend->init();

    // Direct connections: each relay runs inside the backend's publish, so a
    // diagnostic of a failed start is in place before the connect road goes on.
    QObject::connect(backend, &VpnServiceWindows::diagnosticChanged, this, [this](const QString &text) {
        // A stop the user asked for may make the engine report an error, which must not appear as
        // a connection problem; nor may the engine speak while the white-list road is active.
        if (_manualDisconnectInProgress || _whitelistXhttpActive)
            return;
        setDiagnostic(VpnDiagnostic::fromBackendMessage(text));
    }, Qt::DirectConnection);
    QObject::connect(backend, &VpnServiceWindows::statusChanged, this, [this, backend](VpnStatus status) {
        if (_whitelistXhttpActive)
            return;
        // Only the active attempt's engine speaks for the connection; a stop
        // speaks too, but ends no attempt that is still running.
        const qint64 from = backend->statusAttemptId();
        // With attempt 5 active, a late status of attempt 4 is dropped here. After disconnect()
        // has set the active attempt to 0, statuses of the old attempt are dropped the same way.
        if (from != 0 && from != _activeConnectAttemptId)
            return;
        // The serial is -1 unless disconnect() is stopping the engine. If that stop began at
        // serial 3 and a connect has since raised it to 4, the stop's status would overwrite the
        // new attempt's and is dropped.
        if (from == 0 && _disconnectStopSerial >= 0 && _connectAttemptSerial != _disconnectStopSerial)
            return;
        // The record goes before the status is published, so listeners no longer find a running
        // server. For a stop, whose id is 0, this call does nothing.
        if (status == VpnStatus::disconnected || status == VpnStatus::error)
            _endRunningConnect(from);
        // The last argument lets a stop's status cancel the watchdog only when no attempt is
        // active.
        _syncBackendAcceptedStatus(status, QStringLiteral("stream"), from != 0 || _activeConnectAttemptId == 0);
    }, Qt::DirectConnection);
    QObject::connect(backend, &VpnServiceWindows::statsChanged, this, [this](const VpnStats &stats) {
        if (_whitelistXhttpActive)
            return;
        _publishStats(stats);
    }, Qt::DirectConnection);
    QObject::connect(backend, &VpnServiceWindows::activeEndpointChanged, this,
                     [this](const std::optional<VpnActiveEndpoint> &endpoint) { _setActiveEndpoint(endpoint); },
                     Qt::DirectConnection);
}

// --- Status, endpoint, traffic -------------------------------------------------

VpnStatus VpnService::_setCurrentStatus(VpnStatus status)
{
    // The start time is set once and survives repeated connected statuses, and a passing
    // connecting one too; disconnected and error drop it. The returned previous status is for the
    // log.
    const VpnStatus previous = _currentStatus;
    _currentStatus = status;
    if (status == VpnStatus::connected) {
        if (!_connectedSinceMicros)
            _connectedSinceMicros = Clock::nowMicros();
    } else if (status == VpnStatus::disconnected || status == VpnStatus::error) {
        _connectedSinceMicros.reset();
    }
    return previous;
}

void VpnService::_publishStatus(VpnStatus status) { Q_EMIT statusChanged(status); }

void VpnService::_syncBackendAcceptedStatus(VpnStatus status, const QString &source, bool endsAttempt)
{
    // An error ends the connection but keeps its diagnostic, which explains it. Connected clears
    // the diagnostic without ending anything, disconnected does both, and connecting neither.
    const bool ends = status == VpnStatus::disconnected || status == VpnStatus::error;
    const bool clears = status == VpnStatus::connected || status == VpnStatus::disconnected;
    // A repeated status is not logged, published or probed again, but the cleanup below still runs
    // for it.
    if (status == _currentStatus) {
        _setCurrentStatus(status);
    } else {
        const VpnStatus previous = _setCurrentStatus(status);
        Json data = Json::object();
        data["platform"] = "windows";
        data["status"] = orchestratorStatusText(status);
        data["previousStatus"] = orchestratorStatusText(previous);
        data["source"] = source.toStdString();
        orchestratorLog().log(QStringLiteral("vpn_service.status"), data);
        _publishStatus(status);
        if (status == VpnStatus::connected)
            _startReadinessProbeSequence(source);
    }
    if (ends) {
        ++_readinessGeneration;
        _setActiveEndpoint(std::nullopt);
    }
    if (clears)
        clearDiagnostic();
    // Without endsAttempt the watchdog stays armed, because an attempt is still under way and
    // needs its deadline.
    if (status != VpnStatus::connecting && endsAttempt)
        _cancelConnectWatchdog();
    if (status == VpnStatus::connecting)
        _connectWatchdogSeesConnecting();
    if (status == VpnStatus::connected) {
        // A group's member the engine named before it was connected.
        if (_activeEndpoint)
            _followRunningEndpoint(_activeEndpoint->tag, _activeEndpoint->host(), _activeEndpoint->port().value_or(0));
        // Needs _currentStatus to be connected already, so it comes after the status was set
        // above. Following the endpoint first lets the message name the member that really runs.
        _tellReplacedServer();
    }
}

void VpnService::_setActiveEndpoint(const std::optional<VpnActiveEndpoint> &endpoint)
{
    constexpr qint64 kRepublishMs = 30 * 1000;
    // An unchanged endpoint is passed on again only after 30 s. If reports observed as they arrive
    // come every 10 s, the one at 0 s is published, those at 10 s and 20 s are dropped, and the
    // one at 30 s is published. Dropped reports leave the stored time alone, so the wait cannot be
    // stretched. An empty endpoint skips this test and goes through at once.
    if (endpoint && _activeEndpoint && endpoint->tag == _activeEndpoint->tag
        && endpoint->activeEndpoint == _activeEndpoint->activeEndpoint
        && _activeEndpoint->observedAt.msecsTo(Clock::now()) < kRepublishMs)
        return;
    _activeEndpoint = endpoint;
    // While connected the engine's endpoint is the active attempt's: for a
    // latency group it says which link runs (the group may switch).
    if (endpoint && _currentStatus == VpnStatus::connected)
        _followRunningEndpoint(endpoint->tag, endpoint->host(), endpoint->port().value_or(0));
    Q_EMIT activeEndpointChanged(endpoint);
}

bool VpnService::_ConnectRecord::replaced() const
{
    // An automatic entry never counts as replaced, whichever server it ends up on. For the others
    // a differing flag is enough, even under the same selection key.
    if (isAutomatic())
        return false;
    return running.selectionKey() != asked.selectionKey() || running.flag != asked.flag;
}

std::optional<VpnServer> VpnService::replacedConnectServer() const
{
    // The attempt id must match the active one, so a record left by an earlier attempt is not
    // reported as a replacement.
    if (!_connectRecord || !_connectRecord->replaced() || _connectRecord->attemptId != _activeConnectAttemptId)
        return std::nullopt;
    return _connectRecord->asked;
}

// Tags are tried across the whole list before endpoints, so a tag match on the last member beats
// an endpoint match on the first. The result points into `members` and is valid only while that
// list stays unchanged.
const VpnService::_ConnectRecord::Member *VpnService::_ConnectRecord::memberRunning(const QString &tag,
                                                                                   const QString &host, int port) const
{
    for (const Member &member : members)
        if (!tag.isEmpty() && member.outbound.value("tag", Json()) == Json(tag.toStdString()))
            return &member;
    // Host names are compared without regard to case; the port must match as a number.
    const QString wanted = host.toLower();
    for (const Member &member : members)
        if (json::text(member.outbound.value("server", Json())).toLower() == wanted
            && member.outbound.value("server_port", Json()) == Json(port))
            return &member;
    return nullptr;
}

std::optional<VpnServer> VpnService::_ConnectRecord::serverAt(const QString &tag, const QString &host, int port) const
{
    // A group answers with the matched member's server, which may itself be empty. A single link
    // needs just one match, by tag or by endpoint, and answers with linkServer.
    if (isGroup()) {
        const Member *member = memberRunning(tag, host, port);
        return member ? member->server : std::nullopt;
    }
    if (!link)
        return std::nullopt;
    const bool byTag = !tag.isEmpty() && outbound.value("tag", Json()) == Json(tag.toStdString());
    const bool byEndpoint = json::text(outbound.value("server", Json())).toLower() == host.toLower()
        && outbound.value("server_port", Json()) == Json(port);
    return byTag || byEndpoint ? linkServer : std::nullopt;
}

std::optional<QString> VpnService::_ConnectRecord::outboundTagOf(const VpnServer &server) const
{
    // An entry that carries its link runs where that link runs; another
    // where the entry a link runs as is that entry.
    // (its endpoint compared first: a catalogue's entries are many).
    const auto runs = [&server](const QString &runLink, const Json &runOutbound, const std::optional<VpnServer> &entry) {
        if (server.link)
            return json::text(runOutbound.value("server", Json())).toLower() == server.link->host
                && runOutbound.value("server_port", Json()) == Json(server.link->port)
                && _sameLink(server.link->text, runLink);
        return entry && entry->selectionKey() == server.selectionKey() && entry->flag == server.flag;
    };
    // The first match wins: the group's members, then the main link, then usLink. A member returns
    // its own tag, while the two links have the fixed tags proxy and proxy_us.
    for (const Member &member : members)
        if (runs(member.link, member.outbound, member.server))
            return json::text(member.outbound.value("tag", Json()));
    if (link && runs(*link, outbound, linkServer))
        return QStringLiteral("proxy");
    if (usLink && usOutbound && runs(*usLink, *usOutbound, _serverOfOutbound(*usLink, *usOutbound)))
        return QStringLiteral("proxy_us");
    return std::nullopt;
}

std::optional<VpnServer> VpnService::_ConnectRecord::unprotectedRunning() const
{
    // The automatic entry's group runs protected members only.
    const std::optional<VpnServer> runs = isAutomatic() ? linkServer : std::optional<VpnServer>(running);
    // Gives a server only when the asked entry names protection and the link that runs is of a
    // kind that does not protect. Without a link there is nothing to judge, and the answer is
    // empty.
    if (!runs || !runs->link || !_namesProtection(asked) || link_kinds::protects(*runs->link))
        return std::nullopt;
    return runs;
}

const VpnService::_ConnectRecord *VpnService::_runningDecision() const
{
    // A decision counts while its attempt is the active one and it has not failed. The pointer
    // leads into _connectRecord, so it must not be kept across a wait or anything that resets the
    // record.
    if (!_connectRecord || _connectRecord->attemptId != _activeConnectAttemptId || _connectRecord->failure)
        return nullptr;
    return &*_connectRecord;
}

std::optional<VpnServer> VpnService::serverRunningAt(const VpnActiveEndpoint &endpoint) const
{
    const _ConnectRecord *decision = _runningDecision();
    if (!decision)
        return std::nullopt;
    const QString host = endpoint.host().trimmed();
    const std::optional<int> port = endpoint.port();
    // Host and port are required even though a tag alone could match; an endpoint lacking either
    // is not looked up.
    if (host.isEmpty() || !port)
        return std::nullopt;
    return decision->serverAt(endpoint.tag, host, *port);
}

std::optional<QString> VpnService::proxyOutboundTagFor(const VpnServer &server) const
{
    const _ConnectRecord *decision = _runningDecision();
    return decision ? decision->outboundTagOf(server) : std::nullopt;
}

void VpnService::_followRunningEndpoint(const QString &tag, const QString &host, int port)
{
    // Single links do not switch and the automatic entry is never told as replaced, so only a
    // named group of the active attempt is followed.
    if (!_connectRecord || !_connectRecord->isGroup() || _connectRecord->isAutomatic()
        || _connectRecord->attemptId != _activeConnectAttemptId)
        return;
    const QString endpoint = tag + QLatin1Char(' ') + _endpointKey(host, port);
    // The engine may report the same member many times; one that has not changed is handled once.
    if (endpoint == _connectRecord->groupEndpoint)
        return;
    // Stored before the lookup, even for an endpoint no member matches: a non-empty value is how
    // _tellReplacedServer knows that the group has reported.
    _connectRecord->groupEndpoint = endpoint;
    const std::optional<VpnServer> running = _connectRecord->serverAt(tag, host, port);
    if (!running
        || (running->selectionKey() == _connectRecord->running.selectionKey() && running->flag == _connectRecord->running.flag)) {
        // The first report may confirm the first guess: a replacement waits for it.
        _tellReplacedServer();
        return;
    }
    // `asked` stays as it was, so a group that switches back to the asked server stops counting as
    // replaced and is logged as vpn.server_link.member.
    _connectRecord->running = *running;
    Json data = Json::object();
    data["connectAttemptId"] = _connectRecord->attemptId;
    data["requestedServer"] = _connectRequestedServerSummary(_connectRecord->asked);
    data["runningServer"] = _connectRequestedServerSummary(*running);
    data["endpoint"] = _endpointKey(running->host.value_or(QString()), running->port.value_or(0)).toStdString();
    orchestratorLog().log(_connectRecord->replaced() ? QStringLiteral("vpn.server_link.replaced")
                                                     : QStringLiteral("vpn.server_link.member"),
                          data);
    Q_EMIT runningServerChanged(*running);
    _tellReplacedServer();
}

void VpnService::_tellReplacedServer()
{
    // Called on connecting, on endpoint reports and by the report timer; `told` keeps it to one
    // message per record, whichever call comes first.
    if (_currentStatus != VpnStatus::connected || !_connectRecord || _connectRecord->told
        || _connectRecord->attemptId != _activeConnectAttemptId)
        return;
    if (const std::optional<VpnServer> unprotected = _connectRecord->unprotectedRunning()) {
        // Set before the signal, so a listener that leads back here cannot cause a second message.
        // Running unprotected goes before the plain replacement, which is then not told at all.
        _connectRecord->told = true;
        Q_EMIT connectRunsUnprotected(_connectRecord->asked, *unprotected);
        return;
    }
    const std::optional<VpnServer> asked = replacedConnectServer();
    if (!asked)
        return;
    if (_connectRecord->isGroup() && _connectRecord->groupEndpoint.isEmpty() && !_connectRecord->memberWaitOver) {
        // A timer already running for this attempt is left alone; re-arming it on each call would
        // keep pushing the deadline back.
        if (!_memberReportTimer.isActive() || _memberReportAttemptId != _connectRecord->attemptId) {
            _memberReportAttemptId = _connectRecord->attemptId;
            Clock::start(_memberReportTimer, kMemberReportWait);
        }
        return;
    }
    _memberReportTimer.stop();
    _connectRecord->told = true;
    const QString pair = asked->selectionKey() + QLatin1Char(' ') + _connectRecord->running.selectionKey();
    // Automatic reconnects that land on the same replacement stay silent after the first message.
    // A connect outside such a reconnect tells the same pair again.
    if (_autoReconnectInProgress && pair == _lastToldReplacement)
        return;
    _lastToldReplacement = pair;
    Q_EMIT connectServerReplaced(*asked, _connectRecord->running, _connectRecord->isGroup());
}

void VpnService::_endRunningConnect(qint64 attemptId)
{
    // Only the attempt that is up and still the active one: an older
    // attempt's end leaves a newer one's server alone, and a start still on
    // its road (a TUN start that fails before its fallback) decides itself.
    if (attemptId == 0 || !_connectRecord || !_connectRecord->up || attemptId != _connectRecord->attemptId
        || attemptId != _activeConnectAttemptId)
        return;
    _connectRecord.reset();
}

void VpnService::_publishStats(const VpnStats &stats)
{
    _lastStats = stats;
    _lastStatsAtMicros = Clock::nowMicros();
    Q_EMIT statsChanged(stats);
}

qint64 VpnService::connectedSeconds() const
{
    if (_currentStatus != VpnStatus::connected || !_connectedSinceMicros)
        return 0;
    // Whole seconds, rounded down: 2,900,000 microseconds give 2. A clock set back gives 0 instead
    // of a negative time.
    const qint64 elapsed = Clock::nowMicros() - *_connectedSinceMicros;
    return elapsed > 0 ? elapsed / 1000000 : 0;
}

int VpnService::localControllerPort() const
{
    // Until init() has found a backend, the deployment's configured port is given.
    return _windowsBackend ? _windowsBackend->controllerPort() : VpnDeployment::current().controllerPort;
}

QString VpnService::localControllerSecret() const { return _windowsBackend ? _windowsBackend->_controllerSecret : QString(); }

void VpnService::_uploadAuto(const QString &reason, const Json &data, int logTailLines)
{
    if (auto *uploads = DiagnosticUploadService::find())
        uploads->uploadAutoSnapshot(reason, data, logTailLines);
}

// --- Disconnect ------------------------------------------------------------------

QCoro::Task<> VpnService::disconnect()
{
    // Calls may overlap while one of them waits. Comparing this number later tells whether this
    // call is still the latest and may reset the shared flags.
    const qint64 turn = ++_disconnectCalls;
    // Connects asked for from here on are not this disconnect's to end.
    const qint64 lastAttemptBefore = _connectAttemptSerial;
    // Cleared before the first wait, so engine statuses of the ended attempt are already refused
    // by the relay while the stop runs.
    _activeConnectAttemptId = 0;
    _connectRecord.reset();
    _memberReportTimer.stop();
    // A disconnect made as part of an automatic reconnect must not cancel the retry that may
    // depend on it.
    if (!_autoReconnectInProgress)
        _cancelResourcePressureRetry();
    Json data = Json::object();
    data["platform"] = "windows";
    data["status"] = orchestratorStatusText(_currentStatus);
    orchestratorLog().log(QStringLiteral("vpn.disconnect.requested"), data);
    // Mutes the diagnostic relay for as long as the stop takes.
    _manualDisconnectInProgress = true;
    _cancelConnectWatchdog();
    // Skipped only when a reconnect is in progress with no timer pending, that is, when it is
    // already past its timer.
    if (_autoReconnectTimerPending || !_autoReconnectInProgress)
        _cancelAutoReconnectTimer();
    clearDiagnostic();

    // Both roads: a white-list core that came up late (a superseded start, a
    // late event) must not keep an engine and its system proxy alive, nor the
    // other way round. The engine goes first: while the white-list road owns
    // the status its stop's statuses are not relayed.
    const bool whitelistRoad = _whitelistXhttpActive || whitelistXhttpService->nativeActive();
    QPointer<VpnServiceWindows> backend = _windowsBackend;
    // Without a white-list road the engine is stopped whatever its state; with one, only if its
    // own road is in use.
    const bool engineRoad = backend && (!whitelistRoad || backend->engineRoadInUse());
    std::exception_ptr failure;
    if (engineRoad) {
        // Lets the status relay recognise a connect that begins during the stop: its serial is
        // then higher than this one.
        _disconnectStopSerial = lastAttemptBefore;
        try {
            co_await backend->disconnect();
        } catch (...) {
            // Kept rather than thrown, so the white-list core is still stopped and the flag below
            // is still reset. If both stops fail, the engine's error is the one thrown.
            failure = std::current_exception();
        }
        // A newer disconnect has stored its own serial here, which must survive.
        if (_disconnectCalls == turn)
            _disconnectStopSerial = -1;
    }
    // A white-list connect asked for while the engine stopped holds the road
    // now: the core is its own (its start stops whatever core ran before).
    const bool newerWhitelistRoad = _whitelistRoadAttemptId > lastAttemptBefore;
    // nativeActive() is asked a second time because the core may have come up while the engine was
    // stopping.
    if (!newerWhitelistRoad && (whitelistRoad || whitelistXhttpService->nativeActive())) {
        try {
            co_await _stopWhitelistForDisconnect();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    // The tail is this disconnect's own: a connect asked for meanwhile keeps
    // its endpoint and diagnostic, and a newer disconnect its flag.
    if (_disconnectCalls == turn)
        _manualDisconnectInProgress = false;
    // Thrown after the flag is reset, so a failed stop does not leave diagnostics muted; the
    // endpoint and diagnostic stay as they are.
    if (failure)
        std::rethrow_exception(failure);
    if (_connectAttemptSerial == lastAttemptBefore) {
        _setActiveEndpoint(std::nullopt);
        clearDiagnostic();
    }
}

// --- Tests -------------------------------------------------------------------------

void VpnService::useWindowsBackendForTesting(VpnServiceWindows *backend) { _backendForInit = backend; }

void VpnService::decideForTesting(const VpnServer &server, const QStringList &links,
                                  const std::optional<RoutingPreset> &preset)
{
    // Takes a new attempt number and decides as a connect would, without starting an engine.
    _activeConnectAttemptId = ++_connectAttemptSerial;
    _connectRecord = _decideWhatRuns(_activeConnectAttemptId, server, links, preset);
}

VpnServiceWindows *VpnService::windowsBackend() const { return _windowsBackend.data(); }

QCoro::Task<> VpnService::resetForTesting()
{
    _activeConnectAttemptId = 0;
    _cancelConnectWatchdog();
    // Awaited before the fields below are cleared, so whatever the stop publishes cannot overwrite
    // the reset values.
    if (_windowsBackend && _windowsBackend->_process)
        co_await _windowsBackend->disconnect();
    connectStageHookForTesting = nullptr;
    _clearWhitelistFlags();
    _currentStatus = VpnStatus::disconnected;
    _activeEndpoint.reset();
    _connectedSinceMicros.reset();
    _manualDisconnectInProgress = false;
    _disconnectStopSerial = -1;
    _lastStats.reset();
    _lastStatsAtMicros.reset();
    _resourcePressureRetryPending = false;
    _watchdogArm.reset();
    _readinessGeneration = 0;
    // Attempt numbers start over, so values compared with them, such as the stop serial above and
    // the connect record below, are reset along with it.
    _connectAttemptSerial = 0;
    _readinessRecoveryAttempts = 0;
    _lastServer.reset();
    _connectRecord.reset();
    _memberReportTimer.stop();
    _lastToldReplacement.clear();
    lastRequestedPreset.reset();
    lastRequestedMode.reset();
    _lastSubLink.reset();
    _lastAppConnectionLinks.clear();
    _lastWhitelistXhttpProfileLink.clear();
    _lastPrivateSource = false;
    _readinessEndpointTargets.clear();
    _autoReconnectTimerPending = false;
    _autoReconnectInProgress = false;
    _degradedProxyEndpoints.clear();
    _serverProbeLinksSubLink.clear();
    _serverProbeLinks.clear();
    _serverProbeLinksAtMs.reset();
    _serverProbeLinksLoad.reset();
    diagnosticNotifier.setValue(nullptr);
    _resetConnectionHealthForTesting();
}
