// Stands in for the application that starts the relauncher.
//
//   test_parent.exe stay|exit|MS TESTER_HANDLE REPORT_FILE [HELD_FILE]
//
// It starts RELAUNCHER_PATH with the command line RELAUNCHER_COMMAND_LINE
// (both from the environment), gives a handle to that process to the tester
// (whose process handle TESTER_HANDLE it inherited), writes the handle's
// value to REPORT_FILE, and then stays alive until it is ended ("stay"),
// exits at once with code 3 ("exit"), or exits with code 3 after MS
// milliseconds. HELD_FILE, if given, is held open without delete sharing for
// as long as the process lives, the way Windows holds a running program's
// executable.
//
// More, from the environment, each when set:
//
// RELAUNCHER_JOB, "PLACEMENT LIMITS", puts the relauncher in a job with the
// limit flags LIMITS (decimal), whose only handle the parent holds.
// PLACEMENT "parent": the parent puts itself in the job first and starts the
// relauncher in it plainly. "relauncher": the parent creates the relauncher
// suspended, assigns it to the job and resumes it. Either way the job also
// gets a suspended member that does nothing, whose handle goes to the tester
// as well (on the report's second line; 0 without a job), so the tester can
// see the job being killed.
//
// RELAUNCHER_GUARD, "noterminate" or "nothing": before it starts the
// relauncher, the parent sets its own process's access list to let nobody
// end it, or to let nobody do anything with it.
//
// RELAUNCHER_SHELL_DESKTOP, a name: the parent makes a desktop of that name,
// owns its shell window, and starts the relauncher on it.
//
// RELAUNCHER_FIRST_STAGE_MS, a number: the parent starts a second process of
// its own executable, with the same command line and environment but this
// variable, which does all of the above; it waits for that process to end
// and exits with code 0 this many milliseconds later.
//
// RELAUNCHER_SUSPENDED, "1": the relauncher is handed to the tester
// suspended, and its thread's handle with it (on the report's third line; 0
// otherwise).
//
// RELAUNCHER_PASS_ON, a handle value that the parent inherited: the parent
// starts the relauncher with every inheritable handle it has and closes this
// one right after.
//
// RELAUNCHER_TEST_WINDOW_MS, a number: before it starts the relauncher, the
// parent shows a window and takes the foreground, as an application that
// the user works in is in front, waiting up to 5 s until it is; then it
// starts the relauncher, in front or not. (test_target.exe reads the same
// variable.)
#include <windows.h>
#include <aclapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static const int NotEnded = 99;

// A job whose only handle this process holds.
static HANDLE CreateJobWithLimits(DWORD limits)
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION information = {};
    information.BasicLimitInformation.LimitFlags = limits;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &information, sizeof(information))) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

static HANDLE HandOverToTester(HANDLE process, HANDLE tester)
{
    HANDLE forTester = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process, tester, &forTester, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return forTester;
}

// Lets everyone do `allowed` to this process, and nothing else.
static bool GuardOwnProcess(DWORD allowed)
{
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
        return false;
    char buffer[256];
    ACL *acl = reinterpret_cast<ACL *>(buffer);
    bool guarded = InitializeAcl(acl, sizeof(buffer), ACL_REVISION) &&
                   (!allowed || AddAccessAllowedAce(acl, ACL_REVISION, allowed, everyone)) &&
                   SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, acl, nullptr) == ERROR_SUCCESS;
    FreeSid(everyone);
    return guarded;
}

// Makes a desktop named `name`, puts this thread on it and makes a window
// of this thread its shell window. Done before this thread has any window,
// which SetThreadDesktop asks.
static bool OwnShellWindowOf(const wchar_t *name)
{
    typedef BOOL(WINAPI * SetShellWindowFunction)(HWND);
    SetShellWindowFunction setShellWindow = reinterpret_cast<SetShellWindowFunction>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
    HDESK desktop = CreateDesktopW(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (!setShellWindow || !desktop || !SetThreadDesktop(desktop))
        return false;
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    return window && setShellWindow(window);
}

// Waits `ms` (or for ever), serving the messages that a window of this
// thread may be sent meanwhile.
static void StayFor(DWORD ms)
{
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        DWORD left = ms == INFINITE ? INFINITE : now < end ? static_cast<DWORD>(end - now) : 0;
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, left, QS_ALLINPUT) != WAIT_OBJECT_0)
            return;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
}

// Brings `window` in front. Windows lets a process take the foreground only
// on some terms (the user's last input went to it, say): where the plain
// request is refused, this thread shares the input state of the window in
// front for the request, as a click of the user's would let it in. Some
// desktops come with windows that hold the foreground (a first-run window
// of the system's, say); waits 5 s at most for the window to be in front.
static void TakeForeground(HWND window)
{
    SetForegroundWindow(window);
    const ULONGLONG end = GetTickCount64() + 5000;
    while (GetForegroundWindow() != window && GetTickCount64() < end) {
        HWND front = GetForegroundWindow();
        DWORD frontThread = front ? GetWindowThreadProcessId(front, nullptr) : 0;
        DWORD ownThread = GetCurrentThreadId();
        bool attached = frontThread && frontThread != ownThread && AttachThreadInput(frontThread, ownThread, TRUE);
        BringWindowToTop(window);
        SetForegroundWindow(window);
        if (attached)
            AttachThreadInput(frontThread, ownThread, FALSE);
        StayFor(100);
    }
}

// Starts this program again with the same command line, as the second
// stage, waits for it and exits `lingerMs` after it.
static int RunFirstStage(DWORD lingerMs)
{
    SetEnvironmentVariableW(L"RELAUNCHER_FIRST_STAGE_MS", nullptr);
    static wchar_t self[32768], commandLine[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    lstrcpynW(commandLine, GetCommandLineW(), 32768);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION second;
    if (!CreateProcessW(self, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &second))
        return 2;
    WaitForSingleObject(second.hProcess, INFINITE);
    CloseHandle(second.hThread);
    CloseHandle(second.hProcess);
    Sleep(lingerMs);
    return 0;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    int argc = __argc;
    wchar_t **argv = __wargv;
    if (argc != 4 && argc != 5)
        return 2;
    if (argc == 5 && CreateFileW(argv[4], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr) ==
                         INVALID_HANDLE_VALUE)
        return 2;
    wchar_t setting[64];
    if (GetEnvironmentVariableW(L"RELAUNCHER_FIRST_STAGE_MS", setting, 64))
        return RunFirstStage(wcstoul(setting, nullptr, 10));
    bool stay = wcscmp(argv[1], L"exit") != 0;
    DWORD stayMs = iswdigit(argv[1][0]) ? wcstoul(argv[1], nullptr, 10) : INFINITE;
    HANDLE tester = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoul(argv[2], nullptr, 10)));
    const wchar_t *report = argv[3];

    static wchar_t path[32768], commandLine[32768];
    if (!GetEnvironmentVariableW(L"RELAUNCHER_PATH", path, 32768) ||
        !GetEnvironmentVariableW(L"RELAUNCHER_COMMAND_LINE", commandLine, 32768))
        return 2;

    wchar_t jobSetup[64] = L"";
    wchar_t placement[16] = L"";
    unsigned long limits = 0;
    HANDLE job = nullptr;
    if (GetEnvironmentVariableW(L"RELAUNCHER_JOB", jobSetup, 64)) {
        if (swscanf(jobSetup, L"%15ls %lu", placement, &limits) != 2)
            return 2;
        job = CreateJobWithLimits(limits);
        if (!job)
            return 2;
    }
    bool parentInJob = job && wcscmp(placement, L"parent") == 0;
    if (parentInJob && !AssignProcessToJobObject(job, GetCurrentProcess()))
        return 2;

    if (GetEnvironmentVariableW(L"RELAUNCHER_GUARD", setting, 64) &&
        !GuardOwnProcess(wcscmp(setting, L"noterminate") == 0 ? PROCESS_ALL_ACCESS & ~PROCESS_TERMINATE : 0))
        return 2;

    if (GetEnvironmentVariableW(L"RELAUNCHER_TEST_WINDOW_MS", setting, 64)) {
        HWND window = CreateWindowExW(0, L"STATIC", L"test_parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT,
                                      CW_USEDEFAULT, 400, 300, nullptr, nullptr, nullptr, nullptr);
        if (!window)
            return 2;
        TakeForeground(window);
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    static wchar_t desktopName[128];
    if (GetEnvironmentVariableW(L"RELAUNCHER_SHELL_DESKTOP", setting, 64)) {
        if (!OwnShellWindowOf(setting))
            return 2;
        swprintf(desktopName, 128, L"WinSta0\\%ls", setting);
        startup.lpDesktop = desktopName;
    }

    bool suspended = GetEnvironmentVariableW(L"RELAUNCHER_SUSPENDED", setting, 64) != 0;
    HANDLE passedOn = nullptr;
    if (GetEnvironmentVariableW(L"RELAUNCHER_PASS_ON", setting, 64))
        passedOn = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoul(setting, nullptr, 10)));
    PROCESS_INFORMATION started;
    if (!CreateProcessW(path, commandLine, nullptr, nullptr, passedOn != nullptr,
                        (job && !parentInJob) || suspended ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup,
                        &started))
        return 2;
    if (passedOn)
        CloseHandle(passedOn);
    if (job && !parentInJob) {
        if (!AssignProcessToJobObject(job, started.hProcess)) {
            TerminateProcess(started.hProcess, 2);
            return 2;
        }
        if (!suspended)
            ResumeThread(started.hThread);
    }
    HANDLE forTester = HandOverToTester(started.hProcess, tester);
    HANDLE threadForTester = suspended ? HandOverToTester(started.hThread, tester) : nullptr;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    if (!forTester || (suspended && !threadForTester))
        return 2;

    HANDLE memberForTester = nullptr;
    if (job) {
        wchar_t self[32768];
        wchar_t memberCommandLine[] = L"test_parent.exe";
        GetModuleFileNameW(nullptr, self, 32768);
        PROCESS_INFORMATION member;
        if (!CreateProcessW(self, memberCommandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                            &startup, &member))
            return 2;
        if (!parentInJob && !AssignProcessToJobObject(job, member.hProcess)) {
            TerminateProcess(member.hProcess, 2);
            return 2;
        }
        memberForTester = HandOverToTester(member.hProcess, tester);
        CloseHandle(member.hThread);
        CloseHandle(member.hProcess);
        if (!memberForTester)
            return 2;
    }

    wchar_t partial[32800];
    swprintf(partial, 32800, L"%ls.partial", report);
    FILE *out = _wfopen(partial, L"w");
    if (!out)
        return 2;
    fprintf(out, "%lu\n%lu\n%lu\n", static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(forTester)),
            static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(memberForTester)),
            static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(threadForTester)));
    fclose(out);
    if (!MoveFileExW(partial, report, MOVEFILE_REPLACE_EXISTING))
        return 2;

    if (!stay)
        return 3;
    StayFor(stayMs);
    return stayMs == INFINITE ? NotEnded : 3;
}
