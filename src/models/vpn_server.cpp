/*
 * Composes the catalogue of servers a user can pick from, and maps entries to display labels and
 * to selection keys and back. Subscription links are filtered into one shared imported list; while
 * it is set it replaces the built-in country entries, and the composed lists are rebuilt on the
 * next request after it changes. A saved key is resolved against that composed catalogue, so the
 * result depends on the links imported last. Wording comes from the link kind table where it knows
 * the entry, with the entry's own protocol text as the fallback.
 */
#include "models/vpn_server.h"

#include "core/build_settings.h"
#include "core/proxy_link_shape.h"
#include "core/share_link_uri.h"
#include "models/link_kinds.h"

#include <QHash>
#include <QSet>
#include <QRegularExpression>

namespace {
const QString kFlagAt = QStringLiteral("🇦🇹");
const QString kFlagNl = QStringLiteral("🇳🇱");
const QString kFlagDe = QStringLiteral("🇩🇪");
const QString kFlagFi = QStringLiteral("🇫🇮");
const QString kFlagUs = QStringLiteral("🇺🇸");
const QString kFlagGlobe = QStringLiteral("🌐");

std::optional<QList<VpnServer>> &importedServers() { return ImportedServers::instance().servers; }

// "AT=host;NL=host;...;CDN=host" from the build, over placeholder defaults
// (documentation addresses; the edge is a host name).
const QHash<QString, QString> &hostSettings()
{
    static const QHash<QString, QString> hosts = [] {
        QHash<QString, QString> out = {
            {QStringLiteral("AT"), QStringLiteral("192.0.2.11")},
            {QStringLiteral("NL"), QStringLiteral("192.0.2.12")},
            {QStringLiteral("DE"), QStringLiteral("192.0.2.13")},
            {QStringLiteral("FI"), QStringLiteral("192.0.2.14")},
            {QStringLiteral("US"), QStringLiteral("192.0.2.15")},
            {QStringLiteral("CDN"), QStringLiteral("edge.velinor.example")},
        };
        const QStringList pairs =
            QString::fromUtf8(velinor::build::kCountryHosts).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        // Build values override the defaults pair by pair, and a later pair wins over an earlier
        // one with the same code. With "at = h1;NL=" the code AT gets "h1", while NL keeps its
        // default because its host is empty. Pieces without "=" or with nothing before it are
        // skipped.
        for (const QString &pair : pairs) {
            const qsizetype eq = pair.indexOf(QLatin1Char('='));
            if (eq <= 0)
                continue;
            const QString code = pair.left(eq).trimmed().toUpper();
            const QString host = pair.mid(eq + 1).trimmed();
            if (!host.isEmpty())
                out.insert(code, host);
        }
        return out;
    }();
    return hosts;
}

VpnServer automaticEntry()
{
    return VpnServer(QStringLiteral("Автовыбор"), QStringLiteral("🛟"), QStringLiteral("Auto Reality"),
                     QString::fromLatin1(VpnServer::kTagMobileRescue), false);
}

struct Country {
    QString name;
    QString flag;
    QString code;
    bool isUs;
};

const QList<Country> &countries()
{
    static const QList<Country> list = {
        {QStringLiteral("Австрия"), kFlagAt, QStringLiteral("AT"), false},
        {QStringLiteral("Нидерланды"), kFlagNl, QStringLiteral("NL"), false},
        {QStringLiteral("Германия"), kFlagDe, QStringLiteral("DE"), false},
        {QStringLiteral("Финляндия"), kFlagFi, QStringLiteral("FI"), false},
        {QStringLiteral("США"), kFlagUs, QStringLiteral("US"), true},
    };
    return list;
}

// A text of the entry's kind: the kind of the link it carries, else of its
// tag; empty for an unknown tag or an empty text.
QString kindText(const VpnServer &server, const char *LinkKind::*text)
{
    // The carried link takes precedence because it describes the actual connection, whereas the
    // tag is just a lookup key that may be unknown. The member pointer picks which text column of
    // the kind to read.
    const LinkKind *kind = server.link ? &link_kinds::of(*server.link) : link_kinds::byTag(server.serverTag);
    return kind ? QString::fromUtf8(kind->*text) : QString();
}

// Labels of the automatic choice ("auto" as a word) are not servers.
bool isAutomaticLabel(const QString &label)
{
    // "auto" needs a blank or the start of the label before it and a listed mark or the end after
    // it. "Auto Reality" and "DE auto" match, while "autobahn" does not. The Russian word is
    // matched anywhere in the label.
    static const QRegularExpression autoWord(QStringLiteral("(^|\\s)auto([ ·:—-]|$)"),
                                             QRegularExpression::CaseInsensitiveOption);
    return label.toLower().contains(QStringLiteral("автовыбор")) || autoWord.match(label).hasMatch();
}

QString flagForLabel(const QString &label)
{
    struct Words {
        // A reference, so table rows must name strings that outlive the static table, as the
        // namespace constants do.
        const QString &flag;
        QStringList words;
    };
    static const QList<Words> table = {
        {kFlagAt, {QStringLiteral("австр"), QStringLiteral("austria")}},
        {kFlagNl, {QStringLiteral("нидер"), QStringLiteral("netherlands")}},
        {kFlagDe, {QStringLiteral("герман"), QStringLiteral("germany")}},
        {kFlagFi, {QStringLiteral("финля"), QStringLiteral("finland")}},
        {kFlagUs, {QStringLiteral("сша"), QStringLiteral("united states"), QStringLiteral("usa")}},
    };
    const QString lower = label.toLower();
    // The first row with a hit wins, whether by flag or by word, so row order decides mixed
    // labels: "Germany - USA" gets the German flag. The Russian entries are stems, so "Австрия"
    // and "Австрии" both match, and words must be lower case to match at all.
    for (const Words &entry : table) {
        if (label.contains(entry.flag))
            return entry.flag;
        for (const QString &word : entry.words)
            if (lower.contains(word))
                return entry.flag;
    }
    return kFlagGlobe;
}

// The tag, display protocol and transport the catalogue gives a link, from
// its kind (link_kinds::of): a link without Reality security is never
// labelled Reality.
struct LinkKindWords {
    QString tag;
    QString protocol;
    std::optional<QString> transport;
};

LinkKindWords wordsOf(const ProxyLinkShape &shape)
{
    const LinkKind &kind = link_kinds::of(shape);
    std::optional<QString> transport;
    // Other schemes leave the transport unset, which keeps that field of their selection key
    // empty.
    if (shape.isVless())
        transport = shape.transport;
    return {kind.tagText(), QString::fromUtf8(kind.protocol), transport};
}

VpnServer labelledServer(const QString &label, const LinkKindWords &kind, const QString &host, int port)
{
    const QString flag = flagForLabel(label);
    // The US mark is derived from the flag found in the label, so the two cannot disagree here. A
    // link without a label is shown as "Сервер" under the globe.
    return VpnServer(label.isEmpty() ? QStringLiteral("Сервер") : label, flag, kind.protocol, kind.tag,
                     flag == kFlagUs, host, port, kind.transport);
}

// The import offers only VLESS links the engine runs as read once (a client
// id, a port or 443, a security it knows, a scheme written in lower case,
// no blank before the label), on a tcp, ws or grpc transport ("type" in any
// case, padded, "raw" or absent); the entry carries that reading.
std::optional<VpnServer> serverFromLink(const QString &link)
{
    const auto shape = ProxyLinkShape::read(link.trimmed());
    if (!shape || !shape->isVless() || shape->refusal)
        return std::nullopt;
    // The composed catalogue puts its own automatic entry first, so a link labelled that way is
    // left out.
    if (isAutomaticLabel(shape->label))
        return std::nullopt;
    static const QStringList offered = {QStringLiteral("tcp"), QStringLiteral("ws"), QStringLiteral("grpc")};
    if (!offered.contains(shape->transport))
        return std::nullopt;
    VpnServer server = labelledServer(shape->label, wordsOf(*shape), shape->host, shape->port);
    // Copies of the entry share this one immutable reading of the link.
    server.link = std::make_shared<const ProxyLinkShape>(*shape);
    return server;
}
} // namespace

QString vpnStatusName(VpnStatus status)
{
    switch (status) {
    case VpnStatus::disconnected: return QStringLiteral("disconnected");
    case VpnStatus::connecting: return QStringLiteral("connecting");
    case VpnStatus::connected: return QStringLiteral("connected");
    case VpnStatus::disconnecting: return QStringLiteral("disconnecting");
    case VpnStatus::error: return QStringLiteral("error");
    }
    // Reached for a value outside the enumerators. Having no default case lets a compiler warn
    // when a new status is not handled above.
    return QStringLiteral("error");
}

QString VpnActiveEndpoint::host() const
{
    const QString text = activeEndpoint.trimmed();
    // Splits at the last colon so that a bracketed IPv6 address keeps its inner colons, and its
    // brackets. Text without a colon, or with just a leading one, comes back whole.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return text;
    return text.left(colon);
}

std::optional<int> VpnActiveEndpoint::port() const
{
    // The pattern is stricter than toInt, which accepts surrounding blanks: "h: 443" gives no
    // port. Digits too large for an int pass the pattern but fail the conversion, and also give no
    // port.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = activeEndpoint.trimmed();
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    const QString rest = text.mid(colon + 1);
    if (!decimal.match(rest).hasMatch())
        return std::nullopt;
    bool ok = false;
    const int value = rest.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

VpnServer::VpnServer(QString name, QString flag, QString protocol, QString serverTag, bool isUs,
                     std::optional<QString> host, std::optional<int> port,
                     std::optional<QString> transport, QString profileSelector)
    : name(std::move(name)), flag(std::move(flag)), protocol(std::move(protocol)),
      serverTag(std::move(serverTag)), isUs(isUs), host(std::move(host)), port(port),
      transport(std::move(transport)), profileSelector(std::move(profileSelector))
{
}

QString VpnServer::countryHost(const QString &countryCode)
{
    // Codes are stored in upper case, so the lookup ignores the caller's case. An unknown code
    // gives empty text.
    return hostSettings().value(countryCode.toUpper());
}

QString VpnServer::emergencyCdnHost() { return hostSettings().value(QStringLiteral("CDN")); }

// Builds 17 entries: the automatic choice, the CDN entry, then three passes over the five
// countries. The passes share hosts but differ in tag, port and transport, which keeps their
// selection keys apart. The order also matters to fromSelectionKey, which returns the first match.
QList<VpnServer> VpnServer::_legacyDefaults()
{
    QList<VpnServer> list;
    list << automaticEntry();
    list << VpnServer(QStringLiteral("Emergency CDN"), QStringLiteral("\u2601\uFE0F"), QStringLiteral("VLESS WS TLS"),
                      QString::fromLatin1(kTagWs), false, emergencyCdnHost(), 443, QStringLiteral("ws"),
                      QStringLiteral("Emergency CDN Lab"));
    for (const Country &c : countries())
        list << VpnServer(c.name, c.flag, QStringLiteral("VLESS Reality"), QString::fromLatin1(kTagTcpReality),
                          c.isUs, countryHost(c.code), 443, QStringLiteral("tcp"));
    for (const Country &c : countries())
        list << VpnServer(c.name + QStringLiteral(" запасной"), c.flag, QStringLiteral("VLESS WS"),
                          QString::fromLatin1(kTagWs), c.isUs, countryHost(c.code), 2096, QStringLiteral("ws"));
    for (const Country &c : countries())
        list << VpnServer(c.name + QStringLiteral(" совместимый"), c.flag, QStringLiteral("VLESS gRPC"),
                          QString::fromLatin1(kTagGrpcReality), c.isUs, countryHost(c.code), 2083,
                          QStringLiteral("grpc"));
    return list;
}

namespace {

// The composed lists, made again only when the imported servers change, so
// that a caller gets a shared copy instead of a new list. The memo keeps a
// copy of the list it was made from: a replaced or changed list never shares
// its data.
struct ComposedCatalog {
    bool made = false;
    bool imported = false;
    QList<VpnServer> source;
    QList<VpnServer> defaults;
    QList<VpnServer> ping;
};

const ComposedCatalog &composedCatalog()
{
    static ComposedCatalog memo;
    const auto &imported = importedServers();
    // The memo is current when the state "imported or not" is the same and the imported list still
    // shares its data with the kept copy. That check takes constant time, with no comparison of
    // entries. The result is a reference to the memo, whose contents change at the next rebuild,
    // so the public functions hand out copies of its lists.
    if (memo.made && memo.imported == imported.has_value() && (!imported || imported->isSharedWith(memo.source)))
        return memo;
    memo.made = true;
    memo.imported = imported.has_value();
    memo.source = imported.value_or(QList<VpnServer>());
    if (imported) {
        memo.defaults.clear();
        memo.defaults.reserve(imported->size() + 1);
        // The imported list holds no automatic entry, so it is added here; the built-in list
        // already begins with one.
        memo.defaults << automaticEntry();
        memo.defaults << *imported;
    } else {
        memo.defaults = VpnServer::_legacyDefaults();
    }
    memo.ping = memo.defaults + VpnServer::whitelistXhttpServers();
    return memo;
}

} // namespace

QList<VpnServer> VpnServer::defaults() { return composedCatalog().defaults; }

QList<VpnServer> VpnServer::whitelistXhttpServers()
{
    QList<VpnServer> list;
    for (const auto &[name, flag] : {std::pair{QStringLiteral("Финляндия"), kFlagFi},
                                     std::pair{QStringLiteral("Нидерланды"), kFlagNl}})
        list << VpnServer(name, flag, QStringLiteral("VLESS XHTTP"), QString::fromLatin1(kTagWhitelistXhttp),
                          false, std::nullopt, std::nullopt, QStringLiteral("xhttp"), name);
    return list;
}

VpnServer VpnServer::whitelistXhttp() { return whitelistXhttpServers().first(); }

QList<VpnServer> VpnServer::pingCatalog() { return composedCatalog().ping; }

// Resolves a saved key in three steps: an exact match in the ping catalogue, the XHTTP key without
// a selector, then a VLESS match that ignores the tag. Nothing is returned for an absent or blank
// key, or when the entry has left the catalogue, so callers need a fallback choice.
std::optional<VpnServer> VpnServer::fromSelectionKey(const std::optional<QString> &key)
{
    if (!key)
        return std::nullopt;
    const QString wanted = key->trimmed();
    if (wanted.isEmpty())
        return std::nullopt;
    const QList<VpnServer> catalog = pingCatalog();
    for (const VpnServer &server : catalog)
        if (server.selectionKey() == wanted)
            return server;
    // Catalogue keys of this kind end in a selector, so this shorter form finds no exact match and
    // is answered with the first XHTTP entry.
    if (wanted == QLatin1String("WHITELIST_XHTTP|||xhttp"))
        return whitelistXhttp();
    // A VLESS entry's key from before its words followed its link's
    // security: the entry on the same endpoint and transport.
    const QStringList parts = wanted.split(QLatin1Char('|'));
    const LinkKind *storedKind = link_kinds::byTag(parts.value(0));
    // The tag-free match needs the four fixed fields, a known VLESS tag and a host. Without the
    // host test, entries with no endpoint could match each other on transport alone.
    if (parts.size() < 4 || !storedKind || QLatin1StringView(storedKind->scheme) != QLatin1String("vless")
        || parts[1].isEmpty())
        return std::nullopt;
    // The stored key "A|h|443|tcp" is reduced to "h|443|tcp" and compared with the catalogue keys
    // cut after their first "|". A selector, if present, stays in the text and has to match too.
    const QString rest = QStringList(parts.mid(1)).join(QLatin1Char('|'));
    for (const VpnServer &server : catalog) {
        const LinkKind *kind = link_kinds::byTag(server.serverTag);
        if (!kind || QLatin1StringView(kind->scheme) != QLatin1String("vless"))
            continue;
        // A choice whose words named a protection finds only a protected entry.
        if (storedKind->protects && !kind->protects)
            continue;
        const QString key = server.selectionKey();
        if (key.mid(key.indexOf(QLatin1Char('|')) + 1) == rest)
            return server;
    }
    return std::nullopt;
}

// Replaces the whole imported list, so links from an earlier call do not survive. Links that
// serverFromLink rejects are skipped without an error.
void VpnServer::useSubscriptionLinks(const QStringList &links)
{
    QList<VpnServer> servers;
    QSet<QString> keys;
    for (const QString &link : links) {
        auto server = serverFromLink(link);
        if (!server)
            continue;
        // The key leaves out the label, so two links with the same tag, host, port and transport
        // count as one server and the first one's name is kept.
        const QString key = server->selectionKey();
        if (keys.contains(key))
            continue;
        keys.insert(key);
        servers << *server;
    }
    // With no usable link the import is cleared rather than set to an empty list, which brings the
    // built-in entries back. Passing an empty list is therefore a way to undo an import.
    if (servers.isEmpty())
        importedServers().reset();
    else
        importedServers() = servers;
}

// Describes a link the caller has already chosen, so unlike serverFromLink it takes any scheme
// that can be read, applies no label or transport filter and always returns an entry. Host and
// port come from the arguments, not from the link.
VpnServer VpnServer::fromShareLink(const QString &link, const QString &host, int port)
{
    const QString text = link.trimmed();
    if (const auto shape = ProxyLinkShape::read(text)) {
        VpnServer server = labelledServer(shape->label, wordsOf(*shape), host, port);
        server.link = std::make_shared<const ProxyLinkShape>(*shape);
        return server;
    }
    // Only a Shadowsocks link whose whole body is base64 runs without being a
    // URI: its label is what follows the first "#".
    const qsizetype hash = text.indexOf(QLatin1Char('#'));
    // Without a "#" the label is empty, and labelledServer supplies the default name.
    const QString label =
        hash < 0 ? QString() : ShareLinkUri::percentDecode(QStringView(text).mid(hash + 1), false).trimmed();
    return labelledServer(label, {QString::fromLatin1(kTagShadowsocksTcp), QStringLiteral("Shadowsocks"), std::nullopt},
                          host, port);
}

QString VpnServer::roleLabel() const
{
    // The label functions fall back in one direction, and that order has to stay free of loops:
    // protocolChoiceName goes to roleLabel; endpointLabel and protocolTechnicalLabel go to
    // protocolLabel, which may go to roleLabel; and roleLabel ends at the plain protocol text.
    const QString text = kindText(*this, &LinkKind::role);
    return text.isEmpty() ? protocol : text;
}

QString VpnServer::endpointLabel() const
{
    const QString text = kindText(*this, &LinkKind::endpoint);
    return text.isEmpty() ? protocolLabel() : text;
}

QString VpnServer::protocolChoiceName() const
{
    const QString text = kindText(*this, &LinkKind::choice);
    return text.isEmpty() ? roleLabel() : text;
}

QString VpnServer::protocolTechnicalLabel() const
{
    const QString text = kindText(*this, &LinkKind::technical);
    return text.isEmpty() ? protocolLabel() : text;
}

QString VpnServer::choiceHint() const
{
    const QString text = kindText(*this, &LinkKind::hint);
    return text.isEmpty() ? protocol : text;
}

QString VpnServer::protocolLabel() const
{
    // Tested first because the entry's protocol text is "Auto Reality", whose first word would
    // otherwise be shown as the protocol.
    if (serverTag == QLatin1String(kTagMobileRescue))
        return roleLabel();
    if (protocol.toUpper().contains(QLatin1String("VLESS")))
        return QStringLiteral("VLESS");
    // Takes the first word, and a blank protocol text is returned unchanged.
    const QString first = protocol.trimmed().split(QRegularExpression(QStringLiteral("\\s+"))).value(0);
    return first.isEmpty() ? protocol : first;
}

QString VpnServer::countryName() const
{
    // Matched by flag because names carry additions: "США запасной" gives "США". An entry with
    // another flag, such as the globe, keeps its own name.
    for (const Country &c : countries())
        if (flag == c.flag)
            return c.name;
    return name;
}

QString VpnServer::pickerName() const
{
    // A number starts with 1 to 9, so "#0" is ignored. "Germany fast #3" under the German flag
    // becomes "Германия #3", and without a number just the country is shown.
    static const QRegularExpression number(QStringLiteral("#([1-9][0-9]*)"));
    const QString country = countryName();
    // Also covers entries without a known country flag, because countryName returns their own
    // name.
    if (name == country)
        return name;
    if (name.toLower().contains(QLatin1String("hostzealot")))
        return country + QStringLiteral(" #2");
    const auto m = number.match(name);
    if (m.hasMatch())
        return country + QStringLiteral(" #") + m.captured(1);
    return country;
}

QString VpnServer::selectionKey() const
{
    // Absent values keep their empty place so that field positions stay fixed: tag "T", host "h",
    // port 443 and transport "WS" give "T|h|443|ws". fromSelectionKey relies on this order and on
    // the tag coming first, so changing either would leave saved keys unresolved.
    QStringList parts = {serverTag, host.value_or(QString()), port ? QString::number(*port) : QString(),
                         transport ? transport->toLower() : QString()};
    const QString selector = profileSelector.trimmed();
    // Appended only when present, so ordinary keys have four fields. Trimming it keeps the key's
    // end free of blanks, matching the trimmed text fromSelectionKey compares with.
    if (!selector.isEmpty())
        parts << selector;
    return parts.join(QLatin1Char('|'));
}

// Decided by host alone, so an imported entry on the configured CDN host counts as well, and an
// entry without a host does not.
bool VpnServer::isEmergencyCdn() const { return host && *host == emergencyCdnHost(); }
