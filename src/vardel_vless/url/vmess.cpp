/*
 * Decodes a VMess link, base64 of a JSON object, and builds a proxy outbound from it. The
 * constructor does the checking: it keeps the decoded object and sorts its members into address,
 * port, transport and TLS inputs. outbound1() combines those stored inputs with the user's
 * members, which it reads straight from the kept object.
 */
#include "vardel_vless/url/vmess.h"

#include "vardel_vless/vless_errors.h"

using vless_json::str;

namespace {
// A member's text form read as an integer.
std::optional<int> integer(const Json &object, const char *key)
{
    // Missing, null and unreadable members all give nothing, so a caller that must tell them apart
    // has to look at the member itself, as the constructor does for "port".
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    bool ok = false;
    const int value = vless_json::textForm(*it).toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}
} // namespace

VmessURL::VmessURL(const QString &url) : VardelVlessURL(url)
{
    const QLatin1String prefix("vmess://");
    std::optional<Json> config;
    if (url.startsWith(prefix)) {
        const auto bytes = decodeBase64(url.mid(prefix.size()));
        if (bytes && bytes->isValidUtf8())
            config = vless_json::decode(*bytes);
    }
    // One test covers a wrong prefix, bad base64, bytes that are not UTF-8, bad JSON and JSON that
    // is no object, since each leaves config empty or of another kind.
    if (!config || !config->is_object())
        throw VlessArgumentError(QStringLiteral("url is invalid"));
    _rawConfig = std::move(*config);

    // "net" is required, and a missing one is a type error too. An empty text passes here and
    // fails later, in outbound1().
    const auto net = _rawConfig.find("net");
    if (net == _rawConfig.end() || !net->is_string())
        throw VlessTypeError(QStringLiteral("VMess member \"net\" must be a string"));
    _address = text("add").value_or(QString());
    // A port the object gives must read as one; only a missing one means 443.
    if (const auto port = _rawConfig.find("port"); port != _rawConfig.end() && !port->is_null()) {
        const auto number = integer(_rawConfig, "port");
        if (!number)
            throw VlessArgumentError(QStringLiteral("url is invalid"));
        _port = *number;
    }

    // The object has fewer members than there are transport inputs, so one member fills several:
    // "path" is also the seed, the key and the service name.
    const auto type = text("type");
    const auto host = text("host");
    const auto path = text("path");
    _transport.type = vless_json::qstr(*net);
    _transport.headerType = type;
    _transport.mode = type;
    _transport.host = host;
    _transport.quicSecurity = host;
    _transport.path = path;
    _transport.seed = path;
    _transport.key = path;
    _transport.serviceName = path;
    _transport.extra = text("extra");

    // "tls" holds the stream security; the user's own "security" comes from "scy" in outbound1().
    _security = text("tls");
    _tls.alpn = text("alpn");
    const auto fingerprint = text("fp");
    if (fingerprint && !fingerprint->isEmpty())
        _tls.fingerprint = fingerprint;
    _tls.pinnedPeerCertSha256 = text("pcs");
    // The long name counts only when "pcs" is missing or null; an empty "pcs" is kept.
    if (!_tls.pinnedPeerCertSha256)
        _tls.pinnedPeerCertSha256 = text("pinnedPeerCertSha256");
    _tls.verifyPeerCertByName = text("vcn");
    if (!_tls.verifyPeerCertByName)
        _tls.verifyPeerCertByName = text("verifyPeerCertByName");
    // Unlike the members read through text(), an "sni" of another kind is ignored instead of
    // throwing.
    const auto sni = _rawConfig.find("sni");
    if (sni != _rawConfig.end() && sni->is_string())
        _tls.serverName = vless_json::qstr(*sni);
    // Must come last: it reads address() and port(), which return the fields set above.
    requireServer();
}

// Missing and null both give nothing, an empty string is returned as such, and any other kind
// throws.
std::optional<QString> VmessURL::text(const char *key) const
{
    const auto it = _rawConfig.find(key);
    if (it == _rawConfig.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw VlessTypeError(QStringLiteral("VMess member \"%1\" must be a string").arg(QLatin1String(key)));
    return vless_json::qstr(*it);
}

Json VmessURL::outbound1() const
{
    XrayStreamSettingsBuilder streamSettingsBuilder;
    const QString hint = populateTransportSettings(streamSettingsBuilder, _transport);
    XrayTlsInputs tls = _tls;
    // A non-empty "sni" names the server; else the transport's hint does.
    if (!tls.serverName || tls.serverName->isEmpty())
        tls.serverName = hint;
    populateTlsSettings(streamSettingsBuilder, _security, tls);

    const auto id = _rawConfig.find("id");
    const auto security = _rawConfig.find("scy");
    // Missing, null and empty "scy" all become "auto"; any other value is passed on unchanged.
    const bool defaultSecurity = security == _rawConfig.end() || security->is_null()
        || (security->is_string() && security->get_ref<const std::string &>().empty());
    const Json user{{"id", id == _rawConfig.end() || id->is_null() ? Json("") : *id},
                    {"alterId", integer(_rawConfig, "aid").value_or(0)},
                    {"security", defaultSecurity ? Json("auto") : *security},
                    {"level", 8},
                    {"encryption", ""},
                    {"flow", ""}};
    Json settings = xrayOutboundSettingsRecord();
    settings["vnext"] = Json::array({Json{{"address", str(_address)}, {"port", _port}, {"users", Json::array({user})}}});
    return buildProxyOutbound(streamSettingsBuilder, QStringLiteral("vmess"), std::move(settings));
}
