/*
 * Turns a chat question into a stream of "data:" events and into the text a reader should end up
 * with. answerEvents() and answerText() test the same keywords in the same order and share
 * answerPieces(), so a change to one branch needs the same change in the other. The picture is
 * painted in memory, and its base64 form is placed in the image event.
 */
#include "support/ai_chat_stream.h"

#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

namespace ai_chat_stream {

// Scans forwards and overwrites the result, so the last match wins. A user message without string
// text leaves the earlier match in place.
QString lastUserText(const Json &body)
{
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
        return QString();
    QString last;
    for (const Json &message : body["messages"]) {
        if (message.is_object() && message.value("role", std::string()) == "user" && message.contains("text")
            && message["text"].is_string())
            last = json::toQ(message["text"].get<std::string>());
    }
    return last;
}

namespace {

// The pieces carry their own trailing spaces because answerText() joins them with no separator.
// The echoed question is capped at 60 UTF-16 units.
QStringList answerPieces(const QString &question)
{
    const QString asked = question.left(60);
    return {QStringLiteral("Вы спросили: «") + asked + QStringLiteral("». "),
            QStringLiteral("Отвечаю по шагам — коротко и по делу. "),
            QStringLiteral("Если нужно подробнее, спросите ещё 🙂")};
}

bool asksToDraw(const QString &question) { return question.contains(QStringLiteral("нарисуй"), Qt::CaseInsensitive); }
bool asksForError(const QString &question) { return question.contains(QStringLiteral("ошибка"), Qt::CaseInsensitive); }

} // namespace

QByteArray eventLine(const Json &event) { return "data: " + json::dumpCompact(event) + "\n\n"; }

QByteArray answerEvents(const QString &question, int imagesLeft)
{
    QByteArray stream;
    // The error word is tested first, so a question holding both keywords gets the error event and
    // no picture.
    if (asksForError(question)) {
        stream += eventLine({{"error", "model_unavailable"}, {"message", "Модель временно недоступна"}});
    } else if (asksToDraw(question)) {
        stream += eventLine({{"text", "Готово! Вот картинка 🎨"}});
        stream += eventLine({{"image", {{"mimeType", "image/png"}, {"data", pictureBase64().toStdString()}}},
                             {"image_remaining", imagesLeft}});
    } else {
        for (const QString &piece : answerPieces(question))
            stream += eventLine({{"text", json::toStd(piece)}});
    }
    // The end marker follows the error event as well, so a reader sees the same ending in each
    // branch.
    stream += "data: [DONE]\n\n";
    return stream;
}

QString answerText(const QString &question)
{
    if (asksForError(question))
        return QStringLiteral("❌ Модель временно недоступна");
    if (asksToDraw(question))
        return QStringLiteral("Готово! Вот картинка 🎨");
    return answerPieces(question).join(QString());
}

QList<QByteArray> cutEvery(const QByteArray &stream, int size)
{
    QList<QByteArray> parts;
    // The last part may be shorter: 10 bytes cut by 4 give 4, 4 and 2. `size` must be positive,
    // since zero would never move the loop on.
    for (qsizetype at = 0; at < stream.size(); at += size)
        parts << stream.mid(at, size);
    return parts;
}

QByteArray picturePng()
{
    QImage image(320, 200, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 200);
    sky.setColorAt(0, QColor(0x2b, 0x1b, 0x5e));
    sky.setColorAt(0.55, QColor(0xf0, 0x7a, 0x4a));
    sky.setColorAt(1, QColor(0xfb, 0xc2, 0x5b));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0xe0, 0x8a));
    painter.drawEllipse(QPointF(160, 140), 38, 38);
    painter.setBrush(QColor(0x1a, 0x14, 0x2e));
    // Each bar stands on the bottom edge: height 60 starts at y = 140. Eight steps of 40 span the
    // 320 pixel width, with 6 pixels between bars.
    const int heights[] = {60, 95, 70, 120, 80, 105, 65, 90};
    for (int i = 0; i < 8; ++i)
        painter.drawRect(i * 40, 200 - heights[i], 34, heights[i]);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QByteArray pictureBase64()
{
    // Painted and encoded on the first call, then reused for the rest of the process.
    static const QByteArray base64 = picturePng().toBase64();
    return base64;
}

} // namespace ai_chat_stream
