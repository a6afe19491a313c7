// Which protocol group of the catalogue the home screen recommends after a
// latency sweep, from the last latency value of every server.
#pragma once

#include "models/vpn_server.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

struct ServerGroupRecommendation {
    QString tag;
    QString label;
    int successfulServers = 0;
    int medianPingMs = 0;

    bool operator==(const ServerGroupRecommendation &) const = default;
};

// One protocol group of the picker: its label (UTF-8), its rank on a tie and
// its tag, the group's key (the kind table's group id): a server belongs to
// it by its kind.
struct ServerGroupDefinition {
    const char *label;
    int priority;
    const char *tag;
};

// The groups a sweep may recommend, by rank: fast, stable, backup, white-list.
const QList<ServerGroupDefinition> &serverGroupDefinitions();
// Their keys, the white-list group's only when asked for.
QSet<QString> recommendableGroups(bool withWhitelist);

// The latency values of one group's servers.
struct ServerGroupProbeAggregate {
    QString tag;
    QString label;
    int priority = 0;
    int serverCount = 0;
    // The values above 0, in catalogue order.
    QList<int> successfulPings;

    int successfulServers() const { return int(successfulPings.size()); }
    double successRatio() const;
    int medianPingMs() const;
};

// The median: the middle value of the sorted values, or for an even count the
// mean of the two middle ones rounded half away from zero; 0 for none.
// Summed in 64 bits, so values near INT_MAX do not overflow.
int latencyMedian(QList<int> values);

// The group to recommend among `allowedTags`: the best ratio of answering
// servers, then the most answering servers, then a median lower by more than
// 15 ms, then the table order. The white-list group only when no other group
// has an answering server. `lastPings` maps selection keys to the last value
// (a missing key counts as -1).
std::optional<ServerGroupRecommendation> recommendServerGroup(const QSet<QString> &allowedTags,
                                                              const QList<VpnServer> &catalog,
                                                              const QHash<QString, int> &lastPings);
// The same with the last values by catalogue index (`lastPings[i]` for
// `catalog[i]`; missing or -1: none), so that no selection key is made.
std::optional<ServerGroupRecommendation> recommendServerGroupByIndex(const QSet<QString> &allowedTags,
                                                                     const QList<VpnServer> &catalog,
                                                                     const QList<int> &lastPings);
