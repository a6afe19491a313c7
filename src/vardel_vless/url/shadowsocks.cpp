#include "vardel_vless/url/shadowsocks.h"

using vless_json::str;

ShadowSocksURL::ShadowSocksURL(const QString &url)
    : UriLinkURL(url, {QLatin1String("ss://")}),
      _address(_uri.host), _port(_uri.port)
{
    if (!_uri.userInfo.value_or(QString()).isEmpty()) {
        setMethodAndPassword(decodedCredentials(_uri));
    } else if (const auto body = decodedLegacyBody(url, 5)) {
        const qsizetype at = body->lastIndexOf(QLatin1Char('@'));
        // Splits at the last '@' with both sides non-empty, so a password may itself contain '@'.
        if (at > 0 && at < body->size() - 1) {
            setMethodAndPassword(body->left(at));
            splitAddressPort(body->mid(at + 1), _address, _port);
        }
    }
    requireServer();
}

void ShadowSocksURL::setMethodAndPassword(const QString &text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // A missing or leading colon leaves the method at "none" and the password empty.
    if (colon <= 0)
        return;
    _method = text.left(colon);
    _password = text.mid(colon + 1);
}

Json ShadowSocksURL::outbound1() const
{
    XrayStreamSettingsBuilder streamSettingsBuilder;
    if (!_query.isEmpty()) {
        const QString hint = populateTransportSettings(streamSettingsBuilder, transportFromQuery(_query));
        XrayTlsInputs tls = tlsFromQuery(_query);
        // An explicit sni wins over the hint returned by the transport step, which therefore runs
        // first.
        tls.serverName = value(_query, "sni").value_or(hint);
        populateTlsSettings(streamSettingsBuilder, value(_query, "security"), tls);
    }
    const Json server{{"address", str(_address)},
                      {"method", str(_method)},
                      {"ota", false},
                      {"password", str(_password)},
                      {"port", port()},
                      {"level", 8},
                      {"email", nullptr},
                      {"flow", nullptr},
                      {"ivCheck", nullptr},
                      {"users", nullptr}};
    Json settings = xrayOutboundSettingsRecord();
    settings["servers"] = Json::array({server});
    return buildProxyOutbound(streamSettingsBuilder, QStringLiteral("shadowsocks"), std::move(settings));
}
