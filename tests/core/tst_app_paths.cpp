/*
 * Runs the AppPaths helpers against real files, inside a TestHome that each test creates before
 * its first AppPaths call. What the helpers wrote is read back through Qt and the test home, so a
 * true return value alone does not pass.
 */
#include "core/app_paths.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {
QFileDevice::Permissions groupOtherBits(const QString &path)
{
    // Drops the owner bits, so an empty result means no access for group and others: mode 0600
    // gives none, 0640 leaves ReadGroup.
    return QFileInfo(path).permissions()
        & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
           | QFileDevice::WriteOther | QFileDevice::ExeOther);
}
} // namespace

class TstAppPaths : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void foldersLiveUnderTheTestHome()
    {
        TestHome home;
        for (const QString &dir : {AppPaths::applicationSupportDir(), AppPaths::localDataDir(), AppPaths::temporaryDir()})
            QVERIFY2(dir.startsWith(home.root()), qPrintable(dir));
    }

    void filesAreOwnerOnly()
    {
        TestHome home;
        const QString dir = AppPaths::join(AppPaths::applicationSupportDir(), QStringLiteral("a"), QStringLiteral("b"));
        QVERIFY(AppPaths::ensureDir(dir));
        QCOMPARE(groupOtherBits(dir), QFileDevice::Permissions());

        const QString atomic = AppPaths::join(dir, QStringLiteral("atomic.json"));
        QVERIFY(AppPaths::writeFileAtomically(atomic, "one"));
        // The target exists by now, so this call must replace "one", not fail or append to it.
        QVERIFY(AppPaths::writeFileAtomically(atomic, "two"));
        QCOMPARE(home.readFile(atomic), QByteArray("two"));
        QCOMPARE(groupOtherBits(atomic), QFileDevice::Permissions());
        // Must run before log.txt is created in the same folder, or the list would hold two names.
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{QStringLiteral("atomic.json")}); // no leftovers

        const QString appended = AppPaths::join(dir, QStringLiteral("log.txt"));
        QVERIFY(AppPaths::appendToFile(appended, "a\n"));
        QVERIFY(AppPaths::appendToFile(appended, "b\n"));
        QCOMPARE(home.readFile(appended), QByteArray("a\nb\n"));
        QCOMPARE(groupOtherBits(appended), QFileDevice::Permissions());
    }

    void failuresAreReported()
    {
        TestHome home;
        const QString file = AppPaths::join(home.root(), QStringLiteral("plain"));
        // This regular file is the obstacle below: no folder can take its path, and no child can
        // be created under it.
        QVERIFY(AppPaths::writeFileAtomically(file, "x"));
        QVERIFY(!AppPaths::ensureDir(file)); // a file is in the way
        QVERIFY(!AppPaths::ensureDir(QString()));
        QString error;
        QVERIFY(!AppPaths::writeFileAtomically(AppPaths::join(file, QStringLiteral("child")), "x", &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!AppPaths::appendToFile(AppPaths::join(file, QStringLiteral("child")), "x"));
    }
};

VELINOR_TEST_GUILESS(TstAppPaths)
#include "tst_app_paths.moc"
