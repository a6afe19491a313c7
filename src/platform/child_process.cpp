#include "platform/child_process.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace child_process {

void setUp(QProcess &process, const QString &program, const QStringList &arguments,
           const QMap<QString, QString> &environment, const QString &workingDirectory, bool endWithParent)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it)
        env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.setProgram(program);
    process.setArguments(arguments);
    prepareForSystem(process, endWithParent);
}

} // namespace child_process
