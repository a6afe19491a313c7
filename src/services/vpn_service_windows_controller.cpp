// The engine's local controller: readiness, traffic polling, the endpoint in
// use, proxy delays and direct game connections. Every request goes straight
// to 127.0.0.1 with its own short limits and is never retried.
#include "services/vpn_service_windows.h"

#include "core/signal_wait.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/sing_box_engine.h"
#include "services/diagnostic_log_service.h"
#include "services/http_client.h"
#include "services/vpn_deployment.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>
#include <cmath>
#include <stdexcept>

namespace {
using namespace std::chrono_literals;

// _pollTraffic adds each rate to the totals unscaled, so one successful poll stands for one second
// of traffic.
constexpr auto kPollPeriod = 1s;
// The poll asks for a refresh each second: one made at 0 ms blocks the tick at 1000 ms, and a tick
// at 2000 ms passes.
constexpr qint64 kEndpointRefreshMs = 2000;
constexpr qint64 kEndpointRepeatMs = 30000;
constexpr qint64 kReuseRatesMs = 3000;
constexpr qint64 kFailureLogEveryMs = 20000;
// Delays below this are treated as not measured and become -1: 34 is rejected, 35 is kept.
constexpr int kMinimumDelayMs = 35;

VpnServiceWindows::ControllerLimitForTesting g_controllerLimitForTesting;

const QStringList &gameExecutables()
{
    // Entries must be lower case and without a folder, because _isGameProcessPath compares them
    // with the last segment of a lower-cased path.
    static const QStringList names{
        QStringLiteral("cs2.exe"), QStringLiteral("csgo.exe"), QStringLiteral("dota2.exe"), QStringLiteral("hl2.exe"),
        QStringLiteral("stalcraft.exe"), QStringLiteral("stalcraft_launcher.exe"), QStringLiteral("exbo.exe"),
        QStringLiteral("exbo_launcher.exe"), QStringLiteral("heroesoldenera.exe"),
        QStringLiteral("fortniteclient-win64-shipping.exe"), QStringLiteral("r5apex.exe"), QStringLiteral("overwatch.exe"),
        QStringLiteral("escapefromtarkov.exe"), QStringLiteral("valorant-win64-shipping.exe"),
        QStringLiteral("league of legends.exe"), QStringLiteral("leagueclient.exe"),
        QStringLiteral("riotclientservices.exe"), QStringLiteral("javaw.exe"), QStringLiteral("robloxplayerbeta.exe"),
        QStringLiteral("genshinimpact.exe"), QStringLiteral("zenlesszonezero.exe"), QStringLiteral("starrail.exe")};
    return names;
}

// A member by its name, or by the capitalised name when that one is absent
// (or null, with `nullCountsAsAbsent`).
const Json *member(const Json &object, const char *name, const char *capitalised, bool nullCountsAsAbsent = false)
{
    // The returned pointer refers into `object`, which must outlive it. Anything that is not an
    // object gives null, so callers need not check the type first.
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(name);
    if (found != object.end() && !(nullCountsAsAbsent && found->is_null()))
        return &*found;
    const auto other = object.find(capitalised);
    return other != object.end() ? &*other : nullptr;
}

// A non-blank string, trimmed.
std::optional<QString> nonBlankText(const Json *value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value->get<std::string>()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QString shortError(const QString &text) { return SingBoxOutput::_shortDiagnosticError(text); }

// A reply body as JSON; std::runtime_error when it is not.
Json decodeBody(const QByteArray &body)
{
    const std::optional<Json> value = json::parse(body);
    if (!value)
        throw std::runtime_error("controller reply is not JSON");
    return *value;
}

} // namespace

void VpnServiceWindows::setControllerLimitForTesting(ControllerLimitForTesting limit)
{
    g_controllerLimitForTesting = std::move(limit);
}

std::chrono::milliseconds VpnServiceWindows::controllerLimit(std::chrono::milliseconds limit)
{
    return g_controllerLimitForTesting ? g_controllerLimitForTesting(limit) : limit;
}

// Port and secret are read when the client is built, so each request makes its own client and
// picks up the current values. Receive and total limits are set per request.
std::unique_ptr<HttpClient> VpnServiceWindows::_localApiClient(std::chrono::milliseconds connectTimeout) const
{
    HttpClientSettings settings;
    settings.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_controllerPort));
    settings.connectTimeout = controllerLimit(connectTimeout);
    if (!_controllerSecret.isEmpty())
        settings.defaultHeaders.append({QByteArrayLiteral("Authorization"), "Bearer " + _controllerSecret.toUtf8()});
    // HttpClient never uses a proxy: the system proxy may be our own engine.
    return std::make_unique<HttpClient>(std::move(settings));
}

// ---- Readiness ----

QCoro::Task<VpnServiceWindows::_ControllerProbe> VpnServiceWindows::_isLocalControllerHttpReady()
{
    // Asks /configs only to learn whether something answers HTTP on the port. Members are read
    // before the wait and not touched after it.
    _ControllerProbe probe;
    const auto client = _localApiClient(350ms);
    HttpRequestOptions options;
    options.path = QStringLiteral("/configs");
    options.receiveTimeout = controllerLimit(450ms);
    // The body is drained within 250 ms after the head.
    options.totalTimeout = controllerLimit(350ms + 450ms + 250ms);
    options.decodeBody = false;
    int status = 0;
    try {
        status = (co_await client->request(std::move(options))).statusCode;
    } catch (const HttpClientError &error) {
        if (!error.statusCode()) {
            probe.error = shortError(QString::fromUtf8(error.what()));
            co_return probe;
        }
        status = *error.statusCode();
    } catch (const std::exception &) {
        probe.error = shortError(exceptionText(std::current_exception()));
        co_return probe;
    }
    // A 401 or 404 still proves that the HTTP server is up, so 4xx counts as ready, while 503 does
    // not and leaves the error status=503.
    probe.ready = status >= 200 && status <= 499;
    if (!probe.ready)
        probe.error = QStringLiteral("status=") + QString::number(status);
    co_return probe;
}

QCoro::Task<VpnServiceWindows::_ControllerProbe> VpnServiceWindows::_isLocalControllerTcpReady()
{
    _ControllerProbe probe;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(_controllerPort));
    // Until connected or refused, at most 500 ms.
    const auto limit = Clock::scaled(controllerLimit(500ms));
    QElapsedTimer waited;
    waited.start();
    // stateChanged also fires for steps in between, so the loop looks at the state again after
    // each signal. UnconnectedState here means that the attempt has failed.
    while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
        // Each wait gets only what is left of the limit: with 500 ms allowed and 120 ms gone, the
        // next one lasts at most 380 ms.
        const auto left = limit - std::chrono::milliseconds(waited.elapsed());
        if (left <= 0ms)
            break;
        co_await waitForSignal(&socket, &QAbstractSocket::stateChanged, left);
    }
    probe.ready = socket.state() == QAbstractSocket::ConnectedState;
    // UnknownSocketError is what a Qt socket holds before any error, so here it means that the
    // time ran out with the attempt still open.
    if (!probe.ready)
        probe.error = shortError(socket.error() == QAbstractSocket::UnknownSocketError ? QStringLiteral("connect timed out")
                                                                                       : socket.errorString());
    socket.abort();
    co_return probe;
}

// HTTP is tried first, and TCP only when it fails. A TCP success reports ready but keeps the HTTP
// error in probeError, so a set probeError does not by itself mean that the controller is not
// ready.
QCoro::Task<VpnServiceWindows::_ControllerReadiness> VpnServiceWindows::_localControllerReadiness()
{
    QPointer<VpnServiceWindows> self(this);
    const _ControllerProbe http = co_await _isLocalControllerHttpReady();
    _ControllerReadiness readiness;
    readiness.probeError = http.error;
    if (http.ready) {
        readiness.ready = true;
        readiness.method = QStringLiteral("http");
        co_return readiness;
    }
    // The TCP probe reads the controller port from this object, so it must not start once the
    // object is gone.
    if (!self)
        co_return readiness;
    const _ControllerProbe tcp = co_await _isLocalControllerTcpReady();
    if (tcp.ready) {
        readiness.ready = true;
        readiness.method = QStringLiteral("tcp");
    } else if (!readiness.probeError) {
        readiness.probeError = tcp.error;
    }
    co_return readiness;
}

// ---- Traffic ----

void VpnServiceWindows::_startStatsTimer()
{
    // Begins a new polling run with zeroed counters. The generation is raised before the refresh
    // starts, because the refresh remembers the current number and drops its answer if that has
    // changed since.
    _statsTimer.stop();
    ++_pollingGeneration;
    _totalUp = 0;
    _totalDown = 0;
    _lastUpBps = 0;
    _lastDownBps = 0;
    _lastSuccessfulPollMs.reset();
    _pollFailureCount = 0;
    detachLogged(_refreshActiveProxyEndpointFromController(true), "windows.active_endpoint.refresh");
    Clock::start(_statsTimer, kPollPeriod);
}

void VpnServiceWindows::_stopStatsTimer()
{
    // Stopping the timer does not end a request already under way. The raised generation makes
    // _pollTraffic and the endpoint refresh discard what they get afterwards.
    ++_pollingGeneration;
    _statsTimer.stop();
}

QCoro::Task<QString> VpnServiceWindows::_readTrafficChunk()
{
    // The controller keeps /traffic open and goes on sending, so the request has to end after the
    // first chunk instead of waiting for the body to finish.
    const auto client = _localApiClient(1000ms);
    HttpRequestOptions options;
    options.path = QStringLiteral("/traffic");
    options.sendTimeout = controllerLimit(1200ms);
    options.receiveTimeout = controllerLimit(1400ms);
    options.decodeBody = false;
    options.endAfterFirstChunk = true;
    // Shared between this frame and the callback, which is moved away with the options; both must
    // see the same value.
    auto first = std::make_shared<std::optional<QByteArray>>();
    options.onBodyChunk = [first](const QByteArray &chunk) {
        if (!*first)
            *first = chunk;
    };
    try {
        co_await client->request(std::move(options));
    } catch (const HttpClientError &error) {
        // The status is not examined: a failed reply's first chunk is read too.
        if (!error.response() || error.response()->body.isEmpty())
            throw;
        *first = error.response()->body;
    }
    if (!*first)
        throw std::runtime_error("traffic stream closed");
    co_return QString::fromUtf8(**first);
}

VpnServiceWindows::_TrafficPayload VpnServiceWindows::_parseTrafficPayload(const QString &chunk)
{
    // Takes the first line that is a JSON object, with or without a stream prefix: data:
    // {"up":120,"down":3400} loses its first five characters and gives 120 and 3400. Later lines
    // are ignored.
    std::optional<Json> payload;
    for (const QString &rawLine : chunk.split(QLatin1Char('\n'))) {
        QString line = rawLine.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("data:")))
            line = line.mid(5).trimmed();
        if (!line.startsWith(QLatin1Char('{')))
            continue;
        if (auto value = json::parse(line.toUtf8()); value && value->is_object()) {
            payload = std::move(value);
            break;
        }
    }
    if (!payload) {
        // A fallback for an object that does not start its line. The match runs to the first
        // closing brace and must contain "up", so x{"up":5,"down":7} is still read as 5 and 7.
        static const QRegularExpression embedded(QStringLiteral(R"(\{[^}]*"up"[^}]*\})"));
        const QRegularExpressionMatch match = embedded.match(chunk);
        if (match.hasMatch()) {
            if (auto value = json::parse(match.captured(0).toUtf8()); value && value->is_object())
                payload = std::move(value);
        }
    }
    if (!payload)
        throw std::runtime_error("bad traffic payload");
    // A missing key counts as 0, but a value that is not a number throws, which _pollTraffic
    // treats as a failed read.
    auto number = [&payload](const char *key) {
        const auto found = payload->find(key);
        if (found == payload->end())
            return 0.0;
        if (!found->is_number())
            throw std::runtime_error(std::string("traffic value \"") + key + "\" is not a number");
        return found->get<double>();
    };
    _TrafficPayload traffic;
    traffic.up = number("up");
    traffic.down = number("down");
    return traffic;
}

QCoro::Task<> VpnServiceWindows::_pollTraffic()
{
    // A read may take longer than the one-second tick. Ticks that come meanwhile are dropped
    // instead of opening more streams.
    if (_pollInFlight)
        co_return;
    _pollInFlight = true;
    // Remembered before the wait, so that a result from an earlier run does not enter the totals
    // that _startStatsTimer has zeroed.
    const qint64 generation = _pollingGeneration;
    QPointer<VpnServiceWindows> self(this);
    std::optional<_TrafficPayload> traffic;
    QString error;
    try {
        traffic = _parseTrafficPayload(co_await _readTrafficChunk());
    } catch (const std::exception &) {
        error = exceptionText(std::current_exception());
    }
    if (!self)
        co_return;
    if (generation == _pollingGeneration) {
        const qint64 now = Clock::elapsedMs();
        if (traffic) {
            _lastUpBps = traffic->up;
            _lastDownBps = traffic->down;
            _lastSuccessfulPollMs = now;
            _pollFailureCount = 0;
            // Only successful polls add to the totals, so they stand still through a gap even
            // while old rates are shown.
            _totalUp += traffic->up;
            _totalDown += traffic->down;
            Q_EMIT statsChanged(VpnStats{traffic->up, traffic->down, _totalUp, _totalDown});
        } else {
            ++_pollFailureCount;
            // Hides a short gap: with the last success at 10000 ms, a failure at 12900 ms repeats
            // the old rates and one at 13100 ms shows 0. Before the first success the rates are 0.
            const bool reuse = _lastSuccessfulPollMs && now - *_lastSuccessfulPollMs <= kReuseRatesMs;
            const double up = reuse ? _lastUpBps : 0;
            const double down = reuse ? _lastDownBps : 0;
            // A failure is logged at most once in 20 seconds, while failureCount goes on counting
            // those in between.
            if (!_lastPollFailureLogMs || now - *_lastPollFailureLogMs >= kFailureLogEveryMs) {
                Json data = Json::object();
                data["controllerPort"] = _controllerPort;
                data["failureCount"] = _pollFailureCount;
                data["reusedLastSnapshot"] = reuse;
                data["error"] = shortError(error).toStdString();
                DiagnosticLogService::instance().log(QStringLiteral("windows.stats.poll_failed"), data);
                _lastPollFailureLogMs = now;
            }
            Q_EMIT statsChanged(VpnStats{up, down, _totalUp, _totalDown});
        }
    }
    // Cleared for a stale generation too; otherwise the polls of a restarted timer would all
    // return at the guard above.
    _pollInFlight = false;
    if (generation == _pollingGeneration)
        detachLogged(_refreshActiveProxyEndpointFromController(false), "windows.active_endpoint.refresh");
}

// ---- The endpoint in use ----

std::optional<QString> VpnServiceWindows::_selectedProxyTagFromControllerJson(const Json &value)
{
    // Accepts two shapes: the selector itself, {"now":"de-1"}, and the whole list,
    // {"proxies":{"proxy":{"now":"de-1"}}}. A blank value at the top does not end the search.
    if (!value.is_object())
        return std::nullopt;
    if (auto now = nonBlankText(member(value, "now", "Now")))
        return now;
    const Json *proxies = member(value, "proxies", "Proxies");
    if (!proxies)
        return std::nullopt;
    const Json *proxy = member(*proxies, "proxy", "Proxy");
    if (!proxy || !proxy->is_object())
        return std::nullopt;
    return nonBlankText(member(*proxy, "now", "Now"));
}

QCoro::Task<std::optional<QString>> VpnServiceWindows::_readSelectedProxyTag()
{
    const auto client = _localApiClient(350ms);
    HttpRequestOptions options;
    options.path = QStringLiteral("/proxies/proxy");
    options.receiveTimeout = controllerLimit(550ms);
    options.totalTimeout = controllerLimit(350ms + 550ms + 650ms);
    options.decodeBody = false;
    try {
        const HttpResponse response = co_await client->request(std::move(options));
        const std::optional<Json> value = json::parse(response.body);
        co_return value ? _selectedProxyTagFromControllerJson(*value) : std::nullopt;
    } catch (...) {
        co_return std::nullopt;
    }
}

std::optional<QString> VpnServiceWindows::_activeProxyTag(const std::optional<QString> &selected) const
{
    // A tag counts only if an endpoint is known for it. With the keys proxy and de-1, a selection
    // of de-1 gives de-1, while us-9 or no selection gives proxy.
    if (selected) {
        const QString tag = selected->trimmed();
        if (_proxyEndpointByOutbound.contains(tag))
            return tag;
    }
    if (_proxyEndpointByOutbound.contains(QStringLiteral("proxy")))
        return QStringLiteral("proxy");
    return std::nullopt;
}

QCoro::Task<> VpnServiceWindows::_refreshActiveProxyEndpointFromController(bool force)
{
    if (_proxyEndpointByOutbound.isEmpty())
        co_return;
    const qint64 now = Clock::elapsedMs();
    if (!force && _lastEndpointRefreshMs && now - *_lastEndpointRefreshMs < kEndpointRefreshMs)
        co_return;
    // Set before the request, so a slow or failed read also holds back the next unforced refresh.
    _lastEndpointRefreshMs = now;
    QPointer<VpnServiceWindows> self(this);
    const qint64 polling = _pollingGeneration;
    const std::optional<QString> selected = co_await _readSelectedProxyTag();
    // Polling stopped or restarted meanwhile (disconnect, engine exit): the
    // answer is of an engine that is gone.
    if (!self || polling != _pollingGeneration)
        co_return;
    const std::optional<QString> tag = _activeProxyTag(selected);
    if (!tag)
        co_return;
    const QString endpoint = _proxyEndpointByOutbound.value(*tag);
    if (endpoint.isEmpty())
        co_return;
    _emitActiveEndpoint(VpnActiveEndpoint{*tag, endpoint, Clock::now()});
}

// Passing no endpoint clears the stored one and is always announced; after that the same endpoint
// counts as new again.
void VpnServiceWindows::_emitActiveEndpoint(const std::optional<VpnActiveEndpoint> &endpoint)
{
    // Tag and address must both match for a repeat to be dropped. Dropped repeats do not update
    // observedAt, so an endpoint that stays the same is announced again once 30 seconds have
    // passed since its last announcement.
    if (endpoint && _lastEmittedEndpoint && _lastEmittedEndpoint->tag == endpoint->tag
        && _lastEmittedEndpoint->activeEndpoint == endpoint->activeEndpoint
        && _lastEmittedEndpoint->observedAt.msecsTo(Clock::now()) < kEndpointRepeatMs)
        return;
    _lastEmittedEndpoint = endpoint;
    Q_EMIT activeEndpointChanged(endpoint);
    Json data = Json::object();
    if (!endpoint) {
        data["state"] = "cleared";
    } else if (const auto server = _serverAt ? _serverAt(*endpoint) : std::nullopt) {
        data["state"] = "confirmed";
        data["country"] = server->countryName().toStdString();
        data["transport"] = server->protocolChoiceName().toStdString();
    } else {
        data["state"] = "unknown_catalog_entry";
    }
    DiagnosticLogService::instance().log(QStringLiteral("windows.auto_route.observed"), data);
}

// ---- Delays ----

bool VpnServiceWindows::hasProxyOutbound(const QString &tag) const { return _proxyEndpointByOutbound.contains(tag); }

std::optional<int> VpnServiceWindows::_controllerDelayFromJson(const Json &value)
{
    const Json *delay = member(value, "delay", "Delay", true);
    if (!delay)
        return std::nullopt;
    if (delay->is_number()) {
        const double number = std::round(delay->get<double>());
        // Converting a double outside the range of int is undefined behaviour, so the size is
        // bounded just under the int maximum, and NaN and infinity are turned away.
        if (!std::isfinite(number) || std::fabs(number) > 2e9)
            return std::nullopt;
        return int(number);
    }
    if (delay->is_string()) {
        bool ok = false;
        // The whole text must be a decimal integer: " 57 " gives 57, while "57ms" and "57.5" give
        // no value.
        const int parsed = QString::fromStdString(delay->get<std::string>()).trimmed().toInt(&ok, 10);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

int VpnServiceWindows::_sanitizeControllerDelay(std::optional<int> delay)
{
    if (!delay || *delay < kMinimumDelayMs)
        return -1;
    return *delay;
}

QCoro::Task<int> VpnServiceWindows::_measureProxyDelay(QString outboundTag, QString host, int port, QString transport)
{
    // The parameters are taken by value because the coroutine may outlive the caller's arguments;
    // the two lambdas refer to the copies in its frame.
    auto data = [&outboundTag] {
        Json out = Json::object();
        out["outbound"] = outboundTag.toStdString();
        return out;
    };
    auto endpointFields = [&host, port, &transport](Json &out) {
        out["host"] = host.toStdString();
        out["port"] = port;
        out["transport"] = transport.toStdString();
    };
    const auto client = _localApiClient(900ms);
    HttpRequestOptions options;
    const QByteArray target = QUrl::toPercentEncoding(VpnDeployment::current().delayTestUrl);
    // The tag is encoded so that a slash or question mark in it stays within one path segment, and
    // the test address so that its own & does not split the query.
    options.path = QStringLiteral("/proxies/") + QString::fromLatin1(QUrl::toPercentEncoding(outboundTag))
        + QStringLiteral("/delay?url=") + QString::fromLatin1(target) + QStringLiteral("&timeout=9000");
    // The engine runs the test before it replies, so this limit is far longer than in the other
    // requests. The total below comes to 900 + 4500 + 1200 = 6600 ms.
    options.receiveTimeout = controllerLimit(4500ms);
    options.totalTimeout = controllerLimit(900ms + 4500ms + 1200ms);
    options.decodeBody = false;
    try {
        const HttpResponse response = co_await client->request(std::move(options));
        const std::optional<int> raw = _controllerDelayFromJson(decodeBody(response.body));
        const int delay = _sanitizeControllerDelay(raw);
        Json out = data();
        endpointFields(out);
        // Both values are logged: a reply of 12 gives rawDelayMs 12, delayMs -1 and rejected true.
        out["rawDelayMs"] = raw ? Json(*raw) : Json(nullptr);
        out["delayMs"] = delay;
        out["rejected"] = delay < 0;
        DiagnosticLogService::instance().log(QStringLiteral("windows.proxy_delay.result"), out);
        co_return delay;
    } catch (const HttpClientError &error) {
        if (error.kind() == HttpErrorKind::badResponse && error.statusCode()) {
            Json out = data();
            out["statusCode"] = *error.statusCode();
            endpointFields(out);
            DiagnosticLogService::instance().log(QStringLiteral("windows.proxy_delay.http_error"), out);
            co_return -1;
        }
        Json out = data();
        endpointFields(out);
        out["error"] = shortError(QString::fromUtf8(error.what())).toStdString();
        DiagnosticLogService::instance().log(QStringLiteral("windows.proxy_delay.failed"), out);
        co_return -1;
    } catch (const std::exception &) {
        Json out = data();
        endpointFields(out);
        out["error"] = shortError(exceptionText(std::current_exception())).toStdString();
        DiagnosticLogService::instance().log(QStringLiteral("windows.proxy_delay.failed"), out);
        co_return -1;
    }
}

QCoro::Task<int> VpnServiceWindows::measureProxyDelayForOutbound(QString tag, VpnServer server)
{
    if (!_process || !_process->isRunning() || _status != VpnStatus::connected)
        co_return -1;
    if (!hasProxyOutbound(tag)) {
        Json data = Json::object();
        data["outbound"] = tag.toStdString();
        data["tag"] = server.serverTag.toStdString();
        data["host"] = server.host ? Json(server.host->toStdString()) : Json(nullptr);
        data["port"] = server.port ? Json(*server.port) : Json(nullptr);
        data["transport"] = server.transport ? Json(server.transport->toStdString()) : Json(nullptr);
        data["endpointCount"] = _proxyEndpointByOutbound.size();
        DiagnosticLogService::instance().log(QStringLiteral("windows.proxy_delay.no_outbound"), data);
        co_return -1;
    }
    // The tag alone picks what is measured. Host, port and transport serve only the log, so
    // missing ones become empty text and 0.
    co_return co_await _measureProxyDelay(tag, server.host.value_or(QString()), server.port.value_or(0),
                                          server.transport.value_or(QString()));
}

QCoro::Task<int> VpnServiceWindows::measureActiveProxyDelay()
{
    if (!_process || !_process->isRunning() || _status != VpnStatus::connected)
        co_return -1;
    QPointer<VpnServiceWindows> self(this);
    // The refresh returns no value; its result is read from _lastEmittedEndpoint, which keeps its
    // earlier value when nothing new is announced.
    co_await _refreshActiveProxyEndpointFromController(true);
    if (!self || !_lastEmittedEndpoint)
        co_return -1;
    const VpnActiveEndpoint last = *_lastEmittedEndpoint;
    // The stored endpoint may be older than the current map, so it is used only if the map still
    // gives the same address for its tag.
    if (_proxyEndpointByOutbound.value(last.tag) != last.activeEndpoint)
        co_return -1;
    // The first group is greedy and so reaches to the last colon: [::1]:443 gives host [::1] and
    // port 443.
    static const QRegularExpression hostPort(QStringLiteral(R"(^(.+):(\d+)$)"));
    const QRegularExpressionMatch match = hostPort.match(last.activeEndpoint.trimmed());
    if (!match.hasMatch())
        co_return -1;
    const QString host = match.captured(1).trimmed();
    bool ok = false;
    const int port = match.captured(2).toInt(&ok);
    if (host.isEmpty() || !ok || port <= 0)
        co_return -1;
    co_return co_await _measureProxyDelay(last.tag, host, port, QStringLiteral("active"));
}

// ---- Direct game connections ----

bool VpnServiceWindows::_isGameProcessPath(const QString &path)
{
    // Case and slashes are evened out first, so D:/Steam/steamapps/common/Game/Game.exe matches by
    // its folder, whatever the program is called. Other paths are judged by their last segment:
    // C:\Games\CS2.exe becomes cs2.exe, which is listed.
    QString text = path.trimmed().toLower();
    if (text.isEmpty() || text == QLatin1String("null"))
        return false;
    text.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (text.contains(QLatin1String("\\steamapps\\common\\")))
        return true;
    return gameExecutables().contains(text.section(QLatin1Char('\\'), -1));
}

bool VpnServiceWindows::_isDirectGameConnection(const Json &connection)
{
    if (!connection.is_object())
        return false;
    // The list may be an array or an object that holds the array in items. In any other form it
    // stays empty, and the connection does not count.
    QStringList chains;
    const Json *list = member(connection, "chains", "Chains");
    if (list && list->is_object())
        list = member(*list, "items", "Items");
    if (list && list->is_array()) {
        for (const Json &element : *list)
            chains << json::text(element).toLower();
    }
    // A connection counts when direct is in its chain and no tag begins with proxy: ["direct"]
    // passes, ["direct","proxy-2"] does not. Tags were lower-cased above.
    if (!chains.contains(QLatin1String("direct")))
        return false;
    for (const QString &tag : std::as_const(chains))
        if (tag.startsWith(QLatin1String("proxy")))
            return false;
    const Json *metadata = member(connection, "metadata", "Metadata");
    const Json *processPath = metadata && metadata->is_object() ? member(*metadata, "processPath", "ProcessPath") : nullptr;
    return processPath && _isGameProcessPath(json::text(*processPath));
}

QCoro::Task<bool> VpnServiceWindows::hasActiveDirectGameConnections()
{
    // Reads one snapshot and stops at the first match. A result of false also stands for a failed
    // request or an unreadable reply, so it does not prove that no such connection exists.
    const auto client = _localApiClient(450ms);
    HttpRequestOptions options;
    options.path = QStringLiteral("/connections");
    options.receiveTimeout = controllerLimit(700ms);
    options.totalTimeout = controllerLimit(450ms + 700ms + 900ms);
    options.decodeBody = false;
    try {
        const HttpResponse response = co_await client->request(std::move(options));
        const Json value = decodeBody(response.body);
        const Json *connections = member(value, "connections", "Connections");
        if (!connections || !connections->is_array())
            co_return false;
        for (const Json &connection : *connections)
            if (_isDirectGameConnection(connection))
                co_return true;
        co_return false;
    } catch (...) {
        co_return false;
    }
}
