/*
 * Runs the chat history service against the real key-value store and checks both what comes back
 * from loading and the raw JSON text left under its keys. Most tests follow one path: create a
 * TestHome, save or plant text, then read it back through storedChatIds for the loaded order or
 * storedChatText for the written order. The two can differ, because loading sorts newest first
 * while the text may keep the order it was given. The clock override and the size limit are shared
 * by the whole process, so they are reset around the tests.
 */
#include "core/clock.h"
#include "models/chat_models.h"
#include "services/chat_storage_service.h"
#include "services/storage_service.h"
#include "support/await.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace {

// Tests that plant damaged text or inspect the written form go through StorageService with these
// keys, past the chat service.
const QString kChatKey = QString::fromLatin1(ChatStorageService::kSessionsKey);
const QString kChatBackupKey = QString::fromLatin1(ChatStorageService::kUnreadableKey);

// A session created `minutes` after a fixed local moment.
ChatSession chatAt(const QString &id, int minutes)
{
    // The offset is added in milliseconds and the sum is then scaled to microseconds, so 5 minutes
    // adds 300,000 ms, which is 300,000,000 µs. A negative offset gives an older session, and the
    // offset alone decides the place in the sorted list.
    ChatSession session;
    session.id = id;
    session.title = QStringLiteral("chat ") + id;
    session.createdAtMicros = (QDateTime(QDate(2026, 3, 1), QTime(10, 0)).toMSecsSinceEpoch() + minutes * 60'000LL) * 1000;
    return session;
}

QStringList chatIds(const QList<ChatSession> &sessions)
{
    QStringList ids;
    for (const ChatSession &session : sessions)
        ids << session.id;
    return ids;
}

QStringList storedChatIds() { return chatIds(awaitValue(ChatStorageService::loadSessions())); }

// A key that was never written reads as empty text, which lets the "empty text" row compare
// against an empty QString.
QString storedChatText() { return StorageService::read(kChatKey).value_or(QString()); }

// The keys of every object in the stored text, in order, as Python's json reads them.
QString chatKeyOrderByPython(const QString &text)
{
    // Python calls the hook when an object closes, so inner objects are listed before the ones
    // that hold them. An image therefore comes before its message, and the session comes last.
    // Keys within an object are joined by commas and objects by bars.
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json,sys\n"
                                 "out=[]\n"
                                 "def hook(pairs):\n"
                                 "    out.append(','.join(k for k,_ in pairs)); return dict(pairs)\n"
                                 "json.loads(sys.stdin.read(), object_pairs_hook=hook)\n"
                                 "print('|'.join(out))\n")});
    python.write(text.toUtf8());
    // The script reads stdin to its end, so without closing the channel it would wait for more
    // input until the timeout.
    python.closeWriteChannel();
    // A missing interpreter, a timeout of two minutes or a JSON error ends up as text in the
    // result, so the caller's comparison fails and shows the reason.
    if (!python.waitForFinished(120000) || python.exitCode() != 0)
        return QStringLiteral("python failed: ") + QString::fromUtf8(python.readAllStandardError());
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

} // namespace

// A slot ending in _data supplies the rows for the slot of the same name without the ending, and
// init and cleanup run around each row.
class TstChatStorage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { Clock::resetForTesting(); }
    // Qt Test calls this after a failed test too, so a fixed clock or a lowered size limit cannot
    // leak into the next one.
    void cleanup()
    {
        Clock::resetForTesting();
        ChatStorageService::setMaxStoredBytesForTesting(std::nullopt);
    }

    void storedFormKeepsKeyOrderAndOptionalKeys()
    {
        TestHome home;
        ChatSession session = chatAt(QStringLiteral("1700000000000"), 0);
        session.createdAtMicros += 123456; // microseconds are written when not zero
        // The three messages cover the optional keys between them: one has an attached image, one
        // has a list of images, and one has neither and an empty text.
        ChatMessage question{QStringLiteral("user"), QStringLiteral("Привет"), {}, QStringLiteral("aGk=")};
        ChatMessage answer{QStringLiteral("assistant"), QStringLiteral("Ответ"),
                           {ChatImageData{QStringLiteral("image/jpeg"), QStringLiteral("AAAA")}}, std::nullopt};
        ChatMessage plain{QStringLiteral("assistant"), QString(), {}, std::nullopt};
        session.messages = {question, answer, plain};
        awaitValue(ChatStorageService::saveSessions({session}));

        const QString text = storedChatText();
        // The last message gives just "role,text": an absent image and an empty list are left out,
        // while an empty text is still written.
        QCOMPARE(chatKeyOrderByPython(text),
                 QStringLiteral("role,text,attachedImage|mimeType,data|role,text,images|role,text|id,title,createdAt,messages"));
        QVERIFY(text.contains(QStringLiteral("\"createdAt\":\"2026-03-01T10:00:00.123456\"")));

        const QList<ChatSession> loaded = awaitValue(ChatStorageService::loadSessions());
        QCOMPARE(loaded.size(), 1);
        // Comparing whole sessions proves that nothing is lost on the way, including the six
        // digits of the fraction.
        QVERIFY(loaded.first() == session);
        QVERIFY(!loaded.first().messages.at(2).attachedImage);
        QVERIFY(loaded.first().messages.at(0).images.isEmpty());
    }

    void readingFillsDefaults()
    {
        TestHome home;
        // The clock is fixed later than the date of "a", so a session that falls back to the
        // current time has to sort ahead of it.
        Clock::setNowForTesting(QDateTime(QDate(2026, 5, 1), QTime(12, 0)).toMSecsSinceEpoch() * 1000);
        // Both raw strings join into one array. The first session lacks title and messages, the
        // second has a null title, a bad date and an image with no keys.
        StorageService::write(kChatKey, QStringLiteral(
            R"([{"id":"a","createdAt":"2026-01-01T00:00:00.000"},)"
            R"({"id":"b","title":null,"createdAt":"not a date","messages":[{"role":"assistant","images":[{}]}]}])"));
        const QList<ChatSession> loaded = awaitValue(ChatStorageService::loadSessions());
        QCOMPARE(chatIds(loaded), QStringList({"b", "a"})); // an unreadable time is now: first
        QCOMPARE(loaded.at(1).title, QStringLiteral("Новый чат"));
        QCOMPARE(loaded.at(1).messages.size(), 0);
        QCOMPARE(loaded.at(0).createdAtMicros, Clock::nowMicros());
        const ChatMessage &message = loaded.at(0).messages.at(0);
        QCOMPARE(message.text, QString());
        // An image object without keys is kept, with a default type and empty data, and does not
        // make its session unreadable.
        QCOMPARE(message.images.size(), 1);
        QCOMPARE(message.images.first().mimeType, QStringLiteral("image/png"));
        QCOMPARE(message.images.first().data, QString());
    }

    void badElementsAreSkipped_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("ids");
        // True when some part of the stored text cannot be read, so the next save must first copy
        // that text to the backup key. Empty text and an empty list lose nothing and need no copy.
        QTest::addColumn<bool>("backedUp");
        const QString good = QStringLiteral(R"({"id":"good","createdAt":"2026-01-01T00:00:00.000"})");
        QTest::newRow("empty text") << QString() << QStringList() << false;
        QTest::newRow("empty list") << QStringLiteral("[]") << QStringList() << false;
        QTest::newRow("not json") << QStringLiteral("{oops") << QStringList() << true;
        QTest::newRow("not a list") << QStringLiteral(R"({"id":"x"})") << QStringList() << true;
        QTest::newRow("missing id") << "[" + good + R"(,{"title":"t"}])" << QStringList{"good"} << true;
        QTest::newRow("number id") << "[" + good + R"(,{"id":5}])" << QStringList{"good"} << true;
        // A fault deep inside a message costs the whole session around it, while its neighbours
        // are still loaded.
        QTest::newRow("message without role") << "[" + good + R"(,{"id":"x","messages":[{"text":"t"}]}])"
                                              << QStringList{"good"} << true;
        QTest::newRow("messages as object") << "[" + good + R"(,{"id":"x","messages":{}}])" << QStringList{"good"}
                                            << true;
        QTest::newRow("image data as number")
            << "[" + good + R"(,{"id":"x","messages":[{"role":"a","images":[{"data":1}]}]}])" << QStringList{"good"}
            << true;
        // The bad element comes first here, which shows that reading goes on after it.
        QTest::newRow("element not an object") << "[7," + good + "]" << QStringList{"good"} << true;
    }
    void badElementsAreSkipped()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, ids);
        QFETCH(bool, backedUp);
        TestHome home;
        if (!stored.isEmpty())
            StorageService::write(kChatKey, stored);
        QCOMPARE(storedChatIds(), ids);
        QCOMPARE(storedChatText(), stored); // loading changes nothing

        // This save replaces the text with what could be read plus the new session, so the skipped
        // parts survive only in the backup.
        awaitValue(ChatStorageService::saveSession(chatAt(QStringLiteral("new"), 5)));
        // The backup holds the complete former text, readable sessions included.
        QCOMPARE(StorageService::read(kChatBackupKey), backedUp ? std::optional<QString>(stored) : std::nullopt);
        // The new session dates from March 2026 and "good" from January, so the new one is loaded
        // first.
        QCOMPARE(storedChatIds(), QStringList{"new"} + ids);

        // Once the stored text is readable again the backup is left as it is.
        awaitValue(ChatStorageService::deleteSession(QStringLiteral("new")));
        QCOMPARE(StorageService::read(kChatBackupKey), backedUp ? std::optional<QString>(stored) : std::nullopt);
    }

    // A store that cannot write fails the save; text that could not be read
    // stays in place until its copy has been written.
    void failedWritesAreRaised()
    {
        TestHome home;
        StorageService::write(kChatKey, QStringLiteral("{oops"));
        QVERIFY(QFile::remove(home.prefsFile()));
        QVERIFY(QDir().mkdir(home.prefsFile())); // the store's file cannot be replaced now

        const auto refused = awaitOutcome(ChatStorageService::saveSession(chatAt(QStringLiteral("new"), 5)));
        // The planted text is unreadable, so this save has to write the backup before the history,
        // and the "copied aside" message shows that it stopped at that first step.
        QVERIFY(refused.failed());
        QVERIFY2(errorText(refused.error).contains(QStringLiteral("copied aside")), qPrintable(errorText(refused.error)));
        // A directory stands at the prefs path now, so this text cannot have been read from there.
        // The refused save left the value as it was.
        QCOMPARE(storedChatText(), QStringLiteral("{oops"));

        // With the path free again the same call succeeds, so an earlier refusal does not block
        // later saves.
        QVERIFY(QDir().rmdir(home.prefsFile()));
        awaitValue(ChatStorageService::saveSession(chatAt(QStringLiteral("new"), 5)));
        QCOMPARE(StorageService::read(kChatBackupKey), std::optional<QString>(QStringLiteral("{oops")));
        QCOMPARE(storedChatIds(), QStringList{"new"});

        // By now the stored text is readable and needs no backup, so the failure comes from
        // writing the history itself and has another message.
        QVERIFY(QFile::remove(home.prefsFile()));
        QVERIFY(QDir().mkdir(home.prefsFile()));
        // The plus sign turns each lambda into a plain function pointer. Without it the two would
        // have different types and could not share one braced list.
        for (auto *operation : {+[] { return ChatStorageService::deleteSession(QStringLiteral("new")); },
                                +[] { return ChatStorageService::saveSessions({}); }}) {
            const auto failed = awaitOutcome(operation());
            QCOMPARE(errorText(failed.error), QStringLiteral("The chat history could not be written"));
        }
    }

    void capKeepsTheTenNewest()
    {
        TestHome home;
        QList<ChatSession> eleven;
        // The oldest session sits in the middle of the list, so cutting from either end would drop
        // the wrong one.
        for (int i = 0; i < 11; ++i)
            eleven << chatAt(QString::number(i), i == 3 ? -10 : i); // "3" is the oldest
        awaitValue(ChatStorageService::saveSessions(eleven));
        QCOMPARE(storedChatIds(), QStringList({"10", "9", "8", "7", "6", "5", "4", "2", "1", "0"}));

        // Ten or fewer are written in the given order, unsorted.
        QList<ChatSession> ten = eleven.mid(0, 10);
        awaitValue(ChatStorageService::saveSessions(ten));
        QVERIFY(storedChatText().startsWith(QStringLiteral(R"([{"id":"0")")));
    }

    void saveSessionReplacesOrPutsInFront()
    {
        TestHome home;
        awaitValue(ChatStorageService::saveSessions({chatAt("b", 2), chatAt("a", 1)}));
        ChatSession older = chatAt(QStringLiteral("z"), -100);
        awaitValue(ChatStorageService::saveSession(older));
        QVERIFY(storedChatText().startsWith(QStringLiteral(R"([{"id":"z")"))); // at the front, though oldest
        QCOMPARE(storedChatIds(), QStringList({"b", "a", "z"}));               // set right on loading

        ChatSession renamed = chatAt(QStringLiteral("a"), 1);
        renamed.title = QStringLiteral("renamed");
        awaitValue(ChatStorageService::saveSession(renamed));
        const QList<ChatSession> loaded = awaitValue(ChatStorageService::loadSessions());
        // Still three sessions: a known id is replaced, not added a second time.
        QCOMPARE(chatIds(loaded), QStringList({"b", "a", "z"}));
        QCOMPARE(loaded.at(1).title, QStringLiteral("renamed"));
    }

    void unawaitedWritesKeepTheirOrder()
    {
        TestHome home;
        ChatSession first = chatAt(QStringLiteral("1"), 1);
        ChatSession second = chatAt(QStringLiteral("2"), 2);
        // All three calls are started before any is awaited, and they are then awaited in reverse.
        // Each one builds on the list left by the one before: if they overlapped, a session could
        // be lost, and if the delete ran first, "1" would remain.
        auto a = ChatStorageService::saveSession(first);
        auto b = ChatStorageService::saveSession(second);
        auto c = ChatStorageService::deleteSession(QStringLiteral("1"));
        awaitValue(std::move(c));
        awaitValue(std::move(b));
        awaitValue(std::move(a));
        QCOMPARE(storedChatIds(), QStringList{"2"});
    }

    void generateTitle_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        const QString forty = QString(40, QLatin1Char('x'));
        QTest::newRow("40 kept") << forty << forty;
        // The cut keeps 37 characters and adds three dots, so the title is 40 long again.
        QTest::newRow("41 cut") << forty + "y" << QString(37, QLatin1Char('x')) + "...";
        QTest::newRow("line feed") << "два\nслова" << "два слова";
        QTest::newRow("trimmed") << "  hi \n" << "hi";
        // The raw text has 43 characters, a line feed, forty letters and two spaces. Measured
        // before trimming it would be cut.
        QTest::newRow("trimmed before the length check") << "\n" + forty + "  " << forty;
    }
    void generateTitle()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QCOMPARE(ChatStorageService::generateTitle(text), title);
        QVERIFY(ChatStorageService::generateTitle(text).size() <= 40);
    }

    void createNewAndActiveId()
    {
        TestHome home;
        // The id is the time in whole milliseconds, so the last three digits, 456, are dropped
        // from it but stay in createdAtMicros.
        Clock::setNowForTesting(1'700'000'000'123'456LL);
        const ChatSession session = ChatStorageService::createNew();
        QCOMPARE(session.id, QStringLiteral("1700000000123"));
        QCOMPARE(session.title, QStringLiteral("Новый чат"));
        QCOMPARE(session.createdAtMicros, 1'700'000'000'123'456LL);
        QVERIFY(session.messages.isEmpty());
        QVERIFY(storedChatIds().isEmpty()); // not stored

        QCOMPARE(awaitValue(ChatStorageService::getActiveSessionId()), std::nullopt);
        // The session was never saved, so an active id is accepted without a stored session to
        // match it.
        awaitValue(ChatStorageService::setActiveSessionId(session.id));
        QCOMPARE(awaitValue(ChatStorageService::getActiveSessionId()), std::optional<QString>(session.id));
    }

    // Over the size limit the oldest sessions go, never the open one or the one saved.
    void oversizedHistoryLeavesOutTheOldest()
    {
        TestHome home;
        // The rule at a thousandth of the size: 12 KiB images against 32 KiB.
        const qint64 limit = ChatStorageService::kMaxStoredBytes / 1024;
        ChatStorageService::setMaxStoredBytesForTesting(limit);
        const QString big(12 * 1024, QLatin1Char('A'));
        auto withImage = [&big](const QString &id, int minutes) {
            ChatSession session = chatAt(id, minutes);
            session.messages << ChatMessage{QStringLiteral("user"), QString(), {}, big};
            return session;
        };
        awaitValue(ChatStorageService::setActiveSessionId(QStringLiteral("oldest")));
        // Three images take 36 KiB and two take 24 KiB, so one session must go. "oldest" is the
        // open one and is kept, which leaves "mid" as the oldest that may be dropped.
        awaitValue(ChatStorageService::saveSessions({withImage("new", 3), withImage("mid", 2), withImage("oldest", 1)}));
        QCOMPARE(storedChatIds(), QStringList({"new", "oldest"}));
        // The limit counts UTF-8 bytes of the whole text, keys and punctuation included, not
        // characters.
        QVERIFY(storedChatText().toUtf8().size() <= limit);

        // Again three images are too many. "oldest" is open and "older still" is being saved, so
        // "new" goes although it is the most recent.
        awaitValue(ChatStorageService::saveSession(withImage("older still", 0)));
        QCOMPARE(storedChatIds(), QStringList({"oldest", "older still"}));
    }
};

// Q_OBJECT stands in a .cpp file, so the generated .moc has to be included after the class, or its
// meta-object code would be missing at link time.
VELINOR_TEST_GUILESS(TstChatStorage)
#include "tst_chat_storage.moc"
