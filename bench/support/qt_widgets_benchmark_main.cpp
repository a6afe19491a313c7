// The main of benchmark programs that draw widgets: Google Benchmark under a
// QApplication (run them with QT_QPA_PLATFORM=offscreen on a headless machine).
#include <QApplication>
#include <benchmark/benchmark.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
