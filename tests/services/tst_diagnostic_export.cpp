#include "core/app_paths.h"
#include "services/diagnostic_log_service.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <qcoro/qcorotask.h>
#include <sys/stat.h>

namespace {
QString logLine(const QString &event, int i)
{
    return QStringLiteral("{\"ts\":\"2026-01-01T00:00:00.000\",\"event\":\"%1\",\"data\":{\"i\":%2}}").arg(event).arg(i);
}

QStringList lines(const QString &text) { return DiagnosticLogService::_splitLines(text); }
} // namespace

class TstDiagnosticExport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void importantLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("important");
        QTest::newRow("vpn event") << logLine(QStringLiteral("vpn.connect.requested"), 1) << true;
        QTest::newRow("app event") << logLine(QStringLiteral("app.start"), 1) << true;
        QTest::newRow("other event") << logLine(QStringLiteral("shell.nav.selected"), 1) << false;
        QTest::newRow("not json") << QStringLiteral("vpn.connect failed") << false;
        QTest::newRow("no event") << QStringLiteral("{\"ts\":\"x\"}") << false;
        QTest::newRow("engine output, quiet")
            << QStringLiteral("{\"event\":\"windows.sing_box.stderr\",\"data\":{\"message\":\"started\"}}") << false;
        QTest::newRow("engine output, refused")
            << QStringLiteral("{\"event\":\"windows.sing_box.stderr\",\"data\":{\"message\":\"dial REFUSED\"}}") << true;
        QTest::newRow("engine log without data")
            << QStringLiteral("{\"event\":\"windows.sing_box.log\"}") << false;
    }
    void importantLines()
    {
        QFETCH(QString, line);
        QFETCH(bool, important);
        QCOMPARE(DiagnosticLogService::_isImportantDiagnosticLogLine(line), important);
    }

    void excerptBudgets()
    {
        QStringList log;
        for (int i = 0; i < 100; ++i)
            log << logLine(i % 10 == 0 ? QStringLiteral("vpn.tick") : QStringLiteral("shell.tick"), i);
        const QString text = log.join(QLatin1Char('\n'));

        // Fewer than 24 lines: just the tail, no markers.
        const QStringList small = lines(DiagnosticLogService::_diagnosticLogExcerpt(text, 23));
        QCOMPARE(small, log.mid(77));

        // 24: a 15-line tail and at most 7 preserved lines between the markers.
        const QStringList excerpt = lines(DiagnosticLogService::_diagnosticLogExcerpt(text, 24));
        QCOMPARE(excerpt.first(), QStringLiteral("== preserved important app events before recent tail =="));
        const int marker = excerpt.indexOf(QStringLiteral("== recent app log tail =="));
        QVERIFY(marker > 0 && marker <= 8);
        QCOMPARE(excerpt.mid(marker + 1), log.mid(85));
        QCOMPARE(excerpt.at(marker - 1), log.at(80));

        // A log that fits is returned whole.
        QCOMPARE(lines(DiagnosticLogService::_diagnosticLogExcerpt(text, 100)), log);
        QVERIFY(DiagnosticLogService::_diagnosticLogExcerpt(text, 0).isEmpty());

        // No important line before the tail: the tail alone.
        QStringList quiet;
        for (int i = 0; i < 3000; ++i)
            quiet << logLine(QStringLiteral("shell.tick"), i);
        QCOMPARE(lines(DiagnosticLogService::_diagnosticLogExcerpt(quiet.join(QLatin1Char('\n')), 2500)).size(), 1798);
    }

    void byteCuts()
    {
        // A single last line longer than the budget yields only its last bytes.
        QCOMPARE(DiagnosticLogService::_tailTextByBytes(QStringLiteral("a\nbcdefgh"), 3), QStringLiteral("fgh"));
        QCOMPARE(DiagnosticLogService::_tailTextByBytes(QStringLiteral("aa\nbb\ncc"), 5), QStringLiteral("bb\ncc"));
        QCOMPARE(DiagnosticLogService::_tailTextByBytes(QStringLiteral("aa\nbb\ncc"), 4), QStringLiteral("cc"));
        // A cut inside a multi-byte character leaves U+FFFD.
        const QString cyrillic = QStringLiteral("абв");
        QCOMPARE(DiagnosticLogService::_utf8Prefix(cyrillic, 3), QStringLiteral("а\uFFFD"));
        QCOMPARE(DiagnosticLogService::_utf8Suffix(cyrillic, 3), QStringLiteral("\uFFFDв"));
        QCOMPARE(DiagnosticLogService::_utf8Prefix(cyrillic, 6), cyrillic);
    }

    void fitReport()
    {
        QString report = QStringLiteral("VELINOR DIAGNOSTIC REPORT\ngenerated_at=x\n\n== logs ==\n");
        for (int i = 0; i < 2000; ++i)
            report += logLine(QStringLiteral("shell.tick"), i) + QLatin1Char('\n');
        const QString fitted = DiagnosticLogService::_fitReportToMaxBytes(report, 10000);
        QVERIFY(fitted.toUtf8().size() <= 10000);
        QVERIFY(fitted.startsWith(QStringLiteral("VELINOR DIAGNOSTIC REPORT\ngenerated_at=x\n\n== report trimmed ==\n")));
        QVERIFY(fitted.contains(QStringLiteral("kept_recent_logs=true")));
        QVERIFY(fitted.endsWith(logLine(QStringLiteral("shell.tick"), 1999)));
        QCOMPARE(DiagnosticLogService::_fitReportToMaxBytes(report, report.toUtf8().size()), report);
        QVERIFY(DiagnosticLogService::_fitReportToMaxBytes(report, 0).isEmpty());
        // Too little room for logs: cut inside the front.
        const QString tiny = DiagnosticLogService::_fitReportToMaxBytes(report, 120);
        QCOMPARE(tiny.toUtf8().size(), 120);
        QVERIFY(!tiny.contains(QStringLiteral("shell.tick")));
    }

    void exportWritesFittedFile()
    {
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        for (int i = 0; i < 500; ++i)
            log.log(QStringLiteral("vpn.tick"), Json{{"i", i}, {"token", "secret-value"}});

        const QString path = QCoro::waitFor(log.exportReport(80, 4096));
        QFileInfo info(path);
        QVERIFY(info.isFile());
        QVERIFY(DiagnosticLogService::isExportFileName(info.fileName()));
        QCOMPARE(info.absolutePath(), QFileInfo(log.exportsDirectory()).absoluteFilePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.size() <= 4096);
        QVERIFY(bytes.startsWith("VELINOR DIAGNOSTIC REPORT\ngenerated_at="));
        QVERIFY(!bytes.contains("secret-value"));
        QVERIFY(bytes.contains("diagnostics.export.requested"));

        const QString empty = QCoro::waitFor(log.exportReport(80, 0));
        QCOMPARE(QFileInfo(empty).size(), 0);
    }

    void exportRefusesALogThatIsNoFile()
    {
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        log.log(QStringLiteral("app.start"));
        // A FIFO where the rotated log belongs: the export fails instead of waiting for a writer.
        const QByteArray rotated = QFile::encodeName(log._logFile() + QStringLiteral(".1"));
        QCOMPARE(::mkfifo(rotated.constData(), 0600), 0);
        const auto outcome = awaitOutcome(log.exportReport(80));
        QVERIFY(outcome.failed());
        QVERIFY(errorText(outcome.error).endsWith(QStringLiteral("is not a regular file")));
    }
};

VELINOR_TEST_GUILESS(TstDiagnosticExport)
#include "tst_diagnostic_export.moc"
