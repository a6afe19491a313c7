/*
 * Asks the shell for a Program Files path and converts it to UTF-8.
 */
#include "platform/known_folders_win32.h"
#include "platform/utf8_win32.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace known_folders_win32 {

std::string programFiles(bool x86)
{
    PWSTR path = nullptr;
    const HRESULT status = SHGetKnownFolderPath(x86 ? FOLDERID_ProgramFilesX86 : FOLDERID_ProgramFiles, 0, nullptr, &path);
    std::string out;
    if (SUCCEEDED(status) && path)
        out = utf8_win32::narrow(path);
    // The shell allocated the string, so it is freed here; null is accepted after a failure.
    CoTaskMemFree(path);
    return out;
}

} // namespace known_folders_win32
