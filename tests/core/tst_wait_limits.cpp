// The limits of waits (withTimeout, waitForSignal, waitForSignalWithin) on real
// timers: a limit never ends before its time, and at its edge an answer
// queued before the limit runs out wins while one that needs a further queued
// hop loses.
#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/signal_wait.h"
#include "support/await.h"
#include "support/test_runner.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

class LimitedAnswerer : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void answered();
};

namespace {

// The task withTimeout waits for: it ends on the answer, or once its answerer
// has gone.
QCoro::Task<int> limitedAnswer(LimitedAnswerer *answerer)
{
    co_await waitForSignal(answerer, &LimitedAnswerer::answered, -1ms, answerer);
    co_return 1;
}

// Waits for `answerer` through the helper `kind` names, at most `limit`; true
// when the answer came first. The limit starts before this returns.
QCoro::Task<bool> waitWithinLimit(QString kind, LimitedAnswerer *answerer, std::chrono::milliseconds limit)
{
    if (kind == QLatin1String("withTimeout"))
        co_return (co_await withTimeout(limitedAnswer(answerer), limit)).has_value();
    if (kind == QLatin1String("waitForSignal"))
        co_return co_await waitForSignal(answerer, &LimitedAnswerer::answered, limit);
    co_return co_await waitForSignalWithin(answerer, &LimitedAnswerer::answered, limit);
}

const char *const kLimitedWaitKinds[] = {"withTimeout", "waitForSignal", "waitForSignalWithin"};

// One wait of many, with the times it began and ended.
struct LimitedWait {
    LimitedAnswerer answerer;
    QElapsedTimer clock;
    qint64 endedNs = -1;
    bool answered = false;
};

QCoro::Task<> runLimitedWait(LimitedWait *wait, QString kind, std::chrono::milliseconds limit,
                             std::chrono::milliseconds answerAfter)
{
    wait->clock.start();
    if (answerAfter.count() >= 0)
        QTimer::singleShot(answerAfter, Qt::PreciseTimer, &wait->answerer,
                           [wait] { Q_EMIT wait->answerer.answered(); });
    wait->answered = co_await waitWithinLimit(kind, &wait->answerer, limit);
    wait->endedNs = wait->clock.nsecsElapsed();
}

} // namespace

class TstWaitLimits : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { Clock::resetForTesting(); }
    void cleanup() { Clock::resetForTesting(); }

    // Many waits, begun at moments spread over `spreadMs` (a coarse timer
    // ends early or late by where its end falls in the second), each with
    // its answer due `answerBeforeMs` before its limit (none for -1): every
    // answer wins, and no wait without one ends before its limit.
    void limitKeepsItsTime_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<int>("answerBeforeMs");
        QTest::addColumn<int>("waits");
        QTest::addColumn<int>("spreadMs");
        for (const char *kind : kLimitedWaitKinds) {
            QTest::addRow("%s, answer 1 ms before a 50 ms limit", kind) << kind << 50 << 1 << 2000 << 100;
            QTest::addRow("%s, 2 s limit unanswered", kind) << kind << 2000 << -1 << 40 << 1000;
        }
    }
    void limitKeepsItsTime()
    {
        QFETCH(QString, kind);
        QFETCH(int, limitMs);
        QFETCH(int, answerBeforeMs);
        QFETCH(int, waits);
        QFETCH(int, spreadMs);
        const std::chrono::milliseconds limit(limitMs);
        const std::chrono::milliseconds answerAfter(answerBeforeMs < 0 ? -1 : limitMs - answerBeforeMs);

        std::vector<std::unique_ptr<LimitedWait>> all;
        std::vector<QCoro::Task<>> running;
        QObject starter;
        for (int i = 0; i < waits; ++i) {
            all.push_back(std::make_unique<LimitedWait>());
            LimitedWait *wait = all.back().get();
            QTimer::singleShot(std::chrono::milliseconds(qint64(i) * spreadMs / waits), Qt::PreciseTimer, &starter,
                               [&running, wait, kind, limit, answerAfter] {
                                   running.push_back(runLimitedWait(wait, kind, limit, answerAfter));
                               });
        }
        const auto ended = [&all] {
            return std::all_of(all.cbegin(), all.cend(), [](const auto &wait) { return wait->endedNs >= 0; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(ended(), 120000);

        int timedOut = 0;
        int early = 0;
        int answered = 0;
        for (const auto &wait : all) {
            if (!wait->answered)
                ++timedOut;
            else
                ++answered;
            if (!wait->answered && wait->endedNs < std::chrono::nanoseconds(limit).count())
                ++early;
        }
        if (answerBeforeMs >= 0) {
            QVERIFY2(timedOut == 0, qPrintable(QStringLiteral("%1 of %2 answers lost to the limit").arg(timedOut).arg(waits)));
        } else {
            QCOMPARE(answered, 0);
            QVERIFY2(early == 0, qPrintable(QStringLiteral("%1 of %2 waits ended before their limit").arg(early).arg(waits)));
        }
    }

    // The loop is held past both the answer's moment and the limit, as a busy
    // machine holds it, so that both are handed over in one pass, the answer
    // first. Queued at once, the answer wins; queued through one more call, it
    // comes after the limit's end.
    void limitEdge_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("extraHop");
        for (const char *kind : kLimitedWaitKinds) {
            QTest::addRow("%s, answer queued before the limit fires", kind) << kind << false;
            QTest::addRow("%s, answer a queued call later", kind) << kind << true;
        }
    }
    void limitEdge()
    {
        QFETCH(QString, kind);
        QFETCH(bool, extraHop);
        constexpr auto limit = 20ms;
        LimitedAnswerer answerer;
        QTimer::singleShot(limit - 1ms, Qt::PreciseTimer, &answerer, [&answerer, extraHop] {
            if (extraHop)
                QMetaObject::invokeMethod(&answerer, [&answerer] { Q_EMIT answerer.answered(); }, Qt::QueuedConnection);
            else
                Q_EMIT answerer.answered();
        });
        auto wait = waitWithinLimit(kind, &answerer, limit);
        std::this_thread::sleep_for(2 * limit);
        QCOMPARE(awaitValue(std::move(wait)), !extraHop);
    }

    // A wait in another thread ends there when its limit runs out, while the
    // main thread's loop runs too.
    void limitEndsInTheWaitingThread_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : kLimitedWaitKinds)
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void limitEndsInTheWaitingThread()
    {
        QFETCH(QString, kind);
        QThread worker;
        worker.start();
        QObject inWorker;
        inWorker.moveToThread(&worker);
        QThread *endedIn = nullptr;
        bool answered = true;
        std::atomic<bool> ended = false;
        QMetaObject::invokeMethod(&inWorker, [&] {
            detachLogged(
                [](QString kind, QThread **endedIn, bool *answered, std::atomic<bool> *ended) -> QCoro::Task<> {
                    auto answerer = std::make_unique<LimitedAnswerer>();
                    *answered = co_await waitWithinLimit(kind, answerer.get(), 20ms);
                    *endedIn = QThread::currentThread();
                    answerer.reset();
                    *ended = true;
                }(kind, &endedIn, &answered, &ended),
                u"test.wait_in_worker");
        });
        QTRY_VERIFY_WITH_TIMEOUT(ended, 60000);
        // What the wait left to the worker's loop (its context, the task it
        // waited for) ends there before the loop does.
        QMetaObject::invokeMethod(&inWorker, [] {}, Qt::BlockingQueuedConnection);
        worker.quit();
        QVERIFY(worker.wait(60000));
        QVERIFY(!answered);
        QCOMPARE(endedIn, &worker);
    }
};

VELINOR_TEST_GUILESS(TstWaitLimits)
#include "tst_wait_limits.moc"
