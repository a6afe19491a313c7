// A probe run over many items with a bounded number at once, an overall time
// budget, a limit per item and cancellation.
#pragma once

#include "core/async_tasks.h"
#include "core/clock.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <utility>
#include <vector>

// Declared order is kept; logged by name.
enum class LatencySweepOutcome { success, noResponse, timeout, cancelled };

// "LatencySweepOutcome.<name>".
QString latencySweepOutcomeName(LatencySweepOutcome outcome);

// Shared by the caller and every worker of a sweep; the caller may cancel at any time.
struct LatencySweepCancellation {
    bool cancelled = false;
    void cancel() { cancelled = true; }
};

template<typename T>
struct LatencySweepResult {
    T item;
    LatencySweepOutcome outcome = LatencySweepOutcome::noResponse;
    int pingMs = -1;
    // From the start of this item's probe to its end.
    qint64 elapsedMs = 0;
    // The limit applied to this item.
    qint64 effectiveBudgetMs = 0;
    // The limit was cut below the item limit by the overall budget.
    bool deadlineLimited = false;
};

template<typename T>
struct LatencySweepSummary {
    // In completion order.
    QList<LatencySweepResult<T>> results;
    int notStarted = 0;
};

class BoundedLatencySweep {
public:
    static constexpr std::chrono::milliseconds kItemLimit{12000};

    template<typename T>
    using ResultCallback = std::function<void(const LatencySweepResult<T> &)>;

    // Probes the items with min(max(workers, 1), items) workers at once. Each
    // probe is bounded by 12 s or what is left of the budget, whichever is
    // less; no item starts at or past the deadline or after a cancel.
    // `probe` is called with an item and returns QCoro::Task<int> or
    // QCoro::Task<std::optional<int>> (none: no value). A probe that outlives
    // its limit runs on unawaited (it keeps its own copy of the probe and the
    // item) and its result is dropped. Never fails because of a probe; an
    // exception of `onResult` is reported and the sweep goes on.
    template<typename T, typename Probe>
    static QCoro::Task<LatencySweepSummary<T>> run(std::shared_ptr<LatencySweepCancellation> cancellation,
                                                   QList<T> items, ResultCallback<std::type_identity_t<T>> onResult,
                                                   std::chrono::milliseconds budget, Probe probe, int workers)
    {
        if (!cancellation)
            cancellation = std::make_shared<LatencySweepCancellation>();
        if (items.isEmpty() || cancellation->cancelled) {
            LatencySweepSummary<T> none;
            none.notStarted = int(items.size());
            co_return none;
        }
        auto state = std::make_shared<_State<T, Probe>>();
        state->cancellation = std::move(cancellation);
        state->items = std::move(items);
        state->onResult = std::move(onResult);
        state->probe = std::make_shared<Probe>(std::move(probe));
        state->deadlineMs = Clock::elapsedMs() + budget.count();

        const int count = std::clamp(workers, 1, int(state->items.size()));
        std::vector<QCoro::Task<>> running;
        running.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i)
            running.push_back(_worker(state));
        for (auto &task : running)
            co_await std::move(task);

        LatencySweepSummary<T> summary;
        summary.results = state->results;
        summary.notStarted = int(state->items.size() - state->next);
        co_return summary;
    }

    template<typename T, typename Probe>
    struct _State {
        std::shared_ptr<LatencySweepCancellation> cancellation;
        QList<T> items;
        ResultCallback<T> onResult;
        std::shared_ptr<Probe> probe;
        qint64 deadlineMs = 0;
        qsizetype next = 0;
        QList<LatencySweepResult<T>> results;
    };

    // One probe call as a task of its own that owns what the probe needs.
    template<typename T, typename Probe>
    static QCoro::Task<std::optional<int>> _callProbe(std::shared_ptr<Probe> probe, T item)
    {
        auto task = (*probe)(item);
        using Answer = decltype(task);
        if constexpr (std::is_same_v<Answer, QCoro::Task<std::optional<int>>>) {
            std::optional<int> value = co_await std::move(task);
            co_return value;
        } else {
            static_assert(std::is_same_v<Answer, QCoro::Task<int>>, "a probe returns QCoro::Task<int>");
            const int value = co_await std::move(task);
            co_return std::optional<int>(value);
        }
    }

    template<typename T, typename Probe>
    static QCoro::Task<> _worker(std::shared_ptr<_State<T, Probe>> state)
    {
        while (!state->cancellation->cancelled && state->next < state->items.size()
               && Clock::elapsedMs() < state->deadlineMs) {
            // Taken and counted in one step: no item twice, none skipped.
            const T item = state->items[state->next];
            ++state->next;
            const qint64 left = state->deadlineMs - Clock::elapsedMs();
            const bool limited = left < kItemLimit.count();
            const std::chrono::milliseconds limit(limited ? std::max<qint64>(left, 0) : kItemLimit.count());

            const qint64 started = Clock::elapsedMs();
            LatencySweepOutcome outcome = LatencySweepOutcome::noResponse;
            int pingMs = -1;
            try {
                QCoro::Task<std::optional<int>> call = _callProbe<T, Probe>(state->probe, item);
                const std::optional<std::optional<int>> answer =
                    co_await withTimeout(std::move(call), limit, u"latency_sweep_probe");
                if (!answer) {
                    outcome = LatencySweepOutcome::timeout;
                } else if (*answer) {
                    pingMs = **answer;
                    outcome = pingMs >= 1 ? LatencySweepOutcome::success : LatencySweepOutcome::noResponse;
                }
            } catch (...) {
                outcome = LatencySweepOutcome::noResponse;
                pingMs = -1;
            }
            if (state->cancellation->cancelled) {
                outcome = LatencySweepOutcome::cancelled;
                pingMs = -1;
            }

            LatencySweepResult<T> result{item, outcome, pingMs, Clock::elapsedMs() - started, limit.count(), limited};
            state->results.append(result);
            if (state->onResult) {
                try {
                    state->onResult(result);
                } catch (...) {
                    reportTaskFailure(QStringLiteral("latency_sweep_result"), std::current_exception());
                }
            }
        }
    }
};
