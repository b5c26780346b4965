#pragma once

// A package's consumer as an application that uses the package: version 1
// of it installed as app.exe in a folder of its own, with the real
// relauncher.exe beside it, run until it ends, and noting what it does in
// app.exe.log. Shared by the package tests whose consumers log alike.

#include "test_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

inline bool Holds(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class ConsumerApp : public ::testing::Test {
protected:
    // `folderName`: the application's folder in the test's directory;
    // `version1` and `version2`: the consumer's two builds beside this test
    // program; `outputName`: a file in the test's directory that the
    // application's output is appended to, none when empty.
    ConsumerApp(const std::wstring &folderName, const std::wstring &version1Name, const std::wstring &version2Name,
                const std::wstring &outputName = L"")
        : folder(dir / folderName), app(folder + L"\\app.exe"), log(app + L".log"),
          output(outputName.empty() ? L"" : dir / outputName), version1(ProgramDirectory() + L"\\" + version1Name),
          version2(ProgramDirectory() + L"\\" + version2Name)
    {
    }

    TestDirectory dir;
    const std::wstring folder;
    const std::wstring app;
    const std::wstring log;
    const std::wstring output;
    const std::wstring version1;
    const std::wstring version2;

    void SetUp() override
    {
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        CopyFileOrFail(version1, app);
        CopyFileOrFail(ProgramDirectory() + L"\\relauncher.exe", folder + L"\\relauncher.exe");
    }

    // Runs `program` (app.exe when empty) with `arguments`, in `job` if one
    // is given, until it ends, and returns its exit code. *relauncher gets
    // the relauncher that it started, if any still runs then.
    DWORD RunApp(const std::wstring &arguments, HANDLE job = nullptr, HANDLE *relauncher = nullptr,
                 std::wstring program = L"")
    {
        if (program.empty())
            program = app;
        // Started elsewhere than its folder, so that no relative path finds
        // its files by chance.
        ProgramRun run = RunProgram(program, L"\"" + program + L"\" " + arguments, dir.Path(), job, output, 15000);
        EXPECT_TRUE(run.ended) << "app.exe did not start or end";
        if (relauncher)
            *relauncher = OpenRelauncherStartedBy(run.id, PROCESS_QUERY_INFORMATION | SYNCHRONIZE);
        return run.exitCode;
    }

    // Runs app.exe with "restart" in a new job with the limit flags `limits`,
    // or in none when `inJob` is false, and ends that job as a launcher would
    // once app.exe is gone: at once, unless the relauncher runs in it, and
    // then once version 1 has started again. Returns whether the relauncher
    // ran in the job (with none: in any job), and the log once version 1 has
    // started again in *written.
    bool RestartFromJob(bool inJob, DWORD limits, std::string *written)
    {
        DeleteFileW(log.c_str());
        HANDLE job = inJob ? CreateJobWithLimits(limits) : nullptr;
        EXPECT_TRUE(job || !inJob) << "the job could not be made";
        HANDLE relauncher = nullptr;
        EXPECT_EQ(RunApp(L"restart", job, &relauncher), 0u);
        // The caller is gone and the relauncher still waits out its grace.
        BOOL relauncherInJob = FALSE;
        if (relauncher) {
            EXPECT_TRUE(IsProcessInJob(relauncher, job, &relauncherInJob));
            CloseHandle(relauncher);
        } else {
            ADD_FAILURE() << "no relauncher runs after the caller";
        }
        // A job killed on close takes whatever is left in it.
        if (job && !relauncherInJob)
            CloseHandle(job);
        *written = WaitForLog("version 1: started with no arguments");
        if (job && relauncherInJob)
            CloseHandle(job);
        return relauncherInJob != FALSE;
    }

    // Waits until the log holds `line`; returns the whole log.
    std::string WaitForLog(const std::string &line)
    {
        for (ULONGLONG until = GetTickCount64() + 20000; GetTickCount64() < until; Sleep(50)) {
            if (Holds(ReadFileBytes(log), line))
                break;
        }
        return ReadFileBytes(log);
    }

    // How long the call took, from the line "returned after N ms".
    static long ReturnedAfterMs(const std::string &written)
    {
        const std::string mark = "version 1: returned after ";
        size_t at = written.find(mark);
        return at == std::string::npos ? -1 : std::stol(written.substr(at + mark.size()));
    }
};
