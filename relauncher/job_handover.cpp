#include "job_handover.h"

#include "command_line.h"
#include "parent_process.h"

static const wchar_t HandoverMarkerPrefix[] = L"|relauncher-handover|";
static const wchar_t HandoverMarkerSeparator = L'|';

// FILETIME units per millisecond.
static const ULONGLONG FileTimeUnitsPerMs = 10000;

// Holds any path that GetModuleFileNameW can return.
static const DWORD ModulePathCapacity = 32768;

static ULONGLONG ToFileTimeValue(FILETIME time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

static ULONGLONG OwnCreationTime()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    return ToFileTimeValue(created);
}

static bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// Reads one or more digits, up to `max`; null when there are none or the
// number is larger.
static const wchar_t *ParseDecimal(const wchar_t *p, ULONGLONG max, ULONGLONG *value)
{
    if (!IsDigit(*p))
        return nullptr;
    ULONGLONG result = 0;
    for (; IsDigit(*p); ++p) {
        ULONGLONG digit = static_cast<ULONGLONG>(*p - L'0');
        if (result > max / 10 || result * 10 > max - digit)
            return nullptr;
        result = result * 10 + digit;
    }
    *value = result;
    return p;
}

static wchar_t *AppendDecimal(wchar_t *out, ULONGLONG value)
{
    wchar_t digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

bool ParseHandoverMarker(const wchar_t *argument0, UINT_PTR *parentHandle, ULONGLONG *originalCreated)
{
    const wchar_t *p = argument0;
    for (const wchar_t *prefix = HandoverMarkerPrefix; *prefix != L'\0'; ++prefix, ++p) {
        if (*p != *prefix)
            return false;
    }
    ULONGLONG handle = 0, created = 0;
    p = ParseDecimal(p, static_cast<UINT_PTR>(-1), &handle);
    if (!p || *p != HandoverMarkerSeparator)
        return false;
    p = ParseDecimal(p + 1, static_cast<ULONGLONG>(-1), &created);
    if (!p || *p != L'\0')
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
    out = AppendDecimal(out, parentHandle);
    *out++ = HandoverMarkerSeparator;
    out = AppendDecimal(out, originalCreated);
    // The rest starts with a blank or is empty, and is split in the copy
    // exactly as it is here.
    lstrcpyW(out, SkipProgramName(commandLine));
}

static bool ReadHandoverMarker(const wchar_t *commandLine, UINT_PTR *parentHandle, ULONGLONG *originalCreated)
{
    HANDLE heap = GetProcessHeap();
    wchar_t *argument0 =
        static_cast<wchar_t *>(HeapAlloc(heap, 0, (lstrlenW(commandLine) + 1) * sizeof(wchar_t)));
    if (!argument0)
        return false;
    CopyCommandLineArgument(commandLine, 0, argument0);
    bool isMarker = ParseHandoverMarker(argument0, parentHandle, originalCreated);
    HeapFree(heap, 0, argument0);
    return isMarker;
}

void ReadRunOrigin(const wchar_t *commandLine, RunOrigin *origin)
{
    origin->isCopy = false;
    origin->started = OwnCreationTime();
    origin->parent = nullptr;
    UINT_PTR handleValue = 0;
    ULONGLONG originalCreated = 0;
    if (!ReadHandoverMarker(commandLine, &handleValue, &originalCreated))
        return;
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
    // The open handle keeps the id from going to another process. A lookup
    // here would find the original, not the parent.
    SetParentProcessId(parentId);
}

static LPPROC_THREAD_ATTRIBUTE_LIST CreateHandleListAttribute(HANDLE *inherited)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    HANDLE heap = GetProcessHeap();
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(heap, 0, size));
    if (!attributes)
        return nullptr;
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        HeapFree(heap, 0, attributes);
        return nullptr;
    }
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(HANDLE),
                                   nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        HeapFree(heap, 0, attributes);
        return nullptr;
    }
    return attributes;
}

static void DeleteHandleListAttribute(LPPROC_THREAD_ATTRIBUTE_LIST attributes)
{
    DeleteProcThreadAttributeList(attributes);
    HeapFree(GetProcessHeap(), 0, attributes);
}

// Starts the copy, giving it `parent` (which may be null) and no other
// handle of this process where Windows lets the list of inherited handles be
// set. Started running, never suspended: a suspended copy whose original was
// killed before resuming it would outlive the run.
static bool CreateCopyProcess(const wchar_t *program, wchar_t *copyCommandLine, HANDLE parent)
{
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    startup.StartupInfo.dwFlags = STARTF_FORCEOFFFEEDBACK;
    DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = parent ? CreateHandleListAttribute(&parent) : nullptr;
    if (attributes) {
        startup.StartupInfo.cb = sizeof(startup);
        startup.lpAttributeList = attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION copy;
    BOOL created = CreateProcessW(program, copyCommandLine, nullptr, nullptr, parent != nullptr, flags, nullptr,
                                  nullptr, &startup.StartupInfo, &copy);
    if (attributes)
        DeleteHandleListAttribute(attributes);
    if (!created)
        return false;
    CloseHandle(copy.hThread);
    CloseHandle(copy.hProcess);
    return true;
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
    DWORD parentId = GetParentProcessId();
    HANDLE parent = parentId != 0 ? OpenProcessStartedBeforeThis(parentId, true) : nullptr;
    // Fails with ERROR_ACCESS_DENIED when the job lets nothing out; the run
    // then goes on here, and ends with the job.
    bool handedOver = StartCopy(commandLine, parent, origin.started);
    if (parent)
        CloseHandle(parent);
    return handedOver;
}

DWORD RestOfGraceMs(ULONGLONG started, ULONGLONG now, DWORD graceMs)
{
    const ULONGLONG grace = graceMs * FileTimeUnitsPerMs;
    // An unknown start, or one that lies ahead (the clock was set back, or
    // the marker was not written by an original), gets the whole grace.
    if (started == 0 || now < started || started > static_cast<ULONGLONG>(-1) - grace)
        return graceMs;
    const ULONGLONG end = started + grace;
    if (now >= end)
        return 0;
    // Rounded up, so the sleep never ends before the grace does.
    return static_cast<DWORD>((end - now + FileTimeUnitsPerMs - 1) / FileTimeUnitsPerMs);
}

void SleepRestOfGrace(const RunOrigin &origin, DWORD graceMs)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Sleep(RestOfGraceMs(origin.started, ToFileTimeValue(now), graceMs));
}

void CloseRunOrigin(RunOrigin *origin)
{
    if (origin->parent) {
        CloseHandle(origin->parent);
        origin->parent = nullptr;
    }
}
