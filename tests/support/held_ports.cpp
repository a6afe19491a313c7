#include "support/held_ports.h"

#include <QHostAddress>
#include <QRandomGenerator>

namespace {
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
        bool all = true;
        for (int i = 0; i < count && all; ++i) {
            auto server = listenAt(_first + i);
            all = bool(server);
            if (server)
                _servers[_first + i] = std::move(server);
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
