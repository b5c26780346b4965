// What RelauncherCanReplace says about real folders: this program's own, one
// that does not exist, one that this user cannot write to, one where only
// others may delete (where the environment names one), paths inside an
// Electron archive, and targets held open; and what it decides for a process
// whose writes Windows virtualizes, which Wine never does.
#include <windows.h>

#include <string>
#include <vector>

#include <relauncher.h>

#include "app.h"

namespace {

struct Case {
    const char *name;
    bool null;  // a null target: this program
    std::wstring target;
    RelauncherResult expected;
    DWORD expectedError;  // for RELAUNCHER_FOLDER_NOT_WRITABLE and RELAUNCHER_TARGET_NOT_DELETABLE
};

std::wstring FolderOf(const std::wstring &path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

// What an exclusive create of a file in `folder` fails with, as Windows
// tells it to anyone; ERROR_SUCCESS if it works (the file is removed again).
DWORD CreateError(const std::wstring &folder)
{
    const std::wstring file = folder + L"\\direct-probe";
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(handle);
    DeleteFileW(file.c_str());
    return ERROR_SUCCESS;
}

// The names in `folder` that a probe would have, which none may leave.
int ProbesLeftIn(const std::wstring &folder)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((L"\\\\?\\" + folder + L"\\*.relauncher-probe").c_str(), &found);
    int count = 0;
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    do
        count++;
    while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

}  // namespace

int CheckCanReplace(const wchar_t *self, const wchar_t *readOnlyFolder)
{
    const std::wstring folder = FolderOf(self);
    const std::wstring readOnly = readOnlyFolder;
    // Deeper than MAX_PATH, with a name that leaves a probe named after it
    // no room: the probe's path and name have to give way.
    const std::wstring deep = folder + L"\\" + std::wstring(150, L'd') + L"\\" + std::wstring(150, L'e');
    const std::wstring longName = deep + L"\\" + std::wstring(240, L'n') + L".exe";
    CreateDirectoryW((L"\\\\?\\" + FolderOf(deep)).c_str(), nullptr);
    CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr);
    std::wstring slashed = folder + L"\\app.exe";
    for (wchar_t &c : slashed) {
        if (c == L'\\')
            c = L'/';
    }
    const DWORD readOnlyError = CreateError(readOnly);
    // A path that Windows takes, in a folder whose path leaves no room for
    // the probe's name.
    std::wstring crowded = L"C:";
    for (int i = 0; i < 162; i++)
        crowded += L"\\" + std::wstring(200, L'a');
    crowded += L"\\" + std::wstring(180, L'b') + L"\\x.exe";

    // Held open without FILE_SHARE_DELETE, as a virus scanner may hold a
    // file, the target cannot be renamed over; held open sharing it, it can.
    // Sharing is checked for each open, whoever holds the other: this
    // program holds both itself.
    const std::wstring held = folder + L"\\held.exe";
    const std::wstring shared = folder + L"\\shared.exe";
    HANDLE holding = CreateFileW(held.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE sharing = CreateFileW(shared.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

    std::vector<Case> cases = {
        {"this program", true, L"", RELAUNCHER_OK, 0},
        {"a file beside it", false, folder + L"\\other.exe", RELAUNCHER_OK, 0},
        {"with slashes", false, slashed, RELAUNCHER_OK, 0},
        {"in the extended form", false, L"\\\\?\\" + folder + L"\\app.exe", RELAUNCHER_OK, 0},
        {"an archive as the target itself", false, folder + L"\\app.asar", RELAUNCHER_OK, 0},
        {"longer than MAX_PATH, with a long name", false, longName, RELAUNCHER_OK, 0},
        {"in a folder that this user cannot write to", false, readOnly + L"\\app.exe", RELAUNCHER_FOLDER_NOT_WRITABLE,
         readOnlyError},
        {"in a folder that does not exist", false, folder + L"\\missing\\app.exe", RELAUNCHER_FOLDER_NOT_WRITABLE,
         ERROR_PATH_NOT_FOUND},
        {"inside app.asar", false, folder + L"\\x\\app.asar\\y", RELAUNCHER_INSIDE_ARCHIVE, 0},
        {"inside another archive, in capitals", false, folder + L"\\resources\\Other.ASAR\\bin\\app.exe",
         RELAUNCHER_INSIDE_ARCHIVE, 0},
        {"inside an archive, by slashes", false, L"C:/App/resources/app.asar/app.exe", RELAUNCHER_INSIDE_ARCHIVE, 0},
        {"beside an unpacked archive", false, folder + L"\\app.asar.unpacked\\app.exe", RELAUNCHER_FOLDER_NOT_WRITABLE,
         ERROR_PATH_NOT_FOUND},
        {"empty", false, L"", RELAUNCHER_EMPTY_PATH, 0},
        {"relative", false, L"app.exe", RELAUNCHER_RELATIVE_PATH, 0},
        {"drive-relative", false, L"C:app.exe", RELAUNCHER_RELATIVE_PATH, 0},
        {"quoted", false, L"\"" + folder + L"\\app.exe\"", RELAUNCHER_QUOTE_IN_PATH, 0},
        {"no room for a probe", false, crowded, RELAUNCHER_TOO_LONG, 0},
        {"held open without sharing delete", false, held, RELAUNCHER_TARGET_NOT_DELETABLE, ERROR_SHARING_VIOLATION},
        {"held open sharing delete", false, shared, RELAUNCHER_OK, 0},
    };
    // Decided as for a process whose writes Windows virtualizes: before the
    // probe, which would succeed in the VirtualStore, so also for a folder
    // that does not exist. The path comes first.
    const Case virtualizedCases[] = {
        {"virtualized", true, L"", RELAUNCHER_VIRTUALIZED, 0},
        {"virtualized, in a folder that does not exist", false, folder + L"\\missing\\app.exe",
         RELAUNCHER_VIRTUALIZED, 0},
        {"virtualized, relative", false, L"app.exe", RELAUNCHER_RELATIVE_PATH, 0},
        {"virtualized, inside app.asar", false, folder + L"\\x\\app.asar\\y", RELAUNCHER_INSIDE_ARCHIVE, 0},
    };
    // A folder where this user may create files but not delete app.exe, as
    // in C:\ProgramData users may not delete what others made; Windows only
    // (scripts\windows\no-delete-folder.cmd), as Wine keeps no access lists.
    static wchar_t noDelete[32768];
    const DWORD noDeleteLength = GetEnvironmentVariableW(L"RELAUNCHER_NO_DELETE_FOLDER", noDelete, 32768);
    if (noDeleteLength > 0 && noDeleteLength < 32768)
        cases.push_back({"where only others may delete", false, std::wstring(noDelete) + L"\\app.exe",
                         RELAUNCHER_TARGET_NOT_DELETABLE, ERROR_ACCESS_DENIED});
    else
        Log("can-replace: skipped the folder where only others may delete: RELAUNCHER_NO_DELETE_FOLDER is not set");

    int wrong = 0;
    if (readOnlyError == ERROR_SUCCESS) {
        Log("can-replace: the folder %ls is writable", readOnlyFolder);
        wrong++;
    }
    auto check = [&wrong](const Case &c, bool virtualized) {
        const wchar_t *target = c.null ? nullptr : c.target.c_str();
        SetLastError(12345);
        const RelauncherResult result =
            virtualized ? RelauncherCheckReplace(target, TRUE) : RelauncherCanReplace(target);
        const DWORD error = GetLastError();
        const bool errorRight =
            c.expected == RELAUNCHER_FOLDER_NOT_WRITABLE || c.expected == RELAUNCHER_TARGET_NOT_DELETABLE
                ? error == c.expectedError
            : c.expected == RELAUNCHER_OK || c.expected == RELAUNCHER_VIRTUALIZED ? error == ERROR_SUCCESS
                                                                                  : true;
        if (result != c.expected || !errorRight) {
            Log("can-replace: %s: result %d, error %lu; expected result %d, error %lu", c.name,
                static_cast<int>(result), error, static_cast<int>(c.expected), c.expectedError);
            wrong++;
        }
    };
    for (const Case &c : cases)
        check(c, false);
    for (const Case &c : virtualizedCases)
        check(c, true);
    CloseHandle(holding);
    CloseHandle(sharing);
    DeleteFileW(held.c_str());
    DeleteFileW(shared.c_str());
    int left = ProbesLeftIn(folder) + ProbesLeftIn(deep);
    if (noDeleteLength > 0 && noDeleteLength < 32768)
        left += ProbesLeftIn(noDelete);
    if (left != 0) {
        Log("can-replace: %d probe files left behind", left);
        wrong++;
    }
    Log("can-replace: %d cases, %d wrong, %lu for the folder that cannot be written",
        static_cast<int>(cases.size() + sizeof(virtualizedCases) / sizeof(virtualizedCases[0])), wrong, readOnlyError);
    return wrong == 0 ? 0 : 1;
}
