// How the client reads a proxy share link's endpoint, transport and
// security: one reading for the catalogue, the link choice and the engine's
// outbound, so that an entry the catalogue offers is a link the engine runs.
#pragma once

#include "core/share_link_uri.h"

#include <QString>
#include <optional>

struct ProxyLinkShape {
    QString scheme;    // lower case
    QString host;      // lower case, IPv6 without brackets
    int port = 0;      // as written; 443 for a vless or Hysteria2 link without one
    bool portWritten = false;
    // "type" trimmed and lower-cased: "tcp" when absent or empty, and "raw"
    // (the newer name of tcp) reads as "tcp".
    QString transport = QStringLiteral("tcp");
    // "security" trimmed and lower-cased: "none" when absent or empty.
    QString security = QStringLiteral("none");
    // "type" and "security" as written (decoded), nothing when absent.
    std::optional<QString> writtenType;
    std::optional<QString> writtenSecurity;
    FormQuery query;

    static ProxyLinkShape of(const ShareLinkUri &uri);
    // Nothing when the text is no URI.
    static std::optional<ProxyLinkShape> read(const QString &link);

    static QString transportOf(const std::optional<QString> &type);
    static QString securityOf(const std::optional<QString> &security);
    // The port a link of this scheme dials when none is written: 443 for
    // vless and Hysteria2, nothing otherwise.
    static std::optional<int> defaultPort(QStringView scheme);

    bool isVless() const { return scheme == QLatin1String("vless"); }
    bool isReality() const { return security == QLatin1String("reality"); }
    bool isTls() const { return security == QLatin1String("tls"); }
    bool isPlain() const { return security == QLatin1String("none"); }
    // The security is one the engine runs: Reality, TLS or none.
    bool knownSecurity() const { return isReality() || isTls() || isPlain(); }
};
