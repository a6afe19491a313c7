#include "app/app_exit.h"
#include "core/clock.h"
#include "screens/vpn/home_views.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/api_service.h"
#include "services/external_connection_service.h"
#include "services/routing_service.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/fake_haptics.h"
#include "support/home_fixture.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"

#include <QAbstractButton>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace std::chrono_literals;

namespace {

QAbstractButton *connectControl(const HomeFixture &home)
{
    return home.screen()->findChild<QAbstractButton *>(QStringLiteral("home-connect-control"));
}

Json connectPhaseData(const QString &phase)
{
    for (const Json &data : loggedEventData(QStringLiteral("vpn.ui.connect.phase")))
        if (data.value("phase", std::string()) == phase.toStdString())
            return data;
    return Json();
}

Json whitelistProfile(Json profile, bool enabled, const QString &link)
{
    profile["subscription"]["whitelist_xhttp_profile_enabled"] = enabled;
    profile["subscription"]["whitelist_xhttp_profile_link"] = link.toStdString();
    return profile;
}

const QStringList kAcceptedPhases = {"start_pressed", "profile_ready_for_connect", "preset_loaded", "server_ready",
                                     "connect_returned"};

// The built-in "Баланс" preset.
std::optional<RoutingPreset> balancePreset()
{
    for (const RoutingPreset &preset : RoutingPreset::builtIn())
        if (preset.id == QLatin1String("round_robin"))
            return preset;
    return std::nullopt;
}

// What the message bar says each time the orchestrator tells of the server
// that runs (another one, or one without protection), for the life of `context`.
void collectTold(HomeFixture &home, QObject &context, QStringList &told)
{
    const auto record = [&home, &told] { told << home.snackText(); };
    QObject::connect(&home.bench.vpn, &VpnService::connectServerReplaced, &context, record);
    QObject::connect(&home.bench.vpn, &VpnService::connectRunsUnprotected, &context, record);
}

QString homeEndpointOf(const std::optional<VpnServer> &server)
{
    return server && server->host && server->port ? QStringLiteral("%1:%2").arg(*server->host).arg(*server->port)
                                                   : QStringLiteral("none");
}

} // namespace

class TstHomeConnect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    void cleanup()
    {
        Clock::resetForTesting();
        ApiService::setProfileReceiveLimitForTesting(nullptr);
    }

    // A current profile that can connect is used as it is: no phase of the
    // profile wait is logged.
    void acceptedProfileConnects()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QTRY_VERIFY(connectControl(home)->isEnabled());
        const auto haptics = FakeHaptics::install();

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title().startsWith(QStringLiteral("Подключено · 00:00:")), 20000);
        QTRY_VERIFY(!state._connectActionInFlight);
        QCOMPARE(HomeFixture::connectPhases(), kAcceptedPhases);
        QCOMPARE(connectPhaseData(QStringLiteral("connect_returned"))["connected"], Json(true));
        QCOMPARE(connectPhaseData(QStringLiteral("profile_ready_for_connect"))["connectionSource"], Json("velinor"));
        QCOMPARE(connectPhaseData(QStringLiteral("server_ready"))["mode"], Json("proxy"));
        QVERIFY(state._selectedServer);
        QCOMPARE(state._selectedServer->serverTag, QStringLiteral("MOBILE_RESCUE"));

        // Pressed again while connected: a selection click and a disconnect.
        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title() == QStringLiteral("Нажми для подключения"), 20000);
        QCOMPARE(haptics->performed, (QList<HapticFeedback>{HapticFeedback::mediumImpact, HapticFeedback::heavyImpact,
                                                            HapticFeedback::selectionClick}));
    }

    // The live profile takes longer than 900 ms while a cached one exists:
    // the connect goes on with the cache, the live profile follows.
    void slowLiveProfileUsesCache()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        awaitValue(ApiService::_cacheMe(UserModel::fromJson(home.profile)));
        Clock::setDelayScaleForTesting(0.25);
        // The profile is kept back until the connect has gone on without it;
        // its request stays on its route however long that takes.
        home.bench.api->on("GET", QStringLiteral("/api/me"), [profile = home.profile](const RecordedRequest &) {
            FakeReply reply = FakeReply::json(profile);
            reply.held = true;
            return reply;
        });
        ApiService::setProfileReceiveLimitForTesting(limitOutOfReach);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QVERIFY(state._userLoading);
        QVERIFY(!state._currentUser);

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(HomeFixture::connectPhases().contains(QStringLiteral("profile_cache_used")), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(home.bench.api->heldCount(QStringLiteral("/api/me")), 1, 20000);
        QCOMPARE(home.bench.api->releaseHeld(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!state._connectActionInFlight, 20000);
        QCOMPARE(HomeFixture::connectPhases(),
                 (QStringList{"start_pressed", "profile_wait_started", "profile_live_slow", "profile_cache_used",
                              "profile_ready_for_connect", "preset_loaded", "server_ready", "connect_returned"}));
        QCOMPARE(connectPhaseData(QStringLiteral("profile_wait_started"))["liveGraceMs"], Json(900));
        QCOMPARE(connectPhaseData(QStringLiteral("profile_wait_started"))["hasInFlightLoad"], Json(true));
        QCOMPARE(connectPhaseData(QStringLiteral("profile_cache_used"))["userId"], Json(100001));
        QCOMPARE(connectPhaseData(QStringLiteral("connect_returned"))["connected"], Json(true));

        QTRY_VERIFY_WITH_TIMEOUT(!loggedEventData(QStringLiteral("vpn.ui.connect.profile_refresh_done")).isEmpty(),
                                 20000);
        const Json refreshed = loggedEventData(QStringLiteral("vpn.ui.connect.profile_refresh_done")).first();
        QCOMPARE(refreshed["hasUser"], Json(true));
        QCOMPARE(refreshed["userId"], Json(100001));
        // One profile request at a time: start-up and connect shared it.
        QCOMPARE(home.bench.api->count(QStringLiteral("/api/me")), 1);
    }

    // Each refusal publishes its one diagnostic (and some an orange bar),
    // clears the busy flag and answers false without connecting.
    void refusals_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("diagnosticKind");
        QTest::addColumn<QString>("bar");
        QTest::newRow("account not checked")
            << 0 << "Не удалось проверить аккаунт" << "subscriptionFetch" << "Не удалось проверить аккаунт. Попробуй ещё раз.";
        QTest::newRow("no subscription link")
            << 1 << "Нет ключей подключения" << "missingKey" << "Нет ключей для подключения. Обратитесь в поддержку.";
        // An empty subscription fails its refresh: a message, no diagnostic.
        QTest::newRow("source without servers")
            << 2 << "" << "" << "Не удалось получить серверы выбранного источника.";
        QTest::newRow("white-list profile missing") << 3 << "Профиль БС не выдан" << "missingKey" << "";
        QTest::newRow("white-list without rights") << 4 << "Нужны права администратора" << "tunDriver" << "";
    }
    void refusals()
    {
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, diagnosticKind);
        QFETCH(QString, bar);
        HomeFixture home(kind != 4);
        QVERIFY(home.bench.api);
        if (kind == 0)
            home.meStatus = 500;
        if (kind == 1)
            home.profile["subscription"]["sub_link"] = "";
        if (kind == 3)
            home.profile = whitelistProfile(home.profile, true, QStringLiteral("   "));
        if (kind == 4)
            home.profile = whitelistProfile(home.profile, true, QStringLiteral("https://wl.velinor.example/p"));
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QTRY_VERIFY(state._isRunningAsAdministrator.has_value());
        if (kind == 2) {
            const QString link = home.bench.api->baseUrl(QStringLiteral("localhost")).toString()
                + QStringLiteral("/sub/own-empty");
            awaitValue(ExternalConnectionService::instance().add(QStringLiteral("Мой"), link));
            QTRY_VERIFY(state._externalSource.has_value());
        }
        if (kind == 3 || kind == 4)
            state._selectedServer = VpnServer::whitelistXhttp();

        QCOMPARE(awaitValue(state._doConnect()), false);
        QVERIFY(!state._connectActionInFlight);
        const VpnDiagnostic::Ptr diagnostic = home.bench.vpn.lastDiagnostic();
        QCOMPARE(bool(diagnostic), !title.isEmpty());
        if (diagnostic) {
            QCOMPARE(diagnostic->title, title);
            QCOMPARE(vpnDiagnosticKindName(diagnostic->kind), diagnosticKind);
            QVERIFY(!diagnostic->technical);
        }
        QCOMPARE(home.snackText(), bar);
        if (!bar.isEmpty())
            QCOMPARE(home.snackTone(), QStringLiteral("warning"));
        QVERIFY(connectPhaseData(QStringLiteral("connect_returned")).is_null());
        QVERIFY(loggedEventData(QStringLiteral("vpn.connect.requested")).isEmpty());
        QTRY_COMPARE(state._diagnostic, diagnostic);
    }

    // A chosen entry for which no link runs: the card drawn says why and
    // names the entry as the picker does, keeps the failure's text as its
    // details and offers another server, not the Windows mode; no engine ran.
    void noLinkForTheChosenEntry_data()
    {
        QTest::addColumn<QString>("keys"); // the user's own keys source; none: the account's subscription
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("details");

        QTest::newRow("built-in entry, the subscription has no link for it")
            << QString() << QStringLiteral("Германия") << QStringLiteral("Нет входа для сервера")
            << QStringLiteral("В подписке нет рабочего входа для «Германия · TCP Reality».")
            << QStringLiteral("Детали: No supported proxy links in subscription");
        const QString kcp = vpn_test::vless(QStringLiteral("127.0.0.6"), 443,
                                            QStringLiteral("type=kcp&security=reality&sni=www.example.com&pbk=%1&sid=ab12")
                                                .arg(vpn_test::kRealityKey),
                                            QStringLiteral("Германия"));
        QTest::newRow("own keys, the chosen link's transport is not run")
            << kcp + QLatin1Char('\n') + vpn_test::reality(QStringLiteral("127.0.0.5"), 443, QStringLiteral("Финляндия"))
            << QStringLiteral("Германия") << QStringLiteral("Вход не запускается")
            << QStringLiteral("Ссылку из подписки для «Германия · TCP Reality» приложение запустить не может.")
            << QStringLiteral("Детали: Selected profile is no longer present in the subscription");
    }
    void noLinkForTheChosenEntry()
    {
        QFETCH(QString, keys);
        QFETCH(QString, chosen);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QString, details);

        HomeFixture home;
        QVERIFY(home.bench.api);
        home.trustTestCa();
        const QString plain = vpn_test::vless(QStringLiteral("127.0.0.5"), 443, QStringLiteral("type=tcp&security=none"),
                                              QStringLiteral("plain"));
        home.profile["subscription"]["app_connection_links"] = Json::array();
        home.profile["subscription"]["sub_link"] = home.bench.serveSubscription(QStringLiteral("plain"), {plain}).toStdString();
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        if (!keys.isEmpty()) {
            awaitValue(ExternalConnectionService::instance().add(QStringLiteral("Мои ключи"), keys));
            QTRY_VERIFY(state._externalSource.has_value());
            QTRY_VERIFY(!state._externalEndpoints.isEmpty());
        }
        std::optional<VpnServer> entry = home.catalogEntry(chosen);
        for (const VpnServer &server : state._externalServerEntries())
            if (server.name == chosen)
                entry = server;
        QVERIFY(entry);
        state._selectServer(*entry);
        QCOMPARE(state._connectionMode, ConnectionMode::proxy);

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QWidget *card = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((card = home.screen()->findChild<QWidget *>(QStringLiteral("home-diagnostic-card"))),
                                 30000);
        QTRY_VERIFY(!state._connectActionInFlight);
        card = home.screen()->findChild<QWidget *>(QStringLiteral("home-diagnostic-card"));
        QVERIFY(card);
        const auto text = [card](const char *name) {
            const auto *label = card->findChild<QLabel *>(QLatin1String(name));
            return label ? label->text() : QStringLiteral("<none>");
        };
        QCOMPARE(text("home-diagnostic-title"), title);
        QCOMPARE(text("home-diagnostic-message"), message);
        QCOMPARE(text("home-diagnostic-details"), details);
        QVERIFY(!text("home-diagnostic-suggestion").contains(QStringLiteral("Windows")));
        QStringList actions;
        for (const QPushButton *button : card->findChildren<QPushButton *>())
            actions << button->text();
        QCOMPARE(actions, (QStringList{QStringLiteral("Повторить"), QStringLiteral("Сервер"), QStringLiteral("Поддержка")}));
        QVERIFY(home.bench.enginePids().isEmpty());
    }

    // A server chosen on the home screen and the one that runs: a server
    // whose link the subscription lacks gives way to the server of the link
    // that runs, on the server tile and in the selection, and the user is
    // told once (the choice stays stored); a server imported from the
    // account's own link runs that link, whatever its security, transport
    // name or written port. Either way the connection is up and a press ends
    // it. Once it ends, by a press or for a preset change, the selection is
    // the user's choice again: the next connect asks for it, and the user is
    // told again.
    void chosenServerAndTheOneThatRuns_data()
    {
        QTest::addColumn<QStringList>("accountLinks"); // the profile's connection links
        QTest::addColumn<QStringList>("served");       // what its subscription URL serves
        QTest::addColumn<QString>("chosenHost");       // the catalogue entry chosen: TCP on 443 there
        QTest::addColumn<QString>("runs");             // the engine's proxy
        QTest::addColumn<QString>("tile");             // the server tile: value, " / ", second line
        QTest::addColumn<QString>("message");          // the one message, "" for none
        QTest::addColumn<bool>("presetChange");        // a preset change ends the first connection, else a press

        const QString netherlands = vpn_test::reality(QStringLiteral("127.0.0.5"), 443, QStringLiteral("Netherlands"));
        const QString germanyTls = vpn_test::vless(QStringLiteral("127.0.0.6"), 443,
                                                   QStringLiteral("type=tcp&security=tls&sni=de.example"),
                                                   QStringLiteral("Germany"));
        QTest::newRow("built-in catalogue, США not in the subscription")
            << QStringList{} << QStringList{OrchestratorBench::link(QStringLiteral("127.0.0.5"))}
            << VpnServer::countryHost(QStringLiteral("US")) << "127.0.0.5:443" << "loop / Основной"
            << "Для «США» в подписке нет подходящего входа. Подключено через «loop»." << false;
        QTest::newRow("США not in the subscription, then a preset change")
            << QStringList{} << QStringList{OrchestratorBench::link(QStringLiteral("127.0.0.5"))}
            << VpnServer::countryHost(QStringLiteral("US")) << "127.0.0.5:443" << "loop / Основной"
            << "Для «США» в подписке нет подходящего входа. Подключено через «loop»." << true;
        QTest::newRow("the account's own TCP TLS link")
            << QStringList{netherlands, germanyTls} << QStringList{netherlands, germanyTls} << "127.0.0.6"
            << "127.0.0.6:443" << "Германия / Основной" << "" << false;
        // "raw" is the newer name of tcp; a link without a port dials 443.
        const QString realityQuery = QStringLiteral("security=reality&sni=www.example.com&fp=chrome&pbk=%1&sid=6ba85179")
                                         .arg(vpn_test::kRealityKey);
        const QString germanyRaw = vpn_test::vless(QStringLiteral("127.0.0.6"), 443,
                                                   QStringLiteral("type=raw&") + realityQuery, QStringLiteral("Germany"));
        const QString finlandPortless =
            QStringLiteral("vless://%1@127.0.0.7?%2#Finland").arg(vpn_test::kUuid, realityQuery);
        QTest::newRow("the account's own raw link")
            << QStringList{netherlands, germanyRaw} << QStringList{netherlands, germanyRaw} << "127.0.0.6"
            << "127.0.0.6:443" << "Германия / Основной" << "" << false;
        QTest::newRow("the account's own link without a port")
            << QStringList{netherlands, finlandPortless} << QStringList{netherlands, finlandPortless} << "127.0.0.7"
            << "127.0.0.7:443" << "Финляндия / Основной" << "" << false;
        // Type and security in capitals and padded are read as the engine reads them.
        const QString germanyCapitals = vpn_test::vless(
            QStringLiteral("127.0.0.6"), 443,
            QStringLiteral("type=%20TCP&security=REALITY&sni=www.example.com&pbk=%1&sid=6ba85179").arg(vpn_test::kRealityKey),
            QStringLiteral("Germany"));
        QTest::newRow("the account's own link, its type and security in capitals")
            << QStringList{netherlands, germanyCapitals} << QStringList{netherlands, germanyCapitals} << "127.0.0.6"
            << "127.0.0.6:443" << "Германия / Основной" << "" << false;
    }
    void chosenServerAndTheOneThatRuns()
    {
        QFETCH(QStringList, accountLinks);
        QFETCH(QStringList, served);
        QFETCH(QString, chosenHost);
        QFETCH(QString, runs);
        QFETCH(QString, tile);
        QFETCH(QString, message);
        QFETCH(bool, presetChange);

        HomeFixture home;
        QVERIFY(home.bench.api);
        home.trustTestCa();
        home.profile["subscription"]["app_connection_links"] = json::fromStringList(accountLinks);
        home.profile["subscription"]["sub_link"] = home.bench.serveSubscription(QStringLiteral("chosen"), served).toStdString();
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        std::optional<VpnServer> chosen;
        for (const VpnServer &server : state._serverCatalog())
            if (server.host == chosenHost && server.port == 443 && server.transport == QStringLiteral("tcp"))
                chosen = server;
        QVERIFY(chosen);
        state._selectServer(*chosen);
        // What the message bar says as the screen tells it.
        QStringList told;
        QObject context;
        collectTold(home, context, told);

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title().startsWith(QStringLiteral("Подключено · ")), 30000);
        QTRY_VERIFY(!state._connectActionInFlight);
        QCOMPARE(home.bench.runningProxy(), runs);
        QCOMPARE(homeEndpointOf(home.bench.vpn.runningConnectServer()), runs);
        QCOMPARE(homeEndpointOf(state._selectedServer), runs);
        QCOMPARE(state._selectedServer->selectionKey(), home.bench.vpn.runningConnectServer()->selectionKey());
        auto *serverTile = home.screen()->findChild<HomeMetricTile *>(QStringLiteral("home-metric-server"));
        QVERIFY(serverTile);
        QTRY_COMPARE(serverTile->value() + QStringLiteral(" / ") + serverTile->second(), tile);
        QCOMPARE(told, message.isEmpty() ? QStringList() : QStringList{message});
        if (!message.isEmpty()) {
            QCOMPARE(home.snackTone(), QStringLiteral("warning"));
            QVERIFY(home.bench.vpn.replacedConnectServer());
            QCOMPARE(home.bench.vpn.replacedConnectServer()->selectionKey(), chosen->selectionKey());
        }
        QCOMPARE(StorageService::read(QStringLiteral("vpn_last_server")).value_or(QString()), chosen->selectionKey());

        if (presetChange) {
            awaitValue(state._changeRouting(RoutingService::selectablePresets().last()));
        } else {
            QTest::mouseClick(connectControl(home), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(home.title() == QStringLiteral("Нажми для подключения"), 30000);
            QTRY_VERIFY(!home.bench.anyEngineAlive());
            QVERIFY(!home.bench.vpn.replacedConnectServer());
            QCOMPARE(told.size(), message.isEmpty() ? 0 : 1);
            QCOMPARE(state._selectedServer->selectionKey(), chosen->selectionKey());
            QTest::mouseClick(connectControl(home), Qt::LeftButton);
        }
        QTRY_VERIFY_WITH_TIMEOUT(home.title().startsWith(QStringLiteral("Подключено · ")), 30000);
        QTRY_VERIFY(!state._connectActionInFlight);
        const QList<Json> requests = loggedEventData(QStringLiteral("vpn.connect.requested"));
        QCOMPARE(requests.size(), 2);
        for (const Json &request : requests)
            QCOMPARE(request["server"]["host"], Json(chosen->host->toStdString()));
        QCOMPARE(homeEndpointOf(state._selectedServer), runs);
        QCOMPARE(told, message.isEmpty() ? QStringList() : (QStringList{message, message}));

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title() == QStringLiteral("Нажми для подключения"), 30000);
        QTRY_VERIFY(!home.bench.anyEngineAlive());
        QVERIFY(!home.bench.vpn.replacedConnectServer());
        QCOMPARE(state._selectedServer->selectionKey(), chosen->selectionKey());
    }

    // "Баланс" with a chosen server of the account's own links: the engine
    // runs a group of the links, and the screen names the member it runs,
    // tells the user once that the group chose it, and follows each switch;
    // once the connection ends the choice is the user's again.
    void balanceNamesTheMemberThatRuns()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        home.trustTestCa();
        const QString nowFile = home.bench.engine.engine.folder() + QStringLiteral("/now");
        home.bench.engine.engine.script(Json{{"runs", {Json{{"now", "proxy_1"}, {"nowFile", nowFile.toStdString()}}}}});
        const QStringList accountLinks = {
            vpn_test::reality(QStringLiteral("127.0.0.5"), 443, QStringLiteral("Netherlands")),
            vpn_test::reality(QStringLiteral("127.0.0.6"), 443, QStringLiteral("Finland"))};
        home.profile["subscription"]["app_connection_links"] = json::fromStringList(accountLinks);
        home.profile["subscription"]["sub_link"] =
            home.bench.serveSubscription(QStringLiteral("balance"), accountLinks).toStdString();
        QVERIFY(balancePreset());
        awaitValue(RoutingService::setActivePreset(*balancePreset()));
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QCOMPARE(state._activePreset.id, QStringLiteral("round_robin"));
        const VpnServer netherlands = state._serverCatalog().at(1);
        QCOMPARE(netherlands.host, QStringLiteral("127.0.0.5"));
        state._selectServer(netherlands);
        QStringList told;
        QObject context;
        collectTold(home, context, told);
        auto *serverTile = home.screen()->findChild<HomeMetricTile *>(QStringLiteral("home-metric-server"));
        QVERIFY(serverTile);
        const auto tileText = [serverTile] { return serverTile->value() + QStringLiteral(" / ") + serverTile->second(); };

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title().startsWith(QStringLiteral("Подключено · ")), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(home.bench.vpn.activeEndpoint().value_or(VpnActiveEndpoint{}).activeEndpoint,
                                  QStringLiteral("127.0.0.6:443"), 10000);
        QTRY_COMPARE(tileText(), QStringLiteral("Финляндия / Основной"));
        QCOMPARE(homeEndpointOf(state._selectedServer), QStringLiteral("127.0.0.6:443"));
        QCOMPARE(told, QStringList{QStringLiteral("Баланс выбрал «Финляндия» вместо «Нидерланды».")});
        QCOMPARE(state._userSelectedServer->selectionKey(), netherlands.selectionKey());

        // The group switches to the chosen server, and back.
        const auto runMember = [&nowFile](const char *tag) {
            QFile file(nowFile);
            return file.open(QIODevice::WriteOnly) && file.write(tag) > 0;
        };
        QVERIFY(runMember("proxy_0"));
        QTRY_COMPARE_WITH_TIMEOUT(tileText(), QStringLiteral("Нидерланды / Основной"), 10000);
        QVERIFY(!state._selectionShowsRunning);
        QVERIFY(runMember("proxy_1"));
        QTRY_COMPARE_WITH_TIMEOUT(tileText(), QStringLiteral("Финляндия / Основной"), 10000);
        QVERIFY(state._selectionShowsRunning);
        QCOMPARE(told.size(), 1);

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title() == QStringLiteral("Нажми для подключения"), 30000);
        QTRY_VERIFY(!home.bench.anyEngineAlive());
        QCOMPARE(state._selectedServer->selectionKey(), netherlands.selectionKey());
        QTRY_COMPARE(tileText(), QStringLiteral("Нидерланды / Основной"));
    }

    // "Баланс" with the account's labels written as providers write them,
    // with a blank: the connect's list holds them cut at the blank, yet they
    // are the user's own links. While the chosen one runs nothing is told;
    // the tile and the selection hold the user's own entry, its name and its
    // link, while connected, after the group comes back to it and after the
    // disconnect.
    void balanceKeepsLabelsWithBlanks()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        home.trustTestCa();
        const QString nowFile = home.bench.engine.engine.folder() + QStringLiteral("/now");
        home.bench.engine.engine.script(Json{{"runs", {Json{{"now", "proxy_1"}, {"nowFile", nowFile.toStdString()}}}}});
        const QString finlandLink = vpn_test::reality(QStringLiteral("127.0.0.6"), 443, QStringLiteral("🇫🇮 Финляндия"));
        const QString netherlandsLink =
            vpn_test::reality(QStringLiteral("127.0.0.5"), 443, QStringLiteral("🇳🇱 Нидерланды")).replace(vpn_test::kUuid, vpn_test::kUuid2);
        const QStringList accountLinks = {finlandLink, netherlandsLink};
        home.profile["subscription"]["app_connection_links"] = json::fromStringList(accountLinks);
        home.profile["subscription"]["sub_link"] =
            home.bench.serveSubscription(QStringLiteral("blanks"), accountLinks).toStdString();
        QVERIFY(balancePreset());
        awaitValue(RoutingService::setActivePreset(*balancePreset()));
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const VpnServer netherlands = state._serverCatalog().at(2);
        QCOMPARE(netherlands.name, QStringLiteral("🇳🇱 Нидерланды"));
        QVERIFY(netherlands.link);
        QCOMPARE(netherlands.link->text, netherlandsLink);
        state._selectServer(netherlands);
        QStringList told;
        QObject context;
        collectTold(home, context, told);
        auto *serverTile = home.screen()->findChild<HomeMetricTile *>(QStringLiteral("home-metric-server"));
        QVERIFY(serverTile);
        const auto tileText = [serverTile] { return serverTile->value() + QStringLiteral(" / ") + serverTile->second(); };
        const auto holdsOwnEntry = [&state, &netherlands, &netherlandsLink] {
            return state._selectedServer && state._selectedServer->name == netherlands.name
                && state._selectedServer->selectionKey() == netherlands.selectionKey() && state._selectedServer->link
                && state._selectedServer->link->text == netherlandsLink;
        };

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title().startsWith(QStringLiteral("Подключено · ")), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(home.bench.vpn.activeEndpoint().value_or(VpnActiveEndpoint{}).activeEndpoint,
                                  QStringLiteral("127.0.0.5:443"), 10000);
        // The engine's group holds the cut readings: it runs the user's own link.
        QVERIFY(home.bench.vpn.runningConnectServer());
        QCOMPARE(home.bench.vpn.runningConnectServer()->name, netherlands.name);
        QVERIFY(!home.bench.vpn.replacedConnectServer());
        QTRY_COMPARE(tileText(), QStringLiteral("Нидерланды / Основной"));
        QVERIFY(holdsOwnEntry());
        QVERIFY(!state._selectionShowsRunning);
        QVERIFY2(told.isEmpty(), qPrintable(told.join(u'|')));

        // The group switches away and comes back to the chosen link.
        const auto runMember = [&nowFile](const char *tag) {
            QFile file(nowFile);
            return file.open(QIODevice::WriteOnly) && file.write(tag) > 0;
        };
        QVERIFY(runMember("proxy_0"));
        QTRY_COMPARE_WITH_TIMEOUT(tileText(), QStringLiteral("Финляндия / Основной"), 10000);
        QCOMPARE(state._selectedServer->name, QStringLiteral("🇫🇮 Финляндия"));
        QCOMPARE(told, QStringList{QStringLiteral("Баланс выбрал «Финляндия» вместо «Нидерланды».")});
        QVERIFY(runMember("proxy_1"));
        QTRY_COMPARE_WITH_TIMEOUT(tileText(), QStringLiteral("Нидерланды / Основной"), 10000);
        QVERIFY(holdsOwnEntry());
        QVERIFY(!state._selectionShowsRunning);

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title() == QStringLiteral("Нажми для подключения"), 30000);
        QTRY_VERIFY(!home.bench.anyEngineAlive());
        QVERIFY(holdsOwnEntry());
        QVERIFY(holdsOwnEntry() && state._userSelectedServer && state._userSelectedServer->name == netherlands.name);
        QCOMPARE(told.size(), 1);
    }

    // "Авто" over two account links of different protection on one
    // endpoint: the entry shown and its latency are those of the member the
    // engine reports, and follow it; nothing is told. The count of entries
    // "Авто" checks is of the kinds it runs: TCP TLS and plain entries are
    // not among them.
    void automaticNamesTheMemberThatRuns()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        home.trustTestCa();
        const QString nowFile = home.bench.engine.engine.folder() + QStringLiteral("/now");
        home.bench.engine.engine.script(Json{{"runs", {Json{{"now", "proxy_1"},
                                                            {"nowFile", nowFile.toStdString()},
                                                            {"delays", {{"proxy_0", 42}, {"proxy_1", 92}}}}}}});
        const QString at = QStringLiteral("127.0.0.5");
        const QString grpcQuery = QStringLiteral("type=grpc&serviceName=g&sni=nl.example&security=");
        const QStringList accountLinks = {
            vpn_test::vless(at, 443, grpcQuery + QStringLiteral("reality&pbk=%1&sid=ab").arg(vpn_test::kRealityKey),
                            QStringLiteral("Нидерланды")),
            vpn_test::vless(at, 443, grpcQuery + QStringLiteral("tls"), QStringLiteral("Нидерланды")),
            vpn_test::vless(QStringLiteral("127.0.0.6"), 443, QStringLiteral("type=tcp&security=tls&sni=fi.example"),
                            QStringLiteral("Финляндия")),
            vpn_test::vless(QStringLiteral("127.0.0.7"), 443, QStringLiteral("type=tcp"), QStringLiteral("Германия"))};
        home.profile["subscription"]["app_connection_links"] = json::fromStringList(accountLinks);
        home.profile["subscription"]["sub_link"] =
            home.bench.serveSubscription(QStringLiteral("auto-members"), accountLinks).toStdString();
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const VpnServer automatic = state._currentAutoServer();
        QVERIFY(state._selectedServer && state._selectedServer->hasTag(VpnServer::kTagMobileRescue));
        QStringList eligible;
        for (const VpnServer &server : state._autoEligibleServers())
            eligible << server.serverTag;
        QCOMPARE(eligible, (QStringList{QStringLiteral("VLESS_GRPC_REALITY"), QStringLiteral("VLESS_GRPC_TLS")}));
        QCOMPARE(state._entryCount(), 2);
        QCOMPARE(state._countryCount(), 1);
        QStringList told;
        QObject context;
        collectTold(home, context, told);
        auto *latency = home.screen()->findChild<HomeMetricTile *>(QStringLiteral("home-metric-latency"));
        QVERIFY(latency);

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title().startsWith(QStringLiteral("Подключено · ")), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(home.bench.vpn.activeEndpoint().value_or(VpnActiveEndpoint{}).tag,
                                  QStringLiteral("proxy_1"), 10000);
        QCOMPARE(state._displayServerFor(automatic).serverTag, QStringLiteral("VLESS_GRPC_TLS"));
        QTRY_COMPARE_WITH_TIMEOUT(latency->value(), QStringLiteral("≈90ms"), 20000);

        QFile file(nowFile);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("proxy_0") > 0);
        file.close();
        QTRY_COMPARE_WITH_TIMEOUT(home.bench.vpn.activeEndpoint().value_or(VpnActiveEndpoint{}).tag,
                                  QStringLiteral("proxy_0"), 10000);
        QCOMPARE(state._displayServerFor(automatic).serverTag, QStringLiteral("VLESS_GRPC_REALITY"));
        QTRY_COMPARE_WITH_TIMEOUT(latency->value(), QStringLiteral("≈40ms"), 20000);
        QVERIFY2(told.isEmpty(), qPrintable(told.join(u'|')));
        QVERIFY(state._selectedServer->hasTag(VpnServer::kTagMobileRescue));

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title() == QStringLiteral("Нажми для подключения"), 30000);
        QTRY_VERIFY(!home.bench.anyEngineAlive());
    }

    // The engine names a group's member before the status reaches
    // "connected": at "connected" the running server, the tile and the one
    // message name that member.
    void memberReportedBeforeConnectedIsFollowed()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        const QStringList accountLinks = {
            vpn_test::reality(QStringLiteral("127.0.0.5"), 443, QStringLiteral("Netherlands")),
            vpn_test::reality(QStringLiteral("127.0.0.6"), 443, QStringLiteral("Finland"))};
        home.profile["subscription"]["app_connection_links"] = json::fromStringList(accountLinks);
        const std::optional<RoutingPreset> balance = balancePreset();
        QVERIFY(balance);
        awaitValue(RoutingService::setActivePreset(*balance));
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const VpnServer netherlands = state._serverCatalog().at(1);
        QCOMPARE(netherlands.name, QStringLiteral("Netherlands"));
        state._selectServer(netherlands);
        QStringList told;
        QObject context;
        collectTold(home, context, told);
        auto *serverTile = home.screen()->findChild<HomeMetricTile *>(QStringLiteral("home-metric-server"));
        QVERIFY(serverTile);

        VpnService &vpn = home.bench.vpn;
        vpn.decideForTesting(netherlands, accountLinks, balance);
        vpn._syncBackendAcceptedStatus(VpnStatus::connecting, QStringLiteral("stream"));
        vpn._setActiveEndpoint(VpnActiveEndpoint{QStringLiteral("proxy_1"), QStringLiteral("127.0.0.6:443"), Clock::now()});
        // Not followed while connecting: the decision's own guess runs.
        QCOMPARE(vpn.runningConnectServer()->name, QStringLiteral("Netherlands"));
        QVERIFY(told.isEmpty());

        vpn._syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("stream"));
        QCOMPARE(vpn.runningConnectServer()->name, QStringLiteral("Finland"));
        QCOMPARE(vpn.replacedConnectServer()->name, QStringLiteral("Netherlands"));
        QTRY_COMPARE(told, QStringList{QStringLiteral("Баланс выбрал «Финляндия» вместо «Нидерланды».")});
        QTRY_COMPARE(serverTile->value() + QStringLiteral(" / ") + serverTile->second(),
                     QStringLiteral("Финляндия / Основной"));
        QCOMPARE(state._selectedServer->name, QStringLiteral("Finland"));
        awaitValue(vpn.disconnect());
        QTRY_COMPARE(state._selectedServer->name, QStringLiteral("Netherlands"));
        QCOMPARE(told.size(), 1);
    }

    // "Баланс" for a chosen server that is not among the connect's links:
    // the message waits for the member the engine reports and names it, once;
    // when no report comes within its bound, it names the group's first
    // member, which is what runs then.
    void balanceTellsTheMemberReported_data()
    {
        QTest::addColumn<bool>("reported");
        QTest::addColumn<QString>("message");
        QTest::newRow("reported") << true << QStringLiteral("Баланс выбрал «Финляндия» вместо «Германия».");
        QTest::newRow("no report in time") << false << QStringLiteral("Баланс выбрал «Нидерланды» вместо «Германия».");
    }
    void balanceTellsTheMemberReported()
    {
        QFETCH(bool, reported);
        QFETCH(QString, message);
        HomeFixture home;
        QVERIFY(home.bench.api);
        Clock::setDelayScaleForTesting(0.01);
        const QStringList connectLinks = {
            vpn_test::reality(QStringLiteral("127.0.0.5"), 443, QStringLiteral("Netherlands")),
            vpn_test::reality(QStringLiteral("127.0.0.6"), 443, QStringLiteral("Finland"))};
        home.profile["subscription"]["app_connection_links"] = json::fromStringList(
            connectLinks + QStringList{vpn_test::reality(QStringLiteral("127.0.0.7"), 443, QStringLiteral("Germany"))});
        const std::optional<RoutingPreset> balance = balancePreset();
        QVERIFY(balance);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        const VpnServer germany = state._serverCatalog().at(3);
        QCOMPARE(germany.name, QStringLiteral("Germany"));
        QStringList told;
        QObject context;
        collectTold(home, context, told);

        VpnService &vpn = home.bench.vpn;
        vpn.decideForTesting(germany, connectLinks, balance);
        vpn._syncBackendAcceptedStatus(VpnStatus::connected, QStringLiteral("stream"));
        QCOMPARE(vpn.runningConnectServer()->name, QStringLiteral("Netherlands"));
        QVERIFY(told.isEmpty());
        if (reported) {
            vpn._setActiveEndpoint(VpnActiveEndpoint{QStringLiteral("proxy_1"), QStringLiteral("127.0.0.6:443"), Clock::now()});
            QCOMPARE(vpn.runningConnectServer()->name, QStringLiteral("Finland"));
        }
        QTRY_COMPARE(told, QStringList{message});
        // Told once: a later switch is followed without another message.
        vpn._setActiveEndpoint(VpnActiveEndpoint{QStringLiteral("proxy_0"), QStringLiteral("127.0.0.5:443"), Clock::now()});
        QCOMPARE(vpn.runningConnectServer()->name, QStringLiteral("Netherlands"));
        QCOMPARE(told.size(), 1);
        awaitValue(vpn.disconnect());
    }

    // A server that runs in place of the one asked for, outside the
    // catalogue: the latency tile measures it, through the engine that runs it.
    void latencyOfTheServerThatRuns()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        home.bench.engine.engine.script(Json{{"runs", {Json{{"delays", {{"proxy", 57}}}}}}});
        QVERIFY(!home.showBuiltInCatalogServingLoop(QStringLiteral("latency")).isEmpty());
        VpnScreenState &state = *home.state();
        const std::optional<VpnServer> usa = home.catalogEntry(QStringLiteral("США"));
        QVERIFY(usa);
        state._selectServer(*usa);
        auto *latency = home.screen()->findChild<HomeMetricTile *>(QStringLiteral("home-metric-latency"));
        QVERIFY(latency);

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title().startsWith(QStringLiteral("Подключено · ")), 30000);
        QVERIFY(home.bench.vpn.replacedConnectServer());
        QCOMPARE(homeEndpointOf(state._selectedServer), QStringLiteral("127.0.0.5:443"));
        QCOMPARE(state._serverIndex(*state._selectedServer), -1);
        QTRY_COMPARE_WITH_TIMEOUT(latency->value(), QStringLiteral("≈55ms"), 20000);
        QCOMPARE(latency->second(), QStringLiteral("loop · VLESS"));

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(home.title() == QStringLiteral("Нажми для подключения"), 30000);
        // The user's choice is shown again, with no value of the server that ran.
        QTRY_VERIFY(latency->value() != QStringLiteral("≈55ms"));
    }

    // A second press while a connect runs is refused by the control, and a
    // connect from another caller by the flow.
    void doublePress()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);

        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QCOMPARE(awaitValue(state._doConnect()), false);

        const QList<Json> busy = loggedEventData(QStringLiteral("vpn.ui.toggle.ignored_busy"));
        QCOMPARE(busy.size(), 1);
        QCOMPARE(busy[0]["connectActionInFlight"], Json(true));
        const QList<Json> inFlight = loggedEventData(QStringLiteral("vpn.ui.connect.ignored_in_flight"));
        QCOMPARE(inFlight.size(), 1);
        QCOMPARE(inFlight[0]["preset"], Json("smart_ru"));
        QCOMPARE(inFlight[0]["mode"], Json("proxy"));

        QTRY_VERIFY_WITH_TIMEOUT(!state._connectActionInFlight, 20000);
        QCOMPARE(loggedEventData(QStringLiteral("vpn.connect.requested")).size(), 1);
        // Drawn busy, the control ignores presses without a word.
        QTRY_COMPARE(state._status, VpnStatus::connected);
    }

    // A white-list server connects in TUN even when the system proxy is
    // chosen; the screen's phases log the chosen mode.
    void whitelistUsesTun()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        Clock::setDelayScaleForTesting(0.25);
        awaitValue(RoutingService::setActiveMode(ConnectionMode::systemProxy));
        home.profile = whitelistProfile(home.profile, true, QStringLiteral("https://wl.velinor.example/p"));
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QTRY_COMPARE(state._connectionMode, ConnectionMode::systemProxy);
        state._selectedServer = VpnServer::whitelistXhttp();
        // An unfinished administrator check does not stop it.
        state._isRunningAsAdministrator.reset();

        awaitValue(state._doConnect());
        const QList<Json> requested = loggedEventData(QStringLiteral("vpn.connect.requested"));
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested[0]["requestedMode"], Json("tun"));
        QCOMPARE(requested[0]["server"]["tag"], Json("WHITELIST_XHTTP"));
        QCOMPARE(connectPhaseData(QStringLiteral("server_ready"))["mode"], Json("systemProxy"));
        QCOMPARE(connectPhaseData(QStringLiteral("connect_returned"))["mode"], Json("systemProxy"));
    }

    // The lab links and lab subscription for the "white_list" preset, when there are any.
    void linksForPreset_data()
    {
        QTest::addColumn<QString>("presetId");
        QTest::addColumn<bool>("labLinks");
        QTest::addColumn<QString>("labSub");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QString>("subLink");
        QTest::newRow("white list with lab data") << "white_list" << true << "https://h/sub-lab/x"
                                                  << QStringList{"vless://lab"} << "https://h/sub-lab/x";
        QTest::newRow("white list without lab data") << "white_list" << false << ""
                                                     << QStringList{"vless://app"} << "https://h/sub-lab/abc";
        QTest::newRow("other preset") << "smart_ru" << true << "https://h/sub-lab/x" << QStringList{"vless://app"}
                                      << "https://h/sub/abc";
    }
    void linksForPreset()
    {
        QFETCH(QString, presetId);
        QFETCH(bool, labLinks);
        QFETCH(QString, labSub);
        QFETCH(QStringList, links);
        QFETCH(QString, subLink);
        SubscriptionModel subscription;
        subscription.subLink = QStringLiteral("https://h/sub/abc");
        subscription.appConnectionLinks = {QStringLiteral("vless://app")};
        if (labLinks)
            subscription.labConnectionLinks = {QStringLiteral("vless://lab")};
        subscription.labSubscriptionLink = labSub;
        RoutingPreset preset = RoutingPreset::smartRu();
        preset.id = presetId;
        QCOMPARE(VpnScreenState::_connectionLinksForPreset(subscription, preset), links);
        QCOMPARE(VpnScreenState::_subscriptionLinkForPreset(subscription, preset), subLink);
    }

    // A refused relaunch says so and the application stays.
    void relaunchRefused()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        home.bench.powershell.setState(Json{{"admin", false}, {"consent", false}});
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QList<int> codes;
        AppExit::setExitForTesting([&codes](int code) { codes << code; });
        awaitValue(state._openAsAdministrator());
        AppExit::setExitForTesting([](int) {});
        QVERIFY(codes.isEmpty());
        QVERIFY(!AppExit::isExiting());
        QVERIFY(!state._elevationInProgress);
        QCOMPARE(home.snackText(),
                 QStringLiteral("Запуск с правами администратора отменен. Можно продолжить в режиме Windows."));
        QCOMPARE(home.bench.powershell.runsOf(QStringLiteral("elevated-relaunch")), 1);
    }

    // An accepted relaunch while connected to an engine that ignores SIGTERM:
    // the disconnect gets 2 s, the log 1 s more, then the process ends with 0
    // and the exit request is the last line on disk. The time is product time
    // (the clock frozen, moved only by product waits), from the relaunch
    // script's result on, however long the machine takes for the script.
    void relaunchAcceptedWhileConnected()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        home.bench.engine.engine.script(
            Json{{"runs", {{{"lines", {{{"text", "INFO[0000] sing-box started (0.01s)\n"}}}}, {"ignoreTerm", true}}}}});
        QVERIFY(home.show());
        VpnScreenState &state = *home.state();
        QTRY_VERIFY(!state._userLoading);
        QVERIFY(awaitValue(state._doConnect()));
        QTRY_COMPARE(state._status, VpnStatus::connected);
        home.bench.powershell.setState(Json{{"admin", false}, {"consent", true}});

        Clock::freezeForTesting();
        QList<int> codes;
        QDateTime exitedAt;
        QByteArray lastLine;
        AppExit::setExitForTesting([&](int code) {
            codes << code;
            exitedAt = Clock::now();
            lastLine = home.bench.home.diagnosticLog().trimmed().split('\n').last();
        });
        detachLogged(state._openAsAdministrator(), "test.relaunch");
        QTRY_COMPARE(home.snackText(), QStringLiteral("Открываем Velinor с правами администратора..."));
        QTRY_VERIFY_WITH_TIMEOUT(!codes.isEmpty(), 15000);
        AppExit::setExitForTesting([](int) {});
        QCOMPARE(codes, QList<int>{0});
        // After the script, the disconnect runs out its 2 s (the engine outlasts
        // them) and the log gets at most 1 s more.
        const QList<Json> results = loggedEvents(QStringLiteral("windows.elevation.result"));
        QCOMPARE(results.size(), 1);
        const QDateTime scriptEnded =
            QDateTime::fromString(QString::fromStdString(results[0]["ts"].get<std::string>()).left(23), Qt::ISODateWithMs);
        QVERIFY(scriptEnded.isValid());
        const qint64 exitedAfterMs = scriptEnded.msecsTo(exitedAt);
        QVERIFY2(exitedAfterMs >= 2000 && exitedAfterMs <= 3000, qPrintable(QString::number(exitedAfterMs)));
        const Json last = Json::parse(lastLine.toStdString(), nullptr, false);
        QCOMPARE(last["event"], Json("app.exit.requested"));
        QCOMPARE(last["data"]["code"], Json(0));
        QCOMPARE(home.bench.powershell.runsOf(QStringLiteral("elevated-relaunch")), 1);
    }

    // The screen closed while a step waits: nothing touches it afterwards.
    void closedWhileConnecting()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        QVERIFY(home.show());
        QTRY_VERIFY(!home.state()->_userLoading);
        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_VERIFY(!loggedEventData(QStringLiteral("vpn.connect.requested")).isEmpty());
        home.closeScreen();
        QTRY_VERIFY_WITH_TIMEOUT(home.bench.vpn.currentStatus() == VpnStatus::connected, 20000);
        // The service logs its result as the connect returns; the closed
        // screen's caller has resumed by the time the test looks again.
        QTRY_VERIFY_WITH_TIMEOUT(!loggedEventData(QStringLiteral("vpn.connect.result")).isEmpty(), 20000);
        QVERIFY(connectPhaseData(QStringLiteral("connect_returned")).is_null());
    }

    void closedWhileProfileHangs()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        home.meHangs = true;
        QVERIFY(home.show());
        QTRY_COMPARE(home.bench.api->count(QStringLiteral("/api/me")), 1);
        home.closeScreen();
        // The request ends with the backend; its late answer reaches no screen
        // (the read logs its failure as it returns to the screen's load).
        const qsizetype failures = loggedEventData(QStringLiteral("api.get_me.error")).size();
        home.bench.api.reset();
        QTRY_VERIFY_WITH_TIMEOUT(loggedEventData(QStringLiteral("api.get_me.error")).size() > failures, 20000);
        QVERIFY(loggedEventData(QStringLiteral("app.task_failed")).isEmpty());
    }

    void closedDuringProfileGrace()
    {
        HomeFixture home;
        QVERIFY(home.bench.api);
        awaitValue(ApiService::_cacheMe(UserModel::fromJson(home.profile)));
        Clock::setDelayScaleForTesting(0.25);
        // The profile is kept back until the test sends it.
        home.bench.api->on("GET", QStringLiteral("/api/me"), [profile = home.profile](const RecordedRequest &) {
            FakeReply reply = FakeReply::json(profile);
            reply.held = true;
            return reply;
        });
        const auto readsEnded = [] {
            return loggedEventData(QStringLiteral("api.get_me.success")).size()
                + loggedEventData(QStringLiteral("api.get_me.error")).size();
        };
        const qsizetype ended = readsEnded();
        QVERIFY(home.show());
        QTest::mouseClick(connectControl(home), Qt::LeftButton);
        QTRY_COMPARE(HomeFixture::connectPhases(), (QStringList{"start_pressed", "profile_wait_started"}));
        home.closeScreen();
        // Past the connect's grace for the live profile (900 ms of product
        // time), then the profile comes in and is read (a read logs its end).
        awaitValue(Clock::sleep(2 * 900ms));
        QVERIFY(home.bench.api->releaseHeldUntil([&] { return readsEnded() > ended; }));
        QCOMPARE(HomeFixture::connectPhases(), (QStringList{"start_pressed", "profile_wait_started"}));
        QVERIFY(loggedEventData(QStringLiteral("vpn.connect.requested")).isEmpty());
        QVERIFY(loggedEventData(QStringLiteral("app.task_failed")).isEmpty());
    }
};

VELINOR_TEST(TstHomeConnect)
#include "tst_home_connect.moc"
