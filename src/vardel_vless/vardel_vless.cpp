#include "vardel_vless/vardel_vless.h"

#include "vardel_vless/url/hysteria2.h"
#include "vardel_vless/url/shadowsocks.h"
#include "vardel_vless/url/socks.h"
#include "vardel_vless/url/subscription.h"
#include "vardel_vless/url/xray_config.h"
#include "vardel_vless/url/trojan.h"
#include "vardel_vless/url/vless.h"
#include "vardel_vless/url/vmess.h"
#include "vardel_vless/vless_errors.h"

std::unique_ptr<VardelVlessURL> VardelVless::parseFromURL(const QString &url)
{
    const qsizetype end = url.indexOf(QLatin1String("://"));
    const QString scheme = (end < 0 ? url : url.left(end)).toLower();
    if (scheme == QLatin1String("vless"))
        return std::make_unique<VlessURL>(url);
    if (scheme == QLatin1String("vmess"))
        return std::make_unique<VmessURL>(url);
    if (scheme == QLatin1String("trojan"))
        return std::make_unique<TrojanURL>(url);
    if (scheme == QLatin1String("ss"))
        return std::make_unique<ShadowSocksURL>(url);
    if (scheme == QLatin1String("socks"))
        return std::make_unique<SocksURL>(url);
    if (scheme == QLatin1String("hysteria2") || scheme == QLatin1String("hy2"))
        return std::make_unique<Hysteria2URL>(url);
    throw VlessArgumentError(QStringLiteral("url is invalid"));
}

std::vector<std::unique_ptr<VardelVlessURL>> VardelVless::parseMany(const QString &text)
{
    return VlessSubscriptionParser::parseMany(
        text, [](const QString &config) -> std::unique_ptr<VardelVlessURL> { return std::make_unique<XrayJsonConfig>(config); });
}
