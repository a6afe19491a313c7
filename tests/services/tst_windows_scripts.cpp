/*
 * Checks that the PowerShell scripts run by the Windows VPN service are fixed texts, with no value
 * of a particular run pasted in. The encoding is compared with a known result, and each entry of
 * windows_scripts::all() must open with its marker. Then a service instance is driven against a
 * fake PowerShell, whose recorded command lines are decoded again and looked up among the fixed
 * texts.
 */
#include "core/clock.h"
#include "services/vpn_service_windows.h"
#include "services/vpn_service_windows_scripts.h"
#include "support/await.h"
#include "support/fake_powershell.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {
// -EncodedCommand's text: base64 of UTF-16LE.
QString decoded(const QString &encoded)
{
    // Malformed base64 gives an empty array here, so a damaged argument fails the later lookup
    // instead of passing as partly decoded text.
    const QByteArray bytes = QByteArray::fromBase64(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QString text;
    // The low byte comes first: 4F 04 becomes 0x044F, 'я'. The casts to quint8 keep a byte of 0x80
    // or more from being sign-extended into the high half. An odd last byte is dropped.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        text.append(QChar(char16_t(quint8(bytes[i]) | (quint8(bytes[i + 1]) << 8))));
    return text;
}
} // namespace

class TstWindowsScripts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void encoding()
    {
        // Oracle: base64.b64encode("Write-Output 'я'".encode("utf-16-le")) in Python.
        QCOMPARE(VpnServiceWindows::_encodePowerShellScript(QStringLiteral("Write-Output 'я'")),
                 QStringLiteral("VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAnAE8EJwA="));
        // The encoded script is the last of six arguments; recordedScriptsAreTheFixedTexts relies
        // on both the count and that position.
        QCOMPARE(VpnServiceWindows::_powerShellScriptArgs(QStringLiteral("Write-Output 'я'")),
                 (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-ExecutionPolicy"),
                              QStringLiteral("Bypass"), QStringLiteral("-EncodedCommand"),
                              QStringLiteral("VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAnAE8EJwA=")}));
    }

    // The marker line, then UTF-8 output: the runner decodes what the script prints as UTF-8.
    void everyScriptBeginsWithItsMarker()
    {
        for (const auto &[name, script] : windows_scripts::all())
            QVERIFY2(script.startsWith(QStringLiteral("# velinor:") + name + QLatin1Char('\n')
                                       + QStringLiteral("try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch {}\n")),
                     qPrintable(name));
    }

    // Values must reach a script by some way other than its text, such as the environment, so that
    // each decoded text equals its constant exactly.
    void recordedScriptsAreTheFixedTexts()
    {
        TestHome home;
        Clock::setDelayScaleForTesting(4);  // room for slow starts within the short limits
        FakePowerShell powershell;
        powershell.setState(Json{{"registry", {{"ProxyEnable", 0}}}, {"consent", false}});
        const QString exe = home.root() + QStringLiteral("/app/velinor.exe");
        VpnServiceWindows windows(exe);
        windows._mixedInboundPort = 2097;
        const qint64 attempt = 987654;
        const qint64 generation = 4321;
        // Enabling comes before disabling because a take-back within a run starts no script unless
        // a record was left. Together these calls have to reach every script in all(): a new
        // script there needs a call here, or the final count fails.
        awaitValue(windows._enableVelinorSystemProxyIfNeeded(attempt, generation));
        awaitValue(windows._disableVelinorSystemProxyIfNeeded());
        awaitValue(windows._logConnectEnvironmentSnapshot(attempt, generation, ConnectionMode::tun));
        awaitValue(windows._readActiveForeignEngines(attempt));
        awaitValue(windows._killVelinorSingBox());
        awaitValue(windows._cleanupStaleTunRoutes(true, QStringLiteral("connect_start_tun_contract"), attempt));
        awaitValue(windows._cleanupTunRoutesForMode(ConnectionMode::tun, QStringLiteral("disconnect"), attempt));
        awaitValue(VpnServiceWindows::isRunningAsAdministrator());
        awaitValue(VpnServiceWindows::tryRelaunchElevated());

        // Keyed by text, so that a decoded script leads straight to its name.
        QMap<QString, QString> constants;
        for (const auto &[name, script] : windows_scripts::all())
            constants.insert(script, name);
        const auto wholeWord = [](const QString &value) {
            return QRegularExpression(QStringLiteral("(?<![\\w.])") + QRegularExpression::escape(value)
                                      + QStringLiteral("(?![\\w])"));
        };
        // Variable values the runs had: none may be in a script's text. The
        // test's pid only when the fixed texts do not hold it anyway (a low
        // pid equal to a port bound in a script).
        QStringList variables{QStringLiteral("2097"), QString::number(attempt), QString::number(generation),
                              exe, home.root(), VpnServiceWindows::_engineConfigPattern(),
                              QStringLiteral("127.0.0.1:2097")};
        const QRegularExpression pid = wholeWord(QString::number(QCoreApplication::applicationPid()));
        if (std::none_of(constants.keyBegin(), constants.keyEnd(),
                         [&pid](const QString &fixed) { return pid.match(fixed).hasMatch(); }))
            variables << QString::number(QCoreApplication::applicationPid());
        QSet<QString> ran;
        const QList<Json> calls = powershell.calls();
        for (const Json &call : calls) {
            const QStringList args = json::stringList(call["args"]);
            QCOMPARE(args.size(), 6);
            const QString script = decoded(args.last());
            QVERIFY2(constants.contains(script), qPrintable(script.left(60)));
            // The fake's own reading of the script must agree with the one decoded here.
            QCOMPARE(QString::fromStdString(call["script"].get<std::string>()), script);
            ran.insert(constants.value(script));
            for (const QString &value : variables) {
                QVERIFY2(!wholeWord(value).match(script).hasMatch(), qPrintable(constants.value(script) + QStringLiteral(" holds ") + value));
            }
        }
        // The set counts a script once however often it ran. As each name in it came from the
        // table, equal sizes mean that none was left out.
        QCOMPARE(ran.size(), windows_scripts::all().size());
    }
};

VELINOR_TEST_GUILESS(TstWindowsScripts)
#include "tst_windows_scripts.moc"
