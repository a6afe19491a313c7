// Holds a file open so that it stays the file that was checked: on Windows no
// one can write, replace, rename or delete it until it is released (the share
// mode allows reading only); elsewhere the open descriptor keeps the checked
// file's content reachable. Qt-free so that the Windows half can be
// type-checked on its own.
#pragma once

#include <cstdint>
#include <string>

namespace file_hold {

struct Result {
    bool held = false;
    std::intptr_t handle = -1;  // valid only when held
    std::string error;
};

// Opens the existing regular file at the UTF-8 path `path` for reading, never
// following a link at the last path component and never blocking on a FIFO.
// Fails while another handle has it open for writing or deleting (Windows).
Result hold(const std::string &path);

// Closes a handle from hold; errors are ignored.
void release(std::intptr_t handle);

} // namespace file_hold
