/*
 * Answers from the effective user id and from signal 0, which tests a process without delivering
 * anything.
 */
#include "platform/process_rights.h"

#include <cerrno>
#include <signal.h>
#include <unistd.h>

namespace process_rights {

bool isEffectiveAdministrator() { return ::geteuid() == 0; }

bool processExists(std::int64_t pid)
{
    // Zero and negative ids would address process groups instead.
    if (pid <= 0 || pid > INT32_MAX)
        return false;
    if (::kill(pid_t(pid), 0) == 0)
        return true;
    return errno == EPERM;
}

} // namespace process_rights
