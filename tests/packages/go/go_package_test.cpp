// The Go package as an application uses it: a consumer module built against
// a copy of the package (consumer/main.go), run under Wine as app.exe in a
// folder "My App" with the real relauncher.exe beside it. It exits as soon as
// the package's call returns; each run waits out the relauncher's 4 s grace.
#include "consumer_app.h"
#include "test_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Well under the second that a call waits for a relauncher in a job.
const long AtOnceMs = 500;

class GoPackage : public ConsumerApp {
protected:
    GoPackage() : ConsumerApp(L"My App", L"go_consumer_v1.exe", L"go_consumer_v2.exe") {}
};

TEST_F(GoPackage, ReplacesTheProgramAndStartsTheNewVersion)
{
    CopyFileOrFail(version2, app + L".new");
    EXPECT_EQ(RunApp(L"replace"), 0u);
    const std::string written = WaitForLog("version 2: started with no arguments");
    EXPECT_TRUE(Holds(written, "version 2: started with no arguments")) << written;
    // The relauncher runs in no job, so nothing takes it down with the
    // caller: the call returns at once. In a job around this test that lets
    // nothing out (a CI runner's) it waits for a hand-over that never comes.
    EXPECT_GE(ReturnedAfterMs(written), 0) << written;
    if (StartedProcessesStayInAJob())
        EXPECT_GE(ReturnedAfterMs(written), 900) << written;
    else
        EXPECT_LT(ReturnedAfterMs(written), AtOnceMs) << written;
    EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version2)) << "app.exe is not version 2";
    EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.log|relauncher.exe");
}

TEST_F(GoPackage, RestartsTheProgramAlsoFromAJob)
{
    // Some launchers run programs in a job object that ends everything in it
    // when the launcher lets go of it. The package must start the relauncher
    // outside such a job where the job allows that, and plainly where not;
    // it returns at once when the relauncher is in no job, and otherwise
    // waits for a hand-over that never comes here: the relauncher cannot
    // leave a job that the package could not.
    struct Case {
        const char *name;
        bool inJob;
        DWORD limits;
        bool relauncherInJob;
    };
    const Case cases[] = {
        {"no job", false, 0, false},
        {"a job that allows breakaway, ended as soon as the caller exits", true,
         JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, false},
        {"a job that allows silent breakaway only", true, JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, false},
        {"a job that does not allow breakaway", true, 0, true},
    };
    // Outside the test's own jobs, the relauncher stays in any job around
    // this test that lets nothing out (a CI runner's).
    const bool outerJob = StartedProcessesStayInAJob();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string written;
        EXPECT_EQ(RestartFromJob(c.inJob, c.limits, &written), c.inJob ? c.relauncherInJob : outerJob)
            << (c.relauncherInJob ? "the relauncher is outside the job" : "the relauncher did not break away");
        EXPECT_TRUE(Holds(written, "version 1: started with no arguments")) << written;
        if (c.relauncherInJob || outerJob)
            EXPECT_GE(ReturnedAfterMs(written), 900) << written;
        else
            EXPECT_LT(ReturnedAfterMs(written), AtOnceMs) << written;
        EXPECT_GE(ReturnedAfterMs(written), 0) << written;
        EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version1)) << "app.exe changed";
        EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.log|relauncher.exe");
    }
}

// Run by the next test in a process of its own, which it puts in a job that
// lets nothing out, for good: the application then runs in a job of its own
// that allows breakaway, nested in that one. Breaking away leaves the
// relauncher in the outer job, so the call must not return at once.
TEST_F(GoPackage, DISABLED_RestartFromNestedJobs)
{
    HANDLE outer = CreateJobWithLimits(0);
    HANDLE inner = CreateJobWithLimits(JOB_OBJECT_LIMIT_BREAKAWAY_OK);
    ASSERT_TRUE(outer && inner);
    ASSERT_TRUE(AssignProcessToJobObject(outer, GetCurrentProcess()));

    HANDLE relauncher = nullptr;
    EXPECT_EQ(RunApp(L"restart", inner, &relauncher), 0u);
    ASSERT_NE(relauncher, nullptr) << "no relauncher runs after the caller";
    BOOL inOuter = FALSE, inInner = TRUE;
    EXPECT_TRUE(IsProcessInJob(relauncher, outer, &inOuter) && inOuter) << "the relauncher left the outer job";
    EXPECT_TRUE(IsProcessInJob(relauncher, inner, &inInner) && !inInner) << "the relauncher did not break away";
    CloseHandle(relauncher);
    const std::string written = WaitForLog("version 1: started with no arguments");
    EXPECT_TRUE(Holds(written, "version 1: started with no arguments")) << written;
    EXPECT_GE(ReturnedAfterMs(written), 900) << written;
    CloseHandle(inner);
    CloseHandle(outer);
}

TEST_F(GoPackage, WaitsForARelauncherThatBrokeAwayIntoAnOuterJob)
{
    EXPECT_EQ(ExitCodeOfChildTest("GoPackage.DISABLED_RestartFromNestedJobs"), 0u);
}

TEST_F(GoPackage, ReportsAStandInThatEndsWithAnErrorWhereItWaits)
{
    // app.exe started as its own relauncher takes the relauncher's arguments
    // for a mode it does not know, and exits with code 2 at once. Only where
    // the call waits can it see that: in no job it has returned by then.
    struct Case {
        const char *name;
        bool inJob;
        const char *line;
    };
    const Case cases[] = {
        {"no job", false, "version 1: returned after "},
        {"a job that does not allow breakaway", true,
         "(file not found: false, exited with an error: true): relauncher: "},
    };
    // A job around this test that lets nothing out (a CI runner's) makes
    // the call wait where the test makes no job.
    const bool outerJob = StartedProcessesStayInAJob();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(log.c_str());
        HANDLE job = c.inJob ? CreateJobObjectW(nullptr, nullptr) : nullptr;
        const bool waits = c.inJob || outerJob;
        EXPECT_EQ(RunApp(L"stand-in", job), waits ? 1u : 0u);
        const std::string written = WaitForLog("unknown mode \"RESTART\"");
        EXPECT_TRUE(Holds(written, waits ? cases[1].line : c.line)) << written;
        if (waits)
            EXPECT_TRUE(Holds(written, "ended at once with exit code 2: ended at once with an error")) << written;
        else
            EXPECT_LT(ReturnedAfterMs(written), AtOnceMs) << written;
        if (job)
            CloseHandle(job);
    }
}

TEST_F(GoPackage, RefusesBadPathsBeforeStartingAnything)
{
    HANDLE relauncher = nullptr;
    EXPECT_EQ(RunApp(L"bad-input", nullptr, &relauncher), 0u);
    EXPECT_EQ(relauncher, nullptr) << "a relauncher was started";
    if (relauncher)
        CloseHandle(relauncher);
    const std::string written = ReadFileBytes(log);
    for (const char *line : {
             "empty target: refused as documented: true: relauncher: target \"\": empty path",
             "relative target: refused as documented: true: relauncher: target \"app.exe\": not an absolute path",
             "quoted new file: refused as documented: true: relauncher: new file \"\\\"",
             "relative relauncher: refused as documented: true: relauncher: relauncher path \"relauncher.exe\"",
             "drive-relative program: refused as documented: true: relauncher: program \"C:app.exe\"",
             "empty relauncher: refused as documented: true: relauncher: relauncher path \"\": empty path",
         }) {
        EXPECT_TRUE(Holds(written, line)) << line << "\n" << written;
    }
    EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.log|relauncher.exe");
}

TEST_F(GoPackage, CanReplaceSaysWhyNot)
{
    // A folder that no one can write to, from with_read_only_folder.sh, as
    // Wine's drive Z: shows it (on Windows, from read-only-folder.cmd).
    const std::wstring readOnlyFolder = PathFromEnvironment(L"RELAUNCHER_READ_ONLY_FOLDER");
    EXPECT_EQ(RunApp(L"can-replace \"" + readOnlyFolder + L"\""), 0u);
    const std::string written = ReadFileBytes(log);
    for (const char *line : {
             "can-replace: this program: as documented: true: <nil>",
             "can-replace: deeper than MAX_PATH: as documented: true: <nil>",
             "can-replace: a folder that cannot be written: as documented: true: relauncher: target ",
             "can-replace: a folder that does not exist: as documented: true: relauncher: target ",
             "can-replace: inside app.asar: as documented: true: relauncher: target ",
             "can-replace: relative: as documented: true: relauncher: target \"app.exe\": not an absolute path",
         }) {
        EXPECT_TRUE(Holds(written, line)) << line << "\n" << written;
    }
    // The folder that it made deeper than MAX_PATH, and no probe left.
    EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.log|" + std::wstring(150, L'd') + L"|relauncher.exe");
}

TEST_F(GoPackage, SaysSoWhenTheRelauncherCannotStart)
{
    ASSERT_TRUE(DeleteFileW((folder + L"\\relauncher.exe").c_str()));
    CopyFileOrFail(version2, app + L".new");
    EXPECT_EQ(RunApp(L"replace"), 1u);
    const std::string written = ReadFileBytes(log);
    EXPECT_TRUE(Holds(written, "version 1: could not start the relauncher after")) << written;
    EXPECT_TRUE(Holds(written, "(file not found: true, exited with an error: false)")) << written;
    EXPECT_FALSE(Holds(written, "returned after")) << written;
    EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version1)) << "app.exe changed";
    EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.log|app.exe.new");
}

TEST_F(GoPackage, CanReplaceSaysNoForATargetHeldOpenWithoutSharingDelete)
{
    // Neither is a target that does not exist an obstacle.
    const TargetsHeldOpen open(folder);
    const std::wstring &held = open.held, &shared = open.shared;
    struct Case {
        std::wstring target;
        const char *answer;
    };
    const Case cases[] = {
        {held, "[ErrTargetNotDeletable error 32] relauncher: target "},
        {shared, "[] <nil>"},
        {folder + L"\\missing.exe", "[] <nil>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RunApp(L"why-not \"" + c.target + L"\""), 0u);
    const std::string written = ReadFileBytes(log);
    for (const Case &c : cases) {
        const std::string line = "why-not: " + Utf8(c.target) + ": " + c.answer;
        EXPECT_TRUE(Holds(written, line)) << line << "\n" << written;
    }
    EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.log|held.exe|relauncher.exe|shared.exe");
}

TEST_F(GoPackage, CanReplaceSaysNoWhereOnlyOthersCanDelete)
{
    NO_DELETE_FOLDER_OR_SKIP(noDelete);
    const std::wstring target = noDelete + L"\\app.exe";
    EXPECT_EQ(RunApp(L"why-not \"" + target + L"\""), 0u);
    const std::string written = ReadFileBytes(log);
    const std::string line =
        "why-not: " + Utf8(target) + ": [ErrTargetNotDeletable fs.ErrPermission error 5] relauncher: target ";
    EXPECT_TRUE(Holds(written, line)) << line << "\n" << written;
    EXPECT_EQ(ListDirectory(noDelete), L"app.exe");
}

TEST_F(GoPackage, CanReplaceSaysVirtualizedWhereWindowsRedirectsWrites)
{
    SKIP_UNDER_WINE("has no file virtualization: no program's writes go to a VirtualStore there");
    // A 32-bit program without a manifest, as the consumer is, run under UAC
    // without an administrator's rights, writes into protected folders only
    // in the user's VirtualStore. go-consumer.cmd installs it in a folder of
    // its own under Program Files, where it asks about itself.
    if (const wchar_t *why = _wgetenv(L"RELAUNCHER_PROGRAM_FILES_UNPREPARED"))
        GTEST_SKIP() << Utf8(why);
    const std::wstring installed = PathFromEnvironment(L"RELAUNCHER_PROGRAM_FILES_FOLDER");
    const std::wstring program = installed + L"\\app.exe";
    EXPECT_EQ(RunApp(L"why-not", nullptr, nullptr, program), 0u);
    const std::string asked = "why-not: " + Utf8(program) + ": ";
    // Where the consumer's log goes when Windows redirects its writes: the
    // folder's path, without its drive, in the VirtualStore.
    const std::wstring redirected =
        PathFromEnvironment(L"LOCALAPPDATA") + L"\\VirtualStore" + installed.substr(2) + L"\\app.exe.log";
    bool virtualized = false;
    const std::string stored = ReadFileBytes(redirected, &virtualized);
    if (virtualized) {
        EXPECT_TRUE(Holds(stored, asked + "[ErrVirtualized] relauncher: target ")) << stored;
        return;
    }
    const std::string written = ReadFileBytes(program + L".log");
    ASSERT_TRUE(Holds(written, asked)) << "no log, neither in the folder nor in the VirtualStore";
    EXPECT_FALSE(Holds(written, "ErrVirtualized")) << written;
    GTEST_SKIP() << "Windows did not virtualize the consumer's writes here (its log is in its folder, not in "
                 << Utf8(redirected) << "): the runner runs elevated or without UAC. CanReplace did not say "
                 << "virtualized, rightly: " << written;
}

}  // namespace
