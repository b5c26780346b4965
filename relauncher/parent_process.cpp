#include "parent_process.h"

#include "desktop.h"
#include "grace.h"
#include "process_list.h"

// Zero at start, like every global here: the program then has no section of
// initialised data, which would cost a file page of its own.
LONG CachedParentProcessId;
bool ParentProcessIdFixed = false;
IsProcessCriticalFunction CriticalProcessCheck;

struct OwnEntrySearch {
    DWORD ownId;
    DWORD parentId;
};

static bool TakeParentFromOwnEntry(const PROCESSENTRY32W &entry, void *context)
{
    OwnEntrySearch *search = static_cast<OwnEntrySearch *>(context);
    if (entry.th32ProcessID != search->ownId)
        return true;
    search->parentId = entry.th32ParentProcessID;
    return false;
}

DWORD GetParentProcessId()
{
    if (CachedParentProcessId > 0 || ParentProcessIdFixed)
        return static_cast<DWORD>(CachedParentProcessId);
    // This process's own entry, not the parent's, so that the answer does
    // not depend on the parent still running.
    OwnEntrySearch search = {GetCurrentProcessId(), 0};
    WalkProcessList(TakeParentFromOwnEntry, &search);
    CachedParentProcessId = static_cast<LONG>(search.parentId);
    return search.parentId;
}

void SetParentProcessId(DWORD processId)
{
    CachedParentProcessId = static_cast<LONG>(processId);
    ParentProcessIdFixed = true;
}

ULONGLONG ProcessCreationTime(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The parent was alive when it created this process, so its id can only
// have gone to another process after that: a process created later holds a
// reused id. Creation times are read off the system clock, which may have
// been set back since the parent started; the parent then seems to come
// after this process, but its time also lies ahead of the clock's `now`. A
// process that took over the id was created after this one and before
// `now`, read once it was opened, so on the clock in force: only a clock set
// back in the moment between this process's creation and `now` could hide
// it.
bool CanBeParentProcess(ULONGLONG created, ULONGLONG ownCreated, ULONGLONG now)
{
    return created != 0 && ownCreated != 0 && (created <= ownCreated || created > now);
}

HANDLE OpenParentProcess(DWORD processId)
{
    if (processId == 0)
        return nullptr;
    const DWORD waitAndRead = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | waitAndRead, FALSE, processId);
    // A parent that guards itself against being ended, or that runs at a
    // higher integrity level, may still be waited for.
    if (!process)
        process = OpenProcess(waitAndRead, FALSE, processId);
    if (process &&
        !CanBeParentProcess(ProcessCreationTime(process), ProcessCreationTime(GetCurrentProcess()), SystemTimeNow())) {
        CloseHandle(process);
        return nullptr;
    }
    return process;
}

typedef LONG(WINAPI *QueryInformationProcessFunction)(HANDLE process, ULONG kind, void *information, ULONG size,
                                                      ULONG *written);
// The flag that makes Windows stop when the process ends.
static const ULONG ProcessBreakOnTermination = 29;

BOOL WINAPI IsProcessCriticalByBreakOnTermination(HANDLE process, BOOL *critical)
{
    QueryInformationProcessFunction queryInformationProcess = reinterpret_cast<QueryInformationProcessFunction>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    HANDLE queried = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetProcessId(process));
    ULONG breakOnTermination = 0;
    bool read = queried && queryInformationProcess &&
                queryInformationProcess(queried, ProcessBreakOnTermination, &breakOnTermination,
                                        sizeof(breakOnTermination), nullptr) >= 0;
    if (queried)
        CloseHandle(queried);
    *critical = breakOnTermination != 0;
    return read;
}

static bool IsCriticalProcess(HANDLE process)
{
    if (!CriticalProcessCheck) {
        CriticalProcessCheck = reinterpret_cast<IsProcessCriticalFunction>(
            reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsProcessCritical")));
        if (!CriticalProcessCheck)
            CriticalProcessCheck = IsProcessCriticalByBreakOnTermination;
    }
    BOOL critical = FALSE;
    return CriticalProcessCheck(process, &critical) && critical;
}

static bool IsDesktopShell(HANDLE process)
{
    DWORD shell = ShellProcessId();
    return shell != 0 && GetProcessId(process) == shell;
}

void EndParentProcess(HANDLE parent)
{
    // Ending the user's desktop shell, or a process without which Windows
    // stops, would do far more harm than an update that does not take.
    if (!parent || IsDesktopShell(parent) || IsCriticalProcess(parent))
        return;
    // TerminateProcess only starts the end: the executable stays mapped,
    // and so cannot be replaced, until the process is torn down.
    WaitForSingleObject(parent, TerminateProcess(parent, 0) ? ParentExitTimeoutMs : ParentSelfExitTimeoutMs);
}
