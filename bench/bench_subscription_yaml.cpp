// Hostile 4 MiB subscription bodies that only the YAML step could take: 4 MiB
// of "[", a flow list of 2 million scalars, and a block list past the node
// budget. Each case runs in a child process, so that its peak resident set is
// its own: the counters give the parse's time, the child's peak growth over
// its start and whether the parser answered with its fixed error.
#include "vardel_vless/url/subscription.h"
#include "vardel_vless/url/subscription_yaml.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QString>
#include <benchmark/benchmark.h>
#include <chrono>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QString hostileBody(int which)
{
    switch (which) {
    case 0:
        return QString(VlessSubscriptionParser::maxBytes, QLatin1Char('['));
    case 1:
        // Under a key, so that it is no JSON and reaches the YAML step.
        return QStringLiteral("proxies: [1") + QStringLiteral(",1").repeated(2'000'000 - 1) + QLatin1Char(']');
    default:
        return QStringLiteral("proxies:\n") + QStringLiteral("  - 1\n").repeated(subscription_yaml::kMaxNodes + 1);
    }
}

// Parses in a child; the pipe carries the time in microseconds, the peak growth
// in KiB and 1 when the error was "subscription is invalid or unsupported".
void BM_YamlHostile(benchmark::State &run)
{
    const QString body = hostileBody(int(run.range(0)));
    double micros = 0, growthKiB = 0, refused = 0;
    for (auto _ : run) {
        int channel[2];
        if (pipe(channel) != 0) {
            run.SkipWithError("pipe");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(channel[0]);
            const long before = peakRssKiB();
            const auto start = std::chrono::steady_clock::now();
            long ok = 0;
            try {
                VardelVless::parseMany(body);
            } catch (const VlessArgumentError &e) {
                ok = e.message() == QStringLiteral("subscription is invalid or unsupported");
            } catch (...) {
            }
            const long values[3] = {
                long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()),
                peakRssKiB() - before, ok};
            const ssize_t written = write(channel[1], values, sizeof values);
            _exit(written == sizeof values ? 0 : 1);
        }
        close(channel[1]);
        long values[3] = {0, 0, 0};
        const ssize_t got = read(channel[0], values, sizeof values);
        close(channel[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (got != sizeof values) {
            run.SkipWithError("the child gave no figures");
            return;
        }
        micros = double(values[0]);
        growthKiB = double(values[1]);
        refused = double(values[2]);
        run.SetIterationTime(micros / 1e6);
    }
    run.counters["peakGrowthMiB"] = growthKiB / 1024.0;
    run.counters["refusedWithFixedError"] = refused;
}

} // namespace

BENCHMARK(BM_YamlHostile)
    ->ArgName("case")
    ->Arg(0)  // 4 MiB of "["
    ->Arg(1)  // a flow list of 2 million scalars
    ->Arg(2)  // a block list past the node budget
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
