// A fake tool held until its test creates a go file. It uses nothing of Qt,
// so the tools that must start within milliseconds can include it.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

namespace go_file {

// Returns once the file at `path` exists (at once for an empty path), or once
// the test has ended without it: the file's folder is gone, or the process
// that started this one. `maxPolls` polls of 10 ms at most; none bounds it.
inline void wait(const std::string &path, long maxPolls = -1)
{
    if (path.empty())
        return;
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    const pid_t parent = ::getppid();
    for (long poll = 0; (maxPolls < 0 || poll < maxPolls) && ::access(path.c_str(), F_OK) != 0
                        && (folder.empty() || ::access(folder.c_str(), F_OK) == 0) && ::getppid() == parent;
         ++poll)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace go_file
