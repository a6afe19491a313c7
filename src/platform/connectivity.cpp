/*
 * Answers two separate questions: which kind of network the system reports, and whether a TCP
 * connection to a host can be made in time. The first asks Qt's network information backend,
 * loading one on first use, and turns its state into one of a few fixed words. The second opens a
 * socket, waits for it to settle under a time limit and gives the reason for a failure as text.
 */
#include "platform/connectivity.h"

#include "core/signal_wait.h"
#include "core/async_tasks.h"

#include <QNetworkInformation>
#include <QTcpSocket>

namespace {

QString transportName(QNetworkInformation::TransportMedium medium)
{
    switch (medium) {
    case QNetworkInformation::TransportMedium::Ethernet:
        return QStringLiteral("ethernet");
    case QNetworkInformation::TransportMedium::WiFi:
        return QStringLiteral("wifi");
    case QNetworkInformation::TransportMedium::Cellular:
        return QStringLiteral("mobile");
    case QNetworkInformation::TransportMedium::Bluetooth:
        return QStringLiteral("bluetooth");
    // Covers an unknown medium too, so a connected system always gets a name.
    default:
        return QStringLiteral("other");
    }
}

// The answer holds exactly one entry, as the backend describes a single transport. Nothing is
// awaited, but co_return makes the method a coroutine, so its exceptions reach the caller when the
// task is awaited.
class SystemConnectivity final : public Connectivity {
public:
    QCoro::Task<QStringList> currentKinds() override
    {
        // Where the platform's default backend does not load (Linux without
        // NetworkManager), any backend that knows the reachability will do.
        if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()
            && !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
            throw ConnectivityError(QStringLiteral("no network information backend could be loaded"));
        const QNetworkInformation *info = QNetworkInformation::instance();
        if (!info)
            throw ConnectivityError(QStringLiteral("no network information backend could be loaded"));
        switch (info->reachability()) {
        case QNetworkInformation::Reachability::Disconnected:
            co_return QStringList{QStringLiteral("none")};
        case QNetworkInformation::Reachability::Unknown:
            throw ConnectivityError(QStringLiteral("the network information backend %1 does not know the reachability")
                                        .arg(info->backendName()));
        // Local, site and online reachability all count as connected; only the medium is still to
        // be named.
        default:
            break;
        }
        // A backend chosen for reachability alone may not know the medium. The connection is then
        // reported as "other" rather than as a failure.
        if (!info->supports(QNetworkInformation::Feature::TransportMedium))
            co_return QStringList{QStringLiteral("other")};
        co_return QStringList{transportName(info->transportMedium())};
    }
};

} // namespace

std::shared_ptr<Connectivity> Connectivity::system() { return std::make_shared<SystemConnectivity>(); }

namespace {
// Ends when the socket is connected or has given up (a refusal ends at once).
QCoro::Task<bool> settled(std::shared_ptr<QTcpSocket> socket)
{
    // One signal is not enough: a connection passes through host lookup and connecting first, and
    // each step emits stateChanged. The state is checked before waiting, so a socket that has
    // already settled returns at once.
    while (socket->state() != QAbstractSocket::ConnectedState && socket->state() != QAbstractSocket::UnconnectedState)
        co_await waitForSignal(socket.get(), &QAbstractSocket::stateChanged);
    co_return socket->state() == QAbstractSocket::ConnectedState;
}
} // namespace

QCoro::Task<std::optional<QString>> tcpConnectFailure(QString host, int port, std::chrono::milliseconds limit)
{
    // Shared with settled(), whose wait may still be running when the time limit ends this one.
    auto socket = std::make_shared<QTcpSocket>();
    // Has to precede settled(): a fresh socket is unconnected, which would be taken for a failed
    // attempt.
    socket->connectToHost(host, quint16(port));
    auto waiting = withTimeout(settled(socket), limit, u"tcp_connect_probe");
    // Two levels: an empty optional means the limit passed, false that the socket gave up by
    // itself, true that it connected.
    const std::optional<bool> connected = co_await std::move(waiting);
    std::optional<QString> failure;
    if (!connected)
        failure = QStringLiteral("connect timed out after %1 ms").arg(limit.count());
    else if (!*connected)
        failure = socket->errorString();
    // Ends the wait above too when it is still running.
    socket->abort();
    co_return failure;
}
