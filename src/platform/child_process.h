// How child processes of ours are started on each system.
#pragma once

#include <QIODevice>
#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <qcoro/qcorotask.h>

class QProcess;

namespace child_process {
// Sets the program, its arguments, the inherited environment plus
// `environment`, and the working folder (empty: inherited). Windows: the
// child gets no console window. Linux: with `endWithParent` the child is sent
// SIGTERM when this process ends, however it ends. With `ownProcessGroup` the
// child leads a process group of its own (Linux), so that killTree() reaches
// everything it started.
void setUp(QProcess &process, const QString &program, const QStringList &arguments,
           const QMap<QString, QString> &environment, const QString &workingDirectory, bool endWithParent = false,
           bool ownProcessGroup = false);
// Starts the set-up process and resumes once it runs (true) or has failed to
// start or is still starting after `limit` (false; errorString() says why).
// ReadWrite keeps its standard input open for writing.
QCoro::Task<bool> start(QProcess &process, std::chrono::milliseconds limit = std::chrono::seconds(30),
                        QIODevice::OpenMode mode = QIODevice::ReadOnly);
// The system's part of setUp.
void prepareForSystem(QProcess &process, bool endWithParent, bool ownProcessGroup = false);
// Kills what the child `pid` started, and their children (Linux: its whole
// process group, set up with ownProcessGroup; Windows: its descendants). The
// child itself still ends through its QProcess.
void killTree(qint64 pid);
} // namespace child_process
