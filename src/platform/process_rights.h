// Process facts the platform answers directly.
#pragma once

#include <cstdint>

namespace process_rights {
// Linux: the effective user id is 0. (Windows asks PowerShell instead.)
bool isEffectiveAdministrator();
// Whether a process with this id exists (also one owned by another user).
bool processExists(std::int64_t pid);
} // namespace process_rights
