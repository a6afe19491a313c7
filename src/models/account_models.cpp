#include "models/account_models.h"

#include "core/format_error.h"
#include "core/iso_date_time.h"
#include "core/share_link_uri.h"
#include "models/json_reading.h"

#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <limits>

namespace {

using json_reading::member;
using json_reading::requireObject;
using json_reading::typeError;
using json_reading::readBool;
using json_reading::readNumber;
using json_reading::readOptionalText;
using json_reading::readText;

qint64 strictInt(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return 0;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<qint64>();
    if (value->is_number_unsigned() && value->get<quint64>() <= quint64(std::numeric_limits<qint64>::max()))
        return qint64(value->get<quint64>());
    typeError(key);
}

bool trueOnly(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The text a value reads as: a text as it is, anything else as JSON.
QString textForm(const Json *value)
{
    if (!value)
        return QStringLiteral("null");
    if (value->is_string())
        return json::toQ(value->get<std::string>());
    return QString::fromUtf8(json::dumpCompact(*value));
}

// Clean text: the text form, trimmed; absent or null gives empty text.
QString cleanText(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    return value ? textForm(value).trimmed() : QString();
}

std::optional<QDateTime> strictDate(const Json &object, const char *key)
{
    const auto text = readOptionalText(object, key);
    if (!text)
        return std::nullopt;
    return isodate::parse(*text);
}

Json dateJson(const QDateTime &value) { return json::toStd(isodate::format(value)); }

const Json &emptyObject()
{
    static const Json empty = Json::object();
    return empty;
}

} // namespace

// ---- AdvancedRoutingDomainMatcher ----

AdvancedRoutingDomainMatcher AdvancedRoutingDomainMatcher::fromJson(const Json &json)
{
    requireObject(json);
    AdvancedRoutingDomainMatcher matcher;
    matcher.match = cleanText(json, "match").toLower();
    matcher.value = cleanText(json, "value").toLower();
    return matcher;
}

Json AdvancedRoutingDomainMatcher::toJson() const
{
    Json out = Json::object();
    out["match"] = json::toStd(match);
    out["value"] = json::toStd(value);
    return out;
}

// ---- AdvancedRoutingPolicy ----

AdvancedRoutingPolicy AdvancedRoutingPolicy::fromJson(const Json &json)
{
    requireObject(json);
    const auto objectAt = [&json](const char *key) -> const Json & {
        const auto it = json.find(key);
        return it != json.end() && it->is_object() ? *it : emptyObject();
    };
    const Json &dns = objectAt("dns");
    const Json &rules = objectAt("rules");

    AdvancedRoutingPolicy policy;
    policy.schemaVersion = SubscriptionModel::_intFromJson(member(json, "schema_version"));
    policy.id = cleanText(json, "id");
    policy.defaultOutbound = cleanText(json, "default_outbound");
    policy.dnsMode = cleanText(dns, "mode");
    policy.dnsStrategy = cleanText(dns, "strategy");
    policy.dnsDefaultOutbound = cleanText(dns, "default_outbound");
    policy.blockQuic = trueOnly(rules, "block_quic");
    policy.directBittorrent = trueOnly(rules, "direct_bittorrent");
    policy.forceTelegramProxy = trueOnly(rules, "force_telegram_proxy");
    policy.excludeBankingApps = trueOnly(rules, "exclude_banking_apps");
    policy.directGameApps = trueOnly(rules, "direct_game_apps");
    const auto domains = rules.find("direct_domains");
    if (domains != rules.end() && domains->is_array()) {
        for (const Json &item : *domains) {
            if (!item.is_object())
                continue;
            auto matcher = AdvancedRoutingDomainMatcher::fromJson(item);
            if (!matcher.value.isEmpty()
                && (matcher.match == QLatin1String("suffix") || matcher.match == QLatin1String("geosite")))
                policy.directDomains << matcher;
        }
    }
    return policy;
}

Json AdvancedRoutingPolicy::toJson() const
{
    Json out = Json::object();
    out["schema_version"] = schemaVersion;
    out["id"] = json::toStd(id);
    out["default_outbound"] = json::toStd(defaultOutbound);
    Json dns = Json::object();
    dns["mode"] = json::toStd(dnsMode);
    dns["strategy"] = json::toStd(dnsStrategy);
    dns["default_outbound"] = json::toStd(dnsDefaultOutbound);
    out["dns"] = std::move(dns);
    Json rules = Json::object();
    rules["block_quic"] = blockQuic;
    rules["direct_bittorrent"] = directBittorrent;
    rules["force_telegram_proxy"] = forceTelegramProxy;
    rules["exclude_banking_apps"] = excludeBankingApps;
    rules["direct_game_apps"] = directGameApps;
    Json list = Json::array();
    for (const auto &matcher : directDomains)
        list.push_back(matcher.toJson());
    rules["direct_domains"] = std::move(list);
    out["rules"] = std::move(rules);
    return out;
}

bool AdvancedRoutingPolicy::isSupported() const
{
    return schemaVersion == 1 && id == QLatin1String("next_split_v2")
        && (defaultOutbound == QLatin1String("proxy") || defaultOutbound == QLatin1String("direct"));
}

QStringList AdvancedRoutingPolicy::directDomainSuffixes() const
{
    QStringList out;
    for (const auto &matcher : directDomains)
        if (matcher.match == QLatin1String("suffix") && !matcher.value.isEmpty() && !out.contains(matcher.value))
            out << matcher.value;
    return out;
}

// ---- WhitelistXhttpUsage ----

double WhitelistXhttpUsage::_doubleFromJson(const Json *value)
{
    if (value && value->is_number()) {
        const double number = value->get<double>();
        return std::isfinite(number) ? number : 0;
    }
    bool ok = false;
    const double parsed = textForm(value).toDouble(&ok);
    return ok && std::isfinite(parsed) ? parsed : 0;
}

std::optional<QDateTime> WhitelistXhttpUsage::_dateFromJson(const Json *value)
{
    if (!value || value->is_null())
        return std::nullopt;
    return isodate::parse(textForm(value));
}

WhitelistXhttpUsage WhitelistXhttpUsage::fromJson(const Json &json)
{
    requireObject(json);
    WhitelistXhttpUsage usage;
    const auto integer = [&json](const char *key) { return SubscriptionModel::_intFromJson(member(json, key)); };
    usage.usedBytes = integer("used_bytes");
    usage.uploadBytes = integer("upload_bytes");
    usage.downloadBytes = integer("download_bytes");
    usage.quotaBytes = integer("quota_bytes");
    usage.graceBytes = integer("grace_bytes");
    usage.remainingBytes = integer("remaining_bytes");
    usage.graceRemainingBytes = integer("grace_remaining_bytes");
    usage.percent = _doubleFromJson(member(json, "percent"));
    usage.cycleStart = _dateFromJson(member(json, "cycle_start"));
    usage.cycleEnd = _dateFromJson(member(json, "cycle_end"));
    usage.sourceUpdatedAt = _dateFromJson(member(json, "source_updated_at"));
    const Json *state = member(json, "metering_state");
    usage.meteringState = state ? textForm(state) : QStringLiteral("pending");
    usage.meteringEnabled = trueOnly(json, "metering_enabled");
    usage.enforcementEnabled = trueOnly(json, "enforcement_enabled");
    usage.overQuota = trueOnly(json, "over_quota");
    usage.blocked = trueOnly(json, "blocked");
    return usage;
}

Json WhitelistXhttpUsage::toJson() const
{
    Json out = Json::object();
    out["used_bytes"] = usedBytes;
    out["upload_bytes"] = uploadBytes;
    out["download_bytes"] = downloadBytes;
    out["quota_bytes"] = quotaBytes;
    out["grace_bytes"] = graceBytes;
    out["remaining_bytes"] = remainingBytes;
    out["grace_remaining_bytes"] = graceRemainingBytes;
    out["percent"] = percent;
    if (cycleStart)
        out["cycle_start"] = dateJson(*cycleStart);
    if (cycleEnd)
        out["cycle_end"] = dateJson(*cycleEnd);
    if (sourceUpdatedAt)
        out["source_updated_at"] = dateJson(*sourceUpdatedAt);
    out["metering_state"] = json::toStd(meteringState);
    out["metering_enabled"] = meteringEnabled;
    out["enforcement_enabled"] = enforcementEnabled;
    out["over_quota"] = overQuota;
    out["blocked"] = blocked;
    return out;
}

double WhitelistXhttpUsage::progress() const
{
    if (quotaBytes <= 0)
        return 0;
    return std::clamp(double(usedBytes) / double(quotaBytes), 0.0, 1.0);
}

// ---- SubscriptionModel ----

qint64 SubscriptionModel::_intFromJson(const Json *value)
{
    if (value && value->is_number_integer()) {
        if (value->is_number_unsigned())
            return qint64(std::min<quint64>(value->get<quint64>(), quint64(std::numeric_limits<qint64>::max())));
        return value->get<qint64>();
    }
    if (value && value->is_number_float()) {
        const double number = value->get<double>();
        if (!std::isfinite(number))
            return 0;
        if (number >= 9.2e18)
            return std::numeric_limits<qint64>::max();
        if (number <= -9.2e18)
            return std::numeric_limits<qint64>::min();
        return qint64(std::trunc(number));
    }
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = textForm(value);
    if (!decimal.match(text).hasMatch())
        return 0;
    bool ok = false;
    const qint64 parsed = text.toLongLong(&ok);
    return ok ? parsed : 0;
}

QStringList SubscriptionModel::_stringListFromJson(const Json *value)
{
    QStringList out;
    if (!value || !value->is_array())
        return out;
    for (const Json &item : *value) {
        if (!item.is_string())
            continue;
        const QString text = json::toQ(item.get<std::string>()).trimmed();
        if (!text.isEmpty())
            out << text;
    }
    return out;
}

SubscriptionModel SubscriptionModel::fromJson(const Json &json)
{
    requireObject(json);
    SubscriptionModel s;
    s.username = readText(json, "username");
    s.expiryDate = strictDate(json, "expiry_date");
    s.daysLeft = strictInt(json, "days_left");
    s.isActive = trueOnly(json, "is_active");
    s.subLink = readText(json, "sub_link");
    s.subLinkSource = readText(json, "sub_link_source");
    if (trueOnly(json, "private_nl_available"))
        s.privateNlLink = readText(json, "private_nl_link");
    s.hiddifyMobileLink = member(json, "hiddify_mobile_link") ? readText(json, "hiddify_mobile_link")
                                                              : readText(json, "hiddify_whitelist_link");
    s.happRoutingLink = readText(json, "happ_routing_link");
    s.obsTwitchLink = readText(json, "obs_twitch_link");
    s.happObsRoutingLink = readText(json, "happ_obs_routing_link");
    s.mobileRescueLink = readText(json, "mobile_rescue_link");
    s.labSubscriptionLink = readText(json, "lab_subscription_link");
    s.appConnectionLinks = _stringListFromJson(member(json, "app_connection_links"));
    s.labConnectionLinks = _stringListFromJson(member(json, "lab_connection_links"));
    s.advancedProfileEnabled = trueOnly(json, "advanced_profile_enabled");
    s.advancedProfileSchemaVersion = _intFromJson(member(json, "advanced_profile_schema_version"));
    s.advancedProfilePolicy = readText(json, "advanced_profile_policy");
    s.advancedProfileLink = readText(json, "advanced_profile_link");
    s.advancedRealityProfileLink = readText(json, "advanced_reality_profile_link");
    s.advancedUnifiedProfileLink = readText(json, "advanced_unified_profile_link");
    s.advancedProfileDirectDomains = _stringListFromJson(member(json, "advanced_profile_direct_domains"));
    if (const Json *policy = member(json, "advanced_routing_policy"); policy && policy->is_object())
        s.advancedRoutingPolicy = AdvancedRoutingPolicy::fromJson(*policy);
    s.whitelistXhttpProfileEnabled = trueOnly(json, "whitelist_xhttp_profile_enabled");
    s.whitelistXhttpProfileLink = readText(json, "whitelist_xhttp_profile_link");
    if (const Json *usage = member(json, "whitelist_xhttp_usage"); usage && usage->is_object())
        s.whitelistXhttpUsage = WhitelistXhttpUsage::fromJson(*usage);
    return s;
}

Json SubscriptionModel::toJson() const
{
    Json out = Json::object();
    out["username"] = json::toStd(username);
    if (expiryDate)
        out["expiry_date"] = dateJson(*expiryDate);
    out["days_left"] = daysLeft;
    out["is_active"] = isActive;
    out["sub_link"] = json::toStd(subLink);
    out["sub_link_source"] = json::toStd(subLinkSource);
    out["private_nl_available"] = !privateNlLink.isEmpty();
    out["private_nl_link"] = json::toStd(privateNlLink);
    out["hiddify_mobile_link"] = json::toStd(hiddifyMobileLink);
    out["happ_routing_link"] = json::toStd(happRoutingLink);
    out["obs_twitch_link"] = json::toStd(obsTwitchLink);
    out["happ_obs_routing_link"] = json::toStd(happObsRoutingLink);
    out["mobile_rescue_link"] = json::toStd(mobileRescueLink);
    out["lab_subscription_link"] = json::toStd(labSubscriptionLink);
    if (!appConnectionLinks.isEmpty())
        out["app_connection_links"] = json::fromStringList(appConnectionLinks);
    if (!labConnectionLinks.isEmpty())
        out["lab_connection_links"] = json::fromStringList(labConnectionLinks);
    out["advanced_profile_enabled"] = advancedProfileEnabled;
    if (advancedProfileSchemaVersion > 0)
        out["advanced_profile_schema_version"] = advancedProfileSchemaVersion;
    const auto optionalText = [&out](const char *key, const QString &value) {
        if (!value.isEmpty())
            out[key] = json::toStd(value);
    };
    optionalText("advanced_profile_policy", advancedProfilePolicy);
    optionalText("advanced_profile_link", advancedProfileLink);
    optionalText("advanced_reality_profile_link", advancedRealityProfileLink);
    optionalText("advanced_unified_profile_link", advancedUnifiedProfileLink);
    if (!advancedProfileDirectDomains.isEmpty())
        out["advanced_profile_direct_domains"] = json::fromStringList(advancedProfileDirectDomains);
    if (advancedRoutingPolicy)
        out["advanced_routing_policy"] = advancedRoutingPolicy->toJson();
    out["whitelist_xhttp_profile_enabled"] = whitelistXhttpProfileEnabled;
    optionalText("whitelist_xhttp_profile_link", whitelistXhttpProfileLink);
    if (whitelistXhttpUsage)
        out["whitelist_xhttp_usage"] = whitelistXhttpUsage->toJson();
    return out;
}

QStringList SubscriptionModel::effectiveLabConnectionLinks() const
{
    return labConnectionLinks.isEmpty() ? appConnectionLinks : labConnectionLinks;
}

QString SubscriptionModel::effectiveLabSubscriptionLink() const
{
    if (!labSubscriptionLink.trimmed().isEmpty())
        return labSubscriptionLink;
    return deriveLabSubscriptionLink(subLink);
}

QString SubscriptionModel::deriveLabSubscriptionLink(const QString &link)
{
    const QString trimmed = link.trimmed();
    if (trimmed.isEmpty())
        return QString();
    auto uri = ShareLinkUri::tryParse(trimmed);
    if (!uri)
        return QString();
    if (uri->path.contains(QLatin1String("/sub-lab/")))
        return trimmed;
    const qsizetype at = uri->path.indexOf(QLatin1String("/sub/"));
    if (at < 0)
        return QString();
    uri->path.replace(at, 5, QStringLiteral("/sub-lab/"));
    return uri->toString();
}

// ---- UserModel ----

UserModel UserModel::fromJson(const Json &json)
{
    requireObject(json);
    UserModel user;
    const Json *id = member(json, "user_id");
    if (!id || !id->is_number_integer())
        typeError("user_id");
    user.userId = strictInt(json, "user_id");
    user.balance = readNumber(json, "balance");
    user.vpnUnlimited = readBool(json, "vpn_unlimited");
    user.vpnExpiry = strictDate(json, "vpn_expiry");
    if (const Json *subscription = member(json, "subscription")) {
        if (!subscription->is_object())
            typeError("subscription");
        user.subscription = SubscriptionModel::fromJson(*subscription);
    }
    user.vipLabel = readOptionalText(json, "vip_label");
    return user;
}

Json UserModel::toJson() const
{
    Json out = Json::object();
    out["user_id"] = userId;
    out["balance"] = double(balance);
    out["vpn_unlimited"] = vpnUnlimited;
    if (vpnExpiry)
        out["vpn_expiry"] = dateJson(*vpnExpiry);
    if (subscription)
        out["subscription"] = subscription->toJson();
    if (vipLabel)
        out["vip_label"] = json::toStd(*vipLabel);
    return out;
}

// ---- PlanModel, AiModel ----

PlanModel PlanModel::fromJson(const Json &json)
{
    requireObject(json);
    PlanModel plan;
    plan.id = readText(json, "id");
    plan.name = readText(json, "name");
    plan.days = strictInt(json, "days");
    plan.priceRub = readNumber(json, "price_rub");
    plan.priceUsdt = readNumber(json, "price_usdt");
    plan.badge = readText(json, "badge");
    plan.best = trueOnly(json, "best");
    return plan;
}

AiModel AiModel::fromJson(const Json &json)
{
    requireObject(json);
    AiModel model;
    model.id = readText(json, "id");
    model.name = readText(json, "name");
    model.description = readText(json, "description");
    model.isDefault = trueOnly(json, "default");
    model.tier = readText(json, "tier", QStringLiteral("free"));
    return model;
}

QString accountDateText(const QDateTime &dateTime)
{
    const QDate date = dateTime.date();
    return QStringLiteral("%1.%2.%3").arg(date.day()).arg(date.month(), 2, 10, QLatin1Char('0')).arg(date.year());
}
