// The device's sign-in state: access, refresh and pending refresh tokens and the
// install id in the secure store, the user id in the preference store. Also moves
// an access token that older versions kept in the preferences into the secure store.
#pragma once

#include "core/json.h"
#include "core/service_instance.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AuthSecretStore;

// The current refresh token and the replacement a refresh proposes (already
// stored as pending).
struct PendingRefreshRotation {
    QString refreshToken;
    QString replacementToken;

    bool operator==(const PendingRefreshRotation &) const = default;
};

// The stored sign-in that a late store or sign-out answers: it changes nothing
// once the stored sign-in has moved on. An empty text means none stored.
struct StoredSignInExpectation {
    std::optional<QString> refreshToken;
    std::optional<QString> accessToken;
};

// Static operations over the secure and preference stores; the object the
// application context owns keeps the legacy-token migration state.
class AuthSessionStorage : public ServiceInstance<AuthSessionStorage> {
public:
    AuthSessionStorage();
    ~AuthSessionStorage();

    static constexpr const char *kAccessTokenKey = "velinor.auth.access.v1";
    static constexpr const char *kRefreshTokenKey = "velinor.auth.refresh.v1";
    static constexpr const char *kPendingRefreshTokenKey = "velinor.auth.refresh.pending.v1";
    static constexpr const char *kDeviceIdKey = "velinor.auth.device.v1";
    static constexpr const char *kUserIdPreference = "user_id";
    static constexpr const char *kLegacyTokenPreference = "auth_token";

    // Each call of the secure store, and each change of the stored sign-in
    // (the next waits for it), fails with SecureStoreError past its limit.
    static constexpr std::chrono::milliseconds kSecretStoreCallLimit{10000};
    static constexpr std::chrono::milliseconds kTurnLimit{30000};

    // The "user_id" preference, trimmed; nothing when absent or blank.
    static QCoro::Task<std::optional<QString>> readUserId();
    // Migrates the legacy token once, then reads the access token. When either
    // fails, the legacy "auth_token" preference is returned if it holds a value;
    // otherwise the failure reaches the caller.
    static QCoro::Task<std::optional<QString>> readAccessToken();
    // Migrates the legacy token once, then reads the refresh token.
    static QCoro::Task<std::optional<QString>> readRefreshToken();
    // Both an access token and a user id are stored; when reading the token
    // fails, whether a user id is stored.
    static QCoro::Task<bool> hasStoredAuth();
    // The stored install id, or a new one stored now.
    static QCoro::Task<QString> getOrCreateDeviceId();

    // Sign-in without a device session. Throws FormatError
    // "Incomplete authentication response" when either value is blank.
    static QCoro::Task<> storeLoginToken(QString accessToken, QString userId);
    // Stores the reply of a device-session exchange ("token", "refresh_token",
    // "user_id"). Throws FormatError "Incomplete device session response" or
    // "Device session user mismatch"; nothing is stored then.
    static QCoro::Task<> storeDeviceSession(Json reply);
    // The current refresh token and the replacement to propose, stored as
    // pending; nothing when no refresh token is stored.
    static QCoro::Task<std::optional<PendingRefreshRotation>> prepareRefreshRotation();
    // Sign-out: removes the tokens and the user id, keeps the install id.
    static QCoro::Task<> clearAuth();

    // The same, but only while the stored sign-in is as expected; false when
    // it has moved on and nothing was changed. A token that cannot be read
    // counts as expected.
    static QCoro::Task<bool> storeDeviceSessionIf(Json reply, StoredSignInExpectation expected);
    static QCoro::Task<bool> clearAuthIf(StoredSignInExpectation expected);
    // Whether the stored sign-in is as expected now (no change is running).
    static QCoro::Task<bool> signInIsAsExpected(StoredSignInExpectation expected);

    // "install." and 32 base64url characters from the secure random source.
    static QString _newInstallId();
    // "fzt_e8." and 64 base64url characters from the secure random source.
    static QString _newRefreshToken();
    // The trimmed text, or nothing when it is absent or blank.
    static std::optional<QString> _nonEmpty(const std::optional<QString> &value);

    // Replaces the secure store of the process (same as SecureStore::setForTesting).
    static void setSecretStoreForTesting(std::shared_ptr<AuthSecretStore> store);

    // Goes up when a sign-out starts clearing the stored sign-in: a write
    // given up on that lands after it is taken back.
    quint64 clearEpoch() const { return _clearEpoch; }

private:
    struct Migration;
    struct Turn;

    // Stores, rotations and sign-outs run one at a time in the order they
    // came, so the stored sign-in is whole or absent whenever none runs.
    template<typename T>
    static QCoro::Task<T> inTurn(std::function<QCoro::Task<T>()> change);
    static QCoro::Task<bool> expectationHolds(StoredSignInExpectation expected);
    static QCoro::Task<> storeLoginTokenNow(QString accessToken, QString userId);
    static QCoro::Task<> storeDeviceSessionNow(Json reply);
    static QCoro::Task<std::optional<PendingRefreshRotation>> prepareRefreshRotationNow();
    static QCoro::Task<> clearAuthNow();

    static QCoro::Task<> _ensureLegacyTokenMigrated();
    static QCoro::Task<> _migrateLegacyToken();
    static void _removeLegacyTokenCopy();
    static void markMigrated();

    bool _migrationDone = false;
    std::shared_ptr<Migration> _migration;
    std::shared_ptr<Turn> _lastTurn;
    quint64 _clearEpoch = 0;
};
