// One second of a connection on a shown home screen: a session clock tick and
// a traffic sample applied, the rebuild they ask for, and the paint that
// follows, on a 900 x 700 wide screen. The state skipped its start-up, so
// nothing reaches the network.
#include "support/home_bench_screen.h"

#include <QApplication>
#include <benchmark/benchmark.h>

namespace {

void BM_HomeStatusTick(benchmark::State &run)
{
    HomeBenchScreen home(QSize(900, 700));
    VpnScreen *screen = home.screen;
    VpnScreenState &state = home.state();
    state._setState([&state] { state._status = VpnStatus::connected; });
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();

    qint64 second = 0;
    for (auto _ : run) {
        ++second;
        const int before = state.rebuilds;
        // The clock tick and the traffic sample, as the state applies them.
        state._setState([&state, second] { state._connectedSeconds = second; });
        state._setStateWhenUiActive([&state, second] {
            state._downloadSpeed = 180000.0 + double(second % 7) * 1000;
            state._uploadSpeed = 24000.0 + double(second % 5) * 100;
            state._downloadedBytes += 180000.0;
            state._uploadedBytes += 24000.0;
        });
        while (state.rebuilds == before)
            QApplication::processEvents();
        // The paint the changed texts asked for.
        QApplication::processEvents();
    }
    run.counters["contentBuilds"] = screen->contentBuilds();
}

} // namespace

BENCHMARK(BM_HomeStatusTick)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
