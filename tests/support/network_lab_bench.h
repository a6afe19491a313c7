// The developer network lab over the real orchestrator: the fake backend
// serves the developer's profile and takes the report upload, five loopback
// catalogue entries connect through the fake engine in proxy mode, and the
// engine's controller answers the lab's delay tests from a script keyed by
// address.
#pragma once

#include "core/json.h"
#include "models/vpn_server.h"
#include "services/developer_network_lab_service.h"
#include "support/fake_connectivity.h"
#include "support/orchestrator_bench.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

namespace network_lab_bench {

// The developer account's user id in these tests.
QString developerId();
// The seven addresses; the first carries a query of its own, so that only an
// address sent percent-encoded whole reaches the engine as one value.
const QStringList &urls();
// Answers for one entry: 8 of 14 probes ok (every entry grades "failed").
Json mixedReplies();
// Every address answered {"delay": ms}.
Json steadyReplies(int ms);

} // namespace network_lab_bench

struct NetworkLabBench {
    OrchestratorBench bench;
    std::shared_ptr<FakeConnectivity> connectivity = std::make_shared<FakeConnectivity>();
    QStringList links;
    QString subLink;
    DeveloperNetworkLabService &lab = DeveloperNetworkLabService::instance();

    // `profileOverride`: members that replace the profile's (those of
    // "subscription" merged into it).
    explicit NetworkLabBench(const Json &profileOverride = Json::object());
    ~NetworkLabBench();

    // Every engine run answers the delay tests with `replies`; the runs listed
    // in `failing` (counted from 0) stop with a fatal line instead.
    void scriptEngine(const Json &replies, const QList<int> &failing = {});
    // The lab's entry `index` (the catalogue's automatic entry comes first).
    VpnServer entry(int index) const;
    // The uploaded diagnostic reports that hold the lab's section.
    QList<QByteArray> labUploads() const;
};
