// The user's routing choices, kept in the preference store and published as
// observable values: custom rules, saved rule sets, the active preset and the
// active connection mode, plus the stable-split preset the subscription grants.
// Every write of a key is followed by a critical-state snapshot before the
// observable value changes; a write the preference file could not keep fails
// the operation with std::runtime_error and leaves the observable values alone.
#pragma once

#include "core/service_instance.h"
#include "models/account_models.h"
#include "models/routing_models.h"
#include "models/running_app_info.h"

#include <QList>
#include <QPair>
#include <QProperty>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

// Static operations; the object the application context owns keeps the
// observable values and the entitlement.
class RoutingService : public ServiceInstance<RoutingService> {
public:
    RoutingService();

    static constexpr const char *kCustomRulesKey = "custom_routing_rules";
    static constexpr const char *kSavedRuleSetsKey = "saved_routing_rule_sets_v1";
    static constexpr const char *kActivePresetKey = "active_routing_preset";
    static constexpr const char *kActiveModeKey = "active_connection_mode";
    static constexpr int kMaxSavedRuleSets = 12;

    // Observable values. Presets compare by identity, so republishing the same
    // preset is silent and a newly derived one notifies.
    static QProperty<RoutingPreset> &activePresetNotifier();         // built-in smart_ru at first
    static QProperty<ConnectionMode> &activeModeNotifier();          // tun at first
    static QProperty<int> &customRulesVersionNotifier();             // +1 after every saveRules

    static QString connectionModeTitle(ConnectionMode mode);

    // Custom rules. An unreadable stored list reads as empty.
    static QCoro::Task<QList<CustomRoutingRule>> loadRules();
    static QCoro::Task<> saveRules(QList<CustomRoutingRule> rules);

    // Saved rule sets, newest first, at most 12.
    static QCoro::Task<QList<SavedRoutingRuleSet>> loadSavedRuleSets();
    // Puts the set first, replacing any set with the same id or the same name.
    static QCoro::Task<> saveRuleSet(SavedRoutingRuleSet set);
    static QCoro::Task<> deleteRuleSet(QString id);
    static QCoro::Task<> _writeSavedRuleSets(QList<SavedRoutingRuleSet> sets);

    // Active preset.
    static QCoro::Task<RoutingPreset> getActivePreset();
    static QCoro::Task<> setActivePreset(RoutingPreset preset);
    // The stable-split preset when there is one, then the seven built-ins.
    static QList<RoutingPreset> selectablePresets();
    // The same list with the preset of `activeId` first, the others in their order.
    static QList<RoutingPreset> selectablePresetsActiveFirst(const QString &activeId);
    static RoutingPreset _presetForId(const std::optional<QString> &id);
    static RoutingPreset _coercePresetForEntitlement(const RoutingPreset &preset);

    // Active connection mode; `isWindows` does not change the result.
    static QCoro::Task<ConnectionMode> getActiveMode(bool isWindows = true);
    static QCoro::Task<> setActiveMode(ConnectionMode mode, bool isWindows = true);
    static ConnectionMode coerceConnectionMode(ConnectionMode mode, bool isWindows = true);

    // Stable split: re-derives the preset from the signed-in user's subscription
    // (none at sign-in, logout, or before the profile is known) and moves a
    // stored choice that is no longer granted back to smart_ru.
    static QCoro::Task<> updateStableSplitEntitlement(std::optional<SubscriptionModel> subscription);
    static std::optional<RoutingPreset> stableSplitPresetForSubscription(
        const std::optional<SubscriptionModel> &subscription);

    // Applications. The listing and the picker never fail: a failure gives an
    // empty list or nothing. On Windows they run PowerShell (the listing within
    // 8 seconds, falling back to a CIM query); elsewhere the listing reads /proc
    // and the picker is the application's file dialog.
    static QCoro::Task<QList<RunningAppInfo>> loadRunningApps();
    static QCoro::Task<QList<RunningAppInfo>> _loadWindowsAppsFallback();
    static QCoro::Task<std::optional<RunningAppInfo>> pickWindowsExecutable();
    // Asks the user for an executable file: its path, or nothing when cancelled.
    using ExecutableFileDialog = std::function<QCoro::Task<std::optional<QString>>()>;
    static void setExecutableFileDialog(ExecutableFileDialog dialog);
    // The file name after the last separator, with ".exe" appended unless it
    // already ends so (any case); the case of the name is kept.
    static QString normalizeProcessName(const QString &nameOrPath, bool isWindows = true);
    // The first process rule for the name, else the preset's process lists, else proxy.
    static RoutingDecision decideProcessRoute(const QList<CustomRoutingRule> &rules, const RoutingPreset &preset,
                                              const QString &processName);
    // The listing's JSON output: an array or a single object; throws FormatError
    // when it is not JSON or an entry holds a field of another type than text.
    static QList<RunningAppInfo> _readAppListing(const QString &output);

    // Chooses the PowerShell listing and picker (true) or the /proc listing and
    // file dialog (false); nothing restores the platform's choice.
    static void setUseWindowsAppListingForTesting(std::optional<bool> useWindows);
    // The PowerShell scripts of the listing, its fallback and the picker, by name.
    static QList<QPair<QString, QString>> _windowsAppScripts();
    static void setProcRootForTesting(const QString &procRoot);

private:
    static void writeKey(const char *key, const QString &value);

    QProperty<RoutingPreset> _activePreset;
    QProperty<ConnectionMode> _activeMode{ConnectionMode::tun};
    QProperty<int> _customRulesVersion{0};
    // Written only by updateStableSplitEntitlement.
    bool _stableSplitResolved = false;
    std::optional<RoutingPreset> _stableSplitPreset;
    ExecutableFileDialog _executableFileDialog;
    std::optional<bool> _useWindowsListingForTesting;
    QString _procRootForTesting;
};
