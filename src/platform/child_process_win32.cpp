#include "platform/child_process.h"

#include <QProcess>
#include <windows.h>

namespace child_process {

void prepareForSystem(QProcess &process, bool endWithParent)
{
    (void)endWithParent;
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *arguments) { arguments->flags |= CREATE_NO_WINDOW; });
}

} // namespace child_process
