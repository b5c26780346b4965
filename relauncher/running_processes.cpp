#include "running_processes.h"

#include "file_identity.h"
#include "grace.h"
#include "long_paths.h"
#include "process_list.h"

// Holds any path that QueryFullProcessImageNameW can return.
static const DWORD ImagePathCapacity = 32768;

struct RunnerSearch {
    FileIdentity executable;
    DWORD ownId;
    wchar_t *imagePath;
    HANDLE found[MAXIMUM_WAIT_OBJECTS];
    DWORD count;
};

// Compared by identity, not by path: a process may have been started by a
// short name, another case, a hard link or another drive letter for the
// same folder.
static bool RunsExecutable(HANDLE process, RunnerSearch *search)
{
    DWORD length = ImagePathCapacity;
    if (!QueryFullProcessImageNameW(process, 0, search->imagePath, &length))
        return false;
    wchar_t *image = ExtendedLengthPath(search->imagePath);
    FileIdentity identity;
    bool runs = image && ReadFileIdentity(image, &identity) && IsSameFile(identity, search->executable);
    FreePath(image);
    return runs;
}

// Keeps a handle to each process that still runs the executable, as many
// as one wait can take; the next round finds the rest.
static bool CollectRunner(const PROCESSENTRY32W &entry, void *context)
{
    RunnerSearch *search = static_cast<RunnerSearch *>(context);
    if (entry.th32ProcessID == search->ownId || entry.th32ProcessID == 0)
        return true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (!process)
        return true;
    // An ended process maps nothing, however long others hold it open.
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT && RunsExecutable(process, search)) {
        search->found[search->count++] = process;
        return search->count < MAXIMUM_WAIT_OBJECTS;
    }
    CloseHandle(process);
    return true;
}

RunningProcessesOutcome WaitForProcessesRunning(const wchar_t *path, ULONGLONG deadlineTick)
{
    RunnerSearch search;
    if (!ReadFileIdentity(path, &search.executable))
        return NoneRan;
    search.ownId = GetCurrentProcessId();
    search.imagePath = static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, ImagePathCapacity * sizeof(wchar_t)));
    if (!search.imagePath)
        return NoneRan;
    RunningProcessesOutcome outcome = NoneRan;
    for (;;) {
        search.count = 0;
        WalkProcessList(CollectRunner, &search);
        if (search.count == 0)
            break;
        DWORD waited = WaitForMultipleObjects(search.count, search.found, TRUE, MsUntilTick(deadlineTick));
        // The handles that CollectRunner opened.
        for (DWORD i = 0; i < search.count; ++i)
            CloseHandle(search.found[i]);
        if (waited >= WAIT_OBJECT_0 + search.count) {
            outcome = SomeStillRun;
            break;
        }
        outcome = AllEnded;
    }
    HeapFree(GetProcessHeap(), 0, search.imagePath);
    return outcome;
}
