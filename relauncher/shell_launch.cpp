#include "shell_launch.h"

#include "system_libraries.h"

#include <objbase.h>

typedef HRESULT(WINAPI *CoInitializeExFunction)(void *, DWORD);
typedef void(WINAPI *CoUninitializeFunction)();

static FARPROC Lookup(HMODULE library, const char *name)
{
    return library ? GetProcAddress(library, name) : nullptr;
}

void PrepareShellLaunch(ShellLauncher *launcher)
{
    launcher->shell32 = LoadSystemLibrary(L"shell32.dll");
    launcher->shellExecuteEx = reinterpret_cast<ShellExecuteExFunction>(
        reinterpret_cast<void *>(Lookup(launcher->shell32, "ShellExecuteExW")));
    launcher->ole32 = LoadSystemLibrary(L"ole32.dll");
    CoInitializeExFunction coInitializeEx = reinterpret_cast<CoInitializeExFunction>(
        reinterpret_cast<void *>(Lookup(launcher->ole32, "CoInitializeEx")));
    launcher->comInitialized =
        coInitializeEx && SUCCEEDED(coInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
}

void LaunchWithShell(const ShellLauncher *launcher, const wchar_t *path)
{
    if (path[0] == L'\0' || !launcher->shellExecuteEx)
        return;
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
    launcher->shellExecuteEx(&launch);
}

void EndShellLaunch(const ShellLauncher *launcher)
{
    if (launcher->comInitialized) {
        CoUninitializeFunction coUninitialize = reinterpret_cast<CoUninitializeFunction>(
            reinterpret_cast<void *>(Lookup(launcher->ole32, "CoUninitialize")));
        if (coUninitialize)
            coUninitialize();
    }
    if (launcher->ole32)
        FreeLibrary(launcher->ole32);
    if (launcher->shell32)
        FreeLibrary(launcher->shell32);
}
