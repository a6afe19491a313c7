// Typed parts of an Xray proxy configuration and the sanitiser every document
// passes before it leaves the library. Absent members are JSON null.
#pragma once

#include "vardel_vless/vless_json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Anything that writes itself as a JSON object.
class XrayJsonModel {
public:
    virtual ~XrayJsonModel() = default;
    virtual Json toJson() const = 0;
};

// Drops null members, empty objects and lists at every depth (an object or
// list that ends empty drops from its parent), every "allowInsecure" key, and
// normalises the stream-settings aliases and "network" texts of every object.
// An empty result is null.
Json sanitizeXrayJson(const Json &value);
Json sanitizeXrayJson(const XrayJsonModel &model);

struct XrayLog : XrayJsonModel {
    QString access;
    QString error;
    QString loglevel = QStringLiteral("error");
    bool dnsLog = false;

    Json toJson() const override;
};

struct XraySniffing : XrayJsonModel {
    bool enabled = true;
    QStringList destOverride{QStringLiteral("http"), QStringLiteral("tls"), QStringLiteral("quic")};
    bool metadataOnly = false;

    Json toJson() const override;
};

struct XrayRouting : XrayJsonModel {
    QString domainStrategy = QStringLiteral("AsIs");
    std::optional<QString> domainMatcher;
    Json rules = Json::array();
    Json balancers = Json::array();

    Json toJson() const override;
};

struct XrayInbound : XrayJsonModel {
    QString tag;
    int port = 0;
    QString protocol;
    QString listen;
    Json settings;        // object or null
    XraySniffing sniffing;
    Json streamSettings;  // any value or null
    Json allocate;        // any value or null

    // The local SOCKS entry point of every document built from a share link.
    static XrayInbound localSocksTunnel();
    Json toJson() const override;
};

// The seventeen members of stream settings; the fifteen objects are null when absent.
struct XrayStreamSettingsFields {
    QString network;
    QString security;
    Json rawSettings;
    Json tcpSettings;
    Json kcpSettings;
    Json wsSettings;
    Json httpSettings;
    Json h2Setting;
    Json tlsSettings;
    Json quicSettings;
    Json realitySettings;
    Json grpcSettings;
    Json xhttpSettings;
    Json httpupgradeSettings;
    Json hysteriaSettings;
    Json dsSettings;
    Json sockopt;

    // The fifteen objects with their keys, in the order they are written.
    struct ObjectMember {
        const char *key;
        Json XrayStreamSettingsFields::*member;
    };
    static const ObjectMember objectMembers[15];
};

class XrayStreamSettings : public XrayJsonModel {
public:
    explicit XrayStreamSettings(XrayStreamSettingsFields fields) : _fields(std::move(fields)) {}
    const XrayStreamSettingsFields &fields() const { return _fields; }
    // Throws VlessStateError when the network is empty.
    Json toJson() const override;

private:
    XrayStreamSettingsFields _fields;
};

// Filled member by member by the link parsers.
struct XrayStreamSettingsBuilder : XrayStreamSettingsFields {
    XrayStreamSettingsBuilder() { network = QStringLiteral("tcp"); }
    XrayStreamSettings build() const { return XrayStreamSettings(*this); }
};

// An object with every member of an outbound's settings record, all null.
Json xrayOutboundSettingsRecord();

struct XrayOutbound : XrayJsonModel {
    QString tag;
    QString protocol;
    Json settings = Json::object();
    std::optional<XrayStreamSettings> streamSettings;
    Json proxySettings;
    std::optional<QString> sendThrough;
    Json mux;

    // The proxy outbound of a share link (tag "proxy", mux off).
    static XrayOutbound proxy(const QString &protocol, Json settings, std::optional<XrayStreamSettings> streamSettings);
    static XrayOutbound direct();
    static XrayOutbound blackhole();
    // Throws VlessStateError when the protocol is empty.
    Json toJson() const override;
};

struct XrayConfigDocument : XrayJsonModel {
    XrayLog log;
    QList<XrayInbound> inbounds;
    QList<XrayOutbound> outbounds;
    XrayRouting routing;

    // Sanitised; throws VlessStateError without an inbound or an outbound.
    Json toJson() const override;
};
