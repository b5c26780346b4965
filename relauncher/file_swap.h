#pragma once

#include <windows.h>

// How long, at most, a swap goes on trying while a file is locked.
const DWORD SwapRetryWindowMs = 2000;
// How long after it begins a swap waits, at most, for other processes that
// run the target's executable to end.
const DWORD RunningTargetTimeoutMs = 10000;

// What PrepareSwap got done while the parent still ran.
struct PreparedSwap {
    // The new file's data is on disk (same volume), or a flushed copy of it
    // stands beside the target (another volume).
    bool newFileFlushed;
    bool stagedCopyMade;
    // The new file as it was when it was flushed or copied: if it has
    // changed since, the work is done again.
    ULONGLONG newFileSize;
    FILETIME newFileWritten;
};

// Done during the grace, while the parent may still run, so that once it is
// gone only a rename is left: flushes the new file's data to disk or, when
// the new file is on another volume, copies it beside the target and
// flushes the copy. Gives up on the copy at `deadlineTick` (GetTickCount64)
// and touches the target in no way.
void PrepareSwap(const wchar_t *newFile, const wchar_t *target, ULONGLONG deadlineTick, PreparedSwap *prepared);

// Puts `newFile` in the place of `target`. Nothing is touched unless `newFile`
// names an existing file (not a directory). At every moment `target` holds the
// whole old file or the whole new one, also after a power cut: the new data
// is on disk before the rename. A swap that fails leaves both files as they
// were. A new file on another volume is first copied beside the target (or
// the copy that PrepareSwap made is used, when the new file has not changed
// since). A read-only target is replaced too. A target that other
// processes run is waited for until the last of them has ended,
// RunningTargetTimeoutMs at most; a file locked otherwise is waited for,
// SwapRetryWindowMs at most; any other failure ends the swap at once.
// `prepared` may be null.
void MoveNewFileIntoPlace(const wchar_t *newFile, const wchar_t *target, const PreparedSwap *prepared);

// The rename that puts a file in the target's place: MoveFileExW while this is
// null; tests put in one that behaves as Windows does where Wine does not.
typedef BOOL(WINAPI *MoveFileFunction)(const wchar_t *from, const wchar_t *to, DWORD flags);
extern MoveFileFunction MoveFileForSwap;
