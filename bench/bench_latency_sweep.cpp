// The bounded sweep over loopback probes that each wait 200 ms for a server's
// answer: N items with C workers should take ceil(N / C) rounds of 200 ms.
// The counter "ratio" is the wall time over that ideal; a ratio outside
// 0.95 ... 1.10 marks the run as failed.
#include "services/bounded_latency_sweep.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroiodevice.h>
#include <qcoro/qcorotask.h>

namespace {

constexpr int kAnswerDelayMs = 200;

// Answers every request 200 ms after it arrived, on a precise timer.
class DelayedAnswerServer {
public:
    // The server has no thread of its own: its handlers run in the event loop that QCoro::waitFor
    // turns while the sweep is awaited. Nothing here may block, or every probe in flight would be
    // delayed.
    DelayedAnswerServer()
    {
        // Port 0 lets the system pick a free port, which port() then reports.
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QIODevice::readyRead, socket, [socket] {
                    socket->readAll();
                    // One timer per request lets the waits of parallel probes overlap. As a child
                    // of the socket it dies with it, so it can't fire for a connection already
                    // gone.
                    auto *timer = new QTimer(socket);
                    // Qt's default coarse timer may be 5% off, 10 ms of these 200, which would use
                    // up much of the narrow band allowed for the ratio.
                    timer->setTimerType(Qt::PreciseTimer);
                    timer->setSingleShot(true);
                    QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write("pong"); });
                    timer->start(kAnswerDelayMs);
                });
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }

private:
    QTcpServer _server;
};

// The milliseconds from connect to the answer; -1 when none came.
QCoro::Task<int> askLoopback(quint16 port)
{
    // Started before the connect, so the result includes connection set-up as well as the server's
    // 200 ms. Each of the two waits has its own limit of 2 seconds.
    QElapsedTimer stopwatch;
    stopwatch.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    const bool connected = co_await qCoro(socket).waitForConnected(2000);
    if (!connected)
        co_return -1;
    socket.write("ping");
    const bool answered = co_await qCoro(socket).waitForReadyRead(2000);
    // Closes at once; the server's end then sees the disconnect and deletes its socket.
    socket.abort();
    co_return answered ? int(stopwatch.elapsed()) : -1;
}

void BM_SweepLoopback(benchmark::State &state)
{
    const int items = int(state.range(0));
    const int workers = int(state.range(1));
    DelayedAnswerServer server;
    const quint16 port = server.port();
    QList<int> list;
    for (int i = 0; i < items; ++i)
        list << i;
    // Integer division rounds up before the conversion to double: 24 items with 4 workers give 27
    // / 4 = 6 rounds, 1200 ms; 10 with 20 give 1 round; 7 with 3 give 3.
    const double ideal = double((items + workers - 1) / workers) * kAnswerDelayMs;

    double ratios = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        // The probe ignores its item, so the list only sets how many probes run.
        const LatencySweepSummary<int> summary = QCoro::waitFor(BoundedLatencySweep::run(
            std::make_shared<LatencySweepCancellation>(), list, {}, std::chrono::seconds(60),
            [port](int) { return askLoopback(port); }, workers));
        const double wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        for (const auto &result : summary.results)
            if (result.outcome != LatencySweepOutcome::success)
                state.SkipWithError("a loopback probe failed");
        // An item without a result has no outcome for the loop above to catch, and skipped work
        // would shorten the wall time.
        if (summary.results.size() != items)
            state.SkipWithError("not every item was probed");
        ratios += wallMs / ideal;
    }
    // The band applies to the mean, so one slow pass can be evened out: 1.00, 1.02 and 1.16 give
    // 1.06. For 24 items with 4 workers it allows 1140 to 1320 ms.
    const double ratio = ratios / double(state.iterations());
    state.counters["ratio"] = ratio;
    if (ratio < 0.95 || ratio > 1.10)
        state.SkipWithError("ratio outside 0.95 ... 1.10");
}
// The cases are full rounds only, more workers than items, and a last round with a single item.
BENCHMARK(BM_SweepLoopback)
    ->Args({24, 4})
    ->Args({10, 20})
    ->Args({7, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
