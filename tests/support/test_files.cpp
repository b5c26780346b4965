#include "test_files.h"

#include <tlhelp32.h>

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

std::wstring LongForm(const std::wstring &path)
{
    // Folders are held to 12 characters less, room for an 8.3 name.
    if (path.size() < MAX_PATH - 12 || path.size() < 3 || path[1] != L':' || path[2] != L'\\')
        return path;
    return L"\\\\?\\" + path;
}

std::wstring ShortForm(const std::wstring &path)
{
    wchar_t shortForm[32768];
    DWORD length = GetShortPathNameW(LongForm(path).c_str(), shortForm, 32768);
    std::wstring result(shortForm, length < 32768 ? length : 0);
    return result.compare(0, 4, L"\\\\?\\") == 0 ? result.substr(4) : result;
}

static std::wstring TempFolder()
{
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring path(buffer, length);
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

TestDirectory::TestDirectory(const std::wstring &parent)
{
    std::wstring base = parent.empty() ? TempFolder() : parent;
    CreateDirectoryW(base.c_str(), nullptr);
    static unsigned counter;
    for (;;) {
        path_ = base + L"\\relauncher-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter);
        if (CreateDirectoryW(path_.c_str(), nullptr))
            return;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("cannot create a test directory");
    }
}

TestDirectory::~TestDirectory()
{
    RemoveTree(path_);
}

HeldOpen::HeldOpen(const std::wstring &path, DWORD sharing)
    : handle_(CreateFileW(LongForm(path).c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr))
{
    if (handle_ == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open a file to hold it");
}

HeldOpen::~HeldOpen()
{
    CloseHandle(handle_);
}

static std::wstring Written(const std::wstring &path)
{
    WriteFileBytes(path, "not a program");
    return path;
}

TargetsHeldOpen::TargetsHeldOpen(const std::wstring &folder)
    : held(Written(folder + L"\\held.exe")), shared(Written(folder + L"\\shared.exe")), holding_(held),
      sharing_(shared, FILE_SHARE_READ | FILE_SHARE_DELETE)
{
}

void WriteFileBytes(const std::wstring &path, const std::string &bytes)
{
    HANDLE file =
        CreateFileW(LongForm(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create a test file");
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || written != bytes.size())
        throw std::runtime_error("cannot write a test file");
}

std::string ReadFileBytes(const std::wstring &path, bool *exists)
{
    HANDLE file = CreateFileW(LongForm(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (exists)
        *exists = file != INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

bool FileExists(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(LongForm(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void RemoveTree(const std::wstring &path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(LongForm(path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                SetFileAttributesW(LongForm(child).c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(LongForm(child).c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(LongForm(path).c_str());
}

void CopyFileOrFail(const std::wstring &from, const std::wstring &to)
{
    if (!CopyFileW(LongForm(from).c_str(), LongForm(to).c_str(), FALSE))
        throw std::runtime_error("cannot copy a test file");
}

std::wstring ProgramDirectory()
{
    wchar_t buffer[32768];
    DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
    std::wstring path(buffer, length);
    return path.substr(0, path.find_last_of(L'\\'));
}

// The serial number of the volume that holds the folder `path`; 0 when the
// folder cannot be opened.
static DWORD VolumeSerialOf(const std::wstring &path)
{
    HANDLE folder = CreateFileW(LongForm(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION information = {};
    BOOL known = GetFileInformationByHandle(folder, &information);
    CloseHandle(folder);
    return known ? information.dwVolumeSerialNumber : 0;
}

std::wstring OtherVolume()
{
    wchar_t buffer[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"RELAUNCHER_TEST_OTHER_VOLUME", buffer, MAX_PATH);
    std::wstring root = length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : L"D:";
    while (!root.empty() && root.back() == L'\\')
        root.pop_back();
    const DWORD attributes = GetFileAttributesW((root + L"\\").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw std::runtime_error("there is no other volume for the tests: set RELAUNCHER_TEST_OTHER_VOLUME");
    // Serial 0 is unknown, not missing: Wine gives it to a drive that its
    // mount manager took no note of when it started, as in a new prefix.
    const DWORD serial = VolumeSerialOf(root + L"\\");
    if (serial != 0 && serial == VolumeSerialOf(TempFolder()))
        throw std::runtime_error("the tests' other volume is the temp folder's: set RELAUNCHER_TEST_OTHER_VOLUME");
    return root;
}

// Starts this test program suspended, with `flags` too; GetLastError says
// why when it cannot.
static bool StartThisProgramSuspended(DWORD flags, PROCESS_INFORMATION *started)
{
    wchar_t path[32768];
    GetModuleFileNameW(nullptr, path, 32768);
    wchar_t commandLine[] = L"suspended.exe --gtest_list_tests";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    return CreateProcessW(path, commandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED | flags, nullptr, nullptr,
                          &startup, started) != FALSE;
}

PROCESS_INFORMATION StartSuspendedProcess()
{
    PROCESS_INFORMATION started = {};
    return StartThisProgramSuspended(0, &started) ? started : PROCESS_INFORMATION();
}

ProgramRun RunProgram(const std::wstring &program, std::wstring commandLine, const std::wstring &folder, HANDLE job,
                      const std::wstring &output, DWORD timeoutMs)
{
    ProgramRun run;
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE out = output.empty() ? INVALID_HANDLE_VALUE
                                : CreateFileW(output.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!output.empty() && out == INVALID_HANDLE_VALUE)
        return run;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    if (out != INVALID_HANDLE_VALUE) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out;
        startup.hStdError = out;
    }
    PROCESS_INFORMATION started = {};
    BOOL ok = CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, out != INVALID_HANDLE_VALUE,
                             CREATE_SUSPENDED, nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &started);
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    if (!ok)
        return run;
    run.id = started.dwProcessId;
    if (!job || AssignProcessToJobObject(job, started.hProcess)) {
        ResumeThread(started.hThread);
        run.ended = WaitForSingleObject(started.hProcess, timeoutMs) == WAIT_OBJECT_0;
    }
    if (run.ended)
        GetExitCodeProcess(started.hProcess, &run.exitCode);
    else
        TerminateProcess(started.hProcess, 1);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return run;
}

bool StartedProcessesStayInAJob()
{
    PROCESS_INFORMATION probe = {};
    // Outside any job the flag changes nothing; in a job that lets nothing
    // out it fails the start.
    if (!StartThisProgramSuspended(CREATE_BREAKAWAY_FROM_JOB, &probe))
        return GetLastError() == ERROR_ACCESS_DENIED;
    BOOL inJob = FALSE;
    IsProcessInJob(probe.hProcess, nullptr, &inJob);
    TerminateProcess(probe.hProcess, 0);
    CloseHandle(probe.hThread);
    CloseHandle(probe.hProcess);
    return inJob != FALSE;
}

DWORD ExitCodeOfChildTest(const char *name)
{
    std::wstring commandLine = L"child.exe --gtest_also_run_disabled_tests --gtest_filter=";
    for (const char *c = name; *c; ++c)
        commandLine += static_cast<wchar_t>(*c);
    wchar_t path[32768];
    GetModuleFileNameW(nullptr, path, 32768);
    return RunProgram(path, commandLine, L"", nullptr, L"", 30000).exitCode;
}

HANDLE OpenRelauncherStartedBy(DWORD parentId, DWORD access, DWORD *id)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return nullptr;
    HANDLE found = nullptr;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parentId && lstrcmpiW(entry.szExeFile, L"relauncher.exe") == 0) {
            found = OpenProcess(access, FALSE, entry.th32ProcessID);
            if (id)
                *id = entry.th32ProcessID;
        }
    }
    CloseHandle(snapshot);
    return found;
}

std::wstring ListDirectory(const std::wstring &directory)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(LongForm(directory + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                names.push_back(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    std::sort(names.begin(), names.end());
    std::wstring joined;
    for (const std::wstring &name : names)
        joined += (joined.empty() ? L"" : L"|") + name;
    return joined;
}

const char *WineVersion()
{
    typedef const char *(__cdecl * WineGetVersionFunction)();
    WineGetVersionFunction wineGetVersion = reinterpret_cast<WineGetVersionFunction>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
    return wineGetVersion ? wineGetVersion() : nullptr;
}

HANDLE CreateJobWithLimits(DWORD limits)
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION information = {};
    information.BasicLimitInformation.LimitFlags = limits;
    if (job && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &information, sizeof(information))) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

std::string Utf8(const std::wstring &text)
{
    std::string bytes(text.size() * 3, '\0');
    int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0],
                                     static_cast<int>(bytes.size()), nullptr, nullptr);
    bytes.resize(length > 0 ? length : 0);
    return bytes;
}

std::wstring EnvironmentValue(const wchar_t *name)
{
    const wchar_t *value = _wgetenv(name);
    return value ? value : L"";
}

std::wstring PathFromEnvironment(const wchar_t *name)
{
    const wchar_t *value = _wgetenv(name);
    if (!value || !value[0])
        throw std::runtime_error("the environment does not name " + Utf8(name));
    if (value[0] != L'/')
        return value;
    std::wstring path = L"Z:" + std::wstring(value);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}
