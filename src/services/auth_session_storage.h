// The device's sign-in state: tokens in the secure store, the user id in the
// preference store.
#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class AuthSessionStorage {
public:
    static constexpr const char *kAccessTokenKey = "velinor.auth.access.v1";
    static constexpr const char *kUserIdKey = "user_id";
    static constexpr const char *kLegacyTokenKey = "auth_token";

    static QCoro::Task<std::optional<QString>> readUserId();
    static QCoro::Task<std::optional<QString>> readAccessToken();
    // True when both an access token and a user id are stored; when the token
    // cannot be read, whether a user id is stored.
    static QCoro::Task<bool> hasStoredAuth();

    // A value counts only when its trimmed form is not empty.
    static std::optional<QString> _nonEmpty(const std::optional<QString> &value);
};
