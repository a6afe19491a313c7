/*
 * Points the Windows system proxy at the local mixed inbound port, puts the earlier values back
 * afterwards, and checks for or asks for administrator rights. Before an enable changes anything,
 * the current values go into a stored restore record, from which the take-back builds its script's
 * instructions. Enable and take-back wait in one queue of turns, and a generation number keeps an
 * older take-back off a newer proxy. The elevated relaunch leaves a stored request that is read
 * once and removed. Scripts run through PowerShellRunner with a time limit, and outcomes go to the
 * diagnostic log.
 */
#include "services/vpn_service_windows.h"

#include "core/json.h"
#include "platform/powershell_runner.h"
#include "platform/preference_store.h"
#include "platform/process_rights.h"
#include "platform/sing_box_engine.h"
#include "services/critical_state_service.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service_windows_scripts.h"

#include "core/async_tasks.h"
#include "core/clock.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <chrono>
#include <stdexcept>

namespace {
using namespace std::chrono_literals;

const char *kReason = "vpn_screen_admin_notice";

Json withReason(Json data = Json::object())
{
    Json out = Json::object();
    out["reason"] = kReason;
    // The caller's keys are copied after the fixed reason, so a "reason" in the data would replace
    // it.
    for (auto it = data.begin(); it != data.end(); ++it)
        out[it.key()] = it.value();
    return out;
}

void logWindowsEvent(const char *event, const Json &data = Json::object())
{
    DiagnosticLogService::instance().log(QLatin1String(event), data);
}

// The restore record, or nothing when absent or unreadable.
std::optional<Json> readRestoreRecord()
{
    const auto text = PreferenceStore::instance().getString(QLatin1String(VpnServiceWindows::kSystemProxyRestoreKey));
    if (!text)
        return std::nullopt;
    // A record without a text "server" counts as absent. The take-back relies on this when it
    // dereferences that field without a check of its own.
    auto record = json::parse(text->toUtf8());
    if (!record || !record->is_object() || !json::string(*record, "server"))
        return std::nullopt;
    return record;
}

// The record joins the critical-state snapshot, so that a repaired
// preference file still knows what to put back.
void writeRestoreRecord(const Json &record)
{
    PreferenceStore::instance().setString(QLatin1String(VpnServiceWindows::kSystemProxyRestoreKey),
                                          QString::fromUtf8(json::dumpCompact(record)));
    CriticalStateService::snapshotFromPreferences();
}

// How the disable script is to put one value back: "value:<v>", "absent"
// (it was not set) or "unknown" (nothing is known of it).
QString restoreInstruction(const Json &record, const char *name, bool number)
{
    // The two kinds of gap differ. With {"previous": {"ProxyEnable": 0}}, ProxyEnable gives
    // "value:0" and ProxyServer gives "absent"; with no "previous" object both give "unknown".
    const auto previous = record.find("previous");
    if (previous == record.end() || !previous->is_object())
        return QStringLiteral("unknown");
    const auto value = previous->find(name);
    if (value == previous->end())
        return QStringLiteral("absent");
    // A value of the wrong type, such as a text where a number is expected, falls through to
    // "unknown" instead of being written back.
    if (number && value->is_number_integer())
        return QStringLiteral("value:") + QString::number(value->get<qint64>());
    if (!number && value->is_string())
        return QStringLiteral("value:") + QString::fromStdString(value->get<std::string>());
    return QStringLiteral("unknown");
}
} // namespace

VpnServiceWindows::VpnServiceWindows(QString executablePath) : _executablePath(std::move(executablePath))
{
    // The callbacks look at the process and the status at each call, because the engine can change
    // during the service's life. A pid of 0 stands for no running engine.
    _socketPressure = std::make_unique<SocketPressureMonitor>(
        [this]() -> qint64 { return _process && _process->isRunning() ? _process->pid() : 0; },
        [this] { return _status == VpnStatus::connected; },
        [this](const VpnResourcePressureSignal &signal) {
            if (_onResourcePressure)
                _onResourcePressure(signal);
        });
    QObject::connect(&_statsTimer, &QTimer::timeout, this,
                     [this] { detachLogged(_pollTraffic(), "windows.stats.poll"); });
}

// Engines are children of the service: one still running dies with it.
VpnServiceWindows::~VpnServiceWindows() = default;

QString VpnServiceWindows::executablePath() const
{
    return _executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : _executablePath;
}

QString VpnServiceWindows::_encodePowerShellScript(const QString &script) { return PowerShellRunner::encodeScript(script); }

QStringList VpnServiceWindows::_powerShellScriptArgs(const QString &script)
{
    return PowerShellRunner::scriptArguments(script);
}

// Empty text becomes null and text that is not JSON becomes a JSON string, so a caller has to
// check the type before it reads keys, as the enable does with is_object.
Json VpnServiceWindows::_safeJsonDecode(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return nullptr;
    if (auto value = json::parse(trimmed.toUtf8()))
        return *value;
    return trimmed.toStdString();
}

// Holds a turn of the system-proxy changes: they run one at a time, in the
// order asked, so that a take-back never interleaves with a newer enable.
class VpnServiceWindows::_ProxyTurn {
public:
    // A turn joins the queue when it is constructed, not when it is awaited, so the order of
    // construction is the order of the changes. It takes the old tail to wait for and leaves its
    // own outcome as the new tail.
    explicit _ProxyTurn(VpnServiceWindows &owner)
        : _previous(std::exchange(owner._proxyTail, std::make_shared<async_detail::Outcome<void>>())),
          _mine(owner._proxyTail)
    {
    }
    // Settling in the destructor covers early returns and exceptions alike. A turn left unsettled
    // would hold up the changes queued behind it for good.
    ~_ProxyTurn() { _mine->settle(std::monostate{}, nullptr); }
    QCoro::Task<> wait()
    {
        // The first turn has no predecessor, and one that has already ended needs no wait.
        if (_previous && !_previous->done)
            co_await async_detail::awaitOutcome(_previous);
    }

private:
    // The order of these two fields matters: members are initialized as declared, so the old tail
    // is taken out before _mine copies the new one. Swapped, _mine would hold the predecessor's
    // outcome.
    std::shared_ptr<async_detail::Outcome<void>> _previous;
    std::shared_ptr<async_detail::Outcome<void>> _mine;
};

// The tail is the latest turn asked for and runs after those before it, so its state alone answers
// for the queue.
bool VpnServiceWindows::proxyChangesIdle() const { return !_proxyTail || _proxyTail->done; }

namespace {
// The two values a take-back puts back, as read now; a value that is not set
// is left out.
Json proxyValuesOf(const Json &snapshot)
{
    Json values = Json::object();
    for (const char *name : {"ProxyEnable", "ProxyServer"}) {
        const auto value = snapshot.find(name);
        // A null is treated like a missing value, so restoreInstruction later answers "absent" for
        // it.
        if (value != snapshot.end() && !value->is_null())
            values[name] = *value;
    }
    return values;
}

void removeRestoreRecord()
{
    // The snapshot is taken again after the removal, so that it does not go on holding a record
    // already used up.
    PreferenceStore::instance().remove(QLatin1String(VpnServiceWindows::kSystemProxyRestoreKey));
    CriticalStateService::snapshotFromPreferences();
}
} // namespace

QCoro::Task<VpnServiceWindows::SystemProxyEnable> VpnServiceWindows::_enableVelinorSystemProxyIfNeeded(
    qint64 connectAttemptId, qint64 generation)
{
    // The turn lives until the coroutine ends, so reading the values, writing the record and
    // running the script form one step that no take-back can cut into.
    _ProxyTurn turn(*this);
    co_await turn.wait();
    // Read after the wait, so the port is the one in force when the turn comes, not when it was
    // asked for.
    const int port = _mixedInboundPort;
    Json data = Json::object();
    data["generation"] = generation;
    data["connectAttemptId"] = connectAttemptId;
    data["mixedInboundPort"] = port;
    if (!PowerShellRunner::isAvailable()) {
        data["error"] = "PowerShell is not available on this platform";
        logWindowsEvent("windows.system_proxy.enable_failed", data);
        co_return SystemProxyEnable::noSystemProxy;
    }
    try {
        // The values now are read and recorded before anything changes: a
        // crash, or an enable cut off at its limit, still leaves what the
        // take-back needs. Without them the proxy is not touched. The read
        // has the enable's limit: a first PowerShell start can be slow.
        const ProcessResult read = co_await PowerShellRunner::run(windows_scripts::systemProxySnapshot, kEnableLimit);
        const Json now = _safeJsonDecode(read.stdoutText);
        // An unreadable answer arrives here as null or a string, which is why the type is checked
        // along with the exit code. The throw leads to the failed result with the record and the
        // proxy untouched.
        if (read.exitCode != 0 || !now.is_object())
            throw std::runtime_error("the proxy settings could not be read before the change");
        const QString server = QStringLiteral("127.0.0.1:%1").arg(port);
        Json record = Json::object();
        record["server"] = server.toStdString();
        record["previous"] = proxyValuesOf(now);
        // An older record (a run that ended without taking its proxy back)
        // keeps what it knew only while that run's proxy is still in place;
        // values the user set since are the ones to put back.
        if (const std::optional<Json> older = readRestoreRecord()) {
            // This is a reference into the record, so the comparison has to finish before
            // "previous" is replaced or erased below.
            const Json &values = record["previous"];
            const bool olderStillInPlace = values.value("ProxyEnable", Json()) == Json(1)
                && values.value("ProxyServer", Json()) == (*older)["server"];
            if (olderStillInPlace) {
                // An older record without "previous" knew nothing of the user's values. Erasing
                // the field makes the take-back work with "unknown" instead of putting our own
                // proxy back as the user's.
                if (older->contains("previous"))
                    record["previous"] = (*older)["previous"];
                else
                    record.erase("previous");
            }
        }
        writeRestoreRecord(record);

        QMap<QString, QString> env;
        env.insert(QStringLiteral("VELINOR_PROXY_PORT"), QString::number(port));
        const ProcessResult result = co_await PowerShellRunner::run(windows_scripts::systemProxyEnable, kEnableLimit, env);
        const Json snapshot = _safeJsonDecode(result.stdoutText);
        data["exitCode"] = result.exitCode;
        data["snapshot"] = snapshot;
        if (const QString stderrText = result.stderrText.trimmed(); !stderrText.isEmpty())
            data["stderr"] = stderrText.toStdString();
        logWindowsEvent("windows.system_proxy.enable_done", data);
        // The restore record stays in place after a failed script, so a later take-back can still
        // undo a change made in part.
        if (result.exitCode != 0)
            co_return SystemProxyEnable::failed;
        // Moves on only after a successful enable. With 5 stored here, a take-back for generation
        // 4 is skipped and one for 5 goes ahead; a take-back for 0 is not held back by this
        // number.
        _proxySetGeneration = generation;
        co_return SystemProxyEnable::set;
    } catch (const std::exception &error) {
        data["error"] = exceptionText(std::current_exception()).toStdString();
        logWindowsEvent("windows.system_proxy.enable_failed", data);
    }
    co_return SystemProxyEnable::failed;
}

QCoro::Task<> VpnServiceWindows::_disableVelinorSystemProxyIfNeeded(bool sweepWithoutRecord, qint64 forGeneration)
{
    // Takes a place in the same queue as the enable, and keeps it through the retries, so a newer
    // enable starts after the last attempt has ended.
    _ProxyTurn turn(*this);
    co_await turn.wait();
    // A connect that began later has put its own proxy in place meanwhile
    // (this turn was asked after its enable): the record is its own.
    if (forGeneration != 0 && _proxySetGeneration > forGeneration) {
        Json data = Json::object();
        data["reason"] = "newer_proxy";
        data["generation"] = forGeneration;
        data["proxyGeneration"] = _proxySetGeneration;
        logWindowsEvent("windows.system_proxy.cleanup_skipped", data);
        co_return;
    }
    const qint64 started = Clock::elapsedMs();
    // Read after the wait, so a record written by an enable ahead in the queue is seen. The turn
    // is still held, so one reading serves all attempts.
    const std::optional<Json> record = readRestoreRecord();
    if (!record && (!sweepWithoutRecord || !PowerShellRunner::isAvailable())) {
        Json data = Json::object();
        data["reason"] = "no_restore_record";
        logWindowsEvent("windows.system_proxy.cleanup_skipped", data);
        co_return;
    }
    // With the record: only our own proxy, and what it replaced comes back.
    // Without it (a record that could not be written, a lost preference
    // file): a proxy on our loopback ports is turned off and removed, at
    // start-up; within a run a proxy of ours has a record.
    QMap<QString, QString> env;
    env.insert(QStringLiteral("VELINOR_PROXY_EXPECTED"), record ? *json::string(*record, "server") : QString());
    // The instructions come from the record alone. Without one both are "unknown", since there is
    // nothing to tell what the user had before.
    env.insert(QStringLiteral("VELINOR_PROXY_RESTORE_ENABLE"),
               record ? restoreInstruction(*record, "ProxyEnable", true) : QStringLiteral("unknown"));
    env.insert(QStringLiteral("VELINOR_PROXY_RESTORE_SERVER"),
               record ? restoreInstruction(*record, "ProxyServer", false) : QStringLiteral("unknown"));
    // A slow PowerShell (a cold first start at log-on is common) is tried
    // again with more time: our proxy must not stay on a loopback port that
    // nothing answers.
    for (std::size_t attempt = 0; attempt < kTakeBackLimits.size(); ++attempt) {
        // Each attempt has its own limit from the table, and the table's length sets the number of
        // attempts.
        const std::chrono::milliseconds limit = kTakeBackLimits[attempt];
        const bool last = attempt + 1 == kTakeBackLimits.size();
        try {
            const ProcessResult result = co_await PowerShellRunner::run(windows_scripts::systemProxyDisable, limit, env);
            // The record goes only after exit code 0. With another code it stays for a later
            // take-back, but the loop ends here all the same: a script that ran to its end is not
            // repeated.
            if (result.exitCode == 0 && record)
                removeRestoreRecord();
            Json data = Json::object();
            data["exitCode"] = result.exitCode;
            data["elapsedMs"] = Clock::elapsedMs() - started;
            // Marks in the log a sweep that ran without a record.
            if (!record)
                data["restoreRecord"] = false;
            const QString text = (result.stdoutText + result.stderrText).trimmed();
            DiagnosticLogService::instance().logText(QStringLiteral("windows.system_proxy.cleanup_done"),
                                                     text.isEmpty() ? QStringLiteral("empty") : text, data);
            co_return;
        } catch (const std::exception &error) {
            const auto *process = dynamic_cast<const BoundedProcessError *>(&error);
            // Only a timeout is worth another attempt. Other errors, such as a process that could
            // not be run, end the take-back at once and leave the record where it is.
            const bool timedOut = process && process->kind() == BoundedProcessError::Kind::timedOut;
            Json data = Json::object();
            data["error"] = exceptionText(std::current_exception()).toStdString();
            data["elapsedMs"] = Clock::elapsedMs() - started;
            data["timeoutMs"] = limit.count();
            // Counted from 1 in the log, while the loop counts from 0.
            data["attempt"] = attempt + 1;
            if (!timedOut || last) {
                logWindowsEvent("windows.system_proxy.cleanup_failed", data);
                co_return;
            }
            logWindowsEvent("windows.system_proxy.cleanup_retry", data);
        }
    }
}

QCoro::Task<> VpnServiceWindows::takeBackLeftoverSystemProxy()
{
    logWindowsEvent("windows.system_proxy.startup_take_back");
    // True allows the sweep without a record, which is meant for start-up, when the record may
    // have been lost with the preference file.
    co_await _disableVelinorSystemProxyIfNeeded(true);
}

QCoro::Task<Json> VpnServiceWindows::_readSystemProxySnapshot()
{
    // The snapshot's failures are returned as data, not thrown. The caller gets the proxy values,
    // or an object with "empty", "raw" or "error" that tells why they are missing.
    try {
        PowerShellRunner::RunOptions options;
        options.owner = this;
        const ProcessResult result
            = co_await PowerShellRunner::run(windows_scripts::systemProxySnapshot, 1500ms, {}, options);
        const QString text = result.stdoutText.trimmed();
        Json out = Json::object();
        if (text.isEmpty()) {
            out["exitCode"] = result.exitCode;
            out["empty"] = true;
            co_return out;
        }
        const auto value = json::parse(text.toUtf8());
        // Caught below in this method, so text that is not JSON ends up under "error".
        if (!value)
            throw std::runtime_error("proxy snapshot is not JSON");
        // JSON of another type, such as a bare number, is no set of proxy values and is handed on
        // as "raw" with the exit code.
        if (value->is_object())
            co_return *value;
        out["exitCode"] = result.exitCode;
        out["raw"] = result.stdoutText.toStdString();
        co_return out;
    } catch (const std::exception &error) {
        Json out = Json::object();
        out["error"] = exceptionText(std::current_exception()).toStdString();
        co_return out;
    }
}

bool VpnServiceWindows::_adminFromResult(const ProcessResult &result)
{
    // Case and surrounding space do not matter: "True" with a line end and exit code 0 means yes,
    // while the same text with exit code 1 means no.
    return result.exitCode == 0 && result.stdoutText.trimmed().toLower().contains(QLatin1String("true"));
}

QCoro::Task<bool> VpnServiceWindows::isRunningAsAdministrator(const QObject *owner)
{
    try {
        // Without PowerShell the rights of the process itself are asked for directly.
        if (!PowerShellRunner::isAvailable())
            co_return process_rights::isEffectiveAdministrator();
        PowerShellRunner::RunOptions options;
        options.owner = owner;
        const ProcessResult result = co_await PowerShellRunner::run(windows_scripts::adminCheck, 3s, {}, options);
        co_return _adminFromResult(result);
    } catch (const std::exception &error) {
        // A check its owner gave up on is no failure of the check.
        const auto *process = dynamic_cast<const BoundedProcessError *>(&error);
        // Errors that are not a BoundedProcessError leave the pointer null and are logged as well.
        if (!process || process->kind() != BoundedProcessError::Kind::abandoned) {
            Json data = Json::object();
            data["error"] = error.what();
            logWindowsEvent("windows.elevation.check_failed", data);
        }
        // A failed or abandoned check gives the same answer as missing rights, so false does not
        // prove that the process runs without them.
        co_return false;
    }
}

QCoro::Task<bool> VpnServiceWindows::consumeAdminTunRestoreRequest()
{
    try {
        auto &store = PreferenceStore::instance();
        const bool requested = store.getBool(QLatin1String(kAdminTunRestoreKey)).value_or(false);
        // Removed as it is read, so that one request is acted on once and not again at the next
        // start.
        if (requested)
            store.remove(QLatin1String(kAdminTunRestoreKey));
        co_return requested;
    } catch (...) {
        // A preference store that throws counts as no request.
        co_return false;
    }
}

void VpnServiceWindows::_setAdminTunRestoreRequest(bool requested)
{
    auto &store = PreferenceStore::instance();
    // Taking a request back removes the key instead of storing false; the reader treats an absent
    // key as false.
    if (requested)
        store.setBool(QLatin1String(kAdminTunRestoreKey), true);
    else
        store.remove(QLatin1String(kAdminTunRestoreKey));
}

QCoro::Task<bool> VpnServiceWindows::tryRelaunchElevated()
{
    if (!PowerShellRunner::isAvailable())
        co_return false;
    // Set before the outcome is known and not reset here, so a refused or failed relaunch still
    // counts as offered.
    instance().elevationOfferedThisSession = true;
    const QString exePath = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString exeDir = QFileInfo(exePath).absolutePath();
    {
        Json data = Json::object();
        data["exePath"] = exePath.toStdString();
        data["exeDir"] = exeDir.toStdString();
        logWindowsEvent("windows.elevation.request", withReason(data));
    }
    // Turns true only once the release hook has finished. Without a hook, or when the hook throws,
    // there is nothing to take back and reacquire returns at once.
    bool released = false;
    // This lambda is a coroutine that reaches the flag through its capture, so it must be awaited
    // while this frame is alive, as both calls below do.
    auto reacquire = [&released](bool afterException) -> QCoro::Task<> {
        if (!released)
            co_return;
        if (const Hook hook = instance().singleInstanceReacquireHook)
            co_await hook();
        Json data = Json::object();
        if (afterException)
            data["after"] = "exception";
        logWindowsEvent("windows.elevation.single_instance_reacquired", withReason(data));
    };
    QString failure;
    try {
        // Stored before the launch, so that the elevated process can find the request however
        // early it looks. A refusal or an exception removes it again.
        _setAdminTunRestoreRequest(true);
        if (const Hook hook = instance().singleInstanceReleaseHook) {
            co_await hook();
            released = true;
            logWindowsEvent("windows.elevation.single_instance_released", withReason());
        }
        QMap<QString, QString> env;
        env.insert(QStringLiteral("VELINOR_ELEVATE_EXE"), exePath);
        env.insert(QStringLiteral("VELINOR_ELEVATE_DIR"), exeDir);
        env.insert(QStringLiteral("VELINOR_ELEVATE_PARENT_PID"), QString::number(QCoreApplication::applicationPid()));
        const ProcessResult result = co_await PowerShellRunner::run(windows_scripts::elevatedRelaunch, 30s, env);
        const bool accepted = result.exitCode == 0;
        Json data = Json::object();
        data["accepted"] = accepted;
        data["exitCode"] = result.exitCode;
        data["stdout"] = result.stdoutText.trimmed().toStdString();
        data["stderr"] = result.stderrText.trimmed().toStdString();
        logWindowsEvent("windows.elevation.result", withReason(data));
        // The script ran but the relaunch was not accepted: this process carries on, so the stored
        // request and the released single instance are both put back. After an accepted relaunch
        // both stay as they are.
        if (!accepted) {
            _setAdminTunRestoreRequest(false);
            co_await reacquire(false);
        }
        co_return accepted;
    } catch (const std::exception &error) {
        // C++ does not allow co_await inside a catch handler, so the text is kept here and the
        // clean-up, which has to await, follows after the block.
        failure = QString::fromUtf8(error.what());
    }
    // The two clean-up steps are guarded separately: a preference store that throws must not keep
    // the single instance from being taken back, and neither may hide the original error from the
    // log below.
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
    logWindowsEvent("windows.elevation.exception", withReason(data));
    co_return false;
}
