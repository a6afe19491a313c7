// Points the PowerShell runner at the fake `powershell` tool and scripts its answer.
#pragma once

#include "core/json.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

struct BoundedProcessOptions;

class FakePowerShell {
public:
    FakePowerShell();
    ~FakePowerShell();

    // The next runs answer with this output and exit code (after sleepMs).
    void answer(const QString &stdoutText, int exitCode = 0, const QString &stderrText = QString(), int sleepMs = 0);
    struct Answer {
        QString stdoutText;
        int exitCode = 0;
        int sleepMs = 0;
        bool held = false; // prints, then waits for goFile("answer<n>"), n from 0
    };
    // The n-th run answers with the n-th entry; runs past the end with the last.
    void answerInTurn(const QList<Answer> &answers);
    // Any scenario document (see tools/powershell/main.cpp); {"hold": true}
    // waits for goFile("scenario").
    void scenario(const Json &scenario);

    // State mode: scripts with a known marker act on this model of the
    // machine (see tools/powershell/state_mode.cpp); others use the scenario.
    void setState(const Json &state);
    Json state() const;
    // How the script with this marker name behaves in state mode:
    // {delayMs, exitCode, stdout, stderr}; {"hold": true} waits for goFile(name).
    void setScriptBehaviour(const char *name, const Json &behaviour);
    // A file in the fake's folder for a behaviour's or scenario's "goFile":
    // the run waits there until release(name) creates it, and the runner's
    // limit ends it first when the test never does.
    QString goFile(const QString &name) const;
    void release(const QString &name) const;
    // Releases every hold set so far (a test that ends early lets them go).
    void releaseAll() const;
    // Runs of the script with this marker name so far.
    int runsOf(const QString &name) const;

    // Whether `run` is one of the fake's that a test holds past its limit
    // (see TestHome: only those keep the product's time limit).
    static bool holdsPastItsLimit(const BoundedProcessOptions &run);

    // Every recorded call: {"args", "script", "env"}.
    QList<Json> calls() const;
    static QString toolPath();

private:
    Json held(Json behaviour, const QString &name);

    QTemporaryDir _dir;
    QByteArray _oldScenario;
    QByteArray _oldRecord;
    QByteArray _oldState;
    QSet<QString> _held;  // script marker names, or "scenario" for every run
    QSet<int> _heldTurns; // of answers in turn
    int _answerCount = 0;
    int _runsSeen = 0;
    FakePowerShell *_previous = nullptr;
};
Q_DECLARE_METATYPE(FakePowerShell::Answer)

// Points the elevated relaunch's lock hooks at `hooks`: each adds "release"
// or "reacquire" when it runs.
void recordSingleInstanceHooks(QStringList &hooks);

// A loopback port of the held-port pool that nothing listens on.
quint16 freeLoopbackPort();
