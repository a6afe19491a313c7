/*
 * Supplies no protected roots; toolDirs consults them only for Windows hosts.
 */
#include "platform/native_tools.h"

QStringList NativeTools::protectedRoots() { return {}; }
