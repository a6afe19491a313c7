#include "support/readiness_peers.h"

#include "support/held_ports.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

ScriptedReplyServer::ScriptedReplyServer(Mode mode, QByteArray reply) : _mode(mode), _reply(std::move(reply))
{
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            socket->setParent(this);
            if (_mode == Mode::closeAtOnce) {
                socket->abort();
                continue;
            }
            const int index = int(_requests.size());
            _requests << QByteArray();
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, index] {
                QByteArray &request = _requests[index];
                const bool headDone = request.contains("\r\n\r\n");
                request += socket->readAll();
                if (!headDone && request.contains("\r\n\r\n") && _mode == Mode::reply)
                    socket->write(_reply);
            });
        }
    });
}

namespace {

int freeLoopbackPort() { return heldFreePort(); }

} // namespace

int closedLoopbackPort() { return freeLoopbackPort(); }

TinyProxy::TinyProxy(bool onlyPort443) : _port(freeLoopbackPort())
{
    const QString config = _dir.filePath(QStringLiteral("tinyproxy.conf"));
    QFile file(config);
    file.open(QIODevice::WriteOnly);
    QByteArray text = "Port " + QByteArray::number(_port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\n";
    if (onlyPort443)
        text += "ConnectPort 443\n";
    file.write(text);
    file.close();
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.setStandardOutputFile(QProcess::nullDevice());
    _process.start(QStringLiteral("tinyproxy"), {QStringLiteral("-d"), QStringLiteral("-c"), config});
}

TinyProxy::~TinyProxy()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    if (!_process.waitForFinished(3000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

bool TinyProxy::waitUntilListening()
{
    if (!_process.waitForStarted(5000))
        return false;
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(_port));
        if (probe.waitForConnected(200))
            return true;
        QTest::qWait(50);
    }
    return false;
}
