#include "vardel_vless/hash_slots.h"
#include "support/test_runner.h"

#include <QStringList>
#include <QTest>

namespace {

// Keys in a list the index points into.
struct SlotKeys {
    QStringList keys;
    HashSlots table;

    // The position of `key`, added when new; `added` tells which.
    qsizetype put(const QString &key, size_t hash, bool *added)
    {
        const qsizetype found = table.findOrInsert(hash, keys.size(), [this, &key](qsizetype at) {
            return keys[at] == key;
        });
        *added = found < 0;
        if (found >= 0)
            return found;
        keys << key;
        return keys.size() - 1;
    }
    qsizetype find(const QString &key, size_t hash) const
    {
        return table.find(hash, [this, &key](qsizetype at) { return keys[at] == key; });
    }
};

} // namespace

class TstHashSlots : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Keys whose hashes agree, wholly or in the slot they start at, are told
    // apart by the keys themselves, through every growth of the table.
    void collidingHashes_data()
    {
        QTest::addColumn<int>("distinctHashes");
        QTest::newRow("one hash for all") << 1;
        QTest::newRow("three hashes") << 3;
        QTest::newRow("same low bits") << 0;
        QTest::newRow("every hash its own") << -1;
    }
    void collidingHashes()
    {
        QFETCH(int, distinctHashes);
        const auto hashOf = [distinctHashes](int i) -> size_t {
            if (distinctHashes == 0)
                return size_t(i) << 40; // the tags differ, the first slot does not
            return distinctHashes < 0 ? HashSlots::textHash(QString::number(i), 7) : size_t(i % distinctHashes);
        };
        SlotKeys index;
        bool added = false;
        for (int i = 0; i < 600; ++i) {
            QCOMPARE(index.put(QString::number(i), hashOf(i), &added), qsizetype(i));
            QVERIFY(added);
        }
        QCOMPARE(index.table.size(), 600);
        for (int i = 0; i < 600; ++i) {
            QCOMPARE(index.find(QString::number(i), hashOf(i)), qsizetype(i));
            QCOMPARE(index.put(QString::number(i), hashOf(i), &added), qsizetype(i));
            QVERIFY(!added);
        }
        QCOMPARE(index.find(QStringLiteral("absent"), hashOf(5)), qsizetype(-1));
        QCOMPARE(index.table.size(), 600);
    }

    // The hash reads every unit of the text: texts that differ only in their
    // length or in the padding of their last step are kept apart by it, and
    // equal texts in different buffers hash alike.
    void textHashReadsTheWholeText()
    {
        const QList<QString> texts{QString(), QString(1, QChar(0)), QStringLiteral("a"), QStringView(u"a\0", 2).toString(),
                                   QStringLiteral("abcdefgh"), QStringView(u"abcdefgh\0", 9).toString(),
                                   QStringLiteral("0123456789abcdefX"), QStringLiteral("0123456789abcdefY")};
        QSet<quint64> hashes;
        for (const QString &text : texts) {
            const QString copy(text.constData(), text.size());
            QCOMPARE(HashSlots::textHash(copy, 11), HashSlots::textHash(text, 11));
            hashes.insert(HashSlots::textHash(text, 11));
        }
        QCOMPARE(hashes.size(), texts.size());
        QVERIFY(HashSlots::textHash(u"x", 1) != HashSlots::textHash(u"x", 2));
    }
};

VELINOR_TEST_GUILESS(TstHashSlots)
#include "tst_hash_slots.moc"
