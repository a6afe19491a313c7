// The AI assistant's conversations as they are kept on the device: plain
// records with their stored JSON form.
#pragma once

#include "core/json.h"

#include <QList>
#include <QString>
#include <optional>

// One image of an answer.
class ChatImageData {
public:
    QString mimeType = QStringLiteral("image/png");
    QString data; // the image bytes in base64

    Json toJson() const;
    // Throws FormatError for a value of the wrong type.
    static ChatImageData fromJson(const Json &json);
    bool operator==(const ChatImageData &) const = default;
};

// One turn of a conversation.
class ChatMessage {
public:
    QString role; // "user" or "assistant"
    QString text;
    QList<ChatImageData> images;           // an answer's images
    std::optional<QString> attachedImage;  // base64 of the user's attached image

    // "images" only when there are some, "attachedImage" only when set.
    Json toJson() const;
    // Throws FormatError without "role" or for a value of the wrong type.
    static ChatMessage fromJson(const Json &json);
    bool operator==(const ChatMessage &) const = default;
};

// One conversation.
class ChatSession {
public:
    static constexpr const char *kNewTitle = "Новый чат";

    QString id; // milliseconds since the epoch at creation
    QString title = QString::fromUtf8(kNewTitle);
    qint64 createdAtMicros = 0; // local time of creation, since the epoch
    QList<ChatMessage> messages; // oldest first

    // "createdAt" as local ISO-8601 text without a zone designator.
    Json toJson() const;
    // Throws FormatError without "id" or for a value of the wrong type. An
    // absent or unreadable "createdAt" is the current time.
    static ChatSession fromJson(const Json &json);
    bool operator==(const ChatSession &) const = default;
};
