#pragma once

#include <windows.h>

// The few user32 functions the relauncher calls, loaded at run time from
// the system folder, so that its import table stays kernel32 alone. Null
// until LoadDesktopFunctions has found them; tests put their own in place.
struct DesktopFunctions {
    HWND(WINAPI *getShellWindow)();
    DWORD(WINAPI *getWindowThreadProcessId)(HWND window, DWORD *processId);
    BOOL(WINAPI *allowSetForegroundWindow)(DWORD processId);
    DWORD(WINAPI *msgWaitForMultipleObjects)(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD ms, DWORD mask);
    BOOL(WINAPI *postThreadMessage)(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL(WINAPI *getMessage)(MSG *message, HWND window, UINT first, UINT last);
};
extern DesktopFunctions UserFunctions;

// Loads user32 and looks the functions up, unless they are there already.
void LoadDesktopFunctions();

// Tells Windows that this process is ready for input, which ends the
// "working in background" cursor that its start turned on.
void EndStartupFeedback();

// Lets the process `processId` (ASFW_ANY: any process) take the foreground,
// which this process may grant only while it may take it itself: while the
// process that started it is in front, or once that one has let it.
void AllowForeground(DWORD processId);

// The id of the process that owns the desktop shell's window, 0 when there
// is none.
DWORD ShellProcessId();
