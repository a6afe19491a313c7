// Records of the backend's profile, tariff and AI-model replies. Reading is
// tolerant where the service's fields vary (flags only for a literal true,
// counts from numbers or numeric texts, lists keep non-blank texts) and strict
// where a wrong type means a broken reply: `fromJson` then throws FormatError.
#pragma once

#include "core/json.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class AdvancedRoutingDomainMatcher {
public:
    QString match; // "suffix", "geosite", ...; trimmed, lower case
    QString value; // trimmed, lower case

    static AdvancedRoutingDomainMatcher fromJson(const Json &json);
    Json toJson() const;
};

class AdvancedRoutingPolicy {
public:
    qint64 schemaVersion = 0;
    QString id;
    QString defaultOutbound;
    QString dnsMode;
    QString dnsStrategy;
    QString dnsDefaultOutbound;
    bool blockQuic = false;
    bool directBittorrent = false;
    bool forceTelegramProxy = false;
    bool excludeBankingApps = false;
    bool directGameApps = false;
    QList<AdvancedRoutingDomainMatcher> directDomains; // only "suffix" and "geosite" matchers

    static AdvancedRoutingPolicy fromJson(const Json &json);
    Json toJson() const;

    // Schema 1, id "next_split_v2", default outbound "proxy" or "direct" (case matters).
    bool isSupported() const;
    // Values of the "suffix" matchers, non-empty and without repeats.
    QStringList directDomainSuffixes() const;
};

class WhitelistXhttpUsage {
public:
    qint64 usedBytes = 0;
    qint64 uploadBytes = 0;
    qint64 downloadBytes = 0;
    qint64 quotaBytes = 0;
    qint64 graceBytes = 0;
    qint64 remainingBytes = 0;
    qint64 graceRemainingBytes = 0;
    double percent = 0;
    std::optional<QDateTime> cycleStart;
    std::optional<QDateTime> cycleEnd;
    std::optional<QDateTime> sourceUpdatedAt;
    QString meteringState = QStringLiteral("pending");
    bool meteringEnabled = false;
    bool enforcementEnabled = false;
    bool overQuota = false;
    bool blocked = false;

    static WhitelistXhttpUsage fromJson(const Json &json);
    Json toJson() const;

    // Used bytes over the quota, clamped to 0..1; 0 without a quota.
    double progress() const;

    // Lenient real: a number, or a text that reads as one; else 0.
    static double _doubleFromJson(const Json *value);
    // Any value by its text form as an ISO-8601 date-time; nothing when absent,
    // null or unreadable.
    static std::optional<QDateTime> _dateFromJson(const Json *value);
};

class SubscriptionModel {
public:
    QString username;
    std::optional<QDateTime> expiryDate;
    qint64 daysLeft = 0;
    bool isActive = false;
    QString subLink;
    QString subLinkSource;
    QString privateNlLink;
    QString hiddifyMobileLink;
    QString happRoutingLink;
    QString obsTwitchLink;
    QString happObsRoutingLink;
    QString mobileRescueLink;
    QString labSubscriptionLink;
    QStringList appConnectionLinks;
    QStringList labConnectionLinks;
    bool advancedProfileEnabled = false;
    qint64 advancedProfileSchemaVersion = 0;
    QString advancedProfilePolicy;
    QString advancedProfileLink;
    QString advancedRealityProfileLink;
    QString advancedUnifiedProfileLink;
    QStringList advancedProfileDirectDomains;
    std::optional<AdvancedRoutingPolicy> advancedRoutingPolicy;
    bool whitelistXhttpProfileEnabled = false;
    QString whitelistXhttpProfileLink;
    std::optional<WhitelistXhttpUsage> whitelistXhttpUsage;

    static SubscriptionModel fromJson(const Json &json);
    Json toJson() const;

    QStringList effectiveLabConnectionLinks() const;
    QString effectiveLabSubscriptionLink() const;
    // "/sub/" in the path becomes "/sub-lab/"; a "/sub-lab/" link is kept;
    // anything else gives empty text.
    static QString deriveLabSubscriptionLink(const QString &link);

    // Lenient integer: a number truncated, or a text that reads as a decimal
    // integer; else 0.
    static qint64 _intFromJson(const Json *value);
    // Trimmed non-empty texts of a list, in order; empty for anything else.
    static QStringList _stringListFromJson(const Json *value);
};

class UserModel {
public:
    qint64 userId = 0;
    double balance = 0;
    bool vpnUnlimited = false;
    std::optional<QDateTime> vpnExpiry;
    std::optional<SubscriptionModel> subscription;
    std::optional<QString> vipLabel;

    static UserModel fromJson(const Json &json);
    Json toJson() const;
};

class PlanModel {
public:
    QString id;
    QString name;
    qint64 days = 0;
    double priceRub = 0;
    double priceUsdt = 0;
    QString badge;
    bool best = false;

    static PlanModel fromJson(const Json &json);
};

class AiModel {
public:
    QString id;
    QString name;
    QString description;
    bool isDefault = false; // the JSON key "default"
    QString tier = QStringLiteral("free");

    bool isPro() const { return tier == QLatin1String("pro"); }
    static AiModel fromJson(const Json &json);
};

// An account date as the account screens write it: the day without a leading
// zero, the month with two digits, the full year ("5.03.2026"), in the
// date-time's own time spec (never moved to local time).
QString accountDateText(const QDateTime &dateTime);
