/*
 * Turns the platform's calls into method-channel messages with JSON arguments, and the core's
 * event stream into status callbacks. One adapter serves the whole process and holds at most one
 * status subscription. initializeVless replaces that subscription before it calls the core. Both
 * delay calls share _invokeDelay, which checks the answer's type and range. Core errors pass
 * through to the awaiting caller.
 */
#include "vardel_vless_platform_interface/src/vless_method_channel_adapter.h"

#include "vardel_vless/vless_errors.h"
#include "vardel_vless_platform_interface/src/method_channel_vless_platform.h"

#include <QDebug>
#include <limits>

VlessPlatform &VlessPlatform::instance()
{
    static MethodChannelVlessPlatform platform;
    return platform;
}

QCoro::Task<> VlessMethodChannelAdapter::initializeVless(StatusCallback onStatus)
{
    // Taken out of the member first, so an overlapping call finds null and does not cancel the
    // same subscription again. Waiting for the cancel lets the core finish with the old stream
    // before a new one begins.
    const std::unique_ptr<EventSubscription> previous = std::exchange(_statusSubscription, nullptr);
    if (previous)
        co_await previous->cancel();

    // Otherwise the new callback would miss its first status if that equals the last one the old
    // callback got.
    _lastEvent.reset();
    auto subscription = _eventChannel.listen(
        [this, onStatus](const Json &event) {
            // Tested before parsing, so a malformed scalar sent several times in a row is logged
            // once.
            if (_isRepeat(event))
                return;
            if (const auto status = VlessStatus::tryParse(event))
                onStatus(*status);
            else
                qDebug().noquote() << QStringLiteral("Ignoring malformed VLESS status payload: ")
                                          + vless_json::textForm(event);
        },
        [](const PlatformException &error) {
            qDebug().noquote() << QStringLiteral("VLESS status stream error: ") + QString::fromUtf8(error.what());
        });
    // An overlapping initialisation may have subscribed meanwhile: the newest
    // one stays, the other goes with its unique_ptr.
    _statusSubscription = std::move(subscription);

    Json arguments = Json::object();
    arguments["notificationIconResourceType"] = "mipmap";
    arguments["notificationIconResourceName"] = "ic_launcher";
    arguments["providerBundleIdentifier"] = "";
    arguments["groupIdentifier"] = "";
    // Called after subscribing, so statuses the core sends while it initialises already reach the
    // callback.
    co_await _methodChannel.invokeMethod(QString::fromLatin1("initializeVless"), std::move(arguments));
}

QCoro::Task<> VlessMethodChannelAdapter::startVless(QString config)
{
    Json arguments = Json::object();
    arguments["remark"] = "Velinor БС";
    arguments["config"] = vless_json::str(config);
    arguments["blocked_apps"] = nullptr;
    arguments["bypass_subnets"] = nullptr;
    arguments["proxy_only"] = false;
    arguments["notificationDisconnectButtonName"] = "ОТКЛЮЧИТЬ";
    co_await _methodChannel.invokeMethod(QString::fromLatin1("startVless"), std::move(arguments));
}

QCoro::Task<> VlessMethodChannelAdapter::stopVless()
{
    co_await _methodChannel.invokeMethod(QString::fromLatin1("stopVless"));
}

QCoro::Task<int> VlessMethodChannelAdapter::getServerDelay(QString config, QString url)
{
    Json arguments = Json::object();
    arguments["config"] = vless_json::str(config);
    arguments["url"] = vless_json::str(url);
    co_return co_await _invokeDelay(QString::fromLatin1("getServerDelay"), std::move(arguments));
}

QCoro::Task<int> VlessMethodChannelAdapter::getConnectedServerDelay(QString url)
{
    Json arguments = Json::object();
    arguments["url"] = vless_json::str(url);
    co_return co_await _invokeDelay(QString::fromLatin1("getConnectedServerDelay"), std::move(arguments));
}

QCoro::Task<int> VlessMethodChannelAdapter::_invokeDelay(QString method, Json arguments)
{
    const Json answer = co_await _methodChannel.invokeMethod(method, std::move(arguments));
    // Unsigned answers are compared as unsigned, since converting a huge one to qint64 first could
    // turn it negative and let it pass. For example, 3000000000 is above 2147483647 and is
    // refused, while -1 takes the signed branch and is returned. Null, text and fractional numbers
    // fail both branches.
    const bool fits = answer.is_number_unsigned()
        ? answer.get<quint64>() <= quint64(std::numeric_limits<int>::max())
        : answer.is_number_integer() && answer.get<qint64>() >= std::numeric_limits<int>::min()
            && answer.get<qint64>() <= std::numeric_limits<int>::max();
    if (!fits)
        throw VlessTypeError(QStringLiteral("The native delay answer is not an integer"));
    co_return int(answer.get<qint64>());
}

// Compares a scalar event with the one just before it and then remembers it. The sequence "a",
// "a", "b", "a" drops only the second. An object or array is never a repeat and clears the memory,
// so "a", {}, "a" delivers all three.
bool VlessMethodChannelAdapter::_isRepeat(const Json &event)
{
    const bool scalar = !event.is_object() && !event.is_array();
    // Must be worked out before _lastEvent is overwritten below, or every scalar would equal
    // itself.
    const bool repeat = scalar && _lastEvent && *_lastEvent == event;
    if (scalar)
        _lastEvent = event;
    else
        _lastEvent.reset();
    return repeat;
}
