// The native VPN core as the proxy-link library sees it.
#pragma once

#include "vardel_vless_platform_interface/src/vless_status.h"

#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

class VlessPlatform {
public:
    using StatusCallback = std::function<void(const VlessStatus &status)>;

    virtual ~VlessPlatform() = default;

    // Subscribes `onStatus` to the core's status events (replacing an earlier
    // subscription), then initialises the core. Events may come before the
    // call completes.
    virtual QCoro::Task<> initializeVless(StatusCallback onStatus) = 0;
    // Completes once the core has taken the configuration; the tunnel's
    // outcome comes as status events.
    virtual QCoro::Task<> startVless(QString config) = 0;
    virtual QCoro::Task<> stopVless() = 0;
    // Milliseconds of one request to `url` through a temporary instance of
    // `config`; below 1 means failure. VlessTypeError for a non-integer answer.
    virtual QCoro::Task<int> getServerDelay(QString config, QString url) = 0;
    // The same through the running tunnel.
    virtual QCoro::Task<int> getConnectedServerDelay(QString url) = 0;

    // The process's platform, made on first use.
    static VlessPlatform &instance();
};
