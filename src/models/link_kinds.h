// The kinds of link a catalogue entry can name: what each runs (scheme,
// transport, security), the words the screens say of it, the picker group it
// belongs to, how a link is scored for it, and where an entry without an
// address of its own is pinged. Every place that tells kinds apart reads this
// one table.
#pragma once

#include "core/proxy_link_shape.h"

#include <QList>
#include <QString>
#include <QStringView>

// How a link is scored for an entry of a kind (the link choice reads it).
enum class LinkScoreRule {
    none,          // only the entry's exact profile
    automatic,     // the automatic entry's candidates
    tcpReality,
    alternatePort, // TCP Reality on the alternate port
    webSocket,
    grpcReality,
    shadowsocks,
    hysteria2,
    endpointOnly,  // a link of the same kind on the entry's own endpoint
};

// The colour a group's entries are drawn in.
enum class LinkAccent { byCountry, automatic, stable, backup, unprotected, whitelist };

// One section of the server picker; kinds that share a group share a section.
struct LinkGroup {
    const char *id;          // the tag of the group's first kind: section keys and recommendations go by it
    const char *title;       // UTF-8
    const char *description; // UTF-8
    const char *icon;
    LinkAccent accent;
    // Place among the groups a latency sweep may recommend, on a tie; -1: never recommended.
    int recommendRank;

    QString idText() const { return QString::fromLatin1(id); }
    QString titleText() const { return QString::fromUtf8(title); }
    QString descriptionText() const { return QString::fromUtf8(description); }
    bool isWhitelist() const;
};

struct LinkKind {
    const char *tag;
    const char *scheme;    // "vless", "ss", "hy2"; "" when the kind runs no share link of its own
    const char *transport; // "tcp", "ws", "grpc", "xhttp"; "" any
    const char *security;  // "reality", "tls", "none"; "": the kind's words name none
    // Texts, UTF-8; "" falls back as VpnServer's getters say.
    const char *protocol;  // the words of an entry made from such a link
    const char *role;
    const char *endpoint;
    const char *choice;
    const char *technical;
    const char *hint;
    const LinkGroup *group; // nullptr: no section of its own
    LinkScoreRule score;
    int pingPort;          // the service's primary address at this port pings an entry without one; 0: none
    bool pingUsAlternate;  // a US entry pings the US alternate address instead
    // The kind carries its traffic encrypted, and its words say so: VLESS
    // with Reality or TLS, Hysteria2, Shadowsocks with an encrypting method.
    // Nothing else is protected.
    bool protects;

    QString tagText() const { return QString::fromLatin1(tag); }
    // A link of this transport and security runs as this kind's own.
    bool takes(QStringView scheme, QStringView transport, QStringView security) const;
};

namespace link_kinds {

// Every kind, in table order.
const QList<LinkKind> &all();
// The groups, in the picker's order.
const QList<const LinkGroup *> &groups();
// The kind of a tag; nullptr for a tag the table does not know.
const LinkKind *byTag(QStringView tag);
// The group of a tag's kind; nullptr for none.
const LinkGroup *groupOf(QStringView tag);
// The kind of a link by its scheme (lower case), transport and security, each
// read as ProxyLinkShape reads them ("raw" is tcp, "httpupgrade" a
// WebSocket): a VLESS link's kind follows its security, so a link without
// Reality is never a Reality kind. "ss" and "hy2"/"hysteria2" links have a
// kind each; any other scheme reads as VLESS.
const LinkKind &of(QStringView scheme, QStringView transport, QStringView security);
// The kind of a link as it was read; a Shadowsocks link's kind follows its
// method ("none" and "plain" encrypt nothing).
const LinkKind &of(const ProxyLinkShape &link);
// The link carries its traffic encrypted: its kind protects (a VLESS kind
// that names no security, XHTTP, as its link's security does).
bool protects(const ProxyLinkShape &link);
// The entry's words name a protection: its kind protects.
bool namesProtection(QStringView tag);

} // namespace link_kinds
