/*
 * Keeps one process-wide reveal object, taken from the platform on first request unless one was
 * set before.
 */
#include "platform/file_reveal.h"

namespace {
std::shared_ptr<FileReveal> g_reveal;
} // namespace

std::shared_ptr<FileReveal> FileReveal::shared()
{
    if (!g_reveal)
        g_reveal = file_reveal_detail::platformReveal();
    return g_reveal;
}

void FileReveal::setForTesting(std::shared_ptr<FileReveal> reveal) { g_reveal = std::move(reveal); }
