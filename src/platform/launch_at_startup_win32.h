// The per-user Run value in the registry. Qt-free.
#pragma once

#include <string>

namespace launch_at_startup_win32 {
// Names and values are UTF-8.
bool runValueExists(const std::string &name);
bool setRunValue(const std::string &name, const std::string &commandLine);
bool deleteRunValue(const std::string &name);
} // namespace launch_at_startup_win32
