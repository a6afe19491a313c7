// The stand-alone trial backend (velinor-fake-backend) in a process of its own
// on a free loopback port, with the backend routes pointed at it.
#pragma once

#include <QProcess>
#include <QTemporaryDir>

struct TrialBackendProcess {
    QTemporaryDir dir;
    QProcess process;
    int port = 0;

    // Starts it and waits for its "listening" line; false when it did not come.
    bool start();
    ~TrialBackendProcess();
};
