// Points the socket-pressure snapshot at the fake `netstat` tool and scripts
// its answer.
#pragma once

#include "core/json.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

class FakeNetstat {
public:
    FakeNetstat();
    ~FakeNetstat();

    // The next runs print this after delayMs and exit with the code.
    void answer(const QString &stdoutText, int exitCode = 0, int delayMs = 0);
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
};
