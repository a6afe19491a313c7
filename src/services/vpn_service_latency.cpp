// Latency of catalogue servers: one delay with the reason of a failure,
// chosen by what runs, and the plain TCP ping with its suspicious values.
#include "core/clock.h"
#include "core/signal_wait.h"
#include "models/link_kinds.h"
#include "services/diagnostic_log_service.h"
#include "services/server_ping_attribution.h"
#include "services/vpn_deployment.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "services/whitelist_xhttp_vpn_service.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <exception>

namespace {

// Shared by the whole process, created on first use and empty until the test setter fills it.
// _isSuspiciousTcpPing reads it on each check that gets past the range test.
std::optional<QString> &pingHostCountedPublic()
{
    static std::optional<QString> host;
    return host;
}

// "serverTag", "host", "port", "transport" of a catalogue entry.
Json pingServerFields(const VpnServer &server)
{
    // A missing host, port or transport is written as null, so the log entry has the same keys for
    // every server.
    Json data = Json::object();
    data["serverTag"] = server.serverTag.toStdString();
    data["host"] = server.host ? Json(server.host->toStdString()) : Json(nullptr);
    data["port"] = server.port ? Json(*server.port) : Json(nullptr);
    data["transport"] = server.transport ? Json(server.transport->toStdString()) : Json(nullptr);
    return data;
}

void logPing(const char *event, const Json &data)
{
    DiagnosticLogService::instance().log(QLatin1String(event), data);
}

} // namespace

// Tries the routes in a fixed order: the white-list core, the engine's own outbound, a TCP ping
// when there is no subscription link, and last a probe of the share link. The first route that
// applies decides the result; its failure is not retried on a later one.
QCoro::Task<ServerPingMeasurement> VpnService::measureServerDelayWithAttribution(VpnServer server,
                                                                                 bool allowProbeFallback,
                                                                                 QString subLink)
{
    // The service may be destroyed while the coroutine is suspended; this pointer then turns null
    // and is checked before members are used again.
    const QPointer<VpnService> self(this);
    using Failure = ServerPingFailure;

    // The white-list core runs this server's connection.
    if (_whitelistXhttpActive && _currentStatus == VpnStatus::connected
        && server.serverTag == QLatin1String(VpnServer::kTagWhitelistXhttp)) {
        int delay = -1;
        bool failed = false;
        try {
            delay = co_await whitelistXhttpService->measureConnectedDelay();
        } catch (...) {
            failed = true;
        }
        // An exception ends here without a log entry, whereas a delay below 1 is logged first and
        // then reported as a failure.
        if (failed)
            co_return ServerPingMeasurement::failed(Failure::nativeFailure);
        Json data = pingServerFields(server);
        data["pingMs"] = delay;
        data["probe"] = "active-xray-generate-204";
        logPing("vpn.ping.active_xhttp_route", data);
        co_return delay < 1 ? ServerPingMeasurement::failed(Failure::nativeFailure) : ServerPingMeasurement::success(delay);
    }

    // The engine runs: its own outbound for the server, if it has one.
    VpnServiceWindows *const backend = _windowsBackend.data();
    if (backend && _currentStatus == VpnStatus::connected) {
        // Both conditions are needed: a tag must exist for the server and the running engine must
        // hold an outbound under it.
        const std::optional<QString> tag = proxyOutboundTagFor(server);
        if (tag && backend->hasProxyOutbound(*tag)) {
            const int delay = co_await backend->measureProxyDelayForOutbound(*tag, server);
            co_return delay < 1 ? ServerPingMeasurement::failed(Failure::nativeFailure)
                                : ServerPingMeasurement::success(delay);
        }
        // Not an end: the engine runs without this server, so control goes on to the ping or the
        // link probe.
        logPing("vpn.ping.windows_non_active_outbound", pingServerFields(server));
    }

    const QString link = subLink.trimmed();
    if (link.isEmpty()) {
        const int ms = co_await pingVpnServer(server);
        // pingVpnServer gives -1 for a missing endpoint, a refused or late connection and a
        // rejected value alike, so all of them become noResponse.
        co_return ms < 1 ? ServerPingMeasurement::failed(Failure::noResponse) : ServerPingMeasurement::success(ms);
    }

    // A probe of the server's share link through the core.
    const QString groupId = WhitelistXhttpVpnService::newProbeGroupId();
    // The group id is made before the try block so that the success and failure entries can carry
    // the same id.
    try {
        const QStringList links = co_await _loadServerProbeLinks(link);
        // Loading the links suspends, and both the link search and whitelistXhttpService below
        // belong to the service.
        if (!self)
            co_return ServerPingMeasurement::failed(Failure::nativeFailure);
        const std::optional<QString> serverLink = _findLinkForServer(links, server);
        if (!serverLink) {
            logPing("vpn.ping.route_probe_link_missing", pingServerFields(server));
            co_return ServerPingMeasurement::failed(Failure::linkMissing);
        }
        const std::optional<QString> group = groupId;
        const int delay = co_await whitelistXhttpService->measureShareLinkDelay(*serverLink, allowProbeFallback, group);
        Json data = Json::object();
        data["probeGroupId"] = groupId.toStdString();
        data.update(pingServerFields(server));
        data["pingMs"] = delay;
        data["probe"] = "xray-generate-204";
        logPing("vpn.ping.route_probe", data);
        co_return delay < 1 ? ServerPingMeasurement::failed(Failure::nativeFailure) : ServerPingMeasurement::success(delay);
    } catch (...) {
        Json data = Json::object();
        data["probeGroupId"] = groupId.toStdString();
        data.update(pingServerFields(server));
        data["error"] = _shortDiagnosticError(std::current_exception()).toStdString();
        logPing("vpn.ping.route_probe_failed", data);
    }
    co_return ServerPingMeasurement::failed(Failure::nativeFailure);
}

QCoro::Task<int> VpnService::measureWhitelistXhttpDelay(QString profileLink, QString profileSelector)
{
    co_return co_await whitelistXhttpService->measureDelay(profileLink, profileSelector);
}

// The entry's own address wins only when host and port are both present; with one missing, the
// pair is taken from the deployment by the server's kind.
std::optional<std::pair<QString, int>> VpnService::_pingEndpointForServer(const VpnServer &server)
{
    const QString host = server.host.value_or(QString()).trimmed();
    if (!host.isEmpty() && server.port)
        return std::pair{host, *server.port};
    // The service's address at the port of the entry's kind.
    const LinkKind *kind = link_kinds::byTag(server.serverTag);
    // An unknown tag or a kind without a ping port has no endpoint, which pingVpnServer turns into
    // -1.
    if (!kind || kind->pingPort <= 0)
        return std::nullopt;
    const VpnDeployment &deployment = VpnDeployment::current();
    if (kind->pingUsAlternate && server.isUs)
        return std::pair{deployment.usAlternateAddress, kind->pingPort};
    return std::pair{deployment.primaryAddress, kind->pingPort};
}

QCoro::Task<int> VpnService::pingVpnServer(VpnServer server)
{
    const std::optional<std::pair<QString, int>> endpoint = _pingEndpointForServer(server);
    if (!endpoint)
        co_return -1;
    co_return co_await pingServer(endpoint->first, endpoint->second);
}

// Times one TCP connect, name lookup included, and closes the socket without sending anything.
// Returns at least 1 ms on success and -1 otherwise.
QCoro::Task<int> VpnService::pingServer(QString host, int port)
{
    // The port is narrowed to 16 bits below, where 65536 would become 0.
    if (host.trimmed().isEmpty() || port < 1 || port > 65535)
        co_return -1;
    QTcpSocket socket;
    QTimer limit;
    limit.setSingleShot(true);
    // Wakes the wait below on a state change or at the limit.
    QTimer wake;
    wake.setSingleShot(true);
    // A zero timer fires from the event loop and not inside the signal. A state change raised
    // within connectToHost, before anyone waits, is therefore still seen by the wait that follows.
    const auto poke = [&wake] { wake.start(0); };
    QObject::connect(&socket, &QAbstractSocket::stateChanged, &wake, poke);
    QObject::connect(&limit, &QTimer::timeout, &wake, poke);

    const qint64 started = Clock::elapsedMs();
    std::optional<qint64> openedAt;
    // Taken in the signal itself, so the detour through the wake timer does not lengthen the
    // measured time.
    QObject::connect(&socket, &QAbstractSocket::connected, &wake, [&openedAt] { openedAt = Clock::elapsedMs(); });
    Clock::start(limit, kPingTimeout);
    socket.connectToHost(host, quint16(port));
    // Lookup and connecting states wake the loop too, so the state is tested again each time. It
    // ends on success, on failure (unconnected) or when the limit has run out.
    while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState
           && limit.isActive())
        co_await waitForSignal(&wake, &QTimer::timeout);
    // Must be read before abort(), which puts the socket back to unconnected.
    const bool open = socket.state() == QAbstractSocket::ConnectedState;
    // Covers a socket seen as connected before its connected signal was handled, so that openedAt
    // has a value whenever open is true.
    if (open && !openedAt)
        openedAt = Clock::elapsedMs();
    socket.abort();
    if (!open)
        co_return -1;

    const qint64 ms = *openedAt - started;
    if (_isSuspiciousTcpPing(host, ms)) {
        Json data = Json::object();
        data["host"] = host.toStdString();
        data["port"] = port;
        data["pingMs"] = ms;
        logPing("vpn.ping.suspicious_rejected", data);
        co_return -1;
    }
    // Callers take values below 1 as failure, so a connect within the same millisecond is reported
    // as 1.
    co_return ms < 1 ? 1 : int(ms);
}

bool VpnService::_isSuspiciousTcpPing(const QString &host, qint64 ms)
{
    if (ms < 1 || ms > 17)
        return false;
    const std::optional<QString> &extra = pingHostCountedPublic();
    // The extra host lets a local address be treated as public; its comparison ignores case.
    return _isPublicInternetEndpoint(host) || (extra && host.compare(*extra, Qt::CaseInsensitive) == 0);
}

// Stays in force for later pings of every service object until it is called again; an empty value
// removes the host.
void VpnService::setPingHostCountedPublicForTesting(std::optional<QString> host)
{
    pingHostCountedPublic() = std::move(host);
}
