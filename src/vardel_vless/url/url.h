// The base of every parsed share link: the proxy outbound it describes and the
// client configuration built around it, plus the steps the link classes share.
#pragma once

#include "vardel_vless/share_link_uri.h"
#include "vardel_vless/url/xray_config_model.h"
#include "vardel_vless/vless_json.h"

#include <QString>
#include <QStringView>
#include <initializer_list>
#include <optional>

// A link's transport inputs, each absent when the link does not give it.
struct XrayTransportInputs {
    std::optional<QString> type;
    std::optional<QString> headerType;
    std::optional<QString> host;
    std::optional<QString> path;
    std::optional<QString> seed;
    std::optional<QString> quicSecurity;
    std::optional<QString> key;
    std::optional<QString> mode;
    std::optional<QString> serviceName;
    std::optional<QString> extra;
};

// A link's TLS inputs, each absent when the link does not give it.
struct XrayTlsInputs {
    std::optional<QString> serverName;
    std::optional<QString> fingerprint;
    std::optional<QString> alpn;
    std::optional<QString> publicKey;
    std::optional<QString> shortId;
    std::optional<QString> spiderX;
    std::optional<QString> pinnedPeerCertSha256;
    std::optional<QString> verifyPeerCertByName;
};

class VardelVlessURL {
public:
    explicit VardelVlessURL(QString url) : _url(std::move(url)) {}
    virtual ~VardelVlessURL() = default;
    VardelVlessURL(const VardelVlessURL &) = delete;
    VardelVlessURL &operator=(const VardelVlessURL &) = delete;

    // The text given to the constructor.
    const QString &url() const { return _url; }

    // The proxy outbound, not sanitised. Built on each call; a link whose
    // transport type is empty fails here with VlessStateError.
    virtual Json outbound1() const = 0;
    virtual QString address() const = 0;
    virtual int port() const = 0;

    // The whole client document, sanitised.
    virtual Json fullConfiguration() const;
    // The same document, one member per line without indent.
    QString getFullConfiguration() const;

protected:
    // Reads subscription entries with the same header helper.
    friend class VlessSubscriptionParser;

    using Query = FormQuery;

    // The link parsed as a URI when it starts with one of the prefixes
    // (case-sensitive); else VlessArgumentError "url is invalid".
    static ShareLinkUri parseLink(const QString &url, std::initializer_list<QLatin1String> prefixes);
    // The user-info percent-decoded; as written when it holds no valid escapes.
    static QString decodedUserInfo(const ShareLinkUri &uri);
    // The user-info percent-decoded, then read as base64 of UTF-8 text; the
    // percent-decoded text when it is no such base64.
    static QString decodedCredentials(const ShareLinkUri &uri);
    // The text between the prefix and the first "#" or "?", percent-decoded
    // (FormatError on a bad escape), then read as base64 of UTF-8 text;
    // nothing when it is no such base64.
    static std::optional<QString> decodedLegacyBody(const QString &url, qsizetype prefixLength);
    // Base64 in the standard or URL-safe alphabet, completed with "=".
    static std::optional<QByteArray> decodeBase64(const QString &text);
    // The same bytes as UTF-8 text; nothing when they are not.
    static std::optional<QString> decodeBase64Text(const QString &text);
    // Splits "host:port" at its last colon; a port text that is no integer
    // fails with VlessArgumentError "url is invalid".
    static void splitAddressPort(const QString &text, QString &address, std::optional<int> &port);

    static bool isServerPort(qint64 port) { return port >= 1 && port <= 65535; }
    // Throws VlessArgumentError "url is invalid" unless address() and port()
    // name a reachable server (ShareLinkUri::isServerHost); each link class
    // calls it once it is built.
    void requireServer() const;

    static std::optional<QString> value(const Query &query, const char *key);
    // The first of two keys that the query holds.
    static std::optional<QString> value(const Query &query, const char *key, const char *fallbackKey);
    // "type" ("tcp" when absent) and the nine transport keys of the query.
    static XrayTransportInputs transportFromQuery(const Query &query);
    // "alpn", "pcs" or "pinnedPeerCertSha256", "vcn" or "verifyPeerCertByName".
    static XrayTlsInputs tlsFromQuery(const Query &query);

    // Fills the builder's network and transport object; returns the server-name hint.
    static QString populateTransportSettings(XrayStreamSettingsBuilder &builder, const XrayTransportInputs &inputs);
    static void populateTlsSettings(XrayStreamSettingsBuilder &builder, const std::optional<QString> &security,
                                    const XrayTlsInputs &inputs);
    static Json buildProxyOutbound(const XrayStreamSettingsBuilder &builder, const QString &protocol, Json settings);
    // The JSON object an xhttp "extra" holds (percent-encoded up to three times); null otherwise.
    static Json decodeXhttpExtra(const std::optional<QString> &extra);
    // An object's members with non-empty text forms, as texts; null when none.
    static Json _stringMap(const Json &value);
    static std::optional<XrayStreamSettings> _streamSettingsFromOutbound(const Json &outbound);

private:
    QString _url;
};

// A link read as a URI: the server is the URI's host and port (443 when the
// link gives none), the query is read as form data.
class UriLinkURL : public VardelVlessURL {
public:
    QString address() const override { return _uri.host; }
    int port() const override { return _uri.port.value_or(443); }
    const ShareLinkUri &uri() const { return _uri; }

protected:
    // Throws VlessArgumentError "url is invalid" unless the link starts with
    // one of the prefixes and parses as a URI.
    UriLinkURL(const QString &url, std::initializer_list<QLatin1String> prefixes)
        : VardelVlessURL(url), _uri(parseLink(url, prefixes)), _query(_uri.formQuery())
    {
    }

    ShareLinkUri _uri;
    Query _query;
};
