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

}  // namespace
