#pragma once

#include <windows.h>

#include <string>

// A fresh, empty directory for one test, below `parent` (the temp folder
// when empty), removed with everything in it when the object goes away.
class TestDirectory {
public:
    explicit TestDirectory(const std::wstring &parent = L"");
    ~TestDirectory();
    TestDirectory(const TestDirectory &) = delete;
    TestDirectory &operator=(const TestDirectory &) = delete;

    const std::wstring &Path() const { return path_; }
    std::wstring operator/(const std::wstring &name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// Opened the way a running program or a virus scanner holds a file: others
// may read it but not delete, rename or replace it (unless `sharing` says
// otherwise).
class HeldOpen {
public:
    explicit HeldOpen(const std::wstring &path, DWORD sharing = FILE_SHARE_READ);
    ~HeldOpen();
    HeldOpen(const HeldOpen &) = delete;
    HeldOpen &operator=(const HeldOpen &) = delete;

private:
    HANDLE handle_;
};

// Two files in a folder, for what a replace check says of them: held.exe
// held open letting others read it but not delete it, as a virus scanner
// may hold a file, so that renaming over it would fail; and shared.exe held
// open letting others delete it too, which is no obstacle.
struct TargetsHeldOpen {
    explicit TargetsHeldOpen(const std::wstring &folder);

    const std::wstring held;
    const std::wstring shared;

private:
    HeldOpen holding_;
    HeldOpen sharing_;
};

// `path`, full and with a drive letter, in the extended-length form (\\?\C:\...)
// where it is too long for a folder's plain path. Windows takes no longer
// plain path in a program that does not declare itself long-path aware, as
// the test programs do not; Wine takes either. The file routines here use
// it themselves.
std::wstring LongForm(const std::wstring &path);

// The short (8.3) form of `path`, which is the path itself where the volume
// makes no short names; empty when it cannot be had.
std::wstring ShortForm(const std::wstring &path);

void WriteFileBytes(const std::wstring &path, const std::string &bytes);
// The whole file; empty, with *exists false, when it cannot be opened.
std::string ReadFileBytes(const std::wstring &path, bool *exists = nullptr);
bool FileExists(const std::wstring &path);
void RemoveTree(const std::wstring &path);
void CopyFileOrFail(const std::wstring &from, const std::wstring &to);

// The folder that holds this test program (and the programs built with it).
std::wstring ProgramDirectory();

// The root of a volume other than the temp folder's, where a file can only
// be copied from the temp folder, never renamed: RELAUNCHER_TEST_OTHER_VOLUME
// when set, D: otherwise (the Wine session makes D: a file system of its
// own). Throws when it is missing or is the temp folder's own volume.
std::wstring OtherVolume();

// Whether a process started from here stays in a job, however it asks to
// break away: true when this program runs in a job that lets nothing out
// (as the steps of a CI runner do), or in one nested in such a job.
bool StartedProcessesStayInAJob();

// A suspended copy of this test program: a process that exists, does
// nothing and was created after this one. Null handles when it cannot start.
PROCESS_INFORMATION StartSuspendedProcess();

// How a program that stands for an application ran: its process id, whether
// it ended in time, and its exit code (12345 when it did not start or end).
struct ProgramRun {
    DWORD id = 0;
    bool ended = false;
    DWORD exitCode = 12345;
};

// Runs `commandLine` of `program` in the working directory `folder` (this
// process's own when empty), in `job` if one is given (assigned before it
// runs), with its output appended to the file `output` if one is named
// (node.exe under Wine fails on a pipe the moment it writes), and waits for
// it to end, `timeoutMs` at most; one that has not ended by then is ended.
ProgramRun RunProgram(const std::wstring &program, std::wstring commandLine, const std::wstring &folder,
                      HANDLE job = nullptr, const std::wstring &output = L"", DWORD timeoutMs = 20000);

// Runs the disabled test `name` (Suite.DISABLED_Test) of this test program in
// a child process and returns the child's exit code; 12345 when it could not
// run or did not end within 30 s.
DWORD ExitCodeOfChildTest(const char *name);

// The relauncher.exe that the process `parentId` started, opened with
// `access`, and its id in *id if id is not null. Null when none runs.
HANDLE OpenRelauncherStartedBy(DWORD parentId, DWORD access, DWORD *id = nullptr);

// The path in the environment variable `name`: a Windows path as it is, or a
// Unix path (the tests under Wine are given those) as Wine's drive Z: shows
// it. Throws when the variable is not set.
std::wstring PathFromEnvironment(const wchar_t *name);

// The environment variable `name`; empty when it is not set.
std::wstring EnvironmentValue(const wchar_t *name);

// A job object with the limit flags `limits` (JOB_OBJECT_LIMIT_*); null
// when it cannot be made so.
HANDLE CreateJobWithLimits(DWORD limits);

// `text` in UTF-8.
std::string Utf8(const std::wstring &text);

// The names in `directory`, without "." and "..", sorted, joined by "|".
std::wstring ListDirectory(const std::wstring &directory);

// Wine's version ("8.0") when this program runs under Wine, null on Windows:
// Wine's ntdll alone has wine_get_version.
const char *WineVersion();

// Skips the test under Wine, saying why it cannot show there what it checks.
#define SKIP_UNDER_WINE(why)                                                                      \
    do {                                                                                          \
        if (WineVersion())                                                                        \
            GTEST_SKIP() << "runs on Windows only: Wine " << WineVersion() << " " << (why);       \
    } while (0)

// The folder of scripts\windows\no-delete-folder.cmd, where this user may
// create files and delete them again but not delete app.exe, as in
// C:\ProgramData, where users may add files but not delete those of others;
// skips the test under Wine, which keeps no access lists.
#define NO_DELETE_FOLDER_OR_SKIP(folder)                                                          \
    SKIP_UNDER_WINE("keeps no access lists: no folder there lets files be created but not "       \
                    "deleted, as scripts\\windows\\no-delete-folder.cmd says");                   \
    const std::wstring folder = PathFromEnvironment(L"RELAUNCHER_NO_DELETE_FOLDER")

