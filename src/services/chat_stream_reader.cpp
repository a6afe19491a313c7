/*
 * Turns the chunks of a streamed answer into updates. Bytes are decoded, joined into lines across
 * chunk borders, and lines starting with "data: " are parsed as JSON events that add to the text
 * and images gathered so far. Feed chunks in the order they arrive, then finish once to read a
 * last line without a newline. After the end marker, a decoding failure or finishing, further
 * calls return no updates.
 */
#include "services/chat_stream_reader.h"

#include "core/format_error.h"
#include "core/json.h"

#include "core/utf8_decoder.h"

class ChatStreamReader::Decoder : public Utf8Decoder {};

namespace {

const QString kPrefix = QStringLiteral("data: ");

FormatError notUtf8() { return FormatError(QStringLiteral("The answer stream is not valid UTF-8")); }

// The member, or nullptr when absent or null.
const Json *memberOf(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The number of image bytes that base64 text of this length holds, at most.
qsizetype decodedSize(qsizetype base64Length) { return base64Length / 4 * 3 + 3; }

} // namespace

ChatStreamReader::ChatStreamReader() : _decoder(std::make_unique<Decoder>()) {}

ChatStreamReader::~ChatStreamReader() = default;

// Each update is a snapshot of the whole answer so far, not just the new piece. The event number
// is raised only after an event is read, so updates from one event share a number, starting at 0.
ChatStreamUpdate ChatStreamReader::update(ChatStreamUpdate::Kind kind) const
{
    ChatStreamUpdate out;
    out.kind = kind;
    out.event = _events;
    out.text = _text;
    if (kind != ChatStreamUpdate::Kind::error)
        out.images = _images;
    return out;
}

QList<ChatStreamUpdate> ChatStreamReader::feed(QByteArrayView chunk)
{
    QList<ChatStreamUpdate> updates;
    if (_failed || _done)
        return updates;
    const QString decoded = _decoder->decode(chunk);
    // Checked before the chunk is split, so a chunk with invalid bytes yields no updates, not even
    // from good lines ahead of them.
    if (_decoder->hasError()) {
        _failed = true;
        throw notUtf8();
    }
    qsizetype from = 0;
    // With "data: {}\nda" the first line is read and "da" is kept; a next chunk "ta: {}\n"
    // completes the second line.
    while (from <= decoded.size()) {
        const qsizetype end = decoded.indexOf(QLatin1Char('\n'), from);
        if (end < 0) {
            // The rest waits for the next chunk, unless it is already too long.
            if (!_skipping) {
                _pending += QStringView(decoded).mid(from);
                // Dropping the text here bounds the memory a line without an end can take; the
                // rest of it is ignored up to its newline.
                if (_pending.size() > kMaxLineChars) {
                    _pending.clear();
                    _skipping = true;
                }
            }
            break;
        }
        const QStringView piece = QStringView(decoded).mid(from, end - from);
        from = end + 1;
        // This piece is the tail of the overlong line. Its newline ends the skipping, and the next
        // line is read normally.
        if (_skipping) {
            _skipping = false;
            continue;
        }
        QString line = std::exchange(_pending, QString());
        line += piece;
        // Needed besides the check on waiting text, because a line can pass the limit and end
        // within the same chunk.
        if (line.size() > kMaxLineChars)
            continue;
        if (!readLine(line, updates))
            break; // "[DONE]": the answer is complete
    }
    return updates;
}

QList<ChatStreamUpdate> ChatStreamReader::finish()
{
    QList<ChatStreamUpdate> updates;
    if (_failed || _done)
        return updates;
    // A stream that stops inside a multi-byte character was cut short, so this throws and the
    // waiting line is not read.
    if (_decoder->insideCharacter()) {
        _failed = true;
        throw notUtf8();
    }
    _failed = true; // nothing more is read
    if (!_skipping && !_pending.isEmpty())
        readLine(std::exchange(_pending, QString()), updates);
    return updates;
}

bool ChatStreamReader::readLine(const QString &line, QList<ChatStreamUpdate> &updates)
{
    // Blank lines and other fields are passed over without being counted as events.
    if (!line.startsWith(kPrefix))
        return true;
    const QString payload = line.mid(kPrefix.size()).trimmed();
    if (payload == QLatin1String("[DONE]")) {
        _pending.clear();
        _done = true;
        return false;
    }
    readEvent(payload, updates);
    // Payloads that are not a JSON object count too, so numbers can have gaps between updates.
    ++_events;
    return true;
}

// One event may carry several members and then gives several updates, in the order text, image,
// remaining count, error. An early return keeps the updates already added.
void ChatStreamReader::readEvent(const QString &payload, QList<ChatStreamUpdate> &updates)
{
    const std::optional<Json> parsed = json::parse(payload.toUtf8());
    if (!parsed || !parsed->is_object())
        return;
    const Json &event = *parsed;
    auto present = [&event](const char *key) { return memberOf(event, key); };

    if (const Json *text = present("text")) {
        if (!text->is_string())
            return; // a wrong type ends the event
        const QString piece = json::toQ(text->get<std::string>());
        if (!piece.isEmpty()) {
            _text += piece;
            updates.append(update(ChatStreamUpdate::Kind::text));
        }
    }

    if (const Json *image = present("image")) {
        std::optional<ChatImageData> taken;
        if (image->is_string()) {
            // A bare string is the base64 data itself, taken as PNG.
            taken = ChatImageData{QStringLiteral("image/png"), json::toQ(image->get<std::string>())};
        } else if (image->is_object()) {
            const Json *mimeType = memberOf(*image, "mimeType");
            const Json *data = memberOf(*image, "data");
            if ((mimeType && !mimeType->is_string()) || (data && !data->is_string()))
                return; // a wrong type ends the event
            taken = ChatImageData{mimeType ? json::toQ(mimeType->get<std::string>()) : QStringLiteral("image/png"),
                                  data ? json::toQ(data->get<std::string>()) : QString()};
        }
        // The size is an upper estimate made without decoding: 8 characters count as 9 bytes
        // though they hold at most 6. An image close to the limit can therefore be left out.
        if (taken && !taken->data.isEmpty() && decodedSize(taken->data.size()) <= kMaxImageBytes) {
            _images.append(*taken);
            updates.append(update(ChatStreamUpdate::Kind::image));
        }
    }

    if (const Json *remaining = present("image_remaining")) {
        ChatStreamUpdate changed = update(ChatStreamUpdate::Kind::imageRemaining);
        if (remaining->is_number_integer() && !remaining->is_number_unsigned()) {
            changed.imageRemaining = remaining->get<qint64>();
        } else {
            // Also an unsigned number, as its text.
            bool ok = false;
            // An unsigned value may exceed qint64: 9223372036854775808 fails to convert here
            // instead of wrapping to a negative count. The update is still sent, with the count
            // left unset.
            const qint64 number = json::text(*remaining).toLongLong(&ok);
            if (ok)
                changed.imageRemaining = number;
        }
        updates.append(changed);
    }

    if (const Json *error = present("error")) {
        const Json *message = present("message");
        // Replaces the text gathered so far, preferring the message over the error value. Reading
        // goes on, so text in a later event is appended to this.
        _text = QStringLiteral("❌ ") + json::text(message ? *message : *error);
        updates.append(update(ChatStreamUpdate::Kind::error));
    }
}
