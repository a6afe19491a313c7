// A file reveal that records the paths it was asked to show, or fails.
#pragma once

#include "platform/file_reveal.h"

#include <QStringList>
#include <optional>

class FakeFileReveal final : public FileReveal {
public:
    QStringList revealed;
    std::optional<QString> failure; // thrown as FileRevealError

    void reveal(const QString &path) override;
    // Installs a fresh one for this process and returns it.
    static std::shared_ptr<FakeFileReveal> install();
};
