// An exclusive, non-blocking lock on a small file, held for the process's life.
// Qt-free so that the Windows half can be type-checked on its own.
#pragma once

#include <cstdint>
#include <string>

namespace instance_lock {

enum class Status {
    held,        // the lock is ours; the file now holds `content`
    busy,        // another process holds the lock (or writing the content failed)
    openFailed,  // the file could not be created or opened
};

struct Result {
    Status status = Status::openFailed;
    std::intptr_t handle = -1;  // valid only when held
    std::string error;
};

// Opens (creating when missing, never following a link at the last path
// component) the file at the UTF-8 path `path` without emptying it, takes the
// exclusive lock without waiting, and only then empties the file and writes
// `content`.
Result acquire(const std::string &path, const std::string &content);

// Unlocks and closes a handle from acquire; errors are ignored.
void release(std::intptr_t handle);

} // namespace instance_lock
