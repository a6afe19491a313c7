#include "core/russian_plural.h"
#include "support/test_runner.h"

#include <QTest>

class TstRussianPlural : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The form by the last two digits, with the words it picks for a plain
    // count and for a count after "из".
    void counts_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("entries");
        QTest::addColumn<QString>("afterOf");
        QTest::addColumn<QString>("countries");
        const auto row = [](qint64 count, const char *entries, const char *afterOf, const char *countries) {
            QTest::addRow("%lld", count) << count << QString::fromUtf8(entries) << QString::fromUtf8(afterOf)
                                         << QString::fromUtf8(countries);
        };
        row(0, "0 входов", "входов", "0 стран");
        row(1, "1 вход", "входа", "1 страна");
        row(2, "2 входа", "входов", "2 страны");
        row(4, "4 входа", "входов", "4 страны");
        row(5, "5 входов", "входов", "5 стран");
        row(11, "11 входов", "входов", "11 стран");
        row(12, "12 входов", "входов", "12 стран");
        row(14, "14 входов", "входов", "14 стран");
        row(21, "21 вход", "входа", "21 страна");
        row(22, "22 входа", "входов", "22 страны");
        row(25, "25 входов", "входов", "25 стран");
        row(101, "101 вход", "входа", "101 страна");
        row(111, "111 входов", "входов", "111 стран");
        row(112, "112 входов", "входов", "112 стран");
        row(1002, "1002 входа", "входов", "1002 страны");
        // A negative count (days past an end date) reads as its magnitude.
        row(-1, "-1 вход", "входа", "-1 страна");
        row(-3, "-3 входа", "входов", "-3 страны");
        row(-11, "-11 входов", "входов", "-11 стран");
    }
    void counts()
    {
        QFETCH(qint64, count);
        QFETCH(QString, entries);
        QFETCH(QString, afterOf);
        QFETCH(QString, countries);
        QCOMPARE(russianEntries(count), entries);
        QCOMPARE(russianEntriesAfterOf(count), afterOf);
        QCOMPARE(russianCount(count, QStringLiteral("страна"), QStringLiteral("страны"), QStringLiteral("стран")),
                 countries);
    }

    // The extremes of the type take a form without overflow.
    void extremes()
    {
        QCOMPARE(russianPluralForm(std::numeric_limits<qint64>::min()), RussianPluralForm::many); // ...808
        QCOMPARE(russianPluralForm(std::numeric_limits<qint64>::max()), RussianPluralForm::many); // ...807
        QCOMPARE(russianDays(21), QStringLiteral("21 день"));
        QCOMPARE(russianDays(3), QStringLiteral("3 дня"));
    }
};

VELINOR_TEST_GUILESS(TstRussianPlural)
#include "tst_russian_plural.moc"
