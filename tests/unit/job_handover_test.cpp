#include "job_handover.h"

#include "parent_process.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>

#include <wchar.h>

namespace {

TEST(HandoverMarker, OnlyAnExactMarkerIsRead)
{
    struct Case {
        const wchar_t *commandLine;
        bool isMarker;
        UINT_PTR handle;
        ULONGLONG created;
    };
    const Case cases[] = {
        {L"|relauncher-handover|7c|1dc6b3d50614000", true, 0x7c, 0x1dc6b3d50614000ull},
        {L"|relauncher-handover|0|0", true, 0, 0},
        {L"|relauncher-handover|ffffffff|ffffffffffffffff", true, 0xffffffffu, 0xffffffffffffffffull},
        // The relauncher's own path, as any caller passes it.
        {L"C:\\Program Files\\App\\relauncher.exe", false, 0, 0},
        {L"relauncher-handover|7c|1dc6", false, 0, 0},
        {L"|relauncher-handover 7c|1dc6", false, 0, 0},
        {L"|Relauncher-Handover|7c|1dc6", false, 0, 0},
        {L"x|relauncher-handover|7c|1dc6", false, 0, 0},
        {L"|relauncher-handover|7g|1dc6", false, 0, 0},
        {L"|relauncher-handover|7C|1dc6", false, 0, 0},
        {L"|relauncher-handover|0x7c|1dc6", false, 0, 0},
        // Argument 0 ends at a blank; what follows is the copy's arguments.
        {L"|relauncher-handover|7c|1dc6 \"C:\\App\\app.exe\" app.new", true, 0x7c, 0x1dc6},
        {L"|relauncher-handover|7c|1dc6\tx", true, 0x7c, 0x1dc6},
        {L"|relauncher-handover|7c|1dc6\"x\"", false, 0, 0},
        {L" |relauncher-handover|7c|1dc6", false, 0, 0},
        {L"|relauncher-handover|-7c|1dc6", false, 0, 0},
        {L"|relauncher-handover|+7c|1dc6", false, 0, 0},
        {L"|relauncher-handover|7c|1dc6|", false, 0, 0},
        {L"|relauncher-handover|7c|1dc6|5", false, 0, 0},
        // More digits than the largest handle value or time has.
        {L"|relauncher-handover|100000000|1dc6", false, 0, 0},
        {L"|relauncher-handover|7c|10000000000000000", false, 0, 0},
        // Fields missing.
        {L"|relauncher-handover|", false, 0, 0},
        {L"|relauncher-handover|7c", false, 0, 0},
        {L"|relauncher-handover|7c|", false, 0, 0},
        {L"|relauncher-handover||1dc6", false, 0, 0},
        {L"", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.commandLine)));
        UINT_PTR handle = 7;
        ULONGLONG created = 7;
        EXPECT_EQ(ParseHandoverMarker(c.commandLine, &handle, &created), c.isMarker);
        EXPECT_EQ(handle, c.isMarker ? c.handle : 7u);
        EXPECT_EQ(created, c.isMarker ? c.created : 7u);
    }
}

ULONGLONG OwnCreationTime()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

class RunOriginTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        CachedParentProcessId = -1;
        ParentProcessIdFixed = false;
    }

    // Reads the origin from a command line whose marker names `handle`.
    RunOrigin ReadCopy(HANDLE handle)
    {
        wchar_t value[16];
        swprintf(value, 16, L"%x", static_cast<unsigned>(reinterpret_cast<UINT_PTR>(handle)));
        std::wstring commandLine = L"|relauncher-handover|" + std::wstring(value) +
                                   L"|1dc6b3d50614000 \"C:\\App\\app.exe\" app.new";
        RunOrigin origin;
        ReadRunOrigin(commandLine.c_str(), &origin);
        EXPECT_TRUE(origin.isCopy);
        EXPECT_EQ(origin.started, 134100000000000000ull);
        return origin;
    }
};

// Run only in a child process, by OriginalOpensTheProcessThatStartedIt:
// exits with the id of the process that its run origin holds open.
TEST(RunOriginChild, DISABLED_ExitWithOpenedParentId)
{
    RunOrigin origin;
    ReadRunOrigin(L"\"C:\\App\\relauncher.exe\" |relauncher-handover|7c|1dc6 x", &origin);
    DWORD parentId = origin.parent && !origin.isCopy && origin.started == OwnCreationTime() ? GetProcessId(origin.parent) : 0;
    CloseRunOrigin(&origin);
    ExitProcess(parentId);
}

TEST_F(RunOriginTest, OriginalOpensTheProcessThatStartedIt)
{
    EXPECT_EQ(ExitCodeOfChildTest("RunOriginChild.DISABLED_ExitWithOpenedParentId"), GetCurrentProcessId());
}

TEST_F(RunOriginTest, CopyTakesTheProcessBehindTheHandleAsItsParent)
{
    PROCESS_INFORMATION other = StartSuspendedProcess();
    ASSERT_NE(other.hProcess, nullptr);
    HANDLE inherited = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), other.hProcess, GetCurrentProcess(), &inherited, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    RunOrigin origin = ReadCopy(inherited);
    EXPECT_EQ(origin.parent, inherited);
    EXPECT_EQ(GetParentProcessId(), other.dwProcessId);
    CloseRunOrigin(&origin);
    EXPECT_EQ(origin.parent, nullptr);
    DWORD flags;
    EXPECT_FALSE(GetHandleInformation(inherited, &flags)) << "the parent's handle was left open";
    TerminateProcess(other.hProcess, 0);
    CloseHandle(other.hThread);
    CloseHandle(other.hProcess);
}

TEST_F(RunOriginTest, CopyWithoutAProcessHandleEndsNobody)
{
    HANDLE self = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    struct Case {
        const char *name;
        HANDLE handle;
    };
    const Case cases[] = {
        {"the original found no parent", nullptr},
        {"no handle under that value", reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(0xfff0))},
        {"a handle that is not a process", event},
        {"a handle to this process", self},
        {"the pseudo handle of this process", GetCurrentProcess()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CachedParentProcessId = -1;
        ParentProcessIdFixed = false;
        RunOrigin origin = ReadCopy(c.handle);
        EXPECT_EQ(origin.parent, nullptr);
        // Not the original, which a lookup would find now.
        EXPECT_EQ(GetParentProcessId(), 0u);
        CloseRunOrigin(&origin);
    }
    DWORD flags;
    EXPECT_TRUE(GetHandleInformation(event, &flags) && GetHandleInformation(self, &flags))
        << "a handle that was not the parent's was closed";
    CloseHandle(event);
    CloseHandle(self);
}

}  // namespace
