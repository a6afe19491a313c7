/*
 * Holds the steps that share link classes build on: checking and splitting a link, decoding its
 * credentials, and turning query values into Xray settings. A link class reads the query into
 * transport and TLS inputs, passes both through one stream settings builder, and has
 * buildProxyOutbound wrap the result. The transport step returns a server name hint, so it runs
 * before the TLS inputs are complete. fullConfiguration then takes the finished outbound apart
 * again and places it in a whole client configuration. Links that cannot be used end in
 * VlessArgumentError "url is invalid".
 */
#include "vardel_vless/url/url.h"

#include "vardel_vless/base64_text.h"
#include "vardel_vless/format_error.h"
#include "vardel_vless/vless_errors.h"

#include <algorithm>

using vless_json::str;

namespace {

const char *const userAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/53.0.2785.143 "
    "Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 10_0_2 like Mac OS X) AppleWebKit/601.1 (KHTML, like Gecko) "
    "CriOS/53.0.2785.109 Mobile/14A456 Safari/601.1.46",
};

// An absent value becomes JSON null, while a present but empty one stays "".
Json text(const std::optional<QString> &value) { return value ? Json(str(*value)) : Json(); }

QString orDefault(const std::optional<QString> &value, const QString &fallback)
{
    return value ? *value : fallback;
}

// Unlike orDefault, this also replaces a value that is present but empty: an empty path becomes
// "/" here and stays "" there.
QString orDefaultWhenEmpty(const std::optional<QString> &value, const QString &fallback)
{
    return value && !value->isEmpty() ? *value : fallback;
}

// Pieces are neither trimmed nor dropped when empty: "a,,b" gives three entries and "" gives one
// empty entry. The list therefore has at least one element, which callers that read its front rely
// on.
Json splitList(const QString &value)
{
    Json list = Json::array();
    for (const QString &piece : value.split(QLatin1Char(',')))
        list.push_back(str(piece));
    return list;
}

// The "request" of a TCP header of type "http"; the server-name hint is the first host.
Json httpRequest(const XrayTransportInputs &inputs, QString &hint)
{
    const Json hosts = inputs.host ? splitList(*inputs.host) : Json::array();
    // Without a host the list is empty and has no front to read, so the hint is cleared.
    hint = hosts.empty() ? QString() : vless_json::qstr(hosts.front());
    Json agents = Json::array();
    for (const char *agent : userAgents)
        agents.push_back(agent);
    return Json{{"path", inputs.path ? splitList(*inputs.path) : Json::array({"/"})},
                {"headers",
                 {{"Host", hosts},
                  {"User-Agent", std::move(agents)},
                  {"Accept-Encoding", Json::array({"gzip, deflate"})},
                  {"Connection", Json::array({"keep-alive"})},
                  {"Pragma", "no-cache"}}},
                {"version", "1.1"},
                {"method", "GET"}};
}

} // namespace

// Works on the JSON of outbound1, so a link class only has to supply that one outbound. Members it
// lacks get defaults: tag "proxy", empty settings, and null for proxySettings and mux.
Json VardelVlessURL::fullConfiguration() const
{
    Json outbound = outbound1();
    // Moves the member out and leaves null behind in the local outbound, so a key can be taken
    // only once.
    const auto take = [&outbound](const char *key, Json fallback) {
        const auto it = outbound.find(key);
        return it == outbound.end() ? fallback : std::move(*it);
    };
    XrayOutbound proxy;
    proxy.tag = vless_json::string(outbound, "tag").value_or(QStringLiteral("proxy"));
    proxy.protocol = vless_json::string(outbound, "protocol").value_or(QString());
    proxy.streamSettings = _streamSettingsFromOutbound(outbound);
    proxy.sendThrough = vless_json::string(outbound, "sendThrough");
    proxy.settings = take("settings", Json::object());
    proxy.proxySettings = take("proxySettings", Json());
    proxy.mux = take("mux", Json());

    XrayConfigDocument document;
    document.inbounds.append(XrayInbound::localSocksTunnel());
    document.outbounds.reserve(3);
    // Xray sends traffic that no routing rule claims to the first outbound, so the proxy has to
    // stay ahead of direct and blackhole.
    document.outbounds.append(std::move(proxy));
    document.outbounds.append(XrayOutbound::direct());
    document.outbounds.append(XrayOutbound::blackhole());
    return document.toJson();
}

QString VardelVlessURL::getFullConfiguration() const { return vless_json::lines(fullConfiguration()); }

// One matching prefix is enough, and the comparison is case-sensitive. A wrong prefix and a link
// that does not parse end in the same error, so callers get either a parsed link or an exception.
ShareLinkUri VardelVlessURL::parseLink(const QString &url, std::initializer_list<QLatin1String> prefixes)
{
    const bool prefixed =
        std::any_of(prefixes.begin(), prefixes.end(), [&url](QLatin1String prefix) { return url.startsWith(prefix); });
    if (prefixed)
        if (auto uri = ShareLinkUri::tryParse(url))
            return std::move(*uri);
    throw VlessArgumentError(QStringLiteral("url is invalid"));
}

// Text without a percent sign is returned untouched. If strict decoding throws FormatError, the
// raw user info is used instead, so a malformed escape does not make the whole link fail.
QString VardelVlessURL::decodedUserInfo(const ShareLinkUri &uri)
{
    const QString userInfo = uri.userInfo.value_or(QString());
    if (!userInfo.contains(QLatin1Char('%')))
        return userInfo;
    try {
        return ShareLinkUri::percentDecodeStrict(userInfo);
    } catch (const FormatError &) {
        return userInfo;
    }
}

QString VardelVlessURL::decodedCredentials(const ShareLinkUri &uri)
{
    // Percent escapes go first, since Base64 padding may arrive as "%3D". User info that does not
    // decode as Base64 text is taken as plain credentials.
    const QString userInfo = decodedUserInfo(uri);
    return decodeBase64Text(userInfo).value_or(userInfo);
}

std::optional<QString> VardelVlessURL::decodedLegacyBody(const QString &url, qsizetype prefixLength)
{
    qsizetype end = prefixLength;
    while (end < url.size() && url[end] != QLatin1Char('#') && url[end] != QLatin1Char('?'))
        ++end;
    return decodeBase64Text(ShareLinkUri::percentDecodeStrict(url.mid(prefixLength, end - prefixLength)));
}

std::optional<QByteArray> VardelVlessURL::decodeBase64(const QString &text)
{
    return base64_text::decode(text);
}

std::optional<QString> VardelVlessURL::decodeBase64Text(const QString &text)
{
    return base64_text::decodeUtf8(text);
}

void VardelVlessURL::splitAddressPort(const QString &text, QString &address, std::optional<int> &port)
{
    // The last colon is the separator, so the colons inside a bracketed IPv6 host stay in the
    // address: "[::1]:443" gives "[::1]" and 443.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    // With no colon, or one at either end, the whole text becomes the address and port keeps the
    // value the caller gave it.
    if (colon <= 0 || colon == text.size() - 1) {
        address = text;
        return;
    }
    address = text.left(colon);
    bool ok = false;
    const int parsed = text.mid(colon + 1).toInt(&ok);
    if (!ok)
        throw VlessArgumentError(QStringLiteral("url is invalid"));
    // Only the number's syntax has been checked by now; its range is left to requireServer.
    port = parsed;
}

// Meant for the point where address and port are known, such as the end of a link class's
// constructor: throwing there means no object exists for an unusable server.
void VardelVlessURL::requireServer() const
{
    if (!ShareLinkUri::isServerHost(address()) || !isServerPort(port()))
        throw VlessArgumentError(QStringLiteral("url is invalid"));
}

std::optional<QString> VardelVlessURL::value(const Query &query, const char *key)
{
    return query.value(QLatin1String(key));
}

// The fallback key is read only when the first key yields no value, so the first one wins if a
// link carries both.
std::optional<QString> VardelVlessURL::value(const Query &query, const char *key, const char *fallbackKey)
{
    auto first = value(query, key);
    return first ? first : value(query, fallbackKey);
}

// Only the type gets a default. The other inputs stay unset when missing, because
// populateTransportSettings treats an absent value and an empty one differently in several places.
XrayTransportInputs VardelVlessURL::transportFromQuery(const Query &query)
{
    XrayTransportInputs inputs;
    inputs.type = value(query, "type").value_or(QStringLiteral("tcp"));
    inputs.headerType = value(query, "headerType");
    inputs.host = value(query, "host");
    inputs.path = value(query, "path");
    inputs.seed = value(query, "seed");
    inputs.quicSecurity = value(query, "quicSecurity");
    inputs.key = value(query, "key");
    inputs.mode = value(query, "mode");
    inputs.serviceName = value(query, "serviceName");
    inputs.extra = value(query, "extra");
    return inputs;
}

// Server name, fingerprint and the REALITY values are left unset for the link class to fill, as
// their defaults depend on the kind of link.
XrayTlsInputs VardelVlessURL::tlsFromQuery(const Query &query)
{
    XrayTlsInputs inputs;
    inputs.alpn = value(query, "alpn");
    inputs.pinnedPeerCertSha256 = value(query, "pcs", "pinnedPeerCertSha256");
    inputs.verifyPeerCertByName = value(query, "vcn", "verifyPeerCertByName");
    return inputs;
}

// Fills the settings object for one transport and returns the host to use as TLS server name when
// the link names none, or an empty string if the transport offers no such host. The type is
// matched in lower case, and aliases such as "websocket" or "mkcp" are stored under one network
// name.
QString VardelVlessURL::populateTransportSettings(XrayStreamSettingsBuilder &builder,
                                                  const XrayTransportInputs &inputs)
{
    const QString type = inputs.type.value_or(QString()).toLower();
    const QString none = QStringLiteral("none");
    const QString slash = QStringLiteral("/");
    const QString host = inputs.host.value_or(QString());
    builder.network = type;

    if (type == QLatin1String("tcp")) {
        Json header{{"type", "none"}, {"request", nullptr}};
        QString hint = host;
        if (inputs.headerType == QLatin1String("http")) {
            header["type"] = "http";
            // An optional without a value does not equal QString(), so this holds only if host and
            // path are both present and empty; the request then stays null. If both are absent,
            // httpRequest still builds one, with no hosts and the path "/".
            if (inputs.host == QString() && inputs.path == QString())
                hint.clear();
            else
                header["request"] = httpRequest(inputs, hint);
        }
        builder.tcpSettings = Json{{"header", std::move(header)}, {"acceptProxyProtocol", nullptr}};
        return hint;
    }
    if (type == QLatin1String("raw")) {
        builder.rawSettings = Json{{"header", {{"type", str(orDefault(inputs.headerType, none))}}},
                                   {"acceptProxyProtocol", nullptr}};
        return host;
    }
    if (type == QLatin1String("kcp") || type == QLatin1String("mkcp")) {
        builder.network = QStringLiteral("kcp");
        builder.kcpSettings = Json{{"mtu", 1350},
                                   {"tti", 50},
                                   {"uplinkCapacity", 12},
                                   {"downlinkCapacity", 100},
                                   {"congestion", false},
                                   {"readBufferSize", 1},
                                   {"writeBufferSize", 1},
                                   {"header", {{"type", str(orDefault(inputs.headerType, none))}}},
                                   {"seed", inputs.seed && !inputs.seed->isEmpty() ? text(inputs.seed) : Json()}};
        return QString();
    }
    if (type == QLatin1String("ws") || type == QLatin1String("websocket")) {
        builder.network = QStringLiteral("ws");
        builder.wsSettings = Json{{"path", str(orDefault(inputs.path, slash))},
                                  {"headers", {{"Host", str(host)}}},
                                  {"maxEarlyData", nullptr},
                                  {"useBrowserForwarding", nullptr},
                                  {"acceptProxyProtocol", nullptr}};
        return host;
    }
    if (type == QLatin1String("h2") || type == QLatin1String("http")) {
        builder.network = QStringLiteral("h2");
        // A missing host is written as the string "" and not as a list, which is why the return
        // below checks for an array. "a.com,b.com" becomes a list of two and gives "a.com" as the
        // hint.
        const Json hosts = inputs.host ? splitList(*inputs.host) : Json("");
        builder.httpSettings = Json{{"host", hosts}, {"path", str(orDefault(inputs.path, slash))}};
        return hosts.is_array() ? vless_json::qstr(hosts.front()) : QString();
    }
    if (type == QLatin1String("quic")) {
        builder.quicSettings = Json{{"security", str(orDefault(inputs.quicSecurity, none))},
                                    {"key", str(inputs.key.value_or(QString()))},
                                    {"header", {{"type", str(orDefault(inputs.headerType, none))}}}};
        return QString();
    }
    if (type == QLatin1String("grpc")) {
        builder.grpcSettings = Json{{"serviceName", str(inputs.serviceName.value_or(QString()))},
                                    {"multiMode", inputs.mode == QLatin1String("multi")}};
        return host;
    }
    if (type == QLatin1String("xhttp")) {
        builder.xhttpSettings = Json{{"host", str(host)},
                                     {"mode", str(orDefault(inputs.mode, QStringLiteral("auto")))},
                                     {"path", str(orDefaultWhenEmpty(inputs.path, slash))}};
        // Null means there was no usable object; the "extra" key is then left out altogether.
        Json extra = decodeXhttpExtra(inputs.extra);
        if (!extra.is_null())
            builder.xhttpSettings["extra"] = std::move(extra);
        return host;
    }
    if (type == QLatin1String("httpupgrade") || type == QLatin1String("http_upgrade")) {
        builder.network = QStringLiteral("httpupgrade");
        // Of the extra object, only "headers" is used for this transport.
        const Json extra = decodeXhttpExtra(inputs.extra);
        builder.httpupgradeSettings =
            Json{{"path", str(orDefaultWhenEmpty(inputs.path, slash))},
                 {"host", str(host)},
                 {"headers", _stringMap(extra.is_object() ? extra.value("headers", Json()) : Json())},
                 {"acceptProxyProtocol", nullptr}};
        return host;
    }
    // An unknown type keeps its name in builder.network but gets no settings object and no hint.
    return QString();
}

// TLS and REALITY share one object layout, so it is built once and stored under the one that
// security names, with the other reset to null. For any other value, such as "none", only the name
// is stored and both settings objects stay as they were.
void VardelVlessURL::populateTlsSettings(XrayStreamSettingsBuilder &builder, const std::optional<QString> &security,
                                         const XrayTlsInputs &inputs)
{
    builder.security = security.value_or(QString());
    // An empty pin or peer name counts as not given and is written as null.
    const auto nonEmpty = [](const std::optional<QString> &value) {
        return value && !value->isEmpty() ? text(value) : Json();
    };
    Json object{{"serverName", text(inputs.serverName)},
                {"alpn", inputs.alpn && !inputs.alpn->isEmpty() ? splitList(*inputs.alpn) : Json()},
                {"minVersion", nullptr},
                {"maxVersion", nullptr},
                {"preferServerCipherSuites", nullptr},
                {"cipherSuites", nullptr},
                {"fingerprint", text(inputs.fingerprint)},
                {"certificates", nullptr},
                {"disableSystemRoot", nullptr},
                {"enableSessionResumption", nullptr},
                {"show", false},
                {"publicKey", text(inputs.publicKey)},
                {"shortId", text(inputs.shortId)},
                {"spiderX", text(inputs.spiderX)},
                {"pinnedPeerCertSha256", nonEmpty(inputs.pinnedPeerCertSha256)},
                {"verifyPeerCertByName", nonEmpty(inputs.verifyPeerCertByName)}};
    if (builder.security == QLatin1String("tls")) {
        builder.tlsSettings = std::move(object);
        builder.realitySettings = Json();
    } else if (builder.security == QLatin1String("reality")) {
        builder.realitySettings = std::move(object);
        builder.tlsSettings = Json();
    }
}

// The last step for a link class: the builder is read as it stands, so transport and TLS settings
// must already be in it.
Json VardelVlessURL::buildProxyOutbound(const XrayStreamSettingsBuilder &builder, const QString &protocol,
                                        Json settings)
{
    return XrayOutbound::proxy(protocol, std::move(settings), builder.build()).toJson();
}

Json VardelVlessURL::decodeXhttpExtra(const std::optional<QString> &extra)
{
    if (!extra || extra->isEmpty())
        return Json();
    QString decoded = *extra;
    // The value may have been percent-encoded more than once. "%257B%257D" becomes "%7B%7D", then
    // "{}", and the third pass changes nothing and ends the loop.
    for (int pass = 0; pass < 3; ++pass) {
        QString next;
        try {
            next = ShareLinkUri::percentDecodeStrict(decoded);
        } catch (const FormatError &) {
            // Keeps the text of the last successful pass, since JSON may hold a percent sign of
            // its own.
            break;
        }
        if (next == decoded)
            break;
        decoded = next;
    }
    std::optional<Json> value = vless_json::decode(decoded.toUtf8());
    // Valid JSON that is not an object, such as a list or a number, also gives null, so callers
    // only need to tell an object from null.
    return value && value->is_object() ? std::move(*value) : Json();
}

// Makes a map whose values are all strings. Null members and those with an empty text form are
// dropped, and if nothing remains the result is null, not an empty object.
Json VardelVlessURL::_stringMap(const Json &value)
{
    if (!value.is_object())
        return Json();
    Json map = Json::object();
    for (const auto &[key, member] : value.items()) {
        if (member.is_null())
            continue;
        const QString form = vless_json::textForm(member);
        if (!form.isEmpty())
            map[key] = str(form);
    }
    return map.empty() ? Json() : map;
}

// Copies out of the outbound and leaves it intact for the caller, which still takes other members
// from it. A missing or non-object "streamSettings" gives no value.
std::optional<XrayStreamSettings> VardelVlessURL::_streamSettingsFromOutbound(const Json &outbound)
{
    const auto it = outbound.find("streamSettings");
    if (it == outbound.end() || !it->is_object())
        return std::nullopt;
    XrayStreamSettingsFields fields;
    fields.network = vless_json::string(*it, "network").value_or(QStringLiteral("tcp"));
    fields.security = vless_json::string(*it, "security").value_or(QString());
    // The table pairs each JSON key with the field it fills, and a key the outbound lacks sets its
    // field to null. A further settings object needs an entry there to get through.
    for (const auto &[key, member] : XrayStreamSettingsFields::objectMembers)
        fields.*member = it->value(key, Json());
    return XrayStreamSettings(std::move(fields));
}
