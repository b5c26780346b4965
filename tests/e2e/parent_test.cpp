// Which process the relauncher ends: only the one that started it.
#include "checked_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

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

// Starts a suspended process that gets the freed id `id`, which comes round
// right after `before`; null handles when it did not within `timeoutMs`.
// Wine's own processes may take an id off the list at any moment: when one
// takes it, or comes in between, the round is followed until `id` comes
// round again, and what comes before it then.
PROCESS_INFORMATION ImpostorWithId(DWORD id, DWORD before, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (GetTickCount64() < deadline) {
        for (DWORD churned = 0; churned != before && GetTickCount64() < deadline;)
            churned = ChurnThreadId();
        PROCESS_INFORMATION impostor = StartSuspendedProcess();
        if (!impostor.hProcess || impostor.dwProcessId == id)
            return impostor;
        TerminateProcess(impostor.hProcess, 0);
        WaitForSingleObject(impostor.hProcess, INFINITE);
        CloseHandle(impostor.hThread);
        CloseHandle(impostor.hProcess);
        for (DWORD churned = 0; churned != id && GetTickCount64() < deadline;) {
            before = churned;
            churned = ChurnThreadId();
        }
    }
    return PROCESS_INFORMATION();
}

// Closes the tester's handles to the parent and waits until nothing else
// keeps its id either: Wine frees an id when the last reference to its
// process or thread goes. False when the id stays taken for `timeoutMs`.
bool LetGoOfParent(RelauncherRun &run, DWORD timeoutMs)
{
    CloseHandle(run.parentThread);
    run.parentThread = nullptr;
    CloseHandle(run.parent);
    run.parent = nullptr;
    for (ULONGLONG until = GetTickCount64() + timeoutMs;; Sleep(5)) {
        HANDLE stillThere = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.parentId);
        if (!stillThere)
            return true;
        CloseHandle(stillThere);
        if (GetTickCount64() > until)
            return false;
    }
}

// What the case below stages rests on Wine's order of reusing ids: there a
// premise that does not hold is a fault of the test. Windows hands ids out
// from a table of its own, in an order that no test drives, and other
// processes take ids meanwhile: there the case skips, saying which premise
// did not hold, rather than pass with nothing staged.
#define REQUIRE_PREMISE(condition, what)                                                                     \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            if (WineVersion())                                                                               \
                FAIL() << what;                                                                              \
            GTEST_SKIP() << "this case stages a reuse of ids in the order that Wine reuses them, and Windows " \
                            "did not follow it: "                                                            \
                         << what;                                                                            \
        }                                                                                                    \
    } while (0)

TEST(ParentIdentity, ProcessThatReusedTheParentsIdBeforeTheStartIsLeftAlone)
{
    // The parent ends, and its id goes to another process, before the
    // relauncher that it started gets to run: the relauncher finds the id,
    // and a process created after itself behind it.
    TestDirectory dir;
    const std::wstring app = dir / L"app.exe";
    CopyFileOrFail(ProgramDirectory() + L"\\test_target_v1.exe", app);
    REQUIRE_PREMISE(FillIdTable(20000), "the ids of ended threads never came round in 20 s");
    const size_t freeIds = FreeIdCount(20000);
    REQUIRE_PREMISE(freeIds > 0, "an ended thread's id did not come round in 20 s");
    HeldIds shorterRound(freeIds > 300 ? freeIds - 300 : 0);

    ParentSetup setup;
    setup.relauncherSuspended = true;
    CheckedRun run(ParentMode::Exit, L"RESTART " + Quote(app), dir.Path(), setup);
    ASSERT_EQ(WaitForSingleObject(run.parent, 10000), WAIT_OBJECT_0);
    const DWORD parentId = run.parentId;
    // The parent's thread's id is freed first and its own right after, so
    // the id handed out after its thread's comes back is the parent's.
    REQUIRE_PREMISE(LetGoOfParent(run, 2000), "the parent's id was not freed in 2 s");
    PROCESS_INFORMATION impostor = ImpostorWithId(parentId, run.parentThreadId, 30000);
    REQUIRE_PREMISE(impostor.hProcess && impostor.dwProcessId == parentId,
                    "the parent's id did not come round to a process of the test's in 30 s");
    ResumeThread(run.relauncherThread);

    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    EXPECT_EQ(WaitForSingleObject(impostor.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the relauncher ended a process that only had its parent's old id";
    TerminateProcess(impostor.hProcess, 0);
    CloseHandle(impostor.hThread);
    CloseHandle(impostor.hProcess);
    TargetRecord record = ReadRecord(app, 15000);
    EXPECT_TRUE(record.ran);
}

TEST(ParentIdentity, ParentsIdStaysTakenForTheWholeRun)
{
    // Held from the start, the parent's handle keeps its id from going to
    // another process, however early the parent ends.
    TestDirectory dir;
    const std::wstring app = dir / L"app.exe";
    CopyFileOrFail(ProgramDirectory() + L"\\test_target_v1.exe", app);
    CheckedRun run(ParentMode::Exit, L"RESTART " + Quote(app), dir.Path());
    ASSERT_EQ(WaitForSingleObject(run.parent, 10000), WAIT_OBJECT_0);
    const ULONGLONG parentCreated = TimesOf(run.parent).created;
    // Once the relauncher has started for certain.
    ASSERT_TRUE(run.ParentAlive() || WaitForSingleObject(run.relauncher, 500) == WAIT_TIMEOUT);
    EXPECT_FALSE(LetGoOfParent(run, 2000)) << "the parent's id was freed while the relauncher ran";
    HANDLE held = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.parentId);
    EXPECT_NE(held, nullptr);
    if (held) {
        EXPECT_EQ(TimesOf(held).created, parentCreated) << "another process has the parent's id";
        CloseHandle(held);
    }
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    EXPECT_TRUE(ReadRecord(app, 15000).ran);
    // The relauncher let go of it when it ended.
    HANDLE after = nullptr;
    for (ULONGLONG until = GetTickCount64() + 2000; GetTickCount64() < until; Sleep(5)) {
        after = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.parentId);
        if (!after || TimesOf(after).created != parentCreated)
            break;
        CloseHandle(after);
        after = nullptr;
    }
    EXPECT_TRUE(after == nullptr || TimesOf(after).created != parentCreated) << "the parent's id was never freed";
    if (after)
        CloseHandle(after);
}

using GuardedParent = RelauncherTest;

TEST_F(GuardedParent, ParentThatCannotBeEndedIsWaitedFor)
{
    // It runs the executable that is to be replaced, which cannot be done
    // while it lives, and ends by itself 6 s after the grace: later than a
    // lock is tried again for.
    CopyFileOrFail(ProgramDirectory() + L"\\test_parent.exe", app);
    ParentSetup setup;
    setup.program = app;
    setup.guard = ParentSetup::NoTermination;
    setup.exitAfterMs = GraceMs + 6000;
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), setup);
    EXPECT_EQ(run.WaitForRelauncher(40000), 0u);
    run.ExpectParentEndedByItself(3);
    EXPECT_GE(ExpectUpdated(app, update), run.ParentExited()) << "the new version was started beside the parent";
}

TEST_F(GuardedParent, ParentThatAllowsNothingIsLeftAsItIs)
{
    // Neither ended nor waited for: the update cannot take while the parent
    // runs the executable, and the run still comes to its end in time.
    CopyFileOrFail(ProgramDirectory() + L"\\test_parent.exe", app);
    ParentSetup setup;
    setup.program = app;
    setup.guard = ParentSetup::Nothing;
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), setup);
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    EXPECT_TRUE(run.ParentAlive()) << "a parent that allows nothing was ended";
    EXPECT_LT(run.RelauncherLifetimeMs(), GraceMs + 2000 + 2000) << "the run did not end in time";
    ExpectBytesOf(update, version2);
    EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(ProgramDirectory() + L"\\test_parent.exe"))
        << "the running executable changed";
}

TEST_F(GuardedParent, DesktopShellIsNotEnded)
{
    // The parent owns the shell window of the desktop that the relauncher
    // runs on, as the user's shell does when it starts the relauncher.
    ParentSetup setup;
    setup.shellDesktop = L"relauncher-test-" + std::to_wstring(GetCurrentProcessId());
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), setup);
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    EXPECT_GE(run.RelauncherLifetimeMs() + ClockTickMs, GraceMs) << "the grace was not waited out";
    EXPECT_LT(run.RelauncherLifetimeMs(), GraceMs + 1500) << "the shell was waited for";
    EXPECT_TRUE(run.ParentAlive()) << "the desktop shell was ended";
    ExpectBytesOf(app, version2);
    ExpectRan(app, 2);
}

}  // namespace
