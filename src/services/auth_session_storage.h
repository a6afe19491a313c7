// The device's sign-in state: access, refresh and pending replacement tokens and
// the install id in the secure store, the user id in the preferences.
#pragma once

#include "core/json.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// The current refresh token and the replacement proposed for it (already
// stored as pending).
struct PendingRefreshRotation {
    QString refreshToken;
    QString replacementToken;
};

class AuthSessionStorage {
public:
    static constexpr const char *kAccessTokenKey = "velinor.auth.access.v1";
    static constexpr const char *kRefreshTokenKey = "velinor.auth.refresh.v1";
    static constexpr const char *kPendingRefreshTokenKey = "velinor.auth.refresh.pending.v1";
    static constexpr const char *kDeviceIdKey = "velinor.auth.device.v1";
    static constexpr const char *kUserIdPreference = "user_id";
    static constexpr const char *kLegacyTokenPreference = "auth_token";

    static QCoro::Task<std::optional<QString>> readUserId();
    static QCoro::Task<std::optional<QString>> readAccessToken();
    static QCoro::Task<std::optional<QString>> readRefreshToken();
    static QCoro::Task<bool> hasStoredAuth();
    static QCoro::Task<QString> getOrCreateDeviceId();
    static QCoro::Task<> storeLoginToken(QString accessToken, QString userId);
    static QCoro::Task<> storeDeviceSession(Json reply);
    static QCoro::Task<std::optional<PendingRefreshRotation>> prepareRefreshRotation();
    static QCoro::Task<> clearAuth();

    // A trimmed, non-empty text, or nothing.
    static std::optional<QString> _nonEmpty(const std::optional<QString> &value);
    static QString _newRefreshToken();
    static QString _newDeviceId();

    static void resetForTesting();

private:
    static QCoro::Task<> _ensureLegacyTokenMigrated();
    static QCoro::Task<> _migrateLegacyToken();
    static void _removeLegacyTokenCopy();
};
