#include "core/clock.h"
#include "core/signal_wait.h"
#include "support/await.h"
#include "support/test_runner.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <memory>

using namespace std::chrono_literals;

class SignalWaitSender : public QObject {
    Q_OBJECT
signals:
    void pinged(int value);
};

namespace {

QCoro::Task<bool> waitForPing(SignalWaitSender *sender, std::chrono::milliseconds limit)
{
    const bool came = co_await waitForSignal(sender, &SignalWaitSender::pinged, limit);
    co_return came;
}

// Awaits `rounds` waits one after another, counting the resumptions.
QCoro::Task<int> waitRepeatedly(SignalWaitSender *sender, int rounds, std::shared_ptr<int> resumed)
{
    int came = 0;
    for (int round = 0; round < rounds; ++round) {
        const bool signalled = co_await waitForSignal(sender, &SignalWaitSender::pinged, 50ms);
        ++*resumed;
        if (signalled)
            ++came;
    }
    co_return came;
}

QCoro::Task<bool> waitForPingWithin(SignalWaitSender *sender, std::chrono::milliseconds delay, const QObject *owner)
{
    const bool came = co_await waitForSignalWithin(sender, &SignalWaitSender::pinged, delay, owner);
    co_return came;
}

} // namespace

class TstSignalWait : public QObject {
    Q_OBJECT

private slots:
    // Emissions queued behind the first one reach nothing, not even a later wait.
    void burstResumesOnce()
    {
        SignalWaitSender sender;
        auto resumed = std::make_shared<int>(0);
        auto task = waitRepeatedly(&sender, 2, resumed);
        QTimer::singleShot(0, &sender, [&sender] {
            emit sender.pinged(1);
            emit sender.pinged(2);
            emit sender.pinged(3);
        });
        const int came = awaitValue(std::move(task));
        QCOMPARE(*resumed, 2);
        QCOMPARE(came, 1);  // the second wait saw no emission of its own
        // The calls the burst queued are all delivered now, to nothing.
        QCoreApplication::processEvents();
        QCOMPARE(*resumed, 2);
    }

    // A signal sent as the limit runs out resumes once, whichever is first.
    void signalRacingTheLimit()
    {
        for (int round = 0; round < 20; ++round) {
            SignalWaitSender sender;
            auto task = waitForPing(&sender, 0ms);
            emit sender.pinged(round);
            awaitValue(std::move(task));
            QCoreApplication::processEvents(); // the limit's timer, if still queued, fires now
        }
    }

    void limitAndSenderGone()
    {
        SignalWaitSender sender;
        QVERIFY(!awaitValue(waitForPing(&sender, 10ms)));

        auto doomed = std::make_unique<SignalWaitSender>();
        auto task = waitForPing(doomed.get(), -1ms);
        QTimer::singleShot(0, [&doomed] { doomed.reset(); });
        QVERIFY(!awaitValue(std::move(task)));

        QVERIFY(!awaitValue(waitForPing(nullptr, -1ms)));
    }

    // A limit that is a product delay: running out, it counts as the whole
    // delay on the clock; a wait ended otherwise counts nothing.
    void productDelayLimit_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("came");
        QTest::addColumn<qint64>("moved");
        QTest::newRow("limit runs out") << "limit" << false << qint64(18000);
        QTest::newRow("signal first") << "signal" << true << qint64(0);
        QTest::newRow("owner goes") << "owner" << false << qint64(0);
        QTest::newRow("sender goes") << "sender" << false << qint64(0);
    }
    void productDelayLimit()
    {
        QFETCH(QString, end);
        QFETCH(bool, came);
        QFETCH(qint64, moved);
        const auto reset = qScopeGuard([] { Clock::resetForTesting(); });
        Clock::freezeForTesting();
        // The limit runs in 18 ms; a wait meant to end otherwise gets a guard of 180 s.
        Clock::setDelayScaleForTesting(end == QLatin1String("limit") ? 0.001 : 10);
        auto sender = std::make_unique<SignalWaitSender>();
        auto owner = std::make_unique<QObject>();
        const qint64 before = Clock::elapsedMs();
        auto task = waitForPingWithin(sender.get(), 18s, owner.get());
        QTimer::singleShot(0, [&] {
            if (end == QLatin1String("signal"))
                emit sender->pinged(1);
            else if (end == QLatin1String("owner"))
                owner.reset();
            else if (end == QLatin1String("sender"))
                sender.reset();
        });
        QCOMPARE(awaitValue(std::move(task)), came);
        QCOMPARE(Clock::elapsedMs() - before, moved);
    }
};

VELINOR_TEST_GUILESS(TstSignalWait)
#include "tst_signal_wait.moc"
