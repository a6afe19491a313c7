/*
 * Turns conversations into JSON and back, level by level: a session writes and reads its messages,
 * and a message its images. Each reader checks that it was given an object before it looks up
 * keys, then fills a fresh record. A type error or a missing required text at a lower level passes
 * up to the caller, so one bad image fails the whole session and no partly read one is returned.
 */
#include "models/chat_models.h"

#include "core/clock.h"
#include "core/iso_date_time.h"
#include "models/json_reading.h"

using namespace json_reading;

namespace {

// An array member; empty when absent or null, a type error otherwise.
const Json *arrayMember(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (value && !value->is_array())
        typeError(key);
    return value;
}

} // namespace

Json ChatImageData::toJson() const
{
    Json json = Json::object();
    json["mimeType"] = json::toStd(mimeType);
    json["data"] = json::toStd(data);
    return json;
}

ChatImageData ChatImageData::fromJson(const Json &json)
{
    requireObject(json);
    ChatImageData image;
    image.mimeType = readText(json, "mimeType", QStringLiteral("image/png"));
    image.data = readText(json, "data");
    return image;
}

Json ChatMessage::toJson() const
{
    Json json = Json::object();
    json["role"] = json::toStd(role);
    json["text"] = json::toStd(text);
    // Leaving the key out loses nothing: an absent list reads back as an empty one, so the record
    // compares equal after a round trip.
    if (!images.isEmpty()) {
        Json list = Json::array();
        for (const ChatImageData &image : images)
            list.push_back(image.toJson());
        json["images"] = std::move(list);
    }
    if (attachedImage)
        json["attachedImage"] = json::toStd(*attachedImage);
    return json;
}

ChatMessage ChatMessage::fromJson(const Json &json)
{
    requireObject(json);
    ChatMessage message;
    // The role is the one key a message can't do without; missing text or images don't stop the
    // read.
    const std::optional<QString> role = readOptionalText(json, "role");
    if (!role)
        throw FormatError(QStringLiteral("A chat message without \"role\""));
    message.role = *role;
    message.text = readText(json, "text");
    if (const Json *images = arrayMember(json, "images"))
        for (const Json &image : *images)
            message.images.append(ChatImageData::fromJson(image));
    message.attachedImage = readOptionalText(json, "attachedImage");
    return message;
}

Json ChatSession::toJson() const
{
    Json json = Json::object();
    json["id"] = json::toStd(id);
    json["title"] = json::toStd(title);
    json["createdAt"] = json::toStd(Clock::isoLocal(createdAtMicros));
    Json list = Json::array();
    for (const ChatMessage &message : messages)
        list.push_back(message.toJson());
    json["messages"] = std::move(list);
    return json;
}

ChatSession ChatSession::fromJson(const Json &json)
{
    requireObject(json);
    ChatSession session;
    const std::optional<QString> id = readOptionalText(json, "id");
    if (!id)
        throw FormatError(QStringLiteral("A chat session without \"id\""));
    session.id = *id;
    session.title = readText(json, "title", QString::fromUtf8(kNewTitle));
    const std::optional<QString> createdAt = readOptionalText(json, "createdAt");
    const std::optional<qint64> micros = createdAt ? isodate::parseMicros(*createdAt) : std::nullopt;
    // The fallback is the moment of reading, so a session with an unreadable date gets a new time
    // on each read until it is saved again, and two such reads may not compare equal.
    session.createdAtMicros = micros.value_or(Clock::nowMicros());
    if (const Json *messages = arrayMember(json, "messages"))
        for (const Json &message : *messages)
            session.messages.append(ChatMessage::fromJson(message));
    return session;
}
