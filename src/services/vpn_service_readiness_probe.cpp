// Readiness probing after a connect: TCP probes of fixed targets grouped by
// role and of the connect's server endpoints, three attempts 2, 8 and 18 s
// apart, the verdict, and what a failed last attempt sets in motion.
#include "core/async_tasks.h"
#include "core/signal_wait.h"
#include "core/clock.h"
#include "services/diagnostic_log_service.h"
#include "services/diagnostic_upload_service.h"
#include "services/routing_service.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

// While this is empty the scaled default limit applies; each probe reads it anew when it starts.
VpnService::WatchdogLimitForTesting g_readinessProbeLimitForTesting;

DiagnosticLogService &readinessLog() { return DiagnosticLogService::instance(); }

std::optional<VpnService::ReadinessTargetOverride> &readinessOverride()
{
    static std::optional<VpnService::ReadinessTargetOverride> slot;
    return slot;
}

// A missing preset is written as null rather than left out, so the key is present in each
// readiness event that uses it.
Json readinessPresetId(const std::optional<RoutingPreset> &preset)
{
    return preset ? Json(preset->id.toStdString()) : Json(nullptr);
}

Json readinessServerTag(const std::optional<VpnServer> &server)
{
    return server ? Json(server->serverTag.toStdString()) : Json(nullptr);
}

Json readinessResultsJson(const QList<VpnService::_ReadinessProbeResult> &results)
{
    Json list = Json::array();
    for (const auto &result : results)
        list.push_back(result.toJson());
    return list;
}

// The keys that open the lines of a sequence's attempt and of its recovery.
Json readinessRunData(const QString &source, qint64 generation, std::optional<int> attempt, qint64 elapsedMs,
                      const std::optional<VpnServer> &server, const std::optional<RoutingPreset> &preset,
                      ConnectionMode mode)
{
    Json data = Json::object();
    data["platform"] = "windows";
    data["source"] = source.toStdString();
    data["generation"] = generation;
    // The recovery passes no attempt, since it speaks for the whole sequence; its events then lack
    // the key.
    if (attempt)
        data["attempt"] = *attempt;
    data["elapsedMs"] = elapsedMs;
    data["serverTag"] = readinessServerTag(server);
    data["preset"] = readinessPresetId(preset);
    data["mode"] = connectionModeName(mode).toStdString();
    return data;
}

// Resumes its awaiter on any of a socket's events, or at the deadline.
class SocketWake {
public:
    explicit SocketWake(QTcpSocket &socket)
    {
        // A zero-length single shot turns a socket event into a timeout on a later turn of the
        // event loop, and several events before that turn merge into one. Because the timer cannot
        // fire until the loop runs, an event is not lost between a caller's state check and
        // next(), as long as the caller awaits nothing else in between.
        _wake.setSingleShot(true);
        const auto poke = [this] { _wake.start(0); };
        QObject::connect(&socket, &QAbstractSocket::stateChanged, &_wake, poke);
        QObject::connect(&socket, &QIODevice::readyRead, &_wake, poke);
        QObject::connect(&socket, &QAbstractSocket::errorOccurred, &_wake, poke);
    }

    // Waits for the next event, at most `left`.
    QCoro::Task<> next(std::chrono::milliseconds left)
    {
        // It returns in the same way for an event and for the deadline, so the caller has to check
        // the socket and the remaining time again.
        co_await waitForSignal(&_wake, &QTimer::timeout, left);
    }

private:
    QTimer _wake;
};

QString socketErrorText(const QTcpSocket &socket, const QString &fallback)
{
    // UnknownSocketError is also what a socket reports when no error has been set, as after a
    // plain timeout, so the caller's own text is used then.
    return socket.error() == QAbstractSocket::UnknownSocketError ? fallback : socket.errorString();
}

const QSet<QString> &controlRoles()
{
    static const QSet<QString> roles{QStringLiteral("api-control")};
    return roles;
}
const QSet<QString> &directRoles()
{
    // "media-direct" is in none of the role sets: those targets are probed and logged in tun mode,
    // but their result does not influence the verdict.
    static const QSet<QString> roles{QStringLiteral("ru-direct"), QStringLiteral("marketplace-direct"),
                                     QStringLiteral("steam-direct")};
    return roles;
}
const QSet<QString> &proxyRoles()
{
    static const QSet<QString> roles{QStringLiteral("proxy-route")};
    return roles;
}
const QSet<QString> &proxyAiRoles()
{
    static const QSet<QString> roles{QStringLiteral("proxy-ai")};
    return roles;
}
const QSet<QString> &serverRoles()
{
    static const QSet<QString> roles{QStringLiteral("server-endpoint")};
    return roles;
}

} // namespace

Json VpnService::_ReadinessProbeResult::toJson() const
{
    // The result extends the target's own object, so role, host and port sit beside ok and ms in
    // one flat record, which _endpointRecordKey is later given.
    Json json = target.toJson();
    json["ok"] = ok;
    json["ms"] = ms;
    if (error)
        json["error"] = error->toStdString();
    return json;
}

void VpnService::setReadinessTargetOverrideForTesting(std::optional<ReadinessTargetOverride> targets)
{
    readinessOverride() = std::move(targets);
}

// In tun mode the sockets connect straight to the named hosts. In the other modes the proxy roles
// connect to the local mixed inbound and ask it for a tunnel to the host, so they test the proxy
// itself.
QList<VpnService::_ReadinessProbeTarget> VpnService::_readinessTargetsForMode(ConnectionMode mode, int mixedInboundPort)
{
    const VpnDeployment &deployment = VpnDeployment::current();
    const auto &override = readinessOverride();
    const int apiPort = override ? override->apiPort : deployment.readinessApiPort;
    const int webPort = override ? override->webPort : deployment.readinessWebPort;
    // An overridden host replaces each named host, so all plain targets and all tunnel
    // destinations then share one name and differ in role and port.
    const auto host = [&override](const QString &name) { return override && override->host ? *override->host : name; };
    // A list that is too short gives an empty name instead of a read past its end; the target is
    // still added, so the number of targets stays the same.
    const auto at = [](const QStringList &hosts, qsizetype index) { return index < hosts.size() ? hosts[index] : QString(); };

    QList<_ReadinessProbeTarget> targets;
    const auto plain = [&](const char *role, const QString &name, int port) {
        _ReadinessProbeTarget target;
        target.role = QLatin1String(role);
        target.host = host(name);
        target.port = port;
        targets << target;
    };
    // Here host and port say where the socket connects, while connectHost and connectPort say what
    // the CONNECT request asks for. Having connectHost set is what makes the probe send that
    // request.
    const auto viaInbound = [&](const char *role, const QString &name) {
        _ReadinessProbeTarget target;
        target.role = QLatin1String(role);
        target.host = QStringLiteral("127.0.0.1");
        target.port = mixedInboundPort;
        target.connectHost = host(name);
        target.connectPort = webPort;
        targets << target;
    };

    plain("api-control", deployment.apiHost, apiPort);
    plain("ru-direct", deployment.readinessPortalHost, webPort);
    // Outside tun mode the set ends at five targets. The marketplace, media and steam hosts are
    // probed in tun mode alone.
    if (mode != ConnectionMode::tun) {
        viaInbound("proxy-route", deployment.readinessChatHost);
        viaInbound("proxy-ai", at(deployment.readinessAiHosts, 0));
        viaInbound("proxy-ai", at(deployment.readinessAiHosts, 1));
        return targets;
    }
    for (const QString &name : deployment.readinessMarketplaceHosts)
        plain("marketplace-direct", name, webPort);
    for (const QString &name : deployment.readinessMediaHosts)
        plain("media-direct", name, webPort);
    for (const QString &name : deployment.readinessSteamHosts)
        plain("steam-direct", name, webPort);
    plain("proxy-route", deployment.readinessChatHost, webPort);
    plain("proxy-ai", at(deployment.readinessAiHosts, 0), webPort);
    plain("proxy-ai", at(deployment.readinessAiHosts, 1), webPort);
    return targets;
}

// --- One probe -------------------------------------------------------------------

void VpnService::setReadinessProbeLimitForTesting(WatchdogLimitForTesting limit)
{
    g_readinessProbeLimitForTesting = std::move(limit);
}

// Works in two phases, the TCP connect and, for inbound targets, the CONNECT reply. Each phase has
// the full limit to itself, so one probe can last about twice the limit. The target is taken by
// value because the coroutine goes on after the caller's expression has ended.
QCoro::Task<VpnService::_ReadinessProbeResult> VpnService::_probeReadinessTarget(_ReadinessProbeTarget target)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    _ReadinessProbeResult result;
    result.target = target;
    // Fills in the result and stops the time; the exits below call it before abort(), so neither
    // the error text nor the duration includes the teardown.
    const auto finish = [&result, &stopwatch](bool ok, std::optional<QString> error) {
        result.ok = ok;
        result.error = error ? std::optional<QString>(_shortDiagnosticError(*error)) : std::nullopt;
        result.ms = stopwatch.elapsed();
    };

    QTcpSocket socket;
    // The wake is connected before the connect begins, so no early event is missed. Being declared
    // after the socket, it is destroyed first, and its connections are gone when the socket
    // closes.
    SocketWake wake(socket);
    const auto scaledLimit = Clock::scaled(kReadinessProbeLimit);
    const auto limit = g_readinessProbeLimitForTesting ? g_readinessProbeLimitForTesting(scaledLimit) : scaledLimit;

    // The clamp keeps the narrowing from wrapping round to another port: 65979 would turn into
    // 443, but is held at 65535.
    socket.connectToHost(target.host, quint16(std::clamp(target.port, 0, 65535)));
    QElapsedTimer connectWait;
    connectWait.start();
    // Falling back to the unconnected state means the attempt has failed, which ends the wait
    // early. The remaining time is worked out anew after each wake, so repeated events do not
    // extend the limit: with 5000 ms and 1200 ms gone, the next wait is at most 3800 ms.
    while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
        const auto left = limit - std::chrono::milliseconds(connectWait.elapsed());
        if (left <= 0ms)
            break;
        co_await wake.next(left);
    }
    if (socket.state() != QAbstractSocket::ConnectedState) {
        finish(false, socketErrorText(socket, QStringLiteral("connect timed out")));
        socket.abort();
        co_return result;
    }
    // For a plain target an accepted TCP connection is the whole test; nothing is sent to the
    // host.
    if (!target.connectHost) {
        finish(true, std::nullopt);
        socket.abort();
        co_return result;
    }

    // For host example.com without a port the request line is "CONNECT example.com:443 HTTP/1.1",
    // and the Host header repeats the same authority.
    const QString authority = *target.connectHost + QLatin1Char(':') + QString::number(target.connectPort.value_or(443));
    const QByteArray request = "CONNECT " + authority.toUtf8() + " HTTP/1.1\r\nHost: " + authority.toUtf8()
                               + "\r\nProxy-Connection: keep-alive\r\n\r\n";
    socket.write(request);

    QElapsedTimer replyWait;
    replyWait.start();
    while (socket.bytesAvailable() == 0 && socket.state() == QAbstractSocket::ConnectedState) {
        const auto left = limit - std::chrono::milliseconds(replyWait.elapsed());
        if (left <= 0ms)
            break;
        co_await wake.next(left);
    }
    // Read whatever the state is, because a peer may answer and close at once; its reply is still
    // judged.
    const QByteArray chunk = socket.readAll();
    if (chunk.isEmpty()) {
        // With no bytes, a socket that is still connected means the time ran out, and any other
        // state means the peer ended the connection.
        const bool timedOut = socket.state() == QAbstractSocket::ConnectedState;
        finish(false, timedOut ? QStringLiteral("proxy reply timed out")
                               : socketErrorText(socket, QStringLiteral("connection closed before a reply")));
        socket.abort();
        co_return result;
    }
    // Stateless decoding reports a character cut off at the end of the chunk as an error instead
    // of holding it back for a next chunk, which is not read here.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(chunk);
    if (decoder.hasError()) {
        finish(false, QStringLiteral("invalid UTF-8 in the proxy reply"));
        socket.abort();
        co_return result;
    }
    // Only the first line counts. If the chunk holds no line end, all of it is taken as the status
    // line.
    const qsizetype lineEnd = text.indexOf(QStringLiteral("\r\n"));
    const QString line = (lineEnd < 0 ? text : text.left(lineEnd)).trimmed();
    // "HTTP/1.1 200 Connection established" passes. "HTTP/1.1 407 Denied" fails with the error
    // "connect:HTTP/1.1 407 Denied", so the log shows the proxy's own answer.
    static const QRegularExpression established(QStringLiteral("^HTTP/\\d(?:\\.\\d)?\\s+200\\b"));
    if (established.match(line).hasMatch())
        finish(true, std::nullopt);
    else
        finish(false, QStringLiteral("connect:") + line);
    socket.abort();
    co_return result;
}

QCoro::Task<QList<VpnService::_ReadinessProbeResult>>
VpnService::_probeReadinessTargets(QList<_ReadinessProbeTarget> targets)
{
    // The tasks start at once; awaiting them in order keeps the target order.
    std::vector<QCoro::Task<_ReadinessProbeResult>> probes;
    probes.reserve(size_t(targets.size()));
    for (const _ReadinessProbeTarget &target : targets)
        probes.push_back(_probeReadinessTarget(target));
    QList<_ReadinessProbeResult> results;
    results.reserve(targets.size());
    for (auto &probe : probes) {
        // The probes overlap, so the batch takes about as long as its slowest probe and not the
        // sum of them all.
        _ReadinessProbeResult result = co_await std::move(probe);
        results << result;
    }
    co_return results;
}

// --- Verdict ---------------------------------------------------------------------

bool VpnService::_roleReachable(const QList<_ReadinessProbeResult> &results, const QSet<QString> &roles)
{
    // One success is enough for a whole set of roles: of the two "proxy-ai" targets, either may
    // fail.
    return std::any_of(results.cbegin(), results.cend(),
                       [&roles](const _ReadinessProbeResult &result) { return result.ok && roles.contains(result.target.role); });
}

// Tells whether a role was probed at all, which sets a failed server endpoint apart from a connect
// that had none to probe.
bool VpnService::_roleExpected(const QList<_ReadinessProbeResult> &results, const QSet<QString> &roles)
{
    return std::any_of(results.cbegin(), results.cend(),
                       [&roles](const _ReadinessProbeResult &result) { return roles.contains(result.target.role); });
}

bool VpnService::_isReadinessReady(const QList<_ReadinessProbeResult> &results, ConnectionMode mode,
                                   const std::optional<RoutingPreset> &preset)
{
    Q_UNUSED(preset);
    // A connect without server endpoint targets passes this part; once there are such targets, at
    // least one has to answer.
    const bool serverHolds = _roleReachable(results, serverRoles()) || !_roleExpected(results, serverRoles());
    const bool common = _roleReachable(results, controlRoles()) && _roleReachable(results, proxyRoles())
                        && _roleReachable(results, proxyAiRoles()) && serverHolds;
    // Tun mode also needs one direct host to answer. In the other modes "ru-direct" is probed and
    // logged, but its failure does not make the connection unready.
    if (mode == ConnectionMode::tun)
        return common && _roleReachable(results, directRoles());
    return common;
}

// Built from the same role checks as the verdict, so the logged map shows which part of it failed.
Json VpnService::_readinessReachability(const QList<_ReadinessProbeResult> &results, ConnectionMode mode)
{
    Json map = Json::object();
    map["control"] = _roleReachable(results, controlRoles());
    map["direct"] = _roleReachable(results, directRoles());
    map["proxy"] = _roleReachable(results, proxyRoles());
    map["proxyAi"] = _roleReachable(results, proxyAiRoles());
    map["serverEndpoint"] = _roleReachable(results, serverRoles());
    map["serverEndpointExpected"] = _roleExpected(results, serverRoles());
    map["tunMode"] = mode == ConnectionMode::tun;
    return map;
}

QString VpnService::_readinessTechnicalText(qint64 generation, ConnectionMode mode, const Json &reachability)
{
    QStringList pairs;
    for (auto it = reachability.begin(); it != reachability.end(); ++it)
        pairs << QString::fromStdString(it.key()) + QStringLiteral(": ")
                     + (it.value().is_boolean() ? QLatin1String(it.value().get<bool>() ? "true" : "false")
                                                : QString::fromStdString(it.value().dump()));
    // Mode and pairs are passed in one arg() call, which replaces both in a single pass, so a
    // percent sign in the mode cannot be taken for a placeholder. The pairs read like "control:
    // true, direct: false".
    return QStringLiteral("readiness_unready generation=%1 mode=%2 reachability={%3}")
        .arg(generation)
        .arg(connectionModeName(mode), pairs.join(QStringLiteral(", ")));
}

// --- The sequence ----------------------------------------------------------------

void VpnService::_startReadinessProbeSequence(const QString &source)
{
    // Raising the generation is what retires an earlier sequence: it compares its own number after
    // its next sleep and stops. This happens even when probing is switched off.
    const qint64 generation = ++_readinessGeneration;
    const qint64 startMicros = Clock::nowMicros();
    // Server, preset, mode and targets are captured once, so that all three attempts and their log
    // lines describe the connect that started them, even if the service's fields change meanwhile.
    const std::optional<VpnServer> server = _lastServer;
    const std::optional<RoutingPreset> preset = lastRequestedPreset;
    const ConnectionMode mode = lastRequestedMode.value_or(RoutingService::activeModeNotifier().value());
    const int mixedPort = _windowsBackend ? _windowsBackend->mixedInboundPort() : VpnDeployment::current().mixedInboundPort;
    const QList<_ReadinessProbeTarget> targets = _readinessTargetsForMode(mode, mixedPort) + _readinessEndpointTargets;

    Json list = Json::array();
    for (const _ReadinessProbeTarget &target : targets)
        list.push_back(target.toJson());
    Json data = Json::object();
    data["platform"] = "windows";
    data["source"] = source.toStdString();
    data["generation"] = generation;
    data["serverTag"] = readinessServerTag(server);
    data["preset"] = readinessPresetId(preset);
    data["mode"] = connectionModeName(mode).toStdString();
    data["attempts"] = 3;
    data["targets"] = list;
    readinessLog().log(QStringLiteral("vpn.readiness.sequence_started"), data);
    // Checked after the log call, so the started event with its targets is recorded even when no
    // probe will follow.
    if (!readinessProbingEnabled)
        return;
    detachLogged(_runReadinessProbeSequence(generation, mode, preset, server, source, startMicros, targets),
                 "vpn.readiness.sequence");
}

// All parameters are copies, because the coroutine runs detached long after the starting method
// has returned.
QCoro::Task<> VpnService::_runReadinessProbeSequence(qint64 generation, ConnectionMode mode,
                                                     std::optional<RoutingPreset> preset,
                                                     std::optional<VpnServer> server, QString source,
                                                     qint64 startMicros, QList<_ReadinessProbeTarget> targets)
{
    // Each wait begins after the previous attempt has ended. Leaving out the probing time, the
    // attempts start about 2, 10 and 28 seconds into the sequence.
    static constexpr std::chrono::milliseconds kDelays[] = {2000ms, 8000ms, 18000ms};
    QPointer<VpnService> self(this);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The service may be destroyed during the sleep, so the guarded pointer is checked before
        // any member is used. The same check follows the probes below.
        if (!co_await Clock::sleep(kDelays[attempt - 1], this) || !self)
            co_return;
        if (_currentStatus != VpnStatus::connected || _readinessGeneration != generation) {
            Json data = Json::object();
            data["platform"] = "windows";
            data["source"] = source.toStdString();
            data["generation"] = generation;
            data["attempt"] = attempt;
            data["status"] = vpnStatusName(_currentStatus).toStdString();
            readinessLog().log(QStringLiteral("vpn.readiness.canceled"), data);
            co_return;
        }

        const QList<_ReadinessProbeResult> results = co_await _probeReadinessTargets(targets);
        if (!self)
            co_return;
        const bool ready = _isReadinessReady(results, mode, preset);
        const Json reachability = _readinessReachability(results, mode);
        // Microseconds to milliseconds, counted from the start of the sequence and so including
        // the waits: 2350000 becomes 2350.
        const qint64 elapsedMs = (Clock::nowMicros() - startMicros) / 1000;
        Json data = readinessRunData(source, generation, attempt, elapsedMs, server, preset, mode);
        data["ready"] = ready;
        data["reachability"] = reachability;
        data["targets"] = readinessResultsJson(results);
        readinessLog().log(ready ? QStringLiteral("vpn.readiness.ready") : QStringLiteral("vpn.readiness.not_ready"),
                           data);

        if (ready) {
            _noteReadinessEndpointRecovery(results);
            // Success gives back the full budget of recoveries, so the limit applies to sequences
            // that fail one after another.
            _readinessRecoveryAttempts = 0;
            if (auto *uploads = DiagnosticUploadService::find())
                detachLogged(uploads->flushPendingUploadsAfterReadiness(), "vpn.readiness.flush_uploads");
            co_return;
        }
        // The first two failures are only logged, as traffic may still come up. After the third, a
        // connection that is no longer up needs no recovery, and the loop simply ends.
        if (attempt < 3 || _currentStatus != VpnStatus::connected)
            continue;

        Json upload = Json::object();
        // Takes over each key of the log entry except the attempt number.
        for (const char *key : {"platform", "source", "generation", "elapsedMs", "serverTag", "preset", "mode", "ready",
                                "reachability", "targets"})
            upload[key] = data[key];
        _uploadAuto(QStringLiteral("connect_accepted_but_network_unready"), upload, 2200);
        // The upload above is made in any case, but recovery is held back when a newer sequence
        // has taken over, a reconnect is already running or the budget is used up.
        if (_readinessGeneration == generation && !_autoReconnectInProgress
            && _readinessRecoveryAttempts < kMaxReadinessRecoveryAttempts) {
            co_await _handleReadinessFailure(elapsedMs, generation, mode, preset, reachability, results, server, source);
        }
    }
}

QCoro::Task<> VpnService::_handleReadinessFailure(qint64 elapsedMs, qint64 generation, ConnectionMode mode,
                                                  std::optional<RoutingPreset> preset, Json reachability,
                                                  QList<_ReadinessProbeResult> results,
                                                  std::optional<VpnServer> server, QString source)
{
    // Counted before anything else, so the reconnect set off below already finds this recovery
    // charged to the budget.
    const qint64 attempt = ++_readinessRecoveryAttempts;
    Json data = readinessRunData(source, generation, std::nullopt, elapsedMs, server, preset, mode);
    data["recoveryAttempt"] = attempt;
    data["maxRecoveryAttempts"] = kMaxReadinessRecoveryAttempts;
    data["reachability"] = reachability;
    readinessLog().log(QStringLiteral("vpn.readiness.recovery.start"), data);

    setDiagnostic(std::make_shared<const VpnDiagnostic>(
        VpnDiagnosticKind::backendStart, QStringLiteral("Connection is not ready"),
        QStringLiteral("The engine accepted start, but traffic did not become ready."),
        QStringLiteral("Velinor will reconnect automatically."),
        _readinessTechnicalText(generation, mode, reachability)));
    // The evidence is recorded before the reconnect is scheduled, so an endpoint that reaches the
    // threshold now is already in the quarantine by then.
    _noteReadinessEndpointFailures(generation, preset, results, server);
    _syncBackendAcceptedStatus(VpnStatus::error, QStringLiteral("readiness_unready"));

    QStringList failed;
    for (const _ReadinessProbeResult &result : results) {
        if (failed.size() >= 6)
            break;
        if (!result.ok)
            failed << result.target.role + QLatin1Char(':') + result.target.host;
    }
    _scheduleAutoReconnect(QStringLiteral("readiness_unready"), failed);
    co_return;
}

// --- Evidence against server endpoints -----------------------------------------

QStringList VpnService::_failedReadinessEndpointKeysFromRecords(const QList<Json> &records)
{
    QStringList keys;
    for (const Json &record : records) {
        // The object test has to come first, because value() throws on a JSON value that is not an
        // object.
        if (!record.is_object() || record.value("role", Json()) != Json("server-endpoint"))
            continue;
        // Only a literal true counts as success; a record without "ok" is treated as failed.
        if (record.value("ok", Json()) == Json(true))
            continue;
        const std::optional<QString> key = _endpointRecordKey(record);
        if (key && !keys.contains(*key))
            keys << *key;
    }
    return keys;
}

void VpnService::_noteReadinessEndpointFailures(qint64 generation, const std::optional<RoutingPreset> &preset,
                                                const QList<_ReadinessProbeResult> &results,
                                                const std::optional<VpnServer> &server)
{
    // Evidence is gathered only for connects whose server carries this one tag; failures under
    // other tags leave the quarantine untouched.
    if (!server || server->serverTag != QLatin1String(VpnServer::kTagMobileRescue))
        return;
    QList<Json> records;
    for (const _ReadinessProbeResult &result : results)
        records << result.toJson();
    const QStringList keys = _failedReadinessEndpointKeysFromRecords(records);
    if (keys.isEmpty())
        return;
    const qint64 now = Clock::nowMicros();
    const qint64 expiry = now + kRuntimeQuarantineMicros;
    // The generation makes the id differ from one sequence to the next, for example
    // "readiness:windows:7", while all keys of one sequence share it.
    const QString connectionId = QStringLiteral("readiness:windows:") + QString::number(generation);
    QStringList degraded;
    QStringList pending;
    for (const QString &key : keys) {
        const _ProxyEndpointFailureSample sample = _recordProxyEndpointFailureEvidence(
            key, now, connectionId, _ProxyEndpointFailureEvidenceSource::readiness);
        // A sample that was not counted puts its key in neither list, so it cannot start or renew
        // a quarantine.
        if (!sample.counted)
            continue;
        if (sample.count >= kQuarantineThreshold) {
            _setDegradedProxyEndpoint(key, expiry);
            degraded << key;
        } else {
            pending << key;
        }
    }
    // One write after the loop covers all new entries, since the persist stores the whole list.
    if (!degraded.isEmpty())
        detachLogged(_persistDegradedProxyEndpoints(), "vpn.endpoint.degraded.persist");
    Json data = Json::object();
    data["platform"] = "windows";
    data["generation"] = generation;
    data["serverTag"] = server->serverTag.toStdString();
    data["preset"] = readinessPresetId(preset);
    Json degradedList = Json::array();
    for (const QString &key : degraded)
        degradedList.push_back(key.toStdString());
    Json pendingList = Json::array();
    for (const QString &key : pending)
        pendingList.push_back(key.toStdString());
    data["endpoints"] = degradedList;
    data["pending"] = pendingList;
    data["threshold"] = kQuarantineThreshold;
    data["expiresAt"] = Clock::isoLocal(expiry).toStdString();
    // The event is logged even when no sample counted; both lists are then empty and the pending
    // name is used.
    readinessLog().log(degraded.isEmpty() ? QStringLiteral("vpn.readiness.endpoint_degrade_pending")
                                          : QStringLiteral("vpn.readiness.endpoint_degraded"),
                       data);
}

// Clears earlier readiness evidence for server endpoints that answered, so that old failures do
// not add up with later ones towards the threshold.
void VpnService::_noteReadinessEndpointRecovery(const QList<_ReadinessProbeResult> &results)
{
    QStringList recovered;
    for (const _ReadinessProbeResult &result : results) {
        if (!result.ok || result.target.role != QLatin1String("server-endpoint"))
            continue;
        const QString key = result.target.host.toLower() + QLatin1Char(':') + QString::number(result.target.port);
        // A successful probe does not shorten a quarantine: an endpoint in the list stays there
        // until its expiry. The list is read without pruning, so an expired entry still counts
        // here until it is removed.
        const bool quarantined = std::any_of(_degradedProxyEndpoints.cbegin(), _degradedProxyEndpoints.cend(),
                                             [&key](const auto &entry) { return entry.first == key; });
        if (quarantined)
            continue;
        const auto evidence = _proxyEndpointFailureEvidence.constFind(key);
        // The end test must precede the use of the iterator. Evidence for which isReadinessOnly()
        // is false is kept, as a good probe here does not cancel it.
        if (evidence == _proxyEndpointFailureEvidence.cend() || !evidence->isReadinessOnly())
            continue;
        _proxyEndpointFailureEvidence.remove(key);
        if (!recovered.contains(key))
            recovered << key;
    }
    if (recovered.isEmpty())
        return;
    detachLogged(_persistDegradedProxyEndpoints(), "vpn.endpoint.degraded.persist");
    Json data = Json::object();
    data["platform"] = "windows";
    Json list = Json::array();
    for (const QString &key : recovered)
        list.push_back(key.toStdString());
    data["endpoints"] = list;
    readinessLog().log(QStringLiteral("vpn.endpoint.recovered"), data);
}
