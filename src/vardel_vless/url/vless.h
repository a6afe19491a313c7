// "vless://" share links.
#pragma once

#include "vardel_vless/url/url.h"

class VlessURL : public UriLinkURL {
public:
    // Throws VlessArgumentError "url is invalid".
    explicit VlessURL(const QString &url);

    Json outbound1() const override;
};
