// Value types of the user's routing choices: the connection mode, custom rules,
// saved rule sets and routing presets. Enumerations are stored by name.
#pragma once

#include "core/json.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class AdvancedRoutingPolicy;

enum class ConnectionMode { proxy, systemProxy, tun };
enum class CustomRoutingType { proxy, direct, block };
enum class CustomRoutingTarget { domain, ip, process };

// Names as stored ("proxy", "systemProxy", "tun", ...).
QString connectionModeName(ConnectionMode mode);
QString customRoutingTypeName(CustomRoutingType type);
QString customRoutingTargetName(CustomRoutingTarget target);
// The value whose name equals the text exactly, in declared order.
std::optional<ConnectionMode> connectionModeFromName(const QString &name);
std::optional<CustomRoutingTarget> customRoutingTargetFromName(const QString &name);
// Every value in declared order.
QList<ConnectionMode> allConnectionModes();

// One rule written by the user. Rules apply in list order; the first match wins.
class CustomRoutingRule {
public:
    CustomRoutingRule(QString value, CustomRoutingType type, CustomRoutingTarget target);

    QString value;
    CustomRoutingType type = CustomRoutingType::proxy;
    CustomRoutingTarget target = CustomRoutingTarget::domain;
    QString label;
    QString path;
    QString iconBase64;

    // Throws FormatError when a key holds a value of the wrong type.
    static CustomRoutingRule fromJson(const Json &json);
    Json toJson() const;

    // An IPv4 or IPv6 address, optionally with a prefix length in range.
    static bool looksLikeIpOrCidr(const QString &text);
    // The bare lower-case host of a domain rule's value, or empty text.
    static QString normalizeDomainRuleValue(const QString &text);

private:
    static CustomRoutingTarget _detectTarget(const QString &value);
};

// A named copy of a whole custom rule list.
class SavedRoutingRuleSet {
public:
    QString id;
    QString name = QStringLiteral("Мой набор");
    QList<CustomRoutingRule> rules;
    QDateTime createdAt; // local time

    // Throws FormatError when "id", "name" or a rule holds a wrong type.
    static SavedRoutingRuleSet fromJson(const Json &json);
    Json toJson() const;
};

// A routing scenario. Presets compare by identity: a copy is the same preset,
// while every preset built or read anew is a different one.
class RoutingPreset {
public:
    RoutingPreset();

    QString id;
    QString name;
    QString description;
    QString icon = QStringLiteral("🌐");
    bool isBuiltIn = false;
    QString sourcePolicyId;
    qint64 sourcePolicySchemaVersion = 0;
    bool bypassRuDomains = false;
    bool bypassRuIPs = false;
    bool forceTelegramProxy = false;
    bool excludeBankingApps = false;
    bool preferRealityWithUsFallback = false;
    bool preferDirectFallback = false;
    bool blockQuic = false;
    bool directBittorrent = false;
    bool routeDnsThroughProxy = false;
    bool tcpRealityOnlyAuto = false;
    QStringList proxyDomains;
    QStringList directDomains;
    QStringList proxyProcesses;
    QStringList directProcesses;

    static constexpr const char *kStableSplitId = "stable_split_v1";
    static constexpr const char *kWhiteListId = "white_list";
    static constexpr const char *kDefaultId = "smart_ru";

    // Throws FormatError when a key holds a value of the wrong type.
    static RoutingPreset fromJson(const Json &json);
    Json toJson() const;
    // A copy through the JSON form with `tcpRealityOnlyAuto` off.
    RoutingPreset forPrivateConnection() const;

    std::optional<QString> strictLaneLabel() const;
    std::optional<QString> directLaneLabel() const;
    std::optional<QString> vpnLaneLabel() const;

    // The seven built-in presets, in order.
    static QList<RoutingPreset> builtIn();
    // The stand-ins for "stable_split_v1" and "white_list", then the built-ins.
    static QList<RoutingPreset> allKnown();
    // The built-in `smart_ru`.
    static RoutingPreset smartRu();

    static RoutingPreset stableSplitWithPolicy(const AdvancedRoutingPolicy &policy);
    static RoutingPreset stableSplitWithDomains(const QStringList &domains);

    // The named lists the presets are made of.
    static const QStringList &serviceDomains();
    static const QStringList &steamDomains();
    static const QStringList &sboardDomains();
    static const QStringList &messengerAndAssistantProcesses();
    static const QStringList &gameExecutables();

    // Trimmed, lower case, without leading dots; entries that are empty or hold
    // "/" or a blank are dropped, and repeats after the first.
    static QStringList cleanDomainList(const QStringList &domains);

    bool operator==(const RoutingPreset &other) const { return _identity == other._identity; }
    bool operator!=(const RoutingPreset &other) const { return !(*this == other); }

private:
    static QStringList _stringList(const Json &json, const char *key);
    quint64 _identity;
};
