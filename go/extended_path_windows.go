//go:build windows

package relauncher

import (
	"strings"
	"syscall"
)

// extendedPath is path made full, in the extended form (\\?\C:\...,
// \\?\UNC\server\share\...), which MAX_PATH does not limit; the os package
// does the same for its own calls. A path in that form is taken as it is.
func extendedPath(path string) (string, error) {
	if strings.HasPrefix(path, `\\?\`) {
		return path, nil
	}
	full, err := syscall.FullPath(path)
	if err != nil {
		return "", err
	}
	switch {
	case strings.HasPrefix(full, `\\.\`):
		return full, nil
	case strings.HasPrefix(full, `\\`):
		return `\\?\UNC` + full[1:], nil
	}
	return `\\?\` + full, nil
}
