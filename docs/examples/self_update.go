// A small application that updates itself with relauncher.exe: the Go twin
// of self_update.c, with the same behaviour, log and mark file.
//
// It ships with relauncher.exe in its own folder. When it starts and finds a
// new version of itself staged beside it as "<its own path>.new" (put there
// by its update download), it starts the relauncher, which ends it after
// 4 seconds, moves the new file onto its executable and starts it again.
// If the swap could not be done, the relauncher starts the old version
// again; it then finds the staged file still there, marked as tried, and
// drops it rather than going round for ever.
//
//	self_update.exe          exits at once after starting the relauncher,
//	                         the recommended way: save your state and go
//	self_update.exe stay     keeps running until the relauncher ends it
//
// It writes what it does to "<its own path>.log". Standard library only:
//
//	GOOS=windows GOARCH=386 go build -ldflags "-H windowsgui -X main.version=2" self_update.go
package main

import (
	"errors"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"syscall"
	"time"
)

// Set at build time with -ldflags "-X main.version=2".
var version = "1"

// Not in package syscall.
const createBreakawayFromJob = 0x01000000

var (
	logPath        string
	getTickCount64 = syscall.NewLazyDLL("kernel32.dll").NewProc("GetTickCount64")
)

func logLine(what string) {
	log, err := os.OpenFile(logPath, os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0o644)
	if err != nil {
		return
	}
	defer log.Close()
	// On 386 the 64-bit result comes back in two halves.
	low, high, _ := getTickCount64.Call()
	fmt.Fprintf(log, "%d version %s: %s\n", uint64(high)<<32|uint64(low), version, what)
}

// startRelauncher starts relauncher.exe to replace target with newFile and
// start it again. The relauncher splits its command line at blanks, groups
// what stands in double quotes and drops the quotes; it knows no escapes,
// so a backslash before a quote is just a backslash. Windows paths never
// contain a double quote, so quoting each path whole is all it takes. Go
// would quote the arguments by the C run-time rule: CmdLine is passed as it
// is instead.
func startRelauncher(relauncher, target, newFile string) error {
	commandLine := fmt.Sprintf(`"%s" "%s" "%s"`, relauncher, target, newFile)
	start := func(flags uint32) error {
		cmd := exec.Command(relauncher)
		cmd.SysProcAttr = &syscall.SysProcAttr{CmdLine: commandLine, CreationFlags: flags}
		if err := cmd.Start(); err != nil {
			return err
		}
		// Do not wait for the relauncher: it waits for this process.
		return cmd.Process.Release()
	}
	// The relauncher must outlive this process. Some launchers run their
	// programs in a job that is killed as a whole when the program ends:
	// break away from it where the job allows.
	err := start(createBreakawayFromJob)
	if errors.Is(err, syscall.ERROR_ACCESS_DENIED) {
		err = start(0)
	}
	return err
}

func exists(path string) bool {
	_, err := os.Stat(path)
	return err == nil
}

func run() int {
	self, err := os.Executable()
	if err != nil {
		return 1
	}
	stay := len(os.Args) == 2 && os.Args[1] == "stay"
	logPath = self + ".log"
	staged := self + ".new"
	tried := self + ".new.tried"
	relauncher := filepath.Join(filepath.Dir(self), "relauncher.exe")

	logLine("started")
	if !exists(staged) {
		os.Remove(tried)
		logLine("no update staged")
		return 0
	}
	if exists(tried) {
		// Tried once already and still here: the swap could not be done
		// (a read-only folder, a file that stayed locked).
		os.Remove(staged)
		os.Remove(tried)
		logLine("the staged update did not take; dropped it")
		return 0
	}
	logLine("found a staged update")
	if mark, err := os.Create(tried); err == nil {
		mark.Close()
	}
	if err := startRelauncher(relauncher, self, staged); err != nil {
		logLine("could not start the relauncher: " + err.Error())
		return 1
	}
	logLine("started the relauncher")
	if !stay {
		logLine("exiting so that the update can take")
		return 0
	}
	logLine("staying until the relauncher ends this process")
	// Not select{}: with nothing else to run, Go would call that a deadlock.
	for {
		time.Sleep(time.Hour)
	}
}

func main() {
	os.Exit(run())
}
