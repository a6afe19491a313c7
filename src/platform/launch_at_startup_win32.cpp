/*
 * Queries, writes and deletes one named value under the current user's Run key. Each call opens
 * the key with just the right it needs, closes it again and reduces the Windows status to a bool.
 */
#include "platform/launch_at_startup_win32.h"
#include "platform/utf8_win32.h"

#include <windows.h>

namespace launch_at_startup_win32 {
namespace {
using utf8_win32::widen;

const wchar_t *kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
} // namespace

bool runValueExists(const std::string &name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    // Null buffers ask only whether the value exists; its type and data are not fetched.
    const LONG status = RegQueryValueExW(key, widen(name).c_str(), nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool setRunValue(const std::string &name, const std::string &commandLine)
{
    HKEY key = nullptr;
    // Opens the key, or creates it when missing, so a first registration can succeed.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)
        != ERROR_SUCCESS)
        return false;
    const std::wstring value = widen(commandLine);
    // The size is in bytes and includes the terminating zero: 10 wide characters give (10 + 1) * 2
    // = 22.
    const LONG status = RegSetValueExW(key, widen(name).c_str(), 0, REG_SZ,
                                       reinterpret_cast<const BYTE *>(value.c_str()),
                                       DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool deleteRunValue(const std::string &name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return true;
    const LONG status = RegDeleteValueW(key, widen(name).c_str());
    RegCloseKey(key);
    // A value that was not there counts as deleted, so deleting twice succeeds.
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}
} // namespace launch_at_startup_win32
