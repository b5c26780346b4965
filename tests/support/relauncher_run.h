#pragma once

// Runs the real relauncher.exe the way an application does: a stand-in
// application (helpers/test_parent.cpp) starts it with given arguments.
// Shared by the end-to-end tests and the benchmark.

#include <windows.h>

#include <string>

const DWORD GraceMs = 4000;
// FILETIME units per millisecond.
const ULONGLONG FileTimeMs = 10000;

enum class ParentMode { Stay, Exit };

// A job object, killed when its last handle closes, that the stand-in parent
// puts the relauncher in; its only handle is the parent's.
struct JobSetup {
    enum Placement {
        None,
        // The parent runs in the job and starts the relauncher in it.
        ParentAndRelauncher,
        // The relauncher alone: created suspended, assigned, resumed.
        RelauncherOnly,
    };
    Placement placement = None;
    DWORD limits = 0;  // JOB_OBJECT_LIMIT_* flags
};

// How the stand-in parent is set up, beyond its mode.
struct ParentSetup {
    // The parent's executable and the relauncher it starts: test_parent.exe
    // and relauncher.exe of this build when empty.
    std::wstring program;
    std::wstring relauncher;
    // Held open by the parent while it lives, if named.
    std::wstring heldFile;
    JobSetup job;
    // With ParentMode::Stay, the parent ends by itself (exit code 3) this
    // long after it started the relauncher; 0: never.
    DWORD exitAfterMs = 0;
    // What the parent's own access list lets others do to its process.
    enum Guard { Open, NoTermination, Nothing };
    Guard guard = Open;
    // The parent owns the shell window of a desktop of this name, made for
    // the run, and starts the relauncher on that desktop.
    std::wstring shellDesktop;
    // The parent starts as two processes of its executable: the first starts
    // the second, which starts the relauncher, and exits this long after the
    // second has ended; 0: one process. RelauncherRun::parent is the first.
    DWORD firstStageLingerMs = 0;
    // The relauncher is created suspended and handed over that way: its
    // thread's handle is RelauncherRun::relauncherThread.
    bool relauncherSuspended = false;
    // The parent starts the relauncher with every inheritable handle it has,
    // and closes this one, which it inherited from the tester, right after.
    HANDLE passedOnHandle = nullptr;
    // The parent shows a window and asks for the foreground before it
    // starts the relauncher, and a test_target_window.exe that the
    // relauncher starts keeps its own window this long after it has written
    // its record; 0: no window for the parent.
    DWORD windowMs = 0;
};

std::wstring Quote(const std::wstring &s);

struct ProcessTimes {
    ULONGLONG created = 0, exited = 0;  // FILETIME values
};
ProcessTimes TimesOf(HANDLE process);

bool WaitForFile(const std::wstring &path, DWORD timeoutMs);

// What a stand-in application (helpers/test_target.cpp) wrote when it ran.
struct TargetRecord {
    bool ran = false;
    int version = 0;
    ULONGLONG started = 0;  // FILETIME
    DWORD processId = 0;
    int argumentCount = 0;
};
TargetRecord ReadRecord(const std::wstring &program, DWORD timeoutMs);

class RelauncherRun {
public:
    // Starts the stand-in parent in `workingDirectory`, which starts the
    // relauncher; returns once the relauncher runs. Throws when it cannot.
    RelauncherRun(ParentMode mode, const std::wstring &arguments, const std::wstring &workingDirectory,
                  const ParentSetup &setup = ParentSetup());
    ~RelauncherRun();
    RelauncherRun(const RelauncherRun &) = delete;
    RelauncherRun &operator=(const RelauncherRun &) = delete;

    bool ParentAlive() const { return WaitForSingleObject(parent, 0) == WAIT_TIMEOUT; }
    // How long the relauncher ran, once it has ended.
    ULONGLONG RelauncherLifetimeMs() const;
    ULONGLONG RelauncherCreated() const { return TimesOf(relauncher).created; }
    ULONGLONG ParentExited() const { return TimesOf(parent).exited; }

    HANDLE parent = nullptr;
    HANDLE parentThread = nullptr;
    DWORD parentId = 0;
    DWORD parentThreadId = 0;
    HANDLE relauncher = nullptr;
    // With ParentSetup::relauncherSuspended: the relauncher's thread.
    HANDLE relauncherThread = nullptr;
    // With a job: a suspended process in it that only the job ends.
    HANDLE jobMember = nullptr;
};
