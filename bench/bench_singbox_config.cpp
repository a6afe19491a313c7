// The engine document for the automatic entry with the preset "full" over 100
// distinct candidates in TUN mode: scoring, de-duplication, filters, parsing
// and assembly.
#include "services/vpn_service.h"

#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <benchmark/benchmark.h>

namespace {

// Sets both the number of links and, through the index, their addresses.
constexpr int kCandidates = 100;

QStringList candidateLinks()
{
    const QString shapes[] = {
        QStringLiteral("vless://3f1c2b8e-5d4a-4c6b-9e7f-1a2b3c4d5e6f@203.0.%1.%2:443?type=tcp&security=reality"
                       "&sni=www.example.com&fp=chrome&pbk=Zl0S2kqDw0xh8m6E1tB2yQ4oP9vR3uW7aC5dF0gH1jI&sid=6ba85179"
                       "&flow=xtls-rprx-vision#NL%20Reality%20%3"),
        QStringLiteral("vless://3f1c2b8e-5d4a-4c6b-9e7f-1a2b3c4d5e6f@203.0.%1.%2:2083?type=grpc&security=reality"
                       "&serviceName=grpc&sni=www.example.com&pbk=Zl0S2kqDw0xh8m6E1tB2yQ4oP9vR3uW7aC5dF0gH1jI&sid=ab#gRPC%20%3"),
        QStringLiteral("vless://3f1c2b8e-5d4a-4c6b-9e7f-1a2b3c4d5e6f@203.0.%1.%2:2096?type=ws&security=tls"
                       "&sni=ws.example&path=%2Fws&host=ws.example#WS%20%3"),
        QStringLiteral("hy2://secret@203.0.%1.%2:8443?sni=hy.example#HY2%20%3"),
    };
    QStringList links;
    for (int i = 0; i < kCandidates; ++i)
        links << QString(shapes[i % std::size(shapes)]).arg(113 + i / 200).arg(1 + i % 200).arg(i);
    return links;
}

// The logging rule set here holds for the whole process, so it also applies to benchmarks that run
// later.
void BM_BuildConfig100Outbounds(benchmark::State &state)
{
    // The selection's console lines are not what is measured.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    const QStringList links = candidateLinks();
    // The entry itself is given empty strings; the candidates reach the builder through `links`.
    const VpnServer automatic(QStringLiteral("Auto"), QString(), QString(),
                              QString::fromLatin1(VpnServer::kTagMobileRescue), false);
    RoutingPreset full;
    full.id = QStringLiteral("full");
    full.forceTelegramProxy = true;
    full.blockQuic = true;
    // Built once outside the timed loop, so its construction is not measured.
    VpnService service;
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QString config = service._generateSingboxConfig(links, automatic, full, {}, ConnectionMode::tun);
        // Each pass overwrites the size, so the counter shows the last document, in UTF-16 units
        // rather than encoded bytes.
        bytes = config.size();
        benchmark::DoNotOptimize(config);
    }
    state.counters["config_chars"] = double(bytes);
}
BENCHMARK(BM_BuildConfig100Outbounds)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
