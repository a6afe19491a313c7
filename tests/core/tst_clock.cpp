#include "core/clock.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDateTime>
#include <QTest>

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
};

VELINOR_TEST_GUILESS(TstClock)
#include "tst_clock.moc"
