// The npm package as an application uses it: installed from its tarball
// into consumer projects outside this tree (install_consumer.sh), whose
// update script the pinned node.exe runs under Wine (on Windows, those of
// scripts/windows/npm-consumer.cmd, run by the machine's Node.js). node.exe
// is copied as the application's app.exe, so that process.execPath is the
// application, and the relauncher is the one that the installed package
// carries.
#include "relauncher_run.h"
#include "test_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class NpmPackage : public ::testing::Test {
protected:
    // Holds "consumer", with the package installed, and "consumer-without-exe",
    // the same without the package's relauncher.exe.
    const std::wstring consumers = PathFromEnvironment(L"RELAUNCHER_NPM_CONSUMERS");
    const std::wstring node = PathFromEnvironment(L"RELAUNCHER_NODE_EXE");
    TestDirectory dir;
    const std::wstring folder = dir / L"\x041c\x043e\x0451 App";
    const std::wstring app = folder + L"\\app.exe";
    const std::wstring staged = app + L".new";
    const std::wstring version2 = ProgramDirectory() + L"\\test_target_v2.exe";
    const std::wstring logFile = dir / L"update.log";
    const std::wstring output = dir / L"output.txt";

    void SetUp() override
    {
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        Restage();
    }

    // The application as version 1, node.exe, with version 2 staged beside it.
    void Restage()
    {
        DeleteFileW(logFile.c_str());
        DeleteFileW((app + L".ran").c_str());
        CopyFileOrFail(node, app);
        CopyFileOrFail(version2, staged);
    }

    // Runs `app.exe CONSUMER\update.js LOG ARGUMENTS` in the application's
    // folder, in `job` if one is given, and waits for it to end.
    ProgramRun RunUpdate(const std::wstring &arguments, const wchar_t *consumer = L"consumer", HANDLE job = nullptr)
    {
        const std::wstring commandLine = Quote(app) + L" " + Quote(consumers + L"\\" + consumer + L"\\update.js") +
                                         L" " + Quote(logFile) + L" " + arguments;
        ProgramRun run = RunProgram(app, commandLine, folder, job, output);
        EXPECT_TRUE(run.ended) << "app.exe did not start or end";
        return run;
    }

    // What the update script wrote, and what node.exe printed.
    std::string Written() const { return ReadFileBytes(logFile) + ReadFileBytes(output); }

    // How long the call took to resolve, from the script's log; -1 if it did not.
    long SettledAfterMs() const
    {
        const std::string log = ReadFileBytes(logFile);
        const std::string tag = "settled after ";
        size_t at = log.find(tag);
        return at == std::string::npos ? -1 : std::stol(log.substr(at + tag.size()));
    }
};

TEST_F(NpmPackage, ReplaceSwapsTheCallersExecutableAndStartsTheNewVersion)
{
    struct Case {
        const wchar_t *after;
        DWORD exitCode;
    };
    const Case cases[] = {
        // Ended by itself: once the promise resolved, nothing of the call
        // kept the event loop alive (the relauncher would end it with 0).
        {L"return", 5},
        // Ended by the relauncher when its grace was over.
        {L"stay", 0},
    };
    const std::string packaged =
        Utf8(consumers + L"\\consumer\\node_modules\\relauncher\\relauncher.exe");
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.after)));
        Restage();
        ProgramRun run = RunUpdate(L"replace " + Quote(staged) + L" " + c.after);
        EXPECT_EQ(run.exitCode, c.exitCode) << Written();
        EXPECT_NE(Written().find("relauncherPath: " + packaged + "\n"), std::string::npos) << Written();
        // Outside a job the relauncher keeps running: the call waits out
        // its second, well within the grace.
        long settled = SettledAfterMs();
        EXPECT_GE(settled, 900) << Written();
        EXPECT_LT(settled, static_cast<long>(GraceMs)) << Written();

        TargetRecord record = ReadRecord(app, 15000);
        ASSERT_TRUE(record.ran) << "app.exe was not started";
        EXPECT_EQ(record.version, 2);
        EXPECT_EQ(record.argumentCount, 1) << "app.exe was started with arguments";
        EXPECT_TRUE(ReadFileBytes(app) == ReadFileBytes(version2)) << "app.exe is not version 2";
        EXPECT_FALSE(FileExists(staged));
    }
}

TEST_F(NpmPackage, RestartFromAKillOnCloseJobOutlivesACallerThatExitsAtOnce)
{
    // A launcher's job, killed the moment the caller has ended: the caller
    // exits as soon as the promise resolves, and the relauncher must have
    // got out of the job by then.
    const std::wstring program = folder + L"\\other program.exe";
    CopyFileOrFail(version2, program);
    HANDLE job = CreateJobWithLimits(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK);
    ASSERT_NE(job, nullptr);
    ProgramRun run = RunUpdate(L"restart " + Quote(program) + L" exit", L"consumer", job);
    CloseHandle(job);
    EXPECT_EQ(run.exitCode, 0u) << Written();
    // Settled by the relauncher's hand-over, not by the second running out.
    long settled = SettledAfterMs();
    EXPECT_GE(settled, 0) << Written();
    EXPECT_LT(settled, 900) << Written();

    TargetRecord record = ReadRecord(program, 15000);
    ASSERT_TRUE(record.ran) << "the program was not restarted: the relauncher died with the job";
    EXPECT_EQ(record.argumentCount, 1) << "the program was started with arguments";
    EXPECT_TRUE(FileExists(staged)) << "a restart touched a file";
    EXPECT_FALSE(FileExists(app + L".ran")) << "a restart started the application";
}

TEST_F(NpmPackage, RejectsBadInputBeforeStartingAnything)
{
    ProgramRun run = RunUpdate(L"invalid");
    EXPECT_EQ(run.exitCode, 0u) << Written();
    EXPECT_NE(Written().find(" bad inputs rejected as documented\n"), std::string::npos) << Written();
    HANDLE started = OpenRelauncherStartedBy(run.id, SYNCHRONIZE | PROCESS_TERMINATE);
    EXPECT_EQ(started, nullptr) << "a relauncher was started";
    if (started) {
        TerminateProcess(started, 1);
        CloseHandle(started);
    }
}

TEST_F(NpmPackage, RejectsAStartThatFails)
{
    struct Case {
        const char *name;
        const wchar_t *consumer;
        std::wstring arguments;
        const char *rejection;
    };
    // test_parent.exe, given arguments that it does not take, ends at once
    // with exit code 2: a relauncher that something ended as it started.
    const Case cases[] = {
        {"no relauncher.exe where relauncherPath() points", L"consumer-without-exe",
         L"replace " + Quote(staged) + L" exit", "rejected ERR_RELAUNCHER_START ENOENT: "},
        {"a relauncher that ends at once with another exit code than 0", L"consumer",
         L"replace-using " + Quote(ProgramDirectory() + L"\\test_parent.exe") + L" " + Quote(staged) + L" exit",
         "rejected ERR_RELAUNCHER_EXIT -: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Restage();
        ProgramRun run = RunUpdate(c.arguments, c.consumer);
        EXPECT_EQ(run.exitCode, 1u) << Written();
        EXPECT_NE(Written().find(c.rejection), std::string::npos) << Written();
        EXPECT_EQ(Written().find("settled after"), std::string::npos) << Written();
        EXPECT_TRUE(FileExists(staged));
    }
}

TEST_F(NpmPackage, CanReplaceSaysWhyNot)
{
    // A folder that no one can write to, from with_read_only_folder.sh.
    const std::wstring readOnly = PathFromEnvironment(L"RELAUNCHER_READ_ONLY_FOLDER");
    ProgramRun run = RunUpdate(L"can-replace " + Quote(readOnly));
    EXPECT_EQ(run.exitCode, 0u) << Written();
    for (const char *line : {
             "can-replace: this program: yes\n",
             "can-replace: deeper than MAX_PATH: yes\n",
             "can-replace: a folder that cannot be written: ERR_RELAUNCHER_FOLDER_NOT_WRITABLE EPERM\n",
             "can-replace: a folder that does not exist: ERR_RELAUNCHER_FOLDER_NOT_WRITABLE ENOENT\n",
             "can-replace: inside app.asar: ERR_RELAUNCHER_INSIDE_ASAR -\n",
             "can-replace: relative: ERR_RELAUNCHER_PATH_RELATIVE -\n",
         }) {
        EXPECT_NE(Written().find(line), std::string::npos) << line << Written();
    }
    // The folder that it made deeper than MAX_PATH, and no probe left.
    EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.new|" + std::wstring(150, L'd'));
}

TEST_F(NpmPackage, CanReplaceSaysNoForATargetHeldOpenWithoutSharingDelete)
{
    // Neither is the running application itself, nor a target that does not
    // exist, an obstacle. The application's name in capitals and the short
    // (8.3) name of a long one are other spellings of a name, which the
    // check must not give a file.
    const TargetsHeldOpen open(folder);
    const std::wstring &held = open.held, &shared = open.shared;
    const std::wstring longName = folder + L"\\long application name.exe";
    WriteFileBytes(longName, "not a program");
    struct Case {
        std::wstring target;
        const char *answer;
    };
    std::vector<Case> cases = {
        {held, "ERR_RELAUNCHER_TARGET_NOT_DELETABLE EBUSY"},
        {shared, "yes"},
        {folder + L"\\APP.EXE", "yes"},
        {folder + L"\\missing.exe", "yes"},
    };
    const std::wstring shortName = ShortForm(longName);
    EXPECT_FALSE(shortName.empty());
    if (shortName != longName)
        cases.push_back({shortName, "yes"});
    std::wstring arguments = L"why-not";
    for (const Case &c : cases)
        arguments += L" " + Quote(c.target);
    ProgramRun run = RunUpdate(arguments);
    EXPECT_EQ(run.exitCode, 0u) << Written();
    for (const Case &c : cases) {
        const std::string line = "why-not: " + Utf8(c.target) + ": " + c.answer + "\n";
        EXPECT_NE(Written().find(line), std::string::npos) << line << Written();
    }
    EXPECT_EQ(ListDirectory(folder), L"app.exe|app.exe.new|held.exe|long application name.exe|shared.exe");
}

TEST_F(NpmPackage, CanReplaceSaysNoWhereOnlyOthersCanDelete)
{
    NO_DELETE_FOLDER_OR_SKIP(noDelete);
    const std::wstring target = noDelete + L"\\app.exe";
    ProgramRun run = RunUpdate(L"why-not " + Quote(target));
    EXPECT_EQ(run.exitCode, 0u) << Written();
    const std::string line = "why-not: " + Utf8(target) + ": ERR_RELAUNCHER_TARGET_NOT_DELETABLE EPERM\n";
    EXPECT_NE(Written().find(line), std::string::npos) << line << Written();
    EXPECT_EQ(ListDirectory(noDelete), L"app.exe");
}

}  // namespace
