#include "core/clock.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDateTime>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>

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

    // A scaled wait moves every reading by the delay it stands for.
    void virtualWait_data()
    {
        QTest::addColumn<bool>("fixedNow");
        QTest::addColumn<double>("scale");
        QTest::newRow("system clock") << false << 0.001;
        QTest::newRow("fixed clock") << true << 0.001;
        QTest::newRow("no scale, real time") << false << 1.0;
    }
    void virtualWait()
    {
        QFETCH(bool, fixedNow);
        QFETCH(double, scale);
        TestHome home;
        if (fixedNow)
            Clock::setNowForTesting(1777615387250000);
        Clock::setDelayScaleForTesting(scale);
        const auto delay = scale == 1.0 ? 30ms : 18s;
        const Readings before;
        QElapsedTimer real;
        real.start();
        awaitValue(Clock::sleep(delay));
        const Readings after;
        QVERIFY2(real.elapsed() < 5000, "the wait itself is scaled");
        QVERIFY(after.elapsedMs - before.elapsedMs >= delay.count());
        QVERIFY(after.elapsedMs - before.elapsedMs < delay.count() + 1000);
        QVERIFY(after.wallMicros - before.wallMicros >= delay.count() * 1000);
        QVERIFY(after.wallMicros - before.wallMicros < (delay.count() + 1000) * 1000);
        QVERIFY(after.localMs - before.localMs >= delay.count());
        if (fixedNow)
            QCOMPARE(after.wallMicros - before.wallMicros, qint64(delay.count() * 1000));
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
        Clock::setDelayScaleForTesting(0.001);
        const Readings before;
        awaitValue(together ? waitAll(delaysMs) : waitEach(delaysMs));
        const Readings after;
        const qint64 elapsed = after.elapsedMs - before.elapsedMs;
        QVERIFY2(elapsed >= moved && elapsed < moved + 1000, qPrintable(QString::number(elapsed)));
        const qint64 wall = after.wallMicros - before.wallMicros;
        QVERIFY2(wall >= moved * 1000 && wall < (moved + 1000) * 1000, qPrintable(QString::number(wall)));
    }

    // The shorter of two waits started together sees its own delay pass.
    void shorterWaitEndsFirst()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(0.01);
        const qint64 start = Clock::elapsedMs();
        auto longWait = Clock::sleep(18s);
        awaitValue(Clock::sleep(10s));
        QVERIFY(Clock::elapsedMs() - start >= 10000);
        QVERIFY(Clock::elapsedMs() - start < 18000);
        awaitValue(std::move(longWait));
        QVERIFY(Clock::elapsedMs() - start >= 18000);
        QVERIFY(Clock::elapsedMs() - start < 30000);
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
        QTRY_VERIFY_WITH_TIMEOUT(seen->elapsed.has_value(), 10000);
        QCOMPARE(*seen->elapsed, !ownerGoes);
        QCOMPARE(seen->ownerGoneAtEnd, ownerGoes);
        if (ownerGoes)
            QVERIFY(Clock::elapsedMs() - start < 18000);
        else
            QVERIFY(Clock::elapsedMs() - start >= 18000);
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
        Clock::setDelayScaleForTesting(0.001);
        const Readings before;
        auto wait = Clock::sleep(18s);
        Clock::advanceForTesting(60s);
        awaitValue(std::move(wait));
        const Readings after;
        QCOMPARE(after.wallMicros - before.wallMicros, qint64(60'000'000));
        QVERIFY(after.elapsedMs - before.elapsedMs >= 60000);
        QVERIFY(after.elapsedMs - before.elapsedMs < 61000);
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
        for (int i = 0; i < timeouts; ++i) {
            QVERIFY(seen[i] - start >= 18000 * (i + 1));
            QVERIFY(seen[i] - start < 18000 * (i + 1) + 1000);
        }
        // A restart through Clock::start counts from the restart.
        seen.clear();
        const qint64 restart = Clock::elapsedMs();
        timer.setSingleShot(true);
        Clock::start(timer, 2s);
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 5000);
        QVERIFY(seen[0] - restart >= 2000);
        QVERIFY(seen[0] - restart < 3000);
    }
};

VELINOR_TEST_GUILESS(TstClock)
#include "tst_clock.moc"
