#include "vardel_vless/url/socks.h"

using vless_json::str;

SocksURL::SocksURL(const QString &url)
    : UriLinkURL(url, {QLatin1String("socks://")}), _address(_uri.host), _port(_uri.port)
{
    if (!_uri.userInfo.value_or(QString()).isEmpty()) {
        setUserAndPassword(decodedCredentials(_uri));
    } else if (const auto body = decodedLegacyBody(url, 8)) {
        // Credentials are optional here: without a usable '@' the whole body is read as address
        // and port.
        QString server = *body;
        const qsizetype at = body->lastIndexOf(QLatin1Char('@'));
        if (at > 0 && at < body->size() - 1) {
            setUserAndPassword(body->left(at));
            server = body->mid(at + 1);
        }
        splitAddressPort(server, _address, _port);
    }
    requireServer();
}

void SocksURL::setUserAndPassword(const QString &text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    // "bob" sets only the user, while "bob:" also sets an empty password.
    if (colon < 0) {
        if (!text.isEmpty())
            _user = text;
        return;
    }
    _user = text.left(colon);
    _password = text.mid(colon + 1);
}

Json SocksURL::outbound1() const
{
    Json user{{"level", 8}, {"user", _user ? Json(str(*_user)) : Json()}, {"pass", _password ? Json(str(*_password)) : Json()}};
    const Json server{{"address", str(_address)},
                      {"level", 8},
                      {"method", "chacha20-poly1305"},
                      {"ota", false},
                      {"password", ""},
                      {"port", port()},
                      {"users", Json::array({std::move(user)})}};
    return buildProxyOutbound(XrayStreamSettingsBuilder(), QStringLiteral("socks"),
                              Json{{"servers", Json::array({server})}});
}
