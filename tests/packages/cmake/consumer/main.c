/*
 * An application that updates itself with the relauncher's CMake package:
 * relauncher.h starts relauncher.exe, which the build put beside it.
 *
 *   app.exe            replaces itself with "<its path>.new", if there is one
 *   app.exe restart    starts itself again
 *   app.exe refusals   checks what the calls refuse
 *   app.exe can-replace FOLDER
 *                      checks what RelauncherCanReplace says, FOLDER being
 *                      one that this user cannot write to (no quotes)
 *   app.exe feed LOG MODE URL KEYFILE PRODUCT VERSION [STALL_MS]
 *                      checks a signed update feed and downloads what it
 *                      offers (see feed.c), noting it in LOG only
 *
 * Each start and each call but the feed's is written to "<its path>.log".
 */
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <relauncher.h>

#include "app.h"

#ifndef APP_VERSION
#define APP_VERSION 1
#endif

#define PATH_CAPACITY 32768

static wchar_t logPath[PATH_CAPACITY + 8];

void Log(const char *format, ...)
{
    char line[1024];
    int used = snprintf(line, sizeof(line), "version %d: ", APP_VERSION);
    va_list arguments;
    HANDLE log;
    DWORD written;

    va_start(arguments, format);
    vsnprintf(line + used, sizeof(line) - (size_t)used - 1, format, arguments);
    va_end(arguments);
    strcat(line, "\n");
    /* Shared, as the relauncher may start the next run while this one ends. */
    log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE)
        return;
    WriteFile(log, line, (DWORD)strlen(line), &written, NULL);
    CloseHandle(log);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show)
{
    static wchar_t self[PATH_CAPACITY], staged[PATH_CAPACITY + 8];
    DWORD length = GetModuleFileNameW(NULL, self, PATH_CAPACITY);
    ULONGLONG start;
    RelauncherResult result;
    (void)instance;
    (void)previous;
    (void)show;

    if (length == 0 || length >= PATH_CAPACITY)
        return 1;
    wcscpy(logPath, self);
    wcscat(logPath, L".log");
    wcscpy(staged, self);
    wcscat(staged, L".new");
    /* Nothing beside the program but what the update itself writes. */
    if (wcsncmp(arguments, L"feed ", 5) == 0)
        return RunFeedClient();
    Log("started, arguments \"%ls\"", arguments);

    if (wcscmp(arguments, L"restart") == 0)
        return Restart();
    if (wcscmp(arguments, L"refusals") == 0)
        return CheckRefusals(self);
    if (wcsncmp(arguments, L"can-replace ", 12) == 0)
        return CheckCanReplace(self, arguments + 12);
    if (arguments[0] != 0)
        return 2;
    if (GetFileAttributesW(staged) == INVALID_FILE_ATTRIBUTES) {
        Log("no update staged");
        return 0;
    }
    start = GetTickCount64();
    /* relauncher.exe beside this program, this program's own file. */
    result = RelauncherReplaceAndRestart(NULL, NULL, staged);
    Log("replace: result %d after %lu ms", (int)result, (unsigned long)(GetTickCount64() - start));
    return result == RELAUNCHER_OK ? 0 : 1;
}
