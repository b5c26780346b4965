#include "job_handover.h"

#include "command_line.h"
#include "desktop.h"
#include "parent_process.h"

static const wchar_t HandoverMarkerPrefix[] = L"|relauncher-handover|";
static const wchar_t HandoverMarkerSeparator = L'|';

// Holds any path that GetModuleFileNameW can return.
static const DWORD ModulePathCapacity = 32768;

static const wchar_t HexDigits[] = L"0123456789abcdef";

static int HexDigitValue(wchar_t c)
{
    for (int value = 0; value < 16; ++value) {
        if (HexDigits[value] == c)
            return value;
    }
    return -1;
}

// Reads 1 to `maxDigits` lower-case hexadecimal digits; null when there are
// none or more. Hexadecimal, so that no 64-bit division is needed.
static const wchar_t *ParseHex(const wchar_t *p, int maxDigits, ULONGLONG *value)
{
    ULONGLONG result = 0;
    int count = 0;
    for (int digit; (digit = HexDigitValue(*p)) >= 0; ++p, ++count)
        result = (result << 4) | static_cast<ULONGLONG>(digit);
    if (count == 0 || count > maxDigits)
        return nullptr;
    *value = result;
    return p;
}

// Writes `value` as `digits` hexadecimal digits, leading zeros included.
static wchar_t *AppendHex(wchar_t *out, ULONGLONG value, int digits)
{
    while (digits-- > 0)
        *out++ = HexDigits[static_cast<DWORD>(value >> (4 * digits)) & 0xf];
    return out;
}

bool ParseHandoverMarker(const wchar_t *commandLine, UINT_PTR *parentHandle, ULONGLONG *originalCreated)
{
    const wchar_t *p = commandLine;
    for (const wchar_t *prefix = HandoverMarkerPrefix; *prefix != L'\0'; ++prefix, ++p) {
        if (*p != *prefix)
            return false;
    }
    ULONGLONG handle = 0, created = 0;
    p = ParseHex(p, 2 * sizeof(UINT_PTR), &handle);
    if (!p || *p != HandoverMarkerSeparator)
        return false;
    p = ParseHex(p + 1, 2 * sizeof(ULONGLONG), &created);
    // The marker is the whole of argument 0: a blank or the end follows.
    if (!p || *p > L' ')
        return false;
    *parentHandle = static_cast<UINT_PTR>(handle);
    *originalCreated = created;
    return true;
}

void FormatCopyCommandLine(const wchar_t *commandLine, UINT_PTR parentHandle, ULONGLONG originalCreated,
                           wchar_t *copyCommandLine)
{
    lstrcpyW(copyCommandLine, HandoverMarkerPrefix);
    wchar_t *out = copyCommandLine + lstrlenW(HandoverMarkerPrefix);
    out = AppendHex(out, parentHandle, 2 * sizeof(UINT_PTR));
    *out++ = HandoverMarkerSeparator;
    out = AppendHex(out, originalCreated, 2 * sizeof(ULONGLONG));
    // The rest starts with a blank or is empty, and is split in the copy
    // exactly as it is here.
    lstrcpyW(out, SkipProgramName(commandLine));
}

void ReadRunOrigin(const wchar_t *commandLine, RunOrigin *origin)
{
    origin->isCopy = false;
    origin->started = ProcessCreationTime(GetCurrentProcess());
    origin->parent = nullptr;
    UINT_PTR handleValue = 0;
    ULONGLONG originalCreated = 0;
    if (!ParseHandoverMarker(commandLine, &handleValue, &originalCreated)) {
        // At once: the parent may end by itself at any moment, and its
        // handle keeps its id from going to another process.
        origin->parent = OpenParentProcess(GetParentProcessId());
        return;
    }
    origin->isCopy = true;
    origin->started = originalCreated;
    // Only a handle to another process is the parent. Anything else under
    // that value (nothing at all, a handle of another kind, the pseudo
    // handle of this process) is not ours to use or close.
    HANDLE parent = reinterpret_cast<HANDLE>(handleValue);
    DWORD parentId = handleValue != 0 ? GetProcessId(parent) : 0;
    if (parentId == GetCurrentProcessId())
        parentId = 0;
    if (parentId != 0)
        origin->parent = parent;
    // A lookup here would find the original, not the parent.
    SetParentProcessId(parentId);
}

// Starts the copy, which inherits `parent` (which may be null) and no other
// handle: callers often leave many of theirs inheritable, pipes among them,
// that the copy would otherwise hold for the whole run. (Should Windows
// refuse the list, the copy inherits as processes always did, rather than
// go without the parent.) Started running, never suspended: a suspended
// copy whose original was killed before resuming it would outlive the run.
static bool CreateCopyProcess(const wchar_t *program, wchar_t *copyCommandLine, HANDLE parent)
{
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_FORCEOFFFEEDBACK;
    DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
    HANDLE heap = GetProcessHeap();
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    void *attributes = parent && size ? HeapAlloc(heap, 0, size) : nullptr;
    bool listMade = attributes && InitializeProcThreadAttributeList(
                                      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes), 1, 0, &size);
    if (listMade && UpdateProcThreadAttribute(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes), 0,
                                              PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &parent, sizeof(parent), nullptr,
                                              nullptr)) {
        startup.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes);
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION copy;
    bool started = CreateProcessW(program, copyCommandLine, nullptr, nullptr, parent != nullptr, flags, nullptr,
                                  nullptr, &startup.StartupInfo, &copy) != FALSE;
    if (started) {
        // The copy was not started by the process in front, so it could
        // not pass the foreground on to the program it starts: this
        // process, which was, lets it.
        AllowForeground(copy.dwProcessId);
        CloseHandle(copy.hThread);
        CloseHandle(copy.hProcess);
    }
    if (listMade)
        DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes));
    if (attributes)
        HeapFree(heap, 0, attributes);
    return started;
}

static bool StartCopy(const wchar_t *commandLine, HANDLE parent, ULONGLONG originalCreated)
{
    HANDLE heap = GetProcessHeap();
    wchar_t *program = static_cast<wchar_t *>(HeapAlloc(heap, 0, ModulePathCapacity * sizeof(wchar_t)));
    wchar_t *copyCommandLine = static_cast<wchar_t *>(
        HeapAlloc(heap, 0, (lstrlenW(commandLine) + HandoverMarkerMaxLength + 1) * sizeof(wchar_t)));
    bool started = false;
    if (program && copyCommandLine) {
        DWORD length = GetModuleFileNameW(nullptr, program, ModulePathCapacity);
        if (length > 0 && length < ModulePathCapacity) {
            FormatCopyCommandLine(commandLine, reinterpret_cast<UINT_PTR>(parent), originalCreated,
                                  copyCommandLine);
            started = CreateCopyProcess(program, copyCommandLine, parent);
        }
    }
    if (program)
        HeapFree(heap, 0, program);
    if (copyCommandLine)
        HeapFree(heap, 0, copyCommandLine);
    return started;
}

bool HandOverToCopyOutsideJob(const wchar_t *commandLine, const RunOrigin &origin)
{
    // A copy never hands over again, so the run cannot go round.
    if (origin.isCopy)
        return false;
    BOOL inJob = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob)
        return false;
    // The copy gets the very handle that was checked at the start, with the
    // same rights, and no process but the copy may inherit it.
    HANDLE parent = nullptr;
    if (origin.parent)
        DuplicateHandle(GetCurrentProcess(), origin.parent, GetCurrentProcess(), &parent, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
    // Fails with ERROR_ACCESS_DENIED when the job lets nothing out; the run
    // then goes on here, and ends with the job.
    bool handedOver = StartCopy(commandLine, parent, origin.started);
    if (parent)
        CloseHandle(parent);
    return handedOver;
}

void CloseRunOrigin(RunOrigin *origin)
{
    if (origin->parent) {
        CloseHandle(origin->parent);
        origin->parent = nullptr;
    }
}
