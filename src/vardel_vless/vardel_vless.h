// The proxy-link library's entry point: link and subscription parsing, and
// the native VPN core behind the process's VlessPlatform.
#pragma once

#include "vardel_vless/url/url.h"
#include "vardel_vless_platform_interface/src/vless_platform.h"

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

class VardelVless {
public:
    using StatusCallback = VlessPlatform::StatusCallback;

    // The callback gets the core's status events once initializeVless has
    // subscribed; it falls silent when this facade goes.
    explicit VardelVless(StatusCallback onStatus);
    ~VardelVless();
    VardelVless(const VardelVless &) = delete;
    VardelVless &operator=(const VardelVless &) = delete;

    // The trimmed text as one share link, else the first entry of a subscription.
    static std::unique_ptr<VardelVlessURL> parse(const QString &text);
    // One share link, by its scheme (any letter case); VlessArgumentError
    // "url is invalid" for any other scheme and from the link class.
    static std::unique_ptr<VardelVlessURL> parseFromURL(const QString &url);
    // Every entry of a subscription body; whole Xray documents become XrayJsonConfig.
    // VlessArgumentError as the subscription parser gives it.
    static std::vector<std::unique_ptr<VardelVlessURL>> parseMany(const QString &text);

    // The core's calls. A configuration is validated, sanitised and made
    // compact before it is sent (the validator's error, nothing sent); the
    // core's errors pass unchanged.
    QCoro::Task<> initializeVless();
    QCoro::Task<> startVless(QString config);
    QCoro::Task<> stopVless();
    QCoro::Task<int> getServerDelay(QString config, QString url);
    QCoro::Task<int> getConnectedServerDelay(QString url);

    static QString _normalizeConfigString(const QString &text);
    // One line whose scheme (any letter case) is a share-link scheme.
    static bool _isSingleShareLink(const QString &text);

private:
    std::shared_ptr<StatusCallback> _onStatus;
};
