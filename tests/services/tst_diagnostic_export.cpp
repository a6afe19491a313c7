#include "core/app_paths.h"
#include "core/clock.h"
#include "services/developer_network_lab_service.h"
#include "services/diagnostic_log_service.h"
#include "services/vpn_service_windows.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString logLine(const QString &event, int i)
{
    return QStringLiteral("{\"ts\":\"2026-01-01T00:00:00.000\",\"event\":\"%1\",\"data\":{\"i\":%2}}").arg(event).arg(i);
}

QStringList lines(const QString &text) { return DiagnosticLogService::_splitLines(text); }

bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

QByteArray readAllOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The section headers of a report, in order.
QStringList sectionHeaders(const QByteArray &report)
{
    QStringList headers;
    for (const QString &line : QString::fromUtf8(report).split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("== ")) && line.endsWith(QStringLiteral(" ==")))
            headers << line;
    return headers;
}

// A random log line: engine output, important and ordinary events, Cyrillic
// text, lines that are no JSON.
QString randomLogLine(QRandomGenerator &random, int i)
{
    static const char *const events[] = {"vpn.connect.requested", "windows.sing_box.stderr", "windows.sing_box.log",
                                         "shell.nav.selected", "api.me.success", "ui.tick", "diagnostics.upload"};
    static const char *const messages[] = {"started", "dial tcp: connection REFUSED", "ошибка соединения",
                                           "i/o timeout", "всё хорошо", "panic: boom"};
    switch (random.bounded(6)) {
    case 0:
        return QStringLiteral("plain text line %1 без JSON").arg(i);
    case 1:
        return QString();
    default: {
        const QString event = QLatin1String(events[random.bounded(int(std::size(events)))]);
        const QString message = QString::fromUtf8(messages[random.bounded(int(std::size(messages)))]);
        QString padding;
        for (int k = random.bounded(40); k > 0; --k)
            padding += random.bounded(2) ? QStringLiteral("ж") : QStringLiteral("x");
        return QStringLiteral("{\"ts\":\"2026-01-01T00:00:00.%1\",\"event\":\"%2\",\"data\":{\"message\":\"%3 %4\"}}")
            .arg(i % 1000, 3, 10, QLatin1Char('0'))
            .arg(event, message, padding);
    }
    }
}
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
        // A cut inside a multi-byte character leaves that character out whole.
        const QString cyrillic = QStringLiteral("абв");
        QCOMPARE(DiagnosticLogService::_utf8Prefix(cyrillic, 3), QStringLiteral("а"));
        QCOMPARE(DiagnosticLogService::_utf8Suffix(cyrillic, 3), QStringLiteral("в"));
        QCOMPARE(DiagnosticLogService::_utf8Prefix(cyrillic, 1), QString());
        QCOMPARE(DiagnosticLogService::_utf8Suffix(cyrillic, 1), QString());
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

        // Room for the sections and some of the log.
        const qint64 limit = QFileInfo(QCoro::waitFor(log.exportReport(80))).size() - 1500;
        const QString path = QCoro::waitFor(log.exportReport(80, limit));
        QFileInfo info(path);
        QVERIFY(info.isFile());
        QVERIFY(DiagnosticLogService::isExportFileName(info.fileName()));
        QCOMPARE(info.absolutePath(), QFileInfo(log.exportsDirectory()).absoluteFilePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.size() <= limit);
        QVERIFY(bytes.contains("== report trimmed =="));
        QVERIFY(bytes.startsWith("VELINOR DIAGNOSTIC REPORT\ngenerated_at="));
        QVERIFY(!bytes.contains("secret-value"));
        QVERIFY(bytes.contains("diagnostics.export.requested"));

        const QString empty = QCoro::waitFor(log.exportReport(80, 0));
        QCOMPARE(QFileInfo(empty).size(), 0);
    }

    // Secrets planted in every source the report copies (raw log lines, a
    // damaged engine configuration, saved scan and lab reports) stay out of
    // the exported file.
    void plantedSecretsStayOut()
    {
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        const QString uuid = QStringLiteral("0d7f0c1e-5b7a-4e0c-9a51-2f1b8c4d6e9a");
        const QStringList planted{uuid,           QStringLiteral("PbkPlanted_x-1"), QStringLiteral("SidPlanted2c"),
                                  QStringLiteral("JsonPwPlanted"), QStringLiteral("EscPwPlanted"),
                                  QStringLiteral("CfgPwPlanted"), QStringLiteral("ScanTokPlanted"),
                                  QStringLiteral("LabPwPlanted"), QStringLiteral("LabPbkPlanted")};
        log.log(QStringLiteral("vpn.connect.requested"),
                Json{{"link", "vless://" + uuid.toStdString() + "@h.example:443?pbk=PbkPlanted_x-1&sid=SidPlanted2c"}});
        QCoro::waitFor(log.flush());

        // Lines that never passed the log's own sanitiser.
        QFile file(log._logFile());
        QVERIFY(file.open(QIODevice::Append));
        file.write("engine: dial vless://" + uuid.toLatin1()
                   + "@h.example:443?security=reality&pbk=PbkPlanted_x-1&sid=SidPlanted2c&fp=chrome\n"
                     "engine: outbound {\"type\":\"shadowsocks\",\"password\":\"JsonPwPlanted\",\"server_port\":8388}\n"
                     "{\"event\":\"vpn.config.generated\",\"data\":{\"message\":\"{\\\"password\\\": \\\"EscPwPlanted\\\"}\"}}\n");
        file.close();

        const QString configFolder = VpnServiceWindows::_engineConfigDir();
        QVERIFY(QDir().mkpath(configFolder));
        QFile config(AppPaths::join(configFolder, QStringLiteral("velinor_singbox_9.json")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(R"({"outbounds":[{"type":"trojan","password":CfgPwPlanted}]})");
        config.close();

        const QString folder = log.diagnosticDirectory();
        QFile scan(AppPaths::join(folder, QStringLiteral("velinor-whitelist-scan-latest.txt")));
        QVERIFY(scan.open(QIODevice::WriteOnly));
        scan.write("== latest whitelist scan ==\nprofile=" + uuid.toLatin1() + " url=https://h/x?token=ScanTokPlanted\n");
        scan.close();
        QFile lab(AppPaths::join(folder, QLatin1String(DeveloperNetworkLabService::kLatestTextName)));
        QVERIFY(lab.open(QIODevice::WriteOnly));
        lab.write("== latest developer network lab ==\n{\"password\":\"LabPwPlanted\"} pbk=LabPbkPlanted\n");
        lab.close();

        const QByteArray report = readAllOf(QCoro::waitFor(log.exportReport()));
        QVERIFY(report.contains("== latest whitelist scan ==") && report.contains("== latest developer network lab =="));
        QVERIFY2(report.contains("\"error\": \"not valid JSON at byte 43\""), report.constData());
        for (const QString &secret : planted)
            QVERIFY2(!report.contains(secret.toLatin1()), qPrintable(secret));
    }

    void headAndSectionsInOrder()
    {
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        log.log(QStringLiteral("app.start"));
        const QByteArray plain = readAllOf(QCoro::waitFor(log.exportReport()));
        QVERIFY(plain.startsWith("VELINOR DIAGNOSTIC REPORT\ngenerated_at="));
        const QList<QByteArray> head = plain.split('\n');
        QVERIFY(head.at(1).size() > 13);
        QCOMPARE(head.at(2), QByteArray());
        QCOMPARE(head.at(3), QByteArray("== runtime =="));
        QCOMPARE(sectionHeaders(plain),
                 (QStringList{"== runtime ==", "== routing state ==", "== app network probes ==",
                              "== windows snapshot ==", "== latest temp configs ==",
                              "== windows controller snapshot ==", "== logs =="}));
        QVERIFY(plain.contains("\nplatform=windows\n"));
        QVERIFY(plain.contains("\nsnapshot_error=PowerShell is not available on this platform\n"
                               "snapshot_fallback_error=PowerShell is not available on this platform\n\n"));
        QVERIFY(plain.contains("\ncontroller_connections=unavailable\n\n== logs ==\n"));

        // Saved scan and lab reports come between the routing state and the probes.
        const QString folder = log.diagnosticDirectory();
        QFile scan(AppPaths::join(folder, QStringLiteral("velinor-whitelist-scan-latest.txt")));
        QVERIFY(scan.open(QIODevice::WriteOnly));
        scan.write("== latest whitelist scan ==\nok=3\n\n \n");
        scan.close();
        QVERIFY(QDir(folder).mkdir(QStringLiteral("velinor-network-lab-latest.txt")));
        const QByteArray full = readAllOf(QCoro::waitFor(log.exportReport()));
        QCOMPARE(sectionHeaders(full),
                 (QStringList{"== runtime ==", "== routing state ==", "== latest whitelist scan ==",
                              "== latest developer network lab ==", "== app network probes ==",
                              "== windows snapshot ==", "== latest temp configs ==",
                              "== windows controller snapshot ==", "== logs =="}));
        QVERIFY(full.contains("\n== latest whitelist scan ==\nok=3\n\n== latest developer network lab ==\n"
                              "latest_network_lab_error="));

        // A blank scan file gives no section.
        QVERIFY(scan.open(QIODevice::WriteOnly | QIODevice::Truncate));
        scan.write(" \n\t\n");
        scan.close();
        QVERIFY(!readAllOf(QCoro::waitFor(log.exportReport())).contains("== latest whitelist scan =="));
    }

    void byteLimits()
    {
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        for (int i = 0; i < 300; ++i)
            log.log(QStringLiteral("vpn.tick"), Json{{"i", i}});

        const QString empty = QCoro::waitFor(log.exportReport(80, 0));
        QCOMPARE(QFileInfo(empty).size(), 0);
        QVERIFY(home.diagnosticLog().contains("\"size\":0,\"maxBytes\":0"));

        const QString whole = QCoro::waitFor(log.exportReport(80, 1 << 24));
        const QByteArray wholeBytes = readAllOf(whole);
        QVERIFY(!wholeBytes.contains("== report trimmed =="));
        QVERIFY(home.diagnosticLog().contains(QStringLiteral("\"size\":%1,\"maxBytes\":16777216").arg(wholeBytes.size()).toUtf8()));

        // The front leaves 512 bytes or less for the logs: the first maxBytes bytes.
        // Fitted from this very report: a new export's front differs by its timings.
        const qsizetype front = wholeBytes.indexOf("== logs ==");
        const qint64 limit = front + 40;
        const QByteArray cut = DiagnosticLogService::_fitReportToMaxBytes(QString::fromUtf8(wholeBytes), limit).toUtf8();
        QCOMPARE(cut.size(), limit);
        QVERIFY(cut.contains("== report trimmed =="));
        QVERIFY(!cut.contains("== logs =="));
        QVERIFY(isValidUtf8(cut));
    }

    void cyrillicCuts_data()
    {
        QTest::addColumn<int>("budget");
        for (int budget : {1, 3, 5, 511, 601, 777, 1023, 2049, 4097, 9999})
            QTest::addRow("%d", budget) << budget;
    }
    void cyrillicCuts()
    {
        QFETCH(int, budget);
        QString report = QStringLiteral("VELINOR DIAGNOSTIC REPORT\ngenerated_at=x\n\n== runtime ==\nlocale=ru_RU\n\n== logs ==\n");
        for (int i = 0; i < 400; ++i)
            report += QStringLiteral("{\"event\":\"vpn.сбой\",\"data\":{\"message\":\"ошибка %1 ж\"}}\n").arg(i);
        for (const QString &text : {DiagnosticLogService::_fitReportToMaxBytes(report, budget),
                                    DiagnosticLogService::_utf8Prefix(report, budget),
                                    DiagnosticLogService::_utf8Suffix(report, budget),
                                    DiagnosticLogService::_tailTextByBytes(QStringLiteral("жжжжжжжжжжжжжжж"), budget)}) {
            const QByteArray bytes = text.toUtf8();
            QVERIFY(bytes.size() <= budget);
            QVERIFY(!text.contains(QChar(0xFFFD)));
            QVERIFY(isValidUtf8(bytes));
        }
        // A cut never loses more than the one character it would break.
        QVERIFY(DiagnosticLogService::_utf8Prefix(report, budget).toUtf8().size() >= budget - 1);
    }

    void fitMatchesTheOracle()
    {
        const QString oracle = QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/services/oracle/report_fit.py");
        QVERIFY(QFileInfo::exists(oracle));
        QTemporaryDir dir;
        QRandomGenerator random(20261215);
        const QString logPath = QStringLiteral("/logs/velinor-diagnostics.log");
        QList<QByteArray> mine;
        for (int c = 0; c < 200; ++c) {
            const int lineCount = random.bounded(1, 3000);
            QString text;
            static const char *const endings[] = {"\n", "\r\n", "\r"};
            for (int i = 0; i < lineCount; ++i)
                text += randomLogLine(random, i) + QLatin1String(endings[random.bounded(3)]);
            if (random.bounded(2))
                text.chop(1);
            const int budget = random.bounded(1, 2501);
            const qint64 maxBytes = random.bounded(600, 200001);
            QString front = QStringLiteral("VELINOR DIAGNOSTIC REPORT\ngenerated_at=2026-12-15T05:00:00.000\n\n== runtime ==\n");
            for (int k = random.bounded(0, 40); k > 0; --k)
                front += QStringLiteral("строка отчёта %1\n").arg(k);
            front += QLatin1Char('\n');
            const QString report = front + QStringLiteral("== logs ==\n-- ") + logPath + QLatin1Char('\n')
                + DiagnosticLogService::_diagnosticLogExcerpt(text, budget) + QLatin1Char('\n');
            mine << DiagnosticLogService::_fitReportToMaxBytes(report, maxBytes).toUtf8();

            const QString base = dir.filePath(QStringLiteral("case_%1").arg(c, 3, 10, QLatin1Char('0')));
            for (const auto &[suffix, bytes] : {std::pair{".front", front.toUtf8()}, std::pair{".log", text.toUtf8()},
                                                std::pair{".args", QByteArray::number(budget) + ' ' + QByteArray::number(maxBytes)}}) {
                QFile file(base + QLatin1String(suffix));
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(bytes);
            }
        }
        QProcess python;
        python.start(QStringLiteral("python3"), {oracle, dir.path()});
        // A guard only: the oracle takes seconds, many times that on a busy machine.
        QVERIFY(python.waitForFinished(240000));
        QCOMPARE(python.exitCode(), 0);
        QCOMPARE(python.readAllStandardOutput().trimmed(), QByteArray("200"));
        for (int c = 0; c < 200; ++c) {
            const QByteArray expected = readAllOf(dir.filePath(QStringLiteral("case_%1.expected").arg(c, 3, 10, QLatin1Char('0'))));
            QVERIFY2(mine.at(c) == expected, qPrintable(QStringLiteral("case %1 differs").arg(c)));
        }
    }

    void exportNamesNeverCollide()
    {
        TestHome home;
        Clock::setNowForTesting(1'800'000'000'000'000);
        auto &log = DiagnosticLogService::instance();
        const QString first = QCoro::waitFor(log.exportReport(10));
        const QString second = QCoro::waitFor(log.exportReport(10));
        const QString third = QCoro::waitFor(log.exportReport(10));
        QVERIFY(second.endsWith(QFileInfo(first).completeBaseName() + QStringLiteral("-2.txt")));
        QVERIFY(third.endsWith(QFileInfo(first).completeBaseName() + QStringLiteral("-3.txt")));
        for (const QString &path : {first, second, third}) {
            QVERIFY(DiagnosticLogService::isExportFileName(QFileInfo(path).fileName()));
            QVERIFY(readAllOf(path).startsWith("VELINOR DIAGNOSTIC REPORT\n"));
        }
        QCOMPARE(QDir(log.exportsDirectory()).entryList(QDir::Files).size(), 3);
        QVERIFY(!DiagnosticLogService::isExportFileName(QStringLiteral("velinor-diagnostics-2026-01-01T00-00-00-000-x.txt")));
        QVERIFY(!DiagnosticLogService::isExportFileName(QStringLiteral("velinor-diagnostics-2026-01-01T00-00-00-000-0.txt")));
    }

    void awkwardLogs()
    {
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        const QString logFile = log._logFile();
        QByteArray rotated;
        rotated += "{\"event\":\"vpn.a\"}\r{\"event\":\"vpn.b\"}\r\n{\"event\":\"vpn.c\",\"da";  // torn append
        rotated += "\xff\xfe bad bytes\n";
        rotated += QByteArray(2 * 1024 * 1024, 'y') + '\n';
        QFile file(logFile + QStringLiteral(".1"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(rotated);
        file.close();
        log.log(QStringLiteral("app.start"));

        const QByteArray report = readAllOf(QCoro::waitFor(log.exportReport(50)));
        QVERIFY(report.contains(("-- " + logFile + ".1\n{\"event\":\"vpn.a\"}\n{\"event\":\"vpn.b\"}\n").toUtf8()));
        QVERIFY(report.contains("\xef\xbf\xbd\xef\xbf\xbd bad bytes\n"));
        QVERIFY(report.contains(("-- " + logFile + "\n").toUtf8()));
        QVERIFY(isValidUtf8(report));

        const QByteArray fitted = readAllOf(QCoro::waitFor(log.exportReport(50, 200000)));
        QVERIFY(fitted.size() <= 200000);
        QVERIFY(fitted.contains("diagnostics.export.requested"));
    }

    void unreadableLogBecomesALine()
    {
        if (::geteuid() == 0)
            QSKIP("file permissions do not stop the superuser");
        TestHome home;
        auto &log = DiagnosticLogService::instance();
        log.log(QStringLiteral("app.start"));
        const QString rotated = log._logFile() + QStringLiteral(".1");
        QFile file(rotated);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}\n");
        file.close();
        QVERIFY(QFile::setPermissions(rotated, QFileDevice::Permissions()));
        const QByteArray report = readAllOf(QCoro::waitFor(log.exportReport(50)));
        QVERIFY(report.contains(("-- " + rotated + "\nlog_read_error=cannot read").toUtf8()));
        QVERIFY(report.contains("\"event\":\"app.start\""));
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
