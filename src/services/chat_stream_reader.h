// Reads the AI chat's streamed answer: UTF-8 bytes in chunks, lines split at
// "\n", events on lines that begin with "data: ", "[DONE]" ending the answer
// (whatever follows it, in its chunk or later ones, is ignored). It holds the answer's text and images and tells each change
// as an update; it does no input or output of its own.
#pragma once

#include "models/chat_models.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

// One change an event makes, in the order of the event's keys.
struct ChatStreamUpdate {
    enum class Kind { text, image, imageRemaining, error };
    Kind kind = Kind::text;
    // The event's number, counted from 0; the updates of one event share it.
    int event = 0;
    // text, image, error: the answer's text as it is now.
    QString text;
    // text, image: the answer's images as they are now; error: none.
    QList<ChatImageData> images;
    // imageRemaining: the number, or nothing when the value is not a number.
    std::optional<qint64> imageRemaining;
};

class ChatStreamReader {
public:
    // Longer lines (in characters) and larger images (decoded bytes) are dropped.
    static constexpr qsizetype kMaxLineChars = 16 * 1024 * 1024;
    static constexpr qsizetype kMaxImageBytes = 10 * 1024 * 1024;

    ChatStreamReader();
    ~ChatStreamReader();

    // Reads one chunk; the updates of the events it completed (none once
    // "[DONE]" has been read). Bytes that are
    // not UTF-8 throw FormatError, after which the reader takes nothing more.
    QList<ChatStreamUpdate> feed(QByteArrayView chunk);
    // The stream has ended: an unterminated last line is read as a line. A
    // stream that ended inside a character throws FormatError.
    QList<ChatStreamUpdate> finish();

    const QString &answerText() const { return _text; }
    const QList<ChatImageData> &images() const { return _images; }

private:
    class Decoder;
    // False when the line was "[DONE]".
    bool readLine(const QString &line, QList<ChatStreamUpdate> &updates);
    void readEvent(const QString &payload, QList<ChatStreamUpdate> &updates);
    ChatStreamUpdate update(ChatStreamUpdate::Kind kind) const;

    std::unique_ptr<Decoder> _decoder;
    bool _failed = false;
    bool _done = false;      // "[DONE]" was read
    QString _pending;        // the start of a line cut by a chunk boundary
    bool _skipping = false;  // inside an over-long line, up to its end
    int _events = 0;
    QString _text;
    QList<ChatImageData> _images;
};
