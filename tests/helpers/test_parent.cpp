// Stands in for the application that starts the relauncher.
//
//   test_parent.exe stay|exit TESTER_HANDLE REPORT_FILE [HELD_FILE]
//
// It starts RELAUNCHER_PATH with the command line RELAUNCHER_COMMAND_LINE
// (both from the environment), gives a handle to that process to the tester
// (whose process handle TESTER_HANDLE it inherited), writes the handle's
// value to REPORT_FILE, and then stays alive until it is ended ("stay") or
// exits at once with code 3 ("exit"). HELD_FILE, if given, is held open
// without delete sharing for as long as the process lives, the way Windows
// holds a running program's executable.
//
// RELAUNCHER_JOB, when set to "PLACEMENT LIMITS", puts the relauncher in a
// job with the limit flags LIMITS (decimal), whose only handle the parent
// holds. PLACEMENT "parent": the parent puts itself in the job first and
// starts the relauncher in it plainly. "relauncher": the parent creates the
// relauncher suspended, assigns it to the job and resumes it. Either way the
// job also gets a suspended member that does nothing, whose handle goes to
// the tester as well (on the report's second line; 0 without a job), so the
// tester can see the job being killed.
#include <windows.h>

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

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    int argc = __argc;
    wchar_t **argv = __wargv;
    if (argc != 4 && argc != 5)
        return 2;
    if (argc == 5 && CreateFileW(argv[4], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr) ==
                         INVALID_HANDLE_VALUE)
        return 2;
    bool stay = wcscmp(argv[1], L"stay") == 0;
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

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started;
    if (!CreateProcessW(path, commandLine, nullptr, nullptr, FALSE, job && !parentInJob ? CREATE_SUSPENDED : 0,
                        nullptr, nullptr, &startup, &started))
        return 2;
    if (job && !parentInJob) {
        if (!AssignProcessToJobObject(job, started.hProcess)) {
            TerminateProcess(started.hProcess, 2);
            return 2;
        }
        ResumeThread(started.hThread);
    }
    HANDLE forTester = HandOverToTester(started.hProcess, tester);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    if (!forTester)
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
    fprintf(out, "%lu\n%lu\n", static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(forTester)),
            static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(memberForTester)));
    fclose(out);
    if (!MoveFileExW(partial, report, MOVEFILE_REPLACE_EXISTING))
        return 2;

    if (!stay)
        return 3;
    Sleep(INFINITE);
    return NotEnded;
}
