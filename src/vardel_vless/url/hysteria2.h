// "hysteria2://" and "hy2://" share links.
#pragma once

#include "vardel_vless/url/url.h"

class Hysteria2URL : public UriLinkURL {
public:
    // Throws VlessArgumentError "url is invalid".
    explicit Hysteria2URL(const QString &url);

    Json outbound1() const override;
};
