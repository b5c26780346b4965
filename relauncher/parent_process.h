#pragma once

#include <windows.h>
#include <tlhelp32.h>

// How long TerminateProcessById waits for an ended process to be gone.
const DWORD ParentExitTimeoutMs = 5000;

// The id of the process that started this one, 0 when none was found. The
// first lookup that finds it fixes it for the whole run; a lookup that found
// nothing is done again in full at the next call.
DWORD GetParentProcessId();

// When the process was created, as a FILETIME value; 0 when it cannot be read.
ULONGLONG ProcessCreationTime(HANDLE process);

// Fixes the parent for the rest of the run, 0 for none: no lookup is done
// after this.
void SetParentProcessId(DWORD processId);

// Opens the process with the rights to end it, wait for it and read its
// times. Null when it cannot be opened, or when it was created after this
// process: a process created later holds a reused id and cannot be the one
// that started this process.
HANDLE OpenProcessStartedBeforeThis(DWORD processId, bool inheritable);

// Ends the process with exit code 0 and waits until it is gone, at most
// ParentExitTimeoutMs (not at all when it had ended already). A process
// created after this one holds a reused id and is left alone: it cannot be
// the one that started this process.
void TerminateProcessById(DWORD processId);

// The result of the last full lookup: 0 before the first and when none was
// found (a negative value means the same), then the id. Once SetParentProcessId has run, ParentProcessIdFixed
// is true and the id it was given stands, 0 included.
extern LONG CachedParentProcessId;
extern bool ParentProcessIdFixed;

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
