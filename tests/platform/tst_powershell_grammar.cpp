// Every PowerShell script the client can run, parsed by the tree-sitter
// PowerShell grammar (node with tools/powershell-grammar's packages, which
// scripts/deps.sh installs). No PowerShell runs here: this is the check that
// the texts the fakes model are scripts PowerShell can read at all.
#include "app/single_instance.h"
#include "app/startup.h"
#include "services/diagnostic_log_service.h"
#include "services/routing_service.h"
#include "services/update_transfer.h"
#include "services/vpn_service_windows_scripts.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

using NamedScripts = QList<QPair<QString, QString>>;

QString grammarCheckScript()
{
    return QDir::cleanPath(QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/../tools/powershell-grammar/check.js"));
}

QString nodeExecutable()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    return node.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("nodejs")) : node;
}

// Every script, by name, in each form the code builds it.
NamedScripts clientScripts()
{
    NamedScripts scripts = windows_scripts::all();
    scripts += RoutingService::_windowsAppScripts();
    scripts += DiagnosticLogService::_windowsSnapshotScripts();
    scripts.append(qMakePair(QStringLiteral("update-installer"), UpdateTransfer::windowsInstallerCommand()));
    scripts.append(qMakePair(QStringLiteral("focus-instance"), SingleInstance::_focusScript()));
    scripts.append(qMakePair(QStringLiteral("handoff-wait"), Startup::_handoffWaitScript()));
    return scripts;
}

struct GrammarRun {
    int exitCode = -1;
    QString output;  // standard output and error together
};

// Writes each script to "<name>.ps1" and parses them all in one run.
GrammarRun parseScripts(const NamedScripts &scripts)
{
    GrammarRun run;
    QTemporaryDir dir;
    if (!dir.isValid())
        return run;
    QStringList arguments{grammarCheckScript()};
    for (const auto &[name, script] : scripts) {
        QFile file(dir.filePath(name + QStringLiteral(".ps1")));
        if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0)
            return run;
        arguments << file.fileName();
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(nodeExecutable(), arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.output = QString::fromUtf8(process.readAll());
    if (process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    return run;
}

// A script with one line replaced (1-based).
QString withLine(const QString &script, int line, const QString &text)
{
    QStringList lines = script.split(QLatin1Char('\n'));
    lines[line - 1] = text;
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class TstPowershellGrammar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A missing tool is a failure, never a skip.
        QVERIFY2(!nodeExecutable().isEmpty(), "node is not installed (scripts/deps.sh installs it)");
        QVERIFY2(QFile::exists(grammarCheckScript()), qPrintable(grammarCheckScript()));
        QVERIFY2(QDir(QFileInfo(grammarCheckScript()).dir().filePath(QStringLiteral("node_modules/web-tree-sitter"))).exists(),
                 "the grammar's packages are not installed (scripts/deps.sh installs them)");
    }

    void everyScriptParses()
    {
        const NamedScripts scripts = clientScripts();
        QSet<QString> names;
        for (const auto &[name, script] : scripts) {
            QVERIFY2(!names.contains(name), qPrintable(name));
            names.insert(name);
            QVERIFY2(!script.trimmed().isEmpty(), qPrintable(name));
        }
        const GrammarRun run = parseScripts(scripts);
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        const QStringList lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), scripts.size());
        for (const auto &[name, script] : scripts)
            QVERIFY2(lines.contains(QStringLiteral("ok ") + name + QStringLiteral(".ps1")), qPrintable(run.output));
    }

    // The check itself: a planted fault fails the run and is reported at its line.
    void plantedFaultsAreFound_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("line");
        const QString plain = QStringLiteral("$a = 1\nif ($a -gt 0) {\n    Write-Output 'yes'\n}\n$b = 2\n");
        QTest::newRow("closing brace too many") << withLine(plain, 4, QStringLiteral("}}")) << 4;
        QTest::newRow("unclosed single quote") << withLine(plain, 3, QStringLiteral("    Write-Output 'yes")) << 3;
        QTest::newRow("unclosed double quote") << withLine(plain, 5, QStringLiteral("$b = \"2")) << 5;
        QTest::newRow("unclosed parenthesis") << withLine(plain, 2, QStringLiteral("if (($a -gt 0) {")) << 2;

        // The same faults inside scripts the client runs.
        const QString cleanup = windows_scripts::tunCleanup;
        const int foreachLine = int(cleanup.left(cleanup.indexOf(QStringLiteral("foreach ($adapter"))).count(QLatin1Char('\n'))) + 1;
        QTest::newRow("tun clean-up with a stray brace")
            << withLine(cleanup, foreachLine, QStringLiteral("foreach ($adapter in $adapters) {}}")) << foreachLine;
        const QString enable = windows_scripts::systemProxyEnable;
        const int portLine = int(enable.left(enable.indexOf(QStringLiteral("$port ="))).count(QLatin1Char('\n'))) + 1;
        QTest::newRow("proxy enable with a stray parenthesis")
            << withLine(enable, portLine, QStringLiteral("$port = [int]$env:VELINOR_PROXY_PORT)")) << portLine;
        // A quoted text may span lines: an open quote shows where no other quote follows.
        const QString admin = windows_scripts::adminCheck;
        const int lastLine = int(admin.count(QLatin1Char('\n')));
        QTest::newRow("admin check with an open quote")
            << withLine(admin, lastLine, QStringLiteral("if ($principal.IsInRole('Administrator)) { 1 } else { 0 }")) << lastLine;
    }
    void plantedFaultsAreFound()
    {
        QFETCH(QString, script);
        QFETCH(int, line);
        const GrammarRun run = parseScripts({qMakePair(QStringLiteral("planted"), script)});
        QVERIFY2(run.exitCode == 1, qPrintable(run.output));
        QVERIFY2(run.output.startsWith(QStringLiteral("planted.ps1:%1:").arg(line)), qPrintable(run.output));
        QVERIFY2(!run.output.contains(QStringLiteral("ok planted.ps1")), qPrintable(run.output));
    }
};

VELINOR_TEST_GUILESS(TstPowershellGrammar)
#include "tst_powershell_grammar.moc"
