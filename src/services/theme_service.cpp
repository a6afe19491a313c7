/*
 * Applies the saved theme to the process-wide palette and keeps a developer flag derived from the
 * stored user id. Run init() at start-up, then refreshAccess() whenever that id may have changed.
 */
#include "services/theme_service.h"

#include "platform/preference_store.h"
#include "services/developer_network_lab_service.h"

ThemeService::ThemeService() { VelinorTheme::setCurrent(AppThemeData::originalDark()); }

bool ThemeService::storedUserIsDeveloper()
{
    const auto userId = PreferenceStore::instance().getString(QStringLiteral("user_id"));
    return DeveloperNetworkLabService::isAllowedUserIdForTest(userId.value_or(QString()));
}

QCoro::Task<> ThemeService::init()
{
    auto &store = PreferenceStore::instance();
    store.open();
    _developerAccess = storedUserIsDeveloper();
    const QString wanted = store.getString(QLatin1String(kThemeKey)).value_or(QStringLiteral("original_dark"));
    // Used after the loop, so builtInThemes() must return a lasting list.
    const AppThemeData *chosen = &AppThemeData::originalDark();
    for (const AppThemeData &theme : AppThemeData::builtInThemes()) {
        if (theme.id == wanted) {
            chosen = &theme;
            break;
        }
    }
    VelinorTheme::setCurrent(*chosen);
    // An unknown saved id falls back to original dark, and the fallback's id replaces it in the
    // store.
    if (wanted != chosen->id)
        store.setString(QLatin1String(kThemeKey), chosen->id);
    co_return;
}

QCoro::Task<> ThemeService::refreshAccess()
{
    PreferenceStore::instance().open();
    const bool now = storedUserIsDeveloper();
    if (now == _developerAccess)
        co_return;
    _developerAccess = now;
    Q_EMIT changed();
}
