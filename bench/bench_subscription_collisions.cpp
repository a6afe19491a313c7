// A subscription body built so that its texts would share one hash under a
// weak keyed hash, read by the external reader against a control body of the
// same size and the same characters whose texts share nothing: the time of
// each, their ratio and the longest gap between turns of the event loop
// while the body is read (a 1 ms timer's lateness, and the processor time
// of the longest turn).
//
// The construction: in every block of 16 UTF-16 units, units 3 and 9 flipped
// together by 0x8000 and 0x4000, and units 7 and 13 likewise. A hash that
// takes 8 bytes a step through a multiply and a rotation by 31 cannot tell
// such texts apart whatever its seed. 128 units give 16 such pairs, so up to
// 65,536 valid texts of one length. The control flips units 2 and 9 instead.
//
// Bodies: 23,000 links whose 128-unit names are so built (one host, so one
// group for every name and every link the same length), and 23,000 links
// whose 128-unit hosts are so built; both about 4 MiB of UTF-8.
#include "services/external_connection_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

namespace {

constexpr int kLinks = 23'000;
constexpr qsizetype kTextUnits = 128;

// The `variant`th text of the construction: bit i of `variant` flips the
// i-th pair. The control moves each pair's first unit one place back, which
// keeps the characters and the size but no longer cancels.
QString collidingText(int variant, bool control)
{
    QString text(kTextUnits, QLatin1Char('a'));
    char16_t *units = reinterpret_cast<char16_t *>(text.data());
    for (int pair = 0; pair < 16; ++pair) {
        if (!(variant & (1 << pair)))
            continue;
        const qsizetype block = (pair / 2) * 16;
        const qsizetype first = block + (pair % 2 == 0 ? 3 : 7) - (control ? 1 : 0);
        const qsizetype second = block + (pair % 2 == 0 ? 9 : 13);
        units[first] ^= 0x8000;
        units[second] ^= 0x4000;
    }
    return text;
}

// Links whose names are built texts: "vless://u@h:443#" is 16 units, so the
// names also start a block within the link.
QString namesBody(bool control)
{
    QString body;
    body.reserve(kLinks * (16 + kTextUnits + 1));
    for (int i = 0; i < kLinks; ++i)
        body += QLatin1String("vless://u@h:443#") + collidingText(i, control) + QLatin1Char('\n');
    return body;
}

// Links whose hosts are built texts, without names: each its own group.
QString hostsBody(bool control)
{
    QString body;
    body.reserve(kLinks * (10 + kTextUnits + 7));
    for (int i = 0; i < kLinks; ++i)
        body += QLatin1String("vless://u@") + collidingText(i, control) + QLatin1String(":443#n\n");
    return body;
}

qint64 threadCpuMicros()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// The longest lateness of a 1 ms timer while it runs, and the longest
// processor time the thread spent between two of its ticks: the first takes
// in the waits of a busy machine, the second is the work of one turn.
class GapProbe {
public:
    GapProbe()
    {
        _timer.setInterval(1);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] { tick(); });
        _since.start();
        _cpuSince = threadCpuMicros();
        _timer.start();
    }
    qint64 longestMs() const { return _longest; }
    double longestCpuMs() const { return double(_longestCpu) / 1e3; }
    // Counts the stretch since the last tick, as when the reading ends.
    void tick()
    {
        _longest = std::max(_longest, _since.restart());
        const qint64 cpu = threadCpuMicros();
        _longestCpu = std::max(_longestCpu, cpu - _cpuSince);
        _cpuSince = cpu;
    }

private:
    QTimer _timer;
    QElapsedTimer _since;
    qint64 _longest = 0;
    qint64 _cpuSince = 0;
    qint64 _longestCpu = 0;
};

struct Reading {
    double seconds = 0;
    double cpuSeconds = 0; // of this thread
    qint64 longestGapMs = 0;
    double longestTurnCpuMs = 0;
    qsizetype endpoints = 0;
};

Reading readBody(const QString &body)
{
    Reading reading;
    GapProbe probe;
    QElapsedTimer took;
    took.start();
    const qint64 cpuAtStart = threadCpuMicros();
    const QList<ExternalConnectionEndpoint> endpoints
        = QCoro::waitFor(ExternalConnectionService::_readSubscriptionBody(body));
    reading.seconds = double(took.nsecsElapsed()) / 1e9;
    reading.cpuSeconds = double(threadCpuMicros() - cpuAtStart) / 1e6;
    probe.tick();
    reading.longestGapMs = probe.longestMs();
    reading.longestTurnCpuMs = probe.longestCpuMs();
    reading.endpoints = endpoints.size();
    return reading;
}

// Each iteration reads the control body and the built one; the time is the
// built one's. Counters: the fastest run of each, in wall time and in this
// thread's processor time (apart from other load on the machine), their
// ratios, the longest gap between turns of the event loop and the longest
// processor time of one turn while either is read, the endpoints and the
// body's UTF-8 size.
void readAgainstControl(benchmark::State &run, const QString &built, const QString &control)
{
    Reading builtBest{1e9, 1e9};
    Reading controlBest{1e9, 1e9};
    qint64 longestGap = 0;
    double longestTurnCpu = 0;
    qsizetype endpoints = 0;
    for (auto _ : run) {
        const Reading same = readBody(control);
        const Reading reading = readBody(built);
        run.SetIterationTime(reading.seconds);
        builtBest.seconds = std::min(builtBest.seconds, reading.seconds);
        builtBest.cpuSeconds = std::min(builtBest.cpuSeconds, reading.cpuSeconds);
        controlBest.seconds = std::min(controlBest.seconds, same.seconds);
        controlBest.cpuSeconds = std::min(controlBest.cpuSeconds, same.cpuSeconds);
        longestGap = std::max({longestGap, reading.longestGapMs, same.longestGapMs});
        longestTurnCpu = std::max({longestTurnCpu, reading.longestTurnCpuMs, same.longestTurnCpuMs});
        endpoints = reading.endpoints;
        if (same.endpoints != reading.endpoints)
            run.SkipWithError("the control body read to another number of endpoints");
    }
    run.counters["builtMs"] = builtBest.seconds * 1e3;
    run.counters["controlMs"] = controlBest.seconds * 1e3;
    run.counters["ratio"] = builtBest.seconds / controlBest.seconds;
    run.counters["builtCpuMs"] = builtBest.cpuSeconds * 1e3;
    run.counters["controlCpuMs"] = controlBest.cpuSeconds * 1e3;
    run.counters["cpuRatio"] = builtBest.cpuSeconds / controlBest.cpuSeconds;
    run.counters["longestGapMs"] = double(longestGap);
    run.counters["longestTurnCpuMs"] = longestTurnCpu;
    run.counters["endpoints"] = double(endpoints);
    run.counters["bodyMiB"] = double(built.toUtf8().size()) / (1024.0 * 1024.0);
}

void BM_CollidingNames(benchmark::State &run) { readAgainstControl(run, namesBody(false), namesBody(true)); }

void BM_CollidingHosts(benchmark::State &run) { readAgainstControl(run, hostsBody(false), hostsBody(true)); }

} // namespace

BENCHMARK(BM_CollidingNames)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CollidingHosts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
