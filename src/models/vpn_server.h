// The server catalogue and the small shared records of a connection.
#pragma once

#include "core/proxy_link_shape.h"
#include "core/service_instance.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// The connection state. Compared by value and logged by name only.
enum class VpnStatus { disconnected, connecting, connected, disconnecting, error };

QString vpnStatusName(VpnStatus status);

// One traffic sample.
struct VpnStats {
    double upBps = 0;     // bytes per second
    double downBps = 0;   // bytes per second
    double totalUp = 0;   // bytes since the connection started
    double totalDown = 0; // bytes since the connection started
};

// The outbound the engine reports as in use.
struct VpnActiveEndpoint {
    QString tag;            // the outbound's tag, not a catalogue server tag
    QString activeEndpoint; // host and port joined by a colon
    QDateTime observedAt;   // local time

    // The trimmed endpoint up to its last ":"; all of it when there is no ":"
    // or the only one is its first character.
    QString host() const;
    // The integer after the last ":"; nothing when missing or not decimal.
    std::optional<int> port() const;
};

// One selectable server. The static members are the catalogue.
class VpnServer {
public:
    static constexpr const char *kTagMobileRescue = "MOBILE_RESCUE";
    static constexpr const char *kTagTcpReality = "VLESS_TCP_REALITY";
    static constexpr const char *kTagWs = "VLESS_WS";
    static constexpr const char *kTagGrpcReality = "VLESS_GRPC_REALITY";
    static constexpr const char *kTagWhitelistXhttp = "WHITELIST_XHTTP";
    // VLESS links by their security (the kind table, models/link_kinds.h):
    // a kind's words name what runs.
    static constexpr const char *kTagTcpTls = "VLESS_TCP_TLS";
    static constexpr const char *kTagGrpcTls = "VLESS_GRPC_TLS";
    static constexpr const char *kTagWsReality = "VLESS_WS_REALITY";
    static constexpr const char *kTagTcpPlain = "VLESS_TCP";
    static constexpr const char *kTagGrpcPlain = "VLESS_GRPC";
    static constexpr const char *kTagWsPlain = "VLESS_WS_PLAIN";
    // Tags that only profiles of the subscription carry.
    static constexpr const char *kTagTcpRealityAlt = "VLESS_TCP_REALITY_ALT";
    static constexpr const char *kTagNight = "VELINOR_NIGHT";
    static constexpr const char *kTagShadowsocksTcp = "SHADOWSOCKS_TCP";
    static constexpr const char *kTagHysteria2 = "HYSTERIA2";

    VpnServer(QString name, QString flag, QString protocol, QString serverTag, bool isUs,
              std::optional<QString> host = std::nullopt, std::optional<int> port = std::nullopt,
              std::optional<QString> transport = std::nullopt, QString profileSelector = QString());

    QString name;
    QString flag;
    QString protocol;
    QString serverTag;
    bool isUs = false;

    bool hasTag(const char *tag) const { return serverTag == QLatin1String(tag); }
    std::optional<QString> host;
    std::optional<int> port;
    std::optional<QString> transport;
    QString profileSelector;
    // The link the entry runs, read once where the entry was made (from the
    // account's link or a source of the user's); none for the built-in,
    // automatic and white-list entries, whose link the connect chooses.
    std::shared_ptr<const ProxyLinkShape> link;

    // The seventeen built-in entries.
    static QList<VpnServer> _legacyDefaults();
    // The built-in list, or the automatic entry followed by the imported servers.
    static QList<VpnServer> defaults();
    // `defaults` followed by the white-list entries.
    static QList<VpnServer> pingCatalog();
    static QList<VpnServer> whitelistXhttpServers();
    static VpnServer whitelistXhttp();
    // The catalogue entry for a stored selection key, or nothing. A key of a
    // VLESS entry whose tag no longer matches (the entry's words changed with
    // its link's security) finds the entry on its host, port, transport and
    // profile selector.
    static std::optional<VpnServer> fromSelectionKey(const std::optional<QString> &key);
    // Replaces the imported servers with the usable VLESS links of the account.
    static void useSubscriptionLinks(const QStringList &links);
    // The entry a share link that runs on `host`:`port` makes: name and flag
    // from its label ("Сервер" and 🌐 without a country), tag, protocol and
    // transport from its scheme, "type" and "security" as the import gives
    // them; it carries the link.
    static VpnServer fromShareLink(const QString &link, const QString &host, int port);

    // Server addresses, settings of the build: VELINOR_COUNTRY_HOSTS holds
    // "AT=host;NL=host;DE=host;FI=host;US=host;CDN=host" (CDN: the emergency
    // edge); a code left out keeps its placeholder: a documentation address,
    // or edge.velinor.example for the edge.
    static QString countryHost(const QString &countryCode); // "AT", "NL", "DE", "FI", "US"
    static QString emergencyCdnHost();

    QString roleLabel() const;
    QString endpointLabel() const;
    QString protocolChoiceName() const;
    QString protocolTechnicalLabel() const;
    QString choiceHint() const;
    QString protocolLabel() const;
    QString countryName() const;
    QString pickerName() const;
    QString selectionKey() const;
    bool isEmergencyCdn() const;
};

// The catalogue's imported servers; the application context owns them.
struct ImportedServers : ServiceInstance<ImportedServers> {
    std::optional<QList<VpnServer>> servers;
};
