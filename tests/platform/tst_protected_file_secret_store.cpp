// The file store behind the Windows secure store, with a stand-in protector.
#include "core/app_paths.h"
#include "core/json.h"
#include "platform/protected_file_secret_store.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

// Reversible stand-in for DPAPI: a marker and the bytes reversed.
ProtectedFileSecretStore::Protector fakeProtector(int *restricted = nullptr)
{
    ProtectedFileSecretStore::Protector protector;
    protector.protect = [](const QByteArray &plain, QString *) -> std::optional<QByteArray> {
        QByteArray out = plain;
        std::reverse(out.begin(), out.end());
        return QByteArray("P1") + out;
    };
    protector.unprotect = [](const QByteArray &bytes, QString *error) -> std::optional<QByteArray> {
        if (!bytes.startsWith("P1")) {
            *error = QStringLiteral("not ours");
            return std::nullopt;
        }
        QByteArray out = bytes.mid(2);
        std::reverse(out.begin(), out.end());
        return out;
    };
    protector.restrictToOwner = [restricted](const QString &) {
        if (restricted)
            ++*restricted;
    };
    return protector;
}

QString storeFile() { return AppPaths::join(AppPaths::applicationSupportDir(), QStringLiteral("secure.json")); }

} // namespace

class TstProtectedFileSecretStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roundTrip()
    {
        TestHome home;
        int restricted = 0;
        ProtectedFileSecretStore store(storeFile(), fakeProtector(&restricted));
        QVERIFY(!awaitValue(store.read(QStringLiteral("k"))));
        awaitValue(store.remove(QStringLiteral("k"))); // nothing to remove, no file made
        QVERIFY(!QFile::exists(storeFile()));

        awaitValue(store.write(QStringLiteral("k"), QStringLiteral("секрет-value")));
        awaitValue(store.write(QStringLiteral("other"), QStringLiteral("o")));
        QCOMPARE(awaitValue(store.read(QStringLiteral("k"))), std::optional<QString>(QStringLiteral("секрет-value")));
        QVERIFY(!home.readFile(storeFile()).contains("value"));
        QCOMPARE(QFileInfo(storeFile()).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(restricted, 2);

        awaitValue(store.remove(QStringLiteral("k")));
        QVERIFY(!awaitValue(store.read(QStringLiteral("k"))));
        QCOMPARE(awaitValue(store.read(QStringLiteral("other"))), std::optional<QString>(QStringLiteral("o")));
    }

    void damagedEntries_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("otherReadable");
        const QByteArray good = "\"other\":\"" + QByteArray("P1o").toBase64() + "\"";
        QTest::newRow("not base64") << QByteArray("{\"k\":\"%%%\"," + good + "}") << true;
        QTest::newRow("not a string") << QByteArray("{\"k\":5," + good + "}") << true;
        QTest::newRow("not ours") << QByteArray("{\"k\":\"" + QByteArray("XX").toBase64() + "\"," + good + "}") << true;
        QTest::newRow("damaged file") << QByteArray("{\"k\":") << false;
    }
    void damagedEntries()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, otherReadable);
        TestHome home;
        home.writeSupportFile(QStringLiteral("secure.json"), file);
        ProtectedFileSecretStore store(storeFile(), fakeProtector());

        const auto read = awaitOutcome(store.read(QStringLiteral("k")));
        QVERIFY(read.failed());
        QCOMPARE(awaitOutcome(store.read(QStringLiteral("other"))).failed(), !otherReadable);

        // A new value can still be stored; nothing readable is lost.
        awaitValue(store.write(QStringLiteral("k"), QStringLiteral("new")));
        QCOMPARE(awaitValue(store.read(QStringLiteral("k"))), std::optional<QString>(QStringLiteral("new")));
        if (otherReadable) {
            QCOMPARE(awaitValue(store.read(QStringLiteral("other"))), std::optional<QString>(QStringLiteral("o")));
        } else {
            const QStringList aside = QDir(home.supportDir()).entryList({QStringLiteral("secure.json.corrupt-*.bak")});
            QCOMPARE(aside.size(), 1);
            QCOMPARE(home.readFile(QDir(home.supportDir()).filePath(aside.first())), file);
        }
    }

    void unwritableFolderFails()
    {
        TestHome home;
        QDir().mkpath(home.root());
        QFile blocker(home.supportDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ProtectedFileSecretStore store(storeFile(), fakeProtector());
        QVERIFY(awaitOutcome(store.write(QStringLiteral("k"), QStringLiteral("v"))).failed());
    }
};

VELINOR_TEST_GUILESS(TstProtectedFileSecretStore)
#include "tst_protected_file_secret_store.moc"
