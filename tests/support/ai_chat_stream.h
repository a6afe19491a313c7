// The AI chat's side of the fake backends: streamed answers made from the
// question, cut into parts that split lines and characters, and a picture.
#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace ai_chat_stream {

// The text of the last "user" message of a chat request body ("" when none).
QString lastUserText(const Json &body);

// The event lines answering `question`: text events, an image and the number
// of images left (`imagesLeft`) when it asks to draw ("нарисуй", any case), an
// error event when it holds "ошибка"; then "[DONE]".
QByteArray answerEvents(const QString &question, int imagesLeft);
// The answer's text as a reader of answerEvents() ends with.
QString answerText(const QString &question);

// `stream` cut every `size` bytes: cuts fall inside lines and, for Cyrillic
// text, inside characters.
QList<QByteArray> cutEvery(const QByteArray &stream, int size);

// A small PNG picture (a sunset over a city), and the same as base64.
QByteArray picturePng();
QByteArray pictureBase64();

// Events as lines "data: <compact JSON>\n\n".
QByteArray eventLine(const Json &event);

} // namespace ai_chat_stream
