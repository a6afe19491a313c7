/*
 * Locks a file through the Win32 API and writes the caller's content only after the lock is held.
 * Failures before the lock step report openFailed, while a refused lock or a failed write reports
 * busy; each failure after opening closes the handle. On success the open handle travels in the
 * result as an integer, and release turns it back.
 */
#include "platform/instance_lock.h"
#include "platform/utf8_win32.h"

#include <string>
#include <windows.h>

namespace instance_lock {
namespace {
using utf8_win32::widen;

// Call this before any other API call, such as CloseHandle, which could replace the thread's error
// code.
std::string lastError()
{
    return "Windows error " + std::to_string(GetLastError());
}

} // namespace

Result acquire(const std::string &path, const std::string &content)
{
    Result result;
    // OPEN_ALWAYS keeps the content until the lock is ours; opening the reparse
    // point itself means a link is never followed.
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        result.status = Status::openFailed;
        result.error = lastError();
        return result;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(file);
        result.status = Status::openFailed;
        result.error = "lock path is not a regular file";
        return result;
    }
    // Offset zero and two MAXDWORD halves lock the largest range, whatever the file's length.
    // Unlocking must name the same range.
    OVERLAPPED whole {};
    // The share flags let a second process open the file, so it fails here and reports busy, not
    // openFailed.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        result.status = Status::busy;
        result.error = lastError();
        CloseHandle(file);
        return result;
    }
    LARGE_INTEGER zero {};
    DWORD written = 0;
    // SetEndOfFile cuts at the current position, so the pointer moves to the start first.
    const bool ok = SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) && SetEndOfFile(file)
        && WriteFile(file, content.data(), DWORD(content.size()), &written, nullptr)
        && written == DWORD(content.size());
    if (!ok) {
        result.status = Status::busy;
        result.error = lastError();
        OVERLAPPED unlock {};
        UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &unlock);
        CloseHandle(file);
        return result;
    }
    result.status = Status::held;
    result.handle = reinterpret_cast<std::intptr_t>(file);
    return result;
}

void release(std::intptr_t handle)
{
    // -1 is both the default in Result and INVALID_HANDLE_VALUE.
    if (handle == -1 || handle == 0)
        return;
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    OVERLAPPED unlock {};
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &unlock);
    CloseHandle(file);
}

} // namespace instance_lock
