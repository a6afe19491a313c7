// The orchestrator's own link reader (sing-box outbounds and the link
// operations), the subscription body reader, the stable endpoint matrix and
// the lab links made from stable links.
#include "services/vpn_service.h"

#include "core/format_error.h"
#include "core/proxy_link_shape.h"
#include "core/share_link_scan.h"
#include "models/vpn_server.h"
#include "services/vpn_deployment.h"
#include "vardel_vless/base64_text.h"

#include <QDebug>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <array>

using vless_json::str;

namespace vpn_links {

// Written in lower case because hasAcceptedScheme lower-cases only the text it compares. The last
// two are spellings of one protocol and go to the same reader.
constexpr std::array<QLatin1StringView, 4> kAcceptedSchemes = {
    QLatin1StringView("vless://"), QLatin1StringView("ss://"), QLatin1StringView("hy2://"),
    QLatin1StringView("hysteria2://")};

// The lab server's Reality key and short id.
constexpr QLatin1StringView kLabPublicKey("Zk3wHq9TfLbYn2RgVx8CdUe5PsJa7MoNi4KtGyBh1Wc");
constexpr QLatin1StringView kLabShortId("7e3f90c4");
constexpr int kLabXhttpPort = 4446;

// True when the text, lower-cased, begins with one of the four schemes (no
// other character lower-cases to the ASCII letters of these schemes).
bool hasAcceptedScheme(QStringView text)
{
    for (QLatin1StringView scheme : kAcceptedSchemes) {
        if (text.size() < scheme.size())
            continue;
        qsizetype i = 0;
        // The ASCII test must come before the cast to char, which keeps only the low byte: U+0173
        // would otherwise pass for "s" (0x73).
        while (i < scheme.size() && text[i].unicode() < 0x80
               && char(QChar::toLower(text[i].unicode())) == scheme[i].toLatin1())
            ++i;
        if (i == scheme.size())
            return true;
    }
    return false;
}

// Space and the range from tab to carriage return, which is 0x09 to 0x0D. Blanks outside ASCII are
// left to QChar::isSpace.
inline bool isAsciiSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The fallback stands in only when the query yields no value; a value that is present but empty is
// kept.
QString textOr(const FormQuery &query, const char *name, const QString &fallback)
{
    return query.value(QLatin1StringView(name)).value_or(fallback);
}

// What a link says of its endpoint, transport and security, read as the engine reads it.
ProxyLinkShape shapeOf(const std::optional<ShareLinkUri> &uri)
{
    return uri ? ProxyLinkShape::of(*uri) : ProxyLinkShape();
}

// The CDN front and the stable server addresses, lower-cased.
struct StableHosts {
    // Lower-cased here because isStable compares it with the link's host as it stands.
    QString cdnFront = VpnServer::emergencyCdnHost().toLower();
    // Read once when the object is made, so callers with many links should build one StableHosts
    // and reuse it.
    QSet<QString> addresses = [] {
        QSet<QString> out;
        for (const QString &address : VpnDeployment::current().stableAddresses)
            out.insert(address.toLower());
        return out;
    }();

    // Accepts only fixed combinations of host, port and transport. The same server address with
    // another port, or with the wrong transport for its port, is not stable.
    bool isStable(const ShareLinkUri &uri) const
    {
        if (uri.scheme != QLatin1String("vless"))
            return false;
        const ProxyLinkShape shape = ProxyLinkShape::of(uri);
        // The front is settled here whatever the outcome; it never goes on to the address table.
        if (uri.host == cdnFront)
            return shape.port == 443 && shape.transport == QLatin1String("ws") && shape.isTls();
        if (!addresses.contains(uri.host))
            return false;
        // Port 443 also demands Reality, while 2096 and 2083 are decided by the transport alone.
        switch (shape.port) {
        case 443:
            return shape.transport == QLatin1String("tcp") && shape.isReality();
        case 2096:
            return shape.transport == QLatin1String("ws");
        case 2083:
            return shape.transport == QLatin1String("grpc");
        default:
            return false;
        }
    }
};

// Gives text such as "example.com:443". Callers pass the host in lower case, since the keys are
// compared exactly.
QString endpointKey(const QString &host, int port) { return host + QLatin1Char(':') + QString::number(port); }

// Percent-encoding as a URI component and as a query component.
QString encodeComponent(const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text, "!'()*")); }
// Blanks are kept by the encoder and then become "+". A real plus sign is already "%2B" by then,
// so the two cannot be confused: "a b+c" becomes "a+b%2Bc".
QString encodeQueryComponent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, " ")).replace(QLatin1Char(' '), QLatin1Char('+'));
}

// A vless link with a client id, cut before its fragment; nothing otherwise.
std::optional<ShareLinkUri> labTemplate(const QString &link)
{
    // The label is cut off before parsing, so its content has no influence on whether the link can
    // be read.
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    auto uri = ShareLinkUri::tryParse((hash < 0 ? link : link.left(hash)).trimmed());
    if (!uri || uri->scheme != QLatin1String("vless") || uri->userInfo.value_or(QString()).isEmpty())
        return std::nullopt;
    return uri;
}

// Moves a link to the lab server: user id, path and query stay, while host, port and label are
// replaced. The caller adds the new label to the text itself.
ShareLinkUri onLabServer(ShareLinkUri uri, int port)
{
    const QString lab = VpnDeployment::current().labServer;
    uri.host = lab.toLower();
    // Only an IPv6 address contains a colon. The flag must follow the new host, as the template's
    // own value may differ.
    uri.hostIsIpv6 = lab.contains(QLatin1Char(':'));
    uri.port = port;
    uri.fragment.reset();
    return uri;
}

// Keeps two kinds of refusal apart for callers: malformed text gives FormatError, a link that is
// well formed but not supported gives UnsupportedLinkError.
[[noreturn]] void throwRefusal(const ProxyLinkShape::Refusal &refusal)
{
    if (refusal.format)
        throw FormatError(refusal.text);
    throw UnsupportedLinkError(refusal.text);
}

// The link read whole as the engine reads it; throws what the engine's reader
// throws for a link it refuses.
ProxyLinkShape runnableShape(const QString &text)
{
    std::optional<ProxyLinkShape> shape = ProxyLinkShape::read(text);
    // Relies on both readers agreeing: whatever read() turns down, parse() must refuse by
    // throwing, because shape is dereferenced right after this.
    if (!shape)
        (void)ShareLinkUri::parse(text); // throws its FormatError
    if (shape->refusal)
        throwRefusal(*shape->refusal);
    return std::move(*shape);
}

// The members every outbound starts with.
Json outboundHead(const char *type, const QString &server, int port)
{
    // The tag is the same for every outbound, so it says nothing about the server, and identityOf
    // removes it before comparing.
    Json out = Json::object();
    out["type"] = type;
    out["tag"] = "proxy";
    out["server"] = str(server);
    out["server_port"] = port;
    return out;
}

Json shadowsocksOutbound(const ProxyLinkShape &shape)
{
    Json out = outboundHead("shadowsocks", shape.host, shape.port);
    // Takes the method name from engineMethod(), so the outbound carries the name meant for the
    // engine.
    out["method"] = str(shape.engineMethod());
    out["password"] = str(shape.password);
    return out;
}

Json hysteria2Outbound(const ProxyLinkShape &shape)
{
    const FormQuery &query = shape.query;
    Json out = outboundHead("hysteria2", shape.host, shape.port);
    out["password"] = str(shape.userInfo);
    Json tls = Json::object();
    tls["enabled"] = true;
    // Without "sni" the server's own address is used as the TLS name.
    tls["server_name"] = str(textOr(query, "sni", shape.host));
    // Only the exact value "1" turns certificate checks off; a missing parameter or "true" leaves
    // them on.
    tls["insecure"] = query.value(u"insecure") == QStringLiteral("1");
    out["tls"] = tls;
    if (query.value(u"obfs") == QStringLiteral("salamander")) {
        Json obfs = Json::object();
        obfs["type"] = "salamander";
        obfs["password"] = str(textOr(query, "obfs-password", QString()));
        out["obfs"] = obfs;
    }
    return out;
}

} // namespace vpn_links

using namespace vpn_links;

// --- Share links as sing-box outbounds -------------------------------------

Json VpnService::_parseOutbound(const QString &link)
{
    if (link.startsWith(QLatin1String("vless://")))
        return _parseVless(link);
    if (link.startsWith(QLatin1String("ss://")))
        return _parseShadowsocks(link);
    if (link.startsWith(QLatin1String("hy2://")) || link.startsWith(QLatin1String("hysteria2://")))
        return _parseHysteria2(link);
    // The message names only the scheme, because the rest of the link can hold a user id or
    // password.
    throw UnsupportedLinkError(QStringLiteral("Unsupported proxy link: ") + _linkScheme(link));
}

Json VpnService::_parseVless(const QString &link) { return _outboundOf(runnableShape(link)); }

// Turns a shape that has been read into an outbound. Shadowsocks and Hysteria2 leave early to
// their own builders; what remains is built as vless in three steps: head, security, transport.
Json VpnService::_outboundOf(const ProxyLinkShape &shape)
{
    // A shape from runnableShape has passed this already; the check is for callers that bring a
    // shape from elsewhere.
    if (shape.refusal)
        throwRefusal(*shape.refusal);
    if (shape.isShadowsocks())
        return shadowsocksOutbound(shape);
    if (shape.isHysteria2())
        return hysteria2Outbound(shape);
    const FormQuery &query = shape.query;
    const QString &transport = shape.transport;
    const QString &host = shape.host;
    Json out = outboundHead("vless", host, shape.port);
    out["uuid"] = str(shape.userInfo);
    // Written only when the link has it, so its absence stays visible in the outbound.
    if (const auto flow = query.value(u"flow"))
        out["flow"] = str(*flow);

    // The query is handed in: clang before 16 captures no structured binding.
    auto utls = [](const auto &params) {
        Json utls = Json::object();
        utls["enabled"] = true;
        utls["fingerprint"] = str(textOr(params, "fp", QStringLiteral("chrome")));
        return utls;
    };
    if (shape.isReality()) {
        Json tls = Json::object();
        tls["enabled"] = true;
        // Here a missing "sni" gives an empty name, unlike plain TLS below, which falls back to
        // the server address.
        tls["server_name"] = str(textOr(query, "sni", QString()));
        tls["utls"] = utls(query);
        Json reality = Json::object();
        reality["enabled"] = true;
        reality["public_key"] = str(textOr(query, "pbk", QString()));
        reality["short_id"] = str(textOr(query, "sid", QString()));
        tls["reality"] = reality;
        out["tls"] = tls;
    } else if (shape.isTls()) {
        Json tls = Json::object();
        tls["enabled"] = true;
        tls["server_name"] = str(textOr(query, "sni", host));
        tls["utls"] = utls(query);
        out["tls"] = tls;
    }

    // Stays empty for plain tcp and for any transport not listed here; the outbound then gets no
    // "transport" member.
    Json layer = Json::object();
    if (transport == QLatin1String("ws")) {
        layer["type"] = "ws";
        layer["path"] = str(textOr(query, "path", QStringLiteral("/")));
        // A WebSocket server behind a front needs the right Host header; without "host" in the
        // link the server address is sent.
        layer["headers"] = Json::object({{"Host", str(textOr(query, "host", host))}});
    } else if (transport == QLatin1String("grpc")) {
        layer["type"] = "grpc";
        layer["service_name"] = str(textOr(query, "serviceName", QString()));
    } else if (transport == QLatin1String("httpupgrade")) {
        layer["type"] = "httpupgrade";
        layer["path"] = str(textOr(query, "path", QStringLiteral("/")));
        // Hides the outer host on purpose of scope: the order is "host", then "authority", then
        // nothing. The server address is not used as a fallback here.
        const QString host = query.value(u"host").value_or(textOr(query, "authority", QString()));
        if (!host.isEmpty())
            layer["host"] = str(host);
    } else if (transport == QLatin1String("http")) {
        layer["type"] = "http";
        layer["path"] = str(textOr(query, "path", QStringLiteral("/")));
        Json hosts = Json::array();
        // A comma list becomes an array with blanks and empty pieces dropped: "a.com, b.com,"
        // gives two hosts.
        for (const QString &piece : textOr(query, "host", QString()).split(QLatin1Char(',')))
            if (!piece.trimmed().isEmpty())
                hosts.push_back(str(piece.trimmed()));
        if (!hosts.empty())
            layer["host"] = hosts;
    }
    if (!layer.empty())
        out["transport"] = layer;
    return out;
}

namespace {

// Takes its own copy, so erasing the tag leaves the caller's outbound as it was. The compact dump
// makes equal outbounds equal as text.
std::optional<std::string> identityOf(Json outbound)
{
    if (!outbound.is_object())
        return std::nullopt;
    outbound.erase("tag");
    return json::dumpCompact(outbound).toStdString();
}

} // namespace

// The identity is the outbound without its tag. The label after "#" is not part of an outbound, so
// two links that differ only in their label have the same identity.
std::optional<std::string> VpnService::_linkIdentity(const QString &link)
{
    try {
        return identityOf(_parseOutbound(link));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool VpnService::_sameLink(const QString &a, const QString &b)
{
    // Equal text counts as the same link even when no reader accepts it.
    if (a == b)
        return true;
    const std::optional<std::string> first = _linkIdentity(a);
    // The first test is needed because two empty optionals compare equal: without it, any two
    // unreadable links would count as the same.
    return first && first == _linkIdentity(b);
}

// Every failure, including a link of another kind, is logged with its short reason and then
// replaced by one FormatError, so callers have a single error to handle.
Json VpnService::_parseShadowsocks(const QString &link)
{
    try {
        // A link is read whole or not at all.
        const ProxyLinkShape shape = runnableShape(link);
        if (!shape.isShadowsocks())
            throw FormatError(QStringLiteral("Invalid Shadowsocks link"));
        return shadowsocksOutbound(shape);
    } catch (const std::exception &error) {
        qDebug().noquote() << QStringLiteral("VPN: Failed to parse SS link: ") + _shortDiagnosticError(error);
    }
    // An outbound that cannot connect is no outbound: callers skip the link.
    throw FormatError(QStringLiteral("Invalid Shadowsocks link"));
}

// Does not test the kind of the shape: the caller must have chosen it by scheme, as _parseOutbound
// does.
Json VpnService::_parseHysteria2(const QString &link) { return hysteria2Outbound(runnableShape(link)); }

// Throws on text that cannot be decoded, unlike _decodeMaybeBase64, which returns nothing. Only
// white space at the ends is removed here.
QString VpnService::_decodeBase64ToString(const QString &text)
{
    if (auto decoded = base64_text::decodeUtf8(_padBase64(text.trimmed())))
        return std::move(*decoded);
    throw FormatError(QStringLiteral("Invalid base64 text"));
}

// Fills up to a multiple of four, as base64 written without padding may be short: "YWI" becomes
// "YWI=". Empty text stays empty.
QString VpnService::_padBase64(const QString &text)
{
    QString padded = text;
    while (padded.size() % 4 != 0)
        padded += QLatin1Char('=');
    return padded;
}

std::optional<ShareLinkUri> VpnService::_tryUri(const QString &link) { return ShareLinkUri::tryParse(link); }

// Lower-cased for direct comparison. Text without "://", or with nothing before it, gives an empty
// scheme.
QString VpnService::_linkScheme(const QString &link)
{
    const qsizetype end = link.indexOf(QLatin1String("://"));
    return end > 0 ? link.left(end).toLower() : QString();
}

QString VpnService::_linkHost(const QString &link)
{
    const auto uri = _tryUri(link);
    return uri ? uri->host : QString();
}

// Uses the port as the engine's reader sees it, and 0 for a link that cannot be read.
int VpnService::_linkPort(const QString &link)
{
    const auto shape = ProxyLinkShape::read(link);
    return shape ? shape->port : 0;
}

QHash<QString, QString> VpnService::_linkParams(const QString &link)
{
    QHash<QString, QString> params;
    // When a name occurs twice the later value replaces the earlier one, so "a=1&a=2" leaves 2.
    if (const auto uri = _tryUri(link))
        for (const auto &[name, value] : uri->formQuery().items)
            params.insert(name, value);
    return params;
}

// For text searches: a link with broken percent-encoding is still searched in its raw form and
// does not raise an error.
QString VpnService::_decodedLower(const QString &link)
{
    try {
        return ShareLinkUri::percentDecodeStrict(link).toLower();
    } catch (const FormatError &) {
        return link.toLower();
    }
}

// Meant for messages: only scheme, host and port are shown, so user id, password and query stay
// out. An unreadable vless link appears as "(vless unknown-host:0)".
QString VpnService::_describeProxyLink(const std::optional<QString> &link)
{
    if (!link)
        return QString();
    const QString host = _linkHost(*link);
    return QStringLiteral("(%1 %2:%3)")
        .arg(_linkScheme(*link), host.isEmpty() ? QStringLiteral("unknown-host") : host)
        .arg(_linkPort(*link));
}

// --- Subscription bodies -----------------------------------------------------

QStringList VpnService::_parseSubscriptionBody(const QString &text)
{
    // Plain text is tried first; decoding is attempted only when it yields no link.
    const QStringList links = _extractProxyLinks(text);
    if (!links.isEmpty())
        return links;
    const auto decoded = _decodeMaybeBase64(text);
    return decoded ? _extractProxyLinks(*decoded) : QStringList();
}

std::optional<QString> VpnService::_decodeMaybeBase64(const QString &text)
{
    // Without white space; a character no base64 has ends it.
    const char16_t *chars = QStringView(text).utf16();
    const qsizetype length = text.size();
    // No character adds more than one byte, so the text's length is enough. The unfilled rest is
    // cut off before the decoder sees the buffer.
    QByteArray compact(length, Qt::Uninitialized);
    char *out = compact.data();
    qsizetype size = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const char16_t c = chars[i];
        if (c < 0x80) {
            if (isAsciiSpace(c))
                continue;
            if (!base64_text::inAlphabet(c))
                return std::nullopt;
            out[size++] = char(c);
        } else if (!QChar::isSpace(c)) {
            return std::nullopt;
        }
    }
    // Text made of white space alone is no base64, not an empty body.
    if (size == 0)
        return std::nullopt;
    compact.truncate(size);
    return base64_text::decodeAsciiUtf8(std::move(compact));
}

// Works in two passes: first the lines that begin with a link, then, only if none was found, links
// embedded in other text. The result keeps the order of first appearance.
QStringList VpnService::_extractProxyLinks(const QString &text)
{
    QStringList links;
    QSet<QString> seen;
    // The set answers whether a link was seen and the list keeps the order. Comparison is by exact
    // text, so the same server under two labels stays twice.
    auto add = [&links, &seen](const QString &link) {
        if (!seen.contains(link)) {
            seen.insert(link);
            links << link;
        }
    };

    // Lines end at every CR and LF (empty lines between are skipped below).
    const QStringView all(text);
    for (qsizetype start = 0; start < all.size();) {
        qsizetype end = all.indexOf(u'\n', start);
        if (end < 0)
            end = all.size();
        // Lines and tokens are views into the text; a copy is made only for a link that is kept.
        const QStringView segment = all.mid(start, end - start);
        start = end + 1;
        // The loop includes from == size, so an empty segment gives one empty line, which is
        // skipped. After the last piece from becomes size + 1, which ends the loop.
        for (qsizetype from = 0; from <= segment.size();) {
            qsizetype cr = segment.indexOf(u'\r', from);
            if (cr < 0)
                cr = segment.size();
            const QStringView line = segment.mid(from, cr - from).trimmed();
            from = cr + 1;
            // A line's first token, when it starts with a scheme.
            if (line.isEmpty() || !hasAcceptedScheme(line))
                continue;
            // The token ends at the first blank. What follows is passed to cutBeforeLabel to
            // decide whether the link was complete.
            qsizetype tokenEnd = 0;
            while (tokenEnd < line.size() && !line[tokenEnd].isSpace())
                ++tokenEnd;
            // A link whose address or query goes on after a blank is no link.
            if (!cutBeforeLabel(line.left(tokenEnd), line.mid(tokenEnd)))
                add(line.left(tokenEnd).toString());
        }
    }
    // The cheap search for "://" spares the pattern run on bodies that cannot hold a link, such as
    // base64 text.
    if (!links.isEmpty() || !all.contains(u"://"))
        return links;

    // Links inside other text (HTML, JSON): a scheme that no scheme character precedes.
    for (auto it = embeddedShareLinkPattern().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch found = it.next();
        const QString match = found.captured(0).trimmed();
        // The end offset refers to the original text, so the view taken from it is exactly what
        // follows the match.
        if (hasAcceptedScheme(match) && !cutBeforeLabel(match, all.mid(found.capturedEnd(0))))
            add(match);
    }
    return links;
}

// --- Stable endpoint matrix ----------------------------------------------------

bool VpnService::_isStableVelinorLink(const QString &link)
{
    const auto uri = _tryUri(link);
    return uri && StableHosts().isStable(*uri);
}

QSet<QString> VpnService::_stableVelinorEndpoints(const QStringList &links)
{
    // One host table serves the whole list.
    const StableHosts stable;
    QSet<QString> endpoints;
    for (const QString &link : links) {
        const auto uri = _tryUri(link);
        if (uri && stable.isStable(*uri))
            endpoints.insert(endpointKey(uri->host, ProxyLinkShape::of(*uri).port));
    }
    return endpoints;
}

// One key for each default server except the mobile rescue entry, which is not needed for a full
// matrix. Hosts are lower-cased to match the keys taken from links.
QSet<QString> VpnService::_expectedStableVelinorEndpoints()
{
    QSet<QString> endpoints;
    for (const VpnServer &server : VpnServer::defaults())
        if (server.serverTag != QLatin1String(VpnServer::kTagMobileRescue))
            endpoints.insert(endpointKey(server.host.value_or(QString()).toLower(), server.port.value_or(0)));
    return endpoints;
}

bool VpnService::_hasFullStableVelinorMatrix(const QStringList &links)
{
    // A test for a superset: further stable endpoints do no harm, but a single expected one that
    // is missing gives false.
    return _stableVelinorEndpoints(links).contains(_expectedStableVelinorEndpoints());
}

// --- Lab links -------------------------------------------------------------------

QStringList VpnService::_synthesizeRigaLabLinksFromStableLinks(const QStringList &links)
{
    // The first suitable link of each kind becomes the template. One link cannot fill both places,
    // since the first demands port 443 with tcp and the second port 2083 or grpc.
    std::optional<QString> tcpTemplate, grpcTemplate;
    for (const QString &link : links) {
        if (_linkScheme(link) != QLatin1String("vless"))
            continue;
        const ProxyLinkShape shape = shapeOf(_tryUri(link));
        if (!shape.isReality())
            continue;
        if (!tcpTemplate && shape.port == 443 && shape.transport == QLatin1String("tcp"))
            tcpTemplate = link;
        // Either sign is enough, so a grpc link on another port also serves; its clone is put on
        // 2083 anyway.
        if (!grpcTemplate && (shape.port == 2083 || shape.transport == QLatin1String("grpc")))
            grpcTemplate = link;
        if (tcpTemplate && grpcTemplate)
            break;
    }

    QStringList built;
    if (tcpTemplate)
        built << _cloneVlessLabEndpoint(*tcpTemplate, 443, QStringLiteral("Velinor Riga PRO Lab"));
    if (grpcTemplate)
        built << _cloneVlessLabEndpoint(*grpcTemplate, 2083, QStringLiteral("Velinor Riga gRPC Lab"));
    // The tcp template is preferred, but either will do, because the whole query is replaced and
    // the client id is what is taken over.
    if (tcpTemplate || grpcTemplate)
        built << _buildRigaLabXhttpLink(tcpTemplate ? *tcpTemplate : *grpcTemplate);

    // The built links are read back and kept once per host, port and transport. A builder that
    // refused its template returned empty text, which is dropped here.
    QStringList result;
    QSet<QString> keys;
    for (const QString &link : built) {
        const auto uri = _tryUri(link);
        if (link.isEmpty() || !uri)
            continue;
        const ProxyLinkShape shape = ProxyLinkShape::of(*uri);
        const QString key = endpointKey(uri->host, shape.port) + QLatin1Char(':') + shape.transport;
        if (keys.contains(key))
            continue;
        keys.insert(key);
        result << link;
    }
    return result;
}

// The template's query is kept, so the clone has the same transport, security and keys as the
// stable link. Gives empty text unless the template is a vless link with a client id.
QString VpnService::_cloneVlessLabEndpoint(const QString &link, int port, const QString &label)
{
    const auto uri = labTemplate(link);
    if (!uri)
        return QString();
    return onLabServer(*uri, port).toString() + QLatin1Char('#') + encodeComponent(label);
}

QString VpnService::_buildRigaLabXhttpLink(const QString &link)
{
    const auto uri = labTemplate(link);
    if (!uri)
        return QString();
    // The full query of the new link in a fixed order; nothing of the template's query is carried
    // over.
    const std::pair<QString, QString> parameters[] = {
        {QStringLiteral("security"), QStringLiteral("reality")},
        {QStringLiteral("type"), QStringLiteral("xhttp")},
        {QStringLiteral("path"), QStringLiteral("/api/updates")},
        {QStringLiteral("mode"), QStringLiteral("auto")},
        {QStringLiteral("fp"), QStringLiteral("chrome")},
        {QStringLiteral("pbk"), kLabPublicKey},
        {QStringLiteral("sni"), VpnDeployment::current().xhttpLabSni},
        {QStringLiteral("sid"), kLabShortId},
        {QStringLiteral("encryption"), QStringLiteral("none")},
    };
    QStringList query;
    // Only values are encoded, since the names are plain ASCII letters. The path "/api/updates" is
    // written as "%2Fapi%2Fupdates".
    for (const auto &[name, value] : parameters)
        query << name + QLatin1Char('=') + encodeQueryComponent(value);

    ShareLinkUri xhttp = onLabServer(*uri, kLabXhttpPort);
    // Clears the template's URI path; the XHTTP path travels in the query.
    xhttp.path.clear();
    xhttp.query = query.join(QLatin1Char('&'));
    return xhttp.toString() + QLatin1Char('#') + encodeComponent(QStringLiteral("Velinor Riga XHTTP Lab"));
}
