/*
 * Runs the Windows cleanup and diagnosis steps of VpnServiceWindows against a scripted PowerShell,
 * so no real process, route or registry value is touched. A typical test creates the home first,
 * sets the delay scale, gives the fake its state or a scripted answer, and then awaits one service
 * call. It judges the result by the returned value, the events in the diagnostic log, the number
 * of script runs and the state the fake is left with. Cases that need no script call the static
 * helpers directly. The delay scale decides whether a time limit is generous or is meant to be
 * hit.
 */
#include "core/clock.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_powershell.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace {
// The folder of this path decides which engines count as bundled, so rows that expect a match by
// path must lie in the same folder, though slashes and letter case may differ.
const QString kExe = QStringLiteral("C:\\Program Files\\VELInOr\\velinor.exe");

// Builds one process entry with the property names the scripts print. Without a command line the
// entry carries an empty string rather than null.
Json process(int pid, const char *name, const QString &path, const QString &commandLine = QString())
{
    return Json{{"ProcessId", pid}, {"Name", name}, {"ExecutablePath", path.toStdString()},
                {"CommandLine", commandLine.toStdString()}};
}

// The command line of an engine we started, in other letters.
QString ownCommandLine()
{
    // Upper-casing the pattern makes a case-sensitive match fail. Call this after TestHome exists,
    // because the pattern contains a folder that depends on it.
    return QStringLiteral("\"C:\\Program Files\\VELInOr\\sing-box.exe\" run -c ")
        + VpnServiceWindows::_engineConfigPattern().toUpper() + QStringLiteral("_1700000000000000.json");
}

QStringList names(const QList<Json> &entries)
{
    // An entry without a Name adds an empty string instead of being left out, so the list keeps
    // the length and order of the entries.
    QStringList out;
    for (const Json &entry : entries)
        out << QString::fromStdString(entry.value("Name", std::string()));
    return out;
}

// An empty JSON list padded past 1 MiB.
std::string bigList()
{
    // 1 MiB is 1048576 bytes, so 1100000 is past it. Blanks between the brackets are valid JSON,
    // which means a failure on this text comes from its size and not from parsing.
    std::string text(1100000, ' ');
    text.front() = '[';
    text.back() = ']';
    return text;
}

// A leftover adapter of ours, one of another program and one of a sing-tun user.
Json adapters()
{
    // The same default route and address go into the three adapters below. A cleanup that picked
    // its target by route or address would therefore hit the other programs too.
    const Json route{{"DestinationPrefix", "0.0.0.0/0"}, {"NextHop", "172.19.0.2"}, {"RouteMetric", 0}};
    const Json address{{"IPAddress", "172.19.0.1"}, {"PrefixLength", 30}, {"AddressState", "Preferred"}};
    return Json::array({
        {{"Name", "velinor-tun-0042"}, {"InterfaceDescription", "Wintun Userspace Tunnel"}, {"Status", "Disconnected"},
         {"ifIndex", 42}, {"routes", {route, {{"DestinationPrefix", "198.18.0.0/15"}, {"NextHop", "0.0.0.0"}, {"RouteMetric", 5}}}},
         {"addresses", {address}}},
        {{"Name", "tun0"}, {"InterfaceDescription", "Wintun Userspace Tunnel"}, {"Status", "Up"}, {"ifIndex", 7},
         {"routes", {route}}, {"addresses", {address}}},
        {{"Name", "Ethernet 3"}, {"InterfaceDescription", "sing-tun Tunnel"}, {"Status", "Up"}, {"ifIndex", 9},
         {"routes", {route}}, {"addresses", {address}}},
    });
}
} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending.
class TstWindowsHousekeeping : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void foreignEngines_data()
    {
        // The processes column is what the fake system is running; expected holds the names that
        // must be reported, in the same order and with their letter case kept.
        QTest::addColumn<Json>("processes");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("none: nothing printed") << Json::array() << QStringList();
        QTest::newRow("one: printed as an object")
            << Json{process(11, "Happ.exe", QStringLiteral("C:\\Happ\\Happ.exe"))} << QStringList{QStringLiteral("Happ.exe")};
        QTest::newRow("several: printed as an array")
            << Json{process(11, "Happ.exe", QStringLiteral("C:\\Happ\\Happ.exe")),
                    process(12, "XRAY.EXE", QStringLiteral("C:\\x\\xray.exe")),
                    process(13, "clash.exe", QStringLiteral("C:\\c\\clash.exe"))}
            << QStringList{QStringLiteral("Happ.exe"), QStringLiteral("XRAY.EXE"), QStringLiteral("clash.exe")};
        // The command line does not carry our pattern, so the path alone has to clear this entry.
        // It names the folder of kExe with forward slashes and other letter case.
        QTest::newRow("the bundled sing-box.exe is not foreign")
            << Json{process(21, "sing-box.exe", QStringLiteral("c:/program files/velinor/SING-BOX.exe"), QStringLiteral("sing-box run -c x.json"))}
            << QStringList();
        // The reverse case: D:\old is not the folder of kExe, so the command line alone has to
        // clear it. OWN is a marker that the test body replaces.
        QTest::newRow("our own engine by its command line")
            << Json{process(22, "sing-box.exe", QStringLiteral("D:\\old\\sing-box.exe"), QStringLiteral("OWN"))} << QStringList();
        // Neither the folder nor the command line matches ours, so the name sing-box.exe on its
        // own does not exempt a process.
        QTest::newRow("sing-box elsewhere is foreign")
            << Json{process(23, "sing-box.exe", QStringLiteral("D:\\tools\\sing-box.exe"), QStringLiteral("sing-box run -c D:\\cfg.json"))}
            << QStringList{QStringLiteral("sing-box.exe")};
        // The second name begins like an engine's but is a different program, so names must be
        // compared whole and not by their beginning.
        QTest::newRow("other programs")
            << Json{process(31, "chrome.exe", QStringLiteral("C:\\c\\chrome.exe")),
                    process(32, "sing-box-helper.exe", QStringLiteral("C:\\s\\sing-box-helper.exe"))}
            << QStringList();
    }
    void foreignEngines()
    {
        QFETCH(Json, processes);
        QFETCH(QStringList, expected);
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        // The rows are built before this test's home exists, so the marker is swapped here, in the
        // fetched copy, before the fake receives the list.
        for (Json &entry : processes) {
            if (entry["CommandLine"] == "OWN")  // the folder is known once the home is
                entry["CommandLine"] = ownCommandLine().toStdString();
        }
        powershell.setState(Json{{"processes", processes}});
        VpnServiceWindows windows(kExe);
        // The 5 is the connect attempt id. It has no effect on the result and shows up in the log
        // when the check fails.
        QCOMPARE(names(awaitValue(windows._readActiveForeignEngines(5))), expected);
        // The argument is a prefix, so this also rules out windows.foreign_engine.check_failed.
        // Without it, an empty result from a failed check would pass for a system with no foreign
        // engine.
        QVERIFY(loggedEventNames(QStringLiteral("windows.foreign_engine")).isEmpty());
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), 1);
        // The pattern reaches the script through an environment variable, so the script can
        // recognise our own engines by command line without the path being written into its text.
        QCOMPARE(calls[0]["env"]["VELINOR_CONFIG_PATTERN"], Json(VpnServiceWindows::_engineConfigPattern().toStdString()));
    }

    void foreignEngineOutput_data()
    {
        // These rows replace the script's output to separate two outcomes that both give an empty
        // list: an answer without usable entries, and a check that failed and must be logged.
        QTest::addColumn<Json>("behaviour");
        QTest::addColumn<Json>("expected");
        QTest::addColumn<bool>("checkFailed");
        QTest::newRow("half JSON") << Json{{"stdout", "[{\"ProcessId\":1,\"Name\":\"Happ.exe\""}} << Json::array() << true;
        // Three of the four elements are not objects and fall away without failing the check. In
        // the remaining one the null path is left out, while the process id stays text and is not
        // turned into a number.
        QTest::newRow("non-objects skipped, ProcessId as text kept")
            << Json{{"stdout", "[1,\"xray.exe\",null,{\"ProcessId\":\"77\",\"Name\":\"xray.exe\",\"ExecutablePath\":null}]"}}
            << Json::array({{{"ProcessId", "77"}, {"Name", "xray.exe"}}}) << false;
        // A missing name and a name of blanks are treated alike. The output itself was valid, so
        // no failure is logged.
        QTest::newRow("nameless dropped")
            << Json{{"stdout", "[{\"ProcessId\":5},{\"ProcessId\":6,\"Name\":\"  \"}]"}} << Json::array() << false;
        // Valid JSON that is neither an object nor a list gives no entries, and still counts as a
        // successful check.
        QTest::newRow("a bare string") << Json{{"stdout", "\"Happ.exe\""}} << Json::array() << false;
        QTest::newRow("past the 1 MiB output limit")
            << Json{{"stdout", bigList()}} << Json::array() << true;
        // The script gives no answer at all, so the time limit has to end the wait. The caller
        // gets an empty list and the connect is not held up.
        QTest::newRow("hangs") << Json{{"hold", true}} << Json::array() << true;
    }
    void foreignEngineOutput()
    {
        QFETCH(Json, behaviour);
        QFETCH(Json, expected);
        QFETCH(bool, checkFailed);
        TestHome home;
        // A script held past its limit meets a short one.
        Clock::setDelayScaleForTesting(behaviour.contains("hold") ? 0.25 : 4);
        FakePowerShell powershell;
        powershell.setState(Json::object());
        // The scripted behaviour takes the place of the answer the fake would work out from its
        // state, which is why an empty state is enough here.
        powershell.setScriptBehaviour("foreign-engines", behaviour);
        VpnServiceWindows windows(kExe);
        // Gathering whole entries into one JSON list lets the comparison notice extra or missing
        // keys, such as a null path that should have been dropped.
        Json found = Json::array();
        for (const Json &entry : awaitValue(windows._readActiveForeignEngines(5)))
            found.push_back(entry);
        QCOMPARE(found, expected);
        const QList<Json> failed = loggedEvents(QStringLiteral("windows.foreign_engine.check_failed"));
        QCOMPARE(failed.size(), qsizetype(checkFailed ? 1 : 0));
        if (checkFailed)
            QCOMPARE(failed[0]["data"]["connectAttemptId"], Json(5));
    }

    void normalize_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<Json>("expected");
        // The expected entry lacks Extra, so the first row proves that keys other than the known
        // ones are removed.
        const Json happ{{"ProcessId", 1}, {"Name", "Happ.exe"}};
        QTest::newRow("object") << Json{{"Name", "Happ.exe"}, {"ProcessId", 1}, {"Extra", true}} << Json::array({happ});
        // The two absent values are handled differently: ProcessId is kept as null, while
        // ExecutablePath is left out altogether.
        QTest::newRow("absent values as null")
            << Json{{"Name", "Happ.exe"}} << Json::array({{{"ProcessId", nullptr}, {"Name", "Happ.exe"}}});
        QTest::newRow("path kept")
            << Json{{"ProcessId", 1}, {"Name", "Happ.exe"}, {"ExecutablePath", "C:\\h.exe"}}
            << Json::array({{{"ProcessId", 1}, {"Name", "Happ.exe"}, {"ExecutablePath", "C:\\h.exe"}}});
        // A value that is no container gives an empty list rather than an error, and the null row
        // below does the same.
        QTest::newRow("number") << Json(5) << Json::array();
        QTest::newRow("null") << Json() << Json::array();
    }
    void normalize()
    {
        QFETCH(Json, value);
        QFETCH(Json, expected);
        Json out = Json::array();
        for (const Json &entry : VpnServiceWindows::_normalizeForeignEngineSnapshot(value))
            out.push_back(entry);
        QCOMPARE(out, expected);
    }

    void summary_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("expected");
        // Four entries hold three different names. The count is taken after repeats are removed,
        // so all three fit and no +1 is added.
        QTest::newRow("repeats counted once")
            << QStringList{QStringLiteral("Happ.exe"), QStringLiteral("xray.exe"), QStringLiteral("xray.exe"), QStringLiteral("clash.exe")}
            << QStringLiteral("Happ.exe, xray.exe, clash.exe");
        // Three names are written out and the rest are counted: 5 - 3 gives +2.
        QTest::newRow("five")
            << QStringList{QStringLiteral("Happ.exe"), QStringLiteral("xray.exe"), QStringLiteral("clash.exe"),
                           QStringLiteral("mihomo.exe"), QStringLiteral(" v2rayN.exe ")}
            << QStringLiteral("Happ.exe, xray.exe, clash.exe +2");
        QTest::newRow("none") << QStringList() << QStringLiteral("unknown");
        // The name is trimmed before it is judged, so a list holding only blanks reads the same as
        // an empty one.
        QTest::newRow("blank") << QStringList{QStringLiteral("  ")} << QStringLiteral("unknown");
    }
    void summary()
    {
        // This local list hides the helper function names() for the rest of the method.
        QFETCH(QStringList, names);
        QFETCH(QString, expected);
        QList<Json> entries;
        for (const QString &name : names)
            entries << Json{{"Name", name.toStdString()}};
        QCOMPARE(VpnServiceWindows::_foreignEngineSummary(entries), expected);
    }

    void bundled_data()
    {
        QTest::addColumn<Json>("entry");
        QTest::addColumn<QString>("exe");
        QTest::addColumn<bool>("expected");
        const QString exe = QStringLiteral("C:\\Apps\\Velinor\\velinor.exe");
        // Slashes and letter case differ from the executable's path in both folder and file name,
        // and the match must still hold.
        QTest::newRow("sing-box beside") << Json{{"Name", "sing-box.exe"}, {"ExecutablePath", "c:/apps/velinor/Sing-Box.EXE"}} << exe << true;
        QTest::newRow("xray beside") << Json{{"Name", "XRAY.exe"}, {"ExecutablePath", "C:\\Apps\\Velinor\\xray.exe"}} << exe << true;
        // The engine's folder must equal the executable's folder. Lying somewhere below it is not
        // enough.
        QTest::newRow("in a sub-folder") << Json{{"Name", "sing-box.exe"}, {"ExecutablePath", "C:\\Apps\\Velinor\\bin\\sing-box.exe"}} << exe << false;
        // The right folder is not enough either; the file name must also be one of the bundled
        // engines.
        QTest::newRow("other engine beside") << Json{{"Name", "clash.exe"}, {"ExecutablePath", "C:\\Apps\\Velinor\\clash.exe"}} << exe << false;
        QTest::newRow("no path") << Json{{"Name", "sing-box.exe"}} << exe << false;
        // Cut at the last separator, this path leaves an empty folder, and the bare executable
        // name has none. Two empty folders must not count as the same folder.
        QTest::newRow("executable without a folder") << Json{{"Name", "sing-box.exe"}, {"ExecutablePath", "\\sing-box.exe"}}
                                                      << QStringLiteral("velinor.exe") << false;
    }
    void bundled()
    {
        QFETCH(Json, entry);
        QFETCH(QString, exe);
        QFETCH(bool, expected);
        QCOMPARE(VpnServiceWindows::isBundledEngine(entry, exe), expected);
    }

    void ownEngineSweep_data()
    {
        // The pause column tells whether the sweep waits after its run. It should do so when the
        // script reports a positive number of stopped engines.
        QTest::addColumn<Json>("behaviour");   // empty: the state's answer
        QTest::addColumn<bool>("pause");
        QTest::newRow("two stopped") << Json::object() << true;
        // A count given as text is not accepted as a number, so there is no pause.
        QTest::newRow("stopped as text") << Json{{"stdout", "{\"stopped\":\"2\"}"}} << false;
        QTest::newRow("a list") << Json{{"stdout", "[{\"stopped\":2}]"}} << false;
        // Output that cannot be parsed costs the pause but does not fail the sweep: the test still
        // expects the done event and the checked flag for this row.
        QTest::newRow("not JSON") << Json{{"stdout", "Get-CimInstance : Access denied"}} << false;
    }
    void ownEngineSweep()
    {
        QFETCH(Json, behaviour);
        QFETCH(bool, pause);
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        Clock::freezeForTesting();          // product time moves with the product's own waits only
        FakePowerShell powershell;
        // A process must have both the engine's name and our command line to be stopped. Processes
        // 1 and 2 have both, 3 has the name alone and 4 the command line alone, so 4 - 2 = 2
        // remain.
        powershell.setState(Json{{"processes",
                                  {process(1, "sing-box.exe", QStringLiteral("D:\\old\\sing-box.exe"), ownCommandLine()),
                                   process(2, "SING-BOX.EXE", QStringLiteral("C:\\P\\sing-box.exe"), ownCommandLine()),
                                   process(3, "sing-box.exe", QStringLiteral("D:\\tools\\sing-box.exe"), QStringLiteral("sing-box run")),
                                   process(4, "Happ.exe", QStringLiteral("C:\\Happ\\Happ.exe"), ownCommandLine())}}});
        powershell.setScriptBehaviour("kill-owned-singbox", behaviour);
        VpnServiceWindows windows(kExe);
        const qint64 started = Clock::elapsedMs();
        awaitValue(windows._killVelinorSingBox());
        const qint64 afterRun = Clock::elapsedMs() - started;
        // Holds for each row, since the flag records that the script ran to its end and not that
        // it stopped something.
        QVERIFY(windows._ownEnginesChecked);
        const QList<Json> done = loggedEvents(QStringLiteral("windows.kill_owned_singbox.done"));
        QCOMPARE(done.size(), 1);
        // The time after the logged run is the pause.
        const qint64 pauseMs = afterRun - done[0]["data"]["elapsedMs"].get<qint64>();
        // The frozen clock makes an exact comparison possible. The pause counts as 250 ms of
        // product time even though the delay scale is 4.
        QCOMPARE(pauseMs, qint64(pause ? 250 : 0));
        // With an empty behaviour the fake answers from its state, so the logged text and the
        // remaining processes can be checked against each other.
        if (behaviour.empty()) {
            QCOMPARE(done[0]["data"]["message"], Json("{\"stopped\":2}"));
            QCOMPARE(powershell.state()["processes"].size(), size_t(2));  // only ours went
        }

        // Once per application run, unless forced.
        awaitValue(windows._killVelinorSingBox());
        // Still one run after two calls: the second call stops at the flag and logs the reason
        // instead of starting PowerShell.
        QCOMPARE(powershell.runsOf(QStringLiteral("kill-owned-singbox")), 1);
        const QList<Json> skipped = loggedEvents(QStringLiteral("windows.kill_owned_singbox.skipped"));
        QCOMPARE(skipped.size(), 1);
        QCOMPARE(skipped[0]["data"]["reason"], Json("already_checked_this_session"));
        // The argument forces a run although the flag is already set.
        awaitValue(windows._killVelinorSingBox(true));
        QCOMPARE(powershell.runsOf(QStringLiteral("kill-owned-singbox")), 2);
    }

    void failedSweepIsRepeated()
    {
        TestHome home;
        // The first sweep is held past its 2 s limit (run in 500 ms); the
        // repeat answers, its limit out of reach.
        Clock::setDelayScaleForTesting(0.25);
        FakePowerShell powershell;
        powershell.setState(Json::object());
        powershell.setScriptBehaviour("kill-owned-singbox", Json{{"hold", true}});
        VpnServiceWindows windows(kExe);
        awaitValue(windows._killVelinorSingBox());
        // A failed sweep must leave the flag unset. Otherwise engines left over from an earlier
        // run would stay until the application restarts.
        QVERIFY(!windows._ownEnginesChecked);
        const QList<Json> failed = loggedEvents(QStringLiteral("windows.kill_owned_singbox.failed"));
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed[0]["data"]["error"].is_string());
        powershell.setScriptBehaviour("kill-owned-singbox", Json::object());
        // The held run may be cut off before it could record itself.
        const int heldRuns = powershell.runsOf(QStringLiteral("kill-owned-singbox"));
        awaitValue(windows._killVelinorSingBox());
        QVERIFY(windows._ownEnginesChecked);
        // Counting from heldRuns keeps the check stable: whether the held run was recorded or not,
        // the repeat adds exactly one.
        QCOMPARE(powershell.runsOf(QStringLiteral("kill-owned-singbox")), heldRuns + 1);
    }

    void staleAdapterCleanedBeforeAProxyConnect()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // room for a slow start within the probe's 500 ms
        FakePowerShell powershell;
        Json state{{"adapters", adapters()}};
        state["adapters"][0]["routes"][1]["stuck"] = true;
        powershell.setState(state);
        VpnServiceWindows windows(kExe);
        awaitValue(windows._cleanupStaleTunBeforeConnect(11, ConnectionMode::proxy));
        const QList<Json> probe = loggedEvents(QStringLiteral("windows.tun.stale_probe"));
        QCOMPARE(probe.size(), 1);
        // The cleanup depends on this answer: the probe runs first, and the removal follows
        // because it found a leftover adapter.
        QCOMPARE(probe[0]["data"]["found"], Json(true));
        const QList<Json> cleanup = loggedEvents(QStringLiteral("windows.tun.cleanup"));
        QCOMPARE(cleanup.size(), 1);
        const Json &data = cleanup[0]["data"];
        // The reason is put together from the connection mode, here proxy.
        QCOMPARE(data["reason"], Json("connect_start_proxy_contract"));
        QCOMPARE(data["connectAttemptId"], Json(11));
        // A route that could not be removed does not change the exit code. It has to be read from
        // failedRoutes in the printed message.
        QCOMPARE(data["exitCode"], Json(0));
        const Json printed = *json::parse(QByteArray::fromStdString(data["message"].get<std::string>()));
        QCOMPARE(printed["removedRoutes"].size(), size_t(1));
        QCOMPARE(printed["failedRoutes"][0]["destinationPrefix"], Json("198.18.0.0/15"));
        QCOMPARE(printed["removedAddresses"][0]["ipAddress"], Json("172.19.0.1"));
        // Only our adapter was touched; tun0 and sing-tun belong to other programs.
        const Json after = powershell.state()["adapters"];
        // The adapter began with two routes; the default route is gone and the stuck one is left.
        QCOMPARE(after[0]["routes"].size(), size_t(1));
        QCOMPARE(after[0]["addresses"].size(), size_t(0));
        QCOMPARE(after[1], adapters()[1]);
        QCOMPARE(after[2], adapters()[2]);
    }

    // These rows settle when a probe's answer leads to a cleanup: the output must be JSON in which
    // found is the boolean true.
    void staleProbe_data()
    {
        QTest::addColumn<Json>("adapters");
        QTest::addColumn<Json>("behaviour");
        QTest::addColumn<bool>("found");
        // The adapter list is empty, so the result rests on the printed text alone. The space
        // after the colon defeats a search for the literal text "found":true.
        QTest::newRow("found, one space after the colon")
            << Json::array() << Json{{"stdout", "{\"found\": true, \"adapter\": {}}"}} << true;
        QTest::newRow("other programs' adapters only") << Json{adapters()[1], adapters()[2]} << Json::object() << false;
        QTest::newRow("found as text") << Json::array() << Json{{"stdout", "{\"found\":\"true\"}"}} << false;
        // A leftover adapter of ours is present, yet a probe that gives no answer counts as not
        // found, so nothing is removed on a guess.
        QTest::newRow("held past 500 ms") << adapters() << Json{{"hold", true}} << false;
    }
    void staleProbe()
    {
        QFETCH(Json, adapters);
        QFETCH(Json, behaviour);
        QFETCH(bool, found);
        const bool hung = behaviour.contains("hold");
        TestHome home;
        // The hung row keeps the unstretched limit, since a longer one would just lengthen the
        // wait for a script that does not answer.
        if (!hung)
            Clock::setDelayScaleForTesting(4);  // room for a slow start within the probe's 500 ms
        FakePowerShell powershell;
        powershell.setState(Json{{"adapters", adapters}});
        powershell.setScriptBehaviour("tun-probe", behaviour);
        VpnServiceWindows windows(kExe);
        // The first argument asks for a probe before the cleanup. No attempt id is passed, so the
        // logged data below must not contain one.
        awaitValue(windows._cleanupStaleTunRoutes(true, QStringLiteral("disconnect_unknown_mode")));
        QCOMPARE(powershell.runsOf(QStringLiteral("tun-cleanup")), found ? 1 : 0);
        if (!found) {
            const QList<Json> skipped = loggedEvents(QStringLiteral("windows.tun.cleanup_skipped"));
            QCOMPARE(skipped.size(), 1);
            QCOMPARE(skipped[0]["data"], (Json{{"reason", "disconnect_unknown_mode"}, {"onlyIfLikelyStale", true}}));
        }
        // The argument is a prefix that matches both event names, so this also proves that the two
        // are not logged together.
        QCOMPARE(loggedEventNames(QStringLiteral("windows.tun.stale_probe")),
                 QStringList{hung ? QStringLiteral("windows.tun.stale_probe_failed") : QStringLiteral("windows.tun.stale_probe")});
    }

    void foreignEngineBlocksTheCleanup()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        // Our leftover adapter and a foreign engine are present at once. Removing routes now could
        // disturb the other program's connection.
        powershell.setState(Json{{"adapters", adapters()},
                                 {"processes", {process(11, "Happ.exe", QStringLiteral("C:\\Happ\\Happ.exe"))}}});
        VpnServiceWindows windows(kExe);
        awaitValue(windows._cleanupTunRoutesForMode(ConnectionMode::tun, QStringLiteral("disconnect")));
        QCOMPARE(powershell.runsOf(QStringLiteral("tun-probe")), 0);  // TUN mode cleans without a probe
        QCOMPARE(powershell.state()["adapters"], adapters());
        // The script did run and declined by itself: the ordinary cleanup event is logged, and the
        // refusal is found in its printed message.
        const QList<Json> cleanup = loggedEvents(QStringLiteral("windows.tun.cleanup"));
        QCOMPARE(cleanup.size(), 1);
        const Json printed = *json::parse(QByteArray::fromStdString(cleanup[0]["data"]["message"].get<std::string>()));
        QCOMPARE(printed["skipped"], Json(true));
        QCOMPARE(printed["reason"], Json("foreign_engine_present"));
        QCOMPARE(printed["activeEngines"][0]["Name"], Json("Happ.exe"));
        QVERIFY(!cleanup[0]["data"].contains("connectAttemptId"));
    }

    // In a mode without a tunnel adapter, a leftover of ours stays in place and no script is
    // started, not even the probe.
    void cleanupOutsideTunModeOnlyLogs()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        powershell.setState(Json{{"adapters", adapters()}});
        VpnServiceWindows windows(kExe);
        awaitValue(windows._cleanupTunRoutesForMode(ConnectionMode::systemProxy, QStringLiteral("fatal_start"), 4));
        QVERIFY(powershell.calls().isEmpty());
        const QList<Json> skipped = loggedEvents(QStringLiteral("windows.tun.cleanup_skipped"));
        QCOMPARE(skipped.size(), 1);
        // The comparison covers the whole data object. This skip names the mode, while the one
        // after a probe carries onlyIfLikelyStale instead.
        QCOMPARE(skipped[0]["data"], (Json{{"connectAttemptId", 4}, {"reason", "fatal_start"}, {"mode", "systemProxy"}}));
    }

    void cleanupCutOffAtItsLimit()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.1);  // the 5 s limit runs in 500 ms
        FakePowerShell powershell;
        powershell.setState(Json{{"adapters", adapters()}});
        powershell.setScriptBehaviour("tun-cleanup", Json{{"hold", true}});
        VpnServiceWindows windows(kExe);
        awaitValue(windows._cleanupTunRoutesForMode(ConnectionMode::tun, QStringLiteral("process_exit_1"), 9));
        const QList<Json> failed = loggedEvents(QStringLiteral("windows.tun.cleanup_failed"));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0]["data"]["reason"], Json("process_exit_1"));
        QCOMPARE(failed[0]["data"]["connectAttemptId"], Json(9));
        QVERIFY(failed[0]["data"]["error"].is_string());
        // The cut-off script changed nothing here, and the service reports the failure without
        // trying again.
        QCOMPARE(powershell.state()["adapters"], adapters());
    }

    void connectEnvironment()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        const Json listen{{"LocalAddress", "127.0.0.1"}, {"LocalPort", 2080}, {"State", "Listen"}, {"OwningProcess", 40}};
        const Json controller{{"LocalAddress", "0.0.0.0"}, {"LocalPort", 9090}, {"State", "Listen"}, {"OwningProcess", 41}};
        const Json edge{{"LocalAddress", "127.0.0.1"}, {"LocalPort", 19140}, {"State", "TimeWait"}, {"OwningProcess", 0}};
        // The last three listeners must be filtered out. Port 19141 is dropped while 19140 is
        // kept, which fixes the upper end of that port range.
        powershell.setState(Json{
            {"registry", {{"ProxyEnable", 0}}},
            {"listeners",
             {listen, controller, edge,
              {{"LocalAddress", "127.0.0.1"}, {"LocalPort", 8080}, {"State", "Listen"}, {"OwningProcess", 42}},
              {{"LocalAddress", "127.0.0.1"}, {"LocalPort", 19141}, {"State", "Listen"}, {"OwningProcess", 43}},
              {{"LocalAddress", "192.168.1.2"}, {"LocalPort", 2081}, {"State", "Listen"}, {"OwningProcess", 44}}}}});
        VpnServiceWindows windows(kExe);
        // The arguments are the attempt id 6 and the generation 2, in that order. The different
        // numbers would expose a swap in the logged data.
        awaitValue(windows._logConnectEnvironmentSnapshot(6, 2, ConnectionMode::tun));
        const QList<Json> logged = loggedEvents(QStringLiteral("windows.connect.environment"));
        QCOMPARE(logged.size(), 1);
        // The registry state holds ProxyEnable alone, so the two missing proxy values must be
        // logged as null and not left out.
        QCOMPARE(logged[0]["data"],
                 (Json{{"generation", 2},
                       {"connectAttemptId", 6},
                       {"mode", "tun"},
                       {"systemProxyBefore", {{"ProxyEnable", 0}, {"ProxyServer", nullptr}, {"AutoConfigURL", nullptr}}},
                       {"runtimePortsBefore", {{"exitCode", 0}, {"items", {listen, controller, edge}}}}}));
    }

    void portSnapshotOutput_data()
    {
        QTest::addColumn<Json>("behaviour");
        QTest::addColumn<Json>("expected");  // null: an error map
        // A line break without content means that no socket matched. That is a valid empty list,
        // not a parse error.
        QTest::newRow("nothing") << Json{{"stdout", "\r\n"}} << Json{{"exitCode", 0}, {"items", Json::array()}};
        // For a single socket, items holds the object itself and not a list of one, so a reader of
        // the log must expect both shapes.
        QTest::newRow("one socket: an object") << Json{{"stdout", "{\"LocalPort\":2080}"}}
                                               << Json{{"exitCode", 0}, {"items", {{"LocalPort", 2080}}}};
        QTest::newRow("half JSON") << Json{{"stdout", "[{\"LocalPort\":20"}} << Json();
    }
    void portSnapshotOutput()
    {
        QFETCH(Json, behaviour);
        QFETCH(Json, expected);
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        powershell.setState(Json{{"scripts", {{"port-snapshot", behaviour}}}});
        VpnServiceWindows windows(kExe);
        const Json snapshot = awaitValue(windows._readRuntimePortSnapshot());
        // The error text depends on the parser, so its type is checked and not its wording.
        if (expected.is_null())
            QVERIFY(snapshot["error"].is_string());
        else
            QCOMPARE(snapshot, expected);
    }

    void withoutPowerShellEachStepFallsBack()
    {
        TestHome home;  // no fake: this system has no PowerShell
        VpnServiceWindows windows(kExe);
        // A check that cannot run reports no foreign engines, so a system without PowerShell can
        // still connect.
        QVERIFY(awaitValue(windows._readActiveForeignEngines(1)).isEmpty());
        awaitValue(windows._killVelinorSingBox());
        QVERIFY(!windows._ownEnginesChecked);
        // The probe fails, which counts as not found, so this call logs stale_probe_failed and
        // then cleanup_skipped.
        awaitValue(windows._cleanupStaleTunBeforeConnect(1, ConnectionMode::tun));
        // TUN mode skips the probe and goes straight to the cleanup script, so this call adds
        // cleanup_failed alone.
        awaitValue(windows._cleanupTunRoutesForMode(ConnectionMode::tun, QStringLiteral("disconnect")));
        QVERIFY(awaitValue(windows._readRuntimePortSnapshot())["error"].is_string());
        // The list fixes the order as well as the names. The port snapshot adds no event, because
        // its error goes back to the caller.
        QCOMPARE(loggedEventNames(QStringLiteral("windows.")),
                 (QStringList{QStringLiteral("windows.foreign_engine.check_failed"), QStringLiteral("windows.kill_owned_singbox"),
                              QStringLiteral("windows.kill_owned_singbox.failed"), QStringLiteral("windows.tun.stale_probe_failed"),
                              QStringLiteral("windows.tun.cleanup_skipped"), QStringLiteral("windows.tun.cleanup_failed")}));
    }
};

// The moc include that follows is needed because a class with Q_OBJECT is declared in a .cpp file;
// without it the meta-object code would be missing at link time.
VELINOR_TEST_GUILESS(TstWindowsHousekeeping)
#include "tst_windows_housekeeping.moc"
