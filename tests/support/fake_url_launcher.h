// A URL launcher that records what it was asked to open and answers from a
// script, installed for the lifetime of the object.
#pragma once

#include "platform/url_launcher.h"

#include <QList>
#include <QUrl>
#include <functional>
#include <memory>

class FakeUrlLauncher : public UrlLauncher {
public:
    enum class Answer { Opened, NotOpened, Throws };

    // Installs a fresh fake as the shared launcher and returns it.
    static std::shared_ptr<FakeUrlLauncher> install();

    QCoro::Task<bool> launch(QUrl url) override;

    // Every address asked for, in order (refused ones included).
    QList<QUrl> requested;
    // Only the addresses that were opened.
    QList<QUrl> opened;
    // Per-address answer; Opened when it returns nothing.
    std::function<std::optional<Answer>(const QUrl &)> answer;
};
