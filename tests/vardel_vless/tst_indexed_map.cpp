// Json's object type against nlohmann::ordered_json, whose member order and
// duplicate-key rules it keeps: the same texts, edits and lookups must give
// the same documents, below and past the size at which the index is built.
#include "vardel_vless/vless_json.h"
#include "support/test_runner.h"

#include <QRandomGenerator>
#include <QTest>
#include <iterator>
#include <string>

namespace {

using OrderedReference = nlohmann::ordered_json;

// One member more than linearMembers: an object of this size is just past the limit, and one of
// kIndexedMembers - 1 sits exactly on it. It is derived from the type, so the rows below move
// along when the limit changes.
constexpr int kIndexedMembers = int(Json::object_t::linearMembers) + 1;

// {"k<order[0]>":0,"k<order[1]>":1,...} for `count` keys in a scrambled order.
std::string scrambledObjectText(int count, int repeatEvery)
{
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        // 7919 is prime, so while `count` is no multiple of it the remainders run through 0 to
        // count - 1 once each. For count 5 the keys come as 0, 4, 3, 2, 1. With 5000 the largest
        // product is 39587081, which still fits an int.
        const int key = (i * 7919) % count;
        if (i > 0)
            text += ',';
        text += "\"k" + std::to_string(key) + "\":" + std::to_string(i);
        // The repeat follows its first at once and brings its own comma. With repeatEvery 3 the
        // keys written at i = 0, 3, 6 and so on end up as "again" instead of their number.
        if (repeatEvery > 0 && i % repeatEvery == 0)
            text += ",\"k" + std::to_string(key) + "\":\"again\"";
    }
    return text + "}";
}

} // namespace

class TstIndexedMap : public QObject {
    Q_OBJECT

private slots:
    // Parsed texts: member order, the later value of a repeated key at the
    // place of its first, and every lookup as the reference has them.
    void parsesAsOrderedJson_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray("{}");
        QTest::newRow("repeated key") << QByteArray(R"({"b":1,"a":2,"b":3})");
        QTest::newRow("empty and NUL keys") << QByteArray(R"({"":1,"\u0000":2,"\u0000a":3,"":4})");
        QTest::newRow("just linear") << QByteArray::fromStdString(scrambledObjectText(kIndexedMembers - 1, 0));
        QTest::newRow("just indexed") << QByteArray::fromStdString(scrambledObjectText(kIndexedMembers, 0));
        QTest::newRow("large with repeats") << QByteArray::fromStdString(scrambledObjectText(5000, 3));
        QTest::newRow("nested")
            << QByteArray::fromStdString("{\"z\":" + scrambledObjectText(100, 7) + ",\"a\":[" + scrambledObjectText(40, 0) + "]}");
    }
    void parsesAsOrderedJson()
    {
        QFETCH(QByteArray, text);
        const Json value = Json::parse(text.toStdString());
        const OrderedReference reference = OrderedReference::parse(text.toStdString());
        QCOMPARE(value.dump(), reference.dump());
        QCOMPARE(value.dump(2), reference.dump(2));
        for (const auto &[key, member] : reference.items()) {
            QVERIFY(value.contains(key));
            QCOMPARE(value.at(key).dump(), member.dump());
            QCOMPARE(value.count(key), size_t(1));
        }
        QVERIFY(!value.contains("absent"));
        QVERIFY(value.find("absent") == value.end());
        QVERIFY_THROWS_EXCEPTION(Json::out_of_range, value.at("absent"));
    }

    // A seeded run of inserts, overwrites, erases, copies and moves applied to
    // both; after each step the documents and lookups agree.
    void editsAsOrderedJson_data()
    {
        QTest::addColumn<int>("keys");
        QTest::addColumn<quint32>("seed");
        QTest::newRow("few keys") << 6 << 1u;
        // The pool is two keys larger than kIndexedMembers, so inserts and erases can carry the
        // object across the limit.
        QTest::newRow("around the index") << kIndexedMembers + 2 << 2u;
        QTest::newRow("many keys") << 400 << 3u;
    }
    void editsAsOrderedJson()
    {
        QFETCH(int, keys);
        QFETCH(quint32, seed);
        // The fixed seed gives the same run each time, so a failing step can be repeated.
        QRandomGenerator random(seed);
        Json value = Json::object();
        OrderedReference reference = OrderedReference::object();
        for (int step = 0; step < 3000; ++step) {
            const std::string key = "k" + std::to_string(random.bounded(keys));
            switch (random.bounded(8)) {
            case 0:
            case 1:
                value[key] = step;
                reference[key] = step;
                break;
            case 2:
                value.emplace(key, step);
                reference.emplace(key, step);
                break;
            case 3:
                QCOMPARE(value.erase(key), reference.erase(key));
                break;
            case 4:
                // An empty object has no position to erase. Otherwise the same position names the
                // same member in both objects only while their orders agree.
                if (!reference.empty()) {
                    const auto at = random.bounded(int(reference.size()));
                    value.erase(std::next(value.begin(), at));
                    reference.erase(std::next(reference.begin(), at));
                }
                break;
            // The object leaves as a copy and returns by a move, so later steps depend on lookups
            // that survived both. In between, the emptied value must find nothing.
            case 5: {
                Json copy = value;
                value = Json::object();
                QVERIFY(!value.contains(key));
                value = std::move(copy);
                QVERIFY(copy.is_null() || copy.empty());
                break;
            }
            case 6:
                value.update(Json{{key, "updated"}});
                reference.update(OrderedReference{{key, "updated"}});
                break;
            default:
                if (random.bounded(40) == 0) {
                    value.clear();
                    reference.clear();
                }
            }
            QCOMPARE(value.contains(key), reference.contains(key));
            // operator[] inserts a null member for an absent key, so it is used only once the key
            // is known to be there.
            if (reference.contains(key))
                QCOMPARE(value[key].dump(), reference[key].dump());
        }
        // The loop looks at the one key of its step; this compares the order and values of the
        // whole document.
        QCOMPARE(value.dump(), reference.dump());
        for (int i = 0; i < keys; ++i) {
            const std::string key = "k" + std::to_string(i);
            QCOMPARE(value.contains(key), reference.contains(key));
        }
    }

    // A copy keeps working lookups of its own while the original changes.
    void copiesKeepTheirIndex()
    {
        Json original = Json::parse(scrambledObjectText(200, 0));
        const Json copy = original;
        // k0 is the first member, so erasing it moves the 199 behind it up by one place. The copy
        // must still find k199, whose value is 121 because 121 * 7919 % 200 is 199.
        original.erase("k0");
        original["new"] = 1;
        QVERIFY(copy.contains("k0"));
        QVERIFY(!copy.contains("new"));
        QCOMPARE(copy.at("k199").dump(), OrderedReference::parse(scrambledObjectText(200, 0)).at("k199").dump());
        QVERIFY(!original.contains("k0"));
        QCOMPARE(original.back().dump(), std::string("1"));
    }
};

VELINOR_TEST_GUILESS(TstIndexedMap)
#include "tst_indexed_map.moc"
