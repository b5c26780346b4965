#include "relauncher_run.h"

#include "test_files.h"

#include <shellapi.h>

#include <stdexcept>

static ULONGLONG ToUll(FILETIME t)
{
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::wstring Quote(const std::wstring &s)
{
    return L"\"" + s + L"\"";
}

ProcessTimes TimesOf(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    ProcessTimes times;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        times.created = ToUll(created);
        times.exited = ToUll(exited);
    }
    return times;
}

bool WaitForFile(const std::wstring &path, DWORD timeoutMs)
{
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!FileExists(path)) {
        if (GetTickCount64() > deadline)
            return false;
        Sleep(20);
    }
    return true;
}

TargetRecord ReadRecord(const std::wstring &program, DWORD timeoutMs)
{
    TargetRecord record;
    const std::wstring path = program + L".ran";
    if (!WaitForFile(path, timeoutMs))
        return record;
    std::string bytes = ReadFileBytes(path);
    std::wstring text(reinterpret_cast<const wchar_t *>(bytes.data()), bytes.size() / sizeof(wchar_t));
    record.ran = true;
    size_t at = text.find(L"version=");
    if (at != std::wstring::npos)
        record.version = std::stoi(text.substr(at + 8));
    at = text.find(L"started=");
    if (at != std::wstring::npos)
        record.started = std::stoull(text.substr(at + 8));
    at = text.find(L"process=");
    if (at != std::wstring::npos)
        record.processId = std::stoul(text.substr(at + 8));
    at = text.find(L"command_line=");
    if (at != std::wstring::npos) {
        std::wstring commandLine = text.substr(at + 13);
        commandLine = commandLine.substr(0, commandLine.find(L'\n'));
        LPWSTR *argv = CommandLineToArgvW(commandLine.c_str(), &record.argumentCount);
        LocalFree(argv);
    }
    return record;
}

// Sets the variable, or removes it when `value` is empty, so that nothing
// of an earlier run is left for the next.
static void SetOrClear(const wchar_t *name, const std::wstring &value)
{
    SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

static std::wstring NumberOrEmpty(ULONGLONG value)
{
    return value ? std::to_wstring(value) : std::wstring();
}

RelauncherRun::RelauncherRun(ParentMode mode, const std::wstring &arguments, const std::wstring &workingDirectory,
                             const ParentSetup &setup)
{
    const std::wstring parentPath = setup.program.empty() ? ProgramDirectory() + L"\\test_parent.exe" : setup.program;
    const std::wstring relauncherPath =
        setup.relauncher.empty() ? ProgramDirectory() + L"\\relauncher.exe" : setup.relauncher;
    SetEnvironmentVariableW(L"RELAUNCHER_PATH", relauncherPath.c_str());
    SetEnvironmentVariableW(L"RELAUNCHER_COMMAND_LINE", (Quote(relauncherPath) + L" " + arguments).c_str());
    std::wstring job;
    if (setup.job.placement != JobSetup::None)
        job = (setup.job.placement == JobSetup::ParentAndRelauncher ? L"parent " : L"relauncher ") +
              std::to_wstring(setup.job.limits);
    SetOrClear(L"RELAUNCHER_JOB", job);
    SetOrClear(L"RELAUNCHER_GUARD", setup.guard == ParentSetup::NoTermination ? L"noterminate"
                                    : setup.guard == ParentSetup::Nothing     ? L"nothing"
                                                                              : L"");
    SetOrClear(L"RELAUNCHER_SHELL_DESKTOP", setup.shellDesktop);
    SetOrClear(L"RELAUNCHER_FIRST_STAGE_MS", NumberOrEmpty(setup.firstStageLingerMs));
    SetOrClear(L"RELAUNCHER_SUSPENDED", setup.relauncherSuspended ? L"1" : L"");
    SetOrClear(L"RELAUNCHER_PASS_ON", NumberOrEmpty(reinterpret_cast<UINT_PTR>(setup.passedOnHandle)));
    SetOrClear(L"RELAUNCHER_TEST_WINDOW_MS", NumberOrEmpty(setup.windowMs));

    // The parent hands the relauncher's process handle over to this process.
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    const std::wstring report = workingDirectory + L"\\parent-report.txt";
    DeleteFileW(report.c_str());
    const std::wstring modeName = mode == ParentMode::Exit ? L"exit"
                                  : setup.exitAfterMs    ? std::to_wstring(setup.exitAfterMs)
                                                         : L"stay";
    std::wstring commandLine = Quote(parentPath) + L" " + modeName + L" " +
                               std::to_wstring(reinterpret_cast<UINT_PTR>(self)) + L" " + Quote(report);
    if (!setup.heldFile.empty())
        commandLine += L" " + Quote(setup.heldFile);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    BOOL ok = CreateProcessW(parentPath.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                             workingDirectory.c_str(), &startup, &started);
    CloseHandle(self);
    if (!ok)
        throw std::runtime_error("cannot start test_parent.exe");
    parent = started.hProcess;
    parentThread = started.hThread;
    parentId = started.dwProcessId;
    parentThreadId = started.dwThreadId;
    if (!WaitForFile(report, 20000))
        throw std::runtime_error("test_parent.exe did not start the relauncher");
    // One handle value a line: the relauncher, the job's member, the
    // relauncher's thread; 0 for none.
    const std::string handles = ReadFileBytes(report);
    HANDLE *reported[] = {&relauncher, &jobMember, &relauncherThread};
    size_t at = 0;
    for (HANDLE *handle : reported) {
        size_t used = 0;
        *handle = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(std::stoul(handles.substr(at), &used)));
        at += used;
    }
    DeleteFileW(report.c_str());
}

RelauncherRun::~RelauncherRun()
{
    if (parent) {
        TerminateProcess(parent, 1);
        CloseHandle(parent);
    }
    if (parentThread)
        CloseHandle(parentThread);
    if (relauncher) {
        TerminateProcess(relauncher, 1);
        CloseHandle(relauncher);
    }
    if (jobMember) {
        TerminateProcess(jobMember, 1);
        CloseHandle(jobMember);
    }
    if (relauncherThread)
        CloseHandle(relauncherThread);
}

ULONGLONG RelauncherRun::RelauncherLifetimeMs() const
{
    ProcessTimes times = TimesOf(relauncher);
    return (times.exited - times.created) / FileTimeMs;
}
