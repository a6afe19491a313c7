// One running client per user: an exclusive lock file, a loopback command
// server on which a second start asks the first to show its window, and the
// PowerShell window focus where the loopback request fails.
#pragma once

#include "core/service_instance.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QTcpServer;
class QTcpSocket;

// Static operations; the object the application context owns holds the lock
// and the command server (released and closed when it goes).
class SingleInstance : public ServiceInstance<SingleInstance> {
public:
    SingleInstance();
    ~SingleInstance();

    static constexpr quint16 kCommandPort = 47685;
    static constexpr const char *kLockFileName = "velinor_app.lock";
    static constexpr int kConnectTimeoutMs = 700;
    static constexpr int kReadTimeoutMs = 900;
    // The request is one short line; anything longer is not a request.
    static constexpr qint64 kMaxRequestBytes = 64;
    // Connections answered at the same time; the rest are closed at once.
    static constexpr int kMaxOpenConnections = 8;

    static QString lockFilePath();
    static quint16 commandPort();

    // True when this process holds the lock (or the lock could not be set up),
    // false when another process holds it.
    static QCoro::Task<bool> _acquireSingleInstanceLock();
    static QCoro::Task<> _releaseSingleInstanceLock();
    static bool isLockHeld();

    // The PowerShell script that focuses another instance's window.
    static QString _focusScript();

    static QCoro::Task<> _startSingleInstanceCommandServer();
    static bool isCommandServerListening();
    static QCoro::Task<> _handleSingleInstanceCommand(QTcpSocket *socket);
    static bool _isSingleInstanceShowCommand(const QString &text);
    static QCoro::Task<> _showMainWindowFromSingleInstance();

    // Sends "show" to the running instance; true only on the reply "ok".
    static QCoro::Task<bool> _requestExistingWindowsInstanceShow();

    // Activates the oldest other own window of at least that age; false (and
    // "app.single_instance.focus_failed") where PowerShell cannot run.
    static QCoro::Task<bool> _focusWindowsInstance(int minAgeSeconds);
    static QCoro::Task<bool> _focusExistingWindowsInstance();
    static QCoro::Task<bool> _focusOlderWindowsInstance();
    static bool _focusScriptFocused(const QString &stdoutText);

    // Moves the command port (tests run many clients at once).
    static void setCommandPortForTesting(quint16 port);

private:
    std::optional<std::intptr_t> _lockHandle;
    std::unique_ptr<QTcpServer> _server;
    quint16 _testPort = 0;
    int _openConnections = 0;
};
