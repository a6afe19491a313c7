/*
 * Keeps secrets in a hash behind the coroutine interface of the real stores. Operations that reach
 * the in-memory store first wait in yieldOnce() and then count themselves and touch `values`. The
 * failing and silent stores decide first whether to throw or hold, and otherwise pass the call on
 * to it. Held writes are bare coroutine handles that the test must resume through the matching
 * release method.
 */
#include "support/in_memory_secret_store.h"

#include "core/clock.h"

#include <chrono>
#include <coroutine>
#include <utility>
#include <qcoro/qcorotimer.h>

namespace {
// Shared by all stores in the process. A held write is not counted, since it is suspended before
// it reaches yieldOnce().
int g_pendingYields = 0;

QCoro::Task<> yieldOnce(bool enabled, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
{
    // A delay is waited out even when yielding is off. With neither, the operation runs on without
    // suspending.
    if (enabled || delay.count() > 0) {
        ++g_pendingYields;
        if (delay.count() > 0)
            co_await Clock::sleep(delay);
        else
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        --g_pendingYields;
    }
}

// Suspends into `held` until the test lets it go on.
struct HeldUntilReleased {
    std::vector<std::coroutine_handle<>> &held;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { held.push_back(waiter); }
    void await_resume() const noexcept {}
};

// Suspends into `held` until the test lets it fail.
struct HeldUntilGone {
    std::vector<std::coroutine_handle<>> &held;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { held.push_back(waiter); }
    // Throws inside the resumed write, so whoever awaits that write gets the error.
    void await_resume() const { throw SecureStoreError(QStringLiteral("the store went away")); }
};
} // namespace

bool fakeSecretStoresBusy() { return g_pendingYields > 0; }

QCoro::Task<std::optional<QString>> InMemorySecretStore::read(QString key)
{
    co_await yieldOnce(yieldToEventLoop, answerDelay);
    // Counted and looked up after the wait, so a read sees what was written while it waited.
    ++reads[key];
    const auto it = values.constFind(key);
    if (it == values.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> InMemorySecretStore::write(QString key, QString value)
{
    // The hold comes before the yield, so a released write still takes its usual wait before it is
    // stored.
    if (holdWrites)
        co_await HeldUntilReleased{_heldWrites};
    co_await yieldOnce(yieldToEventLoop, answerDelay);
    ++writes[key];
    values.insert(key, value);
}

QCoro::Task<> InMemorySecretStore::remove(QString key)
{
    co_await yieldOnce(yieldToEventLoop, answerDelay);
    ++removes[key];
    values.remove(key);
}

void InMemorySecretStore::releaseHeldWrites()
{
    // The flag is cleared and the list emptied before resuming, because resume() runs the write at
    // once and may start others. Those must neither be held again nor change the list being
    // walked.
    holdWrites = false;
    for (const auto waiter : std::exchange(_heldWrites, {}))
        waiter.resume();
}

bool FailingSecretStore::fails(Operation operation, const QString &key) const
{
    // `failing` is a bit mask: with 5 (Read and Remove), Write (2) gives 5 & 2 = 0 and goes
    // through.
    return (failing & operation) && (failingKeys.isEmpty() || failingKeys.contains(key));
}

QCoro::Task<std::optional<QString>> FailingSecretStore::read(QString key)
{
    // Thrown before the in-memory store is reached, so a failed operation is not counted and does
    // not yield.
    if (fails(Read, key))
        throw SecureStoreError(QStringLiteral("keyring unavailable"));
    co_return co_await InMemorySecretStore::read(key);
}

QCoro::Task<> FailingSecretStore::write(QString key, QString value)
{
    if (fails(Write, key))
        throw SecureStoreError(QStringLiteral("keyring unavailable"));
    co_await InMemorySecretStore::write(key, value);
}

QCoro::Task<> FailingSecretStore::remove(QString key)
{
    if (fails(Remove, key))
        throw SecureStoreError(QStringLiteral("keyring unavailable"));
    co_await InMemorySecretStore::remove(key);
}

void SilentSecretStore::failHeldWrites()
{
    // Taken out of the list first, so a write started by a resumed caller is held anew and not
    // failed in this pass.
    for (const auto waiter : std::exchange(_held, {}))
        waiter.resume();
}

QCoro::Task<> SilentSecretStore::write(QString key, QString value)
{
    // Counted at the start, unlike `writes`, so a test can see a write that is still held.
    // `silent` is looked at just once here: clearing it later does not free writes already held.
    ++writesStarted;
    if (!silent) {
        co_await InMemorySecretStore::write(key, value);
        co_return;
    }
    co_await HeldUntilGone{_held};
}
