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

public:
    // The rows of runs_data, which this class's own listing must part.
    static QStringList runRows()
    {
        return {QStringLiteral("no function named: every function, the first row in its place"),
                QStringLiteral("options and their values go into every run, never as names"),
                QStringLiteral("other functions named stay in the first run"),
                QStringLiteral("the function left out"),
                QStringLiteral("one row named"),
                QStringLiteral("a single row"),
                QStringLiteral("no rows")};
    }

private Q_SLOTS:
    void runs_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<VelinorTest::RowsApart>("apart");
        QTest::addColumn<QStringList>("runs"); // each run as its words joined by |
        const QStringList one = runWords("t|seeded");
        const QStringList rows = runRows();
        QTest::newRow(qPrintable(rows[0]))
            << runWords("t") << kRunsApart
            << QStringList{QStringLiteral("t|fixedRows|seeded:seeds 1-50|floors"), QStringLiteral("t|seeded:seeds 51-100"),
                                  QStringLiteral("t|seeded:seeds 101-120")};
        QTest::newRow(qPrintable(rows[1]))
            << runWords("t|-o|-,txt|-maxwarnings|0|-v2|seeded") << kRunsApart
            << QStringList{QStringLiteral("t|-o|-,txt|-maxwarnings|0|-v2|seeded:seeds 1-50"),
                                  QStringLiteral("t|-o|-,txt|-maxwarnings|0|-v2|seeded:seeds 51-100"),
                                  QStringLiteral("t|-o|-,txt|-maxwarnings|0|-v2|seeded:seeds 101-120")};
        QTest::newRow(qPrintable(rows[2]))
            << runWords("t|floors|seeded|fixedRows") << kRunsApart
            << QStringList{QStringLiteral("t|floors|seeded:seeds 1-50|fixedRows"), QStringLiteral("t|seeded:seeds 51-100"),
                                  QStringLiteral("t|seeded:seeds 101-120")};
        QTest::newRow(qPrintable(rows[3])) << runWords("t|fixedRows") << kRunsApart << QStringList{QStringLiteral("t|fixedRows")};
        QTest::newRow(qPrintable(rows[4])) << runWords("t|seeded:seeds 51-100") << kRunsApart
                                           << QStringList{QStringLiteral("t|seeded:seeds 51-100")};
        QTest::newRow(qPrintable(rows[5])) << one << VelinorTest::RowsApart{"seeded", {QStringLiteral("seeds 1-50")}}
                                           << QStringList{one.join(u'|')};
        QTest::newRow(qPrintable(rows[6])) << one << VelinorTest::RowsApart{"seeded", {}} << QStringList{one.join(u'|')};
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

    // The rows come from QTest's own listing of the class, so that none is
    // left out: here this class's runs_data, listed by a run of this executable.
    void everyRowOfTheListingRunsApart()
    {
        const std::optional<QList<QStringList>> runs =
            VelinorTest::rowsApartRuns(runWords("t"), staticMetaObject, "runs");
        QVERIFY(runs);
        const QStringList rows = runRows();
        QCOMPARE(runs->size(), rows.size());
        QStringList first = runs->first();
        QCOMPARE(first.first(), QStringLiteral("t"));
        QVERIFY(first.contains(QStringLiteral("runs:") + rows.first()));
        QVERIFY(first.contains(QStringLiteral("combinedResult")));
        QVERIFY(!first.contains(QStringLiteral("runs")));
        for (qsizetype row = 1; row < rows.size(); ++row)
            QCOMPARE(runs->at(row), (QStringList{QStringLiteral("t"), QStringLiteral("runs:") + rows[row]}));
    }

    // QTest's own listings and help run as they are: the run that lists the
    // rows is one of them, and never lists again.
    void listingsRunAsTheyAre_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("data tags") << runWords("t|-datatags");
        QTest::newRow("functions") << runWords("t|-functions");
        QTest::newRow("help") << runWords("t|-help");
        QTest::newRow("data tags with a report file") << runWords("t|-o|tags.txt,txt|-datatags");
    }
    void listingsRunAsTheyAre()
    {
        QFETCH(QStringList, arguments);
        const std::optional<QList<QStringList>> runs = VelinorTest::rowsApartRuns(arguments, staticMetaObject, "runs");
        QVERIFY(runs);
        QCOMPARE(*runs, QList<QStringList>{arguments});
    }

    // The listing's lines of the function, and only those: the tag is the
    // rest of the line, blanks included.
    void tagsFromTheListing()
    {
        const QByteArray listing = "Tst seeded seeds 1-50\n"
                                   "Tst seeded seeds 51-100\r\n"
                                   "Tst seededOther x\n"
                                   "Other seeded y\n"
                                   "Tst fixedRows\n"
                                   "Tst seeded\n";
        QCOMPARE(VelinorTest::dataTagsIn(listing, "Tst", "seeded"),
                 (QStringList{QStringLiteral("seeds 1-50"), QStringLiteral("seeds 51-100")}));
        QCOMPARE(VelinorTest::dataTagsIn(listing, "Tst", "fixedRows"), QStringList());
    }

    // Each run would write a report file anew: a process of several runs
    // refuses one; the terminal, or a single run, takes any.
    void reportFilesWithRowsApart_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("runs");
        QTest::newRow("a file and a format") << runWords("t|-o|report.xml,junitxml") << QStringList{"report.xml"} << false;
        QTest::newRow("a file alone") << runWords("t|-o|report.txt") << QStringList{"report.txt"} << false;
        QTest::newRow("a file beside the terminal")
            << runWords("t|-o|-,txt|-o|out,csv") << QStringList{"out"} << false;
        QTest::newRow("the terminal") << runWords("t|-o|-,txt") << QStringList() << true;
        QTest::newRow("a file, one row named") << runWords("t|-o|report.xml,xml|runs:no rows") << QStringList{"report.xml"}
                                               << true;
        QTest::newRow("a file, the function left out") << runWords("t|-o|report.xml,xml|combinedResult")
                                                       << QStringList{"report.xml"} << true;
    }
    void reportFilesWithRowsApart()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, files);
        QFETCH(bool, runs);
        QCOMPARE(VelinorTest::reportFiles(arguments), files);
        QCOMPARE(bool(VelinorTest::rowsApartRuns(arguments, staticMetaObject, "runs")), runs);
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
