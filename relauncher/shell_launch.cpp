#include "shell_launch.h"

#include "long_paths.h"
#include "system_libraries.h"

#include <objbase.h>

// Holds any path that Windows takes.
static const DWORD PathCapacity = 32768;

static FARPROC Lookup(HMODULE library, const char *name)
{
    return library ? GetProcAddress(library, name) : nullptr;
}

void PrepareShellLaunch(ShellLauncher *launcher)
{
    launcher->shellExecuteEx = reinterpret_cast<ShellExecuteExFunction>(
        reinterpret_cast<void *>(Lookup(LoadSystemLibrary(L"shell32.dll"), "ShellExecuteExW")));
    launcher->coInitializeEx = reinterpret_cast<CoInitializeExFunction>(
        reinterpret_cast<void *>(Lookup(LoadSystemLibrary(L"ole32.dll"), "CoInitializeEx")));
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

// Makes the short form of `folder` the current directory; false when it
// has none that fits.
static bool SetShortCurrentDirectory(const wchar_t *folder)
{
    // GetShortPathName takes a long path in the extended form only, and
    // gives the short one back in that form.
    wchar_t *extended = ExtendedLengthPath(folder);
    wchar_t shortForm[MAX_PATH + 8];
    DWORD length = extended ? GetShortPathNameW(extended, shortForm, MAX_PATH + 8) : 0;
    FreePath(extended);
    if (length == 0 || length >= MAX_PATH + 8)
        return false;
    // \\?\C:\... becomes C:\..., and \\?\UNC\server\... becomes \\server\...
    wchar_t *plain = shortForm + 4;
    if (plain[0] == L'U' && plain[1] == L'N' && plain[2] == L'C' && plain[3] == L'\\') {
        plain += 2;
        plain[0] = L'\\';
    }
    return SetCurrentDirectoryW(plain) != FALSE;
}

// The shell takes no path of MAX_PATH characters or more, and CreateProcess
// takes no such path of a program to start, nor one that the current
// directory makes that long (Wine overruns a buffer on it). A program is
// started all the same by its bare file name from the short form of its
// folder, made the current directory, where that fits. This serves
// executables only; a document with such a path opens nowhere.
static void StartFromOwnFolder(const wchar_t *path)
{
    HANDLE heap = GetProcessHeap();
    wchar_t *folder = static_cast<wchar_t *>(HeapAlloc(heap, 0, PathCapacity * sizeof(wchar_t)));
    wchar_t *commandLine = static_cast<wchar_t *>(HeapAlloc(heap, 0, (PathCapacity + 2) * sizeof(wchar_t)));
    wchar_t *name = nullptr;
    DWORD length = folder ? GetFullPathNameW(path, PathCapacity, folder, &name) : 0;
    if (commandLine && length >= MAX_PATH && length < PathCapacity && name) {
        // The program's full path as its argument 0, as the shell would give
        // it, in quotes, which no path holds.
        commandLine[0] = L'"';
        lstrcpyW(commandLine + 1, folder);
        lstrcatW(commandLine, L"\"");
        name[-1] = L'\0';
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOWNORMAL;
        PROCESS_INFORMATION started;
        if (SetShortCurrentDirectory(folder) &&
            CreateProcessW(name, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
            CloseHandle(started.hThread);
            CloseHandle(started.hProcess);
        }
    }
    if (folder)
        HeapFree(heap, 0, folder);
    if (commandLine)
        HeapFree(heap, 0, commandLine);
}

void LaunchWithShell(const ShellLauncher *launcher, const wchar_t *path)
{
    if (path[0] == L'\0')
        return;
    if (!StartThroughShell(launcher, path))
        StartFromOwnFolder(path);
}
