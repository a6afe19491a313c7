// The ways to run a coroutine that is not simply awaited by its caller:
// detachLogged() lets a task go, SharedTask lets many callers await one
// operation, withTimeout() stops waiting without cancelling.
//
// A QCoro task starts at once and runs to its end whether or not anyone awaits
// it, but an exception in a task nobody awaits ends with it unseen, and a value
// goes to the task's first awaiter only.
#pragma once

#include "core/clock.h"

#include <QAnyStringView>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Where failures of tasks nobody awaits go: the task's name and the error text.
// The default writes a warning; the diagnostic log installs its own.
using TaskFailureReporter = void (*)(const QString &task, const QString &error);
// Installs a reporter (nullptr: the default) and returns the one it replaces.
TaskFailureReporter setTaskFailureReporter(TaskFailureReporter reporter);
// The text of a failure: what() of a standard exception, else "unknown error".
QString exceptionText(const std::exception_ptr &error);
// Reports `error` for `task`; never throws.
void reportTaskFailure(const QString &task, const std::exception_ptr &error) noexcept;
// Test seam: sees the name of every task detachLogged() lets go, the name its
// failure would be reported under (nullptr: nothing sees them).
using DetachedTaskWatch = void (*)(const QString &task);
void setDetachedTaskWatchForTesting(DetachedTaskWatch watch);

// Resumes `waiter` through a deferred delete: once a destruction under way has
// completed (its QPointers are cleared then), at the event loop's next turn.
// QTest drains deferred deletes after every test function, so a waiter resumed
// this way does not stay suspended when a test process ends.
void resumeAfterDestruction(std::coroutine_handle<> waiter);

namespace async_detail {

template<typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

void noteDetached(const QString &name);

template<typename T>
QCoro::Task<> runLogged(QCoro::Task<T> task, QString name)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportTaskFailure(name, std::current_exception());
    }
}

// Suspends into a list that a later event resumes.
struct Suspend {
    bool ready;
    std::vector<std::coroutine_handle<>> &waiters;
    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<> waiter) { waiters.push_back(waiter); }
    void await_resume() const noexcept {}
};

// The outcome of an operation, shared by everyone who waits for it.
template<typename T>
struct Outcome {
    bool done = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    // Settles once and resumes the waiters in the order they came.
    void settle(std::optional<Stored<T>> result, std::exception_ptr failure)
    {
        done = true;
        value = std::move(result);
        error = std::move(failure);
        for (auto waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
};

// Runs `task` and settles `outcome` with it unless it has been settled already;
// a failure that comes too late for anyone is reported under `name`.
template<typename T>
QCoro::Task<> settleWith(std::shared_ptr<Outcome<T>> outcome, QCoro::Task<T> task, QString name)
{
    std::optional<Stored<T>> result;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.emplace();
        } else {
            result.emplace(co_await std::move(task));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!outcome->done)
        outcome->settle(std::move(result), std::move(failure));
    else if (failure)
        reportTaskFailure(name, failure);
}

// Each awaiter gets its own copy of the one value.
template<typename T>
QCoro::Task<T> awaitOutcome(std::shared_ptr<Outcome<T>> outcome)
{
    co_await Suspend{outcome->done, outcome->waiters};
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    // A prvalue copy: QCoro 0.8 moves from any non-const lvalue given to
    // co_return, which would leave the next awaiter an empty value.
    if constexpr (!std::is_void_v<T>)
        co_return T(std::as_const(*outcome->value));
}

// What a wait's queued calls go to: an object of the waiting thread, with the
// wait's limit when it has one (a negative limit is none). The limit runs on a
// precise timer, so it never ends early (a coarse one may end up to 5 % before
// its time). When it runs out, `limitEnded` is queued to the object, behind
// every call and event queued before: an answer queued before the limit fires
// still comes first, an answer that needs further queued hops after that comes
// after the limit's end. A product delay as limit runs through Clock::start.
class WaitContext {
public:
    WaitContext(std::chrono::milliseconds limit, bool productDelay, std::function<void()> limitEnded);
    ~WaitContext() { release(); }
    WaitContext(const WaitContext &) = delete;
    WaitContext &operator=(const WaitContext &) = delete;

    QObject *object() const { return _object; }
    // Stops the limit, which then counts no virtual time, and deletes the
    // object later: calls queued to it already still arrive.
    void release();

private:
    QObject *_object;
    QTimer *_limit = nullptr;
};

template<typename T>
QCoro::Task<std::optional<Stored<T>>> awaitWithin(QCoro::Task<T> task, std::chrono::milliseconds limit, QString name)
{
    auto outcome = std::make_shared<Outcome<T>>();
    settleWith(outcome, std::move(task), name);
    if (!outcome->done) {
        // The outcome outlives this frame: a limit's end queued before the
        // answer settled finds it settled.
        const WaitContext wait(limit, true, [outcome] {
            if (!outcome->done)
                outcome->settle(std::nullopt, nullptr);
        });
        co_await Suspend{false, outcome->waiters};
    }
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    co_return std::move(outcome->value);
}

} // namespace async_detail

// Lets `task` run to its end unawaited. An exception it ends with is reported
// as the failure of `name` (logged as "app.task_failed" {task, error}, or as
// "vpn.ui.task_failed" for a name starting "vpn.ui."), never rethrown.
template<typename T>
void detachLogged(QCoro::Task<T> task, QAnyStringView name)
{
    QString text = name.toString();
    async_detail::noteDetached(text);
    async_detail::runLogged(std::move(task), std::move(text));
}

// One operation awaited by any number of callers. run() starts the operation
// with `start` when none is running, or joins the running one; every caller is
// resumed in the order it called run(), all with the same value or the same
// failure. Once the operation has ended, the next run() starts a new one.
// The awaiters wait in a list of their own, since a QCoro task hands its value
// to its first awaiter only.
template<typename T = void>
class SharedTask {
public:
    // `start` returns a QCoro::Task<T>; it is called only when nothing runs.
    template<typename Start>
    QCoro::Task<T> run(Start start)
    {
        if (!_outcome || _outcome->done) {
            _outcome = std::make_shared<async_detail::Outcome<T>>();
            std::exception_ptr failure;
            std::optional<QCoro::Task<T>> task;
            try {
                task.emplace(start());
            } catch (...) {
                failure = std::current_exception();
            }
            if (task)
                async_detail::settleWith(_outcome, std::move(*task), QString());
            else
                _outcome->settle(std::nullopt, failure);
        }
        return async_detail::awaitOutcome(_outcome);
    }

    // True while an operation runs.
    bool isRunning() const { return _outcome && !_outcome->done; }

private:
    std::shared_ptr<async_detail::Outcome<T>> _outcome;
};

// Awaits `task` for at most `limit` (a product delay, see Clock::start);
// nothing when the limit comes first. The task is not cancelled: it runs on to
// its end, and a failure it ends with then is reported as the failure of `name`.
// The limit never ends before its time. At its edge, a task whose end was
// queued before the limit ran out wins, even when a busy machine hands both
// over in one pass; a task that still needs further queued hops then (a
// queued signal that queues the next step) ends too late.
template<typename T>
    requires(!std::is_void_v<T>)
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit,
                                          QAnyStringView name = u"with_timeout")
{
    return async_detail::awaitWithin(std::move(task), limit, name.toString());
}

// True when the task ended within `limit`.
QCoro::Task<bool> withTimeout(QCoro::Task<> task, std::chrono::milliseconds limit,
                              QAnyStringView name = u"with_timeout");
