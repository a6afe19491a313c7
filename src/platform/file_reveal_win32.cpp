#include "platform/file_reveal.h"

#include <QDir>
#include <QProcess>
#include <QStringList>

namespace {
// explorer.exe from the Windows folder, never one found on the search path.
QString explorerPath()
{
    const QString root = qEnvironmentVariable("SystemRoot", QStringLiteral("C:\\Windows"));
    return QDir::toNativeSeparators(root + QStringLiteral("/explorer.exe"));
}

class ExplorerFileReveal final : public FileReveal {
public:
    void reveal(const QString &path) override
    {
        // The path is an argument of its own, never part of a command line we build.
        const QStringList arguments{QStringLiteral("/select,"), QDir::toNativeSeparators(path)};
        if (!QProcess::startDetached(explorerPath(), arguments))
            throw FileRevealError(QStringLiteral("explorer.exe could not be started"));
    }
};
} // namespace

std::shared_ptr<FileReveal> file_reveal_detail::platformReveal() { return std::make_shared<ExplorerFileReveal>(); }
