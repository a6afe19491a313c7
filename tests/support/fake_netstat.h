// Points the socket-pressure snapshot at the fake `netstat` tool and scripts
// its answer.
#pragma once

#include "core/json.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

struct BoundedProcessOptions;

class FakeNetstat {
public:
    FakeNetstat();
    ~FakeNetstat();

    // The next runs print this after delayMs and exit with the code.
    void answer(const QString &stdoutText, int exitCode = 0, int delayMs = 0);
    // The next runs print nothing until they are killed: they wait for a go
    // file that never comes, past any time limit.
    void hold();
    // Whether `run` is a held run of the current fake (see TestHome: only
    // those keep the product's time limit).
    static bool holdsPastItsLimit(const BoundedProcessOptions &run);
    // Every recorded run: {"args", "pid"}.
    QList<Json> calls() const;
    static QString toolPath();

    // A `netstat -ano -p tcp` listing: a header, then for the pid the given
    // numbers of sockets in ESTABLISHED, CLOSE_WAIT and TIME_WAIT, plus a
    // listening socket, a socket of another process and a UDP line.
    static QString listing(qint64 pid, int established, int closeWait, int timeWait = 0);

private:
    QTemporaryDir _dir;
    QByteArray _oldScenario;
    QByteArray _oldRecord;
    bool _held = false;
    FakeNetstat *_previous = nullptr;
};
