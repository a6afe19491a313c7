/*
 * Turns subscription text into a list of configuration entries. parseMany tries JSON, share lines,
 * the Base64-decoded text and Clash YAML in turn, and the first form that yields an entry wins.
 * Clash proxies and sing-box outbounds are mapped by type: some become share links that go through
 * VardelVless::parseFromURL, others become complete Xray documents handed to the caller's factory.
 * The text readers treat absent, null and empty values alike, so the mapping code can chain
 * fallback keys, and fields needed for a connection are checked before an entry is built.
 */
#include "vardel_vless/url/subscription.h"
#include "vardel_vless/url/subscription_yaml.h"

#include "vardel_vless/base64_text.h"
#include "vardel_vless/format_error.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QRegularExpression>
#include <algorithm>
#include <charconv>

using vless_json::str;

namespace {

// Provides one shared null to which references can be bound. Being a function-local static, it is
// built on first use and stays valid after the call, which a temporary would not.
const Json &subscriptionNull()
{
    static const Json null;
    return null;
}

// Lets lookups be nested without a null check at each level: an absent map becomes JSON null, and
// the readers answer "nothing" for a value that is not an object.
const Json &subscriptionOrNull(const Json *value) { return value ? *value : subscriptionNull(); }

// Percent-encodes UTF-8 bytes except letters, digits and `kept`; a blank
// becomes `blank` when given.
QString subscriptionPercentEncode(const QString &text, const char *kept, const char *blank)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    // The worst case is three output bytes for one input byte, as in "%2F".
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        // The cast matters: bytes above 127 may be negative as plain char, which would break the
        // range tests and the index into the hex table.
        const auto u = static_cast<unsigned char>(c);
        // The zero test stands before strchr because strchr also finds the terminating zero of
        // `kept`, which would let a NUL byte through unescaped.
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || (u && std::strchr(kept, c))) {
            out.append(c);
        } else if (c == ' ' && blank) {
            out.append(blank);
        } else {
            out.append('%');
            // High half first: the byte 0x2F gives '2' and then 'F'.
            out.append(hex[u >> 4]);
            out.append(hex[u & 15]);
        }
    }
    return QString::fromLatin1(out);
}

// Keeps the same marks as JavaScript's encodeURIComponent, and a blank becomes %20. Used for the
// user info and the fragment of a link.
QString subscriptionUriComponent(const QString &text) { return subscriptionPercentEncode(text, "-_.!~*'()", nullptr); }
// Form style for query keys and values: a blank becomes '+', and a literal '+' becomes %2B, so the
// two stay distinct.
QString subscriptionFormEncode(const QString &text) { return subscriptionPercentEncode(text, "*-._", "+"); }

// An IPv6 address needs brackets inside a link or an endpoint.
QString subscriptionHostForLink(const QString &host)
{
    // The whole && test is the condition: "::1" becomes "[::1]", while a host without a colon or
    // one that already has brackets comes back unchanged.
    return host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                                                  : host;
}

// Uses the standard alphabet with padding, so '+', '/' and '=' may occur in the result.
// _uriWithUserInfo escapes them when the text serves as user info.
QString subscriptionBase64(const QString &text) { return QString::fromLatin1(text.toUtf8().toBase64()); }

// The ok flag separates a real 0 from text that is not a whole number or does not fit 64 bits,
// since toLongLong returns 0 for those as well.
std::optional<qint64> subscriptionDecimal(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Parts are neither trimmed nor filtered: "h2,http/1.1" gives two items, and "h2,,http/1.1" gives
// three with an empty one in the middle.
Json subscriptionSplitAlpn(const QString &alpn)
{
    Json list = Json::array();
    for (const QString &part : alpn.split(QLatin1Char(',')))
        list.push_back(str(part));
    return list;
}

} // namespace

// ---- parseMany and the forms ----

VlessSubscriptionParser::Entries VlessSubscriptionParser::parseMany(const QString &text,
                                                                    const RawConfigFactory &factory)
{
    // UTF-8 never needs fewer bytes than there are UTF-16 units, and at most three for each unit.
    // The two cheap size tests therefore settle very long and short texts, and the conversion runs
    // only for lengths between a third of the limit and the limit.
    if (text.size() > maxBytes || (text.size() * 3 > maxBytes && text.toUtf8().size() > maxBytes))
        throw VlessArgumentError(QStringLiteral("subscription is too large"));
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        throw VlessArgumentError(QStringLiteral("subscription is empty"));

    // An empty list means "not this form" and lets the next one try, so the order of these
    // attempts decides how ambiguous text is read. Exceptions from the factory are not caught here
    // and end the whole call.
    if (Entries entries = _parseJson(trimmed, factory); !entries.empty())
        return entries;
    // An exception from a recognised link leaves parseMany at once; the Base64 and YAML attempts
    // are not reached then.
    if (Entries entries = _parseShareLines(trimmed); !entries.empty())
        return entries;
    // Only one layer is decoded: the result goes through the other three forms but is not itself
    // tried as Base64 again.
    if (const auto decoded = _decodeBase64Subscription(trimmed)) {
        const QString decodedTrimmed = decoded->trimmed();
        // Skips a second run of the same parsers when decoding changed nothing.
        if (decodedTrimmed != trimmed) {
            if (Entries entries = _parseJson(decodedTrimmed, factory); !entries.empty())
                return entries;
            // The share-line reader trims each line itself, so the untrimmed decoded text serves
            // as well here.
            if (Entries entries = _parseShareLines(*decoded); !entries.empty())
                return entries;
            if (Entries entries = _parseClashYaml(*decoded, factory); !entries.empty())
                return entries;
        }
    }
    // Ordinary text can also be valid YAML, but only an object with a "proxies" array yields
    // entries, so other text still ends at the error below.
    if (Entries entries = _parseClashYaml(trimmed, factory); !entries.empty())
        return entries;
    // Also reached for a well-formed document in which each entry was skipped, for instance
    // because its type has no mapping.
    throw VlessArgumentError(QStringLiteral("subscription is invalid or unsupported"));
}

// Accepts one Xray document, one sing-box document, or an array that may mix Xray documents with
// single sing-box outbounds. Text that does not decode and other JSON shapes give an empty list,
// so that parseMany moves on.
VlessSubscriptionParser::Entries VlessSubscriptionParser::_parseJson(const QString &text,
                                                                     const RawConfigFactory &factory)
{
    Entries entries;
    const std::optional<Json> decoded = _tryJsonDecode(text);
    if (!decoded)
        return entries;
    if (decoded->is_object()) {
        // Xray is tested first, so a document whose outbounds carry both "protocol" and "type" is
        // passed on whole as Xray and is not taken apart.
        if (_isXrayConfig(*decoded))
            entries.push_back(factory(vless_json::compact(*decoded)));
        else if (_isSingBoxConfig(*decoded))
            return _parseSingBoxJson(*decoded, factory);
    } else if (decoded->is_array()) {
        // Elements that match neither shape are skipped without failing the rest. An Xray document
        // counts as one entry, however many outbounds it holds.
        for (const Json &item : *decoded) {
            if (!item.is_object())
                continue;
            if (_isXrayConfig(item)) {
                entries.push_back(factory(vless_json::compact(item)));
            } else if (_isSingBoxOutbound(item)) {
                if (Entry entry = _entryFromSingBoxOutbound(item, factory))
                    entries.push_back(std::move(entry));
            }
        }
    }
    return entries;
}

// Tries the link mapping first and the document mapping second. The two cover different types, so
// an outbound of a link type with a missing field falls through both and gives null, which the
// callers skip.
VlessSubscriptionParser::Entry VlessSubscriptionParser::_entryFromSingBoxOutbound(const Json &outbound,
                                                                                  const RawConfigFactory &factory)
{
    if (const auto link = _linkFromSingBoxOutbound(outbound))
        return _entryFromLink(*link);
    if (const auto document = _xrayConfigFromSingBoxOutbound(outbound))
        return factory(vless_json::compact(*document));
    return nullptr;
}

// Turns the four listed error types into null, so that one bad entry in a JSON or YAML document
// does not lose the others. Other exception types still reach the caller.
VlessSubscriptionParser::Entry VlessSubscriptionParser::_entryFromLink(const QString &link)
{
    try {
        return VardelVless::parseFromURL(link);
    } catch (const VlessArgumentError &) {
    } catch (const VlessStateError &) {
    } catch (const VlessTypeError &) {
    } catch (const FormatError &) {
    }
    return nullptr;
}

// One outbound with a string "protocol" is enough to accept the document; the remaining outbounds
// are not checked.
bool VlessSubscriptionParser::_isXrayConfig(const Json &document)
{
    const auto it = document.find("outbounds");
    // The end test must come first, because dereferencing an end iterator is undefined.
    if (it == document.end() || !it->is_array())
        return false;
    for (const Json &item : *it)
        if (item.is_object() && item.contains("protocol") && item["protocol"].is_string())
            return true;
    return false;
}

// The same scan as _isXrayConfig, with a string "type" as the marker in place of "protocol".
bool VlessSubscriptionParser::_isSingBoxConfig(const Json &document)
{
    const auto it = document.find("outbounds");
    if (it == document.end() || !it->is_array())
        return false;
    for (const Json &item : *it)
        if (_isSingBoxOutbound(item))
            return true;
    return false;
}

// Looks only at the shape. Whether the type can be mapped is decided later by
// _entryFromSingBoxOutbound, which gives null for a type such as "direct".
bool VlessSubscriptionParser::_isSingBoxOutbound(const Json &item)
{
    return item.is_object() && item.contains("type") && item["type"].is_string();
}

std::optional<Json> VlessSubscriptionParser::_tryJsonDecode(const QString &text)
{
    return vless_json::decode(text.toUtf8());
}

// Keeps the order of the document and leaves out outbounds that have no mapping, such as "direct"
// or "selector".
VlessSubscriptionParser::Entries VlessSubscriptionParser::_parseSingBoxJson(const Json &document,
                                                                            const RawConfigFactory &factory)
{
    Entries entries;
    // Relies on _isSingBoxConfig having confirmed that the key exists and holds an array;
    // operator[] on a const object has no fallback for a missing key.
    for (const Json &item : document["outbounds"]) {
        // Detection asks for just one matching outbound, so the other elements may still be of any
        // JSON type.
        if (!item.is_object())
            continue;
        if (Entry entry = _entryFromSingBoxOutbound(item, factory))
            entries.push_back(std::move(entry));
    }
    return entries;
}

// Collects one link from each line. Blank lines, '#' comments and unknown schemes are skipped, but
// exceptions from parseFromURL are not caught, unlike in _entryFromLink.
VlessSubscriptionParser::Entries VlessSubscriptionParser::_parseShareLines(const QString &text)
{
    static const QLatin1String schemes[] = {QLatin1String("vmess"), QLatin1String("vless"),     QLatin1String("trojan"),
                                            QLatin1String("ss"),    QLatin1String("socks"),     QLatin1String("hysteria2"),
                                            QLatin1String("hy2")};
    Entries entries;
    qsizetype start = 0;
    const qsizetype size = text.size();
    while (start < size) {
        qsizetype end = start;
        // Either CR or LF ends a line. A CRLF pair therefore produces an extra empty line, which
        // the test below drops.
        while (end < size && text[end] != QLatin1Char('\n') && text[end] != QLatin1Char('\r'))
            ++end;
        // The view points into `text` without copying; a copy is made only for lines that are
        // handed to the URL parser.
        const QStringView line = QStringView(text).mid(start, end - start).trimmed();
        // Steps past the terminator. On the last line this may give size + 1, which still ends the
        // loop.
        start = end + 1;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype separator = line.indexOf(QLatin1String("://"));
        // With no separator the whole line stands for the scheme, and ordinary text then fails the
        // length test or the lookup.
        const QStringView scheme = separator < 0 ? line : line.left(separator);
        // Lower-casing never shortens text: a longer scheme is none of ours.
        if (scheme.size() > QLatin1String("hysteria2").size())
            continue;
        const QString lower = scheme.toString().toLower();
        if (std::find(std::begin(schemes), std::end(schemes), lower) != std::end(schemes))
            entries.push_back(VardelVless::parseFromURL(line.toString()));
    }
    return entries;
}

// Drops whitespace, so Base64 wrapped over several lines is decoded as one block. The first other
// character outside the alphabet rejects the text, which stops plain links and YAML, with their
// colons, before any decoding.
std::optional<QString> VlessSubscriptionParser::_decodeBase64Subscription(const QString &text)
{
    QString compact;
    compact.reserve(text.size());
    for (const QChar c : text) {
        if (c.isSpace())
            continue;
        if (!base64_text::inAlphabet(c.unicode()))
            return std::nullopt;
        compact.append(c);
    }
    return base64_text::decodeUtf8(compact);
}

// Reads only the top-level "proxies" array, in order. Proxies with an unmapped type or a missing
// required field are left out without an error.
VlessSubscriptionParser::Entries VlessSubscriptionParser::_parseClashYaml(const QString &text,
                                                                          const RawConfigFactory &factory)
{
    Entries entries;
    const std::optional<Json> document = _tryLoadYaml(text);
    if (!document || !document->is_object())
        return entries;
    const auto proxies = document->find("proxies");
    if (proxies == document->end() || !proxies->is_array())
        return entries;
    for (const Json &proxy : *proxies) {
        if (!proxy.is_object())
            continue;
        // Once a link could be built, the document mapping is no longer tried, so a link that
        // fails to parse drops the proxy.
        if (const auto link = _linkFromClashProxy(proxy)) {
            if (Entry entry = _entryFromLink(*link))
                entries.push_back(std::move(entry));
        } else if (const auto config = _xrayConfigFromClashProxy(proxy))
            entries.push_back(factory(vless_json::compact(*config)));
    }
    return entries;
}

std::optional<Json> VlessSubscriptionParser::_tryLoadYaml(const QString &text)
{
    return subscription_yaml::load(text.toUtf8());
}

// ---- readers ----

std::optional<QString> VlessSubscriptionParser::_string(const Json &map, const char *key)
{
    // A missing map, a missing key, null and empty text all give nothing. The value_or() defaults
    // and the fallback chains depend on these cases being the same.
    if (!map.is_object())
        return std::nullopt;
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return std::nullopt;
    // Not limited to JSON strings: other values are taken in their text form, so a password
    // written as a bare number can still be read.
    QString text = vless_json::textForm(*it);
    return text.isEmpty() ? std::nullopt : std::optional<QString>(std::move(text));
}

// Takes JSON integers directly and other values through their text, so 443 and "443" both work,
// while "abc" or an empty string gives nothing. The range is not checked here; ports are checked
// in _usableServer.
std::optional<qint64> VlessSubscriptionParser::_int(const Json &map, const char *key)
{
    if (!map.is_object())
        return std::nullopt;
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    return subscriptionDecimal(vless_json::textForm(*it));
}

// A three-way result: callers compare it with == true or == false, and an absent value matches
// neither.
std::optional<bool> VlessSubscriptionParser::_bool(const Json &map, const char *key)
{
    if (!map.is_object())
        return std::nullopt;
    const auto it = map.find(key);
    if (it == map.end())
        return std::nullopt;
    if (it->is_boolean())
        return it->get<bool>();
    // A string is true only when it spells "true" in any letter case. Other strings, "yes" and "1"
    // included, give false and not "absent".
    if (it->is_string())
        return vless_json::qstr(*it).toLower() == QLatin1String("true");
    // Null, numbers, arrays and objects count as absent, so the caller's default applies.
    return std::nullopt;
}

// Returns a pointer into `map`, so the document must stay alive and unchanged while it is used. A
// value that is not an object counts as absent.
const Json *VlessSubscriptionParser::_map(const Json &map, const char *key)
{
    if (!map.is_object())
        return nullptr;
    const auto it = map.find(key);
    return it != map.end() && it->is_object() ? &*it : nullptr;
}

// Reuses the conversion of VardelVlessURL. The callers here take a null result to mean that there
// are no headers.
Json VlessSubscriptionParser::_stringMap(const Json &value) { return VardelVlessURL::_stringMap(value); }

// The order of the keys is their priority. An empty value does not stop the search: with "sni"
// empty and "servername" set to "a", the keys {"sni", "servername"} give "a".
std::optional<QString> VlessSubscriptionParser::_firstString(const Json &map, std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
        if (auto text = _string(map, key))
            return text;
    return std::nullopt;
}

// The same rule for numbers: a value that cannot be read as a whole number passes the turn to the
// next key.
std::optional<qint64> VlessSubscriptionParser::_firstInt(const Json &map, std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
        if (auto number = _int(map, key))
            return number;
    return std::nullopt;
}

// Flattens a list to comma-separated text: ["h2", "http/1.1"] becomes "h2,http/1.1", and a single
// value gives its own text. An empty list, an empty string and null give nothing.
std::optional<QString> VlessSubscriptionParser::_stringOrList(const Json &value)
{
    if (value.is_array()) {
        QStringList parts;
        for (const Json &item : value)
            parts.append(vless_json::textForm(item));
        QString joined = parts.join(QLatin1Char(','));
        return joined.isEmpty() ? std::nullopt : std::optional<QString>(std::move(joined));
    }
    if (value.is_null())
        return std::nullopt;
    QString text = vless_json::textForm(value);
    return text.isEmpty() ? std::nullopt : std::optional<QString>(std::move(text));
}

// An array keeps the text of its items apart from empty ones, while a string is split at commas
// and each part trimmed, so "a, b," gives "a" and "b". Other types, and lists with nothing left,
// give no value, which lets callers fall back to another key.
std::optional<QStringList> VlessSubscriptionParser::_listOfStrings(const Json &value)
{
    QStringList items;
    if (value.is_array()) {
        for (const Json &item : value) {
            const QString text = vless_json::textForm(item);
            if (!text.isEmpty())
                items.append(text);
        }
    } else if (value.is_string()) {
        const QString text = vless_json::qstr(value).trimmed();
        for (const QString &part : text.split(QLatin1Char(','))) {
            const QString trimmedPart = part.trimmed();
            if (!trimmedPart.isEmpty())
                items.append(trimmedPart);
        }
    }
    return items.isEmpty() ? std::nullopt : std::optional<QStringList>(std::move(items));
}

// Keeps keys unique: a repeated key gets the new value in its old position. An empty value is
// ignored and does not clear one that is already there.
void VlessSubscriptionParser::_addIfPresent(QueryMap &query, const QString &key, const std::optional<QString> &value)
{
    if (!value || value->isEmpty())
        return;
    for (auto &pair : query) {
        if (pair.first == key) {
            pair.second = *value;
            return;
        }
    }
    query.append({key, *value});
}

// The presence tests come first, so the dereferences after them are valid. Callers in turn use
// *server and *port only after this has returned true.
bool VlessSubscriptionParser::_usableServer(const std::optional<QString> &server, std::optional<qint64> port)
{
    return server && port && ShareLinkUri::isServerHost(*server) && VardelVlessURL::isServerPort(*port);
}

// ---- entries as share links ----

std::optional<QString> VlessSubscriptionParser::_linkFromClashProxy(const Json &proxy)
{
    // An empty result has two causes: the type has no link form, or a required field is missing.
    // _parseClashYaml goes on to the document mapping in both cases, and that covers other types
    // only.
    const QString type = _string(proxy, "type").value_or(QString()).toLower();
    if (type == QLatin1String("vless"))
        return _vlessFromClash(proxy);
    if (type == QLatin1String("vmess"))
        return _vmessFromClash(proxy);
    if (type == QLatin1String("trojan"))
        return _trojanFromClash(proxy);
    if (type == QLatin1String("ss") || type == QLatin1String("shadowsocks"))
        return _shadowsocksFromMap(proxy);
    if (type == QLatin1String("socks") || type == QLatin1String("socks5"))
        return _socksFromMap(proxy);
    return std::nullopt;
}

// Takes only the sing-box type names, without the "ss" and "socks5" aliases of the Clash side.
// Shadowsocks and socks share their readers with Clash, because those look up the key names of
// both formats.
std::optional<QString> VlessSubscriptionParser::_linkFromSingBoxOutbound(const Json &outbound)
{
    const QString type = _string(outbound, "type").value_or(QString()).toLower();
    if (type == QLatin1String("vless"))
        return _vlessFromSingBox(outbound);
    if (type == QLatin1String("vmess"))
        return _vmessFromSingBox(outbound);
    if (type == QLatin1String("trojan"))
        return _trojanFromSingBox(outbound);
    if (type == QLatin1String("shadowsocks"))
        return _shadowsocksFromMap(outbound);
    if (type == QLatin1String("socks"))
        return _socksFromMap(outbound);
    return std::nullopt;
}

QString VlessSubscriptionParser::_uriWithUserInfo(const QString &name, const QString &host, qint64 port,
                                                  const QueryMap &query, const QString &scheme,
                                                  const QString &userInfo)
{
    QString link = scheme + QLatin1String("://");
    if (!userInfo.isEmpty())
        link += subscriptionUriComponent(userInfo) + QLatin1Char('@');
    link += subscriptionHostForLink(host) + QLatin1Char(':') + QString::number(port);
    QStringList pairs;
    // Pairs with an empty value are left out, and without any pair the '?' is omitted too.
    for (const auto &[key, value] : query)
        if (!value.isEmpty())
            pairs.append(subscriptionFormEncode(key) + QLatin1Char('=') + subscriptionFormEncode(value));
    if (!pairs.isEmpty())
        link += QLatin1Char('?') + pairs.join(QLatin1Char('&'));
    return link + QLatin1Char('#') + subscriptionUriComponent(name);
}

// Needs a server, a port in range and a uuid. The other fields are optional and go into the query
// of the link, where missing ones are simply not written.
std::optional<QString> VlessSubscriptionParser::_vlessFromClash(const Json &proxy)
{
    const auto server = _string(proxy, "server");
    const auto port = _int(proxy, "port");
    const auto uuid = _string(proxy, "uuid");
    if (!_usableServer(server, port) || !uuid)
        return std::nullopt;
    const QString network = _string(proxy, "network").value_or(QStringLiteral("tcp"));
    // Both spellings of the key are accepted; the hyphenated one wins when both hold objects.
    const Json *reality = _map(proxy, "reality-opts");
    if (!reality)
        reality = _map(proxy, "reality_opts");
    QString security;
    // A reality map outranks the tls flag, as a proxy may carry both. Without a true tls flag, an
    // explicit "security" text is used, and "none" if there is not one either.
    if (reality)
        security = QStringLiteral("reality");
    else if (_bool(proxy, "tls") == true)
        security = QStringLiteral("tls");
    else
        security = _string(proxy, "security").value_or(QStringLiteral("none"));

    QueryMap query;
    _addIfPresent(query, QStringLiteral("type"), network);
    _addIfPresent(query, QStringLiteral("security"), security);
    _addIfPresent(query, QStringLiteral("flow"), _string(proxy, "flow"));
    _addIfPresent(query, QStringLiteral("encryption"), _string(proxy, "encryption"));
    _addIfPresent(query, QStringLiteral("sni"), _firstString(proxy, {"servername", "sni"}));
    _addIfPresent(query, QStringLiteral("fp"), _string(proxy, "client-fingerprint"));
    // Without a reality map this is the shared null, so the three lookups that use it add nothing.
    const Json &realityOptions = subscriptionOrNull(reality);
    _addIfPresent(query, QStringLiteral("pbk"), _firstString(realityOptions, {"public-key", "public_key"}));
    _addIfPresent(query, QStringLiteral("sid"), _firstString(realityOptions, {"short-id", "short_id"}));
    _addIfPresent(query, QStringLiteral("spx"), _firstString(realityOptions, {"spider-x", "spider_x"}));
    _addTransportOptions(query, network, proxy);
    return _uriWithUserInfo(_string(proxy, "name").value_or(*server), *server, *port, query, QStringLiteral("vless"),
                            *uuid);
}

// Differs from the Clash form in layout: the port is "server_port", the name is "tag", the TLS
// values sit in a nested "tls" object, and the reality values sit one level deeper.
std::optional<QString> VlessSubscriptionParser::_vlessFromSingBox(const Json &outbound)
{
    const auto server = _string(outbound, "server");
    const auto port = _int(outbound, "server_port");
    const auto uuid = _string(outbound, "uuid");
    if (!_usableServer(server, port) || !uuid)
        return std::nullopt;
    const Json &tls = subscriptionOrNull(_map(outbound, "tls"));
    const Json *reality = _map(tls, "reality");
    QString security = QStringLiteral("none");
    // Reality needs its own "enabled" flag here, whereas in the Clash form the presence of its map
    // is enough. If it is not enabled, the flag of the tls object decides.
    if (reality && _bool(*reality, "enabled") == true)
        security = QStringLiteral("reality");
    else if (_bool(tls, "enabled") == true)
        security = QStringLiteral("tls");

    QueryMap query;
    _addIfPresent(query, QStringLiteral("type"), _singBoxTransportType(outbound));
    _addIfPresent(query, QStringLiteral("security"), security);
    _addIfPresent(query, QStringLiteral("flow"), _string(outbound, "flow"));
    _addIfPresent(query, QStringLiteral("encryption"), _string(outbound, "encryption"));
    _addIfPresent(query, QStringLiteral("sni"), _string(tls, "server_name"));
    // value() throws when called on JSON null, so the object test is needed for an outbound
    // without a tls map.
    _addIfPresent(query, QStringLiteral("alpn"), _stringOrList(tls.is_object() ? tls.value("alpn", Json()) : Json()));
    _addIfPresent(query, QStringLiteral("fp"), _string(subscriptionOrNull(_map(tls, "utls")), "fingerprint"));
    if (reality) {
        _addIfPresent(query, QStringLiteral("pbk"), _string(*reality, "public_key"));
        _addIfPresent(query, QStringLiteral("sid"), _string(*reality, "short_id"));
    }
    _addSingBoxTransportOptions(query, outbound);
    return _uriWithUserInfo(_string(outbound, "tag").value_or(*server), *server, *port, query,
                            QStringLiteral("vless"), *uuid);
}

// Builds a link that holds Base64 of a JSON object instead of a URI with a query. Optional fields
// that are absent get a default such as "auto" or an empty string, so the set of keys is the same
// for each proxy.
std::optional<QString> VlessSubscriptionParser::_vmessFromClash(const Json &proxy)
{
    const auto server = _string(proxy, "server");
    const auto port = _int(proxy, "port");
    const auto uuid = _string(proxy, "uuid");
    if (!_usableServer(server, port) || !uuid)
        return std::nullopt;
    // Also decides from which option map the host and path below are read.
    const QString network = _string(proxy, "network").value_or(QStringLiteral("tcp"));
    // A brace list made up only of pairs that start with a string becomes a JSON object. Port and
    // "aid" are written as text, not as numbers.
    const Json body = {
        {"v", "2"},
        {"ps", str(_string(proxy, "name").value_or(*server))},
        {"add", str(*server)},
        {"port", str(QString::number(*port))},
        {"id", str(*uuid)},
        {"aid", str(_firstString(proxy, {"alterId", "alter-id"}).value_or(QStringLiteral("0")))},
        {"scy", str(_string(proxy, "cipher").value_or(QStringLiteral("auto")))},
        {"net", str(network)},
        {"type", str(_string(proxy, "headerType").value_or(QStringLiteral("none")))},
        {"host", str(_transportHost(network, proxy).value_or(QString()))},
        {"path", str(_transportPath(network, proxy).value_or(QString()))},
        {"tls", _bool(proxy, "tls") == true ? "tls" : ""},
        {"sni", str(_firstString(proxy, {"servername", "sni"}).value_or(QString()))},
        {"fp", str(_string(proxy, "client-fingerprint").value_or(QString()))},
        {"alpn", str(_stringOrList(proxy.value("alpn", Json())).value_or(QString()))},
    };
    // No fragment is added, since the display name already travels inside the body as "ps".
    return QStringLiteral("vmess://") + subscriptionBase64(vless_json::compact(body));
}

// Writes the same keys as _vmessFromClash, filled from the sing-box names: "tag", "server_port",
// "alter_id" and the nested tls and transport objects. The "type" key is fixed to "none".
std::optional<QString> VlessSubscriptionParser::_vmessFromSingBox(const Json &outbound)
{
    const auto server = _string(outbound, "server");
    const auto port = _int(outbound, "server_port");
    const auto uuid = _string(outbound, "uuid");
    if (!_usableServer(server, port) || !uuid)
        return std::nullopt;
    // When the outbound has no tls map this refers to the shared null, and the tls, sni, fp and
    // alpn values below come out empty.
    const Json &tls = subscriptionOrNull(_map(outbound, "tls"));
    const Json body = {
        {"v", "2"},
        {"ps", str(_string(outbound, "tag").value_or(*server))},
        {"add", str(*server)},
        {"port", str(QString::number(*port))},
        {"id", str(*uuid)},
        {"aid", str(_string(outbound, "alter_id").value_or(QStringLiteral("0")))},
        {"scy", str(_string(outbound, "security").value_or(QStringLiteral("auto")))},
        {"net", str(_singBoxTransportType(outbound))},
        {"type", "none"},
        {"host", str(_singBoxTransportHost(outbound).value_or(QString()))},
        {"path", str(_singBoxTransportPath(outbound).value_or(QString()))},
        {"tls", _bool(tls, "enabled") == true ? "tls" : ""},
        {"sni", str(_string(tls, "server_name").value_or(QString()))},
        {"fp", str(_string(subscriptionOrNull(_map(tls, "utls")), "fingerprint").value_or(QString()))},
        {"alpn", str(_stringOrList(tls.is_object() ? tls.value("alpn", Json()) : Json()).value_or(QString()))},
    };
    return QStringLiteral("vmess://") + subscriptionBase64(vless_json::compact(body));
}

// Only gathers the fields. The check for required ones is left to _trojanFromFields, so `server`
// may still be empty throughout this method.
std::optional<QString> VlessSubscriptionParser::_trojanFromClash(const Json &proxy)
{
    const auto server = _string(proxy, "server");
    const QString network = _string(proxy, "network").value_or(QStringLiteral("tcp"));
    QueryMap query;
    _addIfPresent(query, QStringLiteral("type"), network);
    // TLS is the default here: an absent flag compares unequal to false and gives "tls", and only
    // a flag read as false gives "none".
    _addIfPresent(query, QStringLiteral("security"),
                  _bool(proxy, "tls") == false ? QStringLiteral("none") : QStringLiteral("tls"));
    _addIfPresent(query, QStringLiteral("sni"), _firstString(proxy, {"sni", "servername"}));
    _addIfPresent(query, QStringLiteral("alpn"), _stringOrList(proxy.value("alpn", Json())));
    _addIfPresent(query, QStringLiteral("host"), _transportHost(network, proxy));
    _addIfPresent(query, QStringLiteral("path"), _transportPath(network, proxy));
    _addIfPresent(query, QStringLiteral("serviceName"), _grpcServiceName(proxy));
    // The nested value_or avoids dereferencing an absent server. The empty name this can produce
    // is not used, because the entry is then refused.
    return _trojanFromFields(server, _int(proxy, "port"), _string(proxy, "password"),
                             _string(proxy, "name").value_or(server.value_or(QString())), query);
}

std::optional<QString> VlessSubscriptionParser::_trojanFromSingBox(const Json &outbound)
{
    const auto server = _string(outbound, "server");
    const Json &tls = subscriptionOrNull(_map(outbound, "tls"));
    QueryMap query;
    _addIfPresent(query, QStringLiteral("type"), _singBoxTransportType(outbound));
    // The default is the reverse of the Clash reader's: without "enabled" set to true in the tls
    // object, the link says "none".
    _addIfPresent(query, QStringLiteral("security"),
                  _bool(tls, "enabled") == true ? QStringLiteral("tls") : QStringLiteral("none"));
    _addIfPresent(query, QStringLiteral("sni"), _string(tls, "server_name"));
    _addIfPresent(query, QStringLiteral("alpn"), _stringOrList(tls.is_object() ? tls.value("alpn", Json()) : Json()));
    _addIfPresent(query, QStringLiteral("host"), _singBoxTransportHost(outbound));
    _addIfPresent(query, QStringLiteral("path"), _singBoxTransportPath(outbound));
    _addIfPresent(query, QStringLiteral("serviceName"),
                  _string(subscriptionOrNull(_map(outbound, "transport")), "service_name"));
    return _trojanFromFields(server, _int(outbound, "server_port"), _string(outbound, "password"),
                             _string(outbound, "tag").value_or(server.value_or(QString())), query);
}

// The common last step for both formats. It refuses an entry without a usable server, port or
// password, and places the password in the user info, where it is percent-encoded.
std::optional<QString> VlessSubscriptionParser::_trojanFromFields(const std::optional<QString> &server,
                                                                  std::optional<qint64> port,
                                                                  const std::optional<QString> &password,
                                                                  const QString &name, const QueryMap &query)
{
    if (!_usableServer(server, port) || !password)
        return std::nullopt;
    return _uriWithUserInfo(name, *server, *port, query, QStringLiteral("trojan"), *password);
}

// Serves Clash and sing-box alike by looking for the keys of both; when an entry has both,
// "server_port" wins over "port" and "tag" over "name". The method and the password are both
// required.
std::optional<QString> VlessSubscriptionParser::_shadowsocksFromMap(const Json &entry)
{
    const auto server = _string(entry, "server");
    const auto port = _firstInt(entry, {"server_port", "port"});
    const auto method = _firstString(entry, {"method", "cipher"});
    const auto password = _string(entry, "password");
    if (!_usableServer(server, port) || !method || !password)
        return std::nullopt;
    const QString name = _firstString(entry, {"tag", "name"}).value_or(*server);
    // For "aes-128-gcm" and "pw" the user info is the Base64 of "aes-128-gcm:pw", that is
    // "YWVzLTEyOC1nY206cHc=", with its '=' then written as %3D. ShadowSocksURL splits at the first
    // colon, so a password may contain more of them.
    return _uriWithUserInfo(name, *server, *port, {}, QStringLiteral("ss"),
                            subscriptionBase64(*method + QLatin1Char(':') + *password));
}

// Only the server and port are required. Without a username the link gets no user info, and a
// password on its own is ignored.
std::optional<QString> VlessSubscriptionParser::_socksFromMap(const Json &entry)
{
    const auto server = _string(entry, "server");
    const auto port = _firstInt(entry, {"server_port", "port"});
    if (!_usableServer(server, port))
        return std::nullopt;
    QString userInfo;
    // The colon is written even without a password: "bob" becomes "bob:" before encoding, which
    // reads back as an empty password and not a missing one.
    if (const auto username = _string(entry, "username"))
        userInfo = subscriptionBase64(*username + QLatin1Char(':') + _string(entry, "password").value_or(QString()));
    const QString name = _firstString(entry, {"tag", "name"}).value_or(*server);
    return _uriWithUserInfo(name, *server, *port, {}, QStringLiteral("socks"), userInfo);
}

// Host and path depend on the network, while the service name and mode are taken whenever their
// option maps are present. Extra headers are added for httpupgrade alone.
void VlessSubscriptionParser::_addTransportOptions(QueryMap &query, const QString &network, const Json &proxy)
{
    _addIfPresent(query, QStringLiteral("host"), _transportHost(network, proxy));
    _addIfPresent(query, QStringLiteral("path"), _transportPath(network, proxy));
    _addIfPresent(query, QStringLiteral("serviceName"), _grpcServiceName(proxy));
    _addIfPresent(query, QStringLiteral("mode"), _string(subscriptionOrNull(_map(proxy, "xhttp-opts")), "mode"));
    if (network == QLatin1String("httpupgrade"))
        _addIfPresent(query, QStringLiteral("extra"), _extraWithHeaders(_httpUpgradeHeadersFromClash(proxy)));
}

// The place of the host differs by network: ws has it in the headers of its options, xhttp and
// httpupgrade in their own option maps, and grpc takes the TLS server name. Other networks read a
// top-level "host".
std::optional<QString> VlessSubscriptionParser::_transportHost(const QString &network, const Json &proxy)
{
    if (network == QLatin1String("ws")) {
        const Json &headers = subscriptionOrNull(_map(subscriptionOrNull(_map(proxy, "ws-opts")), "headers"));
        return _firstString(headers, {"Host", "host"});
    }
    if (network == QLatin1String("xhttp")) {
        // An empty or missing host in the hyphenated map lets the underscored map be tried, even
        // when both maps exist.
        if (auto host = _string(subscriptionOrNull(_map(proxy, "xhttp-opts")), "host"))
            return host;
        return _string(subscriptionOrNull(_map(proxy, "xhttp_opts")), "host");
    }
    if (network == QLatin1String("httpupgrade")) {
        const Json &options = subscriptionOrNull(_httpUpgradeOptions(proxy));
        // The plain "host" field outranks a Host header. Both lookups use the one map that
        // _httpUpgradeOptions picked.
        if (auto host = _string(options, "host"))
            return host;
        return _firstString(subscriptionOrNull(_map(options, "headers")), {"Host", "host"});
    }
    if (network == QLatin1String("grpc"))
        return _firstString(proxy, {"servername", "sni"});
    return _string(proxy, "host");
}

// Picks the path by network in the same manner as _transportHost. The h2 and http networks share a
// branch that looks in h2-opts before http-opts, and networks without a branch read a top-level
// "path".
std::optional<QString> VlessSubscriptionParser::_transportPath(const QString &network, const Json &proxy)
{
    if (network == QLatin1String("ws"))
        return _string(subscriptionOrNull(_map(proxy, "ws-opts")), "path");
    if (network == QLatin1String("xhttp")) {
        if (auto path = _string(subscriptionOrNull(_map(proxy, "xhttp-opts")), "path"))
            return path;
        return _string(subscriptionOrNull(_map(proxy, "xhttp_opts")), "path");
    }
    if (network == QLatin1String("httpupgrade"))
        return _string(subscriptionOrNull(_httpUpgradeOptions(proxy)), "path");
    if (network == QLatin1String("h2") || network == QLatin1String("http")) {
        if (auto path = _string(subscriptionOrNull(_map(proxy, "h2-opts")), "path"))
            return path;
        return _string(subscriptionOrNull(_map(proxy, "http-opts")), "path");
    }
    return _string(proxy, "path");
}

// The two spellings of the map go with different key names inside: grpc-opts is searched for
// "grpc-service-name" and "serviceName", grpc_opts for "service_name".
std::optional<QString> VlessSubscriptionParser::_grpcServiceName(const Json &proxy)
{
    const Json &options = subscriptionOrNull(_map(proxy, "grpc-opts"));
    if (auto name = _firstString(options, {"grpc-service-name", "serviceName"}))
        return name;
    return _string(subscriptionOrNull(_map(proxy, "grpc_opts")), "service_name");
}

// The first spelling that holds an object wins, even if that object is empty; the maps are not
// merged. The pointer refers into `proxy`.
const Json *VlessSubscriptionParser::_httpUpgradeOptions(const Json &proxy)
{
    for (const char *key : {"httpupgrade-opts", "httpupgrade_opts", "http-upgrade-opts", "http_upgrade_opts"})
        if (const Json *options = _map(proxy, key))
            return options;
    return nullptr;
}

// The host is taken out of the headers because _transportHost already reports it as the link's
// "host", and it would otherwise be carried twice.
Json VlessSubscriptionParser::_httpUpgradeHeadersFromClash(const Json &proxy)
{
    const Json &options = subscriptionOrNull(_httpUpgradeOptions(proxy));
    return _headersWithoutHost(_stringMap(options.is_object() ? options.value("headers", Json()) : Json()));
}

// Names are compared without regard to case, so "Host", "host" and "HOST" are all dropped. If
// nothing is left the result is null and not an empty object.
Json VlessSubscriptionParser::_headersWithoutHost(const Json &headers)
{
    if (!headers.is_object())
        return Json();
    Json kept = Json::object();
    for (const auto &[key, value] : headers.items())
        if (QString::fromStdString(key).toLower() != QLatin1String("host"))
            kept[key] = value;
    return kept.empty() ? Json() : kept;
}

// Wraps the headers as the text of a JSON object: {"X-A": "1"} becomes {"headers": {"X-A": "1"}}.
// Null or empty headers give nothing, so the link then has no "extra" parameter.
std::optional<QString> VlessSubscriptionParser::_extraWithHeaders(const Json &headers)
{
    if (!headers.is_object() || headers.empty())
        return std::nullopt;
    return vless_json::compact(Json{{"headers", headers}});
}

// Translates the transport name, read without regard to case, to the one used in links: "http"
// becomes "h2" and "mkcp" becomes "kcp". An outbound without a transport object counts as "tcp".
QString VlessSubscriptionParser::_singBoxTransportType(const Json &outbound)
{
    const QString type = _string(subscriptionOrNull(_map(outbound, "transport")), "type").value_or(QString()).toLower();
    if (type == QLatin1String("websocket"))
        return QStringLiteral("ws");
    if (type == QLatin1String("http"))
        return QStringLiteral("h2");
    // These names are passed on unchanged apart from the lower-casing.
    if (type == QLatin1String("raw") || type == QLatin1String("tcp") || type == QLatin1String("grpc")
        || type == QLatin1String("quic") || type == QLatin1String("xhttp"))
        return type;
    if (type == QLatin1String("mkcp"))
        return QStringLiteral("kcp");
    if (type == QLatin1String("httpupgrade") || type == QLatin1String("http_upgrade"))
        return QStringLiteral("httpupgrade");
    return QStringLiteral("tcp");
}

std::optional<QString> VlessSubscriptionParser::_singBoxTransportHost(const Json &outbound)
{
    const Json &transport = subscriptionOrNull(_map(outbound, "transport"));
    // A Host header outranks the "host" field of the transport.
    if (auto host = _firstString(subscriptionOrNull(_map(transport, "headers")), {"Host", "host"}))
        return host;
    // The http transport writes its hosts as a list.
    return _stringOrList(transport.is_object() ? transport.value("host", Json()) : Json());
}

// Accepts the path as plain text or as a list, of which only the first element counts.
std::optional<QString> VlessSubscriptionParser::_singBoxTransportPath(const Json &outbound)
{
    const Json &transport = subscriptionOrNull(_map(outbound, "transport"));
    if (!transport.is_object())
        return std::nullopt;
    const auto path = transport.find("path");
    if (path != transport.end() && path->is_array()) {
        // front() on an empty array is undefined, so the empty list has to be turned away first.
        if (path->empty())
            return std::nullopt;
        QString first = vless_json::textForm(path->front());
        return first.isEmpty() ? std::nullopt : std::optional<QString>(std::move(first));
    }
    return _string(transport, "path");
}

void VlessSubscriptionParser::_addSingBoxTransportOptions(QueryMap &query, const Json &outbound)
{
    const Json &transport = subscriptionOrNull(_map(outbound, "transport"));
    // The translated name is used for the tests below, so a transport written as "http_upgrade"
    // also matches "httpupgrade".
    const QString type = _singBoxTransportType(outbound);
    _addIfPresent(query, QStringLiteral("host"), _singBoxTransportHost(outbound));
    _addIfPresent(query, QStringLiteral("path"), _singBoxTransportPath(outbound));
    _addIfPresent(query, QStringLiteral("serviceName"), _string(transport, "service_name"));
    if (type == QLatin1String("xhttp"))
        _addIfPresent(query, QStringLiteral("mode"), _string(transport, "mode"));
    if (type == QLatin1String("httpupgrade"))
        _addIfPresent(query, QStringLiteral("extra"), _extraWithHeaders(_httpUpgradeHeadersFromSingBox(outbound)));
}

// The counterpart of _httpUpgradeHeadersFromClash for the "headers" of the transport object. The
// host is left out here too, since _singBoxTransportHost supplies it.
Json VlessSubscriptionParser::_httpUpgradeHeadersFromSingBox(const Json &outbound)
{
    const Json &transport = subscriptionOrNull(_map(outbound, "transport"));
    return _headersWithoutHost(_stringMap(transport.is_object() ? transport.value("headers", Json()) : Json()));
}

// ---- entries as Xray documents ----

std::optional<Json> VlessSubscriptionParser::_xrayConfigFromClashProxy(const Json &proxy)
{
    // Covers the types for which _linkFromClashProxy builds no link. The results bypass the URL
    // parser and go to the factory as complete documents.
    const QString type = _string(proxy, "type").value_or(QString()).toLower();
    // Both names lead to the same method, which looks at the type again to switch TLS on for
    // "https".
    if (type == QLatin1String("http") || type == QLatin1String("https"))
        return _httpConfigFromClash(proxy);
    if (type == QLatin1String("wireguard"))
        return _wireGuardConfigFromClash(proxy);
    if (type == QLatin1String("hysteria2") || type == QLatin1String("hy2"))
        return _hysteria2ConfigFromClash(proxy);
    return std::nullopt;
}

// Unlike the Clash table, this one has no "https" or "hy2" name; for http, the tls object decides
// whether TLS is used.
std::optional<Json> VlessSubscriptionParser::_xrayConfigFromSingBoxOutbound(const Json &outbound)
{
    const QString type = _string(outbound, "type").value_or(QString()).toLower();
    if (type == QLatin1String("http"))
        return _httpConfigFromSingBox(outbound);
    if (type == QLatin1String("wireguard"))
        return _wireGuardConfigFromSingBox(outbound);
    if (type == QLatin1String("hysteria2"))
        return _hysteria2ConfigFromSingBox(outbound);
    return std::nullopt;
}

// Wraps a single outbound in a document that can run by itself, with a socks inbound on the
// loopback address. The given outbound must stay first: Xray sends traffic that matches no rule to
// the first outbound, and the rule list here is empty.
Json VlessSubscriptionParser::_fullXrayConfig(const Json &outbound, const QString &remarks)
{
    // Json::array is spelled out where a list is meant, because a brace list of pairs that start
    // with a string would turn into an object.
    return Json{
        {"remarks", str(remarks)},
        {"log", {{"loglevel", "error"}}},
        {"inbounds",
         Json::array({Json{{"tag", "in_proxy"},
                           {"listen", "127.0.0.1"},
                           {"port", 10807},
                           {"protocol", "socks"},
                           {"settings", {{"auth", "noauth"}, {"udp", true}, {"userLevel", 8}}},
                           {"sniffing",
                            {{"enabled", true},
                             {"destOverride", Json::array({"http", "tls", "quic"})},
                             {"metadataOnly", false}}}}})},
        {"outbounds",
         Json::array({outbound,
                      Json{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "AsIs"}}}},
                      Json{{"tag", "blackhole"}, {"protocol", "blackhole"}, {"settings", Json::object()}}})},
        {"routing", {{"domainStrategy", "AsIs"}, {"rules", Json::array()}, {"balancers", Json::array()}}},
    };
}

// The server name falls back to the server host, so it is present in each result. The other
// settings are written only when the source had them, and are not set to null.
Json VlessSubscriptionParser::_tlsSettingsForDocument(const QString &server, const TlsFields &tls)
{
    Json settings = {{"serverName", str(tls.sni.value_or(server))}};
    // TlsFields holds the protocols as one comma-separated text while the document needs a list,
    // so "h2,http/1.1" is split into two items again.
    if (tls.alpn)
        settings["alpn"] = subscriptionSplitAlpn(*tls.alpn);
    if (tls.fingerprint)
        settings["fingerprint"] = str(*tls.fingerprint);
    if (tls.pinnedSha256)
        settings["pinnedPeerCertSha256"] = str(*tls.pinnedSha256);
    if (tls.verifyByName)
        settings["verifyPeerCertByName"] = str(*tls.verifyByName);
    return settings;
}

// Reads the TLS values, which sit directly on a Clash proxy. Where several spellings are listed,
// the first one with a non-empty value is used.
VlessSubscriptionParser::TlsFields VlessSubscriptionParser::_clashTlsFields(const Json &proxy)
{
    TlsFields tls;
    tls.sni = _firstString(proxy, {"sni", "servername"});
    // value() needs an object; _parseClashYaml has already skipped proxies of any other type.
    tls.alpn = _stringOrList(proxy.value("alpn", Json()));
    tls.fingerprint = _string(proxy, "client-fingerprint");
    tls.pinnedSha256 = _firstString(proxy, {"pcs", "pinned-peer-cert-sha256", "pinnedPeerCertSha256"});
    tls.verifyByName = _firstString(proxy, {"vcn", "verify-peer-cert-by-name", "verifyPeerCertByName"});
    return tls;
}

// Works on the nested tls object and also accepts the shared null for an outbound without one, in
// which case all fields stay empty.
VlessSubscriptionParser::TlsFields VlessSubscriptionParser::_singBoxTlsFields(const Json &tlsObject)
{
    TlsFields tls;
    tls.sni = _string(tlsObject, "server_name");
    tls.alpn = _stringOrList(tlsObject.is_object() ? tlsObject.value("alpn", Json()) : Json());
    tls.fingerprint = _string(subscriptionOrNull(_map(tlsObject, "utls")), "fingerprint");
    tls.pinnedSha256 = _firstString(tlsObject, {"pcs", "pinned_peer_cert_sha256", "pinnedPeerCertSha256"});
    tls.verifyByName = _firstString(tlsObject, {"vcn", "verify_peer_cert_by_name", "verifyPeerCertByName"});
    return tls;
}

std::optional<Json> VlessSubscriptionParser::_hysteria2ConfigFromClash(const Json &proxy)
{
    const auto server = _string(proxy, "server");
    const TlsFields tls = _clashTlsFields(proxy);
    // The name falls back to the server, and to empty text when that is missing as well; the entry
    // is then refused, so the empty name does not appear in a document.
    return _hysteria2ConfigFromFields(_string(proxy, "name").value_or(server.value_or(QString())), server,
                                      _int(proxy, "port"), _firstString(proxy, {"password", "auth"}), tls,
                                      _int(proxy, "udp-idle-timeout"));
}

// Matches the Clash version apart from the key names and the nested tls object. The "enabled" flag
// of that object is not consulted, as this protocol's document is written with TLS in each case.
std::optional<Json> VlessSubscriptionParser::_hysteria2ConfigFromSingBox(const Json &outbound)
{
    const auto server = _string(outbound, "server");
    const Json &tlsObject = subscriptionOrNull(_map(outbound, "tls"));
    const TlsFields tls = _singBoxTlsFields(tlsObject);
    return _hysteria2ConfigFromFields(_string(outbound, "tag").value_or(server.value_or(QString())), server,
                                      _int(outbound, "server_port"), _firstString(outbound, {"password", "auth"}),
                                      tls, _int(outbound, "udp_idle_timeout"));
}

// Requires a usable server and port and an auth value. TLS settings are written even when the
// source has none, and then hold just the server host as server name.
std::optional<Json> VlessSubscriptionParser::_hysteria2ConfigFromFields(const QString &name,
                                                                        const std::optional<QString> &server,
                                                                        std::optional<qint64> port,
                                                                        const std::optional<QString> &auth,
                                                                        const TlsFields &tls,
                                                                        std::optional<qint64> udpIdleTimeout)
{
    if (!_usableServer(server, port) || !auth)
        return std::nullopt;
    // The auth value and the idle timeout belong to the stream settings, whereas address and port
    // go into the outbound's own settings; the version is written in both.
    Json hysteria = {{"version", 2}, {"auth", str(*auth)}};
    if (udpIdleTimeout)
        hysteria["udpIdleTimeout"] = *udpIdleTimeout;
    const Json outbound = {
        {"tag", "proxy"},
        {"protocol", "hysteria"},
        {"settings", {{"version", 2}, {"address", str(*server)}, {"port", *port}}},
        {"streamSettings",
         {{"network", "hysteria"},
          {"security", "tls"},
          {"tlsSettings", _tlsSettingsForDocument(*server, tls)},
          {"hysteriaSettings", hysteria}}},
    };
    return _fullXrayConfig(outbound, name);
}

// The hyphenated map wins, and the underscored one is used only when the first is absent or not an
// object. The result may be null.
const Json *VlessSubscriptionParser::_httpProxyOptions(const Json &proxy)
{
    if (const Json *options = _map(proxy, "http-opts"))
        return options;
    return _map(proxy, "http_opts");
}

// Headers at the top level replace those in the option map; the two sets are not merged.
Json VlessSubscriptionParser::_httpProxyHeadersFromClash(const Json &proxy)
{
    Json headers = _stringMap(proxy.value("headers", Json()));
    if (!headers.is_null())
        return headers;
    const Json &options = subscriptionOrNull(_httpProxyOptions(proxy));
    return _stringMap(options.is_object() ? options.value("headers", Json()) : Json());
}

// The path is looked up only so that _httpConfigFromFields can refuse a proxy that has one. The
// top-level key is tried before the option map.
std::optional<QString> VlessSubscriptionParser::_httpProxyPathFromClash(const Json &proxy)
{
    if (auto path = _string(proxy, "path"))
        return path;
    return _string(subscriptionOrNull(_httpProxyOptions(proxy)), "path");
}

std::optional<Json> VlessSubscriptionParser::_httpConfigFromClash(const Json &proxy)
{
    const auto server = _string(proxy, "server");
    const TlsFields tls = _clashTlsFields(proxy);
    // The type "https" turns TLS on by itself, even when the tls flag is absent or false.
    const bool useTls = _string(proxy, "type").value_or(QString()).toLower() == QLatin1String("https")
        || _bool(proxy, "tls") == true;
    return _httpConfigFromFields(_string(proxy, "name").value_or(server.value_or(QString())), server,
                                 _int(proxy, "port"), _firstString(proxy, {"username", "user"}),
                                 _firstString(proxy, {"password", "pass"}), _httpProxyHeadersFromClash(proxy),
                                 _httpProxyPathFromClash(proxy), useTls, tls);
}

// Takes headers and path from the top level of the outbound. TLS is on only when the tls object
// says so, although its other fields are collected either way.
std::optional<Json> VlessSubscriptionParser::_httpConfigFromSingBox(const Json &outbound)
{
    const auto server = _string(outbound, "server");
    const Json &tlsObject = subscriptionOrNull(_map(outbound, "tls"));
    const TlsFields tls = _singBoxTlsFields(tlsObject);
    return _httpConfigFromFields(_string(outbound, "tag").value_or(server.value_or(QString())), server,
                                 _int(outbound, "server_port"), _firstString(outbound, {"username", "user"}),
                                 _firstString(outbound, {"password", "pass"}),
                                 _stringMap(outbound.value("headers", Json())), _string(outbound, "path"),
                                 _bool(tlsObject, "enabled") == true, tls);
}

std::optional<Json> VlessSubscriptionParser::_httpConfigFromFields(
    const QString &name, const std::optional<QString> &server, std::optional<qint64> port,
    const std::optional<QString> &user, const std::optional<QString> &pass, const Json &headers,
    const std::optional<QString> &path, bool tls, const TlsFields &tlsFields)
{
    // A path refuses the entry: the settings built below have no place for one, so the proxy is
    // left out instead of being set up with its path lost.
    if (!_usableServer(server, port) || path)
        return std::nullopt;
    Json settings = {{"address", str(*server)}, {"port", *port}};
    // User and password are independent of each other, and either may be missing from the
    // settings.
    if (user)
        settings["user"] = str(*user);
    if (pass)
        settings["pass"] = str(*pass);
    if (headers.is_object() && !headers.empty())
        settings["headers"] = headers;
    Json outbound = {{"tag", "proxy"}, {"protocol", "http"}, {"settings", settings}};
    // Without TLS there is no streamSettings key at all, and the collected tlsFields are ignored.
    if (tls)
        outbound["streamSettings"] = {{"network", "raw"},
                                      {"security", "tls"},
                                      {"tlsSettings", _tlsSettingsForDocument(*server, tlsFields)}};
    return _fullXrayConfig(outbound, name);
}

// Takes the first address key that yields a list and appends "ip" and "ipv6" to it. With "address"
// set to "a" and "ip" to "b" the result is a, b; duplicates are kept.
std::optional<QStringList> VlessSubscriptionParser::_wireGuardAddresses(const Json &proxy)
{
    std::optional<QStringList> listed;
    for (const char *key : {"local-address", "local_address", "address"}) {
        // The assignment inside the test is intended: it stores the list and stops at the first
        // key that gives one.
        if ((listed = _listOfStrings(proxy.value(key, Json()))))
            break;
    }
    QStringList addresses = listed.value_or(QStringList());
    if (auto ip = _string(proxy, "ip"))
        addresses.append(*ip);
    if (auto ipv6 = _string(proxy, "ipv6"))
        addresses.append(*ipv6);
    return addresses.isEmpty() ? std::nullopt : std::optional<QStringList>(std::move(addresses));
}

// Gathers the fields under their many spellings, in order of priority, and leaves the check for
// required ones to _wireGuardFromFields.
std::optional<Json> VlessSubscriptionParser::_wireGuardConfigFromClash(const Json &proxy)
{
    WireGuardFields fields;
    fields.server = _string(proxy, "server");
    fields.port = _int(proxy, "port");
    fields.privateKey = _firstString(proxy, {"private-key", "private_key", "secret-key", "secretKey"});
    fields.publicKey = _firstString(proxy, {"public-key", "public_key", "peer-public-key", "peer_public_key"});
    fields.addresses = _wireGuardAddresses(proxy);
    fields.preSharedKey = _firstString(proxy, {"pre-shared-key", "pre_shared_key", "preshared-key", "preshared_key"});
    fields.keepAlive = _firstInt(proxy, {"keepalive", "keep-alive", "persistent-keepalive", "persistent_keepalive"});
    fields.allowedIps = _listOfStrings(proxy.value("allowed-ips", Json()));
    // _listOfStrings gives nothing for an empty list too, so an empty "allowed-ips" also leads to
    // the underscored key.
    if (!fields.allowedIps)
        fields.allowedIps = _listOfStrings(proxy.value("allowed_ips", Json()));
    fields.mtu = _int(proxy, "mtu");
    fields.workers = _int(proxy, "workers");
    fields.reserved = _reservedToBase64(proxy.value("reserved", Json()));
    fields.domainStrategy = _domainStrategy(_firstString(proxy, {"domain-strategy", "domain_strategy"}));
    fields.noKernelTun = _bool(proxy, "no-kernel-tun");
    // Tests for an absent value, not for false: an explicit false under the hyphenated key is kept
    // and the other key is not read.
    if (!fields.noKernelTun)
        fields.noKernelTun = _bool(proxy, "no_kernel_tun");
    return _wireGuardFromFields(_string(proxy, "name").value_or(fields.server.value_or(QString())), fields);
}

// Reads the flat form of the outbound, where the key of the single peer is "peer_public_key". The
// spelling "local_address" is preferred to "address" for the local addresses.
std::optional<Json> VlessSubscriptionParser::_wireGuardConfigFromSingBox(const Json &outbound)
{
    WireGuardFields fields;
    fields.server = _string(outbound, "server");
    fields.port = _int(outbound, "server_port");
    fields.privateKey = _string(outbound, "private_key");
    fields.publicKey = _string(outbound, "peer_public_key");
    fields.addresses = _listOfStrings(outbound.value("local_address", Json()));
    if (!fields.addresses)
        fields.addresses = _listOfStrings(outbound.value("address", Json()));
    fields.preSharedKey = _string(outbound, "pre_shared_key");
    fields.keepAlive = _firstInt(outbound, {"persistent_keepalive_interval", "keep_alive", "keepalive"});
    fields.allowedIps = _listOfStrings(outbound.value("allowed_ips", Json()));
    fields.mtu = _int(outbound, "mtu");
    fields.workers = _int(outbound, "workers");
    fields.reserved = _reservedToBase64(outbound.value("reserved", Json()));
    fields.domainStrategy = _domainStrategy(_string(outbound, "domain_strategy"));
    fields.noKernelTun = _bool(outbound, "no_kernel_tun");
    return _wireGuardFromFields(_string(outbound, "tag").value_or(fields.server.value_or(QString())), fields);
}

// Server, port and both keys are mandatory. _wireGuardSettings and _wireGuardPeer dereference them
// without a test of their own, so they must be reached only through this check.
std::optional<Json> VlessSubscriptionParser::_wireGuardFromFields(const QString &name, const WireGuardFields &fields)
{
    if (!_usableServer(fields.server, fields.port) || !fields.privateKey || !fields.publicKey)
        return std::nullopt;
    return _fullXrayConfig(
        Json{{"tag", "proxy"}, {"protocol", "wireguard"}, {"settings", _wireGuardSettings(fields)}}, name);
}

// Needs privateKey to be set. Optional fields that are absent are left out of the settings and not
// written as null.
Json VlessSubscriptionParser::_wireGuardSettings(const WireGuardFields &fields)
{
    Json settings = {{"secretKey", str(*fields.privateKey)}};
    if (fields.addresses) {
        Json addresses = Json::array();
        for (const QString &address : *fields.addresses)
            addresses.push_back(str(address));
        settings["address"] = addresses;
    }
    // The fields describe one server, so the list of peers has exactly one element.
    settings["peers"] = Json::array({_wireGuardPeer(fields)});
    // The test asks whether a value is present, so an explicit 0 is still written.
    if (fields.mtu)
        settings["mtu"] = *fields.mtu;
    if (fields.workers)
        settings["workers"] = *fields.workers;
    if (fields.reserved)
        settings["reserved"] = str(*fields.reserved);
    if (fields.domainStrategy)
        settings["domainStrategy"] = str(*fields.domainStrategy);
    // Here too presence is tested and not the flag itself, so an explicit false reaches the
    // document.
    if (fields.noKernelTun)
        settings["noKernelTun"] = *fields.noKernelTun;
    return settings;
}

// Needs server, port and publicKey to be set. An IPv6 server gets brackets so that its own colons
// stay apart from the port separator: "::1" and 51820 give "[::1]:51820".
Json VlessSubscriptionParser::_wireGuardPeer(const WireGuardFields &fields)
{
    Json peer = {{"publicKey", str(*fields.publicKey)},
                 {"endpoint", str(subscriptionHostForLink(*fields.server) + QLatin1Char(':')
                                  + QString::number(*fields.port))}};
    if (fields.preSharedKey)
        peer["preSharedKey"] = str(*fields.preSharedKey);
    if (fields.keepAlive)
        peer["keepAlive"] = *fields.keepAlive;
    if (fields.allowedIps) {
        Json allowed = Json::array();
        for (const QString &ip : *fields.allowedIps)
            allowed.push_back(str(ip));
        peer["allowedIPs"] = allowed;
    }
    return peer;
}

// Brings the accepted notations to one text: [1, 2, 3], ["1", "2", "3"] and "1,2,3" all give
// "AQID", the Base64 of the bytes 1, 2 and 3. Text that does not consist of three numbers is
// returned trimmed but otherwise unchanged.
std::optional<QString> VlessSubscriptionParser::_reservedToBase64(const Json &value)
{
    if (value.is_null())
        return std::nullopt;
    QByteArray bytes;
    if (value.is_array()) {
        if (value.empty())
            return std::nullopt;
        // An array may have any length above zero, but a single unusable item discards the whole
        // value, so a shortened one is not written.
        for (const Json &item : value) {
            std::optional<qint64> number;
            if (item.is_number_integer())
                number = item.get<qint64>();
            else if (item.is_string())
                number = subscriptionDecimal(vless_json::qstr(item));
            // The range is checked before narrowing to char, where 256 would otherwise turn into
            // 0.
            if (!number || *number < 0 || *number > 255)
                return std::nullopt;
            bytes.append(char(*number));
        }
        return QString::fromLatin1(bytes.toBase64());
    }
    const QString text = vless_json::textForm(value).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // Static, so the pattern is set up once. A run of blanks and commas counts as one separator,
    // which makes "1, 2, 3" three parts.
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    const QStringList parts = text.split(separators, Qt::SkipEmptyParts);
    if (parts.size() == 3) {
        for (const QString &part : parts) {
            const auto number = subscriptionDecimal(part);
            // A part that is no byte value means that the text is not a byte triple, so it is
            // handed on whole. The array branch gives nothing in that case.
            if (!number || *number < 0 || *number > 255)
                return text;
            bytes.append(char(*number));
        }
        return QString::fromLatin1(bytes.toBase64());
    }
    return text;
}

// Maps several spellings to the names written into the document. Letter case is ignored and '-'
// counts as '_', so "prefer-ipv4" and "Prefer_IPv4" both give "ForceIPv4v6".
std::optional<QString> VlessSubscriptionParser::_domainStrategy(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString normalised = text->toLower().replace(QLatin1Char('-'), QLatin1Char('_'));
    // Captures `normalised` by reference, which is fine as the lambda is used only within this
    // call.
    const auto is = [&normalised](std::initializer_list<const char *> names) {
        for (const char *name : names)
            if (normalised == QLatin1String(name))
                return true;
        return false;
    };
    if (is({"forceip", "force_ip"}))
        return QStringLiteral("ForceIP");
    if (is({"forceipv4", "force_ipv4", "ipv4_only"}))
        return QStringLiteral("ForceIPv4");
    if (is({"forceipv6", "force_ipv6", "ipv6_only"}))
        return QStringLiteral("ForceIPv6");
    // A preference becomes an ordered pair: "prefer_ipv4" puts v4 before v6, and "prefer_ipv6"
    // below does the reverse.
    if (is({"forceipv4v6", "force_ipv4v6", "prefer_ipv4"}))
        return QStringLiteral("ForceIPv4v6");
    if (is({"forceipv6v4", "force_ipv6v4", "prefer_ipv6"}))
        return QStringLiteral("ForceIPv6v4");
    // An unlisted name is returned in its original spelling and not in the normalised one, so
    // "AsIs" stays "AsIs".
    return text;
}
