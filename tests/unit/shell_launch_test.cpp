#include "shell_launch.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What CreateProcess was asked, and in which current directory.
struct StartCall {
    std::wstring application, commandLine, directory;
};

struct FakeStarts {
    std::vector<StartCall> calls;
    // What each call in turn answers; calls past the list succeed.
    std::vector<bool> answers;
};
FakeStarts starts;

BOOL WINAPI FakeCreateProcess(const wchar_t *application, wchar_t *commandLine, SECURITY_ATTRIBUTES *,
                              SECURITY_ATTRIBUTES *, BOOL, DWORD, void *, const wchar_t *, STARTUPINFOW *,
                              PROCESS_INFORMATION *started)
{
    wchar_t directory[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, directory);
    starts.calls.push_back({application ? application : L"(null)", commandLine ? commandLine : L"(null)", directory});
    const size_t call = starts.calls.size() - 1;
    if (call < starts.answers.size() && !starts.answers[call]) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    // Real handles, which the caller must close.
    started->hProcess = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    started->hThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return TRUE;
}

BOOL WINAPI FailingShellExecuteEx(SHELLEXECUTEINFOW *)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

BOOL WINAPI WorkingShellExecuteEx(SHELLEXECUTEINFOW *)
{
    return TRUE;
}

ShellLauncher FakeLauncher()
{
    ShellLauncher launcher = {};
    launcher.shellExecuteEx = FailingShellExecuteEx;
    launcher.createProcess = FakeCreateProcess;
    return launcher;
}

class LongPathStart : public ::testing::Test {
protected:
    TestDirectory dir;
    wchar_t savedDirectory[MAX_PATH] = {};

    void SetUp() override
    {
        starts = FakeStarts();
        GetCurrentDirectoryW(MAX_PATH, savedDirectory);
    }
    void TearDown() override { SetCurrentDirectoryW(savedDirectory); }

    // A folder below `root` (the test's folder by default) whose full path
    // runs past MAX_PATH, with the target in it.
    std::wstring MakeLongTarget(const std::wstring &root = L"")
    {
        std::wstring folder = root.empty() ? dir.Path() : root;
        for (wchar_t letter : {L'a', L'b', L'c'}) {
            folder += L"\\" + std::wstring(90, letter);
            EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr));
        }
        const std::wstring target = folder + L"\\app.exe";
        WriteFileBytes(L"\\\\?\\" + target, "MZ");
        return target;
    }
};

TEST_F(LongPathStart, ExtendedPathFirst)
{
    const std::wstring target = MakeLongTarget();
    const std::wstring share = L"\\\\server\\share\\" + std::wstring(300, L's') + L"\\app.exe";
    struct Case {
        const char *name;
        std::wstring path, application, argumentZero;
    };
    const Case cases[] = {
        {"on a drive", target, L"\\\\?\\" + target, target},
        {"on a share", share, L"\\\\?\\UNC" + share.substr(1), share},
        {"relative to the current directory", target.substr(dir.Path().size() + 1), L"\\\\?\\" + target, target},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        starts = FakeStarts();
        SetCurrentDirectoryW(dir.Path().c_str());
        const ShellLauncher launcher = FakeLauncher();
        StartLongPath(&launcher, c.path.c_str());
        ASSERT_EQ(starts.calls.size(), 1u) << "taken by the extended-length path, the program is started once";
        EXPECT_EQ(starts.calls[0].application, c.application);
        EXPECT_EQ(starts.calls[0].commandLine, L"\"" + c.argumentZero + L"\"");
        EXPECT_EQ(starts.calls[0].directory, dir.Path()) << "the current directory was changed";
    }
}

// A folder on a volume that makes short names, where the fallback can be
// seen: RELAUNCHER_TEST_SHORT_NAMES (prepare.cmd makes one on a volume of its
// own), else the temp folder if a folder made in it gets a short name;
// empty, with the reason in *why, when neither. The CI runners make none on
// C:, where only folders from before they were turned off have one (as the
// temp folder's own path may), and a path gives back its long names there.
std::wstring FolderWithShortNames(std::string *why)
{
    const std::wstring prepared = EnvironmentValue(L"RELAUNCHER_TEST_SHORT_NAMES");
    if (!prepared.empty())
        return prepared;
    TestDirectory probe;
    const std::wstring name = L"a folder with a long name";
    const std::wstring shortForm = CreateDirectoryW((probe / name).c_str(), nullptr) ? ShortForm(probe / name) : L"";
    if (!shortForm.empty() && shortForm.substr(shortForm.rfind(L'\\') + 1) != name)
        return probe.Path().substr(0, probe.Path().rfind(L'\\'));
    const std::wstring unprepared = EnvironmentValue(L"RELAUNCHER_TEST_UNPREPARED");
    *why = "the temp folder's volume makes no short (8.3) names, and RELAUNCHER_TEST_SHORT_NAMES names no folder "
           "on one that does (prepare.cmd makes one)" +
           (unprepared.empty() ? std::string() : ": " + Utf8(unprepared));
    return L"";
}

TEST_F(LongPathStart, ShortFolderWhenTheExtendedPathIsRefused)
{
    std::string why;
    const std::wstring base = FolderWithShortNames(&why);
    if (base.empty())
        GTEST_SKIP() << why;
    TestDirectory root(base);
    const std::wstring target = MakeLongTarget(root.Path());
    const std::wstring folder = target.substr(0, target.rfind(L'\\'));
    const std::wstring shortFolder = ShortForm(folder);
    ASSERT_FALSE(shortFolder.empty());
    ASSERT_LT(shortFolder.size() + 8, size_t(MAX_PATH))
        << "the volume of " << ::testing::PrintToString(base) << " makes no short names";
    starts.answers = {false};
    const ShellLauncher launcher = FakeLauncher();
    StartLongPath(&launcher, target.c_str());
    ASSERT_EQ(starts.calls.size(), 2u);
    EXPECT_EQ(starts.calls[0].application, L"\\\\?\\" + target);
    EXPECT_EQ(starts.calls[1].application, L"app.exe");
    EXPECT_EQ(starts.calls[1].commandLine, L"\"" + target + L"\"") << "argument 0 is the full path either way";
    EXPECT_EQ(lstrcmpiW(starts.calls[1].directory.c_str(), shortFolder.c_str()), 0)
        << "started from " << ::testing::PrintToString(starts.calls[1].directory);
}

TEST_F(LongPathStart, NothingForPathsTheShellTakes)
{
    const ShellLauncher launcher = FakeLauncher();
    for (const std::wstring &path : {dir / L"missing.exe", dir / L"document.unknown-type"}) {
        SCOPED_TRACE(::testing::PrintToString(path));
        StartLongPath(&launcher, path.c_str());
    }
    EXPECT_TRUE(starts.calls.empty()) << "a path within MAX_PATH is the shell's alone";
}

TEST_F(LongPathStart, ShellFirstThenTheLongPathStart)
{
    const std::wstring target = MakeLongTarget();
    ShellLauncher launcher = FakeLauncher();
    LaunchWithShell(&launcher, target.c_str());
    ASSERT_EQ(starts.calls.size(), 1u) << "the shell refused it: started without the shell";
    EXPECT_EQ(starts.calls[0].application, L"\\\\?\\" + target);

    starts = FakeStarts();
    launcher.shellExecuteEx = WorkingShellExecuteEx;
    LaunchWithShell(&launcher, target.c_str());
    EXPECT_TRUE(starts.calls.empty()) << "started twice";
}

}  // namespace
