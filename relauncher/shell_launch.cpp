#include "shell_launch.h"

#include "long_paths.h"
#include "system_libraries.h"

#include <objbase.h>

typedef void(WINAPI *CoUninitializeFunction)();

void PrepareShellLaunch(ShellLauncher *launcher)
{
    launcher->shellExecuteEx = reinterpret_cast<ShellExecuteExFunction>(
        reinterpret_cast<void *>(LookUpFunction(LoadSystemLibrary(L"shell32.dll"), "ShellExecuteExW")));
    HMODULE ole32 = LoadSystemLibrary(L"ole32.dll");
    launcher->coInitializeEx =
        reinterpret_cast<CoInitializeExFunction>(reinterpret_cast<void *>(LookUpFunction(ole32, "CoInitializeEx")));
    CoUninitializeFunction coUninitialize =
        reinterpret_cast<CoUninitializeFunction>(reinterpret_cast<void *>(LookUpFunction(ole32, "CoUninitialize")));
    // COM's first set-up in a process is the slow one (tens of milliseconds
    // under Wine): it is done now and undone at once, so that the thread
    // holds no apartment through the waits to come, and setting it up again
    // for the launch costs next to nothing.
    if (launcher->coInitializeEx && coUninitialize &&
        SUCCEEDED(launcher->coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
        coUninitialize();
}

static bool StartThroughShell(const ShellLauncher *launcher, const wchar_t *path)
{
    if (!launcher->shellExecuteEx)
        return false;
    // The shell asks its callers for a single-threaded apartment: the
    // handler of a document or URL may be a COM object. Set up only now, as
    // a thread that has one must serve messages, which the waits before the
    // launch do not do.
    if (launcher->coInitializeEx)
        launcher->coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW launch = {};
    launch.cbSize = sizeof(launch);
    // The process exits right after this call: the launch must be done when
    // it returns, and a failure must not bring up a message box.
    launch.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    launch.lpVerb = L"open";
    launch.lpFile = path;
    launch.lpParameters = L"";
    launch.lpDirectory = L"";
    launch.nShow = SW_SHOWNORMAL;
    return launcher->shellExecuteEx(&launch) != FALSE;
}

static wchar_t *NameOf(wchar_t *path)
{
    wchar_t *name = path;
    for (wchar_t *p = path; *p; ++p) {
        if (*p == L'\\')
            name = p + 1;
    }
    return name;
}

// The shell takes no path of MAX_PATH characters or more, and CreateProcess
// takes no such path of a program to start: its documentation limits the
// module name to MAX_PATH, also where the current directory makes it that
// long (Wine writes past a buffer then). Such a program is started all the
// same by its bare file name from the short form of its folder, made the
// current directory, where the two fit within MAX_PATH: by the name's short
// form where its long one does not fit. This serves executables only; a
// document with such a path opens nowhere.
static void StartFromOwnFolder(const wchar_t *path)
{
    wchar_t *extended = ExtendedLengthPath(path);
    // GetShortPathName takes a long path in the extended form only, and
    // gives the short one back in that form.
    wchar_t shortForm[MAX_PATH + 8];
    DWORD length = extended ? GetShortPathNameW(extended, shortForm, MAX_PATH + 8) : 0;
    wchar_t *commandLine = extended ? static_cast<wchar_t *>(HeapAlloc(
                                          GetProcessHeap(), 0, (lstrlenW(extended) + 3) * sizeof(wchar_t)))
                                    : nullptr;
    wchar_t *full = commandLine ? PlainPath(extended) : nullptr;
    if (full && lstrlenW(full) >= MAX_PATH && length > 4 && length < MAX_PATH + 8) {
        // The program's full path as its argument 0, as the shell would give
        // it, in quotes, which no path holds.
        commandLine[0] = L'"';
        lstrcpyW(commandLine + 1, full);
        lstrcatW(commandLine, L"\"");
        wchar_t *folder = PlainPath(shortForm);
        wchar_t *shortName = NameOf(folder);
        const wchar_t *name = NameOf(full);
        if (shortName != folder) {
            shortName[-1] = L'\0';
            if (lstrlenW(folder) + 1 + lstrlenW(name) >= MAX_PATH)
                name = shortName;
        }
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOWNORMAL;
        PROCESS_INFORMATION started;
        if (shortName != folder && lstrlenW(folder) + 1 + lstrlenW(name) < MAX_PATH && SetCurrentDirectoryW(folder) &&
            CreateProcessW(name, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
            CloseHandle(started.hThread);
            CloseHandle(started.hProcess);
        }
    }
    FreePath(commandLine);
    FreePath(extended);
}

void LaunchWithShell(const ShellLauncher *launcher, const wchar_t *path)
{
    if (path[0] == L'\0')
        return;
    if (!StartThroughShell(launcher, path))
        StartFromOwnFolder(path);
}
