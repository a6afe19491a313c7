/*
 * Turns scan records into JSON and back, derives their counts and renders the text report. Probe
 * targets are read leniently, with unreadable members falling to defaults, while results and
 * snapshots throw when a list or object member is present with another type. Reading a snapshot
 * passes each result object to the result reader, which hands its target to the target reader;
 * writing takes the same path. Reachability and the counts are worked out from the stored outcomes
 * whenever asked for, so they are written out but not read back.
 */
#include "models/whitelist_probe.h"

#include "core/clock.h"
#include "core/csv_field.h"
#include "core/iso_date_time.h"

#include <algorithm>
#include <limits>

#include <QHostAddress>

namespace {

// Gives an empty string for a missing member. The presence check has to come first, because
// indexing a const Json with an unknown key is undefined.
QString memberText(const Json &map, const char *key)
{
    return map.contains(key) ? json::text(map[key]) : QString();
}

// Missing and null both read as unset, while an empty string stays a set value, so callers can
// tell the two apart.
std::optional<QString> optionalText(const Json &map, const char *key)
{
    if (!map.contains(key) || map[key].is_null())
        return std::nullopt;
    return json::text(map[key]);
}

// Accepts only a JSON boolean: the text "true" or the number 1 reads as false.
bool isTrue(const Json &map, const char *key) { return map.contains(key) && map[key].is_boolean() && map[key].get<bool>(); }

// A stored time: its text as an ISO-8601 date-time, the epoch otherwise.
qint64 timeMicros(const Json &map, const char *key)
{
    if (!map.contains(key))
        return 0;
    return isodate::parseMicros(json::text(map[key])).value_or(0);
}

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

// These words are stored and looked up again by whitelistProbeKindFromName, so changing one makes
// records already stored under it read as tcp.
QString whitelistProbeKindName(WhitelistProbeKind kind)
{
    switch (kind) {
    case WhitelistProbeKind::tcp:
        return QStringLiteral("tcp");
    case WhitelistProbeKind::tls:
        return QStringLiteral("tls");
    case WhitelistProbeKind::http:
        return QStringLiteral("http");
    case WhitelistProbeKind::https:
        return QStringLiteral("https");
    }
    return QStringLiteral("tcp");
}

// Compares with the words of whitelistProbeKindName, case included, so "HTTPS" gives tcp. A new
// kind must also join this list, or its stored name is not recognised.
WhitelistProbeKind whitelistProbeKindFromName(const QString &name)
{
    for (WhitelistProbeKind kind : {WhitelistProbeKind::tcp, WhitelistProbeKind::tls, WhitelistProbeKind::http,
                                    WhitelistProbeKind::https})
        if (whitelistProbeKindName(kind) == name)
            return kind;
    return WhitelistProbeKind::tcp;
}

int whitelistIntValue(const Json &value, int fallback)
{
    if (value.is_number_integer()) {
        // Read wide so that the range can be tested before narrowing: 3000000000 is above the int
        // maximum of 2147483647 and gives the fallback, not a wrapped number.
        const auto number = value.get<long long>();
        if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max())
            return int(number);
        return fallback;
    }
    if (value.is_number_unsigned())
        return fallback; // beyond every integer the probe can use
    bool ok = false;
    // toInt returns 0 on failure, so only ok separates a real "0" from unreadable text such as
    // "44x".
    const int parsed = json::text(value).toInt(&ok, 10);
    return ok ? parsed : fallback;
}

bool WhitelistProbeTarget::hostIsIp() const
{
    QHostAddress address;
    return address.setAddress(host);
}

WhitelistProbeTarget WhitelistProbeTarget::fromJson(const Json &map)
{
    WhitelistProbeTarget target;
    if (!map.is_object())
        return target;
    target.id = memberText(map, "id");
    target.group = memberText(map, "group");
    target.label = memberText(map, "label");
    target.host = memberText(map, "host");
    // A missing port goes in as null, which holds no integer, and so comes out as 443.
    target.port = whitelistIntValue(map.contains("port") ? map["port"] : Json(), 443);
    target.kind = whitelistProbeKindFromName(memberText(map, "kind"));
    target.dnsHost = optionalText(map, "dnsHost");
    target.tlsServerName = optionalText(map, "tlsServerName");
    target.httpHost = optionalText(map, "httpHost");
    target.path = optionalText(map, "path");
    target.allowBadCertificate = isTrue(map, "allowBadCertificate");
    target.entryCandidate = isTrue(map, "entryCandidate");
    target.resolveIpProbe = isTrue(map, "resolveIpProbe");
    target.resolveIpLimit = whitelistIntValue(map.contains("resolveIpLimit") ? map["resolveIpLimit"] : Json(), 2);
    return target;
}

// Uses the member names that fromJson reads, so that a target survives a round trip; rename both
// sides together.
Json WhitelistProbeTarget::toJson() const
{
    Json map = Json::object();
    map["id"] = json::toStd(id);
    map["group"] = json::toStd(group);
    map["label"] = json::toStd(label);
    map["host"] = json::toStd(host);
    map["port"] = port;
    map["kind"] = json::toStd(whitelistProbeKindName(kind));
    // Unset optionals are left out rather than written as empty text, so that they read back as
    // unset.
    if (dnsHost)
        map["dnsHost"] = json::toStd(*dnsHost);
    if (tlsServerName)
        map["tlsServerName"] = json::toStd(*tlsServerName);
    if (httpHost)
        map["httpHost"] = json::toStd(*httpHost);
    if (path)
        map["path"] = json::toStd(*path);
    map["allowBadCertificate"] = allowBadCertificate;
    map["entryCandidate"] = entryCandidate;
    map["resolveIpProbe"] = resolveIpProbe;
    map["resolveIpLimit"] = resolveIpLimit;
    return map;
}

WhitelistProbeTargetCatalog WhitelistProbeTargetCatalog::fromJson(const Json &map, const QString &source)
{
    WhitelistProbeTargetCatalog catalog;
    catalog.source = source;
    // A missing list, or a member of another type, leaves the catalogue empty instead of failing.
    if (map.is_object() && map.contains("targets") && map["targets"].is_array()) {
        for (const Json &element : map["targets"]) {
            if (!element.is_object())
                continue;
            WhitelistProbeTarget target = WhitelistProbeTarget::fromJson(element);
            if (target.id.isEmpty() || target.host.isEmpty())
                continue;
            catalog.targets << std::move(target);
            // The limit counts kept targets, so skipped elements use up no room: of 300 elements
            // with 100 unusable, the other 200 all stay; of 300 usable ones, the first 220 stay.
            if (catalog.targets.size() == kMaxTargets)
                break;
        }
    }
    const bool hasVersion = map.is_object() && map.contains("version") && !map["version"].is_null();
    catalog.version = hasVersion ? json::text(map["version"]) : QStringLiteral("unknown");
    catalog.updatedAt = map.is_object() && map.contains("updated_at") ? json::text(map["updated_at"]) : QString();
    return catalog;
}

bool WhitelistProbeResult::reachable() const
{
    // One sign is enough. Both ends of the status range count, so 200 and 399 pass; a 404 passes
    // only when tcpOk or tlsOk is set as well.
    return tcpOk || tlsOk || (httpStatus && *httpStatus >= 200 && *httpStatus <= 399);
}

Json WhitelistProbeResult::toJson() const
{
    Json map = Json::object();
    map["target"] = target.toJson();
    map["startedAt"] = json::toStd(Clock::isoLocal(startedAtMicros));
    map["elapsedMs"] = elapsedMs;
    map["dnsOk"] = dnsOk;
    map["resolvedIps"] = json::fromStringList(resolvedIps);
    map["tcpOk"] = tcpOk;
    map["tlsOk"] = tlsOk;
    if (httpStatus)
        map["httpStatus"] = *httpStatus;
    if (!httpStatusLine.isEmpty())
        map["httpStatusLine"] = json::toStd(httpStatusLine);
    // A derived value: fromJson ignores it, and reachable() works it out again from the flags and
    // the status.
    map["reachable"] = reachable();
    if (!error.isEmpty())
        map["error"] = json::toStd(error);
    return map;
}

WhitelistProbeResult WhitelistProbeResult::fromJson(const Json &map)
{
    WhitelistProbeResult result;
    // An absent target is accepted and leaves the default one; only a present member of another
    // type is an error.
    if (map.contains("target")) {
        if (!map["target"].is_object())
            throw WhitelistSnapshotFormatError("a result's \"target\" is not an object");
        result.target = WhitelistProbeTarget::fromJson(map["target"]);
    }
    result.startedAtMicros = timeMicros(map, "startedAt");
    result.elapsedMs = whitelistIntValue(map.contains("elapsedMs") ? map["elapsedMs"] : Json(), 0);
    result.dnsOk = isTrue(map, "dnsOk");
    result.tcpOk = isTrue(map, "tcpOk");
    result.tlsOk = isTrue(map, "tlsOk");
    if (map.contains("resolvedIps")) {
        if (!map["resolvedIps"].is_array())
            throw WhitelistSnapshotFormatError("a result's \"resolvedIps\" is not a list");
        for (const Json &address : map["resolvedIps"])
            result.resolvedIps << json::text(address);
    }
    // A status that is present but unreadable becomes 0 rather than unset; 0 lies outside 200 to
    // 399, so it does not make the result reachable.
    if (map.contains("httpStatus"))
        result.httpStatus = whitelistIntValue(map["httpStatus"], 0);
    result.httpStatusLine = memberText(map, "httpStatusLine");
    result.error = memberText(map, "error");
    return result;
}

int WhitelistProbeSnapshot::reachableCount() const
{
    return int(std::count_if(results.begin(), results.end(), [](const auto &r) { return r.reachable(); }));
}

int WhitelistProbeSnapshot::entryTotal() const
{
    return int(std::count_if(results.begin(), results.end(), [](const auto &r) { return r.target.entryCandidate; }));
}

// Goes through reachableEntries so that the count and the list cannot disagree, at the price of
// copying the matching results.
int WhitelistProbeSnapshot::entryReachableCount() const { return int(reachableEntries().size()); }

QList<WhitelistProbeResult> WhitelistProbeSnapshot::reachableEntries() const
{
    QList<WhitelistProbeResult> entries;
    for (const WhitelistProbeResult &result : results)
        if (result.target.entryCandidate && result.reachable())
            entries << result;
    return entries;
}

QString WhitelistProbeSnapshot::connectivityLabel() const
{
    return connectivity.isEmpty() ? QStringLiteral("unknown") : connectivity.join(QLatin1Char(','));
}

// Whole milliseconds, the rest cut off: a start of 1000000 and a finish of 3500999 differ by
// 2500999 microseconds and give 2500.
qint64 WhitelistProbeSnapshot::durationMs() const { return (finishedAtMicros - startedAtMicros) / 1000; }

Json WhitelistProbeSnapshot::toJson() const
{
    Json map = Json::object();
    map["startedAt"] = json::toStd(Clock::isoLocal(startedAtMicros));
    map["finishedAt"] = json::toStd(Clock::isoLocal(finishedAtMicros));
    map["connectivity"] = json::fromStringList(connectivity);
    map["targetSource"] = json::toStd(targetSource);
    map["targetCatalogVersion"] = json::toStd(targetCatalogVersion);
    map["reachableCount"] = reachableCount();
    map["entryReachableCount"] = entryReachableCount();
    Json list = Json::array();
    for (const WhitelistProbeResult &result : results)
        list.push_back(result.toJson());
    map["results"] = std::move(list);
    return map;
}

WhitelistProbeSnapshot WhitelistProbeSnapshot::fromJson(const Json &map)
{
    // contains is false for a Json that is not an object, so such input gives an empty snapshot
    // with both times at the epoch.
    WhitelistProbeSnapshot snapshot;
    snapshot.startedAtMicros = timeMicros(map, "startedAt");
    snapshot.finishedAtMicros = timeMicros(map, "finishedAt");
    if (map.contains("connectivity")) {
        if (!map["connectivity"].is_array())
            throw WhitelistSnapshotFormatError("\"connectivity\" is not a list");
        for (const Json &kind : map["connectivity"])
            snapshot.connectivity << json::text(kind);
    }
    snapshot.targetSource = map.contains("targetSource") ? json::text(map["targetSource"]) : QStringLiteral("unknown");
    snapshot.targetCatalogVersion =
        map.contains("targetCatalogVersion") ? json::text(map["targetCatalogVersion"]) : QStringLiteral("unknown");
    if (map.contains("results")) {
        if (!map["results"].is_array())
            throw WhitelistSnapshotFormatError("\"results\" is not a list");
        // Elements that are not objects are skipped, but an object whose target or resolvedIps has
        // the wrong type throws from the result reader and ends the whole read.
        for (const Json &element : map["results"])
            if (element.is_object())
                snapshot.results << WhitelistProbeResult::fromJson(element);
    }
    return snapshot;
}

QString WhitelistProbeSnapshot::toReportText() const
{
    QString text;
    const auto line = [&text](const QString &value) { text += value + QLatin1Char('\n'); };
    line(QStringLiteral("== latest whitelist scan =="));
    line(QStringLiteral("started_at=") + Clock::isoLocal(startedAtMicros));
    line(QStringLiteral("finished_at=") + Clock::isoLocal(finishedAtMicros));
    line(QStringLiteral("duration_ms=") + QString::number(durationMs()));
    line(QStringLiteral("connectivity=") + connectivityLabel());
    line(QStringLiteral("target_source=") + targetSource);
    line(QStringLiteral("target_catalog_version=") + targetCatalogVersion);
    line(QStringLiteral("reachable=%1/%2").arg(reachableCount()).arg(results.size()));
    line(QStringLiteral("entry_reachable=%1/%2").arg(entryReachableCount()).arg(entryTotal()));
    // Names the columns in the order of the fields list below; a column added to one must be added
    // to the other at the same place.
    line(QStringLiteral("id,group,label,host,port,kind,entryCandidate,dnsOk,ips,tcpOk,tlsOk,httpStatus,reachable,ms,error"));
    for (const WhitelistProbeResult &result : results) {
        const WhitelistProbeTarget &target = result.target;
        // Addresses are joined by spaces, which keeps them in one column of the comma-separated
        // row. A probe without an HTTP status leaves that column empty.
        const QStringList fields{target.id,
                                 target.group,
                                 target.label,
                                 target.host,
                                 QString::number(target.port),
                                 whitelistProbeKindName(target.kind),
                                 flag(target.entryCandidate),
                                 flag(result.dnsOk),
                                 result.resolvedIps.join(QLatin1Char(' ')),
                                 flag(result.tcpOk),
                                 flag(result.tlsOk),
                                 result.httpStatus ? QString::number(*result.httpStatus) : QString(),
                                 flag(result.reachable()),
                                 QString::number(result.elapsedMs),
                                 result.error};
        QStringList quoted;
        // Each value passes through csvField before the join, as labels and error notes are free
        // text that may hold commas.
        for (const QString &field : fields)
            quoted << csvField(field);
        line(quoted.join(QLatin1Char(',')));
    }
    text += QLatin1Char('\n');
    return text;
}
