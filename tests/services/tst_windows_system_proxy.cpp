#include "core/clock.h"
#include "platform/preference_store.h"
#include "services/critical_state_service.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/fake_powershell.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QCoreApplication>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace {
constexpr int kPort = 2089;
const QString kRecordKey = QLatin1String(VpnServiceWindows::kSystemProxyRestoreKey);

std::optional<Json> restoreRecord()
{
    const auto text = PreferenceStore::instance().getString(kRecordKey);
    return text ? json::parse(text->toUtf8()) : std::nullopt;
}

Json stateWith(const Json &registry) { return Json{{"registry", registry}}; }

// The state a take-back row is written for: our enable got through, our
// proxy is in place and the record says what to put back.
bool ourProxyIsSet(const FakePowerShell &powershell)
{
    const Json registry = powershell.state().value("registry", Json::object());
    return registry.value("ProxyEnable", Json()) == Json(1)
           && registry.value("ProxyServer", Json()) == Json(QStringLiteral("127.0.0.1:%1").arg(kPort).toStdString())
           && restoreRecord();
}

} // namespace

class TstWindowsSystemProxy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void takeBack_data()
    {
        QTest::addColumn<Json>("before");         // the registry before
        QTest::addColumn<bool>("enable");         // we enable the proxy first
        QTest::addColumn<Json>("changedAfter");   // values changed after our enable (null: none)
        QTest::addColumn<Json>("expected");       // the registry after the take-back
        QTest::addColumn<Json>("notified");       // the WinINet notifications in all
        const Json none = Json::array();
        const Json once{39, 37};
        const Json userProxy{{"ProxyEnable", 1}, {"ProxyServer", "127.0.0.1:8080"}};
        QTest::newRow("a user's proxy, never ours") << userProxy << false << Json() << userProxy << none;
        // With no record (a record that could not be written, a lost
        // preference file), a proxy on our own loopback ports is taken back.
        const Json off{{"ProxyEnable", 0}};
        QTest::newRow("no record, 127.0.0.1:2080: taken back")
            << Json{{"ProxyEnable", 1}, {"ProxyServer", "127.0.0.1:2080"}} << false << Json() << off << once;
        QTest::newRow("no record, localhost:2099: taken back")
            << Json{{"ProxyEnable", 1}, {"ProxyServer", "LOCALHOST:2099"}, {"AutoConfigURL", "http://wpad/wpad.dat"}}
            << false << Json() << Json{{"ProxyEnable", 0}, {"AutoConfigURL", "http://wpad/wpad.dat"}} << once;
        for (const char *server : {"127.0.0.1:2100", "127.0.0.1:20800", "127.0.0.1:2079", "10.0.0.2:2080"}) {
            const Json other{{"ProxyEnable", 1}, {"ProxyServer", server}};
            QTest::addRow("no record, %s: not ours", server) << other << false << Json() << other << none;
        }
        const Json oursOff{{"ProxyEnable", 0}, {"ProxyServer", "127.0.0.1:2080"}};
        QTest::newRow("no record, ours but turned off") << oursOff << false << Json() << oursOff << none;
        const Json corporate{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}, {"AutoConfigURL", "http://wpad/wpad.dat"}};
        const Json twice{39, 37, 39, 37};
        QTest::newRow("ours, back to the previous proxy") << corporate << true << Json() << corporate << twice;
        QTest::newRow("ours, previous values unset: removed") << Json::object() << true << Json() << Json::object() << twice;
        const Json odd{{"ProxyEnable", 0}, {"ProxyServer", "a'b\"c$(Stop-Computer)`n\r\nd;e"}};
        QTest::newRow("ours, previous text with quotes and line breaks") << odd << true << Json() << odd << twice;
        const Json otherProgram{{"ProxyEnable", 1}, {"ProxyServer", "127.0.0.1:2080"}};
        QTest::newRow("another program took over after us")
            << userProxy << true << otherProgram << otherProgram << once;
        const Json oursTurnedOff{{"ProxyEnable", 0}, {"ProxyServer", "127.0.0.1:2089"}};
        QTest::newRow("the user turned ours off") << userProxy << true << Json{{"ProxyEnable", 0}} << oursTurnedOff << once;
    }
    void takeBack()
    {
        QFETCH(Json, before);
        QFETCH(bool, enable);
        QFETCH(Json, changedAfter);
        QFETCH(Json, expected);
        QFETCH(Json, notified);
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        powershell.setState(stateWith(before));
        VpnServiceWindows windows;
        windows._mixedInboundPort = kPort;
        if (enable) {
            awaitValue(windows._enableVelinorSystemProxyIfNeeded(7, 3));
            Json registry = powershell.state()["registry"];
            QCOMPARE(registry["ProxyEnable"], Json(1));
            QCOMPARE(registry["ProxyServer"], Json("127.0.0.1:2089"));
            QVERIFY(restoreRecord());
            if (!changedAfter.is_null()) {
                registry.update(changedAfter);
                Json state = powershell.state();
                state["registry"] = registry;
                powershell.setState(state);
            }
        }
        // Without a record of ours, as at start-up: the sweep of our ports.
        awaitValue(enable ? windows._disableVelinorSystemProxyIfNeeded() : windows.takeBackLeftoverSystemProxy());
        QCOMPARE(powershell.state()["registry"], expected);
        QVERIFY(!restoreRecord());
        QCOMPARE(powershell.runsOf(QStringLiteral("system-proxy-disable")), 1);
        // Without a record the script is told of no server: it goes by our ports.
        const Json env = powershell.calls().last()["env"];
        QCOMPARE(env.value("VELINOR_PROXY_EXPECTED", std::string()), enable ? std::string("127.0.0.1:2089") : std::string());
        // Enabling and taking back each tell WinINet: settings changed (39), refresh (37).
        QCOMPARE(powershell.state().value("wininet", Json::array()), notified);
    }

    void enableLogsWhatItDid()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        powershell.setState(stateWith(Json{{"ProxyEnable", 0}, {"AutoConfigURL", "http://wpad/wpad.dat"}}));
        VpnServiceWindows windows;
        windows._mixedInboundPort = kPort;
        awaitValue(windows._enableVelinorSystemProxyIfNeeded(7, 3));
        const QList<Json> done = loggedEvents(QStringLiteral("windows.system_proxy.enable_done"));
        QCOMPARE(done.size(), 1);
        const Json &data = done[0]["data"];
        QCOMPARE(data["generation"], Json(3));
        QCOMPARE(data["connectAttemptId"], Json(7));
        QCOMPARE(data["mixedInboundPort"], Json(kPort));
        QCOMPARE(data["exitCode"], Json(0));
        QCOMPARE(data["snapshot"]["ProxyServer"], Json("127.0.0.1:2089"));
        QCOMPARE(data["snapshot"]["AutoConfigURL"], Json("http://wpad/wpad.dat"));
        QVERIFY(!data.contains("stderr"));
        QCOMPARE(*restoreRecord(), (Json{{"server", "127.0.0.1:2089"}, {"previous", {{"ProxyEnable", 0}}}}));
        // The values are read before the change, then the change is made.
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(powershell.runsOf(QStringLiteral("system-proxy-snapshot")), 1);
        QCOMPARE(calls[1]["env"]["VELINOR_PROXY_PORT"], Json("2089"));
    }

    void enableCutOffKeepsThePreviousValues()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(1);  // the read within its 3 s; the enable held past them
        FakePowerShell powershell;
        const Json corporate{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}};
        powershell.setState(stateWith(corporate));
        powershell.setScriptBehaviour("system-proxy-enable", Json{{"hold", true}});
        VpnServiceWindows windows;
        windows._mixedInboundPort = kPort;
        awaitValue(windows._enableVelinorSystemProxyIfNeeded(7, 3));
        QCOMPARE(loggedEventNames(QStringLiteral("windows.system_proxy.")),
                 QStringList{QStringLiteral("windows.system_proxy.enable_failed")});
        // The values were recorded before the script ran.
        QCOMPARE(*restoreRecord(), (Json{{"server", "127.0.0.1:2089"}, {"previous", corporate}}));
        // Had the script set the proxy before it was cut off, the take-back puts the user's back.
        Json state = stateWith(Json{{"ProxyEnable", 1}, {"ProxyServer", "127.0.0.1:2089"}});
        powershell.setState(state);
        Clock::setDelayScaleForTesting(4);  // room for a slow start
        awaitValue(windows._disableVelinorSystemProxyIfNeeded());
        QCOMPARE(powershell.state()["registry"], corporate);
        QVERIFY(!restoreRecord());
    }

    // Values that cannot be read first leave the proxy and the record alone.
    void unreadableValuesNoEnable_data()
    {
        QTest::addColumn<Json>("behaviour");
        QTest::newRow("exit code 1") << Json{{"exitCode", 1}, {"stderr", "Access denied"}};
        QTest::newRow("not JSON") << Json{{"stdout", "garbage"}};
        QTest::newRow("hangs") << Json{{"hold", true}};
    }
    void unreadableValuesNoEnable()
    {
        QFETCH(Json, behaviour);
        TestHome home;
        Clock::setDelayScaleForTesting(behaviour.contains("hold") ? 0.5 : 4);
        FakePowerShell powershell;
        const Json corporate{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}};
        powershell.setState(stateWith(corporate));
        powershell.setScriptBehaviour("system-proxy-snapshot", behaviour);
        VpnServiceWindows windows;
        windows._mixedInboundPort = kPort;
        awaitValue(windows._enableVelinorSystemProxyIfNeeded(7, 3));
        QCOMPARE(loggedEventNames(QStringLiteral("windows.system_proxy.")),
                 QStringList{QStringLiteral("windows.system_proxy.enable_failed")});
        QCOMPARE(powershell.runsOf(QStringLiteral("system-proxy-enable")), 0);
        QCOMPARE(powershell.state()["registry"], corporate);
        QVERIFY(!restoreRecord());
    }

    // A record left by a run that never took its proxy back: what it knew
    // holds only while that run's proxy is still in place.
    void olderRecord_data()
    {
        QTest::addColumn<Json>("registry");  // the values when the new run enables
        QTest::addColumn<Json>("expected");  // what the take-back puts back
        const Json corporate{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}};
        QTest::newRow("its proxy still in place") << Json{{"ProxyEnable", 1}, {"ProxyServer", "127.0.0.1:2085"}} << corporate;
        const Json userSince{{"ProxyEnable", 1}, {"ProxyServer", "10.0.0.2:8080"}};
        QTest::newRow("the user set a proxy since") << userSince << userSince;
        const Json turnedOff{{"ProxyEnable", 0}, {"ProxyServer", "127.0.0.1:2085"}};
        QTest::newRow("the user turned it off since") << turnedOff << turnedOff;
    }
    void olderRecord()
    {
        QFETCH(Json, registry);
        QFETCH(Json, expected);
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        const Json older{{"server", "127.0.0.1:2085"},
                         {"previous", {{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}}}};
        PreferenceStore::instance().setString(kRecordKey, QString::fromUtf8(json::dumpCompact(older)));
        FakePowerShell powershell;
        powershell.setState(stateWith(registry));
        VpnServiceWindows windows;
        windows._mixedInboundPort = kPort;
        awaitValue(windows._enableVelinorSystemProxyIfNeeded(8, 4));
        QVERIFY(ourProxyIsSet(powershell));
        QCOMPARE((*restoreRecord())["previous"], expected);
        QCOMPARE((*restoreRecord())["server"], Json("127.0.0.1:2089"));
        awaitValue(windows._disableVelinorSystemProxyIfNeeded());
        QCOMPARE(powershell.state()["registry"], expected);
    }

    // The record is in the critical-state snapshot: a preference file that
    // had to be rebuilt still knows what to put back; a take-back drops it.
    void recordJoinsTheCriticalSnapshot()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        const Json corporate{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}};
        powershell.setState(stateWith(corporate));
        VpnServiceWindows windows;
        windows._mixedInboundPort = kPort;
        awaitValue(windows._enableVelinorSystemProxyIfNeeded(7, 3));
        QVERIFY(ourProxyIsSet(powershell));
        const auto snapshot = CriticalStateService::_readSnapshotFile(CriticalStateService::snapshotPath());
        QVERIFY(snapshot);
        const Json values = (*snapshot)["values"];
        QVERIFY(values.contains(kRecordKey.toStdString()));
        QCOMPARE(json::parse(QByteArray::fromStdString(values[kRecordKey.toStdString()].get<std::string>())),
                 restoreRecord());

        // The preference file is corrupt at the next start: the rebuilt one holds the record.
        PreferenceStore::instance().resetForTesting();
        home.writeSupportFile(QStringLiteral("shared_preferences.json"), QByteArray("{\"vardel.x\":"));
        QVERIFY(CriticalStateService::repairWindowsPreferencesIfNeeded());
        QVERIFY(restoreRecord());
        awaitValue(windows._disableVelinorSystemProxyIfNeeded());
        QCOMPARE(powershell.state()["registry"], corporate);
        QVERIFY(!restoreRecord());
        const auto after = CriticalStateService::_readSnapshotFile(CriticalStateService::snapshotPath());
        QVERIFY(!(*after)["values"].contains(kRecordKey.toStdString()));
    }

    void failedTakeBackKeepsTheRecord_data()
    {
        QTest::addColumn<Json>("behaviour");
        QTest::addColumn<QString>("event");
        QTest::addColumn<int>("runs");
        // Held past its limit every time: tried three times, then given up.
        QTest::newRow("hangs") << Json{{"hold", true}} << QStringLiteral("windows.system_proxy.cleanup_failed") << 3;
        // A script that ran and failed is not tried again.
        QTest::newRow("exit code 1") << Json{{"exitCode", 1}, {"stderr", "Access denied"}}
                                     << QStringLiteral("windows.system_proxy.cleanup_done") << 1;
    }
    void failedTakeBackKeepsTheRecord()
    {
        QFETCH(Json, behaviour);
        QFETCH(QString, event);
        QFETCH(int, runs);
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        powershell.setState(stateWith(Json::object()));
        VpnServiceWindows windows;
        windows._mixedInboundPort = kPort;
        awaitValue(windows._enableVelinorSystemProxyIfNeeded(7, 3));
        QVERIFY(ourProxyIsSet(powershell));
        powershell.setScriptBehaviour("system-proxy-disable", behaviour);
        if (behaviour.contains("hold"))
            Clock::setDelayScaleForTesting(0.25);  // the limits of 1200 ms and 4 s run in 300 ms and 1 s
        awaitValue(windows._disableVelinorSystemProxyIfNeeded());
        QVERIFY(restoreRecord());
        // A run cut off before the fake recorded it is not counted there.
        QVERIFY(powershell.runsOf(QStringLiteral("system-proxy-disable")) <= runs);
        const QList<Json> logged = loggedEvents(event);
        QCOMPARE(logged.size(), 1);
        if (event.endsWith(QLatin1String("failed"))) {
            QCOMPARE(logged[0]["data"]["timeoutMs"], Json(4000));
            QCOMPARE(logged[0]["data"]["attempt"], Json(3));
            QVERIFY(logged[0]["data"].contains("error"));
            const QList<Json> retries = loggedEvents(QStringLiteral("windows.system_proxy.cleanup_retry"));
            QCOMPARE(retries.size(), 2);
            QCOMPARE(retries[0]["data"]["timeoutMs"], Json(1200));
            QCOMPARE(retries[1]["data"]["timeoutMs"], Json(4000));
        } else {
            QCOMPARE(logged[0]["data"]["exitCode"], Json(1));
            QCOMPARE(logged[0]["data"]["message"], Json("Access denied"));
        }
    }

    // A take-back that a slow PowerShell holds past its limit is tried again
    // with more time, and gets through: within a run, and the start-up sweep
    // of a proxy left on our port without a record.
    void slowTakeBackIsTriedAgain_data()
    {
        QTest::addColumn<bool>("startupSweep");
        QTest::newRow("recorded") << false;
        QTest::newRow("start-up sweep without a record") << true;
    }
    void slowTakeBackIsTriedAgain()
    {
        QFETCH(bool, startupSweep);
        TestHome home;
        Clock::setDelayScaleForTesting(2);  // the retry's limit well out of reach
        FakePowerShell powershell;
        const Json corporate{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}};
        powershell.setState(stateWith(startupSweep ? Json({{"ProxyEnable", 1}, {"ProxyServer", "127.0.0.1:2085"}}) : corporate));
        VpnServiceWindows windows;
        windows._mixedInboundPort = kPort;
        if (!startupSweep) {
            awaitValue(windows._enableVelinorSystemProxyIfNeeded(7, 3));
            QVERIFY(ourProxyIsSet(powershell));
        }
        powershell.setScriptBehaviour("system-proxy-disable", Json{{"hold", true}});
        QCoro::Task<> takeBack
            = startupSweep ? windows.takeBackLeftoverSystemProxy() : windows._disableVelinorSystemProxyIfNeeded();
        // The first run is held past its limit (whether or not a busy machine
        // let it record its run first); the retry is let through.
        QTRY_VERIFY_WITH_TIMEOUT(!loggedEvents(QStringLiteral("windows.system_proxy.cleanup_retry")).isEmpty(), 60000);
        powershell.release(QStringLiteral("system-proxy-disable"));
        awaitValue(std::move(takeBack));
        QCOMPARE(loggedEvents(QStringLiteral("windows.system_proxy.cleanup_retry")).value(0)["data"]["timeoutMs"], Json(1200));
        QCOMPARE(powershell.state()["registry"], startupSweep ? Json({{"ProxyEnable", 0}}) : corporate);
        QVERIFY(!restoreRecord());
        QCOMPARE(loggedEvents(QStringLiteral("windows.system_proxy.cleanup_retry")).size(), 1);
        QVERIFY(loggedEvents(QStringLiteral("windows.system_proxy.cleanup_failed")).isEmpty());
    }

    // At start-up a run's proxy is taken back: what its record says comes
    // back; without a record, a proxy on our ports is turned off.
    void leftoverProxyTakenBackAtStartup_data()
    {
        QTest::addColumn<bool>("record");
        QTest::newRow("record left") << true;
        QTest::newRow("no record") << false;
    }
    void leftoverProxyTakenBackAtStartup()
    {
        QFETCH(bool, record);
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        const Json ours{{"ProxyEnable", 1}, {"ProxyServer", "127.0.0.1:2085"}};
        powershell.setState(stateWith(ours));
        const Json corporate{{"ProxyEnable", 1}, {"ProxyServer", "proxy.corp.example:3128"}};
        if (record)
            PreferenceStore::instance().setString(
                kRecordKey, QString::fromUtf8(json::dumpCompact(Json{{"server", "127.0.0.1:2085"}, {"previous", corporate}})));
        VpnServiceWindows windows;
        awaitValue(windows.takeBackLeftoverSystemProxy());
        QCOMPARE(powershell.state()["registry"], record ? corporate : (Json{{"ProxyEnable", 0}}));
        QCOMPARE(powershell.runsOf(QStringLiteral("system-proxy-disable")), 1);
        QVERIFY(!restoreRecord());
        // Within a run a take-back without a record runs no script.
        powershell.setState(stateWith(ours));
        awaitValue(windows._disableVelinorSystemProxyIfNeeded());
        QCOMPARE(powershell.state()["registry"], ours);
        QCOMPARE(powershell.runsOf(QStringLiteral("system-proxy-disable")), 1);
    }

    void snapshot_data()
    {
        QTest::addColumn<Json>("behaviour");
        QTest::addColumn<Json>("expected");  // null: an error map
        QTest::newRow("object") << Json{{"stdout", "{\"ProxyEnable\":1,\"ProxyServer\":\"h:1\",\"AutoConfigURL\":null}\r\n"}}
                                << Json{{"ProxyEnable", 1}, {"ProxyServer", "h:1"}, {"AutoConfigURL", nullptr}};
        QTest::newRow("nothing printed") << Json{{"stdout", " \r\n"}, {"exitCode", 2}}
                                         << Json{{"exitCode", 2}, {"empty", true}};
        QTest::newRow("not an object") << Json{{"stdout", "[1,2]"}} << Json{{"exitCode", 0}, {"raw", "[1,2]"}};
        QTest::newRow("half JSON") << Json{{"stdout", "{\"ProxyEnable\":1,\"Pro"}} << Json();
        QTest::newRow("hangs") << Json{{"hold", true}} << Json();
    }
    void snapshot()
    {
        QFETCH(Json, behaviour);
        QFETCH(Json, expected);
        TestHome home;
        // Limits with room for slow starts on a busy machine; a hang meets a short one.
        Clock::setDelayScaleForTesting(behaviour.contains("hold") ? 0.5 : 4);
        FakePowerShell powershell;
        powershell.setState(stateWith(Json::object()));
        powershell.setScriptBehaviour("system-proxy-snapshot", behaviour);
        VpnServiceWindows windows;
        const Json snapshot = awaitValue(windows._readSystemProxySnapshot());
        if (expected.is_null()) {
            QCOMPARE(snapshot.size(), size_t(1));
            QVERIFY(snapshot["error"].is_string());
        } else {
            QCOMPARE(snapshot, expected);
        }
    }

    void snapshotOfTheState()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        powershell.setState(stateWith(Json{{"ProxyEnable", 0}, {"ProxyServer", "127.0.0.1:8080"}}));
        VpnServiceWindows windows;
        QCOMPARE(awaitValue(windows._readSystemProxySnapshot()),
                 (Json{{"ProxyEnable", 0}, {"ProxyServer", "127.0.0.1:8080"}, {"AutoConfigURL", nullptr}}));
    }

    void safeJsonDecode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Json>("expected");
        QTest::newRow("blank") << QStringLiteral(" \r\n ") << Json();
        QTest::newRow("object") << QStringLiteral(" {\"a\":1} ") << Json{{"a", 1}};
        QTest::newRow("number") << QStringLiteral("5") << Json(5);
        QTest::newRow("not JSON, trimmed") << QStringLiteral("  Access denied\r\n") << Json("Access denied");
    }
    void safeJsonDecode()
    {
        QFETCH(QString, text);
        QFETCH(Json, expected);
        QCOMPARE(VpnServiceWindows::_safeJsonDecode(text), expected);
    }

    void administratorCheck_data()
    {
        QTest::addColumn<bool>("admin");
        QTest::addColumn<Json>("behaviour");
        QTest::addColumn<bool>("expected");
        QTest::newRow("administrator") << true << Json::object() << true;
        QTest::newRow("user") << false << Json::object() << false;
        QTest::newRow("TRUE in capitals") << false << Json{{"stdout", "TRUE\r\n"}} << true;
        QTest::newRow("true with exit code 1") << true << Json{{"exitCode", 1}} << false;
    }
    void administratorCheck()
    {
        QFETCH(bool, admin);
        QFETCH(Json, behaviour);
        QFETCH(bool, expected);
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        powershell.setState(Json{{"admin", admin}});
        powershell.setScriptBehaviour("admin-check", behaviour);
        QCOMPARE(awaitValue(VpnServiceWindows::isRunningAsAdministrator()), expected);
    }

    void relaunch_data()
    {
        QTest::addColumn<bool>("consent");
        QTest::newRow("accepted") << true;
        QTest::newRow("refused") << false;
    }
    void relaunch()
    {
        QFETCH(bool, consent);
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // limits with room for slow starts on a busy machine
        FakePowerShell powershell;
        powershell.setState(Json{{"consent", consent}});
        QStringList hooks;
        recordSingleInstanceHooks(hooks);
        QCOMPARE(awaitValue(VpnServiceWindows::tryRelaunchElevated()), consent);
        QCOMPARE(hooks, consent ? QStringList{QStringLiteral("release")}
                                : (QStringList{QStringLiteral("release"), QStringLiteral("reacquire")}));
        QCOMPARE(PreferenceStore::instance().contains(QLatin1String(VpnServiceWindows::kAdminTunRestoreKey)), consent);
        const Json launches = powershell.state().value("launches", Json::array());
        QCOMPARE(launches.size(), size_t(consent ? 1 : 0));
        if (consent)
            QCOMPARE(launches[0]["argument"],
                     Json(QStringLiteral("--velinor-elevated-handoff=%1").arg(QCoreApplication::applicationPid()).toStdString()));
        const QList<Json> result = loggedEvents(QStringLiteral("windows.elevation.result"));
        QCOMPARE(result.size(), 1);
        QCOMPARE(result[0]["data"]["accepted"], Json(consent));
        QCOMPARE(result[0]["data"]["reason"], Json("vpn_screen_admin_notice"));
    }

    void withoutPowerShellNothingChanges()
    {
        TestHome home;  // no fake: this system has no PowerShell
        VpnServiceWindows windows;
        awaitValue(windows._enableVelinorSystemProxyIfNeeded(1, 1));
        QVERIFY(!restoreRecord());
        awaitValue(windows._disableVelinorSystemProxyIfNeeded());
        QVERIFY(awaitValue(windows._readSystemProxySnapshot())["error"].is_string());
        QCOMPARE(loggedEventNames(QStringLiteral("windows.system_proxy.")),
                 (QStringList{QStringLiteral("windows.system_proxy.enable_failed"),
                              QStringLiteral("windows.system_proxy.cleanup_skipped")}));
    }
};

VELINOR_TEST_GUILESS(TstWindowsSystemProxy)
#include "tst_windows_system_proxy.moc"
