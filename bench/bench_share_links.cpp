// Reading 5,000 share links: the link objects alone (URI and query), then
// with each proxy outbound, then with each client document built as well.
#include "vardel_vless/vardel_vless.h"

#include <QByteArray>
#include <QStringList>
#include <benchmark/benchmark.h>
#include <iterator>
#include <memory>

namespace {

constexpr int kLinks = 5000;

// Links of the shapes a subscription carries, each with its own host.
QStringList subscriptionLinks()
{
    // The body is JSON that ends up inside base64, so its {n} has to be filled in before encoding;
    // afterwards the marker could no longer be found.
    const QString vmessBody = QString::fromLatin1(
        QByteArray(R"({"v":"2","ps":"vm","add":"vm-{n}.example.net","port":"443","id":"123e4567-e89b-12d3-a456-426614174000",)"
                   R"("aid":"0","scy":"auto","net":"ws","type":"none","host":"cdn.example.net","path":"/vm","tls":"tls"})"));
    // Named markers keep clear of the links' own percent escapes, such as %20, which QString::arg
    // would read as place markers.
    const QString shapes[] = {
        QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@nl-{n}.example.net:443?type=tcp&security=reality"
                       "&sni=www.example.com&fp=chrome&pbk=Zl0S2kqDw0xh8m6E1tB2yQ4oP9vR3uW7aC5dF0gH1jI&sid=6ba85179e30d4fc2"
                       "&flow=xtls-rprx-vision&encryption=none#NL%20Reality"),
        QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@de-{n}.example.net:443?type=ws&security=tls"
                       "&host=cdn.example.net&path=%2Fws%3Fed%3D2048&sni=cdn.example.net&alpn=h2,http/1.1#DE%20WS"),
        QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@fi-{n}.example.net:443?type=grpc&security=reality"
                       "&serviceName=grpc&sni=www.example.com&fp=chrome&pbk=Zl0S2kqDw0xh8m6E1tB2yQ4oP9vR3uW7aC5dF0gH1jI"
                       "&sid=6ba85179e30d4fc2#FI%20gRPC"),
        QStringLiteral("trojan://p%40ss%2Bw0rd@tr-{n}.example.net:443?type=tcp&security=tls&sni=tr.example.net#Trojan"),
        QStringLiteral("ss://YWVzLTEyOC1nY206c2VjcmV0cGFzcw%3D%3D@ss-{n}.example.net:8388#SS"),
        QStringLiteral("hy2://auth-token@hy-{n}.example.net:8443?sni=hy.example.net&insecure=1#HY2"),
        QStringLiteral("vmess://{body}"),
    };
    QStringList links;
    links.reserve(kLinks);
    for (int i = 0; i < kLinks; ++i) {
        // The seven shapes take turns. 5,000 is 714 rounds of seven plus two, so the first two
        // shapes appear 715 times and the others 714.
        const QString &shape = shapes[i % std::size(shapes)];
        const QString n = QString::number(i);
        QString body = vmessBody;
        body.replace(QLatin1String("{n}"), n);
        // The copy keeps the shared shape intact, since replace() edits in place. A marker that a
        // shape lacks is simply not found, so the same chain serves the vmess shape and the plain
        // ones.
        links << QString(shape)
                     .replace(QLatin1String("{n}"), n)
                     .replace(QLatin1String("{body}"), QString::fromLatin1(body.toUtf8().toBase64()));
    }
    return links;
}

// Parses every link and hands it to `use`.
template<typename Use>
void readLinks(benchmark::State &state, Use use)
{
    const QStringList links = subscriptionLinks();
    for (auto _ : state) {
        // The parsed object is handed over by value and destroyed within this statement, so the
        // time includes freeing it as well as building it.
        for (const QString &link : links)
            benchmark::DoNotOptimize(use(VardelVless::parseFromURL(link)));
    }
    // kIsRate divides the total by the elapsed time: five iterations make 25,000 links, which over
    // half a second would read as 50,000 per second.
    state.counters["links_per_s"] = benchmark::Counter(double(kLinks) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

using Parsed = std::unique_ptr<VardelVlessURL>;

void parseLinks(benchmark::State &state)
{
    // Handing the object back makes the parse result visible to DoNotOptimize, so the work cannot
    // be dropped.
    readLinks(state, [](Parsed parsed) { return parsed; });
}
BENCHMARK(parseLinks)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each link's proxy outbound built as well: what building them up front would cost.
void parseLinksAndBuildOutbounds(benchmark::State &state)
{
    // The pointer is used without a check, so each shape in subscriptionLinks() has to be one the
    // parser accepts. Subtracting the parseLinks time leaves roughly the cost of the outbounds.
    readLinks(state, [](Parsed parsed) { return parsed->outbound1(); });
}
BENCHMARK(parseLinksAndBuildOutbounds)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each link's whole sanitised client document.
void parseLinksAndBuildDocuments(benchmark::State &state)
{
    // Parses afresh rather than reusing objects from the benchmarks above, so this time also
    // contains the parsing.
    readLinks(state, [](Parsed parsed) { return parsed->fullConfiguration(); });
}
BENCHMARK(parseLinksAndBuildDocuments)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
