//go:build windows

package relauncher

import (
	"errors"
	"fmt"
	"syscall"
	"unsafe"
)

// Not in package syscall.
const (
	createBreakawayFromJob = 0x01000000
	detachedProcess        = 0x00000008
	startfForceOffFeedback = 0x00000080
)

// How long start waits at most for a relauncher that runs in a job to get
// out of it by itself. It hands over within a few tens of milliseconds.
const handOverWaitMs = 1000

var isProcessInJob = syscall.NewLazyDLL("kernel32.dll").NewProc("IsProcessInJob")

// start runs the relauncher with commandLine, which must name it as
// argument 0. It returns once the calling process can exit without taking
// the relauncher with it.
func start(relauncherPath, commandLine string) error {
	program, err := syscall.UTF16PtrFromString(relauncherPath)
	if err != nil {
		return fmt.Errorf("relauncher: cannot start %s: %w", relauncherPath, err)
	}
	// Windows may write to the command line it is given: a buffer of its own.
	line, err := syscall.UTF16FromString(commandLine)
	if err != nil {
		return fmt.Errorf("relauncher: cannot start %s: %w", relauncherPath, err)
	}
	// Some launchers run their programs in a job object that is killed as a
	// whole when the program ends, which would take the relauncher along:
	// break away from the job where it lets us.
	process, err := createProcess(program, &line[0], createBreakawayFromJob)
	if errors.Is(err, syscall.ERROR_ACCESS_DENIED) {
		process, err = createProcess(program, &line[0], 0)
	}
	if err != nil {
		return fmt.Errorf("relauncher: cannot start %s: %w", relauncherPath, err)
	}
	defer syscall.CloseHandle(process)
	// A relauncher in no job is not taken down with the caller: the caller
	// may exit at once. A start with CREATE_BREAKAWAY_FROM_JOB that succeeded
	// does not tell so by itself: it also succeeds for a caller in no job,
	// where the flag does nothing, and in nested jobs (Windows 8 and later)
	// the new process leaves the innermost job and each enclosing one only
	// up to the first that does not allow breakaway, which still holds it
	// and kills it when it is killed. So it is asked of the process itself.
	if !inAnyJob(process) {
		return nil
	}
	// In a job, a relauncher moves out by itself where the job allows (it
	// starts a copy of itself outside and ends), and until then the caller's
	// exit could close the job and kill it. Where no job lets it out it runs
	// for seconds, and the wait runs out. One that ends at once with an
	// error is no working relauncher.
	if event, _ := syscall.WaitForSingleObject(process, handOverWaitMs); event == syscall.WAIT_OBJECT_0 {
		var exitCode uint32
		if syscall.GetExitCodeProcess(process, &exitCode) == nil && exitCode != 0 {
			return fmt.Errorf("relauncher: %s ended at once with exit code %d: %w", relauncherPath, exitCode,
				ErrExitedWithError)
		}
	}
	return nil
}

// inAnyJob tells whether process belongs to a job object; true when that
// cannot be found out, which makes the caller wait.
func inAnyJob(process syscall.Handle) bool {
	if isProcessInJob.Find() != nil {
		return true
	}
	var inJob int32
	ok, _, _ := isProcessInJob.Call(uintptr(process), 0, uintptr(unsafe.Pointer(&inJob)))
	return ok == 0 || inJob != 0
}

// createProcess starts the program detached from the caller: no console, no
// handles inherited, no busy cursor (it shows no window). It returns the
// process's handle.
func createProcess(program, commandLine *uint16, flags uint32) (syscall.Handle, error) {
	startup := syscall.StartupInfo{Flags: startfForceOffFeedback}
	startup.Cb = uint32(unsafe.Sizeof(startup))
	var started syscall.ProcessInformation
	err := syscall.CreateProcess(program, commandLine, nil, nil, false, flags|detachedProcess, nil, nil,
		&startup, &started)
	if err != nil {
		return 0, err
	}
	syscall.CloseHandle(started.Thread)
	return started.Process, nil
}
