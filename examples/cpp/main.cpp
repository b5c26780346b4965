// An application that updates itself from a signed feed. At each start it
// asks the feed named in update-feed.txt beside its executable whether a
// newer version is out; if so, it downloads it with relauncher_update.h and
// hands it to the relauncher, which puts it in place and starts it once this
// process has exited. It notes what it does in update.log beside the
// executable, and on its output.
#include <windows.h>

#include <relauncher_update.h>

#include <cstdio>
#include <string>
#include <vector>

// UpdateKey, the publisher's public key, which CMake writes from
// update-key.pem: the feed's manifest must be signed with its private half.
#include "update_key.h"

namespace {

// The name that the feed's manifest gives the product.
const wchar_t Product[] = L"example-app";
const wchar_t Version[] = L"" APP_VERSION;

std::string Utf8(const std::wstring &text)
{
    std::string utf8(text.size() * 3, '\0');
    utf8.resize(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0],
                                    static_cast<int>(utf8.size()), nullptr, nullptr));
    return utf8;
}

std::wstring Wide(const std::string &utf8)
{
    std::wstring text(utf8.size(), L'\0');
    text.resize(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0],
                                    static_cast<int>(text.size())));
    return text;
}

// Tells what happened, in a line of update.log beside the executable and
// of the output.
void Note(const std::wstring &folder, const std::wstring &what)
{
    const std::string line = "version " APP_VERSION ": " + Utf8(what) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    // Shared for writing: a second instance may be noting at the same time.
    HANDLE log = CreateFileW((folder + L"\\update.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(log);
    }
}

// The system's words for a Windows error, and its number.
std::wstring SystemError(DWORD error)
{
    wchar_t text[256] = {};
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                  nullptr, error, 0, text, sizeof(text) / sizeof(text[0]), nullptr);
    while (length > 0 && (text[length - 1] == L' ' || text[length - 1] == L'.'))
        --length;
    return std::wstring(text, length) + L" (error " + std::to_wstring(error) + L")";
}

// Why relauncher.h said no, with the Windows error that it left.
std::wstring Why(RelauncherResult result)
{
    const DWORD error = GetLastError();
    const wchar_t *why = L"a path that it cannot take";
    switch (result) {
    case RELAUNCHER_FOLDER_NOT_WRITABLE:
        why = L"its folder cannot be written to";
        break;
    case RELAUNCHER_TARGET_NOT_DELETABLE:
        why = L"its executable cannot be replaced";
        break;
    case RELAUNCHER_VIRTUALIZED:
        why = L"Windows redirects its writes (no asInvoker manifest)";
        break;
    case RELAUNCHER_INSIDE_ARCHIVE:
        why = L"it lies inside an archive";
        break;
    case RELAUNCHER_START_FAILED:
        why = L"relauncher.exe cannot be started";
        break;
    case RELAUNCHER_EXITED_WITH_ERROR:
        why = L"relauncher.exe ended at once with an error";
        break;
    default:
        break;
    }
    return std::wstring(why) + L" (result " + std::to_wstring(result) + L"): " + SystemError(error);
}

// The feed's URL from the file at path, or what kept it from being read.
bool ReadFeedUrl(const std::wstring &path, std::wstring *url)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *url = L"cannot read " + path + L": " + SystemError(GetLastError());
        return false;
    }
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0 && text.size() < 65536)
        text.append(buffer, got);
    CloseHandle(file);
    const char *blanks = " \t\r\n";
    const size_t start = text.find_first_not_of(blanks);
    *url = start == std::string::npos ? L"" : Wide(text.substr(start, text.find_last_not_of(blanks) + 1 - start));
    return true;
}

// Brings the newest version from the feed. Says what happened; *exiting
// tells whether this process must exit now to let the relauncher go on.
std::wstring Update(const std::wstring &folder, bool *exiting)
{
    // A file, not an argument: the relauncher starts the new version with
    // none.
    std::wstring url;
    if (!ReadFeedUrl(folder + L"\\update-feed.txt", &url))
        return L"no update: " + url;
    const RelauncherFeed feed = {url.c_str(), UpdateKey, Product, Version, 0};
    RelauncherUpdate offered;
    RelauncherUpdateStatus status;
    switch (RelauncherCheckForUpdate(&feed, &offered, &status)) {
    case RELAUNCHER_UPDATE_AVAILABLE:
        break;
    case RELAUNCHER_UPDATE_NONE:
        return L"up to date";
    default:
        return std::wstring(L"no update: ") + status.message;
    }
    const std::wstring version = offered.version;
    // Asked before the download: an installation for all users, say, has a
    // folder that its users cannot write to, and gets updates from its
    // installer instead.
    RelauncherResult result = RelauncherCanReplace(nullptr);
    if (result != RELAUNCHER_OK)
        return L"cannot update to " + version + L" here: " + Why(result);
    std::vector<wchar_t> staged(RELAUNCHER_PATH_CAPACITY + 4);
    if (RelauncherDownloadUpdate(&offered, nullptr, nullptr, nullptr, staged.data(),
                                 static_cast<DWORD>(staged.size()), &status) != RELAUNCHER_UPDATE_STAGED)
        return L"refused the update to " + version + L": " + status.message;
    result = RelauncherReplaceAndRestart(nullptr, nullptr, staged.data());
    if (result != RELAUNCHER_OK)
        return L"could not start the relauncher: " + Why(result);
    *exiting = true;
    return L"updating to " + version;
}

}  // namespace

int main()
{
    std::vector<wchar_t> path(RELAUNCHER_PATH_CAPACITY);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    const std::wstring self(path.data(), length);
    const std::wstring folder = self.substr(0, self.rfind(L'\\'));
    bool exiting = false;
    Note(folder, Update(folder, &exiting));
    if (!exiting)
        Note(folder, L"running");
    return 0;
}
