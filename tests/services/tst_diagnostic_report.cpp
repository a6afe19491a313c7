#include "core/app_paths.h"
#include "core/clock.h"
#include "platform/bounded_process.h"
#include "models/routing_models.h"
#include "platform/powershell_runner.h"
#include "services/diagnostic_log_service.h"
#include "services/routing_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/fake_connectivity.h"
#include "support/fake_host_resolver.h"
#include "support/fake_powershell.h"
#include "support/fake_singbox.h"
#include "support/held_ports.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using namespace std::chrono_literals;
using Target = DiagnosticLogService::NetworkProbeTarget;

// A raw loopback listener with a backlog of 0 whose queue is filled by
// connections nobody accepts: a further connect is never answered.
struct FullBacklogListener {
    int listener = -1;
    QList<int> fillers;
    int port = 0;
    // A filler's connection is made, so the queue is full.
    bool filled = false;

    FullBacklogListener()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            fillers << filler;
        }
        filled = QTest::qWaitFor([this] { return connectedFillers() > 0; }, 10000);
    }
    int connectedFillers() const
    {
        int connected = 0;
        for (int filler : fillers) {
            pollfd ready{filler, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT)
                && ::getsockopt(filler, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
                ++connected;
        }
        return connected;
    }
    ~FullBacklogListener()
    {
        for (int filler : fillers)
            ::close(filler);
        ::close(listener);
    }
};

// A loopback HTTP server giving every request the same raw answer and
// keeping the requests it read.
class CannedHttpServer : public QObject {
public:
    explicit CannedHttpServer(QByteArray answer) : _answer(std::move(answer))
    {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    requests << socket->readAll();
                    if (!requests.last().contains("\r\n\r\n"))
                        return;
                    socket->write(_answer);
                    socket->disconnectFromHost();
                });
            }
        });
    }
    int port() const { return _server.serverPort(); }
    QList<QByteArray> requests;

private:
    QTcpServer _server;
    QByteArray _answer;
};

QByteArray httpAnswer(int status, const QByteArray &contentType, const QByteArray &body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + contentType
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// An engine configuration file as the backend leaves it, `ageSeconds` old.
void writeEngineConfig(const QString &name, const QByteArray &text, int ageSeconds)
{
    const QString folder = VpnServiceWindows::_engineConfigDir();
    QDir().mkpath(folder);
    const QString path = AppPaths::join(folder, name);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.flush();
    file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
}

QByteArray controllerConfig(const QString &controller, const QString &secret = QString())
{
    Json api = Json{{"external_controller", controller.toStdString()}};
    if (!secret.isEmpty())
        api["secret"] = secret.toStdString();
    return json::dumpCompact(Json{{"experimental", {{"clash_api", api}}}});
}

QStringList reportLines(const QString &text) { return text.split(QLatin1Char('\n')); }

// Live processes (not zombies) whose environment holds `marker`.
int processesWithEnvironment(const QByteArray &marker)
{
    int count = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == QCoreApplication::applicationPid())
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(entry));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().contains(marker) && isLiveProcess(pid))
            ++count;
    }
    return count;
}

} // namespace

class TstDiagnosticReport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The report asks the deployment's standing controller port last: here a
    // closed port of this run's own, never the machine's 9090.
    void init() { useStandingPort(); }
    void cleanup()
    {
        Clock::resetForTesting();
        resetProcessState();
        VpnDeployment::setForTesting(std::nullopt);
    }

    void probesOverLoopback()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.25);
        auto &log = DiagnosticLogService::instance();
        auto resolver = std::make_shared<FakeHostResolver>();
        resolver->answer(QStringLiteral("127.0.0.1"), {QStringLiteral("127.0.0.1")});
        resolver->answer(QStringLiteral("localhost"), {});
        log.setHostResolver(resolver);
        auto connectivity = std::make_shared<FakeConnectivity>();
        connectivity->kinds = {QStringLiteral("wifi"), QStringLiteral("vpn")};
        log.setConnectivity(connectivity);

        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        const int closedPort = heldFreePort();
        FullBacklogListener full;
        QVERIFY(full.filled);
        DiagnosticLogService::setNetworkProbeTargetsForTesting(QList<Target>{
            {QStringLiteral("127.0.0.1"), listener.serverPort()},
            {QStringLiteral("127.0.0.1"), closedPort},
            {QStringLiteral("127.0.0.1"), full.port},
            {QStringLiteral("localhost"), listener.serverPort()},
        });

        QString buffer;
        awaitTask(log._appendNetworkProbes(buffer));
        const QStringList lines = reportLines(buffer);
        QCOMPARE(lines.first(), QStringLiteral("== app network probes =="));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("timestamp=")));
        QCOMPARE(lines.at(2), QStringLiteral("connectivity=wifi,vpn"));
        QCOMPARE(lines.at(3), QStringLiteral("activeMode=tun"));
        QCOMPARE(lines.at(4), QStringLiteral("activePreset=smart_ru"));
        QCOMPARE(lines.at(5), QStringLiteral("routeProbeTrust=full-tun"));
        QCOMPARE(lines.at(6), QStringLiteral("host,expectedRoute,dnsOk,ips,tcpPort,tcpOk,ms,error"));

        auto fields = [&](int row) { return lines.at(7 + row).split(QStringLiteral("\",\"")); };
        // A listener: both steps succeed, no note.
        QCOMPARE(fields(0).at(2), QStringLiteral("true"));
        QCOMPARE(fields(0).at(3), QStringLiteral("127.0.0.1"));
        QCOMPARE(fields(0).at(5), QStringLiteral("true"));
        QCOMPARE(fields(0).at(7), QStringLiteral("\""));
        // A closed port: refused at once.
        QCOMPARE(fields(1).at(5), QStringLiteral("false"));
        QVERIFY2(fields(1).at(7).startsWith(QStringLiteral("tcp%1:").arg(closedPort)), qPrintable(lines.at(8)));
        // A listener whose queue is full: no answer within 1800 ms.
        QCOMPARE(fields(2).at(5), QStringLiteral("false"));
        QCOMPARE(fields(2).at(7), QStringLiteral("tcp%1:connect timed out after 1800 ms\"").arg(full.port));
        QVERIFY(fields(2).at(6).toInt() >= 1800);
        // A lookup with an empty answer: no DNS note, the connection still made.
        QCOMPARE(fields(3).at(2), QStringLiteral("false"));
        QCOMPARE(fields(3).at(3), QString());
        QCOMPARE(fields(3).at(5), QStringLiteral("true"));
        QCOMPARE(fields(3).at(7), QStringLiteral("\""));

        QCOMPARE(lines.at(11), QStringLiteral("activeModeAfterProbes=tun"));
        QCOMPARE(lines.at(12), QStringLiteral("activeModeChangedDuringProbes=false"));
        QCOMPARE(lines.at(13), QString());
    }

    void probeFailuresAreNotes()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.25);
        auto &log = DiagnosticLogService::instance();
        auto resolver = std::make_shared<FakeHostResolver>();
        resolver->fail(QStringLiteral("127.0.0.1"), QStringLiteral("no \"such\"\nhost"));
        log.setHostResolver(resolver);
        auto connectivity = std::make_shared<FakeConnectivity>();
        connectivity->failure = QStringLiteral("no network information backend could be loaded");
        log.setConnectivity(connectivity);
        DiagnosticLogService::setNetworkProbeTargetsForTesting(QList<Target>{{QStringLiteral("127.0.0.1"), 1}});

        QString buffer;
        awaitTask(log._appendNetworkProbes(buffer));
        QVERIFY(buffer.contains(QStringLiteral("\nconnectivity_error=no network information backend could be loaded\n")));
        // The note's quote is doubled, its line break is a blank.
        QVERIFY2(buffer.contains(QStringLiteral("\"dns:no \"\"such\"\" host;tcp1:")), qPrintable(buffer));
    }

    void expectedRoutes_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("preset");
        QTest::addColumn<QString>("route");
        QTest::newRow("kinopoisk") << "www.kinopoisk.ru" << "smart_ru" << "media-direct";
        QTest::newRow("streaming label") << "cdn.strm.yandex.net" << "smart_ru" << "media-direct";
        QTest::newRow("marketplace") << "ir.ozone.ru" << "full" << "marketplace-direct";
        QTest::newRow("short wb domain") << "card.wb.ru" << "full" << "marketplace-direct";
        QTest::newRow("upper-case .RU") << "EXAMPLE.RU" << "full" << "ru-direct";
        QTest::newRow("punycode zone") << "xn--80ak6aa92e.xn--p1ai" << "full" << "ru-direct";
        QTest::newRow("steam, smart_ru") << "store.steampowered.com" << "smart_ru" << "steam-direct";
        QTest::newRow("steam, full") << "steamcommunity.com" << "full" << "steam-proxy";
        QTest::newRow("steam, stable split") << "steamcdn-a.akamaihd.net" << "stable_split_v1" << "steam-contextual";
        QTest::newRow("steam, unknown") << "api.steampowered.com" << "unknown" << "steam-contextual";
        QTest::newRow("ubisoft services") << "public-ubiservices.ubi.com" << "full" << "game-publisher-proxy";
        QTest::newRow("discord") << "discord.com" << "smart_ru" << "proxy";
        QTest::newRow("telegram short links") << "t.me" << "smart_ru" << "proxy";
        QTest::newRow("not telegram") << "nott.me" << "smart_ru" << "custom";
        QTest::newRow("tiktok content") << "p16-sign.ibyteimg.com" << "smart_ru" << "proxy";
        QTest::newRow("openai static") << "cdn.oaistatic.com" << "smart_ru" << "proxy";
        QTest::newRow("anything else") << "example.org" << "smart_ru" << "custom";
    }
    void expectedRoutes()
    {
        QFETCH(QString, host);
        QFETCH(QString, preset);
        QFETCH(QString, route);
        QCOMPARE(DiagnosticLogService::_expectedRouteForHost(host, preset), route);
    }

    void steamRoutes_data()
    {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<QString>("route");
        for (const char *id : {"smart_ru", "mobile_rescue", "work_ru", "gaming"})
            QTest::newRow(id) << id << "steam-direct";
        for (const char *id : {"gaming_proxy", "full", "round_robin"})
            QTest::newRow(id) << id << "steam-proxy";
        for (const char *id : {"stable_split_v1", "white_list", "unknown", ""})
            QTest::newRow(*id ? id : "empty") << id << "steam-contextual";
    }
    void steamRoutes()
    {
        QFETCH(QString, preset);
        QFETCH(QString, route);
        QCOMPARE(DiagnosticLogService::_steamExpectedRoute(preset), route);
    }

    void builtInTargets()
    {
        DiagnosticLogService::setNetworkProbeTargetsForTesting(std::nullopt);
        const QList<Target> targets = DiagnosticLogService::networkProbeTargets();
        resetProcessState();
        QCOMPARE(targets.size(), 30);
        QCOMPARE(targets.first().port, 8443);
        QCOMPARE(DiagnosticLogService::_expectedRouteForHost(targets.first().host, QStringLiteral("full")),
                 QStringLiteral("api-control"));
        QStringList routes;
        for (const Target &target : targets.mid(1)) {
            QCOMPARE(target.port, 443);
            routes << DiagnosticLogService::_expectedRouteForHost(target.host, QStringLiteral("smart_ru"));
        }
        QCOMPARE(routes.mid(0, 3), QStringList(3, QStringLiteral("ru-direct")));
        QCOMPARE(routes.mid(3, 7), QStringList(7, QStringLiteral("marketplace-direct")));
        QCOMPARE(routes.mid(10, 4), QStringList(4, QStringLiteral("proxy")));
        QCOMPARE(routes.mid(14, 10), QStringList(10, QStringLiteral("steam-direct")));
        QCOMPARE(routes.mid(24, 2), QStringList(2, QStringLiteral("game-publisher-proxy")));
        QCOMPARE(routes.mid(26, 3), QStringList(3, QStringLiteral("proxy")));
    }

    void csvAndShortErrors()
    {
        QCOMPARE(DiagnosticLogService::_csv(QStringLiteral("say \"hi\"")), QStringLiteral("\"say \"\"hi\"\"\""));
        QCOMPARE(DiagnosticLogService::_csv(QString()), QStringLiteral("\"\""));
        const QString shortened = DiagnosticLogService::_shortError(QString(200, QLatin1Char('x')));
        QCOMPARE(shortened, QString(180, QLatin1Char('x')) + QStringLiteral("...<truncated>"));
        QCOMPARE(DiagnosticLogService::_shortError(QStringLiteral("a \t\n b")), QStringLiteral("a b"));
        QVERIFY(!DiagnosticLogService::_shortError(QStringLiteral("Bearer abcdefghijklmnop0123456")).contains("abcdefghijkl"));
    }

    void controllerCandidatePorts()
    {
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        QCOMPARE(awaitValue(log._windowsControllerCandidatePorts()), QList<int>{_standingPort});

        writeEngineConfig(QStringLiteral("velinor_singbox_1.json"), controllerConfig(QStringLiteral("h:99999")), 60);
        writeEngineConfig(QStringLiteral("velinor_singbox_2.json"), controllerConfig(QStringLiteral(":abc")), 50);
        writeEngineConfig(QStringLiteral("velinor_singbox_3.json"), "not json {", 40);
        writeEngineConfig(QStringLiteral("velinor_singbox_4.json"), controllerConfig(QStringLiteral("127.0.0.1:19091")), 30);
        writeEngineConfig(QStringLiteral("other_5.json"), controllerConfig(QStringLiteral("127.0.0.1:19092")), 1);
        QCOMPARE(awaitValue(log._windowsControllerCandidatePorts()), (QList<int>{19091, _standingPort}));

        // Only the five newest files count.
        for (int i = 0; i < 5; ++i)
            writeEngineConfig(QStringLiteral("velinor_singbox_new%1.json").arg(i), "[]", 10 - i);
        QCOMPARE(awaitValue(log._windowsControllerCandidatePorts()), QList<int>{_standingPort});
    }

    void controllerAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("line");
        QTest::newRow("a list") << httpAnswer(200, "application/json", "[]") << "empty";
        QTest::newRow("status 500") << httpAnswer(500, "application/json", "{}") << "error=status=500";
        QTest::newRow("html") << httpAnswer(200, "text/html", "<html></html>") << "error=the controller's answer is not JSON";
        QTest::newRow("bad UTF-8") << httpAnswer(200, "application/json", "{\"a\":\"\xff\xfe\"}")
                                   << "error=the controller's answer is not valid UTF-8";
        QTest::newRow("10 MiB") << httpAnswer(200, "application/json", QByteArray(10 << 20, 'x')) << "error=";
    }
    void controllerAnswers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, line);
        TestHome home;
        Clock::setDelayScaleForTesting(0.2);
        CannedHttpServer server(answer);
        writeEngineConfig(QStringLiteral("velinor_singbox_1.json"),
                          controllerConfig(QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("s3cret-of-this-config")),
                          5);
        QString buffer;
        awaitTask(DiagnosticLogService::instance()._appendWindowsControllerSnapshot(buffer));
        const QStringList lines = reportLines(buffer);
        QCOMPARE(lines.at(0), QStringLiteral("== windows controller snapshot =="));
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("controller=%1 %2").arg(server.port()).arg(line)),
                 qPrintable(lines.at(1)));
        // The standing port is asked next and answers nothing here.
        QVERIFY(lines.at(2).startsWith(QStringLiteral("controller=%1 error=").arg(_standingPort)));
        QCOMPARE(lines.at(3), QStringLiteral("controller_connections=unavailable"));
        QCOMPARE(server.requests.size(), 1);
        QVERIFY(server.requests.first().startsWith("GET /connections "));
        QVERIFY(server.requests.first().contains("Authorization: Bearer s3cret-of-this-config\r\n"));
    }

    void controllerSilence()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.1);
        QTcpServer silent;  // accepts and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        writeEngineConfig(QStringLiteral("velinor_singbox_1.json"),
                          controllerConfig(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort())), 5);
        QString buffer;
        awaitTask(DiagnosticLogService::instance()._appendWindowsControllerSnapshot(buffer));
        QVERIFY2(buffer.contains(QStringLiteral("controller=%1 error=").arg(silent.serverPort())), qPrintable(buffer));
        QVERIFY(buffer.contains(QStringLiteral("controller_connections=unavailable")));
    }

    void controllerOfTheRunningEngine()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.5);
        FakeEngineBench bench;
        Json connections = Json::array();
        for (int i = 0; i < 120; ++i)
            connections.push_back(Json{{"id", std::to_string(i)},
                                       {"chains", {"proxy_0", "proxy"}},
                                       {"rule", "final"},
                                       {"rulePayload", "a"},
                                       {"rule_payload", "b"},
                                       {"metadata", {{"host", "example.org"}, {"destinationPort", "443"}, {"uuid", "x"}}}});
        bench.engine.script({{"runs", {Json{{"connections", connections}}}}});
        QVERIFY(awaitValue(bench.windows.connect(bench.document(), 9, ConnectionMode::proxy, {}, std::nullopt)));
        // The standing port (the bench made it the engine's) is another
        // candidate after the engine's.
        useStandingPort();
        // An older configuration naming another controller comes after it.
        writeEngineConfig(QStringLiteral("velinor_singbox_0.json"), controllerConfig(QStringLiteral("127.0.0.1:1")), 600);

        // The engine answers the snapshot: its limits out of reach.
        Clock::setDelayScaleForTesting(double(kProgramLimitOutOfReach.count())
                                       / double(DiagnosticLogService::kControllerBodyLimit.count()));
        QString buffer;
        awaitTask(DiagnosticLogService::instance()._appendWindowsControllerSnapshot(buffer));
        Clock::setDelayScaleForTesting(0.5);
        awaitValue(bench.windows.disconnect());

        const QStringList lines = reportLines(buffer);
        QCOMPARE(lines.at(1), QStringLiteral("controller=%1").arg(bench.controllerPort()));
        const qsizetype end = buffer.lastIndexOf(QStringLiteral("}\n"));
        const auto snapshot = json::parse(buffer.mid(buffer.indexOf(QLatin1Char('{')), end + 1 - buffer.indexOf(QLatin1Char('{'))).toUtf8());
        QVERIFY(snapshot);
        QCOMPARE((*snapshot)["port"].get<int>(), bench.controllerPort());
        QCOMPARE((*snapshot)["connectionCount"].get<int>(), 120);
        QCOMPARE((*snapshot)["connections"].size(), size_t(80));
        const Json first = (*snapshot)["connections"][0];
        QCOMPARE(QByteArray(json::dumpCompact(first)),
                 QByteArray(R"({"chains":{"count":2,"items":["proxy_0","proxy"]},"rule":"final","rulePayload":"b",)"
                            R"("metadata":{"host":"example.org","destinationPort":"443"}})"));
        // Later candidates are not tried.
        QVERIFY(!buffer.contains(QStringLiteral("controller=1")));
        QVERIFY(!buffer.contains(QStringLiteral("controller=%1").arg(_standingPort)));
        QVERIFY(!buffer.contains(QStringLiteral("unavailable")));
    }

    void snapshotWithoutPowerShell()
    {
        TestHome home;
        QString buffer;
        awaitTask(DiagnosticLogService::instance()._appendWindowsSnapshot(buffer));
        QCOMPARE(buffer, QStringLiteral("== windows snapshot ==\n"
                                        "snapshot_error=PowerShell is not available on this platform\n"
                                        "snapshot_fallback_error=PowerShell is not available on this platform\n\n"));
    }

    void snapshotPastItsLimit()
    {
        TestHome home;
        // The snapshot is held past its 12 s limit (run in 3 s); the fallback's limit is out of reach.
        Clock::setDelayScaleForTesting(0.25);
        FakePowerShell powershell;
        powershell.answerInTurn({{QString(), 0, 0, true}, {QStringLiteral("{\"snapshotFallback\":true}"), 0, 0}});
        QString buffer;
        awaitTask(DiagnosticLogService::instance()._appendWindowsSnapshot(buffer));
        QCOMPARE(buffer, QStringLiteral("== windows snapshot ==\n"
                                        "snapshot_error=process timed out after 12000 ms\n"
                                        "fallback_exit_code=0\n{\"snapshotFallback\":true}\n\n"));
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), 2);
        QVERIFY(json::text(calls.at(0)["script"]).startsWith(QStringLiteral("# velinor:report_snapshot\n")));
        QVERIFY(json::text(calls.at(1)["script"]).startsWith(QStringLiteral("# velinor:report_snapshot_fallback\n")));
        QVERIFY(json::text(calls.at(0)["env"]["VELINOR_REPORT_ENDPOINTS"]).endsWith(QStringLiteral("|8443")));
        // The hanging script is gone.
        QCOMPARE(processesWithEnvironment(qgetenv("FAKE_POWERSHELL_RECORD")), 0);
    }

    void snapshotScriptTreeIsKilled()
    {
        TestHome home;
        // About the limits: a "PowerShell" that starts a child of its own and hangs past them.
        BoundedProcess::setLimitForTesting(nullptr);
        Clock::setDelayScaleForTesting(0.05);
        QTemporaryDir tools;
        const QString program = tools.filePath(QStringLiteral("powershell"));
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nsleep 30 &\nsleep 30\nwait\n");
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        PowerShellRunner::setExecutablePathForTesting(program);
        const QByteArray marker = "VELINOR_TREE_MARKER=" + QByteArray::number(QCoreApplication::applicationPid())
            + "-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
        qputenv("VELINOR_TREE_MARKER", marker.mid(marker.indexOf('=') + 1));

        QString buffer;
        awaitTask(DiagnosticLogService::instance()._appendWindowsSnapshot(buffer));
        PowerShellRunner::setExecutablePathForTesting(QString());
        qunsetenv("VELINOR_TREE_MARKER");
        QVERIFY(buffer.contains(QStringLiteral("snapshot_error=process timed out after 12000 ms\n")));
        QVERIFY(buffer.contains(QStringLiteral("snapshot_fallback_error=process timed out after 4000 ms\n")));
        QTRY_COMPARE_WITH_TIMEOUT(processesWithEnvironment(marker), 0, 5000);  // killed processes take a moment to go
    }

    void routingStateCutsLongTexts()
    {
        TestHome home;
        CustomRoutingRule rule(QStringLiteral("app.exe"), CustomRoutingType::direct, CustomRoutingTarget::process);
        rule.iconBase64 = QString(2500, QLatin1Char('A'));
        awaitTask(RoutingService::saveRules({rule}));
        QString buffer;
        awaitTask(DiagnosticLogService::instance()._appendRoutingState(buffer));
        QVERIFY(buffer.startsWith(QStringLiteral("== routing state ==\n{\n  \"activeMode\": \"tun\",\n  \"activePreset\": {")));
        QVERIFY(buffer.contains(QStringLiteral("\"iconBase64\": \"") + QString(2000, QLatin1Char('A'))
                                + QStringLiteral("...<truncated>\"")));
        QVERIFY(buffer.contains(QStringLiteral("\"builtInPresets\": [")));
        QVERIFY(buffer.endsWith(QStringLiteral("}\n\n")));
    }

    void snapshotOutputAsItComes()
    {
        TestHome home;
        FakePowerShell powershell;
        powershell.scenario(Json{{"stdoutBase64", QByteArray("{\"p\":\"\xff\"} token=abc\n").toBase64().toStdString()},
                                 {"stderr", "warn"},
                                 {"exitCode", 1}});
        QString buffer;
        awaitTask(DiagnosticLogService::instance()._appendWindowsSnapshot(buffer));
        QCOMPARE(buffer, QStringLiteral("== windows snapshot ==\nexit_code=1\n{\"p\":\"\uFFFD\"} token=<redacted>\nwarn\n\n"));
    }

    void tempConfigs()
    {
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        QString empty;
        awaitTask(log._appendLatestTempConfigs(empty));
        QCOMPARE(empty, QStringLiteral("== latest temp configs ==\n\n"));

        writeEngineConfig(QStringLiteral("velinor_singbox_1.json"), "[1]", 20);
        const QByteArray config = R"({"log":{"level":"vless://123e4567-e89b-12d3-a456-426614174000@h:1"}})";
        writeEngineConfig(QStringLiteral("velinor_singbox_2.json"), config, 10);
        QString buffer;
        awaitTask(log._appendLatestTempConfigs(buffer));
        const QStringList lines = reportLines(buffer);
        QVERIFY(lines.at(1).startsWith(QStringLiteral("-- ")) && lines.at(1).endsWith(QStringLiteral("velinor_singbox_2.json")));
        QVERIFY(lines.at(2).startsWith(QStringLiteral("modified=")));
        QVERIFY(lines.at(2).endsWith(QStringLiteral(" size=%1").arg(config.size())));
        QVERIFY(!buffer.contains(QStringLiteral("123e4567")));
        QVERIFY(buffer.contains(QStringLiteral("\"error\": \"config root is not an object\"")));
        QVERIFY(buffer.endsWith(QStringLiteral("}\n\n")));
    }

private:
    void useStandingPort() const
    {
        VpnDeployment deployment = VpnDeployment::current();
        deployment.controllerPort = _standingPort;
        VpnDeployment::setForTesting(deployment);
    }

    const int _standingPort = heldFreePort();
};

VELINOR_TEST_GUILESS(TstDiagnosticReport)
#include "tst_diagnostic_report.moc"
