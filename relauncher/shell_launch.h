#pragma once

#include <windows.h>
#include <shellapi.h>

typedef BOOL(WINAPI *ShellExecuteExFunction)(SHELLEXECUTEINFOW *);

// What a shell launch needs, made ready while the parent still runs, so
// that once it is gone only the launch itself is left to do.
struct ShellLauncher {
    HMODULE shell32;
    HMODULE ole32;
    ShellExecuteExFunction shellExecuteEx;
    bool comInitialized;
};

// Loads shell32 from the system folder and initialises COM for this thread,
// as the shell asks of its callers: the handler of a document or URL may be
// a COM object.
void PrepareShellLaunch(ShellLauncher *launcher);

// Starts `path` through the shell's "open" verb, with no arguments, in a
// normal window; the result is not looked at. An empty path starts nothing.
void LaunchWithShell(const ShellLauncher *launcher, const wchar_t *path);

// Undoes PrepareShellLaunch.
void EndShellLaunch(const ShellLauncher *launcher);
