#include "file_swap.h"

#include "file_identity.h"
#include "long_paths.h"
#include "running_processes.h"

// Appended to the target's path to name the copy of a new file that comes
// from another volume. One name per target: a copy left behind by a run that
// was killed is replaced by the next run, not added to.
static const wchar_t StagedFileSuffix[] = L".relauncher-staged";

// An ended program's executable stays locked until its process is torn
// down, and virus scanners and indexers often hold a freshly written file
// open for a moment: a file step that fails for a lock is tried again.
const DWORD SwapRetryIntervalMs = 100;

MoveFileFunction MoveFileForSwap;

typedef BOOL (*FileStep)(const wchar_t *from, const wchar_t *to);

// How long a swap may still wait, and for what.
struct SwapLimits {
    // What is left of SwapRetryWindowMs.
    DWORD lockRetryMs;
    // Until when processes that run the target are waited for.
    ULONGLONG runningTargetDeadlineTick;
    // The processes that run the target have been looked for, and there
    // were none, or some that did not end in time: not looked for again.
    bool runningTargetSettled;
};

// File systems take names of at most 255 characters: where the target's
// own name leaves no room for the suffix, the suffix takes the place of
// its end, so that the copy's name is never too long where the target's
// is not.
static const int MaxNameLength = 255;

static wchar_t *StagedPathFor(const wchar_t *target)
{
    const int suffixLength = sizeof(StagedFileSuffix) / sizeof(wchar_t) - 1;
    int length = lstrlenW(target);
    int nameStart = length;
    while (nameStart > 0 && target[nameStart - 1] != L'\\')
        --nameStart;
    if (length - nameStart > MaxNameLength - suffixLength) {
        length = nameStart + MaxNameLength - suffixLength;
        // Not between the two halves of a character outside the BMP.
        if (target[length] >= 0xDC00 && target[length] <= 0xDFFF)
            --length;
    }
    // The suffix's size counts its terminating zero.
    wchar_t *staged =
        static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, length * sizeof(wchar_t) + sizeof(StagedFileSuffix)));
    if (staged) {
        CopyMemory(staged, target, length * sizeof(wchar_t));
        lstrcpyW(staged + length, StagedFileSuffix);
    }
    return staged;
}

// Clears the read-only attribute of `path`, if it has it, and returns the
// attributes to put back with PutReadOnlyBack (0 when there is nothing to
// put back).
static DWORD SetReadOnlyAside(const wchar_t *path)
{
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return 0;
    // No attributes at all would mean "leave them as they are".
    DWORD without = attributes & ~FILE_ATTRIBUTE_READONLY;
    SetFileAttributesW(path, without ? without : FILE_ATTRIBUTE_NORMAL);
    return attributes;
}

// Leaves the last error as it was.
static void PutReadOnlyBack(const wchar_t *path, DWORD attributes)
{
    if (!attributes)
        return;
    DWORD error = GetLastError();
    SetFileAttributesW(path, attributes);
    SetLastError(error);
}

// DeleteFile refuses a read-only file.
static void RemoveFile(const wchar_t *path)
{
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path);
}

static bool IsExistingFile(const wchar_t *path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

static BOOL RenameOver(const wchar_t *from, const wchar_t *to)
{
    // Within one volume a rename: the target never stands without a file.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    return MoveFileForSwap ? MoveFileForSwap(from, to, flags) : MoveFileExW(from, to, flags);
}

// FlushFileBuffers needs a handle with write access, which a read-only file
// refuses: the attribute is set aside while the file is flushed.
static BOOL FlushToDisk(const wchar_t *path, const wchar_t *)
{
    DWORD readOnly = SetReadOnlyAside(path);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    BOOL flushed = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
    }
    PutReadOnlyBack(path, readOnly);
    return flushed;
}

static DWORD CALLBACK StopAtDeadline(LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD, HANDLE,
                                     HANDLE, void *deadlineTick)
{
    return GetTickCount64() < *static_cast<ULONGLONG *>(deadlineTick) ? PROGRESS_CONTINUE : PROGRESS_CANCEL;
}

// Copies `from` to `to`, attributes and all, and flushes the copy to disk.
// Gives up, removing what it wrote, once GetTickCount64 reaches
// `deadlineTick` (never when it is 0).
static bool CopyAndFlush(const wchar_t *from, const wchar_t *to, ULONGLONG deadlineTick)
{
    // A copy left over may be read-only, and CopyFileEx would not replace it.
    RemoveFile(to);
    bool copied = CopyFileExW(from, to, deadlineTick ? StopAtDeadline : nullptr, &deadlineTick, nullptr, 0) &&
                  FlushToDisk(to, nullptr);
    if (!copied) {
        DWORD error = GetLastError();
        RemoveFile(to);
        SetLastError(error);
    }
    return copied;
}

static BOOL CopyOver(const wchar_t *from, const wchar_t *to)
{
    return CopyAndFlush(from, to, 0);
}

static bool IsLockError(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

// Runs `step`, retrying while it fails for a lock and the limits last.
// When `runnable` is named, the lock may be Windows refusing to replace an
// executable that a process runs: the application's helpers, the first
// stage of a bundle or a second instance often end a moment after the
// parent, and are waited for before anything else. Leaves the step's own
// error as the last error.
static bool RunFileStep(FileStep step, const wchar_t *from, const wchar_t *to, SwapLimits *limits,
                        const wchar_t *runnable = nullptr)
{
    for (;;) {
        if (step(from, to))
            return true;
        DWORD error = GetLastError();
        if (IsLockError(error) && runnable && !limits->runningTargetSettled) {
            RunningProcessesOutcome outcome = WaitForProcessesRunning(runnable, limits->runningTargetDeadlineTick);
            if (outcome == AllEnded)
                continue;
            limits->runningTargetSettled = true;
            if (outcome == SomeStillRun)
                limits->lockRetryMs = 0;
        }
        if (!IsLockError(error) || limits->lockRetryMs == 0) {
            SetLastError(error);
            return false;
        }
        DWORD pause = limits->lockRetryMs < SwapRetryIntervalMs ? limits->lockRetryMs : SwapRetryIntervalMs;
        Sleep(pause);
        limits->lockRetryMs -= pause;
    }
}

// Windows refuses to rename over a read-only file: the attribute is set
// aside for the rename and put back if the rename does not happen.
static bool ReplaceTarget(const wchar_t *from, const wchar_t *target, SwapLimits *limits)
{
    DWORD readOnly = SetReadOnlyAside(target);
    bool replaced = RunFileStep(RenameOver, from, target, limits, target);
    if (!replaced)
        PutReadOnlyBack(target, readOnly);
    return replaced;
}

// Puts a flushed copy of the new file beside the target (unless one stands
// there already) and renames it over the target.
static void ReplaceThroughStagedCopy(const wchar_t *newFile, const wchar_t *target, bool copyMade,
                                     SwapLimits *limits)
{
    wchar_t *staged = StagedPathFor(target);
    if (!staged)
        return;
    if ((copyMade || RunFileStep(CopyOver, newFile, staged, limits)) && ReplaceTarget(staged, target, limits))
        RemoveFile(newFile);
    else
        RemoveFile(staged);
    FreePath(staged);
}

static bool ReadSizeAndWriteTime(const wchar_t *path, ULONGLONG *size, FILETIME *written)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    *size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    *written = data.ftLastWriteTime;
    return true;
}

static bool IsUnchangedSincePrepared(const wchar_t *newFile, const PreparedSwap *prepared)
{
    ULONGLONG size;
    FILETIME written;
    return ReadSizeAndWriteTime(newFile, &size, &written) && size == prepared->newFileSize &&
           CompareFileTime(&written, &prepared->newFileWritten) == 0;
}

// Whether the rename from `newFile` to `target` stays on one volume. When
// in doubt (no target yet), or when two volumes share a serial number, the
// answer is yes; the rename then fails with ERROR_NOT_SAME_DEVICE and the
// copy is made after all.
static bool IsOnTargetsVolume(const wchar_t *newFile, const wchar_t *target)
{
    FileIdentity newFileIdentity, targetIdentity;
    return !ReadFileIdentity(newFile, &newFileIdentity) || !ReadFileIdentity(target, &targetIdentity) ||
           newFileIdentity.volumeSerial == targetIdentity.volumeSerial;
}

static void Prepare(const wchar_t *newFile, const wchar_t *target, ULONGLONG deadlineTick, PreparedSwap *prepared)
{
    // Read before the work, so that a change made while it runs shows later.
    if (!ReadSizeAndWriteTime(newFile, &prepared->newFileSize, &prepared->newFileWritten))
        return;
    if (IsOnTargetsVolume(newFile, target)) {
        prepared->newFileFlushed = FlushToDisk(newFile, nullptr);
        return;
    }
    wchar_t *staged = StagedPathFor(target);
    if (!staged)
        return;
    // Never past the deadline, so that the grace is never lengthened.
    prepared->stagedCopyMade = GetTickCount64() < deadlineTick && CopyAndFlush(newFile, staged, deadlineTick);
    FreePath(staged);
}

static void MoveIntoPlace(const wchar_t *newFile, const wchar_t *target, const PreparedSwap *prepared)
{
    // A new file unchanged since it was prepared is there: the search that
    // tells otherwise reads its folder, which the user waits for.
    bool unchanged = IsUnchangedSincePrepared(newFile, prepared);
    if (!unchanged && !IsExistingFile(newFile)) {
        wchar_t *staged = prepared->stagedCopyMade ? StagedPathFor(target) : nullptr;
        if (staged) {
            RemoveFile(staged);
            FreePath(staged);
        }
        return;
    }
    SwapLimits limits = {SwapRetryWindowMs, GetTickCount64() + RunningTargetTimeoutMs, false};
    if (prepared->stagedCopyMade) {
        // A new file that changed since it was copied is copied again.
        ReplaceThroughStagedCopy(newFile, target, unchanged, &limits);
        return;
    }
    // A new file that cannot be flushed is still held by someone, who may be
    // writing it: it is not put in place.
    if (!(prepared->newFileFlushed && unchanged) && !RunFileStep(FlushToDisk, newFile, nullptr, &limits))
        return;
    if (ReplaceTarget(newFile, target, &limits))
        return;
    if (GetLastError() == ERROR_NOT_SAME_DEVICE)
        ReplaceThroughStagedCopy(newFile, target, false, &limits);
}

// The paths are made full and extended-length for the file work, so that a
// path of any length works, and the copy beside the target, whose name is
// longer, does not run past a limit that the target is within.

void PrepareSwap(const wchar_t *newFile, const wchar_t *target, ULONGLONG deadlineTick, PreparedSwap *prepared)
{
    *prepared = PreparedSwap();
    wchar_t *newPath = ExtendedLengthPath(newFile);
    wchar_t *targetPath = ExtendedLengthPath(target);
    if (newPath && targetPath)
        Prepare(newPath, targetPath, deadlineTick, prepared);
    FreePath(newPath);
    FreePath(targetPath);
}

void MoveNewFileIntoPlace(const wchar_t *newFile, const wchar_t *target, const PreparedSwap *prepared)
{
    const PreparedSwap nothing = PreparedSwap();
    wchar_t *newPath = ExtendedLengthPath(newFile);
    wchar_t *targetPath = ExtendedLengthPath(target);
    if (newPath && targetPath)
        MoveIntoPlace(newPath, targetPath, prepared ? prepared : &nothing);
    FreePath(newPath);
    FreePath(targetPath);
}
