// Stands in for the application that the relauncher starts. It records, in a
// file named after its own path plus ".ran", which version it is, when it
// started and the command line it got, and exits.
//
//   test_target.exe linger HANDLE MS|forever
//
// stands in for another process of the application instead (a helper, a
// second instance): it waits for the process whose handle HANDLE it
// inherited to end, runs on for MS milliseconds (or until it is ended) and
// exits, recording nothing.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    if (__argc == 4 && wcscmp(__wargv[1], L"linger") == 0) {
        HANDLE process = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoul(__wargv[2], nullptr, 10)));
        WaitForSingleObject(process, INFINITE);
        Sleep(wcscmp(__wargv[3], L"forever") == 0 ? INFINITE : wcstoul(__wargv[3], nullptr, 10));
        return 0;
    }

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    unsigned long long started = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;

    wchar_t record[32768];
    // In the long form: a program may have been started by its short name.
    wchar_t self[32768];
    DWORD length = GetModuleFileNameW(nullptr, self, 32000);
    if (length == 0 || length >= 32000)
        return 1;
    length = GetLongPathNameW(self, record, 32000);
    if (length == 0 || length >= 32000)
        return 1;
    wcscpy(record + length, L".ran");

    wchar_t text[34000];
    int textLength = swprintf(text, 34000, L"version=%d\nstarted=%llu\ncommand_line=%ls\n", TARGET_VERSION, started,
                              GetCommandLineW());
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
    return MoveFileExW(partial, record, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
