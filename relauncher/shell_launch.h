#pragma once

#include <windows.h>
#include <shellapi.h>

typedef BOOL(WINAPI *ShellExecuteExFunction)(SHELLEXECUTEINFOW *);
typedef HRESULT(WINAPI *CoInitializeExFunction)(void *, DWORD);

// What a shell launch needs, made ready while the parent still runs, so
// that once it is gone only the launch itself is left to do. The libraries
// stay loaded until the process exits.
struct ShellLauncher {
    ShellExecuteExFunction shellExecuteEx;
    CoInitializeExFunction coInitializeEx;
};

// Loads shell32 and ole32 from the system folder, and warms COM up.
void PrepareShellLaunch(ShellLauncher *launcher);

// Starts `path` through the shell's "open" verb, with no arguments, in a
// normal window; an executable whose path is too long for the shell is
// started from its own folder instead (see shell_launch.cpp). Whether it
// started is not looked at. An empty path starts nothing. COM is set up for
// this thread first, and left so: the process ends right after.
void LaunchWithShell(const ShellLauncher *launcher, const wchar_t *path);
