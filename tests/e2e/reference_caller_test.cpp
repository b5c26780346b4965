// The callers of the integration guide, run as the applications they show.
#include "checked_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The callers of the integration guide (docs/examples), each run as the
// application it shows: in a folder "My App" with relauncher.exe, version 1
// as app.exe and version 2 staged as app.exe.new. The Node.js caller is a
// script that node.exe, copied as app.exe, runs; its new version is the C
// caller's version 2, which logs in the same way.
struct Caller {
    const char *name;
    const wchar_t *version1;
    const wchar_t *script;  // run by version 1, or null
    const wchar_t *version2;
};

const Caller Callers[] = {
    {"C", L"self_update_v1.exe", nullptr, L"self_update_v2.exe"},
    {"Go", L"self_update_go_v1.exe", nullptr, L"self_update_go_v2.exe"},
    {"Node", L"node.exe", L"self_update.js", L"self_update_v2.exe"},
};

class ReferenceCaller : public ::testing::TestWithParam<Caller> {
protected:
    const Caller &caller = GetParam();
    TestDirectory dir;
    const std::wstring folder = dir / L"My App";
    const std::wstring app = folder + L"\\app.exe";
    const std::wstring version1 = ProgramDirectory() + L"\\" + caller.version1;
    const std::wstring version2 = ProgramDirectory() + L"\\" + caller.version2;
    const std::wstring output = dir / L"output.txt";

    void SetUp() override
    {
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        CopyFileOrFail(version1, app);
        CopyFileOrFail(version2, app + L".new");
        CopyFileOrFail(ProgramDirectory() + L"\\relauncher.exe", folder + L"\\relauncher.exe");
        if (caller.script)
            CopyFileOrFail(ProgramDirectory() + L"\\" + caller.script, folder + L"\\" + caller.script);
    }

    // Version 1 in place and version 2 staged, as before any run.
    void Restage()
    {
        DeleteFileW((app + L".log").c_str());
        DeleteFileW((app + L".new.tried").c_str());
        CopyFileOrFail(version1, app);
        CopyFileOrFail(version2, app + L".new");
    }

    // What the folder holds once the run is over: the files the test put
    // there, less the staged one, and the log.
    std::wstring Settled() const
    {
        std::wstring names = L"app.exe|app.exe.log|relauncher.exe";
        if (caller.script)
            names += std::wstring(L"|") + caller.script;
        return names;
    }

    // Starts version 1 with `mode`, in `job` if one is given, and waits for
    // it to end with `expectedCode`. Its output goes to a file: node.exe
    // under Wine fails on a pipe (EBADF) the moment it writes.
    void RunVersion1(const wchar_t *mode, DWORD expectedCode = 0, HANDLE job = nullptr)
    {
        std::wstring commandLine = Quote(app);
        if (caller.script)
            commandLine += L" " + Quote(folder + L"\\" + caller.script);
        if (*mode)
            commandLine += std::wstring(L" ") + mode;
        ProgramRun run = RunProgram(app, commandLine, folder, job, output, 15000);
        EXPECT_TRUE(run.ended) << "version 1 did not start or end";
        EXPECT_EQ(run.exitCode, expectedCode) << ReadFileBytes(output);
    }

    // Waits until the application's log holds `line`; returns the whole log.
    std::string WaitForLog(const char *line)
    {
        const std::wstring log = app + L".log";
        for (ULONGLONG until = GetTickCount64() + 20000; GetTickCount64() < until; Sleep(50)) {
            if (ReadFileBytes(log).find(line) != std::string::npos)
                break;
        }
        return ReadFileBytes(log);
    }
};

TEST_P(ReferenceCaller, UpdatesItself)
{
    for (const wchar_t *mode : {L"", L"stay"}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(mode)));
        Restage();
        // Staying, version 1 is ended by the relauncher, with exit code 0.
        RunVersion1(mode);
        const std::string written = WaitForLog("version 2: no update staged");
        EXPECT_NE(written.find("version 1: started the relauncher"), std::string::npos) << written;
        EXPECT_NE(written.find("version 2: no update staged"), std::string::npos) << written;
        EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version2)) << "app.exe is not version 2";
        EXPECT_EQ(ListDirectory(folder), Settled());
    }
}

TEST_P(ReferenceCaller, DropsAnUpdateThatCannotTake)
{
    if (caller.script)
        GTEST_SKIP() << "started again with no arguments, node.exe runs no script";
    // An executable that stays locked cannot be replaced: the relauncher
    // starts version 1 again, which must not go round for ever.
    HeldOpen lock(app);
    RunVersion1(L"");
    const std::string written = WaitForLog("dropped it");
    EXPECT_NE(written.find("version 1: the staged update did not take; dropped it"), std::string::npos) << written;
    EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version1)) << "app.exe changed";
    EXPECT_EQ(ListDirectory(folder), Settled());
}

TEST_P(ReferenceCaller, UpdatesItselfFromAJob)
{
    // Some launchers run programs in a job object that ends everything in it
    // when the launcher lets go of it. The relauncher has to break away from
    // such a job, where the job allows that, and be started plainly where not.
    struct Case {
        const char *name;
        DWORD limits;
        bool endedWithVersion1;
    };
    const Case cases[] = {
        {"breakaway allowed, the job ended with version 1",
         JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, true},
        {"breakaway not allowed", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.endedWithVersion1 && caller.script)
            continue;  // Node.js's child_process cannot ask for breakaway
        Restage();
        HANDLE job = CreateJobWithLimits(c.limits);
        ASSERT_NE(job, nullptr);
        RunVersion1(L"", 0, job);
        if (c.endedWithVersion1)
            CloseHandle(job);
        const std::string written = WaitForLog("version 2: no update staged");
        if (!c.endedWithVersion1)
            CloseHandle(job);
        EXPECT_NE(written.find("version 1: started the relauncher"), std::string::npos) << written;
        EXPECT_NE(written.find("version 2: no update staged"), std::string::npos) << written;
        EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version2)) << "app.exe is not version 2";
        EXPECT_EQ(ListDirectory(folder), Settled());
    }
}

TEST_P(ReferenceCaller, SaysSoWhenTheRelauncherCannotStart)
{
    ASSERT_TRUE(DeleteFileW((folder + L"\\relauncher.exe").c_str()));
    RunVersion1(L"", 1);
    const std::string written = ReadFileBytes(app + L".log");
    EXPECT_NE(written.find("version 1: could not start the relauncher"), std::string::npos) << written;
    EXPECT_EQ(written.find("version 1: started the relauncher"), std::string::npos) << written;
    EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version1)) << "app.exe changed";
}

INSTANTIATE_TEST_SUITE_P(, ReferenceCaller, ::testing::ValuesIn(Callers),
                         [](const ::testing::TestParamInfo<Caller> &info) { return std::string(info.param.name); });

}  // namespace
