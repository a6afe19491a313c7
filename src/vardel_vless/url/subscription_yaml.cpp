#include "vardel_vless/url/subscription_yaml.h"

#include <QString>
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <istream>
#include <streambuf>
#include <string_view>
#include <vector>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

namespace subscription_yaml {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isBreak(char c) { return c == '\n' || c == '\r'; }

// Walks the text once, roughly as YAML's scanner sees it (quoted scalars,
// comments and block scalars skipped), and checks the flow collections: how
// deep they nest and how many tokens the outermost one holds.
bool flowWithinBounds(const QByteArray &text)
{
    const char *p = text.constData();
    const char *const end = p + text.size();
    int depth = 0;
    qint64 tokens = 0;
    bool nodeMayStart = true; // a node may begin at the next character
    bool lineStart = true;
    int lineIndent = 0;
    bool afterBlank = true;
    auto peekBlankOrEnd = [&](const char *at) { return at + 1 >= end || isBlank(at[1]) || isBreak(at[1]); };

    while (p < end) {
        const char c = *p;
        if (isBreak(c)) {
            lineStart = true;
            lineIndent = 0;
            afterBlank = true;
            nodeMayStart = true;
            ++p;
            continue;
        }
        if (isBlank(c)) {
            if (lineStart)
                ++lineIndent;
            afterBlank = true;
            if (depth > 0)
                nodeMayStart = true;
            ++p;
            continue;
        }
        lineStart = false;
        if (c == '#' && afterBlank) {
            while (p < end && !isBreak(*p))
                ++p;
            continue;
        }
        afterBlank = false;
        if ((c == '"' || c == '\'') && nodeMayStart) {
            ++p;
            while (p < end) {
                if (c == '"' && *p == '\\') {
                    p += 2;
                } else if (*p == c) {
                    if (c == '\'' && p + 1 < end && p[1] == '\'') {
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                } else {
                    ++p;
                }
            }
            if (depth > 0)
                ++tokens;
            nodeMayStart = false;
            continue;
        }
        if (depth > 0) {
            switch (c) {
            case '[':
            case '{':
                if (++depth > vless_json::maxDepth)
                    return false;
                ++tokens;
                nodeMayStart = true;
                break;
            case ']':
            case '}':
                ++tokens;
                if (--depth == 0)
                    tokens = 0;
                nodeMayStart = depth > 0;
                break;
            case ',':
            case ':':
            case '?':
                ++tokens;
                nodeMayStart = true;
                break;
            default:
                if (nodeMayStart)
                    ++tokens;
                nodeMayStart = false;
            }
            if (tokens > kMaxFlowTokens)
                return false;
            ++p;
            continue;
        }
        // Block context: only a node's first character can open a flow collection.
        if (nodeMayStart && (c == '[' || c == '{')) {
            depth = 1;
            tokens = 1;
            ++p;
            continue;
        }
        if (nodeMayStart && (c == '|' || c == '>')) {
            // A block scalar: its lines are those indented more than this one.
            const int parentIndent = lineIndent;
            while (p < end && !isBreak(*p))
                ++p;
            while (p < end) {
                const char *line = p;
                while (line < end && isBreak(*line))
                    ++line;
                const char *content = line;
                while (content < end && isBlank(*content))
                    ++content;
                if (content < end && !isBreak(*content) && content - line <= parentIndent)
                    break;
                p = content;
                while (p < end && !isBreak(*p))
                    ++p;
                if (p >= end)
                    break;
            }
            continue;
        }
        if (nodeMayStart && (c == '&' || c == '!')) {
            // An anchor or a tag: the node follows it.
            while (p < end && !isBlank(*p) && !isBreak(*p))
                ++p;
            continue;
        }
        if ((c == '-' || c == '?') && nodeMayStart && peekBlankOrEnd(p)) {
            ++p;
            continue;
        }
        if (c == ':' && peekBlankOrEnd(p)) {
            nodeMayStart = true;
            ++p;
            continue;
        }
        nodeMayStart = false;
        ++p;
    }
    return true;
}

// Stops the parser once a bound is passed.
struct Refused {};

// Collects text and stops with Refused before it passes its limit.
class BoundedText : public nlohmann::detail::output_adapter_protocol<char> {
public:
    BoundedText(std::string &out, size_t limit) : _out(out), _limit(limit) {}
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char *text, std::size_t length) override
    {
        if (length > _limit - _out.size())
            throw Refused{};
        _out.append(text, length);
    }

private:
    std::string &_out;
    size_t _limit;
};

// The compact JSON text of a value (as vless_json::compact writes it), or
// Refused once it would pass `limit` bytes.
std::string boundedCompact(const Json &value, size_t limit)
{
    std::string out;
    nlohmann::detail::serializer<Json> writer(std::make_shared<BoundedText>(out, limit), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return out;
}

// Builds JSON from the parser's events within a node budget, a text budget,
// a budget of maps, lists and string values, and the depth limit. The text
// budget takes each scalar's length and each key's written length; an alias
// copies what its anchor stands for and is counted at full size in each.
class JsonBuilder : public YAML::EventHandler {
public:
    JsonBuilder(qint64 budget, qint64 textBudget, qint64 heapBudget)
        : _budget(budget), _textBudget(textBudget), _heapBudget(heapBudget)
    {
    }

    // The document, moved out.
    std::optional<Json> take() { return _done ? std::optional<Json>(std::move(_root)) : std::nullopt; }

    void OnDocumentStart(const YAML::Mark &) override {}
    void OnDocumentEnd() override
    {
        if (!_done) {
            _root = Json();
            _done = true;
        }
    }
    void OnNull(const YAML::Mark &, YAML::anchor_t anchor) override { leaf(Json(), anchor, true, 0, 0); }
    void OnAlias(const YAML::Mark &, YAML::anchor_t anchor) override
    {
        const auto found = _anchors.find(anchor);
        if (found == _anchors.end())
            throw Refused{};
        const Anchored &anchored = found->second;
        if (qint64(_stack.size()) + anchored.height - 1 > vless_json::maxDepth)
            throw Refused{};
        spend(anchored.nodes);
        spendText(anchored.text);
        spendHeap(anchored.heap);
        attach(anchored.value, anchored.height, false);
    }
    void OnScalar(const YAML::Mark &, const std::string &tag, YAML::anchor_t anchor, const std::string &value) override
    {
        // A key keeps its text, whatever type it would read as.
        const bool key = !_stack.empty() && _stack.back().value.is_object() && !_stack.back().key;
        Json scalar = tag == "?" && !key ? plainScalar(value) : Json(value);
        // A key becomes a member's name, not a value of its own.
        const qint64 heap = scalar.is_string() && !key ? 1 : 0;
        leaf(std::move(scalar), anchor, false, qint64(value.size()), heap);
    }
    void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t anchor, YAML::EmitterStyle::value) override
    {
        open(Json::array(), anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t anchor, YAML::EmitterStyle::value) override
    {
        open(Json::object(), anchor);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        Json value;
        YAML::anchor_t anchor = YAML::NullAnchor;
        qint64 firstNode = 0; // the node count when it opened
        qint64 firstText = 0; // the text count when it opened
        qint64 firstHeap = 0; // the count of maps, lists and strings when it opened
        int height = 1;
        std::optional<std::string> key; // a map's key waiting for its value
        // A map's members until it closes: the map is then made at its full
        // size, with no member copied as it grows.
        std::vector<std::pair<std::string, Json>> members;
    };
    struct Anchored {
        Json value;
        qint64 nodes = 1;
        qint64 text = 0;
        qint64 heap = 0;
        int height = 1;
    };

    void spend(qint64 nodes)
    {
        _nodes += nodes;
        if (_nodes > _budget)
            throw Refused{};
    }
    void spendText(qint64 bytes)
    {
        _text += bytes;
        if (_text > _textBudget)
            throw Refused{};
    }
    void spendHeap(qint64 values)
    {
        _heap += values;
        if (_heap > _heapBudget)
            throw Refused{};
    }
    void checkDepth() const
    {
        if (qint64(_stack.size()) > vless_json::maxDepth)
            throw Refused{};
    }
    void leaf(Json value, YAML::anchor_t anchor, bool null, qint64 text, qint64 heap)
    {
        checkDepth();
        spend(1);
        spendText(text);
        spendHeap(heap);
        if (anchor != YAML::NullAnchor)
            _anchors[anchor] = Anchored{value, 1, text, heap, 1};
        attach(std::move(value), 1, null);
    }
    void open(Json empty, YAML::anchor_t anchor)
    {
        checkDepth();
        spend(1);
        spendHeap(1);
        _stack.push_back(Frame{std::move(empty), anchor, _nodes - 1, _text, _heap - 1, 1, std::nullopt, {}});
    }
    void close()
    {
        if (_stack.empty())
            throw Refused{};
        Frame frame = std::move(_stack.back());
        _stack.pop_back();
        if (frame.value.is_object()) {
            Json::object_t &object = frame.value.get_ref<Json::object_t &>();
            object.reserve(frame.members.size());
            // A key given again keeps its first place and takes the last value.
            for (auto &[key, value] : frame.members) {
                if (const auto [at, added] = object.emplace(std::move(key), std::move(value)); !added)
                    at->second = std::move(value);
            }
            frame.members = {};
        }
        const qint64 nodes = _nodes - frame.firstNode;
        const qint64 text = _text - frame.firstText;
        const qint64 heap = _heap - frame.firstHeap;
        if (frame.anchor != YAML::NullAnchor)
            _anchors[frame.anchor] = Anchored{frame.value, nodes, text, heap, frame.height};
        attach(std::move(frame.value), frame.height, false);
    }
    // Puts a finished node into its parent, or makes it the document.
    void attach(Json value, int height, bool null)
    {
        if (_stack.empty()) {
            if (!_done) {
                _root = std::move(value);
                _done = true;
            }
            return;
        }
        Frame &parent = _stack.back();
        parent.height = std::max(parent.height, height + 1);
        if (parent.value.is_array()) {
            parent.value.push_back(std::move(value));
        } else if (!parent.key) {
            if (value.is_string())
                parent.key = std::move(value.get_ref<std::string &>());
            else if (null)
                parent.key = "null";
            else
                parent.key = boundedCompact(value, size_t(_textBudget - _text));
            spendText(qint64(parent.key->size()));
        } else {
            parent.members.emplace_back(std::move(*parent.key), std::move(value));
            parent.key.reset();
        }
    }
    qint64 _budget;
    qint64 _textBudget;
    qint64 _heapBudget;
    qint64 _nodes = 0;
    qint64 _text = 0;
    qint64 _heap = 0;
    std::vector<Frame> _stack;
    std::map<YAML::anchor_t, Anchored> _anchors;
    Json _root;
    bool _done = false;
};

// The parser's input read straight from the text, not from a copy of it.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(const QByteArray &text)
    {
        // Only read: the buffer never writes through these pointers.
        char *begin = const_cast<char *>(text.constData());
        setg(begin, begin, begin + text.size());
    }
};

} // namespace

std::optional<Json> load(const QByteArray &utf8)
{
    if (!flowWithinBounds(utf8))
        return std::nullopt;
    try {
        TextBuffer text(utf8);
        std::istream input(&text);
        YAML::Parser parser(input);
        JsonBuilder builder(std::min<qint64>(kMaxNodes, 1000 + utf8.size()),
                            kMinTextBytes + kTextBytesPerInputByte * utf8.size(),
                            std::max<qint64>(kMinHeapValues, utf8.size() / kInputBytesPerHeapValue));
        if (!parser.HandleNextDocument(builder))
            return Json();
        return builder.take();
    } catch (const Refused &) {
        return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

namespace {

// Whether `text` is one or more digits of `base` (up to 16), and nothing else.
bool allDigits(std::string_view text, int base)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'             ? c - 'a' + 10
            : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                               : base;
        if (digit >= base)
            return false;
    }
    return true;
}

// The integer `digits` stand for in `base`, unless it does not fit in 64 bits.
std::optional<qint64> integerOf(std::string_view digits, int base)
{
    qint64 value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isDecimalNumber(std::string_view text)
{
    size_t at = 0;
    const size_t size = text.size();
    const auto isDigit = [&text](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    const auto digits = [&] {
        const size_t start = at;
        while (at < size && isDigit(at))
            ++at;
        return at > start;
    };
    if (at < size && (text[at] == '+' || text[at] == '-'))
        ++at;
    if (at < size && text[at] == '.') {
        ++at;
        if (!digits())
            return false;
    } else {
        if (!digits())
            return false;
        if (at < size && text[at] == '.') {
            ++at;
            digits();
        }
    }
    if (at < size && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < size && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (!digits())
            return false;
    }
    return at == size;
}

} // namespace

Json plainScalar(const std::string &text)
{
    const std::string_view view(text);
    if (view.empty() || view == "~" || view == "null" || view == "Null" || view == "NULL")
        return Json();
    if (view == "true" || view == "True" || view == "TRUE")
        return true;
    if (view == "false" || view == "False" || view == "FALSE")
        return false;
    const bool signedText = view.front() == '+' || view.front() == '-';
    const std::string_view bare = signedText ? view.substr(1) : view;
    if (allDigits(bare, 10)) {
        // from_chars takes a minus sign but no plus.
        if (const auto value = integerOf(view.front() == '+' ? bare : view, 10))
            return *value;
    } else if (view.starts_with("0o") && allDigits(view.substr(2), 8)) {
        if (const auto value = integerOf(view.substr(2), 8))
            return *value;
    } else if (view.starts_with("0x") && allDigits(view.substr(2), 16)) {
        if (const auto value = integerOf(view.substr(2), 16))
            return *value;
    }
    if (isDecimalNumber(view)) {
        bool ok = false;
        const double value = QByteArray::fromStdString(text).toDouble(&ok);
        if (ok)
            return value;
    }
    if (bare == ".inf" || bare == ".Inf" || bare == ".INF")
        return view.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (view == ".nan" || view == ".NaN" || view == ".NAN")
        return std::numeric_limits<double>::quiet_NaN();
    return text;
}

} // namespace subscription_yaml
