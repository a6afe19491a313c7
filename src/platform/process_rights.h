// Process facts the platform answers directly. Qt-free.
#pragma once

#include <cstdint>

namespace process_rights {
// Windows: the process token is elevated. Linux: the effective user id is 0.
bool isEffectiveAdministrator();
// Whether a process with this id exists (also one owned by another user).
bool processExists(std::int64_t pid);
} // namespace process_rights
