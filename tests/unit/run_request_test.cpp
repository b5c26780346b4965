#include "main.h"

#include "desktop.h"
#include "grace.h"
#include "parent_process.h"
#include "test_files.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the run asked of the desktop, in order, with what it passed and
// whether the parent still ran at that moment.
struct DesktopCall {
    std::string name;
    DWORD value;
    bool parentRan;
    HRESULT apartmentTry;
};
std::vector<DesktopCall> calls;
HANDLE parentUnderTest;

bool ParentRuns()
{
    return WaitForSingleObject(parentUnderTest, 0) == WAIT_TIMEOUT;
}

HWND WINAPI NoShellWindow()
{
    return nullptr;
}

DWORD WINAPI NoWindowProcess(HWND, DWORD *processId)
{
    *processId = 0;
    return 0;
}

BOOL WINAPI RecordAllowSetForegroundWindow(DWORD processId)
{
    // A thread that has a single-threaded apartment refuses another kind.
    HRESULT tried = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(tried))
        CoUninitialize();
    calls.push_back({"AllowSetForegroundWindow", processId, ParentRuns(), tried});
    return TRUE;
}

DWORD WINAPI RecordMsgWait(DWORD count, const HANDLE *, BOOL, DWORD ms, DWORD mask)
{
    calls.push_back({"MsgWaitForMultipleObjects", ms, ParentRuns(), S_OK});
    EXPECT_EQ(count, 0u);
    EXPECT_NE(mask & QS_ALLINPUT, 0u);
    return WAIT_TIMEOUT;
}

// Posted messages are held here, so that a GetMessage that finds none can
// be told from one that returns at once.
std::vector<UINT> posted;

BOOL WINAPI RecordPostThreadMessage(DWORD threadId, UINT message, WPARAM, LPARAM)
{
    calls.push_back({"PostThreadMessage", message, ParentRuns(), S_OK});
    EXPECT_EQ(threadId, GetCurrentThreadId());
    posted.push_back(message);
    return TRUE;
}

BOOL WINAPI RecordGetMessage(MSG *message, HWND, UINT, UINT)
{
    calls.push_back({"GetMessage", static_cast<DWORD>(posted.size()), ParentRuns(), S_OK});
    EXPECT_FALSE(posted.empty()) << "GetMessage would wait for a message that nobody sends";
    *message = MSG();
    if (!posted.empty()) {
        message->message = posted.front();
        posted.erase(posted.begin());
    }
    return TRUE;
}

TEST(RunRequest, TalksToTheDesktopAtTheRightMoments)
{
    UserFunctions = {NoShellWindow,         NoWindowProcess,         RecordAllowSetForegroundWindow,
                     RecordMsgWait,         RecordPostThreadMessage, RecordGetMessage};
    posted.clear();
    PROCESS_INFORMATION parent = StartSuspendedProcess();
    ASSERT_NE(parent.hProcess, nullptr);
    parentUnderTest = parent.hProcess;
    calls.clear();
    // A grace that began five seconds ago is over; a program that is not
    // there is launched, so that COM is set up for the launch.
    TestDirectory dir;
    RunOrigin origin = {false, SystemTimeNow() - 5000 * 10000ull, parent.hProcess};
    RunRequest(L"RESTART", (dir / L"missing.exe").c_str(), origin);

    ASSERT_EQ(calls.size(), 4u);
    // The busy cursor is ended first thing: by a wait for input that takes
    // no time, and a GetMessage that finds a message at once.
    EXPECT_EQ(calls[0].name, "MsgWaitForMultipleObjects");
    EXPECT_EQ(calls[0].value, 0u);
    EXPECT_EQ(calls[1].name, "PostThreadMessage");
    EXPECT_EQ(calls[1].value, static_cast<DWORD>(WM_NULL));
    EXPECT_EQ(calls[2].name, "GetMessage");
    EXPECT_EQ(calls[2].value, 1u);
    // The foreground right goes to any process, while the parent still runs,
    // and before COM is set up on this thread.
    EXPECT_EQ(calls[3].name, "AllowSetForegroundWindow");
    EXPECT_EQ(calls[3].value, ASFW_ANY);
    EXPECT_TRUE(calls[3].parentRan) << "the foreground right was granted after the parent's end";
    EXPECT_NE(calls[3].apartmentTry, RPC_E_CHANGED_MODE) << "COM was set up during the grace";
    EXPECT_EQ(WaitForSingleObject(parent.hProcess, 0), WAIT_OBJECT_0) << "the parent was not ended";

    // The launch left COM as it was: the process exits right after.
    HRESULT again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(again, S_FALSE) << "COM was not set up for the launch, or was taken down after it";
    if (SUCCEEDED(again))
        CoUninitialize();
    CoUninitialize();

    UserFunctions = {};
    CloseHandle(parent.hThread);
    CloseHandle(parent.hProcess);
}

}  // namespace
