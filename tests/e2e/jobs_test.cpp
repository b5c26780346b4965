// The relauncher in a job object: it hands its run over to a copy outside
// the job where the job lets one out.
#include "checked_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

bool IsInJob(HANDLE process)
{
    BOOL inJob = FALSE;
    return IsProcessInJob(process, nullptr, &inJob) && inJob;
}

using Jobs = RelauncherTest;

const DWORD KillOnClose = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;

TEST_F(Jobs, RunIsHandedToACopyOutsideAJobThatLetsItOut)
{
    struct Case {
        const char *name;
        JobSetup job;
    };
    const Case cases[] = {
        {"parent and relauncher in a job that allows breakaway",
         {JobSetup::ParentAndRelauncher, KillOnClose | JOB_OBJECT_LIMIT_BREAKAWAY_OK}},
        {"relauncher alone in a job with silent breakaway",
         {JobSetup::RelauncherOnly, KillOnClose | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK}},
    };
    const bool outerJob = StartedProcessesStayInAJob();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CopyFileOrFail(version1, app);
        CopyFileOrFail(version2, update);
        DeleteFileW((app + L".ran").c_str());
        // A pipe whose writing end the parent passes on to the relauncher, as
        // callers that leave their handles inheritable do: once the original
        // has ended, nothing but the copy could hold it.
        HANDLE pipeRead = nullptr, pipeWrite = nullptr;
        SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
        ASSERT_TRUE(CreatePipe(&pipeRead, &pipeWrite, &inheritable, 0));
        SetHandleInformation(pipeRead, HANDLE_FLAG_INHERIT, 0);
        ParentSetup setup;
        setup.job = c.job;
        setup.passedOnHandle = pipeWrite;
        CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), setup);
        CloseHandle(pipeWrite);
        // The relauncher that the parent started hands over and exits at once.
        EXPECT_EQ(run.WaitForRelauncher(GraceMs), 0u);
        EXPECT_TRUE(IsInJob(run.relauncher)) << "the relauncher did not run in the job";
        EXPECT_LT(run.RelauncherLifetimeMs(), GraceMs / 2) << "the relauncher did not hand its run over";
        HANDLE copy = OpenRelauncherStartedBy(GetProcessId(run.relauncher),
                                              SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE);
        ASSERT_NE(copy, nullptr) << "no copy of the relauncher runs";
        // It leaves every job up to the first that lets nothing out: where
        // this test runs in one (a CI runner's), it stays in that one.
        EXPECT_EQ(IsInJob(copy), outerJob) << (outerJob ? "the copy left a job that lets nothing out"
                                                        : "the copy runs in the job");
        DWORD available = 0;
        bool broken = false;
        for (ULONGLONG until = GetTickCount64() + 1000; !broken && GetTickCount64() < until; Sleep(20))
            broken = !PeekNamedPipe(pipeRead, nullptr, 0, nullptr, &available, nullptr) &&
                     GetLastError() == ERROR_BROKEN_PIPE;
        EXPECT_TRUE(broken) << "the copy holds a handle that the caller left inheritable";
        EXPECT_EQ(WaitForSingleObject(copy, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the copy ended early";
        CloseHandle(pipeRead);

        // The copy ends the parent when the original's grace is over, and
        // lives on when the job is killed with the parent's handle.
        run.ExpectParentEndedAfterGrace();
        EXPECT_EQ(WaitForSingleObject(run.jobMember, 5000), WAIT_OBJECT_0) << "the job was not killed";
        EXPECT_EQ(WaitForSingleObject(copy, 30000), WAIT_OBJECT_0) << "the copy did not end";
        DWORD code = 12345;
        GetExitCodeProcess(copy, &code);
        EXPECT_EQ(code, 0u);
        ExpectUpdated(app, update);
        TerminateProcess(copy, 1);
        CloseHandle(copy);
    }
}

TEST_F(Jobs, JobThatLetsNothingOutEndsTheRunWithTheParent)
{
    // Nothing can leave such a job: the relauncher dies with it as soon as
    // it has ended the parent, before it touches a file.
    for (JobSetup::Placement placement : {JobSetup::ParentAndRelauncher, JobSetup::RelauncherOnly}) {
        SCOPED_TRACE(placement == JobSetup::ParentAndRelauncher ? "parent and relauncher in the job"
                                                                : "relauncher alone in the job");
        CopyFileOrFail(version1, app);
        CopyFileOrFail(version2, update);
        ParentSetup setup;
        setup.job = {placement, KillOnClose};
        CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), setup);
        run.ExpectParentEndedAfterGrace();
        EXPECT_EQ(WaitForSingleObject(run.jobMember, 5000), WAIT_OBJECT_0) << "the job was not killed";
        EXPECT_EQ(WaitForSingleObject(run.relauncher, 5000), WAIT_OBJECT_0) << "the relauncher outlived its job";
        EXPECT_GE(run.RelauncherLifetimeMs() + ClockTickMs, GraceMs) << "the relauncher did not wait out the grace";
        HANDLE copy = OpenRelauncherStartedBy(GetProcessId(run.relauncher),
                                              SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE);
        EXPECT_EQ(copy, nullptr) << "a copy of the relauncher runs";
        if (copy) {
            TerminateProcess(copy, 1);
            CloseHandle(copy);
        }
        EXPECT_FALSE(WaitForFile(app + L".ran", 2000)) << "a program was started";
        ExpectBytesOf(app, version1);
        ExpectBytesOf(update, version2);
    }
}

}  // namespace
