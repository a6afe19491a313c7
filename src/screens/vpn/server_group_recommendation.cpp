#include "screens/vpn/server_group_recommendation.h"

#include "models/link_kinds.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kMedianDifferenceThresholdMs = 15;

// A before B: true when the comparison decides for A.
bool ranksBefore(const ServerGroupProbeAggregate &a, const ServerGroupProbeAggregate &b)
{
    const double ratioA = a.successRatio();
    const double ratioB = b.successRatio();
    if (ratioA != ratioB)
        return ratioA > ratioB;
    if (a.successfulServers() != b.successfulServers())
        return a.successfulServers() > b.successfulServers();
    const qint64 medianA = a.medianPingMs();
    const qint64 medianB = b.medianPingMs();
    if (std::abs(medianA - medianB) > kMedianDifferenceThresholdMs)
        return medianA < medianB;
    return a.priority < b.priority;
}

} // namespace

const QList<ServerGroupDefinition> &serverGroupDefinitions()
{
    static const QList<ServerGroupDefinition> groups = [] {
        QList<ServerGroupDefinition> out;
        for (const LinkGroup *group : link_kinds::groups())
            if (group->recommendRank >= 0)
                out.append({group->title, group->recommendRank, group->id});
        std::sort(out.begin(), out.end(), [](const ServerGroupDefinition &a, const ServerGroupDefinition &b) {
            return a.priority < b.priority;
        });
        return out;
    }();
    return groups;
}

QSet<QString> recommendableGroups(bool withWhitelist)
{
    QSet<QString> tags;
    for (const ServerGroupDefinition &group : serverGroupDefinitions())
        if (withWhitelist || QLatin1StringView(group.tag) != QLatin1String(VpnServer::kTagWhitelistXhttp))
            tags.insert(QString::fromLatin1(group.tag));
    return tags;
}

double ServerGroupProbeAggregate::successRatio() const
{
    if (serverCount <= 0)
        return 0;
    return double(successfulServers()) / double(serverCount);
}

int ServerGroupProbeAggregate::medianPingMs() const { return latencyMedian(successfulPings); }

int latencyMedian(QList<int> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    if (values.size() % 2 == 1)
        return values[middle];
    const qint64 sum = qint64(values[middle - 1]) + qint64(values[middle]);
    // Half away from zero.
    const qint64 mean = sum >= 0 ? (sum + 1) / 2 : -((-sum + 1) / 2);
    return int(mean);
}

std::optional<ServerGroupRecommendation> recommendServerGroup(const QSet<QString> &allowedTags,
                                                              const QList<VpnServer> &catalog,
                                                              const QHash<QString, int> &lastPings)
{
    QList<int> byIndex;
    byIndex.reserve(catalog.size());
    for (const VpnServer &server : catalog)
        byIndex << lastPings.value(server.selectionKey(), -1);
    return recommendServerGroupByIndex(allowedTags, catalog, byIndex);
}

std::optional<ServerGroupRecommendation> recommendServerGroupByIndex(const QSet<QString> &allowedTags,
                                                                     const QList<VpnServer> &catalog,
                                                                     const QList<int> &lastPings)
{
    QList<ServerGroupProbeAggregate> aggregates;
    for (const ServerGroupDefinition &group : serverGroupDefinitions()) {
        const QString tag = QString::fromLatin1(group.tag);
        if (!allowedTags.contains(tag))
            continue;
        ServerGroupProbeAggregate aggregate;
        aggregate.tag = tag;
        aggregate.label = QString::fromUtf8(group.label);
        aggregate.priority = group.priority;
        for (qsizetype i = 0; i < catalog.size(); ++i) {
            const VpnServer &server = catalog.at(i);
            const LinkGroup *kindGroup = link_kinds::groupOf(server.serverTag);
            if (!kindGroup || QLatin1StringView(kindGroup->id) != QLatin1StringView(group.tag))
                continue;
            ++aggregate.serverCount;
            const int value = lastPings.value(i, -1);
            if (value > 0)
                aggregate.successfulPings << value;
        }
        if (aggregate.serverCount > 0)
            aggregates << aggregate;
    }

    QList<ServerGroupProbeAggregate> candidates;
    for (const ServerGroupProbeAggregate &aggregate : aggregates) {
        if (aggregate.tag != QLatin1String(VpnServer::kTagWhitelistXhttp) && aggregate.successfulServers() > 0)
            candidates << aggregate;
    }
    if (candidates.isEmpty()) {
        for (const ServerGroupProbeAggregate &aggregate : aggregates) {
            if (aggregate.tag == QLatin1String(VpnServer::kTagWhitelistXhttp) && aggregate.successfulServers() > 0)
                candidates << aggregate;
        }
    }
    if (candidates.isEmpty())
        return std::nullopt;
    // A stable insertion sort from table order: each candidate moves ahead only
    // past those it ranks before, which stays well defined although the 15 ms
    // rule is not transitive.
    QList<ServerGroupProbeAggregate> ordered;
    for (const ServerGroupProbeAggregate &candidate : candidates) {
        qsizetype at = ordered.size();
        while (at > 0 && ranksBefore(candidate, ordered[at - 1]))
            --at;
        ordered.insert(at, candidate);
    }
    const ServerGroupProbeAggregate &best = ordered.first();
    return ServerGroupRecommendation{best.tag, best.label, best.successfulServers(), best.medianPingMs()};
}
