// The Windows engine backend. This file holds its process-wide elevation side:
// the administrator check, the TUN restore request, the single-instance lock
// hooks and the elevated relaunch.
#pragma once

#include "core/service_instance.h"
#include "platform/bounded_process.h"

#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

// Static operations; the object the application context owns keeps the hooks
// and the session flag.
class VpnServiceWindows : public ServiceInstance<VpnServiceWindows> {
public:
    using Hook = std::function<QCoro::Task<>()>;

    static constexpr const char *kAdminTunRestoreKey = "windows_admin_tun_restore_requested";
    static constexpr const char *kHandoffArgument = "--velinor-elevated-handoff=";

    // True when the process has administrator rights: on Windows a PowerShell
    // role check limited to 3 s; on Linux the effective user id is 0. Any
    // failure logs "windows.elevation.check_failed" and answers false.
    static QCoro::Task<bool> isRunningAsAdministrator();
    // Reads the restore request, removes it when it was true; failures answer false.
    static QCoro::Task<bool> consumeAdminTunRestoreRequest();
    // true stores the request, false removes it.
    static void _setAdminTunRestoreRequest(bool requested);

    // Starts the own executable elevated with the hand-off argument. True only
    // when the elevated start was accepted; the caller then ends this process.
    // Where there is no way to elevate (Linux) it answers false at once.
    static QCoro::Task<bool> tryRelaunchElevated();

    // Set by start-up: release and re-take the single-instance lock.
    Hook singleInstanceReleaseHook;
    Hook singleInstanceReacquireHook;
    // Set at the first relaunch attempt, for the orchestrator's log.
    bool elevationOfferedThisSession = false;

    // The administrator check's reading of the script result.
    static bool _adminFromResult(const ProcessResult &result);
};
