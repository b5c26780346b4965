// What the relauncher's calls refuse before they start anything, and what
// they let through.
#include <windows.h>

#include <string>

#include <relauncher.h>

#include "app.h"

namespace {

struct Case {
    const char *name;
    const wchar_t *relauncher;
    const wchar_t *target;  // the program, for a restart
    const wchar_t *newFile;
    bool restart;
    RelauncherResult expected;
    DWORD expectedError;  // for RELAUNCHER_START_FAILED, or 0 for any
};

// The longest command line that Windows takes has 32766 characters:
// `"relauncher" "target" "newFile"` is their lengths and 8 more.
std::wstring TargetFilling(const std::wstring &relauncher, const std::wstring &newFile, size_t commandLineLength)
{
    return L"C:\\" + std::wstring(commandLineLength - 8 - relauncher.size() - newFile.size() - 3, L'a');
}

}  // namespace

int CheckRefusals(const wchar_t *self)
{
    // No relauncher at this path: a call whose paths get through the checks
    // fails to start it, and nothing ever runs.
    std::wstring folder(self);
    folder.erase(folder.find_last_of(L'\\') + 1);
    const std::wstring missingPath = folder + L"missing-relauncher.exe";
    const wchar_t *missing = missingPath.c_str();
    const wchar_t *app = L"C:\\App\\app.exe";
    const wchar_t *staged = L"C:\\App\\app.exe.new";
    const std::wstring longest = TargetFilling(missingPath, staged, 32766);
    const std::wstring tooLong = TargetFilling(missingPath, staged, 32767);

    const Case cases[] = {
        {"empty relauncher path", L"", app, staged, false, RELAUNCHER_EMPTY_PATH, 0},
        {"empty target", missing, L"", staged, false, RELAUNCHER_EMPTY_PATH, 0},
        {"no new file", missing, app, nullptr, false, RELAUNCHER_EMPTY_PATH, 0},
        {"empty new file", missing, app, L"", false, RELAUNCHER_EMPTY_PATH, 0},
        {"empty program", missing, L"", nullptr, true, RELAUNCHER_EMPTY_PATH, 0},
        {"relative relauncher path", L"relauncher.exe", app, staged, false, RELAUNCHER_RELATIVE_PATH, 0},
        {"relative target", missing, L"app.exe", staged, false, RELAUNCHER_RELATIVE_PATH, 0},
        {"the keyword as a target", missing, L"RESTART", staged, false, RELAUNCHER_RELATIVE_PATH, 0},
        {"new file from the working folder", missing, app, L".\\app.exe.new", false, RELAUNCHER_RELATIVE_PATH, 0},
        {"drive without root", missing, L"C:app.exe", staged, false, RELAUNCHER_RELATIVE_PATH, 0},
        {"root without drive", missing, L"\\App\\app.exe", staged, false, RELAUNCHER_RELATIVE_PATH, 0},
        {"server without share", missing, L"\\\\server", staged, false, RELAUNCHER_RELATIVE_PATH, 0},
        {"server and separator", missing, L"\\\\server\\", staged, false, RELAUNCHER_RELATIVE_PATH, 0},
        {"relative program", missing, L"app.exe", nullptr, true, RELAUNCHER_RELATIVE_PATH, 0},
        {"target quoted already", missing, L"\"C:\\App\\app.exe\"", staged, false, RELAUNCHER_QUOTE_IN_PATH, 0},
        {"quote in the new file", missing, app, L"C:\\App\\a\"b.exe", false, RELAUNCHER_QUOTE_IN_PATH, 0},
        {"quote in the program", missing, L"C:\\App\\a\"b.exe", nullptr, true, RELAUNCHER_QUOTE_IN_PATH, 0},
        {"command line one too long", missing, tooLong.c_str(), staged, false, RELAUNCHER_TOO_LONG, 0},
        // Let through.
        {"longest command line", missing, longest.c_str(), staged, false, RELAUNCHER_START_FAILED, 0},
        {"drive and backslash", missing, app, staged, false, RELAUNCHER_START_FAILED, ERROR_FILE_NOT_FOUND},
        {"drive and slash", missing, L"c:/App/app.exe", L"c:/App/app.exe.new", false, RELAUNCHER_START_FAILED,
         ERROR_FILE_NOT_FOUND},
        {"shares", missing, L"\\\\server\\share\\app.exe", L"//server/share/app.exe.new", false,
         RELAUNCHER_START_FAILED, ERROR_FILE_NOT_FOUND},
        {"device paths", missing, L"\\\\?\\C:\\App\\app.exe", L"\\\\.\\C:\\App\\app.exe.new", false,
         RELAUNCHER_START_FAILED, ERROR_FILE_NOT_FOUND},
        {"backslash at the end", missing, L"C:\\My Dir\\", staged, false, RELAUNCHER_START_FAILED,
         ERROR_FILE_NOT_FOUND},
        {"restart of this program", missing, nullptr, nullptr, true, RELAUNCHER_START_FAILED, ERROR_FILE_NOT_FOUND},
        {"replace of this program", missing, nullptr, staged, false, RELAUNCHER_START_FAILED, ERROR_FILE_NOT_FOUND},
        // This program takes the relauncher's arguments for no command of
        // its own and exits with code 2.
        {"a program that fails at once", self, app, staged, false, RELAUNCHER_EXITED_WITH_ERROR, 0},
    };

    int wrong = 0;
    for (const Case &c : cases) {
        SetLastError(0);
        const ULONGLONG start = GetTickCount64();
        const RelauncherResult result = c.restart ? RelauncherRestart(c.relauncher, c.target)
                                                  : RelauncherReplaceAndRestart(c.relauncher, c.target, c.newFile);
        const DWORD error = GetLastError();
        const ULONGLONG took = GetTickCount64() - start;
        // Only a program that ran can have made the call wait.
        const bool ran = result == RELAUNCHER_EXITED_WITH_ERROR;
        if (result != c.expected || (c.expectedError != 0 && error != c.expectedError) || (!ran && took >= 500) ||
            took >= 1000) {
            Log("refusals: %s: result %d, error %lu, after %lu ms; expected result %d, error %lu", c.name,
                static_cast<int>(result), error, static_cast<unsigned long>(took), static_cast<int>(c.expected),
                c.expectedError);
            wrong++;
        }
    }
    Log("refusals: %d cases, %d wrong", static_cast<int>(sizeof(cases) / sizeof(cases[0])), wrong);
    return wrong == 0 ? 0 : 1;
}
