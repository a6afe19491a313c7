/*
 * Runs the real connection service on the fake engine, PowerShell, backend and secret store. The
 * constructor points the process-wide service at this bench's Windows backend, tests connect and
 * then read back statuses, engine pids, uploads or the written document, and the destructor waits
 * until all started work has ended. Since the service outlives each bench, that shutdown keeps one
 * test from leaking into the next.
 */
#include "support/orchestrator_bench.h"

#include "core/clock.h"
#include "platform/bounded_process.h"
#include "services/vpn_diagnostic.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/vpn_test_deployment.h"

#include <QDir>
#include <QFile>
#include <QTest>

// Records each signal in arrival order, so tests can compare whole sequences and not just the
// final state. The Qt connections are tied to the context object and end with it.
OrchestratorWatch::OrchestratorWatch(VpnService &vpn)
{
    QObject::connect(&vpn, &VpnService::statusChanged, &_context, [this](VpnStatus status) { statuses << vpnStatusName(status); });
    QObject::connect(&vpn, &VpnService::activeEndpointChanged, &_context,
                     [this](const std::optional<VpnActiveEndpoint> &endpoint) { endpoints << endpoint; });
    QObject::connect(&vpn, &VpnService::statsChanged, &_context, [this](const VpnStats &sample) { stats << sample; });
    // Diagnostics come through a notifier that passes no value, so the handler reads the current
    // one; a cleared diagnostic is logged as "none", which makes clearing visible in the sequence.
    _diagnosticHandler = vpn.diagnosticNotifier.addNotifier([this, &vpn] {
        const VpnDiagnostic::Ptr diagnostic = vpn.diagnosticNotifier.value();
        diagnosticKinds << (diagnostic ? vpnDiagnosticKindName(diagnostic->kind) : QStringLiteral("none"));
    });
}

OrchestratorBench::OrchestratorBench(bool admin) : vpn(VpnService::instance())
{
    vpn_test::useTestDeployment();
    // Comes after the test deployment is installed, since it redirects that deployment's
    // endpoints. The two host names reach the same fake backend but count as different hosts.
    if (api)
        pointEndpointsAt(api->baseUrl(QStringLiteral("localhost")), api->baseUrl(QStringLiteral("127.0.0.2")));
    powershell.setState(Json{{"admin", admin}});
    // The generated document asks for the default ports; the held ones come first.
    engine.windows._cachedMixedPort = engine.mixedPort();
    engine.windows._cachedControllerPort = engine.controllerPort();
    // The service is handed the address of a member of this bench, so the service must be reset
    // before the bench's members are destroyed.
    vpn.useWindowsBackendForTesting(&engine.windows);
    // Tests of readiness turn it back on.
    vpn.readinessProbingEnabled = false;
}

OrchestratorBench::~OrchestratorBench()
{
    // A row that returned early (a failure, say) may leave work held: it is
    // all let go, and what the orchestrator and its backend started ends
    // before the backend goes. No engine of a test outlives it.
    if (api)
        api->releaseHeld();
    powershell.releaseAll();
    engine.engine.releaseAll();
    // Holding is switched off before the held writes are released, so a write that follows from a
    // released one is not held in turn.
    home.secrets->holdWrites = false;
    home.secrets->releaseHeldWrites();
    // The wait is bounded at 30 seconds, and a reset that hangs is reported as a test failure
    // instead of blocking the whole run.
    if (!awaitEndWithin(vpn.resetForTesting(), 30000))
        QTest::qFail("the connection service's reset did not end", __FILE__, __LINE__);
    // The reset alone does not prove that program runs and proxy changes are over, so the
    // destructor also waits for the busy list to become empty.
    waitUntilEnded([this] { return busyWith(); }, "the orchestrator's bench");
    VpnServiceWindows::setTunSupportedForTesting(std::nullopt);
}

QStringList OrchestratorBench::busyWith() const
{
    // An empty list means idle. The entries are words instead of a flag, so that a wait that runs
    // out can name what is still going.
    QStringList running;
    if (const int operations = engine.windows.operationsInFlight(); operations > 0)
        running << QStringLiteral("%1 engine connect(s) or disconnect(s)").arg(operations);
    if (!engine.windows.proxyChangesIdle())
        running << QStringLiteral("a system-proxy change");
    if (const int runs = BoundedProcess::runsInFlight(); runs > 0)
        running << QStringLiteral("%1 program run(s)").arg(runs);
    if (anyEngineAlive())
        running << QStringLiteral("an engine");
    return running;
}

void OrchestratorBench::init() { awaitValue(vpn.init()); }

VpnServer OrchestratorBench::server(const QString &host, int port)
{
    return VpnServer(QStringLiteral("Loopback"), QStringLiteral("🏳"), QStringLiteral("VLESS"),
                     QString::fromLatin1(VpnServer::kTagTcpReality), false, host, port, QStringLiteral("tcp"));
}

QString OrchestratorBench::link(const QString &host, int port) { return vpn_test::reality(host, port, QStringLiteral("loop")); }

QString OrchestratorBench::serveSubscription(const QString &token, const QStringList &links)
{
    const QString path = QStringLiteral("/sub/") + token;
    // Links are served one per line as plain text. The fake backend must exist here; callers that
    // may lack one check first.
    api->script("GET", path, {FakeReply::text(links.join(QLatin1Char('\n')).toUtf8(), "text/plain")});
    return api->baseUrl(QStringLiteral("localhost")).toString() + path;
}

bool OrchestratorBench::connect(std::optional<ConnectionMode> mode, const QStringList &links)
{
    // The chosen server is always the default loopback one, whatever links are passed.
    return awaitValue(vpn.connect(links, mode, std::nullopt, server(), QString()));
}

QStringList OrchestratorBench::uploadReasons()
{
    QStringList reasons;
    for (const Json &event : loggedEvents(QStringLiteral("diagnostics.auto_upload."))) {
        // Both outcomes count as one ask: an upload requested and an upload skipped each add their
        // reason, in log order.
        const std::string name = event.value("event", std::string());
        if (name != "diagnostics.auto_upload.requested" && name != "diagnostics.auto_upload.skipped")
            continue;
        // A retry of a failed upload (on a loaded machine, say) is no new ask.
        if (event["data"].value("attempt", 0) > 0)
            continue;
        reasons << QString::fromStdString(event["data"].value("reason", std::string()));
    }
    return reasons;
}

QList<qint64> OrchestratorBench::enginePids() const
{
    QList<qint64> pids;
    // Taken from the engine's call record, so pids of engines that have already ended are
    // included; check runs are left out.
    for (const Json &call : engine.engine.calls(QStringLiteral("run")))
        pids << call["pid"].get<qint64>();
    return pids;
}

bool OrchestratorBench::anyEngineAlive() const
{
    for (qint64 pid : enginePids())
        if (isLiveProcess(pid))
            return true;
    return false;
}

QStringList OrchestratorBench::configFiles()
{
    // Hidden files are listed too, so a leftover document is found even when its hidden attribute
    // is set.
    return QDir(VpnServiceWindows::_engineConfigDir())
        .entryList({QStringLiteral("velinor_singbox*.json")}, QDir::Files | QDir::Hidden);
}

QString OrchestratorBench::runningProxy() const
{
    // Reads the document the backend currently points to, so the answer shows what the engine was
    // given and not what the service believes it chose.
    const VpnServiceWindows *backend = vpn.windowsBackend();
    if (!backend || !backend->_configPath)
        return QStringLiteral("no document");
    QFile file(*backend->_configPath);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("no document");
    const Json document = json::parse(file.readAll()).value_or(Json());
    for (const Json &outbound : document.value("outbounds", Json::array()))
        if (outbound.value("tag", std::string()) == "proxy")
            return QStringLiteral("%1:%2")
                .arg(QString::fromStdString(outbound.value("server", std::string())))
                .arg(outbound.value("server_port", 0));
    return QStringLiteral("no proxy");
}

QByteArray whitelistXhttpProfileBody()
{
    // A subscription body in the form of full Xray profiles: a JSON array with one profile, not a
    // list of links. Its one outbound is VLESS over XHTTP with TLS.
    Json entry = Json::object();
    entry["remarks"] = "Finland";
    entry["inbounds"] = Json::parse(R"([{"tag":"socks","port":10808,"listen":"127.0.0.1","protocol":"socks"}])");
    entry["outbounds"] = Json::array(
        {{{"tag", "proxy"},
          {"protocol", "vless"},
          {"settings", {{"vnext", Json::array({{{"address", "198.51.100.7"}, {"port", 443},
                                                {"users", Json::array({{{"id", "u"}, {"encryption", "none"}}})}}})}}},
          {"streamSettings", {{"network", "xhttp"}, {"security", "tls"}}}}});
    return QByteArray::fromStdString(Json::array({entry}).dump());
}
