#include "core/app_paths.h"
#include "core/clock.h"
#include "platform/bounded_process.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_singbox.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <signal.h>

namespace {

// A tool folder holding a `sing-box` that runs the given shell script, and
// the service that finds it there.
struct EngineFolder {
    QTemporaryDir dir;
    VpnServiceWindows windows{dir.filePath(QStringLiteral("velinor"))};

    explicit EngineFolder(const QByteArray &script)
    {
        if (script.isNull())
            return;
        QFile engine(dir.filePath(QStringLiteral("sing-box")));
        engine.open(QIODevice::WriteOnly);
        engine.write("#!/bin/sh\n" + script);
        engine.close();
        engine.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    VpnServiceWindows::_SingBoxCheckResult check(const QString &configPath = QStringLiteral("/nonexistent/c.json"))
    {
        return awaitValue(windows._runSingBoxConfigCheck(configPath, 11, 3, ConnectionMode::tun));
    }
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes = "{}")
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Marks a file immutable with chattr for its lifetime (even root cannot
// delete it then); false where the file system does not support it.
struct ImmutableFile {
    QString path;
    bool set = false;
    explicit ImmutableFile(QString at) : path(std::move(at))
    {
        set = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) == 0;
    }
    ~ImmutableFile()
    {
        if (set)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
    }
};

} // namespace

class TstSingBoxCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { Clock::resetForTesting(); }

    void argumentsVariablesAndFolder()
    {
        TestHome home;
        EngineFolder folder("{ printf '%s\\n' \"$@\"; echo \"cwd=$(pwd)\"; env | grep '^ENABLE_DEPRECATED_' | sort; } "
                            "> \"$(dirname \"$0\")/call.txt\"\n");
        const QString config = AppPaths::join(VpnServiceWindows::_engineConfigDir(), QStringLiteral("velinor_singbox_1.json"));
        const auto result = folder.check(config);
        QCOMPARE(result.exitCode, std::optional<int>(0));
        QVERIFY(!result.timedOut);
        QCOMPARE(result.output(), QStringLiteral("sing-box check exitCode=0"));
        QCOMPARE(QString::fromUtf8(readFile(folder.dir.filePath(QStringLiteral("call.txt")))).split(QLatin1Char('\n')),
                 (QStringList{QStringLiteral("check"), QStringLiteral("-c"), config,
                              QStringLiteral("cwd=") + QDir(folder.dir.path()).canonicalPath(),
                              QStringLiteral("ENABLE_DEPRECATED_LEGACY_DNS_FAKEIP_OPTIONS=true"),
                              QStringLiteral("ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true"),
                              QStringLiteral("ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true"), QString()}));
    }

    void results_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stdoutText");
        QTest::addColumn<QString>("stderrText");
        QTest::addColumn<QString>("output");
        QTest::newRow("silent exit 1") << QByteArray("exit 1\n") << 1 << QString() << QString()
                                       << QStringLiteral("sing-box check exitCode=1");
        QTest::newRow("valid") << QByteArray("echo 'configuration ok'\n") << 0 << QStringLiteral("configuration ok\n")
                               << QString() << QStringLiteral("configuration ok");
        QTest::newRow("stderr, then stdout, trimmed")
            << QByteArray("printf ' detail: inbound[1]\\n'; printf '\\nFATAL[0000] decode config: bad \\n' >&2; exit 1\n")
            << 1 << QStringLiteral(" detail: inbound[1]\n") << QStringLiteral("\nFATAL[0000] decode config: bad \n")
            << QStringLiteral("FATAL[0000] decode config: bad \n detail: inbound[1]");
        QTest::newRow("non-ASCII text") << QByteArray("printf 'ошибка\\n' >&2; exit 2\n") << 2 << QString()
                                        << QStringLiteral("ошибка\n") << QStringLiteral("ошибка");
        QTest::newRow("bad UTF-8 on stdout: -1")
            << QByteArray("printf 'ok \\377\\376'; exit 0\n") << -1 << QStringLiteral("ok \ufffd\ufffd")
            << QStringLiteral("process output is not valid UTF-8")
            << QStringLiteral("process output is not valid UTF-8ok \ufffd\ufffd");
        QTest::newRow("bad UTF-8 on stderr: -1, what it said")
            << QByteArray("printf 'bad \\377' >&2; exit 1\n") << -1 << QString() << QStringLiteral("bad \ufffd")
            << QStringLiteral("bad \ufffd");
        QTest::newRow("no engine: -1") << QByteArray() << -1 << QString() << QString() << QString();
    }
    void results()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, exitCode);
        QFETCH(QString, stdoutText);
        QFETCH(QString, stderrText);
        QFETCH(QString, output);
        TestHome home;
        EngineFolder folder(script);
        const auto result = folder.check();
        QCOMPARE(result.exitCode, std::optional<int>(exitCode));
        QVERIFY(!result.timedOut);
        QCOMPARE(result.stdoutText, stdoutText);
        if (script.isNull()) {
            // The start failure's own text.
            QVERIFY(!result.stderrText.isEmpty());
            QCOMPARE(result.output(), result.stderrText);
        } else {
            QCOMPARE(result.stderrText, stderrText);
            QCOMPARE(result.output(), output);
        }
        QVERIFY(loggedEvents(QStringLiteral("windows.sing_box.check.timeout")).isEmpty());
    }

    void sleeperKilledAtTheLimit()
    {
        TestHome home;
        EngineFolder folder("echo checking; printf 'слово' >&2; exec sleep 30\n");
        // About the limit: the script sleeps past it, which leaves a loaded
        // machine 3 s to start it and let it print.
        BoundedProcess::setLimitForTesting(nullptr);
        Clock::setDelayScaleForTesting(2);
        const auto result = folder.check();
        QVERIFY(result.timedOut);
        QVERIFY(!result.exitCode);
        QCOMPARE(result.stdoutText, QStringLiteral("checking\n"));
        QCOMPARE(result.output(), QStringLiteral("слово") + QStringLiteral("checking"));

        const QList<Json> events = loggedEvents(QStringLiteral("windows.sing_box.check.timeout"));
        QCOMPARE(events.size(), 1);
        Json data = events[0]["data"];
        const qint64 pid = data["pid"].get<qint64>();
        QVERIFY(pid > 0);
        data.erase("pid");
        QCOMPARE(data, (Json{{"generation", 3}, {"connectAttemptId", 11}, {"mode", "tun"}, {"timeoutMs", 1500},
                             {"stdoutBytes", 9}, {"stderrBytes", 5}}));
        // Killed and reaped: no such process any more.
        QCOMPARE(::kill(pid_t(pid), 0), -1);
        QCOMPARE(errno, ESRCH);
    }

    void sweep()
    {
        TestHome home;
        const QString dir = VpnServiceWindows::_engineConfigDir();
        QVERIFY(AppPaths::ensureDir(dir));
        const QStringList swept{QStringLiteral("velinor_singbox_old.json"), QStringLiteral("velinor_singbox_1700000000000000.json"),
                                QStringLiteral("velinor_singbox.json")};
        const QStringList kept{QStringLiteral("velinor_singbox_1.txt"), QStringLiteral("VELINOR_SINGBOX_2.JSON"),
                               QStringLiteral("other_velinor_singbox_3.json"), QStringLiteral("velinor_singbox_4.json.bak")};
        for (const QString &name : swept + kept)
            writeFile(QDir(dir).filePath(name));
        QVERIFY(QDir(dir).mkdir(QStringLiteral("velinor_singbox_dir.json")));
        QVERIFY(QDir(dir).mkpath(QStringLiteral("sub/velinor_singbox_5.json")));
        writeFile(QDir(dir).filePath(QStringLiteral("sub/velinor_singbox_6.json")));

        VpnServiceWindows::_cleanupConfigFiles();
        QStringList left = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
        QStringList expected = kept + QStringList{QStringLiteral("velinor_singbox_dir.json"), QStringLiteral("sub")};
        expected.sort();
        QCOMPARE(left, expected);
        QVERIFY(QFile::exists(QDir(dir).filePath(QStringLiteral("sub/velinor_singbox_6.json"))));
    }

    void sweepStopsAtAFileItCannotDelete()
    {
        TestHome home;
        const QString dir = VpnServiceWindows::_engineConfigDir();
        QVERIFY(AppPaths::ensureDir(dir));
        for (const char *name : {"velinor_singbox_a.json", "velinor_singbox_b.json", "velinor_singbox_c.json"})
            writeFile(QDir(dir).filePath(QLatin1String(name)));
        ImmutableFile stuck(QDir(dir).filePath(QStringLiteral("velinor_singbox_b.json")));
        if (!stuck.set)
            QSKIP("chattr +i is not available here");

        VpnServiceWindows::_cleanupConfigFiles();
        QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name),
                 (QStringList{QStringLiteral("velinor_singbox_b.json"), QStringLiteral("velinor_singbox_c.json")}));
    }

    void sweepWithoutFolder()
    {
        TestHome home;
        QVERIFY(!QFileInfo::exists(VpnServiceWindows::_engineConfigDir()));
        VpnServiceWindows::_cleanupConfigFiles();
    }

    // The fake engine's check, which the engine tests rely on, takes every
    // expected document and refuses what the engine refuses.
    void fakeEngineTakesTheExpectedDocuments()
    {
        TestHome home;
        FakeSingBox engine;
        VpnServiceWindows windows(engine.applicationPath());
        QDirIterator goldens(QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/services/golden/singbox"), {QStringLiteral("*.json")});
        int checked = 0;
        while (goldens.hasNext()) {
            const QString path = goldens.next();
            const auto result = awaitValue(windows._runSingBoxConfigCheck(path, 1, 1, ConnectionMode::proxy));
            QVERIFY2(result.exitCode == 0, qPrintable(path + QLatin1Char(' ') + result.output()));
            ++checked;
        }
        QVERIFY(checked >= 10);
    }

    void fakeEngineRefuses_data()
    {
        QTest::addColumn<QByteArray>("change");  // a JSON merge patch of the base document, or raw text
        QTest::addColumn<QString>("error");
        QTest::newRow("not JSON") << QByteArray("{\"log\":") << QStringLiteral("decode config at");
        QTest::newRow("unknown inbound type") << QByteArray(R"({"inbounds":[{"type":"socks5","tag":"in"}]})")
                                              << QStringLiteral("unknown inbound type: socks5");
        QTest::newRow("unknown outbound type")
            << QByteArray(R"({"outbounds":[{"type":"vless2","tag":"proxy"},{"type":"direct","tag":"direct"}]})")
            << QStringLiteral("unknown outbound type: vless2");
        QTest::newRow("duplicate outbound tag")
            << QByteArray(R"({"outbounds":[{"type":"direct","tag":"proxy"},{"type":"direct","tag":"proxy"},{"type":"direct","tag":"direct"}]})")
            << QStringLiteral("duplicate outbound/endpoint tag: proxy");
        QTest::newRow("duplicate inbound tag")
            << QByteArray(R"({"inbounds":[{"type":"mixed","tag":"in"},{"type":"mixed","tag":"in"}]})")
            << QStringLiteral("duplicate inbound tag: in");
        QTest::newRow("route final") << QByteArray(R"({"route":{"final":"proxy_9"}})")
                                     << QStringLiteral("outbound not found: proxy_9");
        QTest::newRow("route rule")
            << QByteArray(R"({"route":{"final":"proxy","rules":[{"ip_is_private":true,"outbound":"dirct"}]}})")
            << QStringLiteral("outbound not found: dirct");
        QTest::newRow("group member")
            << QByteArray(R"({"outbounds":[{"type":"urltest","tag":"proxy","outbounds":["proxy_0"]},{"type":"direct","tag":"direct"}]})")
            << QStringLiteral("outbound not found: proxy_0");
        QTest::newRow("DNS final") << QByteArray(R"({"dns":{"servers":[{"tag":"local-dns","type":"local"}],"final":"proxy-dns"}})")
                                   << QStringLiteral("dns server not found: proxy-dns");
        QTest::newRow("DNS server detour")
            << QByteArray(R"({"dns":{"servers":[{"tag":"d","type":"https","server":"9.9.9.9","detour":"nowhere"}]}})")
            << QStringLiteral("outbound not found: nowhere");
        QTest::newRow("default domain resolver") << QByteArray(R"({"route":{"final":"proxy","default_domain_resolver":{"server":"x"}}})")
                                                 << QStringLiteral("dns server not found: x");
    }
    void fakeEngineRefuses()
    {
        QFETCH(QByteArray, change);
        QFETCH(QString, error);
        TestHome home;
        FakeSingBox engine;
        VpnServiceWindows windows(engine.applicationPath());
        Json document = {{"log", {{"level", "warn"}}},
                         {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", 2080}}}},
                         {"outbounds", {{{"type", "direct"}, {"tag", "proxy"}}, {{"type", "direct"}, {"tag", "direct"}}}},
                         {"route", {{"final", "proxy"}}}};
        QByteArray text = change;
        if (const auto patch = json::parse(change)) {
            document.merge_patch(*patch);
            text = json::dumpCompact(document);
        }
        const QString path = QDir(home.root()).filePath(QStringLiteral("c.json"));
        writeFile(path, text);
        const auto result = awaitValue(windows._runSingBoxConfigCheck(path, 1, 1, ConnectionMode::proxy));
        QCOMPARE(result.exitCode, std::optional<int>(1));
        QVERIFY2(result.output().startsWith(QLatin1String("FATAL[0000] ")), qPrintable(result.output()));
        QVERIFY2(result.output().contains(error), qPrintable(result.output()));
    }
};

VELINOR_TEST_GUILESS(TstSingBoxCheck)
#include "tst_sing_box_check.moc"
