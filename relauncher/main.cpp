#include <windows.h>

#include "command_line.h"
#include "file_swap.h"
#include "main.h"
#include "parent_process.h"
#include "shell_launch.h"
#include "system_libraries.h"

const DWORD ParentGraceDelayMs = 4000;
static const wchar_t RestartKeyword[] = L"RESTART";

// FILETIME units per millisecond.
const DWORD FileTimeUnitsPerMs = 10000;

// Code unit for code unit: lstrcmpW would compare by the user's locale.
static bool IsSameText(const wchar_t *a, const wchar_t *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static ULONGLONG ToUnits(FILETIME time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// What is left of the grace that began when this process was created.
static DWORD GraceLeftMs()
{
    FILETIME created, exited, kernel, user, now;
    GetSystemTimeAsFileTime(&now);
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) || ToUnits(now) < ToUnits(created))
        return ParentGraceDelayMs;
    const ULONGLONG graceUnits = ParentGraceDelayMs * FileTimeUnitsPerMs;
    ULONGLONG elapsedUnits = ToUnits(now) - ToUnits(created);
    if (elapsedUnits >= graceUnits)
        return 0;
    // Rounded up, so that the parent is never ended early; in 32 bits, which
    // the grace fits in, so that no 64-bit division routine is needed.
    return (static_cast<DWORD>(graceUnits - elapsedUnits) + FileTimeUnitsPerMs - 1) / FileTimeUnitsPerMs;
}

static DWORD MsUntil(ULONGLONG tick)
{
    ULONGLONG now = GetTickCount64();
    return now < tick ? static_cast<DWORD>(tick - now) : 0;
}

static void Run(const wchar_t *first, const wchar_t *second)
{
    // The grace runs from this process's creation, so that the work done
    // meanwhile counts against it and never adds to it. The system clock is
    // read once, here: a change of it later on does not move the end.
    const ULONGLONG graceEndTick = GetTickCount64() + GraceLeftMs();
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
    TerminateProcessById(GetParentProcessId());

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
    // Before anything else that takes time: the parent may end by itself at
    // any moment.
    GetParentProcessId();

    const wchar_t *commandLine = GetCommandLineW();
    size_t size = (lstrlenW(commandLine) + 1) * sizeof(wchar_t);
    HANDLE heap = GetProcessHeap();
    wchar_t *first = static_cast<wchar_t *>(HeapAlloc(heap, 0, size));
    wchar_t *second = static_cast<wchar_t *>(HeapAlloc(heap, 0, size));
    if (first && second) {
        CopyCommandLineArgument(commandLine, 1, first);
        CopyCommandLineArgument(commandLine, 2, second);
        if (first[0] != L'\0')
            Run(first, second);
    }
    if (first)
        HeapFree(heap, 0, first);
    if (second)
        HeapFree(heap, 0, second);
}
