/*
 * Takes a lock on a file with flock and records the caller's content once the lock is held. The
 * lock lasts as long as the open descriptor, so a successful acquire hands the descriptor out in
 * the result, and each failure after opening closes it. release takes that descriptor back.
 */
#include "platform/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace instance_lock {

Result acquire(const std::string &path, const std::string &content)
{
    Result result;
    // No O_TRUNC: another process may hold the file, and its content must survive our failed
    // attempt. O_NONBLOCK keeps the open from hanging on a FIFO.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        result.status = Status::openFailed;
        result.error = std::strerror(errno);
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.status = Status::openFailed;
        result.error = "lock path is not a regular file";
        return result;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result.status = Status::busy;
        // Read errno before close, which may change it.
        result.error = std::strerror(errno);
        ::close(fd);
        return result;
    }
    bool written = ::ftruncate(fd, 0) == 0;
    size_t offset = 0;
    while (written && offset < content.size()) {
        // A write may be partial: of 10 bytes, a first return of 4 leaves 6 to write at offset 4.
        const ssize_t n = ::pwrite(fd, content.data() + offset, content.size() - offset, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            written = false;
        else
            offset += size_t(n);
    }
    if (!written) {
        result.status = Status::busy;
        result.error = std::strerror(errno);
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return result;
    }
    result.status = Status::held;
    result.handle = fd;
    return result;
}

void release(std::intptr_t handle)
{
    if (handle < 0)
        return;
    const int fd = int(handle);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

} // namespace instance_lock
