#pragma once

#include <windows.h>

// How long EndParentProcess waits for an ended parent to be gone.
const DWORD ParentExitTimeoutMs = 5000;
// How long it waits for a parent that refuses to be ended to end by itself.
const DWORD ParentSelfExitTimeoutMs = 30000;

// The id of the process that started this one, 0 when none was found. The
// first lookup that finds it fixes it for the whole run; a lookup that found
// nothing is done again in full at the next call.
DWORD GetParentProcessId();

// Fixes the parent for the rest of the run, 0 for none: no lookup is done
// after this.
void SetParentProcessId(DWORD processId);

// When the process was created, as a FILETIME value; 0 when it cannot be read.
ULONGLONG ProcessCreationTime(HANDLE process);

// Whether a process created at `created` can be the one that started this
// process, created at `ownCreated`, when it was opened before `now` (all
// FILETIME values, on the system clock). See parent_process.cpp.
bool CanBeParentProcess(ULONGLONG created, ULONGLONG ownCreated, ULONGLONG now);

// Opens the process `processId` as the parent of this one, with the rights
// to end it, wait for it and read its times; with the rights to wait for it
// and read its times alone where it refuses to be ended. The handle keeps
// the id from going to another process for as long as it is open. Null
// when the process cannot be opened so, or cannot be the parent (see
// CanBeParentProcess).
HANDLE OpenParentProcess(DWORD processId);

// Ends the parent with exit code 0 and waits until it is gone, at most
// ParentExitTimeoutMs. A parent that refuses to be ended is waited for
// instead, ParentSelfExitTimeoutMs at most. The desktop shell and a process
// that Windows marks as critical are left alone, and not waited for. Null
// does nothing.
void EndParentProcess(HANDLE parent);

// The result of the last full lookup: 0 before the first and when none was
// found (a negative value means the same), then the id. Once
// SetParentProcessId has run, ParentProcessIdFixed is true and the id it was
// given stands, 0 included.
extern LONG CachedParentProcessId;
extern bool ParentProcessIdFixed;

// IsProcessCritical, which kernel32 has from Windows 8.1 on, or the same
// question put to ntdll where it has not: looked up at first use; tests put
// their own in place.
typedef BOOL(WINAPI *IsProcessCriticalFunction)(HANDLE process, BOOL *critical);
extern IsProcessCriticalFunction CriticalProcessCheck;

// What IsProcessCritical answers, asked of ntdll, as Windows 7 and 8, which
// lack it, must be: false when the process cannot be opened to query it in
// full or the question cannot be put.
BOOL WINAPI IsProcessCriticalByBreakOnTermination(HANDLE process, BOOL *critical);
