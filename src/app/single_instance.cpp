/*
 * Keeps the client to one running copy per user through a lock, a loopback command server and a
 * window-focusing script. The copy that holds the lock listens on the command port; a later start
 * that finds the lock busy connects there, sends "show" and reads back "ok" or "ignored". When
 * that exchange fails, the script looks for the other copy's window instead. Lock handle, server
 * and connection count live in the shared instance, so coroutines that resume after a wait must
 * check that their socket and the server still exist before touching them.
 */
#include "app/single_instance.h"

#include "app/main_window.h"
#include "core/app_paths.h"
#include "core/async_tasks.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/instance_lock.h"
#include "platform/powershell_runner.h"
#include "services/app_visibility_service.h"
#include "services/diagnostic_log_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <optional>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroiodevice.h>

namespace {
qint64 pid() { return QCoreApplication::applicationPid(); }

// Puts the process id into every event logged here. The caller's fields are copied afterwards, so
// a "pid" among them would replace this one.
Json withPid(Json data = Json::object())
{
    Json out = Json::object();
    out["pid"] = pid();
    for (auto it = data.begin(); it != data.end(); ++it)
        out[it.key()] = it.value();
    return out;
}

// Picks processes with the same name that are not this one, own a main window and are at least the
// given age, then activates the one that started first. It prints "focused=" with the id of the
// picked process, or "focused=none" when nothing matches; _focusScriptFocused() relies on that
// wording.
const QString kFocusScript = QStringLiteral(
    "$own = [int]$env:VELINOR_CURRENT_PID\n"
    "$minAge = [int]$env:VELINOR_MIN_AGE_SECONDS\n"
    "$name = $env:VELINOR_PROCESS_NAME\n"
    "$now = Get-Date\n"
    "$candidates = Get-Process -Name $name -ErrorAction SilentlyContinue | Where-Object {\n"
    "  $_.Id -ne $own -and $_.MainWindowHandle -ne 0 -and (($now - $_.StartTime).TotalSeconds -ge $minAge)\n"
    "} | Sort-Object StartTime\n"
    "$target = $candidates | Select-Object -First 1\n"
    "if ($target) {\n"
    "  $shell = New-Object -ComObject WScript.Shell\n"
    "  $null = $shell.AppActivate([int]$target.Id)\n"
    "  Write-Output ('focused=' + $target.Id)\n"
    "} else {\n"
    "  Write-Output 'focused=none'\n"
    "}\n");

} // namespace

QString SingleInstance::_focusScript() { return kFocusScript; }

QString SingleInstance::lockFilePath()
{
#ifdef Q_OS_WIN
    // %LOCALAPPDATA%\Velinor: the parent of the local data folder.
    const QString folder = QFileInfo(AppPaths::localDataDir()).absolutePath();
#else
    const QString folder = AppPaths::localDataDir();
#endif
    return AppPaths::join(folder, QLatin1String(kLockFileName));
}

SingleInstance::SingleInstance() = default;

// Covers an end without an explicit release. _releaseSingleInstanceLock() empties the slot, so the
// handle is not released twice.
SingleInstance::~SingleInstance()
{
    if (_lockHandle)
        instance_lock::release(*_lockHandle);
}

quint16 SingleInstance::commandPort()
{
    // Zero means that no test port is set. Server and client both ask here, so a test moves the
    // two ends together.
    const quint16 testPort = instance()._testPort;
    return testPort ? testPort : kCommandPort;
}

void SingleInstance::setCommandPortForTesting(quint16 port) { instance()._testPort = port; }

bool SingleInstance::isLockHeld() { return instance()._lockHandle.has_value(); }

// Answers false only when another process holds the lock. A folder or file that cannot be opened
// is logged and answered with true, so a broken disk location does not keep the client from
// starting; isLockHeld() stays false in that case.
QCoro::Task<bool> SingleInstance::_acquireSingleInstanceLock()
{
    // A repeated call keeps the handle already held instead of competing with itself.
    if (instance()._lockHandle)
        co_return true;
    const QString path = lockFilePath();
    if (!AppPaths::ensureDir(QFileInfo(path).absolutePath())) {
        Json data = Json::object();
        data["error"] = "cannot create the lock folder";
        logEvent("app.single_instance.lock_failed", withPid(data));
        co_return true;
    }
    const QString content = QStringLiteral("pid=%1\nstarted=%2\n").arg(pid()).arg(Clock::isoLocal(Clock::nowMicros()));
    const instance_lock::Result result =
        instance_lock::acquire(QFile::encodeName(path).toStdString(), content.toStdString());
    switch (result.status) {
    case instance_lock::Status::held:
        instance()._lockHandle = result.handle;
        co_return true;
    case instance_lock::Status::busy:
        co_return false;
    case instance_lock::Status::openFailed: {
        Json data = Json::object();
        data["error"] = result.error;
        logEvent("app.single_instance.lock_failed", withPid(data));
        co_return true;
    }
    }
    co_return true;
}

QCoro::Task<> SingleInstance::_releaseSingleInstanceLock()
{
    // Empty the slot first, so that a release overlapping an acquire never
    // closes the new handle.
    const std::optional<std::intptr_t> handle = instance()._lockHandle;
    instance()._lockHandle.reset();
    if (handle)
        instance_lock::release(*handle);
    // Nothing is awaited here; this statement is what makes the function a coroutine that returns
    // a finished task.
    co_return;
}

bool SingleInstance::isCommandServerListening()
{
    const auto &server = instance()._server;
    return server && server->isListening();
}

QCoro::Task<> SingleInstance::_startSingleInstanceCommandServer()
{
    SingleInstance &self = instance();
    // The slot is filled only after listen() succeeds, so a second call does nothing while a call
    // after a failed one tries again.
    if (self._server)
        co_return;
    const quint16 port = commandPort();
    auto server = std::make_unique<QTcpServer>();
    server->setMaxPendingConnections(kMaxOpenConnections);
    if (!server->listen(QHostAddress::LocalHost, port)) {
        Json data = Json::object();
        data["port"] = port;
        data["error"] = server->errorString().toStdString();
        logEvent("app.single_instance.ipc_server_failed", withPid(data));
        co_return;
    }
    // The unique_ptr is moved away on the next line, so the lambdas below capture this plain
    // pointer. The server is also their context object, which drops the connections when it is
    // destroyed.
    QTcpServer *listening = server.get();
    self._server = std::move(server);
    // The server goes with `self`, and its connections with it.
    QObject::connect(listening, &QTcpServer::newConnection, listening, [server = listening, &self] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            // The count is already up to date here: a QCoro task runs at once until its first
            // suspension, and the handler raises the count before it waits. With 8 connections
            // open, the ninth is aborted.
            if (self._openConnections >= kMaxOpenConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            detachLogged(_handleSingleInstanceCommand(socket), "single_instance.handle_command");
        }
    });
    QObject::connect(listening, &QTcpServer::acceptError, listening, [server = listening](QAbstractSocket::SocketError) {
        Json data = Json::object();
        data["error"] = server->errorString().toStdString();
        logEvent("app.single_instance.ipc_server_error", withPid(data));
    });
    Json data = Json::object();
    data["port"] = port;
    logEvent("app.single_instance.ipc_server_started", withPid(data));
}

bool SingleInstance::_isSingleInstanceShowCommand(const QString &text)
{
    return text.trimmed().toLower() == QLatin1String("show");
}

QCoro::Task<> SingleInstance::_handleSingleInstanceCommand(QTcpSocket *socket)
{
    // While the server lives, so does the SingleInstance that owns it.
    QPointer<QTcpServer> server = instance()._server.get();
    // Paired with the decrement after the socket is finished. Failures inside the try block are
    // caught, so they reach the decrement too.
    ++instance()._openConnections;
    QPointer<QTcpSocket> guard(socket);
    // Caps what Qt holds in memory for this connection at 64 bytes, however much the other side
    // sends.
    socket->setReadBufferSize(kMaxRequestBytes);
    bool isShow = false;
    try {
        // The request may have arrived before this handler ran. Waiting then could time out,
        // because the data is already here and no further signal need follow.
        if (socket->bytesAvailable() == 0) {
            const bool ready = co_await qCoro(socket).waitForReadyRead(Clock::scaled(std::chrono::milliseconds(kReadTimeoutMs)));
            // The socket can be deleted during the wait, so it must be checked before it is used
            // again.
            if (!guard)
                throw std::runtime_error("connection closed");
            if (!ready)
                throw std::runtime_error(socket->state() == QAbstractSocket::ConnectedState
                                             ? "no request within 900 ms"
                                             : "connection closed before the request");
        }
        // A single read is taken as the whole request: "show\n" is 5 bytes, and " SHOW\r\n" is
        // accepted as well after trimming and lowering the case.
        const QByteArray chunk = socket->read(kMaxRequestBytes);
        isShow = _isSingleInstanceShowCommand(QString::fromLatin1(chunk));
        const QByteArray reply = isShow ? QByteArrayLiteral("ok\n") : QByteArrayLiteral("ignored\n");
        if (socket->write(reply) != reply.size())
            throw std::runtime_error(socket->errorString().toStdString());
        socket->flush();
    } catch (const std::exception &error) {
        // The reply failed, so the other copy will turn to its own fallback; the window is not
        // shown from here as well.
        isShow = false;
        Json data = Json::object();
        data["error"] = error.what();
        logEvent("app.single_instance.ipc_failed", withPid(data));
    }
    if (guard) {
        // Gives the reply up to 900 ms to leave before disconnecting. The socket may vanish during
        // this wait too, hence the second check of the guard.
        if (guard->state() == QAbstractSocket::ConnectedState && guard->bytesToWrite() > 0)
            co_await qCoro(guard.data()).waitForBytesWritten(std::chrono::milliseconds(kReadTimeoutMs));
        if (guard) {
            guard->disconnectFromHost();
            guard->deleteLater();
        }
    }
    // Without the server its owner is going or gone, so instance() and its count must not be
    // touched.
    if (!server)
        co_return;
    --instance()._openConnections;
    // The slot is free and the reply has been handled by now, so showing the window does not hold
    // up the connection.
    if (isShow) {
        Json data = Json::object();
        data["port"] = commandPort();
        logEvent("app.single_instance.ipc_show", withPid(data));
        detachLogged(_showMainWindowFromSingleInstance(), "single_instance.show_main_window");
    }
}

QCoro::Task<> SingleInstance::_showMainWindowFromSingleInstance()
{
    try {
        // The visibility flag is set first, then the window is shown, brought out of the minimised
        // state and focused; raising it while it is still hidden or minimised would not bring it
        // into view.
        AppVisibilityService::setDesktopWindowVisible(true);
        MainWindow *window = MainWindow::current();
        if (!window)
            throw std::runtime_error("the window is not ready");
        window->show();
        window->restoreWindow();
        window->focusWindow();
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["error"] = error.what();
        logEvent("app.single_instance.ipc_show_failed", withPid(data));
    }
    co_return;
}

QCoro::Task<bool> SingleInstance::_requestExistingWindowsInstanceShow()
{
    const quint16 port = commandPort();
    auto socket = std::make_unique<QTcpSocket>();
    try {
        const bool connected = co_await qCoro(socket.get()).connectToHost(
            QHostAddress(QHostAddress::LocalHost), port, QIODevice::ReadWrite, Clock::scaled(std::chrono::milliseconds(kConnectTimeoutMs)));
        // A timeout leaves the socket without an error of its own, so the unknown-error value is
        // reported as a timeout; a refused connection keeps Qt's text.
        if (!connected)
            throw std::runtime_error(socket->error() == QAbstractSocket::UnknownSocketError
                                         ? std::string("connect timed out")
                                         : socket->errorString().toStdString());
        socket->write(QByteArrayLiteral("show\n"));
        socket->flush();
        // The reply can already be buffered, in which case there is nothing to wait for.
        if (socket->bytesAvailable() == 0) {
            const bool ready = co_await qCoro(socket.get()).waitForReadyRead(Clock::scaled(std::chrono::milliseconds(kReadTimeoutMs)));
            if (!ready)
                throw std::runtime_error("no reply within 900 ms");
        }
        const QString reply = QString::fromLatin1(socket->read(kMaxRequestBytes)).trimmed().toLower();
        // "ok\n" counts as success after trimming. "ignored" or any other text is a completed
        // exchange but still answers false, which sends the caller on to the focus script.
        const bool success = reply == QLatin1String("ok");
        Json data = Json::object();
        data["success"] = success;
        data["response"] = reply.toStdString();
        data["port"] = port;
        logEvent("app.single_instance.ipc_request", withPid(data));
        // The reply has been read, so the connection is dropped at once instead of waiting for an
        // orderly close.
        socket->abort();
        co_return success;
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["port"] = port;
        data["error"] = error.what();
        logEvent("app.single_instance.ipc_request_failed", withPid(data));
        socket->abort();
        co_return false;
    }
}

bool SingleInstance::_focusScriptFocused(const QString &stdoutText)
{
    // Digits are required: "focused=4120" matches, "focused=none" does not.
    static const QRegularExpression pattern(QStringLiteral("focused=\\d+"));
    return pattern.match(stdoutText.trimmed()).hasMatch();
}

QCoro::Task<bool> SingleInstance::_focusWindowsInstance(int minAgeSeconds)
{
    // Values travel as environment variables, so the script text stays constant and an executable
    // name with spaces or quotes needs no escaping. The name goes without its last suffix because
    // Get-Process expects it that way: "client.exe" becomes "client".
    QMap<QString, QString> env;
    env.insert(QStringLiteral("VELINOR_CURRENT_PID"), QString::number(pid()));
    env.insert(QStringLiteral("VELINOR_MIN_AGE_SECONDS"), QString::number(minAgeSeconds));
    // The own executable's name, as the process list shows it.
    env.insert(QStringLiteral("VELINOR_PROCESS_NAME"),
               QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    try {
        const ProcessResult result = co_await PowerShellRunner::run(kFocusScript, std::chrono::seconds(3), env);
        Json data = Json::object();
        data["minAgeSeconds"] = minAgeSeconds;
        data["exitCode"] = result.exitCode;
        data["stdout"] = result.stdoutText.trimmed().toStdString();
        data["stderr"] = result.stderrText.trimmed().toStdString();
        logEvent("app.single_instance.focus", withPid(data));
        co_return _focusScriptFocused(result.stdoutText);
    } catch (const std::exception &error) {
        Json data = Json::object();
        data["minAgeSeconds"] = minAgeSeconds;
        data["error"] = error.what();
        logEvent("app.single_instance.focus_failed", withPid(data));
        co_return false;
    }
}

// Age 0 accepts a copy that started a moment ago; used when the lock has already proved that
// another one is running.
QCoro::Task<bool> SingleInstance::_focusExistingWindowsInstance() { co_return co_await _focusWindowsInstance(0); }

QCoro::Task<bool> SingleInstance::_focusOlderWindowsInstance()
{
    // Runs although this process got the lock, to find a copy that does not hold it. Only windows
    // at least 5 seconds old count, so one started 3 seconds ago is passed over.
    const bool focused = co_await _focusWindowsInstance(5);
    if (focused)
        logEvent("app.single_instance.old_blocked", withPid());
    co_return focused;
}
