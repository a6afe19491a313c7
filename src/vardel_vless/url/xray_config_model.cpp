/*
 * Writes the typed parts of an Xray configuration as JSON and cleans the result. The toJson()
 * methods write unset members as null, and XrayConfigDocument gathers the parts and passes the
 * whole through sanitizeXrayJson, which removes what is null or empty. A part written alone
 * therefore still holds its nulls. The factories supply the fixed inbound and outbounds, and a
 * missing network, protocol, inbound or outbound throws VlessStateError instead of giving a
 * partial document.
 */
#include "vardel_vless/url/xray_config_model.h"

#include "vardel_vless/vless_errors.h"

#include <algorithm>
#include <vector>

using vless_json::str;

namespace {

Json textList(const QStringList &texts)
{
    Json list = Json::array();
    for (const QString &text : texts)
        list.push_back(str(text));
    return list;
}

// Stream-settings spellings that other writers use, and the key they mean.
// Xray reads HTTP/2 settings only from "httpSettings".
const std::pair<std::string, std::string> settingsAliases[] = {
    {"h2Setting", "httpSettings"},
    {"xHTTPSettings", "xhttpSettings"},
    {"httpUpgradeSettings", "httpupgradeSettings"},
    {"splitHTTPSettings", "splithttpSettings"},
};

using Entry = std::pair<const std::string *, const Json *>;

// The object's members after alias normalisation: an alias is dropped, and
// moves to the end under its canonical key when that key is absent (missing
// or null).
std::vector<Entry> normalizedEntries(const Json &object)
{
    // The entries point into the given object and the static alias table, not at copies, so the
    // object must outlive the list.
    std::vector<Entry> entries;
    entries.reserve(object.size());
    for (const auto &[key, member] : object.items())
        entries.emplace_back(&key, &member);
    for (const auto &[alias, canonical] : settingsAliases) {
        const auto isKey = [](const std::string &name) { return [&name](const Entry &e) { return *e.first == name; }; };
        const auto it = std::find_if(entries.begin(), entries.end(), isKey(alias));
        if (it == entries.end())
            continue;
        // The pointer is copied out before the erase, which invalidates the iterator.
        const Json *value = it->second;
        entries.erase(it);
        const auto present = std::find_if(entries.begin(), entries.end(), isKey(canonical));
        // A canonical member that holds a value wins over its alias. With {"h2Setting": A,
        // "httpSettings": B} the result keeps B; with "httpSettings" null it becomes
        // {"httpSettings": A}.
        if (present != entries.end() && !present->second->is_null())
            continue;
        if (present != entries.end())
            entries.erase(present);
        // The null canonical entry was removed above, so the key occurs once in the list.
        entries.emplace_back(&canonical, value);
    }
    return entries;
}

} // namespace

Json sanitizeXrayJson(const XrayJsonModel &model) { return sanitizeXrayJson(model.toJson()); }

Json sanitizeXrayJson(const Json &value)
{
    // Members are cleaned before their parent is judged, so emptiness climbs upwards: in {"a":
    // {"b": null}} "b" drops, "a" becomes null and drops, and the whole result is null. Empty
    // strings, false and 0 are values and stay.
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto &[key, member] : normalizedEntries(value)) {
            if (*key == "allowInsecure")
                continue;
            // Only a text is lowercased, so "WS" becomes "ws"; a "network" of another kind is
            // cleaned like any other member.
            Json clean = *key == "network" && member->is_string()
                ? Json(str(vless_json::qstr(*member).toLower()))
                : sanitizeXrayJson(*member);
            if (!clean.is_null())
                out[*key] = std::move(clean);
        }
        return out.empty() ? Json() : out;
    }
    // Dropped elements close the gap, so later indexes shift: [null, {}, 5] becomes [5].
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json &element : value) {
            Json clean = sanitizeXrayJson(element);
            if (!clean.is_null())
                out.push_back(std::move(clean));
        }
        return out.empty() ? Json() : out;
    }
    return value;
}

Json XrayLog::toJson() const
{
    return Json{{"access", str(access)}, {"error", str(error)}, {"loglevel", str(loglevel)}, {"dnsLog", dnsLog}};
}

Json XraySniffing::toJson() const
{
    return Json{{"enabled", enabled}, {"destOverride", textList(destOverride)}, {"metadataOnly", metadataOnly}};
}

// The default empty rules and balancers are written as lists here and disappear when the document
// is sanitised.
Json XrayRouting::toJson() const
{
    return Json{{"domainStrategy", str(domainStrategy)},
                {"domainMatcher", domainMatcher ? Json(str(*domainMatcher)) : Json()},
                {"rules", rules},
                {"balancers", balancers}};
}

// Listens on the loopback address only, so other machines cannot reach this entry point, which
// asks for no login. The null settings members vanish in sanitising.
XrayInbound XrayInbound::localSocksTunnel()
{
    XrayInbound inbound;
    inbound.tag = QStringLiteral("in_proxy");
    inbound.port = 10807;
    inbound.protocol = QStringLiteral("socks");
    inbound.listen = QStringLiteral("127.0.0.1");
    inbound.settings = Json{{"auth", "noauth"}, {"udp", true}, {"userLevel", 8},
                            {"address", nullptr}, {"port", nullptr}, {"network", nullptr}};
    return inbound;
}

Json XrayInbound::toJson() const
{
    return Json{{"tag", str(tag)},           {"port", port},
                {"protocol", str(protocol)}, {"listen", str(listen)},
                {"settings", settings},      {"sniffing", sniffing.toJson()},
                {"streamSettings", streamSettings}, {"allocate", allocate}};
}

// toJson() walks this table through member pointers, so a new object field is written only once it
// has an entry here; the array size, given here and in the header, must grow with it.
const XrayStreamSettingsFields::ObjectMember XrayStreamSettingsFields::objectMembers[15] = {
    {"rawSettings", &XrayStreamSettingsFields::rawSettings},
    {"tcpSettings", &XrayStreamSettingsFields::tcpSettings},
    {"kcpSettings", &XrayStreamSettingsFields::kcpSettings},
    {"wsSettings", &XrayStreamSettingsFields::wsSettings},
    {"httpSettings", &XrayStreamSettingsFields::httpSettings},
    {"h2Setting", &XrayStreamSettingsFields::h2Setting},
    {"tlsSettings", &XrayStreamSettingsFields::tlsSettings},
    {"quicSettings", &XrayStreamSettingsFields::quicSettings},
    {"realitySettings", &XrayStreamSettingsFields::realitySettings},
    {"grpcSettings", &XrayStreamSettingsFields::grpcSettings},
    {"xhttpSettings", &XrayStreamSettingsFields::xhttpSettings},
    {"httpupgradeSettings", &XrayStreamSettingsFields::httpupgradeSettings},
    {"hysteriaSettings", &XrayStreamSettingsFields::hysteriaSettings},
    {"dsSettings", &XrayStreamSettingsFields::dsSettings},
    {"sockopt", &XrayStreamSettingsFields::sockopt},
};

Json XrayStreamSettings::toJson() const
{
    if (_fields.network.isEmpty())
        throw VlessStateError(QStringLiteral("Xray streamSettings.network must not be empty"));
    Json out{{"network", str(_fields.network)}, {"security", str(_fields.security)}};
    // Absent objects are written as null. "h2Setting" goes out under its own key, and the
    // sanitiser later renames it to "httpSettings" or drops it when that one is set.
    for (const auto &[key, member] : XrayStreamSettingsFields::objectMembers)
        out[key] = _fields.*member;
    return out;
}

// Callers overwrite the members their protocol needs; those left null are removed when the
// document is sanitised.
Json xrayOutboundSettingsRecord()
{
    Json record = Json::object();
    for (const char *key : {"vnext", "servers", "response", "network", "address", "port", "domainStrategy",
                            "redirect", "userLevel", "inboundTag", "secretKey", "peers"})
        record[key] = nullptr;
    return record;
}

XrayOutbound XrayOutbound::proxy(const QString &protocol, Json settings,
                                 std::optional<XrayStreamSettings> streamSettings)
{
    XrayOutbound outbound;
    outbound.tag = QStringLiteral("proxy");
    outbound.protocol = protocol;
    outbound.settings = std::move(settings);
    outbound.streamSettings = std::move(streamSettings);
    // Mux is written as switched off and not left out: false and 8 are values, so the object
    // survives sanitising.
    outbound.mux = Json{{"enabled", false}, {"concurrency", 8}};
    return outbound;
}

XrayOutbound XrayOutbound::direct()
{
    XrayOutbound outbound;
    outbound.tag = QStringLiteral("direct");
    outbound.protocol = QStringLiteral("freedom");
    outbound.settings = xrayOutboundSettingsRecord();
    // The one member set here is all that remains of the settings after sanitising.
    outbound.settings["domainStrategy"] = "AsIs";
    return outbound;
}

XrayOutbound XrayOutbound::blackhole()
{
    XrayOutbound outbound;
    outbound.tag = QStringLiteral("blackhole");
    outbound.protocol = QStringLiteral("blackhole");
    // With every member null, the settings clean to null, so the finished document has no
    // "settings" for this outbound.
    outbound.settings = xrayOutboundSettingsRecord();
    return outbound;
}

Json XrayOutbound::toJson() const
{
    if (protocol.isEmpty())
        throw VlessStateError(QStringLiteral("Xray outbound protocol must not be empty"));
    // Stream settings with an empty network throw from their own toJson() here, so this call can
    // fail even when the protocol is set.
    return Json{{"tag", str(tag)},
                {"protocol", str(protocol)},
                {"settings", settings},
                {"streamSettings", streamSettings ? streamSettings->toJson() : Json()},
                {"proxySettings", proxySettings},
                {"sendThrough", sendThrough ? Json(str(*sendThrough)) : Json()},
                {"mux", mux}};
}

Json XrayConfigDocument::toJson() const
{
    if (inbounds.isEmpty())
        throw VlessStateError(QStringLiteral("Xray config must contain at least one inbound"));
    if (outbounds.isEmpty())
        throw VlessStateError(QStringLiteral("Xray config must contain at least one outbound"));
    Json inboundList = Json::array();
    for (const XrayInbound &inbound : inbounds)
        inboundList.push_back(inbound.toJson());
    Json outboundList = Json::array();
    for (const XrayOutbound &outbound : outbounds)
        outboundList.push_back(outbound.toJson());
    // Sanitising runs once, over the assembled document. Inbounds and outbounds are not empty at
    // this point, and an outbound cannot drop out because its protocol is a non-empty text.
    return sanitizeXrayJson(Json{{"log", log.toJson()},
                                 {"inbounds", std::move(inboundList)},
                                 {"outbounds", std::move(outboundList)},
                                 {"routing", routing.toJson()}});
}
