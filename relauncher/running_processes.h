#pragma once

#include <windows.h>

// What became of the processes, other than this one, that ran an executable.
enum RunningProcessesOutcome {
    NoneRan,
    AllEnded,
    SomeStillRun,
};

// Waits until no other process runs the executable at `path`, until
// `deadlineTick` (GetTickCount64) at most. The processes are waited on, not
// the file tried again and again, so that this returns the moment the last
// one ends; one that starts meanwhile is waited for as well. A process that
// cannot be opened to read its executable's path is not seen.
RunningProcessesOutcome WaitForProcessesRunning(const wchar_t *path, ULONGLONG deadlineTick);
