/*
 * Compares isodate::parse and isodate::format with QDateTime values built by hand. Each row of
 * parse_data pairs a text with its expected value, and an invalid QDateTime stands for a text that
 * must be refused, so one table serves both outcomes.
 */
#include "core/iso_date_time.h"
#include "support/test_runner.h"

#include <QTest>

class TstIsoDateTime : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected"); // invalid: nothing
        const QDate day(2025, 3, 1);
        QTest::newRow("date only") << "2025-03-01" << QDateTime(day, QTime(0, 0));
        QTest::newRow("space separator") << "2025-03-01 10:20:30" << QDateTime(day, QTime(10, 20, 30));
        QTest::newRow("microseconds") << "2025-03-01T10:20:30.123456" << QDateTime(day, QTime(10, 20, 30, 123));
        // The digits are a decimal part of the second, so .5 is 500 ms and not 5 ms.
        QTest::newRow("one fraction digit") << "2025-03-01T10:20:30.5" << QDateTime(day, QTime(10, 20, 30, 500));
        QTest::newRow("utc") << "2025-03-01T10:20:30Z" << QDateTime(day, QTime(10, 20, 30), Qt::UTC);
        QTest::newRow("offset") << "2025-03-01T10:20:30+03:00" << QDateTime(day, QTime(7, 20, 30), Qt::UTC);
        // 23:00 at one and a half hours behind UTC is 00:30 UTC of the next day. The text also
        // goes without seconds and without a colon in the offset.
        QTest::newRow("negative offset") << "2025-03-01T23:00-0130" << QDateTime(QDate(2025, 3, 2), QTime(0, 30), Qt::UTC);
        QTest::newRow("month 13") << "2025-13-01" << QDateTime();
        QTest::newRow("february 30") << "2025-02-30T00:00:00" << QDateTime();
        QTest::newRow("hour 24") << "2025-03-01T24:00:00" << QDateTime();
        QTest::newRow("words") << "yesterday" << QDateTime();
        QTest::newRow("trailing junk") << "2025-03-01T10:20:30Zx" << QDateTime();
        QTest::newRow("empty") << "" << QDateTime();
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const auto parsed = isodate::parse(text);
        QCOMPARE(parsed.has_value(), expected.isValid());
        if (parsed) {
            QCOMPARE(*parsed, expected);
            // QDateTime's equality compares instants, so a local time and a UTC time can be equal;
            // the spec needs its own check.
            QCOMPARE(parsed->timeSpec(), expected.timeSpec());
        }
    }

    void format()
    {
        QCOMPARE(isodate::format(QDateTime(QDate(2025, 3, 1), QTime(7, 0), Qt::UTC)),
                 QStringLiteral("2025-03-01T07:00:00.000Z"));
        // A local time gets no zone letter, and the milliseconds are padded to three digits: 5
        // becomes .005.
        QCOMPARE(isodate::format(QDateTime(QDate(2025, 3, 1), QTime(7, 0, 0, 5))),
                 QStringLiteral("2025-03-01T07:00:00.005"));
    }
};

VELINOR_TEST_GUILESS(TstIsoDateTime)
#include "tst_iso_date_time.moc"
