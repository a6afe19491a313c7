// "vmess://" share links: base64 of a JSON object.
#pragma once

#include "vardel_vless/url/url.h"

class VmessURL : public VardelVlessURL {
public:
    // Throws VlessArgumentError "url is invalid" when the body is no base64,
    // UTF-8 or JSON object, VlessTypeError when a member is of the wrong kind.
    explicit VmessURL(const QString &url);

    Json outbound1() const override;
    QString address() const override { return _address; }
    int port() const override { return _port; }
    const Json &rawConfig() const { return _rawConfig; }

private:
    std::optional<QString> text(const char *key) const;

    Json _rawConfig;
    QString _address;
    int _port = 443;
    XrayTransportInputs _transport;
    std::optional<QString> _security;
    XrayTlsInputs _tls;
};
