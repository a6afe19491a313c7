/*
 * Reads, checks and stores the routing choices and publishes the result to observers. A setter
 * first coerces the value to one that may be used, then writes it, then sets the observable
 * property; the getters of the active preset and mode do the same with the stored text and repair
 * it where needed. A preset passes from its stored id through _presetForId and
 * _coercePresetForEntitlement, whose answer depends on the grant kept in the instance.
 * updateStableSplitEntitlement sets that grant, so until it has run a stored stable-split choice
 * resolves to smart_ru.
 */
#include "services/routing_service.h"

#include "core/format_error.h"
#include "services/storage_service.h"

#include <algorithm>
#include <stdexcept>

namespace {
QString key(const char *name) { return QString::fromLatin1(name); }

bool isStableSplitId(const QString &id) { return id == QLatin1String(RoutingPreset::kStableSplitId); }
bool isWhiteListId(const QString &id) { return id == QLatin1String(RoutingPreset::kWhiteListId); }

// The stored set list; empty when missing or unreadable.
QList<SavedRoutingRuleSet> readSavedRuleSets()
{
    const auto stored = StorageService::read(key(RoutingService::kSavedRuleSetsKey));
    if (!stored || stored->isEmpty())
        return {};
    const auto parsed = json::parse(stored->toUtf8());
    if (!parsed || !parsed->is_array())
        return {};
    QList<SavedRoutingRuleSet> sets;
    try {
        for (const Json &item : *parsed) {
            if (!item.is_object())
                continue;
            SavedRoutingRuleSet set = SavedRoutingRuleSet::fromJson(item);
            // A set without an id or rules is dropped alone, while an exception from any entry
            // empties the whole result.
            if (set.id.isEmpty() || set.rules.isEmpty())
                continue;
            sets << set;
        }
    } catch (const std::exception &) {
        return {};
    }
    // The sort is stable so that sets with equal creation times keep their stored order, in which
    // saveRuleSet puts the latest first.
    std::stable_sort(sets.begin(), sets.end(), [](const SavedRoutingRuleSet &a, const SavedRoutingRuleSet &b) {
        return a.createdAt > b.createdAt;
    });
    return sets;
}
} // namespace

RoutingService::RoutingService() : _activePreset(RoutingPreset::smartRu()) {}

QProperty<RoutingPreset> &RoutingService::activePresetNotifier() { return instance()._activePreset; }

QProperty<ConnectionMode> &RoutingService::activeModeNotifier() { return instance()._activeMode; }

QProperty<int> &RoutingService::customRulesVersionNotifier() { return instance()._customRulesVersion; }

QString RoutingService::connectionModeTitle(ConnectionMode mode)
{
    switch (mode) {
    case ConnectionMode::proxy: return QStringLiteral("Ручная настройка");
    case ConnectionMode::systemProxy: return QStringLiteral("Windows");
    case ConnectionMode::tun: return QStringLiteral("VPN");
    }
    return QString();
}

void RoutingService::writeKey(const char *name, const QString &value)
{
    // A protected key: the store takes the critical-state snapshot right after.
    // A value the preference file could not keep fails the operation before
    // any observable value changes.
    if (!StorageService::write(key(name), value))
        throw std::runtime_error("preference write failed");
}

// ---- custom rules ----

QCoro::Task<QList<CustomRoutingRule>> RoutingService::loadRules()
{
    const auto stored = StorageService::read(key(kCustomRulesKey));
    if (!stored || stored->isEmpty())
        co_return QList<CustomRoutingRule>();
    const auto parsed = json::parse(stored->toUtf8());
    if (!parsed || !parsed->is_array())
        co_return QList<CustomRoutingRule>();
    QList<CustomRoutingRule> rules;
    try {
        for (const Json &item : *parsed) {
            // One bad entry empties the whole list, so callers never get part of the rules;
            // readSavedRuleSets skips such an entry instead.
            if (!item.is_object())
                co_return QList<CustomRoutingRule>();
            rules << CustomRoutingRule::fromJson(item);
        }
    } catch (const std::exception &) {
        co_return QList<CustomRoutingRule>();
    }
    co_return rules;
}

QCoro::Task<> RoutingService::saveRules(QList<CustomRoutingRule> rules)
{
    Json list = Json::array();
    for (const auto &rule : rules)
        list.push_back(rule.toJson());
    writeKey(kCustomRulesKey, QString::fromUtf8(json::dumpCompact(list)));
    auto &version = customRulesVersionNotifier();
    // The counter carries no rules, it only tells observers to load them again. Because it always
    // changes, saving an identical list notifies too.
    version.setValue(version.value() + 1);
    co_return;
}

// ---- saved rule sets ----

QCoro::Task<QList<SavedRoutingRuleSet>> RoutingService::loadSavedRuleSets()
{
    co_return readSavedRuleSets();
}

QCoro::Task<> RoutingService::saveRuleSet(SavedRoutingRuleSet set)
{
    const QList<SavedRoutingRuleSet> existing = co_await loadSavedRuleSets();
    QList<SavedRoutingRuleSet> next{set};
    for (const auto &other : existing)
        if (other.id != set.id && other.name != set.name)
            next << other;
    // With 12 stored sets and a new one that matches none by id or name, next holds 13 and the
    // last, the oldest by creation time, is cut.
    if (next.size() > kMaxSavedRuleSets)
        next.resize(kMaxSavedRuleSets);
    co_await _writeSavedRuleSets(next);
}

QCoro::Task<> RoutingService::deleteRuleSet(QString id)
{
    const QList<SavedRoutingRuleSet> existing = co_await loadSavedRuleSets();
    QList<SavedRoutingRuleSet> next;
    // An id that matches nothing is no error: the list is written back with the sets it had.
    for (const auto &other : existing)
        if (other.id != id)
            next << other;
    co_await _writeSavedRuleSets(next);
}

// Replaces the whole stored list, so callers pass every set to keep; the size limit is applied in
// saveRuleSet, not here. No observable value changes, so a view has to load the sets again.
QCoro::Task<> RoutingService::_writeSavedRuleSets(QList<SavedRoutingRuleSet> sets)
{
    Json list = Json::array();
    for (const auto &set : sets)
        list.push_back(set.toJson());
    writeKey(kSavedRuleSetsKey, QString::fromUtf8(json::dumpCompact(list)));
    co_return;
}

// ---- active preset ----

RoutingPreset RoutingService::_presetForId(const std::optional<QString> &id)
{
    // A missing id and an unknown one both end as smart_ru, so callers always get a usable preset.
    if (!id)
        return RoutingPreset::smartRu();
    for (const RoutingPreset &preset : RoutingPreset::allKnown())
        if (preset.id == *id)
            return preset;
    return RoutingPreset::smartRu();
}

RoutingPreset RoutingService::_coercePresetForEntitlement(const RoutingPreset &preset)
{
    if (isWhiteListId(preset.id))
        return RoutingPreset::smartRu();
    if (isStableSplitId(preset.id))
    {
        // The granted preset is returned, not the argument: a caller holding an older stable-split
        // preset gets the domains of the current grant.
        const auto &granted = instance()._stableSplitPreset;
        return granted ? *granted : RoutingPreset::smartRu();
    }
    return preset;
}

QCoro::Task<RoutingPreset> RoutingService::getActivePreset()
{
    const auto stored = StorageService::read(key(kActivePresetKey));
    const RoutingPreset resolved = _coercePresetForEntitlement(_presetForId(stored));
    // Before the entitlement is resolved, a stored stable-split id yields smart_ru for now but
    // stays in the store. Writing at that point would lose the choice before a grant could confirm
    // it. A white-list id is replaced at once, since no grant can bring it back.
    if (stored
        && (isWhiteListId(*stored)
            || (isStableSplitId(*stored) && !isStableSplitId(resolved.id) && instance()._stableSplitResolved)))
        writeKey(kActivePresetKey, resolved.id);
    activePresetNotifier().setValue(resolved);
    co_return resolved;
}

QCoro::Task<> RoutingService::setActivePreset(RoutingPreset preset)
{
    // A preset that is not granted is stored as smart_ru without an error, so read the notifier to
    // learn what took effect.
    const RoutingPreset coerced = _coercePresetForEntitlement(preset);
    writeKey(kActivePresetKey, coerced.id);
    activePresetNotifier().setValue(coerced);
    co_return;
}

QList<RoutingPreset> RoutingService::selectablePresets()
{
    QList<RoutingPreset> list;
    if (const auto &granted = instance()._stableSplitPreset)
        list << *granted;
    list << RoutingPreset::builtIn();
    return list;
}

QList<RoutingPreset> RoutingService::selectablePresetsActiveFirst(const QString &activeId)
{
    QList<RoutingPreset> ordered;
    QList<RoutingPreset> others;
    // When no preset has activeId, ordered stays empty and the list keeps its usual order.
    for (const RoutingPreset &preset : selectablePresets())
        (preset.id == activeId ? ordered : others) << preset;
    return ordered + others;
}

// ---- connection mode ----

ConnectionMode RoutingService::coerceConnectionMode(ConnectionMode mode, bool isWindows)
{
    Q_UNUSED(isWindows);
    const QList<ConnectionMode> offered = {ConnectionMode::tun, ConnectionMode::systemProxy, ConnectionMode::proxy};
    // The first entry is the fallback, so tun has to stay at the front to agree with the default
    // in getActiveMode.
    return offered.contains(mode) ? mode : offered.first();
}

QCoro::Task<ConnectionMode> RoutingService::getActiveMode(bool isWindows)
{
    const auto stored = StorageService::read(key(kActiveModeKey));
    ConnectionMode mode = ConnectionMode::tun;
    if (stored)
        mode = connectionModeFromName(*stored).value_or(ConnectionMode::tun);
    mode = coerceConnectionMode(mode, isWindows);
    const QString name = connectionModeName(mode);
    // A missing or unknown stored name is replaced by that of the mode in use, so the first read
    // already writes the key.
    if (!stored || *stored != name)
        writeKey(kActiveModeKey, name);
    activeModeNotifier().setValue(mode);
    co_return mode;
}

QCoro::Task<> RoutingService::setActiveMode(ConnectionMode mode, bool isWindows)
{
    const ConnectionMode coerced = coerceConnectionMode(mode, isWindows);
    writeKey(kActiveModeKey, connectionModeName(coerced));
    activeModeNotifier().setValue(coerced);
    co_return;
}

// ---- stable split ----

std::optional<RoutingPreset> RoutingService::stableSplitPresetForSubscription(
    const std::optional<SubscriptionModel> &subscription)
{
    if (!subscription)
        return std::nullopt;
    const SubscriptionModel &s = *subscription;
    if (!s.advancedProfileEnabled || s.advancedProfileSchemaVersion <= 0
        || s.advancedProfilePolicy != QLatin1String(RoutingPreset::kStableSplitId)
        || s.advancedProfileLink.trimmed().isEmpty())
        return std::nullopt;
    // A supported policy with direct suffixes wins over the plain domain list; one without any
    // falls through to that list. Either way, no preset is granted without at least one domain.
    if (s.advancedRoutingPolicy && s.advancedRoutingPolicy->isSupported()
        && !s.advancedRoutingPolicy->directDomainSuffixes().isEmpty())
        return RoutingPreset::stableSplitWithPolicy(*s.advancedRoutingPolicy);
    const QStringList domains = RoutingPreset::cleanDomainList(s.advancedProfileDirectDomains);
    if (domains.isEmpty())
        return std::nullopt;
    return RoutingPreset::stableSplitWithDomains(domains);
}

QCoro::Task<> RoutingService::updateStableSplitEntitlement(std::optional<SubscriptionModel> subscription)
{
    RoutingService &self = instance();
    self._stableSplitResolved = true;
    // The grant must be set before the coercion below, which reads it. A call without a
    // subscription clears it and still counts as resolved.
    self._stableSplitPreset = stableSplitPresetForSubscription(subscription);

    const auto stored = StorageService::read(key(kActivePresetKey));
    const RoutingPreset resolved = _coercePresetForEntitlement(_presetForId(stored));
    const bool storedWhiteList = stored && isWhiteListId(*stored);
    const bool storedStableSplit = stored && isStableSplitId(*stored);
    if (storedWhiteList || (storedStableSplit && !isStableSplitId(resolved.id)))
        writeKey(kActivePresetKey, resolved.id);

    const QString currentId = activePresetNotifier().value().id;
    // Checks both the stored and the published id, as they can differ. If getActivePreset ran
    // before the grant, smart_ru is published while the store says stable split; the stored id
    // then brings the granted preset to observers. Other choices are not republished.
    if (storedWhiteList || storedStableSplit || isStableSplitId(currentId) || isWhiteListId(currentId))
        activePresetNotifier().setValue(resolved);
    co_return;
}
