/*
 * Accepts links under two schemes and turns the parsed link into a JSON outbound, whose stream
 * settings carry the user info as the auth value and always ask for TLS.
 */
#include "vardel_vless/url/hysteria2.h"

using vless_json::str;

Hysteria2URL::Hysteria2URL(const QString &url)
    : UriLinkURL(url, {QLatin1String("hysteria2://"), QLatin1String("hy2://")})
{
    requireServer();
}

Json Hysteria2URL::outbound1() const
{
    XrayStreamSettingsBuilder streamSettingsBuilder;
    streamSettingsBuilder.network = QStringLiteral("hysteria");
    Json idleTimeout;
    bool ok = false;
    const int seconds = value(_query, "udpIdleTimeout", "udp-idle-timeout").value_or(QString()).toInt(&ok);
    // A missing or non-numeric timeout, such as "60s", leaves `idleTimeout` at its default value;
    // "60" gives 60.
    if (ok)
        idleTimeout = seconds;
    streamSettingsBuilder.hysteriaSettings =
        Json{{"version", 2}, {"auth", str(decodedUserInfo(_uri))}, {"udpIdleTimeout", idleTimeout}};

    // "insecure", "allowInsecure" and "skip-cert-verify" are not read: the
    // certificate is always checked.
    XrayTlsInputs tls = tlsFromQuery(_query);
    // Replaces any name tlsFromQuery() may have set; the link's own host is the last fallback.
    tls.serverName = value(_query, "sni", "peer");
    if (!tls.serverName)
        tls.serverName = value(_query, "serverName").value_or(_uri.host);
    tls.fingerprint = value(_query, "fp");
    populateTlsSettings(streamSettingsBuilder, QStringLiteral("tls"), tls);

    return Json{{"tag", "proxy"},
                {"protocol", "hysteria"},
                {"settings", {{"version", 2}, {"address", str(address())}, {"port", port()}}},
                {"streamSettings", streamSettingsBuilder.build().toJson()}};
}
