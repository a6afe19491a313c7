// "trojan://" share links.
#pragma once

#include "vardel_vless/url/url.h"

class TrojanURL : public UriLinkURL {
public:
    // Throws VlessArgumentError "url is invalid".
    explicit TrojanURL(const QString &url);

    Json outbound1() const override;
    const QString &flow() const { return _flow; }

private:
    QString _flow;
};
