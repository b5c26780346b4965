// Replace mode: the new file takes the target's place, or the old target
// stays whole, and the target is started either way.
#include "checked_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Replace = RelauncherTest;
using Locks = RelauncherTest;
using Paths = RelauncherTest;
using RunningTarget = RelauncherTest;

// Starts `program` (a copy of test_target.exe) with the command line
// `before HANDLE after`, HANDLE being an inherited handle to `process` (a
// process, or an event).
PROCESS_INFORMATION StartWatcherOf(HANDLE process, const std::wstring &program, const std::wstring &before,
                                   const std::wstring &after)
{
    PROCESS_INFORMATION started = {};
    HANDLE inheritable = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &inheritable, SYNCHRONIZE, TRUE, 0))
        return started;
    std::wstring commandLine = Quote(program) + L" " + before + L" " +
                               std::to_wstring(reinterpret_cast<UINT_PTR>(inheritable)) + L" " + after;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started))
        started = PROCESS_INFORMATION();
    CloseHandle(inheritable);
    return started;
}

// Starts a process of `program` (a copy of test_target.exe) that waits for
// `process` to end and then runs on for `ms` (INFINITE: until it is ended).
PROCESS_INFORMATION StartLingerer(const std::wstring &program, HANDLE process, DWORD ms)
{
    return StartWatcherOf(process, program, L"linger", ms == INFINITE ? std::wstring(L"forever") : std::to_wstring(ms));
}

TEST_F(Replace, SwapsTheFilesAndStartsTheNewVersion)
{
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path());
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    // With nothing locked, nothing is waited for past the grace.
    EXPECT_LT(run.RelauncherLifetimeMs(), GraceMs + 1500);
    ExpectUpdated(app, update);
}

TEST_F(Replace, ArgumentsPastTheSecondChangeNothing)
{
    const std::wstring other = dir / L"other.exe";
    CopyFileOrFail(version1, other);
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update) + L" " + Quote(other) + L" RESTART", dir.Path());
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    ExpectBytesOf(app, version2);
    ExpectRan(app, 2);
    ExpectBytesOf(other, version1);
    EXPECT_FALSE(FileExists(other + L".ran"));
}

TEST_F(Replace, MissingNewFileStartsTheOldVersion)
{
    for (const std::wstring &newFile : {Quote(dir / L"missing.new"), Quote(dir.Path()), std::wstring()}) {
        SCOPED_TRACE(::testing::PrintToString(newFile));
        DeleteFileW((app + L".ran").c_str());
        CheckedRun run(ParentMode::Stay, Quote(app) + L" " + newFile, dir.Path());
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
        ExpectBytesOf(app, version1);
        ExpectRan(app, 1);
    }
    ExpectBytesOf(update, version2);
}

TEST_F(Replace, AnythingButTheExactKeywordIsATargetPath)
{
    // Relative paths are taken in the working directory, the parent's. The
    // new file is data, so that starting the target afterwards runs nothing.
    const std::string data = "not a program";
    for (const wchar_t *target : {L"restart", L"RESTARTS", L"RESTAR"}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(target)));
        WriteFileBytes(update, data);
        CheckedRun run(ParentMode::Stay, std::wstring(target) + L" app.new", dir.Path());
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
        EXPECT_EQ(ReadFileBytes(dir / target), data);
        EXPECT_FALSE(FileExists(update)) << "restart mode was taken";
        DeleteFileW((dir / target).c_str());
    }
}

// How long a swap goes on trying while a file is locked, and what a run
// may take on top of the grace and that window.
const DWORD SwapRetryWindowMs = 2000;
const DWORD RunOverheadMs = 2000;

TEST_F(Locks, LockThatStaysStartsTheOldVersionWithinTheBound)
{
    for (const std::wstring *locked : {&app, &update}) {
        SCOPED_TRACE(::testing::PrintToString(*locked));
        DeleteFileW((app + L".ran").c_str());
        HeldOpen lock(*locked);
        CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path());
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
        EXPECT_LT(run.RelauncherLifetimeMs(), GraceMs + SwapRetryWindowMs + RunOverheadMs);
        ExpectRan(app, 1);
        ExpectBytesOf(app, version1);
        ExpectBytesOf(update, version2);
    }
}

TEST_F(Locks, LockLetGoAfterASecondIsWaitedFor)
{
    // The lock is let go from this process while the relauncher is retrying
    // (a second thread here is no option: Wine run under qemu does not
    // survive two threads of one process waiting at once).
    TestDirectory otherVolume(OtherVolume());
    const std::wstring downloaded = otherVolume / L"app.new";
    struct Case {
        const char *name;
        const std::wstring *locked;
        const std::wstring *newFile;
    };
    const Case cases[] = {
        {"target locked", &app, &update},
        {"new file locked", &update, &update},
        {"target locked, new file on another volume", &app, &downloaded},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CopyFileOrFail(version1, app);
        CopyFileOrFail(version2, *c.newFile);
        DeleteFileW((app + L".ran").c_str());
        auto lock = std::make_unique<HeldOpen>(*c.locked);
        CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(*c.newFile), dir.Path());
        // The swap starts once the parent is gone; the lock stays a second longer.
        ASSERT_EQ(WaitForSingleObject(run.parent, 15000), WAIT_OBJECT_0);
        Sleep(1000);
        lock.reset();
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
        ExpectRan(app, 2);
        ExpectBytesOf(app, version2);
        EXPECT_FALSE(FileExists(*c.newFile));
        EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe|app.exe.ran") << "a staged copy was left behind";
    }
}

// Whether `path` is held open by another process without delete sharing.
bool IsHeld(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(file);
    return false;
}

TEST_F(Locks, ScannerThatHoldsAFileForASecondAfterTheParentEndsIsWaitedFor)
{
    // Another process, as a virus scanner or an indexer, holds the file open
    // without delete sharing from before the run, and lets go of it a second
    // after the parent has ended; on Windows the ended parent is torn down
    // meanwhile too.
    for (const std::wstring *held : {&app, &update}) {
        SCOPED_TRACE(::testing::PrintToString(*held));
        CopyFileOrFail(version1, app);
        CopyFileOrFail(version2, update);
        DeleteFileW((app + L".ran").c_str());
        HANDLE parentEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(parentEnded, nullptr);
        PROCESS_INFORMATION scanner = StartWatcherOf(parentEnded, ProgramDirectory() + L"\\test_target_v1.exe",
                                                     L"hold " + Quote(*held), L"1000");
        ASSERT_NE(scanner.hProcess, nullptr);
        const ULONGLONG deadline = GetTickCount64() + 5000;
        while (!IsHeld(*held) && GetTickCount64() < deadline)
            Sleep(20);
        EXPECT_TRUE(IsHeld(*held)) << "the scanner did not get hold of the file";
        {
            CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path());
            EXPECT_EQ(WaitForSingleObject(run.parent, 15000), WAIT_OBJECT_0);
            SetEvent(parentEnded);
            EXPECT_EQ(run.WaitForRelauncher(), 0u);
            run.ExpectParentEndedAfterGrace();
            ExpectUpdated(app, update);
        }
        DWORD code = 12345;
        EXPECT_EQ(WaitForSingleObject(scanner.hProcess, 10000), WAIT_OBJECT_0);
        GetExitCodeProcess(scanner.hProcess, &code);
        EXPECT_EQ(code, 0u) << "the scanner could not open the file";
        TerminateProcess(scanner.hProcess, 1);
        CloseHandle(scanner.hThread);
        CloseHandle(scanner.hProcess);
        CloseHandle(parentEnded);
    }
}

TEST_F(Locks, ParentsOwnRunningExecutableIsReplaced)
{
    // The usual case: the application replaces its own executable, which it
    // holds open until its process is torn down, a while after it was told
    // to end.
    CopyFileOrFail(ProgramDirectory() + L"\\test_parent.exe", app);
    ParentSetup setup;
    setup.program = app;
    setup.heldFile = app;
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), setup);
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    ExpectUpdated(app, update);
}

TEST_F(Paths, NewFileOnAnotherVolume)
{
    // Another volume, as a second drive is: no rename reaches across.
    TestDirectory download(OtherVolume());
    const std::wstring downloaded = download / L"app.new";
    CopyFileOrFail(version2, downloaded);
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(downloaded), dir.Path());
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    ExpectUpdated(app, downloaded);
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe|app.exe.ran|app.new") << "a staged copy was left behind";
}

TEST_F(Replace, ReadOnlyTargetIsReplaced)
{
    SetFileAttributesW(app.c_str(), FILE_ATTRIBUTE_READONLY);
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path());
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    ExpectBytesOf(app, version2);
    EXPECT_EQ(GetFileAttributesW(app.c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << "the new file did not keep its attributes";
    EXPECT_FALSE(FileExists(update));
    ExpectRan(app, 2);
}

TEST_F(Paths, CyrillicAndSpacesInThePaths)
{
    // C:\...\Дмитрий\Мои программы\приложение.exe
    TestDirectory user(dir / L"\x0414\x043c\x0438\x0442\x0440\x0438\x0439");
    const std::wstring folder = user / L"\x041c\x043e\x0438 \x043f\x0440\x043e\x0433\x0440\x0430\x043c\x043c\x044b";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring target = folder + L"\\\x043f\x0440\x0438\x043b\x043e\x0436\x0435\x043d\x0438\x0435.exe";
    const std::wstring newFile = user / L"\x043d\x043e\x0432\x044b\x0439.exe";
    CopyFileOrFail(version1, target);
    CopyFileOrFail(version2, newFile);
    CheckedRun run(ParentMode::Stay, Quote(target) + L" " + Quote(newFile), dir.Path());
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    ExpectUpdated(target, newFile);
}

TEST_F(Paths, PathsLongerThanMaxPath)
{
    // Folders whose full paths run past MAX_PATH (260 characters), and one
    // that stops short of it by less than the staged copy's name adds.
    const std::wstring deep = dir / std::wstring(100, L'a') + L"\\" + std::wstring(100, L'b');
    const std::wstring longFolder = deep + L"\\" + std::wstring(60, L'c');
    const std::wstring nearFolder = dir.Path() + L"\\" + std::wstring(246 - dir.Path().size() - 8, L'n');
    for (const std::wstring &folder : {dir / std::wstring(100, L'a'), deep, longFolder, nearFolder})
        ASSERT_TRUE(CreateDirectoryW(LongForm(folder).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    TestDirectory otherVolume(OtherVolume());
    struct Case {
        const char *name;
        std::wstring target, newFile;
        bool restart;
    };
    const Case cases[] = {
        {"target and new file past MAX_PATH", longFolder + L"\\app.exe", longFolder + L"\\app.new", false},
        {"target past MAX_PATH, new file on another volume", longFolder + L"\\app.exe", otherVolume / L"app.new",
         false},
        {"target within MAX_PATH, its staged copy's name past it", nearFolder + L"\\app.exe",
         otherVolume / L"app.new", false},
        // File systems take names of 255 characters at most; the target's
        // record (".ran.partial") still fits.
        {"target's name too long for the staged copy's suffix", dir / (std::wstring(236, L'n') + L".exe"),
         otherVolume / L"app.new", false},
        {"program to restart past MAX_PATH", longFolder + L"\\app.exe", L"", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CopyFileOrFail(version1, c.target);
        if (!c.restart)
            CopyFileOrFail(version2, c.newFile);
        DeleteFileW(LongForm(c.target + L".ran").c_str());
        const std::wstring arguments =
            c.restart ? L"RESTART " + Quote(c.target) : Quote(c.target) + L" " + Quote(c.newFile);
        CheckedRun run(ParentMode::Stay, arguments, dir.Path());
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
        const int version = c.restart ? 1 : 2;
        ExpectBytesOf(c.target, version == 2 ? version2 : version1);
        EXPECT_TRUE(c.restart || !FileExists(c.newFile)) << "the new file is still there";
        ExpectRan(c.target, version);
        const std::wstring folder = c.target.substr(0, c.target.rfind(L'\\'));
        EXPECT_EQ(ListDirectory(folder).find(L"relauncher-staged"), std::wstring::npos)
            << "a staged copy was left behind";
        DeleteFileW(LongForm(c.target).c_str());
        DeleteFileW(LongForm(c.target + L".ran").c_str());
    }
}

// How long after the parent's end processes that run the target are waited
// for, and how soon after the last one's end the new version must start.
const DWORD RunningTargetTimeoutMs = 10000;
const ULONGLONG PromptStartMs = 1000;

TEST_F(RunningTarget, UpdateTakesOnceTheTargetsOtherProcessesHaveEnded)
{
    // Three helper processes of the application, which end a while after it.
    struct Case {
        const char *name;
        DWORD lingerMs;
    };
    const Case cases[] = {
        {"helpers that end 500 ms after the parent", 500},
        {"helpers that end 3 s after the parent", 3000},
        {"helpers that never end", INFINITE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CopyFileOrFail(version1, app);
        CopyFileOrFail(version2, update);
        DeleteFileW((app + L".ran").c_str());
        CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path());
        std::vector<PROCESS_INFORMATION> helpers;
        for (int i = 0; i < 3; ++i) {
            helpers.push_back(StartLingerer(app, run.parent, c.lingerMs));
            ASSERT_NE(helpers.back().hProcess, nullptr);
        }
        EXPECT_EQ(run.WaitForRelauncher(40000), 0u);
        run.ExpectParentEndedAfterGrace();
        if (c.lingerMs != INFINITE) {
            ULONGLONG lastEnded = 0;
            for (const PROCESS_INFORMATION &helper : helpers) {
                ASSERT_EQ(WaitForSingleObject(helper.hProcess, 0), WAIT_OBJECT_0);
                lastEnded = std::max(lastEnded, TimesOf(helper.hProcess).exited);
            }
            const ULONGLONG started = ExpectUpdated(app, update);
            EXPECT_GE(started, lastEnded) << "the new version started before the helpers ended";
            EXPECT_LT((started - lastEnded) / FileTimeMs, PromptStartMs)
                << "the update did not follow the last helper's end";
        } else {
            // Nothing is ended but the parent; the old version stays whole
            // and is started again, and the update is kept for later.
            for (const PROCESS_INFORMATION &helper : helpers)
                EXPECT_EQ(WaitForSingleObject(helper.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
            const ULONGLONG waitedMs = (TimesOf(run.relauncher).exited - run.ParentExited()) / FileTimeMs;
            EXPECT_GE(waitedMs + ClockTickMs, RunningTargetTimeoutMs) << "the helpers were not waited for";
            EXPECT_LT(waitedMs, RunningTargetTimeoutMs + RunOverheadMs) << "the helpers were waited for too long";
            ExpectBytesOf(app, version1);
            ExpectBytesOf(update, version2);
            ExpectRan(app, 1);
        }
        for (const PROCESS_INFORMATION &helper : helpers) {
            TerminateProcess(helper.hProcess, 1);
            CloseHandle(helper.hThread);
            CloseHandle(helper.hProcess);
        }
    }
}

TEST_F(RunningTarget, TwoStageApplicationIsUpdatedOnceItsFirstStageEnds)
{
    // A one-file bundle: a first stage starts the second, which runs the
    // application and starts the relauncher; once the second has ended, the
    // first cleans up for 1.5 s before it exits.
    CopyFileOrFail(ProgramDirectory() + L"\\test_parent.exe", app);
    ParentSetup setup;
    setup.program = app;
    setup.firstStageLingerMs = 1500;
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), setup);
    EXPECT_EQ(run.WaitForRelauncher(40000), 0u);
    run.ExpectParentEndedByItself(0);
    const ULONGLONG started = ExpectUpdated(app, update);
    EXPECT_GE(started, run.ParentExited()) << "the new version started before the first stage ended";
    EXPECT_LT((started - run.ParentExited()) / FileTimeMs, PromptStartMs)
        << "the update did not follow the first stage's end";
}

}  // namespace
