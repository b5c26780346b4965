#include <windows.h>

#include "command_line.h"
#include "desktop.h"
#include "file_swap.h"
#include "grace.h"
#include "main.h"
#include "parent_process.h"
#include "shell_launch.h"
#include "system_libraries.h"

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

void RunRequest(const wchar_t *first, const wchar_t *second, const RunOrigin &origin)
{
    // The grace runs from the moment the relauncher that the parent started
    // was created, so that the work done meanwhile counts against it and
    // never adds to it.
    const ULONGLONG graceEndTick = GraceEndTick(origin.started);
    const bool restart = IsSameText(first, RestartKeyword);
    // Starting this process turned on the busy cursor, which would stay for
    // seconds over the application that the user is still working in.
    EndStartupFeedback();
    // Everything that can be made ready while the parent still runs is done
    // now, within the grace, so that once it is gone only the swap's rename
    // and the launch are left.
    ShellLauncher launcher;
    PrepareShellLaunch(&launcher);
    PreparedSwap prepared;
    if (!restart)
        PrepareSwap(second, first, graceEndTick, &prepared);

    Sleep(MsUntilTick(graceEndTick));
    // Last thing while the parent, which the user works in, may still be in
    // front: once it has ended, this process may grant nothing. Any process:
    // the program is not started yet.
    AllowForeground(ASFW_ANY);
    EndParentProcess(origin.parent);

    if (restart) {
        LaunchWithShell(&launcher, second);
    } else {
        MoveNewFileIntoPlace(second, first, &prepared);
        LaunchWithShell(&launcher, first);
    }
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
            RunRequest(first, second, origin);
    }
    if (first)
        HeapFree(heap, 0, first);
    if (second)
        HeapFree(heap, 0, second);
    CloseRunOrigin(&origin);
}
