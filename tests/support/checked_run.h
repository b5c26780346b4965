#pragma once

// What the end-to-end tests share: a run of the real relauncher.exe with
// the checks that every test makes of it, and a folder holding version 1 of
// an application as app.exe and version 2 staged beside it as app.new.

#include "relauncher_run.h"
#include "test_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

// Sleep may end up to one clock tick early.
const ULONGLONG ClockTickMs = 16;
// How late a loaded machine may end the parent.
const ULONGLONG GraceOverrunMs = 1000;

// A run with the checks that every test makes of it.
class CheckedRun : public RelauncherRun {
public:
    using RelauncherRun::RelauncherRun;

    // Waits for the relauncher to end and returns its exit code.
    DWORD WaitForRelauncher(DWORD timeoutMs = 30000)
    {
        EXPECT_EQ(WaitForSingleObject(relauncher, timeoutMs), WAIT_OBJECT_0) << "the relauncher did not end";
        DWORD code = 12345;
        GetExitCodeProcess(relauncher, &code);
        return code;
    }

    // Checks that the parent was ended, with exit code 0, after the grace.
    void ExpectParentEndedAfterGrace()
    {
        ASSERT_EQ(WaitForSingleObject(parent, 10000), WAIT_OBJECT_0) << "the parent was not ended";
        DWORD code = 12345;
        GetExitCodeProcess(parent, &code);
        EXPECT_EQ(code, 0u);
        ULONGLONG waitedMs = (ParentExited() - RelauncherCreated()) / FileTimeMs;
        EXPECT_GE(waitedMs + ClockTickMs, GraceMs) << "the parent was ended too early";
        // What the relauncher prepares meanwhile counts against the grace.
        EXPECT_LT(waitedMs, GraceMs + GraceOverrunMs) << "the parent was ended late";
    }

    // Checks that the parent has ended by itself, with `code`, rather than
    // been ended.
    void ExpectParentEndedByItself(DWORD code)
    {
        ASSERT_EQ(WaitForSingleObject(parent, 0), WAIT_OBJECT_0) << "the parent still runs";
        DWORD exitCode = 12345;
        GetExitCodeProcess(parent, &exitCode);
        EXPECT_EQ(exitCode, code) << "the parent was ended rather than left to end by itself";
    }
};

class RelauncherTest : public ::testing::Test {
protected:
    TestDirectory dir;
    const std::wstring app = dir / L"app.exe";
    const std::wstring update = dir / L"app.new";
    const std::wstring version1 = ProgramDirectory() + L"\\test_target_v1.exe";
    const std::wstring version2 = ProgramDirectory() + L"\\test_target_v2.exe";

    void SetUp() override
    {
        CopyFileOrFail(version1, app);
        CopyFileOrFail(version2, update);
    }

    void ExpectBytesOf(const std::wstring &path, const std::wstring &original)
    {
        bool exists = false;
        const std::string bytes = ReadFileBytes(path, &exists);
        const std::string expected = ReadFileBytes(original);
        EXPECT_TRUE(exists && bytes == expected)
            << ::testing::PrintToString(path) << (exists ? " holds " + std::to_string(bytes.size()) : " is missing")
            << ", not the " << expected.size() << " bytes of " << ::testing::PrintToString(original);
    }

    // Checks that `newFile` took the place of `target` and that the new
    // version was started; returns when it started (a FILETIME value), 0
    // when it was not.
    ULONGLONG ExpectUpdated(const std::wstring &target, const std::wstring &newFile)
    {
        ExpectBytesOf(target, version2);
        EXPECT_FALSE(FileExists(newFile)) << ::testing::PrintToString(newFile) << " is still there";
        TargetRecord record = ReadRecord(target, 15000);
        EXPECT_TRUE(record.ran) << ::testing::PrintToString(target) << " was not started";
        EXPECT_EQ(record.version, 2);
        EXPECT_EQ(record.argumentCount, 1) << "the program was started with arguments";
        return record.ran ? record.started : 0;
    }

    void ExpectRan(const std::wstring &program, int version)
    {
        TargetRecord record = ReadRecord(program, 15000);
        ASSERT_TRUE(record.ran) << ::testing::PrintToString(program) << " was not started";
        EXPECT_EQ(record.version, version);
        EXPECT_EQ(record.argumentCount, 1) << "the program was started with arguments";
    }
};
