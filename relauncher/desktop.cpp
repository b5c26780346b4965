#include "desktop.h"

#include "system_libraries.h"

DesktopFunctions UserFunctions;

void LoadDesktopFunctions()
{
    if (UserFunctions.getShellWindow)
        return;
    HMODULE user32 = LoadSystemLibrary(L"user32.dll");
    DesktopFunctions found;
    found.getShellWindow =
        reinterpret_cast<HWND(WINAPI *)()>(reinterpret_cast<void *>(LookUpFunction(user32, "GetShellWindow")));
    found.getWindowThreadProcessId = reinterpret_cast<DWORD(WINAPI *)(HWND, DWORD *)>(
        reinterpret_cast<void *>(LookUpFunction(user32, "GetWindowThreadProcessId")));
    found.allowSetForegroundWindow = reinterpret_cast<BOOL(WINAPI *)(DWORD)>(
        reinterpret_cast<void *>(LookUpFunction(user32, "AllowSetForegroundWindow")));
    found.msgWaitForMultipleObjects = reinterpret_cast<DWORD(WINAPI *)(DWORD, const HANDLE *, BOOL, DWORD, DWORD)>(
        reinterpret_cast<void *>(LookUpFunction(user32, "MsgWaitForMultipleObjects")));
    found.postThreadMessage = reinterpret_cast<BOOL(WINAPI *)(DWORD, UINT, WPARAM, LPARAM)>(
        reinterpret_cast<void *>(LookUpFunction(user32, "PostThreadMessageW")));
    found.getMessage = reinterpret_cast<BOOL(WINAPI *)(MSG *, HWND, UINT, UINT)>(
        reinterpret_cast<void *>(LookUpFunction(user32, "GetMessageW")));
    if (found.getShellWindow && found.getWindowThreadProcessId && found.allowSetForegroundWindow &&
        found.msgWaitForMultipleObjects && found.postThreadMessage && found.getMessage)
        UserFunctions = found;
}

void EndStartupFeedback()
{
    LoadDesktopFunctions();
    const DesktopFunctions &f = UserFunctions;
    if (!f.msgWaitForMultipleObjects)
        return;
    // Windows ends the start-up cursor once the process waits for input with
    // none pending, as a message loop does, and, by its documentation, after
    // its first GetMessage: a wait of no time, and a GetMessage that finds
    // the message this thread posts itself, so that it returns at once. The
    // wait also gives the thread the message queue that the post needs.
    f.msgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT);
    MSG message;
    if (f.postThreadMessage(GetCurrentThreadId(), WM_NULL, 0, 0))
        f.getMessage(&message, nullptr, 0, 0);
}

void AllowForeground(DWORD processId)
{
    LoadDesktopFunctions();
    if (UserFunctions.allowSetForegroundWindow)
        UserFunctions.allowSetForegroundWindow(processId);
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
