/*
 * Sorts pasted text into share links and subscriptions, and passes calls to the VPN core on to the
 * process-wide VlessPlatform. Parsing is static and needs no facade object: parse picks between
 * parseFromURL and parseMany. The two calls that take a configuration run it through
 * _normalizeConfigString before the platform sees it. The only state a facade holds is its status
 * callback, and the relay made in initializeVless reaches it.
 */
#include "vardel_vless/vardel_vless.h"

#include "vardel_vless/url/hysteria2.h"
#include "vardel_vless/url/shadowsocks.h"
#include "vardel_vless/url/socks.h"
#include "vardel_vless/url/subscription.h"
#include "vardel_vless/url/xray_config.h"
#include "vardel_vless/url/xray_config_model.h"
#include "vardel_vless/url/xray_config_validator.h"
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

VardelVless::VardelVless(StatusCallback onStatus) : _onStatus(std::make_shared<StatusCallback>(std::move(onStatus))) {}

VardelVless::~VardelVless() = default;

std::unique_ptr<VardelVlessURL> VardelVless::parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (_isSingleShareLink(trimmed))
        return parseFromURL(trimmed);
    // The first entry is moved out of the temporary vector; the others are destroyed at the end of
    // the statement.
    return std::move(parseMany(trimmed).front());
}

bool VardelVless::_isSingleShareLink(const QString &text)
{
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')))
        return false;
    const qsizetype at = text.indexOf(QLatin1String("://"));
    // Covers both -1 (no separator) and 0 (nothing before it).
    if (at <= 0)
        return false;
    // Keep this list in step with parseFromURL: a scheme named only here would throw there instead
    // of being tried as a subscription. "https" is not listed, so such text goes to parseMany.
    static const QStringList schemes{QStringLiteral("vmess"), QStringLiteral("vless"), QStringLiteral("trojan"),
                                     QStringLiteral("ss"),    QStringLiteral("socks"), QStringLiteral("hysteria2"),
                                     QStringLiteral("hy2")};
    return schemes.contains(text.left(at).toLower());
}

QString VardelVless::_normalizeConfigString(const QString &text)
{
    return vless_json::compact(sanitizeXrayJson(XrayConfigValidator::instance().validateJsonString(text)));
}

QCoro::Task<> VardelVless::initializeVless()
{
    // The platform outlives this facade: it holds the callback only weakly.
    std::weak_ptr<StatusCallback> weak = _onStatus;
    StatusCallback relay = [weak](const VlessStatus &status) {
        // The locked pointer keeps the callback alive until the call returns, even if the callback
        // destroys its facade.
        if (const auto callback = weak.lock())
            (*callback)(status);
    };
    co_await VlessPlatform::instance().initializeVless(std::move(relay));
}

QCoro::Task<> VardelVless::startVless(QString config)
{
    // Runs before the platform call, so a refused configuration ends the task with the validator's
    // error and never reaches the core.
    const QString normalized = _normalizeConfigString(config);
    co_await VlessPlatform::instance().startVless(normalized);
}

QCoro::Task<> VardelVless::stopVless() { co_await VlessPlatform::instance().stopVless(); }

QCoro::Task<int> VardelVless::getServerDelay(QString config, QString url)
{
    const QString normalized = _normalizeConfigString(config);
    co_return co_await VlessPlatform::instance().getServerDelay(normalized, url);
}

QCoro::Task<int> VardelVless::getConnectedServerDelay(QString url)
{
    co_return co_await VlessPlatform::instance().getConnectedServerDelay(url);
}
