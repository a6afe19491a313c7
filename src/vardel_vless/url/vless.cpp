/*
 * Reads a VLESS share link as a URI and turns it into a proxy outbound. The constructor checks the
 * prefix and the server; outbound1() then rebuilds the outbound from the stored URI and query on
 * every call.
 */
#include "vardel_vless/url/vless.h"

using vless_json::str;

VlessURL::VlessURL(const QString &url)
    : UriLinkURL(url, {QLatin1String("vless://")})
{
    requireServer();
}

Json VlessURL::outbound1() const
{
    XrayStreamSettingsBuilder streamSettingsBuilder;
    const QString hint = populateTransportSettings(streamSettingsBuilder, transportFromQuery(_query));
    XrayTlsInputs tls = tlsFromQuery(_query);
    // The transport step has to run first, because its hint stands in when the query holds no
    // "sni". TLS texts missing from the query become empty, except the fingerprint, which stays
    // absent.
    tls.serverName = value(_query, "sni").value_or(hint);
    tls.fingerprint = value(_query, "fp");
    tls.publicKey = value(_query, "pbk").value_or(QString());
    tls.shortId = value(_query, "sid").value_or(QString());
    tls.spiderX = value(_query, "spx").value_or(QString());
    populateTlsSettings(streamSettingsBuilder, value(_query, "security"), tls);

    const Json user{{"id", str(decodedUserInfo(_uri))},
                    {"alterId", nullptr},
                    {"security", "auto"},
                    {"level", 8},
                    {"encryption", str(value(_query, "encryption").value_or(QStringLiteral("none")))},
                    {"flow", str(value(_query, "flow").value_or(QString()))}};
    Json settings = xrayOutboundSettingsRecord();
    settings["vnext"] = Json::array({Json{{"address", str(address())}, {"port", port()}, {"users", Json::array({user})}}});
    return buildProxyOutbound(streamSettingsBuilder, QStringLiteral("vless"), std::move(settings));
}
