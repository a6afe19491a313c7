// A measurement in a child process, so that its peak resident set is its
// own: the time, the processor time (apart from other load on the machine),
// the peak growth of the resident set over the child's start and what the
// reader answered, as counters of the benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <chrono>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace child_measure {

inline long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline long cpuMicrosUsed()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return long(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
}

// Parses in a child; the pipe carries the time in microseconds (wall and
// processor, the latter apart from other load on the machine), the peak
// growth in KiB and what the reader gave (see the callers).
inline void measureInChild(benchmark::State &run, const std::function<long()> &readBody)
{
    double micros = 0, cpuMicros = 0, growthKiB = 0, answer = 0;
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
            const long cpuBefore = cpuMicrosUsed();
            const auto start = std::chrono::steady_clock::now();
            const long ok = readBody();
            const long values[4] = {
                long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()),
                cpuMicrosUsed() - cpuBefore, peakRssKiB() - before, ok};
            const ssize_t written = write(channel[1], values, sizeof values);
            _exit(written == sizeof values ? 0 : 1);
        }
        close(channel[1]);
        long values[4] = {0, 0, 0, 0};
        const ssize_t got = read(channel[0], values, sizeof values);
        close(channel[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (got != sizeof values) {
            run.SkipWithError("the child gave no figures");
            return;
        }
        micros = double(values[0]);
        cpuMicros = double(values[1]);
        growthKiB = double(values[2]);
        answer = double(values[3]);
        run.SetIterationTime(micros / 1e6);
    }
    run.counters["cpuMs"] = cpuMicros / 1e3;
    run.counters["peakGrowthMiB"] = growthKiB / 1024.0;
    run.counters["answer"] = answer;
}

} // namespace child_measure
