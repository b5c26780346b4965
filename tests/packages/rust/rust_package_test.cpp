// The Rust crate as an application uses it: a consumer crate that depends on
// it by path (consumer/), built for 64-bit Windows and run under Wine as
// app.exe in a folder "Моё App", with the real relauncher.exe beside it. It
// exits as soon as the crate's call returns; each run that starts the
// relauncher waits out its 4 s grace.
#include "consumer_app.h"
#include "test_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class RustPackage : public ConsumerApp {
protected:
    RustPackage()
        : ConsumerApp(L"\x041c\x043e\x0451 App", L"rust_consumer_v1.exe", L"rust_consumer_v2.exe", L"output.txt")
    {
    }
};

TEST_F(RustPackage, ReplacesTheProgramAndStartsTheNewVersion)
{
    CopyFileOrFail(version2, app + L".new");
    EXPECT_EQ(RunApp(L"replace"), 0u);
    const std::string written = WaitForLog("version 2: started with no arguments");
    EXPECT_TRUE(Holds(written, "version 2: started with no arguments")) << written;
    // The relauncher runs outside any job: the call waits the whole second
    // for a hand-over that never comes, and returns long before the
    // relauncher would end the caller.
    EXPECT_GE(ReturnedAfterMs(written), 900) << written;
    EXPECT_LT(ReturnedAfterMs(written), 3000) << written;
    EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version2)) << "app.exe is not version 2";
    EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.log|relauncher.exe");
}

TEST_F(RustPackage, RestartsTheProgramAlsoFromAJob)
{
    // Some launchers run programs in a job object that ends everything in it
    // when the launcher lets go of it. The crate must start the relauncher
    // outside such a job where the job allows that, and plainly where not.
    struct Case {
        const char *name;
        bool inJob;
        DWORD limits;
        bool relauncherInJob;
    };
    const Case cases[] = {
        {"no job", false, 0, false},
        {"a job that allows breakaway, ended as soon as the caller exits", true,
         JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, false},
        {"a job that does not allow breakaway", true, 0, true},
    };
    // Outside the test's own jobs, the relauncher stays in any job around
    // this test that lets nothing out (a CI runner's).
    const bool outerJob = StartedProcessesStayInAJob();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string written;
        EXPECT_EQ(RestartFromJob(c.inJob, c.limits, &written), c.inJob ? c.relauncherInJob : outerJob)
            << (c.relauncherInJob ? "the relauncher is outside the job" : "the relauncher did not break away");
        EXPECT_TRUE(Holds(written, "version 1: started with no arguments")) << written;
        EXPECT_GE(ReturnedAfterMs(written), 900) << written;
        EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version1)) << "app.exe changed";
        EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.log|relauncher.exe");
    }
}

TEST_F(RustPackage, LeavesNoHandleOfTheCallerOpenInTheRelauncher)
{
    // A launcher that runs app.exe with its output redirected to a file, as
    // cmd /c "app.exe > output.txt" does, may delete that file once app.exe
    // has ended. The relauncher, still in its grace then, must not hold it
    // open, nor any other handle that app.exe inherited without knowing of
    // it (inherited.txt).
    const std::wstring inherited = dir / L"inherited.txt";
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE held = CreateFileW(inherited.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    HANDLE relauncher = nullptr;
    EXPECT_EQ(RunApp(L"restart", nullptr, &relauncher), 0u);
    CloseHandle(held);
    ASSERT_NE(relauncher, nullptr) << "no relauncher runs after the caller";
    for (const std::wstring &file : {output, inherited}) {
        SCOPED_TRACE(Utf8(file));
        EXPECT_TRUE(DeleteFileW(file.c_str())) << "error " << GetLastError();
    }
    EXPECT_EQ(WaitForSingleObject(relauncher, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the relauncher ended before the files were deleted";
    CloseHandle(relauncher);
    const std::string written = WaitForLog("version 1: started with no arguments");
    EXPECT_TRUE(Holds(written, "version 1: started with no arguments")) << written;
}

TEST_F(RustPackage, SaysSoWhenTheRelauncherCannotStartOrEndsAtOnce)
{
    // No relauncher.exe beside the application.
    ASSERT_TRUE(DeleteFileW((folder + L"\\relauncher.exe").c_str()));
    CopyFileOrFail(version2, app + L".new");
    EXPECT_EQ(RunApp(L"replace"), 1u);
    std::string written = ReadFileBytes(log);
    EXPECT_TRUE(Holds(written, "version 1: the call failed after ")) << written;
    EXPECT_TRUE(Holds(written, "kind NotFound, reason Some(CannotStart), os error 2: relauncher: cannot start \"" +
                                   Utf8(folder) + "\\relauncher.exe\": "))
        << written;
    EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version1)) << "app.exe changed";
    EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.log|app.exe.new");

    // app.exe itself in the relauncher's place, with a target that ends in a
    // backslash: it notes the command line it got and ends with code 2. The
    // C run-time's quoting would have doubled that backslash.
    ASSERT_TRUE(DeleteFileW(log.c_str()));
    EXPECT_EQ(RunApp(L"fail-at-once"), 1u);
    written = ReadFileBytes(log);
    EXPECT_TRUE(Holds(written, "version 1: started as a relauncher with the command line \"" + Utf8(app) +
                                   "\" \"C:\\My Dir\\\" \"C:\\App\\app.exe.new\"\n"))
        << written;
    EXPECT_TRUE(Holds(written, "kind Other, reason Some(ExitedWithError { code: 2 }), os error none: relauncher: \"" +
                                   Utf8(app) + "\" ended at once, with exit code 2\n"))
        << written;
    EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version1)) << "app.exe changed";
}

TEST_F(RustPackage, CanReplaceChecksTheFolderAndRefusesArchives)
{
    const std::wstring longName = folder + L"\\" + std::wstring(250, L'a') + L".exe";
    const std::wstring inArchive = folder + L"\\x\\app.asar\\y";
    EXPECT_EQ(RunApp(L"can-replace"), 0u);
    EXPECT_EQ(RunApp(L"can-replace \"" + longName + L"\" \"" + inArchive + L"\""), 0u);
    const std::string written = ReadFileBytes(output);
    EXPECT_TRUE(Holds(written, "can replace " + Utf8(app) + ": yes\n")) << written;
    EXPECT_TRUE(Holds(written, "can replace " + Utf8(longName) + ": yes\n")) << written;
    EXPECT_TRUE(Holds(written, "can replace " + Utf8(inArchive) +
                                   ": no, kind Unsupported, reason Some(InsideArchive), os error none: "
                                   "relauncher: target \"" +
                                   Utf8(inArchive) + "\": lies inside the archive \"" + Utf8(folder) +
                                   "\\x\\app.asar\", whose files cannot be replaced\n"))
        << written;
    // The probe files are gone.
    EXPECT_EQ(ListDirectory(folder), L"app.exe|relauncher.exe");
}

TEST_F(RustPackage, CanReplaceSaysNoForAFolderThatThisUserCannotWrite)
{
    // A read-only bind mount that holds a copy of version 1 as app.exe (see
    // with_read_only_folder.sh), as Wine's drive Z: shows it; on Windows a
    // folder that no one may write to (see scripts/windows/rust-consumer.cmd).
    const std::wstring readOnly = PathFromEnvironment(L"RELAUNCHER_READ_ONLY_FOLDER");
    const std::wstring installed = readOnly + L"\\app.exe";

    EXPECT_EQ(RunApp(L"can-replace", nullptr, nullptr, installed), 0u);
    const std::string written = ReadFileBytes(output);
    EXPECT_TRUE(Holds(written, "can replace " + Utf8(installed) +
                                   ": no, kind PermissionDenied, reason Some(FolderNotWritable), os error 5: "
                                   "relauncher: cannot create a file in the folder \"" +
                                   Utf8(readOnly) + "\": "))
        << written;
    EXPECT_EQ(ListDirectory(readOnly), L"app.exe");
}

TEST_F(RustPackage, CanReplaceChecksThatTheTargetCanBeDeleted)
{
    // Neither is a target that does not exist an obstacle.
    const TargetsHeldOpen open(folder);
    const std::wstring &held = open.held, &shared = open.shared;
    const std::wstring missing = folder + L"\\missing.exe";
    EXPECT_EQ(RunApp(L"can-replace \"" + held + L"\" \"" + shared + L"\" \"" + missing + L"\""), 0u);
    const std::string written = ReadFileBytes(output);
    EXPECT_TRUE(Holds(written, "can replace " + Utf8(held) + ": no, kind ")) << written;
    EXPECT_TRUE(Holds(written, ", reason Some(TargetNotDeletable), os error 32: relauncher: cannot open the target \"" +
                                   Utf8(held) + "\" for deleting, as replacing it takes: "))
        << written;
    for (const std::wstring &target : {shared, missing})
        EXPECT_TRUE(Holds(written, "can replace " + Utf8(target) + ": yes\n")) << written;
    EXPECT_EQ(ListDirectory(folder), L"app.exe|held.exe|relauncher.exe|shared.exe");
}

TEST_F(RustPackage, CanReplaceSaysNoWhereOnlyOthersCanDelete)
{
    NO_DELETE_FOLDER_OR_SKIP(noDelete);
    const std::wstring target = noDelete + L"\\app.exe";
    EXPECT_EQ(RunApp(L"can-replace \"" + target + L"\""), 0u);
    const std::string written = ReadFileBytes(output);
    EXPECT_TRUE(Holds(written, "can replace " + Utf8(target) +
                                   ": no, kind PermissionDenied, reason Some(TargetNotDeletable), os error 5: "))
        << written;
    EXPECT_EQ(ListDirectory(noDelete), L"app.exe");
}

}  // namespace
