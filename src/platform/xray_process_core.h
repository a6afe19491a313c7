// The native core of this build: an Xray-compatible executable run as a child
// process ("<exe> run -config stdin:", the configuration never on disk). It
// answers the channel "vardel_vless" and sends status events on
// "vardel_vless/status". Without the executable every call answers
// "Xray core not found". There is no system tunnel here: the running core
// serves its local proxy inbounds.
#pragma once

#include "platform/native_tools.h"
#include "vardel_vless_platform_interface/src/native_channels.h"

#include <QString>
#include <chrono>
#include <memory>
#include <optional>

class QObject;
class QProcess;

class XrayProcessCore : public NativeCore, public std::enable_shared_from_this<XrayProcessCore> {
public:
    static constexpr std::chrono::milliseconds kStopGrace{3000};
    // How long a started instance may take to open its socks inbound.
    static constexpr std::chrono::milliseconds kInboundWait{20000};
    // Limits of a delay probe: the temporary instance's inbound, then the request.
    static constexpr std::chrono::milliseconds kProbeInboundWait{8000};
    static constexpr std::chrono::milliseconds kProbeRequestLimit{10000};

    // Without an executable path the core is looked for as locate() says, on first use.
    explicit XrayProcessCore(std::optional<QString> executable = std::nullopt);
    ~XrayProcessCore() override;

    // Windows: only xray.exe in the application folder. Elsewhere: xray in
    // the application folder, then on PATH. Empty when none is found.
    static QString locate(const NativeTools::Host &host, const NativeTools::Exists &exists);

    QCoro::Task<Json> handleMethodCall(QString channel, QString method, Json arguments) override;
    void onListen(const QString &channel, NativeEventSink sink) override;
    QCoro::Task<> onCancel(QString channel) override;

private:
    struct Instance;

    QString executable();
    QCoro::Task<> _start(QString config);
    QCoro::Task<> _stop();
    QCoro::Task<int> _serverDelay(QString config, QString url);
    QCoro::Task<int> _connectedDelay(QString url);
    QCoro::Task<> _watchStart(quint64 generation, QString host, int port);
    void _onExited(quint64 generation, int exitCode);
    void _send(const QString &state);

    std::optional<QString> _executable;
    std::optional<NativeEventSink> _sink;
    std::unique_ptr<Instance> _running;
    // Bumped for every start and stop: older watchers and exits fall silent.
    quint64 _generation = 0;
    // Goes first when the core goes: the waits of its watches end with it.
    std::unique_ptr<QObject> _lifetime;
};
