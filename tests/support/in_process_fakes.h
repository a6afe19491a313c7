// The fake engine and the fake PowerShell served inside the test process:
// the same call record, scenario and state model as the programs, without a
// process start per run. Serves while enabled; what it cannot serve (a check
// or run held on a file, a script given a behaviour, a scenario answer that
// sleeps or hangs) runs the real program.
//
// The engine stand-in checks documents as the fake engine does, binds its
// mixed inbounds and controller (an inbound accepts and closes: no traffic
// is carried) and answers the controller's /configs, /traffic,
// /connections and /proxies/<tag>. Its pids lie above any real pid, so a
// kill(2) never reaches a process; isLive() and end() stand for /proc and
// the signals. "delayMs" in a check is a product delay (the Clock's),
// "sleepMs" a real one; "exitAfterMs" and a line's "afterMs" are real ones.
// A PowerShell script whose state-mode behaviour has "productDelayMs" is
// served here too: it acts (or answers the given stdout and exit code) after
// that product delay; with "once" the behaviour is dropped when it runs.
#pragma once

#include "platform/program_stand_in.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <chrono>
#include <functional>

class FakeSingBox;
class FakePowerShell;

class InProcessFakes {
public:
    InProcessFakes(const FakeSingBox &engine, const FakePowerShell &powershell);
    ~InProcessFakes();
    InProcessFakes(const InProcessFakes &) = delete;
    InProcessFakes &operator=(const InProcessFakes &) = delete;

    void setEnabled(bool enabled) { _enabled = enabled; }
    bool enabled() const { return _enabled; }

    // An engine of ours (stand-in or process) that still runs.
    bool isLive(qint64 pid) const;
    // Ends the engine as a SIGTERM (`crash` false) or a SIGKILL would.
    void end(qint64 pid, bool crash);
    // PowerShell runs served here that have not ended yet.
    int powershellRunning() const { return _powershellRunning; }
    // Those of them that run the script of this name.
    int scriptsRunning(const QString &script) const { return _runningScripts.value(script); }
    // When set, each run served here starts (an engine) or acts (a script)
    // after the product delay it gives: a seeded schedule replays its timing.
    std::function<std::chrono::milliseconds()> jitter;
    // Told of each script served on the registry model as it starts, by name.
    std::function<void(const QString &script)> onScriptStart;
    // Told of each engine served here asked to stop, by pid.
    std::function<void(qint64 pid)> onTerminate;
    // A script given {"actsAfter": name} acts after its own delay, or once let
    // act: at once, or while a script of that name runs, right after it acts.
    void letAct(const QString &script);
    // An engine served here whose run has "startupFault": true fails the
    // client's start-up check: the start-up limit raises for its pid.
    bool startupFails(qint64 pid) const { return _startupFaults.contains(pid); }

    static constexpr qint64 kFirstPid = 1500000000;

private:
    std::unique_ptr<ProgramStandIn> standInFor(const ProgramStandIn::Launch &launch);
    std::unique_ptr<ProgramStandIn> engine(const ProgramStandIn::Launch &launch);
    std::unique_ptr<ProgramStandIn> powershell(const ProgramStandIn::Launch &launch);
    // Runs `action` on the next turn of the event loop, after the jitter.
    void afterJitter(QObject *context, std::function<void()> action) const;

    const FakeSingBox &_engine;
    const FakePowerShell &_powershell;
    bool _enabled = true;
    int _powershellRunning = 0;
    // Scripts held to act after another: their name, the other's, their timer.
    struct Held {
        QString script;
        QString after;
        QPointer<QTimer> timer;
    };
    QList<Held> _held;
    // Scripts served here that run now, by name.
    QHash<QString, int> _runningScripts;
    qint64 _nextPid = kFirstPid;
    QHash<qint64, QPointer<ProgramStandIn>> _engines;
    QSet<qint64> _startupFaults;
};
