#include "services/vpn_service_windows.h"

#include "core/json.h"
#include "platform/powershell_runner.h"
#include "platform/preference_store.h"
#include "platform/process_rights.h"
#include "services/diagnostic_log_service.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {
const QString kAdminScript = QStringLiteral(
    "$identity = [Security.Principal.WindowsIdentity]::GetCurrent()\n"
    "$principal = New-Object Security.Principal.WindowsPrincipal($identity)\n"
    "if ($principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) { 'true' } else { 'false' }\n");

const QString kRelaunchScript = QStringLiteral(
    "$ErrorActionPreference = 'Stop'\n"
    "$exe = $env:VELINOR_ELEVATE_EXE\n"
    "$dir = $env:VELINOR_ELEVATE_DIR\n"
    "$parent = [int]$env:VELINOR_ELEVATE_PARENT_PID\n"
    "$argument = '--velinor-elevated-handoff=' + $parent\n"
    "Start-Process -FilePath $exe -WorkingDirectory $dir -ArgumentList $argument -Verb RunAs | Out-Null\n");

const char *kReason = "vpn_screen_admin_notice";

Json withReason(Json data = Json::object())
{
    Json out = Json::object();
    out["reason"] = kReason;
    for (auto it = data.begin(); it != data.end(); ++it)
        out[it.key()] = it.value();
    return out;
}

void log(const char *event, const Json &data) { DiagnosticLogService::instance().log(QLatin1String(event), data); }
} // namespace

bool VpnServiceWindows::_adminFromResult(const ProcessResult &result)
{
    return result.exitCode == 0 && result.stdoutText.trimmed().toLower().contains(QLatin1String("true"));
}

QCoro::Task<bool> VpnServiceWindows::isRunningAsAdministrator()
{
    try {
        if (!PowerShellRunner::isAvailable())
            co_return process_rights::isEffectiveAdministrator();
        const ProcessResult result = co_await PowerShellRunner::run(kAdminScript, std::chrono::seconds(3));
        co_return _adminFromResult(result);
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["error"] = error.what();
        log("windows.elevation.check_failed", data);
        co_return false;
    }
}

QCoro::Task<bool> VpnServiceWindows::consumeAdminTunRestoreRequest()
{
    try {
        auto &store = PreferenceStore::instance();
        const bool requested = store.getBool(QLatin1String(kAdminTunRestoreKey)).value_or(false);
        if (requested)
            store.remove(QLatin1String(kAdminTunRestoreKey));
        co_return requested;
    } catch (...) {
        co_return false;
    }
}

void VpnServiceWindows::_setAdminTunRestoreRequest(bool requested)
{
    auto &store = PreferenceStore::instance();
    if (requested)
        store.setBool(QLatin1String(kAdminTunRestoreKey), true);
    else
        store.remove(QLatin1String(kAdminTunRestoreKey));
}

QCoro::Task<bool> VpnServiceWindows::tryRelaunchElevated()
{
    if (!PowerShellRunner::isAvailable())
        co_return false;
    instance().elevationOfferedThisSession = true;
    const QString exePath = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString exeDir = QFileInfo(exePath).absolutePath();
    {
        Json data = Json::object();
        data["exePath"] = exePath.toStdString();
        data["exeDir"] = exeDir.toStdString();
        log("windows.elevation.request", withReason(data));
    }
    bool released = false;
    auto reacquire = [&released](bool afterException) -> QCoro::Task<> {
        if (!released)
            co_return;
        if (const Hook hook = instance().singleInstanceReacquireHook)
            co_await hook();
        Json data = Json::object();
        if (afterException)
            data["after"] = "exception";
        log("windows.elevation.single_instance_reacquired", withReason(data));
    };
    QString failure;
    try {
        _setAdminTunRestoreRequest(true);
        if (const Hook hook = instance().singleInstanceReleaseHook) {
            co_await hook();
            released = true;
            log("windows.elevation.single_instance_released", withReason());
        }
        QMap<QString, QString> env;
        env.insert(QStringLiteral("VELINOR_ELEVATE_EXE"), exePath);
        env.insert(QStringLiteral("VELINOR_ELEVATE_DIR"), exeDir);
        env.insert(QStringLiteral("VELINOR_ELEVATE_PARENT_PID"), QString::number(QCoreApplication::applicationPid()));
        const ProcessResult result = co_await PowerShellRunner::run(kRelaunchScript, std::chrono::seconds(30), env);
        const bool accepted = result.exitCode == 0;
        Json data = Json::object();
        data["accepted"] = accepted;
        data["exitCode"] = result.exitCode;
        data["stdout"] = result.stdoutText.trimmed().toStdString();
        data["stderr"] = result.stderrText.trimmed().toStdString();
        log("windows.elevation.result", withReason(data));
        if (!accepted) {
            _setAdminTunRestoreRequest(false);
            co_await reacquire(false);
        }
        co_return accepted;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    try {
        _setAdminTunRestoreRequest(false);
    } catch (...) {
    }
    try {
        co_await reacquire(true);
    } catch (...) {
    }
    Json data = Json::object();
    data["error"] = failure.toStdString();
    log("windows.elevation.exception", withReason(data));
    co_return false;
}
