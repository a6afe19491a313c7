// A run of consecutive loopback ports that the test listens on, below the
// system's range of ephemeral ports, so that parallel tests never meet on
// them. Code under test sees a held port as taken; release() frees one for
// the code under test, and a lock file per port keeps other test processes
// from taking it meanwhile.
#pragma once

#include <QLockFile>
#include <QTcpServer>
#include <map>
#include <memory>

class HeldPorts {
public:
    explicit HeldPorts(int count);

    int first() const { return _first; }
    int at(int index) const { return _first + index; }
    void release(int port);
    void hold(int port);
    void releaseAll();

private:
    int _first = 0;
    std::map<int, std::unique_ptr<QTcpServer>> _servers;
    std::map<int, std::unique_ptr<QLockFile>> _locks;
};
