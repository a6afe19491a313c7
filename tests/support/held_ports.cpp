#include "support/held_ports.h"

#include <QDir>
#include <QHostAddress>
#include <QRandomGenerator>

namespace {
// Shared by every test process on the machine: a port's lock says a test owns it.
std::unique_ptr<QLockFile> lockPort(int port)
{
    const QString folder = QDir::tempPath() + QStringLiteral("/velinor-test-ports");
    QDir().mkpath(folder);
    auto lock = std::make_unique<QLockFile>(folder + QStringLiteral("/%1.lock").arg(port));
    if (!lock->tryLock(0))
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
