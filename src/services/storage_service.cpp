/*
 * Passes string reads and writes to the preference store and, after a change to one of a fixed set
 * of keys, has the critical state snapshotted from the preferences.
 */
#include "services/storage_service.h"

#include "platform/preference_store.h"
#include "services/critical_state_service.h"

const QStringList &StorageService::protectedKeys()
{
    static const QStringList keys = {
        QStringLiteral("auth_token"),
        QStringLiteral("user_id"),
        QStringLiteral("custom_routing_rules"),
        QStringLiteral("saved_routing_rule_sets_v1"),
        QStringLiteral("active_routing_preset"),
        QStringLiteral("active_connection_mode"),
        QStringLiteral("close_preference"),
    };
    return keys;
}

bool StorageService::isProtected(const QString &key) { return protectedKeys().contains(key); }

std::optional<QString> StorageService::read(const QString &key)
{
    return PreferenceStore::instance().getString(key);
}

bool StorageService::write(const QString &key, const QString &value)
{
    const bool saved = PreferenceStore::instance().setString(key, value);
    // The snapshot reads the preferences, so it must follow the change. It is taken even when
    // saving failed, and the result still reports only the save.
    if (isProtected(key))
        CriticalStateService::snapshotFromPreferences();
    return saved;
}

bool StorageService::remove(const QString &key)
{
    const bool saved = PreferenceStore::instance().remove(key);
    // A deletion is snapshotted too, so the snapshot does not keep the old value.
    if (isProtected(key))
        CriticalStateService::snapshotFromPreferences();
    return saved;
}
