#include "platform/child_process.h"

#include <QProcess>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace child_process {

void prepareForSystem(QProcess &process, bool endWithParent)
{
    if (!endWithParent)
        return;
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have gone before the request took hold.
        if (::getppid() != parent)
            ::_exit(1);
    });
}

} // namespace child_process
