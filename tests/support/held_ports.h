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

// A port of the pool that nothing listens on, locked for the life of the
// process: a port no other test process takes, for a peer to listen on or to
// stand for a closed port.
int heldFreePort();

// A fixed port of the product itself, locked machine-wide for a test that
// needs it (its run waits for a test of another run that holds it). Whether
// something else listens on it is the test's to check.
class MachinePortLock {
public:
    explicit MachinePortLock(int port);
    bool locked() const { return _lock && _lock->isLocked(); }

private:
    std::unique_ptr<QLockFile> _lock;
};
