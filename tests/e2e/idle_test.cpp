// Started without a target, the relauncher ends at once and touches nothing.
#include "checked_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using Idle = RelauncherTest;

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

}  // namespace
