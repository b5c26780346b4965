//go:build !windows

package relauncher

import "os"

// openStaged opens or creates the staged file at path for reading and
// writing, emptied. Only Windows keeps other processes from it while it is
// open.
func openStaged(path string) (*os.File, error) {
	return os.OpenFile(path, os.O_RDWR|os.O_CREATE|os.O_TRUNC, 0o755)
}

func isSharingViolation(error) bool { return false }
