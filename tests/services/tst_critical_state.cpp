/*
 * Exercises how protected preferences survive damaged or half-written files, from spotting a
 * corrupt preference file to rebuilding it out of a snapshot. Tests that touch the disk create a
 * TestHome first, place files in its support folder or write through the storage services, then
 * compare what is left on disk with exact expected content. Snapshots live in a current file with
 * ".tmp" and ".bak" siblings, and a good part of the cases fix which of the three is used. The
 * remaining cases cover what triggers a snapshot, its byte format and the restore at start-up.
 */
#include "core/clock.h"
#include "core/json.h"
#include "platform/preference_store.h"
#include "services/critical_state_service.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QRegularExpression>
#include <QTest>

namespace {

// The members are written in the order version, savedAt, values, the same layout
// snapshotFileFormat expects on disk. No caller passes savedAt, so all snapshots built here carry
// the same time and a choice between them cannot rest on it.
QByteArray snapshotBytes(const Json &values, const char *savedAt = "2026-05-01T06:03:07.250417Z")
{
    return json::dumpCompact(Json({{"version", 1}, {"savedAt", savedAt}, {"values", values}}));
}

// The three snapshots differ only in user_id, so the id that best() returns tells which file was
// picked. kOlder is only ever placed in ".bak" beside a valid current file, so a result of "old"
// would mean the backup had wrongly won.
const QByteArray kSnapshotA = snapshotBytes(Json({{"user_id", "A"}}));
const QByteArray kSnapshotB = snapshotBytes(Json({{"user_id", "B"}}));
const QByteArray kOlder = snapshotBytes(Json({{"user_id", "old"}}));

// Returns the user_id of the snapshot the service would choose. "none" means no usable snapshot
// was found, while "?" means one was found but holds no user_id, so the two cases cannot be
// confused.
QString best(const TestHome &home)
{
    auto snapshot = CriticalStateService::_readBestSnapshotSync(home.supportDir());
    if (!snapshot)
        return QStringLiteral("none");
    return json::toQ((*snapshot)["values"].value("user_id", std::string("?")));
}

// Compared for equality with permissionsOf(), so an extra group or other bit fails a test just as
// a missing owner bit does.
QFileDevice::Permissions ownerOnly() { return QFileDevice::ReadOwner | QFileDevice::WriteOwner; }
QFileDevice::Permissions permissionsOf(const QString &path)
{
    // The user/group/other bits only (ReadUser etc. mirror the owner bits for the owner).
    return QFileInfo(path).permissions()
        & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
           | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
           | QFileDevice::ExeOther);
}

// Returns bare file names, so callers must join them with the support folder before opening one.
QStringList asideFiles(const TestHome &home)
{
    return QDir(home.supportDir())
        .entryList({QStringLiteral("shared_preferences.json.corrupt-*.bak")}, QDir::Files);
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data only supplies rows
// for the slot of the same name, which then runs once per row.
class TstCriticalState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void corruptionTest_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("corrupt");
        // A file with nothing but blanks counts as not corrupt, although it is not valid JSON
        // either.
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("blanks") << QByteArray("  \n\t ") << false;
        QTest::newRow("object") << QByteArray("{\"vardel.a\":\"b\"}") << false;
        // EF BB BF is the UTF-8 byte order mark. It must not make a file look corrupt, whether it
        // precedes an object, stands before blanks or also follows the object.
        QTest::newRow("bom object") << QByteArray("\xEF\xBB\xBF{\"a\":1}") << false;
        QTest::newRow("bom only") << QByteArray("\xEF\xBB\xBF  ") << false;
        QTest::newRow("bom around object") << QByteArray("\xEF\xBB\xBF {\"a\":1} \xEF\xBB\xBF\n") << false;
        // This is valid JSON, but preferences must be an object at the top level, so an array is
        // corrupt too.
        QTest::newRow("array") << QByteArray("[1,2]") << true;
        QTest::newRow("bare text") << QByteArray("hello") << true;
        QTest::newRow("cut object") << QByteArray("{\"vardel.a\":\"b") << true;
        // C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and no continuation byte. The
        // braces and quotes are well formed, so only a check of the encoding catches this row.
        QTest::newRow("invalid utf8") << QByteArray("{\"a\":\"\xC3\x28\"}") << true;
    }
    void corruptionTest()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, corrupt);
        QCOMPARE(CriticalStateService::looksCorruptPreferences(bytes), corrupt);
    }

    void repairSetsAsideAndRebuilds_data()
    {
        QTest::addColumn<QByteArray>("prefs");
        QTest::addColumn<QByteArray>("snapshot"); // empty: none on disk
        QTest::addColumn<QString>("resultPrefix");
        QTest::addColumn<QByteArray>("rebuilt");
        // Four values go in and two come out: theme is not protected, and custom_routing_rules
        // mixes a string with a number, so it is not a list of strings. That leaves user_id and
        // active_connection_mode, hence the count in "snapshot:2:".
        const QByteArray snapshot = snapshotBytes(Json({{"user_id", "42"},
                                                        {"theme", "dark"}, // not protected
                                                        {"custom_routing_rules", Json::array({"a", 1})},
                                                        {"active_connection_mode", "tun"}}));
        QTest::newRow("array, no snapshot") << QByteArray("[1,2]") << QByteArray() << QStringLiteral("empty:")
                                            << QByteArray("{}");
        QTest::newRow("array, snapshot") << QByteArray("[1,2]") << snapshot << QStringLiteral("snapshot:2:")
                                         << QByteArray("{\"vardel.user_id\":\"42\",\"vardel.active_connection_mode\":\"tun\"}");
        // FF and FE never occur in UTF-8, so the user_id in the preference file is unreadable and
        // the rebuilt value 42 can only come from the snapshot.
        QTest::newRow("invalid utf8, snapshot")
            << QByteArray("{\"vardel.user_id\":\"\xFF\xFE\"}") << snapshot << QStringLiteral("snapshot:2:")
            << QByteArray("{\"vardel.user_id\":\"42\",\"vardel.active_connection_mode\":\"tun\"}");
        // A snapshot of version 2 is not accepted, so the outcome is the same as with no snapshot:
        // an "empty:" result and a bare object.
        QTest::newRow("cut object, invalid snapshot")
            << QByteArray("{\"vardel.x\":") << QByteArray("{\"version\":2,\"values\":{}}") << QStringLiteral("empty:")
            << QByteArray("{}");
    }
    void repairSetsAsideAndRebuilds()
    {
        QFETCH(QByteArray, prefs);
        QFETCH(QByteArray, snapshot);
        QFETCH(QString, resultPrefix);
        QFETCH(QByteArray, rebuilt);
        TestHome home;
        home.writeSupportFile(QStringLiteral("shared_preferences.json"), prefs);
        // Writing an empty file here would test a damaged snapshot instead of an absent one.
        if (!snapshot.isEmpty())
            home.writeSupportFile(QLatin1String(CriticalStateService::kSnapshotFileName), snapshot);

        const auto result = CriticalStateService::repairWindowsPreferencesIfNeeded();

        QVERIFY(result);
        const QStringList aside = asideFiles(home);
        QCOMPARE(aside.size(), 1);
        const QString asidePath = QDir(home.supportDir()).filePath(aside.first());
        // The result is the prefix followed directly by the full path of the file set aside, for
        // example "snapshot:2:" and then the path ending in ".bak".
        QCOMPARE(*result, resultPrefix + asidePath);
        QCOMPARE(home.readFile(asidePath), prefs); // the user's bytes are kept
        // The time in the name uses dashes where colons would normally stand, since Windows file
        // names cannot contain colons. The fraction may have three to six digits.
        QVERIFY(QRegularExpression(QStringLiteral("\\.corrupt-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d-\\d{3,6}\\.bak$"))
                    .match(asidePath)
                    .hasMatch());
        // The comparison is byte for byte, so it also fixes the order of the keys and the
        // "vardel." prefix, which the snapshot's own keys do not carry.
        QCOMPARE(home.readFile(home.prefsFile()), rebuilt);
        QCOMPARE(permissionsOf(home.prefsFile()), ownerOnly());
        // The store opens the rebuilt file.
        if (resultPrefix.startsWith(QLatin1String("snapshot")))
            QCOMPARE(StorageService::read(QStringLiteral("user_id")), std::optional<QString>(QStringLiteral("42")));
    }

    void repairLeavesSoundFilesAlone_data()
    {
        QTest::addColumn<QByteArray>("prefs");
        QTest::newRow("object") << QByteArray("{\"vardel.user_id\":\"1\"}");
        QTest::newRow("zero bytes") << QByteArray();
        QTest::newRow("blanks") << QByteArray(" \n ");
        QTest::newRow("bom object") << QByteArray("\xEF\xBB\xBF{}");
    }
    void repairLeavesSoundFilesAlone()
    {
        QFETCH(QByteArray, prefs);
        TestHome home;
        // A missing preference file is no reason to repair, so the call returns no result. It runs
        // before the file is written because the same home is used for both checks.
        QVERIFY(!CriticalStateService::repairWindowsPreferencesIfNeeded()); // no file at all
        home.writeSupportFile(QStringLiteral("shared_preferences.json"), prefs);
        QVERIFY(!CriticalStateService::repairWindowsPreferencesIfNeeded());
        // Sound files must stay untouched to the byte: blanks are not turned into "{}" and a byte
        // order mark is not stripped.
        QCOMPARE(home.readFile(home.prefsFile()), prefs);
        QVERIFY(asideFiles(home).isEmpty());
    }

    // Every state a snapshot write can be stopped in still leaves a valid best
    // snapshot among the current, ".tmp" and ".bak" files.
    void interruptedWriteLeavesABestSnapshot_data()
    {
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<QByteArray>("tmp");
        QTest::addColumn<QByteArray>("bak");
        QTest::addColumn<QString>("expected");
        // The first half of B lacks its closing braces, so it cannot be parsed, just like a file
        // whose write was stopped midway.
        const QByteArray cut = kSnapshotB.left(kSnapshotB.size() / 2);
        // Writing B over A (older in ".bak"), step by step.
        QTest::newRow("tmp being written") << kSnapshotA << cut << kOlder << QStringLiteral("A");
        // Both files are valid and ".tmp" is the newer one, yet the current file wins. The new
        // values count only once the current file has been moved away.
        QTest::newRow("tmp written") << kSnapshotA << kSnapshotB << kOlder << QStringLiteral("A");
        QTest::newRow("bak deleted") << kSnapshotA << kSnapshotB << QByteArray() << QStringLiteral("A");
        // With no current file, a complete ".tmp" is preferred to a valid ".bak", so the result is
        // B and not A. Together with the rows around it this fixes the order current, ".tmp",
        // ".bak".
        QTest::newRow("current moved to bak") << QByteArray() << kSnapshotB << kSnapshotA << QStringLiteral("B");
        QTest::newRow("tmp renamed") << kSnapshotB << QByteArray() << kSnapshotA << QStringLiteral("B");
        // A later write that starts from the "moved" state.
        QTest::newRow("next write over moved state") << QByteArray() << cut << kSnapshotA << QStringLiteral("A");
        // Damaged files are passed over.
        QTest::newRow("current cut, bak valid") << cut << QByteArray() << kSnapshotA << QStringLiteral("A");
        QTest::newRow("current other version")
            << QByteArray("{\"version\":2,\"values\":{\"user_id\":\"X\"}}") << QByteArray() << kSnapshotA
            << QStringLiteral("A");
        // The version is right and the JSON parses, but values is an array, so the file is skipped
        // and the search goes on to ".tmp".
        QTest::newRow("current values not object")
            << QByteArray("{\"version\":1,\"values\":[]}") << kSnapshotB << QByteArray() << QStringLiteral("B");
        // Nothing valid exists before the first write completes, so this is the one row where no
        // snapshot can be found.
        QTest::newRow("first write stopped") << QByteArray() << cut << QByteArray() << QStringLiteral("none");
    }
    void interruptedWriteLeavesABestSnapshot()
    {
        QFETCH(QByteArray, current);
        QFETCH(QByteArray, tmp);
        QFETCH(QByteArray, bak);
        QFETCH(QString, expected);
        TestHome home;
        const QString name = QLatin1String(CriticalStateService::kSnapshotFileName);
        QDir().mkpath(home.supportDir());
        if (!current.isEmpty())
            home.writeSupportFile(name, current);
        if (!tmp.isEmpty())
            home.writeSupportFile(name + QStringLiteral(".tmp"), tmp);
        if (!bak.isEmpty())
            home.writeSupportFile(name + QStringLiteral(".bak"), bak);
        QCOMPARE(best(home), expected);

        // The repair and the start-up restore use that snapshot.
        home.writeSupportFile(QStringLiteral("shared_preferences.json"), QByteArray("[1,2]"));
        const auto result = CriticalStateService::repairWindowsPreferencesIfNeeded();
        QVERIFY(result);
        // Only the row without a usable snapshot may rebuild to an empty file; in the others an
        // "empty:" result would mean the repair overlooked the file that best() found.
        QCOMPARE(result->startsWith(QLatin1String("empty:")), expected == QLatin1String("none"));
        if (expected != QLatin1String("none"))
            QCOMPARE(StorageService::read(QStringLiteral("user_id")), std::optional<QString>(expected));

        // The next complete write leaves a valid current snapshot.
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("C"));
        // Reads the current file directly, since best() alone could be satisfied by ".tmp" or
        // ".bak".
        QVERIFY(CriticalStateService::_readSnapshotFile(CriticalStateService::snapshotPath()));
        QCOMPARE(best(home), QStringLiteral("C"));
        // Some rows start with a cut or complete ".tmp" left behind, so this also shows that a
        // later write clears such leftovers.
        QVERIFY(!QFile::exists(CriticalStateService::snapshotPath() + QStringLiteral(".tmp")));
    }

    void snapshotFileFormat()
    {
        TestHome home;
        // The value is in microseconds since 1970 and is set before the writes so that savedAt can
        // be compared exactly.
        Clock::setNowForTesting(1777615387250417); // 2026-05-01T06:03:07.250417Z
        auto &store = PreferenceStore::instance();
        store.setStringList(QStringLiteral("custom_routing_rules"), {QStringLiteral("r")});
        store.setBool(QStringLiteral("close_preference"), true);
        store.setString(QStringLiteral("vpn_last_server"), QStringLiteral("x"));
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("7"));

        const QString path = CriticalStateService::snapshotPath();
        // The snapshot holds the protected values present in the store, not just the key written
        // last. The unprotected vpn_last_server is left out, and user_id comes first although it
        // was written last, so the order does not follow the writes. Lists and booleans keep their
        // JSON types.
        QCOMPARE(home.readFile(path),
                 QByteArray("{\"version\":1,\"savedAt\":\"2026-05-01T06:03:07.250417Z\",\"values\":"
                            "{\"user_id\":\"7\",\"custom_routing_rules\":[\"r\"],\"close_preference\":true}}"));
        QCOMPARE(permissionsOf(path), ownerOnly());
        QCOMPARE(permissionsOf(home.prefsFile()), ownerOnly());

        // With no microseconds beyond the millisecond, the fraction shrinks to three digits:
        // 250000 gives ".250Z", where 250417 gave ".250417Z". Seeing the new time also proves that
        // a removal writes a snapshot.
        Clock::setNowForTesting(1777615387250000);
        StorageService::remove(QStringLiteral("close_preference"));
        QVERIFY(home.readFile(path).contains("\"savedAt\":\"2026-05-01T06:03:07.250Z\""));
    }

    void quickWritesKeepThePreviousInBak()
    {
        TestHome home;
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("1"));
        StorageService::write(QStringLiteral("active_routing_preset"), QStringLiteral("smart_ru"));
        StorageService::write(QStringLiteral("active_connection_mode"), QStringLiteral("tun"));
        // Each write makes its own snapshot and moves the previous one to ".bak". After three
        // writes the current file holds three keys and ".bak" the two from the second write, so
        // writes in quick succession must not be merged into one.
        const auto current = CriticalStateService::_readSnapshotFile(CriticalStateService::snapshotPath());
        const auto bak = CriticalStateService::_readSnapshotFile(CriticalStateService::snapshotPath() + QStringLiteral(".bak"));
        QVERIFY(current && bak);
        QCOMPARE((*current)["values"],
                 Json({{"user_id", "1"}, {"active_routing_preset", "smart_ru"}, {"active_connection_mode", "tun"}}));
        QCOMPARE((*bak)["values"], Json({{"user_id", "1"}, {"active_routing_preset", "smart_ru"}}));
    }

    void onlyProtectedKeysSnapshot_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("snapshots");
        QTest::newRow("vpn_last_server") << QStringLiteral("vpn_last_server") << false;
        QTest::newRow("app_theme") << QStringLiteral("app_theme") << false;
        // Rows come from the service's own list, so a newly protected key is covered without a
        // change here.
        for (const QString &key : StorageService::protectedKeys())
            QTest::newRow(qPrintable(key)) << key << true;
    }
    void onlyProtectedKeysSnapshot()
    {
        QFETCH(QString, key);
        QFETCH(bool, snapshots);
        TestHome home;
        StorageService::write(key, QStringLiteral("v"));
        QCOMPARE(QFile::exists(CriticalStateService::snapshotPath()), snapshots);
        QCOMPARE(StorageService::read(key), std::optional<QString>(QStringLiteral("v")));
        // Deletes the snapshot left by the write, so that the next existence check can only be
        // satisfied by one that remove() itself creates.
        QFile::remove(CriticalStateService::snapshotPath());
        StorageService::remove(key);
        QCOMPARE(QFile::exists(CriticalStateService::snapshotPath()), snapshots);
        QVERIFY(!StorageService::read(key));
        // Unprotected keys have no snapshot to read here, so the optional may be dereferenced only
        // for protected ones.
        if (snapshots)
            QVERIFY(!(*CriticalStateService::_readSnapshotFile(CriticalStateService::snapshotPath()))["values"].contains(
                json::toStd(key)));
    }

    void failedSnapshotWriteKeepsThePrevious()
    {
        TestHome home;
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("1"));
        // A folder where ".tmp" should go makes every later write fail.
        QVERIFY(QDir().mkpath(CriticalStateService::snapshotPath() + QStringLiteral(".tmp")));
        // The preference itself is still saved as 2 while the snapshot stays at 1: a failed
        // snapshot must neither block the user's change nor damage the earlier snapshot. The first
        // write had to come before the folder was made, or there would be no earlier snapshot to
        // keep.
        StorageService::write(QStringLiteral("user_id"), QStringLiteral("2"));
        QCOMPARE(best(home), QStringLiteral("1"));
        QCOMPARE(StorageService::read(QStringLiteral("user_id")), std::optional<QString>(QStringLiteral("2")));
    }

    void initializeRestores_data()
    {
        QTest::addColumn<QByteArray>("prefs");
        QTest::addColumn<QByteArray>("restored"); // the preference file afterwards
        const QByteArray customRules = "\"vardel.custom_routing_rules\":[\"r1\"]";
        // The only key present, app_theme, is not protected, so the preferences count as empty and
        // the usable protected values come back. saved_routing_rule_sets_v1 is dropped because its
        // list holds a number, and "unknown" because it is not protected.
        QTest::newRow("empty prefs: every protected key")
            << QByteArray("{\"vardel.app_theme\":\"dark\"}")
            << QByteArray("{\"vardel.app_theme\":\"dark\",\"vardel.user_id\":\"5\"," + customRules
                          + ",\"vardel.active_connection_mode\":\"tun\",\"vardel.close_preference\":false}");
        // One protected key is enough to switch to the narrow restore: custom_routing_rules is
        // filled in, but user_id and active_connection_mode stay absent although the snapshot has
        // them, and close_preference keeps its own value of true.
        QTest::newRow("protected present: routing keys only")
            << QByteArray("{\"vardel.close_preference\":true}")
            << QByteArray("{\"vardel.close_preference\":true," + customRules + "}");
        // The snapshot holds "r1" for this key, but a value already in the preferences is never
        // overwritten.
        QTest::newRow("present values kept")
            << QByteArray("{\"vardel.custom_routing_rules\":[\"mine\"]}")
            << QByteArray("{\"vardel.custom_routing_rules\":[\"mine\"]}");
    }
    void initializeRestores()
    {
        QFETCH(QByteArray, prefs);
        QFETCH(QByteArray, restored);
        TestHome home;
        home.writeSupportFile(QStringLiteral("shared_preferences.json"), prefs);
        // Current is cut off: ".bak" holds the values used.
        home.writeSupportFile(QLatin1String(CriticalStateService::kSnapshotFileName), QByteArray("{\"version\":1,"));
        home.writeSupportFile(QLatin1String(CriticalStateService::kSnapshotFileName) + QStringLiteral(".bak"),
                              snapshotBytes(Json({{"user_id", "5"},
                                                  {"custom_routing_rules", Json::array({"r1"})},
                                                  {"saved_routing_rule_sets_v1", Json::array({"x", 2})},
                                                  {"active_connection_mode", "tun"},
                                                  {"close_preference", false},
                                                  {"unknown", "u"}})));

        // The start-up work yields its result asynchronously, so the files may be compared only
        // after it has been awaited.
        awaitValue(CriticalStateService::initialize());

        QCOMPARE(home.readFile(home.prefsFile()), restored);
        // A fresh snapshot of what the preferences now hold.
        const auto snapshot = CriticalStateService::_readSnapshotFile(CriticalStateService::snapshotPath());
        // The current file was cut off at the start, so being readable now shows that initialize()
        // wrote it anew.
        QVERIFY(snapshot);
        // Built from the live store, so the snapshot must match what the preferences hold after
        // the restore and not the older ".bak" it came from. Keys without a value are left out,
        // not stored as null.
        Json expected = Json::object();
        for (const QString &key : StorageService::protectedKeys())
            if (auto value = PreferenceStore::instance().value(key))
                expected[json::toStd(key)] = *value;
        QCOMPARE((*snapshot)["values"], expected);
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
VELINOR_TEST_GUILESS(TstCriticalState)
#include "tst_critical_state.moc"
