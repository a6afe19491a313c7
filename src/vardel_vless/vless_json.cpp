#include "vardel_vless/vless_json.h"

#include "vardel_vless/hash_slots.h"

#include <bit>
#include <vector>

namespace vless_json {

namespace {

// What a value holds on the heap, after what this build's containers take.
// Each value has its place in its parent's vector (a member with its name);
// an array and an object are a block each besides, and so is a string, with
// its text in another block past the string's own room. An object past
// IndexedMap::linearMembers members also keeps an index of them. A vector
// grows by doubling: it has room for up to twice its elements, and while it
// grows it holds its old block too.
using ReadMember = Json::object_t::value_type;
// The allocator's header and rounding of one block, at most.
constexpr qint64 kHeapBlockExtra = 16;
// The text a string keeps in its own room (libstdc++ and MSVC: 15 bytes).
constexpr qint64 kInlineTextBytes = 15;
// Reading a token (a string, a number) holds it several times over: the
// reader's buffers, grown by doubling, and for a token it refuses an error
// text that quotes it; measured at under 11 bytes a byte of it.
constexpr qint64 kTokenCopies = 11;

qint64 heapBlock(qint64 bytes) { return bytes == 0 ? 0 : bytes + kHeapBlockExtra; }
qint64 grownRoom(qint64 elements) { return elements == 0 ? 0 : qint64(std::bit_ceil(quint64(elements))); }
qint64 stringHeap(qint64 textBytes) { return textBytes > kInlineTextBytes ? heapBlock(textBytes + 1) : 0; }

// What the scan knows of an array or object still open.
struct ReadLevel {
    bool object = false;
    bool holdsValue = false;
    qint64 commas = 0;
};

} // namespace

qsizetype pastReadBounds(QByteArrayView utf8, int depthLimit)
{
    const qint64 budget = readHeapBudget(utf8.size());
    std::vector<ReadLevel> levels;
    // The blocks of the values closed so far.
    qint64 held = 0;
    // The old block of the largest vector's last growth.
    qint64 growing = 0;
    // The longest token, in bytes of text (escapes only shorten a string).
    qint64 longestToken = 0;
    const auto over = [&] { return held + growing + kTokenCopies * longestToken > budget; };

    // The last token was a string: at a colon it is a member's name, which
    // lives in the member itself.
    bool nameBefore = false;
    qsizetype stringStart = -1;
    qsizetype scalarStart = -1;
    const auto endScalar = [&](qsizetype end) {
        if (scalarStart >= 0)
            longestToken = std::max<qint64>(longestToken, end - scalarStart);
        scalarStart = -1;
    };
    const auto valueStarts = [&] {
        if (!levels.empty())
            levels.back().holdsValue = true;
        nameBefore = false;
    };
    const auto endString = [&](qsizetype end) {
        const qint64 bytes = end - stringStart - 1;
        held += heapBlock(sizeof(std::string)) + stringHeap(bytes);
        longestToken = std::max(longestToken, bytes);
        stringStart = -1;
    };
    const auto closeLevel = [&] {
        const ReadLevel level = levels.back();
        levels.pop_back();
        const qint64 elements = level.commas + (level.holdsValue ? 1 : 0);
        const qint64 room = grownRoom(elements) * qint64(level.object ? sizeof(ReadMember) : sizeof(Json));
        const qint64 index = level.object && elements > qint64(Json::object_t::linearMembers)
            ? HashSlots::bytesFor(qsizetype(elements))
            : 0;
        held += heapBlock(qint64(level.object ? sizeof(Json::object_t) : sizeof(Json::array_t))) + heapBlock(room)
            + heapBlock(index);
        growing = std::max(growing, (room + index) / 2);
    };

    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (stringStart >= 0) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                endString(i);
                nameBefore = true;
                if (over())
                    return i;
            }
            continue;
        }
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            endScalar(i);
            break;
        case '"':
            endScalar(i);
            valueStarts();
            stringStart = i;
            break;
        case ':':
            endScalar(i);
            if (nameBefore)
                held -= heapBlock(sizeof(std::string));
            nameBefore = false;
            break;
        case '[':
        case '{':
            endScalar(i);
            valueStarts();
            if (qsizetype(levels.size()) >= depthLimit)
                return i;
            levels.push_back(ReadLevel{c == '{'});
            break;
        case ']':
        case '}':
            endScalar(i);
            nameBefore = false;
            if (!levels.empty()) {
                closeLevel();
                if (over())
                    return i;
            }
            break;
        case ',':
            endScalar(i);
            nameBefore = false;
            if (!levels.empty())
                ++levels.back().commas;
            break;
        default:
            if (scalarStart < 0) {
                valueStarts();
                scalarStart = i;
            }
            break;
        }
    }
    // What a text cut short leaves open is built all the same.
    endScalar(utf8.size());
    if (stringStart >= 0)
        endString(utf8.size());
    while (!levels.empty())
        closeLevel();
    return over() ? utf8.size() : -1;
}

std::optional<Json> decode(QByteArrayView utf8)
{
    if (pastReadBounds(utf8, maxDepth) >= 0)
        return std::nullopt;
    Json value = Json::parse(utf8.begin(), utf8.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

QByteArray utf8(const Json &value, int indent)
{
    const std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString compact(const Json &value) { return QString::fromUtf8(utf8(value, -1)); }
QString lines(const Json &value) { return QString::fromUtf8(utf8(value, 0)); }

QString textForm(const Json &value)
{
    return value.is_string() ? qstr(value) : compact(value);
}

std::optional<QString> string(const Json &object, const char *key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return qstr(*it);
}

} // namespace vless_json
