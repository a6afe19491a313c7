#include "support/held_ports.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <list>

namespace {
// Shared by every test process on the machine, whatever temporary folder a
// run is given: a port's lock says a test owns it.
QString lockFolder()
{
#ifdef Q_OS_WIN
    const QString folder = QDir::tempPath() + QStringLiteral("/velinor-test-ports");
#else
    const QString folder = QStringLiteral("/tmp/velinor-test-ports");
#endif
    if (QDir().mkpath(folder))
        QFile::setPermissions(folder, QFileDevice::Permissions(0x7777));
    return folder;
}

std::unique_ptr<QLockFile> lockPort(int port, int waitMs = 0)
{
    auto lock = std::make_unique<QLockFile>(lockFolder() + QStringLiteral("/%1.lock").arg(port));
    if (!lock->tryLock(waitMs))
        return nullptr;
    return lock;
}

std::unique_ptr<QTcpServer> listenAt(int port)
{
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), quint16(port)))
        return nullptr;
    return server;
}
} // namespace

HeldPorts::HeldPorts(int count)
{
    // Linux hands out ephemeral ports from 32768 up; stay below them.
    constexpr int kLow = 20000;
    constexpr int kHigh = 32000;
    for (int attempt = 0; attempt < 200; ++attempt) {
        _first = kLow + int(QRandomGenerator::global()->bounded(kHigh - kLow - count));
        _servers.clear();
        _locks.clear();
        bool all = true;
        for (int i = 0; i < count && all; ++i) {
            auto lock = lockPort(_first + i);
            auto server = lock ? listenAt(_first + i) : nullptr;
            all = bool(server);
            if (server) {
                _servers[_first + i] = std::move(server);
                _locks[_first + i] = std::move(lock);
            }
        }
        if (all)
            return;
    }
    qFatal("no run of %d free loopback ports", count);
}

void HeldPorts::release(int port) { _servers.erase(port); }

void HeldPorts::hold(int port)
{
    if (_servers.count(port) == 0)
        if (auto server = listenAt(port))
            _servers[port] = std::move(server);
}

void HeldPorts::releaseAll() { _servers.clear(); }

int heldFreePort()
{
    static std::list<HeldPorts> taken;
    HeldPorts &ports = taken.emplace_back(1);
    ports.releaseAll();
    return ports.first();
}

MachinePortLock::MachinePortLock(int port)
{
    // Bounded: a run that holds it ends its test well within this.
    _lock = lockPort(port, 120000);
}
