// The engine's output through the rules the output handler applies to each
// chunk (what to log, signatures and repeats, start-up and socket-exhaustion
// words, abnormal closes, chain failures), without writing the log.
#include "services/vpn_resource_pressure.h"
#include "services/vpn_service_windows.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <benchmark/benchmark.h>

namespace {

// The escape character that opens each colour sequence in line().
const QString kEsc = QStringLiteral("\x1b");

// Builds one coloured log line. Level INFO, colour 36, id 1000 and duration 0ms give, with the
// colour codes removed, "INFO[0042] [1000 0ms] " followed by `rest` and a line feed. The id sits
// between two colour codes inside the brackets, so a rule that looks for it has to cope with them.
QString line(const char *level, const char *colour, int id, const QString &duration, const QString &rest)
{
    // The remainder keeps the colour number between 0 and 199, inside the 256-colour palette,
    // while the id itself is printed whole.
    return kEsc + QLatin1Char('[') + QLatin1String(colour) + QLatin1Char('m') + QLatin1String(level) + kEsc
        + QStringLiteral("[0m[0042] [") + kEsc + QStringLiteral("[38;5;%1m%2").arg(id % 200).arg(id) + kEsc
        + QStringLiteral("[0m ") + duration + QStringLiteral("] ") + rest + QLatin1Char('\n');
}

// One chunk per line, as the engine writes them while browsing: each
// connection's lines, most closing cleanly, some broken; failed dials, DNS
// failures and now and then a start-up line or socket exhaustion.
QStringList lineMix()
{
    QStringList out;
    const char *outbounds[] = {"proxy-1", "proxy-2", "proxy-3", "direct"};
    const char *servers[] = {"203.0.113.10:443", "203.0.113.11:8443", "198.51.100.7:443", "93.184.216.34:443"};
    // The size is tested only before a connection starts, so its lines stay together and the list
    // may pass the limit. Each id adds five or six lines; the last one is 4997 and the list ends
    // at 20,002.
    for (int id = 1000; out.size() < 20'000; ++id) {
        // One index picks both the outbound and its server, which keeps the pairs in step with the
        // endpoint map in BM_SingBoxOutputChain. Index 3 is the direct route, whose server is not
        // in that map.
        const int k = id % 4;
        const QString host = QStringLiteral("host%1.example.com:443").arg(id % 97);
        out << line("INFO", "36", id, QStringLiteral("0ms"), QStringLiteral("inbound/tun[tun-in]: inbound connection from 172.19.0.1:%1").arg(50000 + id % 10000))
            << line("INFO", "36", id, QStringLiteral("0ms"), QStringLiteral("inbound/tun[tun-in]: inbound connection to ") + host)
            << line("INFO", "36", id, QStringLiteral("1ms"), QStringLiteral("router: found process path: C:\\Program Files\\Browser\\browser.exe"))
            << line("INFO", "36", id, QStringLiteral("3ms"),
                    QStringLiteral("outbound/vless[%1]: outbound connection to %2").arg(QLatin1String(outbounds[k]), host));
        // The first matching divisor wins, so each connection gets exactly one ending: id 1015
        // divides by both 5 and 7 and becomes a broken upload. About 62 percent of ids match none
        // of the three and close cleanly.
        if (id % 5 == 0) {
            out << line("ERROR", "31", id, QStringLiteral("1m2s"),
                        QStringLiteral("connection upload closed: write tcp 172.19.0.1:%1->%2: wsasend: An existing connection was "
                                       "forcibly closed by the remote host.")
                            .arg(50000 + id % 10000)
                            .arg(QLatin1String(servers[k])));
        } else if (id % 7 == 0) {
            out << line("ERROR", "31", id, QStringLiteral("3.0s"),
                        QStringLiteral("connection: open connection to %1 using outbound/vless[%2]: dial tcp %3: i/o timeout")
                            .arg(host, QLatin1String(outbounds[k]), QLatin1String(servers[k])));
        } else if (id % 11 == 0) {
            // This failure names no outbound, and its address is not among the known proxy
            // endpoints.
            out << line("ERROR", "31", id, QStringLiteral("5.0s"),
                        QStringLiteral("dns: exchange failed for host%1.example.com. IN A: dial tls connection: dial tcp 1.1.1.1:853: "
                                       "i/o timeout")
                            .arg(id % 97));
        } else {
            out << line("DEBUG", "37", id, QStringLiteral("4s"), QStringLiteral("connection download closed: EOF"));
        }
        // Independent of the ending chosen above: id 1000 gets both a broken upload and this
        // start-up line.
        if (id % 500 == 0)
            out << line("INFO", "36", id, QStringLiteral("0ms"), QStringLiteral("inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:2080"));
        // Falls on ids 1994, 2991, 3988 and 4985, so four times in the whole mix.
        if (id % 997 == 0)
            out << line("ERROR", "31", id, QStringLiteral("0ms"),
                        QStringLiteral("dial tcp 203.0.113.10:443: bind: An operation on a socket could not be performed because "
                                       "the system lacked sufficient buffer space or because a queue was full."));
    }
    return out;
}

void BM_SingBoxOutputChain(benchmark::State &state)
{
    const QStringList chunks = lineMix();
    const ProxyEndpointMap endpoints{{QStringLiteral("proxy-1"), QStringLiteral("203.0.113.10:443")},
                                     {QStringLiteral("proxy-2"), QStringLiteral("203.0.113.11:8443")},
                                     {QStringLiteral("proxy-3"), QStringLiteral("198.51.100.7:443")}};
    // Prepared once, before the timed loop, so that the lower-casing is not measured.
    QSet<QString> known;
    for (const QString &endpoint : endpoints)
        known.insert(endpoint.toLower());
    qint64 emitted = 0;
    qint64 events = 0;
    for (auto _ : state) {
        // Both are new for each pass, because counts left from the previous pass would make its
        // lines look like repeats. Within a pass they live across chunks, since the lines of one
        // connection arrive in separate chunks.
        SingBoxSignatureCounts signatures;
        SingBoxConnectionTracker tracked;
        for (const QString &chunk : chunks) {
            using Out = SingBoxOutput;
            if (Out::_shouldLogSingBoxOutput(chunk)) {
                const auto signature = Out::_singBoxOutputSignature(chunk);
                // Noting the signature comes first, as its result is what the emit rule decides
                // by. Chunks refused by the log rule are not counted at all.
                emitted += Out::_shouldEmitSingBoxOutput(chunk, Out::_noteSingBoxOutputSignature(signatures, signature));
            }
            events += Out::_isStartupSignalLog(chunk);
            if (VpnResourcePressurePolicy::isWindowsSocketPressureLog(chunk)) {
                ++events;
                // A socket-exhaustion chunk skips the two connection rules below, but it has
                // already been through the logging and start-up rules.
                continue;
            }
            // The result is reduced to found or not found, so a chunk adds at most one here. The
            // tracker is passed along from chunk to chunk.
            events += bool(Out::_proxyConnectionClosedFromOutput(chunk, tracked, endpoints));
            events += bool(Out::_proxyChainFailureFromOutput(chunk, known));
        }
        benchmark::DoNotOptimize(tracked);
    }
    benchmark::DoNotOptimize(emitted);
    benchmark::DoNotOptimize(events);
    // Items are single chunks, so the reported rate is lines per second; the "lines" counter holds
    // the size of one pass.
    state.SetItemsProcessed(state.iterations() * chunks.size());
    state.counters["lines"] = double(chunks.size());
}
BENCHMARK(BM_SingBoxOutputChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// One chunk that opens 10,000 connections: the tracker keeps the last 512.
void BM_TenThousandConnectionsInOneChunk(benchmark::State &state)
{
    QString chunk;
    // arg() fills both %1 markers with the same id: 7 gives "[7 0ms]" and "a7.example:443". The
    // lines only open connections, none closes one.
    for (int id = 1; id <= 10'000; ++id)
        chunk += QStringLiteral("INFO[0001] [%1 0ms] inbound/mixed[mixed-in]: inbound connection to a%1.example:443\n").arg(id);
    const ProxyEndpointMap endpoints{{QStringLiteral("proxy"), QStringLiteral("203.0.113.10:443")}};
    for (auto _ : state) {
        // An empty tracker for each iteration; a reused one would start already filled by the same
        // ids.
        SingBoxConnectionTracker tracked;
        benchmark::DoNotOptimize(SingBoxOutput::_proxyConnectionClosedFromOutput(chunk, tracked, endpoints));
        benchmark::DoNotOptimize(tracked);
    }
}
BENCHMARK(BM_TenThousandConnectionsInOneChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// A line of 1 MiB without a break through every rule.
void BM_LongLineWithoutBreaks(benchmark::State &state)
{
    QString line;
    // The phrase is 86 characters long and is added whole, so the text ends at 12,193 copies,
    // 1,048,598 characters, just over the limit. It holds no line feed, so a rule that splits by
    // lines gets it in one piece.
    while (line.size() < 1024 * 1024)
        line += QStringLiteral("ERROR[0003] [555 10.0s] outbound/vless[proxy]: dial tcp 203.0.113.10:443: i/o timeout ");
    const ProxyEndpointMap endpoints{{QStringLiteral("proxy"), QStringLiteral("203.0.113.10:443")}};
    const QSet<QString> known{QStringLiteral("203.0.113.10:443")};
    for (auto _ : state) {
        using Out = SingBoxOutput;
        SingBoxConnectionTracker tracked;
        SingBoxSignatureCounts counts;
        // The rules run one after another whatever the earlier ones return, unlike the chunk
        // benchmark, where a refused line skips the signature work.
        benchmark::DoNotOptimize(Out::_shouldLogSingBoxOutput(line));
        const auto signature = Out::_singBoxOutputSignature(line);
        benchmark::DoNotOptimize(Out::_shouldEmitSingBoxOutput(line, Out::_noteSingBoxOutputSignature(counts, signature)));
        benchmark::DoNotOptimize(Out::_isStartupSignalLog(line));
        benchmark::DoNotOptimize(Out::_proxyConnectionClosedFromOutput(line, tracked, endpoints));
        benchmark::DoNotOptimize(Out::_proxyChainFailureFromOutput(line, known));
        benchmark::DoNotOptimize(Out::_shortDiagnosticError(line));
    }
}
BENCHMARK(BM_LongLineWithoutBreaks)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
