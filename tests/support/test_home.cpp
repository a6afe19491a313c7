#include "support/test_home.h"

#include "app/app_context.h"
#include "app/app_exit.h"
#include "core/app_paths.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/auth_secret_store.h"
#include "platform/bounded_process.h"
#include "platform/file_reveal.h"
#include "platform/haptics.h"
#include "platform/preference_store.h"
#include "services/diagnostic_log_service.h"
#include "services/diagnostic_upload_service.h"
#include "services/fallback_route_client.h"
#include "services/http_client.h"
#include "services/whitelist_probe_service.h"
#include "services/vpn_service.h"
#include "services/vpn_service_windows.h"
#include "support/fake_connectivity.h"
#include "support/fake_netstat.h"
#include "support/fake_powershell.h"
#include "support/fake_singbox.h"
#include "support/await.h"
#include "support/fake_url_launcher.h"
#include "support/held_ports.h"
#include "support/in_memory_secret_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <algorithm>

void resetProcessState()
{
    // A port of the held pool nothing listens on: connections to it are
    // refused at once, and no other test run takes it meanwhile.
    static const int closedPort = heldFreePort();
    QList<DiagnosticLogService::NetworkProbeTarget> targets;
    for (int i = 0; i < 30; ++i)
        targets << DiagnosticLogService::NetworkProbeTarget{QStringLiteral("127.0.0.1"), closedPort};
    DiagnosticLogService::setNetworkProbeTargetsForTesting(targets);
    // The white-list scan's built-in list: the same ids, all on that port.
    QList<WhitelistProbeTarget> builtIn;
    for (const WhitelistProbeTarget &target : WhitelistProbeService::builtInTargets()) {
        WhitelistProbeTarget local;
        local.id = target.id;
        local.group = target.group;
        local.label = target.label;
        local.host = QStringLiteral("127.0.0.1");
        local.port = closedPort;
        local.entryCandidate = target.entryCandidate;
        builtIn << local;
    }
    WhitelistProbeService::setBuiltInTargetsForTesting(builtIn);
    // Readiness probes of a connection go nowhere but to the same closed port.
    VpnService::ReadinessTargetOverride readiness;
    readiness.apiPort = closedPort;
    readiness.webPort = closedPort;
    readiness.host = QStringLiteral("127.0.0.1");
    VpnService::setReadinessTargetOverrideForTesting(readiness);
    // The backend's routes too, until a test points them at its own backend:
    // a request the test did not mean ends at once, on this machine.
    BackendEndpoints closed;
    closed.primary = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort));
    closed.fixedIp = closed.legacyDomain = closed.cdn = closed.primary;
    BackendEndpoints::setForTesting(closed);
    // The time limits of real programs (fake PowerShell, netstat, the engine's
    // check) out of a loaded machine's reach, but for the runs a test holds
    // past their limit: it is about those.
    BoundedProcess::setLimitForTesting([](const BoundedProcessOptions &run, std::chrono::milliseconds limit) {
        if (FakePowerShell::holdsPastItsLimit(run) || FakeNetstat::holdsPastItsLimit(run))
            return limit;
        return limitOutOfReach(limit);
    });
    // The same for the engine's start-up wait, but for an engine held silent,
    // and for the connect watchdog, which counts real programs' time too.
    VpnServiceWindows::setStartupLimitForTesting([](qint64 pid) {
        return FakeSingBox::holdsPastStartup(pid) ? std::chrono::milliseconds(0) : kProgramLimitOutOfReach;
    });
    VpnService::setConnectWatchdogLimitForTesting(limitOutOfReach);
    // The white-list core's wait after a drop, unless a test is about it.
    VpnService::setWhitelistCoreAwayLimitForTesting(limitOutOfReach);
    // And for requests to the controller: a fake engine's answer, not the
    // request's limit, decides how a request ends. Still within the home's
    // end guard: a reply that never ends (Qt's can, when the engine is killed
    // with the request on its way) ends at its limit before the guard gives up.
    VpnServiceWindows::setControllerLimitForTesting(
        [](std::chrono::milliseconds limit) { return std::max(limit, kControllerLimitOutOfReach); });
}

TestHome::TestHome()
{
    QStandardPaths::setTestModeEnabled(true);
    AppPaths::setRootForTesting(_dir.path());
    Clock::resetForTesting();
    resetProcessState();
    _context = std::make_unique<AppContext>();
    // The report's connectivity line comes from a table, not from the machine.
    DiagnosticLogService::instance().setConnectivity(std::make_shared<FakeConnectivity>());
    WhitelistProbeService::instance().setConnectivity(std::make_shared<FakeConnectivity>());
    // Tests never reach the user's real keyring unless they install it themselves.
    _secrets = std::make_shared<InMemorySecretStore>();
    SecureStore::setForTesting(_secrets);
    // Tests never hand addresses to the desktop's real handler.
    FakeUrlLauncher::install();
    // The platform's file reveal unless a test installs a fake.
    FileReveal::setForTesting(nullptr);
    // The platform's (silent) haptics unless a test installs a fake.
    Haptics::setForTesting(nullptr);
    // A quit never ends the test process; a test that looks installs its own.
    AppExit::resetForTesting();
    AppExit::setExitForTesting([](int) {});
    AppExit::setFlushForTesting(nullptr);
}

namespace {
// What a test set off and left running that would end on services gone
// with its context (or on the next test's): nothing once it is all over.
QStringList testHomeWorkInFlight()
{
    QStringList running;
    // An automatic upload (a failed connect's, say) reads the report's services.
    if (auto *uploads = DiagnosticUploadService::find(); uploads && uploads->autoUploadInFlight())
        running << QStringLiteral("an automatic upload");
    // A request's answer is logged and acted on by the services that asked.
    if (const int requests = HttpClient::requestsInFlight(); requests > 0)
        running << QStringLiteral("%1 HTTP request(s) (%2)")
                       .arg(requests)
                       .arg(HttpClient::requestsInFlightNames().join(QStringLiteral("; ")));
    // A secure-store read waiting for the event loop ends on its own services.
    if (fakeSecretStoresBusy())
        running << QStringLiteral("a secure-store read");
    return running;
}
} // namespace

TestHome::~TestHome()
{
    // What the test started ends before the services it reaches go. Still
    // running after the guard, it would reach the next test's services or
    // none: the test fails (and the context goes all the same).
    waitUntilEnded(testHomeWorkInFlight, "the test's home");
    _context.reset();
    Clock::resetForTesting();
    BoundedProcess::setLimitForTesting(nullptr);
    VpnServiceWindows::setStartupLimitForTesting(nullptr);
    VpnService::setConnectWatchdogLimitForTesting(nullptr);
    VpnService::setWhitelistCoreAwayLimitForTesting(nullptr);
    VpnService::setReadinessProbeLimitForTesting(nullptr);
    VpnServiceWindows::setControllerLimitForTesting(nullptr);
    AppPaths::setRootForTesting(QString());
    setDetachedTaskWatchForTesting(nullptr);
}

QString TestHome::supportDir() const { return AppPaths::applicationSupportDir(); }
QString TestHome::prefsFile() const { return PreferenceStore::filePath(); }

void TestHome::writeSupportFile(const QString &name, const QByteArray &bytes) const
{
    const QString path = AppPaths::join(supportDir(), name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

QByteArray TestHome::diagnosticLog() const
{
    return readFile(AppPaths::join(supportDir(), QStringLiteral("diagnostics"), QStringLiteral("velinor-diagnostics.log")));
}

int TestHome::countLogEvents(const QString &event) const
{
    return int(diagnosticLog().count(QStringLiteral("\"event\":\"%1\"").arg(event).toUtf8()));
}

QByteArray TestHome::readFile(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}
