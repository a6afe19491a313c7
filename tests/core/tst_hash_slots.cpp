#include "vardel_vless/hash_slots.h"
#include "support/test_runner.h"

#include <QHashSeed>
#include <QSet>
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

// The `variant`th of 65,536 texts of 128 units, all valid UTF-16: in each
// block of 16 units, units 3 and 9 flipped together by 0x8000 and 0x4000,
// and units 7 and 13 likewise, one pair a bit of `variant`. A hash that takes
// 8 bytes a step as rotl((lane ^ word) * k, 31) gives them all one hash,
// whatever its seed.
QString builtText(int variant)
{
    QString text(128, QLatin1Char('a'));
    char16_t *units = reinterpret_cast<char16_t *>(text.data());
    for (int pair = 0; pair < 16; ++pair) {
        if (variant & (1 << pair)) {
            const qsizetype block = (pair / 2) * 16;
            units[block + (pair % 2 == 0 ? 3 : 7)] ^= 0x8000;
            units[block + (pair % 2 == 0 ? 9 : 13)] ^= 0x4000;
        }
    }
    return text;
}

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

    // Texts built to share a hash under any seed of a weak mixing keep their
    // own hashes, as text and as bytes alike, and spread over the slots.
    void builtCollisionsStayApart_data()
    {
        QTest::addColumn<bool>("asBytes");
        QTest::addColumn<size_t>("seed");
        QTest::newRow("text, the global seed") << false << size_t(QHashSeed::globalSeed());
        QTest::newRow("text, another seed") << false << size_t(0x5EEDull);
        QTest::newRow("bytes, the global seed") << true << size_t(QHashSeed::globalSeed());
    }
    void builtCollisionsStayApart()
    {
        QFETCH(bool, asBytes);
        QFETCH(size_t, seed);
        QSet<size_t> hashes;
        QSet<size_t> firstSlots; // of a table of 8,192 slots
        constexpr int kTexts = 4096;
        for (int i = 0; i < kTexts; ++i) {
            const QString text = builtText(i);
            QCOMPARE(text.size(), 128);
            const size_t hash = asBytes ? HashSlots::bytesHash(text.utf16(), size_t(text.size()) * 2, seed)
                                        : HashSlots::textHash(text, seed);
            hashes.insert(hash);
            firstSlots.insert((hash ^ (quint64(hash) >> 32)) & 8191);
        }
        QCOMPARE(hashes.size(), kTexts);
        // 4,096 keys thrown at 8,192 slots fill about 3,200 of them.
        QVERIFY2(firstSlots.size() > 2900, qPrintable(QString::number(firstSlots.size())));
    }
};

VELINOR_TEST_GUILESS(TstHashSlots)
#include "tst_hash_slots.moc"
