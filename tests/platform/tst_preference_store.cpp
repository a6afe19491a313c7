/*
 * Checks the preference store against the JSON file beneath it: what is written, what survives a
 * reload and what happens when the file or its folder cannot be used. Keys get the prefix
 * "vardel." in the file and lose it again in keys(). The store is reached through one shared
 * instance, so each test sets up its TestHome first and puts any prepared file in place before the
 * store's first read. Damaged or non-regular files are left alone by reads and moved aside by the
 * first write.
 */
#include "core/app_paths.h"
#include "core/json.h"
#include "platform/preference_store.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

namespace {
// Keeps only the group and other bits, so an empty result means the owner alone has access: mode
// 0600 gives nothing, 0644 would leave ReadGroup and ReadOther.
QFileDevice::Permissions otherBits(const QString &path)
{
    return QFileInfo(path).permissions()
        & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
           | QFileDevice::WriteOther | QFileDevice::ExeOther);
}
} // namespace

class TstPreferenceStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void typesSurviveAReload()
    {
        TestHome home;
        auto &store = PreferenceStore::instance();
        QVERIFY(store.setString(QStringLiteral("s"), QStringLiteral("текст")));
        QVERIFY(store.setBool(QStringLiteral("b"), true));
        // This is 2^53 + 1, the smallest positive integer a double cannot hold. Passing through a
        // double anywhere on the way to the file and back would turn it into 9007199254740992.
        QVERIFY(store.setInt(QStringLiteral("i"), 9007199254740993LL));
        QVERIFY(store.setDouble(QStringLiteral("d"), 0.5));
        QVERIFY(store.setStringList(QStringLiteral("l"), {QStringLiteral("x"), QStringLiteral("y")}));
        QVERIFY(!store.setValue(QStringLiteral("o"), Json::object())); // not a type of the store
        // A list is accepted only when its elements are all strings; the 1 makes the store refuse
        // the whole value.
        QVERIFY(!store.setValue(QStringLiteral("m"), Json::array({"x", 1})));

        // Without this the getters below could answer from memory and prove nothing about the
        // file.
        store.resetForTesting(); // reload from the file
        QCOMPARE(store.getString(QStringLiteral("s")), std::optional<QString>(QStringLiteral("текст")));
        QCOMPARE(store.getBool(QStringLiteral("b")), std::optional<bool>(true));
        QCOMPARE(store.getInt(QStringLiteral("i")), std::optional<qint64>(9007199254740993LL));
        QCOMPARE(store.getDouble(QStringLiteral("d")), std::optional<double>(0.5));
        QCOMPARE(store.getStringList(QStringLiteral("l")),
                 std::optional<QStringList>(QStringList{QStringLiteral("x"), QStringLiteral("y")}));
        QVERIFY(!store.getString(QStringLiteral("b"))); // wrong type reads as nothing
        // Keys come in the order they were first set, not sorted, and the refused o and m left no
        // trace.
        QCOMPARE(store.keys(), (QStringList{"s", "b", "i", "d", "l"}));

        const auto file = json::parse(home.readFile(home.prefsFile()));
        QVERIFY(file && file->contains("vardel.s"));
        // Preferences are private to the user, so neither the file nor its folder may grant
        // anything to group or others.
        QCOMPARE(otherBits(home.prefsFile()), QFileDevice::Permissions());
        QCOMPARE(otherBits(home.supportDir()), QFileDevice::Permissions());

        QVERIFY(store.remove(QStringLiteral("s")));
        // The second reload shows that the removal reached the file and not just the values in
        // memory.
        store.resetForTesting();
        QVERIFY(!store.contains(QStringLiteral("s")));
    }

    void entriesItDoesNotServeAreKept()
    {
        TestHome home;
        // One entry with a foreign prefix, one with the store's prefix but a type it does not
        // serve, and one ordinary string.
        home.writeSupportFile(QStringLiteral("shared_preferences.json"),
                              QByteArray("{\"flutter.x\":1,\"vardel.obj\":{\"a\":1},\"vardel.s\":\"v\"}"));
        auto &store = PreferenceStore::instance();
        QVERIFY(!store.value(QStringLiteral("obj")));
        QCOMPARE(store.keys(), QStringList{QStringLiteral("s")});
        QVERIFY(store.setString(QStringLiteral("t"), QStringLiteral("w")));
        // The comparison is byte for byte: a write keeps the entries the store hides, keeps their
        // order, adds the new one at the end and puts no spaces in between.
        QCOMPARE(home.readFile(home.prefsFile()),
                 QByteArray("{\"flutter.x\":1,\"vardel.obj\":{\"a\":1},\"vardel.s\":\"v\",\"vardel.t\":\"w\"}"));
    }

    void byteOrderMarkIsNotContent()
    {
        TestHome home;
        // The three bytes EF BB BF are the UTF-8 byte order mark, which a JSON parser may reject;
        // the store has to skip them before parsing.
        home.writeSupportFile(QStringLiteral("shared_preferences.json"),
                              QByteArray("\xEF\xBB\xBF{\"vardel.s\":\"v\"}\n"));
        QCOMPARE(PreferenceStore::instance().getString(QStringLiteral("s")), std::optional<QString>(QStringLiteral("v")));
        QVERIFY(PreferenceStore::instance().setString(QStringLiteral("t"), QStringLiteral("w")));
        // Files are set aside at the first write, not on reading, so this check means something
        // only after the setString above.
        QVERIFY(QDir(home.supportDir()).entryList({QStringLiteral("*.corrupt-*")}).isEmpty());
    }

    void unreadableFileIsSetAsideBeforeTheFirstWrite_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Valid JSON, but the top level has to be an object.
        QTest::newRow("array") << QByteArray("[1,2]");
        // The byte FF never occurs in UTF-8; apart from it the text is a well-formed object.
        QTest::newRow("invalid utf8") << QByteArray("{\"vardel.a\":\"\xFF\"}");
        QTest::newRow("cut") << QByteArray("{\"vardel.a\":");
    }
    void unreadableFileIsSetAsideBeforeTheFirstWrite()
    {
        QFETCH(QByteArray, bytes);
        TestHome home;
        home.writeSupportFile(QStringLiteral("shared_preferences.json"), bytes);
        auto &store = PreferenceStore::instance();
        QVERIFY(store.keys().isEmpty());
        QCOMPARE(home.readFile(home.prefsFile()), bytes); // reading changes nothing
        QVERIFY(store.setString(QStringLiteral("a"), QStringLiteral("b")));
        // The copy's name has a varying part between corrupt- and .bak, so it is found by pattern;
        // exactly one copy may exist.
        const QStringList aside = QDir(home.supportDir()).entryList({QStringLiteral("shared_preferences.json.corrupt-*.bak")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(home.readFile(QDir(home.supportDir()).filePath(aside.first())), bytes);
        // Nothing is rescued from the damaged text: the new file starts empty and holds just this
        // entry, while the old bytes survive in the copy.
        QCOMPARE(home.readFile(home.prefsFile()), QByteArray("{\"vardel.a\":\"b\"}"));
    }

    // Something other than a regular file where the file should be is never
    // opened (a FIFO would block) nor written through (a link leads elsewhere):
    // it is set aside at the first write, which makes a new regular file.
    void nonRegularFileIsSetAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("link to a file elsewhere") << "link";
        QTest::newRow("dangling link") << "dangling";
    }
    void nonRegularFileIsSetAside()
    {
        QFETCH(QString, kind);
        TestHome home;
        // The store has not written yet, so the folder that will hold the FIFO, folder or link
        // must be made here.
        QVERIFY(QDir().mkpath(home.supportDir()));
        const QString path = home.prefsFile();
        // Lies outside the support folder, so it cannot be mistaken for a set-aside copy and shows
        // whether a write followed the link.
        const QString elsewhere = QDir(home.root()).filePath(QStringLiteral("elsewhere.json"));
        const QByteArray outside("{\"vardel.other\":\"kept\"}");
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else {
            // Only "link" gets a target; "dangling" goes straight to the link below. The QFile
            // closes at the end of this block, so its bytes are on disk before the store looks.
            if (kind == "link") {
                QFile target(elsewhere);
                QVERIFY(target.open(QIODevice::WriteOnly));
                target.write(outside);
            }
            QVERIFY(QFile::link(elsewhere, path));
        }
        auto &store = PreferenceStore::instance();
        QVERIFY(store.keys().isEmpty());
        QVERIFY(store.setString(QStringLiteral("a"), QStringLiteral("b")));
        const QFileInfo written(path);
        // isFile() follows links and would be true for a link to a regular file, so isSymLink()
        // has to be ruled out as well.
        QVERIFY(written.isFile() && !written.isSymLink());
        QCOMPARE(home.readFile(path), QByteArray("{\"vardel.a\":\"b\"}"));
        // QDir::System is needed for FIFOs and dangling links, which QDir leaves out of a listing
        // otherwise.
        QCOMPARE(QDir(home.supportDir()).entryList({QStringLiteral("shared_preferences.json.corrupt-*.bak")},
                                                   QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                     .size(),
                 1);
        // The link itself is moved, not its target: an existing target keeps its bytes, and a
        // missing one is not created by writing through the link.
        if (kind == "link")
            QCOMPARE(home.readFile(elsewhere), outside);
        else
            QVERIFY(!QFileInfo::exists(elsewhere));
    }

    void unwritableFolderFailsQuietly()
    {
        TestHome home;
        // The support folder's place is taken by a file.
        QDir().mkpath(QFileInfo(home.supportDir()).absolutePath());
        // A plain file with the folder's name makes creating the folder fail, whatever rights the
        // test runs with; permission bits would not stop root.
        QFile blocker(home.supportDir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto &store = PreferenceStore::instance();
        // The failed save is reported by the return value alone. The new value still stays in
        // memory, so later reads in this process see it although it never reached the disk.
        QVERIFY(!store.setString(QStringLiteral("a"), QStringLiteral("b")));
        QCOMPARE(store.getString(QStringLiteral("a")), std::optional<QString>(QStringLiteral("b")));
    }
};

VELINOR_TEST_GUILESS(TstPreferenceStore)
#include "tst_preference_store.moc"
