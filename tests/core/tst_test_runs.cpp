// How the test runner parts a function's rows into QTest runs of their own.
#include "support/test_runner.h"

#include <QTest>

namespace {
const QList<QByteArray> kRunFunctions{"fixedRows", "seeded", "floors"};
const VelinorTest::RowsApart kRunsApart{"seeded", {QStringLiteral("seeds 1-50"), QStringLiteral("seeds 51-100"),
                                               QStringLiteral("seeds 101-120")}};
QStringList runWords(const char *text) { return QString::fromLatin1(text).split(u'|', Qt::SkipEmptyParts); }
} // namespace

Q_DECLARE_METATYPE(VelinorTest::RowsApart)

class TstTestRuns : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runs_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<VelinorTest::RowsApart>("apart");
        QTest::addColumn<QStringList>("runs"); // each run as its words joined by |
        const QStringList one = runWords("t|seeded");
        QTest::newRow("no function named: every function, the first row in its place")
            << runWords("t") << kRunsApart
            << QStringList{QStringLiteral("t|fixedRows|seeded:seeds 1-50|floors"), QStringLiteral("t|seeded:seeds 51-100"),
                                  QStringLiteral("t|seeded:seeds 101-120")};
        QTest::newRow("options and their values go into every run, never as names")
            << runWords("t|-o|-,txt|-maxwarnings|0|-v2|seeded") << kRunsApart
            << QStringList{QStringLiteral("t|-o|-,txt|-maxwarnings|0|-v2|seeded:seeds 1-50"),
                                  QStringLiteral("t|-o|-,txt|-maxwarnings|0|-v2|seeded:seeds 51-100"),
                                  QStringLiteral("t|-o|-,txt|-maxwarnings|0|-v2|seeded:seeds 101-120")};
        QTest::newRow("other functions named stay in the first run")
            << runWords("t|floors|seeded|fixedRows") << kRunsApart
            << QStringList{QStringLiteral("t|floors|seeded:seeds 1-50|fixedRows"), QStringLiteral("t|seeded:seeds 51-100"),
                                  QStringLiteral("t|seeded:seeds 101-120")};
        QTest::newRow("the function left out") << runWords("t|fixedRows") << kRunsApart << QStringList{QStringLiteral("t|fixedRows")};
        QTest::newRow("one row named") << runWords("t|seeded:seeds 51-100") << kRunsApart
                                       << QStringList{QStringLiteral("t|seeded:seeds 51-100")};
        QTest::newRow("a single row") << one << VelinorTest::RowsApart{"seeded", {QStringLiteral("seeds 1-50")}}
                                      << QStringList{one.join(u'|')};
        QTest::newRow("no rows") << one << VelinorTest::RowsApart{"seeded", {}} << QStringList{one.join(u'|')};
    }
    void runs()
    {
        QFETCH(QStringList, arguments);
        QFETCH(VelinorTest::RowsApart, apart);
        QFETCH(QStringList, runs);
        QStringList made;
        for (const QStringList &run : VelinorTest::testRuns(arguments, kRunFunctions, apart))
            made << run.join(u'|');
        QCOMPARE(made, runs);
    }

    // Failures add up as QTest counts them; a run that could not start wins.
    void combinedResult()
    {
        QCOMPARE(VelinorTest::combinedResult(0, 0), 0);
        QCOMPARE(VelinorTest::combinedResult(2, 3), 5);
        QCOMPARE(VelinorTest::combinedResult(120, 20), 127);
        QCOMPARE(VelinorTest::combinedResult(4, -1), -1);
        QCOMPARE(VelinorTest::combinedResult(-1, 0), -1);
    }
};

VELINOR_TEST_GUILESS(TstTestRuns)
#include "tst_test_runs.moc"
