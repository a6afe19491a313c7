// The store that keeps what was read from and written to the keyring: each
// entry is read from the store beneath at most once, every change of this
// process is seen by the reads after it, and a read that a change overtook
// keeps nothing.
#include "platform/kept_secret_store.h"
#include "support/await.h"
#include "support/in_memory_secret_store.h"
#include "support/test_runner.h"

#include <QTest>

namespace {

using Stored = std::optional<QString>;
const QString kKey = QStringLiteral("auth_token");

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
        QTest::newRow("write after the read began") << false << true;
        QTest::newRow("write before the read began") << false << false;
        QTest::newRow("remove after the read began") << true << true;
        QTest::newRow("remove before the read began") << true << false;
    }

    void changeDuringRead()
    {
        QFETCH(bool, remove);
        QFETCH(bool, readFirst);
        auto store = std::make_shared<InMemorySecretStore>();
        store->values.insert(kKey, QStringLiteral("old"));
        KeptSecretStore kept(store);
        std::optional<Outcome<Stored>> read;
        bool changed = false;
        auto startRead = [&] {
            QCoro::connect(catching(kept.read(kKey)), this, [&](Outcome<Stored> outcome) { read = outcome; });
        };
        // A write held the way a keyring behind an unseen prompt holds it.
        store->holdWrites = !remove;
        if (readFirst)
            startRead();
        QCoro::connect(catching(remove ? kept.remove(kKey) : kept.write(kKey, QStringLiteral("new"))), this,
                       [&](Outcome<void> outcome) { changed = !outcome.failed(); });
        if (!readFirst)
            startRead();
        QTRY_VERIFY(read);
        QVERIFY(!read->failed());
        if (!remove) {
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
