// Restart mode and the launch: what is started, and how.
#include "checked_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

using Restart = RelauncherTest;
using Launch = RelauncherTest;

TEST_F(Launch, BusyCursorEndsAtOnce)
{
    // Windows shows the busy cursor from a program's start until it waits
    // for input, which WaitForInputIdle tells: here long before the grace
    // is over, in both modes.
    for (const std::wstring &arguments : {L"RESTART " + Quote(app), Quote(app) + L" " + Quote(update)}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        CheckedRun run(ParentMode::Stay, arguments, dir.Path());
        const ULONGLONG before = GetTickCount64();
        EXPECT_EQ(WaitForInputIdle(run.relauncher, GraceMs / 2), 0u) << "the relauncher never waited for input";
        EXPECT_LT(GetTickCount64() - before, GraceMs / 2);
        EXPECT_TRUE(run.ParentAlive());
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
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

// DLLs that a program loads by their bare names when it starts a program
// through the shell, and that a plain program takes from its own folder
// when asked for by name. Wine: user32 loads imm32 by name, and Wine prefers
// its own DLLs: the test runs with WINEDLLOVERRIDES set to take imm32 from
// disk first (Wine reads it from the Unix environment when a process starts,
// so it cannot be set from here). Windows loads imm32 from its known DLLs
// alone; these others it looks for along the search path, unless a known
// DLL imports one, which then comes from the system folder too.
std::vector<std::wstring> PlantableDlls()
{
    if (WineVersion())
        return {L"imm32.dll"};
    return {L"version.dll", L"uxtheme.dll", L"dwmapi.dll", L"propsys.dll", L"profapi.dll", L"userenv.dll",
            L"windows.storage.dll"};
}

// Whether a plain program in `folder` that loads `name` by its bare name
// gets the copy planted there.
bool PlantIsPickedUp(const TestDirectory &folder, const std::wstring &name)
{
    const std::wstring marker = folder / name + L".loaded";
    CopyFileOrFail(ProgramDirectory() + L"\\planted.dll", folder / name);
    const ProgramRun control =
        RunProgram(folder / L"load_library.exe", Quote(folder / L"load_library.exe") + L" " + name, folder.Path(),
                   nullptr, L"", 30000);
    EXPECT_EQ(control.exitCode, 0u) << "load_library.exe could not load " << ::testing::PrintToString(name);
    const bool pickedUp = FileExists(marker);
    DeleteFileW(marker.c_str());
    return pickedUp;
}

TEST(DllSearch, DllPlantedBesideTheRelauncherIsNotLoaded)
{
    // A download folder that anyone could have written to, holding the
    // relauncher and DLLs under the names of ones that it loads only when it
    // starts the program.
    TestDirectory downloads;
    TestDirectory appFolder;
    const std::wstring relauncher = downloads / L"relauncher.exe";
    const std::wstring app = appFolder / L"app.exe";
    CopyFileOrFail(ProgramDirectory() + L"\\relauncher.exe", relauncher);
    CopyFileOrFail(ProgramDirectory() + L"\\load_library.exe", downloads / L"load_library.exe");
    CopyFileOrFail(ProgramDirectory() + L"\\test_target_v1.exe", app);

    // Proof that the plant works: a program that loads the DLL by its bare
    // name from this folder gets the planted one. A name that Windows takes
    // from the system folder whatever is planted proves nothing, and is
    // left out; Wine, with its override, must take the planted one.
    std::vector<std::wstring> names;
    std::string systemOnly;
    for (const std::wstring &name : PlantableDlls()) {
        if (PlantIsPickedUp(downloads, name))
            names.push_back(name);
        else
            systemOnly += (systemOnly.empty() ? "" : ", ") + Utf8(name);
    }
    if (WineVersion()) {
        ASSERT_TRUE(systemOnly.empty()) << "the planted DLL is not picked up even by a plain program: " << systemOnly;
    }
    if (!systemOnly.empty())
        printf("DllSearch: a plain program loads these from the system folder whatever is planted, so they are "
               "not checked: %s\n",
               systemOnly.c_str());
    if (names.empty())
        GTEST_SKIP() << "no DLL of the list can be planted on this system: a plain program loads each from the "
                        "system folder (a known DLL, or one that a known DLL imports): "
                     << systemOnly;

    {
        ParentSetup setup;
        setup.relauncher = relauncher;
        CheckedRun run(ParentMode::Stay, L"RESTART " + Quote(app), downloads.Path(), setup);
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
    }
    TargetRecord record = ReadRecord(app, 15000);
    EXPECT_TRUE(record.ran);
    for (const std::wstring &name : names)
        EXPECT_FALSE(FileExists(downloads / name + L".loaded"))
            << "the relauncher loaded " << ::testing::PrintToString(name) << " from its own folder";
}

}  // namespace
