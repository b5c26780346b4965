package relauncher

import "errors"

// ErrExitedWithError: the program at relauncherPath started, but ended
// within the wait with an exit code other than 0, which relauncher.exe never
// gives: it is no working relauncher, or something ended it at once. The
// error returned wraps it and names the exit code. See the package
// documentation for when the call waits.
var ErrExitedWithError = errors.New("ended at once with an error")

// What the calls return on other systems than Windows, once the paths have
// passed their checks.
var errNotWindows = errors.New("relauncher: relauncher.exe runs on Windows only")

// ReplaceAndRestart starts the relauncher at relauncherPath to replace
// target, the calling program's executable, by newFile and start it again
// once the calling process has ended. See the package documentation for when
// it returns and what to do then.
//
// All three paths must be absolute and hold no double quote. An error means
// that no relauncher runs: nothing will be replaced or started.
func ReplaceAndRestart(relauncherPath, target, newFile string) error {
	err := checkPaths(
		namedPath{"relauncher path", relauncherPath},
		namedPath{"target", target},
		namedPath{"new file", newFile})
	if err != nil {
		return err
	}
	return start(relauncherPath, replaceCommandLine(relauncherPath, target, newFile))
}

// Restart starts the relauncher at relauncherPath to start program once the
// calling process has ended. See the package documentation for when it
// returns and what to do then.
//
// Both paths must be absolute and hold no double quote. An error means that
// no relauncher runs: nothing will be started.
func Restart(relauncherPath, program string) error {
	err := checkPaths(
		namedPath{"relauncher path", relauncherPath},
		namedPath{"program", program})
	if err != nil {
		return err
	}
	return start(relauncherPath, restartCommandLine(relauncherPath, program))
}
