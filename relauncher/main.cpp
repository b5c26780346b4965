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
const ULONGLONG FileTimeUnitsPerMs = 10000;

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

static ULONGLONG CreationTime()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    return ToUnits(created);
}

static LONGLONG PerformanceCount()
{
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return count.QuadPart;
}

static LONGLONG PerformanceFrequency()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// The performance count at which the grace ends, ParentGraceDelayMs after
// `created` (a FILETIME; 0 for now). The system clock is read once, here:
// a change of it later on does not move the end.
static LONGLONG GraceEnd(ULONGLONG created)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG elapsedMs = created && ToUnits(now) > created ? (ToUnits(now) - created) / FileTimeUnitsPerMs : 0;
    ULONGLONG leftMs = elapsedMs < ParentGraceDelayMs ? ParentGraceDelayMs - elapsedMs : 0;
    return PerformanceCount() + static_cast<LONGLONG>(leftMs) * PerformanceFrequency() / 1000;
}

// Rounded up: the parent is never ended early.
static DWORD MsUntil(LONGLONG end)
{
    LONGLONG left = end - PerformanceCount();
    if (left <= 0)
        return 0;
    LONGLONG frequency = PerformanceFrequency();
    return static_cast<DWORD>((left * 1000 + frequency - 1) / frequency);
}

static void Run(const wchar_t *first, const wchar_t *second)
{
    // The grace runs from this process's creation, so that the work done
    // meanwhile counts against it and never adds to it.
    const LONGLONG graceEnd = GraceEnd(CreationTime());
    const bool restart = IsSameText(first, RestartKeyword);
    // Everything that can be made ready while the parent still runs is done
    // now, within the grace, so that once the parent is gone only the swap's
    // rename and the launch are left.
    ShellLauncher launcher;
    PrepareShellLaunch(&launcher);
    PreparedSwap prepared;
    if (!restart)
        PrepareSwap(second, first, GetTickCount64() + MsUntil(graceEnd), &prepared);

    Sleep(MsUntil(graceEnd));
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
