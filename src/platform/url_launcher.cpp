/*
 * Passes an address to the desktop only after its scheme is checked, through one launcher that the
 * whole process shares and tests can replace.
 */
#include "platform/url_launcher.h"

#include <QDesktopServices>

namespace {

class SystemUrlLauncher : public UrlLauncher {
public:
    QCoro::Task<bool> launch(QUrl url) override
    {
        if (!isAllowed(url))
            co_return false;
        co_return QDesktopServices::openUrl(url);
    }
};

std::shared_ptr<UrlLauncher> &slot()
{
    static std::shared_ptr<UrlLauncher> launcher;
    return launcher;
}

} // namespace

bool UrlLauncher::isAllowed(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    // Only https must name a host; mailto addresses have none.
    if (scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    return scheme == QLatin1String("tg") || scheme == QLatin1String("mailto");
}

std::shared_ptr<UrlLauncher> UrlLauncher::shared()
{
    // Built on demand, so setForTesting(nullptr) brings the system launcher back.
    if (!slot())
        slot() = std::make_shared<SystemUrlLauncher>();
    return slot();
}

void UrlLauncher::setForTesting(std::shared_ptr<UrlLauncher> launcher) { slot() = std::move(launcher); }
