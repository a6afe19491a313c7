// The JSON reader every backend reply, stored file and streamed chat answer
// goes through: bodies of many small containers are refused before they are
// built; real documents of that size are read.
#include "core/json.h"
#include "support/heap_peak.h"
#include "support/test_runner.h"

#include <QTest>

namespace {

constexpr qsizetype kBodyBytes = 4 * 1024 * 1024;

QByteArray filled(const QByteArray &head, const QByteArray &item, const QByteArray &tail)
{
    return head + item.repeated((kBodyBytes - head.size() - tail.size()) / item.size()) + tail;
}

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
        QVERIFY(text.size() > kBodyBytes - 128 && text.size() <= kBodyBytes);
        heap_peak::mark();
        const std::optional<Json> document = json::parse(text);
        const qint64 growth = heap_peak::growthBytes();
        QCOMPARE(document.has_value(), read);
        QVERIFY2(growth < 64 * 1024 * 1024, qPrintable(QStringLiteral("%1 MiB").arg(growth / 1048576.0)));
    }
};

VELINOR_TEST_GUILESS(TstJsonReader)
#include "tst_json_reader.moc"
