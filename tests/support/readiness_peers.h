// Loopback peers for readiness probes: a TCP server that answers the first
// request of each connection from a script, and Debian's tinyproxy run in the
// foreground as a real HTTP CONNECT proxy.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <memory>

class ScriptedReplyServer : public QObject {
public:
    enum class Mode { reply, closeAtOnce, silent };

    // Listens on 127.0.0.1 at a free port.
    explicit ScriptedReplyServer(Mode mode = Mode::silent, QByteArray reply = {});
    int port() const { return int(_server.serverPort()); }
    // What each connection sent before the end of its request head.
    const QList<QByteArray> &requests() const { return _requests; }

private:
    QTcpServer _server;
    Mode _mode;
    QByteArray _reply;
    QList<QByteArray> _requests;
};

// tinyproxy -d -c FILE on a free loopback port; stopped by its pid.
class TinyProxy {
public:
    // `onlyPort443`: the configuration adds "ConnectPort 443".
    explicit TinyProxy(bool onlyPort443 = false);
    ~TinyProxy();
    // The proxy listens (it may take a moment to start).
    bool waitUntilListening();
    int port() const { return _port; }

private:
    QTemporaryDir _dir;
    QProcess _process;
    int _port = 0;
};

// A loopback port nothing listens on (connections are refused at once).
int closedLoopbackPort();
