// The real relauncher.exe, started by a real parent process, against real
// files. Each replace or restart run waits out the relauncher's 4 s grace.
#include "relauncher_run.h"
#include "test_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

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

    void ExpectRan(const std::wstring &program, int version)
    {
        TargetRecord record = ReadRecord(program, 15000);
        ASSERT_TRUE(record.ran) << ::testing::PrintToString(program) << " was not started";
        EXPECT_EQ(record.version, version);
        EXPECT_EQ(record.argumentCount, 1) << "the program was started with arguments";
    }
};

using Idle = RelauncherTest;
using Replace = RelauncherTest;
using Restart = RelauncherTest;
using Paths = RelauncherTest;
using Locks = RelauncherTest;

TEST_F(Idle, EmptyFirstArgumentEndsAtOnceAndLeavesTheParent)
{
    for (const wchar_t *arguments : {L"", L"  \t ", L"\"\"", L"\"\" \"\"  "}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(arguments)));
        CheckedRun run(ParentMode::Stay, arguments, dir.Path());
        ULONGLONG before = GetTickCount64();
        EXPECT_EQ(run.WaitForRelauncher(GraceMs), 0u);
        EXPECT_LT(GetTickCount64() - before, 2500u) << "idle mode waited";
        Sleep(200);
        EXPECT_TRUE(run.ParentAlive()) << "idle mode ended the parent";
    }
    ExpectBytesOf(app, version1);
    ExpectBytesOf(update, version2);
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe|app.new") << "idle mode started something";
}

TEST_F(Replace, SwapsTheFilesAndStartsTheNewVersion)
{
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path());
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    // With nothing locked, nothing is waited for past the grace.
    EXPECT_LT(run.RelauncherLifetimeMs(), GraceMs + 1500);
    ExpectBytesOf(app, version2);
    EXPECT_FALSE(FileExists(update));
    ExpectRan(app, 2);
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

TEST_F(Restart, StartsTheProgramAndTouchesNoFile)
{
    for (const wchar_t *keyword : {L"RESTART", L"\"RESTART\"", L"\"\" RE\"START\""}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(keyword)));
        DeleteFileW((app + L".ran").c_str());
        CheckedRun run(ParentMode::Stay, std::wstring(keyword) + L" " + Quote(app) + L" " + Quote(update), dir.Path());
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
        ExpectRan(app, 1);
        ExpectBytesOf(app, version1);
        ExpectBytesOf(update, version2);
    }
}

TEST_F(Restart, ProgramThatCannotBeStartedEndsTheRunSilently)
{
    // Missing, and not a program at all: no message box may hold the run up.
    WriteFileBytes(dir / L"notes.unknownkind", "no program opens this");
    for (const wchar_t *program : {L"missing.exe", L"notes.unknownkind"}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(program)));
        CheckedRun run(ParentMode::Stay, L"RESTART " + Quote(dir / program), dir.Path());
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
        EXPECT_LT(run.RelauncherLifetimeMs(), GraceMs + 1500);
    }
}

TEST_F(Restart, DocumentStartsThroughTheOpenCommandOfItsType)
{
    // A file type of our own, opened by a copy of version 2 with the
    // document as its one argument.
    const std::wstring handler = dir / L"handler.exe";
    const std::wstring document = dir / L"notes.relaunchertest";
    CopyFileOrFail(version2, handler);
    WriteFileBytes(document, "a document");
    const std::wstring command = Quote(handler) + L" \"%1\"";
    const std::wstring progId = L"RelauncherTest.Document";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, L".relaunchertest", nullptr, REG_SZ, progId.c_str(),
                              static_cast<DWORD>((progId.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (progId + L"\\shell\\open\\command").c_str(), nullptr, REG_SZ,
                              command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    {
        CheckedRun run(ParentMode::Stay, L"RESTART " + Quote(document), dir.Path());
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
    }
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L".relaunchertest");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, progId.c_str());
    TargetRecord record = ReadRecord(handler, 15000);
    ASSERT_TRUE(record.ran) << "the document's open command was not run";
    EXPECT_EQ(record.version, 2);
    EXPECT_EQ(record.argumentCount, 2) << "the open command did not get the document";
}

TEST_F(Restart, WithoutAProgramStillEndsTheParent)
{
    CheckedRun run(ParentMode::Stay, L"RESTART", dir.Path());
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe|app.new");
}

TEST_F(Restart, ParentThatEndedByItselfStillGetsTheProgramStarted)
{
    CheckedRun run(ParentMode::Exit, L"RESTART " + Quote(app), dir.Path());
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    ExpectRan(app, 1);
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
    TestDirectory otherVolume(L"D:");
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

TEST_F(Locks, ParentsOwnRunningExecutableIsReplaced)
{
    // The usual case: the application replaces its own executable, which it
    // holds open until its process is torn down, a while after it was told
    // to end.
    CopyFileOrFail(ProgramDirectory() + L"\\test_parent.exe", app);
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), app, L"", app);
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    ExpectBytesOf(app, version2);
    EXPECT_FALSE(FileExists(update));
    ExpectRan(app, 2);
}

TEST_F(Paths, NewFileOnAnotherVolume)
{
    // Drive D: of the test prefix is a file system of its own, as a second
    // drive would be: no rename reaches across.
    TestDirectory download(L"D:");
    const std::wstring downloaded = download / L"app.new";
    CopyFileOrFail(version2, downloaded);
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(downloaded), dir.Path());
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    ExpectBytesOf(app, version2);
    EXPECT_FALSE(FileExists(downloaded));
    ExpectRan(app, 2);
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
    ExpectBytesOf(target, version2);
    EXPECT_FALSE(FileExists(newFile));
    ExpectRan(target, 2);
}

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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CopyFileOrFail(version1, app);
        CopyFileOrFail(version2, update);
        DeleteFileW((app + L".ran").c_str());
        CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), L"", L"", L"", c.job);
        // The relauncher that the parent started hands over and exits at once.
        EXPECT_EQ(run.WaitForRelauncher(GraceMs), 0u);
        EXPECT_TRUE(IsInJob(run.relauncher)) << "the relauncher did not run in the job";
        EXPECT_LT(run.RelauncherLifetimeMs(), GraceMs / 2) << "the relauncher did not hand its run over";
        HANDLE copy = OpenRelauncherStartedBy(GetProcessId(run.relauncher),
                                              SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE);
        ASSERT_NE(copy, nullptr) << "no copy of the relauncher runs";
        EXPECT_FALSE(IsInJob(copy)) << "the copy runs in the job";

        // The copy ends the parent when the original's grace is over, and
        // lives on when the job is killed with the parent's handle.
        run.ExpectParentEndedAfterGrace();
        EXPECT_EQ(WaitForSingleObject(run.jobMember, 5000), WAIT_OBJECT_0) << "the job was not killed";
        EXPECT_EQ(WaitForSingleObject(copy, 30000), WAIT_OBJECT_0) << "the copy did not end";
        DWORD code = 12345;
        GetExitCodeProcess(copy, &code);
        EXPECT_EQ(code, 0u);
        ExpectBytesOf(app, version2);
        EXPECT_FALSE(FileExists(update));
        ExpectRan(app, 2);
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
        CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), L"", L"", L"",
                       {placement, KillOnClose});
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

// Whether the file carries an Authenticode signature: its certificate table
// entry is set.
bool HasSignature(const std::string &bytes)
{
    if (bytes.size() < sizeof(IMAGE_DOS_HEADER))
        return false;
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(bytes.data());
    if (dos->e_lfanew < 0 || bytes.size() < static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32))
        return false;
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(bytes.data() + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &certificates = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    return certificates.VirtualAddress != 0 && certificates.Size != 0;
}

using Signed = RelauncherTest;

TEST_F(Signed, SwapsTheFilesAndStartsTheNewVersion)
{
    // Signed by scripts/sign.sh in the signing test, which runs first.
    const std::wstring signedCopy = ProgramDirectory() + L"\\signed\\relauncher.exe";
    ASSERT_TRUE(FileExists(signedCopy)) << "no signed relauncher: run the signing test first";
    const std::wstring relauncher = dir / L"relauncher.exe";
    CopyFileOrFail(signedCopy, relauncher);
    ASSERT_TRUE(HasSignature(ReadFileBytes(relauncher))) << "the relauncher is not signed";
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), L"", relauncher);
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    ExpectBytesOf(app, version2);
    ExpectRan(app, 2);
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe|app.exe.ran|relauncher.exe");
}

DWORD WINAPI EndAtOnce(void *)
{
    return 0;
}

// Creates a thread that ends at once, waits for it to be gone and returns
// the id it had. Wine hands out thread and process ids from one table and,
// once that is full, reuses freed ids first in, first out.
DWORD ChurnThreadId()
{
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, EndAtOnce, nullptr, 0, &id);
    if (!thread)
        return 0;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return id;
}

// Churns threads until ids come back, so the id table is full and the next
// ids handed out are freed ones.
bool FillIdTable(DWORD timeoutMs)
{
    std::vector<DWORD> seen;
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (GetTickCount64() < deadline) {
        DWORD id = ChurnThreadId();
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            return true;
        seen.push_back(id);
    }
    return false;
}

// Counts the ids on Wine's free list: churns one, then churns until it comes
// back.
size_t FreeIdCount(DWORD timeoutMs)
{
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    const DWORD marker = ChurnThreadId();
    size_t count = 1;
    while (ChurnThreadId() != marker) {
        if (GetTickCount64() > deadline)
            return 0;
        ++count;
    }
    return count;
}

// Ids taken off the front of Wine's free list and kept until the object
// goes, so that a freed id comes round again sooner: the threads have
// ended, but an id is freed only with the last handle. (Wine reuses ids only
// while at least 256 are free, and, run under qemu, does not survive two
// threads of one process waiting at once.)
class HeldIds {
public:
    explicit HeldIds(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            HANDLE thread = CreateThread(nullptr, 0, EndAtOnce, nullptr, 0, nullptr);
            if (!thread)
                break;
            WaitForSingleObject(thread, INFINITE);
            threads_.push_back(thread);
        }
    }
    ~HeldIds()
    {
        for (HANDLE thread : threads_)
            CloseHandle(thread);
    }
    HeldIds(const HeldIds &) = delete;
    HeldIds &operator=(const HeldIds &) = delete;

private:
    std::vector<HANDLE> threads_;
};

TEST(ParentIdentity, ProcessThatReusedTheParentsIdSurvives)
{
    TestDirectory dir;
    const std::wstring app = dir / L"app.exe";
    CopyFileOrFail(ProgramDirectory() + L"\\test_target_v1.exe", app);
    ASSERT_TRUE(FillIdTable(20000)) << "Wine's id table never filled up";
    const size_t freeIds = FreeIdCount(20000);
    ASSERT_GT(freeIds, 0u) << "Wine's free ids did not come round";
    HeldIds shorterRound(freeIds > 300 ? freeIds - 300 : 0);

    CheckedRun run(ParentMode::Exit, L"RESTART " + Quote(app), dir.Path());
    ULONGLONG relauncherCreated = run.RelauncherCreated();
    ASSERT_EQ(WaitForSingleObject(run.parent, 10000), WAIT_OBJECT_0);
    const DWORD parentId = run.parentId;
    // The relauncher loads the shell at start-up, which in Wine starts
    // threads, in it and in Wine's own services, whose ids come off the free
    // list: that is let settle first, or those ids come between the parent's
    // thread's and the parent's.
    Sleep(1000);

    // Wine frees an id when the last reference to its process or thread
    // goes: our handles, and the parent's Unix process. Its thread's id is
    // freed first and its own right after, so the id handed out after its
    // thread's comes back is the parent's.
    CloseHandle(run.parentThread);
    run.parentThread = nullptr;
    CloseHandle(run.parent);
    run.parent = nullptr;
    for (ULONGLONG until = GetTickCount64() + 2000;;) {
        HANDLE stillThere = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentId);
        if (!stillThere)
            break;
        CloseHandle(stillThere);
        ASSERT_LT(GetTickCount64(), until) << "the parent's id was not freed";
        Sleep(5);
    }

    const ULONGLONG deadline = GetTickCount64() + GraceMs - 500;
    DWORD churned = 0;
    for (DWORD id = 0; id != run.parentThreadId && GetTickCount64() < deadline; ++churned)
        id = ChurnThreadId();
    PROCESS_INFORMATION impostor = StartSuspendedProcess();
    ASSERT_NE(impostor.hProcess, nullptr);
    ULONGLONG impostorCreated = TimesOf(impostor.hProcess).created;
    EXPECT_EQ(impostor.dwProcessId, parentId) << "the parent's id was not reused (" << churned << " threads churned)";
    EXPECT_LT((impostorCreated - relauncherCreated) / FileTimeMs, GraceMs - 200)
        << "the id came back too late to test anything";

    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    EXPECT_EQ(WaitForSingleObject(impostor.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the relauncher ended a process that only had its parent's old id";
    TerminateProcess(impostor.hProcess, 0);
    CloseHandle(impostor.hThread);
    CloseHandle(impostor.hProcess);
    TargetRecord record = ReadRecord(app, 15000);
    EXPECT_TRUE(record.ran);
}

TEST(DllSearch, DllPlantedBesideTheRelauncherIsNotLoaded)
{
    // A download folder that anyone could have written to, holding the
    // relauncher and a DLL under the name of one that it loads only when it
    // starts the program (user32 loads imm32 by name).
    TestDirectory downloads;
    TestDirectory appFolder;
    const std::wstring relauncher = downloads / L"relauncher.exe";
    const std::wstring planted = downloads / L"imm32.dll";
    const std::wstring marker = planted + L".loaded";
    const std::wstring app = appFolder / L"app.exe";
    CopyFileOrFail(ProgramDirectory() + L"\\relauncher.exe", relauncher);
    CopyFileOrFail(ProgramDirectory() + L"\\planted.dll", planted);
    CopyFileOrFail(ProgramDirectory() + L"\\load_library.exe", downloads / L"load_library.exe");
    CopyFileOrFail(ProgramDirectory() + L"\\test_target_v1.exe", app);

    // Wine prefers its own DLLs; the test runs with WINEDLLOVERRIDES set to
    // take one found on disk first. Wine reads it from the Unix environment
    // when a process starts, so it cannot be set from here.

    // Proof that the plant works: a program that loads imm32 by its bare
    // name from this folder gets the planted one.
    std::wstring commandLine = Quote(downloads / L"load_library.exe") + L" imm32.dll";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION control = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                               downloads.Path().c_str(), &startup, &control));
    WaitForSingleObject(control.hProcess, 30000);
    DWORD loaded = 1;
    GetExitCodeProcess(control.hProcess, &loaded);
    EXPECT_EQ(loaded, 0u) << "load_library.exe could not load imm32.dll";
    CloseHandle(control.hThread);
    CloseHandle(control.hProcess);
    ASSERT_TRUE(FileExists(marker)) << "the planted DLL is not picked up even by a plain program";
    ASSERT_TRUE(DeleteFileW(marker.c_str()));

    {
        CheckedRun run(ParentMode::Stay, L"RESTART " + Quote(app), downloads.Path(), L"", relauncher);
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
    }
    TargetRecord record = ReadRecord(app, 15000);
    EXPECT_TRUE(record.ran);
    EXPECT_FALSE(FileExists(marker)) << "the relauncher loaded a DLL from its own folder";
}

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
        SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
        HANDLE out = CreateFileW(output.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out;
        startup.hStdError = out;
        PROCESS_INFORMATION started = {};
        BOOL ok = CreateProcessW(app.c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                 folder.c_str(), &startup, &started);
        CloseHandle(out);
        ASSERT_TRUE(ok) << "cannot start version 1";
        if (job) {
            EXPECT_TRUE(AssignProcessToJobObject(job, started.hProcess));
        }
        ResumeThread(started.hThread);
        EXPECT_EQ(WaitForSingleObject(started.hProcess, 15000), WAIT_OBJECT_0) << "version 1 did not end";
        DWORD code = 12345;
        GetExitCodeProcess(started.hProcess, &code);
        EXPECT_EQ(code, expectedCode) << ReadFileBytes(output);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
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
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        ASSERT_NE(job, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = c.limits;
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)));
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
