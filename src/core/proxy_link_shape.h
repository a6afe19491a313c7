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

    // Set by read(): the text as read, the user part before "@" as written
    // and the fragment decoded ("+" stays "+") and trimmed.
    QString text;
    QString userInfo;
    QString label;
    // A Shadowsocks link's method (lower case) and password, from whichever
    // of its forms it is written in; empty when they cannot be read.
    QString method;
    QString password;

    // Why the engine runs no outbound of the link; nothing when it runs one.
    // `format`: the link is malformed rather than of a kind the engine does
    // not take.
    struct Refusal {
        bool format = false;
        QString text;
    };
    std::optional<Refusal> refusal;

    static ProxyLinkShape of(const ShareLinkUri &uri);
    // The whole link read once, with the engine's verdict. Nothing when the
    // text is no URI (a Shadowsocks link whose whole body is base64 is read
    // from that body). A scheme written in capitals is refused, as is a blank
    // anywhere before the fragment: such a text is no link read whole.
    static std::optional<ProxyLinkShape> read(const QString &link);

    // A blank before the fragment: the text is more than one token, or a
    // link cut or joined on the way; only its label may hold blanks.
    static bool blankBeforeLabel(QStringView text);

    static QString transportOf(const std::optional<QString> &type);
    static QString securityOf(const std::optional<QString> &security);
    // The port a link of this scheme dials when none is written: 443 for
    // vless and Hysteria2, nothing otherwise.
    static std::optional<int> defaultPort(QStringView scheme);

    bool isVless() const { return scheme == QLatin1String("vless"); }
    bool isShadowsocks() const { return scheme == QLatin1String("ss"); }
    bool isHysteria2() const { return scheme == QLatin1String("hy2") || scheme == QLatin1String("hysteria2"); }
    // The Shadowsocks method runs without encryption ("plain" is another name
    // for "none").
    bool isPlainShadowsocks() const
    {
        return isShadowsocks() && (method == QLatin1String("none") || method == QLatin1String("plain"));
    }
    // The method as the engine names it.
    QString engineMethod() const { return method == QLatin1String("plain") ? QStringLiteral("none") : method; }
    bool isReality() const { return security == QLatin1String("reality"); }
    bool isTls() const { return security == QLatin1String("tls"); }
    bool isPlain() const { return security == QLatin1String("none"); }
    // The security is one the engine runs: Reality, TLS or none.
    bool knownSecurity() const { return isReality() || isTls() || isPlain(); }
    // The transport is one the engine's VLESS outbound runs.
    bool knownTransport() const;
    // The method is one the engine's Shadowsocks outbound runs.
    bool knownMethod() const;
};
