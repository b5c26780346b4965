// Stands in for the application that the relauncher starts. It records, in a
// file named after its own path plus ".ran", which version it is, when it
// started, its process id and the command line it got, and exits. Built
// with TARGET_WINDOW, it first shows a window, and keeps it for as many
// milliseconds after it has written the record as RELAUNCHER_TEST_WINDOW_MS
// in its environment says (user32 is loaded then: the plain build does
// without it, so that its start is as quick as a program's can be).
//
//   test_target.exe linger HANDLE MS|forever
//
// stands in for another process of the application instead (a helper, a
// second instance): it waits for the process whose handle HANDLE it
// inherited to end, runs on for MS milliseconds (or until it is ended) and
// exits, recording nothing.
//
//   test_target.exe hold FILE HANDLE MS
//
// stands in for a virus scanner or an indexer: it holds FILE open without
// delete sharing until MS milliseconds after the process or event whose
// handle HANDLE it inherited has been signalled.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static HANDLE InheritedHandle(const wchar_t *value)
{
    return reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoul(value, nullptr, 10)));
}

#ifdef TARGET_WINDOW
// Serves the messages of this thread's window for `ms` milliseconds.
static void ServeWindowFor(DWORD ms)
{
    const ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
}
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show)
{
    if (__argc == 4 && wcscmp(__wargv[1], L"linger") == 0) {
        WaitForSingleObject(InheritedHandle(__wargv[2]), INFINITE);
        Sleep(wcscmp(__wargv[3], L"forever") == 0 ? INFINITE : wcstoul(__wargv[3], nullptr, 10));
        return 0;
    }
    if (__argc == 5 && wcscmp(__wargv[1], L"hold") == 0) {
        HANDLE file = CreateFileW(__wargv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 1;
        WaitForSingleObject(InheritedHandle(__wargv[3]), INFINITE);
        Sleep(wcstoul(__wargv[4], nullptr, 10));
        CloseHandle(file);
        return 0;
    }

#ifdef TARGET_WINDOW
    wchar_t setting[32];
    const DWORD windowMs =
        GetEnvironmentVariableW(L"RELAUNCHER_TEST_WINDOW_MS", setting, 32) ? wcstoul(setting, nullptr, 10) : 0;
    {
        HWND window = CreateWindowExW(0, L"STATIC", L"test_target", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                      400, 300, nullptr, nullptr, nullptr, nullptr);
        if (!window)
            return 1;
        ShowWindow(window, show);
        UpdateWindow(window);
    }
#else
    (void)show;
#endif

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    unsigned long long started = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;

    wchar_t record[32768];
    // In the long form: a program may have been started by its short name.
    // In the extended-length form, which Windows takes past MAX_PATH.
    wchar_t self[32768] = L"\\\\?\\";
    DWORD length = GetModuleFileNameW(nullptr, self + 4, 32000);
    if (length == 0 || length >= 32000)
        return 1;
    const wchar_t *module = self[5] == L':' ? self : self + 4;
    length = GetLongPathNameW(module, record, 32000);
    if (length == 0 || length >= 32000)
        return 1;
    wcscpy(record + length, L".ran");

    wchar_t text[34000];
    int textLength = swprintf(text, 34000, L"version=%d\nstarted=%llu\nprocess=%lu\ncommand_line=%ls\n",
                              TARGET_VERSION, started, GetCurrentProcessId(), GetCommandLineW());
    if (textLength < 0)
        return 1;

    // Written under another name and renamed, so a reader never sees half.
    wchar_t partial[32800];
    swprintf(partial, 32800, L"%ls.partial", record);
    HANDLE file = CreateFileW(partial, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written;
    WriteFile(file, text, textLength * sizeof(wchar_t), &written, nullptr);
    CloseHandle(file);
    if (!MoveFileExW(partial, record, MOVEFILE_REPLACE_EXISTING))
        return 1;
#ifdef TARGET_WINDOW
    ServeWindowFor(windowMs);
#endif
    return 0;
}
