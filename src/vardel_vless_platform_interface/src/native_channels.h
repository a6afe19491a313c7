// Named method and event channels to the native VPN core. One core is
// installed per process; calls and events carry ordered JSON values.
#pragma once

#include "vardel_vless/vless_json.h"

#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

// The core's own error answer: a code, a message and optional details.
class PlatformException : public std::runtime_error {
public:
    PlatformException(QString code, QString message, Json details = nullptr);
    const QString &code() const { return _code; }
    const QString &message() const { return _message; }
    const Json &details() const { return _details; }

private:
    QString _code;
    QString _message;
    Json _details;
};

// No core answers on the channel.
class MissingPluginException : public std::runtime_error {
public:
    explicit MissingPluginException(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Where the core sends the events of an event channel while someone listens.
struct NativeEventSink {
    std::function<void(const Json &event)> success;
    std::function<void(const PlatformException &error)> error;
};

// The native core behind the channels.
class NativeCore {
public:
    virtual ~NativeCore() = default;
    // Answers one call of a method channel; throws PlatformException for an
    // error answer and MissingPluginException for a method it does not know.
    virtual QCoro::Task<Json> handleMethodCall(QString channel, QString method, Json arguments) = 0;
    // The first listener of an event channel came: send its events to `sink`
    // until onCancel. The sink may be kept and called at any later time.
    virtual void onListen(const QString &channel, NativeEventSink sink) = 0;
    // The last listener went.
    virtual QCoro::Task<> onCancel(QString channel) = 0;
};

namespace native_core {
// Installs the process's core (nullptr: none); channels that have listeners
// move from the previous core to this one.
void install(std::shared_ptr<NativeCore> core);
std::shared_ptr<NativeCore> installed();
} // namespace native_core

class MethodChannel {
public:
    explicit MethodChannel(QString name) : _name(std::move(name)) {}
    const QString &name() const { return _name; }

    // The core's answer. MissingPluginException when no core is installed;
    // the core's errors pass unchanged.
    QCoro::Task<Json> invokeMethod(QString method, Json arguments = nullptr) const;

private:
    QString _name;
};

struct EventChannelListener;

// One listener of a broadcast event channel. Going away without cancel()
// detaches it as well.
class EventSubscription {
public:
    EventSubscription(QString channel, std::shared_ptr<EventChannelListener> listener);
    ~EventSubscription();
    EventSubscription(const EventSubscription &) = delete;
    EventSubscription &operator=(const EventSubscription &) = delete;

    // Detaches the listener; when it was the last one, completes once the
    // core has been told.
    QCoro::Task<> cancel();

private:
    QString _channel;
    std::shared_ptr<EventChannelListener> _listener;
};

class EventChannel {
public:
    using OnEvent = std::function<void(const Json &event)>;
    using OnError = std::function<void(const PlatformException &error)>;

    explicit EventChannel(QString name) : _name(std::move(name)) {}
    const QString &name() const { return _name; }

    // Listens to the channel's broadcast stream: the core is asked for events
    // when the first listener comes and told when the last one goes.
    std::unique_ptr<EventSubscription> listen(OnEvent onEvent, OnError onError) const;

private:
    QString _name;
};
