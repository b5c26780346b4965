#include "file_swap.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string OldBytes = "old version of the application";
const std::string NewBytes = "new version of the application, a little longer";

class FileSwap : public ::testing::Test {
protected:
    TestDirectory dir;
    std::wstring target = dir / L"app.exe";
    std::wstring newFile = dir / L"app.new";

    std::string Target() { return ReadFileBytes(target); }
};

TEST_F(FileSwap, ReplacesTheTarget)
{
    WriteFileBytes(target, OldBytes);
    WriteFileBytes(newFile, NewBytes);
    MoveNewFileIntoPlace(newFile.c_str(), target.c_str(), nullptr);
    EXPECT_EQ(Target(), NewBytes);
    EXPECT_FALSE(FileExists(newFile));
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe");
}

TEST_F(FileSwap, TargetMissingGetsTheNewFile)
{
    WriteFileBytes(newFile, NewBytes);
    MoveNewFileIntoPlace(newFile.c_str(), target.c_str(), nullptr);
    EXPECT_EQ(Target(), NewBytes);
    EXPECT_FALSE(FileExists(newFile));
}

TEST_F(FileSwap, TouchesNothingWithoutANewFile)
{
    CreateDirectoryW((dir / L"folder.new").c_str(), nullptr);
    const std::wstring missing = dir / L"missing.new";
    const std::wstring folder = dir / L"folder.new";
    for (const std::wstring &candidate : {missing, folder, std::wstring()}) {
        SCOPED_TRACE(::testing::PrintToString(candidate));
        WriteFileBytes(target, OldBytes);
        MoveNewFileIntoPlace(candidate.c_str(), target.c_str(), nullptr);
        EXPECT_EQ(Target(), OldBytes);
        EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe|folder.new");
    }
}

TEST_F(FileSwap, SameFileForBothIsKept)
{
    WriteFileBytes(target, OldBytes);
    MoveNewFileIntoPlace(target.c_str(), target.c_str(), nullptr);
    EXPECT_EQ(Target(), OldBytes);
}

// Runs the swap and returns how long it took, in milliseconds.
ULONGLONG TimedSwap(const std::wstring &newFile, const std::wstring &target)
{
    ULONGLONG start = GetTickCount64();
    MoveNewFileIntoPlace(newFile.c_str(), target.c_str(), nullptr);
    return GetTickCount64() - start;
}

TEST_F(FileSwap, LockThatStaysLeavesBothFilesWithinTheWindow)
{
    for (const std::wstring *locked : {&target, &newFile}) {
        SCOPED_TRACE(::testing::PrintToString(*locked));
        WriteFileBytes(target, OldBytes);
        WriteFileBytes(newFile, NewBytes);
        ULONGLONG tookMs;
        {
            HeldOpen lock(*locked);
            tookMs = TimedSwap(newFile, target);
        }
        EXPECT_EQ(Target(), OldBytes);
        EXPECT_EQ(ReadFileBytes(newFile), NewBytes);
        EXPECT_GE(tookMs + 16, SwapRetryWindowMs) << "a lock was not waited for";
        EXPECT_LT(tookMs, SwapRetryWindowMs + 1000) << "the wait for a lock is not bounded";
    }
}

TEST_F(FileSwap, OtherFailuresEndTheSwapAtOnce)
{
    WriteFileBytes(newFile, NewBytes);
    const std::wstring nowhere = dir / L"no such folder\\app.exe";
    EXPECT_LT(TimedSwap(newFile, nowhere), 500u);
    EXPECT_EQ(ReadFileBytes(newFile), NewBytes);
}

// The file's identity on its volume: a rename keeps it, a new file gets a
// new one, and writing over a file in place keeps the old one.
ULONGLONG FileId(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info = {};
    GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

TEST_F(FileSwap, ReplacesByRenaming)
{
    WriteFileBytes(target, OldBytes);
    WriteFileBytes(newFile, NewBytes);
    const ULONGLONG newId = FileId(newFile);
    MoveNewFileIntoPlace(newFile.c_str(), target.c_str(), nullptr);
    EXPECT_EQ(FileId(target), newId) << "the new file was not renamed onto the target";
}

// The work done during the grace, and what the swap makes of it later.
class PreparedFileSwap : public FileSwap {
protected:
    TestDirectory otherVolume{OtherVolume()};
    std::wstring downloaded = otherVolume / L"app.new";
    std::wstring staged = target + L".relauncher-staged";
    PreparedSwap prepared = {};

    void Prepare(const std::wstring &from, ULONGLONG deadlineTick = GetTickCount64() + 60000)
    {
        PrepareSwap(from.c_str(), target.c_str(), deadlineTick, &prepared);
    }
};

TEST_F(PreparedFileSwap, SameVolumeIsFlushedInPlace)
{
    WriteFileBytes(target, OldBytes);
    WriteFileBytes(newFile, NewBytes);
    Prepare(newFile);
    EXPECT_TRUE(prepared.newFileFlushed);
    EXPECT_FALSE(prepared.stagedCopyMade);
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe|app.new") << "the grace touched the target's folder";
    EXPECT_EQ(Target(), OldBytes);
    MoveNewFileIntoPlace(newFile.c_str(), target.c_str(), &prepared);
    EXPECT_EQ(Target(), NewBytes);
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe");
}

TEST_F(PreparedFileSwap, NewFileHeldOpenDuringTheGraceIsFlushedAtTheSwap)
{
    WriteFileBytes(target, OldBytes);
    WriteFileBytes(newFile, NewBytes);
    {
        HeldOpen lock(newFile);
        Prepare(newFile);
    }
    EXPECT_FALSE(prepared.newFileFlushed);
    MoveNewFileIntoPlace(newFile.c_str(), target.c_str(), &prepared);
    EXPECT_EQ(Target(), NewBytes);
    EXPECT_FALSE(FileExists(newFile));
}

TEST_F(PreparedFileSwap, CopyFromAnotherVolumeIsMadeDuringTheGraceAndUsed)
{
    WriteFileBytes(target, OldBytes);
    WriteFileBytes(downloaded, NewBytes);
    // Left by a run that was killed: replaced, read-only as it is.
    WriteFileBytes(staged, "half a copy");
    SetFileAttributesW(staged.c_str(), FILE_ATTRIBUTE_READONLY);
    Prepare(downloaded);
    ASSERT_TRUE(prepared.stagedCopyMade);
    EXPECT_EQ(ReadFileBytes(staged), NewBytes);
    EXPECT_EQ(Target(), OldBytes);
    // Marked, to see that this copy is the one put in place, not a new one.
    const std::string Marked = NewBytes + " (the copy made during the grace)";
    WriteFileBytes(staged, Marked);
    MoveNewFileIntoPlace(downloaded.c_str(), target.c_str(), &prepared);
    EXPECT_EQ(Target(), Marked);
    EXPECT_FALSE(FileExists(downloaded));
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe");
}

TEST_F(PreparedFileSwap, NewFileThatChangedOrVanishedAfterTheCopy)
{
    const std::string Rewritten = "rewritten after the copy was made";
    struct Case {
        const char *name;
        bool vanish;
        const std::string &expected;
    };
    for (const Case &c : {Case{"changed", false, Rewritten}, Case{"vanished", true, OldBytes}}) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(target, OldBytes);
        WriteFileBytes(downloaded, NewBytes);
        Prepare(downloaded);
        ASSERT_TRUE(prepared.stagedCopyMade);
        if (c.vanish)
            DeleteFileW(downloaded.c_str());
        else
            WriteFileBytes(downloaded, Rewritten);
        MoveNewFileIntoPlace(downloaded.c_str(), target.c_str(), &prepared);
        EXPECT_EQ(Target(), c.expected);
        EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe") << "a staged copy was left behind";
    }
}

TEST_F(PreparedFileSwap, CopyIsNotStartedPastTheDeadline)
{
    WriteFileBytes(target, OldBytes);
    WriteFileBytes(downloaded, std::string(8 << 20, 'x'));
    ULONGLONG start = GetTickCount64();
    Prepare(downloaded, start);
    EXPECT_LT(GetTickCount64() - start, 200u);
    EXPECT_FALSE(prepared.stagedCopyMade);
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe");
    // The swap makes the copy then.
    MoveNewFileIntoPlace(downloaded.c_str(), target.c_str(), &prepared);
    EXPECT_EQ(Target(), std::string(8 << 20, 'x'));
    EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe");
}

// Renames as Windows does, which refuses to rename over a read-only file;
// Wine renames over one.
BOOL WINAPI MoveFileRefusingReadOnlyTargets(const wchar_t *from, const wchar_t *to, DWORD flags)
{
    DWORD attributes = GetFileAttributesW(to);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return MoveFileExW(from, to, flags);
}

class ReadOnlyTarget : public FileSwap {
protected:
    void SetUp() override { MoveFileForSwap = MoveFileRefusingReadOnlyTargets; }
    void TearDown() override
    {
        MoveFileForSwap = nullptr;
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    }

    DWORD Attributes(const std::wstring &path) { return GetFileAttributesW(path.c_str()); }
};

TEST_F(ReadOnlyTarget, IsReplacedAndTheNewFileKeepsItsAttributes)
{
    TestDirectory otherVolume(OtherVolume());
    for (const std::wstring &from : {newFile, otherVolume / L"app.new"}) {
        for (DWORD newAttributes : {DWORD(FILE_ATTRIBUTE_ARCHIVE), DWORD(FILE_ATTRIBUTE_READONLY)}) {
            SCOPED_TRACE(::testing::PrintToString(from) + (newAttributes == FILE_ATTRIBUTE_READONLY ? " read-only" : ""));
            SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
            WriteFileBytes(target, OldBytes);
            WriteFileBytes(from, NewBytes);
            SetFileAttributesW(from.c_str(), newAttributes);
            SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
            ASSERT_FALSE(MoveFileForSwap(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
                << "the stand-in rename does not refuse a read-only target";
            PreparedSwap prepared;
            PrepareSwap(from.c_str(), target.c_str(), GetTickCount64() + 60000, &prepared);
            MoveNewFileIntoPlace(from.c_str(), target.c_str(), &prepared);
            EXPECT_EQ(Target(), NewBytes);
            EXPECT_EQ(Attributes(target) & FILE_ATTRIBUTE_READONLY, newAttributes & FILE_ATTRIBUTE_READONLY);
            EXPECT_FALSE(FileExists(from));
            EXPECT_EQ(ListDirectory(dir.Path()), L"app.exe");
        }
    }
}

TEST_F(ReadOnlyTarget, KeepsTheAttributeWhenTheSwapFails)
{
    WriteFileBytes(target, OldBytes);
    WriteFileBytes(newFile, NewBytes);
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
    {
        HeldOpen lock(target);
        MoveNewFileIntoPlace(newFile.c_str(), target.c_str(), nullptr);
    }
    EXPECT_EQ(Target(), OldBytes);
    EXPECT_NE(Attributes(target) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(ReadFileBytes(newFile), NewBytes);
}

}  // namespace
