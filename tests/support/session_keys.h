// The secure-store keys of the device session, as texts for the tests.
#pragma once

#include "services/auth_session_storage.h"

#include <QString>

inline const QString kAccess = QString::fromLatin1(AuthSessionStorage::kAccessTokenKey);
inline const QString kRefresh = QString::fromLatin1(AuthSessionStorage::kRefreshTokenKey);
inline const QString kPending = QString::fromLatin1(AuthSessionStorage::kPendingRefreshTokenKey);
inline const QString kDevice = QString::fromLatin1(AuthSessionStorage::kDeviceIdKey);
