#pragma once

#include <windows.h>
#include <tlhelp32.h>

// The process snapshot functions, looked up by name in kernel32 at first use
// so that the program still starts where they are missing. Null until then;
// tests put their own in place.
typedef HANDLE(WINAPI *CreateSnapshotFunction)(DWORD flags, DWORD processId);
typedef BOOL(WINAPI *WalkSnapshotFunction)(HANDLE snapshot, PROCESSENTRY32W *entry);
struct SnapshotFunctions {
    CreateSnapshotFunction createSnapshot;
    WalkSnapshotFunction firstProcess;
    WalkSnapshotFunction nextProcess;
};
extern SnapshotFunctions ProcessSnapshotFunctions;

// Called for each entry of the process list in turn; false ends the walk.
typedef bool (*ProcessVisitor)(const PROCESSENTRY32W &entry, void *context);

// Takes a snapshot of the process list and shows `visit` its entries, until
// the list ends or `visit` returns false. Nothing is shown when no snapshot
// can be taken.
void WalkProcessList(ProcessVisitor visit, void *context);
