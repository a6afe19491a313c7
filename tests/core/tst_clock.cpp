#include "core/clock.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace {
// The readings at one moment.
struct Readings {
    qint64 wallMicros = Clock::nowMicros();
    qint64 elapsedMs = Clock::elapsedMs();
    qint64 localMs = Clock::now().toMSecsSinceEpoch();
};

QCoro::Task<> waitAll(QList<int> delaysMs)
{
    std::vector<QCoro::Task<>> waits;
    for (const int delay : delaysMs)
        waits.push_back(Clock::sleep(std::chrono::milliseconds(delay)));
    for (auto &wait : waits)
        co_await wait;
}

QCoro::Task<> waitEach(QList<int> delaysMs)
{
    for (const int delay : delaysMs)
        co_await Clock::sleep(std::chrono::milliseconds(delay));
}
} // namespace

class TstClock : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void isoForms_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("utc");
        QTest::addColumn<QString>("fraction"); // of the local form
        QTest::newRow("micro digits") << qint64(1777615387250417) << QStringLiteral("2026-05-01T06:03:07.250417Z")
                                      << QStringLiteral(".250417");
        QTest::newRow("whole millis") << qint64(1777615387250000) << QStringLiteral("2026-05-01T06:03:07.250Z")
                                      << QStringLiteral(".250");
        QTest::newRow("one micro") << qint64(1777615387000001) << QStringLiteral("2026-05-01T06:03:07.000001Z")
                                   << QStringLiteral(".000001");
        QTest::newRow("epoch") << qint64(0) << QStringLiteral("1970-01-01T00:00:00.000Z") << QStringLiteral(".000");
    }
    void isoForms()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, utc);
        QFETCH(QString, fraction);
        QCOMPARE(Clock::isoUtc(micros), utc);
        const QString local = Clock::isoLocal(micros);
        QCOMPARE(local,
                 QDateTime::fromMSecsSinceEpoch(micros / 1000).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + fraction);
    }

    void testSeams()
    {
        TestHome home;
        Clock::setNowForTesting(1000000);
        QCOMPARE(Clock::nowMicros(), qint64(1000000));
        Clock::advanceForTesting(std::chrono::microseconds(5));
        QCOMPARE(Clock::nowMicros(), qint64(1000005));
        Clock::setDelayScaleForTesting(0.001);
        QCOMPARE(Clock::scaled(std::chrono::milliseconds(18000)), std::chrono::milliseconds(18));
        QCOMPARE(Clock::scaled(std::chrono::milliseconds(-5)), std::chrono::milliseconds(0));
    }

    // A scaled wait moves every reading by the delay it stands for: exactly
    // on a frozen or fixed clock; on readings that follow real time, by the
    // delay plus at most the real time that passed.
    void virtualWait_data()
    {
        QTest::addColumn<QString>("basis");
        QTest::addColumn<double>("scale");
        QTest::newRow("system clock") << "system" << 0.001;
        QTest::newRow("frozen clock") << "frozen" << 0.001;
        QTest::newRow("fixed clock") << "fixed" << 0.001;
        QTest::newRow("no scale, real time") << "system" << 1.0;
    }
    void virtualWait()
    {
        QFETCH(QString, basis);
        QFETCH(double, scale);
        TestHome home;
        if (basis == QLatin1String("fixed"))
            Clock::setNowForTesting(1777615387250000);
        if (basis != QLatin1String("system"))
            Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(scale);
        const auto delay = scale == 1.0 ? 30ms : 18s;
        QElapsedTimer real;
        real.start();
        const Readings before;
        auto done = std::make_shared<bool>(false);
        auto wait = [](std::chrono::milliseconds delay, std::shared_ptr<bool> done) -> QCoro::Task<> {
            co_await Clock::sleep(delay);
            *done = true;
        }(delay, done);
        // A guard only; an 18 s wait that were not scaled would miss it.
        QTRY_VERIFY_WITH_TIMEOUT(*done, 10000);
        const Readings after;
        // Both ends are measured inside the real interval; readings truncate to whole milliseconds.
        const qint64 realMs = real.elapsed() + 2;
        const qint64 moved = scale == 1.0 ? 0 : delay.count();  // beyond real time
        const qint64 elapsed = after.elapsedMs - before.elapsedMs;
        const qint64 wallMs = (after.wallMicros - before.wallMicros) / 1000;
        const qint64 local = after.localMs - before.localMs;
        for (const qint64 reading : {elapsed, wallMs, local}) {
            QVERIFY2(reading >= delay.count() - 1, qPrintable(QString::number(reading)));
            if (basis == QLatin1String("system"))
                QVERIFY2(reading <= moved + realMs, qPrintable(QString::number(reading)));
            else
                QCOMPARE(reading, moved);
        }
        QVERIFY(elapsed >= delay.count());
    }

    // Waits that overlap move the readings by the longest of them, waits one
    // after another by their sum.
    void overlappingWaits_data()
    {
        QTest::addColumn<QList<int>>("delaysMs");
        QTest::addColumn<bool>("together");
        QTest::addColumn<qint64>("moved");
        QTest::newRow("two equal together") << QList{18000, 18000} << true << qint64(18000);
        QTest::newRow("short inside long") << QList{18000, 10000} << true << qint64(18000);
        QTest::newRow("three staggered") << QList{5000, 18000, 12000} << true << qint64(18000);
        QTest::newRow("one after another") << QList{18000, 10000} << false << qint64(28000);
    }
    void overlappingWaits()
    {
        QFETCH(QList<int>, delaysMs);
        QFETCH(bool, together);
        QFETCH(qint64, moved);
        TestHome home;
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(0.001);
        const Readings before;
        awaitValue(together ? waitAll(delaysMs) : waitEach(delaysMs));
        const Readings after;
        QCOMPARE(after.elapsedMs - before.elapsedMs, moved);
        QCOMPARE(after.wallMicros - before.wallMicros, moved * 1000);
    }

    // The shorter of two waits started together sees its own delay pass.
    void shorterWaitEndsFirst()
    {
        TestHome home;
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(0.01);
        const qint64 start = Clock::elapsedMs();
        auto longWait = Clock::sleep(18s);
        awaitValue(Clock::sleep(10s));
        QCOMPARE(Clock::elapsedMs() - start, qint64(10000));
        awaitValue(std::move(longWait));
        QCOMPARE(Clock::elapsedMs() - start, qint64(18000));
    }

    // A wait bound to an owner: the full delay on the virtual clock while the
    // owner stays, and an end without the delay once the owner has gone.
    void waitBoundToOwner_data()
    {
        QTest::addColumn<bool>("ownerGoes");
        QTest::newRow("owner stays") << false;
        QTest::newRow("owner goes") << true;
    }
    void waitBoundToOwner()
    {
        QFETCH(bool, ownerGoes);
        TestHome home;
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(ownerGoes ? 1.0 : 0.001);
        auto owner = std::make_unique<QObject>();
        QPointer<QObject> guard = owner.get();
        struct Seen {
            std::optional<bool> elapsed;
            bool ownerGoneAtEnd = false;
        };
        auto seen = std::make_shared<Seen>();
        const qint64 start = Clock::elapsedMs();
        [](QObject *owner, QPointer<QObject> guard, std::shared_ptr<Seen> seen) -> QCoro::Task<> {
            const bool elapsed = co_await Clock::sleep(18s, owner);
            seen->ownerGoneAtEnd = guard.isNull();
            seen->elapsed = elapsed;
        }(owner.get(), guard, seen);
        QVERIFY(!seen->elapsed);
        if (ownerGoes)
            owner.reset();
        // A guard only: a wait that outlived its owner would run 18 s.
        QTRY_VERIFY_WITH_TIMEOUT(seen->elapsed.has_value(), 10000);
        QCOMPARE(*seen->elapsed, !ownerGoes);
        QCOMPARE(seen->ownerGoneAtEnd, ownerGoes);
        QCOMPARE(Clock::elapsedMs() - start, qint64(ownerGoes ? 0 : 18000));
        // An owner gone before the wait begins ends it at once.
        if (ownerGoes)
            QCOMPARE(awaitValue(Clock::sleep(18s, guard.data())), false);
    }

    // Readings never go back: a wait that ends after the clock already passed
    // its end leaves them where they are.
    void readingsStayMonotonic()
    {
        TestHome home;
        Clock::setNowForTesting(1777615387250000);
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(0.001);
        const Readings before;
        auto wait = Clock::sleep(18s);
        Clock::advanceForTesting(60s);
        awaitValue(std::move(wait));
        const Readings after;
        QCOMPARE(after.wallMicros - before.wallMicros, qint64(60'000'000));
        QCOMPARE(after.elapsedMs - before.elapsedMs, qint64(60000));
    }

    // A timer through Clock::start: its handlers, connected before the start,
    // already see the delay passed; a repeating timer moves the readings once
    // per timeout.
    void timerThroughStart_data()
    {
        QTest::addColumn<bool>("repeating");
        QTest::addColumn<int>("timeouts");
        QTest::newRow("single shot") << false << 1;
        QTest::newRow("repeating") << true << 3;
    }
    void timerThroughStart()
    {
        QFETCH(bool, repeating);
        QFETCH(int, timeouts);
        TestHome home;
        Clock::freezeForTesting();
        Clock::setDelayScaleForTesting(0.001);
        QTimer timer;
        timer.setSingleShot(!repeating);
        QList<qint64> seen;
        connect(&timer, &QTimer::timeout, this, [&] {
            seen << Clock::elapsedMs();
            if (seen.size() == timeouts)
                timer.stop();
        });
        const qint64 start = Clock::elapsedMs();
        Clock::start(timer, 18s);
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), timeouts, 5000);
        for (int i = 0; i < timeouts; ++i)
            QCOMPARE(seen[i] - start, qint64(18000 * (i + 1)));
        // A restart through Clock::start counts from the restart.
        seen.clear();
        const qint64 restart = Clock::elapsedMs();
        timer.setSingleShot(true);
        Clock::start(timer, 2s);
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 5000);
        QCOMPARE(seen[0] - restart, qint64(2000));
    }

    // A limit started through Clock::start never ends before its interval has
    // passed by the monotonic clock, while other timers keep the event loop
    // busy. A coarse timer is moved to a round point of the second, up to 5 %
    // of its interval early, depending on where in the second it starts: the
    // limits start at points spread over the second, and every one is checked.
    // Only an early end fails; a late one (a busy machine) never does.
    void limitNeverEndsEarly_data()
    {
        QTest::addColumn<int>("intervalMs");
        QTest::newRow("60 ms") << 60;
        QTest::newRow("100 ms") << 100;
        QTest::newRow("200 ms") << 200;
    }
    void limitNeverEndsEarly()
    {
        QFETCH(int, intervalMs);
        constexpr int kLimits = 20;
        const qint64 intervalNs = qint64(intervalMs) * 1000000;
        std::vector<std::unique_ptr<QTimer>> busy;
        for (const int period : {1, 3, 7, 13, 29, 50}) {
            busy.push_back(std::make_unique<QTimer>());
            busy.back()->start(period);
        }
        // Runs the event loop until `timer` times out; false when the guard ends it first.
        const auto runUntil = [](QTimer &timer) {
            QEventLoop loop;
            QTimer guard;
            guard.setSingleShot(true);
            connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            connect(&guard, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
            guard.start(120s);
            return loop.exec() == 0;
        };
        QStringList early;
        for (int i = 0; i < kLimits; ++i) {
            QTimer phase;
            phase.setSingleShot(true);
            phase.setTimerType(Qt::PreciseTimer);
            phase.start((i * 37) % 100);
            QVERIFY(runUntil(phase));

            QTimer limit;
            limit.setSingleShot(true);
            QElapsedTimer since;
            qint64 endedNs = -1;
            connect(&limit, &QTimer::timeout, this, [&] { endedNs = since.nsecsElapsed(); });
            since.start();
            Clock::start(limit, std::chrono::milliseconds(intervalMs));
            QVERIFY(runUntil(limit));
            QVERIFY(endedNs >= 0);
            if (endedNs < intervalNs)
                early << QStringLiteral("%1 µs").arg((intervalNs - endedNs) / 1000);
        }
        QVERIFY2(early.isEmpty(), qPrintable(QStringLiteral("%1 of %2 limits ended early, by %3")
                                                 .arg(early.size())
                                                 .arg(kLimits)
                                                 .arg(early.join(QStringLiteral(", ")))));
    }
};

VELINOR_TEST_GUILESS(TstClock)
#include "tst_clock.moc"
