/*
 * Measures how long VPN servers take to answer and turns the results into the values, labels and
 * colours shown on the screen. A refresh coroutine picks a server, awaits
 * _measureServerPingWithAttribution under a deadline and passes the measurement to
 * _recordPingSample. That method writes maps keyed by catalogue index, or a single slot for a
 * running server the catalogue lacks. The display methods read the same state back, where -1 means
 * no answer and a missing value means unknown. Since the screen state can be destroyed during an
 * await, the coroutines test a QPointer to it before touching members again.
 */
#include "screens/vpn/vpn_screen_state.h"

#include "core/async_tasks.h"
#include "core/theme.h"
#include "platform/haptics.h"
#include "screens/vpn/server_group_recommendation.h"
#include "screens/vpn/server_picker_sheet.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service.h"

#include <QPointer>
#include <algorithm>
#include <exception>

using namespace std::chrono_literals;

namespace {

// Limit for one probe, whichever way it is made; past it the caller gets a timeout failure.
constexpr auto kProbeLimit = 20000ms;
// Number of recent samples the median is taken over. A seventh sample pushes out the oldest.
constexpr int kHistoryLength = 6;
// Shown for the automatic entry while a connection is live but no server is confirmed for it; it
// is not a measurement.
constexpr int kAutoPlaceholderMs = 67;


void logLatency(const char *event, const Json &data)
{
    DiagnosticLogService::instance().log(QLatin1String(event), data);
}

// The white-list transport's delay as a measurement: below 1 ms or an error is a native failure.
QCoro::Task<ServerPingMeasurement> whitelistDelayMeasurement(QPointer<VpnService> vpn, QString link, QString selector)
{
    // Stays -1 if the service is gone before the probe starts, which the return below turns into a
    // native failure.
    int delay = -1;
    try {
        if (vpn)
            delay = co_await vpn->measureWhitelistXhttpDelay(link, selector);
    } catch (...) {
        // An exception ends here, so the caller sees a failed measurement and not a throw.
        delay = -1;
    }
    co_return delay < 1 ? ServerPingMeasurement::failed(ServerPingFailure::nativeFailure)
                        : ServerPingMeasurement::success(delay);
}

// Wraps a result that is already known in a task, so it can take the same path through the
// deadline as a real probe.
QCoro::Task<ServerPingMeasurement> readyMeasurement(ServerPingMeasurement measurement) { co_return measurement; }

} // namespace

// --- Pure rules ------------------------------------------------------------------------

QString VpnScreenState::_pingFailureLogText(ServerPingFailure failure)
{
    switch (failure) {
    case ServerPingFailure::linkMissing:
        return QStringLiteral("link_missing");
    case ServerPingFailure::nativeFailure:
        return QStringLiteral("native_failure");
    case ServerPingFailure::noResponse:
        return QStringLiteral("no_response");
    case ServerPingFailure::timeout:
        return QStringLiteral("timeout");
    case ServerPingFailure::cancelled:
        return QStringLiteral("cancelled");
    case ServerPingFailure::notStarted:
        return QStringLiteral("not_started");
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, so
    // compilers can warn when a new enumerator is left out.
    return QStringLiteral("no_response");
}

qint64 VpnScreenState::_roundedLatency(qint64 value)
{
    if (value <= 0)
        return 0;
    // Rounds to the nearest multiple of 5, but never below 5: 12 gives 14 / 5 * 5 = 10, 13 gives
    // 15, and 1 would give 0 and is raised to 5.
    return std::max<qint64>(((value + 2) / 5) * 5, 5);
}

// A running refresh hides whatever value is there. After that, a missing value (not measured) and
// a negative one (no answer) get different texts, and the rest is shown as a rounded
// approximation.
QString VpnScreenState::_latencyLabelText(std::optional<int> value, bool compact, bool refreshing)
{
    if (refreshing)
        return compact ? QStringLiteral("...") : QStringLiteral("проверка");
    if (!value)
        return compact ? QStringLiteral("--") : QStringLiteral("-- ms");
    if (*value < 0)
        return compact ? QStringLiteral("нет") : QStringLiteral("нет ответа");
    return QStringLiteral("≈") + QString::number(_roundedLatency(*value))
        + (compact ? QStringLiteral("ms") : QStringLiteral(" ms"));
}

QString VpnScreenState::_latencyDisplayLabel(std::optional<int> value, bool compact) const
{
    return _latencyLabelText(value, compact, _selectedPingRefreshing);
}

QColor VpnScreenState::_pingColor(int value) const
{
    // Must come before the other limits, since -1 is also below 120 and would take the success
    // colour.
    if (value < 0)
        return VelinorColors::textMuted();
    // The limits are exclusive: 119 is success, 120 to 699 is warning, and 700 upwards is error.
    if (value < 120)
        return VelinorColors::success();
    if (value < 700)
        return VelinorColors::warning();
    return VelinorColors::error();
}

// --- Samples and their display ---------------------------------------------------------

bool VpnScreenState::_isDisplayablePingForServer(const VpnServer &server, std::optional<int> value) const
{
    if (!value || *value <= 0)
        return false;
    const QString host = server.host.value_or(QString());
    // The suspicion check below needs a host; without one, a positive value is accepted as it is.
    if (host.isEmpty())
        return true;
    return !VpnService::_isSuspiciousTcpPing(host, *value);
}

// Stores one probe result. A displayable value extends the history, while any other result wipes
// it and leaves either -1 or no value, depending on the kind of failure.
void VpnScreenState::_recordPingSample(int index, const VpnServer &server, int latencyMs,
                                       std::optional<ServerPingFailure> failure)
{
    const bool displayable = _isDisplayablePingForServer(server, latencyMs);
    // A missing failure counts as no response. A positive latency rejected as suspicious and
    // carrying no failure is therefore stored as -1.
    const ServerPingFailure kind = failure.value_or(ServerPingFailure::noResponse);
    // Only a server that did not answer gets -1: a failed check is no value.
    const bool noAnswer = !displayable && kind == ServerPingFailure::noResponse;
    // A negative index stands for a server outside the catalogue. It has one slot instead of map
    // entries, and the selection key stored with it tells later readers whose value it is.
    if (index < 0) {
        if (displayable || noAnswer)
            _runningServerPing = std::pair{server.selectionKey(), displayable ? latencyMs : -1};
        else
            _runningServerPing.reset();
        return;
    }
    if (displayable) {
        _serverPings.insert(index, latencyMs);
        // A success clears the earlier failure, so an index does not hold a good latency and a
        // failure kind together.
        _serverPingFailures.remove(index);
        QList<int> &history = _serverPingHistory[index];
        history << latencyMs;
        while (history.size() > kHistoryLength)
            history.removeFirst();
        return;
    }
    if (noAnswer)
        _serverPings.insert(index, -1);
    else
        _serverPings.remove(index);
    // Old samples must go, because _displayPingAt prefers the history and would keep showing their
    // median after the failure. The next success starts again from one sample.
    _serverPingHistory.remove(index);
    _serverPingFailures.insert(index, kind);
}

// Prefers the median of the displayable history, which damps a single outlier, and falls back to
// the last stored value when the history gives nothing.
std::optional<int> VpnScreenState::_displayPingAt(int index, const VpnServer &server) const
{
    QList<int> displayable;
    // Samples are tested again against the server passed in now, whose host decides whether a
    // value looks suspicious.
    for (const int value : _serverPingHistory.value(index)) {
        if (_isDisplayablePingForServer(server, value))
            displayable << value;
    }
    if (!displayable.isEmpty())
        return latencyMedian(displayable);
    const auto last = _serverPings.constFind(index);
    if (last == _serverPings.constEnd())
        return std::nullopt;
    if (_isDisplayablePingForServer(server, *last))
        return *last;
    // A positive value that fails the test is reported as unknown, not as a missing answer.
    if (*last > 0)
        return std::nullopt;
    return -1;
}

std::optional<int> VpnScreenState::_displayPingFor(const VpnServer &server) const
{
    if (server.hasTag(VpnServer::kTagMobileRescue)) {
        const AutoRouteSelection selection = _autoRouteSelection();
        // Once the automatic route has settled on a server, that server's own value is shown. A -1
        // counts as a value here; _bestAutoPing is asked only when there is none.
        if (selection.state == AutoRouteSelectionState::confirmed && selection.server) {
            const int index = _serverIndex(*selection.server);
            const std::optional<int> value =
                index >= 0 ? _displayPingAt(index, *selection.server) : std::optional<int>();
            return value ? value : _bestAutoPing();
        }
        // The phases in which the placeholder stands in for a number. When idle, the automatic
        // entry has no value.
        const bool live = _status == VpnStatus::connected || _status == VpnStatus::connecting
            || _status == VpnStatus::disconnecting || _connectActionInFlight || _reconnectInFlight;
        return live ? std::optional<int>(kAutoPlaceholderMs) : std::nullopt;
    }
    const int index = _serverIndex(server);
    if (index >= 0)
        return _displayPingAt(index, server);
    // The key must match, or a sample left by a previously running server would be shown for this
    // one.
    if (_runningServerPing && _runningServerPing->first == server.selectionKey() && _isRunningOutsideCatalog(server))
        return _runningServerPing->second;
    return std::nullopt;
}

bool VpnScreenState::_isRunningOutsideCatalog(const VpnServer &server) const
{
    // Having no index is not enough: the server must also be the one running now, since the single
    // slot is meant for that one.
    return _orchestratorIsLive() && _sameServer(_vpnService.runningConnectServer(), server) && _serverIndex(server) < 0;
}

bool VpnScreenState::_isAutoPingCandidate(const VpnServer &server) const
{
    return _isAutoEligibleServer(server) && server.host && server.port;
}

std::optional<int> VpnScreenState::_bestAutoPing() const
{
    std::optional<int> best;
    // The eligible list is kept per catalogue: thousands of servers are not
    // checked again on every call.
    for (const VpnServer &server : _autoEligibleServers()) {
        if (!server.host || !server.port)
            continue;
        const int index = _serverIndex(server);
        // Samples are stored by catalogue index, so a server without one has nothing to compare.
        if (index < 0)
            continue;
        const std::optional<int> value = _displayPingAt(index, server);
        if (value && (!best || *value < *best))
            best = value;
    }
    return best;
}

// --- Diagnostic data ---------------------------------------------------------------------

Json VpnScreenState::_serverDiagnosticData(const VpnServer &server) const
{
    Json data = Json::object();
    data["tag"] = server.serverTag.toStdString();
    data["name"] = server.name.toStdString();
    data["country"] = server.pickerName().toStdString();
    data["role"] = server.roleLabel().toStdString();
    data["endpoint"] = server.endpointLabel().toStdString();
    data["isAuto"] = server.hasTag(VpnServer::kTagMobileRescue);
    data["isPrimary"] = server_picker::groupKeyOf(server) == QLatin1String(VpnServer::kTagTcpReality);
    // Selector, host and port are added only when present, so a reader of the log must expect
    // these keys to be absent.
    if (!server.profileSelector.isEmpty())
        data["profileSelector"] = server.profileSelector.toStdString();
    if (server.host)
        data["host"] = server.host->toStdString();
    if (server.port)
        data["port"] = *server.port;
    return data;
}

// A narrower record than _serverDiagnosticData: it leaves out the name, endpoint, host, port and
// selector, and adds the transport.
Json VpnScreenState::_safePingServerDiagnosticData(const VpnServer &server) const
{
    Json data = Json::object();
    data["tag"] = server.serverTag.toStdString();
    data["country"] = server.pickerName().toStdString();
    data["role"] = server.roleLabel().toStdString();
    data["isAuto"] = server.hasTag(VpnServer::kTagMobileRescue);
    data["isPrimary"] = server_picker::groupKeyOf(server) == QLatin1String(VpnServer::kTagTcpReality);
    if (server.transport)
        data["transport"] = server.transport->toStdString();
    return data;
}

// Reports one of three states: no active endpoint, an endpoint that matches no known server, or a
// match with its details.
Json VpnScreenState::_activeEndpointDiagnosticState() const
{
    Json data = Json::object();
    if (!_activeEndpoint) {
        data["state"] = "unavailable";
        return data;
    }
    const std::optional<VpnServer> server = _serverForActiveEndpoint(_activeEndpoint);
    if (!server) {
        data["state"] = "unmapped";
        return data;
    }
    data["state"] = "catalog_match";
    data["country"] = server->pickerName().toStdString();
    data["protocol"] = server->protocolChoiceName().toStdString();
    if (server->transport)
        data["transport"] = server->transport->toStdString();
    return data;
}

// --- One probe -----------------------------------------------------------------------------

QCoro::Task<ServerPingMeasurement> VpnScreenState::_measureServerPingWithAttribution(VpnServer server,
                                                                                     bool allowProbeFallback)
{
    // Holds whichever task the branches below build, so one deadline covers them all.
    std::optional<QCoro::Task<ServerPingMeasurement>> call;
    // The test hook comes first and replaces every real probe, including the white-list one.
    if (measurePingForTesting) {
        call.emplace(measurePingForTesting(server, allowProbeFallback));
    } else if (server.hasTag(VpnServer::kTagWhitelistXhttp)) {
        const QString link = _currentUser && _currentUser->subscription
            ? _currentUser->subscription->whitelistXhttpProfileLink.trimmed()
            : QString();
        // Without a link there is nothing to measure, so the failure is given at once and the
        // service is not called.
        if (link.isEmpty())
            call.emplace(readyMeasurement(ServerPingMeasurement::failed(ServerPingFailure::linkMissing)));
        else
            call.emplace(whitelistDelayMeasurement(QPointer<VpnService>(&_vpnService), link, server.profileSelector));
    } else {
        QString link;
        // A private source supplies its own link; otherwise the subscription's is used. With
        // neither, the link stays empty and the call is still made.
        if (_isPrivateSource())
            link = _externalSource->secret;
        else if (_currentUser && _currentUser->subscription)
            link = _currentUser->subscription->subLink;
        call.emplace(_vpnService.measureServerDelayWithAttribution(server, allowProbeFallback, link));
    }
    // Taken now: the answer may come after this state is gone, and then touches nothing of it.
    Json deadlineData = _serverDiagnosticData(server);
    const std::optional<ServerPingMeasurement> answer =
        co_await withTimeout(std::move(*call), kProbeLimit, u"vpn.ui.ping_probe");
    // No answer means the deadline passed. A probe that failed in time does hold an answer, with
    // its own failure kind, and is returned below.
    if (!answer) {
        deadlineData["timeoutMs"] = qint64(kProbeLimit.count());
        logLatency("vpn.ping.server_deadline", deadlineData);
        co_return ServerPingMeasurement::failed(ServerPingFailure::timeout);
    }
    co_return *answer;
}

// --- The three single-server probes ----------------------------------------------------------

void VpnScreenState::_sampleShownServerIfUnmeasured()
{
    if (_status != VpnStatus::connected || !_isUiActive() || !_canRunVerifiedLatencyChecks())
        return;
    const QList<VpnServer> catalog = _serverCatalog();
    if (!_selectedServer && catalog.isEmpty())
        return;
    // Taking the first catalogue entry is possible here because the check above returned when
    // there was neither a selection nor a catalogue.
    const VpnServer shown = _displayServerFor(_selectedServer ? *_selectedServer : catalog.first());
    // A stored -1 also counts as measured, so a server that did not answer is not probed again
    // from here.
    if (shown.hasTag(VpnServer::kTagMobileRescue) || _displayPingFor(shown))
        return;
    detachLogged(_refreshVisibleLatencySample(), "vpn.ui.latency_sample");
}

QCoro::Task<> VpnScreenState::_refreshVisibleLatencySample()
{
    if (!_isUiActive() || !_canRunVerifiedLatencyChecks() || _pingSweepRunning)
        co_return;
    // One sample at a time; one asked for meanwhile (the shown server may
    // have changed: what runs now) follows it.
    if (_visibleSampleInFlight) {
        _visibleSampleAgain = true;
        co_return;
    }
    std::optional<VpnServer> chosen = _selectedServer;
    if (!chosen) {
        const QList<VpnServer> catalog = _serverCatalog();
        if (catalog.isEmpty())
            co_return;
        chosen = catalog.first();
    }
    const VpnServer server = _displayServerFor(*chosen);
    if (server.hasTag(VpnServer::kTagMobileRescue))
        co_return;
    const int index = _serverIndex(server);
    // A server without an index is accepted only while it is the one running; its sample then goes
    // to the single slot.
    if (index < 0 && !_isRunningOutsideCatalog(server))
        co_return;

    QPointer<VpnScreenState> self(this);
    _visibleSampleInFlight = true;
    ServerPingMeasurement measurement;
    // The exception is kept and rethrown at the end, so that the in-flight flag is cleared first.
    // Otherwise one failure would block later samples.
    std::exception_ptr failure;
    try {
        measurement = co_await _measureServerPingWithAttribution(server, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        Json data = _serverDiagnosticData(server);
        data["index"] = index;
        data["pingMs"] = measurement.pingMs;
        if (measurement.failure)
            data["probeFailure"] = _pingFailureLogText(*measurement.failure).toStdString();
        // Logged before the new sample is recorded, so this is the size of the history without it.
        data["historySize"] = qint64(_serverPingHistory.value(index).size());
        logLatency("vpn.ping.visible_sample", data);
        _setStateWhenUiActive(
            [this, index, server, measurement] { _recordPingSample(index, server, measurement.pingMs, measurement.failure); });
    }
    // Must be cleared before the follow-up starts, or that run would find the flag set and merely
    // queue itself again.
    _visibleSampleInFlight = false;
    // Several requests made during one probe collapse into a single follow-up. After an exception
    // the pending request is dropped.
    if (std::exchange(_visibleSampleAgain, false) && !failure)
        detachLogged(_refreshVisibleLatencySample(), "vpn.ui.latency_sample");
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> VpnScreenState::_refreshServerPing(VpnServer server, std::function<void()> onChange)
{
    if (!_canRunVerifiedLatencyChecks())
        co_return;
    const int index = _serverIndex(server);
    // An index already in the set has a probe under way, so a second request for it is ignored.
    if (index < 0 || _pingingServerIndexes.contains(index))
        co_return;

    QPointer<VpnScreenState> self(this);
    Haptics::selectionClick();
    // Marks the row as busy before the first onChange, so the listener can already see it. The
    // second onChange comes after the result is stored.
    _setState([this, index] { _pingingServerIndexes.insert(index); });
    if (onChange)
        onChange();

    // Starts as a failure because the code after the await records this value even when the probe
    // throws.
    ServerPingMeasurement measurement = ServerPingMeasurement::failed(ServerPingFailure::nativeFailure);
    std::exception_ptr failure;
    try {
        measurement = co_await _measureServerPingWithAttribution(server, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        Json data = _serverDiagnosticData(server);
        data["index"] = index;
        data["pingMs"] = measurement.pingMs;
        if (measurement.failure)
            data["probeFailure"] = _pingFailureLogText(*measurement.failure).toStdString();
        logLatency("vpn.ping.refresh_server", data);
    }
    // The result and the end of the busy mark go in one update, so no redraw shows one without the
    // other.
    _setState([this, index, server, measurement] {
        _recordPingSample(index, server, measurement.pingMs, measurement.failure);
        _pingingServerIndexes.remove(index);
    });
    if (onChange)
        onChange();
    Haptics::selectionClick();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> VpnScreenState::_refreshSelectedPing(int index)
{
    if (!_canRunVerifiedLatencyChecks())
        co_return;
    Haptics::mediumImpact();
    // An index below zero is allowed only when the selected server is running outside the
    // catalogue.
    if (_selectedPingRefreshing || !_selectedServer || (index < 0 && !_isRunningOutsideCatalog(*_selectedServer)))
        co_return;

    QPointer<VpnScreenState> self(this);
    // Copied because the selection may change during the await, and the result belongs to the
    // server that was probed.
    const VpnServer selected = *_selectedServer;
    _setState([this] { _selectedPingRefreshing = true; });

    // Stays empty when there is no single result to store: after a full sweep or an exception.
    std::optional<int> keptIndex;
    VpnServer keptServer = selected;
    ServerPingMeasurement measurement;
    std::exception_ptr failure;
    try {
        if (selected.hasTag(VpnServer::kTagMobileRescue)) {
            const VpnServer resolved = _displayServerFor(selected);
            const int resolvedIndex = _serverIndex(resolved);
            // The automatic entry has not resolved to a catalogue server, so there is no single
            // one to probe and the whole sweep runs instead.
            if (resolved.hasTag(VpnServer::kTagMobileRescue) || resolvedIndex < 0) {
                co_await _measureAllPings();
            } else {
                measurement = co_await _measureServerPingWithAttribution(resolved, true);
                // If the state is gone, only the logging and bookkeeping are skipped here; the
                // shared check after the try block ends the coroutine.
                if (self) {
                    Json data = _serverDiagnosticData(resolved);
                    data["pingMs"] = measurement.pingMs;
                    if (measurement.failure)
                        data["probeFailure"] = _pingFailureLogText(*measurement.failure).toStdString();
                    data["selectedIndex"] = resolvedIndex;
                    data["selectedIsAuto"] = true;
                    logLatency("vpn.ping.refresh_selected", data);
                    keptIndex = resolvedIndex;
                    keptServer = resolved;
                }
            }
        } else {
            measurement = co_await _measureServerPingWithAttribution(selected, true);
            if (self) {
                Json data = _serverDiagnosticData(selected);
                data["pingMs"] = measurement.pingMs;
                if (measurement.failure)
                    data["probeFailure"] = _pingFailureLogText(*measurement.failure).toStdString();
                data["selectedIndex"] = index;
                logLatency("vpn.ping.refresh_selected", data);
                // May be -1 for a server outside the catalogue. The optional still holds a value,
                // so the sample is recorded in the single slot.
                keptIndex = index;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _setState([this, keptIndex, keptServer, measurement] {
        if (keptIndex)
            _recordPingSample(*keptIndex, keptServer, measurement.pingMs, measurement.failure);
        // Cleared on failure too, since the label would otherwise stay on its checking text and
        // later refreshes would be refused.
        _selectedPingRefreshing = false;
    });
    Haptics::selectionClick();
    if (failure)
        std::rethrow_exception(failure);
}
