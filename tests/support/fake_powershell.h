// Points the PowerShell runner at the fake `powershell` tool and scripts its answer.
#pragma once

#include "core/json.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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
    };
    // The n-th run answers with the n-th entry; runs past the end with the last.
    void answerInTurn(const QList<Answer> &answers);
    // Any scenario document (see tools/powershell/main.cpp).
    void scenario(const Json &scenario);

    // State mode: scripts with a known marker act on this model of the
    // machine (see tools/powershell/state_mode.cpp); others use the scenario.
    void setState(const Json &state);
    Json state() const;
    // How the script with this marker name behaves in state mode:
    // {delayMs, goFile, exitCode, stdout, stderr}.
    void setScriptBehaviour(const char *name, const Json &behaviour);
    // A file in the fake's folder for a behaviour's "goFile": runs wait for it.
    QString goFile(const QString &name) const { return _dir.filePath(name + QStringLiteral(".go")); }
    // Runs of the script with this marker name so far.
    int runsOf(const QString &name) const;

    // Every recorded call: {"args", "script", "env"}.
    QList<Json> calls() const;
    static QString toolPath();

private:
    QTemporaryDir _dir;
    QByteArray _oldScenario;
    QByteArray _oldRecord;
    QByteArray _oldState;
};
Q_DECLARE_METATYPE(FakePowerShell::Answer)

// Points the elevated relaunch's lock hooks at `hooks`: each adds "release"
// or "reacquire" when it runs.
void recordSingleInstanceHooks(QStringList &hooks);

// A free loopback port (bound and released at once).
quint16 freeLoopbackPort();
