// Splits a subscription body (JSON, share-link lines, base64 of either, or a
// Clash YAML document) into parsed entries. Clash proxies and sing-box
// outbounds become share links where a link format exists, else whole Xray
// client documents.
#pragma once

#include "vardel_vless/url/url.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

class VlessSubscriptionParser {
public:
    using Entry = std::unique_ptr<VardelVlessURL>;
    using Entries = std::vector<Entry>;
    // Builds an entry from an Xray configuration text.
    using RawConfigFactory = std::function<Entry(const QString &)>;

    // Largest body accepted, in UTF-8 bytes.
    static constexpr qsizetype maxBytes = 4 * 1024 * 1024;

    // A non-empty list; VlessArgumentError "subscription is empty",
    // "subscription is too large" or "subscription is invalid or unsupported",
    // and the errors of a share-link line's parser and of the factory unchanged.
    static Entries parseMany(const QString &text, const RawConfigFactory &factory);

private:
    // Query parameters in insertion order.
    using QueryMap = QList<std::pair<QString, QString>>;

    static Entries _parseJson(const QString &text, const RawConfigFactory &factory);
    static Entries _parseShareLines(const QString &text);
    static std::optional<QString> _decodeBase64Subscription(const QString &text);
    static Entries _parseClashYaml(const QString &text, const RawConfigFactory &factory);
    static std::optional<Json> _tryLoadYaml(const QString &text);
    static Entries _parseSingBoxJson(const Json &document, const RawConfigFactory &factory);
    static bool _isXrayConfig(const Json &document);
    static bool _isSingBoxConfig(const Json &document);
    static bool _isSingBoxOutbound(const Json &item);
    static std::optional<Json> _tryJsonDecode(const QString &text);
    // One sing-box outbound: a link, else a document, else nothing.
    static Entry _entryFromSingBoxOutbound(const Json &outbound, const RawConfigFactory &factory);
    // The link a Clash or sing-box entry became, parsed; nothing when it does
    // not read, and the entry is skipped like any other unusable one.
    static Entry _entryFromLink(const QString &link);

    // Readers.
    static std::optional<QString> _string(const Json &map, const char *key);
    static std::optional<qint64> _int(const Json &map, const char *key);
    static std::optional<bool> _bool(const Json &map, const char *key);
    static const Json *_map(const Json &map, const char *key);
    static Json _stringMap(const Json &value);
    static std::optional<QString> _firstString(const Json &map, std::initializer_list<const char *> keys);
    static std::optional<qint64> _firstInt(const Json &map, std::initializer_list<const char *> keys);
    static std::optional<QString> _stringOrList(const Json &value);
    static std::optional<QStringList> _listOfStrings(const Json &value);
    static void _addIfPresent(QueryMap &query, const QString &key, const std::optional<QString> &value);
    // Both given, and a host and port a peer can be reached at; an entry
    // without them is skipped.
    static bool _usableServer(const std::optional<QString> &server, std::optional<qint64> port);

    // Entries as share links.
    static std::optional<QString> _linkFromClashProxy(const Json &proxy);
    static std::optional<QString> _linkFromSingBoxOutbound(const Json &outbound);
    static std::optional<QString> _vlessFromClash(const Json &proxy);
    static std::optional<QString> _vlessFromSingBox(const Json &outbound);
    static std::optional<QString> _vmessFromClash(const Json &proxy);
    static std::optional<QString> _vmessFromSingBox(const Json &outbound);
    static std::optional<QString> _trojanFromClash(const Json &proxy);
    static std::optional<QString> _trojanFromSingBox(const Json &outbound);
    static std::optional<QString> _trojanFromFields(const std::optional<QString> &server, std::optional<qint64> port,
                                                    const std::optional<QString> &password, const QString &name,
                                                    const QueryMap &query);
    static std::optional<QString> _shadowsocksFromMap(const Json &entry);
    static std::optional<QString> _socksFromMap(const Json &entry);
    static QString _uriWithUserInfo(const QString &name, const QString &host, qint64 port, const QueryMap &query,
                                    const QString &scheme, const QString &userInfo);
    static void _addTransportOptions(QueryMap &query, const QString &network, const Json &proxy);
    static std::optional<QString> _transportHost(const QString &network, const Json &proxy);
    static std::optional<QString> _transportPath(const QString &network, const Json &proxy);
    static std::optional<QString> _grpcServiceName(const Json &proxy);
    static const Json *_httpUpgradeOptions(const Json &proxy);
    static Json _httpUpgradeHeadersFromClash(const Json &proxy);
    static Json _headersWithoutHost(const Json &headers);
    static std::optional<QString> _extraWithHeaders(const Json &headers);
    static QString _singBoxTransportType(const Json &outbound);
    static std::optional<QString> _singBoxTransportHost(const Json &outbound);
    static std::optional<QString> _singBoxTransportPath(const Json &outbound);
    static void _addSingBoxTransportOptions(QueryMap &query, const Json &outbound);
    static Json _httpUpgradeHeadersFromSingBox(const Json &outbound);

    // Entries as Xray documents.
    static std::optional<Json> _xrayConfigFromClashProxy(const Json &proxy);
    static std::optional<Json> _xrayConfigFromSingBoxOutbound(const Json &outbound);
    static Json _fullXrayConfig(const Json &outbound, const QString &remarks);
    static std::optional<Json> _hysteria2ConfigFromClash(const Json &proxy);
    static std::optional<Json> _hysteria2ConfigFromSingBox(const Json &outbound);
    struct TlsFields {
        std::optional<QString> sni, alpn, fingerprint, pinnedSha256, verifyByName;
    };
    // The TLS fields of a Clash proxy, and of a sing-box "tls" object.
    static TlsFields _clashTlsFields(const Json &proxy);
    static TlsFields _singBoxTlsFields(const Json &tlsObject);
    static std::optional<Json> _hysteria2ConfigFromFields(const QString &name, const std::optional<QString> &server,
                                                          std::optional<qint64> port,
                                                          const std::optional<QString> &auth, const TlsFields &tls,
                                                          std::optional<qint64> udpIdleTimeout);
    static std::optional<Json> _httpConfigFromClash(const Json &proxy);
    static std::optional<Json> _httpConfigFromSingBox(const Json &outbound);
    static std::optional<Json> _httpConfigFromFields(const QString &name, const std::optional<QString> &server,
                                                     std::optional<qint64> port, const std::optional<QString> &user,
                                                     const std::optional<QString> &pass, const Json &headers,
                                                     const std::optional<QString> &path, bool tls,
                                                     const TlsFields &tlsFields);
    static const Json *_httpProxyOptions(const Json &proxy);
    static Json _httpProxyHeadersFromClash(const Json &proxy);
    static std::optional<QString> _httpProxyPathFromClash(const Json &proxy);
    static std::optional<Json> _wireGuardConfigFromClash(const Json &proxy);
    static std::optional<Json> _wireGuardConfigFromSingBox(const Json &outbound);
    struct WireGuardFields {
        std::optional<QString> server;
        std::optional<qint64> port;
        std::optional<QString> privateKey, publicKey, preSharedKey;
        std::optional<QStringList> addresses, allowedIps;
        std::optional<qint64> keepAlive, mtu, workers;
        std::optional<QString> reserved, domainStrategy;
        std::optional<bool> noKernelTun;
    };
    static std::optional<Json> _wireGuardFromFields(const QString &name, const WireGuardFields &fields);
    static Json _wireGuardSettings(const WireGuardFields &fields);
    static Json _wireGuardPeer(const WireGuardFields &fields);
    static std::optional<QStringList> _wireGuardAddresses(const Json &proxy);
    static std::optional<QString> _reservedToBase64(const Json &value);
    static std::optional<QString> _domainStrategy(const std::optional<QString> &text);
    static Json _tlsSettingsForDocument(const QString &server, const TlsFields &tls);
};
