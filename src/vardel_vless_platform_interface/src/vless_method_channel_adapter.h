// The native core over the method channel "vardel_vless" and the event channel
// "vardel_vless/status".
#pragma once

#include "vardel_vless_platform_interface/src/native_channels.h"
#include "vardel_vless_platform_interface/src/vless_platform.h"

#include <memory>
#include <optional>

class VlessMethodChannelAdapter : public VlessPlatform {
public:
    static constexpr const char *kMethodChannel = "vardel_vless";
    static constexpr const char *kEventChannel = "vardel_vless/status";

    QCoro::Task<> initializeVless(StatusCallback onStatus) override;
    QCoro::Task<> startVless(QString config) override;
    QCoro::Task<> stopVless() override;
    QCoro::Task<int> getServerDelay(QString config, QString url) override;
    QCoro::Task<int> getConnectedServerDelay(QString url) override;

private:
    QCoro::Task<int> _invokeDelay(QString method, Json arguments);
    // Drops a scalar event equal to the scalar before it; maps and lists pass.
    bool _isRepeat(const Json &event);

    MethodChannel _methodChannel{QString::fromLatin1(kMethodChannel)};
    EventChannel _eventChannel{QString::fromLatin1(kEventChannel)};
    std::unique_ptr<EventSubscription> _statusSubscription;
    std::optional<Json> _lastEvent;
};
