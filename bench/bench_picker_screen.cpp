// The server picker open over a large catalogue while the ping-all sweep runs
// with probes that answer at once, on a 900 x 700 wide screen (every group
// open). Reported: the time to open the picker, the sweep's wall time, how
// many servers it measured, and the longest stall of the event loop, seen by
// a 1 ms timer's lateness. The state skipped its start-up and the probes are
// the state's test seam, so nothing reaches the network.
#include "support/home_bench_screen.h"
#include "widgets/bottom_sheet.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>
#include <benchmark/benchmark.h>
#include <algorithm>

namespace {

QCoro::Task<ServerPingMeasurement> benchInstantProbe(int value) { co_return ServerPingMeasurement::success(value); }

// `count` servers spread over the three protocol groups, distinct endpoints.
QStringList benchCatalogLinks(int count)
{
    static const char *const names[] = {"Нидерланды", "Германия", "Финляндия", "Австрия", "США"};
    static const char *const types[] = {"tcp", "grpc&serviceName=g", "ws&path=%2Fws"};
    QStringList links;
    links.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString security = i % 3 == 2 ? QStringLiteral("security=tls&sni=s.example")
                                            : QStringLiteral("security=reality&sni=s.example&fp=chrome&pbk=k&sid=ab12");
        links << QStringLiteral("vless://00000000-0000-4000-8000-000000000001@10.%1.%2.%3:%4?%5&type=%6#%7")
                     .arg(i / 65536 % 256)
                     .arg(i / 256 % 256)
                     .arg(i % 256)
                     .arg(1000 + i % 50000)
                     .arg(security, QString::fromLatin1(types[i % 3]),
                          QString::fromUtf8(QUrl::toPercentEncoding(QString::fromUtf8(names[i % 5])
                                                                    + QStringLiteral(" #") + QString::number(i + 1))));
    }
    return links;
}

void BM_PickerSweep(benchmark::State &run)
{
    HomeBenchScreen home(QSize(900, 700));
    QWidget &window = home.window;
    VpnScreenState &state = home.state();
    window.activateWindow();
    // Settled first: the window active and the profile load that activation
    // starts over (without a session it empties the catalogue).
    QElapsedTimer settling;
    settling.start();
    while ((QGuiApplication::applicationState() != Qt::ApplicationActive || state._userLoading)
           && settling.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    // One opening before the catalogue grows: what any first opening costs
    // (fonts, icons, styles) is not counted.
    state._openServerPicker();
    QApplication::processEvents();
    if (BottomSheet *sheet = window.findChild<BottomSheet *>(QStringLiteral("server-picker-sheet")))
        sheet->dismiss();
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();

    VpnServer::useSubscriptionLinks(benchCatalogLinks(int(run.range(0))));
    state.measurePingForTesting = [](VpnServer, bool) { return benchInstantProbe(40); };

    double openMs = 0;
    double sweepMs = 0;
    qint64 longestStallMs = 0;
    int longStalls = 0;
    int firings = 0;
    for (auto _ : run) {
        QElapsedTimer opening;
        opening.start();
        state._openServerPicker();
        const double builtMs = double(opening.nsecsElapsed()) / 1e6;
        QApplication::processEvents();
        openMs = double(opening.nsecsElapsed()) / 1e6;
        run.counters["openBuildMs"] = builtMs;
        int made = 0;
        for (QWidget *w : window.findChildren<QWidget *>())
            made += w->objectName().startsWith(QStringLiteral("protocol-country-")) ? 1 : 0;
        run.counters["tilesMade"] = made;
        BottomSheet *sheet = nullptr;
        for (BottomSheet *open : window.findChildren<BottomSheet *>(QStringLiteral("server-picker-sheet")))
            sheet = open->isVisible() ? open : sheet;
        auto *button = sheet ? sheet->findChild<QAbstractButton *>(QStringLiteral("server-ping-all")) : nullptr;
        if (!button) {
            run.SkipWithError("the picker has no ping-all button");
            return;
        }

        // The lag probe: a 1 ms timer; each firing's lateness is a stall.
        QTimer lag;
        lag.setTimerType(Qt::PreciseTimer);
        lag.setInterval(1);
        QElapsedTimer sinceLast;
        QObject::connect(&lag, &QTimer::timeout, [&] {
            if (sinceLast.elapsed() - 1 > 20)
                ++longStalls;
            ++firings;
            longestStallMs = std::max(longestStallMs, sinceLast.elapsed() - 1);
            sinceLast.restart();
        });
        QElapsedTimer sweep;
        sweep.start();
        button->click();
        sinceLast.start();
        lag.start();
        while (state._pingSweepRunning)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        sweepMs = double(sweep.nsecsElapsed()) / 1e6;
        // The sweep's last steps (its summary) run before the loop sees it
        // ended: the lag probe fires twice more so that they are counted.
        for (int seen = firings; firings < seen + 2;)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        lag.stop();
        sheet->dismiss();
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    }
    run.counters["servers"] = double(run.range(0));
    run.counters["measured"] = state._pingSweepCompleted;
    run.counters["total"] = state._pingSweepTotal;
    run.counters["notStarted"] = state._pingSweepNotStarted;
    run.counters["openMs"] = openMs;
    run.counters["sweepMs"] = sweepMs;
    run.counters["longestStallMs"] = double(longestStallMs);
    run.counters["stallsOver20ms"] = longStalls;
}

} // namespace

BENCHMARK(BM_PickerSweep)->Arg(600)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
