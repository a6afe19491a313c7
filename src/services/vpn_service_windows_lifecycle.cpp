// Connect and disconnect of the engine, its output and exit, and the status
// and diagnostic of the Windows engine backend.
#include "services/vpn_service_windows.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/sing_box_engine.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_diagnostic.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <chrono>
#include <stdexcept>

namespace {
using namespace std::chrono_literals;

// At pass 24 the pauses alone add up to 24 x 500 = 12000 ms, the same as kStartupDeadlineMs. The
// deadline is tested before the pass count, so the pass limit matters only when the measured age
// is still under the deadline at that pass.
constexpr int kStartupPasses = 24;
// Measured from the moment the engine runs and the system proxy is set, not from the start of
// connect, so a slow clean-up or configuration check does not eat into it.
constexpr qint64 kStartupDeadlineMs = 12000;
constexpr auto kStartupPause = 500ms;
constexpr auto kTunRetryPause = 500ms;
// Longest diagnostic text that is stored, logged and shown; onOutput keeps the full fatal line
// apart from it in lastFatalLine.
constexpr int kDiagnosticLimit = 900;
constexpr int kStartupSampleLimit = 240;

// Empty means the platform decides; a held value, true or false, replaces that answer in
// tunSupported().
std::optional<bool> g_tunSupportedOverride;
// When set, it is called with the engine's pid and can only lengthen the start-up wait: the pass
// count or the deadline must be reached as well as this limit.
VpnServiceWindows::StartupLimitForTesting g_startupLimitForTesting;

DiagnosticLogService &diagnosticLog() { return DiagnosticLogService::instance(); }

std::string modeText(ConnectionMode mode) { return connectionModeName(mode).toStdString(); }

// Every run of white space as one blank.
QString collapsedWhitespace(const QString &text) { return text.simplified(); }

// Meant for clean-up paths, where a missing file or a failed removal must not stop the remaining
// steps. The caller gets no result.
void removeFileQuietly(const QString &path)
{
    try {
        if (QFile::exists(path))
            QFile::remove(path);
    } catch (...) {
    }
}

} // namespace

// startedMs is taken before connect stops a running engine, so the time of that stop is part of
// the figure.
qint64 VpnServiceWindows::_ConnectAttempt::elapsedMs() const { return Clock::elapsedMs() - startedMs; }

// The common fields of an attempt's log entries. The caller gets its own object and adds keys to
// it, so nothing added for one entry shows up in the next.
Json VpnServiceWindows::_ConnectAttempt::logData() const
{
    Json data = Json::object();
    data["generation"] = generation;
    data["connectAttemptId"] = connectAttemptId;
    data["mode"] = modeText(mode);
    return data;
}

// A test override wins over the platform. connect asks this before it touches the proxy, the
// routes or a configuration file.
bool VpnServiceWindows::tunSupported()
{
    if (g_tunSupportedOverride)
        return *g_tunSupportedOverride;
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

void VpnServiceWindows::setTunSupportedForTesting(std::optional<bool> supported) { g_tunSupportedOverride = supported; }

void VpnServiceWindows::setStartupLimitForTesting(StartupLimitForTesting limit)
{
    g_startupLimitForTesting = std::move(limit);
}

// Only records what was found on this machine; it starts nothing and changes no state. The
// co_return is what makes it a coroutine, as it awaits nothing.
QCoro::Task<> VpnServiceWindows::init()
{
    Json data = Json::object();
    data["singBoxPath"] = _singBoxPath().toStdString();
    data["wintunPath"] = _wintunPath().toStdString();
    data["nativeToolDirs"] = json::fromStringList(_nativeToolDirs());
    data["isAvailable"] = isAvailable();
    data["isWintunAvailable"] = isWintunAvailable();
    diagnosticLog().log(QStringLiteral("windows.init"), data);
    co_return;
}

// Both fields are set before the signal, so a slot that reads the status back sees the new value.
// There is no comparison with the old status: publishing the same one twice emits twice.
void VpnServiceWindows::_updateStatus(VpnStatus status, qint64 connectAttemptId)
{
    _status = status;
    _statusAttemptId = connectAttemptId;
    Json data = Json::object();
    data["status"] = vpnStatusName(status).toStdString();
    diagnosticLog().log(QStringLiteral("windows.status"), data);
    Q_EMIT statusChanged(status);
}

// Blank text is ignored and leaves the earlier diagnostic standing. Other text goes through
// redactedCut once, and only that result is stored, printed, logged and emitted; keep new uses
// below that call.
void VpnServiceWindows::_setDiagnostic(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    const QString kept = DiagnosticLogService::redactedCut(trimmed, kDiagnosticLimit);
    _lastDiagnostic = kept;
    qDebug().noquote() << kept;
    diagnosticLog().logText(QStringLiteral("windows.diagnostic"), kept);
    Q_EMIT diagnosticChanged(kept);
}

// Both tests are needed. disconnect raises the generation while _process still points at the
// engine being stopped, and an engine exit or a failed start clears _process without raising the
// generation. A null process is never active, even when _process is null too.
bool VpnServiceWindows::_isProcessActiveForGeneration(const EngineProcess *process, qint64 generation) const
{
    return generation == _currentGeneration && process && process == _process.data();
}

// Matches in any letter case, so "Cannot create a file when that file Already Exists" counts. No
// text means no conflict, and connect then does not retry.
bool VpnServiceWindows::_isRecoverableTunConflict(const std::optional<QString> &text)
{
    return text && text->toLower().contains(QLatin1String("already exists"));
}

// Does not touch _process; the callers clear it, before or after the stop depending on whether the
// generation has already moved on.
QCoro::Task<> VpnServiceWindows::_stopEngine(QPointer<EngineProcess> engine)
{
    if (!engine)
        co_return;
    co_await engine->stop();
    // The engine may have been destroyed during the await, which turns the QPointer null, hence
    // the second test. deleteLater leaves the deletion to the event loop, so code of the engine
    // still on the call stack can finish first.
    if (engine)
        engine->deleteLater();
}

// Cleans up after an attempt that lost the backend, touching shared state only where it still
// belongs to that attempt. The result is false throughout, so connect can return it as its own
// outcome. The parameters are values because they must outlive the suspensions.
QCoro::Task<bool> VpnServiceWindows::_abortStaleConnect(qint64 generation, qint64 connectAttemptId, ConnectionMode mode,
                                                        QString stage, std::optional<QString> configFile,
                                                        QPointer<EngineProcess> process, qint64 pid)
{
    Json data = Json::object();
    data["generation"] = generation;
    data["connectAttemptId"] = connectAttemptId;
    data["currentGeneration"] = _currentGeneration;
    data["stage"] = stage.toStdString();
    data["mode"] = modeText(mode);
    // An attempt overtaken before its engine ran has no pid to report, and the key is left out.
    if (pid > 0)
        data["pid"] = pid;
    if (configFile)
        data["configPath"] = configFile->toStdString();
    diagnosticLog().log(QStringLiteral("windows.connect.stale_ignored"), data);

    // The plain address is kept for comparison only and is never dereferenced. The QPointer may
    // turn null during the stop, and _process may by then point at a newer engine, which must
    // stay.
    const EngineProcess *given = process.data();
    if (process) {
        co_await _stopEngine(process);
        if (given && _process.data() == given)
            _process = nullptr;
    }
    if (configFile) {
        removeFileQuietly(*configFile);
        // A newer attempt may have stored its own path here, so it is cleared only when it still
        // names the file just removed.
        if (_configPath == configFile)
            _configPath.reset();
    }
    // A newer attempt whose engine already runs is left alone.
    if (!_process || (given && _process.data() == given)) {
        // The proxy and the routes are shared by the whole machine, so undoing them under a newer
        // running engine would cut that one off.
        co_await _disableVelinorSystemProxyIfNeeded();
        co_await _cleanupTunRoutesForMode(mode, QStringLiteral("stale_connect_") + stage, connectAttemptId);
    }
    co_return false;
}

// Runs the numbered steps in order and returns true only if the controller answered and the status
// became connected. Other calls on this object can run during a co_await, so the generation is
// compared again before shared state is changed at the points marked below. The arguments are
// values because references could dangle across a suspension.
QCoro::Task<bool> VpnServiceWindows::connect(QString configJson, qint64 connectAttemptId, ConnectionMode mode,
                                             EngineCallbacks callbacks, std::optional<RoutingPreset> preset,
                                             ConnectOptions options)
{
    // Lives in the coroutine frame, so it spans the suspensions up to the end of the method,
    // including the nested disconnect and the TUN retry.
    const InFlightCount::Mark operation(_operationsInFlight);
    // 1. A running engine goes first. A newer connect or a disconnect that
    // began during that stop has overtaken this one: it must not take the
    // backend back from them.
    const qint64 startedMs = Clock::elapsedMs();
    // Read before the first await, as the base for telling this call's own disconnect from anybody
    // else's.
    const qint64 entryGeneration = _currentGeneration;
    bool stoppedRunning = false;
    if (_process) {
        co_await disconnect();
        stoppedRunning = true;
    }
    // disconnect raises the generation by one itself. With 5 on entry and a running engine, 6 is
    // expected; 7 means that another connect or disconnect came in during the stop, and this call
    // gives up. With no engine running the number must still be 5.
    if (_currentGeneration != entryGeneration + (stoppedRunning ? 1 : 0)) {
        Json data = Json::object();
        data["generation"] = entryGeneration;
        data["connectAttemptId"] = connectAttemptId;
        data["currentGeneration"] = _currentGeneration;
        data["stage"] = "before_start";
        data["mode"] = modeText(mode);
        diagnosticLog().log(QStringLiteral("windows.connect.stale_ignored"), data);
        co_return false;
    }

    // 2-3. A new generation; the attempt's own state.
    const qint64 generation = ++_currentGeneration;
    // Shared because the output and exit handlers hold the attempt too, and they may still be
    // called after this coroutine has ended.
    auto attempt = std::make_shared<_ConnectAttempt>();
    attempt->generation = generation;
    attempt->connectAttemptId = connectAttemptId;
    attempt->mode = mode;
    attempt->callbacks = callbacks;
    attempt->suppressErrorStatus = options.suppressErrorStatus;
    attempt->startedMs = startedMs;
    // Stays in place after a disconnect, which raises only the generation; _endFailedStart relies
    // on this to find the pid of its own attempt.
    _currentAttempt = attempt;

    _onResourcePressure = callbacks.onResourcePressure;
    _serverAt = callbacks.serverAt;
    _activeMode = mode;
    lastForeignEngineConflict = false;
    // A diagnostic of an earlier attempt must not stand for this one's failure.
    _lastDiagnostic.reset();
    // The repeat counts, the endpoint map and the tracked connections describe one engine's
    // output. Left over, they would suppress first lines of the new engine or tie them to old
    // connections.
    _importantSignatures.clear();
    _proxyEndpointByOutbound.clear();
    _trackedConnections.clear();
    _emitActiveEndpoint(std::nullopt);

    // The extra keys are written last, so one named like a common key replaces it.
    auto logPhase = [attempt](const char *phase, const Json &extra = Json::object()) {
        Json data = attempt->logData();
        data["phase"] = phase;
        data["elapsedMs"] = attempt->elapsedMs();
        for (auto it = extra.begin(); it != extra.end(); ++it)
            data[it.key()] = it.value();
        diagnosticLog().log(QStringLiteral("windows.connect.phase"), data);
    };
    // The pid is read when this is called, not when it is defined, so the same helper serves steps
    // before and after the engine start. Only calls made after the start pass the engine, and only
    // those stop it.
    auto stale = [this, attempt](const char *stage, std::optional<QString> file = std::nullopt,
                                 QPointer<EngineProcess> process = nullptr) {
        return _abortStaleConnect(attempt->generation, attempt->connectAttemptId, attempt->mode,
                                  QString::fromLatin1(stage), std::move(file), std::move(process), attempt->pid);
    };

    // 4.
    qDebug().noquote() << QStringLiteral("VPN: Windows mode ") + connectionModeName(mode);
    {
        Json data = attempt->logData();
        data["preset"] = preset ? Json(preset->id.toStdString()) : Json(nullptr);
        data["singBoxPath"] = _singBoxPath().toStdString();
        data["wintunPath"] = _wintunPath().toStdString();
        data["nativeToolDirs"] = json::fromStringList(_nativeToolDirs());
        data["isAvailable"] = isAvailable();
        data["isWintunAvailable"] = isWintunAvailable();
        diagnosticLog().log(QStringLiteral("windows.connect.start"), data);
        co_await diagnosticLog().flush();
    }

    // Tested before the proxy, the routes and the files are touched, so there is nothing to undo
    // on this return.
    if (mode == ConnectionMode::tun && !tunSupported()) {
        diagnosticLog().log(QStringLiteral("windows.connect.tun_unsupported"), attempt->logData());
        _setDiagnostic(QStringLiteral("TUN mode is not supported on this platform"));
        if (!options.suppressErrorStatus)
            _updateStatus(VpnStatus::error, connectAttemptId);
        co_return false;
    }

    // 5.
    detachLogged(_logConnectEnvironmentSnapshot(connectAttemptId, generation, mode), "windows.connect.environment");

    // 6. System proxy.
    if (mode == ConnectionMode::systemProxy) {
        // This mode sets the proxy in step 26, once the engine runs, and does not take it back
        // first. The other modes wait for the take-back before they go on.
        logPhase("system_proxy_precleanup_skipped", Json{{"reason", "system_proxy_mode"}});
    } else {
        logPhase("system_proxy_cleanup_started", Json{{"blocking", true}});
        co_await _disableVelinorSystemProxyIfNeeded();
        logPhase("system_proxy_cleanup_done");
    }

    // 7.
    co_await _killVelinorSingBox();
    logPhase("owned_singbox_killed");

    // 8. Foreign engines block TUN.
    if (mode == ConnectionMode::tun) {
        const QList<Json> foreign = co_await _readActiveForeignEngines(connectAttemptId);
        logPhase("foreign_engine_checked", Json{{"activeForeignEngines", foreign.size()}});
        if (!foreign.isEmpty()) {
            // Stays true until the next connect resets it, so a caller can still tell this failure
            // from others after the false result.
            lastForeignEngineConflict = true;
            const QString summary = _foreignEngineSummary(foreign);
            Json data = attempt->logData();
            Json list = Json::array();
            for (const Json &entry : foreign)
                list.push_back(entry);
            data["activeEngines"] = list;
            data["engineSummary"] = summary.toStdString();
            diagnosticLog().log(QStringLiteral("windows.foreign_engine.blocked"), data);
            co_await diagnosticLog().flush();
            _setDiagnostic(QStringLiteral("foreign_engine_present: ") + summary);
            // Published even when suppressErrorStatus is set; this failure does not depend on that
            // option.
            _updateStatus(VpnStatus::error, connectAttemptId);
            co_return false;
        }
    }

    // 9-10.
    co_await _cleanupStaleTunBeforeConnect(connectAttemptId, mode);
    logPhase("stale_tun_cleanup_done");

    // 11. Only the current attempt clears old files: an overtaken one would
    // take the newer engine's configuration with them.
    if (generation != _currentGeneration)
        co_return co_await stale("before_config");
    // Nothing is awaited between the generation test and this call, so no other attempt can slip
    // in and write its file in between.
    _cleanupConfigFiles();
    logPhase("config_files_cleaned");

    // 12-13. The engine and its driver.
    if (!isAvailable()) {
        // No configuration file of this attempt exists yet, so the failure leaves only a log
        // entry, a diagnostic and perhaps a status.
        Json data = Json::object();
        data["generation"] = generation;
        data["connectAttemptId"] = connectAttemptId;
        data["singBoxPath"] = _singBoxPath().toStdString();
        diagnosticLog().log(QStringLiteral("windows.connect.unavailable"), data);
        _setDiagnostic(VpnDiagnostic::engineNotFoundText(
            NativeTools::toolPaths(_toolHost(), NativeTools::engineFileName(_toolHost()))));
        if (!options.suppressErrorStatus)
            _updateStatus(VpnStatus::error, connectAttemptId);
        co_return false;
    }
    // Only the Windows engine needs the Wintun driver.
    if (mode == ConnectionMode::tun && _toolHost().windows && !isWintunAvailable())
        _setDiagnostic(QStringLiteral("Не найден драйвер защищённого туннеля рядом с движком подключения"));

    // 14-16. The runtime configuration.
    const QString configPath = _newConfigFilePath();
    const QString runtime = co_await _prepareRuntimeConfig(configJson, connectAttemptId, mode);
    // Taken from the runtime text the engine will read, not from configJson. onOutput uses the map
    // to recognise proxy endpoints in the engine's lines.
    _proxyEndpointByOutbound = _proxyEndpointByOutboundFromConfig(runtime);
    {
        Json extra = Json::object();
        extra["controllerPort"] = _controllerPort;
        extra["mixedInboundPort"] = _mixedInboundPort;
        if (_tunInterfaceName)
            extra["tunInterfaceName"] = _tunInterfaceName->toStdString();
        extra["proxyEndpointCount"] = _proxyEndpointByOutbound.size();
        logPhase("runtime_config_prepared", extra);
        Json data = attempt->logData();
        data["count"] = _proxyEndpointByOutbound.size();
        Json items = Json::object();
        for (auto it = _proxyEndpointByOutbound.cbegin(); it != _proxyEndpointByOutbound.cend(); ++it)
            items[it.key().toStdString()] = it.value().toStdString();
        data["items"] = items;
        diagnosticLog().log(QStringLiteral("windows.proxy_endpoint.map"), data);
    }

    // 17.
    if (generation != _currentGeneration)
        co_return co_await stale("after_prepare_config", configPath);

    // 18. The file.
    _configPath = configPath;
    // _configPath is set before the write, so a disconnect during a later await finds the file and
    // removes it.
    _writeConfigFile(configPath, runtime);
    {
        Json data = Json::object();
        data["generation"] = generation;
        data["mode"] = modeText(mode);
        data["preset"] = preset ? Json(preset->id.toStdString()) : Json(nullptr);
        data["configPath"] = configPath.toStdString();
        data["controllerPort"] = _controllerPort;
        data["mixedInboundPort"] = _mixedInboundPort;
        data["connectAttemptId"] = connectAttemptId;
        diagnosticLog().logConfigSnapshot(QStringLiteral("windows.config.written"), runtime, data);
        co_await diagnosticLog().flush();
        logPhase("config_written", Json{{"controllerPort", _controllerPort}, {"mixedInboundPort", _mixedInboundPort}});
    }

    // 19.
    if (generation != _currentGeneration)
        co_return co_await stale("after_write_config", configPath);

    // 20.
    _updateStatus(VpnStatus::connecting, connectAttemptId);
    // Cleared after the status became connecting: onOutput sets it only in that status, and the
    // start-up wait and the outcome both read it.
    attempt->fatalSeen = false;

    QPointer<EngineProcess> engine;
    // C++ does not allow co_await inside a catch handler. The handler therefore only stores the
    // text here, and the clean-up, which has to await, follows after the try block.
    std::optional<QString> failure;
    try {
        // 21-22. The engine's check.
        logPhase("sing_box_check_starting");
        const _SingBoxCheckResult check = co_await _runSingBoxConfigCheck(configPath, connectAttemptId, generation, mode);
        // The exit code is optional, and an empty one does not equal 0, so a check that ended
        // without a code counts as failed.
        const bool checkOk = !check.timedOut && check.exitCode == 0;
        logPhase("sing_box_check_done",
                 Json{{"timedOut", check.timedOut},
                      {"isOk", checkOk},
                      {"exitCode", check.exitCode ? Json(*check.exitCode) : Json(nullptr)}});
        // A check that ran out of time proves nothing about the configuration, so the connect goes
        // on and the engine's own start decides. Only a finished check with a code other than 0,
        // or with none, ends the attempt.
        if (check.timedOut) {
            Json data = attempt->logData();
            data["timeoutMs"] = qint64(kSingBoxCheckTimeout.count());
            data["elapsedMs"] = attempt->elapsedMs();
            diagnosticLog().log(QStringLiteral("windows.sing_box.check.deferred"), data);
        } else if (check.exitCode != 0) {
            Json data = Json::object();
            data["generation"] = generation;
            data["connectAttemptId"] = connectAttemptId;
            data["exitCode"] = check.exitCode ? Json(*check.exitCode) : Json(nullptr);
            data["mode"] = modeText(mode);
            diagnosticLog().logText(QStringLiteral("windows.sing_box.check.failed"), check.output(), data);
            // A newer connect or a disconnect took over while the check ran
            // (and may have removed this file): the status, the diagnostic,
            // the system proxy and the routes are its own now.
            if (generation != _currentGeneration)
                co_return false;
            _setDiagnostic(QStringLiteral("Проверка конфигурации не прошла: ") + check.output());
            if (!options.suppressErrorStatus)
                _updateStatus(VpnStatus::error, connectAttemptId);
            co_await _disableVelinorSystemProxyIfNeeded();
            co_await _cleanupTunRoutesForMode(mode, QStringLiteral("check_failed"), connectAttemptId);
            co_return false;
        } else {
            Json data = attempt->logData();
            data["elapsedMs"] = attempt->elapsedMs();
            diagnosticLog().log(QStringLiteral("windows.sing_box.check.ok"), data);
        }

        // 23.
        if (generation != _currentGeneration)
            co_return co_await stale("after_check", configPath);

        // 24. The engine.
        logPhase("process_starting");
        // The service is the parent, so the engine dies with it at the latest. The QPointer shows
        // when it was deleted earlier, during one of the awaits.
        engine = new EngineProcess(this);
        {
            const QString program = _singBoxPath();
            EngineProcess::Options run;
            run.program = program;
            run.arguments = SingBoxEngine::runArguments(configPath);
            run.environment = SingBoxEngine::environment();
            run.workingDirectory = SingBoxEngine::workingDirectory(_findNativeTool(NativeTools::engineFileName(_toolHost())));
            // Output lines and the exit wait in the attempt until it listens (step 28).
            QObject::connect(engine, &EngineProcess::stdoutLine, this, [this, attempt](const QString &line) {
                // onOutput drops lines until attempt->process and _process both name this engine,
                // which is so only from step 26 on. Handled at once, the first lines, a fatal one
                // among them, would be lost.
                if (attempt->listening)
                    onOutput(attempt, QStringLiteral("stdout"), line);
                else
                    attempt->pendingOutput.append({QStringLiteral("stdout"), line});
            });
            QObject::connect(engine, &EngineProcess::stderrLine, this, [this, attempt](const QString &line) {
                if (attempt->listening)
                    onOutput(attempt, QStringLiteral("stderr"), line);
                else
                    attempt->pendingOutput.append({QStringLiteral("stderr"), line});
            });
            QObject::connect(engine, &EngineProcess::exited, this, [this, attempt](int code) {
                // An early exit is held back for the same reason; without it the start-up wait
                // would run on for an engine that is already gone.
                if (attempt->listening)
                    _onEngineExit(attempt, code);
                else
                    attempt->pendingExit = code;
            });
            const bool started = co_await engine->start(std::move(run));
            // A failed start is thrown so that it shares the exception path below, which stops and
            // releases the engine. The engine itself may have vanished during the await, hence the
            // test before errorString().
            if (!started) {
                const QString why = engine ? engine->errorString() : QStringLiteral("the engine was released");
                throw std::runtime_error(why.toStdString());
            }
            // From here to step 26 only the attempt knows the engine and _process does not. If the
            // attempt was overtaken during the start, step 25 has to hand the engine to stale() to
            // get it stopped.
            attempt->process = engine;
            attempt->pid = engine->pid();
        }

        // 25.
        if (generation != _currentGeneration)
            co_return co_await stale("after_process_start", configPath, engine);

        // 26. A system-proxy connect whose proxy could not be set is no
        // connect: browsers would go past the VPN while it says connected.
        _process = engine;
        if (mode == ConnectionMode::systemProxy) {
            const SystemProxyEnable enabled = co_await _enableVelinorSystemProxyIfNeeded(connectAttemptId, generation);
            // Tested before the result is looked at: once overtaken, a failed enable must not
            // write its diagnostic over that of the newer owner.
            if (generation != _currentGeneration)
                co_return co_await stale("system_proxy_enabled", configPath, engine);
            if (enabled == SystemProxyEnable::failed) {
                Json data = attempt->logData();
                data["mixedInboundPort"] = _mixedInboundPort;
                data["elapsedMs"] = attempt->elapsedMs();
                diagnosticLog().log(QStringLiteral("windows.connect.system_proxy_not_set"), data);
                _setDiagnostic(VpnDiagnostic::systemProxyNotSetText());
                // Reached with _process already set, so _endFailedStart sees the engine as active
                // and stops it.
                co_await _endFailedStart(engine, generation, options.suppressErrorStatus, mode,
                                         QStringLiteral("system_proxy_not_set"), connectAttemptId);
                co_return false;
            }
            logPhase("system_proxy_enabled", Json{{"mixedInboundPort", _mixedInboundPort}});
        }

        // 27.
        const qint64 processStartedMs = Clock::elapsedMs();
        {
            Json data = Json::object();
            data["generation"] = generation;
            data["connectAttemptId"] = connectAttemptId;
            data["pid"] = attempt->pid;
            data["mode"] = modeText(mode);
            data["controllerPort"] = _controllerPort;
            data["mixedInboundPort"] = _mixedInboundPort;
            data["tunInterfaceName"] = _tunInterfaceName ? Json(_tunInterfaceName->toStdString()) : Json(nullptr);
            data["tunAddress"] = _tunAddress ? Json(_tunAddress->toStdString()) : Json(nullptr);
            data["elapsedMs"] = attempt->elapsedMs();
            diagnosticLog().log(QStringLiteral("windows.sing_box.process.started"), data);
        }

        // 28. The handlers take over, first with what came meanwhile.
        attempt->startupSignalSeen = false;
        attempt->lastFatalLine.reset();
        attempt->stdoutChunks = 0;
        attempt->stderrChunks = 0;
        // Nothing is awaited from here to the end of the replay, so the held lines are handled
        // before the ones the event loop delivers later.
        attempt->listening = true;
        // std::exchange empties the list before the loop, so the handlers run on a container that
        // nothing else can change.
        for (const auto &[source, line] : std::exchange(attempt->pendingOutput, {}))
            onOutput(attempt, source, line);
        // Replayed after the output, because _onEngineExit clears _process and onOutput would then
        // drop the remaining lines, with the reason for the exit among them.
        if (const auto code = std::exchange(attempt->pendingExit, std::nullopt))
            _onEngineExit(attempt, *code);

        // 29. The start-up wait.
        QElapsedTimer waited;
        waited.start();
        // With no test limit this is true, and the deadline and the pass count decide alone. A
        // test limit of 30000 keeps the wait going past the 12000 ms deadline until 30000 ms have
        // passed on this timer.
        const auto limitReached = [&waited, pid = attempt->pid] {
            return !g_startupLimitForTesting || waited.elapsed() >= g_startupLimitForTesting(pid).count();
        };
        // Each pass pauses first, then looks at the generation, at a fatal line or an exit, at the
        // deadline, and only then asks the controller. With instant answers passes 1 to 23 ask,
        // the last after about 11500 ms, and pass 24 ends at the deadline without asking.
        for (int pass = 1;; ++pass) {
            co_await Clock::sleep(kStartupPause);
            if (generation != _currentGeneration)
                co_return co_await stale("startup_wait", configPath, engine);
            // Both are set by the handlers while this coroutine sleeps, so a failed engine ends
            // the wait after at most the current pause and probe.
            if (attempt->fatalSeen || !_process)
                break;
            const qint64 aliveMs = Clock::elapsedMs() - processStartedMs;
            if (aliveMs >= kStartupDeadlineMs && limitReached()) {
                Json data = attempt->logData();
                data["attempt"] = pass;
                data["deadlineMs"] = kStartupDeadlineMs;
                data["processAliveMs"] = aliveMs;
                data["elapsedMs"] = attempt->elapsedMs();
                diagnosticLog().log(QStringLiteral("windows.connect.startup_wait_deadline"), data);
                break;
            }
            const _ControllerReadiness readiness = co_await _localControllerReadiness();
            if (!readiness.ready) {
                if (pass >= kStartupPasses && limitReached())
                    break;
                continue;
            }
            // The probe was an await. The engine may have exited during it, which clears _process
            // but leaves the generation alone, so comparing the generation would not be enough
            // before publishing connected.
            if (!_isProcessActiveForGeneration(engine, generation))
                co_return co_await stale("controller_ready", configPath, engine);
            Json data = attempt->logData();
            data["attempt"] = pass;
            data["controllerPort"] = _controllerPort;
            data["method"] = readiness.method.toStdString();
            if (readiness.probeError)
                data["probeError"] = readiness.probeError->toStdString();
            data["elapsedMs"] = attempt->elapsedMs();
            diagnosticLog().log(QStringLiteral("windows.controller.ready"), data);
            // The only place where connect publishes this status: the controller's answer decides,
            // not a start-up line in the output.
            _updateStatus(VpnStatus::connected, connectAttemptId);
            _startStatsTimer();
            break;
        }

        // The outcome.
        if (!attempt->fatalSeen) {
            // Either the controller answered or the engine ended on its own. After an exit with
            // suppressErrorStatus the status is still connecting, and only the empty _process
            // tells that apart from a time-out.
            if (_status != VpnStatus::connecting || !_process) {
                const bool connected = _status == VpnStatus::connected;
                if (connected)
                    _startSocketPressureMonitor();
                co_return connected;
            }
            // Start-up time-out: the engine runs but its controller never answered.
            const QString reason = attempt->startupSignalSeen
                ? QStringLiteral("sing-box started but local health endpoint is not ready")
                : QStringLiteral("sing-box did not report a ready state");
            // Two different time-outs: the engine printed a start-up line but its controller
            // stayed silent, or it printed no such line at all. Only the first gets this extra
            // entry.
            if (attempt->startupSignalSeen) {
                Json data = attempt->logData();
                data["reason"] = reason.toStdString();
                data["elapsedMs"] = attempt->elapsedMs();
                diagnosticLog().log(QStringLiteral("windows.startup_signal.unconfirmed"), data);
            }
            Json data = attempt->logData();
            data["reason"] = reason.toStdString();
            data["startupSignalSeen"] = attempt->startupSignalSeen;
            data["elapsedMs"] = attempt->elapsedMs();
            diagnosticLog().log(QStringLiteral("windows.connect.startup_timeout"), data);
            _setDiagnostic(QStringLiteral("Проверка запуска не прошла: ") + reason);
            co_await _endFailedStart(engine, generation, options.suppressErrorStatus, mode, QStringLiteral("startup_timeout"),
                                     connectAttemptId);
            co_return false;
        }
    } catch (const std::exception &) {
        failure = exceptionText(std::current_exception());
    }

    if (failure) {
        // Taken before the stop below, which is an await. The test after it looks at this value
        // and at the generation again, so being overtaken on either side of the stop is noticed.
        const bool current = generation == _currentGeneration;
        if (current) {
            Json data = attempt->logData();
            data["error"] = failure->toStdString();
            diagnosticLog().log(QStringLiteral("windows.connect.exception"), data);
            _setDiagnostic(QStringLiteral("Ошибка подключения: ") + *failure);
        }
        // An engine this attempt started goes as well.
        if (engine) {
            // Cleared before the stop, because the generation may still be current: otherwise
            // _onEngineExit would take the wanted stop for a crash and publish its own diagnostic
            // and status.
            if (_process.data() == engine.data())
                _process = nullptr;
            co_await _stopEngine(engine);
        }
        // A disconnect or a newer connect during that stop has taken the backend.
        if (!current || generation != _currentGeneration)
            co_return co_await stale("exception", configPath);
        if (!options.suppressErrorStatus)
            _updateStatus(VpnStatus::error, connectAttemptId);
        co_await _disableVelinorSystemProxyIfNeeded();
        co_await _cleanupTunRoutesForMode(mode, QStringLiteral("connect_exception"), connectAttemptId);
        co_return false;
    }

    // The fatal path: the engine printed a fatal line while connecting.
    {
        Json data = attempt->logData();
        data["elapsedMs"] = attempt->elapsedMs();
        diagnosticLog().log(QStringLiteral("windows.connect.fatal_seen"), data);
    }
    // The engine may still be running after its fatal line, so it is stopped here. If it has
    // already exited, _process is empty and only the status, the proxy and the routes are left to
    // settle.
    co_await _endFailedStart(engine, generation, options.suppressErrorStatus, mode, QStringLiteral("fatal_start"),
                             connectAttemptId);
    if (mode == ConnectionMode::tun && options.retryOnTunConflict) {
        // The attempt's own line comes first: it is not cut to kDiagnosticLimit, so the conflict
        // text is found even far into a long line.
        const std::optional<QString> lastError = attempt->lastFatalLine ? attempt->lastFatalLine : _lastDiagnostic;
        if (_isRecoverableTunConflict(lastError)) {
            Json data = attempt->logData();
            data["lastError"] = lastError->toStdString();
            diagnosticLog().log(QStringLiteral("windows.tun.retry_after_conflict"), data);
            co_await Clock::sleep(kTunRetryPause);
            // A disconnect or a newer connect meanwhile wins over the retry.
            if (generation != _currentGeneration)
                co_return co_await stale("tun_retry");
            ConnectOptions retry = options;
            // Limits the retry to one: the nested connect sees false here and returns its own
            // failure. It raises the generation and builds a new attempt, but keeps the same
            // connectAttemptId for the caller.
            retry.retryOnTunConflict = false;
            co_return co_await connect(configJson, connectAttemptId, mode, callbacks, preset, retry);
        }
    }
    co_return false;
}

// Stops the engine, then gives back the proxy and the routes, and publishes disconnected last. It
// also works with no engine known, and then looks for a leftover one.
QCoro::Task<> VpnServiceWindows::disconnect(qint64 forAttemptId)
{
    const InFlightCount::Mark operation(_operationsInFlight);
    // Raised before the first await. This alone cancels a connect in progress, which finds the
    // difference at its next test, and makes the handlers ignore the engine's last lines and its
    // exit.
    const qint64 generation = ++_currentGeneration;
    // Copied now, because a connect that begins during the awaits below overwrites _activeMode,
    // while the routes to remove are those of the old mode.
    const std::optional<ConnectionMode> mode = _activeMode;
    {
        Json data = Json::object();
        data["generation"] = generation;
        data["status"] = vpnStatusName(_status).toStdString();
        data["hasProcess"] = !_process.isNull();
        data["mode"] = mode ? Json(modeText(*mode)) : Json(nullptr);
        diagnosticLog().log(QStringLiteral("windows.disconnect.requested"), data);
    }
    _stopStatsTimer();
    _stopSocketPressureMonitor();
    _emitActiveEndpoint(std::nullopt);
    _updateStatus(VpnStatus::disconnecting, forAttemptId);

    if (_process) {
        const QPointer<EngineProcess> engine = _process;
        // Kept for comparison only: after the stop _process may already hold the engine of a newer
        // connect, which must not be forgotten here.
        const EngineProcess *stopped = engine.data();
        co_await _stopEngine(engine);
        if (_process.data() == stopped)
            _process = nullptr;
    } else {
        co_await _killVelinorSingBox(true);
    }
    co_await _disableVelinorSystemProxyIfNeeded(false, generation);
    // With no recorded mode it cannot be known whether routes were set, so the general clean-up of
    // stale ones runs instead of the one for a mode.
    if (!mode)
        co_await _cleanupStaleTunRoutes(true, QStringLiteral("disconnect_unknown_mode"));
    else
        co_await _cleanupTunRoutesForMode(*mode, QStringLiteral("disconnect"));

    // A connect that began meanwhile and has published its own status owns it;
    // its mode and configuration file are its own whatever it has published.
    const bool newer = generation != _currentGeneration;
    // Say this stop is generation 8 and a connect has raised it to 9. If that connect has already
    // published connecting, its status stays; if it is still in its early steps, the status reads
    // disconnecting and is closed here.
    if (!newer || _status == VpnStatus::disconnecting)
        _updateStatus(VpnStatus::disconnected, forAttemptId);
    // With a newer connect under way, _configPath, _activeMode and the files on disk may already
    // be its own, and clearing them would take the configuration from its engine.
    if (!newer) {
        if (_configPath)
            removeFileQuietly(*_configPath);
        _configPath.reset();
        _activeMode.reset();
        _cleanupConfigFiles();
    }
    diagnosticLog().log(QStringLiteral("windows.disconnect.done"));
}

void VpnServiceWindows::_startSocketPressureMonitor() { _socketPressure->start(); }

void VpnServiceWindows::_stopSocketPressureMonitor() { _socketPressure->stop(); }

// Passes on the monitor's task without being a coroutine itself; the caller awaits it or detaches
// it.
QCoro::Task<> VpnServiceWindows::_sampleSocketPressure(QString source, bool hardSignal)
{
    return _socketPressure->sample(std::move(source), hardSignal);
}

// ---- The engine's output and exit ----

void VpnServiceWindows::onOutput(const std::shared_ptr<_ConnectAttempt> &attempt, const QString &source,
                                 const QString &text)
{
    // Drops lines of an engine that is being stopped or was replaced. For the rest, logging comes
    // first, then the start-up signal, then socket pressure or proxy events, and the fatal test
    // last, since it may change the status.
    if (!_isProcessActiveForGeneration(attempt->process, attempt->generation))
        return;
    const bool fromStdout = source == QLatin1String("stdout");
    // Counts the lines held back from the log, not all lines; _onEngineExit reports the totals of
    // both streams.
    int &chunks = fromStdout ? attempt->stdoutChunks : attempt->stderrChunks;
    auto common = [&attempt] {
        Json data = Json::object();
        data["generation"] = attempt->generation;
        data["connectAttemptId"] = attempt->connectAttemptId;
        data["pid"] = attempt->pid;
        data["mode"] = modeText(attempt->mode);
        return data;
    };

    if (SingBoxOutput::_shouldLogSingBoxOutput(text)) {
        const std::optional<QString> signature = SingBoxOutput::_singBoxOutputSignature(text);
        // Counts the line under its signature, so lines that share one are counted together and
        // _shouldEmitSingBoxOutput can hold back the repeats.
        const int repeat = SingBoxOutput::_noteSingBoxOutputSignature(_importantSignatures, signature);
        if (SingBoxOutput::_shouldEmitSingBoxOutput(text, repeat)) {
            const QString shown = DiagnosticLogService::_redactString(text);
            qDebug().noquote() << QStringLiteral("SB: ") + shown;
            Json data = common();
            if (signature)
                data["signature"] = signature->toStdString();
            if (repeat > 1)
                data["repeatCount"] = repeat;
            diagnosticLog().logText(QStringLiteral("windows.sing_box.") + source, shown, data);
        } else {
            ++chunks;
            // Held-back repeats still leave a trace now and then: if all from the second on are
            // held back, entries appear at 2, 500, 1000 and so on.
            if (repeat == 2 || repeat % 500 == 0) {
                Json data = common();
                data["source"] = source.toStdString();
                if (signature)
                    data["signature"] = signature->toStdString();
                data["repeatCount"] = repeat;
                diagnosticLog().log(QStringLiteral("windows.sing_box.important_suppressed"), data);
            }
        }
    } else {
        ++chunks;
        // The same thinning for unimportant lines: the first held-back line of a stream is noted,
        // then those where the count reaches 500, 1000 and so on.
        if (chunks == 1 || chunks % 500 == 0) {
            Json data = common();
            data["source"] = source.toStdString();
            data["suppressedChunks"] = chunks;
            diagnosticLog().log(QStringLiteral("windows.sing_box.output_suppressed"), data);
        }
    }

    if (SingBoxOutput::_isStartupSignalLog(text))
        onStarted(attempt, source, text);

    if (VpnResourcePressurePolicy::isWindowsSocketPressureLog(text)) {
        // Detached because this handler is a plain function and cannot await. A socket pressure
        // line is not searched for proxy events as well.
        detachLogged(_sampleSocketPressure(QStringLiteral("wsaenobufs_log"), true), "windows.socket_pressure.sample");
    } else {
        // _trackedConnections is kept between calls, so a closing line can be matched with what
        // earlier lines said about the connection.
        if (const auto closed =
                SingBoxOutput::_proxyConnectionClosedFromOutput(text, _trackedConnections, _proxyEndpointByOutbound)) {
            Json data = common();
            data.update(closed->toJson());
            diagnosticLog().log(QStringLiteral("windows.proxy_chain.connection_closed"), data);
            if (attempt->callbacks.onProxyConnectionClosed)
                attempt->callbacks.onProxyConnectionClosed(*closed);
        }
        // Holds the endpoints in lower case, built anew from the map for each line that gets here,
        // so it follows the map of the current configuration.
        QSet<QString> known;
        for (const QString &endpoint : std::as_const(_proxyEndpointByOutbound))
            known.insert(endpoint.toLower());
        if (const auto failure = SingBoxOutput::_proxyChainFailureFromOutput(text, known)) {
            Json data = common();
            data.update(failure->toJson());
            diagnosticLog().log(QStringLiteral("windows.proxy_chain.failure"), data);
            if (attempt->callbacks.onProxyChainFailure)
                attempt->callbacks.onProxyChainFailure(*failure);
        }
    }

    // The word counts anywhere in the line and in any letter case, so "FATAL[0000] start service"
    // matches.
    if (text.toLower().contains(QLatin1String("fatal"))) {
        const QString line = text.trimmed();
        _setDiagnostic(line);
        attempt->lastFatalLine = line;
        // Read before _updateStatus, which may replace connecting with error. A fatal line after
        // the connect is done sets the status but not fatalSeen, as no start-up wait is left to
        // end.
        const bool wasConnecting = _status == VpnStatus::connecting;
        if (wasConnecting)
            attempt->fatalSeen = true;
        // While connecting, the start-up wait ends at its next pass.
        if (!(attempt->suppressErrorStatus && wasConnecting))
            _updateStatus(VpnStatus::error, attempt->connectAttemptId);
    }
}

// Acts once per attempt and changes no status: a start-up line only shows that the engine got that
// far. connect uses the flag to word the time-out.
void VpnServiceWindows::onStarted(const std::shared_ptr<_ConnectAttempt> &attempt, const QString &source,
                                  const QString &text)
{
    if (!_isProcessActiveForGeneration(attempt->process, attempt->generation) || attempt->startupSignalSeen)
        return;
    attempt->startupSignalSeen = true;
    Json data = attempt->logData();
    data["source"] = source.toStdString();
    data["elapsedMs"] = attempt->elapsedMs();
    // Line breaks and runs of blanks are folded before the cut, so the 240 characters are spent on
    // text.
    data["sample"] = DiagnosticLogService::redactedCut(collapsedWhitespace(text), kStartupSampleLimit).toStdString();
    diagnosticLog().log(QStringLiteral("windows.startup_signal.seen"), data);
}

// Handles an exit nobody asked for. The stopping paths either raise the generation or clear
// _process first, so their exits end at the test below.
void VpnServiceWindows::_onEngineExit(const std::shared_ptr<_ConnectAttempt> &attempt, int exitCode)
{
    // Stopped by disconnect or a failure path, or an engine of an older attempt.
    if (!_isProcessActiveForGeneration(attempt->process, attempt->generation))
        return;
    auto common = [&attempt] {
        Json data = Json::object();
        data["generation"] = attempt->generation;
        data["connectAttemptId"] = attempt->connectAttemptId;
        data["pid"] = attempt->pid;
        data["mode"] = modeText(attempt->mode);
        return data;
    };
    {
        Json data = common();
        data["exitCode"] = exitCode;
        data["statusAtExit"] = vpnStatusName(_status).toStdString();
        diagnosticLog().log(QStringLiteral("windows.sing_box.process.exit"), data);
    }
    // Written only if lines were held back, as a closing account of what the log does not show.
    if (attempt->stdoutChunks > 0 || attempt->stderrChunks > 0) {
        Json data = common();
        data["source"] = "summary";
        data["stdoutChunks"] = attempt->stdoutChunks;
        data["stderrChunks"] = attempt->stderrChunks;
        data["importantSignatures"] = _importantSignatures.toLogJson();
        diagnosticLog().log(QStringLiteral("windows.sing_box.output_suppressed"), data);
    }
    _stopStatsTimer();
    _stopSocketPressureMonitor();
    // However it ended, a proxy that pointed at it goes back (a newer enable
    // waits for this).
    detachLogged(_disableVelinorSystemProxyIfNeeded(), "windows.system_proxy.take_back_after_exit");
    if (exitCode != 0) {
        // A diagnostic already set in this attempt, such as the fatal line, says more than a bare
        // exit code and is kept. connect clears the field at its start, so it cannot come from an
        // earlier attempt.
        const QString earlier = _lastDiagnostic.value_or(QString()).trimmed();
        if (!earlier.isEmpty()) {
            Json data = common();
            data["exitCode"] = exitCode;
            data["diagnostic"] = earlier.toStdString();
            diagnosticLog().log(QStringLiteral("windows.sing_box.exit_after_diagnostic"), data);
        } else {
            _setDiagnostic(QStringLiteral("sing-box exited with code ") + QString::number(exitCode));
        }
        // Runs only after an exit code other than 0, and detached, as this handler cannot await.
        detachLogged(_cleanupTunRoutesForMode(attempt->mode, QStringLiteral("process_exit_") + QString::number(exitCode),
                                              attempt->connectAttemptId),
                     "windows.tun.cleanup_after_exit");
    }
    const VpnStatus next = exitCode != 0 ? VpnStatus::error : VpnStatus::disconnected;
    // A connected session always reports its end: code 0 gives disconnected, others give error.
    // While connecting with suppressErrorStatus nothing is published; the start-up wait finds
    // _process empty and connect returns false.
    if (_status == VpnStatus::connected || (!attempt->suppressErrorStatus && _status != VpnStatus::disconnected))
        _updateStatus(next, attempt->connectAttemptId);
    if (EngineProcess *ended = _process.data()) {
        _process = nullptr;
        // This can run inside the engine's own exited signal, where deleting the sender at once
        // would pull it from under the code that is emitting.
        ended->deleteLater();
    }
}

// The common end of a failed start: the rejected system proxy, the start-up time-out and the fatal
// line. It publishes no diagnostic; callers that have one set it beforehand.
QCoro::Task<> VpnServiceWindows::_endFailedStart(QPointer<EngineProcess> engine, qint64 generation,
                                                 bool suppressErrorStatus, ConnectionMode mode, QString reason,
                                                 qint64 connectAttemptId)
{
    if (_isProcessActiveForGeneration(engine, generation)) {
        // Cleared before the stop because the generation is still current: the exit that follows
        // would otherwise pass for a crash, and _onEngineExit would publish a status despite
        // suppressErrorStatus being handled here.
        _process = nullptr;
        co_await _stopEngine(engine);
        // Already stopped, so the stale path below must not stop it again. If the test above
        // failed, the pointer is kept and that path releases the engine.
        engine = nullptr;
    }
    // Overtaken before or during that stop: the attempt or the stop that took
    // the backend owns the status, the stats, the proxy and the routes; this
    // one only releases its own engine.
    if (generation != _currentGeneration) {
        // A disconnect leaves _currentAttempt in place, so the pid is still found; a newer connect
        // has replaced it, and 0 then keeps a foreign pid out of the log. No file is named, so the
        // configuration file is not removed here.
        co_await _abortStaleConnect(generation, connectAttemptId, mode, reason, std::nullopt, engine,
                                    _currentAttempt && _currentAttempt->generation == generation ? _currentAttempt->pid : 0);
        co_return;
    }
    _stopStatsTimer();
    // With suppressErrorStatus the status stays as it is, and the false result of connect is the
    // caller's sign of the failure. The proxy and the routes are given back either way.
    if (!suppressErrorStatus)
        _updateStatus(VpnStatus::error, connectAttemptId);
    co_await _disableVelinorSystemProxyIfNeeded();
    co_await _cleanupTunRoutesForMode(mode, std::move(reason), connectAttemptId);
}
