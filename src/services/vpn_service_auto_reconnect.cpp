// Automatic reconnects: one pending request at a time, its guards when the
// timer fires, and socket-pressure repair with its persisted repair times.
#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/iso_date_time.h"
#include "platform/preference_store.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_resource_pressure.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"

#include <QDebug>

namespace {

DiagnosticLogService &reconnectLog() { return DiagnosticLogService::instance(); }

std::string reconnectStatusText(VpnStatus status) { return vpnStatusName(status).toStdString(); }

Json reconnectTexts(const QStringList &texts)
{
    Json list = Json::array();
    for (const QString &text : texts)
        list.push_back(text.toStdString());
    return list;
}

// The window is 24 × 3,600 × 1,000,000 microseconds. That is more than 32 bits can hold, so the
// constant and the ages compared with it are 64-bit.
constexpr qint64 kRepairWindowMicros = 86'400'000'000LL;

// QDateTime counts whole milliseconds, so the last three digits of the result are zero.
qint64 toMicros(const QDateTime &time) { return time.toMSecsSinceEpoch() * 1000; }

// The division drops what lies below a millisecond: 1,234,567 microseconds become 1,234 ms, which
// toMicros turns back into 1,234,000.
QDateTime fromMicros(qint64 micros) { return QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::UTC); }

// Keeps the times not after now and at most 24 hours before it.
void pruneRepairTimes(QList<QDateTime> &times, qint64 now)
{
    times.removeIf([now](const QDateTime &time) {
        const qint64 at = toMicros(time);
        // A time ahead of now, as after the clock was set back, has a negative age that would pass
        // the 24-hour test, so it needs a check of its own. An age of exactly 24 hours is kept.
        return at > now || now - at > kRepairWindowMicros;
    });
}

} // namespace

// --- Requests and the timer ---------------------------------------------------------

void VpnService::_scheduleAutoReconnect(const QString &reason, const QStringList &results)
{
    // A reconnect repeats the last connection and _runAutoReconnect dereferences _lastServer, so a
    // request without both parts ends here. It returns before the in-progress mark is set and so
    // does not block a later request.
    if (!_lastServer || !_lastSubLink) {
        Json data = Json::object();
        data["reason"] = (reason + QStringLiteral("_missing_last_connection")).toStdString();
        data["status"] = reconnectStatusText(_currentStatus);
        data["results"] = reconnectTexts(results);
        data["hasLastServer"] = _lastServer.has_value();
        data["hasLastSubLink"] = _lastSubLink.has_value();
        reconnectLog().log(QStringLiteral("vpn.auto_reconnect.ignored"), data);
        return;
    }
    // The first request wins. A second one is neither queued nor merged; it is logged next to the
    // reason already pending, and the running delay is not restarted.
    if (_autoReconnectInProgress) {
        Json data = Json::object();
        data["reason"] = (reason + QStringLiteral("_already_reconnecting")).toStdString();
        data["status"] = reconnectStatusText(_currentStatus);
        data["results"] = reconnectTexts(results);
        data["pendingReason"] = _pendingAutoReconnectReason ? Json(_pendingAutoReconnectReason->toStdString()) : Json(nullptr);
        reconnectLog().log(QStringLiteral("vpn.auto_reconnect.ignored"), data);
        return;
    }
    // Set before the timer starts, so that the mark covers the delay as well as the run that
    // follows it.
    _autoReconnectInProgress = true;
    _startAutoReconnectTimer(QStringLiteral("vpn.auto_reconnect.scheduled"), reason, results);
}

// Stores the reason for the timer's slot to pick up, since a timeout carries no arguments. It does
// not set _autoReconnectInProgress itself; the caller must have claimed that first.
void VpnService::_startAutoReconnectTimer(const QString &event, const QString &reason, const QStringList &results)
{
    _pendingAutoReconnectReason = reason;
    Json data = Json::object();
    data["reason"] = reason.toStdString();
    data["delayMs"] = qint64(kAutoReconnectDelay.count());
    data["results"] = reconnectTexts(results);
    data["serverTag"] = _lastServer ? Json(_lastServer->serverTag.toStdString()) : Json(nullptr);
    data["preset"] = lastRequestedPreset ? Json(lastRequestedPreset->id.toStdString()) : Json(nullptr);
    reconnectLog().log(event, data);
    qDebug().noquote() << QStringLiteral("VPN: Auto-reconnect scheduled (%1, %2) in %3ms")
                              .arg(reason, results.join(QStringLiteral(", ")))
                              .arg(kAutoReconnectDelay.count());
    _autoReconnectTimer.setSingleShot(true);
    // The connection is requested again on each start. Qt::UniqueConnection refuses the duplicate,
    // so one timeout still runs the slot once instead of once per earlier start.
    QObject::connect(&_autoReconnectTimer, &QTimer::timeout, this, &VpnService::_onAutoReconnectTimer,
                     Qt::UniqueConnection);
    _autoReconnectTimerPending = true;
    Clock::start(_autoReconnectTimer, kAutoReconnectDelay);
}

void VpnService::_onAutoReconnectTimer()
{
    // Only the waiting ends here. _autoReconnectInProgress stays set until _runAutoReconnect
    // finishes, which keeps further requests out during the run.
    _autoReconnectTimerPending = false;
    // The reason goes into a by-value coroutine parameter, so clearing the member later does not
    // change it for the run.
    detachLogged(_runAutoReconnect(_pendingAutoReconnectReason.value_or(QString())), "vpn.auto_reconnect");
}

// Drops a request that still waits for its delay. The in-progress mark must go with it, because no
// run will follow to clear it and later requests would be ignored.
void VpnService::_cancelAutoReconnectTimer()
{
    _autoReconnectTimer.stop();
    _autoReconnectTimerPending = false;
    _autoReconnectInProgress = false;
    _pendingAutoReconnectReason.reset();
}

// Checks that the state still fits the reason, then disconnects, pauses and connects again with
// the values recorded beforehand. Cancelled, deferred, failed and completed runs meet at the end,
// where the pending state is cleared.
QCoro::Task<> VpnService::_runAutoReconnect(QString reason)
{
    // The service can be destroyed while this coroutine is suspended. The pointer then turns null,
    // so after an await it is checked before a member is touched.
    QPointer<VpnService> self(this);
    const VpnStatus statusBefore = _currentStatus;
    // Tag and preset are read up front, so an upload after a failure names what was in use when
    // the run began, even if the members have changed since.
    const Json serverTag = _lastServer ? Json(_lastServer->serverTag.toStdString()) : Json(nullptr);
    const Json preset = lastRequestedPreset ? Json(lastRequestedPreset->id.toStdString()) : Json(nullptr);
    const auto canceled = [&reason, statusBefore](const QString &suffix) {
        Json data = Json::object();
        data["reason"] = (reason + suffix).toStdString();
        data["statusBefore"] = reconnectStatusText(statusBefore);
        reconnectLog().log(QStringLiteral("vpn.auto_reconnect.canceled"), data);
    };

    std::optional<QString> failure;
    try {
        const bool readinessReason = reason == QLatin1String("readiness_unready");
        // A run for "readiness_unready" expects a connection that is already down, in error or
        // disconnected. For other reasons the tunnel must still be connected; if it went down
        // during the delay, there is nothing left to renew.
        const bool statusFits = readinessReason
                                    ? (statusBefore == VpnStatus::error || statusBefore == VpnStatus::disconnected)
                                    : statusBefore == VpnStatus::connected;
        // Tested before the status, so a disconnect the user has under way is logged with the
        // plain reason and not as a status change.
        if (_manualDisconnectInProgress) {
            canceled(QString());
        } else if (!statusFits) {
            canceled(QStringLiteral("_status_changed"));
        } else {
            const bool defer = co_await _shouldDeferWindowsEndpointReconnectForGame(reason);
            if (!self)
                co_return;
            if (!defer) {
                Json data = Json::object();
                data["reason"] = reason.toStdString();
                data["statusBefore"] = reconnectStatusText(statusBefore);
                reconnectLog().log(QStringLiteral("vpn.auto_reconnect.disconnecting"), data);
                // The recorded request, taken before the disconnect.
                const QStringList links = _lastAppConnectionLinks;
                const std::optional<ConnectionMode> mode = lastRequestedMode;
                const std::optional<RoutingPreset> lastPreset = lastRequestedPreset;
                // These copies live in the coroutine's frame, so the connect below gets the same
                // request even if the members change while disconnect() is awaited.
                const VpnServer server = *_lastServer;
                const QString subLink = _lastSubLink.value_or(QString());
                const QString profileLink = _lastWhitelistXhttpProfileLink;
                const bool privateSource = _lastPrivateSource;
                // Two counters reveal what else happened during the awaits. With 4 disconnect
                // calls and serial 7 here, the check below expects 5 and 7: one call more for this
                // run's own disconnect and no new connect. A count of 6 or a serial of 8 cancels
                // the run.
                const qint64 disconnectsBefore = _disconnectCalls;
                const qint64 connectsBefore = _connectAttemptSerial;

                co_await disconnect();
                if (!self)
                    co_return;
                co_await Clock::sleep(kAutoReconnectPause);
                if (!self)
                    co_return;
                // A user's connect or disconnect since this reconnect's own
                // disconnect began wins over it.
                if (_disconnectCalls != disconnectsBefore + 1 || _connectAttemptSerial != connectsBefore) {
                    canceled(QStringLiteral("_user_action"));
                } else {
                    const bool connected =
                        co_await connect(links, mode, lastPreset, server, subLink, privateSource, profileLink);
                    if (!self)
                        co_return;
                    qDebug().noquote() << QStringLiteral("VPN: Auto-reconnect completed");
                    Json done = Json::object();
                    done["reason"] = reason.toStdString();
                    done["connected"] = connected;
                    done["statusAfter"] = reconnectStatusText(_currentStatus);
                    reconnectLog().log(QStringLiteral("vpn.auto_reconnect.completed"), done);
                    // connect() can report failure by returning false without throwing. That case
                    // is uploaded here, apart from the exception path below.
                    if (!connected) {
                        Json upload = Json::object();
                        upload["reason"] = reason.toStdString();
                        upload["statusAfter"] = reconnectStatusText(_currentStatus);
                        upload["serverTag"] = serverTag;
                        upload["preset"] = preset;
                        _uploadAuto(QStringLiteral("auto_reconnect_completed_disconnected"), upload);
                    }
                }
            }
        }
    } catch (...) {
        // _shortDiagnosticError needs no instance, so it can run even if the service is gone. The
        // text is kept and reported after the check of self, because the report uses members.
        failure = _shortDiagnosticError(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure) {
        qDebug().noquote() << QStringLiteral("VPN: Auto-reconnect failed: ") + *failure;
        Json data = Json::object();
        data["reason"] = reason.toStdString();
        data["error"] = failure->toStdString();
        reconnectLog().log(QStringLiteral("vpn.auto_reconnect.failed"), data);
        Json upload = Json::object();
        upload["reason"] = reason.toStdString();
        upload["error"] = failure->toStdString();
        upload["status"] = reconnectStatusText(_currentStatus);
        upload["serverTag"] = serverTag;
        upload["preset"] = preset;
        _uploadAuto(QStringLiteral("auto_reconnect_failed"), upload);
    }
    // Reached after a cancel, a deferral, a failure or a completed connect. Left set, the mark
    // would make _scheduleAutoReconnect ignore later requests.
    _autoReconnectInProgress = false;
    _pendingAutoReconnectReason.reset();
}

// Tells whether a reconnect should be dropped because it would break a running game's direct
// connections. This is asked for the reason "endpoint_degraded" when a Windows backend exists;
// other cases answer false at once.
QCoro::Task<bool> VpnService::_shouldDeferWindowsEndpointReconnectForGame(QString reason)
{
    if (reason != QLatin1String("endpoint_degraded") || !_windowsBackend)
        co_return false;
    QPointer<VpnService> self(this);
    QPointer<VpnServiceWindows> backend = _windowsBackend;
    const VpnStatus statusBefore = _currentStatus;
    bool active = false;
    try {
        // A query that throws counts as no active game, so a failed check lets the reconnect go
        // ahead.
        active = co_await backend->hasActiveDirectGameConnections();
    } catch (...) {
        active = false;
    }
    // False is also the answer when the service has been destroyed; the caller makes its own check
    // of self before it acts on the result.
    if (!self || !active)
        co_return false;
    Json data = Json::object();
    data["reason"] = reason.toStdString();
    data["statusBefore"] = reconnectStatusText(statusBefore);
    data["serverTag"] = _lastServer ? Json(_lastServer->serverTag.toStdString()) : Json(nullptr);
    data["preset"] = lastRequestedPreset ? Json(lastRequestedPreset->id.toStdString()) : Json(nullptr);
    data["deferReason"] = "active_direct_game_connections";
    reconnectLog().log(QStringLiteral("vpn.auto_reconnect.deferred"), data);
    co_return true;
}

// --- Socket pressure ----------------------------------------------------------------

void VpnService::_handleResourcePressure(const VpnResourcePressureSignal &signal)
{
    // The coroutine takes its own copy of the signal, so the caller's reference need not outlive
    // this call.
    detachLogged(_handleResourcePressureAsync(signal), "vpn.resource_pressure");
}

void VpnService::_cancelResourcePressureRetry()
{
    _resourcePressureRetryTimer.stop();
    _resourcePressureRetryPending = false;
    _resourcePressureRetrySignal.reset();
}

void VpnService::_onResourcePressureRetryTimer()
{
    // Flag and signal are cleared before the signal is handled again, because that evaluation may
    // find traffic once more and arm the next retry. Clearing them afterwards could wipe out the
    // new one.
    _resourcePressureRetryPending = false;
    const std::shared_ptr<VpnResourcePressureSignal> signal = std::exchange(_resourcePressureRetrySignal, nullptr);
    if (signal)
        _handleResourcePressure(*signal);
}

// Evaluates one signal with three outcomes: repair now through a scheduled reconnect, try again
// later when just traffic or a game stands in the way, or do nothing. The evaluation is logged
// before the outcome is acted on.
QCoro::Task<> VpnService::_handleResourcePressureAsync(VpnResourcePressureSignal signal)
{
    QPointer<VpnService> self(this);
    // A single reading of the clock serves the pruning, the policy, the sample age and the
    // recorded repair time, so they agree with each other.
    const qint64 nowMicros = Clock::nowMicros();
    const QDateTime now = fromMicros(nowMicros);
    pruneRepairTimes(_resourceRepairAttempts, nowMicros);
    // Without stats the traffic reads as 0, the same as an idle line. The missing sample time,
    // passed on as nullopt, lets the policy tell the two apart.
    const double traffic = _lastStats ? _lastStats->upBps + _lastStats->downBps : 0;
    const std::optional<QDateTime> statsAt =
        _lastStatsAtMicros ? std::optional<QDateTime>(fromMicros(*_lastStatsAtMicros)) : std::nullopt;
    // These read the members at the time of the call, so the second policy question, after the
    // await, sees a disconnect or reconnect that began in between.
    const auto eligibleNow = [this] { return _currentStatus == VpnStatus::connected && _lastServer && _lastSubLink; };
    const auto busyNow = [this] { return _manualDisconnectInProgress || _autoReconnectInProgress; };

    bool canRepair = VpnResourcePressurePolicy::canRepair(_resourceRepairAttempts, eligibleNow(), busyNow(), now, signal,
                                                          statsAt, traffic);
    bool activeDirectGame = false;
    // The backend is asked only once the policy has agreed, so a signal that is refused anyway
    // costs no query.
    if (canRepair && _windowsBackend) {
        QPointer<VpnServiceWindows> backend = _windowsBackend;
        try {
            activeDirectGame = co_await backend->hasActiveDirectGameConnections();
        } catch (...) {
            activeDirectGame = false;
        }
        if (!self)
            co_return;
        if (activeDirectGame)
            canRepair = false;
    }

    Json data = signal.toJson();
    data["canRepair"] = canRepair;
    data["status"] = reconnectStatusText(_currentStatus);
    data["trafficBytesPerSecond"] = qint64(std::llround(traffic));
    data["trafficSampleAgeMs"] = _lastStatsAtMicros ? Json((nowMicros - *_lastStatsAtMicros) / 1000) : Json(nullptr);
    data["repairsIn24h"] = _resourceRepairAttempts.size();
    data["activeDirectGame"] = activeDirectGame;
    reconnectLog().log(QStringLiteral("vpn.resource_pressure.evaluated"), data);

    if (canRepair) {
        // A retry armed by an earlier signal is dropped, or it would evaluate the same pressure
        // again after this repair.
        _cancelResourcePressureRetry();
        // Recorded and stored before the reconnect is scheduled, so the repair still counts
        // towards the policy's limit if the program ends soon after.
        _resourceRepairAttempts << now;
        co_await _persistResourceRepairAttempts();
        if (!self)
            co_return;
        _scheduleAutoReconnect(QStringLiteral("resource_pressure"), {QStringLiteral("windowsSockets"), signal.source});
        co_return;
    }

    // Asks the policy again as if a fresh sample showed no traffic. A yes means that traffic, an
    // unknown sample or a game was the obstacle, and waiting can help. A no means another
    // condition refuses, such as the status or earlier repairs, so no retry is armed.
    const bool idleWouldRepair =
        VpnResourcePressurePolicy::canRepair(_resourceRepairAttempts, eligibleNow(), busyNow(), now, signal, now, 0);
    // While a retry is pending, later signals neither replace its signal nor push its time back.
    if (!idleWouldRepair || _resourcePressureRetryPending)
        co_return;
    _resourcePressureRetrySignal = std::make_shared<VpnResourcePressureSignal>(signal);
    _resourcePressureRetryPending = true;
    _resourcePressureRetryTimer.setSingleShot(true);
    QObject::connect(&_resourcePressureRetryTimer, &QTimer::timeout, this, &VpnService::_onResourcePressureRetryTimer,
                     Qt::UniqueConnection);
    Clock::start(_resourcePressureRetryTimer, kResourcePressureRetryDelay);
    Json deferred = signal.toJson();
    deferred["reason"] = activeDirectGame ? "active_direct_game" : "active_or_unknown_traffic";
    deferred["retryInSeconds"] = qint64(kResourcePressureRetryDelay.count());
    reconnectLog().log(QStringLiteral("vpn.resource_pressure.deferred"), deferred);
}

// Writes the whole list. A failure is logged and not passed on, so the awaiting repair continues
// with the list in memory.
QCoro::Task<> VpnService::_persistResourceRepairAttempts()
{
    try {
        QStringList entries;
        for (const QDateTime &time : _resourceRepairAttempts)
            entries << Clock::isoUtc(toMicros(time));
        // A false result becomes an exception, so a refused write and a thrown error share one log
        // path.
        if (!PreferenceStore::instance().setStringList(QLatin1String(kResourceRepairAttemptsKey), entries))
            throw std::runtime_error("The preferences could not be written");
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["error"] = _shortDiagnosticError(error).toStdString();
        reconnectLog().log(QStringLiteral("vpn.resource_pressure.attempts_save_failed"), data);
    }
    // Nothing is awaited here, so this statement is what makes the function a coroutine.
    co_return;
}

QCoro::Task<> VpnService::_loadResourceRepairAttempts()
{
    try {
        const std::optional<Json> stored = PreferenceStore::instance().value(QLatin1String(kResourceRepairAttemptsKey));
        QList<QDateTime> times;
        const qint64 now = Clock::nowMicros();
        // Anything but a list of texts counts as no repairs.
        if (stored && stored->is_array()) {
            for (const Json &item : *stored) {
                // One unusable entry is skipped without losing the others; text that does not
                // parse as a time is left out in the same way below.
                if (!item.is_string())
                    continue;
                const std::optional<qint64> at = isodate::parseMicros(QString::fromStdString(item.get<std::string>()));
                if (at)
                    times << fromMicros(*at);
            }
        }
        pruneRepairTimes(times, now);
        // Assigned last, so an exception while reading leaves the list in memory as it was.
        _resourceRepairAttempts = times;
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["error"] = _shortDiagnosticError(error).toStdString();
        reconnectLog().log(QStringLiteral("vpn.resource_pressure.attempts_load_failed"), data);
    }
    co_return;
}

// --- Tests -------------------------------------------------------------------------

void VpnService::_resetConnectionHealthForTesting()
{
    // Stopping both timers keeps a request or retry left from one test from firing during the
    // next.
    _autoReconnectTimer.stop();
    _pendingAutoReconnectReason.reset();
    _resourcePressureRetryTimer.stop();
    _resourcePressureRetrySignal.reset();
    _resourceRepairAttempts.clear();
    _disconnectCalls = 0;
    _proxyEndpointFailureEvidence.clear();
    _windowsEndpointLastFailoverAt.clear();
    _windowsEndpointFailoverAttempts.clear();
    _endpointConfirmationsInFlight.clear();
    _userLatencySweepDepth = 0;
    readinessProbingEnabled = true;
}
