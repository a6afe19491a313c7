// Stale and foreign engines, TUN clean-up, the connect environment snapshot
// and the tool location of the Windows engine backend.
#include "services/vpn_service_windows.h"

#include "core/app_paths.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/powershell_runner.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service_windows_scripts.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSet>
#include <chrono>
#include <stdexcept>

namespace {
using namespace std::chrono_literals;

// Standard output followed by standard error, trimmed.
QString outputText(const ProcessResult &result) { return (result.stdoutText + result.stderrText).trimmed(); }
QString orEmpty(const QString &text) { return text.isEmpty() ? QStringLiteral("empty") : text; }

// Gives the scripts the config path prefix through the environment, so the path needs no quoting
// inside the script text.
QMap<QString, QString> patternEnvironment()
{
    return {{QStringLiteral("VELINOR_CONFIG_PATTERN"), VpnServiceWindows::_engineConfigPattern()}};
}

// Log data that starts with the attempt id when there is one.
Json attemptData(const std::optional<qint64> &connectAttemptId)
{
    Json data = Json::object();
    if (connectAttemptId)
        data["connectAttemptId"] = *connectAttemptId;
    return data;
}

} // namespace

QString VpnServiceWindows::_engineConfigDir()
{
#ifdef Q_OS_WIN
    return QDir::toNativeSeparators(QDir::tempPath());
#else
    return AppPaths::temporaryDir();
#endif
}

// A path prefix and not a whole file name: the folder C:\Temp gives C:\Temp\velinor_singbox. The
// slash is added before the conversion so that it becomes a backslash too.
QString VpnServiceWindows::_engineConfigPattern()
{
    return QDir::toNativeSeparators(_engineConfigDir() + QLatin1Char('/')) + QStringLiteral("velinor_singbox");
}

// An empty list has two meanings: no foreign engine was found, or the check failed. A failure
// shows only in the log.
QCoro::Task<QList<Json>> VpnServiceWindows::_readActiveForeignEngines(qint64 connectAttemptId)
{
    try {
        const ProcessResult result =
            co_await PowerShellRunner::run(windows_scripts::foreignEngines, 1500ms, patternEnvironment());
        // Only standard output is parsed, since error text mixed in would spoil the JSON. No
        // output at all means that nothing was found.
        const QString text = result.stdoutText.trimmed();
        if (text.isEmpty())
            co_return QList<Json>();
        const auto value = json::parse(text.toUtf8());
        if (!value)
            throw std::runtime_error("foreign engine list is not JSON");
        QList<Json> engines;
        const QString exe = executablePath();
        for (const Json &entry : _normalizeForeignEngineSnapshot(*value)) {
            if (!isBundledEngine(entry, exe))
                engines << entry;
        }
        co_return engines;
    } catch (const std::exception &) {
        Json data = Json::object();
        data["connectAttemptId"] = connectAttemptId;
        data["error"] = exceptionText(std::current_exception()).toStdString();
        DiagnosticLogService::instance().log(QStringLiteral("windows.foreign_engine.check_failed"), data);
        co_return QList<Json>();
    }
}

// Brings the script's answer to one form. A lone object such as
// {"ProcessId":812,"Name":"xray.exe"} becomes a list of one, and anything but an array or object
// becomes an empty list. Entries without a name are dropped.
QList<Json> VpnServiceWindows::_normalizeForeignEngineSnapshot(const Json &value)
{
    Json list = value.is_array() ? value : value.is_object() ? Json::array({value}) : Json::array();
    QList<Json> entries;
    for (const Json &item : list) {
        if (!item.is_object())
            continue;
        Json entry = Json::object();
        entry["ProcessId"] = item.value("ProcessId", Json());
        entry["Name"] = item.value("Name", Json());
        if (item.contains("ExecutablePath") && !item["ExecutablePath"].is_null())
            entry["ExecutablePath"] = item["ExecutablePath"];
        if (json::text(entry["Name"]).trimmed().isEmpty())
            continue;
        entries << entry;
    }
    return entries;
}

// An engine counts as bundled when it has one of the two engine names and lies in the folder of
// executablePath, whose own file name plays no part. With C:\App\main.exe, C:/app/Xray.exe is
// bundled and D:\Tools\xray.exe is not.
bool VpnServiceWindows::isBundledEngine(const Json &entry, const QString &executablePath)
{
    auto normalized = [](QString path) { return path.replace(QLatin1Char('/'), QLatin1Char('\\')).toLower(); };
    const QString exe = normalized(executablePath);
    const qsizetype slash = exe.lastIndexOf(QLatin1Char('\\'));
    if (slash < 0 || !entry.is_object())
        return false;
    const QString name = json::text(entry.value("Name", Json())).toLower();
    if (name != QLatin1String("sing-box.exe") && name != QLatin1String("xray.exe"))
        return false;
    const Json path = entry.value("ExecutablePath", Json());
    // A process whose path is not known cannot be matched with the folder, so it is reported as
    // not bundled even under an engine name.
    if (!path.is_string())
        return false;
    return normalized(json::text(path)) == exe.left(slash) + QLatin1Char('\\') + name;
}

// Each name is listed once, in order of first appearance and with case taken into account. Five
// names a to e give "a, b, c +2".
QString VpnServiceWindows::_foreignEngineSummary(const QList<Json> &entries)
{
    QStringList names;
    for (const Json &entry : entries) {
        const QString name = entry.is_object() ? json::text(entry.value("Name", Json())).trimmed() : QString();
        if (!name.isEmpty() && !names.contains(name))
            names << name;
    }
    if (names.isEmpty())
        return QStringLiteral("unknown");
    QString summary = names.mid(0, 3).join(QStringLiteral(", "));
    if (names.size() > 3)
        summary += QStringLiteral(" +") + QString::number(names.size() - 3);
    return summary;
}

// Unless forced, the script is not run again once a run has completed. The exit code does not
// matter for that, but after an exception _ownEnginesChecked stays as it was, so a first failure
// is tried again on the next call. Errors are logged and not passed on.
QCoro::Task<> VpnServiceWindows::_killVelinorSingBox(bool force)
{
    if (_ownEnginesChecked && !force) {
        Json data = Json::object();
        data["reason"] = "already_checked_this_session";
        DiagnosticLogService::instance().log(QStringLiteral("windows.kill_owned_singbox.skipped"), data);
        co_return;
    }
    DiagnosticLogService::instance().log(QStringLiteral("windows.kill_owned_singbox"));
    const qint64 started = Clock::elapsedMs();
    try {
        const ProcessResult result =
            co_await PowerShellRunner::run(windows_scripts::killOwnedSingBox, 2s, patternEnvironment());
        const QString text = outputText(result);
        Json data = Json::object();
        data["exitCode"] = result.exitCode;
        data["elapsedMs"] = Clock::elapsedMs() - started;
        DiagnosticLogService::instance().logText(QStringLiteral("windows.kill_owned_singbox.done"), orEmpty(text), data);
        // The caller is held back 250 ms only when the script says that it stopped something, as
        // in {"stopped":2}. The type is checked first because get<double>() throws on a value that
        // is not a number.
        const auto value = json::parse(text.toUtf8());
        if (value && value->is_object() && value->contains("stopped") && (*value)["stopped"].is_number()
            && (*value)["stopped"].get<double>() > 0)
            co_await Clock::sleep(250ms);
        _ownEnginesChecked = true;
    } catch (const std::exception &) {
        Json data = Json::object();
        data["error"] = exceptionText(std::current_exception()).toStdString();
        data["elapsedMs"] = Clock::elapsedMs() - started;
        DiagnosticLogService::instance().log(QStringLiteral("windows.kill_owned_singbox.failed"), data);
    }
}

// Asks for the probe first, so a connect pays for the longer clean-up only when something looks
// left over. The mode only goes into the reason text.
QCoro::Task<> VpnServiceWindows::_cleanupStaleTunBeforeConnect(qint64 connectAttemptId, ConnectionMode mode)
{
    co_await _cleanupStaleTunRoutes(
        true, QStringLiteral("connect_start_") + connectionModeName(mode) + QStringLiteral("_contract"), connectAttemptId);
}

// In TUN mode the clean-up runs without a probe. In other modes nothing is done except for a log
// entry.
QCoro::Task<> VpnServiceWindows::_cleanupTunRoutesForMode(ConnectionMode mode, QString reason,
                                                          std::optional<qint64> connectAttemptId)
{
    if (mode == ConnectionMode::tun) {
        co_await _cleanupStaleTunRoutes(false, reason, connectAttemptId);
        co_return;
    }
    Json data = attemptData(connectAttemptId);
    data["reason"] = reason.toStdString();
    data["mode"] = connectionModeName(mode).toStdString();
    DiagnosticLogService::instance().log(QStringLiteral("windows.tun.cleanup_skipped"), data);
}

QCoro::Task<> VpnServiceWindows::_cleanupStaleTunRoutes(bool onlyIfLikelyStale, QString reason,
                                                        std::optional<qint64> connectAttemptId)
{
    // Taken before the probe, so elapsedMs covers the probe as well as the clean-up.
    const qint64 started = Clock::elapsedMs();
    // The flag has to come first: the probe is a script run of its own and is not started when the
    // clean-up was asked for without conditions.
    if (onlyIfLikelyStale && !(co_await _hasPotentialStaleTunState(connectAttemptId, reason))) {
        Json data = attemptData(connectAttemptId);
        data["reason"] = reason.toStdString();
        data["onlyIfLikelyStale"] = true;
        DiagnosticLogService::instance().log(QStringLiteral("windows.tun.cleanup_skipped"), data);
        co_return;
    }
    Json data = attemptData(connectAttemptId);
    data["reason"] = reason.toStdString();
    try {
        // The script gets 5 seconds. An exception ends in the log and goes no further, so a failed
        // clean-up does not stop the caller.
        const ProcessResult result = co_await PowerShellRunner::run(windows_scripts::tunCleanup, 5s, patternEnvironment());
        data["exitCode"] = result.exitCode;
        data["elapsedMs"] = Clock::elapsedMs() - started;
        DiagnosticLogService::instance().logText(QStringLiteral("windows.tun.cleanup"), orEmpty(outputText(result)), data);
    } catch (const std::exception &) {
        data["error"] = exceptionText(std::current_exception()).toStdString();
        data["elapsedMs"] = Clock::elapsedMs() - started;
        DiagnosticLogService::instance().log(QStringLiteral("windows.tun.cleanup_failed"), data);
    }
}

// A probe that throws counts as nothing found, and _cleanupStaleTunRoutes then skips the clean-up.
// The log tells the cases apart: stale_probe carries found, stale_probe_failed carries the error.
QCoro::Task<bool> VpnServiceWindows::_hasPotentialStaleTunState(std::optional<qint64> connectAttemptId, QString reason)
{
    Json data = attemptData(connectAttemptId);
    data["reason"] = reason.toStdString();
    try {
        const ProcessResult result = co_await PowerShellRunner::run(windows_scripts::tunProbe, 500ms);
        const QString text = outputText(result);
        // Looks for the text instead of parsing, so it still works when error output follows the
        // JSON. Both spellings are needed because JSON allows a space after the colon.
        const bool found = text.contains(QLatin1String("\"found\":true")) || text.contains(QLatin1String("\"found\": true"));
        data["exitCode"] = result.exitCode;
        data["found"] = found;
        DiagnosticLogService::instance().logText(QStringLiteral("windows.tun.stale_probe"), orEmpty(text), data);
        co_return found;
    } catch (const std::exception &) {
        data["error"] = exceptionText(std::current_exception()).toStdString();
        DiagnosticLogService::instance().log(QStringLiteral("windows.tun.stale_probe_failed"), data);
        co_return false;
    }
}

QCoro::Task<> VpnServiceWindows::_logConnectEnvironmentSnapshot(qint64 connectAttemptId, qint64 generation,
                                                                ConnectionMode mode)
{
    // The snapshot's processes end with the service; so does the snapshot.
    QPointer<VpnServiceWindows> self(this);
    // The snapshots are read one after the other, with the object checked in between because the
    // second read is a member call as well.
    const Json proxy = co_await _readSystemProxySnapshot();
    if (!self)
        co_return;
    const Json ports = co_await _readRuntimePortSnapshot();
    if (!self)
        co_return;
    Json data = Json::object();
    data["generation"] = generation;
    data["connectAttemptId"] = connectAttemptId;
    data["mode"] = connectionModeName(mode).toStdString();
    data["systemProxyBefore"] = proxy;
    data["runtimePortsBefore"] = ports;
    DiagnosticLogService::instance().log(QStringLiteral("windows.connect.environment"), data);
}

// Gives exitCode with items on success, or error alone on failure. Either form fits into the
// environment log entry, so a failed read does not prevent that entry.
QCoro::Task<Json> VpnServiceWindows::_readRuntimePortSnapshot()
{
    try {
        PowerShellRunner::RunOptions options;
        options.owner = this;
        const ProcessResult result = co_await PowerShellRunner::run(windows_scripts::portSnapshot, 1500ms, {}, options);
        const QString text = result.stdoutText.trimmed();
        Json out = Json::object();
        out["exitCode"] = result.exitCode;
        if (text.isEmpty()) {
            // With no output, items is an empty array, which keeps an empty result apart from a
            // failed one in the log.
            out["items"] = Json::array();
            co_return out;
        }
        const auto value = json::parse(text.toUtf8());
        if (!value)
            throw std::runtime_error("port snapshot is not JSON");
        out["items"] = *value;
        co_return out;
    } catch (const std::exception &) {
        Json out = Json::object();
        out["error"] = exceptionText(std::current_exception()).toStdString();
        co_return out;
    }
}

// A set _executablePath replaces the application folder, and the tool lookups below then use that
// file's folder instead of the one NativeTools reports.
NativeTools::Host VpnServiceWindows::_toolHost() const
{
    NativeTools::Host host = NativeTools::current();
    if (!_executablePath.isEmpty())
        host.applicationDir = QDir::toNativeSeparators(QFileInfo(_executablePath).absolutePath());
    return host;
}

QStringList VpnServiceWindows::_nativeToolDirs() const { return NativeTools::toolDirs(_toolHost()); }

QString VpnServiceWindows::_envValue(const QString &first, const QString &second)
{
    return NativeTools::envValue(NativeTools::current().environment, first, second);
}

QString VpnServiceWindows::_findNativeTool(const QString &fileName) const
{
    return NativeTools::findTool(_toolHost(), fileName, NativeTools::fileExists);
}

QString VpnServiceWindows::_singBoxPath() const { return NativeTools::singBoxPath(_toolHost(), NativeTools::fileExists); }

QString VpnServiceWindows::_wintunPath() const { return NativeTools::wintunPath(_toolHost(), NativeTools::fileExists); }

// Works out the path again on each call and stores no result here.
bool VpnServiceWindows::isAvailable() const { return NativeTools::fileExists(_singBoxPath()); }

bool VpnServiceWindows::isWintunAvailable() const
{
    const QString path = _wintunPath();
    return !path.isEmpty() && NativeTools::fileExists(path);
}
