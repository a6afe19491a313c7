// The store that keeps what was read from and written to the keyring: each
// entry is read from the store beneath at most once, every change of this
// process is seen by the reads after it, and a read that a change overtook
// keeps nothing.
#include "platform/kept_secret_store.h"
#include "support/await.h"
#include "support/in_memory_secret_store.h"
#include "support/test_runner.h"

#include <QTest>
#include <coroutine>
#include <vector>

namespace {

using Stored = std::optional<QString>;
const QString kKey = QStringLiteral("auth_token");

// While holdReads is set, a read answers with what the entry held when it was
// asked, once let go: a keyring reply still on its way while the entry changes.
class HeldReadStore : public InMemorySecretStore {
public:
    bool holdReads = false;

    QCoro::Task<Stored> read(QString key) override
    {
        if (!holdReads)
            co_return co_await InMemorySecretStore::read(key);
        ++reads[key];
        const Stored found = values.contains(key) ? Stored(values.value(key)) : Stored();
        co_await Held{_held};
        co_return found;
    }

    void releaseReads()
    {
        holdReads = false;
        for (const auto waiter : std::exchange(_held, {}))
            waiter.resume();
    }

private:
    struct Held {
        std::vector<std::coroutine_handle<>> &held;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { held.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    std::vector<std::coroutine_handle<>> _held;
};

} // namespace

class TstKeptSecretStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Steps before two reads: "w" writes "new", "x" removes, "W" and "X" are
    // a write and a remove that the store refuses, "R" a read that it refuses.
    void readsAskTheStoreOnce_data()
    {
        QTest::addColumn<Stored>("beneath");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<Stored>("expected");
        QTest::addColumn<int>("readsBeneath");
        const Stored old = QStringLiteral("old");
        const Stored fresh = QStringLiteral("new");
        QTest::newRow("stored entry") << old << "" << old << 1;
        QTest::newRow("missing entry") << Stored() << "" << Stored() << 1;
        QTest::newRow("written") << old << "w" << fresh << 0;
        QTest::newRow("written over a kept value") << Stored() << "rw" << fresh << 1;
        QTest::newRow("removed") << old << "x" << Stored() << 0;
        QTest::newRow("removed after a kept value") << old << "rx" << Stored() << 1;
        QTest::newRow("write refused") << old << "W" << old << 1;
        QTest::newRow("write refused over a kept value") << old << "rW" << old << 2;
        QTest::newRow("remove refused over a kept value") << old << "rX" << old << 2;
        QTest::newRow("read refused") << old << "R" << old << 1;
    }

    void readsAskTheStoreOnce()
    {
        QFETCH(Stored, beneath);
        QFETCH(QString, steps);
        QFETCH(Stored, expected);
        QFETCH(int, readsBeneath);
        auto store = std::make_shared<FailingSecretStore>(0);
        if (beneath)
            store->values.insert(kKey, *beneath);
        KeptSecretStore kept(store);
        for (const QChar step : steps) {
            store->failing = step.isUpper() ? FailingSecretStore::All : 0;
            Outcome<void> outcome;
            switch (step.toLower().unicode()) {
            case 'r':
                outcome.error = awaitOutcome(kept.read(kKey)).error;
                break;
            case 'w':
                outcome = awaitOutcome(kept.write(kKey, QStringLiteral("new")));
                break;
            case 'x':
                outcome = awaitOutcome(kept.remove(kKey));
                break;
            }
            QCOMPARE(outcome.failed(), step.isUpper());
        }
        store->failing = 0;
        QCOMPARE(awaitValue(kept.read(kKey)), expected);
        QCOMPARE(awaitValue(kept.read(kKey)), expected);
        QCOMPARE(store->reads.value(kKey), readsBeneath);
    }

    // A read that a write or remove overtakes keeps nothing; once the change
    // has ended, reads give what it left, without asking the store again.
    void changeDuringRead_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::addColumn<bool>("readFirst");
        QTest::addColumn<bool>("readHeld");
        QTest::newRow("write after the read began") << false << true << false;
        QTest::newRow("write before the read began") << false << false << false;
        QTest::newRow("remove after the read began") << true << true << false;
        QTest::newRow("remove before the read began") << true << false << false;
        QTest::newRow("write while the read's answer is on its way") << false << true << true;
        QTest::newRow("remove while the read's answer is on its way") << true << true << true;
    }

    void changeDuringRead()
    {
        QFETCH(bool, remove);
        QFETCH(bool, readFirst);
        QFETCH(bool, readHeld);
        auto store = std::make_shared<HeldReadStore>();
        store->holdReads = readHeld;
        store->values.insert(kKey, QStringLiteral("old"));
        KeptSecretStore kept(store);
        std::optional<Outcome<Stored>> read;
        bool changed = false;
        auto startRead = [&] {
            QCoro::connect(catching(kept.read(kKey)), this, [&](Outcome<Stored> outcome) { read = outcome; });
        };
        // A write held the way a keyring behind an unseen prompt holds it.
        store->holdWrites = !remove && !readHeld;
        if (readFirst)
            startRead();
        QCoro::connect(catching(remove ? kept.remove(kKey) : kept.write(kKey, QStringLiteral("new"))), this,
                       [&](Outcome<void> outcome) { changed = !outcome.failed(); });
        if (!readFirst)
            startRead();
        if (readHeld) {
            // The change ends first; then the old answer arrives.
            QTRY_VERIFY(changed);
            QVERIFY(!read);
            store->releaseReads();
            QTRY_VERIFY(read);
            QCOMPARE(*read->value, Stored(QStringLiteral("old")));
        }
        QTRY_VERIFY(read);
        QVERIFY(!read->failed());
        if (!remove && !readHeld) {
            // The read ended while the write was held: it saw the old value.
            QCOMPARE(*read->value, Stored(QStringLiteral("old")));
            QVERIFY(!changed);
            QCOMPARE(store->heldWrites(), 1);
            store->releaseHeldWrites();
        }
        QTRY_VERIFY(changed);
        const int readsBefore = store->reads.value(kKey);
        const Stored expected = remove ? Stored() : Stored(QStringLiteral("new"));
        QCOMPARE(awaitValue(kept.read(kKey)), expected);
        QCOMPARE(awaitValue(kept.read(kKey)), expected);
        QCOMPARE(store->reads.value(kKey), readsBefore);
    }
};

VELINOR_TEST(TstKeptSecretStore)
#include "tst_kept_secret_store.moc"
