#include "platform/file_reveal.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace {
// The desktop opens the file's folder; no file manager here selects the file.
class DesktopFileReveal final : public FileReveal {
public:
    void reveal(const QString &path) override
    {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            throw FileRevealError(QStringLiteral("the desktop could not open the folder"));
    }
};
} // namespace

std::shared_ptr<FileReveal> file_reveal_detail::platformReveal() { return std::make_shared<DesktopFileReveal>(); }
