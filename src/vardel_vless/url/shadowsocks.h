// "ss://" share links: user-info form (plain or base64 "method:password") and
// the legacy form with everything base64-encoded in one body.
#pragma once

#include "vardel_vless/url/url.h"

class ShadowSocksURL : public UriLinkURL {
public:
    // Throws VlessArgumentError "url is invalid", or FormatError when a legacy
    // body holds a percent escape that does not decode.
    explicit ShadowSocksURL(const QString &url);

    Json outbound1() const override;
    QString address() const override { return _address; }
    int port() const override { return _port.value_or(443); }
    const QString &method() const { return _method; }
    const QString &password() const { return _password; }

private:
    void setMethodAndPassword(const QString &text);

    QString _address;
    std::optional<int> _port;
    QString _method = QStringLiteral("none");
    QString _password;
};
