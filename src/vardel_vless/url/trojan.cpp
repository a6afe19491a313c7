#include "vardel_vless/url/trojan.h"

using vless_json::str;

TrojanURL::TrojanURL(const QString &url)
    : UriLinkURL(url, {QLatin1String("trojan://")}),
      _flow(value(_query, "flow").value_or(QString()))
{
    requireServer();
}

Json TrojanURL::outbound1() const
{
    XrayStreamSettingsBuilder streamSettingsBuilder;
    const QString randomized = QStringLiteral("randomized");
    if (_query.isEmpty()) {
        XrayTlsInputs tls;
        // Set but empty, so it is written as "" and not as null.
        tls.serverName = QString();
        tls.fingerprint = randomized;
        populateTlsSettings(streamSettingsBuilder, QStringLiteral("tls"), tls);
    } else {
        // The transport goes first because it returns the host that stands in for a missing "sni".
        const QString hint = populateTransportSettings(streamSettingsBuilder, transportFromQuery(_query));
        XrayTlsInputs tls = tlsFromQuery(_query);
        tls.serverName = value(_query, "sni").value_or(hint);
        tls.fingerprint = randomized;
        populateTlsSettings(streamSettingsBuilder, value(_query, "security").value_or(QStringLiteral("tls")), tls);
    }

    const Json server{{"address", str(address())},
                      {"method", "chacha20-poly1305"},
                      {"ota", false},
                      {"password", str(decodedUserInfo(_uri))},
                      {"port", port()},
                      {"level", 8},
                      {"email", nullptr},
                      {"flow", str(_flow)},
                      {"ivCheck", nullptr},
                      {"users", nullptr}};
    Json settings = xrayOutboundSettingsRecord();
    settings["servers"] = Json::array({server});
    return buildProxyOutbound(streamSettingsBuilder, QStringLiteral("trojan"), std::move(settings));
}
