/*
 * Checks how RoutingService lists running programs, lets the user pick one, and decides which
 * route a process takes, along with the naming rules of RunningAppInfo. The Windows side talks to
 * a FakePowerShell: a test sets its answers first, awaits the service, then inspects the recorded
 * calls. The Linux side reads a made-up proc tree and drives a real QFileDialog. Which side runs
 * is a switch inside the service, which init() sets to Windows and the Linux tests turn off before
 * they call it.
 */
#include "core/clock.h"
#include "models/running_app_info.h"
#include "platform/running_processes.h"
#include "services/routing_service.h"
#include "support/await.h"
#include "support/fake_powershell.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTimer>
#include <QFile>
#include <QTest>

// Makes the enum known to Qt's meta types so it can be a column of decideProcessRoute_data. The
// macro specialises a Qt template and therefore has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(CustomRoutingType)

namespace {
// Backslashes are escaped twice, for C++ and for JSON: four here are two in the JSON text and one
// in the path.
const QString kSteam = QStringLiteral("{\"title\":\"Steam\",\"processName\":\"steam.exe\",\"path\":\"C:\\\\Steam\\\\steam.exe\",\"iconBase64\":\"\"}");
// Has a null path and no icon key at all, so one object covers both ways a field can be empty.
const QString kDiscord = QStringLiteral("{\"title\":\"Discord\",\"processName\":\"Discord.exe\",\"path\":null}");
const QString kFallbackOne = QStringLiteral("{\"title\":\"svchost.exe\",\"processName\":\"svchost.exe\",\"path\":\"C:\\\\Windows\\\\svchost.exe\",\"iconBase64\":\"\"}");

QStringList names(const QList<RunningAppInfo> &apps)
{
    QStringList out;
    for (const auto &a : apps)
        out << a.processName;
    return out;
}

RunningAppInfo app(const QString &title, const QString &processName)
{
    RunningAppInfo info;
    info.title = title;
    info.processName = processName;
    return info;
}

CustomRoutingRule processRule(const QString &value, CustomRoutingType type)
{
    return CustomRoutingRule(value, type, CustomRoutingTarget::process);
}

QString arg(const Json &call, size_t i) { return QString::fromStdString(call["args"].at(i).get<std::string>()); }
} // namespace

class TstRunningApps : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every case runs in a home of its own.
    void init()
    {
        _home = std::make_unique<TestHome>();
        // The switch outlives a test, so it is set again here; otherwise a Linux test would leave
        // it off for the next one.
        RoutingService::setUseWindowsAppListingForTesting(true);
    }
    void cleanup() { _home.reset(); }

    void readsListingOutput_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("array") << QStringLiteral("[%1,%2]").arg(kSteam, kDiscord)
                               << QStringList{QStringLiteral("steam.exe"), QStringLiteral("Discord.exe")};
        // PowerShell's ConvertTo-Json writes a lone piped item as a bare object, not as an array
        // of one, so both shapes must be read.
        QTest::newRow("single object") << kSteam << QStringList{QStringLiteral("steam.exe")};
        // Unusable elements are skipped one by one: the number, the text, the null and the blank
        // name go, and Steam remains.
        QTest::newRow("non-objects and blank names dropped")
            << QStringLiteral("[1,\"x\",null,{\"processName\":\"  \"},%1]").arg(kSteam)
            << QStringList{QStringLiteral("steam.exe")};
    }
    void readsListingOutput()
    {
        QFETCH(QString, output);
        QFETCH(QStringList, expected);
        QCOMPARE(names(RoutingService::_readAppListing(output)), expected);
    }

    // A wrong type inside an object is not skipped like a blank name: it throws FormatError for
    // the whole output, and loadRunningApps() answers this with its fallback query.
    void listingRejectsWrongTypes_data()
    {
        QTest::addColumn<QString>("output");
        QTest::newRow("not json") << QStringLiteral("Get-Process : Access denied");
        QTest::newRow("number title") << QStringLiteral("[{\"title\":5,\"processName\":\"a.exe\"}]");
        QTest::newRow("array icon") << QStringLiteral("{\"processName\":\"a.exe\",\"iconBase64\":[]}");
    }
    void listingRejectsWrongTypes()
    {
        QFETCH(QString, output);
        QVERIFY_THROWS_EXCEPTION(FormatError, RoutingService::_readAppListing(output));
    }

    void fromJsonReadsNullAndAbsentAsEmpty()
    {
        const RunningAppInfo info = RunningAppInfo::fromJson(*json::parse(kDiscord.toUtf8()));
        QCOMPARE(info.title, QStringLiteral("Discord"));
        QCOMPARE(info.path, QString());
        QCOMPARE(info.iconBase64, QString());
    }

    // The Windows listing through the fake PowerShell: answers of the primary
    // query, then of the fallback.
    void loadRunningAppsOnWindows_data()
    {
        // In an answer the first field is the output and the second the exit code; true in the
        // fourth holds the answer back until the time limit strikes.
        QTest::addColumn<QList<FakePowerShell::Answer>>("answers");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("runs");
        using A = FakePowerShell::Answer;
        QTest::newRow("single object is one app") << QList<A>{{kSteam, 0, 0}} << QStringList{QStringLiteral("steam.exe")} << 1;
        QTest::newRow("array") << QList<A>{{QStringLiteral("[%1,%2]").arg(kSteam, kDiscord), 0, 0}}
                               << QStringList{QStringLiteral("steam.exe"), QStringLiteral("Discord.exe")} << 1;
        QTest::newRow("garbage, then fallback") << QList<A>{{QStringLiteral("\xEF\xBF\xBD garbage"), 0, 0}, {kFallbackOne, 0, 0}}
                                                << QStringList{QStringLiteral("svchost.exe")} << 2;
        QTest::newRow("nothing, then fallback") << QList<A>{{QString(), 0, 0}, {kFallbackOne, 0, 0}}
                                                << QStringList{QStringLiteral("svchost.exe")} << 2;
        // An empty array is valid output, yet the primary query is not believed when it finds
        // nothing.
        QTest::newRow("empty array, then fallback") << QList<A>{{QStringLiteral("[]"), 0, 0}, {kFallbackOne, 0, 0}}
                                                    << QStringList{QStringLiteral("svchost.exe")} << 2;
        // The output is good, but exit code 1 makes it worthless: the result is svchost.exe, not
        // steam.exe.
        QTest::newRow("exit code, then fallback") << QList<A>{{kSteam, 1, 0}, {kFallbackOne, 0, 0}}
                                                  << QStringList{QStringLiteral("svchost.exe")} << 2;
        QTest::newRow("wrong field type, then fallback")
            << QList<A>{{QStringLiteral("[{\"title\":{},\"processName\":\"a.exe\"}]"), 0, 0}, {kFallbackOne, 0, 0}}
            << QStringList{QStringLiteral("svchost.exe")} << 2;
        // When both queries fail the caller gets an empty list, not an exception.
        QTest::newRow("both fail") << QList<A>{{QStringLiteral("garbage"), 0, 0}, {QStringLiteral("{broken"), 0, 0}}
                                   << QStringList{} << 2;
        QTest::newRow("primary times out") << QList<A>{{QString(), 0, 0, true}, {kFallbackOne, 0, 0}}
                                           << QStringList{QStringLiteral("svchost.exe")} << 2;
    }
    // The number of recorded calls tells whether the fallback ran: one call means the primary
    // answer was used, two that it was rejected or timed out.
    void loadRunningAppsOnWindows()
    {
        QFETCH(QList<FakePowerShell::Answer>, answers);
        QFETCH(QStringList, expected);
        QFETCH(int, runs);
        RoutingService::setUseWindowsAppListingForTesting(true);
        FakePowerShell powershell;
        powershell.answerInTurn(answers);
        Clock::setDelayScaleForTesting(0.25); // the 8-second limit of a held listing becomes 2 s
        const QList<RunningAppInfo> apps = awaitValue(RoutingService::loadRunningApps());
        QCOMPARE(names(apps), expected);
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), runs);
        const QString primary = QString::fromStdString(calls[0]["script"].get<std::string>());
        QVERIFY(primary.contains(QLatin1String("Get-Process")));
        QVERIFY(primary.contains(QLatin1String("function Get-AppIconBase64")));
        // The placeholder must have been replaced with the icon function; left in, it would be
        // sent to PowerShell as code.
        QVERIFY(!primary.contains(QLatin1String("__ICON_SCRIPT__")));
        if (runs == 2) {
            const QString fallback = QString::fromStdString(calls[1]["script"].get<std::string>());
            QVERIFY(fallback.contains(QLatin1String("Win32_Process")));
            QVERIFY(fallback.contains(QLatin1String("function Get-AppIconBase64")));
        }
        QCOMPARE(arg(calls[0], 0), QStringLiteral("-NoProfile"));
    }

    // Only loadRunningApps() moves on after an empty result. Called directly, the fallback has
    // nothing behind it, so an empty array is its final answer after one call.
    void fallbackAloneGivesWhatItFound()
    {
        RoutingService::setUseWindowsAppListingForTesting(true);
        FakePowerShell powershell;
        powershell.answer(QStringLiteral("[]"));
        QVERIFY(awaitValue(RoutingService::_loadWindowsAppsFallback()).isEmpty());
        QCOMPARE(powershell.calls().size(), 1);
    }

    // An empty processName column means that no program may be returned.
    void pickerOnWindows_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("processName");
        const QString picked = QStringLiteral(
            "{\"title\":\"Minecraft Launcher\",\"processName\":\"MinecraftLauncher.exe\",\"path\":\"C:\\\\Games\\\\MinecraftLauncher.exe\",\"iconBase64\":\"\"}");
        QTest::newRow("picked") << picked << 0 << QStringLiteral("MinecraftLauncher.exe");
        QTest::newRow("cancelled") << QString() << 0 << QString();
        QTest::newRow("failed") << picked << 1 << QString();
        // Unlike the listing, the picker accepts a single object only, even when the array holds
        // one good entry.
        QTest::newRow("array") << QStringLiteral("[%1]").arg(picked) << 0 << QString();
        QTest::newRow("blank name") << QStringLiteral("{\"processName\":\" \"}") << 0 << QString();
        QTest::newRow("garbage") << QStringLiteral("Exception calling ShowDialog") << 0 << QString();
    }
    void pickerOnWindows()
    {
        QFETCH(QString, output);
        QFETCH(int, exitCode);
        QFETCH(QString, processName);
        RoutingService::setUseWindowsAppListingForTesting(true);
        FakePowerShell powershell;
        powershell.answer(output, exitCode);
        const std::optional<RunningAppInfo> picked = awaitValue(RoutingService::pickWindowsExecutable());
        QCOMPARE(picked.has_value(), !processName.isEmpty());
        if (picked)
            QCOMPARE(picked->processName, processName);
        const QList<Json> calls = powershell.calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(arg(calls[0], 0), QStringLiteral("-NoProfile"));
        // Windows file dialogs need a single-threaded apartment, which this switch asks for.
        QCOMPARE(arg(calls[0], 1), QStringLiteral("-STA"));
        const QString script = QString::fromStdString(calls[0]["script"].get<std::string>());
        // The Cyrillic title and filter have to arrive in the script unharmed, inside single
        // quotes, which PowerShell takes literally.
        QVERIFY(script.contains(QStringLiteral("'Выберите приложение'")));
        QVERIFY(script.contains(QStringLiteral("'Приложения (*.exe)|*.exe'")));
    }

    // Builds four processes and expects two apps: the two Firefox entries share one executable and
    // merge, the kernel worker is left out, and Telegram stays although it has no exe link.
    void linuxListingReadsProc()
    {
        RoutingService::setUseWindowsAppListingForTesting(false);
        QTemporaryDir proc;
        // QVERIFY expands to a plain return, so the lambda must return nothing, and a failed check
        // leaves only the lambda. The files are closed, and so written out, when it ends.
        const auto process = [&](const QString &pid, const QByteArray &comm, const QByteArray &cmdline,
                                 const QString &exe) {
            QDir(proc.path()).mkpath(pid);
            const QString dir = proc.filePath(pid);
            QFile c(dir + QStringLiteral("/comm"));
            QVERIFY(c.open(QIODevice::WriteOnly));
            c.write(comm);
            QFile l(dir + QStringLiteral("/cmdline"));
            QVERIFY(l.open(QIODevice::WriteOnly));
            l.write(cmdline);
            if (!exe.isEmpty())
                QVERIFY(QFile::link(exe, dir + QStringLiteral("/exe")));
        };
        // The explicit length keeps the NUL that ends an argument in cmdline: 24 characters and
        // one NUL make 25. comm says firefox-bin, yet the app is expected under its executable's
        // name, firefox.
        process(QStringLiteral("10"), "firefox-bin\n", QByteArray("/usr/lib/firefox/firefox\0", 25),
                QStringLiteral("/usr/lib/firefox/firefox"));
        process(QStringLiteral("11"), "firefox\n", QByteArray("firefox\0", 8), QStringLiteral("/usr/lib/firefox/firefox"));
        process(QStringLiteral("2"), "kworker/0:1\n", QByteArray(), QString());
        process(QStringLiteral("300"), "Telegram\n", QByteArray("Telegram\0", 9), QString());
        QDir(proc.path()).mkpath(QStringLiteral("self"));
        RoutingService::setProcRootForTesting(proc.path());
        const QList<RunningAppInfo> apps = awaitValue(RoutingService::loadRunningApps());
        QCOMPARE(names(apps), (QStringList{QStringLiteral("firefox"), QStringLiteral("Telegram")}));
        QCOMPARE(apps[0].path, QStringLiteral("/usr/lib/firefox/firefox"));
        QCOMPARE(apps[0].title, QStringLiteral("firefox"));
        QCOMPARE(apps[1].path, QString());
    }

    void linuxPickerUsesFileDialog_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("picked") << true;
        QTest::newRow("cancelled") << false;
    }
    void linuxPickerUsesFileDialog()
    {
        QFETCH(bool, accept);
        RoutingService::setUseWindowsAppListingForTesting(false);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("my-tool.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The task is started but not awaited: the dialog has to be open by the time the call
        // returns, because the loop below looks for it at once.
        auto task = RoutingService::pickWindowsExecutable();
        QFileDialog *dialog = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("pickExecutableDialog"))
                dialog = qobject_cast<QFileDialog *>(w);
        }
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Выберите приложение"));
        // Runs once awaitValue() spins the event loop. With the dialog as context object, the shot
        // is dropped if the dialog is gone by then.
        QTimer::singleShot(0, dialog, [dialog, accept, path] {
            if (accept) {
                dialog->selectFile(path);
                // accept() is protected in QFileDialog but public in QDialog; the virtual call
                // through the base still reaches QFileDialog's version.
                static_cast<QDialog *>(dialog)->accept();
            } else {
                dialog->reject();
            }
        });
        const std::optional<RunningAppInfo> picked = awaitValue(std::move(task));
        QCOMPARE(picked.has_value(), accept);
        if (accept) {
            QCOMPARE(picked->processName, QStringLiteral("my-tool.bin"));
            QCOMPARE(picked->title, QStringLiteral("my-tool"));
            QCOMPARE(QFileInfo(picked->path).canonicalFilePath(), QFileInfo(path).canonicalFilePath());
            QCOMPARE(picked->iconBase64, QString());
        }
    }

    void displayName_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("processName");
        QTest::addColumn<QString>("expected");
        QTest::newRow("usable title") << QStringLiteral("Visual Studio Code") << QStringLiteral("Code.exe") << QStringLiteral("Visual Studio Code");
        QTest::newRow("title ending in EXE") << QStringLiteral("STEAM.EXE") << QStringLiteral("steam.exe") << QStringLiteral("Steam");
        QTest::newRow("blank title") << QStringLiteral("   ") << QStringLiteral("C:\\Apps\\telegram.exe") << QStringLiteral("Telegram");
        QTest::newRow("two markers") << QStringLiteral("Ð¡ÐºÐ°Ð°Ð¹Ð¿ Ñ") << QStringLiteral("Skype.exe") << QStringLiteral("Skype");
        // Guillemets count as a sign of garbling even in readable text, so the name comes from the
        // process; its capitals are kept.
        QTest::newRow("guillemet in russian title") << QStringLiteral("Документ «Отчёт»") << QStringLiteral("WINWORD.EXE") << QStringLiteral("WINWORD");
        QTest::newRow("camel case launcher") << QString() << QStringLiteral("MinecraftLauncher.exe") << QStringLiteral("Minecraft Launcher");
        QTest::newRow("known name wins over garbled title") << QStringLiteral("€€") << QStringLiteral("chrome.exe") << QStringLiteral("Chrome");
        // With dots and no blank, only the last part counts: org.telegram.desktop gives Desktop.
        // "my app.v2" in the last row has a blank, so its dots stay.
        QTest::newRow("reverse domain") << QString() << QStringLiteral("org.telegram.desktop.exe") << QStringLiteral("Desktop");
        QTest::newRow("two letters") << QString() << QStringLiteral("qq.exe") << QStringLiteral("QQ");
        QTest::newRow("nothing at all") << QString() << QStringLiteral(" ") << QStringLiteral("Приложение");
        // Separators become blanks and a gap is put between a letter and a following digit, but
        // not after the digit: v2x gives "v 2x".
        QTest::newRow("dashes and digits") << QString() << QStringLiteral("my_tool-v2x.exe") << QStringLiteral("My tool v 2x");
        QTest::newRow("lower then digit") << QString() << QStringLiteral("game2.exe") << QStringLiteral("Game 2");
        // The split falls before the last capital of a run when a small letter follows: HTTP, then
        // Server.
        QTest::newRow("acronym then word") << QString() << QStringLiteral("HTTPServer.exe") << QStringLiteral("HTTP Server");
        QTest::newRow("only dashes") << QString() << QStringLiteral("__.exe") << QStringLiteral("Приложение");
        QTest::newRow("dotted with blank keeps dots") << QString() << QStringLiteral("my app.v2.exe") << QStringLiteral("My app.v 2");
    }
    void displayName()
    {
        QFETCH(QString, title);
        QFETCH(QString, processName);
        QFETCH(QString, expected);
        QCOMPARE(app(title, processName).displayName(), expected);
    }

    void corruptedTitles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("garbled");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("plain") << QStringLiteral("Telegram (2)") << false;
        // One degree sign is tolerated here. In the last row one marker is enough, so what
        // surrounds it counts as well as the number of markers.
        QTest::newRow("degree alone in a long title") << QStringLiteral("Погода 21° Москва") << false;
        QTest::newRow("replacement char") << QStringLiteral("Steam \uFFFD") << true;
        QTest::newRow("copyright") << QStringLiteral("App © Corp") << true;
        QTest::newRow("two weak markers") << QStringLiteral("a°ð") << true;
        QTest::newRow("upper-case marker lowers") << QStringLiteral("ЃЏ") << true;
        QTest::newRow("one weak marker among symbols") << QStringLiteral("ð1234567") << true;
    }
    void corruptedTitles()
    {
        QFETCH(QString, title);
        QFETCH(bool, garbled);
        QCOMPARE(RunningAppInfo::_looksCorruptedTitle(title), garbled);
    }

    void normalizeProcessName_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("kept") << QStringLiteral("Discord.exe") << QStringLiteral("Discord.exe");
        // The extension is recognised in capitals too and not doubled; only the blanks go.
        QTest::newRow("upper extension kept") << QStringLiteral(" STEAM.EXE ") << QStringLiteral("STEAM.EXE");
        // Both kinds of separator end a folder: what follows the last one is RiotClient, which
        // then gets .exe.
        QTest::newRow("path without extension") << QStringLiteral("C:\\Games\\Riot/RiotClient") << QStringLiteral("RiotClient.exe");
        // Nothing follows the separator, and the result stays empty instead of becoming a bare
        // ".exe".
        QTest::newRow("trailing separator") << QStringLiteral("C:\\Games\\") << QString();
        QTest::newRow("blank") << QStringLiteral("   ") << QString();
        QTest::newRow("name") << QStringLiteral("Steam") << QStringLiteral("Steam.exe");
    }
    void normalizeProcessName()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(RoutingService::normalizeProcessName(input), expected);
    }

    // Order of precedence: the first matching process rule, then the lists of the preset, then
    // proxy by default. The source text names the step that decided.
    void decideProcessRoute_data()
    {
        QTest::addColumn<QList<CustomRoutingRule>>("rules");
        QTest::addColumn<QString>("presetId");
        QTest::addColumn<QString>("process");
        QTest::addColumn<CustomRoutingType>("type");
        QTest::addColumn<QString>("source");
        const QList<CustomRoutingRule> none;
        QTest::newRow("rule Steam matches steam.exe")
            << QList<CustomRoutingRule>{processRule(QStringLiteral("Steam"), CustomRoutingType::direct)}
            << QStringLiteral("gaming_proxy") << QStringLiteral("steam.exe") << CustomRoutingType::direct
            << QStringLiteral("Ваше правило");
        // Both sides are brought to the same form, regardless of case: STEAM and
        // C:\Steam\steam.exe meet as steam.exe.
        QTest::newRow("capitals without exe beat the preset")
            << QList<CustomRoutingRule>{processRule(QStringLiteral("STEAM"), CustomRoutingType::block)}
            << QStringLiteral("gaming") << QStringLiteral("C:\\Steam\\steam.exe") << CustomRoutingType::block
            << QStringLiteral("Ваше правило");
        // Both rules name the same process, one with .exe and one without, so only their order
        // decides.
        QTest::newRow("first rule wins")
            << QList<CustomRoutingRule>{processRule(QStringLiteral("discord.exe"), CustomRoutingType::block),
                                        processRule(QStringLiteral("Discord"), CustomRoutingType::direct)}
            << QStringLiteral("smart_ru") << QStringLiteral("Discord") << CustomRoutingType::block
            << QStringLiteral("Ваше правило");
        // The value would match, but the target is a domain; the answer comes from the preset
        // instead.
        QTest::newRow("domain rule ignored")
            << QList<CustomRoutingRule>{CustomRoutingRule(QStringLiteral("steam.exe"), CustomRoutingType::block,
                                                          CustomRoutingTarget::domain)}
            << QStringLiteral("gaming_proxy") << QStringLiteral("steam.exe") << CustomRoutingType::proxy
            << QStringLiteral("Пресет");
        QTest::newRow("preset proxy list") << none << QStringLiteral("gaming_proxy") << QStringLiteral("STEAM.EXE")
                                           << CustomRoutingType::proxy << QStringLiteral("Пресет");
        QTest::newRow("preset direct list") << none << QStringLiteral("gaming") << QStringLiteral("steam")
                                            << CustomRoutingType::direct << QStringLiteral("Пресет");
        // Same type as the preset's proxy list gives, so only the source tells the two apart.
        QTest::newRow("default is proxy") << none << QStringLiteral("gaming") << QStringLiteral("notepad.exe")
                                          << CustomRoutingType::proxy << QStringLiteral("По умолчанию");
    }
    void decideProcessRoute()
    {
        QFETCH(QList<CustomRoutingRule>, rules);
        QFETCH(QString, presetId);
        QFETCH(QString, process);
        QFETCH(CustomRoutingType, type);
        QFETCH(QString, source);
        const RoutingPreset preset = RoutingService::_presetForId(presetId);
        // Catches an id that resolved to some other preset, which would make the row test the
        // wrong lists.
        QCOMPARE(preset.id, presetId);
        const RoutingDecision decision = RoutingService::decideProcessRoute(rules, preset, process);
        QCOMPARE(decision.type, type);
        QCOMPARE(decision.source, source);
    }

private:
    std::unique_ptr<TestHome> _home;
};

// linuxPickerUsesFileDialog opens a widget, which needs a running QApplication.
VELINOR_TEST(TstRunningApps)
#include "tst_running_apps.moc"
