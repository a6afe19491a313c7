// Windows half of NativeTools: the Qt side of the known-folder layer.
#include "platform/native_tools.h"

#ifdef Q_OS_WIN
#include "platform/known_folders_win32.h"

QStringList NativeTools::protectedRoots()
{
    QStringList roots;
    for (bool x86 : {false, true}) {
        const QString root = QString::fromStdString(known_folders_win32::programFiles(x86));
        if (!root.isEmpty())
            roots << root;
    }
    return roots;
}
#endif
