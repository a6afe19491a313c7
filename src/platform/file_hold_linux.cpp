/*
 * Opens a file read-only and hands out the descriptor only if it is a regular file; the caller
 * gives it back through release().
 */
#include "platform/file_hold.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_hold {

Result hold(const std::string &path)
{
    Result result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        result.error = std::strerror(errno);
        return result;
    }
    struct stat info {};
    // The check asks the open descriptor, not the path, so it concerns the very file being held
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.error = "not a regular file";
        return result;
    }
    result.held = true;
    result.handle = fd;
    return result;
}

void release(std::intptr_t handle)
{
    if (handle >= 0)
        ::close(int(handle));
}

} // namespace file_hold
