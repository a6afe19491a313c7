// Shows a file in the system's file manager with the file selected.
#pragma once

#include <QString>
#include <memory>
#include <stdexcept>

// The file manager could not be started; the text says why.
class FileRevealError : public std::runtime_error {
public:
    explicit FileRevealError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

class FileReveal {
public:
    virtual ~FileReveal() = default;

    // Starts the file manager without waiting for it. Throws FileRevealError
    // when it cannot be started or the platform has none to start.
    virtual void reveal(const QString &path) = 0;

    // The platform's (Windows: explorer.exe "/select," <path>).
    static std::shared_ptr<FileReveal> shared();
    // Another one for this process; nothing restores the platform's.
    static void setForTesting(std::shared_ptr<FileReveal> reveal);
};

namespace file_reveal_detail {
// The platform's own; defined in the platform's source file.
std::shared_ptr<FileReveal> platformReveal();
} // namespace file_reveal_detail
