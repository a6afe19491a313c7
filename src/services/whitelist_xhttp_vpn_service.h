// The white-list ("БС") transport: the account's XHTTP profile fetched,
// chosen, cached and run on the native VPN core; delay probes through the core.
#pragma once

#include "core/json.h"
#include "services/whitelist_transport.h"
#include "vardel_vless_platform_interface/src/vless_status.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

class VardelVless;

// A failure of the profile, its ports or a stop, with a user-facing message.
class WhitelistXhttpProfileException : public std::runtime_error {
public:
    explicit WhitelistXhttpProfileException(const QString &message)
        : std::runtime_error(message.toStdString()), _message(message) {}
    const QString &message() const { return _message; }

private:
    QString _message;
};

class WhitelistXhttpVpnService : public WhitelistTransport {
    Q_OBJECT
public:
    using EngineFactory = std::function<std::unique_ptr<VardelVless>(std::function<void(const VlessStatus &)>)>;

    static constexpr std::chrono::milliseconds kProfileFetchTimeout{8000};
    static constexpr std::chrono::milliseconds kConnectTimeout{24000};
    static constexpr std::chrono::milliseconds kStopTimeout{8000};
    static constexpr std::chrono::milliseconds kNativeProbeTimeout{12000};
    static constexpr std::chrono::milliseconds kRouteReadyPause{750};
    static constexpr int kRouteReadyAttempts = 3;
    static constexpr qint64 kMaxProfileBytes = 4 * 1024 * 1024;
    static constexpr const char *kCacheKeyPrefix = "whitelist_xhttp_profile_v1_";

    // Without a factory the service makes a VardelVless facade.
    explicit WhitelistXhttpVpnService(EngineFactory engineFactory = {});
    ~WhitelistXhttpVpnService() override;

    // Makes the facade and initialises the core, once.
    QCoro::Task<> init() override;
    // The core considers itself to run this service's connection.
    bool nativeActive() const override { return _nativeActive; }
    // A start or a stop waits for the core.
    bool busy() const { return _connectCompleter || _stopCompleter; }

    // Downloads and caches the profile; false for a blank link or any failure.
    QCoro::Task<bool> prewarm(QString profileLink, QString profileSelector);
    // The cached configuration (refreshed behind), else a download.
    QCoro::Task<QString> loadConfig(QString profileLink, QString profileSelector);
    // The chosen entry of a profile body, without its name keys, as JSON text.
    // WhitelistXhttpProfileException, or FormatError for a body that is no JSON.
    static QString extractConfig(const QString &body, const QString &profileSelector = QString());

    // True once the core reports connected within 24 s, false otherwise (also
    // when the start call itself is not answered within 24 s).
    // Throws for a blank link, profile, port and native errors.
    QCoro::Task<bool> connect(QString profileLink, QString profileSelector) override;
    // Stops the core and waits up to 8 s for its answer and as long again for
    // its confirmation (WhitelistXhttpProfileException otherwise). Nothing
    // before init.
    static const QString kStopUnconfirmed;
    QCoro::Task<> stop() override;

    // --- Delay probes ----------------------------------------------------------

    // The delay of the profile's configuration; throws for profile problems.
    QCoro::Task<int> measureDelay(QString profileLink, QString profileSelector) override;
    // Queued one at a time; -1 when no probe succeeds.
    QCoro::Task<int> measureConfigDelay(QString config, bool allowFallback = true,
                                        std::optional<QString> probeGroupId = std::nullopt);
    QCoro::Task<int> measureShareLinkDelay(QString link, bool allowFallback,
                                          std::optional<QString> probeGroupId) override;
    // Through the running connection; -1 while not active.
    QCoro::Task<int> measureConnectedDelay() override;
    // Up to three connected probes 750 ms apart: the first positive delay, else -1.
    QCoro::Task<int> waitUntilRouteReady() override;
    // "<UTC microseconds>-<sequence>"; every call takes a new sequence number.
    static QString newProbeGroupId();

    // --- Steps ------------------------------------------------------------------

    static QString _cacheKey(const QString &profileLink, const QString &profileSelector);
    static bool _hasXhttpOutbound(const Json &config);
    static int _windowsLocalProxyInboundCount(const Json &config);
    // Moves the local socks and http inbounds onto fresh loopback ports.
    static QString _prepareWindowsSocksConfig(const QString &config);
    // The same with the given ports.
    static QString _rewriteLocalProxyPorts(const QString &config, const QList<int> &ports);
    // Address and port of the first usable VLESS/XHTTP outbound.
    static std::optional<std::pair<QString, int>> _xhttpEndpoint(const Json &config);

    static QCoro::Task<QString> _fetchAndCache(QString profileLink, QString profileSelector);
    static QCoro::Task<std::optional<QString>> _readCached(QString profileLink, QString profileSelector);

    // statusChanged (WhitelistTransport): every status event of the core,
    // before the service acts on it.

private:
    struct Completer;

    void _onStatusChanged(const VlessStatus &status);
    void _completeConnect(bool connected);
    void _completeStop();
    void _markDown();
    QCoro::Task<> _waitForStopped(std::shared_ptr<Completer> completer);
    static QCoro::Task<std::optional<bool>> _waitFor(std::shared_ptr<Completer> completer,
                                                     std::optional<std::chrono::milliseconds> limit);

    QCoro::Task<int> _measureConfigDelayOnce(QString config, QString url, std::optional<QString> probeGroupId);
    QCoro::Task<int> _measureConnectedDelayOnce(QString url);
    // The core's answer within 12 s; past that the circuit opens until it comes.
    QCoro::Task<int> _awaitNativeProbe(QCoro::Task<int> call);
    static QCoro::Task<int> _releaseWhenAnswered(QCoro::Task<int> call, std::shared_ptr<bool> abandoned,
                                                 QPointer<WhitelistXhttpVpnService> service);

    EngineFactory _engineFactory;
    std::unique_ptr<VardelVless> _engine;
    bool _initialized = false;
    bool _nativeActive = false;
    std::shared_ptr<Completer> _connectCompleter;
    std::shared_ptr<Completer> _stopCompleter;
    // Starts and stops asked so far: a start that sees a newer one does not
    // start the core.
    quint64 _startsAndStops = 0;
    std::shared_ptr<Completer> _nativeProbeChain;
    int _pendingNativeProbes = 0;
    static inline quint64 _probeSequence = 0;
};
