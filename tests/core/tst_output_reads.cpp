// Output that arrives in reads (a pipe): decoded and made into lines the
// same whatever the reads.
#include "core/line_assembler.h"
#include "core/utf8_decoder.h"
#include "support/test_runner.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// The lines of `pieces` read in turn, the unfinished rest last.
QStringList assembled(const QStringList &pieces, qsizetype limit)
{
    // One assembler takes all the pieces, since it has to carry an unfinished line from one piece
    // to the next.
    LineAssembler lines(limit);
    QStringList out;
    for (const QString &piece : pieces)
        out << lines.add(piece);
    // finish() comes after the last piece and gives what no line end has closed. An empty rest is
    // dropped, so a text that ends in a line end yields no extra entry.
    if (QString rest = lines.finish(); !rest.isEmpty())
        out << rest;
    return out;
}

} // namespace

class TstOutputReads : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lines_data()
    {
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("lines");
        const QString link = QStringLiteral("vless://d3b07384-d9a7-4c3b-9f3e-1f0e5e1d2c3b@h.example:443");
        QTest::newRow("a line in two reads") << QStringList{link.left(18), link.mid(18) + u'\n'} << 1000
                                             << QStringList{link};
        QTest::newRow("two lines and a half in one read")
            << QStringList{QStringLiteral("one\ntwo\nthr"), QStringLiteral("ee\n")} << 1000
            << QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
        // The CR is the last unit of the first read, so only the next read shows that it belongs
        // to a line end and not to the line.
        QTest::newRow("CR LF split between reads") << QStringList{QStringLiteral("a\r"), QStringLiteral("\nb\r\n")} << 1000
                                                  << QStringList{QStringLiteral("a"), QStringLiteral("b")};
        QTest::newRow("a lone CR stays") << QStringList{QStringLiteral("a\rb\n")} << 1000
                                         << QStringList{QStringLiteral("a\rb")};
        // Only lines with nothing in them are dropped. The one that holds a space is kept, and the
        // space is not trimmed.
        QTest::newRow("empty lines are left out") << QStringList{QStringLiteral("\n\r\n \n\n")} << 1000
                                                  << QStringList{QStringLiteral(" ")};
        QTest::newRow("unfinished line at the end") << QStringList{QStringLiteral("x\ny")} << 1000
                                                    << QStringList{QStringLiteral("x"), QStringLiteral("y")};
        // Ten units at a limit of 4 come out as 4, 4 and 2; nothing is thrown away.
        QTest::newRow("line over the limit") << QStringList{QStringLiteral("0123456789\n")} << 4
                                             << QStringList{QStringLiteral("0123"), QStringLiteral("4567"), QStringLiteral("89")};
        // The line end right after a full line closes that line and does not add an empty one.
        QTest::newRow("line of exactly the limit") << QStringList{QStringLiteral("0123\n45\n")} << 4
                                                   << QStringList{QStringLiteral("0123"), QStringLiteral("45")};
        // The second read brings the held text to 4 units, which hands it on without a line end;
        // the last "4" comes from finish().
        QTest::newRow("unfinished line reaching the limit")
            << QStringList{QStringLiteral("01"), QStringLiteral("23"), QStringLiteral("4")} << 4
            << QStringList{QStringLiteral("0123"), QStringLiteral("4")};
        // The emoji is two UTF-16 units, so a cut after 4 units would fall between its halves. The
        // first line stops at 3 units instead, and the second has 3: the pair and the "d".
        QTest::newRow("a pair at the limit moves on whole")
            << QStringList{QStringLiteral("abc\U0001F600d\n")} << 4
            << QStringList{QStringLiteral("abc"), QStringLiteral("\U0001F600d")};
    }
    void lines()
    {
        QFETCH(QStringList, pieces);
        QFETCH(int, limit);
        QFETCH(QStringList, lines);
        QCOMPARE(assembled(pieces, limit), lines);
    }

    // Bytes split anywhere between reads decode as the whole does: a
    // character split between reads arrives whole, and a bad byte becomes
    // U+FFFD without taking the next byte with it.
    void decodingDoesNotDependOnTheReads_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // The literal is in two parts because "b" is a hex digit and would otherwise be read as
        // part of the \x8F escape.
        QTest::newRow("two-byte character") << QByteArray("a\xD1\x8F" "b") << QStringLiteral("aяb");
        QTest::newRow("three-byte character") << QByteArray("\xE2\x82\xAC!") << QStringLiteral("€!");
        QTest::newRow("four-byte character") << QByteArray("x\xF0\x9F\x98\x80y") << QStringLiteral("x\U0001F600y");
        // 0xF3 opens a four-byte character, but the line end cannot continue it. The line end has
        // to survive, or the link would be joined to the bad line.
        QTest::newRow("unfinished character then a line end")
            << QByteArray("bad\xF3\nvless://id@h") << QStringLiteral("bad\uFFFD\nvless://id@h");
        QTest::newRow("stray continuation bytes") << QByteArray("\x80\x80q") << QStringLiteral("\uFFFD\uFFFDq");
        // The expected text is taken from Qt itself, so this row asks only that the reads agree
        // with decoding the whole.
        QTest::newRow("unfinished at the end") << QByteArray("end\xE2\x82") << QString::fromUtf8("end\xE2\x82");
    }
    void decodingDoesNotDependOnTheReads()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(QString::fromUtf8(bytes), text);
        // Two cuts make three reads, tried at every pair of positions. Equal cuts and cuts at the
        // ends give empty reads, which must change nothing. A text of 4 bytes has 15 such splits.
        for (qsizetype first = 0; first <= bytes.size(); ++first) {
            for (qsizetype second = first; second <= bytes.size(); ++second) {
                // A new decoder for each split, because it holds the bytes of an unfinished
                // character between calls.
                Utf8Reads reads;
                QString out = reads.decode(bytes.first(first));
                out += reads.decode(bytes.sliced(first, second - first));
                out += reads.decode(bytes.sliced(second));
                // Without this, a character cut off by the end of the bytes would leave no mark in
                // the output.
                out += reads.finish();
                QCOMPARE(out, text);
            }
        }
    }

    // What is handed on depends on the text only, not on how the reads cut
    // it: every split into two reads, and random splits into many, give the
    // lines of the text read at once; the held rest never reaches the limit.
    void linesDoNotDependOnTheReads()
    {
        const QString text = QStringLiteral("INFO started\r\nERROR dial vless://d3b07384-d9a7-4c3b-9f3e-1f0e5e1d2c3b@h:1"
                                             " failed\n\n\U0001F600\U0001F600\U0001F600 0123456789abcdef\nunfinished");
        // The small limits cut inside lines and among the emoji pairs; 1000 is longer than the
        // whole text, so there only line ends divide it.
        for (const qsizetype limit : {qsizetype(3), qsizetype(7), qsizetype(16), qsizetype(1000)}) {
            const QStringList whole = assembled({text}, limit);
            for (qsizetype at = 0; at <= text.size(); ++at)
                QCOMPARE(assembled({text.left(at), text.mid(at)}, limit), whole);
            // Seeded with the limit, so that each run of the test makes the same cuts and a
            // failure can be repeated.
            QRandomGenerator random(limit);
            for (int round = 0; round < 200; ++round) {
                QStringList pieces;
                // Fed the same pieces as assembled() gets below, only to look at the held length
                // between reads, which assembled() does not show.
                LineAssembler held(limit);
                for (qsizetype at = 0; at < text.size();) {
                    // The upper bound is exclusive, so a piece has 1 to 8 units. It may end
                    // between the two halves of an emoji, and mid() shortens the last one to what
                    // is left.
                    const qsizetype size = random.bounded(1, 9);
                    pieces << text.mid(at, size);
                    held.add(pieces.last());
                    // Strictly less: text that reaches the limit has to be handed on in the same
                    // call.
                    QVERIFY(held.pendingLength() < limit);
                    at += size;
                }
                QCOMPARE(assembled(pieces, limit), whole);
            }
        }
    }
};

VELINOR_TEST_GUILESS(TstOutputReads)
#include "tst_output_reads.moc"
