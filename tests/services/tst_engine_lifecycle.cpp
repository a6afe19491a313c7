/*
 * Runs VpnServiceWindows against a fake engine process and checks that a connect attempt ends in
 * the right state and leaves no process behind. A test scripts the engine's behaviour, starts
 * connects and disconnects, and awaits their results. It then compares the signals collected by
 * LifecycleWatch, the calls the engine noted, the logged events and the process ids still alive.
 * TestHome resets the clock, so a delay scale has to be set after it is created. The later tests
 * overlap attempts, where a newer call must win over an older one.
 */
#include "core/clock.h"
#include "platform/sing_box_engine.h"
#include "services/vpn_diagnostic.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_backend.h"
#include "support/fake_powershell.h"
#include "support/fake_singbox.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTest>

namespace {
using namespace std::chrono_literals;

// What a backend published, by name.
struct LifecycleWatch {
    QStringList statuses;
    QStringList diagnostics;
    QList<std::optional<VpnActiveEndpoint>> endpoints;
    QList<VpnStats> stats;

    // Has to be created before the first connect, or the opening status is missed and the exact
    // list comparisons fail. The lambdas write into this very object, so it must not be copied or
    // moved.
    explicit LifecycleWatch(VpnServiceWindows &windows)
    {
        QObject::connect(&windows, &VpnServiceWindows::statusChanged,
                         [this](VpnStatus status) { statuses << vpnStatusName(status); });
        QObject::connect(&windows, &VpnServiceWindows::diagnosticChanged,
                         [this](const QString &text) { diagnostics << text; });
        QObject::connect(&windows, &VpnServiceWindows::activeEndpointChanged,
                         [this](const std::optional<VpnActiveEndpoint> &endpoint) { endpoints << endpoint; });
        QObject::connect(&windows, &VpnServiceWindows::statsChanged, [this](const VpnStats &sample) { stats << sample; });
    }
};

// A GET through the mixed inbound with the given kind of proxy; the body, or
// the error text.
QByteArray lifecycleProxiedGet(QNetworkProxy::ProxyType type, int proxyPort, const QUrl &url)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(type, QStringLiteral("127.0.0.1"), quint16(proxyPort)));
    // Declared after the manager, so the reply is destroyed first, while the manager that created
    // it still exists.
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    // The wait keeps the event loop turning. That is what lets the web server answer, since it
    // lives in the same process and thread as this request.
    if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 10000))
        return QByteArrayLiteral("<timed out>");
    return reply->error() == QNetworkReply::NoError ? reply->readAll() : reply->errorString().toUtf8();
}

// Lists the engine configurations still on disk. A running engine accounts for one file, and after
// a disconnect the list must be empty; hidden files are included so that a leftover cannot escape
// the count.
QStringList lifecycleConfigFiles()
{
    return QDir(VpnServiceWindows::_engineConfigDir())
        .entryList({QStringLiteral("velinor_singbox*.json")}, QDir::Files | QDir::Hidden);
}

// Process ids in the order the engine noted its starts, so index 0 is the first engine. One
// stopped before it could note its call is missing from the list.
QList<qint64> lifecycleRunPids(const FakeSingBox &engine)
{
    QList<qint64> pids;
    for (const Json &call : engine.calls(QStringLiteral("run")))
        pids << call["pid"].get<qint64>();
    return pids;
}

bool lifecycleAnyLive(const QList<qint64> &pids)
{
    for (qint64 pid : pids)
        if (isLiveProcess(pid))
            return true;
    return false;
}

// The stages at which overtaken attempts noticed that they were stale, in log order. An empty
// result means that no attempt gave up for that reason.
QList<Json> lifecycleStaleStages()
{
    QList<Json> stages;
    for (const Json &event : loggedEvents(QStringLiteral("windows.connect.stale_ignored")))
        stages << event["data"]["stage"];
    return stages;
}

} // namespace

class TstEngineLifecycle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Both settings are static and outlive a test. Passing nullopt withdraws the TUN override,
    // which tunWhereItIsNotSupported needs in order to see the platform's own answer.
    void cleanup()
    {
        Clock::resetForTesting();
        VpnServiceWindows::setTunSupportedForTesting(std::nullopt);
    }

    void connectsCarriesTrafficAndDisconnects()
    {
        TestHome home;  // resets the clock
        // A scale below 1 shortens the product's waits; the timeouts given to Qt's wait macros
        // stay in real time.
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        LifecycleWatch watch(bench.windows);
        FakeBackend web;
        QVERIFY(web.listen(QHostAddress(QHostAddress::LocalHost)));
        // 64 KiB of payload gives the download counter something to show once the page has gone
        // through the engine.
        const QByteArray page(64 * 1024, 'v');
        web.on("GET", QStringLiteral("/page"), [&page](const RecordedRequest &) {
            return FakeReply::text(page, "application/octet-stream");
        });

        QVERIFY(awaitValue(bench.windows.connect(bench.document(true, false, QStringLiteral("info")), 7,
                                                 ConnectionMode::proxy, {}, std::nullopt)));
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("connected")}));
        QCOMPARE(bench.windows.mixedInboundPort(), bench.mixedPort());
        QCOMPARE(bench.windows.controllerPort(), bench.controllerPort());

        // The engine as the backend started it.
        const QList<Json> runs = bench.engine.calls(QStringLiteral("run"));
        QCOMPARE(runs.size(), 1);
        // The path differs from run to run, so it is taken from the noted arguments, checked for
        // its folder, and then put into the full argument list for an exact comparison.
        const QString configPath = QString::fromStdString(runs[0]["args"][2].get<std::string>());
        QVERIFY(configPath.startsWith(VpnServiceWindows::_engineConfigDir()));
        QCOMPARE(runs[0]["args"], (Json{"run", "-c", configPath.toStdString()}));
        // The canonical path resolves symbolic links, as the working directory reported by a
        // process does; a temporary folder may be reached through such a link.
        QCOMPARE(QString::fromStdString(runs[0]["cwd"].get<std::string>()), QDir(bench.engine.folder()).canonicalPath());
        QCOMPARE(runs[0]["env"], (Json{{"ENABLE_DEPRECATED_LEGACY_DNS_FAKEIP_OPTIONS", "true"},
                                       {"ENABLE_DEPRECATED_LEGACY_DNS_SERVERS", "true"},
                                       {"ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER", "true"}}));
        QCOMPARE(bench.engine.calls(QStringLiteral("check")).size(), 1);
        const qint64 pid = runs[0]["pid"].get<qint64>();
        QVERIFY(isLiveProcess(pid));

        // Traffic through the mixed inbound, as an HTTP and as a SOCKS5 proxy.
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/page").arg(web.port()));
        QCOMPARE(lifecycleProxiedGet(QNetworkProxy::HttpProxy, bench.mixedPort(), url), page);
        QCOMPARE(lifecycleProxiedGet(QNetworkProxy::Socks5Proxy, bench.mixedPort(), url), page);
        // Both requests reached the server itself, so neither page came from a cache or from the
        // proxy.
        QCOMPARE(web.count(QStringLiteral("/page")), 2);
        // Statistics are polled, so the sample that counts the two downloads arrives some time
        // after the replies have finished.
        QTRY_VERIFY_WITH_TIMEOUT(!watch.stats.isEmpty() && watch.stats.last().totalDown > 0, 10000);

        // The group's member in use.
        QTRY_VERIFY_WITH_TIMEOUT(watch.endpoints.size() >= 2, 5000);
        // The first publication carries no endpoint, and the member in use follows once it is
        // known. Waiting for two entries also keeps the index below in range.
        QVERIFY(!watch.endpoints[0]);
        QCOMPARE(watch.endpoints[1]->tag, QStringLiteral("proxy_0"));
        QCOMPARE(watch.endpoints[1]->activeEndpoint, QStringLiteral("198.51.100.6:443"));

        awaitValue(bench.windows.disconnect());
        // Skips the two statuses already checked after the connect, leaving only what the
        // disconnect published.
        QCOMPARE(watch.statuses.mid(2), (QStringList{QStringLiteral("disconnecting"), QStringLiteral("disconnected")}));
        QVERIFY(!watch.endpoints.last());
        // The process must be gone by the time the awaited disconnect returns, not at some later
        // moment.
        QVERIFY(!isLiveProcess(pid));
        QVERIFY(!bench.windows._process);
        QCOMPARE(lifecycleConfigFiles(), QStringList());
        QVERIFY(watch.diagnostics.isEmpty());

        // A stats sample no longer comes once disconnected.
        const qsizetype samples = watch.stats.size();
        // Two poll periods of product time: a poll still running would have come.
        awaitValue(Clock::sleep(std::chrono::seconds(2)));
        QCOMPARE(watch.stats.size(), samples);
    }

    // A second connect without a disconnect in between has to run the full stop sequence by
    // itself. The watch therefore sees disconnecting and disconnected between the two connected
    // states.
    void connectWhileRunningStopsTheEngineFirst()
    {
        TestHome home;  // resets the clock
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        LifecycleWatch watch(bench.windows);
        QVERIFY(awaitValue(bench.windows.connect(bench.document(), 1, ConnectionMode::proxy, {}, std::nullopt)));
        const qint64 first = lifecycleRunPids(bench.engine).value(0);
        QVERIFY(awaitValue(bench.windows.connect(bench.document(), 2, ConnectionMode::proxy, {}, std::nullopt)));
        QCOMPARE(watch.statuses,
                 (QStringList{QStringLiteral("connecting"), QStringLiteral("connected"), QStringLiteral("disconnecting"),
                              QStringLiteral("disconnected"), QStringLiteral("connecting"), QStringLiteral("connected")}));
        QVERIFY(!isLiveProcess(first));
        // Only the second engine's configuration remains; the first one's file went when that
        // engine was stopped.
        QCOMPARE(lifecycleConfigFiles().size(), 1);
        awaitValue(bench.windows.disconnect());
        QVERIFY(!lifecycleAnyLive(lifecycleRunPids(bench.engine)));
    }

    // Each row gives the engine script, whether the error status is suppressed, the one diagnostic
    // expected, the number of engine starts, an event that must be logged, and the delay scale.
    void failedStarts_data()
    {
        QTest::addColumn<Json>("scenario");
        QTest::addColumn<bool>("suppress");
        QTest::addColumn<QString>("diagnostic");
        QTest::addColumn<int>("runs");
        QTest::addColumn<QString>("event");
        // Without a controller nothing waits on a socket: the start-up wait may run faster.
        QTest::addColumn<double>("scale");

        const Json fatal = {{"runs", {{{"listenController", false},
                                       {"lines", {{{"afterMs", 100}, {"text", "FATAL[0000] start service: bad\n"}}}}}}}};
        // The process stays up but prints nothing and opens no controller, so only the end of the
        // start-up wait can finish the attempt.
        const Json silent = {{"runs", {{{"listenController", false}}}}};
        // The log line claims a successful start while the controller stays closed. The line alone
        // must not count as connected.
        const Json started = {
            {"runs", {{{"listenController", false}, {"lines", {{{"text", "INFO[0000] sing-box started (0.01s)\n"}}}}}}}};
        Json stubborn = started;
        // An engine that does not react to the polite stop signal. The check for live processes
        // then shows that the backend goes on to end it by force.
        stubborn["runs"][0]["ignoreTerm"] = true;
        // The check command refuses the configuration, so the expected number of runs is 0: the
        // engine proper must not be started after a failed check.
        const Json refused = {{"check", {{"exitCode", 1}, {"stderr", "FATAL[0000] decode config: outbound not found\n"}}}};
        const Json crash = {{"runs", {{{"listenController", false}, {"exitAfterMs", 0}, {"exitCode", 3}}}}};

        // The five scenarios run once with the error status shown and once with it suppressed,
        // which makes ten rows. The stubborn engine below is added once, as the eleventh.
        for (const bool suppress : {false, true}) {
            const char *tail = suppress ? ", suppressed" : "";
            QTest::addRow("fatal line%s", tail)
                << fatal << suppress << QStringLiteral("FATAL[0000] start service: bad") << 1
                << QStringLiteral("windows.connect.fatal_seen") << 0.5;
            QTest::addRow("no ready state%s", tail)
                << silent << suppress << QStringLiteral("Проверка запуска не прошла: sing-box did not report a ready state")
                << 1 << QStringLiteral("windows.connect.startup_timeout") << 0.15;
            QTest::addRow("started, controller silent%s", tail)
                << started << suppress
                << QStringLiteral("Проверка запуска не прошла: sing-box started but local health endpoint is not ready") << 1
                << QStringLiteral("windows.startup_signal.unconfirmed") << 0.15;
            QTest::addRow("check failed%s", tail)
                << refused << suppress
                << QStringLiteral("Проверка конфигурации не прошла: FATAL[0000] decode config: outbound not found") << 0
                << QStringLiteral("windows.sing_box.check.failed") << 0.5;
            QTest::addRow("engine exits at once%s", tail)
                << crash << suppress << QStringLiteral("sing-box exited with code 3") << 1
                << QStringLiteral("windows.sing_box.process.exit") << 0.5;
        }
        QTest::addRow("started, silent, ignores SIGTERM")
            << stubborn << false
            << QStringLiteral("Проверка запуска не прошла: sing-box started but local health endpoint is not ready") << 1
            << QStringLiteral("windows.connect.startup_timeout") << 0.15;
    }
    void failedStarts()
    {
        QFETCH(Json, scenario);
        QFETCH(bool, suppress);
        QFETCH(QString, diagnostic);
        QFETCH(int, runs);
        QFETCH(QString, event);
        QFETCH(double, scale);
        TestHome home;  // resets the clock
        Clock::setDelayScaleForTesting(scale);
        FakeEngineBench bench;
        LifecycleWatch watch(bench.windows);
        bench.engine.script(scenario);

        WindowsConnectOptions options;
        options.suppressErrorStatus = suppress;
        // The result is false in every row; suppression changes what is published, not what the
        // caller gets back.
        QVERIFY(!awaitValue(bench.windows.connect(bench.document(), 3, ConnectionMode::proxy, {}, std::nullopt, options)));
        // Only the first and the last status are compared, because a fatal line can publish the
        // error status twice.
        QCOMPARE(watch.statuses.value(0), QStringLiteral("connecting"));
        // With suppression the last status stays at connecting although the attempt has ended. It
        // is then up to the caller to show an outcome or to try again.
        QCOMPARE(watch.statuses.last(), suppress ? QStringLiteral("connecting") : QStringLiteral("error"));
        QCOMPARE(bench.windows._status, suppress ? VpnStatus::connecting : VpnStatus::error);
        // The diagnostic is published exactly once, with or without suppression, and without the
        // line break that ends the engine's own text.
        QCOMPARE(watch.diagnostics, QStringList{diagnostic});
        QCOMPARE(bench.engine.calls(QStringLiteral("run")).size(), runs);
        QVERIFY(!lifecycleAnyLive(lifecycleRunPids(bench.engine)));
        QVERIFY(!bench.windows._process);
        QVERIFY(!loggedEvents(event).isEmpty());
        // None of these engines ever answers on its controller, so a ready event would mean that
        // readiness had been assumed.
        QVERIFY(loggedEvents(QStringLiteral("windows.controller.ready")).isEmpty());
    }

    // A system-proxy connect whose proxy cannot be set is no connect: browsers
    // would go past the VPN. It ends in error with its own headline, and its
    // engine goes.
    void systemProxyThatCannotBeSet_data()
    {
        QTest::addColumn<QString>("script");  // the script that fails
        QTest::newRow("the values cannot be read first") << QStringLiteral("system-proxy-snapshot");
        QTest::newRow("the proxy cannot be set") << QStringLiteral("system-proxy-enable");
    }
    void systemProxyThatCannotBeSet()
    {
        QFETCH(QString, script);
        TestHome home;  // resets the clock
        Clock::setDelayScaleForTesting(2);  // the scripts' limits out of reach of a busy machine
        FakePowerShell powershell;
        // Settings the user had before the connect. They are compared again at the end, since a
        // failed attempt must leave them as they were.
        const Json userProxy{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}};
        powershell.setState(Json{{"registry", userProxy}});
        // Only the named script fails and the others keep their normal behaviour, so each row
        // stops the connect at a different step.
        powershell.setScriptBehaviour(script.toLatin1().constData(), Json{{"exitCode", 1}, {"stderr", "Access denied"}});
        FakeEngineBench bench;
        LifecycleWatch watch(bench.windows);

        QVERIFY(!awaitValue(bench.windows.connect(bench.document(), 4, ConnectionMode::systemProxy, {}, std::nullopt)));
        QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("error")}));
        QCOMPARE(watch.diagnostics, QStringList{VpnDiagnostic::systemProxyNotSetText()});
        QCOMPARE(VpnDiagnostic::fromBackendMessage(watch.diagnostics.value(0))->title,
                 QStringLiteral("Системный прокси не включился"));
        // One engine was started; it may be stopped before it has even noted
        // its call on a busy machine.
        int starting = 0;
        // Starts are counted from the log, which the backend writes itself. The engine's own notes
        // may be missing if it was stopped early.
        for (const Json &phase : loggedEvents(QStringLiteral("windows.connect.phase")))
            starting += phase["data"]["phase"] == "process_starting" ? 1 : 0;
        QCOMPARE(starting, 1);
        QVERIFY(bench.engine.calls(QStringLiteral("run")).size() <= 1);
        QVERIFY(!lifecycleAnyLive(lifecycleRunPids(bench.engine)));
        QVERIFY(!bench.windows._process);
        QCOMPARE(powershell.state()["registry"], userProxy);
        QVERIFY(loggedEvents(QStringLiteral("windows.controller.ready")).isEmpty());
        QCOMPARE(loggedEvents(QStringLiteral("windows.connect.system_proxy_not_set")).size(), 1);
    }

    // When the TUN interface already exists, the backend stops the failed engine and starts one
    // more. The rows cover a second attempt that meets the same conflict and one that succeeds.
    void tunConflictIsTriedOnceMore_data()
    {
        QTest::addColumn<bool>("cleanRetry");
        QTest::newRow("conflict again") << false;
        QTest::newRow("clean retry") << true;
    }
    void tunConflictIsTriedOnceMore()
    {
        QFETCH(bool, cleanRetry);
        TestHome home;  // resets the clock
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        LifecycleWatch watch(bench.windows);
        // Forces TUN support on, because without the override the connect is refused before any
        // engine starts.
        VpnServiceWindows::setTunSupportedForTesting(true);
        const char *conflict = "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: Cannot "
                               "create a file when that file ALREADY EXISTS.\n";
        Json failing = {{"listenController", false}, {"lines", {{{"afterMs", 100}, {"text", conflict}}}}};
        // The list holds one entry per engine start. With only the failing entry the second start
        // fails in the same way; the empty object added for a clean retry stands for a normal
        // start.
        Json runs = Json::array({failing});
        if (cleanRetry)
            runs.push_back(Json::object());
        bench.engine.script({{"runs", runs}});

        const bool connected =
            awaitValue(bench.windows.connect(bench.document(false, true), 5, ConnectionMode::tun, {}, std::nullopt));
        QCOMPARE(connected, cleanRetry);
        // Two starts in both rows: the conflict earns one retry, and a second conflict does not
        // earn another.
        QCOMPARE(bench.engine.calls(QStringLiteral("run")).size(), 2);
        QCOMPARE(loggedEvents(QStringLiteral("windows.tun.retry_after_conflict")).size(), 1);
        const QList<qint64> pids = lifecycleRunPids(bench.engine);
        // The first engine must be gone even when the retry succeeds, or two processes would
        // compete for the same interface.
        QVERIFY(!isLiveProcess(pids[0]));
        if (cleanRetry) {
            QCOMPARE(bench.windows._status, VpnStatus::connected);
            QVERIFY(isLiveProcess(pids[1]));
            // The fatal chunk and then the fatal path each publish the error.
            QCOMPARE(watch.statuses, (QStringList{QStringLiteral("connecting"), QStringLiteral("error"),
                                                  QStringLiteral("error"), QStringLiteral("connecting"),
                                                  QStringLiteral("connected")}));
            awaitValue(bench.windows.disconnect());
        } else {
            // After the second conflict the error stands, and the text shown is the engine's own
            // line without its line break.
            QCOMPARE(bench.windows._status, VpnStatus::error);
            QCOMPARE(watch.diagnostics.last(), QString::fromLatin1(conflict).trimmed());
        }
        QVERIFY(!lifecycleAnyLive(pids));
    }

    void tunWhereItIsNotSupported()
    {
        TestHome home;  // resets the clock
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        LifecycleWatch watch(bench.windows);
        // Confirms the precondition: no override is left from another test, so the refusal below
        // comes from the platform check.
        QVERIFY(!VpnServiceWindows::tunSupported());
        QVERIFY(!awaitValue(bench.windows.connect(bench.document(false, true), 5, ConnectionMode::tun, {}, std::nullopt)));
        // The refusal comes before the attempt begins, so connecting is never published and the
        // engine is not even asked to check a configuration.
        QCOMPARE(watch.statuses, QStringList{QStringLiteral("error")});
        QCOMPARE(watch.diagnostics, QStringList{QStringLiteral("TUN mode is not supported on this platform")});
        QVERIFY(bench.engine.calls().isEmpty());

        WindowsConnectOptions quiet;
        quiet.suppressErrorStatus = true;
        QVERIFY(!awaitValue(
            bench.windows.connect(bench.document(false, true), 6, ConnectionMode::tun, {}, std::nullopt, quiet)));
        // Still the single entry from the first attempt: with suppression, the refusal adds no
        // status of its own.
        QCOMPARE(watch.statuses, QStringList{QStringLiteral("error")});
        QVERIFY(bench.engine.calls().isEmpty());
    }

    void missingEngine()
    {
        TestHome home;  // resets the clock
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        // Removed before the connect, so the search for the engine finds nothing in the
        // application's folder.
        QFile::remove(QDir(bench.engine.folder()).filePath(QStringLiteral("sing-box")));
        LifecycleWatch watch(bench.windows);
        QVERIFY(!awaitValue(bench.windows.connect(bench.document(), 5, ConnectionMode::proxy, {}, std::nullopt)));
        QCOMPARE(watch.statuses, QStringList{QStringLiteral("error")});
        // The text names where the engine was looked for, the application's folder first.
        QCOMPARE(watch.diagnostics.size(), 1);
        const QString expectedFirst = QDir(bench.engine.folder()).filePath(QStringLiteral("sing-box"));
        QVERIFY2(watch.diagnostics[0].startsWith(QStringLiteral("Не найден движок подключения рядом с приложением. Искали: ")
                                                 + expectedFirst),
                 qPrintable(watch.diagnostics[0]));
        // The raw backend text is turned into what the user sees. It has to be recognised as a
        // missing engine and still name the path that was searched.
        const VpnDiagnostic::Ptr shown = VpnDiagnostic::fromBackendMessage(watch.diagnostics[0]);
        QCOMPARE(shown->kind, VpnDiagnosticKind::backendMissing);
        QCOMPARE(shown->title, QStringLiteral("Движок подключения не найден"));
        QVERIFY2(shown->message.contains(expectedFirst), qPrintable(shown->message));
    }

    // The first attempt hangs in its start-up wait when a second connect arrives. The newer one
    // must stop that engine and succeed, and the older one must notice that it was overtaken and
    // return false.
    void newerConnectEndsTheStartupWait()
    {
        TestHome home;  // resets the clock
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        // The first start gets no controller and would wait until its timeout; the second start
        // behaves normally.
        bench.engine.script({{"runs", {{{"listenController", false}}, Json::object()}}});
        auto first = bench.windows.connect(bench.document(), 1, ConnectionMode::proxy, {}, std::nullopt);
        // All three conditions are needed: the attempt has logged a phase, the engine has noted
        // its run, and the backend holds the process. An earlier second connect could overtake the
        // first at another stage and change the one checked below.
        QTRY_VERIFY_WITH_TIMEOUT(loggedEvents(QStringLiteral("windows.connect.phase")).size() > 0
                                     && bench.engine.calls(QStringLiteral("run")).size() == 1
                                     && bench.windows._process,
                                 10000);
        // The engine runs: the attempt waits in its start-up passes from here on.
        QVERIFY(awaitValue(bench.windows.connect(bench.document(), 2, ConnectionMode::proxy, {}, std::nullopt)));
        // Awaited after the newer attempt, which does not depend on anyone collecting the older
        // result.
        QVERIFY(!awaitValue(std::move(first)));
        // Exactly one entry: the old attempt gives up once, at the start-up wait, and the winning
        // attempt is never taken for stale.
        QCOMPARE(lifecycleStaleStages(), QList<Json>{"startup_wait"});
        const QList<qint64> pids = lifecycleRunPids(bench.engine);
        QCOMPARE(pids.size(), 2);
        QVERIFY(!isLiveProcess(pids[0]));
        QVERIFY(isLiveProcess(pids[1]));
        QCOMPARE(bench.windows._status, VpnStatus::connected);
        awaitValue(bench.windows.disconnect());
        QVERIFY(!lifecycleAnyLive(pids));
    }

    void disconnectDuringASlowCheck_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stage");
        QTest::newRow("check passes") << 0 << QStringLiteral("after_check");
        // An empty stage means that no stale event is expected, because the failed check ends the
        // attempt by itself.
        QTest::newRow("check fails") << 1 << QString();
    }
    void disconnectDuringASlowCheck()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, stage);
        // The check answers only once the disconnect has begun.
        TestHome home;
        FakeEngineBench bench;
        LifecycleWatch watch(bench.windows);
        // The check blocks until its go file appears. This fixes the order of events without
        // relying on timing.
        bench.engine.script({{"check", {{"exitCode", exitCode}, {"goFile", bench.engine.goFile("check").toStdString()},
                                        {"stderr", "slow\n"}}}});
        auto attempt = bench.windows.connect(bench.document(), 4, ConnectionMode::proxy, {}, std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(bench.engine.calls(QStringLiteral("check")).size() == 1, 30000);
        // The order matters: the disconnect begins while the check is still blocked, and only then
        // is the check released. Its answer therefore always reaches an attempt that has already
        // been overtaken.
        auto disconnecting = bench.windows.disconnect();
        bench.engine.go(QStringLiteral("check"));
        awaitValue(std::move(disconnecting));
        QVERIFY(!awaitValue(std::move(attempt)));
        // Whatever the check answered, an overtaken attempt must not go on to start the engine.
        QVERIFY(bench.engine.calls(QStringLiteral("run")).isEmpty());
        if (stage.isEmpty()) {
            // A failed check takes its own path first, whatever the generation,
            // but what it shows belongs to the disconnect that took over.
            QVERIFY(lifecycleStaleStages().isEmpty());
            QCOMPARE(loggedEvents(QStringLiteral("windows.sing_box.check.failed")).size(), 1);
            QVERIFY(!watch.diagnostics.join(QLatin1Char('\n')).contains(QStringLiteral("slow")));
        } else {
            QCOMPARE(lifecycleStaleStages(), QList<Json>{stage.toStdString()});
        }
        QCOMPARE(watch.statuses.last(), QStringLiteral("disconnected"));
    }

    void overlappingConnectsAndDisconnectsLeaveNoEngine()
    {
        TestHome home;  // resets the clock
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        // The first three calls are issued back to back without awaiting, so they overlap. Only
        // the newest request may decide the outcome.
        auto a = bench.windows.connect(bench.document(), 1, ConnectionMode::proxy, {}, std::nullopt);
        auto b = bench.windows.disconnect();
        auto c = bench.windows.connect(bench.document(), 2, ConnectionMode::proxy, {}, std::nullopt);
        // Waits until an engine process exists, so that the next disconnect has something running
        // to stop and not merely a pending attempt.
        QTRY_VERIFY_WITH_TIMEOUT(bench.windows._process, 10000);
        auto d = bench.windows.disconnect();
        auto e = bench.windows.connect(bench.document(), 3, ConnectionMode::proxy, {}, std::nullopt);
        // The newest attempt is awaited first and the older ones afterwards. They still have to
        // finish, and the overtaken connects must report false even though the service is
        // connected by then.
        const bool last = awaitValue(std::move(e));
        awaitValue(std::move(d));
        QVERIFY(!awaitValue(std::move(c)));
        awaitValue(std::move(b));
        QVERIFY(!awaitValue(std::move(a)));
        QVERIFY(last);
        QCOMPARE(bench.windows._status, VpnStatus::connected);
        const QList<qint64> pids = lifecycleRunPids(bench.engine);
        // Exactly one live engine is required. Zero would mean that an older disconnect had
        // stopped the new engine, and two that an overtaken attempt had left its own running.
        int live = 0;
        for (qint64 pid : pids)
            live += isLiveProcess(pid) ? 1 : 0;
        QCOMPARE(live, 1);
        awaitValue(bench.windows.disconnect());
        QVERIFY(!lifecycleAnyLive(pids));
        QCOMPARE(bench.windows._status, VpnStatus::disconnected);
        // No configuration file may remain either, including those written by attempts that were
        // overtaken before their engine ran.
        QCOMPARE(lifecycleConfigFiles(), QStringList());
    }
};

VELINOR_TEST_GUILESS(TstEngineLifecycle)
#include "tst_engine_lifecycle.moc"
