#include "desktop.h"

#include "system_libraries.h"

DesktopFunctions UserFunctions;

static FARPROC Lookup(HMODULE library, const char *name)
{
    return library ? GetProcAddress(library, name) : nullptr;
}

void LoadDesktopFunctions()
{
    if (UserFunctions.getShellWindow)
        return;
    HMODULE user32 = LoadSystemLibrary(L"user32.dll");
    DesktopFunctions found;
    found.getShellWindow = reinterpret_cast<HWND(WINAPI *)()>(reinterpret_cast<void *>(Lookup(user32, "GetShellWindow")));
    found.getWindowThreadProcessId = reinterpret_cast<DWORD(WINAPI *)(HWND, DWORD *)>(
        reinterpret_cast<void *>(Lookup(user32, "GetWindowThreadProcessId")));
    found.allowSetForegroundWindow = reinterpret_cast<BOOL(WINAPI *)(DWORD)>(
        reinterpret_cast<void *>(Lookup(user32, "AllowSetForegroundWindow")));
    found.msgWaitForMultipleObjects = reinterpret_cast<DWORD(WINAPI *)(DWORD, const HANDLE *, BOOL, DWORD, DWORD)>(
        reinterpret_cast<void *>(Lookup(user32, "MsgWaitForMultipleObjects")));
    if (found.getShellWindow && found.getWindowThreadProcessId && found.allowSetForegroundWindow &&
        found.msgWaitForMultipleObjects)
        UserFunctions = found;
}

void EndStartupFeedback()
{
    // The cursor goes back to normal once the process waits for input with
    // none pending, as a window's message loop does; a wait of no time is
    // enough, and leaves nothing to pump afterwards.
    LoadDesktopFunctions();
    if (UserFunctions.msgWaitForMultipleObjects)
        UserFunctions.msgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT);
}

void AllowForegroundForLaunch()
{
    LoadDesktopFunctions();
    // Any process: the program is not started yet, and once the parent has
    // been ended this process may no longer grant anything.
    if (UserFunctions.allowSetForegroundWindow)
        UserFunctions.allowSetForegroundWindow(ASFW_ANY);
}

DWORD ShellProcessId()
{
    LoadDesktopFunctions();
    DWORD processId = 0;
    HWND shell = UserFunctions.getShellWindow ? UserFunctions.getShellWindow() : nullptr;
    if (shell)
        UserFunctions.getWindowThreadProcessId(shell, &processId);
    return processId;
}
