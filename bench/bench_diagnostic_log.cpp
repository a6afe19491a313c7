// Appending diagnostic events: sanitising, encoding and writing one line each.
#include "core/app_paths.h"
#include "core/json.h"
#include "core/service_instance.h"
#include "services/diagnostic_log_service.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace {

constexpr int kEvents = 10000;

// A connect-attempt event as the connection engine logs it.
Json eventData(int i)
{
    return Json{{"server", "VLESS_TCP_REALITY"},
                {"host", "nl-1.edge.example.net"},
                {"port", 443},
                {"mode", "tun"},
                {"preset", "smart_ru"},
                {"attempt", i},
                {"elapsedMs", 1234 + i % 100},
                {"link", "vless://123e4567-e89b-12d3-a456-426614174000@nl-1.edge.example.net:443"
                         "?security=reality&sni=www.example.com&fp=chrome&type=tcp#NL"},
                {"accessToken", "eyJhbGciOiJIUzI1NiJ9.payload.signature"},
                {"error", "connection to 203.0.113.7:443 timed out after 18000 ms; Bearer abcdefghijklmnop0123"}};
}

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // KiB on Linux
}

void appendEvents(benchmark::State &state)
{
    QTemporaryDir root;
    AppPaths::setRootForTesting(root.path());
    // The log alone, owned here as the application context would.
    OwnedService<DiagnosticLogService> owned;
    DiagnosticLogService &log = *owned;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i)
            log.log(QStringLiteral("vpn.connect.attempt"), eventData(i));
    }
    state.counters["events_per_s"] = benchmark::Counter(double(kEvents) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
    state.counters["peak_rss_KiB"] = double(peakRssKiB());
    AppPaths::setRootForTesting(QString());
}
BENCHMARK(appendEvents)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same events sanitised and encoded only (no file), to separate the I/O.
void sanitiseEvents(benchmark::State &state)
{
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i)
            benchmark::DoNotOptimize(json::dumpCompact(DiagnosticLogService::_sanitize(eventData(i))));
    }
    state.counters["events_per_s"] = benchmark::Counter(double(kEvents) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(sanitiseEvents)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Redaction of one line holding a share link with a long REALITY key (the
// value made of word pieces that several rules start at): time grows with the
// length, never with its square.
void redactLongValue(benchmark::State &state)
{
    QString value;
    while (value.size() < state.range(0))
        value += QStringLiteral("Ab-9_x.Q-");
    const QString line = QStringLiteral("dial vless://id@h.example:443?security=reality&pbk=") + value
        + QStringLiteral("&sid=6ba85179e30d4fc2 {\"password\":\"") + value + QStringLiteral("\"}");
    for (auto _ : state)
        benchmark::DoNotOptimize(DiagnosticLogService::_redactString(line));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(int64_t(state.iterations()) * line.size() * 2);
}
BENCHMARK(redactLongValue)->RangeMultiplier(4)->Range(1 << 16, 1 << 22)->Unit(benchmark::kMillisecond)->Complexity();

// Runs of links that several rules start at, none with a user part that
// ends in "@": legacy Shadowsocks links whose look-ahead meets no "@", and
// links of every scheme with a colon in the user part. Each link's scan ends
// where the next link begins, so 256 Ki to 4 Mi characters take time in
// proportion.
// "rss_growth_KiB" is the peak resident size added by the runs.
void redactLinkRuns(benchmark::State &state)
{
    const QString pieces[] = {QStringLiteral("ss://"), QStringLiteral("ss://YWVzLTEyOC1nY206cHc"),
                              QStringLiteral("vless://a:b:hy2://c:"), QStringLiteral("ss://a%3A\"password\":\"")};
    const QString &piece = pieces[state.range(1)];
    QString line;
    line.reserve(state.range(0) + piece.size());
    while (line.size() < state.range(0))
        line += piece;
    const long before = peakRssKiB();
    for (auto _ : state)
        benchmark::DoNotOptimize(DiagnosticLogService::_redactString(line));
    state.counters["rss_growth_KiB"] = double(peakRssKiB() - before);
    state.SetBytesProcessed(int64_t(state.iterations()) * line.size() * 2);
    state.SetLabel(piece.toStdString());
}
BENCHMARK(redactLinkRuns)
    ->ArgsProduct({{256 << 10, 1 << 20, 4 << 20}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
