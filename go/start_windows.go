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

// How long start waits at most for the relauncher to get out of the
// caller's job by itself. It hands over within a few tens of milliseconds.
const handOverWaitMs = 1000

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
	// The caller may exit the moment this returns. A relauncher that runs in
	// a job moves out of it by itself where the job allows (it starts a copy
	// of itself outside and ends), and until then the caller's exit could
	// close the job and kill it. Outside a job it runs for seconds, and the
	// wait runs out.
	syscall.WaitForSingleObject(process, handOverWaitMs)
	return nil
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
