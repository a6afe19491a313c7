// The bounded sweep on a scaled clock: how many probes run at once, the
// overall budget, the per-item limit, probe failures and cancellation.
#include "core/clock.h"
#include "services/bounded_latency_sweep.h"
#include "support/await.h"
#include "support/test_runner.h"

#include <QTest>
#include <memory>
#include <stdexcept>

namespace {
using namespace std::chrono_literals;

QList<int> sweepItems(int count)
{
    QList<int> items;
    for (int i = 0; i < count; ++i)
        items << i;
    return items;
}

// What the probes of one sweep did; outlives every probe of a test.
struct SweepProbeLog {
    int started = 0;
    int finished = 0;
    // Probes between begin and end. The highest value reached is kept in maxInFlight and shows how
    // many ran at once.
    int inFlight = 0;
    int maxInFlight = 0;
    QList<int> items;

    void begin(int item)
    {
        ++started;
        items << item;
        // The increment happens inside the comparison, so the probe just started is already
        // counted: with two running, a third gives 3.
        maxInFlight = std::max(maxInFlight, ++inFlight);
    }
    void end()
    {
        --inFlight;
        ++finished;
    }
};

// Waits `delay` of product time, then answers `value`.
auto sweepSleepingProbe(std::shared_ptr<SweepProbeLog> log, std::chrono::milliseconds delay, int value)
{
    return [log, delay, value](int item) -> QCoro::Task<int> {
        // Logged before the first suspension, so a probe counts as in flight from the moment it is
        // called.
        log->begin(item);
        co_await Clock::sleep(delay);
        log->end();
        co_return value;
    };
}

// Kinds of probe answers for the table below.
enum class SweepProbeKind { value, nothing, throwsInside, throwsAtCall, late };

} // namespace

// Qt needs these declarations to carry the two enums through the columns of a test table.
Q_DECLARE_METATYPE(SweepProbeKind)
Q_DECLARE_METATYPE(LatencySweepOutcome)

class TstBoundedLatencySweep : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. At scale 0.02 a probe of 1 s
    // takes 20 ms of real time and one of 10 s takes 200 ms, while the checks stay in product
    // time.
    void init()
    {
        Clock::setDelayScaleForTesting(0.02);
        Clock::freezeForTesting();
    }
    // The clock settings are global to the process, and this also runs after a failed test, so
    // they cannot leak into the next one.
    void cleanup() { Clock::resetForTesting(); }

    void workersAtOnce_data()
    {
        QTest::addColumn<int>("workers");
        QTest::addColumn<int>("expectedAtOnce");
        // The number of items caps the workers: 20 workers find 10 items, so 10 run at once.
        QTest::newRow("more workers than items") << 20 << 10;
        QTest::newRow("three") << 3 << 3;
        // Zero and negative counts are raised to one; otherwise no worker would take an item and
        // the sweep would have no results.
        QTest::newRow("zero runs one") << 0 << 1;
        QTest::newRow("negative runs one") << -4 << 1;
    }
    void workersAtOnce()
    {
        QFETCH(int, workers);
        QFETCH(int, expectedAtOnce);
        auto log = std::make_shared<SweepProbeLog>();
        QList<int> reported;
        // Even a single worker needs just 10 × 1 s here, so the budget of 600 s does not come into
        // play and the worker count alone is tested.
        const auto summary = awaitValue(BoundedLatencySweep::run(
            std::make_shared<LatencySweepCancellation>(), sweepItems(10),
            [&reported](const LatencySweepResult<int> &result) { reported << result.item; }, 600s,
            sweepSleepingProbe(log, 1000ms, 40), workers));

        QCOMPARE(log->maxInFlight, expectedAtOnce);
        QCOMPARE(summary.results.size(), 10);
        QCOMPARE(summary.notStarted, 0);
        // Every item once, and the callback saw the results in completion order.
        QList<int> probed = log->items;
        // The log holds the items in starting order, so they are sorted before the comparison with
        // 0 to 9.
        std::sort(probed.begin(), probed.end());
        QCOMPARE(probed, sweepItems(10));
        QList<int> completed;
        for (const auto &result : summary.results) {
            completed << result.item;
            QCOMPARE(result.outcome, LatencySweepOutcome::success);
            QCOMPARE(result.pingMs, 40);
            // This is the whole limit of an item, 12 s, since far more than that is left of the
            // budget.
            QCOMPARE(result.effectiveBudgetMs, 12000);
            QVERIFY(!result.deadlineLimited);
            QVERIFY2(result.elapsedMs >= 1000, qPrintable(QString::number(result.elapsedMs)));
        }
        QCOMPARE(reported, completed);
    }

    // One worker, 10 s per probe, 55 s of budget: five whole items, the sixth
    // limited to what is left and timed out, four never started.
    void budgetEndsTheSweep()
    {
        auto log = std::make_shared<SweepProbeLog>();
        const qint64 startedAt = Clock::elapsedMs();
        qint64 lastResultAt = 0;
        const auto summary = awaitValue(BoundedLatencySweep::run(
            std::make_shared<LatencySweepCancellation>(), sweepItems(10),
            [&lastResultAt](const LatencySweepResult<int> &) { lastResultAt = Clock::elapsedMs(); }, 55s,
            sweepSleepingProbe(log, 10s, 33), 1));
        // Items 0 to 4 start with about 55, 45, 35, 25 and 15 s left, each time more than the 12 s
        // limit, so they get it whole. Item 5 starts with about 5 s, gets those as its limit, and
        // its 10 s probe overruns them. Items 6 to 9 find no budget.
        QCOMPARE(summary.results.size(), 6);
        QCOMPARE(summary.notStarted, 4);
        QCOMPARE(log->started, 6);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(summary.results[i].outcome, LatencySweepOutcome::success);
            QCOMPARE(summary.results[i].effectiveBudgetMs, 12000);
            QVERIFY(!summary.results[i].deadlineLimited);
        }
        const auto &last = summary.results[5];
        QCOMPARE(last.item, 5);
        QCOMPARE(last.outcome, LatencySweepOutcome::timeout);
        QCOMPARE(last.pingMs, -1);
        QVERIFY(last.deadlineLimited);
        // Exactly 5000 ms would be left if the loop took no time. The lower bound allows the five
        // items before to lose up to a second in all.
        QVERIFY2(last.effectiveBudgetMs > 4000 && last.effectiveBudgetMs <= 5000,
                 qPrintable(QString::number(last.effectiveBudgetMs)));
        QVERIFY2(last.elapsedMs >= last.effectiveBudgetMs && last.elapsedMs < 10000,
                 qPrintable(QString::number(last.elapsedMs)));
        // The sweep ended by its deadline (plus loop turns on a loaded machine).
        const qint64 took = lastResultAt - startedAt;
        QVERIFY2(took >= 55000 && took < 56000, qPrintable(QString::number(took)));

        // The late probe runs on to its end; its answer goes nowhere.
        QTRY_COMPARE(log->finished, 6);
        // The summary was handed over before the last probe ended, and that end must not add a
        // result to it.
        QCOMPARE(summary.results.size(), 6);
    }

    void probeAnswers_data()
    {
        QTest::addColumn<SweepProbeKind>("kind");
        QTest::addColumn<int>("value");
        QTest::addColumn<LatencySweepOutcome>("outcome");
        QTest::addColumn<int>("pingMs");
        QTest::newRow("a delay") << SweepProbeKind::value << 25 << LatencySweepOutcome::success << 25;
        // Neither 0 nor -1 counts as a response, but the number is passed on as it came, so 0
        // stays 0. A missing value or an exception is reported as -1.
        QTest::newRow("zero") << SweepProbeKind::value << 0 << LatencySweepOutcome::noResponse << 0;
        QTest::newRow("minus one") << SweepProbeKind::value << -1 << LatencySweepOutcome::noResponse << -1;
        QTest::newRow("no value") << SweepProbeKind::nothing << 0 << LatencySweepOutcome::noResponse << -1;
        QTest::newRow("throws while probing") << SweepProbeKind::throwsInside << 0 << LatencySweepOutcome::noResponse << -1;
        QTest::newRow("throws when called") << SweepProbeKind::throwsAtCall << 0 << LatencySweepOutcome::noResponse << -1;
        // This probe would answer 30 after 20 s, beyond the 12 s limit, so the value is discarded
        // and -1 is reported.
        QTest::newRow("answers after its limit") << SweepProbeKind::late << 30 << LatencySweepOutcome::timeout << -1;
    }
    void probeAnswers()
    {
        QFETCH(SweepProbeKind, kind);
        QFETCH(int, value);
        QFETCH(LatencySweepOutcome, outcome);
        QFETCH(int, pingMs);
        auto log = std::make_shared<SweepProbeLog>();
        // This outer lambda contains no co_await or co_return and so is an ordinary function: its
        // exception leaves the call itself, before there is a task to await.
        const auto probe = [log, kind, value](int item) -> QCoro::Task<std::optional<int>> {
            if (kind == SweepProbeKind::throwsAtCall)
                throw std::runtime_error("no probe");
            // The values are passed as parameters because a coroutine copies those into its own
            // frame, while captures stay in the lambda object. A late probe can thus still use its
            // log after the sweep is over.
            return [](std::shared_ptr<SweepProbeLog> log, SweepProbeKind kind, int value,
                      int item) -> QCoro::Task<std::optional<int>> {
                log->begin(item);
                const auto delay = kind == SweepProbeKind::late ? 20s : 100ms;
                co_await Clock::sleep(delay);
                log->end();
                // Thrown after end(), so a failing probe still counts as finished and the wait at
                // the end of the test succeeds.
                if (kind == SweepProbeKind::throwsInside)
                    throw std::runtime_error("probe failed");
                if (kind == SweepProbeKind::nothing)
                    co_return std::nullopt;
                co_return value;
            }(log, kind, value, item);
        };
        // The empty braces pass no result callback; the summary has to be complete without one.
        const auto summary = awaitValue(BoundedLatencySweep::run(std::make_shared<LatencySweepCancellation>(),
                                                                 sweepItems(2), {}, 600s, probe, 2));
        QCOMPARE(summary.results.size(), 2);
        QCOMPARE(summary.notStarted, 0);
        for (const auto &result : summary.results) {
            QCOMPARE(result.outcome, outcome);
            QCOMPARE(result.pingMs, pingMs);
        }
        // A probe that throws at the call never reaches begin, so nothing would ever finish there.
        // In the other rows the wait lets late probes end before the clock is reset.
        if (kind != SweepProbeKind::throwsAtCall)
            QTRY_COMPARE(log->finished, 2);
    }

    // A cancel while probes run: each running item ends cancelled with -1 and
    // nothing further starts.
    void cancelDuringProbes()
    {
        auto cancellation = std::make_shared<LatencySweepCancellation>();
        auto log = std::make_shared<SweepProbeLog>();
        const auto probe = [log, cancellation](int item) -> QCoro::Task<int> {
            log->begin(item);
            // Item 0 ends after 500 ms and cancels while items 1 and 2 are still asleep for 2000
            // ms. It cancels before it returns, so its own answer of 50 is dropped too and all
            // three end as cancelled.
            co_await Clock::sleep(item == 0 ? 500ms : 2000ms);
            if (item == 0)
                cancellation->cancel();
            log->end();
            co_return 50;
        };
        const auto summary = awaitValue(BoundedLatencySweep::run(cancellation, sweepItems(10), {}, 600s, probe, 3));
        QCOMPARE(log->started, 3);
        QCOMPARE(summary.results.size(), 3);
        // Three of the ten items had been started, one for each worker, which leaves seven.
        QCOMPARE(summary.notStarted, 7);
        for (const auto &result : summary.results) {
            QCOMPARE(result.outcome, LatencySweepOutcome::cancelled);
            QCOMPARE(result.pingMs, -1);
        }
        QCOMPARE(summary.results.first().item, 0);
    }

    void cancelInResultCallback()
    {
        auto cancellation = std::make_shared<LatencySweepCancellation>();
        auto log = std::make_shared<SweepProbeLog>();
        int calls = 0;
        const auto summary = awaitValue(BoundedLatencySweep::run(
            cancellation, sweepItems(10),
            [&calls, cancellation](const LatencySweepResult<int> &) {
                // The cancel comes from inside the report of the second item. The single worker
                // has to notice it before taking a third, which leaves 10 - 2 = 8 items not
                // started.
                if (++calls == 2)
                    cancellation->cancel();
            },
            600s, sweepSleepingProbe(log, 100ms, 20), 1));
        QCOMPARE(calls, 2);
        QCOMPARE(log->started, 2);
        QCOMPARE(summary.results.size(), 2);
        QCOMPARE(summary.notStarted, 8);
        // Both probes had ended before the cancel.
        QCOMPARE(summary.results[1].outcome, LatencySweepOutcome::success);
    }

    void nothingToRun_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("no items") << 0 << false;
        QTest::newRow("cancelled before the start") << 5 << true;
    }
    void nothingToRun()
    {
        QFETCH(int, count);
        QFETCH(bool, cancelled);
        auto cancellation = std::make_shared<LatencySweepCancellation>();
        if (cancelled)
            cancellation->cancel();
        auto log = std::make_shared<SweepProbeLog>();
        int calls = 0;
        const auto summary = awaitValue(BoundedLatencySweep::run(
            cancellation, sweepItems(count), [&calls](const LatencySweepResult<int> &) { ++calls; }, 600s,
            sweepSleepingProbe(log, 100ms, 20), 4));
        QVERIFY(summary.results.isEmpty());
        // Items that were refused at the start still count as not started: 5 in the cancelled row,
        // 0 in the empty one. Neither case calls a probe or the callback.
        QCOMPARE(summary.notStarted, count);
        QCOMPARE(log->started, 0);
        QCOMPARE(calls, 0);
    }

    // A callback that throws is reported; the sweep goes on.
    void throwingCallback()
    {
        auto log = std::make_shared<SweepProbeLog>();
        const auto summary = awaitValue(BoundedLatencySweep::run(
            std::make_shared<LatencySweepCancellation>(), sweepItems(3),
            [](const LatencySweepResult<int> &) { throw std::runtime_error("callback failed"); }, 600s,
            sweepSleepingProbe(log, 100ms, 20), 1));
        // With one worker, the exception for the first item is met before the other two have
        // started, and they must still run.
        QCOMPARE(summary.results.size(), 3);
        QCOMPARE(summary.notStarted, 0);
    }

    void outcomeNames()
    {
        // The name includes the enum's own name as a prefix, not just the value.
        QCOMPARE(latencySweepOutcomeName(LatencySweepOutcome::noResponse), QStringLiteral("LatencySweepOutcome.noResponse"));
        QCOMPARE(latencySweepOutcomeName(LatencySweepOutcome::cancelled), QStringLiteral("LatencySweepOutcome.cancelled"));
    }
};

VELINOR_TEST_GUILESS(TstBoundedLatencySweep)
#include "tst_bounded_latency_sweep.moc"
