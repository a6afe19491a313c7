// "socks://" share links: user-info form and the legacy base64 body.
#pragma once

#include "vardel_vless/url/url.h"

class SocksURL : public UriLinkURL {
public:
    // Throws VlessArgumentError "url is invalid", or FormatError when a legacy
    // body holds a percent escape that does not decode.
    explicit SocksURL(const QString &url);

    Json outbound1() const override;
    QString address() const override { return _address; }
    int port() const override { return _port.value_or(443); }
    const std::optional<QString> &user() const { return _user; }
    const std::optional<QString> &password() const { return _password; }

private:
    void setUserAndPassword(const QString &text);

    QString _address;
    std::optional<int> _port;
    std::optional<QString> _user;
    std::optional<QString> _password;
};
