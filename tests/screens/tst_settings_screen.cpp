/*
 * Drives a real SettingsScreen and checks that its mode and preset tiles agree with
 * PreferenceStore and RoutingService. Each test creates a TestHome first, and stored choices or an
 * entitlement are put in place before the screen is constructed, so that loading finds them.
 * Clicks go to the tiles, and the outcome is read back from the screen, the stored keys and the
 * tiles' selected state. Changes made directly through RoutingService show what an open screen
 * follows: a new preset is picked up, a new mode is not.
 */
#include "app/routes.h"
#include "core/router.h"
#include "core/theme.h"
#include "platform/preference_store.h"
#include "screens/settings/settings_screen.h"
#include "services/critical_state_service.h"
#include "services/routing_service.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"
#include "support/widget_checks.h"

#include <QDir>
#include <QLabel>
#include <QTest>

namespace {
std::optional<QString> stored(const char *key) { return PreferenceStore::instance().getString(QString::fromLatin1(key)); }
void store(const char *key, const QString &value) { PreferenceStore::instance().setString(QString::fromLatin1(key), value); }

// Ids in child order, so callers can check the order of the tiles too. The prefix "presetTile_" is
// 11 characters long, which is why mid(11) turns "presetTile_gaming" into "gaming". isVisible() is
// false until the screen is shown, so calling this earlier gives an empty list.
QStringList presetTileIds(const SettingsScreen &screen)
{
    QStringList ids;
    for (SettingsTile *tile : screen.findChildren<SettingsTile *>()) {
        if (tile->isVisible() && tile->objectName().startsWith(QLatin1String("presetTile_")))
            ids << tile->objectName().mid(11);
    }
    return ids;
}

// Covers mode tiles as well as preset tiles, so a settled screen gives two names, the mode first.
QStringList selectedTiles(const SettingsScreen &screen)
{
    QStringList names;
    for (SettingsTile *tile : screen.findChildren<SettingsTile *>()) {
        if (tile->isVisible() && tile->isSelected())
            names << tile->objectName();
    }
    return names;
}

// An unknown id gives smartRu() instead of failing, so a mistyped id shows up only in the caller's
// later comparison.
RoutingPreset builtIn(const QString &id)
{
    for (const RoutingPreset &p : RoutingPreset::builtIn()) {
        if (p.id == id)
            return p;
    }
    return RoutingPreset::smartRu();
}
} // namespace

class TstSettingsScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:

    void routeShowsTheScreen()
    {
        TestHome home;
        const RouteDefinition *route = appRouter().findRoute(QStringLiteral("/settings"));
        QVERIFY(route);
        // build() hands back a raw pointer; the unique_ptr deletes the page when the test ends,
        // including after a failed check.
        std::unique_ptr<QWidget> page(route->build({}));
        QVERIFY(qobject_cast<SettingsScreen *>(page.get()));
        QCOMPARE(page->objectName(), QStringLiteral("settingsScreen"));
    }

    void loadsStoredChoices()
    {
        TestHome home;
        store(RoutingService::kActiveModeKey, QStringLiteral("systemProxy"));
        store(RoutingService::kActivePresetKey, QStringLiteral("gaming"));
        SettingsScreen screen;
        screen.resize(480, 900);
        screen.show();
        // The stored choices may arrive after show(), so this polls. Once the mode has loaded, the
        // preset is compared without waiting.
        QTRY_COMPARE(screen.mode(), ConnectionMode::systemProxy);
        QCOMPARE(screen.preset().id, QStringLiteral("gaming"));
        QCOMPARE(selectedTiles(screen),
                 (QStringList{QStringLiteral("modeTile_systemProxy"), QStringLiteral("presetTile_gaming")}));
        // Without a stable-split preset exactly the seven built-ins, in order.
        QStringList builtInIds;
        for (const RoutingPreset &p : RoutingPreset::builtIn())
            builtInIds << p.id;
        QCOMPARE(presetTileIds(screen), builtInIds);
        QVERIFY(screen.modeTile(ConnectionMode::systemProxy)->findChild<QLabel *>(QStringLiteral("tileCheck"))->isVisible());
        QVERIFY(!screen.modeTile(ConnectionMode::tun)->findChild<QLabel *>(QStringLiteral("tileCheck"))->isVisible());
    }

    void tapOnSelectedModeWritesAgain()
    {
        TestHome home;
        store(RoutingService::kActiveModeKey, QStringLiteral("systemProxy"));
        SettingsScreen screen;
        screen.show();
        QTRY_COMPARE(screen.mode(), ConnectionMode::systemProxy);
        // The stored text is "systemProxy" before and after the click, so it cannot prove a write.
        // The snapshot counter can, and it is read after loading has finished so that the click is
        // what raises it.
        const int before = CriticalStateService::snapshotCountForTesting();
        QTest::mouseClick(screen.modeTile(ConnectionMode::systemProxy), Qt::LeftButton);
        QTRY_VERIFY(CriticalStateService::snapshotCountForTesting() > before);
        QCOMPARE(stored(RoutingService::kActiveModeKey), QStringLiteral("systemProxy"));
        QVERIFY(screen.modeTile(ConnectionMode::systemProxy)->isSelected());

        // A tap on a different mode has to reach the screen, the stored key, the notifier and both
        // tiles.
        QTest::mouseClick(screen.modeTile(ConnectionMode::proxy), Qt::LeftButton);
        QTRY_COMPARE(screen.mode(), ConnectionMode::proxy);
        QCOMPARE(stored(RoutingService::kActiveModeKey), QStringLiteral("proxy"));
        QCOMPARE(RoutingService::activeModeNotifier().value(), ConnectionMode::proxy);
        QVERIFY(screen.modeTile(ConnectionMode::proxy)->isSelected());
        QVERIFY(!screen.modeTile(ConnectionMode::systemProxy)->isSelected());
    }

    void tapOnPresetStoresIt()
    {
        TestHome home;
        SettingsScreen screen;
        screen.show();
        QTest::mouseClick(screen.presetTile(QStringLiteral("full")), Qt::LeftButton);
        QTRY_COMPARE(screen.preset().id, QStringLiteral("full"));
        QCOMPARE(stored(RoutingService::kActivePresetKey), QStringLiteral("full"));
        QVERIFY(screen.presetTile(QStringLiteral("full"))->isSelected());
        // smart_ru is the preset selected when nothing is stored, so its tile must lose the
        // selection.
        QVERIFY(!screen.presetTile(QStringLiteral("smart_ru"))->isSelected());
    }

    void followsPresetButNotModeChangedElsewhere()
    {
        TestHome home;
        SettingsScreen screen;
        screen.show();
        QTRY_COMPARE(screen.preset().id, QStringLiteral("smart_ru"));
        awaitValue(RoutingService::setActivePreset(builtIn(QStringLiteral("work_ru"))));
        // Compared without polling: the screen must have followed the preset by the time
        // awaitValue returns.
        QCOMPARE(screen.preset().id, QStringLiteral("work_ru"));
        QVERIFY(screen.presetTile(QStringLiteral("work_ru"))->isSelected());

        awaitValue(RoutingService::setActiveMode(ConnectionMode::proxy));
        // Delivers anything still queued, so a late mode update would be noticed. The screen must
        // stay on tun, its mode when nothing is stored.
        QCoreApplication::processEvents();
        QCOMPARE(screen.mode(), ConnectionMode::tun);
        QVERIFY(screen.modeTile(ConnectionMode::tun)->isSelected());
    }

    void stableSplitPresetListedFirst()
    {
        TestHome home;
        SubscriptionModel s;
        s.advancedProfileEnabled = true;
        s.advancedProfileSchemaVersion = 1;
        s.advancedProfilePolicy = QStringLiteral("stable_split_v1");
        s.advancedProfileLink = QStringLiteral("https://h.example/adv/t");
        s.advancedProfileDirectDomains = {QStringLiteral("yandex.ru")};
        awaitValue(RoutingService::updateStableSplitEntitlement(s));
        SettingsScreen screen;
        screen.show();
        const QStringList ids = presetTileIds(screen);
        // The seven built-ins plus the stable-split preset.
        QCOMPARE(ids.size(), 8);
        QCOMPARE(ids.first(), QStringLiteral("stable_split_v1"));
    }

    void screenDisposedWhileWriting()
    {
        TestHome home;
        auto *screen = new SettingsScreen;
        screen->show();
        QTest::mouseClick(screen->presetTile(QStringLiteral("gaming")), Qt::LeftButton);
        // Deleted straight after the click, without waiting for the preset to be stored.
        delete screen;
        // A later store change reaches no listener of the gone screen.
        awaitValue(RoutingService::setActivePreset(builtIn(QStringLiteral("full"))));
        QCOMPARE(stored(RoutingService::kActivePresetKey), QStringLiteral("full"));
    }

    void screenshot()
    {
        TestHome home;
        store(RoutingService::kActiveModeKey, QStringLiteral("systemProxy"));
        SettingsScreen screen;
        screen.resize(480, 1180);
        screen.show();
        QTRY_COMPARE(screen.mode(), ConnectionMode::systemProxy);
        // An empty list means no part was reported as lying outside the screen at this size.
        QCOMPARE(partsOutside(&screen), QStringList());
        const QStringList selected = selectedTiles(screen);
        QCOMPARE(selected.size(), 2); // the mode and the routing preset
        QCOMPARE(selected.first(), QStringLiteral("modeTile_systemProxy"));
        const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
        QDir().mkpath(dir);
        QVERIFY(screen.grab().save(dir + QStringLiteral("/settings_screen.png")));
    }
};

// The class has Q_OBJECT and is defined in a .cpp file, so its moc output must be included after
// it.
VELINOR_TEST(TstSettingsScreen)
#include "tst_settings_screen.moc"
