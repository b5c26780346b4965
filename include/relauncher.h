/*
 * relauncher.h: starts relauncher.exe from a Windows program in C or C++,
 * to replace the program's executable with a new one and start it again,
 * or just to restart it.
 *
 *     if (RelauncherReplaceAndRestart(NULL, NULL, newFile) == RELAUNCHER_OK)
 *         return 0;  // exit now: the relauncher takes it from here
 *
 * Each call checks the paths, builds the relauncher's command line, starts
 * it with no window, detached and out of the caller's job where the job
 * allows, and returns once the caller can exit without taking the
 * relauncher down with it: when the relauncher has moved out of the job by
 * itself (its first process has ended) or has run for about a second. Then
 * exit (recommended), or keep running until the relauncher ends this
 * process, 4 seconds after it started.
 *
 * RelauncherCanReplace(target) tells beforehand whether this process can
 * replace the target at all, and if not why: call it before downloading an
 * update.
 *
 * Header only: include it in as many files of a program as you like. It
 * needs <windows.h>, kernel32 and advapi32 (which every Windows toolchain
 * links by default), nothing else.
 */
#ifndef RELAUNCHER_H
#define RELAUNCHER_H

#include <windows.h>

typedef enum RelauncherResult {
    /* Started: exit now, or keep running until the relauncher ends you. */
    RELAUNCHER_OK = 0,
    /* A path is empty. Nothing was started. */
    RELAUNCHER_EMPTY_PATH = 1,
    /* A path is not absolute. Nothing was started. */
    RELAUNCHER_RELATIVE_PATH = 2,
    /* A path holds a double quote, which the command line cannot carry.
     * Nothing was started. */
    RELAUNCHER_QUOTE_IN_PATH = 3,
    /* The command line would be longer than the 32767 characters that
     * Windows takes. Nothing was started. */
    RELAUNCHER_TOO_LONG = 4,
    /* Windows could not start the relauncher: GetLastError() says why
     * (ERROR_FILE_NOT_FOUND when there is no file at its path). */
    RELAUNCHER_START_FAILED = 5,
    /* The program started but ended at once with an exit code other than 0,
     * which relauncher.exe never gives: the file at its path is not a
     * working relauncher. */
    RELAUNCHER_EXITED_WITH_ERROR = 6,
    /* RelauncherCanReplace: a folder on the target's path has a name ending
     * in ".asar", which Electron reads as an archive, not a folder. */
    RELAUNCHER_INSIDE_ARCHIVE = 7,
    /* RelauncherCanReplace: this process cannot create and delete a file in
     * the target's folder: GetLastError() says why (ERROR_ACCESS_DENIED for
     * a per-machine install under Program Files, say). */
    RELAUNCHER_FOLDER_NOT_WRITABLE = 8,
    /* RelauncherCanReplace: Windows redirects this process's writes to
     * protected folders into the user's VirtualStore (a 32-bit program
     * without a manifest that asks for asInvoker): a download would land
     * there, where the relauncher does not look. */
    RELAUNCHER_VIRTUALIZED = 9,
    /* RelauncherCanReplace: this process cannot open the target for
     * deleting, which the rename over it takes: GetLastError() says why
     * (ERROR_ACCESS_DENIED without the right to delete it, as in
     * C:\ProgramData for another user's file; ERROR_SHARING_VIOLATION while
     * another process holds it open without FILE_SHARE_DELETE). */
    RELAUNCHER_TARGET_NOT_DELETABLE = 10
} RelauncherResult;

#ifdef __cplusplus
#define RELAUNCHER_FUNCTION static inline
#else
/* Every C compiler for Windows knows this spelling, also before C99. */
#define RELAUNCHER_FUNCTION static __inline
#endif

/* What follows up to the two calls at the end is not for callers. */

/* A Windows path has at most 32767 characters and a terminating null; a
 * command line has at most 32767 characters with its null. */
#define RELAUNCHER_PATH_CAPACITY 32768
#define RELAUNCHER_COMMAND_LINE_CAPACITY 32767

typedef struct RelauncherWork {
    wchar_t program[RELAUNCHER_PATH_CAPACITY];
    wchar_t relauncher[RELAUNCHER_PATH_CAPACITY + 16];
    wchar_t commandLine[RELAUNCHER_COMMAND_LINE_CAPACITY];
} RelauncherWork;

RELAUNCHER_FUNCTION int RelauncherIsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

/* A path that names the same file whatever the working directory and the
 * current drive: a drive letter and its root ("C:\", "C:/"), or two
 * separators, a name, a separator and another name: a share
 * ("\\server\share") or a device path ("\\?\C:\...", "\\.\..."). "C:app"
 * depends on the drive's current folder and "\app" on the current drive. */
RELAUNCHER_FUNCTION int RelauncherIsAbsolute(const wchar_t *path)
{
    const wchar_t *name;

    if (((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) && path[1] == L':' &&
        RelauncherIsSeparator(path[2]))
        return 1;
    if (!RelauncherIsSeparator(path[0]) || !RelauncherIsSeparator(path[1]))
        return 0;
    name = path + 2;
    if (*name == 0 || RelauncherIsSeparator(*name))
        return 0;
    while (*name != 0 && !RelauncherIsSeparator(*name))
        name++;
    return *name != 0 && name[1] != 0 && !RelauncherIsSeparator(name[1]);
}

RELAUNCHER_FUNCTION RelauncherResult RelauncherCheckPath(const wchar_t *path)
{
    const wchar_t *c;

    if (path == NULL || path[0] == 0)
        return RELAUNCHER_EMPTY_PATH;
    /* Before the form: a path that its caller has put in quotes already is
     * better told so than called relative. */
    for (c = path; *c != 0; c++) {
        if (*c == L'"')
            return RELAUNCHER_QUOTE_IN_PATH;
    }
    return RelauncherIsAbsolute(path) ? RELAUNCHER_OK : RELAUNCHER_RELATIVE_PATH;
}

/* Appends `text` at `*end` if it fits before `limit`, in double quotes when
 * asked, and a blank before it unless it comes first. */
RELAUNCHER_FUNCTION int RelauncherAppend(wchar_t **end, const wchar_t *limit, const wchar_t *text, int quoted,
                                         int first)
{
    const wchar_t *c;
    size_t length = 0;
    wchar_t *out = *end;

    for (c = text; *c != 0; c++)
        length++;
    /* The blank, the quotes and the terminating null. */
    if (length + 4 > (size_t)(limit - out))
        return 0;
    if (!first)
        *out++ = L' ';
    if (quoted)
        *out++ = L'"';
    for (c = text; *c != 0; c++)
        *out++ = *c;
    if (quoted)
        *out++ = L'"';
    *out = 0;
    *end = out;
    return 1;
}

/* The relauncher splits its command line at blanks, takes what stands
 * between double quotes as one stretch and drops the quotes. It knows no
 * escape character: a backslash is always just a backslash, also before a
 * quote. So each path goes in quotes, whole, as it is; none may hold a
 * quote. */
RELAUNCHER_FUNCTION RelauncherResult RelauncherBuildCommandLine(RelauncherWork *work, const wchar_t *relauncher,
                                                                const wchar_t *const arguments[2], int restart)
{
    wchar_t *end = work->commandLine;
    const wchar_t *limit = work->commandLine + RELAUNCHER_COMMAND_LINE_CAPACITY;
    RelauncherResult result = RelauncherCheckPath(relauncher);
    int i;

    for (i = 0; i < 2 && result == RELAUNCHER_OK; i++) {
        if (!(restart && i == 0))
            result = RelauncherCheckPath(arguments[i]);
    }
    if (result != RELAUNCHER_OK)
        return result;
    if (!RelauncherAppend(&end, limit, relauncher, 1, 1) || !RelauncherAppend(&end, limit, arguments[0], !restart, 0) ||
        !RelauncherAppend(&end, limit, arguments[1], 1, 0))
        return RELAUNCHER_TOO_LONG;
    return RELAUNCHER_OK;
}

/* Starts the relauncher and waits until the caller may exit. */
RELAUNCHER_FUNCTION RelauncherResult RelauncherStart(const wchar_t *relauncher, wchar_t *commandLine)
{
    /* No console. */
    const DWORD flags = DETACHED_PROCESS;
    STARTUPINFOW startup;
    PROCESS_INFORMATION started;
    DWORD exitCode = 0;
    BOOL ok;

    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    /* No busy cursor: the relauncher shows no window. */
    startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
    /* No handles inherited. Some launchers run their programs in a job
     * object that is killed as a whole when the program ends, which would
     * take the relauncher along: break away from the job where it lets us. */
    ok = CreateProcessW(relauncher, commandLine, NULL, NULL, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB, NULL, NULL,
                        &startup, &started);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
        ok = CreateProcessW(relauncher, commandLine, NULL, NULL, FALSE, flags, NULL, NULL, &startup, &started);
    if (!ok)
        return RELAUNCHER_START_FAILED;
    CloseHandle(started.hThread);
    /* Until its first process ends or has run for a second. A relauncher
     * that finds itself in a job moves out by itself where the job lets it
     * (it starts a copy of itself outside and ends, within a few tens of
     * milliseconds), and the caller's exit could close the job and kill it
     * before that. Outside a job it runs for seconds and the wait runs out.
     * A program that fails at once is caught here too. */
    if (WaitForSingleObject(started.hProcess, 1000) == WAIT_OBJECT_0)
        GetExitCodeProcess(started.hProcess, &exitCode);
    CloseHandle(started.hProcess);
    return exitCode == 0 ? RELAUNCHER_OK : RELAUNCHER_EXITED_WITH_ERROR;
}

/* Puts the running program's path in work->program and the path of
 * relauncher.exe in its folder in work->relauncher. */
RELAUNCHER_FUNCTION BOOL RelauncherFindBesideProgram(RelauncherWork *work)
{
    DWORD length = GetModuleFileNameW(NULL, work->program, RELAUNCHER_PATH_CAPACITY);
    const wchar_t *name = L"relauncher.exe";
    wchar_t *nameStart = work->relauncher;
    wchar_t *end = work->relauncher;
    const wchar_t *c;

    if (length == 0 || length >= RELAUNCHER_PATH_CAPACITY)
        return FALSE;
    for (c = work->program; *c != 0; c++) {
        *end++ = *c;
        if (RelauncherIsSeparator(*c))
            nameStart = end;
    }
    for (end = nameStart; *name != 0; name++)
        *end++ = *name;
    *end = 0;
    return TRUE;
}

/* `arguments` are TARGET and NEWFILE, or RESTART and PROGRAM. A null
 * relauncher, TARGET or PROGRAM is taken from the running program. */
RELAUNCHER_FUNCTION RelauncherResult RelauncherRun(const wchar_t *relauncher, const wchar_t *arguments[2], int restart)
{
    RelauncherWork *work = (RelauncherWork *)HeapAlloc(GetProcessHeap(), 0, sizeof(RelauncherWork));
    const int programIndex = restart ? 1 : 0;
    RelauncherResult result;
    DWORD error;

    if (work == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return RELAUNCHER_START_FAILED;
    }
    if ((relauncher == NULL || arguments[programIndex] == NULL) && !RelauncherFindBesideProgram(work)) {
        result = RELAUNCHER_START_FAILED;
    } else {
        if (relauncher == NULL)
            relauncher = work->relauncher;
        if (arguments[programIndex] == NULL)
            arguments[programIndex] = work->program;
        result = RelauncherBuildCommandLine(work, relauncher, arguments, restart);
        if (result == RELAUNCHER_OK)
            result = RelauncherStart(relauncher, work->commandLine);
    }
    /* GetLastError() stays that of the start. */
    error = GetLastError();
    HeapFree(GetProcessHeap(), 0, work);
    SetLastError(error);
    return result;
}

/* Whether a component of `path` before the last has a name that ends in
 * ".asar", in any case: Electron takes every such file for an archive and
 * serves what is "inside" it from there, and nothing inside can be replaced. */
RELAUNCHER_FUNCTION int RelauncherIsInsideArchive(const wchar_t *path)
{
    const wchar_t *c;

    for (c = path; *c != 0; c++) {
        if (RelauncherIsSeparator(*c) && c - path >= 5 && c[-5] == L'.' && (c[-4] | 0x20) == L'a' &&
            (c[-3] | 0x20) == L's' && (c[-2] | 0x20) == L'a' && (c[-1] | 0x20) == L'r')
            return 1;
    }
    return 0;
}

/* Room for the probe's suffix: ".<pid>-<16 hex digits>.relauncher-probe". */
#define RELAUNCHER_PROBE_SUFFIX_CAPACITY 48
/* The longest name of a file that Windows file systems take. */
#define RELAUNCHER_NAME_CAPACITY 255

typedef struct RelauncherProbeWork {
    wchar_t target[RELAUNCHER_PATH_CAPACITY];
    wchar_t full[RELAUNCHER_PATH_CAPACITY];
    wchar_t probe[RELAUNCHER_PATH_CAPACITY + 8];
} RelauncherProbeWork;

RELAUNCHER_FUNCTION wchar_t *RelauncherAppendHex(wchar_t *out, ULONGLONG value, int digits)
{
    int i;

    for (i = digits - 1; i >= 0; i--)
        *out++ = L"0123456789abcdef"[(value >> (4 * i)) & 0xF];
    return out;
}

/* The prefix that puts `full` (a full path) in the extended form, which
 * MAX_PATH does not limit, and in *rest where the text of `full` that follows it starts. */
RELAUNCHER_FUNCTION const wchar_t *RelauncherExtendedPrefix(const wchar_t *full, const wchar_t **rest)
{
    *rest = full;
    /* In the extended or the device form already. */
    if (full[0] == L'\\' && full[1] == L'\\' && (full[2] == L'?' || full[2] == L'.') && full[3] == L'\\')
        return L"";
    if (full[0] == L'\\' && full[1] == L'\\') {
        /* \\server\share\... is \\?\UNC\server\share\... */
        *rest = full + 1;
        return L"\\\\?\\UNC";
    }
    return L"\\\\?\\";
}

/* Copies the text from `c` up to `end` (its null when `end` is null) to
 * `out`, and returns where it stopped writing. */
RELAUNCHER_FUNCTION wchar_t *RelauncherCopyText(wchar_t *out, const wchar_t *c, const wchar_t *end)
{
    for (; end != NULL ? c < end : *c != 0; c++)
        *out++ = *c;
    return out;
}

/* Puts in work->probe the path of a file beside work->full (a full path)
 * that is named after it, "<name>.<pid>-<unique>.relauncher-probe", with
 * its name cut to keep the whole within the length a file name may have, in
 * the extended form. FALSE if it is too long. */
RELAUNCHER_FUNCTION BOOL RelauncherProbePath(RelauncherProbeWork *work, ULONGLONG unique)
{
    const wchar_t *full;
    const wchar_t *prefix = RelauncherExtendedPrefix(work->full, &full);
    const wchar_t *name;
    const wchar_t *end;
    wchar_t *out = work->probe;

    name = full;
    for (end = full; *end != 0; end++) {
        if (RelauncherIsSeparator(*end))
            name = end + 1;
    }
    if (end - name > RELAUNCHER_NAME_CAPACITY - RELAUNCHER_PROBE_SUFFIX_CAPACITY) {
        end = name + (RELAUNCHER_NAME_CAPACITY - RELAUNCHER_PROBE_SUFFIX_CAPACITY);
        /* Not between the two halves of a surrogate pair. */
        if (end[-1] >= 0xD800 && end[-1] <= 0xDBFF)
            end--;
    }
    if (8 + (size_t)(end - full) + RELAUNCHER_PROBE_SUFFIX_CAPACITY >= RELAUNCHER_PATH_CAPACITY)
        return FALSE;
    out = RelauncherCopyText(out, prefix, NULL);
    out = RelauncherCopyText(out, full, end);
    *out++ = L'.';
    out = RelauncherAppendHex(out, GetCurrentProcessId(), 8);
    *out++ = L'-';
    out = RelauncherAppendHex(out, unique, 16);
    out = RelauncherCopyText(out, L".relauncher-probe", NULL);
    *out = 0;
    return TRUE;
}

/* Whether this process can create a file beside work->full and delete it
 * again, which is what putting a new file in the target's place takes. */
RELAUNCHER_FUNCTION RelauncherResult RelauncherProbeFolder(RelauncherProbeWork *work)
{
    LARGE_INTEGER counter;
    HANDLE probe = INVALID_HANDLE_VALUE;
    ULONGLONG unique;
    int attempt;

    QueryPerformanceCounter(&counter);
    unique = (ULONGLONG)counter.QuadPart ^ ((ULONGLONG)GetCurrentThreadId() << 44);
    /* A name that is taken already, by a probe that another thread made at
     * the same moment or that a crash left, gets another. */
    for (attempt = 0; attempt < 16 && probe == INVALID_HANDLE_VALUE; attempt++) {
        if (!RelauncherProbePath(work, unique + (ULONGLONG)attempt)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return RELAUNCHER_TOO_LONG;
        }
        probe = CreateFileW(work->probe, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, NULL);
        if (probe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return RELAUNCHER_FOLDER_NOT_WRITABLE;
    }
    if (probe == INVALID_HANDLE_VALUE)
        return RELAUNCHER_FOLDER_NOT_WRITABLE;
    CloseHandle(probe);
    if (!DeleteFileW(work->probe))
        return RELAUNCHER_FOLDER_NOT_WRITABLE;
    SetLastError(ERROR_SUCCESS);
    return RELAUNCHER_OK;
}

/* Whether this process can open work->full (a full path) for deleting, as
 * renaming the new file over it takes: the right to create files in a
 * folder is not the right to delete those of others in it. It asks for
 * that access alone, lets others do anything with the file meanwhile, and
 * changes nothing. The link itself, where the target is one: the rename
 * replaces the link. A missing target is no obstacle. */
RELAUNCHER_FUNCTION RelauncherResult RelauncherProbeTarget(RelauncherProbeWork *work)
{
    const wchar_t *full;
    const wchar_t *prefix = RelauncherExtendedPrefix(work->full, &full);
    HANDLE target;

    *RelauncherCopyText(RelauncherCopyText(work->probe, prefix, NULL), full, NULL) = 0;
    target = CreateFileW(work->probe, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (target == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return RELAUNCHER_TARGET_NOT_DELETABLE;
    } else {
        CloseHandle(target);
    }
    SetLastError(ERROR_SUCCESS);
    return RELAUNCHER_OK;
}

/* Whether Windows redirects this process's writes to protected folders
 * (Program Files, Windows, ProgramData) into the user's VirtualStore, as it
 * does for a 32-bit program whose manifest does not say asInvoker, run
 * without an administrator's rights. The probe would succeed there, and the
 * relauncher, whose manifest says asInvoker, would find no download in the
 * target's folder. FALSE when the token cannot tell, as before Vista, which
 * knew no virtualization. */
RELAUNCHER_FUNCTION BOOL RelauncherIsVirtualized(void)
{
    HANDLE token;
    DWORD enabled = 0;
    DWORD size = 0;

    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return FALSE;
    if (!GetTokenInformation(token, TokenVirtualizationEnabled, &enabled, sizeof(enabled), &size))
        enabled = 0;
    CloseHandle(token);
    return enabled != 0;
}

/* RelauncherCanReplace, with `virtualized` in the place of what
 * RelauncherIsVirtualized says: the tests drive the decision with it. */
RELAUNCHER_FUNCTION RelauncherResult RelauncherCheckReplace(const wchar_t *target, BOOL virtualized)
{
    RelauncherProbeWork *work = (RelauncherProbeWork *)HeapAlloc(GetProcessHeap(), 0, sizeof(RelauncherProbeWork));
    RelauncherResult result;
    DWORD length;
    DWORD error;

    if (work == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return RELAUNCHER_FOLDER_NOT_WRITABLE;
    }
    if (target == NULL) {
        length = GetModuleFileNameW(NULL, work->target, RELAUNCHER_PATH_CAPACITY);
        target = length > 0 && length < RELAUNCHER_PATH_CAPACITY ? work->target : L"";
    }
    result = RelauncherCheckPath(target);
    if (result == RELAUNCHER_OK && RelauncherIsInsideArchive(target))
        result = RELAUNCHER_INSIDE_ARCHIVE;
    /* Before the probe, which would succeed in the VirtualStore. */
    if (result == RELAUNCHER_OK && virtualized) {
        SetLastError(ERROR_SUCCESS);
        result = RELAUNCHER_VIRTUALIZED;
    }
    if (result == RELAUNCHER_OK) {
        /* Slashes and dots resolved, as the extended form takes none; a path
         * in that form is taken as it is. */
        if (target[0] == L'\\' && target[1] == L'\\' && target[2] == L'?' && target[3] == L'\\') {
            for (length = 0; length < RELAUNCHER_PATH_CAPACITY && target[length] != 0; length++)
                work->full[length] = target[length];
            if (length < RELAUNCHER_PATH_CAPACITY)
                work->full[length] = 0;
        } else {
            length = GetFullPathNameW(target, RELAUNCHER_PATH_CAPACITY, work->full, NULL);
        }
        if (length == 0)
            result = RELAUNCHER_FOLDER_NOT_WRITABLE;
        else if (length >= RELAUNCHER_PATH_CAPACITY)
            result = RELAUNCHER_TOO_LONG;
        else
            result = RelauncherProbeFolder(work);
    }
    if (result == RELAUNCHER_OK)
        result = RelauncherProbeTarget(work);
    /* GetLastError() stays that of the probe. */
    error = GetLastError();
    HeapFree(GetProcessHeap(), 0, work);
    SetLastError(error);
    return result;
}

/* The calls. */

/*
 * Replaces `target` with `newFile` once this process has ended, and starts
 * it again, with no arguments.
 *   relauncher: the path of relauncher.exe, or NULL for relauncher.exe in
 *               the running program's folder
 *   target:     the executable to replace, or NULL for the running
 *               program's own
 *   newFile:    the new executable, complete and closed; best staged beside
 *               the target, as "<target>.new" say
 * Each path must be absolute and hold no double quote.
 */
RELAUNCHER_FUNCTION RelauncherResult RelauncherReplaceAndRestart(const wchar_t *relauncher, const wchar_t *target,
                                                                 const wchar_t *newFile)
{
    const wchar_t *arguments[2];

    if (newFile == NULL)
        return RELAUNCHER_EMPTY_PATH;
    arguments[0] = target;
    arguments[1] = newFile;
    return RelauncherRun(relauncher, arguments, 0);
}

/*
 * Starts `program` once this process has ended, with no arguments.
 *   relauncher: as above
 *   program:    the program to start, or NULL for the running program
 */
RELAUNCHER_FUNCTION RelauncherResult RelauncherRestart(const wchar_t *relauncher, const wchar_t *program)
{
    const wchar_t *arguments[2];

    arguments[0] = L"RESTART";
    arguments[1] = program;
    return RelauncherRun(relauncher, arguments, 1);
}

/*
 * Tells whether this process can replace `target`, before anything is
 * downloaded: RELAUNCHER_OK if it can. Otherwise the update would not take,
 * and the result says why, so that the application can send the user to an
 * installer instead:
 *   RELAUNCHER_EMPTY_PATH, RELAUNCHER_RELATIVE_PATH,
 *   RELAUNCHER_QUOTE_IN_PATH   the path, as for the other calls
 *   RELAUNCHER_INSIDE_ARCHIVE  a folder on the path ends in ".asar"
 *                              (Electron's app.asar\x\app.exe, say)
 *   RELAUNCHER_VIRTUALIZED     Windows redirects this program's writes to
 *                              protected folders into the user's
 *                              VirtualStore: give it a manifest that asks
 *                              for asInvoker
 *   RELAUNCHER_FOLDER_NOT_WRITABLE
 *                              this process cannot create and delete a file
 *                              in the target's folder; GetLastError() says
 *                              why
 *   RELAUNCHER_TARGET_NOT_DELETABLE
 *                              this process cannot open the target for
 *                              deleting; GetLastError() says why
 *   RELAUNCHER_TOO_LONG        the path leaves no room for a file beside it
 *   target: the executable to replace, or NULL for the running program's
 *           own
 * It finds out by creating an empty file beside the target, named after it
 * ("<name>.<pid>-<unique>.relauncher-probe"), and deleting it again, and by
 * opening the target for deleting and closing it again, which changes
 * nothing. The target itself need not exist.
 */
RELAUNCHER_FUNCTION RelauncherResult RelauncherCanReplace(const wchar_t *target)
{
    return RelauncherCheckReplace(target, RelauncherIsVirtualized());
}

#endif /* RELAUNCHER_H */
