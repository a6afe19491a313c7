// The connection orchestrator on the fake engine: a private home whose backend
// routes (subscriptions, report uploads) reach an HTTPS test backend on
// loopback, the fake PowerShell in state mode, and the application's
// VpnService attached to a Windows backend that runs the fake engine.
#pragma once

#include "core/json.h"
#include "models/vpn_server.h"
#include "services/vpn_service.h"
#include "support/backend_fixture.h"
#include "support/fake_powershell.h"
#include "support/fake_singbox.h"

#include <QList>
#include <QStringList>
#include <memory>
#include <optional>

// What the orchestrator published, by name.
struct OrchestratorWatch {
    QStringList statuses;
    QStringList diagnosticKinds;  // "none" when cleared
    QList<std::optional<VpnActiveEndpoint>> endpoints;
    QList<VpnStats> stats;

    explicit OrchestratorWatch(VpnService &vpn);

private:
    // Ends the connections with the watch.
    QObject _context;
    QPropertyNotifier _diagnosticHandler;
};

struct OrchestratorBench {
    BackendTestHome home;
    std::unique_ptr<FakeBackend> api = startHttpsBackend();
    FakePowerShell powershell;
    FakeEngineBench engine;
    VpnService &vpn;

    // `admin`: what the administrator check answers. Call init() before connecting.
    explicit OrchestratorBench(bool admin = false);
    ~OrchestratorBench();

    void init();
    // A catalogue entry for a TCP Reality server on a loopback address.
    static VpnServer server(const QString &host = QStringLiteral("127.0.0.5"), int port = 443);
    // A TCP Reality share link to the same.
    static QString link(const QString &host = QStringLiteral("127.0.0.5"), int port = 443);
    // Serves a subscription body at /sub/<token>; its URL.
    QString serveSubscription(const QString &token, const QStringList &links);

    // Connects with bootstrap links and no subscription URL.
    bool connect(std::optional<ConnectionMode> mode, const QStringList &links = {link()});

    // Reasons of the automatic uploads asked for (requested or skipped), in order.
    static QStringList uploadReasons();
    // Pids of every engine run so far.
    QList<qint64> enginePids() const;
    bool anyEngineAlive() const;
    static QStringList configFiles();
    // "host:port" of the proxy outbound in the document the engine runs.
    QString runningProxy() const;
    // What the orchestrator's backend still has under way: engine connects and
    // disconnects, system-proxy changes, program runs, engines; none once idle.
    QStringList busyWith() const;
};

// A white-list profile of one XHTTP entry ("Finland", a SOCKS inbound on
// 10808, the outbound "proxy" to 198.51.100.7:443), as the profile link serves it.
QByteArray whitelistXhttpProfileBody();
