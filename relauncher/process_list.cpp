#include "process_list.h"

SnapshotFunctions ProcessSnapshotFunctions;

static bool snapshotFunctionsLookedUp;

static void LookUpSnapshotFunctions()
{
    if (snapshotFunctionsLookedUp || ProcessSnapshotFunctions.createSnapshot)
        return;
    snapshotFunctionsLookedUp = true;
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (!kernel32)
        return;
    SnapshotFunctions found;
    found.createSnapshot = reinterpret_cast<CreateSnapshotFunction>(
        reinterpret_cast<void *>(GetProcAddress(kernel32, "CreateToolhelp32Snapshot")));
    found.firstProcess = reinterpret_cast<WalkSnapshotFunction>(
        reinterpret_cast<void *>(GetProcAddress(kernel32, "Process32FirstW")));
    found.nextProcess = reinterpret_cast<WalkSnapshotFunction>(
        reinterpret_cast<void *>(GetProcAddress(kernel32, "Process32NextW")));
    if (found.createSnapshot && found.firstProcess && found.nextProcess)
        ProcessSnapshotFunctions = found;
}

void WalkProcessList(ProcessVisitor visit, void *context)
{
    LookUpSnapshotFunctions();
    const SnapshotFunctions &f = ProcessSnapshotFunctions;
    if (!f.createSnapshot)
        return;
    HANDLE snapshot = f.createSnapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE || !snapshot)
        return;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = f.firstProcess(snapshot, &entry); more && visit(entry, context);
         more = f.nextProcess(snapshot, &entry)) {
    }
    CloseHandle(snapshot);
}
