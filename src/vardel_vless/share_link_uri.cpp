/*
 * Reads a URI into its components, writes one out again and looks up query parameters. A single
 * scan in readParts checks the text and returns views into it; parse turns those views into
 * strings of their own. User info, path, query and fragment stay as written, so their escapes are
 * decoded when a caller asks for it, not while reading. Decoding runs through one shared decoder
 * with a lenient and a strict mode. The reader and the server host rule use the same character and
 * IPv6 tests, so they agree on what a host may hold.
 */
#include "vardel_vless/share_link_uri.h"

#include "vardel_vless/format_error.h"

#include <QByteArray>
#include <QHostAddress>
#include <QVarLengthArray>
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace {
bool isSchemeStart(QChar c) { return c.isLetter() && c.unicode() < 0x80; }
bool isSchemeChar(QChar c)
{
    const ushort u = c.unicode();
    // isLetterOrNumber() accepts letters of other scripts too, so the 0x80 bound is what keeps a
    // scheme to ASCII.
    return u < 0x80 && (c.isLetterOrNumber() || u == '+' || u == '-' || u == '.');
}

// Unreserved characters, sub-delimiters and "%" of a registered name.
bool isRegNameChar(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
        return true;
    switch (u) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
        return true;
    default:
        return false;
    }
}

// Anything but a hex digit gives -1, which callers test for as a negative value; 'a' and 'A' both
// give 10.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

[[noreturn]] void fail(const char *what)
{
    throw FormatError(QString::fromLatin1(what));
}

// An empty text is no error but means no port, so "host" and "host:" read alike.
std::optional<int> parsePort(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    // At most five digits keep the sum below 100000, so `port` cannot overflow before the range
    // check. Leading zeros count towards the five: "00443" gives 443, "000443" fails.
    if (text.size() > 5)
        fail("Invalid port");
    int port = 0;
    for (QChar c : text) {
        if (c.unicode() < '0' || c.unicode() > '9')
            fail("Invalid port");
        port = port * 10 + (c.unicode() - '0');
    }
    if (port > 65535)
        fail("Invalid port");
    return port;
}

// A "%" in a decoded host is a literal character and must go out as "%25", since a bare one reads
// as the start of an escape.
QString encodeHost(const QString &host)
{
    bool plain = true;
    for (QChar c : host)
        if (c == QLatin1Char('%') || !isRegNameChar(c)) {
            plain = false;
            break;
        }
    if (plain)
        return host;
    QString out;
    // Sub-delimiters are kept, so one character that needs escaping does not change the others:
    // "a+ü" becomes "a+%C3%BC".
    ShareLinkUri::appendPercentEncoded(out, host, "!$&'()*+,;=");
    return out;
}
} // namespace

namespace {
// Nothing when strict and the text holds a bad escape or bytes that are no UTF-8.
bool hasEscapes(QStringView text, bool plusAsSpace)
{
    for (QChar c : text)
        if (c == QLatin1Char('%') || (plusAsSpace && c == QLatin1Char('+')))
            return true;
    return false;
}

// The byte of a "%HH" escape at `at`, or -1.
int escapeAt(QStringView text, qsizetype at)
{
    // In "%4" at 0, 0 + 2 >= 2 gives -1 before anything past the end is read.
    if (at + 2 >= text.size())
        return -1;
    const char16_t hi = text[at + 1].unicode();
    const char16_t lo = text[at + 2].unicode();
    // The 0x80 test must come before the cast, which would cut U+0141 down to 'A' and take it for
    // a digit. "%2F" gives 2 and 15, so 2 * 16 + 15 = 47, a "/".
    const int high = hi < 0x80 ? hexValue(char(hi)) : -1;
    const int low = lo < 0x80 ? hexValue(char(lo)) : -1;
    return high >= 0 && low >= 0 ? high * 16 + low : -1;
}

// Decodes into `result`, reusing its buffer; false when strict and the text
// holds a bad escape or bytes that are no UTF-8. `text` must not point into
// `result`.
bool decodePercentInto(QString &result, QStringView text, bool plusAsSpace, bool strict)
{
    // There are two attempts: a direct one for results that are ASCII throughout, and a byte-wise
    // one that starts over from the first character when anything else turns up. After a false
    // return `result` may hold leftovers and must not be used.
    const qsizetype n = text.size();
    {
        // ASCII text whose escapes are ASCII too is decoded straight into the result.
        result.resize(n);
        // Decoding here never lengthens the text, so n units are room enough and truncate() cuts
        // the rest: "a%20b" fills 3 of 5.
        char16_t *const begin = reinterpret_cast<char16_t *>(result.data());
        char16_t *to = begin;
        bool ascii = true;
        for (qsizetype i = 0; i < n && ascii; ++i) {
            const char16_t c = text[i].unicode();
            if (c >= 0x80) {
                ascii = false;
            } else if (c == '%') {
                const int byte = escapeAt(text, i);
                // A byte from 0x80 up has a meaning only within a UTF-8 sequence, so it cannot be
                // written as a character by itself.
                if (byte >= 0x80) {
                    ascii = false;
                } else if (byte >= 0) {
                    *to++ = char16_t(byte);
                    i += 2;
                } else if (strict) {
                    return false;
                } else {
                    *to++ = c;
                }
            } else {
                *to++ = plusAsSpace && c == '+' ? u' ' : c;
            }
        }
        if (ascii) {
            result.truncate(to - begin);
            return true;
        }
    }
    // The text as UTF-8 with its escapes decoded; a run of non-ASCII characters
    // goes in as its UTF-8 form.
    QVarLengthArray<char, 256> out;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x80) {
            qsizetype end = i + 1;
            // The whole run is converted at once because a character beyond U+FFFF is a pair of
            // surrogates, which must be encoded together.
            while (end < n && text[end].unicode() >= 0x80)
                ++end;
            const QByteArray bytes = text.sliced(i, end - i).toUtf8();
            out.append(bytes.constData(), bytes.size());
            // The loop's ++i then lands on `end`, the first ASCII character after the run.
            i = end - 1;
            continue;
        }
        if (c == '%') {
            const int byte = escapeAt(text, i);
            if (byte >= 0) {
                // Bytes are gathered before they are converted, since one character may span
                // several escapes: "%C3%A9" gives C3 A9, which becomes a single "é".
                out.append(char(byte));
                i += 2;
                continue;
            }
            if (strict)
                return false;
        }
        out.append((plusAsSpace && c == '+') ? ' ' : char(c));
    }
    const QByteArrayView bytes(out.constData(), out.size());
    // Strict mode refuses what fromUtf8() would turn into replacement characters, such as a lone
    // "%FF".
    if (strict && !bytes.isValidUtf8())
        return false;
    result = QString::fromUtf8(bytes);
    return true;
}

// Nothing comes back only in strict mode, which is why the lenient callers dereference the result
// without a test.
std::optional<QString> decodePercent(QStringView text, bool plusAsSpace, bool strict)
{
    if (!hasEscapes(text, plusAsSpace))
        return text.toString();
    QString result(text.size(), Qt::Uninitialized);
    if (!decodePercentInto(result, text, plusAsSpace, strict))
        return std::nullopt;
    return result;
}
} // namespace

bool ShareLinkUri::isHostNameChar(QChar c)
{
    const char16_t u = c.unicode();
    // From U+00A0 up only blanks are refused, so international names pass. The control characters
    // U+0080 to U+009F go on to the ASCII test and fail there.
    if (u >= 0xA0)
        return !c.isSpace();
    return u != '%' && isRegNameChar(c);
}

bool ShareLinkUri::isIpv6Address(QStringView text)
{
    if (text.isEmpty())
        return false;
    // The filter runs first because QHostAddress also takes forms with a zone, such as
    // "fe80::1%eth0".
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (!(u == ':' || u == '.' || (u < 0x80 && hexValue(char(u)) >= 0)))
            return false;
    }
    QHostAddress address;
    return address.setAddress(text.toString()) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool ShareLinkUri::isServerHost(QStringView host)
{
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        return isIpv6Address(host.sliced(1, host.size() - 2));
    // No host name character is a colon, so a colon leaves only IPv6 as a choice. An IPv4 address
    // has none and passes below as a name.
    if (host.contains(QLatin1Char(':')))
        return isIpv6Address(host);
    return !host.isEmpty() && std::all_of(host.begin(), host.end(), isHostNameChar);
}

QString ShareLinkUri::percentDecode(const QString &text, bool plusAsSpace)
{
    // Text with nothing to decode is returned as the same string, which shares its data instead of
    // building a new one.
    return hasEscapes(text, plusAsSpace) ? *decodePercent(text, plusAsSpace, false) : text;
}

QString ShareLinkUri::percentDecode(QStringView text, bool plusAsSpace)
{
    return *decodePercent(text, plusAsSpace, false);
}

void ShareLinkUri::percentDecodeInto(QString &out, QStringView text, bool plusAsSpace)
{
    if (hasEscapes(text, plusAsSpace)) {
        decodePercentInto(out, text, plusAsSpace, false);
    } else {
        out.resize(0);
        out.append(text);
    }
}

QString ShareLinkUri::percentDecodeStrict(const QString &text)
{
    if (!hasEscapes(text, false))
        return text;
    auto decoded = decodePercent(text, false, true);
    if (!decoded)
        fail("Invalid percent-encoded text");
    return *decoded;
}

ShareLinkUriParts ShareLinkUri::readParts(QStringView all)
{
    // One pass over the text; only the host is copied.
    ShareLinkUriParts uri;
    qsizetype pos = 0;
    const qsizetype n = all.size();
    const auto hasUpper = [](QStringView view) {
        for (QChar c : view)
            if (c.isUpper())
                return true;
        return false;
    };

    // Scheme: everything before the first ":" that comes before any "/", "?" or "#".
    qsizetype colon = -1;
    // In "a/b:c" the slash comes first, so there is no scheme, while "host:443" reads as scheme
    // "host" and path "443".
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = all[i].unicode();
        if (c == ':') {
            colon = i;
            break;
        }
        if (c == '/' || c == '?' || c == '#')
            break;
    }
    if (colon >= 0) {
        if (colon == 0 || !isSchemeStart(all[0]))
            fail("Invalid scheme");
        for (qsizetype i = 1; i < colon; ++i)
            if (!isSchemeChar(all[i]))
                fail("Invalid scheme");
        uri.scheme = all.first(colon);
        // A parsed scheme is written out in lower case, so a capital means the text would come out
        // changed.
        uri.normalised = !hasUpper(uri.scheme);
        pos = colon + 1;
    }

    if (pos + 1 < n && all[pos] == QLatin1Char('/') && all[pos + 1] == QLatin1Char('/')) {
        uri.hasAuthority = true;
        pos += 2;
        qsizetype end = pos;
        qsizetype at = -1; // the last "@", from the authority's start
        for (; end < n; ++end) {
            const char16_t c = all[end].unicode();
            if (c == '/' || c == '?' || c == '#')
                break;
            // A later "@" replaces an earlier one, so user info may hold a raw "@": "a@b@host"
            // splits into "a@b" and "host".
            if (c == '@')
                at = end - pos;
        }
        QStringView authority = all.sliced(pos, end - pos);
        pos = end;

        if (at >= 0) {
            uri.userInfo = authority.first(at);
            authority = authority.sliced(at + 1);
        }
        QStringView portText;
        if (authority.startsWith(QLatin1Char('['))) {
            const qsizetype close = authority.indexOf(QLatin1Char(']'));
            if (close < 0)
                fail("Invalid IPv6 host");
            // In "[::1]:443" `close` is 4, so the literal is the 3 characters from index 1.
            const QStringView literal = authority.sliced(1, close - 1);
            if (!isIpv6Address(literal))
                fail("Invalid IPv6 host");
            uri.hostIsIpv6 = true;
            QString lower = literal.toString().toLower();
            if (lower != literal) {
                uri.hostCopy = std::move(lower);
                uri.normalised = false;
            } else {
                uri.hostText = literal;
            }
            const QStringView rest = authority.sliced(close + 1);
            if (!rest.isEmpty()) {
                // Only a port may follow the bracket: "[::1]x" is refused, while "[::1]:" reads as
                // no port.
                if (!rest.startsWith(QLatin1Char(':')))
                    fail("Invalid authority");
                portText = rest.sliced(1);
            }
        } else {
            qsizetype portColon = -1;
            // The first colon ends the name. A further one lands in the port text, where
            // parsePort() refuses it, so "a:1:2" and an unbracketed "::1" both fail.
            for (qsizetype i = 0; i < authority.size() && portColon < 0; ++i)
                if (authority[i] == QLatin1Char(':'))
                    portColon = i;
            QStringView hostText = authority;
            if (portColon >= 0) {
                hostText = authority.first(portColon);
                portText = authority.sliced(portColon + 1);
            }
            bool escaped = false;
            bool upper = false;
            bool plain = true; // ASCII, written out again as it stands
            for (QChar c : hostText) {
                const char16_t u = c.unicode();
                escaped = escaped || u == '%';
                if (u != '%' && !isHostNameChar(c))
                    fail("Invalid host");
                upper = upper || (u >= 'A' && u <= 'Z');
                plain = plain && u < 0x80;
            }
            // toLower() changes more than what isUpper() finds (titlecase
            // letters, letter-like numerals and symbols): compare with it.
            if (escaped) {
                // The lenient decoder leaves a bad escape such as "%zz" in place, and its "%" then
                // fails the check below.
                uri.hostCopy = percentDecode(hostText, false).toLower();
                // An escape must not smuggle a delimiter or a control character into the name.
                for (QChar c : *uri.hostCopy)
                    if (!isHostNameChar(c))
                        fail("Invalid host");
            } else if (upper || !plain) {
                QString lower = hostText.toString().toLower();
                if (lower != hostText)
                    uri.hostCopy = std::move(lower);
                else
                    uri.hostText = hostText;
            } else {
                uri.hostText = hostText;
            }
            // A non-ASCII name counts as changed even in lower case, because encodeHost() writes
            // it with escapes.
            if (uri.hostCopy || !plain)
                uri.normalised = false;
        }
        // An empty `portText` stands for no colon as well as for a bare trailing one; the end of
        // the authority tells them apart below.
        uri.port = parsePort(portText);
        // An empty port or one with leading zeros is written out otherwise.
        if (portText.isEmpty() ? authority.endsWith(QLatin1Char(':'))
                               : portText.size() > 1 && portText.startsWith(QLatin1Char('0')))
            uri.normalised = false;
    }

    // The authority scan stopped at a delimiter or at the end, so the path starts at `pos` and may
    // be empty.
    qsizetype end = pos;
    while (end < n && all[end] != QLatin1Char('?') && all[end] != QLatin1Char('#'))
        ++end;
    uri.path = all.sliced(pos, end - pos);
    pos = end;
    if (pos < n && all[pos] == QLatin1Char('?')) {
        // The path ended at the first "?" or "#", so a "?" behind a "#" belongs to the fragment:
        // "p#a?b" has no query.
        end = all.indexOf(QLatin1Char('#'), pos);
        if (end < 0)
            end = n;
        // "p?" gives a query that is present but empty, "p" gives none; toString() needs the
        // difference to write the bare "?" again.
        uri.query = all.sliced(pos + 1, end - pos - 1);
        pos = end;
    }
    if (pos < n && all[pos] == QLatin1Char('#'))
        uri.fragment = all.sliced(pos + 1);
    return uri;
}

ShareLinkUri ShareLinkUri::parse(const QString &text)
{
    // The views in `parts` point into `text`, so each is copied into a string before the result
    // leaves.
    ShareLinkUriParts parts = readParts(text);
    ShareLinkUri uri;
    uri.scheme = parts.scheme.toString().toLower();
    uri.hasAuthority = parts.hasAuthority;
    if (parts.userInfo)
        uri.userInfo = parts.userInfo->toString();
    uri.host = parts.hostCopy ? std::move(*parts.hostCopy) : parts.hostText.toString();
    uri.hostIsIpv6 = parts.hostIsIpv6;
    uri.port = parts.port;
    uri.path = parts.path.toString();
    if (parts.query)
        uri.query = parts.query->toString();
    if (parts.fragment)
        uri.fragment = parts.fragment->toString();
    return uri;
}

std::optional<ShareLinkUri> ShareLinkUri::tryParse(const QString &text)
{
    // Only a FormatError becomes an empty result; other exceptions still reach the caller.
    try {
        return parse(text);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

QString ShareLinkUri::fragmentDecoded() const
{
    return fragment ? percentDecode(*fragment, false) : QString();
}

std::optional<QString> ShareLinkUri::queryParameter(const QString &name) const
{
    if (!query)
        return std::nullopt;
    // Splitting comes before decoding, so a "%26" stays inside its value instead of separating two
    // pairs.
    const QStringList pairs = query->split(QLatin1Char('&'));
    for (const QString &pair : pairs) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        const QString key = percentDecode(eq < 0 ? pair : pair.left(eq), true);
        // The first match wins here, while formValue() takes the last: for "a=1&a=2" this returns
        // "1" and formValue() "2".
        if (key == name)
            return eq < 0 ? QString() : percentDecode(pair.mid(eq + 1), true);
    }
    return std::nullopt;
}

std::optional<QString> FormQuery::value(QAnyStringView name) const
{
    // Repeated names all stay in `items`, so the search runs from the back.
    for (auto it = items.crbegin(); it != items.crend(); ++it)
        if (QAnyStringView::equal(it->first, name))
            return it->second;
    return std::nullopt;
}

FormQuery ShareLinkUri::formQuery() const
{
    FormQuery parameters;
    if (!query)
        return parameters;
    const QStringView text(*query);
    // One more than the number of "&" is the most pairs there can be; empty ones, as in "a&&b",
    // are skipped.
    parameters.items.reserve(text.count(QLatin1Char('&')) + 1);
    for (QStringView pair : text.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        parameters.items.emplace_back(percentDecode((eq < 0 ? pair : pair.left(eq)).toString(), true),
                                      eq < 0 ? QString() : percentDecode(pair.mid(eq + 1).toString(), true));
    }
    return parameters;
}

QString ShareLinkUri::toString() const
{
    // An IPv6 host goes out in brackets as stored; encodeHost() would escape its colons.
    const QString hostText = hostIsIpv6 ? QString() : encodeHost(host);
    QString out;
    // The extra 16 covers up to 9 delimiter characters and 5 port digits.
    out.reserve(scheme.size() + (userInfo ? userInfo->size() : 0) + host.size() + hostText.size() + path.size()
                + (query ? query->size() : 0) + (fragment ? fragment->size() : 0) + 16);
    if (!scheme.isEmpty())
        out.append(scheme).append(QLatin1Char(':'));
    if (hasAuthority) {
        out.append(QLatin1String("//"));
        if (userInfo)
            out.append(*userInfo).append(QLatin1Char('@'));
        if (hostIsIpv6)
            out.append(QLatin1Char('[')).append(host).append(QLatin1Char(']'));
        else
            out.append(hostText);
        if (port)
            out.append(QLatin1Char(':')).append(QString::number(*port));
    }
    // These parts are stored raw, so encoding them here would escape their "%" a second time.
    out.append(path);
    if (query)
        out.append(QLatin1Char('?')).append(*query);
    if (fragment)
        out.append(QLatin1Char('#')).append(*fragment);
    return out;
}

void ShareLinkUri::appendPercentEncoded(QString &out, QStringView text, QByteArrayView keep)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The ASCII bytes written as they are, as bits: the unreserved ones and `keep`.
    static constexpr std::array<quint64, 2> kUnreserved = [] {
        // Bytes 0 to 63 use the first word, 64 to 127 the second: "A" is 65, so word 1, bit 1.
        std::array<quint64, 2> bits{};
        for (uchar byte = 0; byte < 0x80; ++byte)
            if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
                || byte == '-' || byte == '.' || byte == '_' || byte == '~')
                bits[byte >> 6] |= quint64(1) << (byte & 63);
        return bits;
    }();
    // Two words rather than an array, so that they stay in registers.
    quint64 low = kUnreserved[0];
    quint64 high = kUnreserved[1];
    for (char c : keep) {
        const uchar byte = uchar(c);
        // NUL and bytes from 0x80 up are passed over in `keep`, so they are escaped whatever it
        // holds.
        if (byte != 0 && byte < 64)
            low |= quint64(1) << byte;
        else if (byte >= 64 && byte < 0x80)
            high |= quint64(1) << (byte - 64);
    }
    const auto kept = [low, high](uchar byte) {
        // The range is tested before each shift, as shifting a 64-bit word by 64 or more is
        // undefined.
        return byte < 64 ? (low >> byte) & 1 : byte < 0x80 && (high >> (byte - 64)) & 1;
    };
    // Sized first, then written in place.
    const auto encode = [&out, &kept](auto units) {
        // Counting first allows one exact resize: "a b" needs 1 + 3 + 1 = 5 units for "a%20b".
        qsizetype length = 0;
        for (auto unit : units)
            length += kept(uchar(unit)) ? 1 : 3;
        const qsizetype at = out.size();
        out.resize(at + length);
        // The pointer is taken after the resize, which may move the buffer. `units` is read after
        // it too, so the text must not be a view into `out`.
        char16_t *to = reinterpret_cast<char16_t *>(out.data()) + at;
        for (auto unit : units) {
            const uchar byte = uchar(unit);
            if (kept(byte)) {
                *to++ = byte;
            } else {
                *to++ = u'%';
                *to++ = char16_t(kHex[byte >> 4]);
                *to++ = char16_t(kHex[byte & 15]);
            }
        }
    };
    bool ascii = true;
    for (QChar c : text)
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    // ASCII units equal their UTF-8 bytes, so the cast to uchar loses nothing and the conversion
    // can be left out.
    if (ascii) {
        encode(std::span(text.utf16(), size_t(text.size())));
    } else {
        const QByteArray utf8 = text.toUtf8();
        encode(std::span(utf8.constData(), size_t(utf8.size())));
    }
}

std::optional<QString> ShareLinkUri::formValue(QAnyStringView name) const
{
    return query ? formValue(*query, name) : std::nullopt;
}

std::optional<QString> ShareLinkUri::formValue(QStringView query, QAnyStringView name)
{
    const std::optional<QStringView> raw = rawFormValue(query, name);
    return raw ? std::optional<QString>(percentDecode(*raw, true)) : std::nullopt;
}

std::optional<QStringView> ShareLinkUri::rawFormValue(QStringView text, QAnyStringView name)
{
    std::optional<QStringView> found;
    rawFormValues(text, std::span(&name, 1), std::span(&found, 1));
    return found;
}

void ShareLinkUri::rawFormValues(QStringView text, std::span<const QAnyStringView> names,
                                 std::span<std::optional<QStringView>> found)
{
    Q_ASSERT(found.size() >= names.size());
    // Clearing first makes a name that is not found read as nothing, even when the caller reuses
    // the span.
    for (std::optional<QStringView> &value : found)
        value.reset();
    // Every parameter in turn; a later one with a name replaces an earlier one.
    const qsizetype n = text.size();
    // `start` may equal n, for an empty text or after a trailing "&". That round sees an empty
    // pair, and `start` then becomes n + 1, which ends the loop.
    for (qsizetype start = 0; start <= n;) {
        qsizetype eq = -1;
        bool escaped = false;
        qsizetype end = start;
        for (; end < n; ++end) {
            const char16_t c = text[end].unicode();
            if (c == '&')
                break;
            // Once the first "=" is seen, any further "=", "%" or "+" belongs to the value, which
            // stays raw.
            if (eq < 0) {
                if (c == '=')
                    eq = end;
                else if (c == '%' || c == '+')
                    escaped = true;
            }
        }
        const QStringView pair = text.sliced(start, end - start);
        const QStringView key = eq < 0 ? pair : pair.first(eq - start);
        start = end + 1;
        if (pair.isEmpty())
            continue;
        // Only a name with "%" or "+" pays for a new string; "my+key" is compared as "my key".
        const QString decodedKey = escaped ? percentDecode(key, true) : QString();
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool matches = escaped ? QAnyStringView::equal(decodedKey, names[i])
                                         : key.size() == names[i].size() && QAnyStringView::equal(key, names[i]);
            // The + 1 steps over the "=". For "a=1&a=2&b" with the names "a" and "b" the results
            // are "2" and an empty view.
            if (matches)
                found[i] = eq < 0 ? QStringView() : pair.sliced(key.size() + 1);
        }
    }
}
