/*
 * Keeps the stored sign-in: the tokens and the device id in the secure store, the user id and a
 * legacy token copy in the preferences. Whole changes to the sign-in queue in inTurn, so their
 * steps do not mix unless one overruns its limit; the methods ending in Now do the work and expect
 * to run inside such a turn. Token reads do not queue, but first join or start the single move of
 * the legacy token. Clearing raises an epoch counter, by which a secure write that lands late
 * learns that it must undo itself.
 */
#include "services/auth_session_storage.h"

#include "core/async_tasks.h"
#include "core/format_error.h"
#include "platform/auth_secret_store.h"
#include "platform/preference_store.h"
#include "services/storage_service.h"

#include <QFuture>
#include <QPromise>
#include <QRandomGenerator>
#include <coroutine>
#include <exception>
#include <stdexcept>
#include <qcoro/qcorofuture.h>
#include <vector>

namespace {

const QString kAccess = QString::fromLatin1(AuthSessionStorage::kAccessTokenKey);
const QString kRefresh = QString::fromLatin1(AuthSessionStorage::kRefreshTokenKey);
const QString kPending = QString::fromLatin1(AuthSessionStorage::kPendingRefreshTokenKey);
const QString kDevice = QString::fromLatin1(AuthSessionStorage::kDeviceIdKey);
const QString kUserId = QString::fromLatin1(AuthSessionStorage::kUserIdPreference);
const QString kLegacy = QString::fromLatin1(AuthSessionStorage::kLegacyTokenPreference);

// Every call of the secure store has a limit: a keyring that waits for a
// prompt nobody sees fails the call instead of holding the stored sign-in.
// A call given up on runs on to its end unawaited.
SecureStoreError secureStoreSilent()
{
    return SecureStoreError(QStringLiteral("the secure store did not answer within %1 s")
                                .arg(AuthSessionStorage::kSecretStoreCallLimit.count() / 1000));
}

QCoro::Task<std::optional<QString>> secureRead(QString key)
{
    const std::shared_ptr<AuthSecretStore> store = SecureStore::shared();
    // Two levels of optional: the outer is empty when no answer came in time, the inner when the
    // store answered without a value.
    std::optional<std::optional<QString>> value =
        co_await withTimeout(store->read(key), AuthSessionStorage::kSecretStoreCallLimit, u"auth.secure_store.read");
    if (!value)
        throw secureStoreSilent();
    co_return std::move(*value);
}

// The store's write; one that lands after a sign-out began clearing (its
// caller gave up on it meanwhile) is taken back, so a late keyring never
// brings back half a sign-in.
QCoro::Task<> writeUnlessCleared(std::shared_ptr<AuthSecretStore> store, QString key, QString value)
{
    // Read before the write starts: with epoch 3 here and 4 after the write, a clearing began in
    // between and the key is removed again.
    const quint64 epoch = AuthSessionStorage::instance().clearEpoch();
    co_await store->write(key, value);
    if (AuthSessionStorage *now = AuthSessionStorage::find(); now && now->clearEpoch() != epoch)
        co_await withTimeout(store->remove(key), AuthSessionStorage::kSecretStoreCallLimit, u"auth.secure_store.take_back");
}

QCoro::Task<> secureWrite(QString key, QString value)
{
    const bool answered = co_await withTimeout(writeUnlessCleared(SecureStore::shared(), key, value),
                                               AuthSessionStorage::kSecretStoreCallLimit, u"auth.secure_store.write");
    if (!answered)
        throw secureStoreSilent();
}

QCoro::Task<> secureRemove(QString key)
{
    const std::shared_ptr<AuthSecretStore> store = SecureStore::shared();
    const bool answered =
        co_await withTimeout(store->remove(key), AuthSessionStorage::kSecretStoreCallLimit, u"auth.secure_store.remove");
    if (!answered)
        throw secureStoreSilent();
}

// A preference change that did not reach the file fails the operation.
void requireSaved(bool saved)
{
    if (!saved)
        throw std::runtime_error("the preference file could not be written");
}

// Base64url of `bytes` bytes from the system's cryptographically secure source,
// without padding.
QString secureRandomText(int bytes)
{
    // Rounds up to whole 32-bit words: 24 bytes need 6 words; 5 would need 2, and the surplus is
    // left out below.
    std::vector<quint32> words((bytes + 3) / 4);
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray raw(reinterpret_cast<const char *>(words.data()), bytes);
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The text form of a reply value: strings as they are, other values as JSON
// text; null gives nothing.
std::optional<QString> textForm(const Json &reply, const char *key)
{
    if (!reply.is_object())
        return std::nullopt;
    const auto it = reply.find(key);
    if (it == reply.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return json::toQ(it->get<std::string>());
    return QString::fromUtf8(json::dumpCompact(*it));
}

} // namespace

// One migration in progress, shared by every reader that arrives meanwhile.
struct AuthSessionStorage::Migration {
    QFuture<void> future;
};

// One change of the stored sign-in; the next waits until it has ended.
struct AuthSessionStorage::Turn {
    bool ended = false;
    std::vector<std::coroutine_handle<>> waiters;

    void end()
    {
        // Resumed waiters run inside resume(), so the turn must already count as ended and the
        // loop must not walk a list they could change.
        ended = true;
        for (auto waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
};

template<typename T>
QCoro::Task<T> AuthSessionStorage::inTurn(std::function<QCoro::Task<T>()> change)
{
    // Reading and replacing _lastTurn happens without a suspension between, so changes queue in
    // call order: with A, B and C, B waits for A and C for B. A change must not await another
    // inTurn method: that one would wait for its own caller until the limit passed.
    std::shared_ptr<Turn> previous = instance()._lastTurn;
    auto mine = std::make_shared<Turn>();
    instance()._lastTurn = mine;
    if (previous)
        co_await async_detail::Suspend{previous->ended, previous->waiters};
    std::exception_ptr failure;
    std::optional<async_detail::Stored<T>> result;
    const SecureStoreError overran(QStringLiteral("the change of the stored sign-in did not end within %1 s")
                                       .arg(kTurnLimit.count() / 1000));
    // A turn that outlives its limit lets the next ones go; it runs on alone.
    try {
        if constexpr (std::is_void_v<T>) {
            if (!co_await withTimeout(change(), kTurnLimit, u"auth.session_storage.turn"))
                throw overran;
            result.emplace();
        } else {
            // T may itself be an optional, as in prepareRefreshRotation; an empty outer value
            // means the limit passed, an empty inner one is a valid answer.
            std::optional<T> value = co_await withTimeout(change(), kTurnLimit, u"auth.session_storage.turn");
            if (!value)
                throw overran;
            result.emplace(std::move(*value));
        }
    } catch (...) {
        // Kept rather than thrown here, because mine->end() must run first; otherwise the changes
        // behind this one would wait for ever.
        failure = std::current_exception();
    }
    mine->end();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*result);
}

AuthSessionStorage::AuthSessionStorage() = default;
AuthSessionStorage::~AuthSessionStorage() = default;

// After a completed change the legacy copy has nothing left to give, so later token reads skip the
// move.
void AuthSessionStorage::markMigrated() { instance()._migrationDone = true; }

std::optional<QString> AuthSessionStorage::_nonEmpty(const std::optional<QString> &value)
{
    if (!value)
        return std::nullopt;
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QString AuthSessionStorage::_newInstallId() { return QStringLiteral("install.") + secureRandomText(24); }

QString AuthSessionStorage::_newRefreshToken() { return QStringLiteral("fzt_e8.") + secureRandomText(48); }

QCoro::Task<std::optional<QString>> AuthSessionStorage::readUserId()
{
    co_return _nonEmpty(StorageService::read(kUserId));
}

void AuthSessionStorage::_removeLegacyTokenCopy()
{
    if (PreferenceStore::instance().contains(kLegacy))
        requireSaved(StorageService::remove(kLegacy));
}

QCoro::Task<> AuthSessionStorage::_migrateLegacyToken()
{
    const auto secure = _nonEmpty(co_await secureRead(kAccess));
    const auto legacy = _nonEmpty(StorageService::read(kLegacy));
    // A token already in the secure store wins. The legacy copy goes after the write has
    // succeeded, so a failed write leaves it for readAccessToken to fall back on.
    if (!secure && legacy)
        co_await secureWrite(kAccess, *legacy);
    if (secure || legacy)
        _removeLegacyTokenCopy();
}

QCoro::Task<> AuthSessionStorage::_ensureLegacyTokenMigrated()
{
    AuthSessionStorage &state = instance();
    if (state._migrationDone)
        co_return;
    if (state._migration) {
        // Copy the future: the shared state may be replaced while we wait.
        const QFuture<void> running = state._migration->future;
        co_await running;
        co_return;
    }

    auto promise = std::make_shared<QPromise<void>>();
    auto migration = std::make_shared<Migration>(Migration{promise->future()});
    promise->start();
    state._migration = migration;

    std::exception_ptr failure;
    try {
        co_await _migrateLegacyToken();
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the migration's own state: the process may have a new one by now.
    if (AuthSessionStorage *now = find(); now && now->_migration == migration) {
        // After a failure the migration is dropped but _migrationDone stays false, so the next
        // token read tries again.
        now->_migration.reset();
        if (!failure)
            now->_migrationDone = true;
    }
    // The exception must be set before finish(); waiting readers then fail like the one that did
    // the work instead of carrying on.
    if (failure)
        promise->setException(failure);
    promise->finish();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<std::optional<QString>> AuthSessionStorage::readAccessToken()
{
    std::exception_ptr failure;
    try {
        co_await _ensureLegacyTokenMigrated();
        co_return _nonEmpty(co_await secureRead(kAccess));
    } catch (...) {
        failure = std::current_exception();
    }
    // A broken secure store does not sign out a user who still has the legacy copy.
    if (auto legacy = _nonEmpty(StorageService::read(kLegacy)))
        co_return legacy;
    std::rethrow_exception(failure);
}

QCoro::Task<std::optional<QString>> AuthSessionStorage::readRefreshToken()
{
    co_await _ensureLegacyTokenMigrated();
    co_return _nonEmpty(co_await secureRead(kRefresh));
}

QCoro::Task<bool> AuthSessionStorage::hasStoredAuth()
{
    try {
        const auto token = co_await readAccessToken();
        const auto userId = co_await readUserId();
        co_return token.has_value() && userId.has_value();
    } catch (...) {
        // Falls through: the answer then rests on the user id alone.
    }
    // A store that cannot be read does not count as signed out, while one that answers without a
    // token does. co_await is not allowed inside a handler, so the second look comes after it.
    const auto userId = co_await readUserId();
    co_return userId.has_value();
}

// The id is returned after it was stored, so a failed write throws instead of handing out an id
// that would differ next time. clearAuthNow leaves it in place, so it outlives a sign-out.
QCoro::Task<QString> AuthSessionStorage::getOrCreateDeviceId()
{
    if (auto stored = _nonEmpty(co_await secureRead(kDevice)))
        co_return *stored;
    const QString created = _newInstallId();
    co_await secureWrite(kDevice, created);
    co_return created;
}

QCoro::Task<> AuthSessionStorage::storeLoginToken(QString accessToken, QString userId)
{
    return inTurn<void>([=] { return storeLoginTokenNow(accessToken, userId); });
}

QCoro::Task<> AuthSessionStorage::storeLoginTokenNow(QString accessToken, QString userId)
{
    const auto token = _nonEmpty(accessToken);
    const auto user = _nonEmpty(userId);
    // Checked before the first removal, so an incomplete reply leaves the previous sign-in
    // untouched.
    if (!token || !user)
        throw FormatError(QStringLiteral("Incomplete authentication response"));

    // A login token replaces any device session.
    co_await secureRemove(kRefresh);
    co_await secureRemove(kPending);
    // The old refresh tokens are removed before this write, so a failure from here on does not
    // leave a new access token beside another session's refresh token.
    co_await secureWrite(kAccess, *token);
    requireSaved(StorageService::write(kUserId, *user));
    _removeLegacyTokenCopy();
    markMigrated();
}

QCoro::Task<> AuthSessionStorage::storeDeviceSession(Json reply)
{
    return inTurn<void>([reply] { return storeDeviceSessionNow(reply); });
}

QCoro::Task<bool> AuthSessionStorage::storeDeviceSessionIf(Json reply, StoredSignInExpectation expected)
{
    return inTurn<bool>([reply, expected]() -> QCoro::Task<bool> {
        // The inner lambda captures nothing and takes its values as parameters: they live in the
        // coroutine's frame, while captures would vanish with the closure. Test and change share
        // one turn, which keeps other queued changes from slipping between them.
        return [](Json reply, StoredSignInExpectation expected) -> QCoro::Task<bool> {
            if (!co_await expectationHolds(expected))
                co_return false;
            co_await storeDeviceSessionNow(reply);
            co_return true;
        }(reply, expected);
    });
}

QCoro::Task<> AuthSessionStorage::storeDeviceSessionNow(Json reply)
{
    const auto token = _nonEmpty(reply.is_object() ? json::string(reply, "token") : std::nullopt);
    const auto refresh = _nonEmpty(reply.is_object() ? json::string(reply, "refresh_token") : std::nullopt);
    const auto user = _nonEmpty(textForm(reply, "user_id"));
    if (!token || !refresh || !user)
        throw FormatError(QStringLiteral("Incomplete device session response"));

    const auto storedUser = co_await readUserId();
    // With "42" stored, a reply for "43" is refused before anything is written; with no stored
    // user any id is accepted.
    if (storedUser && *storedUser != *user)
        throw FormatError(QStringLiteral("Device session user mismatch"));

    co_await secureWrite(kRefresh, *refresh);
    co_await secureWrite(kAccess, *token);
    // Removed after both writes. If a step fails earlier and the pending token has already become
    // the refresh token, prepareRefreshRotationNow notices that they are equal.
    co_await secureRemove(kPending);
    requireSaved(StorageService::write(kUserId, *user));
    _removeLegacyTokenCopy();
    markMigrated();
}

QCoro::Task<std::optional<PendingRefreshRotation>> AuthSessionStorage::prepareRefreshRotation()
{
    return inTurn<std::optional<PendingRefreshRotation>>([] { return prepareRefreshRotationNow(); });
}

QCoro::Task<std::optional<PendingRefreshRotation>> AuthSessionStorage::prepareRefreshRotationNow()
{
    const auto refresh = co_await readRefreshToken();
    if (!refresh)
        co_return std::nullopt;

    // With refresh A and pending B the result is A and B, so a retry offers the same replacement
    // as before. With B in both places the pending one is spent: it is removed and a new C is
    // created.
    auto pending = _nonEmpty(co_await secureRead(kPending));
    if (pending && *pending == *refresh) {
        co_await secureRemove(kPending);
        pending.reset();
    }
    const QString replacement = pending ? *pending : _newRefreshToken();
    // Stored before it is handed out, so the replacement is still known if the exchange is cut
    // short.
    co_await secureWrite(kPending, replacement);
    co_return PendingRefreshRotation{*refresh, replacement};
}

QCoro::Task<> AuthSessionStorage::clearAuth()
{
    return inTurn<void>([] { return clearAuthNow(); });
}

QCoro::Task<bool> AuthSessionStorage::clearAuthIf(StoredSignInExpectation expected)
{
    return inTurn<bool>([expected]() -> QCoro::Task<bool> {
        return [](StoredSignInExpectation expected) -> QCoro::Task<bool> {
            if (!co_await expectationHolds(expected))
                co_return false;
            co_await clearAuthNow();
            co_return true;
        }(expected);
    });
}

// Runs outside the queue, so the answer can be out of date once it arrives; clearAuthIf and
// storeDeviceSessionIf test inside their turn.
QCoro::Task<bool> AuthSessionStorage::signInIsAsExpected(StoredSignInExpectation expected)
{
    return expectationHolds(std::move(expected));
}

QCoro::Task<bool> AuthSessionStorage::expectationHolds(StoredSignInExpectation expected)
{
    try {
        if (expected.refreshToken) {
            const auto stored = co_await readRefreshToken();
            // A missing token compares as empty text, so an empty expectation matches when nothing
            // is stored. A token left unset in the expectation is not compared.
            if (stored.value_or(QString()) != *expected.refreshToken)
                co_return false;
        }
        if (expected.accessToken) {
            const auto stored = co_await readAccessToken();
            if (stored.value_or(QString()) != *expected.accessToken)
                co_return false;
        }
    } catch (...) {
        // Unreadable: act as asked.
    }
    co_return true;
}

QCoro::Task<> AuthSessionStorage::clearAuthNow()
{
    // Raised before the first removal, so a write that is still under way sees the change when it
    // lands and takes itself back.
    ++instance()._clearEpoch;
    std::exception_ptr firstFailure;
    for (const QString &key : {kAccess, kRefresh, kPending}) {
        try {
            co_await secureRemove(key);
        } catch (...) {
            // One failing key does not stop the removal of the others; the first failure is thrown
            // at the end.
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    // Both are removed even when the first cannot be saved.
    const bool legacyRemoved = StorageService::remove(kLegacy);
    const bool userRemoved = StorageService::remove(kUserId);
    requireSaved(legacyRemoved && userRemoved);
    markMigrated();
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

void AuthSessionStorage::setSecretStoreForTesting(std::shared_ptr<AuthSecretStore> store)
{
    // Calls already running keep the store they fetched at their start.
    SecureStore::setForTesting(std::move(store));
}
