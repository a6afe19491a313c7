/*
 * Runs an Xray executable as a child process and answers method calls by starting, stopping and
 * timing it. A start replaces the running instance, feeds it the configuration, then leaves a
 * detached watch to poll the socks port and report CONNECTED or an error. Starts, stops and
 * failures of an instance bump _generation; a start, its watch and its exit handler compare their
 * own number with it and drop out silently once it has moved on. A delay probe for a given
 * configuration uses a temporary process and leaves the running instance and its status alone.
 */
#include "platform/xray_process_core.h"

#include "core/signal_wait.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "platform/child_process.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <qcoro/qcorosignal.h>

namespace {

const QString kXrayMethodChannel = QStringLiteral("vardel_vless");
const QString kXrayEventChannel = QStringLiteral("vardel_vless/status");

struct XraySocksInbound {
    QString host;
    int port = 0;
};

// The first socks inbound with a usable port; a wildcard listen address is
// reached on loopback.
std::optional<XraySocksInbound> firstSocksInbound(const QString &config)
{
    const std::optional<Json> document = vless_json::decode(config.toUtf8());
    if (!document || !document->is_object() || !document->contains("inbounds") || !(*document)["inbounds"].is_array())
        return std::nullopt;
    for (const Json &inbound : (*document)["inbounds"]) {
        if (!inbound.is_object() || vless_json::string(inbound, "protocol").value_or(QString()).toLower() != QLatin1String("socks"))
            continue;
        const Json port = inbound.value("port", Json());
        // The port may be a number or text: 1080 and "1080" both give 1080. A missing port or text
        // such as "1000-2000" gives 0, which the range check skips, and the search goes on with
        // the next inbound.
        const int number = port.is_number_integer() ? port.get<int>()
            : port.is_string()                      ? vless_json::qstr(port).toInt()
                                                    : 0;
        if (number < 1 || number > 65535)
            continue;
        // A missing or blank listen address is treated like the wildcard 0.0.0.0.
        QString host = vless_json::string(inbound, "listen").value_or(QString()).trimmed();
        if (host.isEmpty() || host == QLatin1String("0.0.0.0"))
            host = QStringLiteral("127.0.0.1");
        else if (host == QLatin1String("::"))
            host = QStringLiteral("::1");
        return XraySocksInbound{host, number};
    }
    return std::nullopt;
}

[[noreturn]] void xrayMissing()
{
    throw PlatformException(QStringLiteral("XRAY_NOT_FOUND"), QStringLiteral("Xray core not found"));
}

// Only the state carries information; the duration and traffic figures are fixed zeros.
Json statusEvent(const QString &state)
{
    return Json{{"duration", 0}, {"uploadSpeed", 0}, {"downloadSpeed", 0}, {"upload", 0}, {"download", 0},
                {"state", vless_json::str(state)}};
}

// Signals are cut before the kill, so it cannot call a finished handler for an instance that is
// being dropped. deleteLater is needed because _onExited drops the process from inside its own
// finished signal, where a direct delete would destroy the sender.
struct XrayProcessDeleter {
    void operator()(QProcess *process) const
    {
        if (!process)
            return;
        process->disconnect();
        if (process->state() != QProcess::NotRunning)
            process->kill();
        process->deleteLater();
    }
};
using XrayProcess = std::unique_ptr<QProcess, XrayProcessDeleter>;

XrayProcess newXrayProcess(const QString &executable)
{
    XrayProcess process(new QProcess);
    child_process::setUp(*process, executable,
                         {QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")}, {}, {}, true);
    // Nothing here reads the output, so it is discarded instead of piling up in QProcess's
    // buffers.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    return process;
}

// Starts the process and hands it the configuration on standard input.
QCoro::Task<bool> launchXray(QPointer<QProcess> process, QString config)
{
    // The caller's process can be destroyed during this wait, for example by a stop, so the
    // pointer is tested again before it is used.
    const bool started = co_await child_process::start(*process, std::chrono::seconds(10), QIODevice::ReadWrite);
    if (!started || !process)
        co_return false;
    process->write(config.toUtf8());
    // Takes effect once the queued bytes are written, and gives the reader the end of file that
    // marks the configuration as complete.
    process->closeWriteChannel();
    co_return true;
}

// Terminates, waits the grace time, then kills.
QCoro::Task<> endXray(QPointer<QProcess> process)
{
    if (!process || process->state() == QProcess::NotRunning)
        co_return;
    process->terminate();
    co_await waitForSignal(process.data(), &QProcess::finished, Clock::scaled(XrayProcessCore::kStopGrace));
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        // If the process has ended by now, no further finished signal comes and the wait would run
        // its full 5 seconds.
        if (process->state() != QProcess::NotRunning)
            co_await waitForSignal(process.data(), &QProcess::finished, std::chrono::milliseconds(5000));
    }
}

// Each wait ends at once when `owner` goes.
QCoro::Task<bool> inboundAccepts(QString host, int port, QPointer<const QObject> owner)
{
    QTcpSocket socket;
    socket.connectToHost(host, quint16(port));
    // A connection made before the wait begins would not signal again, so the state is read first.
    bool connected = socket.state() == QAbstractSocket::ConnectedState;
    if (!connected && owner)
        connected = co_await waitForSignal(&socket, &QTcpSocket::connected, std::chrono::milliseconds(300),
                                           owner.data());
    socket.abort();
    co_return connected;
}

// Waits until the inbound accepts a connection while the process runs and
// `owner` is there.
QCoro::Task<bool> waitForInbound(QPointer<QProcess> process, QString host, int port, std::chrono::milliseconds limit,
                                 QPointer<const QObject> owner)
{
    // The deadline is tested after an attempt, not before, so a running process gets at least one
    // try, and the last try can overrun the limit by its own 300 ms.
    const qint64 deadline = Clock::elapsedMs() + Clock::scaled(limit).count();
    while (owner && process && process->state() == QProcess::Running) {
        const bool accepted = co_await inboundAccepts(host, port, owner);
        // Something else on that port may have answered, so the process must still be running
        // after the wait for the connection to count.
        if (accepted)
            co_return owner && process && process->state() == QProcess::Running;
        if (Clock::elapsedMs() >= deadline || !owner)
            break;
        co_await Clock::sleep(std::chrono::milliseconds(25), owner.data());
    }
    co_return false;
}

// Milliseconds from sending one GET through the socks proxy to the response
// head of a 2xx answer; 0 for anything else.
QCoro::Task<int> delayThroughSocks(QString host, int port, QString url, std::chrono::milliseconds limit)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, host, quint16(port)));
    QNetworkRequest request{QUrl(url)};
    // A redirect is not followed: a 302 is an answer outside 2xx and yields 0 instead of the time
    // of two requests.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    const qint64 startedAt = Clock::elapsedMs();
    // The manager is the reply's parent. Declared after it, this pointer deletes the reply first,
    // so it is not deleted twice.
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // Stays -1 until a head with a status arrives, and the first one decides. A 204 after 85 ms
    // gives 85; within the same millisecond it gives 1, as 0 means failure. A timeout leaves -1,
    // which the return line turns into 0.
    auto headAfter = std::make_shared<qint64>(-1);
    QNetworkReply *raw = reply.get();
    // The abort is put off to the event loop so that it does not run inside the reply's own
    // signal; it makes the reply finish, which ends the wait below early.
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, headAfter, startedAt] {
        const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (*headAfter >= 0 || !status.isValid())
            return;
        *headAfter = status.toInt() >= 200 && status.toInt() < 300 ? std::max<qint64>(1, Clock::elapsedMs() - startedAt) : 0;
        // The head is all that counts: the body is not read.
        QTimer::singleShot(0, raw, [raw] { raw->abort(); });
    });
    if (!raw->isFinished())
        co_await waitForSignal(raw, &QNetworkReply::finished, Clock::scaled(limit));
    co_return int(std::max<qint64>(0, std::min<qint64>(*headAfter, std::numeric_limits<int>::max())));
}

} // namespace

struct XrayProcessCore::Instance {
    XrayProcess process;
    XraySocksInbound inbound;
    // Set by _watchStart once the inbound has accepted a connection; until then _connectedDelay
    // answers 0.
    bool up = false;
};

XrayProcessCore::XrayProcessCore(std::optional<QString> executable)
    : _executable(std::move(executable)), _lifetime(std::make_unique<QObject>())
{
}

XrayProcessCore::~XrayProcessCore()
{
    // Watches still waiting end now, before the instance goes.
    _lifetime.reset();
}

QString XrayProcessCore::locate(const NativeTools::Host &host, const NativeTools::Exists &exists)
{
    if (host.windows) {
        // With an empty applicationDir this would be "\xray.exe", a file in the root of the
        // current drive, so the folder is tested before the file.
        const QString path = host.applicationDir + QStringLiteral("\\xray.exe");
        return !host.applicationDir.isEmpty() && exists(path) ? path : QString();
    }
    for (const QString &dir : NativeTools::toolDirs(host)) {
        const QString path = dir + QStringLiteral("/xray");
        if (exists(path))
            return path;
    }
    return QString();
}

QString XrayProcessCore::executable()
{
    // An empty result is stored as well: the search runs once, and an executable installed later
    // is not noticed by this object.
    if (!_executable)
        _executable = locate(NativeTools::current(),
                             [](const QString &path) { return QFileInfo(path).isFile() && QFileInfo(path).isExecutable(); });
    return *_executable;
}

QCoro::Task<Json> XrayProcessCore::handleMethodCall(QString channel, QString method, Json arguments)
{
    // Keeps the core alive through the waits of the called methods, which use its members after
    // each co_await.
    const auto self = shared_from_this();
    if (channel != kXrayMethodChannel)
        throw MissingPluginException(QStringLiteral("No implementation found for channel %1").arg(channel));
    // This call also fills _executable, which _start and _serverDelay dereference without a check
    // of their own.
    if (executable().isEmpty())
        xrayMissing();
    if (method == QLatin1String("initializeVless"))
        co_return Json();
    if (method == QLatin1String("startVless")) {
        co_await _start(vless_json::string(arguments, "config").value_or(QString()));
        co_return Json();
    }
    if (method == QLatin1String("stopVless")) {
        co_await _stop();
        co_return Json();
    }
    if (method == QLatin1String("getServerDelay"))
        co_return co_await _serverDelay(vless_json::string(arguments, "config").value_or(QString()),
                                        vless_json::string(arguments, "url").value_or(QString()));
    if (method == QLatin1String("getConnectedServerDelay"))
        co_return co_await _connectedDelay(vless_json::string(arguments, "url").value_or(QString()));
    throw MissingPluginException(QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel));
}

void XrayProcessCore::onListen(const QString &channel, NativeEventSink sink)
{
    // There is room for one sink: a later listener replaces the earlier one.
    if (channel == kXrayEventChannel)
        _sink = std::move(sink);
}

QCoro::Task<> XrayProcessCore::onCancel(QString channel)
{
    if (channel == kXrayEventChannel)
        _sink.reset();
    co_return;
}

void XrayProcessCore::_send(const QString &state)
{
    // Without a listener the status is dropped, not kept for the next one.
    if (_sink)
        _sink->success(statusEvent(state));
}

QCoro::Task<> XrayProcessCore::_start(QString config)
{
    // A running instance makes way without a status of its own.
    const quint64 generation = ++_generation;
    // Taken out of _running before the wait, so a stop or another start that comes in meanwhile
    // does not find an instance that is already ending.
    const std::unique_ptr<Instance> previous = std::exchange(_running, nullptr);
    if (previous)
        co_await endXray(previous->process.get());
    // If this start has number 4 and another start or a stop makes it 5 during the wait, the later
    // call owns the state and this one leaves without a status.
    if (generation != _generation)
        co_return;

    _send(QStringLiteral("CONNECTING"));
    const auto inbound = firstSocksInbound(config);
    if (!inbound) {
        _send(QStringLiteral("ERROR: the configuration has no socks inbound"));
        co_return;
    }
    auto instance = std::make_unique<Instance>();
    instance->process = newXrayProcess(*_executable);
    instance->inbound = *inbound;
    // A strong pointer in the handler would close a circle from core to instance to process and
    // back, and the core would never be freed.
    const std::weak_ptr<XrayProcessCore> weak = weak_from_this();
    QObject::connect(instance->process.get(), &QProcess::finished, instance->process.get(),
                     [weak, generation](int exitCode) {
                         if (const auto self = weak.lock())
                             self->_onExited(generation, exitCode);
                     });
    QPointer<QProcess> process = instance->process.get();
    // Stored before the launch is awaited, so that a stop during the launch can find the process
    // and end it.
    _running = std::move(instance);
    const bool launched = co_await launchXray(process, config);
    // Also taken when the process has already exited: _onExited has then bumped the number and
    // sent the error.
    if (generation != _generation)
        co_return;
    if (!launched) {
        ++_generation;
        _running.reset();
        _send(QStringLiteral("ERROR: Xray did not start"));
        co_return;
    }
    // The start call returns here, with the configuration handed over. The inbound may need up to
    // 20 seconds more, so that outcome arrives only as a status event.
    detachLogged(_watchStart(generation, inbound->host, inbound->port), "xray.watch_start");
}

QCoro::Task<> XrayProcessCore::_watchStart(quint64 generation, QString host, int port)
{
    // The watch does not keep the core: it ends with it.
    const std::weak_ptr<XrayProcessCore> weak = weak_from_this();
    QPointer<QProcess> process = _running ? _running->process.get() : nullptr;
    // Passing _lifetime as the owner ends this wait as soon as the core is destroyed.
    const bool up = co_await waitForInbound(process, host, port, kInboundWait, _lifetime.get());
    // The core may be gone after the wait, so no member is touched until this lock has succeeded.
    const auto self = weak.lock();
    if (!self || generation != _generation || !_running)
        co_return;
    if (up) {
        _running->up = true;
        _send(QStringLiteral("CONNECTED"));
        co_return;
    }
    // Bumped before the process is ended, or _onExited would report the exit caused below as a
    // second error.
    ++_generation;
    auto instance = std::exchange(_running, nullptr);
    _send(QStringLiteral("ERROR: the socks inbound did not open"));
    co_await endXray(instance->process.get());
}

void XrayProcessCore::_onExited(quint64 generation, int exitCode)
{
    // Exits that follow a stop, a newer start or a failed watch carry an old number and are
    // ignored. Any other exit counts as an error, even with code 0.
    if (generation != _generation)
        return;
    ++_generation;
    _running.reset();
    _send(QStringLiteral("ERROR: Xray exited with code %1").arg(exitCode));
}

QCoro::Task<> XrayProcessCore::_stop()
{
    // Silences the exit handler as well as a start or watch that is still waiting.
    ++_generation;
    const std::unique_ptr<Instance> instance = std::exchange(_running, nullptr);
    if (instance)
        co_await endXray(instance->process.get());
    // Sent after the process has been ended, and also when there was none to stop.
    _send(QStringLiteral("DISCONNECTED"));
}

QCoro::Task<int> XrayProcessCore::_serverDelay(QString config, QString url)
{
    const auto inbound = firstSocksInbound(config);
    if (!inbound)
        co_return 0;
    // The temporary instance ends before the answer, whatever happens.
    const XrayProcess process = newXrayProcess(*_executable);
    QPointer<QProcess> guard = process.get();
    int delay = 0;
    // C++ does not allow co_await inside a catch block, so the exception is kept, the process is
    // ended, and only then is it thrown again.
    std::exception_ptr failure;
    try {
        const bool launched = co_await launchXray(guard, config);
        bool up = false;
        // The two limits add up: as much as 8 seconds for the inbound, then 10 for the request. A
        // failed launch or a closed inbound leaves the delay at 0.
        if (launched)
            up = co_await waitForInbound(guard, inbound->host, inbound->port, kProbeInboundWait, _lifetime.get());
        if (up)
            delay = co_await delayThroughSocks(inbound->host, inbound->port, url, kProbeRequestLimit);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await endXray(guard);
    if (failure)
        std::rethrow_exception(failure);
    co_return delay;
}

QCoro::Task<int> XrayProcessCore::_connectedDelay(QString url)
{
    // A started instance is not enough: before its inbound has opened, a request would measure
    // nothing.
    if (!_running || !_running->up)
        co_return 0;
    const XraySocksInbound inbound = _running->inbound;
    co_return co_await delayThroughSocks(inbound.host, inbound.port, url, kProbeRequestLimit);
}
