#include "platform/file_hold.h"
#include "platform/utf8_win32.h"

#include <string>
#include <windows.h>

namespace file_hold {

using utf8_win32::widen;

Result hold(const std::string &path)
{
    Result result;
    // Sharing read only: while this handle is open, opens for writing or
    // deleting (and so renames over it) fail; the installer can still read it.
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        result.error = "Windows error " + std::to_string(GetLastError());
        return result;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(file);
        result.error = "not a regular file";
        return result;
    }
    result.held = true;
    result.handle = reinterpret_cast<std::intptr_t>(file);
    return result;
}

void release(std::intptr_t handle)
{
    if (handle == -1 || handle == 0)
        return;
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

} // namespace file_hold
