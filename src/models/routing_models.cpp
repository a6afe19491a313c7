/*
 * Converts routing rules, saved rule sets and presets to and from JSON, and supplies the built-in
 * presets with the domain and process lists they share. Reading fills absent members with
 * defaults, but a text, flag or number member of the wrong type throws FormatError. The built-in
 * presets are assembled once from common flag and list helpers, while the stable split is put
 * together on request from a policy or a plain domain list. Default construction of a preset draws
 * a number from one process-wide counter. Lane labels depend on the preset's id alone, not on its
 * flags or lists.
 */
#include "models/routing_models.h"

#include "core/format_error.h"
#include "core/iso_date_time.h"
#include "core/share_link_uri.h"
#include "models/account_models.h"
#include "models/json_reading.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace {

using json_reading::member;
using json_reading::requireObject;
using json_reading::typeError;
using json_reading::readBool;
using json_reading::readOptionalText;
using json_reading::readText;

// Reads a whole number, 0 when absent or null. A fractional number such as 2.0 is a type error,
// not something to round.
qint64 integer(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value)
        return 0;
    if (!value->is_number_integer())
        typeError(key);
    // An unsigned value above the qint64 range would turn negative in a plain cast, so it is
    // capped: 9223372036854775808 reads as 9223372036854775807.
    if (value->is_number_unsigned())
        return qint64(std::min<quint64>(value->get<quint64>(), quint64(std::numeric_limits<qint64>::max())));
    return value->get<qint64>();
}

bool isIpv4(const QString &text)
{
    static const QRegularExpression quad(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$"));
    const auto m = quad.match(text);
    if (!m.hasMatch())
        return false;
    for (int i = 1; i <= 4; ++i)
        if (m.captured(i).toInt() > 255)
            return false;
    return true;
}

// Refuses an address with a zone, such as fe80::1%eth0, before parsing, because QHostAddress would
// accept it. The protocol check then leaves only IPv6 results.
bool isIpv6(const QString &text)
{
    if (!text.contains(QLatin1Char(':')) || text.contains(QLatin1Char('%')))
        return false;
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

// Numbers start at 1 and grow by one per call, so 0 is never handed out. They count within one run
// and are not written to JSON.
quint64 nextIdentity()
{
    static quint64 counter = 0;
    return ++counter;
}

// Fills in the identity and texts only; flags and lists keep their constructed values until the
// caller sets them. The id is read as Latin-1, so it should stay plain ASCII.
RoutingPreset preset(const char *id, const QString &name, const QString &icon, const QString &description)
{
    RoutingPreset p;
    p.id = QString::fromLatin1(id);
    p.name = name;
    p.icon = icon;
    p.description = description;
    p.isBuiltIn = true;
    return p;
}

// The flags shared by the four "smart" presets.
void setSmartFlags(RoutingPreset &p)
{
    p.bypassRuDomains = true;
    p.bypassRuIPs = true;
    p.forceTelegramProxy = true;
    p.excludeBankingApps = true;
    p.preferRealityWithUsFallback = true;
}

// The usual split: services and assistants through the proxy, sboard, Steam and games direct. It
// assigns the lists instead of appending, so anything put in them earlier is lost.
void setSmartLists(RoutingPreset &p)
{
    p.proxyDomains = RoutingPreset::serviceDomains();
    p.directDomains = RoutingPreset::sboardDomains() + RoutingPreset::steamDomains();
    p.proxyProcesses = RoutingPreset::messengerAndAssistantProcesses();
    p.directProcesses = RoutingPreset::gameExecutables();
}

// Built once on first use, so later calls see the same presets with the same identities. The order
// is part of the contract: RoutingPreset::smartRu() takes the entry at index 1, so a preset
// inserted before it would change that result.
const QList<RoutingPreset> &builtInPresets()
{
    static const QList<RoutingPreset> presets = [] {
        RoutingPreset mobileRescue = preset(
            "mobile_rescue", QStringLiteral("Автовыбор"), QStringLiteral("🛟"),
            QStringLiteral("Подберёт лучший сервер; RU и игры напрямую; ChatGPT и видео через Velinor"));
        setSmartFlags(mobileRescue);
        setSmartLists(mobileRescue);

        RoutingPreset smartRu = preset(
            "smart_ru", QStringLiteral("Умный"), QStringLiteral("🧠"),
            QStringLiteral("ChatGPT, Discord, Spotify и видео через Velinor; RU, sboard и игры напрямую"));
        setSmartFlags(smartRu);
        setSmartLists(smartRu);

        RoutingPreset gamingProxy = preset(
            "gaming_proxy", QStringLiteral("Игры через Velinor"), QStringLiteral("🎯"),
            QStringLiteral("Steam, лаунчеры, Discord и ChatGPT через Velinor; RU и sboard напрямую"));
        setSmartFlags(gamingProxy);
        // Sets its lists by hand because Steam and the game executables move to the proxy side
        // here; setSmartLists() would send them direct. Only the sboard domains stay direct, and
        // no process does.
        gamingProxy.proxyDomains = RoutingPreset::serviceDomains() + RoutingPreset::steamDomains();
        gamingProxy.directDomains = RoutingPreset::sboardDomains();
        gamingProxy.proxyProcesses =
            RoutingPreset::messengerAndAssistantProcesses() + RoutingPreset::gameExecutables();

        RoutingPreset workRu = preset(
            "work_ru", QStringLiteral("Работа/RU"), QStringLiteral("💼"),
            QStringLiteral("Банки, госы, Яндекс и sboard напрямую; ChatGPT, связь и видео через Velinor"));
        setSmartFlags(workRu);
        setSmartLists(workRu);

        RoutingPreset gaming = preset(
            "gaming", QStringLiteral("Игры"), QStringLiteral("🎮"),
            QStringLiteral("Steam, CS и лаунчеры напрямую; Discord, ChatGPT и видео через Velinor"));
        // Does not use setSmartFlags(): this preset sets neither bypassRuIPs nor
        // excludeBankingApps, and adds preferDirectFallback, which the four smart presets leave
        // alone. Its lists are the same as theirs, gaming_proxy aside.
        gaming.bypassRuDomains = true;
        gaming.forceTelegramProxy = true;
        gaming.preferRealityWithUsFallback = true;
        gaming.preferDirectFallback = true;
        setSmartLists(gaming);

        // This preset and the next carry no flags or lists of their own; what sets them apart is
        // their id.
        RoutingPreset roundRobin = preset(
            "round_robin", QStringLiteral("Баланс"), QStringLiteral("\u2696\uFE0F"),
            QStringLiteral("Автоматически выбирает самый стабильный сервер и запасной путь"));
        RoutingPreset full = preset("full", QStringLiteral("Всё через Velinor"), QStringLiteral("🌐"),
                                    QStringLiteral("Все сайты и приложения строго через Velinor"));
        return QList<RoutingPreset>{mobileRescue, smartRu, gamingProxy, workRu, gaming, roundRobin, full};
    }();
    return presets;
}

// Gives the id and texts alone. The two stableSplitWith functions build on it, and allKnown() uses
// it as it is, so a flag set here would reach all three.
RoutingPreset stableSplitIdentity()
{
    RoutingPreset p = preset(RoutingPreset::kStableSplitId, QStringLiteral("Стабильный"), QStringLiteral("🧭"),
                             QStringLiteral("RU-сервисы и игры напрямую, остальное через Velinor"));
    return p;
}

} // namespace

// ---- names ----

QString connectionModeName(ConnectionMode mode)
{
    // There is no default branch, so a compiler can warn when a new mode has no name. These
    // strings are also what connectionModeFromName() matches, so changing one makes a name stored
    // earlier unreadable.
    switch (mode) {
    case ConnectionMode::proxy: return QStringLiteral("proxy");
    case ConnectionMode::systemProxy: return QStringLiteral("systemProxy");
    case ConnectionMode::tun: return QStringLiteral("tun");
    }
    return QString();
}

QString customRoutingTypeName(CustomRoutingType type)
{
    switch (type) {
    case CustomRoutingType::proxy: return QStringLiteral("proxy");
    case CustomRoutingType::direct: return QStringLiteral("direct");
    case CustomRoutingType::block: return QStringLiteral("block");
    }
    return QString();
}

QString customRoutingTargetName(CustomRoutingTarget target)
{
    switch (target) {
    case CustomRoutingTarget::domain: return QStringLiteral("domain");
    case CustomRoutingTarget::ip: return QStringLiteral("ip");
    case CustomRoutingTarget::process: return QStringLiteral("process");
    }
    return QString();
}

// connectionModeFromName() searches this list, so a mode left out of it has a name but cannot be
// read back.
QList<ConnectionMode> allConnectionModes()
{
    return {ConnectionMode::proxy, ConnectionMode::systemProxy, ConnectionMode::tun};
}

// Compares with the written names, which keeps the two directions in step. Case counts: "tun" is
// found, "TUN" gives nullopt.
std::optional<ConnectionMode> connectionModeFromName(const QString &name)
{
    for (ConnectionMode mode : allConnectionModes())
        if (connectionModeName(mode) == name)
            return mode;
    return std::nullopt;
}

// The targets are listed by hand here, so a new one has to be added to this list as well as to
// customRoutingTargetName().
std::optional<CustomRoutingTarget> customRoutingTargetFromName(const QString &name)
{
    for (CustomRoutingTarget target :
         {CustomRoutingTarget::domain, CustomRoutingTarget::ip, CustomRoutingTarget::process})
        if (customRoutingTargetName(target) == name)
            return target;
    return std::nullopt;
}

// ---- CustomRoutingRule ----

CustomRoutingRule::CustomRoutingRule(QString value, CustomRoutingType type, CustomRoutingTarget target)
    : value(std::move(value)), type(type), target(target)
{
}

// An unknown type word falls back to proxy, while a type that is not text throws. The value is
// kept as written, without trimming or normalizing.
CustomRoutingRule CustomRoutingRule::fromJson(const Json &json)
{
    requireObject(json);
    const QString typeText = readText(json, "type", QStringLiteral("proxy"));
    CustomRoutingType type = CustomRoutingType::proxy;
    if (typeText == QLatin1String("direct"))
        type = CustomRoutingType::direct;
    else if (typeText == QLatin1String("block"))
        type = CustomRoutingType::block;
    const QString value = readText(json, "value");
    // Stays empty both when the target is absent and when its word is unknown; in either case the
    // target is worked out from the value. A known target wins even if the value looks like
    // something else.
    std::optional<CustomRoutingTarget> target;
    if (auto targetText = readOptionalText(json, "target"))
        target = customRoutingTargetFromName(*targetText);
    CustomRoutingRule rule(value, type, target.value_or(_detectTarget(value)));
    rule.label = readText(json, "label");
    rule.path = readText(json, "path");
    rule.iconBase64 = readText(json, "iconBase64");
    return rule;
}

Json CustomRoutingRule::toJson() const
{
    Json out = Json::object();
    out["value"] = json::toStd(value);
    out["type"] = json::toStd(customRoutingTypeName(type));
    out["target"] = json::toStd(customRoutingTargetName(target));
    // Empty optional texts are left out; fromJson() reads an absent member as empty, so nothing is
    // lost on the way back.
    if (!label.isEmpty())
        out["label"] = json::toStd(label);
    if (!path.isEmpty())
        out["path"] = json::toStd(path);
    if (!iconBase64.isEmpty())
        out["iconBase64"] = json::toStd(iconBase64);
    return out;
}

CustomRoutingTarget CustomRoutingRule::_detectTarget(const QString &value)
{
    const QString v = value.trimmed().toLower();
    if (v.endsWith(QLatin1String(".exe")) || v.contains(QLatin1Char('\\')))
        return CustomRoutingTarget::process;
    if (looksLikeIpOrCidr(v))
        return CustomRoutingTarget::ip;
    return CustomRoutingTarget::domain;
}

bool CustomRoutingRule::looksLikeIpOrCidr(const QString &input)
{
    const QString text = input.trimmed();
    if (text.isEmpty())
        return false;
    const QStringList pieces = text.split(QLatin1Char('/'));
    if (pieces.size() > 2)
        return false;
    const bool v4 = isIpv4(pieces[0]);
    if (!v4 && !isIpv6(pieces[0]))
        return false;
    if (pieces.size() == 1)
        return true;
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    if (!number.match(pieces[1]).hasMatch())
        return false;
    bool ok = false;
    const int prefix = pieces[1].toInt(&ok);
    // The limit follows the family: /33 is refused for IPv4 but fine for IPv6, which goes up to
    // 128. A number too large for int leaves ok false, and a negative one such as -1 fails the
    // lower bound.
    return ok && prefix >= 0 && prefix <= (v4 ? 32 : 128);
}

QString CustomRoutingRule::normalizeDomainRuleValue(const QString &input)
{
    const QString text = input.trimmed().toLower();
    if (text.isEmpty())
        return QString();
    QString result;
    const auto uri = ShareLinkUri::tryParse(text);
    // Both a scheme and a host are required, because text without "//" may parse as a URI and
    // still have no host to use.
    if (uri && !uri->scheme.isEmpty() && !uri->host.isEmpty()) {
        result = uri->host;
    } else {
        // Without a usable URI, everything from the first slash, backslash, question mark or hash
        // on is dropped: "example.com/a?b" becomes "example.com".
        static const QRegularExpression cut(QStringLiteral("[/\\\\?#]"));
        const qsizetype at = text.indexOf(cut);
        result = at < 0 ? text : text.left(at);
    }
    // One wildcard label is removed, and only at the front. It goes before the dots so that
    // "*..example.com" also ends as "example.com".
    if (result.startsWith(QLatin1String("*.")))
        result.remove(0, 2);
    while (result.startsWith(QLatin1Char('.')))
        result.remove(0, 1);
    // Returns at once, so the colons of a bracketed address never reach the port step: "[::1]"
    // gives "::1".
    if (result.startsWith(QLatin1Char('[')) && result.endsWith(QLatin1Char(']')) && result.size() >= 2)
        return result.mid(1, result.size() - 2);
    // A colon is taken as the start of a port, so "example.com:8080" becomes "example.com". Text
    // with "::" is taken for an IPv6 address and left whole.
    if (result.contains(QLatin1Char(':')) && !result.contains(QLatin1String("::")))
        return result.left(result.indexOf(QLatin1Char(':')));
    return result;
}

// ---- SavedRoutingRuleSet ----

SavedRoutingRuleSet SavedRoutingRuleSet::fromJson(const Json &json)
{
    requireObject(json);
    SavedRoutingRuleSet set;
    set.id = readText(json, "id");
    set.name = readText(json, "name", QStringLiteral("Мой набор"));
    // A "rules" member that is not a list, and list items that are not objects, are passed over.
    // An object item with a member of the wrong type still throws from
    // CustomRoutingRule::fromJson(), and then the whole set fails to load.
    if (const Json *rules = member(json, "rules"); rules && rules->is_array()) {
        for (const Json &item : *rules)
            if (item.is_object())
                set.rules << CustomRoutingRule::fromJson(item);
    }
    // A creation time that is absent, not text or not parseable does not fail the set; it becomes
    // the epoch, so such a set sorts as the oldest by date.
    std::optional<QDateTime> created;
    if (const Json *value = member(json, "createdAt"); value && value->is_string())
        created = isodate::parse(json::toQ(value->get<std::string>()));
    set.createdAt = created ? created->toLocalTime() : QDateTime::fromMSecsSinceEpoch(0);
    return set;
}

// The time is written as local time, matching what fromJson() produces. "rules" is written even
// when empty.
Json SavedRoutingRuleSet::toJson() const
{
    Json out = Json::object();
    out["id"] = json::toStd(id);
    out["name"] = json::toStd(name);
    out["createdAt"] = json::toStd(isodate::format(createdAt.toLocalTime()));
    Json list = Json::array();
    for (const auto &rule : rules)
        list.push_back(rule.toJson());
    out["rules"] = std::move(list);
    return out;
}

// ---- RoutingPreset ----

RoutingPreset::RoutingPreset() : _identity(nextIdentity()) {}

// More lenient than the text and flag readers: an absent member, null or any value that is not a
// list gives an empty list without throwing.
QStringList RoutingPreset::_stringList(const Json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_array())
        return {};
    return json::stringList(*it);
}

// Starts from a default-constructed preset, so each read draws a new identity. Absent flags read
// as false, which lets JSON without a given flag load. isBuiltIn is taken from the JSON as given
// and not compared with the built-in list.
RoutingPreset RoutingPreset::fromJson(const Json &json)
{
    requireObject(json);
    RoutingPreset p;
    p.id = readText(json, "id");
    p.name = readText(json, "name");
    p.description = readText(json, "description");
    p.icon = readText(json, "icon", QStringLiteral("🌐"));
    p.isBuiltIn = readBool(json, "isBuiltIn");
    p.sourcePolicyId = readText(json, "sourcePolicyId");
    p.sourcePolicySchemaVersion = integer(json, "sourcePolicySchemaVersion");
    p.bypassRuDomains = readBool(json, "bypassRuDomains");
    p.bypassRuIPs = readBool(json, "bypassRuIPs");
    p.forceTelegramProxy = readBool(json, "forceTelegramProxy");
    p.excludeBankingApps = readBool(json, "excludeBankingApps");
    p.preferRealityWithUsFallback = readBool(json, "preferRealityWithUsFallback");
    p.preferDirectFallback = readBool(json, "preferDirectFallback");
    p.blockQuic = readBool(json, "blockQuic");
    p.directBittorrent = readBool(json, "directBittorrent");
    p.routeDnsThroughProxy = readBool(json, "routeDnsThroughProxy");
    p.tcpRealityOnlyAuto = readBool(json, "tcpRealityOnlyAuto");
    p.proxyDomains = _stringList(json, "proxyDomains");
    p.directDomains = _stringList(json, "directDomains");
    p.proxyProcesses = _stringList(json, "proxyProcesses");
    p.directProcesses = _stringList(json, "directProcesses");
    return p;
}

// The keys must match those in fromJson(), since forPrivateConnection() copies a preset through
// both. A field added to only one of them would silently fall back to its default in that copy.
Json RoutingPreset::toJson() const
{
    Json out = Json::object();
    out["id"] = json::toStd(id);
    out["name"] = json::toStd(name);
    out["description"] = json::toStd(description);
    out["icon"] = json::toStd(icon);
    out["isBuiltIn"] = isBuiltIn;
    if (!sourcePolicyId.isEmpty())
        out["sourcePolicyId"] = json::toStd(sourcePolicyId);
    // Zero and negative versions are left out, and an absent version reads back as 0.
    if (sourcePolicySchemaVersion > 0)
        out["sourcePolicySchemaVersion"] = sourcePolicySchemaVersion;
    out["bypassRuDomains"] = bypassRuDomains;
    out["bypassRuIPs"] = bypassRuIPs;
    out["forceTelegramProxy"] = forceTelegramProxy;
    out["excludeBankingApps"] = excludeBankingApps;
    out["preferRealityWithUsFallback"] = preferRealityWithUsFallback;
    out["preferDirectFallback"] = preferDirectFallback;
    out["blockQuic"] = blockQuic;
    out["directBittorrent"] = directBittorrent;
    out["routeDnsThroughProxy"] = routeDnsThroughProxy;
    out["tcpRealityOnlyAuto"] = tcpRealityOnlyAuto;
    out["proxyDomains"] = json::fromStringList(proxyDomains);
    out["directDomains"] = json::fromStringList(directDomains);
    out["proxyProcesses"] = json::fromStringList(proxyProcesses);
    out["directProcesses"] = json::fromStringList(directProcesses);
    return out;
}

// Goes through JSON to get a copy that draws its own identity instead of keeping this preset's.
// Apart from that only tcpRealityOnlyAuto changes; this preset is left untouched.
RoutingPreset RoutingPreset::forPrivateConnection() const
{
    Json copy = toJson();
    copy["tcpRealityOnlyAuto"] = false;
    return fromJson(copy);
}

// Only "full" has a strict lane, since it sends everything through the VPN without exceptions.
std::optional<QString> RoutingPreset::strictLaneLabel() const
{
    if (id == QLatin1String("full"))
        return QStringLiteral("без обходов");
    return std::nullopt;
}

// nullopt means there is no direct lane to name, which is the result for "full", "round_robin" and
// any id not listed. A new built-in preset with direct lists needs its own branch here.
std::optional<QString> RoutingPreset::directLaneLabel() const
{
    if (id == QLatin1String(kStableSplitId) || id == QLatin1String("mobile_rescue")
        || id == QLatin1String("smart_ru"))
        return QStringLiteral("RU + игры");
    if (id == QLatin1String("work_ru"))
        return QStringLiteral("банки/RU");
    if (id == QLatin1String("gaming"))
        return QStringLiteral("Steam/игры");
    if (id == QLatin1String("gaming_proxy"))
        return QStringLiteral("RU");
    return std::nullopt;
}

// Unlike the other two labels this one has a value for every id: a preset not listed, such as one
// made by the user, gets the general wording at the end.
std::optional<QString> RoutingPreset::vpnLaneLabel() const
{
    if (id == QLatin1String(kStableSplitId))
        return QStringLiteral("остальное");
    if (id == QLatin1String("mobile_rescue") || id == QLatin1String("smart_ru"))
        return QStringLiteral("ChatGPT + Discord");
    if (id == QLatin1String("work_ru"))
        return QStringLiteral("ChatGPT + связь");
    if (id == QLatin1String("gaming"))
        return QStringLiteral("Discord + ChatGPT");
    if (id == QLatin1String("gaming_proxy"))
        return QStringLiteral("Steam/игры");
    if (id == QLatin1String("round_robin"))
        return QStringLiteral("весь трафик");
    if (id == QLatin1String("full"))
        return QStringLiteral("всё");
    return QStringLiteral("по правилам");
}

QList<RoutingPreset> RoutingPreset::builtIn() { return builtInPresets(); }

// Relies on "smart_ru" being second in the built-in list.
RoutingPreset RoutingPreset::smartRu() { return builtInPresets().at(1); }

QList<RoutingPreset> RoutingPreset::allKnown()
{
    static const QList<RoutingPreset> standIns = [] {
        RoutingPreset stableSplit = stableSplitIdentity();
        RoutingPreset whiteList = preset(kWhiteListId, QStringLiteral("Белый список"), QStringLiteral("🌐"), QString());
        return QList<RoutingPreset>{stableSplit, whiteList};
    }();
    return standIns + builtInPresets();
}

QStringList RoutingPreset::cleanDomainList(const QStringList &domains)
{
    QStringList out;
    for (const QString &entry : domains) {
        QString domain = entry.trimmed().toLower();
        while (domain.startsWith(QLatin1Char('.')))
            domain.remove(0, 1);
        if (domain.isEmpty() || domain.contains(QLatin1Char('/')))
            continue;
        // Tested after the dots are gone, so a blank hidden behind one, as in ". a.com", is caught
        // too. Trimming has already removed the outer blanks.
        bool blank = false;
        for (QChar c : domain)
            blank = blank || c.isSpace();
        if (blank || out.contains(domain))
            continue;
        out << domain;
    }
    return out;
}

// The policy decides the flags and the direct list. Its id and schema version are stored in the
// preset, so the result can be traced back to the policy it came from.
RoutingPreset RoutingPreset::stableSplitWithPolicy(const AdvancedRoutingPolicy &policy)
{
    RoutingPreset p = stableSplitIdentity();
    p.sourcePolicyId = policy.id;
    p.sourcePolicySchemaVersion = policy.schemaVersion;
    p.forceTelegramProxy = policy.forceTelegramProxy;
    p.excludeBankingApps = policy.excludeBankingApps;
    // The outbound names are compared exactly; any word other than "direct" leaves the fallback
    // off, just as any DNS outbound other than "proxy" leaves DNS off the proxy.
    p.preferDirectFallback = policy.defaultOutbound == QLatin1String("direct");
    p.blockQuic = policy.blockQuic;
    p.directBittorrent = policy.directBittorrent;
    p.routeDnsThroughProxy = policy.dnsDefaultOutbound == QLatin1String("proxy");
    QStringList domains = cleanDomainList(policy.directDomainSuffixes());
    // Steam domains and game executables are added together or not at all. The policy's own
    // domains come first, and a Steam domain already among them is not repeated.
    if (policy.directGameApps) {
        for (const QString &steam : steamDomains())
            if (!domains.contains(steam))
                domains << steam;
        p.directProcesses = gameExecutables();
    }
    p.directDomains = domains;
    return p;
}

// Builds the stable split from fixed flags when there is only a domain list to go by, so the
// policy id and version stay unset. An empty list still gives the Steam domains and the game
// executables.
RoutingPreset RoutingPreset::stableSplitWithDomains(const QStringList &given)
{
    RoutingPreset p = stableSplitIdentity();
    p.forceTelegramProxy = true;
    p.excludeBankingApps = true;
    p.blockQuic = true;
    p.directBittorrent = true;
    p.routeDnsThroughProxy = true;
    // Steam comes first here, and given domains follow if new. They are cleaned before the
    // comparison, so "SteamPowered.com" is recognised as already present.
    QStringList domains = steamDomains();
    for (const QString &domain : cleanDomainList(given))
        if (!domains.contains(domain))
            domains << domain;
    p.directDomains = domains;
    p.directProcesses = gameExecutables();
    return p;
}

// ---- named lists ----

const QStringList &RoutingPreset::serviceDomains()
{
    // Entries are bare lower-case domains, the form cleanDomainList() produces. Some Google
    // services are listed by full host name, so google.com and googleapis.com as a whole are not
    // in the list.
    static const QStringList domains = {
        // AI assistants, model providers and developer tools (35)
        QStringLiteral("openai.com"), QStringLiteral("chatgpt.com"), QStringLiteral("chat.com"),
        QStringLiteral("oaistatic.com"), QStringLiteral("oaiusercontent.com"), QStringLiteral("sora.com"),
        QStringLiteral("anthropic.com"), QStringLiteral("claude.ai"), QStringLiteral("claude.com"),
        QStringLiteral("gemini.google.com"), QStringLiteral("aistudio.google.com"),
        QStringLiteral("generativelanguage.googleapis.com"), QStringLiteral("notebooklm.google.com"),
        QStringLiteral("perplexity.ai"), QStringLiteral("x.ai"), QStringLiteral("grok.com"),
        QStringLiteral("mistral.ai"), QStringLiteral("cohere.com"), QStringLiteral("huggingface.co"),
        QStringLiteral("hf.co"), QStringLiteral("replicate.com"), QStringLiteral("midjourney.com"),
        QStringLiteral("character.ai"), QStringLiteral("poe.com"), QStringLiteral("deepl.com"),
        QStringLiteral("github.com"), QStringLiteral("githubusercontent.com"),
        QStringLiteral("githubcopilot.com"), QStringLiteral("copilot.microsoft.com"),
        QStringLiteral("cursor.com"), QStringLiteral("cursor.sh"), QStringLiteral("codeium.com"),
        QStringLiteral("windsurf.com"), QStringLiteral("openrouter.ai"), QStringLiteral("groq.com"),
        // Discord (6)
        QStringLiteral("discord.com"), QStringLiteral("discord.gg"), QStringLiteral("discordapp.com"),
        QStringLiteral("discordapp.net"), QStringLiteral("discord.media"), QStringLiteral("discordcdn.com"),
        // Spotify (8)
        QStringLiteral("spotify.com"), QStringLiteral("spotifycdn.com"), QStringLiteral("scdn.co"),
        QStringLiteral("spoti.fi"), QStringLiteral("pscdn.co"), QStringLiteral("spotilocal.com"),
        QStringLiteral("spotifycdn.net"), QStringLiteral("audio-ak-spotify-com.akamaized.net"),
        // YouTube (8)
        QStringLiteral("youtube.com"), QStringLiteral("youtu.be"), QStringLiteral("ytimg.com"),
        QStringLiteral("googlevideo.com"), QStringLiteral("youtube-nocookie.com"),
        QStringLiteral("youtubei.googleapis.com"), QStringLiteral("yt3.ggpht.com"),
        QStringLiteral("youtubekids.com"),
        // TikTok (9)
        QStringLiteral("tiktok.com"), QStringLiteral("tiktokv.com"), QStringLiteral("tiktokcdn.com"),
        QStringLiteral("tiktokcdn-us.com"), QStringLiteral("tiktokv.us"), QStringLiteral("byteoversea.com"),
        QStringLiteral("ibytedtos.com"), QStringLiteral("muscdn.com"), QStringLiteral("ttwstatic.com"),
        // Adult video sites (16)
        QStringLiteral("pornhub.com"), QStringLiteral("phncdn.com"), QStringLiteral("xvideos.com"),
        QStringLiteral("xvideos-cdn.com"), QStringLiteral("xnxx.com"), QStringLiteral("xhamster.com"),
        QStringLiteral("xhcdn.com"), QStringLiteral("redtube.com"), QStringLiteral("youporn.com"),
        QStringLiteral("spankbang.com"), QStringLiteral("tube8.com"), QStringLiteral("eporner.com"),
        QStringLiteral("brazzers.com"), QStringLiteral("onlyfans.com"), QStringLiteral("chaturbate.com"),
        QStringLiteral("stripchat.com"),
    };
    return domains;
}

// Which side these go to depends on the preset: direct in the smart lists and the stable split,
// proxied in "gaming_proxy". A domain added here changes all of them at once.
const QStringList &RoutingPreset::steamDomains()
{
    static const QStringList domains = {
        QStringLiteral("steampowered.com"),    QStringLiteral("steamcommunity.com"),
        QStringLiteral("steamstatic.com"),     QStringLiteral("steamcontent.com"),
        QStringLiteral("steamserver.net"),     QStringLiteral("steamgames.com"),
        QStringLiteral("steamchat.com"),       QStringLiteral("steamusercontent.com"),
    };
    return domains;
}

// Goes direct in every built-in preset that has lists, "gaming_proxy" included.
const QStringList &RoutingPreset::sboardDomains()
{
    static const QStringList domains = {QStringLiteral("sboard.online"), QStringLiteral("sbord.online")};
    return domains;
}

// Some programs appear in two spellings that differ only in case. Process names are passed on from
// here without folding case, so dropping a spelling would change what the presets contain.
const QStringList &RoutingPreset::messengerAndAssistantProcesses()
{
    static const QStringList names = {
        QStringLiteral("discord.exe"), QStringLiteral("Discord.exe"), QStringLiteral("DiscordCanary.exe"),
        QStringLiteral("DiscordPTB.exe"), QStringLiteral("spotify.exe"), QStringLiteral("Spotify.exe"),
        QStringLiteral("Codex.exe"), QStringLiteral("ChatGPT.exe"), QStringLiteral("OpenAI.exe"),
    };
    return names;
}

// Shared by the presets that send games direct and by "gaming_proxy", which proxies them.
// javaw.exe is the general Java launcher, so that entry covers other programs started through it,
// not just Minecraft.
const QStringList &RoutingPreset::gameExecutables()
{
    static const QStringList names = {
        QStringLiteral("cs2.exe"), QStringLiteral("csgo.exe"), QStringLiteral("dota2.exe"),
        QStringLiteral("hl2.exe"), QStringLiteral("stalcraft.exe"), QStringLiteral("stalcraft_launcher.exe"),
        QStringLiteral("exbo.exe"), QStringLiteral("exbo_launcher.exe"), QStringLiteral("steam.exe"),
        QStringLiteral("steamservice.exe"), QStringLiteral("steamwebhelper.exe"),
        QStringLiteral("gameoverlayui.exe"), QStringLiteral("GameOverlayUI.exe"),
        QStringLiteral("gameoverlayui64.exe"), QStringLiteral("GameOverlayUI64.exe"),
        QStringLiteral("HeroesOldenEra.exe"), QStringLiteral("heroesoldenera.exe"),
        QStringLiteral("epicgameslauncher.exe"), QStringLiteral("EpicGamesLauncher.exe"),
        QStringLiteral("FortniteClient-Win64-Shipping.exe"), QStringLiteral("r5apex.exe"),
        QStringLiteral("Battle.net.exe"), QStringLiteral("battle.net.exe"), QStringLiteral("Overwatch.exe"),
        QStringLiteral("Overwatch Launcher.exe"), QStringLiteral("EscapeFromTarkov.exe"),
        QStringLiteral("BsgLauncher.exe"), QStringLiteral("vgc.exe"),
        QStringLiteral("VALORANT-Win64-Shipping.exe"), QStringLiteral("valorant-win64-shipping.exe"),
        QStringLiteral("league of legends.exe"), QStringLiteral("LeagueClient.exe"),
        QStringLiteral("RiotClientServices.exe"), QStringLiteral("MinecraftLauncher.exe"),
        QStringLiteral("javaw.exe"), QStringLiteral("RobloxPlayerBeta.exe"), QStringLiteral("GenshinImpact.exe"),
        QStringLiteral("ZenlessZoneZero.exe"), QStringLiteral("starrail.exe"),
    };
    return names;
}
