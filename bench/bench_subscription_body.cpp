// Reading a 1 MiB base64 subscription body (76-column lines) into share links.
#include "services/vpn_service.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <benchmark/benchmark.h>

namespace {

constexpr qsizetype kBodyBytes = 1024 * 1024;

// Distinct links of the shapes a subscription carries, base64-encoded and
// wrapped at 76 columns, at least 1 MiB long.
QString base64Body()
{
    // arg() replaces only the lowest-numbered marker, so %1 is filled in both the host and the
    // name while escapes such as %20 and %2F survive. Index 4 gives host nl-4 and a name ending in
    // %204.
    const QString shapes[] = {
        QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@nl-%1.example.net:443?type=tcp&security=reality"
                       "&sni=www.example.com&fp=chrome&pbk=Zl0S2kqDw0xh8m6E1tB2yQ4oP9vR3uW7aC5dF0gH1jI&sid=6ba85179e30d4fc2"
                       "&flow=xtls-rprx-vision&encryption=none#NL%20Reality%20%1"),
        QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@de-%1.example.net:2096?type=ws&security=tls"
                       "&host=cdn.example.net&path=%2Fws&sni=cdn.example.net#DE%20WS%20%1"),
        QStringLiteral("ss://YWVzLTEyOC1nY206c2VjcmV0cGFzcw@ss-%1.example.net:8388#SS%20%1"),
        QStringLiteral("hy2://auth-token@hy-%1.example.net:8443?sni=hy.example.net&insecure=1#HY2%20%1"),
    };
    QByteArray lines;
    // Base64 turns three bytes into four characters, so the loop stops once the plain lines reach
    // 786,432 bytes. The line feeds added by the wrapping come on top.
    for (int i = 0; lines.size() * 4 / 3 < kBodyBytes; ++i)
        lines += shapes[i % std::size(shapes)].arg(i).toUtf8() + "\r\n";
    const QByteArray encoded = lines.toBase64();
    QByteArray wrapped;
    // mid() stops at the end of the text, so the last line may be shorter than 76 characters, and
    // it too ends in a line feed.
    for (qsizetype at = 0; at < encoded.size(); at += 76)
        wrapped += encoded.mid(at, 76) + '\n';
    return QString::fromLatin1(wrapped);
}

void BM_ReadBase64Subscription1MiB(benchmark::State &state)
{
    const QString body = base64Body();
    qsizetype links = 0;
    for (auto _ : state) {
        const QStringList read = VpnService::_parseSubscriptionBody(body);
        links = read.size();
        benchmark::DoNotOptimize(read);
    }
    state.counters["links"] = double(links);
    // The text is pure ASCII, so its character count equals its size in bytes.
    state.counters["body_bytes"] = double(body.size());
}
BENCHMARK(BM_ReadBase64Subscription1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 copies of one link, as a body and as bootstrap links: one entry each.
void BM_ManyCopiesOfOneLink(benchmark::State &state)
{
    const QString link = QStringLiteral("vless://123e4567-e89b-12d3-a456-426614174000@h.example:443"
                                        "?type=tcp&security=reality#Copy");
    const QStringList copies(100000, link);
    // Plain text this time, not base64: 100,000 links of 89 characters with line feeds between
    // them, 8,999,999 characters in all.
    const QString body = copies.join(QLatin1Char('\n'));
    for (auto _ : state) {
        benchmark::DoNotOptimize(VpnService::_parseSubscriptionBody(body));
        // Both readers run in the same iteration, so the reported time is their sum.
        benchmark::DoNotOptimize(VpnService::_parseBootstrapSubscriptionLinks(copies));
    }
}
BENCHMARK(BM_ManyCopiesOfOneLink)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
