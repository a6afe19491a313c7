// 4 MiB bodies of many small containers: "[{},{},...]" (1.4 million empty
// objects), "[[],[],...]" and "["","",...]" through the JSON reader, the
// external source's reader and the proxy-link library's reader; "[1,1,...]"
// as the scalar baseline; YAML "- {}" and "- {a: b}" through the YAML step
// and the proxy-link library's reader. Each runs in a child process: the
// counters give the peak growth of its resident set (MiB), whether that is
// within 64 MiB, and what the reader answered (JSON reader: 1 when it gave a
// document; external source: the links or endpoints found; proxy-link
// library: 1 when refused with its fixed error; YAML step: 1 when it gave a
// document).
#include "core/json.h"
#include "services/external_connection_service.h"
#include "support/child_measure.h"
#include "vardel_vless/url/subscription.h"
#include "vardel_vless/url/subscription_yaml.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QString>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

using child_measure::measureInChild;

namespace {

constexpr qsizetype kBodyBytes = VlessSubscriptionParser::maxBytes;

// `head`, then `item` as often as fits in 4 MiB with `tail` after it.
QString filled(const QString &head, const QString &item, const QString &tail)
{
    const qsizetype count = (kBodyBytes - head.size() - tail.size()) / item.size();
    return head + item.repeated(count) + tail;
}

QString body(int shape)
{
    switch (shape) {
    case 0:
        return filled(QStringLiteral("["), QStringLiteral("{},"), QStringLiteral("{}]"));
    case 1:
        return filled(QStringLiteral("["), QStringLiteral("[],"), QStringLiteral("[]]"));
    case 2:
        return filled(QStringLiteral("["), QStringLiteral("\"\","), QStringLiteral("\"\"]"));
    case 3:
        return filled(QStringLiteral("["), QStringLiteral("1,"), QStringLiteral("1]"));
    case 4:
        return filled(QString(), QStringLiteral("- {}\n"), QString());
    default:
        return filled(QString(), QStringLiteral("- {a: b}\n"), QString());
    }
}

long refusedWithFixedError(const QString &text)
{
    try {
        VardelVless::parseMany(text);
    } catch (const VlessArgumentError &e) {
        return e.message() == QStringLiteral("subscription is invalid or unsupported");
    } catch (...) {
    }
    return 0;
}

void finish(benchmark::State &run)
{
    run.counters["within64MiB"] = run.counters["peakGrowthMiB"].value <= 64.0 ? 1 : 0;
}

// JSON shapes through the JSON reader every backend reply and stored file
// goes through.
void BM_JsonReader(benchmark::State &run)
{
    const QByteArray text = body(int(run.range(0))).toUtf8();
    measureInChild(run, [&text] { return long(json::parse(text).has_value()); });
    finish(run);
}

// "[{},{},...]" through the external source's JSON step, and through its
// whole reader (links, base64, then JSON on a pool thread, then endpoints).
void BM_ExternalReader(benchmark::State &run)
{
    const QString text = body(0);
    if (run.range(0) == 0) {
        measureInChild(run, [&text] { return long(ExternalConnectionService::_extractXrayJsonLinks(text).size()); });
    } else {
        measureInChild(run, [&text] {
            return long(QCoro::waitFor(ExternalConnectionService::_readSubscriptionBody(text)).size());
        });
    }
    finish(run);
}

// JSON and YAML shapes through the proxy-link library's subscription reader.
void BM_ProxyLinkReader(benchmark::State &run)
{
    const QString text = body(int(run.range(0)));
    measureInChild(run, [&text] { return refusedWithFixedError(text); });
    finish(run);
}

// YAML shapes through the YAML step alone.
void BM_YamlStep(benchmark::State &run)
{
    const QByteArray text = body(int(run.range(0))).toUtf8();
    measureInChild(run, [&text] { return long(subscription_yaml::load(text).has_value()); });
    finish(run);
}

} // namespace

BENCHMARK(BM_JsonReader)
    ->ArgName("shape")
    ->Arg(0) // [{},{},...]
    ->Arg(1) // [[],[],...]
    ->Arg(2) // ["","",...]
    ->Arg(3) // [1,1,...]
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ExternalReader)
    ->ArgName("whole")
    ->Arg(0) // the JSON step
    ->Arg(1) // the whole reader
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ProxyLinkReader)
    ->ArgName("shape")
    ->Arg(0) // [{},{},...]
    ->Arg(2) // ["","",...]
    ->Arg(4) // - {}
    ->Arg(5) // - {a: b}
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_YamlStep)
    ->ArgName("shape")
    ->Arg(4) // - {}
    ->Arg(5) // - {a: b}
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
