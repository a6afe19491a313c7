// One readiness attempt: 28 probes at once against loopback peers, 25 plain
// TCP targets and 3 CONNECT tunnels through a proxy that answers 200.
#include "services/vpn_service.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

namespace {

// Accepts connections; with `answer`, replies to each request head with it.
class LoopbackPeer {
public:
    // With an empty answer the peer only accepts connections and leaves them open. The slots
    // capture `this`, so the peer has to stay where it was built.
    explicit LoopbackPeer(QByteArray answer = {}) : _answer(std::move(answer))
    {
        // Port 0 lets the system choose a free port, so two peers can listen side by side; port()
        // reads back the chosen one.
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                // Frees each socket once its probe hangs up; otherwise they would pile up under
                // the server across the iterations.
                QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
                if (_answer.isEmpty())
                    continue;
                QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket] {
                    if (socket->readAll().contains("\r\n\r\n"))
                        socket->write(_answer);
                });
            }
        });
    }
    int port() const { return int(_server.serverPort()); }

private:
    QTcpServer _server;
    QByteArray _answer;
};

void BM_ReadinessAttempt28LoopbackTargets(benchmark::State &state)
{
    LoopbackPeer plain;
    LoopbackPeer proxy("HTTP/1.1 200 Connection established\r\n\r\n");
    QList<VpnService::_ReadinessProbeTarget> targets;
    for (int i = 0; i < 25; ++i) {
        VpnService::_ReadinessProbeTarget target;
        // Indexes 0 to 19 give 20 targets of the first role, 20 to 24 give five of the second.
        target.role = i < 20 ? QStringLiteral("steam-direct") : QStringLiteral("server-endpoint");
        target.host = QStringLiteral("127.0.0.1");
        target.port = plain.port();
        targets << target;
    }
    for (int i = 0; i < 3; ++i) {
        VpnService::_ReadinessProbeTarget target;
        target.role = i == 0 ? QStringLiteral("proxy-route") : QStringLiteral("proxy-ai");
        target.host = QStringLiteral("127.0.0.1");
        // The probe dials the proxy peer, while connectHost and connectPort name the tunnel's far
        // end. The peer opens no onward connection: it just answers 200.
        target.port = proxy.port();
        target.connectHost = QStringLiteral("127.0.0.1");
        target.connectPort = plain.port();
        targets << target;
    }
    for (auto _ : state) {
        // The peers live on this thread, so the wait has to keep the event loop turning for them
        // to accept and answer.
        const QList<VpnService::_ReadinessProbeResult> results =
            QCoro::waitFor(VpnService::_probeReadinessTargets(targets));
        for (const auto &result : results)
            if (!result.ok)
                state.SkipWithError("a loopback probe failed");
        benchmark::DoNotOptimize(results);
    }
}
// Wall time is used because an attempt largely waits on sockets, which processor time would miss.
BENCHMARK(BM_ReadinessAttempt28LoopbackTargets)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

} // namespace
