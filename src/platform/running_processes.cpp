/*
 * Walks the numeric folders under the given root, takes each program's name and path from its exe
 * link, and keeps the first process found for each name. Processes that end during the walk read
 * as empty and drop out.
 */
#include "platform/running_processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>

namespace {
QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Files in /proc report no useful size, so the read is capped instead.
    return file.read(4096);
}
} // namespace

QList<RunningProcess> RunningProcesses::listFromProc(const QString &procRoot)
{
    QList<RunningProcess> processes;
    QSet<QString> seen;
    const QDir root(procRoot);
    const QStringList entries = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QString dir = root.filePath(entry);
        // Kernel threads have an empty command line.
        if (readSmallFile(dir + QStringLiteral("/cmdline")).isEmpty())
            continue;
        QString path = QFileInfo(dir + QStringLiteral("/exe")).symLinkTarget();
        // The kernel adds this ten-character suffix when the executable was removed or replaced
        // while running.
        if (path.endsWith(QLatin1String(" (deleted)")))
            path.chop(10);
        QString name = path.isEmpty() ? QString() : QFileInfo(path).fileName();
        // The link may be unreadable, as for another user's process; the short name then stands in
        // and the path stays empty.
        if (name.isEmpty())
            name = QString::fromUtf8(readSmallFile(dir + QStringLiteral("/comm"))).trimmed();
        if (name.trimmed().isEmpty())
            continue;
        // "Foo" and "foo" count as one program.
        const QString key = name.toLower();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        processes << RunningProcess{name, path};
    }
    std::sort(processes.begin(), processes.end(), [](const RunningProcess &a, const RunningProcess &b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    return processes;
}
