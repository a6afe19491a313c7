/*
 * Checks the launch settings panel of the VPN home screen, the preset and mode sheets opened from
 * the same screen, and the text helpers that feed them. The text tests are tables keyed by preset
 * id; the others bring up a whole home screen through PanelHome and build a separate panel from
 * its state, so that the width can be set exactly. A test then changes the screen state or the
 * routing service, or taps a sheet row, and waits for the panel, sheet or service to follow.
 * PanelHome::show() has to succeed before state() or place() is used. Overrides for the clock,
 * haptics and tunnel driver are shared by the tests, so they are put back after use.
 */
#include "core/clock.h"
#include "core/theme.h"
#include "platform/haptics.h"
#include "screens/vpn/launch_settings_panel.h"
#include "screens/vpn/routing_sheets.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/routing_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/fake_haptics.h"
#include "support/home_fixture.h"
#include "support/in_memory_secret_store.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/vpn_test_deployment.h"
#include "support/widget_checks.h"
#include "widgets/bottom_sheet.h"

#include <QCoreApplication>
#include <QDir>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QScopeGuard>
#include <QTest>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

namespace {

// Builds the full path for a picture and creates its folder, with any missing parents, on the way.
QString launchShotPath(const QString &name)
{
    QString folder = qEnvironmentVariable("VELINOR_TEST_SHOTS");
    // An unset variable and an empty one both read as an empty string, so both end in the folder
    // next to the test binary.
    if (folder.isEmpty())
        folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return QDir(folder).filePath(name);
}

// Returns the first known preset with this id. An unknown id gives a default preset, and
// routeTexts() recognises that case by its empty id.
RoutingPreset builtInPreset(const QString &id)
{
    for (const RoutingPreset &preset : RoutingPreset::allKnown())
        if (preset.id == id)
            return preset;
    return RoutingPreset();
}

// Keeps the order of the badges, so comparing the result with a list checks their number and order
// as well as their wording.
QStringList chipTexts(const QList<routing_sheets::LaneBadge> &badges)
{
    QStringList texts;
    for (const routing_sheets::LaneBadge &badge : badges)
        texts << badge.text;
    return texts;
}

// A catalogue entry of the Netherlands with a host and port.
std::optional<VpnServer> dutchEntry()
{
    // The caller joins host and port into one endpoint string, so an entry lacking either is
    // passed over, as is one tagged MOBILE_RESCUE. The first entry that fits wins.
    for (const VpnServer &server : VpnServer::pingCatalog())
        if (server.flag == QStringLiteral("🇳🇱") && server.host && server.port
            && server.serverTag != QStringLiteral("MOBILE_RESCUE"))
            return server;
    // No fitting entry is an ordinary result here; the caller has to check it before
    // dereferencing.
    return std::nullopt;
}

// The home screen settled, with the panel in a window of its own whose layout area is `width` wide.
struct PanelHome {
    // Declared before the window, and therefore destroyed after it: the panel built from the
    // screen state goes while that state still exists.
    HomeFixture home;
    PanelHome() = default;
    // Passing false gives a home without administrator rights, which administratorAction() needs.
    explicit PanelHome(bool admin) : home(admin) {}
    // The screen's start-up reads of the secure store finish before the services go.
    ~PanelHome()
    {
        // The destructor body runs before the members are destroyed, so the event loop can still
        // turn for the pending reads, for up to 30 seconds. This also covers a test that returned
        // early from a failed check. The failure is only recorded, and the teardown then goes on.
        if (!QTest::qWaitFor([] { return !fakeSecretStoresBusy(); }, 30000))
            QTest::qFail("a secure-store read was still waiting when the test ended", __FILE__, __LINE__);
    }
    // Owns the window and, through Qt's parent link, the panel laid out in it.
    std::unique_ptr<QWidget> window;
    // Not owned here. Null until place() is called, then the panel of the latest call.
    LaunchSettingsPanel *panel = nullptr;

    // Brings up the home screen and waits until its start-up has settled. False means that the
    // fake API is absent, the screen did not show, or the wait ran out.
    bool show()
    {
        if (!home.bench.api || !home.show())
            return false;
        // Taken only after home.show() has succeeded, since the pointer is dereferenced unchecked.
        VpnScreenState &state = *home.state();
        // The administrator flag is an optional, so this waits for an answer to be there, not for
        // it to be true: a home made with PanelHome(false) settles as well.
        return QTest::qWaitFor([&state] { return !state._userLoading && state._isRunningAsAdministrator; }, 20000);
    }
    // Dereferences without a check, so it is for use after show() has returned true.
    VpnScreenState &state() const { return *home.state(); }
    // Puts a newly built panel into a new window and returns it once it is laid out. Calling it
    // again is how a test moves to another width or to the compact form.
    LaunchSettingsPanel *place(int width, bool compact = false,
                               CompactHomeDensity density = CompactHomeDensity::regular)
    {
        // The assignment deletes the previous window together with its panel. Pointers to that
        // panel or its cards, kept from an earlier call, must not be used after this.
        window = std::make_unique<QWidget>();
        auto *column = new QVBoxLayout(window.get());
        // With margins the panel would be narrower than the window: at 720 it would fall below the
        // three-column width, and the wait below for the exact width would run out.
        column->setContentsMargins(0, 0, 0, 0);
        // The cast is unchecked, so it relies on the builder really returning a
        // LaunchSettingsPanel.
        panel = static_cast<LaunchSettingsPanel *>(state()._buildLaunchSettingsPanel(compact, density));
        column->addWidget(panel);
        // The stretch takes up what is left of the 640 pixels of height. Without it the panel
        // could be pulled taller, and wideColumns() compares card heights with the height their
        // content asks for.
        column->addStretch(1);
        window->resize(width, 640);
        window->show();
        (void)QTest::qWaitFor([this, width] { return panel->width() == width; });
        // The panel can have its width while layout requests for its children are still queued.
        // Handling them now lets callers read card positions straight away.
        QCoreApplication::processEvents();
        return panel;
    }
    void grab(const QString &name) const
    {
        // Lets queued updates reach the panel first, so that the picture shows its current state.
        QCoreApplication::processEvents();
        panel->grab().save(launchShotPath(name));
    }
};

} // namespace

// Each private slot is a test, and a slot ending in _data fills the table for the slot of the same
// name, which runs once per row. Every test that needs a home builds its own, so no screen state
// passes from one row to the next.
class TstLaunchSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failure here keeps Qt Test from running the tests of this class at all.
    void initTestCase() { QVERIFY2(TestPki::shared().isValid(), "openssl could not make the test certificates"); }
    // Runs after each test and each table row, failed ones included, so an early return cannot
    // leave these overrides behind.
    void cleanup()
    {
        Clock::resetForTesting();
        // Takes out the fake that modeSheet() installs.
        Haptics::setForTesting(nullptr);
    }

    // The route texts of each preset id; an unknown id falls back to its own description.
    void routeTexts_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<QString>("direct");
        QTest::newRow("stable_split_v1") << "stable_split_v1" << "RU-сервисы и игры напрямую, остальное через Velinor"
                                         << "остальное" << "RU + игры";
        QTest::newRow("white_list") << "white_list" << "Только нужные сервисы через Velinor, остальное напрямую"
                                    << "Только выбранные сервисы" << "Остальное напрямую";
        QTest::newRow("mobile_rescue") << "mobile_rescue" << "Подберёт лучший сервер" << "Авто вход" << "RU + игры";
        QTest::newRow("smart_ru") << "smart_ru" << "AI и медиа через Velinor, RU и игры напрямую"
                                  << "Открывает AI и медиа" << "RU и игры напрямую";
        QTest::newRow("work_ru") << "work_ru" << "Рабочие сервисы напрямую, AI и видео через Velinor"
                                 << "AI и видео через Velinor" << "Банки и RU напрямую";
        QTest::newRow("gaming") << "gaming" << "RU и игры напрямую, AI и Discord через Velinor"
                                << "AI и Discord через Velinor" << "RU и игры напрямую";
        QTest::newRow("gaming_proxy") << "gaming_proxy" << "Игровые сервисы через Velinor, RU напрямую"
                                      << "Игровые сервисы через Velinor" << "RU-сайты напрямую";
        // An empty last column stands for no direct badge: routeTexts() turns a missing value into
        // an empty string before comparing.
        QTest::newRow("round_robin") << "round_robin" << "Авто вход и запасной сервер без ручного выбора"
                                     << "Авто вход" << "";
        QTest::newRow("full") << "full" << "Весь трафик идёт через Velinor" << "Всё через Velinor" << "";
        // No known preset has this id, so the test makes one itself, and the expected caption is
        // the description it gives that preset.
        QTest::newRow("unknown") << "custom_x" << "Свой маршрут" << "по правилам" << "";
    }
    void routeTexts()
    {
        QFETCH(QString, id);
        QFETCH(QString, caption);
        QFETCH(QString, proxy);
        QFETCH(QString, direct);
        RoutingPreset preset = builtInPreset(id);
        // An empty id is how builtInPreset() reports that nothing was found.
        if (preset.id.isEmpty()) {
            preset.id = id;
            // A name of 500 letters matches none of the expected texts, so a caption or badge
            // taken from the name instead of the description would fail the row.
            preset.name = QString(500, QLatin1Char('N'));
            preset.description = QStringLiteral("Свой маршрут");
        }
        QCOMPARE(launch_settings::routeCaption(preset), caption);
        QCOMPARE(launch_settings::routeProxyBadge(preset), proxy);
        QCOMPARE(launch_settings::routeDirectBadge(preset).value_or(QString()), direct);
        // No rules: the preset's own description.
        RoutingPreset empty = preset;
        // All four rule lists are emptied on a copy, and 0 is passed below. The shown caption must
        // then be the description even for presets with a caption of their own; for "custom_x"
        // both are "Свой маршрут".
        empty.proxyDomains.clear();
        empty.directDomains.clear();
        empty.proxyProcesses.clear();
        empty.directProcesses.clear();
        QCOMPARE(launch_settings::routeCaptionShown(empty, 0), preset.description);
    }

    // The lane badges of every selectable preset.
    void laneBadges_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("mobile_rescue") << "mobile_rescue"
                                       << QStringList{"Velinor: ChatGPT + Discord", "Напрямую: RU + игры", "Авто: сервер"};
        QTest::newRow("smart_ru") << "smart_ru" << QStringList{"Velinor: ChatGPT + Discord", "Напрямую: RU + игры"};
        QTest::newRow("gaming_proxy") << "gaming_proxy" << QStringList{"Velinor: Steam/игры", "Напрямую: RU"};
        QTest::newRow("work_ru") << "work_ru" << QStringList{"Velinor: ChatGPT + связь", "Напрямую: банки/RU"};
        QTest::newRow("gaming") << "gaming" << QStringList{"Velinor: Discord + ChatGPT", "Напрямую: Steam/игры"};
        QTest::newRow("round_robin") << "round_robin" << QStringList{"Velinor: весь трафик", "Авто: лучший сервер"};
        QTest::newRow("full") << "full" << QStringList{"Velinor: всё", "без обходов"};
        QTest::newRow("stable_split_v1") << "stable_split_v1"
                                         << QStringList{"Velinor: остальное", "Напрямую: RU + игры", "Авто: сервер"};
    }
    void laneBadges()
    {
        QFETCH(QString, id);
        QFETCH(QStringList, texts);
        TestHome home; // the theme's colours
        QCOMPARE(chipTexts(routing_sheets::laneBadges(builtInPreset(id))), texts);
    }

    // The three mode records, in order.
    void modeSpecs()
    {
        PanelHome f;
        QVERIFY(f.show());
        const QList<ConnectionModeSpec> specs = f.state()._connectionModeSpecs();
        // Checked before the indexing below: a failed QCOMPARE leaves the test, so a shorter list
        // is never read past its end.
        QCOMPARE(specs.size(), 3);
        QCOMPARE(specs[0].mode, ConnectionMode::tun);
        QCOMPARE(specs[0].title, QStringLiteral("VPN"));
        QCOMPARE(specs[0].description, QStringLiteral("Полная защита с правилами для приложений, доменов и IP."));
        QCOMPARE(specs[1].mode, ConnectionMode::systemProxy);
        QCOMPARE(specs[1].title, QStringLiteral("Windows"));
        QCOMPARE(specs[2].mode, ConnectionMode::proxy);
        QCOMPARE(specs[2].title, QStringLiteral("Ручная настройка"));
        QCOMPARE(specs[2].color, VelinorColors::warning());
    }

    // Three cards of one height at 720; at 719 two columns, the mode card alone
    // in the second row, each card as high as its content, the rule count shown.
    void wideColumns()
    {
        PanelHome f;
        QVERIFY(f.show());
        // 720 is the narrowest width that still gives three columns, as the second half shows with
        // one pixel less.
        LaunchSettingsPanel *panel = f.place(720);
        QCOMPARE(panel->columns(), 3);
        // The first height check waits for the layout to even out the cards; once it holds, the
        // rest can be read directly.
        QTRY_COMPARE(panel->serverCard()->height(), panel->modeCard()->height());
        QCOMPARE(panel->routeCard()->height(), panel->modeCard()->height());
        QCOMPARE(panel->serverCard()->y(), panel->modeCard()->y());
        // Searching the joined text for the stem "правил" also catches "правило" and "правила", so
        // no form of the rule count may show at three columns.
        QVERIFY(!chipTexts(panel->routeCard()->badges()).join(QLatin1Char('|')).contains(QStringLiteral("правил")));
        f.grab(QStringLiteral("launch_settings_720.png"));

        panel = f.place(719);
        QCOMPARE(panel->columns(), 2);
        QCOMPARE(panel->serverCard()->y(), panel->routeCard()->y());
        QVERIFY(panel->modeCard()->y() > panel->serverCard()->y());
        // The same left edge as the server card shows that the mode card wrapped into the first
        // column.
        QCOMPARE(panel->modeCard()->x(), panel->serverCard()->x());
        for (LaunchSettingCard *card : {panel->serverCard(), panel->routeCard(), panel->modeCard()})
            QCOMPARE(card->height(), card->heightForWidth(card->width()));
        const int rules = f.state()._activeRouteRuleCount();
        // Makes sure there are rules to count, so that the chip check below is about a real
        // number.
        QVERIFY(rules > 0);
        // This looks for a whole chip, not a part of one: with 25 rules there must be a chip
        // reading exactly "25 правил".
        QVERIFY(chipTexts(panel->routeCard()->badges()).contains(QStringLiteral("%1 правил").arg(rules)));
        f.grab(QStringLiteral("launch_settings_719.png"));
    }

    // The compact tiles at each density; the route tile has its key.
    void compactDensities_data()
    {
        // The density travels through the table as an int and is cast back to the enum in the
        // test.
        QTest::addColumn<int>("density");
        QTest::addColumn<QString>("shot");
        QTest::newRow("regular") << int(CompactHomeDensity::regular) << "launch_settings_compact_regular.png";
        QTest::newRow("short") << int(CompactHomeDensity::short_) << "launch_settings_compact_short.png";
        QTest::newRow("tight") << int(CompactHomeDensity::tight) << "launch_settings_compact_tight.png";
    }
    void compactDensities()
    {
        QFETCH(int, density);
        QFETCH(QString, shot);
        PanelHome f;
        QVERIFY(f.show());
        LaunchSettingsPanel *panel = f.place(420, true, CompactHomeDensity(density));
        QCOMPARE(panel->findChild<LaunchSettingCard *>(QStringLiteral("launch-setting-route")), panel->routeCard());
        QCOMPARE(panel->routeCard()->label(), QStringLiteral("Маршрут"));
        QCOMPARE(panel->modeCard()->label(), QStringLiteral("Режим"));
        // With this home the chip names the mode; in administratorAction(), without the rights,
        // the same chip reads "С правами".
        QCOMPARE(panel->modeCard()->chip().text, QStringLiteral("APP"));
        f.grab(shot);
    }

    // The automatic entry: pending, then confirmed on a Dutch server.
    void automaticServerTexts()
    {
        PanelHome f;
        QStringList links = json::stringList(f.home.profile["subscription"]["app_connection_links"]);
        // The link goes into the profile before show(), so the first load already includes it.
        // With it the counts below come to 3 entries in 3 countries.
        links << vpn_test::reality(QStringLiteral("127.0.0.9"), 443, QStringLiteral("Нидерланды"));
        f.home.profile["subscription"]["app_connection_links"] = json::fromStringList(links);
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        LaunchSettingsPanel *wide = f.place(760);
        QCOMPARE(wide->serverCard()->title(), QStringLiteral("Авто · подбираем"));
        // Counts in the forms Russian gives them.
        QCOMPARE(state._autoEligibleServers().size(), 3);
        QCOMPARE(state._countryCount(), 3);
        QCOMPARE(wide->serverCard()->caption(), QStringLiteral("Проверяет 3 входа в 3 странах"));
        QVERIFY2(chipTexts(wide->serverCard()->badges()).contains(QStringLiteral("3 входа")),
                 qPrintable(chipTexts(wide->serverCard()->badges()).join(u'|')));
        QCOMPARE(wide->serverCard()->badges().first().text, QStringLiteral("авто"));

        const std::optional<VpnServer> dutch = dutchEntry();
        QVERIFY(dutch);
        VpnActiveEndpoint endpoint;
        endpoint.tag = QStringLiteral("proxy");
        // The endpoint is written as "host:port", so a catalogue entry with host "h" and port 443
        // gives "h:443". Using a catalogue entry lets the screen trace the address back to a
        // country.
        endpoint.activeEndpoint = *dutch->host + QLatin1Char(':') + QString::number(*dutch->port);
        endpoint.observedAt = QDateTime::currentDateTime();
        decideAutomaticOnCatalog(state);
        // The endpoint is handed to the state directly, without a connection being made. The panel
        // already on show has to pick it up, hence the wait on its title.
        state._syncActiveEndpoint(endpoint);
        QTRY_COMPARE(wide->serverCard()->title(), QStringLiteral("Авто → Нидерланды"));
        QCOMPARE(wide->serverCard()->badges().first().text, QStringLiteral("авто"));

        // This deletes the wide panel. The compact one is built after the change, so its texts are
        // right at once and need no wait.
        LaunchSettingsPanel *compact = f.place(420, true);
        QCOMPARE(compact->serverCard()->title(), QStringLiteral("Авто → Нидерланды"));
        QCOMPARE(compact->serverCard()->caption(),
                 QStringLiteral("Сейчас: 🇳🇱 Нидерланды · ") + dutch->protocolLabel());
    }

    // Without the rights: the compact mode chip asks for them ("С правами",
    // then "Открываем..."); the wide card ends with the inline action, off and
    // spinning while the relaunch runs.
    void administratorAction()
    {
        PanelHome f(false);
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        // Compared with an optional that holds false, so an answer that is still missing would not
        // pass for "no rights".
        QTRY_COMPARE(state._isRunningAsAdministrator, std::optional<bool>(false));
        LaunchSettingsPanel *compact = f.place(420, true);
        QCOMPARE(compact->modeCard()->chip().text, QStringLiteral("С правами"));
        // The relaunch is only imitated: the flag is set by hand through _setState, and the panel
        // already on show is expected to follow.
        state._setState([&state] { state._elevationInProgress = true; });
        QTRY_COMPARE(compact->modeCard()->chip().text, QStringLiteral("Открываем..."));

        // Built while the flag is still set, so the button starts out disabled and has to come
        // back when the flag is cleared.
        LaunchSettingsPanel *wide = f.place(760);
        auto *admin = wide->findChild<QPushButton *>(QStringLiteral("launch-setting-admin"));
        QVERIFY(admin && admin->isVisible());
        QVERIFY(!admin->isEnabled());
        // Trimmed, so padding around the busy text does not matter; the idle text further down is
        // compared exactly.
        QCOMPARE(admin->text().trimmed(), QStringLiteral("Открываем..."));
        QCOMPARE(chipTexts(wide->modeCard()->badges()), (QStringList{"APP", "системный прокси"}));
        state._setState([&state] { state._elevationInProgress = false; });
        QTRY_VERIFY(admin->isEnabled());
        QCOMPARE(admin->text(), QStringLiteral("Открыть с правами"));
    }

    // "work_ru" active: it comes first, marked, then the others in their order.
    // A tap on the chosen preset closes the sheet and hands it on; another
    // preset becomes the active one.
    void presetsSheet()
    {
        PanelHome f;
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        awaitValue(RoutingService::setActivePreset(builtInPreset(QStringLiteral("work_ru"))));
        // The preset is set on the service, and the screen's own copy follows it. The sheet is
        // opened only once that copy is up to date.
        QTRY_COMPARE(state._activePreset.id, QStringLiteral("work_ru"));
        f.home.window->resize(900, 760);
        state._openRoutingPresetsSheet();
        // A QPointer becomes null when its object is deleted. The checks for a closed sheet rely
        // on this, so a sheet that was merely hidden would not pass.
        QPointer<BottomSheet> sheet = f.home.window->findChild<BottomSheet *>(QStringLiteral("routing-presets-sheet"));
        QVERIFY(sheet);
        QStringList order;
        // The children come in the order they were added, which stands for the order of the rows.
        // Cutting the prefix turns "routing-preset-gaming" into "gaming".
        for (SheetOptionButton *row : sheet->findChildren<SheetOptionButton *>())
            order << row->objectName().mid(qstrlen("routing-preset-"));
        // The comparison is for the whole list, so an extra row fails too: stable_split_v1 and
        // white_list have texts in the tables above but no row here.
        QCOMPARE(order, (QStringList{"work_ru", "mobile_rescue", "smart_ru", "gaming_proxy", "gaming", "round_robin",
                                     "full"}));
        auto *chosen = sheet->findChild<SheetOptionButton *>(QStringLiteral("routing-preset-work_ru"));
        QVERIFY(chosen->isSelected() && chosen->isChecked());
        QVERIFY(chosen->findChild<QLabel *>(QStringLiteral("homeServerBadge")));
        QVERIFY(!sheet->findChild<SheetOptionButton *>(QStringLiteral("routing-preset-full"))
                     ->findChild<QLabel *>(QStringLiteral("homeServerBadge")));
        // The sheet moves while it opens; waiting for it to rest puts it in its final place for
        // the picture.
        QTRY_VERIFY(sheetAtRest(sheet));
        sheet->panel()->grab().save(launchShotPath(QStringLiteral("presets_sheet.png")));

        QTest::mouseClick(chosen, Qt::LeftButton);
        QTRY_VERIFY(!sheet);
        QCOMPARE(state._activePreset.id, QStringLiteral("work_ru"));

        state._openRoutingPresetsSheet();
        sheet = f.home.window->findChild<BottomSheet *>(QStringLiteral("routing-presets-sheet"));
        QVERIFY(sheet);
        QTest::mouseClick(sheet->findChild<SheetOptionButton *>(QStringLiteral("routing-preset-gaming")), Qt::LeftButton);
        QTRY_VERIFY(!sheet);
        // The sheet may be gone before the new preset has reached the state, so this gets a wait
        // of its own.
        QTRY_COMPARE(state._activePreset.id, QStringLiteral("gaming"));
    }

    // The mode in force: the sheet closes, nothing else happens; another mode is taken.
    void modeSheet()
    {
        PanelHome f;
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        QTRY_COMPARE(state._connectionMode, ConnectionMode::proxy);
        f.home.window->resize(900, 760);
        state._openConnectionModeSheet();
        QPointer<BottomSheet> sheet = f.home.window->findChild<BottomSheet *>(QStringLiteral("connection-mode-sheet"));
        QVERIFY(sheet);
        QVERIFY(!sheet->findChild<QToolButton *>());
        QStringList rows;
        // A star marks the selected row, so the one comparison below checks the names, their order
        // and that only the proxy row is selected.
        for (SheetOptionButton *row : sheet->findChildren<SheetOptionButton *>())
            rows << row->objectName() + (row->isSelected() ? QStringLiteral("*") : QString());
        QCOMPARE(rows, (QStringList{"connection-mode-tun", "connection-mode-systemProxy", "connection-mode-proxy*"}));
        QTRY_VERIFY(sheetAtRest(sheet));
        sheet->panel()->grab().save(launchShotPath(QStringLiteral("mode_sheet.png")));

        // Installed just before the tap, so nothing from opening the sheet the first time is
        // recorded.
        const auto haptics = FakeHaptics::install();
        // The preferences file is kept byte for byte; finding it unchanged after the tap shows
        // that choosing the current mode saved nothing.
        const QByteArray prefs = f.home.bench.home.readFile(f.home.bench.home.prefsFile());
        QTest::mouseClick(sheet->findChild<SheetOptionButton *>(QStringLiteral("connection-mode-proxy")), Qt::LeftButton);
        // The tap is handled within the click; the sheet closes after it.
        QTRY_VERIFY(!sheet);
        QVERIFY(haptics->performed.isEmpty());
        QCOMPARE(f.home.bench.home.readFile(f.home.bench.home.prefsFile()), prefs);
        QCOMPARE(state._connectionMode, ConnectionMode::proxy);

        state._openConnectionModeSheet();
        sheet = f.home.window->findChild<BottomSheet *>(QStringLiteral("connection-mode-sheet"));
        QTest::mouseClick(sheet->findChild<SheetOptionButton *>(QStringLiteral("connection-mode-systemProxy")),
                          Qt::LeftButton);
        QTRY_VERIFY(!sheet);
        QTRY_COMPARE(RoutingService::activeModeNotifier().value(), ConnectionMode::systemProxy);
        // The tap on the current mode recorded nothing, so both clicks come from reopening the
        // sheet and choosing the other mode.
        QCOMPARE(haptics->count(HapticFeedback::selectionClick), 2);
    }

    // Without a tunnel driver the VPN row says why it is unavailable and takes
    // no tap (and shows no chevron); with one it is an ordinary row.
    void tunRowFollowsDriver_data()
    {
        QTest::addColumn<bool>("driver");
        QTest::newRow("no driver") << false;
        QTest::newRow("driver") << true;
    }
    void tunRowFollowsDriver()
    {
        QFETCH(bool, driver);
        // Set before the home is built, so the screen sees the chosen driver state from its start.
        VpnServiceWindows::setTunSupportedForTesting(driver);
        // A failed check returns from the test at once, and cleanup() does not touch this
        // override, so a scope guard takes it back. Being declared before the home, it runs after
        // the home is gone.
        const auto driverBack = qScopeGuard([] { VpnServiceWindows::setTunSupportedForTesting(std::nullopt); });
        PanelHome f;
        QVERIFY(f.show());
        VpnScreenState &state = f.state();
        QTRY_COMPARE(state._connectionMode, ConnectionMode::proxy);
        state._openConnectionModeSheet();
        QPointer<BottomSheet> sheet = f.home.window->findChild<BottomSheet *>(QStringLiteral("connection-mode-sheet"));
        QVERIFY(sheet);
        auto *tun = sheet->findChild<SheetOptionButton *>(QStringLiteral("connection-mode-tun"));
        QVERIFY(tun);
        QCOMPARE(tun->isEnabled(), driver);
        // Faded by its colours, not by a graphics effect: one in the sheet left
        // the home screen's status card undrawn once the sheet closed.
        for (QWidget *part : sheet->findChildren<QWidget *>())
            QVERIFY2(!part->graphicsEffect(), qPrintable(part->objectName()));
        QStringList texts;
        for (const QLabel *label : tun->findChildren<QLabel *>())
            texts << label->text();
        const QString reason = QStringLiteral("Недоступно: на этом компьютере нет драйвера VPN-режима.");
        // The reason must be there exactly when the driver is not. The next check asks the same of
        // the accessible name, so a screen reader gets the reason as well.
        QCOMPARE(texts.contains(reason), !driver);
        QCOMPARE(tun->accessibleName().endsWith(reason), !driver);
        // A chevron promises a tap: the row that takes none has no end mark.
        QCOMPARE(bool(tun->findChild<QLabel *>(QStringLiteral("sheet-option-chevron_right"))), driver);
        // The mode in force is proxy, so the VPN row carries no check mark with or without the
        // driver.
        QVERIFY(!tun->findChild<QLabel *>(QStringLiteral("sheet-option-check_circle")));
        if (!driver) {
            QTRY_VERIFY(sheetAtRest(sheet));
            sheet->panel()->grab().save(launchShotPath(QStringLiteral("mode_sheet_no_tun.png")));
        }
        // Both rows get the same click; a disabled widget does not act on it.
        QTest::mouseClick(tun, Qt::LeftButton);
        if (driver) {
            QTRY_COMPARE(RoutingService::activeModeNotifier().value(), ConnectionMode::tun);
            // The rest is for the row without a driver. The guard and the fixture still clean up
            // on this return.
            return;
        }
        // The disabled row does nothing, and neither does the change itself.
        QVERIFY(sheet);
        // Asks the state directly, past the disabled row, so the refusal is shown to hold without
        // the sheet too.
        awaitValue(state._changeConnectionMode(ConnectionMode::tun));
        QCOMPARE(state._connectionMode, ConnectionMode::proxy);
        // The service is checked as well as the state, since a mode taken by only one of them
        // would leave the two apart.
        QCOMPARE(RoutingService::activeModeNotifier().value(), ConnectionMode::proxy);
    }
};

// The Q_OBJECT class is defined in a .cpp, so the .moc include below has to stay after the class.
VELINOR_TEST(TstLaunchSettings)
#include "tst_launch_settings.moc"
