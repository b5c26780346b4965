#include "parent_process.h"

#include "desktop.h"
#include "process_list.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Snapshot functions that count what they are asked and serve a list of
// (process id, parent id) pairs.
struct FakeProcessList {
    bool failSnapshot = false;
    std::vector<std::pair<DWORD, DWORD>> entries;
    size_t next = 0;
    int snapshots = 0;
    HANDLE lastSnapshot = nullptr;
};
FakeProcessList fake;

HANDLE WINAPI FakeCreateSnapshot(DWORD, DWORD)
{
    ++fake.snapshots;
    if (fake.failSnapshot)
        return INVALID_HANDLE_VALUE;
    fake.next = 0;
    // A real handle, so that closing it can be seen.
    fake.lastSnapshot = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return fake.lastSnapshot;
}

BOOL ServeEntry(PROCESSENTRY32W *entry)
{
    if (entry->dwSize != sizeof(PROCESSENTRY32W) || fake.next >= fake.entries.size())
        return FALSE;
    entry->th32ProcessID = fake.entries[fake.next].first;
    entry->th32ParentProcessID = fake.entries[fake.next].second;
    ++fake.next;
    return TRUE;
}

BOOL WINAPI FakeFirstProcess(HANDLE, PROCESSENTRY32W *entry)
{
    fake.next = 0;
    return ServeEntry(entry);
}

BOOL WINAPI FakeNextProcess(HANDLE, PROCESSENTRY32W *entry)
{
    return ServeEntry(entry);
}

bool IsOpenHandle(HANDLE handle)
{
    DWORD flags;
    return GetHandleInformation(handle, &flags) != FALSE;
}

class ParentLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = FakeProcessList();
        CachedParentProcessId = -1;
        ParentProcessIdFixed = false;
        ProcessSnapshotFunctions = {FakeCreateSnapshot, FakeFirstProcess, FakeNextProcess};
    }
    void TearDown() override
    {
        CachedParentProcessId = -1;
        ParentProcessIdFixed = false;
        ProcessSnapshotFunctions = {};
    }
};

// Run only in a child process, by FindsTheProcessThatStartedIt: exits with
// the id that the real lookup finds.
TEST(ParentLookupChild, DISABLED_ExitWithParentId)
{
    ExitProcess(GetParentProcessId());
}

TEST_F(ParentLookup, FindsTheProcessThatStartedIt)
{
    EXPECT_EQ(ExitCodeOfChildTest("ParentLookupChild.DISABLED_ExitWithParentId"), GetCurrentProcessId());
}

TEST_F(ParentLookup, SecondCallTakesNoSnapshot)
{
    fake.entries = {{8, 4}, {GetCurrentProcessId(), 1232}};
    EXPECT_EQ(GetParentProcessId(), 1232u);
    // Even once the list no longer shows it, the first answer stands.
    fake.entries.clear();
    EXPECT_EQ(GetParentProcessId(), 1232u);
    EXPECT_EQ(GetParentProcessId(), 1232u);
    EXPECT_EQ(fake.snapshots, 1);
}

TEST_F(ParentLookup, NothingFoundIsLookedUpAgain)
{
    fake.failSnapshot = true;
    EXPECT_EQ(GetParentProcessId(), 0u);
    EXPECT_EQ(CachedParentProcessId, 0);
    EXPECT_EQ(GetParentProcessId(), 0u);
    EXPECT_EQ(fake.snapshots, 2);

    fake.failSnapshot = false;
    fake.entries = {{GetCurrentProcessId(), 1228}};
    EXPECT_EQ(GetParentProcessId(), 1228u);
    EXPECT_EQ(fake.snapshots, 3);
    EXPECT_EQ(GetParentProcessId(), 1228u);
    EXPECT_EQ(fake.snapshots, 3);
}

TEST_F(ParentLookup, ParentThatWasSetTakesNoSnapshot)
{
    fake.entries = {{GetCurrentProcessId(), 1232}};
    for (DWORD set : {1300u, 0u}) {
        SCOPED_TRACE(set);
        SetParentProcessId(set);
        EXPECT_EQ(GetParentProcessId(), set);
        EXPECT_EQ(GetParentProcessId(), set);
    }
    EXPECT_EQ(fake.snapshots, 0);
}

TEST_F(ParentLookup, WalksTheListForTheOwnEntry)
{
    const DWORD self = GetCurrentProcessId();
    struct WalkCase {
        const char *name;
        std::vector<std::pair<DWORD, DWORD>> entries;
        DWORD expected;
    };
    const WalkCase cases[] = {
        {"own entry first", {{self, 1234}, {8, 4}, {12, 8}}, 1234},
        {"own entry in the middle", {{8, 4}, {self, 1236}, {12, 8}}, 1236},
        {"own entry last", {{8, 4}, {12, 8}, {self, 1240}}, 1240},
        {"the first match counts", {{self, 1244}, {self, 9999}}, 1244},
        {"own entry missing", {{8, 4}, {12, 8}}, 0},
        {"first read fails", {}, 0},
        {"parent id 0 in the own entry", {{8, 4}, {self, 0}}, 0},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        CachedParentProcessId = -1;
        fake.entries = c.entries;
        fake.snapshots = 0;
        EXPECT_EQ(GetParentProcessId(), c.expected);
        EXPECT_EQ(CachedParentProcessId, static_cast<LONG>(c.expected));
        EXPECT_EQ(fake.snapshots, 1);
        EXPECT_FALSE(IsOpenHandle(fake.lastSnapshot)) << "the snapshot handle was left open";
    }
}

TEST(ParentIdentity, ProcessCreatedAfterThisOneOnTheClockInForceIsNotTheParent)
{
    const ULONGLONG own = 134100000000000000ull;
    const ULONGLONG ms = 10000;
    struct Case {
        const char *name;
        ULONGLONG created, ownCreated, now;
        bool canBeParent;
    };
    const Case cases[] = {
        {"created before this process", own - 60000 * ms, own, own + 5 * ms, true},
        {"created in the same tick", own, own, own + 5 * ms, true},
        {"created after this process: a reused id", own + 2 * ms, own, own + 5 * ms, false},
        {"created right up to the moment it was opened", own + 5 * ms, own, own + 5 * ms, false},
        // The clock was set back by a minute between the parent's start and
        // this process's: the parent's time lies ahead of the clock.
        {"clock set back since the parent started", own + 55000 * ms, own, own + 5 * ms, true},
        {"clock set back by less than the parent had run", own - 1000 * ms, own, own + 5 * ms, true},
        {"creation time unknown", 0, own, own + 5 * ms, false},
        {"own creation time unknown", own - 60000 * ms, 0, own + 5 * ms, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanBeParentProcess(c.created, c.ownCreated, c.now), c.canBeParent);
    }
}

TEST(ParentIdentity, ProcessYoungerThanThisOneIsNotOpened)
{
    // Created after this one, as a process that took over a reused id is.
    PROCESS_INFORMATION younger = StartSuspendedProcess();
    ASSERT_NE(younger.hProcess, nullptr);
    HANDLE opened = OpenParentProcess(younger.dwProcessId);
    EXPECT_EQ(opened, nullptr) << "a process created after the relauncher was taken for its parent";
    if (opened)
        CloseHandle(opened);
    EXPECT_EQ(OpenParentProcess(0), nullptr);
    TerminateProcess(younger.hProcess, 0);
    CloseHandle(younger.hThread);
    CloseHandle(younger.hProcess);
}

// Stand-ins for the shell window's owner and the critical flag.
DWORD fakeShellProcessId;
bool fakeCritical;

HWND WINAPI FakeGetShellWindow()
{
    return fakeShellProcessId ? reinterpret_cast<HWND>(static_cast<UINT_PTR>(0x10010)) : nullptr;
}

DWORD WINAPI FakeGetWindowThreadProcessId(HWND window, DWORD *processId)
{
    *processId = window == FakeGetShellWindow() ? fakeShellProcessId : 0;
    return 1;
}

BOOL WINAPI FakeAllowSetForegroundWindow(DWORD)
{
    return TRUE;
}

DWORD WINAPI FakeMsgWait(DWORD, const HANDLE *, BOOL, DWORD, DWORD)
{
    return WAIT_TIMEOUT;
}

BOOL WINAPI FakePostThreadMessage(DWORD, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

BOOL WINAPI FakeGetMessage(MSG *, HWND, UINT, UINT)
{
    return FALSE;
}

BOOL WINAPI FakeIsProcessCritical(HANDLE, BOOL *critical)
{
    *critical = fakeCritical;
    return TRUE;
}

TEST(EndParent, EndsTheParentUnlessItIsTheShellOrCritical)
{
    UserFunctions = {FakeGetShellWindow, FakeGetWindowThreadProcessId, FakeAllowSetForegroundWindow,
                     FakeMsgWait,        FakePostThreadMessage,        FakeGetMessage};
    CriticalProcessCheck = FakeIsProcessCritical;
    struct Case {
        const char *name;
        bool shell, otherShell, critical, ended;
    };
    const Case cases[] = {
        {"a plain parent", false, false, false, true},
        {"another process owns the shell window", false, true, false, true},
        {"the parent owns the shell window", true, false, false, false},
        {"the parent is critical", false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PROCESS_INFORMATION parent = StartSuspendedProcess();
        ASSERT_NE(parent.hProcess, nullptr);
        fakeShellProcessId = c.shell ? parent.dwProcessId : c.otherShell ? GetCurrentProcessId() : 0;
        fakeCritical = c.critical;
        ULONGLONG before = GetTickCount64();
        EndParentProcess(parent.hProcess);
        EXPECT_LT(GetTickCount64() - before, 2000u) << "a parent that was left alone was waited for";
        EXPECT_EQ(WaitForSingleObject(parent.hProcess, 0), c.ended ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT));
        DWORD code = 12345;
        GetExitCodeProcess(parent.hProcess, &code);
        EXPECT_EQ(code, c.ended ? 0u : static_cast<DWORD>(STILL_ACTIVE));
        TerminateProcess(parent.hProcess, 1);
        CloseHandle(parent.hThread);
        CloseHandle(parent.hProcess);
    }
    UserFunctions = {};
    CriticalProcessCheck = nullptr;
}

TEST(EndParent, CriticalCheckOfWindows7ReadsTheFlagForReal)
{
    // The ntdll question that stands in for IsProcessCritical where kernel32
    // lacks it, put for real: this process is not critical, and a pseudo
    // handle or a handle with few rights is no obstacle. Wine refuses the
    // question (STATUS_INVALID_INFO_CLASS); the answer must then still be
    // "not critical", or no parent would ever be ended there.
    const bool readable = WineVersion() == nullptr;
    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, GetCurrentProcessId());
    ASSERT_NE(limited, nullptr);
    for (HANDLE process : {GetCurrentProcess(), limited}) {
        BOOL critical = TRUE;
        EXPECT_EQ(IsProcessCriticalByBreakOnTermination(process, &critical) != FALSE, readable)
            << (readable ? "the flag could not be read" : "Wine answered a question it used to refuse");
        EXPECT_FALSE(critical);
    }
    CloseHandle(limited);
}

}  // namespace
