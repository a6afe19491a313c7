// The proxy-link library's entry point.
#pragma once

#include "vardel_vless/url/url.h"

#include <QString>
#include <memory>
#include <vector>

class VardelVless {
public:
    // One share link, by its scheme (any letter case); VlessArgumentError
    // "url is invalid" for any other scheme and from the link class.
    static std::unique_ptr<VardelVlessURL> parseFromURL(const QString &url);
    // Every entry of a subscription body; whole Xray documents become XrayJsonConfig.
    // VlessArgumentError as the subscription parser gives it.
    static std::vector<std::unique_ptr<VardelVlessURL>> parseMany(const QString &text);
};
