// Splitting a subscription body of 5,000 share lines (1 MiB) into entries.
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <benchmark/benchmark.h>
#include <iterator>

namespace {

// Times VardelVless::parseMany on two kinds of input, both built before the timed loops so that
// only parsing is measured. One benchmark reads the body from subscriptionBody(), which cycles
// through six link shapes and pads the names towards kBodyBytes, and reports an error unless
// kLines entries come back. The other feeds nested bodies that must end in VlessArgumentError, and
// a normal return is the failure there.
constexpr int kLines = 5000;
constexpr qsizetype kBodyBytes = 1024 * 1024;

// The percent-encoded form is plain ASCII, so reading it as Latin-1 loses nothing; a Cyrillic
// letter becomes six characters, such as %D0%9D.
QString percentName(const QString &name) { return QString::fromLatin1(QUrl::toPercentEncoding(name)); }

// Mixed links with realistic queries and Cyrillic names, padded to 1 MiB with
// longer names.
QString subscriptionBody()
{
    const QString uuid = QStringLiteral("123e4567-e89b-12d3-a456-426614174000");
    // {n} and {name} are filled with replace() because a second arg() would take the %2 of an
    // escape such as %2F for its marker. The order matters: names[] runs parallel to it, and index
    // 5 must stay the vmess entry.
    const QString shapes[] = {
        QStringLiteral("vless://%1@nl-{n}.example.net:443?type=tcp&security=reality&sni=www.example.com&fp=chrome"
                       "&pbk=Zl0S2kqDw0xh8m6E1tB2yQ4oP9vR3uW7aC5dF0gH1jI&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision"
                       "#{name}")
            .arg(uuid),
        QStringLiteral("vless://%1@de-{n}.example.net:443?type=ws&security=tls&host=cdn.example.net"
                       "&path=%2Fws%3Fed%3D2048&sni=cdn.example.net&alpn=h2,http/1.1#{name}")
            .arg(uuid),
        QStringLiteral("trojan://p%40ss%2Bw0rd@tr-{n}.example.net:443?type=grpc&security=tls&serviceName=grpc"
                       "&sni=tr.example.net#{name}"),
        QStringLiteral("ss://YWVzLTEyOC1nY206c2VjcmV0cGFzcw%3D%3D@ss-{n}.example.net:8388#{name}"),
        QStringLiteral("hy2://auth-token@hy-{n}.example.net:8443?sni=hy.example.net&obfs=salamander"
                       "&obfs-password=secret#{name}"),
        QStringLiteral("vmess://{body}"),
    };
    const QString names[] = {QStringLiteral("НЛ"), QStringLiteral("ДЕ"), QStringLiteral("ФИ"),
                             QStringLiteral("СЕ"), QStringLiteral("ПЛ"), QStringLiteral("ЛВ")};
    QString body;
    qsizetype bytes = 0;
    for (int i = 0; i < kLines; ++i) {
        const qsizetype shape = i % qsizetype(std::size(shapes));
        const QString n = QString::number(i);
        // Spread what is left of the 1 MiB over the remaining lines as name padding.
        const qsizetype left = kBodyBytes - bytes;
        QString name = names[shape] + QLatin1Char(' ') + n;
        QString line;
        // Captures by reference and remakes the line from scratch, so it can run again after the
        // name has grown.
        const auto build = [&] {
            // A vmess link is Base64 over the whole JSON, so the name goes in unencoded; the
            // three-argument arg() fills the markers in one pass.
            if (shape == 5) {
                const QByteArray json = QStringLiteral(
                    R"({"v":"2","ps":"%1","add":"vm-%2.example.net","port":"443","id":"%3","aid":"0",)"
                    R"("net":"ws","path":"/vm","tls":"tls"})")
                                            .arg(name, n, uuid)
                                            .toUtf8();
                line = QStringLiteral("vmess://") + QString::fromLatin1(json.toBase64());
            } else {
                line = QString(shapes[shape]).replace(QLatin1String("{n}"), n).replace(QLatin1String("{name}"),
                                                                                         percentName(name));
            }
        };
        build();
        // The line's even share, less one byte for the newline: the first gets 1048576 / 5000 - 1
        // = 208. A line that overshoots lowers the share of those after it, and the divisor is at
        // least 1.
        const qsizetype target = left / (kLines - i) - 1;
        // One more " ж" adds 9 bytes to a percent-encoded name and 4 to a vmess link, so padding
        // overshoots the target by at most 8 bytes.
        while (line.toUtf8().size() < target) {
            name += QStringLiteral(" ж");
            build();
        }
        body += line + QLatin1Char('\n');
        bytes += line.toUtf8().size() + 1;
    }
    return body;
}

void BM_SubscriptionShareLines(benchmark::State &state)
{
    const QString body = subscriptionBody();
    for (auto _ : state) {
        auto entries = VardelVless::parseMany(body);
        if (entries.size() != size_t(kLines))
            state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(entries);
    }
    state.counters["bytes"] = double(body.toUtf8().size());
}
// Hostile bodies nested deeply, each refused.
void BM_DeeplyNestedBodies(benchmark::State &state)
{
    // The third body closes its 1,000 brackets, so its depth is the reason for refusal and not a
    // missing end.
    const QString bodies[] = {QString(100000, QLatin1Char('[')), QStringLiteral("proxies: ") + QString(200000, QLatin1Char('[')),
                              QStringLiteral("proxies: ") + QString(1000, QLatin1Char('[')) + QString(1000, QLatin1Char(']'))};
    for (auto _ : state) {
        for (const QString &body : bodies) {
            try {
                benchmark::DoNotOptimize(VardelVless::parseMany(body));
                state.SkipWithError("a nested body was read");
            } catch (const VlessArgumentError &) {
            }
        }
    }
}
BENCHMARK(BM_DeeplyNestedBodies)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_SubscriptionShareLines)
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
