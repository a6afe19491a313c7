// The fake PowerShell's state mode: a script known by its marker line acts on
// a JSON model of the machine kept in a file and prints what PowerShell would.
#pragma once

#include "core/json.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

struct StateAnswer {
    QByteArray stdoutBytes{};
    QByteArray stderrBytes{};
    int exitCode = 0;
};

// Runs `script` against the state file, or nothing when the script carries no
// marker this mode knows.
// The script given with -EncodedCommand (UTF-16LE in base64).
QString decodeEncodedCommand(const QStringList &args);
// The marker name of a script this mode knows.
std::optional<QString> stateScriptName(const QString &script);
// What the script does to `state` (already read) and prints, without delay or lock.
StateAnswer actInStateMode(const QString &name, Json &state, const QProcessEnvironment &env);
std::optional<StateAnswer> runInStateMode(const QString &statePath, const QString &script,
                                          const QProcessEnvironment &env);
// Returns once the file at `path` exists (at once for an empty path): a test
// holds the fake there, past any limit, until it creates the file. A test
// that ends without it (its folder gone, or the test process) lets it go too.
void waitForGoFile(const QString &path);
