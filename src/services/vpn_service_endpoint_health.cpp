// Endpoint health: failure samples of proxy endpoints counted in a short
// window, quarantine after three, the failover reconnect of the endpoint in
// use with its confirmation, cooldown and budget, the lab's verdicts, and the
// pause of runtime evidence while the user measures latency.
#include "core/async_tasks.h"
#include "core/clock.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"

#include <QRegularExpression>

namespace {

// Turns proxy failures into evidence per endpoint, and enough evidence into a timed quarantine and
// possibly a reconnect. A closed connection or chain failure is filtered, counted under its
// lower-case address and port, and at the threshold entered in the quarantine list. Counted
// failures then reach the failover step, which probes the active endpoint and reads the live state
// again before it asks for a reconnect. Lab verdicts change the same list and evidence map
// directly, and a probe that finds the endpoint recovered clears both for that key.
DiagnosticLogService &healthLog() { return DiagnosticLogService::instance(); }

Json healthKeys(const QStringList &keys)
{
    // Starting from an explicit array makes an empty list appear in the log as [] instead of null.
    Json list = Json::array();
    for (const QString &key : keys)
        list.push_back(key.toStdString());
    return list;
}

// The failure's fields every endpoint line names.
void addFailureFields(Json &data, const WindowsProxyChainFailure &failure)
{
    data["target"] = failure.target.toStdString();
    data["outbound"] = failure.outbound.toStdString();
    data["reason"] = failure.reason.toStdString();
}

// The field is left out, not written as null, when the failure carries no process path.
void addProcessPath(Json &data, const WindowsProxyChainFailure &failure)
{
    if (failure.processPath)
        data["processPath"] = failure.processPath->toStdString();
}

// A blank id counts as no id. Otherwise all blank ids would look like one connection, and every
// sample after the first would be dropped as its duplicate.
std::optional<QString> trimmedConnectionId(const std::optional<QString> &id)
{
    if (!id || id->trimmed().isEmpty())
        return std::nullopt;
    return id->trimmed();
}

} // namespace

QString VpnService::_evidenceSourceName(_ProxyEndpointFailureEvidenceSource source)
{
    return QStringLiteral("_ProxyEndpointFailureEvidenceSource.")
           + QLatin1String(source == _ProxyEndpointFailureEvidenceSource::runtime ? "runtime" : "readiness");
}

// The sources field is a bit mask with one bit per source, so equality with the readiness bit
// alone means no runtime failure has contributed. Evidence with a zero count does not qualify.
bool VpnService::_ProxyEndpointFailureEvidence::isReadinessOnly() const
{
    return count > 0 && sources == (1u << unsigned(_ProxyEndpointFailureEvidenceSource::readiness));
}

Json VpnService::_ProxyEndpointFailureSample::toJson() const
{
    Json json = Json::object();
    json["counted"] = counted;
    json["reset"] = reset;
    json["count"] = count;
    json["distinctConnectionIds"] = distinctConnectionIds;
    json["reason"] = reason.toStdString();
    return json;
}

std::optional<QString> VpnService::_endpointRecordKey(const Json &record)
{
    const Json hostValue = record.value("host", Json());
    const QString host = (hostValue.is_string() ? QString::fromStdString(hostValue.get<std::string>())
                          : hostValue.is_null() ? QString()
                                                : QString::fromStdString(hostValue.dump()))
                             .trimmed()
                             .toLower();
    const Json portValue = record.value("port", Json());
    qint64 port = 0;
    // Integers and numeric strings are accepted. Other JSON types leave the port at 0, and so does
    // text that is not a number, because toLongLong returns 0 for it; the check below then refuses
    // the record.
    if (portValue.is_number_integer())
        port = portValue.get<qint64>();
    else if (portValue.is_string())
        port = QString::fromStdString(portValue.get<std::string>()).trimmed().toLongLong();
    if (host.isEmpty() || port <= 0)
        return std::nullopt;
    return host + QLatin1Char(':') + QString::number(port);
}

// --- Evidence --------------------------------------------------------------------

void VpnService::_expirePendingProxyEndpointFailureEvidence(qint64 now, const std::optional<QString> &exceptEndpoint)
{
    for (auto it = _proxyEndpointFailureEvidence.begin(); it != _proxyEndpointFailureEvidence.end();) {
        // Age runs from the first sample of the burst, not the latest, so a steady trickle of
        // failures cannot keep old evidence alive. A negative age means the clock was set back,
        // and such evidence is dropped too.
        const qint64 age = now - it->firstSeenAt;
        if ((!exceptEndpoint || it.key() != *exceptEndpoint) && (age < 0 || age > kEvidenceWindowMicros))
            it = _proxyEndpointFailureEvidence.erase(it);
        else
            ++it;
    }
}

// Adds one failure to the burst held for the key and reports whether it counted. Within one
// window, samples with connection ids a, a, b give counts 1, 1, 2: the second is a duplicate of a
// connection already seen.
VpnService::_ProxyEndpointFailureSample
VpnService::_recordProxyEndpointFailureEvidence(const QString &key, qint64 now, const std::optional<QString> &connectionId,
                                                _ProxyEndpointFailureEvidenceSource source)
{
    _ProxyEndpointFailureSample sample;
    // The key's own stale burst is removed here, apart from the general expiry below, because the
    // sample must report that a reset took place.
    if (const auto held = _proxyEndpointFailureEvidence.constFind(key); held != _proxyEndpointFailureEvidence.cend()) {
        const qint64 age = now - held->firstSeenAt;
        if (age < 0 || age > kEvidenceWindowMicros) {
            _proxyEndpointFailureEvidence.remove(key);
            sample.reset = true;
        }
    }
    _expirePendingProxyEndpointFailureEvidence(now, key);
    if (!_proxyEndpointFailureEvidence.contains(key)) {
        _ProxyEndpointFailureEvidence fresh;
        fresh.firstSeenAt = now;
        _proxyEndpointFailureEvidence.insert(key, fresh);
    }
    _ProxyEndpointFailureEvidence &evidence = _proxyEndpointFailureEvidence[key];
    const std::optional<QString> id = trimmedConnectionId(connectionId);

    // The first sample of a burst counts. After that, a sample with an id counts if that id is
    // new, however soon it comes, while one without an id must come at least the coalescing
    // interval after the last counted sample.
    bool counts = !evidence.lastCountedAt.has_value();
    if (!counts && id)
        counts = !evidence.connectionIds.contains(*id);
    else if (!counts)
        counts = now - *evidence.lastCountedAt >= kAnonymousCoalesceMicros;

    // Saved before the field is overwritten, so that the caller can tell how long ago the previous
    // counted sample came.
    sample.previousCountedAt = evidence.lastCountedAt;
    // The source is noted even when the sample does not count, so one coalesced runtime failure is
    // enough to end the readiness-only state.
    evidence.sources |= 1u << unsigned(source);
    if (counts) {
        evidence.lastCountedAt = now;
        ++evidence.count;
        if (id)
            evidence.connectionIds.insert(*id);
        sample.reason = sample.reset ? QStringLiteral("new_burst_after_expiry") : QStringLiteral("accepted");
    } else {
        sample.reason = id && evidence.connectionIds.contains(*id) ? QStringLiteral("duplicate_connection")
                                                                   : QStringLiteral("anonymous_sample_coalesced");
    }
    sample.counted = counts;
    sample.count = evidence.count;
    sample.distinctConnectionIds = int(evidence.connectionIds.size());
    return sample;
}

// The store's prune expires all pending evidence first, and drops the
// evidence of every key whose quarantine ended.
void VpnService::_beforeDegradedEndpointsPrune()
{
    // No endpoint is exempt here, unlike while a sample is being recorded, when the key in hand
    // has already been checked.
    _expirePendingProxyEndpointFailureEvidence(Clock::nowMicros(), std::nullopt);
}

// Without this, a key leaving quarantine with its old count still inside the window would be
// quarantined again by a single counted failure.
void VpnService::_afterDegradedEndpointsPrune(const QStringList &removedKeys)
{
    for (const QString &key : removedKeys)
        _proxyEndpointFailureEvidence.remove(key);
}

// Keeps at most one entry per key by updating in place. The new expiry replaces the old one even
// when it is earlier, so a caller that must not shorten a quarantine has to compare first.
void VpnService::_setDegradedProxyEndpoint(const QString &key, qint64 expiryMicros)
{
    for (auto &entry : _degradedProxyEndpoints) {
        if (entry.first == key) {
            entry.second = expiryMicros;
            return;
        }
    }
    _degradedProxyEndpoints.append({key, expiryMicros});
}

bool VpnService::_removeDegradedProxyEndpoint(const QString &key)
{
    return _degradedProxyEndpoints.removeIf([&key](const auto &entry) { return entry.first == key; }) > 0;
}

// --- Runtime failures ------------------------------------------------------------

bool VpnService::_shouldPenalizeProxyEndpoint(const WindowsProxyChainFailure &failure)
{
    // Both texts are lower-cased because the comparisons below are case-sensitive; words added to
    // the lists must be lower-case as well.
    const QString target = failure.target.toLower();
    const QString reason = failure.reason.toLower();
    const auto mentions = [&reason](std::initializer_list<const char *> words) {
        return std::any_of(words.begin(), words.end(), [&reason](const char *word) { return reason.contains(QLatin1String(word)); });
    };
    // The two word lists differ on purpose of the target kind: "connection reset" counts for a
    // transport target but not for a dns one, while "connection refused" counts for dns and not
    // for transport. Targets of other kinds never count.
    if (target.startsWith(QLatin1String("transport:")))
        return mentions({"forcibly closed", "connection reset", "i/o timeout", "context deadline exceeded",
                         "operation timed out"});
    if (target == QLatin1String("urltest:proxy") || target.startsWith(QLatin1String("outbound:"))
        || target.startsWith(QLatin1String("dns:")))
        return mentions({"i/o timeout", "context deadline exceeded", "operation timed out", "connection refused",
                         "network is unreachable"});
    return false;
}

WindowsProxyChainFailure VpnService::_proxyFailureFromConnectionClosed(const WindowsProxyConnectionClosed &closed)
{
    WindowsProxyChainFailure failure;
    failure.target = closed.target;
    failure.outbound = closed.outbound;
    failure.proxyEndpoint = closed.proxyEndpoint;
    // The kind is put in front of the reason, so the word search that decides on a penalty sees
    // both texts.
    failure.reason = closed.closedKind + QStringLiteral(": ") + closed.reason;
    failure.processPath = closed.processPath;
    failure.connectionId = closed.connectionId;
    return failure;
}

void VpnService::_noteProxyConnectionClosed(const WindowsProxyConnectionClosed &closed)
{
    _noteProxyChainFailure(_proxyFailureFromConnectionClosed(closed));
}

void VpnService::_noteProxyChainFailure(const WindowsProxyChainFailure &failure)
{
    // Static, so the pattern is compiled once. Host names and IPv6 addresses do not match and
    // leave without a log line or evidence.
    static const QRegularExpression ipv4Endpoint(QStringLiteral("^\\d{1,3}(?:\\.\\d{1,3}){3}:\\d+$"));
    const QString key = failure.proxyEndpoint.toLower();
    if (!ipv4Endpoint.match(key).hasMatch())
        return;
    const std::optional<QString> id = trimmedConnectionId(failure.connectionId);

    // These failures are logged but leave no evidence, so nothing gathered during a latency sweep
    // can push an endpoint over the threshold afterwards.
    if (_userLatencySweepDepth >= 1 || !_shouldPenalizeProxyEndpoint(failure)) {
        Json data = Json::object();
        data["endpoint"] = key.toStdString();
        addFailureFields(data, failure);
        if (_userLatencySweepDepth >= 1) {
            data["cause"] = "latency_sweep";
            if (failure.connectionId)
                data["connectionId"] = failure.connectionId->toStdString();
        }
        addProcessPath(data, failure);
        healthLog().log(QStringLiteral("vpn.endpoint.degrade_ignored"), data);
        return;
    }

    const qint64 now = Clock::nowMicros();
    // The same time serves for the evidence, the sample age and the quarantine expiry, which keeps
    // the three consistent.
    const _ProxyEndpointFailureSample sample =
        _recordProxyEndpointFailureEvidence(key, now, failure.connectionId, _ProxyEndpointFailureEvidenceSource::runtime);
    // A sample that did not count ends here: it neither renews a quarantine nor starts a failover
    // check.
    if (!sample.counted) {
        Json data = Json::object();
        data["endpoint"] = key.toStdString();
        addFailureFields(data, failure);
        data["coalesceReason"] = sample.reason.toStdString();
        data["failureCount"] = sample.count;
        data["distinctConnectionIds"] = sample.distinctConnectionIds;
        if (id)
            data["connectionId"] = id->toStdString();
        if (sample.previousCountedAt)
            data["sampleAgeMs"] = (now - *sample.previousCountedAt) / 1000;
        data["windowMs"] = kEvidenceWindowMicros / 1000;
        healthLog().log(QStringLiteral("vpn.endpoint.degrade_coalesced"), data);
        return;
    }

    Json data = Json::object();
    data["endpoint"] = key.toStdString();
    // With a threshold of three, counts 1 and 2 are logged as pending and count 3 starts the
    // quarantine. Counts 4 and up in the same burst take the other branch again and move the
    // expiry forward from the current time.
    if (sample.count < kQuarantineThreshold) {
        data["failureCount"] = sample.count;
        data["threshold"] = kQuarantineThreshold;
        data["evidenceReset"] = sample.reset;
        data["evidenceWindowMs"] = kEvidenceWindowMicros / 1000;
        data["distinctConnectionIds"] = sample.distinctConnectionIds;
        if (id)
            data["connectionId"] = id->toStdString();
        addFailureFields(data, failure);
        addProcessPath(data, failure);
        healthLog().log(QStringLiteral("vpn.endpoint.degrade_pending"), data);
    } else {
        const qint64 expiry = now + kRuntimeQuarantineMicros;
        _setDegradedProxyEndpoint(key, expiry);
        // The list in memory is already updated, and the write is detached so that handling of the
        // failure does not wait for it to finish.
        detachLogged(_persistDegradedProxyEndpoints(), "vpn.endpoint.degraded.persist");
        data["expiresAt"] = Clock::isoLocal(expiry).toStdString();
        data["failureCount"] = sample.count;
        data["urgentFailure"] = false;
        data["evidenceReset"] = sample.reset;
        data["distinctConnectionIds"] = sample.distinctConnectionIds;
        if (id)
            data["connectionId"] = id->toStdString();
        addFailureFields(data, failure);
        addProcessPath(data, failure);
        healthLog().log(QStringLiteral("vpn.endpoint.degraded"), data);
    }
    // Called below the threshold too; the failover step then refuses because of the count and logs
    // the state it saw.
    detachLogged(_maybeReconnectAfterProxyEndpointDegraded(key, failure, sample.count), "vpn.endpoint.failover");
}

// --- Failover ----------------------------------------------------------------------

void VpnService::_pruneWindowsEndpointFailoverAttempts(qint64 now)
{
    // The attempt list feeds the budget shared by all endpoints, and the map below feeds the
    // cooldown of each endpoint. An entry exactly one window old is dropped from both.
    _windowsEndpointFailoverAttempts.removeIf([now](qint64 at) { return now - at >= kFailoverWindowMicros; });
    for (auto it = _windowsEndpointLastFailoverAt.begin(); it != _windowsEndpointLastFailoverAt.end();) {
        if (now - it.value() >= kFailoverWindowMicros)
            it = _windowsEndpointLastFailoverAt.erase(it);
        else
            ++it;
    }
}

// Key and failure are taken by value because the coroutine is suspended during the probe, when
// references to the caller's objects might no longer be valid.
QCoro::Task<> VpnService::_maybeReconnectAfterProxyEndpointDegraded(QString key, WindowsProxyChainFailure failure,
                                                                    int count)
{
    const auto orchestratorEndpoint = [this]() -> std::optional<QString> {
        if (!_activeEndpoint)
            return std::nullopt;
        return _activeEndpoint->activeEndpoint.trimmed().toLower();
    };
    // With no active endpoint this is empty and equals no key, so the failure cannot lead to a
    // reconnect.
    const std::optional<QString> active = orchestratorEndpoint();
    const bool activeMatches = active == key;
    const qint64 now = Clock::nowMicros();
    _pruneWindowsEndpointFailoverAttempts(now);
    const auto last = _windowsEndpointLastFailoverAt.constFind(key);
    const bool cooldownElapsed = last == _windowsEndpointLastFailoverAt.cend() || now - last.value() >= kFailoverWindowMicros;
    const auto recent = std::count_if(_windowsEndpointFailoverAttempts.cbegin(), _windowsEndpointFailoverAttempts.cend(),
                                      [now](qint64 at) { return now - at < kFailoverWindowMicros; });
    // The budget counts failovers of every endpoint together, so moving from one failing endpoint
    // to the next cannot go on without limit inside a window.
    const bool budgetAvailable = recent < kFailoverBudget;
    const bool automatic = _lastServer && _lastServer->serverTag == QLatin1String(VpnServer::kTagMobileRescue);

    // Every condition must hold before a probe is made. A reconnect is considered only for the
    // endpoint in use, while connected through the automatic server tag and with a subscription
    // link known. The log below names these inputs, so a refusal can be traced to its cause.
    if (count < kQuarantineThreshold || !activeMatches || !cooldownElapsed || !budgetAvailable
        || _currentStatus != VpnStatus::connected || !automatic || !_lastSubLink || _manualDisconnectInProgress) {
        Json data = Json::object();
        data["endpoint"] = key.toStdString();
        data["failureCount"] = count;
        data["status"] = vpnStatusName(_currentStatus).toStdString();
        data["serverTag"] = _lastServer ? Json(_lastServer->serverTag.toStdString()) : Json(nullptr);
        data["isAutoServer"] = automatic;
        data["hasLastSubLink"] = _lastSubLink.has_value();
        data["manualDisconnectInProgress"] = _manualDisconnectInProgress;
        data["urgentFailure"] = false;
        data["platform"] = "windows";
        data["activeEndpoint"] = active ? Json(active->toStdString()) : Json(nullptr);
        data["activeEndpointMatches"] = activeMatches;
        data["endpointCooldownElapsed"] = cooldownElapsed;
        data["failoverBudgetAvailable"] = budgetAvailable;
        data["recentFailoverCount"] = _windowsEndpointFailoverAttempts.size();
        healthLog().log(QStringLiteral("vpn.endpoint.degraded.reconnect_ignored"), data);
        co_return;
    }
    // Only one probe per endpoint runs at a time. Otherwise further failures arriving during the
    // wait would each start a probe and could each ask for a reconnect.
    if (_endpointConfirmationsInFlight.contains(key)) {
        Json data = Json::object();
        data["endpoint"] = key.toStdString();
        data["failureCount"] = count;
        data["cause"] = "active_endpoint_confirmation_in_flight";
        healthLog().log(QStringLiteral("vpn.endpoint.degraded.reconnect_ignored"), data);
        co_return;
    }

    // The mark must be set before the first co_await, since other failures can be handled once the
    // coroutine is suspended.
    _endpointConfirmationsInFlight.insert(key);
    // The service can be destroyed during a wait. The pointer then turns null, and it is checked
    // before members are touched again.
    QPointer<VpnService> self(this);
    std::exception_ptr error;
    try {
        // Stays at -1 when there is no backend to measure with, which counts as not recovered.
        int delay = -1;
        QPointer<VpnServiceWindows> backend = _windowsBackend;
        if (backend)
            delay = co_await backend->measureActiveProxyDelay();
        if (!self)
            co_return;
        // Asks again on each call and prefers the endpoint the backend last emitted, falling back
        // to the service's own value.
        const auto activeNow = [this, &backend, &orchestratorEndpoint]() -> std::optional<QString> {
            if (backend && backend->_lastEmittedEndpoint)
                return backend->_lastEmittedEndpoint->activeEndpoint.trimmed().toLower();
            return orchestratorEndpoint();
        };
        const std::optional<QString> active2 = activeNow();
        // A full burst of transport failures outweighs a good probe. With count 3, a "transport:"
        // target and a delay of 80, recovered is false and the reconnect goes ahead; with a "dns:"
        // target the same numbers clear the endpoint.
        const bool transportBurst = failure.target.toLower().startsWith(QLatin1String("transport:"))
                                    && count >= kQuarantineThreshold;
        const bool recovered = active2 == key && delay >= 1 && !transportBurst;
        Json probe = Json::object();
        probe["endpoint"] = key.toStdString();
        probe["controllerDelayMs"] = delay;
        probe["activeEndpoint"] = active2 ? Json(active2->toStdString()) : Json(nullptr);
        probe["activeEndpointMatches"] = active2 == key;
        probe["confirmedTransportFailureBurst"] = transportBurst;
        probe["recovered"] = recovered;
        healthLog().log(QStringLiteral("vpn.endpoint.degraded.active_probe"), probe);

        if (recovered) {
            // Status and endpoint are tested again in the next branch because either may have
            // changed while the probe ran, for instance by a manual disconnect.
            co_await _clearProxyEndpointDegradationAfterActiveProbe(key);
        } else if (_currentStatus == VpnStatus::connected && !_manualDisconnectInProgress && activeNow() == key) {
            // Cooldown and budget are charged before the reconnect is scheduled, using a fresh
            // time because the probe itself took some.
            const qint64 at = Clock::nowMicros();
            _windowsEndpointLastFailoverAt.insert(key, at);
            _windowsEndpointFailoverAttempts << at;
            Json data = Json::object();
            data["endpoint"] = key.toStdString();
            data["failureCount"] = count;
            data["target"] = failure.target.toStdString();
            data["outbound"] = failure.outbound.toStdString();
            data["serverTag"] = _lastServer ? Json(_lastServer->serverTag.toStdString()) : Json(nullptr);
            data["preset"] = lastRequestedPreset ? Json(lastRequestedPreset->id.toStdString()) : Json(nullptr);
            data["urgentFailure"] = false;
            healthLog().log(QStringLiteral("vpn.endpoint.degraded.reconnect_requested"), data);
            _scheduleAutoReconnect(QStringLiteral("endpoint_degraded"), {key, failure.target});
        } else {
            Json data = Json::object();
            data["endpoint"] = key.toStdString();
            data["failureCount"] = count;
            data["cause"] = "endpoint_or_status_changed_after_active_probe";
            data["status"] = vpnStatusName(_currentStatus).toStdString();
            data["activeEndpoint"] = _activeEndpoint ? Json(_activeEndpoint->activeEndpoint.toStdString()) : Json(nullptr);
            healthLog().log(QStringLiteral("vpn.endpoint.degraded.reconnect_ignored"), data);
        }
    } catch (...) {
        // Held back so that the in-flight mark is removed before the exception goes on. A mark
        // left behind would block all later confirmations of this endpoint.
        error = std::current_exception();
    }
    if (!self)
        co_return;
    _endpointConfirmationsInFlight.remove(key);
    if (error)
        std::rethrow_exception(error);
}

// Evidence goes along with the quarantine, so the next failure starts a new burst at 1. The list
// is written only if an entry was really removed.
QCoro::Task<> VpnService::_clearProxyEndpointDegradationAfterActiveProbe(QString key)
{
    const bool wasQuarantined = _removeDegradedProxyEndpoint(key);
    _proxyEndpointFailureEvidence.remove(key);
    if (wasQuarantined)
        co_await _persistDegradedProxyEndpoints();
    Json data = Json::object();
    data["endpoint"] = key.toStdString();
    data["source"] = "active_controller_delay";
    healthLog().log(QStringLiteral("vpn.endpoint.degraded.recovered"), data);
}

// --- Lab verdicts ------------------------------------------------------------------

QCoro::Task<> VpnService::applyMultiTargetEndpointHealth(QList<Json> records)
{
    // Pruning comes first, so the verdicts are applied to an up-to-date list.
    _pruneDegradedProxyEndpoints(false);
    const qint64 now = Clock::nowMicros();
    bool changed = false;
    QStringList recovered;
    Json quarantined = Json::array();
    for (const Json &record : records) {
        if (!record.is_object())
            continue;
        const std::optional<QString> recordKey = _endpointRecordKey(record);
        const Json verdictValue = record.value("verdict", Json());
        const QString verdict =
            (verdictValue.is_string() ? QString::fromStdString(verdictValue.get<std::string>()) : QString()).trimmed().toLower();
        // A record without a usable key or with another verdict is skipped on its own; the rest of
        // the batch is still applied.
        if (!recordKey
            || (verdict != QLatin1String("healthy") && verdict != QLatin1String("degraded") && verdict != QLatin1String("failed")))
            continue;
        const QString key = *recordKey;
        if (verdict == QLatin1String("healthy")) {
            const bool removed = _removeDegradedProxyEndpoint(key);
            const bool hadEvidence = _proxyEndpointFailureEvidence.remove(key);
            if (removed || hadEvidence) {
                // The same endpoint may occur in several records, but it is listed once in the
                // log.
                if (!recovered.contains(key))
                    recovered << key;
                changed = true;
            }
            continue;
        }
        qint64 expiry = now + (verdict == QLatin1String("degraded") ? kLabDegradedMicros : kLabFailedMicros);
        const auto held = std::find_if(_degradedProxyEndpoints.begin(), _degradedProxyEndpoints.end(),
                                       [&key](const auto &entry) { return entry.first == key; });
        // A verdict can lengthen a quarantine but not shorten it. If the held entry ends in 30
        // minutes and the verdict would give 10, the 30 stay, and that later expiry is the one
        // reported below.
        if (held == _degradedProxyEndpoints.end() || held->second < expiry) {
            _setDegradedProxyEndpoint(key, expiry);
            changed = true;
        } else {
            expiry = held->second;
        }
        // Pending samples are dropped because the verdict has settled the matter; runtime failures
        // after it count from 1 again.
        _proxyEndpointFailureEvidence.remove(key);
        Json entry = Json::object();
        entry["endpoint"] = key.toStdString();
        entry["verdict"] = verdict.toStdString();
        entry["expiresAt"] = Clock::isoLocal(expiry).toStdString();
        quarantined.push_back(entry);
    }
    // One write after the loop covers the whole batch, and none happens when the verdicts changed
    // nothing.
    if (changed)
        co_await _persistDegradedProxyEndpoints();
    // Quarantined endpoints are reported even when a longer held expiry left the list as it was.
    if (!recovered.isEmpty() || !quarantined.empty()) {
        Json data = Json::object();
        data["source"] = "developer_network_lab";
        data["quarantined"] = quarantined;
        data["recovered"] = healthKeys(recovered);
        healthLog().log(QStringLiteral("vpn.endpoint.health_applied"), data);
    }
}

// --- Latency sweep announcements ---------------------------------------------------

void VpnService::beginUserLatencySweep()
{
    // Sweeps may overlap, so a depth is kept and only the step from 0 to 1 is logged. After two
    // begins, the first end leaves the depth at 1 and evidence stays paused; the second brings it
    // to 0 and evidence resumes.
    if (_userLatencySweepDepth++ == 0) {
        Json data = Json::object();
        data["platform"] = "windows";
        data["cause"] = "measure_all";
        healthLog().log(QStringLiteral("vpn.ping.runtime_evidence_paused"), data);
    }
}

void VpnService::endUserLatencySweep()
{
    // An end without a begin is ignored. At a depth of -1, the next begin would only reach 0, and
    // failures would still be counted during that sweep.
    if (_userLatencySweepDepth == 0)
        return;
    if (--_userLatencySweepDepth == 0) {
        Json data = Json::object();
        data["platform"] = "windows";
        data["cause"] = "measure_all";
        healthLog().log(QStringLiteral("vpn.ping.runtime_evidence_resumed"), data);
    }
}
