#include <windows.h>

#include "command_line.h"
#include "file_swap.h"
#include "job_handover.h"
#include "main.h"
#include "parent_process.h"
#include "shell_launch.h"
#include "system_libraries.h"

const DWORD ParentGraceDelayMs = 4000;
static const wchar_t RestartKeyword[] = L"RESTART";

// Code unit for code unit: lstrcmpW would compare by the user's locale.
static bool IsSameText(const wchar_t *a, const wchar_t *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// What is left of the grace that began at `started` (a FILETIME value).
static DWORD GraceLeftMs(ULONGLONG started)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return RestOfGraceMs(started, (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime,
                         ParentGraceDelayMs);
}

static DWORD MsUntil(ULONGLONG tick)
{
    ULONGLONG now = GetTickCount64();
    return now < tick ? static_cast<DWORD>(tick - now) : 0;
}

static void Run(const wchar_t *first, const wchar_t *second, const RunOrigin &origin)
{
    // The grace runs from the moment the relauncher that the parent started
    // was created, so that the work done meanwhile counts against it and
    // never adds to it. The system clock is read once, here: a change of it
    // later on does not move the end.
    const ULONGLONG graceEndTick = GetTickCount64() + GraceLeftMs(origin.started);
    const bool restart = IsSameText(first, RestartKeyword);
    // Everything that can be made ready while the parent still runs is done
    // now, within the grace, so that once the parent is gone only the swap's
    // rename and the launch are left.
    ShellLauncher launcher;
    PrepareShellLaunch(&launcher);
    PreparedSwap prepared;
    if (!restart)
        PrepareSwap(second, first, graceEndTick, &prepared);

    Sleep(MsUntil(graceEndTick));
    EndParentProcess(origin.parent);

    if (restart) {
        LaunchWithShell(&launcher, second);
    } else {
        MoveNewFileIntoPlace(second, first, &prepared);
        LaunchWithShell(&launcher, first);
    }
    EndShellLaunch(&launcher);
}

void RunRelauncher()
{
    RestrictDllSearchToSystemFolder();
    const wchar_t *commandLine = GetCommandLineW();
    // Before anything else that takes time: the parent may end by itself at
    // any moment. A copy that took over the run has its parent from the
    // original.
    RunOrigin origin;
    ReadRunOrigin(commandLine, &origin);

    size_t size = (lstrlenW(commandLine) + 1) * sizeof(wchar_t);
    HANDLE heap = GetProcessHeap();
    wchar_t *first = static_cast<wchar_t *>(HeapAlloc(heap, 0, size));
    wchar_t *second = static_cast<wchar_t *>(HeapAlloc(heap, 0, size));
    if (first && second) {
        CopyCommandLineArgument(commandLine, 1, first);
        CopyCommandLineArgument(commandLine, 2, second);
        if (first[0] != L'\0' && !HandOverToCopyOutsideJob(commandLine, origin))
            Run(first, second, origin);
    }
    if (first)
        HeapFree(heap, 0, first);
    if (second)
        HeapFree(heap, 0, second);
    CloseRunOrigin(&origin);
}
