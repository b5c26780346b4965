// A signed relauncher runs as the release build does.
#include "checked_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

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
    ParentSetup setup;
    setup.relauncher = relauncher;
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), setup);
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    run.ExpectParentEndedAfterGrace();
    ExpectBytesOf(app, version2);
    ExpectRan(app, 2);
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe|app.exe.ran|relauncher.exe");
}

}  // namespace
