#include "fake_url_launcher.h"

#include <stdexcept>

std::shared_ptr<FakeUrlLauncher> FakeUrlLauncher::install()
{
    auto launcher = std::make_shared<FakeUrlLauncher>();
    UrlLauncher::setForTesting(launcher);
    return launcher;
}

QCoro::Task<bool> FakeUrlLauncher::launch(QUrl url)
{
    requested.append(url);
    if (!isAllowed(url))
        co_return false;
    const Answer scripted = answer ? answer(url).value_or(Answer::Opened) : Answer::Opened;
    if (scripted == Answer::Throws)
        throw std::runtime_error("launcher failed");
    if (scripted == Answer::NotOpened)
        co_return false;
    opened.append(url);
    co_return true;
}
