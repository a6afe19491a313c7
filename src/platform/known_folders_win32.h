// Folders Windows names through its known-folder API. Qt-free.
#pragma once

#include <string>

namespace known_folders_win32 {
// The Program Files folder (x86: the 32-bit one) as UTF-8; empty when unknown.
std::string programFiles(bool x86);
} // namespace known_folders_win32
