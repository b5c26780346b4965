// An application that updates itself from a feed. At each start it reads the
// feed's URL from update-feed.txt beside its executable and fetches the
// feed's manifest with WinHTTP. If the feed offers a newer version, it
// downloads it beside the executable, checks its size and SHA-256 and hands
// it to the relauncher, which swaps it in and starts it once this process has
// exited. It prints what it does and notes it in update.log beside the
// executable.
#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

#include <relauncher.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

std::wstring self;            // this program's executable
std::filesystem::path folder;  // and the folder that holds it

// What the feed's manifest says about the latest version. file names its
// executable, relative to the manifest's URL.
struct Manifest {
    std::string version, file, sha256;
    unsigned long long size = 0;
};

void Note(const std::string &what)
{
    const std::string line = "version " APP_VERSION ": " + what + "\n";
    std::fputs(line.c_str(), stdout);
    std::ofstream(folder / "update.log", std::ios::app | std::ios::binary) << line;
}

std::string Failed(const char *call)
{
    return std::string(call) + " failed with error " + std::to_string(GetLastError());
}

// What a call of relauncher.h gave, other than RELAUNCHER_OK.
std::string Refused(const char *call, RelauncherResult result)
{
    const DWORD error = GetLastError();
    return std::string(call) + " gave " + std::to_string(result) + " (error " + std::to_string(error) + ")";
}

// Sends a GET to url, over HTTP or HTTPS (where WinHTTP checks the server's
// certificate), and hands the body to take piece by piece. Returns what went
// wrong, or nothing.
std::string Get(const std::wstring &url, const std::function<std::string(const char *, DWORD)> &take)
{
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts))
        return Failed("WinHttpCrackUrl");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    // The path, and the query that follows it.
    const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength + parts.dwExtraInfoLength);
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;

    HINTERNET session = WinHttpOpen(L"example-app/" APP_VERSION, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connection = session ? WinHttpConnect(session, host.c_str(), parts.nPort, 0) : nullptr;
    HINTERNET request = connection ? WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure)
                                   : nullptr;
    DWORD status = 0, length = sizeof(status);
    std::string error;
    if (!request || !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr) ||
        !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX))
        error = Failed("WinHTTP");
    else if (status != HTTP_STATUS_OK)
        error = "HTTP status " + std::to_string(status);
    std::vector<char> buffer(64 * 1024);
    for (DWORD got = 0; error.empty();) {
        if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got))
            error = Failed("WinHttpReadData");
        else if (got == 0)
            break;
        else
            error = take(buffer.data(), got);
    }
    for (HINTERNET handle : {request, connection, session}) {
        if (handle)
            WinHttpCloseHandle(handle);
    }
    return error;
}

// The value of "name" in a flat JSON object of strings and numbers, as it
// stands (strings without escapes): enough for the manifest.
std::string JsonValue(const std::string &json, const std::string &name)
{
    size_t at = json.find("\"" + name + "\"");
    if (at != std::string::npos)
        at = json.find_first_not_of(" \t\r\n:", at + name.size() + 2);
    if (at == std::string::npos)
        return "";
    if (json[at] == '"')
        return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    return json.substr(at, json.find_first_of(",} \t\r\n", at) - at);
}

// Whether version a (major.minor.patch) comes after b, number by number:
// 1.10.0 comes after 1.9.0.
bool Newer(const std::string &a, const std::string &b)
{
    unsigned x[3] = {}, y[3] = {};
    std::sscanf(a.c_str(), "%u.%u.%u", &x[0], &x[1], &x[2]);
    std::sscanf(b.c_str(), "%u.%u.%u", &y[0], &y[1], &y[2]);
    for (int i = 0; i < 3; ++i) {
        if (x[i] != y[i])
            return x[i] > y[i];
    }
    return false;
}

// Writes the file at url to staged and closes it, and checks its size and
// SHA-256 against the manifest's. Returns what went wrong, or nothing.
std::string Download(const std::wstring &url, const Manifest &latest, const std::wstring &staged)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    DWORD objectLength = 0, got = 0;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return "no SHA-256 here";
    // Windows 7 wants the memory of the hash object from the caller.
    BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength), sizeof(objectLength),
                      &got, 0);
    std::vector<UCHAR> object(objectLength);
    BCryptCreateHash(algorithm, &hash, object.data(), objectLength, nullptr, 0, 0);

    std::string error;
    unsigned long long size = 0;
    HANDLE file = CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = Failed("CreateFileW");
    } else {
        error = Get(url, [&](const char *data, DWORD length) -> std::string {
            DWORD written = 0;
            if ((size += length) > latest.size)
                return "more bytes than " + std::to_string(latest.size);
            if (!WriteFile(file, data, length, &written, nullptr))
                return Failed("WriteFile");
            BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(data)), length, 0);
            return "";
        });
        if (!CloseHandle(file) && error.empty())
            error = Failed("CloseHandle");
    }
    UCHAR digest[32] = {};
    char hex[65] = {};
    if (hash && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof(digest), 0))) {
        for (int i = 0; i < 32; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (error.empty() && size != latest.size)
        error = std::to_string(size) + " bytes instead of " + std::to_string(latest.size);
    if (error.empty() && _stricmp(hex, latest.sha256.c_str()) != 0)
        error = "its SHA-256 is not the manifest's";
    return error;
}

std::wstring Wide(const std::string &text)
{
    std::wstring wide(text.size(), L'\0');
    wide.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0],
                                    static_cast<int>(wide.size())));
    return wide;
}

// Brings the newest version from the feed. Says what happened; *exiting
// tells whether this process must exit now to let the relauncher go on.
std::string Update(bool *exiting)
{
    const std::wstring staged = self + L".new";
    // A staged file at start-up is what an update that did not take left
    // behind. Dropping it, and trying again only at the next start, keeps a
    // swap that cannot take from going round for ever.
    if (DeleteFileW(staged.c_str()))
        return "removed the staged file of an update that did not take";
    std::string feed;
    std::ifstream(folder / "update-feed.txt") >> feed;
    if (feed.empty())
        return "no update feed configured";
    std::string json;
    std::string error = Get(Wide(feed), [&](const char *data, DWORD length) -> std::string {
        json.append(data, length);
        return json.size() > 65536 ? "a manifest too large" : "";
    });
    Manifest latest;
    latest.version = JsonValue(json, "version");
    latest.file = JsonValue(json, "file");
    latest.sha256 = JsonValue(json, "sha256");
    latest.size = std::strtoull(JsonValue(json, "size").c_str(), nullptr, 10);
    if (error.empty() && (latest.version.empty() || latest.file.empty() || latest.sha256.size() != 64 || !latest.size))
        error = "an incomplete manifest";
    if (!error.empty())
        return "could not read the update feed: " + error;
    if (!Newer(latest.version, APP_VERSION))
        return "up to date";
    // Asked before the download: an installation for all users, say, has a
    // folder that its users cannot write to, and gets updates from its
    // installer instead.
    RelauncherResult result = RelauncherCanReplace(nullptr);
    if (result != RELAUNCHER_OK)
        return "cannot update to " + latest.version + " here: " + Refused("RelauncherCanReplace", result);
    // The file's name is taken relative to the manifest's URL.
    error = Download(Wide(feed.substr(0, feed.rfind('/') + 1) + latest.file), latest, staged);
    if (!error.empty()) {
        DeleteFileW(staged.c_str());
        return "refused the update to " + latest.version + ": " + error;
    }
    result = RelauncherReplaceAndRestart(nullptr, nullptr, staged.c_str());
    if (result != RELAUNCHER_OK) {
        const std::string why = Refused("RelauncherReplaceAndRestart", result);
        DeleteFileW(staged.c_str());
        return "could not start the relauncher: " + why;
    }
    *exiting = true;
    return "updating to " + latest.version;
}

}  // namespace

int main()
{
    std::vector<wchar_t> path(32768);
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    self.assign(path.data(), length);
    folder = std::filesystem::path(self).parent_path();
    bool exiting = false;
    Note(Update(&exiting));
    if (!exiting)
        Note("running");
    return 0;
}
