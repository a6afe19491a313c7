#include "platform/child_process.h"

#include <QProcess>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace child_process {

void prepareForSystem(QProcess &process, bool endWithParent, bool ownProcessGroup)
{
    if (!endWithParent && !ownProcessGroup)
        return;
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([parent, endWithParent, ownProcessGroup] {
        if (ownProcessGroup)
            ::setpgid(0, 0);
        if (endWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The parent may have gone before the request took hold.
            if (::getppid() != parent)
                ::_exit(1);
        }
    });
}

void killTree(qint64 pid)
{
    // Only a group this child leads: never a group of ours.
    if (pid > 0 && ::getpgid(pid_t(pid)) == pid_t(pid))
        ::kill(-pid_t(pid), SIGKILL);
}

} // namespace child_process
