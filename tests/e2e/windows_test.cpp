// What only Windows itself shows: each case is skipped under Wine, saying
// why, and runs on the Windows runners.
#include "checked_run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

namespace {

using WindowsOnly = RelauncherTest;

// Says, for the test's output, what was seen: the runners' logs are where
// the findings are read.
void Report(const std::string &key, const std::string &finding)
{
    printf("finding: %s: %s\n", key.c_str(), finding.c_str());
    fflush(stdout);
    ::testing::Test::RecordProperty(key, finding);
}

std::string Narrow(const std::wstring &text)
{
    std::string narrow;
    for (wchar_t c : text)
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

struct WindowSearch {
    DWORD processId;
    std::wstring titles;
};

BOOL CALLBACK NoteWindowOfProcess(HWND window, LPARAM context)
{
    WindowSearch *search = reinterpret_cast<WindowSearch *>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId && IsWindowVisible(window)) {
        wchar_t title[256] = L"";
        GetWindowTextW(window, title, 256);
        search->titles += (search->titles.empty() ? L"\"" : L", \"") + std::wstring(title) + L"\"";
    }
    return TRUE;
}

// The titles of the visible top-level windows of the process `processId`.
std::wstring WindowTitlesOf(DWORD processId)
{
    WindowSearch search = {processId, L""};
    EnumWindows(NoteWindowOfProcess, reinterpret_cast<LPARAM>(&search));
    return search.titles;
}

DWORD ForegroundProcessId()
{
    DWORD owner = 0;
    HWND window = GetForegroundWindow();
    if (window)
        GetWindowThreadProcessId(window, &owner);
    return owner;
}

// The window in front, for the test's output: its title and its process.
std::string ForegroundWindowDescription()
{
    HWND window = GetForegroundWindow();
    if (!window)
        return "no window";
    wchar_t title[256] = L"";
    GetWindowTextW(window, title, 256);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t image[MAX_PATH] = L"";
    DWORD length = MAX_PATH;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner);
    if (!process || !QueryFullProcessImageNameW(process, 0, image, &length))
        image[0] = L'\0';
    if (process)
        CloseHandle(process);
    return "\"" + Narrow(title) + "\" of process " + std::to_string(owner) + " (" + Narrow(image) + ")";
}

// Whether this process's desktop is the one that the user sees and types
// into; why not, when it is not.
bool OnInteractiveDesktop(std::string *why)
{
    USEROBJECTFLAGS flags = {};
    if (!GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof(flags), nullptr) ||
        !(flags.dwFlags & WSF_VISIBLE)) {
        *why = "this session's window station is not interactive (a service's session, say)";
        return false;
    }
    HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!input) {
        *why = "the input desktop cannot be opened (the workstation may be locked or disconnected)";
        return false;
    }
    CloseDesktop(input);
    return true;
}

TEST_F(WindowsOnly, TargetPastMaxPathOnAVolumeWithoutShortNames)
{
    SKIP_UNDER_WINE("makes 8.3 names on every volume, and starts no program by its extended-length path");
    // A folder on such a volume comes from the environment (the runner's
    // preparation makes one); else the test's own folder is tried.
    const std::wstring base = EnvironmentValue(L"RELAUNCHER_TEST_NO_SHORT_NAMES");
    TestDirectory root(base);
    std::wstring folder = root.Path();
    for (wchar_t letter : {L'a', L'b', L'c'}) {
        folder += L"\\" + std::wstring(90, letter) + L" folder";
        ASSERT_TRUE(CreateDirectoryW(LongForm(folder).c_str(), nullptr));
    }
    if (ShortForm(folder) != folder) {
        // Why the runner's preparation made no such volume, when it says.
        const std::wstring unprepared = EnvironmentValue(L"RELAUNCHER_TEST_UNPREPARED");
        GTEST_SKIP() << "the volume of " << ::testing::PrintToString(root.Path())
                     << " makes 8.3 names; set RELAUNCHER_TEST_NO_SHORT_NAMES to a folder on a volume that "
                        "makes none (fsutil 8dot3name set X: 1 before its folders are made)"
                     << (unprepared.empty() ? "" : "; no such volume was made: " + Narrow(unprepared));
    }
    const std::wstring target = folder + L"\\application with a long name.exe";
    const std::wstring newFile = folder + L"\\application with a long name.exe.new";
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "replace");
        CopyFileOrFail(version1, target);
        if (!restart)
            CopyFileOrFail(version2, newFile);
        DeleteFileW(LongForm(target + L".ran").c_str());
        const std::wstring arguments = restart ? L"RESTART " + Quote(target) : Quote(target) + L" " + Quote(newFile);
        CheckedRun run(ParentMode::Stay, arguments, root.Path());
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        run.ExpectParentEndedAfterGrace();
        ExpectBytesOf(target, restart ? version1 : version2);
        EXPECT_FALSE(FileExists(newFile)) << "the new file is still there";
        ExpectRan(target, restart ? 1 : 2);
    }
}

// What the shell did with the launch, as far as the test saw.
enum class LaunchOutcome { Started, Prompted, Refused, Unknown };

TEST_F(WindowsOnly, NewFileMarkedAsDownloadedFromTheInternet)
{
    SKIP_UNDER_WINE("keeps no alternate data streams and makes no zone checks");
    // What a browser writes beside a file it saved from the internet zone.
    WriteFileBytes(update + L":Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");
    bool marked = false;
    ReadFileBytes(update + L":Zone.Identifier", &marked);
    if (!marked)
        GTEST_SKIP() << "the volume of the test folder keeps no alternate data streams";
    std::string why;
    Report("zone_mark_desktop", OnInteractiveDesktop(&why) ? "interactive" : "not interactive: " + why);

    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path());
    run.ExpectParentEndedAfterGrace();
    // The swap does not look at the mark; what the shell does with it is
    // what is measured here: it starts the program, shows a prompt (a window
    // of the relauncher's own process, which is the shell's caller), or
    // refuses it, and the relauncher ends. A prompt waits for its user, as
    // long as it takes: the test gives it a minute, and ends the relauncher
    // itself then.
    const ULONGLONG parentEnded = GetTickCount64();
    const ULONGLONG deadline = parentEnded + 60000;
    const DWORD relauncherId = GetProcessId(run.relauncher);
    LaunchOutcome outcome = LaunchOutcome::Unknown;
    std::wstring windows;
    while (outcome == LaunchOutcome::Unknown && GetTickCount64() < deadline) {
        bool relauncherEnded = WaitForSingleObject(run.relauncher, 100) == WAIT_OBJECT_0;
        windows = WindowTitlesOf(relauncherId);
        // The shell returns once the program's process exists: a moment
        // more for it to write its record.
        if (ReadRecord(app, relauncherEnded ? 5000 : 0).ran)
            outcome = LaunchOutcome::Started;
        else if (!windows.empty())
            outcome = LaunchOutcome::Prompted;
        else if (relauncherEnded)
            outcome = LaunchOutcome::Refused;
    }
    const std::string after = std::to_string(GetTickCount64() - parentEnded) + " ms after the parent ended";
    switch (outcome) {
    case LaunchOutcome::Started:
        Report("zone_mark_launch", "the shell started the marked program with no prompt, seen " + after);
        break;
    case LaunchOutcome::Prompted:
        Report("zone_mark_launch", "the shell prompts before it starts the marked program: the relauncher shows " +
                                       Narrow(windows) + ", seen " + after);
        break;
    case LaunchOutcome::Refused:
        Report("zone_mark_launch", "the shell refused the marked program: the relauncher ended without it, " + after);
        break;
    case LaunchOutcome::Unknown:
        Report("zone_mark_launch", "none seen in 60 s: the program has not started, and the relauncher still waits "
                                   "with no window of its own; in front: " +
                                       ForegroundWindowDescription());
        ADD_FAILURE() << "what the shell did with the marked program cannot be told";
        break;
    }
    // Once the program has started, the relauncher ends right after.
    const bool waiting = outcome == LaunchOutcome::Prompted || outcome == LaunchOutcome::Unknown;
    if (WaitForSingleObject(run.relauncher, waiting ? 0 : 10000) == WAIT_OBJECT_0) {
        DWORD code = 12345;
        GetExitCodeProcess(run.relauncher, &code);
        EXPECT_EQ(code, 0u);
        Report("zone_mark_run", "the relauncher ran " + std::to_string(run.RelauncherLifetimeMs()) + " ms");
    } else {
        EXPECT_TRUE(waiting) << "the relauncher did not end after the program had started";
        TerminateProcess(run.relauncher, 0);
        Report("zone_mark_run", "the relauncher still waited on the shell, and the test ended it");
    }
    ExpectBytesOf(app, version2);
    bool stillMarked = false;
    ReadFileBytes(app + L":Zone.Identifier", &stillMarked);
    Report("zone_mark_target", stillMarked ? "the target carries the mark after the swap"
                                           : "the target carries no mark after the swap");
}

TEST_F(WindowsOnly, RestartedProgramTakesTheForeground)
{
    SKIP_UNDER_WINE("has no foreground lock: any process may take the foreground there");
    std::string why;
    if (!OnInteractiveDesktop(&why))
        GTEST_SKIP() << "no interactive desktop: " << why;
    CopyFileOrFail(ProgramDirectory() + L"\\test_target_window.exe", update);
    // The stand-in application takes the foreground before it starts the
    // relauncher, as the one that the user works in is in front; this
    // process lets it, where it may.
    AllowSetForegroundWindow(ASFW_ANY);
    ParentSetup setup;
    setup.windowMs = 10000;
    CheckedRun run(ParentMode::Stay, Quote(app) + L" " + Quote(update), dir.Path(), setup);
    if (ForegroundProcessId() != run.parentId) {
        const std::string front = ForegroundWindowDescription();
        EXPECT_EQ(run.WaitForRelauncher(), 0u);
        TargetRecord started = ReadRecord(app, 5000);
        HANDLE target = started.ran ? OpenProcess(PROCESS_TERMINATE, FALSE, started.processId) : nullptr;
        if (target) {
            TerminateProcess(target, 0);
            CloseHandle(target);
        }
        GTEST_SKIP() << "the stand-in application could not take the foreground on this desktop, which "
                     << front << " holds";
    }
    // Once the foreground lock has run out (no input for that long, as on
    // an unattended desktop) any process may take it: then this shows what
    // the user sees, not which rule let the program in front.
    LASTINPUTINFO input = {sizeof(input), 0};
    DWORD lockTimeoutMs = 0;
    if (GetLastInputInfo(&input) && SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &lockTimeoutMs, 0))
        Report("foreground_lock", GetTickCount() - input.dwTime >= lockTimeoutMs
                                      ? "run out: no input for longer than the lock's time-out"
                                      : "in force");
    TargetRecord record = ReadRecord(app, 15000);
    ASSERT_TRUE(record.ran) << "the new version was not started";
    EXPECT_EQ(record.version, 2);
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (ForegroundProcessId() != record.processId && GetTickCount64() < deadline)
        Sleep(50);
    EXPECT_EQ(ForegroundProcessId(), record.processId)
        << "the restarted program is not in front; in front: " << ForegroundWindowDescription();
    EXPECT_EQ(run.WaitForRelauncher(), 0u);
    HANDLE started = OpenProcess(PROCESS_TERMINATE, FALSE, record.processId);
    if (started) {
        TerminateProcess(started, 0);
        CloseHandle(started);
    }
}

}  // namespace
