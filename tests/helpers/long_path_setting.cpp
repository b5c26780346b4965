// Says whether long paths are on for a process started now: ntdll's
// RtlAreLongPathsEnabled, which answers for its own process from the
// machine's LongPathsEnabled, as a process reads it once, and from the
// process's manifest, which for this program declares it long-path aware:
// so the answer is the machine setting's alone. Prints the answer and exits
// with 0 when long paths are off, 1 when they are on, 2 when this system has
// no such function (Windows before 10, version 1607, and Wine).
#include <windows.h>

#include <stdio.h>

int main()
{
    typedef BOOLEAN(NTAPI * AreLongPathsEnabledFunction)();
    AreLongPathsEnabledFunction areLongPathsEnabled = reinterpret_cast<AreLongPathsEnabledFunction>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlAreLongPathsEnabled")));
    if (!areLongPathsEnabled) {
        printf("long paths for a new process: unknown: ntdll has no RtlAreLongPathsEnabled\n");
        return 2;
    }
    const bool enabled = areLongPathsEnabled() != 0;
    printf("long paths for a new process: %s (RtlAreLongPathsEnabled)\n", enabled ? "on" : "off");
    return enabled ? 1 : 0;
}
