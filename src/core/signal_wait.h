// Waiting in a coroutine for one emission of a signal, with an optional limit.
//
// QCoro's own signal awaiter resumes through a queued call that can still be
// delivered after the wait has ended: when the signal comes twice in a row
// (a process going Starting -> Running -> NotRunning) or races the limit, the
// late call runs on an awaiter that no longer exists. Here every call goes to
// a context object the wait owns, through state that outlives the wait, and
// only the first of them resumes.
#pragma once

#include "core/async_tasks.h"
#include "core/clock.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace signal_wait_detail {

struct State {
    std::coroutine_handle<> waiter;
    std::optional<async_detail::WaitContext> context;
    bool done = false;
    bool signalled = false;

    void finish(bool cameSignal)
    {
        if (auto resumed = end(cameSignal))
            resumed.resume();
    }

    // Ends the wait as failed, resumed once the destruction under way is over.
    void finishAfterDestruction()
    {
        if (auto resumed = end(false))
            resumeAfterDestruction(resumed);
    }

private:
    // Marks the wait ended and lets go of its limit and context; the waiter
    // to resume, none when the wait had ended already.
    std::coroutine_handle<> end(bool cameSignal)
    {
        if (done)
            return {};
        done = true;
        signalled = cameSignal;
        // Calls already queued for the context still arrive, and do nothing.
        if (context)
            context->release();
        return std::exchange(waiter, {});
    }
};

} // namespace signal_wait_detail

template<typename Sender, typename Signal>
class SignalWait {
public:
    SignalWait(Sender *sender, Signal signal, std::chrono::milliseconds limit, const QObject *owner = nullptr,
               bool productDelay = false)
        : _sender(sender), _signal(signal), _limit(limit), _owner(owner), _owned(owner != nullptr),
          _productDelay(productDelay)
    {
    }

    // A sender or an owner already gone is not waited for.
    bool await_ready() const noexcept { return _sender.isNull() || (_owned && _owner.isNull()); }

    void await_suspend(std::coroutine_handle<> waiter)
    {
        auto state = _state;
        state->waiter = waiter;
        state->context.emplace(_limit, _productDelay, [state] { state->finish(false); });
        QObject *context = state->context->object();
        QObject::connect(_sender.data(), _signal, context, [state] { state->finish(true); }, Qt::QueuedConnection);
        QObject::connect(_sender.data(), &QObject::destroyed, context, [state] { state->finish(false); },
                         Qt::QueuedConnection);
        // The owner's end ends the wait at once, so that nothing stays suspended behind it.
        if (_owned)
            QObject::connect(_owner.data(), &QObject::destroyed, context,
                             [state] { state->finishAfterDestruction(); });
    }

    // True when the signal came; false on the limit or when the sender went away.
    bool await_resume() const noexcept { return _state->signalled; }

private:
    QPointer<Sender> _sender;
    Signal _signal;
    std::chrono::milliseconds _limit;
    QPointer<const QObject> _owner;
    bool _owned;
    bool _productDelay;
    std::shared_ptr<signal_wait_detail::State> _state = std::make_shared<signal_wait_detail::State>();
};

// co_await waitForSignal(object, &Object::signal[, limit]): true when it came.
// With an owner, the wait also ends (false) when the owner is destroyed, once
// its destruction is over. The limit never ends before its time; at its edge,
// a signal that came before the limit ran out wins, even when a busy machine
// hands both over in one pass, and a signal that a call queued after that
// sends comes too late (async_detail::WaitContext).
template<typename Sender, typename Signal>
SignalWait<Sender, Signal> waitForSignal(Sender *sender, Signal signal,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(-1),
                                         const QObject *owner = nullptr)
{
    return SignalWait<Sender, Signal>(sender, signal, limit, owner);
}

// The same wait with a product delay as its limit: scaled, and in virtual time
// a limit that runs out counts as a wait of the full delay (Clock::start).
template<typename Sender, typename Signal>
SignalWait<Sender, Signal> waitForSignalWithin(Sender *sender, Signal signal, std::chrono::milliseconds delay,
                                               const QObject *owner = nullptr)
{
    return SignalWait<Sender, Signal>(sender, signal, delay, owner, true);
}
