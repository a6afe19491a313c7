#include "core/clock.h"
#include "screens/vpn/vpn_screen_state.h"
#include "platform/app_lifecycle.h"
#include "services/app_visibility_service.h"
#include "support/fake_haptics.h"
#include "services/routing_service.h"
#include "support/home_fixture.h"
#include "support/in_memory_secret_store.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace std::chrono_literals;

namespace {

// What the orchestrator publishes, as the engine road would.
void publishStatus(VpnService &vpn, VpnStatus status)
{
    vpn._syncBackendAcceptedStatus(status, QStringLiteral("test"));
    QCoreApplication::processEvents();
}

// Runs what the state has posted so far: a rebuild it asked for is posted.
bool runPosted(QObject *context)
{
    auto ran = std::make_shared<bool>(false);
    QTimer::singleShot(0, context, [ran] { *ran = true; });
    return QTest::qWaitFor([ran] { return *ran; }, 10000);
}

// The first entry of the catalogue on a host and port.
std::optional<VpnServer> concreteEntry()
{
    for (const VpnServer &server : VpnServer::pingCatalog())
        if (server.host && server.port && server.serverTag != QStringLiteral("MOBILE_RESCUE"))
            return server;
    return std::nullopt;
}

Json profileWithLinks(Json profile, const QStringList &links)
{
    profile["subscription"]["app_connection_links"] = json::fromStringList(links);
    return profile;
}

QCoro::Task<ServerPingMeasurement> answeredProbe() { co_return ServerPingMeasurement::success(42); }

// Answers every probe of the state at once, noting the session seconds of each.
void countLatencySamples(VpnScreenState &state, QList<qint64> &samples)
{
    state.measurePingForTesting = [&state, &samples](VpnServer, bool) {
        samples << state._connectedSeconds;
        return answeredProbe();
    };
}

const QString kOtherLink = QStringLiteral(
    "vless://00000000-0000-4000-8000-000000000001@192.0.2.44:8443?security=reality&sni=www.example.com&fp=chrome"
    "&pbk=trialpublickey&sid=ab12&type=tcp#FI%20Reality");

} // namespace

class TstHomeState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup() { Clock::resetForTesting(); }

    // Connected while the window is hidden: the session clock runs, nothing is
    // drawn and no sample is asked for; shown again, everything is current.
    void connectWhileHiddenDrawsOnShow()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        const auto haptics = FakeHaptics::install();
        QTRY_VERIFY(!state._userLoading && state._isRunningAsAdministrator.has_value());
        QTRY_COMPARE(home.title(), QStringLiteral("Нажми для подключения"));
        QList<qint64> samples;
        countLatencySamples(state, samples);
        state._selectedServer = concreteEntry();

        // The profile's last step (the private-source check) waits on the store.
        QTRY_VERIFY(!fakeSecretStoresBusy());
        QSignalSpy redrawn(&state, &VpnScreenState::changed);
        AppVisibilityService::setDesktopWindowVisible(false);
        QVERIFY(!state._isUiActive());
        QTRY_COMPARE(home.bench.home.countLogEvents(QStringLiteral("vpn.ui.window_hidden")), 1);
        // The redraw that hiding asks for, with any still pending.
        QTRY_VERIFY(!redrawn.isEmpty());
        const int rebuilds = state.rebuilds;

        publishStatus(home.bench.vpn, VpnStatus::connected);
        QTRY_COMPARE(state._status, VpnStatus::connected);
        QVERIFY(state._sessionClockTimer);
        QVERIFY(runPosted(&state));
        QCOMPARE(state.rebuilds, rebuilds);
        QCOMPARE(home.title(), QStringLiteral("Нажми для подключения"));
        QVERIFY(samples.isEmpty());
        QVERIFY(haptics->performed.isEmpty());

        AppVisibilityService::setDesktopWindowVisible(true);
        QTRY_VERIFY(home.title().startsWith(QStringLiteral("Подключено · 00:00:0")));
        const QList<Json> shown = loggedEventData(QStringLiteral("vpn.ui.window_visible"));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0]["status"], Json("connected"));
        // Connected on showing: the selected server's sample is taken.
        QTRY_COMPARE(samples.size(), 1);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.visible_sample")).size(), 1);

        // The same visibility again is nothing at all.
        Q_EMIT AppVisibilityService::instance().desktopWindowVisibleChanged(true);
        QCOMPARE(home.bench.home.countLogEvents(QStringLiteral("vpn.ui.window_visible")), 1);
    }

    // Statuses repeated and out of order: one session clock, which exists
    // exactly while the last status is connected; a second connected
    // neither restarts it nor reloads the profile.
    void statusSequences()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const int profileLoads = home.bench.api->count(QStringLiteral("/api/me"));
        const int profileRequests = home.bench.home.countLogEvents(QStringLiteral("api.get_me.start"));
        const auto haptics = FakeHaptics::install();
        QList<qint64> samples;
        countLatencySamples(state, samples);
        state._selectedServer = concreteEntry();

        publishStatus(home.bench.vpn, VpnStatus::connecting);
        QVERIFY(!state._sessionClockTimer);
        publishStatus(home.bench.vpn, VpnStatus::connected);
        QTimer *clock = state._sessionClockTimer.get();
        QVERIFY(clock && clock->isActive());
        publishStatus(home.bench.vpn, VpnStatus::connected);
        QCOMPARE(state._sessionClockTimer.get(), clock);
        QCOMPARE(samples.size(), 1);
        QCOMPARE(haptics->performed, QList<HapticFeedback>{HapticFeedback::heavyImpact});

        publishStatus(home.bench.vpn, VpnStatus::error);
        QVERIFY(!state._sessionClockTimer);
        publishStatus(home.bench.vpn, VpnStatus::disconnected);
        publishStatus(home.bench.vpn, VpnStatus::disconnected);
        QVERIFY(!state._sessionClockTimer);
        QCOMPARE(state._status, VpnStatus::disconnected);
        QCOMPARE(state._connectedSeconds, 0);
        // A reload would have asked for the profile at once.
        QCOMPARE(home.bench.home.countLogEvents(QStringLiteral("api.get_me.start")), profileRequests);
        QCOMPARE(home.bench.api->count(QStringLiteral("/api/me")), profileLoads);
    }

    // On disconnect the rates drop to 0 and the session totals stay.
    void disconnectKeepsTotals()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        publishStatus(home.bench.vpn, VpnStatus::connected);
        home.bench.vpn._publishStats(VpnStats{100, 200, 1000, 2000});
        QCOMPARE(state._uploadSpeed, 100.0);
        QCOMPARE(state._downloadSpeed, 200.0);
        publishStatus(home.bench.vpn, VpnStatus::disconnected);
        QCOMPARE(state._uploadSpeed, 0.0);
        QCOMPARE(state._downloadSpeed, 0.0);
        QCOMPARE(state._uploadedBytes, 1000.0);
        QCOMPARE(state._downloadedBytes, 2000.0);
    }

    // The session clock asks for a sample at 60, 120 and 180 s and on no
    // other tick (the first sample is the one of the connect itself).
    void sessionClockSamplesOnMinuteMarks()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QList<qint64> samples;
        countLatencySamples(state, samples);
        state._selectedServer = concreteEntry();
        // Fixed readings: only the waits move the time, one second per tick.
        Clock::setNowForTesting(Clock::nowMicros());
        Clock::setDelayScaleForTesting(0.004);
        publishStatus(home.bench.vpn, VpnStatus::connected);
        QTRY_VERIFY_WITH_TIMEOUT(state._connectedSeconds >= 185, 30000);
        QCOMPARE(samples, (QList<qint64>{0, 60, 120, 180}));
        QVERIFY(home.title().startsWith(QStringLiteral("Подключено · 00:03:")));
    }

    // Paused or hidden, the application stops redrawing; resumed, it syncs
    // and reloads the profile.
    void applicationLifecycle()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        // Start-up work done: the engine side bound, and the administrator
        // check answered (it redraws when it does).
        QTRY_VERIFY(!state._userLoading && state._statsSubscription && state._isRunningAsAdministrator.has_value());
        const int profileLoads = home.bench.api->count(QStringLiteral("/api/me"));
        // A running sweep: the window's visibility alone leaves it, the application's pause cancels it.
        auto sweep = std::make_shared<LatencySweepCancellation>();
        state._pingSweepCancellation = sweep;
        state._pingSweepCompleted = 2;
        state._pingSweepTotal = 5;
        // The profile's last step (the private-source check) waits on the store.
        QTRY_VERIFY(!fakeSecretStoresBusy());
        QSignalSpy redrawn(&state, &VpnScreenState::changed);
        AppVisibilityService::setDesktopWindowVisible(false);
        AppVisibilityService::setDesktopWindowVisible(true);
        QVERIFY(!sweep->cancelled);

        AppLifecycle::instance().handleStateChange(Qt::ApplicationSuspended);
        QVERIFY(sweep->cancelled);
        const QList<Json> cancelled = loggedEventData(QStringLiteral("vpn.ping.sweep_cancel_requested"));
        QCOMPARE(cancelled.size(), 1);
        QCOMPARE(cancelled[0], (Json{{"completed", 2}, {"total", 5}}));
        QVERIFY(!state._isUiActive());
        // The redraw asked for before the pause (hiding asks for one) is drawn first.
        QTRY_VERIFY(!redrawn.isEmpty());
        const int rebuilds = state.rebuilds;
        home.bench.vpn._publishStats(VpnStats{10, 20, 30, 40});
        QTRY_COMPARE(state._downloadedBytes, 40.0);
        QVERIFY(runPosted(&state));
        QCOMPARE(state.rebuilds, rebuilds);

        AppLifecycle::instance().handleStateChange(Qt::ApplicationInactive);
        QVERIFY(state._isUiActive());
        AppLifecycle::instance().handleStateChange(Qt::ApplicationHidden);
        QVERIFY(!state._isUiActive());
        AppLifecycle::instance().handleStateChange(Qt::ApplicationActive);
        QVERIFY(state._isUiActive());
        // An already cancelled sweep is not cancelled again.
        AppLifecycle::instance().handleStateChange(Qt::ApplicationHidden);
        AppLifecycle::instance().handleStateChange(Qt::ApplicationActive);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ping.sweep_cancel_requested")).size(), 1);
        QTRY_COMPARE(home.bench.api->count(QStringLiteral("/api/me")), profileLoads + 1);
    }

    // An endpoint is matched only to a concrete entry on its host and port;
    // without a match no sample is asked for.
    void activeEndpointMatching_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("matched");
        // The trial profile's first connection link.
        QTest::newRow("catalogue entry") << QStringLiteral("192.0.2.12:443") << true;
        QTest::newRow("unknown port") << QStringLiteral("192.0.2.12:1") << false;
        QTest::newRow("blank host") << QStringLiteral(" :443") << false;
        QTest::newRow("ipv6") << QStringLiteral("[::1]:443") << false;
        QTest::newRow("no port") << QStringLiteral("198.51.100.1") << false;
    }
    void activeEndpointMatching()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, matched);
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QList<qint64> samples;
        countLatencySamples(state, samples);
        decideAutomaticOnCatalog(state);
        home.bench.vpn._setActiveEndpoint(VpnActiveEndpoint{QStringLiteral("proxy"), endpoint, Clock::now()});
        QCOMPARE(state._activeEndpoint.has_value(), true);
        const std::optional<VpnServer> found = state._serverForActiveEndpoint(state._activeEndpoint);
        QCOMPARE(found.has_value(), matched);
        if (found)
            QVERIFY(found->serverTag != QStringLiteral("MOBILE_RESCUE"));
        // The automatic selection resolves to the matched entry, which is sampled.
        QCOMPARE(samples.size(), matched ? 1 : 0);
    }

    // A profile with the same catalogue keeps the latency data; another one
    // clears it and, disconnected without a source, maps the selection into
    // the new catalogue (to the first built-in entry when it is gone).
    void profileCatalogueChange()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const std::optional<VpnServer> entry = concreteEntry();
        QVERIFY(entry);
        state._selectedServer = entry;
        state._userSelectedServer = entry;
        state._serverPings.insert(1, 42);
        state._serverPingHistory.insert(1, {42});

        state._setUser(UserModel::fromJson(home.profile));
        QCOMPARE(state._serverPings.value(1), 42);
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, entry));

        // While connected the selection stays, but the data goes.
        state._status = VpnStatus::connected;
        state._setUser(UserModel::fromJson(profileWithLinks(home.profile, {kOtherLink})));
        QVERIFY(state._serverPings.isEmpty());
        QVERIFY(state._serverPingHistory.isEmpty());
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, entry));

        // Disconnected: gone from the catalogue, the selection moves to the first entry.
        state._status = VpnStatus::disconnected;
        state._setUser(UserModel::fromJson(home.profile));
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, entry));
        state._setUser(UserModel::fromJson(profileWithLinks(home.profile, {kOtherLink})));
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, VpnServer::defaults().first()));
        QVERIFY(VpnScreenState::_sameServer(state._userSelectedServer, VpnServer::defaults().first()));

        // With a user-added source the selection never moves.
        ExternalConnectionSource source;
        source.id = QStringLiteral("1700000000000000");
        state._externalSource = source;
        state._selectedServer = entry;
        state._setUser(UserModel::fromJson(home.profile));
        QVERIFY(VpnScreenState::_sameServer(state._selectedServer, entry));
    }

    // The screen as drawn, disconnected and connected.
    void screenshots()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(dir);
        QVERIFY(settleForShot(home.window.get()));
        QVERIFY(home.window->grab().save(dir + QStringLiteral("/home_disconnected.png")));
        publishStatus(home.bench.vpn, VpnStatus::connected);
        QTRY_VERIFY(home.title().startsWith(QStringLiteral("Подключено")));
        QVERIFY(home.window->grab().save(dir + QStringLiteral("/home_connected.png")));
    }

    // A rules change reconnects only while connected.
    void customRulesChange()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        RoutingService::customRulesVersionNotifier() = RoutingService::customRulesVersionNotifier().value() + 1;
        QVERIFY(loggedEventData(QStringLiteral("vpn.ui.rules_changed_reconnect")).isEmpty());
        publishStatus(home.bench.vpn, VpnStatus::connected);
        RoutingService::customRulesVersionNotifier() = RoutingService::customRulesVersionNotifier().value() + 1;
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.rules_changed_reconnect")).size(), 1);
        QVERIFY(state._reconnectInFlight);
        QTRY_VERIFY_WITH_TIMEOUT(!state._reconnectInFlight, 20000);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.ui.rules_changed_reconnect_completed")).size(), 1);
    }
};

VELINOR_TEST(TstHomeState)
#include "tst_home_state.moc"
