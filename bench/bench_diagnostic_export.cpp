// Fitting a report: the log excerpt of a full 3 MiB diagnostic log (2500
// lines) and the fit of the whole report to the upload's 700 KiB.
#include "services/diagnostic_log_service.h"

#include <QRandomGenerator>
#include <QString>
#include <benchmark/benchmark.h>

namespace {

constexpr qint64 kLogBytes = 3 * 1024 * 1024;
constexpr int kLineBudget = 2500;
// 716800 is 700 * 1024. The front counts against it too, since front and excerpt are joined before
// the fit.
constexpr qint64 kMaxBytes = 716800;

// Lines as the client writes them: connection events, engine output (some of
// it errors, some of it long), interface events, Russian messages.
QString realisticLog()
{
    // The fixed seed makes the same sequence of lines in each run, so timings compare over the
    // same text.
    QRandomGenerator random(32);
    static const char *const lines[] = {
        R"({"ts":"2026-12-15T05:%1.%2","event":"vpn.connect.attempt","data":{"server":"VLESS_TCP_REALITY","host":"nl-1.edge.example.net","port":443,"mode":"tun","attempt":%3}})",
        R"({"ts":"2026-12-15T05:%1.%2","event":"windows.sing_box.stderr","data":{"message":"INFO[%3] outbound/vless[proxy_0]: outbound connection to 203.0.113.7:443"}})",
        R"({"ts":"2026-12-15T05:%1.%2","event":"windows.sing_box.stderr","data":{"message":"ERROR[%3] connection: open outbound connection: dial tcp 203.0.113.7:443: i/o timeout"}})",
        R"({"ts":"2026-12-15T05:%1.%2","event":"shell.nav.selected","data":{"route":"/vpn","index":%3}})",
        R"({"ts":"2026-12-15T05:%1.%2","event":"vpn.diagnostic.set","data":{"title":"Не удалось подключиться","message":"Сервер не ответил вовремя, попытка %3"}})",
        R"({"ts":"2026-12-15T05:%1.%2","event":"windows.traffic.sample","data":{"up":%3,"down":123456,"totalUp":987654321,"totalDown":123456789}})",
        R"({"ts":"2026-12-15T05:%1.%2","event":"windows.sing_box.log","data":{"attempt":%3,"message":"%4...<truncated>"}})",
    };
    // Engine output cut at 2000 characters, as the log keeps long strings.
    static const QString longMessage = QString(2000, QLatin1Char('x'));
    // Percentages in the order of `lines`, with a sum of 100. A new kind of line needs an entry in
    // both tables and the sum kept at 100, or the walk below could run past the end.
    static const int weights[] = {6, 36, 3, 18, 2, 25, 10};
    QString text;
    text.reserve(int(kLogBytes));
    qint64 bytes = 0;
    // The size is counted in UTF-8 bytes, not characters, because each Cyrillic letter takes two.
    // The loop stops after the line that reaches 3 MiB, so the log may exceed it by part of one
    // line.
    for (int i = 0; bytes < kLogBytes; ++i) {
        int pick = random.bounded(100);
        int kind = 0;
        // Takes each weight off until the rest falls inside one. A pick of 43 leaves 37 after the
        // 6, then 1 after the 36, and 1 < 3 chooses kind 2, the timeout error.
        while (pick >= weights[kind])
            pick -= weights[kind++];
        // Each arg() fills the lowest marker left, so the order here matters. For i = 1234 the
        // time ends in "05:00.234", the same as for i = 234; the full i in %3 still tells the two
        // lines apart.
        QString line = QString::fromUtf8(lines[kind])
                           .arg(i / 60000 % 60, 2, 10, QLatin1Char('0'))
                           .arg(i % 1000, 3, 10, QLatin1Char('0'))
                           .arg(i);
        // Only the last pattern has a %4, which is the lowest marker left after the three calls
        // above.
        if (kind == 6)
            line = line.arg(longMessage);
        bytes += line.toUtf8().size() + 1;
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString reportFront()
{
    QString front = QStringLiteral("VELINOR DIAGNOSTIC REPORT\ngenerated_at=2026-12-15T05:00:00.000\n\n== runtime ==\n");
    // The modulus keeps the last part of the address within 0 to 249, so the last 50 rows repeat
    // the addresses of the first 50.
    for (int i = 0; i < 300; ++i)
        front += QStringLiteral("\"host\",\"custom\",\"true\",\"198.51.100.%1\",\"443\",\"true\",\"12\",\"\"\n").arg(i % 250);
    return front + QLatin1Char('\n');
}

void BM_ExcerptAndFit3MiB(benchmark::State &state)
{
    // Both inputs are built before the loop, which leaves their cost out of the time. Joining the
    // report is inside it.
    const QString log = realisticLog();
    const QString front = reportFront();
    qint64 fittedBytes = 0;
    for (auto _ : state) {
        const QString report = front + QStringLiteral("== logs ==\n-- velinor-diagnostics.log\n")
            + DiagnosticLogService::_diagnosticLogExcerpt(log, kLineBudget) + QLatin1Char('\n');
        const QString fitted = DiagnosticLogService::_fitReportToMaxBytes(report, kMaxBytes);
        fittedBytes = fitted.toUtf8().size();
        benchmark::DoNotOptimize(fitted);
    }
    state.counters["log_bytes"] = double(log.toUtf8().size());
    state.counters["fitted_bytes"] = double(fittedBytes);
}
BENCHMARK(BM_ExcerptAndFit3MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
