// A whole Xray configuration given as text instead of a share link.
#pragma once

#include "vardel_vless/url/url.h"

class XrayJsonConfig : public VardelVlessURL {
public:
    // Throws VlessArgumentError "JSON config is invalid" or the validator's message.
    explicit XrayJsonConfig(const QString &text);

    // The first outbound; the document names no single server, so address is
    // "" and port 0.
    Json outbound1() const override;
    QString address() const override { return QString(); }
    int port() const override { return 0; }
    Json fullConfiguration() const override { return _rawConfig; }
    const Json &rawConfig() const { return _rawConfig; }

private:
    Json _rawConfig;
};
