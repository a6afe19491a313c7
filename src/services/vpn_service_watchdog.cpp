// The connect watchdog: reports an attempt still connecting after 18 s.
#include "core/clock.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service.h"

namespace {
// Reports a connect attempt that is still connecting when its delay has passed. Arming stores the
// attempt's details with a generation number. The timer's end checks both and either reports or
// marks the arm overdue, and an overdue arm is reported when connecting is seen again. Cancelling
// drops the arm. None of this ends the attempt or changes its status.
VpnService::WatchdogLimitForTesting g_watchdogLimitForTesting;
} // namespace

void VpnService::setConnectWatchdogLimitForTesting(WatchdogLimitForTesting limit)
{
    g_watchdogLimitForTesting = std::move(limit);
}

void VpnService::_startConnectWatchdog(const std::optional<RoutingPreset> &preset, std::optional<ConnectionMode> mode,
                                       const VpnServer &server)
{
    _connectWatchdogTimer.stop();
    _WatchdogArm arm;
    // Arming and cancelling both move the counter on, so a timer event left over from an earlier
    // arm finds no matching generation and does nothing.
    arm.generation = ++_connectWatchdogGeneration;
    arm.preset = preset;
    arm.mode = mode;
    arm.serverTag = server.serverTag;
    arm.startedMicros = Clock::nowMicros();
    _watchdogArm = std::move(arm);
    const auto scaled = Clock::scaled(kConnectWatchdogDelay);
    // The test override shortens or stretches just the timer; the check when it fires still
    // measures the full delay on Clock.
    Clock::start(_connectWatchdogTimer, kConnectWatchdogDelay,
                 g_watchdogLimitForTesting ? g_watchdogLimitForTesting(scaled) : scaled);
}

void VpnService::_cancelConnectWatchdog()
{
    _connectWatchdogTimer.stop();
    _watchdogArm.reset();
    ++_connectWatchdogGeneration;
}

void VpnService::_onConnectWatchdogFired()
{
    if (!_watchdogArm || _watchdogArm->generation != _connectWatchdogGeneration || _manualDisconnectInProgress)
        return;
    const _WatchdogArm arm = *_watchdogArm;
    const qint64 elapsedMicros = Clock::nowMicros() - arm.startedMicros;
    constexpr qint64 kStuckMicros = std::chrono::microseconds(kConnectWatchdogDelay).count();
    // A timer that fires before the full delay has passed on Clock reports nothing.
    if (elapsedMicros < kStuckMicros)
        return;
    // A connect that replaces a running engine shows that engine's stop first;
    // the attempt goes on, so the watchdog waits for it to connect again.
    if (_currentStatus != VpnStatus::connecting) {
        _watchdogArm->overdue = true;
        return;
    }
    _reportConnectStuck(arm, elapsedMicros);
}

void VpnService::_connectWatchdogSeesConnecting()
{
    if (!_watchdogArm || !_watchdogArm->overdue || _manualDisconnectInProgress)
        return;
    // Cleared before the report, so seeing connecting again does not report the same arm twice.
    _watchdogArm->overdue = false;
    _reportConnectStuck(*_watchdogArm, Clock::nowMicros() - _watchdogArm->startedMicros);
}

void VpnService::_reportConnectStuck(const _WatchdogArm &arm, qint64 elapsedMicros)
{
    Json data = Json::object();
    data["platform"] = "windows";
    data["status"] = vpnStatusName(_currentStatus).toStdString();
    // Whole seconds, rounded down: 18,700,000 microseconds become 18.
    data["elapsedSeconds"] = elapsedMicros / 1000000;
    data["serverTag"] = arm.serverTag.toStdString();
    data["preset"] = arm.preset ? Json(arm.preset->id.toStdString()) : Json(nullptr);
    data["requestedMode"] = arm.mode ? Json(connectionModeName(*arm.mode).toStdString()) : Json(nullptr);
    data["startedAt"] = Clock::isoLocal(arm.startedMicros).toStdString();
    DiagnosticLogService::instance().log(QStringLiteral("vpn.connect.watchdog_stuck"), data);
    _uploadAuto(QStringLiteral("connect_watchdog_stuck"), data, 1800);
}
