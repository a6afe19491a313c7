// The JSON reader every backend reply, stored file and streamed chat answer
// goes through: bodies of many small containers are refused before they are
// built; real documents of that size are read.
#include "core/json.h"
#include "support/heap_peak.h"
#include "support/test_runner.h"

#include <QTest>

namespace {

constexpr qsizetype kBodyBytes = 4 * 1024 * 1024;

// The division rounds down, so the body never passes kBodyBytes and falls short of it by less than
// one item. For "[", "{},", "{}]" it is (4194304 - 4) / 3 = 1398100 repeats. Items carry their own
// trailing comma, so the tail has to begin with a last item that has none.
QByteArray filled(const QByteArray &head, const QByteArray &item, const QByteArray &tail)
{
    return head + item.repeated((kBodyBytes - head.size() - tail.size()) / item.size()) + tail;
}

// Bodies of up to 4 MiB: `head`, then items separated by commas (a "#" in
// `item` becomes the item's number), then `tail`.
class ShapedBodies {
public:
    // Builds the longest run of items once and notes where each one ends, so that body() can cut
    // any shorter run out of it. The comma goes before each item but the first, which keeps every
    // such cut well formed.
    ShapedBodies(const QByteArray &head, const QByteArray &item, const QByteArray &tail) : _head(head), _tail(tail)
    {
        for (qsizetype i = 0;; ++i) {
            QByteArray next = item;
            next.replace('#', QByteArray::number(i));
            if (i > 0)
                next.prepend(',');
            // The tail is counted before the item is taken, so even body(most()) stays within
            // kBodyBytes.
            if (head.size() + _items.size() + next.size() + tail.size() > kBodyBytes)
                break;
            _items += next;
            _ends.append(_items.size());
        }
    }
    qsizetype most() const { return _ends.size(); }
    // `items` must lie between 0 and most(). Zero gives the head and tail alone, as there is no
    // end to look up for it.
    QByteArray body(qsizetype items) const { return _head + _items.left(items ? _ends[items - 1] : 0) + _tail; }

private:
    QByteArray _head;
    QByteArray _tail;
    QByteArray _items;
    // The length of _items after each item, its comma included: for "{}" the ends are 2, 5, 8 and
    // so on.
    QList<qsizetype> _ends;
};

} // namespace

class TstJsonReader : public QObject {
    Q_OBJECT

private slots:
    void manySmallContainers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("read");
        QTest::newRow("[{},{},...]") << filled("[", "{},", "{}]") << false;
        QTest::newRow("[[],[],...]") << filled("[", "[],", "[]]") << false;
        QTest::newRow("[\"\",\"\",...]") << filled("[", "\"\",", "\"\"]") << false;
        // The same name repeats all through the inner object, so a refusal cannot depend on how
        // many distinct members would be left after reading.
        QTest::newRow("members holding empty objects") << filled("{\"a\":{", "\"x\":{},", "\"y\":{}}}") << false;
        // Escaped quotes and brackets inside strings are text, not values.
        QTest::newRow("one string of brackets and escaped quotes") << filled("[\"", "{}\\\"[]", "\"]") << true;
        QTest::newRow("messages of 40 characters")
            << filled("[", "{\"role\":\"user\",\"text\":\"0123456789012345678901234567890123456789\"},", "{}]")
            << true;
        QTest::newRow("[1,1,...]") << filled("[", "1,", "1]") << true;
    }
    void manySmallContainers()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, read);
        // filled() falls short by less than one item, and the items here are all shorter than 128
        // bytes.
        QVERIFY(text.size() > kBodyBytes - 128 && text.size() <= kBodyBytes);
        // Marked once the body exists, so that the growth measured is that of parsing and not of
        // the 4 MiB text.
        heap_peak::mark();
        const std::optional<Json> document = json::parse(text);
        const qint64 growth = heap_peak::growthBytes();
        QCOMPARE(document.has_value(), read);
        // Holds for refused bodies too: a reader that built the containers first and refused them
        // afterwards would fail here.
        QVERIFY2(growth < 64 * 1024 * 1024, qPrintable(QStringLiteral("%1 MiB").arg(growth / 1048576.0)));
    }

    // Each shape at the most of it that the reader takes: what reading it
    // builds stays under 64 MiB, and one item more is refused. Shapes that
    // cost little are read whole up to 4 MiB.
    void largestReadOfEachShape_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("item");
        QTest::addColumn<QByteArray>("tail");
        // True when the reader's bounds stop the shape before 4 MiB is full; false when the
        // longest body that fits is still taken.
        QTest::addColumn<bool>("boundBeforeCap");
        // Whether json::parse gives a document for the largest body within the bounds. Passing the
        // bounds does not make a text readable.
        QTest::addColumn<bool>("valid");
        QTest::newRow("[{},...]") << QByteArray("[") << QByteArray("{}") << QByteArray("]") << true << true;
        QTest::newRow("[[],...]") << QByteArray("[") << QByteArray("[]") << QByteArray("]") << true << true;
        QTest::newRow("[\"\",...]") << QByteArray("[") << QByteArray("\"\"") << QByteArray("]") << true << true;
        QTest::newRow("[[1],...]") << QByteArray("[") << QByteArray("[1]") << QByteArray("]") << true << true;
        QTest::newRow("[{\"k\":1},...]") << QByteArray("[") << QByteArray("{\"k\":1}") << QByteArray("]") << true
                                         << true;
        QTest::newRow("objects of 17 members")
            << QByteArray("[")
            << QByteArray("{\"a\":1,\"b\":1,\"c\":1,\"d\":1,\"e\":1,\"f\":1,\"g\":1,\"h\":1,\"i\":1,"
                          "\"j\":1,\"k\":1,\"l\":1,\"m\":1,\"n\":1,\"o\":1,\"p\":1,\"q\":1}")
            << QByteArray("]") << true << true;
        // The "#" gives each member a name of its own, so none replaces another and the object
        // really grows with the count.
        QTest::newRow("members holding empty objects")
            << QByteArray("{") << QByteArray("\"#\":{}") << QByteArray("}") << true << true;
        // The tail brings its own comma, because ShapedBodies puts commas only before items. Its 1
        // MiB counts towards the cap, which leaves about 3 MiB for the objects.
        QTest::newRow("empty objects, then a string of 1 MiB")
            << QByteArray("[") << QByteArray("{}") << ",\"" + QByteArray(1 << 20, 'a') + "\"]" << true << true;
        // The number is too large: the reader fails on it, having built the rest.
        QTest::newRow("empty objects, then a number of 1 MiB digits")
            << QByteArray("[") << QByteArray("{}") << "," + QByteArray(1 << 20, '7') + "]" << true << false;
        QTest::newRow("[1,...]") << QByteArray("[") << QByteArray("1") << QByteArray("]") << false << true;
        QTest::newRow("strings of 16 bytes") << QByteArray("[") << QByteArray("\"0123456789abcdef\"")
                                             << QByteArray("]") << false << true;
        QTest::newRow("members with names of 20 bytes and more")
            << QByteArray("{") << QByteArray("\"member-name-number-#\":1") << QByteArray("}") << false << true;
        QTest::newRow("short domains") << QByteArray("{\"domain\":[") << QByteArray("\"d#.ru\"") << QByteArray("]}")
                                       << false << true;
    }
    void largestReadOfEachShape()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, item);
        QFETCH(QByteArray, tail);
        QFETCH(bool, boundBeforeCap);
        QFETCH(bool, valid);
        const ShapedBodies bodies(head, item, tail);
        // The most items fill 4 MiB but for less than one more item.
        QVERIFY(bodies.body(bodies.most()).size() > kBodyBytes - item.size() - 16);
        // A negative result means that no bound was passed.
        const auto within = [&bodies](qsizetype items) {
            return vless_json::pastReadBounds(bodies.body(items), 512) < 0;
        };
        // Binary search for the largest count within the bounds. `read` is a count taken as within
        // them and `refused` one taken as past them; most() + 1 is only a marker and is never
        // built, since `middle` stays strictly between the two. With most() at 10 the first probe
        // is 5, then 8 if 5 is within, or 2 if it is not. This relies on a longer run never being
        // accepted once a shorter one is refused.
        qsizetype read = 0;
        qsizetype refused = bodies.most() + 1;
        while (refused - read > 1) {
            const qsizetype middle = read + (refused - read) / 2;
            (within(middle) ? read : refused) = middle;
        }
        // When no probe is refused, `read` climbs all the way to most().
        QCOMPARE(read < bodies.most(), boundBeforeCap);
        // The search starts from 0 without testing it, so a result of 0 would mean that no probe
        // was accepted.
        QVERIFY(read > 0);

        const QByteArray largest = bodies.body(read);
        heap_peak::mark();
        const std::optional<Json> document = json::parse(largest);
        const qint64 growth = heap_peak::growthBytes();
        QVERIFY2(growth < 64 * 1024 * 1024,
                 qPrintable(QStringLiteral("%1 items, %2 MiB").arg(read).arg(growth / 1048576.0)));
        QCOMPARE(document.has_value(), valid);
        // At most() there is no further item to add, and body() would read past the end of _ends.
        if (read < bodies.most())
            QVERIFY(!json::parse(bodies.body(read + 1)));
    }
};

VELINOR_TEST_GUILESS(TstJsonReader)
#include "tst_json_reader.moc"
