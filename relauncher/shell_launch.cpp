#include "shell_launch.h"

#include "long_paths.h"
#include "system_libraries.h"

#include <objbase.h>

typedef void(WINAPI *CoUninitializeFunction)();

void PrepareShellLaunch(ShellLauncher *launcher)
{
    launcher->createProcess = CreateProcessW;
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

static const wchar_t *NameOf(const wchar_t *path)
{
    const wchar_t *name = path;
    for (const wchar_t *p = path; *p; ++p) {
        if (*p == L'\\')
            name = p + 1;
    }
    return name;
}

// Starts `application` with `commandLine` in a normal window, from the
// current directory; CreateProcess may write to the command line while it
// reads it, and puts it back.
static bool StartProgram(const ShellLauncher *launcher, const wchar_t *application, wchar_t *commandLine)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION started;
    if (!launcher->createProcess(application, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &started))
        return false;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

// Where the short form of the program's folder and its name fit within
// MAX_PATH, starts it by its bare name from that folder, made the current
// directory: by the name's short form where its long one does not fit.
// Volumes without 8.3 names give back the long form, and nothing fits.
static void StartFromShortFolder(const ShellLauncher *launcher, const wchar_t *extended, wchar_t *commandLine)
{
    // GetShortPathName takes a long path in the extended form only, and
    // gives the short one back in that form.
    wchar_t shortForm[MAX_PATH + 8];
    DWORD length = GetShortPathNameW(extended, shortForm, MAX_PATH + 8);
    if (length <= 4 || length >= MAX_PATH + 8)
        return;
    wchar_t *folder = PlainPath(shortForm);
    wchar_t *shortName = const_cast<wchar_t *>(NameOf(folder));
    if (shortName == folder)
        return;
    shortName[-1] = L'\0';
    const wchar_t *name = NameOf(extended);
    if (lstrlenW(folder) + 1 + lstrlenW(name) >= MAX_PATH)
        name = shortName;
    if (lstrlenW(folder) + 1 + lstrlenW(name) < MAX_PATH && SetCurrentDirectoryW(folder))
        StartProgram(launcher, name, commandLine);
}

// The shell takes no path of MAX_PATH characters or more. CreateProcess
// takes one in the extended-length form (\\?\C:\..., \\?\UNC\...), which
// needs neither the long-path setting nor the manifest, on Windows; Wine
// refuses it (it expands the module name into a MAX_PATH buffer), and there,
// as on any system that refuses it, the program is started from the short
// form of its folder. This serves executables only: a document opens
// through its association, which needs the shell.
void StartLongPath(const ShellLauncher *launcher, const wchar_t *path)
{
    wchar_t *extended = ExtendedLengthPath(path);
    // The program's full path in its plain form as its argument 0, as the
    // shell would give it, in quotes, which no path holds.
    wchar_t *commandLine = extended ? QuotedPlainPath(extended) : nullptr;
    if (commandLine && lstrlenW(commandLine) - 2 >= MAX_PATH && !StartProgram(launcher, extended, commandLine))
        StartFromShortFolder(launcher, extended, commandLine);
    FreePath(commandLine);
    FreePath(extended);
}

void LaunchWithShell(const ShellLauncher *launcher, const wchar_t *path)
{
    if (path[0] == L'\0')
        return;
    // The shell may wait for a user before it starts anything: a security
    // prompt for a program that came from the internet, or an elevation
    // prompt. The relauncher waits with it, however long, as the user who
    // reads the prompt expects: giving up would take the prompt away from
    // under them, and a prompt that no one answers costs one idle process.
    if (!StartThroughShell(launcher, path))
        StartLongPath(launcher, path);
}
