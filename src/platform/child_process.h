// How child processes of ours are started on each system.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

class QProcess;

namespace child_process {
// Sets the program, its arguments, the inherited environment plus
// `environment`, and the working folder (empty: inherited). Windows: the
// child gets no console window. Linux: with `endWithParent` the child is sent
// SIGTERM when this process ends, however it ends.
void setUp(QProcess &process, const QString &program, const QStringList &arguments,
           const QMap<QString, QString> &environment, const QString &workingDirectory, bool endWithParent = false);
// The system's part of setUp.
void prepareForSystem(QProcess &process, bool endWithParent);
} // namespace child_process
