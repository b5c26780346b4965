//go:build !windows

package relauncher

import "os"

// openShared opens path for reading; elsewhere an open file keeps no one
// from renaming or removing it.
func openShared(path string) (*os.File, error) {
	return os.Open(path)
}
