/*
 * Reads and writes network test reports and works out their ratings. A report holds endpoints and
 * an endpoint holds probes; both directions walk down that tree. Verdict, success rate, median
 * delay and the summary counts are computed from the probes and the connected flag whenever they
 * are asked for, so they are written out but ignored on reading. Reading skips endpoint and probe
 * items that aren't objects, while a count or delay of the wrong type throws and ends the whole
 * read.
 */
#include "models/developer_network_lab_report.h"

#include "core/clock.h"
#include "core/iso_date_time.h"
#include "models/json_reading.h"

#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The member, or nullptr when absent or null.
const Json *labMember(const Json &map, const char *key) { return json_reading::member(map, key); }

QString labText(const Json &map, const char *key)
{
    const Json *value = labMember(map, key);
    return value ? json::text(*value) : QString();
}

// A JSON number truncated toward zero and kept within int.
int labTruncated(const Json &value, const char *key)
{
    if (!value.is_number())
        json_reading::typeError(key);
    constexpr double low = double(std::numeric_limits<int>::min());
    constexpr double high = double(std::numeric_limits<int>::max());
    // Unsigned values go first because the library also counts them as integers; reading one above
    // the qint64 range as signed would turn it negative, and it would clamp to the low end instead
    // of the high one.
    if (value.is_number_unsigned())
        return int(std::min<quint64>(value.get<quint64>(), quint64(high)));
    if (value.is_number_integer())
        return int(std::clamp<qint64>(value.get<qint64>(), qint64(low), qint64(high)));
    const double number = value.get<double>();
    // NaN passes through a clamp unchanged, and converting it to int is undefined.
    if (std::isnan(number))
        return 0;
    // Clamping before the cast matters, since casting a double outside int's range is undefined.
    // So 3.9 gives 3, -3.9 gives -3 and 1e12 gives 2147483647.
    return int(std::clamp(std::trunc(number), low, high));
}

int labInt(const Json &map, const char *key)
{
    const Json *value = labMember(map, key);
    return value ? labTruncated(*value, key) : 0;
}

// A text "true" or the number 1 counts as false.
bool labFlag(const Json &map, const char *key)
{
    const auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

// A missing or unreadable time becomes 0, the epoch, rather than an error.
qint64 labTime(const Json &map, const char *key)
{
    const Json *value = labMember(map, key);
    return value ? isodate::parseMicros(json::text(*value)).value_or(0) : 0;
}

// Object members of an array; anything else gives nothing.
template<typename Record>
QList<Record> labRecords(const Json &map, const char *key)
{
    QList<Record> out;
    const auto it = map.find(key);
    if (it == map.end() || !it->is_array())
        return out;
    // Items of another type are dropped, but a bad field inside an object item still throws out of
    // here.
    for (const Json &item : *it)
        if (item.is_object())
            out << Record::fromJson(item);
    return out;
}

int verdictCount(const QList<DeveloperNetworkLabEndpointResult> &endpoints, const QString &verdict)
{
    return int(std::count_if(endpoints.begin(), endpoints.end(),
                             [&verdict](const DeveloperNetworkLabEndpointResult &item) { return item.verdict() == verdict; }));
}

} // namespace

qint64 labRoundHalfAway(double value) { return std::llround(value); }

// ---- Probe ----

Json DeveloperNetworkLabProbeResult::toJson() const
{
    Json out = Json::object();
    out["target_id"] = json::toStd(targetId);
    out["target_label"] = json::toStd(targetLabel);
    out["sample"] = sample;
    out["ok"] = ok;
    if (delayMs)
        out["delay_ms"] = *delayMs;
    if (!error.isEmpty())
        out["error"] = json::toStd(error);
    return out;
}

DeveloperNetworkLabProbeResult DeveloperNetworkLabProbeResult::fromJson(const Json &map)
{
    json_reading::requireObject(map);
    DeveloperNetworkLabProbeResult probe;
    probe.targetId = labText(map, "target_id");
    probe.targetLabel = labText(map, "target_label");
    probe.sample = labInt(map, "sample");
    probe.ok = labFlag(map, "ok");
    // Absent or null leaves the delay unset, which keeps it apart from a measured 0 and out of the
    // median.
    if (const Json *delay = labMember(map, "delay_ms"))
        probe.delayMs = labTruncated(*delay, "delay_ms");
    probe.error = labText(map, "error");
    return probe;
}

// ---- Endpoint ----

int DeveloperNetworkLabEndpointResult::successfulProbeCount() const
{
    return int(std::count_if(probes.begin(), probes.end(),
                             [](const DeveloperNetworkLabProbeResult &probe) { return probe.ok; }));
}

double DeveloperNetworkLabEndpointResult::successRate() const
{
    // Avoids dividing zero by zero, which would give NaN.
    if (probes.isEmpty())
        return 0;
    return double(successfulProbeCount()) / double(probes.size());
}

std::optional<int> DeveloperNetworkLabEndpointResult::medianDelayMs() const
{
    // Kept in 64 bits so that adding the two middle values can't overflow int. Successful probes
    // without a delay are left out here, though they count in the success rate.
    QList<qint64> delays;
    for (const DeveloperNetworkLabProbeResult &probe : probes)
        if (probe.ok && probe.delayMs)
            delays << *probe.delayMs;
    if (delays.isEmpty())
        return std::nullopt;
    std::sort(delays.begin(), delays.end());
    // With four delays this is index 2, the upper of the middle pair: for 100, 150, 205 and 400,
    // the mean of 150 and 205 is 177.5, returned as 178.
    const qsizetype middle = delays.size() / 2;
    if (delays.size() % 2 == 1)
        return int(delays.at(middle));
    return int(labRoundHalfAway(double(delays.at(middle - 1) + delays.at(middle)) / 2.0));
}

QString DeveloperNetworkLabEndpointResult::verdict() const
{
    const QString failed = QStringLiteral("failed");
    const QString degraded = QStringLiteral("degraded");
    if (!connected || probes.isEmpty())
        return failed;
    // Both limits belong to the better side: 3 of 5 successful probes is 0.6 and rates degraded, 2
    // of 5 is failed, and 9 of 10 is 0.9 and goes on to the delay test.
    const double rate = successRate();
    if (rate < 0.6)
        return failed;
    if (rate < 0.9)
        return degraded;
    // No measured delay counts as 0 and so passes. A median of 1200 is still healthy, 1201 is
    // degraded.
    return medianDelayMs().value_or(0) <= 1200 ? QStringLiteral("healthy") : degraded;
}

Json DeveloperNetworkLabEndpointResult::toJson() const
{
    Json out = Json::object();
    out["name"] = json::toStd(name);
    out["host"] = json::toStd(host);
    out["port"] = port;
    out["transport"] = json::toStd(transport);
    out["connected"] = connected;
    out["connect_ms"] = connectMs;
    if (!connectError.isEmpty())
        out["connect_error"] = json::toStd(connectError);
    out["verdict"] = json::toStd(verdict());
    // A real number: written with its fraction part (1.0, 0.5).
    out["success_rate"] = successRate();
    const std::optional<int> median = medianDelayMs();
    // The key stays present as null when there is no median, unlike a probe's delay_ms, which is
    // left out.
    out["median_delay_ms"] = median ? Json(*median) : Json(nullptr);
    Json list = Json::array();
    for (const DeveloperNetworkLabProbeResult &probe : probes)
        list.push_back(probe.toJson());
    out["probes"] = std::move(list);
    return out;
}

DeveloperNetworkLabEndpointResult DeveloperNetworkLabEndpointResult::fromJson(const Json &map)
{
    json_reading::requireObject(map);
    DeveloperNetworkLabEndpointResult endpoint;
    endpoint.name = labText(map, "name");
    endpoint.host = labText(map, "host");
    endpoint.port = labInt(map, "port");
    endpoint.transport = labText(map, "transport");
    endpoint.connected = labFlag(map, "connected");
    endpoint.connectMs = labInt(map, "connect_ms");
    endpoint.connectError = labText(map, "connect_error");
    endpoint.probes = labRecords<DeveloperNetworkLabProbeResult>(map, "probes");
    return endpoint;
}

// ---- Report ----

int DeveloperNetworkLabReport::healthyCount() const { return verdictCount(endpoints, QStringLiteral("healthy")); }
int DeveloperNetworkLabReport::degradedCount() const { return verdictCount(endpoints, QStringLiteral("degraded")); }
int DeveloperNetworkLabReport::failedCount() const { return verdictCount(endpoints, QStringLiteral("failed")); }

DeveloperNetworkLabReport DeveloperNetworkLabReport::copyWithUploadId(const QString &id) const
{
    // The original keeps its own id; an empty id here makes toJson leave the key out.
    DeveloperNetworkLabReport copy = *this;
    copy.uploadId = id;
    return copy;
}

Json DeveloperNetworkLabReport::toJson() const
{
    Json out = Json::object();
    out["started_at"] = json::toStd(Clock::isoLocal(startedAtMicros));
    out["finished_at"] = json::toStd(Clock::isoLocal(finishedAtMicros));
    out["platform"] = json::toStd(platform);
    out["connectivity"] = json::fromStringList(connectivity);
    out["canceled"] = canceled;
    if (!uploadId.isEmpty())
        out["upload_id"] = json::toStd(uploadId);
    // An endpoint has exactly one of the three verdicts, so these counts add up to the number of
    // endpoints.
    Json summary = Json::object();
    summary["healthy"] = healthyCount();
    summary["degraded"] = degradedCount();
    summary["failed"] = failedCount();
    out["summary"] = std::move(summary);
    Json list = Json::array();
    for (const DeveloperNetworkLabEndpointResult &endpoint : endpoints)
        list.push_back(endpoint.toJson());
    out["endpoints"] = std::move(list);
    return out;
}

DeveloperNetworkLabReport DeveloperNetworkLabReport::fromJson(const Json &map)
{
    json_reading::requireObject(map);
    DeveloperNetworkLabReport report;
    report.startedAtMicros = labTime(map, "started_at");
    report.finishedAtMicros = labTime(map, "finished_at");
    report.platform = labText(map, "platform");
    if (const Json *kinds = labMember(map, "connectivity")) {
        // Stricter than the endpoint and probe lists: a value that isn't a list throws here, while
        // those read as empty.
        if (!kinds->is_array())
            json_reading::typeError("connectivity");
        for (const Json &kind : *kinds)
            report.connectivity << json::text(kind);
    }
    report.canceled = labFlag(map, "canceled");
    report.uploadId = labText(map, "upload_id");
    report.endpoints = labRecords<DeveloperNetworkLabEndpointResult>(map, "endpoints");
    return report;
}
