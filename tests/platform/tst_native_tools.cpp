/*
 * Checks where the client looks for its engine, sing-box, and for wintun.dll. Most tests pass a
 * made-up NativeTools::Host and a made-up set of existing files, so Windows paths are checked
 * without touching the disk. The host's environment and elevated flag decide the ordered folder
 * list, and the path lookups walk that list and fall back to the application folder. The last test
 * goes through VpnServiceWindows with a real temporary folder instead.
 */
#include "platform/native_tools.h"
#include "services/vpn_service_windows.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using Environment = NativeTools::Environment;
// QTest columns carry Environment inside a QVariant, so the type has to be declared here, at
// global scope and before the first addColumn that names it.
Q_DECLARE_METATYPE(Environment)

namespace {
// The expected install folders spell the last part VELInOr, so they differ from this path even in
// letter case; one toolDirs row depends on that.
const QString kApp = QStringLiteral("C:\\Users\\Ann\\Apps\\Velinor");

// protectedRoots is filled for both kinds of host, but only the elevated rows show it in their
// results: there it stands in for the folders the environment names.
NativeTools::Host windowsHost(const Environment &environment, bool elevated = false)
{
    NativeTools::Host host;
    host.windows = true;
    host.applicationDir = kApp;
    host.environment = environment;
    host.elevated = elevated;
    host.protectedRoots = {QStringLiteral("C:\\Program Files"), QStringLiteral("C:\\Program Files (x86)")};
    return host;
}

// Files that exist, by path.
NativeTools::Exists existing(const QStringList &paths)
{
    const QSet<QString> set(paths.begin(), paths.end());
    // The set is captured by value, so the predicate stays valid after the list it was built from
    // is gone. The match is exact, letter case included: a lookup must build precisely the path
    // listed.
    return [set](const QString &path) { return set.contains(path); };
}

const Environment kFullEnvironment{{QStringLiteral("LOCALAPPDATA"), QStringLiteral("C:\\Users\\Ann\\AppData\\Local")},
                                   {QStringLiteral("ProgramFiles"), QStringLiteral("C:\\Program Files")},
                                   {QStringLiteral("ProgramFiles(x86)"), QStringLiteral("C:\\Program Files (x86)")}};
} // namespace

class TstNativeTools : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The lookup goes in three steps: the first name exactly, the second name exactly, then the
    // first name in any letter case. An empty value is passed over in the exact steps but ends the
    // last one.
    void envValue_data()
    {
        QTest::addColumn<Environment>("environment");
        QTest::addColumn<QString>("expected");
        const QString a = QStringLiteral("A");
        const QString b = QStringLiteral("B");
        // The order of the names asked for decides, not the order of the entries: LOCALAPPDATA
        // gives A although LocalAppData is listed before it.
        QTest::newRow("first name") << Environment{{QStringLiteral("LocalAppData"), b}, {QStringLiteral("LOCALAPPDATA"), a}} << a;
        QTest::newRow("first empty: second name")
            << Environment{{QStringLiteral("LOCALAPPDATA"), QString()}, {QStringLiteral("LocalAppData"), b}} << b;
        QTest::newRow("neither set: any letter case")
            << Environment{{QStringLiteral("PATH"), a}, {QStringLiteral("localappdata"), b}} << b;
        // Neither entry has an exact spelling, so the any-case step takes localAppdata and returns
        // its empty value; B is not reached.
        QTest::newRow("any letter case, first entry even when empty")
            << Environment{{QStringLiteral("localAppdata"), QString()}, {QStringLiteral("localappdata"), b}} << QString();
        QTest::newRow("absent") << Environment{{QStringLiteral("PATH"), a}} << QString();
    }
    void envValue()
    {
        QFETCH(Environment, environment);
        QFETCH(QString, expected);
        QCOMPARE(NativeTools::envValue(environment, QStringLiteral("LOCALAPPDATA"), QStringLiteral("LocalAppData")), expected);
    }

    // The order of the list is part of the result, since the first folder holding a tool wins:
    // application folder, per-user programs, then the two Program Files folders.
    void toolDirs_data()
    {
        QTest::addColumn<Environment>("environment");
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("all set") << kFullEnvironment << false
                                 << QStringList{kApp, QStringLiteral("C:\\Users\\Ann\\AppData\\Local\\Programs\\VELInOr"),
                                                QStringLiteral("C:\\Program Files\\VELInOr"),
                                                QStringLiteral("C:\\Program Files (x86)\\VELInOr")};
        // Both variables are found only by ignoring case. The one that is absent adds no entry,
        // rather than a bare \VELInOr.
        QTest::newRow("LOCALAPPDATA only as localappdata, no ProgramFiles(x86)")
            << Environment{{QStringLiteral("localappdata"), QStringLiteral("D:\\Local")},
                           {QStringLiteral("PROGRAMFILES"), QStringLiteral("C:\\Program Files")}}
            << false
            << QStringList{kApp, QStringLiteral("D:\\Local\\Programs\\VELInOr"), QStringLiteral("C:\\Program Files\\VELInOr")};
        QTest::newRow("install folder is the application folder in other letters")
            << Environment{{QStringLiteral("ProgramFiles"), QStringLiteral("c:\\users\\ann\\apps")}} << false
            << QStringList{kApp};
        QTest::newRow("empty values left out")
            << Environment{{QStringLiteral("LOCALAPPDATA"), QString()}, {QStringLiteral("ProgramFiles"), QString()}} << false
            << QStringList{kApp};
        // Elevated: nothing a user can write or an environment variable names.
        QTest::newRow("elevated")
            << Environment{{QStringLiteral("LOCALAPPDATA"), QStringLiteral("C:\\Users\\Ann\\AppData\\Local")},
                           {QStringLiteral("ProgramFiles"), QStringLiteral("C:\\Users\\Ann\\Fake")}}
            << true
            << QStringList{kApp, QStringLiteral("C:\\Program Files\\VELInOr"), QStringLiteral("C:\\Program Files (x86)\\VELInOr")};
    }
    void toolDirs()
    {
        QFETCH(Environment, environment);
        QFETCH(bool, elevated);
        QFETCH(QStringList, expected);
        QCOMPARE(NativeTools::toolDirs(windowsHost(environment, elevated)), expected);
    }

    // singBox and wintun are the paths expected back, which need not exist: with no match the
    // lookup still answers with a path in the application folder.
    void findTools_data()
    {
        const QString programs = QStringLiteral("C:\\Program Files\\VELInOr\\");
        const QString local = QStringLiteral("C:\\Users\\Ann\\AppData\\Local\\Programs\\VELInOr\\");
        const QString app = kApp + QLatin1Char('\\');
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<QString>("singBox");
        QTest::addColumn<QString>("wintun");
        QTest::newRow("nowhere: the application folder")
            << QStringList() << false << app + QStringLiteral("sing-box.exe") << app + QStringLiteral("wintun.dll");
        // Both copies exist; the per-user folder comes before Program Files in toolDirs, so its
        // copy is taken. No wintun.dll exists, hence the application folder for it.
        QTest::newRow("first folder wins")
            << QStringList{local + QStringLiteral("sing-box.exe"), programs + QStringLiteral("sing-box.exe")} << false
            << local + QStringLiteral("sing-box.exe") << app + QStringLiteral("wintun.dll");
        // A plain search would return the per-user wintun.dll, whose folder comes earlier. The
        // copy in the engine's own folder is tried first, which keeps the two from one install
        // together.
        QTest::newRow("wintun beside the engine before the search")
            << QStringList{programs + QStringLiteral("sing-box.exe"), programs + QStringLiteral("wintun.dll"),
                           local + QStringLiteral("wintun.dll")}
            << false << programs + QStringLiteral("sing-box.exe") << programs + QStringLiteral("wintun.dll");
        QTest::newRow("wintun elsewhere is searched for")
            << QStringList{programs + QStringLiteral("sing-box.exe"), local + QStringLiteral("wintun.dll")} << false
            << programs + QStringLiteral("sing-box.exe") << local + QStringLiteral("wintun.dll");
        // The files exist, but the per-user folder is not in an elevated host's list, so both
        // lookups end at the application folder.
        QTest::newRow("elevated: a per-user install is not taken")
            << QStringList{local + QStringLiteral("sing-box.exe"), local + QStringLiteral("wintun.dll")} << true
            << app + QStringLiteral("sing-box.exe") << app + QStringLiteral("wintun.dll");
    }
    void findTools()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, elevated);
        QFETCH(QString, singBox);
        QFETCH(QString, wintun);
        const NativeTools::Host host = windowsHost(kFullEnvironment, elevated);
        QCOMPARE(NativeTools::singBoxPath(host, existing(files)), singBox);
        QCOMPARE(NativeTools::wintunPath(host, existing(files)), wintun);
    }

    void linuxHost_data()
    {
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("user") << false
                              << QStringList{QStringLiteral("/opt/velinor"), QStringLiteral("/usr/local/bin"),
                                             QStringLiteral("/usr/bin")};
        QTest::newRow("root: the application folder only") << true << QStringList{QStringLiteral("/opt/velinor")};
    }
    void linuxHost()
    {
        QFETCH(bool, elevated);
        QFETCH(QStringList, expected);
        // The windows flag keeps its default, which selects PATH as the source of folders and tool
        // names without .exe.
        NativeTools::Host host;
        host.applicationDir = QStringLiteral("/opt/velinor");
        // Relative and empty entries would name the working folder.
        host.environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/local/bin::bin:/usr/bin:/opt/velinor")}};
        host.elevated = elevated;
        // PATH splits into /usr/local/bin, an empty entry, bin, /usr/bin and /opt/velinor. The
        // second and third are dropped, and the last is already first in the list as the
        // application folder. Elevated, PATH adds nothing.
        QCOMPARE(NativeTools::toolDirs(host), expected);
        // The engine exists only in /usr/bin. Root does not look there and gets the application
        // folder's path, although no file is there.
        QCOMPARE(NativeTools::singBoxPath(host, existing({QStringLiteral("/usr/bin/sing-box")})),
                 elevated ? QStringLiteral("/opt/velinor/sing-box") : QStringLiteral("/usr/bin/sing-box"));
        // Off Windows there is no application folder fallback for wintun: the answer is an empty
        // path.
        QCOMPARE(NativeTools::wintunPath(host, existing({})), QString());
    }

    void serviceFindsTheEngineBesideTheExecutable()
    {
        TestHome home;
        QTemporaryDir dir;
        // No file is created under this name; the service needs only the path, from which it takes
        // the folder.
        const QString exe = dir.filePath(QStringLiteral("velinor"));
        const VpnServiceWindows windows(exe);
        // value(0) gives an empty string for an empty list, so a failure shows as a mismatch
        // instead of an out-of-range access.
        QCOMPARE(windows._nativeToolDirs().value(0), dir.path());
        QCOMPARE(windows._singBoxPath(), dir.filePath(QStringLiteral("sing-box")));
        // A path is returned even when nothing is there, so availability has to depend on the file
        // and not on the path being non-empty.
        QVERIFY(!windows.isAvailable());
        QVERIFY(!windows.isWintunAvailable());
        QCOMPARE(windows._wintunPath(), QString());
        // An empty file is enough, because only existence counts here. The service was built
        // before the file appeared, so isAvailable must look again on each call rather than
        // remember its first answer.
        QFile engine(windows._singBoxPath());
        QVERIFY(engine.open(QIODevice::WriteOnly));
        engine.close();
        QVERIFY(windows.isAvailable());
        QCOMPARE(windows._findNativeTool(QStringLiteral("sing-box")), dir.filePath(QStringLiteral("sing-box")));
    }
};

// The moc file included below has to follow the class: Q_OBJECT in a .cpp file gets its
// meta-object code there, and QTest finds the private slots through it.
VELINOR_TEST_GUILESS(TstNativeTools)
#include "tst_native_tools.moc"
