// Hostile subscription bodies that only the YAML step could take: 4 MiB of
// "[", a flow list of 2 million scalars, a block list past the node budget,
// keys written as JSON that double per level, long scalars aliased many
// times, and a block mapping of 199,000 keys. Then a JSON object of 400,000
// members through both subscription readers. Each case runs in a child
// process, so that its peak resident set is its own: the counters give the
// parse's processor time, the child's peak growth over its start and what the
// reader answered (for the hostile bodies 1: its fixed error).
#include "services/external_connection_service.h"
#include "support/child_measure.h"
#include "support/large_json_object.h"
#include "vardel_vless/url/subscription.h"
#include "vardel_vless/url/subscription_yaml.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QString>
#include <benchmark/benchmark.h>

using child_measure::measureInChild;

namespace {

// A key that is a map of a map of ... `levels` deep, in flow style; with
// `lists`, each level's key is a one-element list holding the level below.
QString nestedFlowKeys(int levels, bool lists)
{
    QString key = QStringLiteral("a");
    for (int i = 0; i < levels; ++i)
        key = lists ? QStringLiteral("{[%1]: 1}").arg(key) : QStringLiteral("{%1: 1}").arg(key);
    return QStringLiteral("x: ") + key + QLatin1Char('\n');
}

// A 1 MB scalar and a list that aliases it `times` times.
QString aliasedScalar(int times)
{
    return QStringLiteral("a: &big ") + QString(1'000'000, QLatin1Char('b')) + QStringLiteral("\nlist:\n")
        + QStringLiteral("  - *big\n").repeated(times);
}

QString hostileBody(int which)
{
    switch (which) {
    case 0:
        return QString(VlessSubscriptionParser::maxBytes, QLatin1Char('['));
    case 1:
        // Under a key, so that it is no JSON and reaches the YAML step.
        return QStringLiteral("proxies: [1") + QStringLiteral(",1").repeated(2'000'000 - 1) + QLatin1Char(']');
    case 2:
        return QStringLiteral("proxies:\n") + QStringLiteral("  - 1\n").repeated(subscription_yaml::kMaxNodes + 1);
    case 3:
    case 4:
    case 5:
        return QStringLiteral("? ").repeated(which == 3 ? 26 : which == 4 ? 28 : 64) + QLatin1Char('a');
    case 6:
        return nestedFlowKeys(60, false);
    case 7:
        return nestedFlowKeys(30, true);
    case 8:
        return aliasedScalar(1'000);
    case 9:
        return aliasedScalar(3'000);
    default: {
        QString body;
        for (int i = 0; i < 199'000; ++i)
            body += QStringLiteral("k%1: 1\n").arg(i);
        return body;
    }
    }
}

// 1 when the parser answered "subscription is invalid or unsupported".
long refusedWithFixedError(const QString &body)
{
    try {
        VardelVless::parseMany(body);
    } catch (const VlessArgumentError &e) {
        return e.message() == QStringLiteral("subscription is invalid or unsupported");
    } catch (...) {
    }
    return 0;
}

// The answer: 1 when refused with the fixed error.
void BM_YamlHostile(benchmark::State &run)
{
    const QString body = hostileBody(int(run.range(0)));
    measureInChild(run, [&body] { return refusedWithFixedError(body); });
}

// The 199,000-key block mapping read by the YAML step alone; the answer is
// the number of members read.
void BM_YamlLargeMapping(benchmark::State &run)
{
    const QByteArray body = hostileBody(10).toUtf8();
    measureInChild(run, [&body] {
        const std::optional<Json> document = subscription_yaml::load(body);
        return document && document->is_object() ? long(document->size()) : -1L;
    });
}

// The 400,000-member JSON object through the proxy-link library's reader (the
// answer: 1 when refused with the fixed error) and through the external
// source's JSON step (the answer: links found).
void BM_JsonLargeObject(benchmark::State &run)
{
    const QString body = largeJsonObjectBody();
    if (run.range(0) == 0)
        measureInChild(run, [&body] { return refusedWithFixedError(body); });
    else
        measureInChild(run, [&body] { return long(ExternalConnectionService::_extractXrayJsonLinks(body).size()); });
}

} // namespace

BENCHMARK(BM_YamlHostile)
    ->ArgName("case")
    ->Arg(0)  // 4 MiB of "["
    ->Arg(1)  // a flow list of 2 million scalars
    ->Arg(2)  // a block list past the node budget
    ->Arg(3)  // "? " x 26 + "a"
    ->Arg(4)  // "? " x 28 + "a"
    ->Arg(5)  // "? " x 64 + "a"
    ->Arg(6)  // flow maps as keys, 60 levels
    ->Arg(7)  // flow lists as keys, 30 levels of two
    ->Arg(8)  // a 1 MB scalar aliased 1,000 times
    ->Arg(9)  // a 1 MB scalar aliased 3,000 times
    ->Arg(10) // a block mapping of 199,000 keys
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_YamlLargeMapping)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonLargeObject)
    ->ArgName("reader")
    ->Arg(0) // VardelVless::parseMany
    ->Arg(1) // the external source's JSON step
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
