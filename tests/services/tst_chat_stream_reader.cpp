/*
 * Feeds hand-written event streams to ChatStreamReader and checks the updates it returns, the text
 * and images it gathers, and the failure it raises. The tests share one path: readChunks passes
 * the chunks to feed in order, calls finish for a last line without a line feed, and collects
 * everything into a StreamRead. Chunk borders carry no meaning, so a case may be cut wherever it
 * tests the reader best. Bad payloads are skipped without failing, while bytes that are not UTF-8
 * raise a FormatError unless the stream has already ended with [DONE].
 */
#include "services/chat_stream_reader.h"
#include "core/format_error.h"
#include "support/test_runner.h"

#include <QTest>

namespace {

using Kind = ChatStreamUpdate::Kind;

// Everything a stream gave: the updates in order and the final answer.
struct StreamRead {
    QList<ChatStreamUpdate> updates;
    QString text;
    QList<ChatImageData> images;
    // Empty when the reader raised nothing, so tests of tolerated input compare it with an empty
    // string.
    QString failure;
};

// After an exception no further chunk is fed and finish is not called. Text and images are still
// taken from the reader, and updates from earlier chunks are kept, but those of the failing call
// are lost.
StreamRead readChunks(const QList<QByteArray> &chunks)
{
    StreamRead out;
    ChatStreamReader reader;
    try {
        for (const QByteArray &chunk : chunks)
            out.updates += reader.feed(chunk);
        out.updates += reader.finish();
    } catch (const FormatError &e) {
        out.failure = e.message();
    }
    out.text = reader.answerText();
    out.images = reader.images();
    return out;
}

QStringList kindsOf(const QList<ChatStreamUpdate> &updates)
{
    // Indexed by the numeric value of Kind, so the names must stay in the order of the enum.
    static const QStringList names = {"text", "image", "imageRemaining", "error"};
    QStringList kinds;
    for (const ChatStreamUpdate &update : updates)
        kinds << names.at(int(update.kind));
    return kinds;
}

// The text mixes characters of one to four bytes in UTF-8, so the cuts below fall at every kind of
// position inside a character.
const QByteArray kTwoEvents = QByteArray("data: {\"text\":\"Привет, \"}\n\n"
                                         "data: {\"text\":\"мир — ёжик 🦔\"}\n\n"
                                         "data: [DONE]\n\n");

} // namespace

class TstChatStreamReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Cut anywhere, even inside a character or the prefix, the answer is the same.
    void everyCutGivesTheSameAnswer()
    {
        const QString expected = QStringLiteral("Привет, мир — ёжик 🦔");
        QCOMPARE(readChunks({kTwoEvents}).text, expected);
        // Both ends are included, so the first and last rounds feed one empty chunk and one
        // complete stream.
        for (qsizetype cut = 0; cut <= kTwoEvents.size(); ++cut) {
            const StreamRead read = readChunks({kTwoEvents.left(cut), kTwoEvents.mid(cut)});
            QVERIFY2(read.failure.isEmpty(), qPrintable(QString::number(cut)));
            QVERIFY2(read.text == expected, qPrintable(QString::number(cut) + ": " + read.text));
            // Two updates at every cut: an event is reported once, when its line is complete, and
            // never in halves.
            QCOMPARE(kindsOf(read.updates), QStringList({"text", "text"}));
        }
        // And one byte at a time.
        QList<QByteArray> bytes;
        for (char c : kTwoEvents)
            bytes << QByteArray(1, c);
        QCOMPARE(readChunks(bytes).text, expected);
    }

    void doneEndsTheAnswer_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QString>("text");
        // Everything after [DONE] is ignored, whether it arrives in the same chunk or, as in the
        // next row, in a later one.
        QTest::newRow("same chunk") << QList<QByteArray>{"data: {\"text\":\"a\"}\ndata: [DONE]\ndata: {\"text\":\"b\"}\n"}
                                    << "a";
        QTest::newRow("next chunk") << QList<QByteArray>{"data: {\"text\":\"a\"}\ndata: [DONE]\n",
                                                         "data: {\"text\":\"b\"}\n"}
                                    << "a";
        // The line after [DONE] is split between chunks. The reader must drop its second half and
        // the full line that follows, not start afresh with the new chunk.
        QTest::newRow("cut line after it") << QList<QByteArray>{"data: [DONE]\ndata: {\"te", "xt\":\"b\"}\ndata: {\"text\":\"c\"}\n"}
                                           << "";
        // Spaces around the marker and the carriage return are trimmed before it is compared.
        QTest::newRow("done with spaces and CR") << QList<QByteArray>{"data:  [DONE] \r\ndata: {\"text\":\"b\"}\n"}
                                                 << "";
        // No line feed follows, so this marker is recognised only when finish handles the
        // remaining bytes.
        QTest::newRow("unterminated last line") << QList<QByteArray>{"data: {\"text\":\"a\"}\ndata: [DONE]"} << "a";
        // The same bytes before [DONE] would fail the stream. After it they are no longer decoded
        // as part of the answer.
        QTest::newRow("broken bytes after it") << QList<QByteArray>{"data: {\"text\":\"a\"}\ndata: [DONE]\n\xd0", "\xff\n"}
                                               << "a";
    }
    void doneEndsTheAnswer()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QString, text);
        const StreamRead read = readChunks(chunks);
        QCOMPARE(read.failure, QString());
        QCOMPARE(read.text, text);
    }

    void lines_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("text");
        QTest::newRow("CRLF") << QByteArray("data: {\"text\":\"a\"}\r\ndata: {\"text\":\"b\"}\r\n") << "ab";
        // The prefix is "data: " with its space. A line without the space counts as some other
        // line and its text is lost.
        QTest::newRow("no space after colon") << QByteArray("data:{\"text\":\"a\"}\ndata: {\"text\":\"b\"}\n") << "b";
        QTest::newRow("last line without LF") << QByteArray("data: {\"text\":\"a\"}\ndata: {\"text\":\"b\"}") << "ab";
        QTest::newRow("other lines") << QByteArray(": ping\nevent: x\nid: 3\ndata: {\"text\":\"a\"}\n") << "a";
        // Broken JSON, an array, a bare string and an empty payload are each passed over, and the
        // valid event between them still counts.
        QTest::newRow("garbage payloads")
            << QByteArray("data: nope\ndata: [1]\ndata: \"s\"\ndata: {\"text\":\"a\"}\ndata: {\ndata:\n") << "a";
        QTest::newRow("wrong text type") << QByteArray("data: {\"text\":5}\ndata: {\"text\":[\"x\"]}\n") << "";
        QTest::newRow("empty and null text") << QByteArray("data: {\"text\":\"\"}\ndata: {\"text\":null}\n") << "";
        // A long line is legal as long as it stays under the reader's limit;
        // oversizedPartsAreDropped covers the other side.
        QTest::newRow("one MiB line") << QByteArray("data: {\"text\":\"" + QByteArray(1 << 20, 'x') + "\"}\n")
                                      << QString(1 << 20, QLatin1Char('x'));
    }
    void lines()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QString, text);
        const StreamRead read = readChunks({stream});
        QCOMPARE(read.failure, QString());
        QCOMPARE(read.text, text);
    }

    void errors_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("images");
        // An error replaces the text gathered so far, so "before" disappears. The message is
        // preferred, and the next row shows the error code used when there is none.
        QTest::newRow("error with message")
            << QByteArray("data: {\"text\":\"before\"}\ndata: {\"error\":\"limit\",\"message\":\"Лимит исчерпан\"}\n")
            << "❌ Лимит исчерпан" << 0;
        QTest::newRow("error alone") << QByteArray("data: {\"text\":\"before\"}\ndata: {\"error\":\"limit\"}\n")
                                     << "❌ limit" << 0;
        // Only earlier text is replaced. What arrives after the error is added to it, giving "❌ e"
        // and then "!".
        QTest::newRow("text after error appends")
            << QByteArray("data: {\"error\":\"e\"}\ndata: {\"text\":\"!\"}\n") << "❌ e!" << 0;
        // One image comes before the error and one after, and the reader keeps both although the
        // text was replaced.
        QTest::newRow("images survive an error")
            << QByteArray("data: {\"image\":\"AAAA\"}\ndata: {\"error\":\"e\"}\ndata: {\"image\":\"BBBB\"}\n")
            << "❌ e" << 2;
    }
    void errors()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QString, text);
        QFETCH(int, images);
        const StreamRead read = readChunks({stream});
        QCOMPARE(read.text, text);
        QCOMPARE(read.images.size(), images);
        const auto error = std::find_if(read.updates.cbegin(), read.updates.cend(),
                                        [](const ChatStreamUpdate &u) { return u.kind == Kind::error; });
        QVERIFY(error != read.updates.cend());
        QVERIFY(error->images.isEmpty()); // the bubble shows no images after an error
    }

    void images_data()
    {
        QTest::addColumn<QByteArray>("event");
        QTest::addColumn<QString>("mimeType"); // empty: no image
        QTest::addColumn<QString>("data");
        // A bare string is taken as the image data with the type image/png. The data stays in
        // base64, here the three bytes "ABC".
        QTest::newRow("string") << QByteArray(R"({"image":"QUJD"})") << "image/png" << "QUJD";
        QTest::newRow("object") << QByteArray(R"({"image":{"mimeType":"image/jpeg","data":"QUJD"}})") << "image/jpeg"
                                << "QUJD";
        QTest::newRow("object without type") << QByteArray(R"({"image":{"data":"QUJD"}})") << "image/png" << "QUJD";
        QTest::newRow("empty string") << QByteArray(R"({"image":""})") << "" << "";
        // An image without data is no image, so neither the empty string nor the empty object adds
        // an entry to the list.
        QTest::newRow("empty object") << QByteArray(R"({"image":{}})") << "" << "";
        QTest::newRow("number") << QByteArray(R"({"image":5})") << "" << "";
        QTest::newRow("data as number") << QByteArray(R"({"image":{"data":5}})") << "" << "";
    }
    void images()
    {
        QFETCH(QByteArray, event);
        QFETCH(QString, mimeType);
        QFETCH(QString, data);
        const StreamRead read = readChunks({"data: " + event + "\n"});
        if (mimeType.isEmpty()) {
            QCOMPARE(read.images.size(), 0);
            return;
        }
        QCOMPARE(read.images.size(), 1);
        QCOMPARE(read.images.first().mimeType, mimeType);
        QCOMPARE(read.images.first().data, data);
        QCOMPARE(kindsOf(read.updates), QStringList{"image"});
    }

    void imageRemaining_data()
    {
        QTest::addColumn<QByteArray>("value");
        // False when the value is present but is no whole number that fits in a qint64. The update
        // is still sent, with no number in it.
        QTest::addColumn<bool>("known");
        QTest::addColumn<qint64>("number");
        QTest::newRow("integer") << QByteArray("3") << true << qint64(3);
        QTest::newRow("zero") << QByteArray("0") << true << qint64(0);
        QTest::newRow("negative") << QByteArray("-1") << true << qint64(-1);
        QTest::newRow("decimal text") << QByteArray("\"7\"") << true << qint64(7);
        QTest::newRow("word") << QByteArray("\"abc\"") << false << qint64(0);
        QTest::newRow("fraction") << QByteArray("1.5") << false << qint64(0);
        QTest::newRow("bool") << QByteArray("true") << false << qint64(0);
        // This is 2^64 - 1, about twice the largest qint64. It must become unknown and not wrap
        // round to -1.
        QTest::newRow("too large") << QByteArray("18446744073709551615") << false << qint64(0);
    }
    void imageRemaining()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, known);
        QFETCH(qint64, number);
        const StreamRead read = readChunks({"data: {\"image_remaining\":" + value + "}\n"});
        QCOMPARE(kindsOf(read.updates), QStringList{"imageRemaining"});
        QCOMPARE(read.updates.first().imageRemaining, known ? std::optional<qint64>(number) : std::nullopt);
        // Absent or null leaves the number alone: no update.
        QCOMPARE(readChunks({"data: {\"image_remaining\":null,\"text\":\"x\"}\n"}).updates.size(), 1);
    }

    // Keys apply in a fixed order; a wrong type ends the event but keeps what came before.
    void keysApplyInOrder()
    {
        // The first event lists its keys in reverse, yet the updates come as text, image,
        // remaining, error. In the second, "u" is applied, then the numeric mimeType ends the
        // event, so the 5 is never reported.
        const StreamRead read =
            readChunks({"data: {\"error\":\"e\",\"image_remaining\":2,\"image\":\"QUJD\",\"text\":\"t\"}\n"
                        "data: {\"text\":\"u\",\"image\":{\"mimeType\":1},\"image_remaining\":5}\n"});
        QCOMPARE(kindsOf(read.updates), QStringList({"text", "image", "imageRemaining", "error", "text"}));
        // The event number counts events from 0 and groups updates that came from one line: the
        // error belongs to the first, the last text to the second.
        QCOMPARE(read.updates.at(3).event, 0);
        QCOMPARE(read.updates.at(4).event, 1);
        // "t" is applied first and then replaced by the error, and "u" from the next event is
        // appended.
        QCOMPARE(read.text, QStringLiteral("❌ eu"));
    }

    void invalidUtf8Fails_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::newRow("stray continuation") << QList<QByteArray>{"data: {\"text\":\"\x80\"}\n"};
        QTest::newRow("invalid lead") << QList<QByteArray>{"data: \xff\n"};
        // C0 AF would spell a slash in two bytes where one is enough, and UTF-8 forbids such
        // longer forms.
        QTest::newRow("overlong") << QList<QByteArray>{"data: \xc0\xaf\n"};
        // ED A0 80 would decode to U+D800, half of a surrogate pair, which is not a character in
        // UTF-8.
        QTest::newRow("surrogate") << QList<QByteArray>{"data: \xed\xa0\x80\n"};
        // D0 opens a two-byte character and may still be completed by a later chunk, so only
        // finish can tell that it is broken.
        QTest::newRow("ends inside a character") << QList<QByteArray>{"data: {\"text\":\"a\"}\n\xd0"};
        // The second D0 stands where a continuation byte is due, so the pair is wrong whatever
        // follows.
        QTest::newRow("bad byte in a later chunk") << QList<QByteArray>{"data: {\"text\":\"a\"}\n", "\xd0\xd0"};
    }
    void invalidUtf8Fails()
    {
        QFETCH(QList<QByteArray>, chunks);
        const StreamRead read = readChunks(chunks);
        QCOMPARE(read.failure, QStringLiteral("The answer stream is not valid UTF-8"));
    }

    void oversizedPartsAreDropped()
    {
        // A line past the limit, fed in pieces, is skipped up to its end.
        ChatStreamReader reader;
        QList<ChatStreamUpdate> updates = reader.feed("data: {\"text\":\"");
        const QByteArray block(4 * 1024 * 1024, 'x');
        // Five blocks of 4 MiB make a line of 20 MiB. It arrives in pieces, so the reader has to
        // remember between calls that it is skipping.
        for (int i = 0; i < 5; ++i)
            updates += reader.feed(block);
        // The first line feed ends the skipped line, and normal reading must resume right behind
        // it, within the same chunk.
        updates += reader.feed("\"}\ndata: {\"text\":\"after\"}\n");
        updates += reader.finish();
        QCOMPARE(reader.answerText(), QStringLiteral("after"));
        QCOMPARE(updates.size(), 1);

        // An image over 10 MiB is dropped, the rest of its event still applies.
        const QByteArray image = QByteArray(ChatStreamReader::kMaxImageBytes + 3, 'a').toBase64();
        const StreamRead read = readChunks({"data: {\"image\":\"" + image + "\",\"image_remaining\":1}\n"});
        QCOMPARE(read.images.size(), 0);
        QCOMPARE(kindsOf(read.updates), QStringList{"imageRemaining"});
    }
};

VELINOR_TEST_GUILESS(TstChatStreamReader)
#include "tst_chat_stream_reader.moc"
