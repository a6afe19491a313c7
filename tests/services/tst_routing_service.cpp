/*
 * Checks how RoutingService stores, restores and announces the connection mode, the active preset,
 * the custom rules and the saved rule sets. Tests that touch storage build a TestHome first, seed
 * PreferenceStore directly or through the service, and run its coroutines to the end with
 * QCoro::waitFor. They compare the text left in storage, the value published by a notifier and the
 * growth of the snapshot count. The stable split tests also depend on order, because a stored
 * choice is treated differently before and after a subscription has been processed.
 */
#include "core/app_paths.h"
#include "platform/preference_store.h"
#include "services/critical_state_service.h"
#include "services/routing_service.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>
#include <qcoro/qcorotask.h>

namespace {
PreferenceStore &prefs() { return PreferenceStore::instance(); }
std::optional<QString> stored(const char *key) { return prefs().getString(QString::fromLatin1(key)); }
// A running total, so tests take a reading just before the call under test and compare the
// difference, which leaves out snapshots caused by their own setup.
int snapshots() { return CriticalStateService::snapshotCountForTesting(); }

// Builds a subscription that grants the stable split; entitlement() then spoils one field at a
// time. The domains are untidy: " .Yandex.ru " has to come out as "yandex.ru", while "a b" and
// "x/y" hold a blank and a slash and are not usable.
SubscriptionModel stableSplitSubscription()
{
    SubscriptionModel s;
    s.advancedProfileEnabled = true;
    s.advancedProfileSchemaVersion = 1;
    s.advancedProfilePolicy = QStringLiteral("stable_split_v1");
    s.advancedProfileLink = QStringLiteral("https://h.example/adv/t");
    s.advancedProfileDirectDomains = {QStringLiteral(" .Yandex.ru "), QStringLiteral("a b"), QStringLiteral("x/y")};
    return s;
}

// The matchers are the only part that varies. Schema 1 with the outbound "proxy" is accepted by
// the service, and variant 8 of entitlement() shows that the outbound "Direct" is not.
AdvancedRoutingPolicy supportedPolicy(const QList<AdvancedRoutingDomainMatcher> &matchers)
{
    AdvancedRoutingPolicy p;
    p.schemaVersion = 1;
    p.id = QStringLiteral("next_split_v2");
    p.defaultOutbound = QStringLiteral("proxy");
    p.directDomains = matchers;
    return p;
}

// The minutes set the age: they are added to midnight of 1 January 2025, so a larger number means
// a newer set. The single rule matters, because a set without rules is dropped on loading.
SavedRoutingRuleSet ruleSet(const QString &id, const QString &name, int minutes)
{
    SavedRoutingRuleSet set;
    set.id = id;
    set.name = name;
    set.rules = {CustomRoutingRule(QStringLiteral("example.com"), CustomRoutingType::direct, CustomRoutingTarget::domain)};
    set.createdAt = QDateTime(QDate(2025, 1, 1), QTime(0, 0)).addSecs(minutes * 60);
    return set;
}

QStringList ids(const QList<SavedRoutingRuleSet> &sets)
{
    QStringList out;
    for (const auto &s : sets)
        out << s.id;
    return out;
}

// QCoro's waitFor never returns for a task that throws, so the failure is
// caught inside a coroutine of our own.
QCoro::Task<bool> failsWithRuntimeError(QCoro::Task<> task)
{
    try {
        // A Task can only be moved, and awaiting it rethrows its exception here, inside the try.
        // Only std::runtime_error counts as the expected failure; another type would leave this
        // coroutine too and bring back the endless wait.
        co_await std::move(task);
    } catch (const std::runtime_error &) {
        co_return true;
    }
    co_return false;
}

QStringList presetIds(const QList<RoutingPreset> &presets)
{
    QStringList out;
    for (const auto &p : presets)
        out << p.id;
    return out;
}
} // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus _data. There is no
// init() here: a test that needs storage declares its TestHome first, so the home is destroyed
// after the handlers and lists declared below it.
class TstRoutingService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Reading the mode is not free of side effects: with nothing stored, the read itself writes
    // "tun" and takes one snapshot.
    void firstModeReadStoresTun()
    {
        TestHome home;
        QVERIFY(!QFile::exists(CriticalStateService::snapshotPath()));
        int notified = 0;
        auto handler = RoutingService::activeModeNotifier().onValueChanged([&notified] { ++notified; });
        const int before = snapshots();

        QCOMPARE(QCoro::waitFor(RoutingService::getActiveMode()), ConnectionMode::tun);
        QCOMPARE(stored("active_connection_mode"), QStringLiteral("tun"));
        QCOMPARE(snapshots(), before + 1);
        const auto snapshot = CriticalStateService::_readSnapshotFile(CriticalStateService::snapshotPath());
        QVERIFY(snapshot);
        QCOMPARE((*snapshot)["values"]["active_connection_mode"], Json("tun"));
        QCOMPARE(notified, 0); // tun was already the value

        QCOMPARE(QCoro::waitFor(RoutingService::getActiveMode(false)), ConnectionMode::tun);
        QCOMPARE(snapshots(), before + 1);
    }

    void storedModes_data()
    {
        QTest::addColumn<QString>("json"); // the stored value as JSON
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("rewritten");
        QTest::newRow("proxy") << "\"proxy\"" << int(ConnectionMode::proxy) << false;
        QTest::newRow("systemProxy") << "\"systemProxy\"" << int(ConnectionMode::systemProxy) << false;
        QTest::newRow("capitals") << "\"TUN\"" << int(ConnectionMode::tun) << true;
        // Blanks around a known name are not trimmed: " proxy " becomes tun, not proxy.
        QTest::newRow("blanks") << "\" proxy \"" << int(ConnectionMode::tun) << true;
        QTest::newRow("unknown") << "\"wireguard\"" << int(ConnectionMode::tun) << true;
        QTest::newRow("empty") << "\"\"" << int(ConnectionMode::tun) << true;
        // The column holds JSON source rather than plain text so that a row like this can store a
        // boolean.
        QTest::newRow("not a text") << "true" << int(ConnectionMode::tun) << true;
    }
    void storedModes()
    {
        TestHome home;
        QFETCH(QString, json);
        QFETCH(int, mode);
        QFETCH(bool, rewritten);
        prefs().setValue(QStringLiteral("active_connection_mode"), *json::parse(json.toUtf8()));
        prefs().setString(QStringLiteral("close_preference"), QStringLiteral("tray"));
        prefs().setString(QStringLiteral("custom_routing_rules"), QStringLiteral("[]"));
        const int before = snapshots();

        QCOMPARE(int(QCoro::waitFor(RoutingService::getActiveMode())), mode);
        QCOMPARE(int(RoutingService::activeModeNotifier().value()), mode);
        QCOMPARE(snapshots(), before + (rewritten ? 1 : 0));
        if (rewritten)
            QCOMPARE(stored("active_connection_mode"), QStringLiteral("tun"));
        // The user's other settings are untouched.
        QCOMPARE(stored("close_preference"), QStringLiteral("tray"));
        QCOMPARE(stored("custom_routing_rules"), QStringLiteral("[]"));
    }

    // Three calls give two notifications: repeating the current mode is silent, and the false
    // passed with proxy prevents neither the storing nor the notice.
    void setModeNotifies()
    {
        TestHome home;
        QList<ConnectionMode> seen;
        auto handler = RoutingService::activeModeNotifier().onValueChanged(
            [&seen] { seen << RoutingService::activeModeNotifier().value(); });
        QCoro::waitFor(RoutingService::setActiveMode(ConnectionMode::systemProxy));
        QCoro::waitFor(RoutingService::setActiveMode(ConnectionMode::systemProxy));
        QCoro::waitFor(RoutingService::setActiveMode(ConnectionMode::proxy, false));
        QCOMPARE(seen, (QList<ConnectionMode>{ConnectionMode::systemProxy, ConnectionMode::proxy}));
        QCOMPARE(stored("active_connection_mode"), QStringLiteral("proxy"));
        QCOMPARE(RoutingService::coerceConnectionMode(ConnectionMode::proxy, false), ConnectionMode::proxy);
        QCOMPARE(RoutingService::connectionModeTitle(ConnectionMode::systemProxy), QStringLiteral("Windows"));
    }

    // Guards the order of work in the setters: the write comes first and the notifier changes only
    // once it succeeded. Publishing first would show a mode, preset or rules version that storage
    // does not have.
    void failedWriteKeepsObservableValues()
    {
        TestHome home;
        // A file where the support folder should be: the preference file cannot be written.
        QDir().mkpath(QFileInfo(home.supportDir()).absolutePath());
        QFile blocker(home.supportDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QVERIFY(QCoro::waitFor(failsWithRuntimeError(RoutingService::setActiveMode(ConnectionMode::proxy))));
        QCOMPARE(RoutingService::activeModeNotifier().value(), ConnectionMode::tun);
        QVERIFY(QCoro::waitFor(failsWithRuntimeError(RoutingService::saveRules({}))));
        QCOMPARE(RoutingService::customRulesVersionNotifier().value(), 0);
        QVERIFY(QCoro::waitFor(failsWithRuntimeError(RoutingService::setActivePreset(RoutingPreset::builtIn().last()))));
        QCOMPARE(RoutingService::activePresetNotifier().value().id, QStringLiteral("smart_ru"));
    }

    // Separates the preset the service uses from the text it leaves behind. An id can resolve to
    // smart_ru and still stay in storage, so the choice is not lost by a mere read.
    void storedPresets_data()
    {
        QTest::addColumn<QString>("storedId"); // "<none>" for no value
        QTest::addColumn<QString>("resolved");
        QTest::addColumn<QString>("after");
        QTest::newRow("gaming") << "gaming" << "gaming" << "gaming";
        // The one id here that is replaced in storage: it becomes smart_ru for good and costs one
        // snapshot.
        QTest::newRow("white list") << "white_list" << "smart_ru" << "smart_ru";
        QTest::newRow("unknown stays") << "retired_preset" << "smart_ru" << "retired_preset";
        QTest::newRow("none") << "<none>" << "smart_ru" << "<none>";
        // No subscription has been processed yet, so the service cannot tell whether the choice is
        // still granted and leaves it stored. Compare staleStableSplitAfterProfile.
        QTest::newRow("stable split before the profile") << "stable_split_v1" << "smart_ru" << "stable_split_v1";
    }
    void storedPresets()
    {
        TestHome home;
        QFETCH(QString, storedId);
        QFETCH(QString, resolved);
        QFETCH(QString, after);
        if (storedId != QLatin1String("<none>"))
            prefs().setString(QStringLiteral("active_routing_preset"), storedId);
        const int before = snapshots();
        const RoutingPreset preset = QCoro::waitFor(RoutingService::getActivePreset());
        QCOMPARE(preset.id, resolved);
        QCOMPARE(RoutingService::activePresetNotifier().value().id, resolved);
        QCOMPARE(stored("active_routing_preset").value_or(QStringLiteral("<none>")), after);
        QCOMPARE(snapshots(), before + (after != storedId ? 1 : 0));
    }

    // Follows a stored stable split through its stages: smart_ru stands in while the entitlement
    // is unknown, the stored choice comes back once a subscription grants it, and losing the
    // subscription replaces it for good.
    void stableSplitLifecycle()
    {
        TestHome home;
        prefs().setString(QStringLiteral("active_routing_preset"), QStringLiteral("stable_split_v1"));
        QCOMPARE(QCoro::waitFor(RoutingService::getActivePreset()).id, QStringLiteral("smart_ru"));

        QList<RoutingPreset> published;
        auto handler = RoutingService::activePresetNotifier().onValueChanged(
            [&published] { published << RoutingService::activePresetNotifier().value(); });

        int before = snapshots();
        QCoro::waitFor(RoutingService::updateStableSplitEntitlement(stableSplitSubscription()));
        QCOMPARE(snapshots(), before); // the stored choice is granted again: nothing written
        QCOMPARE(stored("active_routing_preset"), QStringLiteral("stable_split_v1"));
        QCOMPARE(published.size(), 1);
        QCOMPARE(published.last().id, QStringLiteral("stable_split_v1"));
        // The entry " .Yandex.ru " has lost its blanks, its leading dot and its capitals. Being
        // last also shows that "a b" and "x/y", which came after it, were left out.
        QCOMPARE(published.last().directDomains.last(), QStringLiteral("yandex.ru"));
        QCOMPARE(presetIds(RoutingService::selectablePresets()).first(), QStringLiteral("stable_split_v1"));
        QCOMPARE(RoutingService::selectablePresets().size(), 8);
        QCOMPARE(QCoro::waitFor(RoutingService::getActivePreset()).id, QStringLiteral("stable_split_v1"));

        // Each processed profile derives a new preset, so listeners hear of it.
        QCoro::waitFor(RoutingService::updateStableSplitEntitlement(stableSplitSubscription()));
        QCOMPARE(published.size(), 2);

        // Sign-out: back to smart_ru in storage and on screen, with one snapshot.
        before = snapshots();
        QCoro::waitFor(RoutingService::updateStableSplitEntitlement(std::nullopt));
        QCOMPARE(snapshots(), before + 1);
        QCOMPARE(stored("active_routing_preset"), QStringLiteral("smart_ru"));
        QCOMPARE(RoutingService::activePresetNotifier().value().id, QStringLiteral("smart_ru"));
        QVERIFY(RoutingService::activePresetNotifier().value() == RoutingPreset::smartRu());
        QCOMPARE(RoutingService::selectablePresets().size(), 7);
    }

    // The counterpart of the row "stable split before the profile": here a subscription was
    // processed and granted nothing, so the same stored id is out of date and the read rewrites
    // it.
    void staleStableSplitAfterProfile()
    {
        TestHome home;
        // A default subscription grants no stable split but still counts as processed. It comes
        // before the id is stored, so that the rewriting is left to the read.
        QCoro::waitFor(RoutingService::updateStableSplitEntitlement(SubscriptionModel()));
        prefs().setString(QStringLiteral("active_routing_preset"), QStringLiteral("stable_split_v1"));
        const int before = snapshots();
        QCOMPARE(QCoro::waitFor(RoutingService::getActivePreset()).id, QStringLiteral("smart_ru"));
        QCOMPARE(stored("active_routing_preset"), QStringLiteral("smart_ru"));
        QCOMPARE(snapshots(), before + 1);

        // Choosing the stable split without the entitlement stores smart_ru.
        QCoro::waitFor(RoutingService::setActivePreset(RoutingPreset::allKnown().first()));
        QCOMPARE(stored("active_routing_preset"), QStringLiteral("smart_ru"));
    }

    // Gaining the stable split must not take over from a preset the user chose: storage, the
    // published preset and the snapshot count all stay as they were, and only the selectable list
    // grows.
    void otherChoiceSurvivesEntitlement()
    {
        TestHome home;
        prefs().setString(QStringLiteral("active_routing_preset"), QStringLiteral("gaming"));
        const RoutingPreset gaming = QCoro::waitFor(RoutingService::getActivePreset());
        const int before = snapshots();
        QCoro::waitFor(RoutingService::updateStableSplitEntitlement(stableSplitSubscription()));
        QCOMPARE(snapshots(), before);
        QCOMPARE(stored("active_routing_preset"), QStringLiteral("gaming"));
        QVERIFY(RoutingService::activePresetNotifier().value() == gaming);
        QCOMPARE(presetIds(RoutingService::selectablePresets()),
                 (QStringList{"stable_split_v1", "mobile_rescue", "smart_ru", "gaming_proxy", "work_ru", "gaming",
                              "round_robin", "full"}));

        // Republishing the same built-in preset is silent.
        int notified = 0;
        auto handler = RoutingService::activePresetNotifier().onValueChanged([&notified] { ++notified; });
        QCoro::waitFor(RoutingService::setActivePreset(gaming));
        QCOMPARE(notified, 0);
        QCoro::waitFor(RoutingService::setActivePreset(RoutingService::selectablePresets().first()));
        QCOMPARE(notified, 1);
        QCOMPARE(stored("active_routing_preset"), QStringLiteral("stable_split_v1"));
    }

    // The variant number picks one change in the switch of entitlement(); row 0 falls to its
    // default branch and leaves the subscription as built.
    void entitlement_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QString>("expected"); // "none", "domains" or "policy"
        QTest::newRow("domain list") << 0 << "domains";
        QTest::newRow("blank link") << 1 << "none";
        QTest::newRow("not enabled") << 2 << "none";
        QTest::newRow("schema 0") << 3 << "none";
        QTest::newRow("other policy") << 4 << "none";
        QTest::newRow("nothing usable in the list") << 5 << "none";
        QTest::newRow("supported policy") << 6 << "policy";
        // A policy made up of geosite matchers alone is passed over for the subscription's own
        // domain list. The last row differs: suffix matchers select the policy even if none of
        // their values is usable.
        QTest::newRow("geosite-only policy falls back") << 7 << "domains";
        QTest::newRow("unsupported policy falls back") << 8 << "domains";
        QTest::newRow("policy whose suffixes are all unusable") << 9 << "policy";
    }
    void entitlement()
    {
        QFETCH(int, variant);
        QFETCH(QString, expected);
        SubscriptionModel s = stableSplitSubscription();
        const AdvancedRoutingDomainMatcher suffix{QStringLiteral("suffix"), QStringLiteral("vk.com")};
        const AdvancedRoutingDomainMatcher geosite{QStringLiteral("geosite"), QStringLiteral("category-ru")};
        switch (variant) {
        case 1: s.advancedProfileLink = QStringLiteral("   "); break;
        case 2: s.advancedProfileEnabled = false; break;
        case 3: s.advancedProfileSchemaVersion = 0; break;
        case 4: s.advancedProfilePolicy = QStringLiteral("stable_split_v2"); break;
        case 5: s.advancedProfileDirectDomains = {QStringLiteral(" "), QStringLiteral("a/b"), QStringLiteral(". .")}; break;
        case 6: s.advancedRoutingPolicy = supportedPolicy({suffix}); break;
        case 7: s.advancedRoutingPolicy = supportedPolicy({geosite}); break;
        case 8:
            s.advancedRoutingPolicy = supportedPolicy({suffix});
            s.advancedRoutingPolicy->defaultOutbound = QStringLiteral("Direct");
            break;
        case 9:
            s.advancedRoutingPolicy = supportedPolicy(
                {{QStringLiteral("suffix"), QStringLiteral("a b")}, {QStringLiteral("suffix"), QStringLiteral("x/y")}});
            break;
        default: break;
        }
        const auto preset = RoutingService::stableSplitPresetForSubscription(s);
        QString kind = QStringLiteral("none");
        // A preset made from a policy carries that policy's id, while one made from the domain
        // list leaves the field empty.
        if (preset)
            kind = preset->sourcePolicyId.isEmpty() ? QStringLiteral("domains") : QStringLiteral("policy");
        QCOMPARE(kind, expected);
        // The comparison above has returned on a mismatch, so the preset exists here. It has no
        // direct entries: the unusable suffixes are not replaced with the subscription's domain
        // list.
        if (variant == 9)
            QVERIFY(preset->directDomains.isEmpty() && preset->directProcesses.isEmpty());
        QVERIFY(!RoutingService::stableSplitPresetForSubscription(std::nullopt));
    }

    // The list is read as a whole or not at all: in the last two rows a valid "a.com" is lost with
    // the bad element beside it.
    void unreadableRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("not json") << "[{";
        QTest::newRow("object") << "{}";
        QTest::newRow("element not object") << "[{\"value\":\"a.com\"},1]";
        QTest::newRow("wrong type") << "[{\"value\":\"a.com\"},{\"value\":5}]";
    }
    void unreadableRules()
    {
        TestHome home;
        QFETCH(QString, text);
        prefs().setString(QStringLiteral("custom_routing_rules"), text);
        QVERIFY(QCoro::waitFor(RoutingService::loadRules()).isEmpty());
        // The next save replaces the unreadable value.
        QCoro::waitFor(RoutingService::saveRules(
            {CustomRoutingRule(QStringLiteral("b.com"), CustomRoutingType::block, CustomRoutingTarget::domain)}));
        // The exact text fixes the key order and shows that an unset label and path are left out
        // of the JSON.
        QCOMPARE(stored("custom_routing_rules"),
                 QStringLiteral("[{\"value\":\"b.com\",\"type\":\"block\",\"target\":\"domain\"}]"));
    }

    // Unlike the mode, saving equal rules is not silent: each save raises the version by one,
    // notifies and takes a snapshot, so two identical saves end at version 2.
    void rulesRoundTripAndVersion()
    {
        TestHome home;
        int notified = 0;
        auto handler = RoutingService::customRulesVersionNotifier().onValueChanged([&notified] { ++notified; });
        CustomRoutingRule app(QStringLiteral("app.exe"), CustomRoutingType::direct, CustomRoutingTarget::process);
        app.label = QStringLiteral("App");
        app.path = QStringLiteral("C:\\Apps\\app.exe");
        const QList<CustomRoutingRule> rules = {
            app, CustomRoutingRule(QStringLiteral("10.0.0.0/8"), CustomRoutingType::proxy, CustomRoutingTarget::ip)};
        const int before = snapshots();
        QCoro::waitFor(RoutingService::saveRules(rules));
        QCoro::waitFor(RoutingService::saveRules(rules));
        QCOMPARE(RoutingService::customRulesVersionNotifier().value(), 2);
        QCOMPARE(notified, 2);
        QCOMPARE(snapshots(), before + 2);
        const auto loaded = QCoro::waitFor(RoutingService::loadRules());
        QCOMPARE(loaded.size(), 2);
        QCOMPARE(loaded[0].toJson(), app.toJson());
        QCOMPARE(loaded[1].target, CustomRoutingTarget::ip);
    }

    // At most 12 sets are kept, and saving one more drops the oldest.
    void savedSets()
    {
        TestHome home;
        for (int i = 1; i <= 13; ++i)
            QCoro::waitFor(RoutingService::saveRuleSet(ruleSet(QString::number(i), QStringLiteral("set %1").arg(i), i)));
        auto sets = QCoro::waitFor(RoutingService::loadSavedRuleSets());
        QCOMPARE(sets.size(), 12);
        QCOMPARE(sets.first().id, QStringLiteral("13"));
        QCOMPARE(sets.last().id, QStringLiteral("2")); // the oldest fell off

        // Same name under a new id replaces the old set; the new one is stored first.
        QCoro::waitFor(RoutingService::saveRuleSet(ruleSet(QStringLiteral("99"), QStringLiteral("set 5"), 100)));
        sets = QCoro::waitFor(RoutingService::loadSavedRuleSets());
        QCOMPARE(sets.size(), 12);
        QVERIFY(!ids(sets).contains(QStringLiteral("5")));
        // Loading sorts by date, which would hide the stored order, so the raw text is parsed
        // instead.
        const auto raw = json::parse(stored("saved_routing_rule_sets_v1")->toUtf8());
        QCOMPARE((*raw)[0]["id"], Json("99"));
        // 100 minutes after midnight is 01:40, written without a zone because ruleSet() uses local
        // time.
        QCOMPARE((*raw)[0]["createdAt"], Json("2025-01-01T01:40:00.000"));

        QCoro::waitFor(RoutingService::deleteRuleSet(QStringLiteral("99")));
        QCoro::waitFor(RoutingService::deleteRuleSet(QStringLiteral("missing")));
        QCOMPARE(QCoro::waitFor(RoutingService::loadSavedRuleSets()).size(), 11);
    }

    void storedSetLists_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        const QString rules = QStringLiteral("\"rules\":[{\"value\":\"a.com\"}]");
        // b is newest; a and c share a date and keep their stored order; d has no date and goes
        // last.
        QTest::newRow("sorted newest first, ties kept")
            << "[{\"id\":\"a\",\"createdAt\":\"2025-01-01T00:00:00\"," + rules + "},"
               "{\"id\":\"b\",\"createdAt\":\"2025-02-01T00:00:00\"," + rules + "},"
               "{\"id\":\"c\",\"createdAt\":\"2025-01-01T00:00:00\"," + rules + "},"
               "{\"id\":\"d\"," + rules + "}]"
            << QStringList{"b", "a", "c", "d"};
        // These faults cost only the element itself: the empty id, the empty rules and the bare 7
        // go, and y stays.
        QTest::newRow("empty id and empty rules dropped")
            << "[{\"id\":\"\"," + rules + "},{\"id\":\"x\",\"rules\":[]},7,{\"id\":\"y\"," + rules + "}]"
            << QStringList{"y"};
        // An id of the wrong type is treated more harshly than an empty one: a is valid, yet the
        // whole list comes back empty.
        QTest::newRow("number id spoils the list")
            << "[{\"id\":\"a\"," + rules + "},{\"id\":5," + rules + "}]" << QStringList{};
        QTest::newRow("not a list") << "{\"id\":\"a\"}" << QStringList{};
        QTest::newRow("not json") << "nope" << QStringList{};
    }
    void storedSetLists()
    {
        TestHome home;
        QFETCH(QString, text);
        prefs().setString(QStringLiteral("saved_routing_rule_sets_v1"), text);
        QTEST(ids(QCoro::waitFor(RoutingService::loadSavedRuleSets())), "expected");
    }
};

VELINOR_TEST_GUILESS(TstRoutingService)
#include "tst_routing_service.moc"
