//go:build !windows

package relauncher

// start fails: there is no relauncher to start on this system. The paths
// have been checked as on Windows all the same.
func start(relauncherPath, commandLine string) error {
	return errNotWindows
}
