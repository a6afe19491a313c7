// A user-added source: its body read into endpoints, published to a shown
// home screen and its server sheet opened with its first page of tiles, with
// a lag probe (a 1 ms timer's lateness) for the longest stall of the event
// loop (and of the reading alone), the longest processor time of one turn
// (apart from other load on the machine) and the peak growth of the resident
// set. Bodies: 5,000 links; a JSON object of 400,000 members;
// 100,000 links on one host and port that differ only in their transport.
// Each run first opens the picker over a source of one link, so the stalls
// are those of the body, not of the window's first picker.
// Also the naming of 100,000 links, duplicates included, and the reading of
// the same links alone (the part of the naming that is link parsing).
#include "app/app_context.h"
#include "core/app_paths.h"
#include "screens/vpn/server_picker_sheet.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/external_connection_service.h"
#include "support/large_json_object.h"
#include "vardel_vless/format_error.h"
#include "vardel_vless/share_link_uri.h"
#include "widgets/bottom_sheet.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <ctime>
#include <benchmark/benchmark.h>
#include <memory>
#include <qcoro/qcorotask.h>

namespace {

QStringList externalBenchLinks(int count, int distinctNames)
{
    QStringList links;
    links.reserve(count);
    for (int i = 0; i < count; ++i)
        links << QStringLiteral("vless://%1@edge%2.example.test:443?type=tcp&security=reality#Node%20%3")
                     .arg(QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0')))
                     .arg(i % 4)
                     .arg(i % distinctNames);
    return links;
}

// 100,000 links on one host and port that differ only in their transport.
QStringList transportLinks()
{
    QStringList links;
    for (int i = 0; i < 100'000; ++i)
        links << QStringLiteral("vless://u@h.example:443?type=t%1#n").arg(i);
    return links;
}

QString sourceBody(int which)
{
    if (which == 0)
        return externalBenchLinks(5000, 5000).join(QLatin1Char('\n'));
    if (which == 1)
        return largeJsonObjectBody();
    if (which == 2)
        return transportLinks().join(QLatin1Char('\n'));
    return externalBenchLinks(1, 1).join(QLatin1Char('\n'));
}

// A field of /proc/self/status in KiB.
long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// Starts a new peak of the resident set; its growth since is peakGrowthKiB.
class PeakGrowth {
public:
    PeakGrowth()
    {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        _start = statusKiB("VmRSS:");
    }
    long peakGrowthKiB() const { return statusKiB("VmHWM:") - _start; }

private:
    long _start = 0;
};

// The longest lateness of a 1 ms timer while it runs, and the longest
// processor time the UI thread spent between two of its ticks: the first
// takes in the waits of a busy machine, the second is the work of one turn.
class LagProbe {
public:
    LagProbe()
    {
        _timer.setInterval(1);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            _longest = std::max(_longest, _since.restart());
            const qint64 cpu = threadCpuMicros();
            _longestCpu = std::max(_longestCpu, cpu - _cpuSince);
            _cpuSince = cpu;
        });
        _since.start();
        _cpuSince = threadCpuMicros();
        _timer.start();
    }
    qint64 longestMs() const { return _longest; }
    double longestCpuMs() const { return double(_longestCpu) / 1e3; }

private:
    static qint64 threadCpuMicros()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    }

    QTimer _timer;
    QElapsedTimer _since;
    qint64 _longest = 0;
    qint64 _cpuSince = 0;
    qint64 _longestCpu = 0;
};

// The tiles in the external picker's list, the automatic choice included.
qsizetype externalTilesShown(const BottomSheet *sheet)
{
    const auto *list = sheet->findChild<QWidget *>(QStringLiteral("external-server-list"));
    if (!list)
        return 0;
    qsizetype tiles = 0;
    for (const QObject *child : list->children())
        tiles += child->objectName().startsWith(QStringLiteral("external-server-")) ? 1 : 0;
    return tiles;
}

void BM_ExternalSource(benchmark::State &run)
{
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir root;
    AppPaths::setRootForTesting(root.path());
    auto context = std::make_unique<AppContext>();

    VpnScreenState::skipStartUpForTesting(true);
    QWidget window;
    window.resize(900, 700);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *screen = new VpnScreen(&window);
    VpnScreenState::skipStartUpForTesting(false);
    layout->addWidget(screen);
    window.show();
    QApplication::processEvents();
    VpnScreenState &state = *screen->state();

    // Reads the body, publishes it and opens the picker's first page, as the
    // screen's refresh does; then closes the picker and drops the source.
    struct Shown {
        qsizetype endpoints = 0;
        qint64 readStallMs = 0;
        double readTurnCpuMs = 0;
    };
    const auto show = [&window, &state](const QString &body, LagProbe &probe) {
        Shown shown;
        const QList<ExternalConnectionEndpoint> endpoints
            = QCoro::waitFor(ExternalConnectionService::_readSubscriptionBody(body));
        shown.endpoints = endpoints.size();
        shown.readStallMs = probe.longestMs();
        shown.readTurnCpuMs = probe.longestCpuMs();
        ExternalConnectionSource source;
        source.id = QStringLiteral("1700000000000009");
        source.name = QStringLiteral("Большой источник");
        source.kind = ExternalConnectionKind::subscription;
        state._setState([&state, &source] { state._externalSource = source; });
        QApplication::processEvents();
        const bool published
            = QCoro::waitFor(state._publishExternalEndpoints(endpoints, ++state._externalCatalogGeneration));
        benchmark::DoNotOptimize(published);
        QApplication::processEvents();
        if (!endpoints.isEmpty()) {
            state._openServerPicker();
            BottomSheet *sheet = nullptr;
            while (!(sheet = window.findChild<BottomSheet *>(QStringLiteral("external-server-picker-sheet"))))
                QApplication::processEvents();
            // The tiles come a slice a turn: until the first page is in.
            while (externalTilesShown(sheet) < 1 + std::min<qsizetype>(endpoints.size(), server_picker::kExternalTilesPerPage))
                QApplication::processEvents();
            QApplication::processEvents();
        }
        return shown;
    };
    const auto close = [&window, &state] {
        QPointer<BottomSheet> open(window.findChild<BottomSheet *>(QStringLiteral("external-server-picker-sheet")));
        if (open)
            open->dismiss();
        while (open) {
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        state._setState([&state] {
            state._externalSource.reset();
            state._externalEndpoints.clear();
        });
        QApplication::processEvents();
    };

    // A source of one link first: what the first opening of the picker costs
    // whatever the source (fonts, styles, the sheet's first layout) is apart
    // from what the body costs.
    qint64 firstOpenStall = 0;
    {
        LagProbe probe;
        show(sourceBody(3), probe);
        firstOpenStall = probe.longestMs();
        close();
    }

    const QString body = sourceBody(int(run.range(0)));
    qint64 longestStall = 0;
    qint64 longestReadStall = 0;
    double longestTurnCpu = 0;
    double longestReadTurnCpu = 0;
    qint64 endpointsShown = 0;
    long growthKiB = 0;
    for (auto _ : run) {
        PeakGrowth peak;
        LagProbe probe;
        QElapsedTimer total;
        total.start();
        const Shown shown = show(body, probe);
        run.SetIterationTime(double(total.nsecsElapsed()) / 1e9);
        longestStall = std::max(longestStall, probe.longestMs());
        longestTurnCpu = std::max(longestTurnCpu, probe.longestCpuMs());
        longestReadStall = std::max(longestReadStall, shown.readStallMs);
        longestReadTurnCpu = std::max(longestReadTurnCpu, shown.readTurnCpuMs);
        growthKiB = std::max(growthKiB, peak.peakGrowthKiB());
        endpointsShown = shown.endpoints;

        run.PauseTiming();
        close();
        run.ResumeTiming();
    }
    run.counters["firstOpenStallMs"] = double(firstOpenStall);
    run.counters["endpoints"] = double(endpointsShown);
    run.counters["longestStallMs"] = double(longestStall);
    run.counters["readStallMs"] = double(longestReadStall);
    run.counters["longestTurnCpuMs"] = longestTurnCpu;
    run.counters["readTurnCpuMs"] = longestReadTurnCpu;
    run.counters["peakGrowthMiB"] = double(growthKiB) / 1024.0;
}

// Names the links as the external source does, once an iteration.
void nameLinks(benchmark::State &run, const QStringList &links)
{
    qint64 named = 0;
    for (auto _ : run) {
        const QList<ExternalConnectionEndpoint> endpoints = ExternalConnectionService::_endpointsFromLinks(links);
        named = endpoints.size();
        benchmark::DoNotOptimize(endpoints);
    }
    run.counters["endpoints"] = double(named);
}

void BM_NameLinks100k(benchmark::State &run)
{
    // 100,000 links on four hosts under 50 names: long runs of duplicates.
    nameLinks(run, externalBenchLinks(100000, 50));
}

void BM_NameLinksByTransport100k(benchmark::State &run) { nameLinks(run, transportLinks()); }

void BM_ReadLinks100k(benchmark::State &run)
{
    const QStringList links = externalBenchLinks(100000, 50);
    qint64 read = 0;
    for (auto _ : run) {
        read = 0;
        for (const QString &link : links) {
            try {
                const ShareLinkUriParts parts = ShareLinkUri::readParts(link);
                benchmark::DoNotOptimize(parts);
                ++read;
            } catch (const FormatError &) {
            }
        }
    }
    run.counters["links"] = double(read);
}

} // namespace

BENCHMARK(BM_ExternalSource)
    ->ArgName("body")
    ->Arg(0) // 5,000 links
    ->Arg(1) // a JSON object of 400,000 members
    ->Arg(2) // 100,000 links differing only in type=
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_NameLinks100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NameLinksByTransport100k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadLinks100k)->Unit(benchmark::kMillisecond)->Iterations(3);
