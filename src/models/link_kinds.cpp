/*
 * Holds the fixed table of link kinds and the lookups that read it, by tag or by the shape of a
 * link. A link is reduced to a scheme, a transport family and a security; these pick one row, and
 * questions of group and encryption are then answered from that row. Rows are handed out by
 * reference or pointer, so two lookups can be compared by address. Row order matters, because the
 * searches return the first match.
 */
#include "models/link_kinds.h"

#include <cstring>

namespace link_kinds::rows {

// The table keeps plain pointers to these groups, so they are namespace constants that last as
// long as the program. VLESS_TCP_REALITY and VLESS_TCP_TLS both point at this one.
const LinkGroup kFast{"VLESS_TCP_REALITY", "Быстрый", "Основной выбор", "bolt", LinkAccent::byCountry, 0};
const LinkGroup kStable{"VLESS_GRPC_REALITY", "Устойчивый", "Для нестабильной сети", "shield", LinkAccent::stable, 1};
const LinkGroup kBackup{"VLESS_WS", "Запасной", "Если Reality не работает", "public", LinkAccent::backup, 2};
const LinkGroup kUnprotected{"VLESS_TCP", "Без защиты", "Без шифрования TLS", "info_outline", LinkAccent::unprotected,
                             -1};
const LinkGroup kWhitelist{"WHITELIST_XHTTP", "БС", "Для мобильной сети", "cloud", LinkAccent::whitelist, 3};

constexpr const char *kUnprotectedWord = "Без защиты";
constexpr const char *kNoEncryption = "без шифрования";

} // namespace link_kinds::rows

bool LinkGroup::isWhitelist() const { return QLatin1StringView(id) == QLatin1String("WHITELIST_XHTTP"); }

// Compares addresses, so it works only on a row of the table itself; a copied LinkKind would never
// match. VLESS_TCP_REALITY_ALT never matches either: vless, tcp, reality resolves to
// VLESS_TCP_REALITY.
bool LinkKind::takes(QStringView linkScheme, QStringView linkTransport, QStringView linkSecurity) const
{
    return &link_kinds::of(linkScheme, linkTransport, linkSecurity) == this;
}

namespace link_kinds {

// The list is built once, on first use, and returned by reference, which keeps row addresses
// stable for takes() and byTag(). An empty scheme, as in WHITELIST_XHTTP, keeps a row out of the
// search by link, so it is reached by tag alone.
const QList<LinkKind> &all()
{
    using R = LinkScoreRule;
    // tag, scheme, transport, security, protocol, role, endpoint, choice,
    // technical, hint, group, score, ping port, US alternate, protects.
    static const QList<LinkKind> table = {
        {"MOBILE_RESCUE", "", "", "", "Auto Reality", "Авто", "авто", "", "", "подберёт рабочий сервер", nullptr,
         R::automatic, 443, false, true},
        {"VLESS_TCP_REALITY", "vless", "tcp", "reality", "VLESS Reality", "Основной", "Основной", "Быстрый",
         "TCP Reality", "основной вход", &rows::kFast, R::tcpReality, 443, true, true},
        {"VLESS_TCP_TLS", "vless", "tcp", "tls", "VLESS TLS", "Основной", "Основной", "Быстрый", "TCP TLS",
         "основной вход", &rows::kFast, R::endpointOnly, 0, false, true},
        {"VLESS_GRPC_REALITY", "vless", "grpc", "reality", "VLESS gRPC Reality", "Совместимый", "Совместимый",
         "Устойчивый", "gRPC Reality", "для совместимости", &rows::kStable, R::grpcReality, 2083, false, true},
        {"VLESS_GRPC_TLS", "vless", "grpc", "tls", "VLESS gRPC TLS", "Совместимый", "Совместимый", "Устойчивый",
         "gRPC TLS", "для совместимости", &rows::kStable, R::endpointOnly, 0, false, true},
        {"VLESS_WS", "vless", "ws", "tls", "VLESS WS TLS", "Запасной", "Запасной", "Запасной", "WebSocket",
         "запасной вариант", &rows::kBackup, R::webSocket, 2096, false, true},
        {"VLESS_WS_REALITY", "vless", "ws", "reality", "VLESS WS Reality", "Запасной", "Запасной", "Запасной",
         "WebSocket Reality", "запасной вариант", &rows::kBackup, R::endpointOnly, 0, false, true},
        {"VLESS_TCP", "vless", "tcp", "none", "VLESS без защиты", rows::kUnprotectedWord, rows::kUnprotectedWord,
         rows::kUnprotectedWord, "TCP без TLS", rows::kNoEncryption, &rows::kUnprotected, R::endpointOnly, 0, false, false},
        {"VLESS_GRPC", "vless", "grpc", "none", "VLESS gRPC без защиты", rows::kUnprotectedWord, rows::kUnprotectedWord,
         rows::kUnprotectedWord, "gRPC без TLS", rows::kNoEncryption, &rows::kUnprotected, R::endpointOnly, 0, false, false},
        {"VLESS_WS_PLAIN", "vless", "ws", "none", "VLESS WS без защиты", rows::kUnprotectedWord, rows::kUnprotectedWord,
         rows::kUnprotectedWord, "WebSocket без TLS", rows::kNoEncryption, &rows::kUnprotected, R::endpointOnly, 0, false, false},
        {"VLESS_XHTTP", "vless", "xhttp", "", "VLESS XHTTP", "", "", "", "", "", nullptr, R::none, 0, false, false},
        {"WHITELIST_XHTTP", "", "xhttp", "", "VLESS XHTTP", "БС", "БС", "БС", "XHTTP", "для мобильной сети",
         &rows::kWhitelist, R::none, 0, false, true},
        // Kinds that only profiles of the subscription carry.
        {"VLESS_TCP_REALITY_ALT", "vless", "tcp", "reality", "VLESS Reality", "", "", "", "", "", nullptr,
         R::alternatePort, 4443, false, true},
        {"VELINOR_NIGHT", "", "", "", "", "", "", "", "", "", nullptr, R::none, 0, false, false},
        {"SHADOWSOCKS_TCP", "ss", "", "", "Shadowsocks", "", "", "", "", "", nullptr, R::shadowsocks, 4434, false, true},
        {"HYSTERIA2", "hy2", "", "", "Hysteria2", "", "", "", "", "", nullptr, R::hysteria2, 4433, false, true},
        // Shadowsocks whose method encrypts nothing ("none", "plain").
        {"SHADOWSOCKS_PLAIN", "ss", "", "none", "Shadowsocks без защиты", rows::kUnprotectedWord,
         rows::kUnprotectedWord, rows::kUnprotectedWord, "Shadowsocks без шифрования", rows::kNoEncryption,
         &rows::kUnprotected, R::none, 0, false, false},
    };
    return table;
}

// This order is independent of recommendRank: the unprotected group with rank -1 stands before the
// whitelist group with rank 3.
const QList<const LinkGroup *> &groups()
{
    static const QList<const LinkGroup *> list = {&rows::kFast, &rows::kStable, &rows::kBackup, &rows::kUnprotected,
                                                  &rows::kWhitelist};
    return list;
}

const LinkKind *byTag(QStringView tag)
{
    for (const LinkKind &kind : all())
        if (tag == QLatin1StringView(kind.tag))
            return &kind;
    return nullptr;
}

// nullptr has two sources: an unknown tag, and a known kind without a group, such as HYSTERIA2.
const LinkGroup *groupOf(QStringView tag)
{
    const LinkKind *kind = byTag(tag);
    return kind ? kind->group : nullptr;
}

const LinkKind &of(QStringView scheme, QStringView transport, QStringView security)
{
    // The tag must be in the table: a miss runs into Q_UNREACHABLE, which is undefined behaviour.
    // Renaming a row that is looked up this way means changing the literal here too.
    const auto kind = [](const char *tag) -> const LinkKind & {
        for (const LinkKind &entry : all())
            if (std::strcmp(entry.tag, tag) == 0)
                return entry;
        Q_UNREACHABLE();
    };
    if (scheme == QLatin1String("ss"))
        return kind("SHADOWSOCKS_TCP");
    if (scheme == QLatin1String("hy2") || scheme == QLatin1String("hysteria2"))
        return kind("HYSTERIA2");
    // Starting from tcp sends "raw", an empty transport and an unfamiliar one to the TCP family.
    QLatin1StringView family("tcp");
    if (transport == QLatin1String("ws") || transport == QLatin1String("httpupgrade"))
        family = QLatin1StringView("ws");
    else if (transport == QLatin1String("grpc"))
        family = QLatin1StringView("grpc");
    else if (transport == QLatin1String("xhttp") || transport == QLatin1String("splithttp"))
        return kind("VLESS_XHTTP");
    // The first VLESS kind of the transport with the link's security; an
    // unknown security reads as none.
    const bool known = security == QLatin1String("reality") || security == QLatin1String("tls");
    for (const LinkKind &entry : all()) {
        // VLESS_TCP_REALITY_ALT has the same scheme, transport and security as VLESS_TCP_REALITY;
        // skipping it by its score keeps the result independent of which row comes first.
        if (QLatin1StringView(entry.scheme) != QLatin1String("vless") || QLatin1StringView(entry.transport) != family
            || entry.score == LinkScoreRule::alternatePort)
            continue;
        // For example, grpc with tls takes VLESS_GRPC_TLS, while ws with an empty security looks
        // for "none" and takes VLESS_WS_PLAIN.
        if (known ? security == QLatin1StringView(entry.security) : QLatin1StringView(entry.security) == QLatin1String("none"))
            return entry;
    }
    return kind("VLESS_TCP");
}

const LinkKind &of(const ProxyLinkShape &link)
{
    // Must come first: the lookup by three values answers SHADOWSOCKS_TCP for every "ss" link, and
    // that row counts as protected. The result of byTag() is dereferenced unchecked, so the
    // SHADOWSOCKS_PLAIN row has to stay in the table.
    if (link.isPlainShadowsocks())
        return *byTag(u"SHADOWSOCKS_PLAIN");
    return of(link.scheme, link.transport, link.security);
}

// The row's flag is not enough for XHTTP: VLESS_XHTTP holds false, yet an xhttp link with TLS
// gives true here.
bool protects(const ProxyLinkShape &link)
{
    const LinkKind &kind = of(link);
    // A VLESS kind that names no security (XHTTP) protects as its link's security does.
    if (QLatin1StringView(kind.scheme) == QLatin1String("vless") && !*kind.security)
        return link.isReality() || link.isTls();
    return kind.protects;
}

// Judges without a link: WHITELIST_XHTTP gives true, VLESS_XHTTP and an unknown tag give false.
bool namesProtection(QStringView tag)
{
    const LinkKind *kind = byTag(tag);
    return kind && kind->protects;
}

} // namespace link_kinds
