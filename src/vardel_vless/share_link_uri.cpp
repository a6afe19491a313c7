#include "vardel_vless/share_link_uri.h"

#include "vardel_vless/format_error.h"

#include <QByteArray>
#include <QHostAddress>

namespace {
bool isSchemeStart(QChar c) { return c.isLetter() && c.unicode() < 0x80; }
bool isSchemeChar(QChar c)
{
    const ushort u = c.unicode();
    return u < 0x80 && (c.isLetterOrNumber() || u == '+' || u == '-' || u == '.');
}

// Unreserved characters, sub-delimiters and "%" of a registered name.
bool isRegNameChar(QChar c)
{
    const ushort u = c.unicode();
    if (u >= 0x80)
        return false;
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
        return true;
    return QByteArrayView("-._~!$&'()*+,;=%").contains(char(u));
}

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

std::optional<int> parsePort(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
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

QString encodeHost(const QString &host)
{
    QString out;
    const QByteArray utf8 = host.toUtf8();
    for (char ch : utf8) {
        const QChar c = QLatin1Char(ch);
        if (ch != '%' && isRegNameChar(c))
            out += c;
        else
            out += QStringLiteral("%%1").arg(uchar(ch), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}
} // namespace

namespace {
// Nothing when strict and the text holds a bad escape or bytes that are no UTF-8.
std::optional<QString> decodePercent(const QString &text, bool plusAsSpace, bool strict)
{
    if (!text.contains(QLatin1Char('%')) && !(plusAsSpace && text.contains(QLatin1Char('+'))))
        return text;
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%') {
            const int hi = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
            if (strict)
                return std::nullopt;
        }
        out += (plusAsSpace && c == '+') ? ' ' : c;
    }
    if (strict && !out.isValidUtf8())
        return std::nullopt;
    return QString::fromUtf8(out);
}
} // namespace

bool ShareLinkUri::isHostNameChar(QChar c)
{
    return c.unicode() >= 0x21 && c.unicode() != 0x7F && !c.isSpace() && !QStringView(u"%/\\:@[]?#<>\"").contains(c);
}

QString ShareLinkUri::percentDecode(const QString &text, bool plusAsSpace)
{
    return *decodePercent(text, plusAsSpace, false);
}

QString ShareLinkUri::percentDecodeStrict(const QString &text)
{
    auto decoded = decodePercent(text, false, true);
    if (!decoded)
        fail("Invalid percent-encoded text");
    return *decoded;
}

ShareLinkUri ShareLinkUri::parse(const QString &text)
{
    ShareLinkUri uri;
    qsizetype pos = 0;
    const qsizetype n = text.size();

    // Scheme: everything before the first ":" that comes before any "/", "?" or "#".
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        bool beforeDelimiter = true;
        for (qsizetype i = 0; i < colon; ++i) {
            const QChar c = text[i];
            if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
                beforeDelimiter = false;
                break;
            }
        }
        if (beforeDelimiter) {
            if (colon == 0 || !isSchemeStart(text[0]))
                fail("Invalid scheme");
            for (qsizetype i = 1; i < colon; ++i)
                if (!isSchemeChar(text[i]))
                    fail("Invalid scheme");
            uri.scheme = text.left(colon).toLower();
            pos = colon + 1;
        }
    }

    if (text.mid(pos, 2) == QLatin1String("//")) {
        uri.hasAuthority = true;
        pos += 2;
        qsizetype end = pos;
        while (end < n && text[end] != QLatin1Char('/') && text[end] != QLatin1Char('?')
               && text[end] != QLatin1Char('#'))
            ++end;
        QString authority = text.mid(pos, end - pos);
        pos = end;

        const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
        if (at >= 0) {
            uri.userInfo = authority.left(at);
            authority = authority.mid(at + 1);
        }
        QString portText;
        if (authority.startsWith(QLatin1Char('['))) {
            const qsizetype close = authority.indexOf(QLatin1Char(']'));
            if (close < 0)
                fail("Invalid IPv6 host");
            const QString literal = authority.mid(1, close - 1);
            QHostAddress address;
            if (!address.setAddress(literal) || address.protocol() != QAbstractSocket::IPv6Protocol)
                fail("Invalid IPv6 host");
            uri.host = literal.toLower();
            uri.hostIsIpv6 = true;
            const QString rest = authority.mid(close + 1);
            if (!rest.isEmpty()) {
                if (!rest.startsWith(QLatin1Char(':')))
                    fail("Invalid authority");
                portText = rest.mid(1);
            }
        } else {
            const qsizetype portColon = authority.indexOf(QLatin1Char(':'));
            QString hostText = authority;
            if (portColon >= 0) {
                hostText = authority.left(portColon);
                portText = authority.mid(portColon + 1);
            }
            for (QChar c : hostText)
                if (!isRegNameChar(c) && !(c.unicode() >= 0xA0 && !c.isSpace()))
                    fail("Invalid host");
            uri.host = percentDecode(hostText, false).toLower();
            // An escape must not smuggle a delimiter or a control character into the name.
            for (QChar c : uri.host)
                if (!isHostNameChar(c))
                    fail("Invalid host");
        }
        uri.port = parsePort(portText);
    }

    qsizetype end = pos;
    while (end < n && text[end] != QLatin1Char('?') && text[end] != QLatin1Char('#'))
        ++end;
    uri.path = text.mid(pos, end - pos);
    pos = end;
    if (pos < n && text[pos] == QLatin1Char('?')) {
        end = text.indexOf(QLatin1Char('#'), pos);
        if (end < 0)
            end = n;
        uri.query = text.mid(pos + 1, end - pos - 1);
        pos = end;
    }
    if (pos < n && text[pos] == QLatin1Char('#'))
        uri.fragment = text.mid(pos + 1);
    return uri;
}

std::optional<ShareLinkUri> ShareLinkUri::tryParse(const QString &text)
{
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
    const QStringList pairs = query->split(QLatin1Char('&'));
    for (const QString &pair : pairs) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        const QString key = percentDecode(eq < 0 ? pair : pair.left(eq), true);
        if (key == name)
            return eq < 0 ? QString() : percentDecode(pair.mid(eq + 1), true);
    }
    return std::nullopt;
}

std::optional<QString> FormQuery::value(QAnyStringView name) const
{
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
    QString out;
    if (!scheme.isEmpty())
        out += scheme + QLatin1Char(':');
    if (hasAuthority) {
        out += QLatin1String("//");
        if (userInfo)
            out += *userInfo + QLatin1Char('@');
        out += hostIsIpv6 ? QLatin1Char('[') + host + QLatin1Char(']') : encodeHost(host);
        if (port)
            out += QLatin1Char(':') + QString::number(*port);
    }
    out += path;
    if (query)
        out += QLatin1Char('?') + *query;
    if (fragment)
        out += QLatin1Char('#') + *fragment;
    return out;
}
