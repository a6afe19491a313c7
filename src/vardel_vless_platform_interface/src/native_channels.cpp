/*
 * Routes method calls to the installed native core and spreads its events over the listeners of
 * each channel. A process-wide registry holds the core and one hub per channel name. The first
 * listener binds its hub to the core through onListen, and the last one to go unbinds it and leads
 * to onCancel. Sinks carry the hub's binding number, which is how events from an earlier binding
 * are told apart and dropped. Nothing here takes a lock.
 */
#include "vardel_vless_platform_interface/src/native_channels.h"

#include <QDebug>
#include <map>
#include <vector>

// The base class is built first, so the what() text is composed from code and message before the
// members move them away.
PlatformException::PlatformException(QString code, QString message, Json details)
    : std::runtime_error(QStringLiteral("PlatformException(%1, %2)").arg(code, message).toStdString()),
      _code(std::move(code)), _message(std::move(message)), _details(std::move(details))
{
}

struct EventChannelListener {
    EventChannel::OnEvent onEvent;
    EventChannel::OnError onError;
};

namespace {

// The listeners of one event channel and the core they are bound to.
struct ChannelHub {
    // Set only while there are listeners; null as well when listeners wait for a core to be
    // installed.
    std::shared_ptr<NativeCore> core;
    // Bumped at every unbinding: sinks of an earlier binding fall silent.
    quint64 binding = 0;
    std::vector<std::shared_ptr<EventChannelListener>> listeners;
};

struct NativeRegistry {
    std::shared_ptr<NativeCore> core;
    // A hub stays here after its last listener goes, so its binding count carries on and old sinks
    // cannot match a later binding.
    std::map<QString, std::shared_ptr<ChannelHub>> hubs;
};

// Never destroyed: subscriptions of process-wide objects end after other
// statics are gone, and still detach here.
NativeRegistry &nativeRegistry()
{
    static NativeRegistry *instance = new NativeRegistry;
    return *instance;
}

std::shared_ptr<ChannelHub> hubFor(const QString &channel)
{
    auto &slot = nativeRegistry().hubs[channel];
    if (!slot)
        slot = std::make_shared<ChannelHub>();
    return slot;
}

NativeEventSink sinkFor(const std::weak_ptr<ChannelHub> &weakHub, quint64 binding)
{
    // Checked at every event. A sink made at binding 0 stops delivering once the hub moves to 1,
    // even if the same core is bound again.
    auto live = [weakHub, binding]() -> std::shared_ptr<ChannelHub> {
        auto hub = weakHub.lock();
        return hub && hub->binding == binding && hub->core ? hub : nullptr;
    };
    NativeEventSink sink;
    sink.success = [live](const Json &event) {
        // Iterates over a copy, since a listener may subscribe or cancel while handling the event.
        // One removed midway still gets this event.
        if (const auto hub = live())
            for (const auto &listener : std::vector(hub->listeners))
                listener->onEvent(event);
    };
    sink.error = [live](const PlatformException &error) {
        if (const auto hub = live())
            for (const auto &listener : std::vector(hub->listeners))
                listener->onError(error);
    };
    return sink;
}

// Removes a listener; the core it leaves when it was the last one.
std::shared_ptr<NativeCore> detachListener(const QString &channel, const std::shared_ptr<EventChannelListener> &listener)
{
    const auto hub = hubFor(channel);
    std::erase(hub->listeners, listener);
    // Null tells the caller that there is nobody to notify: others still listen, or no core was
    // bound.
    if (!hub->listeners.empty() || !hub->core)
        return nullptr;
    ++hub->binding;
    return std::exchange(hub->core, nullptr);
}

// Takes its arguments by value because the coroutine may outlive the caller. Failures are logged
// here, as install and the subscription's destructor discard the task.
QCoro::Task<> tellCancelled(std::shared_ptr<NativeCore> core, QString channel)
{
    try {
        co_await core->onCancel(channel);
    } catch (const std::exception &error) {
        qWarning().noquote() << QStringLiteral("Cancelling %1 failed: %2").arg(channel, QString::fromUtf8(error.what()));
    }
}

} // namespace

void native_core::install(std::shared_ptr<NativeCore> core)
{
    auto &state = nativeRegistry();
    state.core = std::move(core);
    // Channels with listeners move to the new core.
    for (auto &[channel, hub] : state.hubs) {
        // Hubs without listeners are bound later by listen. Installing the same core again changes
        // nothing for hubs already on it.
        if (hub->listeners.empty() || hub->core == state.core)
            continue;
        // The number rises before the old core is told, so anything it still sends while
        // cancelling is dropped. With a null new core the listeners stay in the hub, and a later
        // install binds them.
        ++hub->binding;
        if (auto previous = std::exchange(hub->core, state.core))
            tellCancelled(std::move(previous), channel);
        if (hub->core)
            hub->core->onListen(channel, sinkFor(hub, hub->binding));
    }
}

std::shared_ptr<NativeCore> native_core::installed() { return nativeRegistry().core; }

QCoro::Task<Json> MethodChannel::invokeMethod(QString method, Json arguments) const
{
    const auto core = native_core::installed();
    if (!core)
        throw MissingPluginException(
            QStringLiteral("No implementation found for method %1 on channel %2").arg(method, _name));
    // The local pointer keeps the core alive until its answer arrives, even if another core is
    // installed meanwhile.
    co_return co_await core->handleMethodCall(_name, method, std::move(arguments));
}

EventSubscription::EventSubscription(QString channel, std::shared_ptr<EventChannelListener> listener)
    : _channel(std::move(channel)), _listener(std::move(listener))
{
}

EventSubscription::~EventSubscription()
{
    // Already empty after cancel(), so the core is not told twice.
    if (!_listener)
        return;
    if (auto core = detachListener(_channel, std::exchange(_listener, nullptr)))
        tellCancelled(std::move(core), _channel);
}

QCoro::Task<> EventSubscription::cancel()
{
    if (!_listener)
        co_return;
    auto core = detachListener(_channel, std::exchange(_listener, nullptr));
    // No member is used after this point, so the subscription may be destroyed while the core is
    // still answering.
    if (core)
        co_await tellCancelled(std::move(core), _channel);
}

std::unique_ptr<EventSubscription> EventChannel::listen(OnEvent onEvent, OnError onError) const
{
    auto listener = std::make_shared<EventChannelListener>(EventChannelListener{std::move(onEvent), std::move(onError)});
    const auto hub = hubFor(_name);
    // The listener and the hub's core are both in place before onListen, so events the core sends
    // from inside that call are delivered.
    hub->listeners.push_back(listener);
    if (!hub->core) {
        if (const auto core = native_core::installed()) {
            hub->core = core;
            core->onListen(_name, sinkFor(hub, hub->binding));
        }
    }
    return std::make_unique<EventSubscription>(_name, std::move(listener));
}
