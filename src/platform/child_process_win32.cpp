/*
 * Hides the console window of children and ends the descendants of one. Windows keeps only a
 * parent id for each process, so the tree is rebuilt from a snapshot of all processes.
 */
#include "platform/child_process.h"

#include <QProcess>
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

namespace child_process {

void prepareForSystem(QProcess &process, bool endWithParent, bool ownProcessGroup)
{
    (void)endWithParent;
    (void)ownProcessGroup;
    // The flag is added with |= to keep those QProcess has already chosen.
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *arguments) { arguments->flags |= CREATE_NO_WINDOW; });
}

void killTree(qint64 pid)
{
    if (pid <= 0)
        return;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    std::vector<std::pair<DWORD, DWORD>> processes;  // (pid, parent pid)
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        processes.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    CloseHandle(snapshot);
    // The descendants, breadth first; the root itself is left to its QProcess.
    std::vector<DWORD> tree{DWORD(pid)};
    // With pid 10 and pairs (11, 10) and (12, 11), the list grows from 10 to 10, 11, 12. It is
    // walked by index because push_back can move the elements.
    for (size_t at = 0; at < tree.size(); ++at)
        for (const auto &[child, parent] : processes)
            if (parent == tree[at] && child != DWORD(pid))
                tree.push_back(child);
    // Starts at 1 to skip the root. A process that has already ended or cannot be opened is passed
    // over.
    for (size_t at = 1; at < tree.size(); ++at) {
        if (HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, tree[at])) {
            TerminateProcess(handle, 1);
            CloseHandle(handle);
        }
    }
}

} // namespace child_process
