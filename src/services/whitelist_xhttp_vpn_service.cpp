/*
 * Downloads a connection profile over HTTPS, picks an entry with a VLESS outbound on the xhttp
 * network, caches it in the secure store, and runs or probes it on a native core. connect and stop
 * send the engine a command, then wait on a Completer that status events settle through
 * _onStatusChanged. A counter raised by starts and stops tells a connect that it was superseded.
 * Configuration probes queue on a chain of Completers, and one that outlives its deadline holds
 * off further probes until it answers. The engine exists only after init, which the coroutines
 * that need it await first; stop returns early without it.
 */
#include "services/whitelist_xhttp_vpn_service.h"

#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/format_error.h"
#include "platform/auth_secret_store.h"
#include "services/diagnostic_log_service.h"
#include "services/fallback_route_client.h"
#include "services/http_client.h"
#include "services/vpn_deployment.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>
#include <coroutine>
#include <typeinfo>
#include <vector>
#if defined(__GNUG__)
#include <cxxabi.h>
#endif

using vless_json::qstr;
using vless_json::str;

// A one-shot verdict that status events give and connect, stop and the probe
// chain wait for.
struct WhitelistXhttpVpnService::Completer {
    // Set by the first complete(); until then value carries no verdict.
    bool done = false;
    bool value = false;
    // Suspended coroutines to resume on the verdict. _waitFor takes its handle out again on a
    // timeout, so a handle here is still waiting.
    std::vector<std::coroutine_handle<>> waiters;

    // The first verdict wins and later ones are ignored, so several status events, or an event and
    // an error path, may settle the same wait.
    void complete(bool result)
    {
        if (done)
            return;
        // The verdict is stored before anyone is resumed, because a waiter runs on at once inside
        // this call and reads it. The list is moved out first, so the loop no longer touches the
        // Completer even if a waiter drops the last reference to it.
        done = true;
        value = result;
        for (auto waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
};

namespace {

// The download failed before any reply: the kind only, never the address.
class WhitelistProfileDownloadError : public std::runtime_error {
public:
    explicit WhitelistProfileDownloadError(const QString &kind)
        : std::runtime_error(("White-list profile download failed: " + kind).toStdString()) {}
};

// A type of its own, so that the probe methods can tell an expired wait from an error raised by
// the engine. Both callers of _awaitNativeProbe turn it into -1.
class NativeProbeDeadlineError : public std::runtime_error {
public:
    NativeProbeDeadlineError() : std::runtime_error("Native route probe exceeded its deadline") {}
};

// Makes the protocol, network and name comparisons independent of letter case, also for values
// that are not strings.
QString lowerText(const Json &value) { return vless_json::textForm(value).toLower(); }

QString profileSavedAtKey(const QString &key) { return key + QStringLiteral("_saved_at"); }

// The name of a failure's runtime type.
QString runtimeTypeName(const std::exception_ptr &error)
{
    // An exception_ptr can only be inspected by rethrowing it. typeid on the caught reference then
    // gives the dynamic type, not std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        const char *raw = typeid(e).name();
#if defined(__GNUG__)
        int status = 0;
        // __cxa_demangle allocates the name with malloc, hence the std::free deleter. When it
        // fails, the raw name below is used.
        std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
        if (status == 0 && name)
            return QString::fromUtf8(name.get());
#endif
        return QString::fromUtf8(raw);
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

// Probe events carry this label instead of the URL, so an address other than the two configured
// ones is logged just as "custom".
QString probeTarget(const QString &url)
{
    const VpnDeployment &deployment = VpnDeployment::current();
    if (url == deployment.delayTestUrl)
        return QStringLiteral("gstatic_generate_204");
    if (url == deployment.fallbackDelayTestUrl)
        return QStringLiteral("cloudflare_generate_204");
    return QStringLiteral("custom");
}

// Takes its arguments by value because it runs detached and outlives the loadConfig call that
// started it. A failure leaves the cached entry as it was.
QCoro::Task<> refreshProfileQuietly(QString profileLink, QString profileSelector)
{
    try {
        co_await WhitelistXhttpVpnService::_fetchAndCache(profileLink, profileSelector);
    } catch (...) {
        // The cached copy has been handed out already.
    }
}

// Removes the configuration and its time stamp together. The store is held by value so that it
// lives across both awaits; if the first removal fails, the second is not tried.
QCoro::Task<> forgetCached(std::shared_ptr<AuthSecretStore> store, QString key)
{
    try {
        co_await store->remove(key);
        co_await store->remove(profileSavedAtKey(key));
    } catch (const SecureStoreError &) {
    }
}

} // namespace

WhitelistXhttpVpnService::WhitelistXhttpVpnService(EngineFactory engineFactory)
    : _engineFactory(std::move(engineFactory)), _nativeProbeChain(std::make_shared<Completer>())
{
    // An empty factory means the real engine; a given one replaces it, with the same status
    // callback.
    if (!_engineFactory)
        _engineFactory = [](std::function<void(const VlessStatus &)> onStatus) {
            return std::make_unique<VardelVless>(std::move(onStatus));
        };
    // The chain starts with a finished link, so the first probe has nothing to wait for. Left
    // open, it would block every configuration probe.
    _nativeProbeChain->complete(true);
}

WhitelistXhttpVpnService::~WhitelistXhttpVpnService() = default;

QCoro::Task<> WhitelistXhttpVpnService::init()
{
    if (_initialized)
        co_return;
    // The engine is kept even when initializeVless throws. _initialized is set only after success,
    // so the next call tries again on the same engine.
    if (!_engine) {
        // The pointer turns null when the service is destroyed, so a status that arrives later is
        // dropped.
        QPointer<WhitelistXhttpVpnService> self(this);
        _engine = _engineFactory([self](const VlessStatus &status) {
            if (self)
                self->_onStatusChanged(status);
        });
    }
    co_await _engine->initializeVless();
    _initialized = true;
}

// --- Profile -----------------------------------------------------------------

QString WhitelistXhttpVpnService::_cacheKey(const QString &profileLink, const QString &profileSelector)
{
    // The selector is trimmed and lower-cased just as extractConfig does, so " BS " and "bs" share
    // an entry, while the link keeps its case. The line feed separates the parts: without it "x"
    // with "yz" and "xy" with "z" would give the same material. Hashing keeps the link itself out
    // of the key.
    const QByteArray material = (profileLink.trimmed() + QLatin1Char('\n') + profileSelector.trimmed().toLower()).toUtf8();
    return QString::fromLatin1(kCacheKeyPrefix)
        + QString::fromLatin1(QCryptographicHash::hash(material, QCryptographicHash::Sha256).toHex());
}

bool WhitelistXhttpVpnService::_hasXhttpOutbound(const Json &config)
{
    if (!config.is_object() || !config.contains("outbounds") || !config["outbounds"].is_array())
        return false;
    // Protocol and network must match on the same outbound. A malformed outbound is skipped and
    // does not fail the configuration.
    for (const Json &outbound : config["outbounds"]) {
        if (!outbound.is_object() || !outbound.contains("protocol") || lowerText(outbound["protocol"]) != QLatin1String("vless"))
            continue;
        const auto stream = outbound.find("streamSettings");
        if (stream == outbound.end() || !stream->is_object() || !stream->contains("network"))
            continue;
        if (lowerText((*stream)["network"]) == QLatin1String("xhttp"))
            return true;
    }
    return false;
}

// Accepts one configuration object or an array of them and returns the first that has an xhttp
// outbound and matches the selector. An empty selector matches any name.
QString WhitelistXhttpVpnService::extractConfig(const QString &body, const QString &profileSelector)
{
    const std::optional<Json> decoded = vless_json::decode(body.trimmed().toUtf8());
    if (!decoded)
        throw FormatError(QStringLiteral("The white-list profile is not valid JSON"));
    // Pointers into decoded, so it must stay alive and unchanged while they are used.
    std::vector<const Json *> candidates;
    if (decoded->is_array()) {
        for (const Json &item : *decoded)
            if (item.is_object())
                candidates.push_back(&item);
    } else if (decoded->is_object()) {
        candidates.push_back(&*decoded);
    }

    const QString selector = profileSelector.trimmed().toLower();
    for (const Json *candidate : candidates) {
        if (!_hasXhttpOutbound(*candidate))
            continue;
        if (!selector.isEmpty()) {
            QString name;
            // The first key that is present and not null decides the name, and the rest are not
            // consulted: with remarks "A" and ps "bs", the selector "bs" does not match. The match
            // is by substring, so "bs" finds "Node BS-1"; an entry without a name matches no
            // selector.
            for (const char *key : {"remarks", "remark", "ps"}) {
                const auto it = candidate->find(key);
                if (it != candidate->end() && !it->is_null()) {
                    name = lowerText(*it);
                    break;
                }
            }
            if (!name.contains(selector))
                continue;
        }
        // Works on a copy, as the decoded document is const. The name keys go, so the stored text
        // can no longer be matched by name; _readCached therefore extracts it without a selector.
        Json chosen = *candidate;
        for (const char *key : {"remarks", "remark", "ps"})
            chosen.erase(key);
        return vless_json::compact(chosen);
    }
    throw WhitelistXhttpProfileException(selector.isEmpty() ? QStringLiteral("В профиле нет совместимого XHTTP-входа.")
                                                            : QStringLiteral("В профиле нет выбранного БС-входа."));
}

// Downloads, extracts and only then writes the cache, so a failed download or an unusable profile
// leaves the earlier entry in place.
QCoro::Task<QString> WhitelistXhttpVpnService::_fetchAndCache(QString profileLink, QString profileSelector)
{
    const QUrl url(profileLink.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty())
        throw WhitelistXhttpProfileException(QStringLiteral("Ссылка профиля БС повреждена."));

    HttpClientSettings settings;
    settings.connectTimeout = kProfileFetchTimeout;
    settings.receiveTimeout = kProfileFetchTimeout;
    const std::unique_ptr<HttpClient> client = createDirectHttpClient(settings);
    HttpRequestOptions options;
    options.path = url.toString(QUrl::FullyEncoded);
    options.totalTimeout = kProfileFetchTimeout;
    options.maxBodyBytes = kMaxProfileBytes;
    // extractConfig decodes the JSON itself and needs the body as it came.
    options.decodeBody = false;

    // The link carries the account's token: no failure text may quote it.
    HttpResponse response;
    try {
        response = co_await client->request(options);
    } catch (const HttpClientError &error) {
        if (error.error() && error.error()->type == QLatin1String("BodyTooLarge"))
            throw WhitelistXhttpProfileException(QStringLiteral("Профиль БС слишком большой."));
        // A reply with an error status arrives as an exception but still holds a response. It is
        // taken over here so that, for example, a 404 reaches the status check below and is
        // reported as HTTP 404. Without a response only the failure kind is passed on.
        if (error.kind() != HttpErrorKind::badResponse || !error.response())
            throw WhitelistProfileDownloadError(error.kindName());
        response = *error.response();
    }
    // Only 200 counts; other success codes such as 204 are refused as well.
    if (response.statusCode != 200)
        throw WhitelistXhttpProfileException(
            QStringLiteral("Профиль БС временно недоступен: HTTP %1.").arg(response.statusCode));

    const QString config = extractConfig(QString::fromUtf8(response.body), profileSelector);
    const QString key = _cacheKey(profileLink, profileSelector);
    // A store that fails costs the cache, never the download.
    try {
        const auto store = SecureStore::shared();
        // The configuration goes first, so a failure on the time stamp still leaves a usable
        // entry.
        co_await store->write(key, config);
        co_await store->write(profileSavedAtKey(key), Clock::isoUtc(Clock::nowMicros()));
    } catch (const SecureStoreError &) {
    }
    co_return config;
}

// Gives nothing when the store fails or the entry is absent, empty or no longer usable. In the
// last case the entry is also removed, so that the next load downloads afresh.
QCoro::Task<std::optional<QString>> WhitelistXhttpVpnService::_readCached(QString profileLink, QString profileSelector)
{
    const QString key = _cacheKey(profileLink, profileSelector);
    const auto store = SecureStore::shared();
    std::optional<QString> cached;
    try {
        cached = co_await store->read(key);
    } catch (const SecureStoreError &) {
        co_return std::nullopt;
    }
    if (!cached || cached->isEmpty())
        co_return std::nullopt;
    std::optional<QString> config;
    try {
        config = extractConfig(*cached);
    } catch (...) {
    }
    // The removal waits until after the handler because C++ does not allow co_await inside a catch
    // block.
    if (!config)
        co_await forgetCached(store, key);
    co_return config;
}

// A cached copy is returned at once and refreshed in the background, so a changed profile takes
// effect on a later load, not this one. Without a cached copy the download is awaited and its
// errors reach the caller.
QCoro::Task<QString> WhitelistXhttpVpnService::loadConfig(QString profileLink, QString profileSelector)
{
    const std::optional<QString> cached = co_await _readCached(profileLink, profileSelector);
    if (cached) {
        detachLogged(refreshProfileQuietly(profileLink, profileSelector), "whitelist_xhttp.profile_refresh");
        co_return *cached;
    }
    co_return co_await _fetchAndCache(profileLink, profileSelector);
}

// True means that the profile was downloaded and a matching entry found. It does not promise a
// cached copy, since _fetchAndCache ignores store failures.
QCoro::Task<bool> WhitelistXhttpVpnService::prewarm(QString profileLink, QString profileSelector)
{
    if (profileLink.trimmed().isEmpty())
        co_return false;
    try {
        co_await _fetchAndCache(profileLink, profileSelector);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

// --- Local proxy ports -------------------------------------------------------

int WhitelistXhttpVpnService::_windowsLocalProxyInboundCount(const Json &config)
{
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array())
        return 0;
    // Has to use the same test as _rewriteLocalProxyPorts, which demands exactly one port for each
    // counted inbound. One socks, one http and one inbound of another protocol give 2.
    int count = 0;
    for (const Json &inbound : config["inbounds"]) {
        if (!inbound.is_object() || !inbound.contains("protocol"))
            continue;
        const QString protocol = lowerText(inbound["protocol"]);
        if (protocol == QLatin1String("socks") || protocol == QLatin1String("http"))
            ++count;
    }
    return count;
}

// Hands out the ports in inbound order: with [http, socks] and {50001, 50002}, http gets 50001 and
// socks 50002. Other inbounds stay untouched. Too few or too many ports are an error, as is a
// configuration without a SOCKS inbound.
QString WhitelistXhttpVpnService::_rewriteLocalProxyPorts(const QString &config, const QList<int> &ports)
{
    for (const int port : ports)
        if (port < 1 || port > 65535)
            throw VlessArgumentError(QStringLiteral("must contain valid TCP ports"), QStringLiteral("ports"));
    std::optional<Json> document = vless_json::decode(config.toUtf8());
    if (!document || !document->is_object())
        throw WhitelistXhttpProfileException(QStringLiteral("Windows route probe requires an Xray configuration object."));

    bool socksMoved = false;
    qsizetype used = 0;
    if (document->contains("inbounds") && (*document)["inbounds"].is_array()) {
        for (Json &inbound : (*document)["inbounds"]) {
            if (!inbound.is_object() || !inbound.contains("protocol"))
                continue;
            const QString protocol = lowerText(inbound["protocol"]);
            if (protocol != QLatin1String("socks") && protocol != QLatin1String("http"))
                continue;
            if (used >= ports.size())
                throw VlessArgumentError(QStringLiteral("does not cover every local proxy inbound"), QStringLiteral("ports"));
            // Whatever address the profile named, the proxy listens on loopback only and is not
            // offered on other network interfaces.
            inbound["listen"] = "127.0.0.1";
            inbound["port"] = ports[used++];
            socksMoved = socksMoved || protocol == QLatin1String("socks");
        }
    }
    // Checked before the port count, so a configuration with no local proxies and no ports fails
    // for the missing SOCKS inbound.
    if (!socksMoved)
        throw WhitelistXhttpProfileException(QStringLiteral("Windows route probe requires a local SOCKS inbound."));
    if (used != ports.size())
        throw VlessArgumentError(QStringLiteral("contains unused local proxy ports"), QStringLiteral("ports"));
    return vless_json::compact(*document);
}

QString WhitelistXhttpVpnService::_prepareWindowsSocksConfig(const QString &config)
{
    const std::optional<Json> document = vless_json::decode(config.toUtf8());
    // Text that does not decode counts as zero inbounds; _rewriteLocalProxyPorts then rejects it
    // with its own error.
    const int count = document ? _windowsLocalProxyInboundCount(*document) : 0;
    // Each port was free a moment before the core gets it; the listeners close
    // when this returns, on success and failure alike.
    std::vector<std::unique_ptr<QTcpServer>> reserved;
    QList<int> ports;
    for (int i = 0; i < count; ++i) {
        // The listeners stay open through the loop so that the system cannot hand out the same
        // port twice. If listen fails, serverPort is 0, which _rewriteLocalProxyPorts refuses as
        // out of range.
        auto server = std::make_unique<QTcpServer>();
        server->listen(QHostAddress::LocalHost, 0);
        ports << int(server->serverPort());
        reserved.push_back(std::move(server));
    }
    return _rewriteLocalProxyPorts(config, ports);
}

// --- Connection ----------------------------------------------------------------

QCoro::Task<std::optional<bool>> WhitelistXhttpVpnService::_waitFor(std::shared_ptr<Completer> completer,
                                                                    std::optional<std::chrono::milliseconds> limit)
{
    // A settled Completer answers without suspending. Otherwise the result is empty only when the
    // limit ran out, and without a limit the wait lasts until complete(). The Completer is held by
    // value, so it survives its field being reset meanwhile.
    if (completer->done)
        co_return completer->value;

    struct Awaiter {
        Completer &completer;
        std::coroutine_handle<> &slot;
        bool await_ready() const noexcept { return completer.done; }
        void await_suspend(std::coroutine_handle<> waiter)
        {
            // Publishes the handle to the timeout handler, which needs it to leave the waiter list
            // and to resume.
            slot = waiter;
            completer.waiters.push_back(waiter);
        }
        void await_resume() const noexcept {}
    };
    // These locals live in the coroutine frame, so the timeout handler may refer to them while the
    // coroutine is suspended. When the verdict comes first, the coroutine returns and the timer
    // goes with the frame.
    std::coroutine_handle<> waiter;
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    if (limit) {
        QObject::connect(&timer, &QTimer::timeout, [&completer, &waiter, &timedOut] {
            timedOut = true;
            // Leaving the list first keeps a later complete() from resuming the same coroutine
            // twice. A verdict that lands between here and the resumption is still reported as a
            // timeout.
            std::erase(completer->waiters, waiter);
            // Resumed from the event loop, not from inside the timer's signal.
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
        });
        Clock::start(timer, *limit);
    }
    co_await Awaiter{*completer, waiter};
    if (timedOut)
        co_return std::nullopt;
    co_return completer->value;
}

// Returns false when the start is superseded, unanswered, refused by a status event or not
// confirmed in time. Errors from the profile, the preceding stop or the engine are thrown.
QCoro::Task<bool> WhitelistXhttpVpnService::connect(QString profileLink, QString profileSelector)
{
    if (profileLink.trimmed().isEmpty())
        throw WhitelistXhttpProfileException(QStringLiteral("Сервер не вернул профиль БС."));
    // A newer start or any stop from here on, but the one this start makes
    // itself, supersedes it (a disconnect, another road, a newer attempt).
    const quint64 ticket = ++_startsAndStops;
    co_await init();
    // The start's own stop raises the counter once more, which the check below allows for. If the
    // ticket is 5, the own stop makes it 6 and 6 equals 5 + 1; another stop during the load makes
    // it 7 and this start gives up.
    const bool ownStop = _nativeActive;
    if (ownStop)
        co_await stop();
    const QString config = co_await loadConfig(profileLink, profileSelector);
    const QString prepared = _prepareWindowsSocksConfig(config);
    // A stop that went out meanwhile ends before the core starts again, so a
    // later stop is not taken for one that came before this start.
    if (const std::shared_ptr<Completer> stopping = _stopCompleter)
        co_await _waitForStopped(stopping);
    // Superseded while the profile loaded: the core never starts for a start
    // that was called off, even when that stop has long ended.
    if (_startsAndStops != ticket + (ownStop ? 1 : 0))
        co_return false;

    const auto completer = std::make_shared<Completer>();
    // In place before the engine is called, so a status event that arrives while startVless is
    // still running finds it.
    _connectCompleter = completer;
    // Set ahead of the confirmation, so that a stop during the start waits for the core's
    // disconnected event, and a following connect stops the core first. It stays set when the
    // start merely times out.
    _nativeActive = true;
    bool connected = false;
    std::exception_ptr failure;
    try {
        // A core that never answers the start counts as not confirming it.
        const bool answered = co_await withTimeout(_engine->startVless(prepared), kConnectTimeout,
                                                   u"whitelist_xhttp.start");
        if (answered) {
            // The wait for the event has a limit of its own, so answer and confirmation together
            // may take up to twice kConnectTimeout.
            const std::optional<bool> verdict = co_await _waitFor(completer, kConnectTimeout);
            connected = verdict.value_or(false);
        }
    } catch (...) {
        failure = std::current_exception();
        // A newer start may run the core by now.
        if (_connectCompleter == completer)
            _nativeActive = false;
        completer->complete(false);
    }
    // A newer connect may have put its own Completer in the field, and that one must stay.
    if (_connectCompleter == completer)
        _connectCompleter.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return connected;
}

const QString WhitelistXhttpVpnService::kStopUnconfirmed =
    QStringLiteral("VPN-движок не подтвердил остановку. Повторное подключение отменено.");

QCoro::Task<> WhitelistXhttpVpnService::_waitForStopped(std::shared_ptr<Completer> completer)
{
    // Only the arrival of a verdict matters here, not its value. Each caller gets the full
    // kStopTimeout, even one that joins a stop already running.
    const std::optional<bool> confirmed = co_await _waitFor(completer, kStopTimeout);
    if (!confirmed)
        throw WhitelistXhttpProfileException(kStopUnconfirmed);
}

QCoro::Task<> WhitelistXhttpVpnService::stop()
{
    // Counted even when there is no core to stop yet: a connect still waiting in its first init
    // then sees the change and does not start.
    ++_startsAndStops;
    if (!_initialized)
        co_return;
    // Releases a connect that is waiting for its event, so it returns false now and does not sit
    // out its timeout.
    _completeConnect(false);
    // Only a stop still under way is shared: one that has ended (its waiters
    // run before it lets go of the field) may have let a start bring the core
    // up since, and that core needs a stop of its own.
    const std::shared_ptr<Completer> running = _stopCompleter;
    if (running && !running->done) {
        co_await _waitForStopped(running);
        co_return;
    }
    const auto completer = std::make_shared<Completer>();
    // Set before stopVless, because the disconnected event may arrive during that call.
    _stopCompleter = completer;
    std::exception_ptr failure;
    try {
        const bool answered = co_await withTimeout(_engine->stopVless(), kStopTimeout, u"whitelist_xhttp.stop");
        if (!answered)
            throw WhitelistXhttpProfileException(kStopUnconfirmed);
        // With nothing active no disconnected event need follow, so the engine's answer is taken
        // as the confirmation. If the event has already come, this second verdict is ignored.
        if (!_nativeActive)
            completer->complete(true);
        co_await _waitForStopped(completer);
    } catch (...) {
        failure = std::current_exception();
    }
    // Released on success and failure alike, unless a later stop has taken the field. After a
    // failure _nativeActive is not cleared here, so the next connect still stops the core first if
    // it was active.
    if (_stopCompleter == completer)
        _stopCompleter.reset();
    if (failure)
        std::rethrow_exception(failure);
}

// Settles the current start, if there is one, but leaves the field alone; connect clears it once
// it has read the verdict.
void WhitelistXhttpVpnService::_completeConnect(bool connected)
{
    if (_connectCompleter)
        _connectCompleter->complete(connected);
}

void WhitelistXhttpVpnService::_completeStop()
{
    if (_stopCompleter)
        _stopCompleter->complete(true);
}

void WhitelistXhttpVpnService::_markDown()
{
    // Must come before the verdicts: completing them resumes waiters at once, and a connect that
    // waited for the stop may set the flag for its new start. Clearing it afterwards would undo
    // that.
    _nativeActive = false;
    _completeConnect(false);
    _completeStop();
}

void WhitelistXhttpVpnService::_onStatusChanged(const VlessStatus &status)
{
    // A slot connected to the signal may delete this service, so the pointer is checked before any
    // member is touched. Slots run before the state below is updated.
    QPointer<WhitelistXhttpVpnService> self(this);
    Q_EMIT statusChanged(status);
    if (!self)
        return;
    switch (status.connectionState().value()) {
    case VlessConnectionState::connected:
        _nativeActive = true;
        _completeConnect(true);
        break;
    case VlessConnectionState::disconnected:
        _markDown();
        break;
    default: {
        // Failure states without an enum value of their own are found by text: "CONNECT_FAILED"
        // marks the connection down, while "CONNECTING" changes nothing.
        const QString upper = status.state().toUpper();
        if (upper.contains(QLatin1String("ERROR")) || upper.contains(QLatin1String("FAIL")))
            _markDown();
        break;
    }
    }
}

// --- Delay probes --------------------------------------------------------------

QString WhitelistXhttpVpnService::newProbeGroupId()
{
    // The sequence number keeps two ids from the same microsecond apart. The form, such as
    // 1700000000000000-3, is what the group pattern in _measureConfigDelayOnce accepts.
    return QString::number(Clock::nowMicros()) + QLatin1Char('-') + QString::number(++_probeSequence);
}

std::optional<std::pair<QString, int>> WhitelistXhttpVpnService::_xhttpEndpoint(const Json &config)
{
    if (!config.is_object() || !config.contains("outbounds") || !config["outbounds"].is_array())
        return std::nullopt;
    // Takes the first VLESS outbound on xhttp whose first vnext entry has an address and a port
    // from 1 to 65535. An incomplete outbound is passed over in favour of a later one.
    for (const Json &outbound : config["outbounds"]) {
        if (!outbound.is_object() || !outbound.contains("protocol") || lowerText(outbound["protocol"]) != QLatin1String("vless"))
            continue;
        const Json stream = outbound.value("streamSettings", Json());
        if (!stream.is_object() || !stream.contains("network") || lowerText(stream["network"]) != QLatin1String("xhttp"))
            continue;
        const Json settings = outbound.value("settings", Json());
        if (!settings.is_object() || !settings.contains("vnext") || !settings["vnext"].is_array()
            || settings["vnext"].empty() || !settings["vnext"][0].is_object())
            continue;
        const Json &server = settings["vnext"][0];
        const QString address = server.contains("address") && !server["address"].is_null()
            ? vless_json::textForm(server["address"]).trimmed()
            : QString();
        const Json port = server.value("port", Json());
        // The port may be a number or text such as "443". Huge unsigned values are capped at
        // 1048576, which the range check still refuses; fractions and unreadable text end up as 0
        // and are refused too.
        qint64 number = 0;
        if (port.is_number_integer())
            number = port.is_number_unsigned() ? qint64(std::min<quint64>(port.get<quint64>(), 1u << 20)) : port.get<qint64>();
        else if (port.is_string())
            number = qstr(port).trimmed().toLongLong();
        if (address.isEmpty() || number < 1 || number > 65535)
            continue;
        return std::make_pair(address, int(number));
    }
    return std::nullopt;
}

QCoro::Task<int> WhitelistXhttpVpnService::measureDelay(QString profileLink, QString profileSelector)
{
    const QString config = co_await loadConfig(profileLink, profileSelector);
    const std::optional<Json> decoded = vless_json::decode(config.toUtf8());
    // The endpoint itself is not used. The test turns a profile without a usable address into a
    // profile error, where a probe would just give -1.
    if (!decoded || !_xhttpEndpoint(*decoded))
        throw WhitelistXhttpProfileException(QStringLiteral("В профиле БС не найден адрес подключения."));
    co_return co_await measureConfigDelay(config);
}

QCoro::Task<int> WhitelistXhttpVpnService::measureShareLinkDelay(QString link, bool allowFallback,
                                                                 std::optional<QString> probeGroupId)
{
    const QString config = VardelVless::parse(link.trimmed())->getFullConfiguration();
    co_return co_await measureConfigDelay(config, allowFallback, probeGroupId);
}

QCoro::Task<int> WhitelistXhttpVpnService::measureConfigDelay(QString config, bool allowFallback,
                                                              std::optional<QString> probeGroupId)
{
    co_await init();
    // Stateless probes run one at a time, in call order.
    const auto previous = std::exchange(_nativeProbeChain, std::make_shared<Completer>());
    // Each call leaves its own link and waits for the one before it: of calls A, B and C, B waits
    // for A and C for B. Nothing suspends between the exchange and this copy, so no other call can
    // slip in. The copy is needed because later calls replace the field.
    const auto mine = _nativeProbeChain;
    const std::optional<bool> turn = co_await _waitFor(previous, std::nullopt);
    Q_UNUSED(turn);

    int result = -1;
    std::exception_ptr failure;
    try {
        // Both probes use this one prepared configuration and its ports. A failure here is thrown
        // to the caller, unlike a failed probe, which gives -1.
        const QString prepared = _prepareWindowsSocksConfig(config);
        const VpnDeployment &deployment = VpnDeployment::current();
        result = co_await _measureConfigDelayOnce(prepared, deployment.delayTestUrl, probeGroupId);
        if (result < 1 && allowFallback)
            result = co_await _measureConfigDelayOnce(prepared, deployment.fallbackDelayTestUrl, probeGroupId);
    } catch (...) {
        failure = std::current_exception();
    }
    // Has to be reached on the error path too: the next call waits without a limit, so an
    // unfinished link would block all later ones. The next probe is resumed inside this call,
    // before this result is returned.
    mine->complete(true);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<int> WhitelistXhttpVpnService::_measureConfigDelayOnce(QString config, QString url,
                                                                   std::optional<QString> probeGroupId)
{
    const qint64 startedAt = Clock::nowMicros();
    const qint64 stopwatch = Clock::elapsedMs();
    const QString probeId = newProbeGroupId();
    const QString target = probeTarget(url);
    static const QRegularExpression groupPattern(QStringLiteral("^\\d+-\\d+$"));

    // Writes one event per stage under a shared probeId. The group id is added only when it has
    // the digits-dash-digits form, and a failing log never changes the probe's result.
    auto record = [&](const char *outcome, std::optional<int> rawDelay = std::nullopt,
                      std::optional<QString> exceptionType = std::nullopt) {
        Json data = Json::object();
        data["probeId"] = str(probeId);
        if (probeGroupId && groupPattern.match(*probeGroupId).hasMatch())
            data["probeGroupId"] = str(*probeGroupId);
        data["kind"] = "stateless";
        data["target"] = str(target);
        data["startedAtUtc"] = str(Clock::isoUtc(startedAt));
        // Microseconds become milliseconds for Qt, and its offset in seconds becomes minutes:
        // UTC+3 gives 10800 / 60 = 180.
        data["utcOffsetMinutes"] = QDateTime::fromMSecsSinceEpoch(startedAt / 1000).offsetFromUtc() / 60;
        data["elapsedMs"] = Clock::elapsedMs() - stopwatch;
        data["timeoutMs"] = qint64(kNativeProbeTimeout.count());
        data["outcome"] = outcome;
        data["failureStage"] = "unknown";
        if (rawDelay)
            data["rawDelayMs"] = *rawDelay;
        if (exceptionType)
            data["exceptionType"] = str(*exceptionType);
        try {
            logEventIfOpen("vpn.ping.native_probe", data);
        } catch (...) {
        }
    };

    // While a probe that missed its deadline is still running in the engine, no further one is
    // sent; the caller gets -1 at once.
    if (_pendingNativeProbes >= 1) {
        record("session_circuit_skip");
        co_return -1;
    }
    record("started");
    std::exception_ptr failure;
    try {
        const int raw = co_await _awaitNativeProbe(_engine->getServerDelay(config, url));
        if (raw < 1) {
            // The event keeps the engine's raw value, whereas the caller sees -1 for zero and for
            // any negative number.
            record("native_nonpositive", raw);
            co_return -1;
        }
        record("success", raw);
        co_return raw;
    } catch (const NativeProbeDeadlineError &) {
        record("native_wait_timeout");
        logEventIfOpen("vpn.ping.native_probe_timeout", Json{{"kind", "stateless"},
                                                             {"timeoutMs", qint64(kNativeProbeTimeout.count())},
                                                             {"windowsCircuitOpen", true},
                                                             {"circuitScope", "pending_native_worker"}});
        co_return -1;
    } catch (...) {
        failure = std::current_exception();
    }
    // An engine error also becomes -1. Only its type is logged, so the message text stays out of
    // the log.
    record("native_exception", std::nullopt, runtimeTypeName(failure));
    co_return -1;
}

QCoro::Task<int> WhitelistXhttpVpnService::measureConnectedDelay()
{
    // Tested before init, so asking for a delay without a connection neither creates nor starts
    // the engine.
    if (!_nativeActive)
        co_return -1;
    co_await init();
    const VpnDeployment &deployment = VpnDeployment::current();
    const int first = co_await _measureConnectedDelayOnce(deployment.delayTestUrl);
    if (first >= 1)
        co_return first;
    co_return co_await _measureConnectedDelayOnce(deployment.fallbackDelayTestUrl);
}

QCoro::Task<int> WhitelistXhttpVpnService::_measureConnectedDelayOnce(QString url)
{
    // This path skips the queue of measureConfigDelay but shares its pending count, so an overdue
    // configuration probe also makes connected probes return -1.
    if (_pendingNativeProbes >= 1)
        co_return -1;
    try {
        const int raw = co_await _awaitNativeProbe(_engine->getConnectedServerDelay(url));
        co_return raw < 1 ? -1 : raw;
    } catch (const NativeProbeDeadlineError &) {
        logEventIfOpen("vpn.ping.native_probe_timeout", Json{{"kind", "connected"},
                                                             {"timeoutMs", qint64(kNativeProbeTimeout.count())},
                                                             {"windowsCircuitOpen", true},
                                                             {"circuitScope", "pending_native_worker"}});
    } catch (...) {
    }
    co_return -1;
}

QCoro::Task<int> WhitelistXhttpVpnService::waitUntilRouteReady()
{
    if (!_nativeActive)
        co_return -1;
    co_await init();
    for (int attempt = 1; attempt <= kRouteReadyAttempts; ++attempt) {
        const int delay = co_await measureConnectedDelay();
        if (delay > 0)
            co_return delay;
        // The connection may have dropped during the probe, and further attempts would be
        // pointless.
        if (!_nativeActive)
            break;
        // Pauses only between attempts: n attempts have at most n - 1 pauses.
        if (attempt < kRouteReadyAttempts)
            co_await Clock::sleep(kRouteReadyPause);
    }
    co_return -1;
}

QCoro::Task<int> WhitelistXhttpVpnService::_releaseWhenAnswered(QCoro::Task<int> call, std::shared_ptr<bool> abandoned,
                                                                QPointer<WhitelistXhttpVpnService> service)
{
    // Runs when the call ends with a value or an error.
    struct Release {
        // Shared with _awaitNativeProbe, which sets it when it stops waiting. A probe that answers
        // in time finds it false and leaves the count alone, as it was never raised for it.
        std::shared_ptr<bool> abandoned;
        QPointer<WhitelistXhttpVpnService> service;
        ~Release()
        {
            // The service may be gone by the time a late answer comes, hence the check of the
            // guarded pointer.
            if (*abandoned && service)
                --service->_pendingNativeProbes;
        }
    } release{abandoned, service};
    co_return co_await std::move(call);
}

QCoro::Task<int> WhitelistXhttpVpnService::_awaitNativeProbe(QCoro::Task<int> call)
{
    auto abandoned = std::make_shared<bool>(false);
    // The wrapper, not the bare call, is given to withTimeout, so that the end of an overdue call
    // is still noticed and lowers the count.
    std::optional<int> answer = co_await withTimeout(
        _releaseWhenAnswered(std::move(call), abandoned, QPointer<WhitelistXhttpVpnService>(this)), kNativeProbeTimeout,
        u"whitelist_xhttp.native_probe");
    if (!answer) {
        *abandoned = true;
        // Raised only for an overdue call: the count goes from 0 to 1, new probes are turned away,
        // and the late answer or error brings it back to 0. Flag and count change without a
        // suspension between them, so the release cannot see one without the other.
        ++_pendingNativeProbes;
        throw NativeProbeDeadlineError();
    }
    co_return *answer;
}
