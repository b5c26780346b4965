#pragma once

#include <windows.h>
#include <shellapi.h>

typedef BOOL(WINAPI *ShellExecuteExFunction)(SHELLEXECUTEINFOW *);
typedef HRESULT(WINAPI *CoInitializeExFunction)(void *, DWORD);
typedef BOOL(WINAPI *CreateProcessFunction)(const wchar_t *application, wchar_t *commandLine,
                                            SECURITY_ATTRIBUTES *processAttributes,
                                            SECURITY_ATTRIBUTES *threadAttributes, BOOL inheritHandles, DWORD flags,
                                            void *environment, const wchar_t *currentDirectory,
                                            STARTUPINFOW *startup, PROCESS_INFORMATION *started);

// What a shell launch needs, made ready while the parent still runs, so
// that once it is gone only the launch itself is left to do. The libraries
// stay loaded until the process exits. Tests put their own functions in
// place.
struct ShellLauncher {
    ShellExecuteExFunction shellExecuteEx;
    CoInitializeExFunction coInitializeEx;
    CreateProcessFunction createProcess;
};

// Loads shell32 and ole32 from the system folder, and warms COM up.
void PrepareShellLaunch(ShellLauncher *launcher);

// Starts `path` through the shell's "open" verb, with no arguments, in a
// normal window; an executable whose path is too long for the shell is
// started without it (StartLongPath). Whether it started is not looked at.
// An empty path starts nothing. COM is set up for this thread first, and
// left so: the process ends right after. A launch that the shell holds up
// for a prompt is waited for as long as the prompt stands.
void LaunchWithShell(const ShellLauncher *launcher, const wchar_t *path);

// Starts the executable `path`, of MAX_PATH characters or more when made
// full, without the shell: by its extended-length path, or where that is
// refused, by its name from the short form of its folder, made the current
// directory. A shorter path starts nothing.
void StartLongPath(const ShellLauncher *launcher, const wchar_t *path);
